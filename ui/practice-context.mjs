// The practice context of the dashboard: which practice and site the signed-in
// user works in, and one capability per feature, derived from the bridge's
// state and the connector's capability report (older connectors send none and
// get fixed rules). The request adapter refuses work while the context
// changes, routes site-scoped settings, and drops answers that arrive after
// the context moved on.

const STATES = Object.freeze(['available', 'readonly', 'unavailable']);
const REASON_CODE = /^[a-z][a-z0-9_]{2,63}$/;

// S: needs a site when one is required; E: editing, read-only on a read-only
// site; `legacy`: the rule on an older connector when a site is required.
const FEATURES = [
  ['reminders', 'S', 'site'],
  ['reminderRules', 'SE', 'siteEdit'],
  ['reminderAssignments', 'SE', 'siteEdit'],
  ['reminderForecast', 'S', 'site'],
  ['templates', 'SE', 'siteEdit'],
  ['invoices', 'SE', 'siteEdit'],
  ['settings', 'S', 'site'],
  ['sender', 'SE', 'siteEdit'],
  ['signature', 'SE', 'siteEdit'],
  ['email', 'SE', 'siteEdit'],
  ['emailTest', 'S', 'siteNoReadOnly'],
  ['avvArchive', 'S', 'site'],
  ['reminderPlanning', 'L', 'multi'],
  ['reminderChanges', 'L', 'multi'],
  ['reminderTest', 'L', 'multi'],
  ['invoiceAutomation', 'L', 'multi'],
  ['backup', 'L', 'admin'],
  ['avvAccept', 'L', 'multi'],
  ['walletAccess', 'L', 'multi'],
  ['gdtOpen', 'L', 'patient'],
  ['gdtRemove', 'L', 'patient'],
  ['fhirContext', 'L', 'patient'],
  ['tour', 'L', 'multi'],
  ['overview', '', 'available'],
  ['history', '', 'available'],
  ['patients', '', 'available'],
  ['recalls', '', 'available'],
  ['documentation', '', 'available'],
  ['consent', '', 'available'],
  ['wallet', '', 'available'],
  ['walletManage', '', 'status'],
  ['gdtStatus', '', 'available'],
  ['smsDispatch', '', 'smsDispatch'],
];
const GROUPS = new Map(FEATURES.map(([key, groups]) => [key, groups]));
const LEGACY = new Map(FEATURES.map(([key, , rule]) => [key, rule]));

export const practiceFeatureKeys = Object.freeze(FEATURES.map(([key]) => key));

const REASON_TEXTS = Object.freeze({
  practice_site_required: 'Wählen Sie eine Betriebsstätte.',
  active_site_required: 'Wählen Sie eine Betriebsstätte.',
  site_settings_read_only: 'Diese Betriebsstätte ist nur lesbar.',
  practice_site_read_only: 'Diese Betriebsstätte ist nur lesbar.',
  practice_session_changing: 'Der Praxiskontext wird gewechselt.',
  zanto_session_required: 'Melden Sie sich zuerst in Velquaris an.',
  server_admin_required: 'Diese Funktion ist in der Velquaris Serververwaltung verfügbar.',
  backup_admin_required: 'Diese Funktion ist in der Velquaris Serververwaltung verfügbar.',
  backup_unavailable: 'Sicherungen sind auf diesem Server derzeit nicht verfügbar.',
  multi_practice_feature_unavailable: 'Diese Funktion ist für die gewählte Praxis derzeit nicht verfügbar.',
  practice_site_scope_invalid: 'Die Betriebsstätte konnte für diese Sitzung nicht bestätigt werden.',
  reminder_rules_type_not_assigned: 'Ordnen Sie der Betriebsstätte zuerst einen Termintyp zu.',
  forecast_group_mapping_unavailable: 'Für die Kostenprognose fehlt eine verifizierte Kalenderzuordnung.',
  role_scope_unverified: 'Der Zugriff auf die Arztrollen ist nicht bestätigt.',
  verified_patient_context_required: 'Für diese Funktion ist ein bestätigter Patientenkontext erforderlich.',
  feature_status_unavailable: 'Der Server meldet für diese Funktion keinen bestätigten Status.',
});

