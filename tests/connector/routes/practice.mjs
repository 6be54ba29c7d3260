// The practice as the connector describes it: the profile with its groups
// and sites (with their address data), the Zanto users offered for login, the site options, the GDT
// device of the station and the server backups. The sample is a practice
// group with two sites and a few users; tests replace `state.data.practice`
// (or parts of it) to play other practices.
//
//   GET  /v1/zanto/practice, /v1/zanto/login-users, /v1/zanto/site-settings/options,
//        /v1/zanto/gdt/status, /v1/zanto/backups/status
//   POST /v1/zanto/gdt/setup, /v1/zanto/gdt/remove,
//        /v1/zanto/backups/create, /v1/zanto/backups/inspect, /v1/zanto/backups/restore
import { nowOf } from '../lib/connector.mjs';

// Address data of the sample sites: they fill the placeholders of mail layouts.
const SITE_ADDRESSES = Object.freeze({
  nord: { street: 'Lindenallee', house_number: '12', postal_code: '20249', city: 'Hamburg', phone: '040 4711 200', email: 'nord@praxis-sonnenhof.de' },
  sued: { street: 'Am Markt', house_number: '3a', postal_code: '21073', city: 'Hamburg', phone: '040 4711 300', email: 'sued@praxis-sonnenhof.de' },
});
const ADDRESS_KEYS = Object.freeze(['street', 'house_number', 'postal_code', 'city', 'phone', 'email']);

// The name the sample practice sends its SMS under: the sender setting
// starts with it and every SMS the connector books carries it.
export const SAMPLE_SMS_SENDER = 'Sonnenhof';

// The sample's mail layout values: the site "Nord" with its address.
export function sampleLayoutValues() {
  const a = SITE_ADDRESSES.nord;
  return {
    KV_GRUPPE: 'Praxis Sonnenhof', ORT_NAME: 'Praxis Sonnenhof – Nord', ORT_STRASSE: a.street, ORT_HAUSNUMMER: a.house_number,
    ORT_PLZ: a.postal_code, ORT_ORT: a.city, ORT_TELEFON: a.phone, ORT_EMAIL: a.email,
  };
}

