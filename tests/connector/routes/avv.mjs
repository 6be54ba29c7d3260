// The data-processing agreement (AVV) as the connector relays it from the
// central service: the context with the practice profile and the archive of
// accepted versions, a personal version prepared from a site's data, its
// acceptance, the practice access by e-mail code, and the download of an
// accepted version as a PDF (the released AVV of its version, with its
// SHA-256).
//
//   GET  /v1/zanto/avv/context
//   POST /v1/zanto/avv/prepare, /accept, /access-challenge, /access-confirm, /download
//
// state.data.avv (tests replace parts of it, POST /data {feature: "avv"}):
//   mode, version    "production"/"sandbox" and the current agreement version
//   loginRequired    the practice access must be confirmed by code; the
//                    download then answers {loginRequired: true}
//   items, hasMore   the archive (accepted versions), newest first
//   prepared         id -> the prepared version (kept to accept it)
//   code             the code that confirms a challenge
// Switches in state.data.avvSwitches (POST /data {feature: "avvSwitches"}),
// kept apart so a test can flip them without replacing the archive:
//   hostileHtml      the next prepared versions carry a script, a form, an
//                    image and a link to this connector, and a meta refresh
//   lineBreak        the download's base64 carries a line break
//   wrongHash        the download names the SHA-256 of other bytes
//   pdfBytes         the size of the downloaded PDF (default: a small one)
// A reply lost after the acceptance took effect is the connector-wide
// `loseReply` scenario switch (lib/connector.mjs).
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { samplePractice } from './practice.mjs';
import { userSession } from '../lib/versioned-documents.mjs';
import { nowOf } from '../lib/connector.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const DETAIL_LIMITS = Object.freeze({ legalName: 200, legalAddress: 200, representative: 200, email: 254, phone: 80 });
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const fail = (status, error) => ({ status, body: { error } });
const escapeHtml = (v) => String(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
const TEMPLATE = readFileSync(new URL('../../../contracts/avv-1.2.html', import.meta.url), 'utf8');

// The released contract PDFs (ui/contracts/, rendered from contracts/): an
// accepted version downloads as the PDF of the agreement text of its version.
const RELEASED = JSON.parse(readFileSync(new URL('../../../ui/contracts/manifest.json', import.meta.url), 'utf8'))
  .contracts.filter((c) => c.kind === 'avv');
const releasedAvv = (version) => RELEASED.find((c) => c.version === version) ?? null;
const releasedBytes = (entry) => readFileSync(new URL(`../../../ui/contracts/${entry.file}`, import.meta.url));

export function sampleAvv() {
  return {
    mode: 'production',
    version: '1.2',
    loginRequired: false,
    hasMore: false,
    code: '246810',
    challenges: {},
    prepared: {},
    items: [{
      accepted: true, id: '6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6b', siteId: 'sued', version: '1.1', sandbox: false,
      sha256: releasedAvv('1.1').htmlSourceSha256, acceptedAt: '2026-11-03T10:24:00Z',
      legalName: 'Praxis Sonnenhof Süd MVZ GmbH', representative: 'Dr. Anna Weber',
    }],
  };
}

/**
 * The PDF of an accepted version: the released AVV of its version, padded
 * with a comment after its end to `size` bytes when asked (large
 * downloads); null for a version without a released PDF.
 */
export function avvPdf(item, size = 0) {
  const entry = releasedAvv(item.version);
  if (!entry) return null;
  const bytes = releasedBytes(entry);
  if (size <= bytes.length) return bytes;
  const pad = Buffer.alloc(size - bytes.length, 0x20);
  pad[0] = 0x25; // "%": a comment line
  pad[pad.length - 1] = 0x0a;
  return Buffer.concat([bytes, pad]);
}

function hostileHtml(host) {
  const origin = `https://${host}`;
  return '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>AVV</title>'
    + `<meta http-equiv="refresh" content="0;url=${origin}/v1/hostile/refresh">`
    + `<script>fetch('${origin}/v1/hostile/script');parent.postMessage('hostile-script','*');</script></head>`
    + '<body><h1>Vertrag zur Auftragsverarbeitung</h1>'
    + `<img src="${origin}/v1/hostile/image" alt="">`
    + `<form action="${origin}/v1/hostile/form" method="post"><input name="x" value="1"><button id="hostile-submit">Senden</button></form>`
    + `<a id="hostile-link" href="${origin}/v1/hostile/link">Link</a>`
    + '<p>Mustertext – nicht für den Vertragsschluss bestimmt.</p></body></html>';
}

// The personal version: the template with the site's entries inserted as text.
function personalHtml(details, site) {
  const rows = [['Vertragspartner', details.legalName], ['Anschrift', details.legalAddress],
    ['Vertreten durch', details.representative], ['E-Mail für Vertragsfragen', details.email],
    ['Telefon', details.phone || '–'], ['Betriebsstätte', `${site.name} · BSNR ${site.bsnr}`]];
  const block = `<section class="parties"><h2>Vertragspartner</h2><dl>${rows.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`).join('')}</dl></section>`;
  return TEMPLATE.replace('<section>', `${block}\n<section>`);
}

export default function register(router, state) {
  const avv = () => (state.data.avv ??= sampleAvv());
  const switches = () => state.data.avvSwitches ?? {};
  const practice = () => (state.data.practice ??= samplePractice(nowOf(state)));
  const guarded = (handler) => (ctx) => {
    if (!ctx.authorized()) return fail(401, 'unauthorized');
    const session = userSession(ctx);
    if (!session) return fail(401, 'zanto_session_required');
    return handler(ctx, avv(), session);
  };
  const sitesOf = (session) => {
    const p = practice();
    const group = p.groups.find((g) => g.id === session.groupId);
    const ids = group?.site_ids ?? [];
    return p.sites.filter((s) => ids.includes(s.id) && (!session.siteId || s.id === session.siteId));
  };
  const profileOf = (session) => {
    const p = practice();
    return {
      licenseId: p.licenseId,
      groups: p.groups.filter((g) => g.id === session.groupId).map(({ id, name, site_ids }) => ({ id, name, site_ids })),
      sites: sitesOf(session).map((s) => ({
        id: s.id, name: s.name, bsnr: s.bsnr, street: s.street ?? '', house_number: s.house_number ?? '',
        postal_code: s.postal_code ?? '', city: s.city ?? '', country: 'DE', email: s.email ?? '', phone: s.phone ?? '',
      })),
    };
  };

  router.get('/v1/zanto/avv/context', guarded((ctx, a, session) => {
    const sites = sitesOf(session).map((s) => s.id);
    const body = {
      ready: true, mode: a.mode, version: a.version, profile: profileOf(session), loginRequired: a.loginRequired,
      items: a.loginRequired ? [] : a.items.filter((i) => sites.includes(i.siteId)), hasMore: a.hasMore,
    };
    if (session.siteId) {
      const site = practice().sites.find((s) => s.id === session.siteId);
      Object.assign(body, { siteId: site?.id ?? session.siteId, bsnr: site?.bsnr ?? '' });
    }
    return { body };
  }));

  router.post('/v1/zanto/avv/prepare', guarded((ctx, a, session) => {
    const { id, siteId, details } = ctx.json ?? {};
    const site = sitesOf(session).find((s) => s.id === siteId);
    if (typeof id !== 'string' || !UUID.test(id)) return fail(400, 'avv_input_invalid');
    if (!site) return fail(400, 'avv_site_required');
    if (!details || typeof details !== 'object') return fail(400, 'avv_data_incomplete');
    for (const [key, limit] of Object.entries(DETAIL_LIMITS)) {
      const v = details[key];
      if (typeof v !== 'string' || v.length > limit || (key !== 'phone' && v.trim() === '')) return fail(400, 'avv_data_incomplete');
    }
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(details.email)) return fail(400, 'avv_email_invalid');
    const html = switches().hostileHtml ? hostileHtml(ctx.headers.host) : personalHtml(details, site);
    const version = { id: id.toLowerCase(), siteId, accepted: false, version: a.version, sandbox: a.mode === 'sandbox', sha256: sha256(html), html };
    a.prepared[version.id] = { ...version, details };
    return { body: version };
  }));

  router.post('/v1/zanto/avv/accept', guarded((ctx, a, session) => {
    const { id, sha256: hash, accepted, authorityConfirmed } = ctx.json ?? {};
    if (accepted !== true || authorityConfirmed !== true) return fail(400, 'avv_authority_required');
    const prepared = typeof id === 'string' ? a.prepared[id.toLowerCase()] : undefined;
    if (!prepared) return fail(404, 'avv_document_missing');
    if (typeof hash !== 'string' || hash.toLowerCase() !== prepared.sha256) return fail(409, 'avv_integrity_failed');
    if (a.loginRequired) return fail(401, 'avv_login_required');
    if (!a.items.some((i) => i.id === prepared.id)) {
      a.items.unshift({
        accepted: true, id: prepared.id, siteId: prepared.siteId, version: prepared.version, sandbox: prepared.sandbox,
        sha256: prepared.sha256, acceptedAt: new Date(nowOf(state)).toISOString(), legalName: prepared.details.legalName,
        representative: prepared.details.representative,
      });
    }
    return { body: a.items.find((i) => i.id === prepared.id) };
  }));

  router.post('/v1/zanto/avv/access-challenge', guarded((ctx, a) => {
    const challengeId = randomUUID();
    a.challenges[challengeId] = true;
    return { body: { challengeId } };
  }));

  router.post('/v1/zanto/avv/access-confirm', guarded((ctx, a) => {
    const { challengeId, code } = ctx.json ?? {};
    const known = typeof challengeId === 'string' && a.challenges[challengeId] === true;
    if (!known || code !== a.code) return { body: { authenticated: false } };
    delete a.challenges[challengeId];
    a.loginRequired = false;
    return { body: { authenticated: true } };
  }));

  router.post('/v1/zanto/avv/download', guarded((ctx, a, session) => {
    if (a.loginRequired) return { body: { loginRequired: true } };
    const id = ctx.json?.id;
    const item = a.items.find((i) => typeof id === 'string' && i.id === id.toLowerCase());
    if (!item || !sitesOf(session).some((s) => s.id === item.siteId)) return fail(404, 'avv_document_missing');
    const { pdfBytes = 0, lineBreak = false, wrongHash = false } = switches();
    const pdf = avvPdf(item, pdfBytes);
    if (!pdf) return fail(404, 'avv_document_missing');
    let base64 = pdf.toString('base64');
    if (lineBreak) base64 = `${base64.slice(0, 76)}\r\n${base64.slice(76)}`;
    const site = practice().sites.find((s) => s.id === item.siteId);
    return {
      body: {
        id: item.id, siteId: item.siteId, bsnr: site?.bsnr ?? '', mime: 'application/pdf', fileName: 'Velquaris-AVV.pdf',
        sha256: wrongHash ? sha256(Buffer.concat([pdf, Buffer.from('x')])) : sha256(pdf), base64,
      },
    };
  }));
}