// Settings kinds and their practice-wide paths; with a required site they go
// to the site-scoped path of the kind instead.
const SETTINGS_PATHS = Object.freeze({
  sender: '/v1/zanto/sender-settings',
  signature: '/v1/zanto/signature-settings',
  templates: '/v1/templates',
  'recall-templates': '/v1/zanto/recall-templates',
  'selection-templates': '/v1/zanto/patient-selection/templates',
  'invoice-templates': '/v1/zanto/invoices/templates',
});
const KIND_BY_PATH = new Map(Object.entries(SETTINGS_PATHS).map(([kind, path]) => [path, kind]));
const SITE_SETTINGS_PREFIX = '/v1/zanto/site-settings/';
const SITE_SETTINGS_OPTIONS = '/v1/zanto/site-settings/options';
const SMS_DISPATCH_PATH = '/v1/zanto/sms-dispatch-settings';

const STATE_KEYS = Object.freeze(['actor', 'identity', 'connection', 'practice', 'practiceName', 'site',
  'siteRequired', 'canSwitch', 'changing', 'smsDispatchManage', 'report', 'epoch']);

const capability = (state, reason = null) => Object.freeze({ state, reason });
const AVAILABLE = capability('available');
const unavailable = (reason) => capability('unavailable', reason);

const nonEmpty = (v) => typeof v === 'string' && v !== '';
const pathOnly = (path) => String(path).split('?', 1)[0];

// `sent` says whether the request had left the client: a refusal before
// sending created nothing, a reply dropped after it may belong to a write
// that landed (request-feedback's write rule reads it).
function contextError(code, sent = false) {
  const error = new Error(code);
  error.sent = sent;
  return error;
}

function legacyCapability(key, site, smsDispatchManage) {
  switch (LEGACY.get(key)) {
    case 'smsDispatch':
      return site && smsDispatchManage ? AVAILABLE : unavailable('multi_practice_feature_unavailable');
    case 'site': return site ? AVAILABLE : unavailable('practice_site_required');
    case 'siteEdit':
      if (!site) return unavailable('practice_site_required');
      return site.canEdit ? AVAILABLE : capability('readonly', 'practice_site_read_only');
    case 'siteNoReadOnly':
      if (!site) return unavailable('practice_site_required');
      return site.canEdit ? AVAILABLE : unavailable('multi_practice_feature_unavailable');
    case 'multi': return unavailable('multi_practice_feature_unavailable');
    case 'admin': return unavailable('server_admin_required');
    case 'patient': return unavailable('verified_patient_context_required');
    case 'status': return unavailable('feature_status_unavailable');
    default: return AVAILABLE;
  }
}

function reportedCapability(report, key) {
  const invalid = unavailable('feature_status_unavailable');
  if (!report || typeof report !== 'object' || report.version !== 1) return invalid;
  const { features } = report;
  if (!features || typeof features !== 'object' || Array.isArray(features) ||
      !Object.prototype.hasOwnProperty.call(features, key)) return invalid;
  const entry = features[key];
  if (!entry || typeof entry !== 'object' || !STATES.includes(entry.state)) return invalid;
  if (entry.state === 'available') return entry.reason === null ? AVAILABLE : invalid;
  const reason = typeof entry.reason === 'string' && REASON_CODE.test(entry.reason) ? entry.reason : 'feature_status_unavailable';
  return capability(entry.state, reason);
}

function countingSite(state, signedIn) {
  const site = state.site;
  if (!signedIn || !site || !nonEmpty(site.id)) return null;
  if (state.siteRequired) {
    const actor = state.actor;
    if (!/^\d{9}$/.test(String(site.bsnr ?? '')) || site.id !== actor.siteId || site.bsnr !== actor.siteBsnr) return null;
  }
  return Object.freeze({
    id: site.id,
    name: typeof site.name === 'string' ? site.name : '',
    bsnr: /^\d{9}$/.test(String(site.bsnr ?? '')) ? site.bsnr : null,
    canEdit: site.canEdit === true,
  });
}

