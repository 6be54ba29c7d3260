// The practice's small settings documents: consent rule, SMS dispatch switch,
// SMS sender, signatures, chart documentation default and recall templates,
// practice-wide and (sender, signature, recall templates) per site under
// /v1/zanto/site-settings/<kind>?site=. All go through the one versioned
// document helper (lib/versioned-documents.mjs, switches described there).
import { serveVersionedDocument } from '../lib/versioned-documents.mjs';
import { validateRecallTemplates } from '../../../ui/recall-template-core.mjs';
import { SAMPLE_SMS_SENDER, samplePractice } from './practice.mjs';
import { nowOf } from '../lib/connector.mjs';

const CONSENT_MODES = ['strict', 'allow_missing', 'ask_missing'];
const refused = (error, status = 400) => ({ error, status });
const plainText = (v) => typeof v === 'string' && [...v].length <= 500 && !/[\u0000-\u0009\u000b-\u001f\u007f]/.test(v);

// The practice's recall types: the recall list (routes/recalls.mjs) names
// the same ids, so that a template for a type is the one its recalls get.
export const RECALL_TYPES = Object.freeze([
  { id: 'pzr', name: 'Professionelle Zahnreinigung' },
  { id: 'kontrolle', name: 'Kontrolluntersuchung' },
  { id: 'vorsorge', name: 'Vorsorge' },
  { id: 'impfung', name: 'Impfung' },
]);
const PRACTICE_SIGNATURE = 'Ihr Praxisteam Sonnenhof';

export function sampleRecallTemplates() {
  return [
    { id: 'pzr-sms', name: 'PZR kurz', channel: 'sms', recallTypeId: 'pzr', isDefault: false, subject: '',
      text: 'Guten Tag {{anrede}},\nIhre Zahnreinigung ist fällig. Bitte rufen Sie uns an. {{signatur}}' },
    { id: 'standard-sms', name: 'Standard SMS', channel: 'sms', recallTypeId: null, isDefault: true, subject: '',
      text: 'Guten Tag {{anrede}},\nes ist Zeit für Ihren nächsten Termin in {{praxis}}. {{signatur}}' },
    { id: 'standard-mail', name: 'Vorsorge E-Mail', channel: 'email', recallTypeId: null, isDefault: true,
      subject: 'Ihre Vorsorge in {{praxis}}',
      text: 'Guten Tag {{anrede}},\n\nIhre {{recall}} steht an. Bitte vereinbaren Sie einen Termin.\n\n{{signatur}}' },
  ];
}

// How each kind's document is made, read and saved; the practice-wide path
// and the site path share it.
const KINDS = {
  sender: {
    initial: () => ({ version: 1, name: SAMPLE_SMS_SENDER }),
    save(doc, body) {
      const name = body?.name;
      if (typeof name !== 'string' || !/^(|(?=.*[A-Za-z])[A-Za-z0-9]{1,11})$/.test(name)) return refused('invalid_sender_name');
      return { version: doc.version + 1, name };
    },
  },
  signature: {
    initial: () => ({ practice: { text: PRACTICE_SIGNATURE, version: 1 }, personal: {} }),
    view(doc, ctx, session) {
      const personal = doc.personal[session.username] ?? { text: '', override: false, version: 0 };
      return { practice: doc.practice, personal, effective: personal.override ? personal.text : doc.practice.text };
    },
    versionOf(doc, body) {
      if (body?.scope === 'user') return [0, body.version]; // checked in save, per user
      return [doc.practice.version, body?.version];
    },
    touch: (doc) => ({ ...doc, practice: { ...doc.practice, version: doc.practice.version + 1 } }),
    save(doc, body, ctx, session) {
      if (!plainText(body?.text) || typeof body.override !== 'boolean') return refused('signature_invalid');
      if (body.scope === 'practice') return { ...doc, practice: { text: body.text, version: doc.practice.version + 1 } };
      if (body.scope !== 'user') return refused('signature_invalid');
      const mine = doc.personal[session.username] ?? { text: '', override: false, version: 0 };
      if (body.version !== mine.version) return refused(ctx.sitePath ? 'site_settings_conflict' : 'signature_settings_conflict', 409);
      return { ...doc, personal: { ...doc.personal, [session.username]: { text: body.text, override: body.override, version: mine.version + 1 } } };
    },
  },
  'recall-templates': {
    initial: () => ({ version: 1, templates: sampleRecallTemplates(), types: RECALL_TYPES.map((t) => ({ ...t })) }),
    save(doc, body) {
      try {
        return { version: doc.version + 1, templates: validateRecallTemplates(body?.templates), types: doc.types };
      } catch {
        return refused('recall_template_invalid');
      }
    },
  },
};