export function samplePractice(now = Date.now()) {
  return {
    licenseId: 'KELVO-DEV-0001',
    groups: [
      { id: 'praxis_sonnenhof', name: 'Praxis Sonnenhof', site_ids: ['nord', 'sued'], billing_site_id: 'nord' },
    ],
    sites: [
      { id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700', canEdit: true, ...SITE_ADDRESSES.nord },
      { id: 'sued', name: 'Praxis Sonnenhof – Süd', bsnr: '123456800', canEdit: false, ...SITE_ADDRESSES.sued },
    ],
    users: [
      { username: 'Dr. Anna Weber', password: 'weber', userId: 'u-weber', groups: ['praxis_sonnenhof'], role: 'admin' },
      { username: 'Jonas Roth', password: 'roth', userId: 'u-roth', groups: ['praxis_sonnenhof'], role: 'staff' },
      { username: 'QZSystem', password: 'system', userId: 'u-system', groups: ['praxis_sonnenhof'], role: 'admin' },
    ],
    canManageSmsDispatch: true,
    // The development connector hands patients over to this station, so its
    // GDT device counts as set up.
    gdt: { configured: true, station: 'EMPFANG-1' },
    backups: {
      canManage: true,
      storage: 'sqlite',
      directory: 'C:/ProgramData/KELVO/Server/backups',
      items: [nightlyBackup(nightlyRun(now, -1))],
    },
  };
}

const HOUR_MS = 3_600_000;
const berlinHour = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Berlin', hour: '2-digit', hourCycle: 'h23' });
const berlinDate = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit' });

/**
 * The nightly backup run at 02:00 Europe/Berlin nearest to `now` in the
 * given direction (1: the next one, -1: the last one), so the backup times
 * move with the clock, summer time included.
 */
export function nightlyRun(now, direction) {
  const start = Math.floor(now / HOUR_MS) * HOUR_MS;
  for (let h = 0; h <= 50; h += 1) {
    const at = start + direction * h * HOUR_MS;
    if (berlinHour.format(new Date(at)) === '02' && (direction > 0 ? at > now : at <= now)) return at;
  }
  return start;
}

function nightlyBackup(at) {
  const stamp = berlinDate.format(new Date(at)).replaceAll('-', '');
  return { id: `b-${stamp}`, name: `kelvo-${stamp}-0200.kbk`, createdAt: new Date(at).toISOString(), sizeBytes: 48213 };
}

export default function register(router, state) {
  const practice = () => (state.data.practice ??= samplePractice(nowOf(state)));
  const guard = (handler) => (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    return handler(ctx, practice());
  };

  router.get('/v1/zanto/practice', guard((ctx, p) => ({
    body: {
      schemaVersion: 2, product: 'KELVO', licenseId: p.licenseId, groups: p.groups,
      sites: p.sites.map((site) => ({
        id: site.id, name: site.name, bsnr: site.bsnr,
        ...Object.fromEntries(ADDRESS_KEYS.filter((k) => site[k] !== undefined).map((k) => [k, site[k]])),
      })),
    },
  })));

  router.get('/v1/zanto/login-users', guard((ctx, p) => ({ body: { users: p.users.map(({ username }) => ({ username })) } })));

  router.get('/v1/zanto/site-settings/options', guard((ctx, p) => ({
    body: { sites: p.sites, canManageSmsDispatch: p.canManageSmsDispatch === true },
  })));

  const device = (p) => ({ configured: p.gdt.configured, active: p.gdt.configured, station: p.gdt.station, path: 'C:/GDT' });
  router.get('/v1/zanto/gdt/status', guard((ctx, p) => ({ body: device(p) })));
  router.post('/v1/zanto/gdt/setup', guard((ctx, p) => { p.gdt.configured = true; return { body: device(p) }; }));
  router.post('/v1/zanto/gdt/remove', guard((ctx, p) => { p.gdt.configured = false; return { body: device(p) }; }));

  router.get('/v1/zanto/backups/status', guard((ctx, p) => {
    const b = p.backups;
    const newest = b.items[0];
    return {
      body: {
        canManage: b.canManage, storage: b.storage, directory: b.directory, backups: b.items,
        ...(newest ? { lastSuccess: { available: true, finishedAt: newest.createdAt, kind: 'automatic' } } : {}),
        automatic: { enabled: true, time: '02:00', timeZone: 'Europe/Berlin', nextAt: new Date(nightlyRun(nowOf(state), 1)).toISOString() },
      },
    };
  }));
  router.post('/v1/zanto/backups/create', guard((ctx, p) => {
    const createdAt = new Date(nowOf(state)).toISOString();
    const name = `kelvo-${createdAt.replace(/[-:T]/g, '').slice(0, 12)}.kbk`;
    p.backups.items.unshift({ id: `b-${p.backups.items.length + 1}`, name, createdAt, sizeBytes: 50000 });
    return { body: { name } };
  }));
  router.post('/v1/zanto/backups/inspect', guard((ctx, p) => {
    const item = p.backups.items.find((b) => b.id === ctx.json?.id);
    if (!item) return { status: 404, body: { error: 'backup_not_found' } };
    return { body: { id: item.id, createdAt: item.createdAt, records: 128, fingerprint: `sha256-${item.id}` } };
  }));
  router.post('/v1/zanto/backups/restore', guard((ctx, p) => {
    const { id, fingerprint, confirmation } = ctx.json ?? {};
    if (confirmation !== 'WIEDERHERSTELLEN' || fingerprint !== `sha256-${id}`) {
      return { status: 409, body: { error: 'backup_confirmation_invalid' } };
    }
    return { body: { restored: true, safetyBackup: 'kelvo-safety.kbk' } };
  }));
}