/** The frozen practice context of a bridge state (the empty context without one). */
export function normalizePracticeContext(state) {
  const s = state && typeof state === 'object' ? state : {};
  const actor = s.actor && typeof s.actor === 'object' ? s.actor : null;
  const signedIn = !!actor && nonEmpty(actor.groupId) && nonEmpty(actor.userId);
  const siteRequired = s.siteRequired === true;
  const changing = s.changing === true;
  const practiceName = s.practice && typeof s.practice.name === 'string' ? s.practice.name
    : typeof s.practiceName === 'string' ? s.practiceName : '';
  const practice = signedIn ? Object.freeze({ id: actor.groupId, name: practiceName }) : null;
  const site = countingSite(s, signedIn);
  const hasReport = s.report !== undefined && s.report !== null;

  const capabilities = {};
  for (const key of practiceFeatureKeys) {
    const groups = GROUPS.get(key);
    let cap;
    if (changing) cap = unavailable('practice_session_changing');
    else if (!signedIn) cap = unavailable('zanto_session_required');
    else if (!hasReport) cap = siteRequired ? legacyCapability(key, site, s.smsDispatchManage === true) : AVAILABLE; else if (siteRequired && groups.includes('S') && !site) cap = unavailable('practice_site_required');
    else {
      cap = reportedCapability(s.report, key);
      if (siteRequired && site && !site.canEdit && groups.includes('E') && cap.state === 'available') {
        cap = capability('readonly', 'practice_site_read_only');
      }
    }
    capabilities[key] = cap;
  }

  return Object.freeze({
    practice,
    site,
    bsnr: site ? site.bsnr : null,
    canSwitch: s.canSwitch === true,
    siteRequired,
    capabilities: Object.freeze(capabilities),
    readOnly: siteRequired && !!site && !site.canEdit,
    changing,
  });
}

/**
 * The bridge state from the bridge object and the context it captured: the
 * captured values without the local site; a site is required exactly when the
 * bridge has site settings, which are then the site.
 */
export function practiceBridgeState(bridge, captured = {}) {
  const { localSite, ...rest } = captured;
  const siteSettings = bridge ? bridge.siteSettings : undefined;
  const siteRequired = siteSettings !== undefined;
  return { ...rest, siteRequired, site: siteRequired ? siteSettings : localSite ?? null };
}

function sameOwner(captured, live) {
  return captured.actor === live.actor && captured.identity === live.identity &&
    captured.connection === live.connection && captured.site === live.site &&
    captured.siteRequired === live.siteRequired && captured.epoch === live.epoch &&
    !captured.changing && !live.changing;
}

/** The request adapter behind KELVO.request, readSetting and saveSetting. */
export function createPracticeContextAdapter({ readState, invokeRequest }) {
  let lastState = null;
  let lastContext = normalizePracticeContext();

  function current() {
    const state = readState() || {};
    if (!lastState || STATE_KEYS.some((k) => state[k] !== lastState[k])) {
      lastState = { ...state };
      lastContext = normalizePracticeContext(state);
    }
    return lastContext;
  }

  async function request(path, data, captured) {
    const owner = captured || readState() || {};
    if (!sameOwner(owner, readState() || {})) throw contextError('practice_session_changing');
    let target = String(path);
    const bare = pathOnly(target);
    if (owner.siteRequired) {
      const kind = KIND_BY_PATH.get(bare);
      const context = normalizePracticeContext(owner);
      if (kind) {
        if (!context.site) throw contextError('site_settings_unverified');
        if (data !== null && data !== undefined && !context.site.canEdit) throw contextError('site_settings_read_only');
        target = `${SITE_SETTINGS_PREFIX}${kind}?site=${encodeURIComponent(context.site.id)}`;
      } else if (bare.startsWith(SITE_SETTINGS_PREFIX) && bare !== SITE_SETTINGS_OPTIONS) {
        throw contextError('site_settings_unverified');
      } else if (bare === SMS_DISPATCH_PATH && owner.smsDispatchManage !== true) {
        throw contextError('multi_practice_feature_unavailable');
      }
    }
    // Once sent, a reply (or failure) that comes back after the context moved
    // is dropped, also when the switch that moved it failed afterwards: it
    // belongs to the old context, and a write behind it may have landed.
    let answer;
    try {
      answer = await invokeRequest(target, data);
    } catch (error) {
      if (!sameOwner(owner, readState() || {})) throw contextError('site_settings_context_changed', true);
      throw error;
    }
    if (!sameOwner(owner, readState() || {})) throw contextError('site_settings_context_changed', true);
    return answer;
  }

  // The templates path is the only practice-wide settings path that names
  // the practice: the connector's allowlist wants the group in the query.
  function settingPath(kind, captured) {
    if (!Object.prototype.hasOwnProperty.call(SETTINGS_PATHS, kind)) throw contextError('site_settings_kind_invalid');
    const path = SETTINGS_PATHS[kind];
    const groupId = captured && captured.actor && captured.actor.groupId;
    if (kind === 'templates' && !captured.siteRequired && nonEmpty(groupId)) {
      return `${path}?group=${encodeURIComponent(groupId)}`;
    }
    return path;
  }

  return Object.freeze({
    current,
    request,
    async readSetting(kind, captured) {
      const owner = captured || readState() || {};
      return request(settingPath(kind, owner), undefined, owner);
    },
    async saveSetting(kind, data, captured) {
      const owner = captured || readState() || {};
      return request(settingPath(kind, owner), data, owner);
    },
  });
}