/**
 * A settings document of the session as the routes that send read it: the
 * site's own when the session works for a site and one was stored, else the
 * practice's, else the sample (`initial`).
 */
export function sessionDocument(state, kind, session, initial) {
  const docs = state.data.documents ?? {};
  const own = session.siteId ? docs[`site-settings/${kind}`]?.[session.siteId] : undefined;
  return own ?? docs[kind]?.[session.groupId] ?? initial();
}

/** The recall templates document a send of this session uses. */
export const recallTemplatesOf = (state, session) => sessionDocument(state, 'recall-templates', session, KINDS['recall-templates'].initial);

/** The signature the user's messages end with: the personal one when it overrides, else the practice's. */
export function effectiveSignature(state, session) {
  const doc = sessionDocument(state, 'signature', session, KINDS.signature.initial);
  const personal = doc.personal?.[session.username];
  return personal?.override ? personal.text : doc.practice.text;
}

/**
 * The owner of a site document (/v1/zanto/site-settings/<kind>?site=): the
 * site must belong to the session's practice; a read-only site refuses saves.
 */
export function siteSettingsOwner(state) {
  const practice = () => (state.data.practice ??= samplePractice(nowOf(state)));
  return (ctx, session) => {
    const siteId = ctx.query.get('site');
    const group = practice().groups.find((g) => g.id === session.groupId);
    const site = practice().sites.find((s) => s.id === siteId);
    if (!group || !site || !group.site_ids.includes(siteId)) return { status: 403, body: { error: 'site_settings_forbidden' } };
    if (ctx.method === 'POST' && site.canEdit !== true) return { status: 403, body: { error: 'site_settings_read_only' } };
    ctx.sitePath = true;
    return siteId;
  };
}

export default function register(router, state) {

  serveVersionedDocument(router, state, {
    name: 'consent-settings', path: '/v1/zanto/consent-settings', conflict: 'consent_settings_conflict',
    initial: () => ({ version: 1, mode: 'strict' }),
    save: (doc, body) => (CONSENT_MODES.includes(body?.mode) ? { version: doc.version + 1, mode: body.mode }
      : refused('consent_settings_invalid')),
  });

  serveVersionedDocument(router, state, {
    name: 'sms-dispatch-settings', path: '/v1/zanto/sms-dispatch-settings', conflict: 'sms_dispatch_conflict',
    initial: () => ({ version: 1, enabled: true, effective: true, reason: null, scope: 'kv' }),
    save: (doc, body) => (typeof body?.enabled !== 'boolean' ? refused('sms_dispatch_invalid') : {
      version: doc.version + 1, enabled: body.enabled, effective: body.enabled,
      reason: body.enabled ? null : 'sms_dispatch_paused', scope: 'kv',
    }),
  });

  serveVersionedDocument(router, state, {
    name: 'chart-settings', path: '/v1/zanto/chart-settings', conflict: 'chart_settings_conflict',
    owner: (ctx, session) => (ctx.query.get('group') === session.groupId ? session.groupId
      : { status: 403, body: { error: 'practice_access_unavailable' } }),
    initial: () => ({ version: 1, enabled: true }),
    save: (doc, body) => (typeof body?.enabled !== 'boolean' ? refused('chart_settings_invalid')
      : { version: doc.version + 1, enabled: body.enabled }),
  });

  for (const [kind, rules] of Object.entries(KINDS)) {
    serveVersionedDocument(router, state, {
      name: kind, path: `/v1/zanto/${kind === 'recall-templates' ? kind : `${kind}-settings`}`,
      conflict: kind === 'recall-templates' ? 'recall_template_changed' : `${kind}_settings_conflict`, ...rules,
    });
    // Per site: the site must belong to the session's practice; a read-only
    // site refuses saves.
    serveVersionedDocument(router, state, {
      name: `site-settings/${kind}`, path: `/v1/zanto/site-settings/${kind}`, conflict: 'site_settings_conflict', ...rules,
      owner: siteSettingsOwner(state),
    });
  }
}