const fallbackAdapters = new WeakMap();

/** The bridge's practice context, or one built from its plain members. */
export function practiceContextFor(bridge) {
  if (!bridge || typeof bridge !== 'object') return normalizePracticeContext();
  if (bridge.practiceContext) return bridge.practiceContext;
  let adapter = fallbackAdapters.get(bridge);
  if (!adapter) {
    adapter = createPracticeContextAdapter({
      readState: () => ({
        actor: bridge.actor,
        identity: bridge.identity,
        practiceName: bridge.practiceName,
        changing: bridge.siteSettingsChanging === true,
        siteRequired: bridge.siteSettings !== undefined,
        site: bridge.siteSettings ?? null,
        smsDispatchManage: false,
        report: undefined,
      }),
      invokeRequest: () => Promise.reject(contextError('practice_session_changing')),
    });
    fallbackAdapters.set(bridge, adapter);
  }
  return adapter.current();
}

export function practiceCapability(bridge, key) {
  if (!practiceFeatureKeys.includes(key)) return unavailable('feature_status_unavailable');
  return practiceContextFor(bridge).capabilities[key];
}

/** German text for a capability's reason, worded for a feature label when given. */
export function practiceCapabilityReason(cap, label) {
  const reason = cap && cap.reason;
  if (!reason) return '';
  if (label) {
    if (reason === 'multi_practice_feature_unavailable') return `${label} ist für diese Praxis noch nicht verfügbar.`;
    if (reason === 'server_admin_required' || reason === 'backup_admin_required') {
      return `${label} ist in der Velquaris Serververwaltung verfügbar.`;
    }
    if (reason === 'feature_status_unavailable' || !Object.prototype.hasOwnProperty.call(REASON_TEXTS, reason)) {
      return `Der Server meldet keinen bestätigten Status für „${label}“.`;
    }
  }
  return REASON_TEXTS[reason] ?? REASON_TEXTS.feature_status_unavailable;
}

// "Praxis Nord" and "Betriebsstätte 2" already say what they are; other names
// get the word in front ("Praxisklinik" is a name, not the word).
function scopedName(name, word) {
  return /^(praxis|betriebsstätte)([ -]|$)/i.test(name) ? `Gilt für die ${name}` : `Gilt für die ${word} ${name}`;
}

export function practiceScopeLabel(context, kind) {
  if (kind === 'server') return 'Gilt für diesen Velquaris Server.';
  if (kind === 'workstation') return 'Gilt für diesen Arbeitsplatz.';
  const site = context && context.site;
  if (kind === 'site' && site) {
    const line = scopedName(site.name, 'Betriebsstätte');
    return site.bsnr ? `${line} · BSNR\u00a0${site.bsnr}` : line;
  }
  const name = context && context.practice && context.practice.name;
  return name ? scopedName(name, 'Praxis') : 'Gilt für die angemeldete Praxis.';
}

export function walletDataPolicy(context) {
  const siteRequired = !!(context && context.siteRequired);
  return Object.freeze({
    snapshotFirst: siteRequired,
    confirmationCode: !siteRequired && context?.capabilities?.walletAccess?.state === 'available',
  });
}

// The one text a page sees for a write that lost against a newer change of
// the same settings (templates, sender, reminder rules …): the gateway maps
// every such conflict to it, and no feature's own conflict codes match it.
export const CONFLICT_MESSAGE = 'Daten wurden zwischenzeitlich geändert. Bitte neu laden.';

/** True exactly for the general conflict text, given as an Error or a string. */
export function isConflictError(error) {
  const message = typeof error === 'string' ? error : (error && typeof error === 'object' ? error.message : undefined);
  return message === CONFLICT_MESSAGE;
}
