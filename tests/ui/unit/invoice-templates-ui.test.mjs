// The error texts of the invoice template editor: the first rule that
// matches a code or message wins, so the order is what is under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoiceTemplateError } from '../../../ui/invoice-templates-ui.mjs';

const CHANGED = 'Benutzer oder Praxis geändert. Mailvorlagen erneut laden.';
const CONFLICT = 'Die Mailvorlagen wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Vorlagen neu laden und erneut prüfen.';
const MISSING = 'Mailvorlagen sind auf diesem Velquaris Server noch nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
const SMS = 'Der SMS-Text passt mit dem längsten Passwort nicht in eine SMS. Bitte kürzen. Ihr Entwurf bleibt erhalten.';
const INVALID = 'Betreff, Nachricht und erlaubte Platzhalter prüfen. Ihr Entwurf bleibt erhalten.';
const OTHER = 'Mailvorlagen konnten nicht geladen werden. Verbindung prüfen. Ihr Entwurf bleibt erhalten.';

test('invoiceTemplateError maps a code or message by the first rule that matches', () => {
  // [error, text]
  const cases = [
    ['invoice_template_context_changed', CHANGED],
    ['zanto_session_required', CHANGED],
    ['invoice_template_version_conflict', CONFLICT],
    ['HTTP 409', CONFLICT],
    // "version" comes before "invalid": a stale version is a conflict, not a bad text.
    ['invoice_template_version_invalid', CONFLICT],
    ['route_not_found', MISSING],
    ['not_found 404', MISSING],
    ['invoice_templates_unavailable', MISSING],
    ['not_supported', MISSING],
    // Too long beats the plain "invalid" it might also carry.
    ['sms_template_too_long_invalid', SMS],
    ['invoice_template_invalid', INVALID],
    ['400', INVALID],
    [new Error('invoice_template_subject_invalid'), INVALID],
    [{ code: 'invoice_template_version_conflict' }, CONFLICT],
    [new Error('Failed to fetch'), OTHER],
    [undefined, OTHER],
  ];
  for (const [error, text] of cases) assert.equal(invoiceTemplateError(error, {}), text, String(error?.message ?? error?.code ?? error));
});

test('the site-settings text of the bridge comes first', () => {
  const bridge = { siteSettingsError: (e) => (e === 'site_settings_forbidden' ? 'Keine Berechtigung für diese Betriebsstätte.' : undefined) };
  assert.equal(invoiceTemplateError('site_settings_forbidden', bridge), 'Keine Berechtigung für diese Betriebsstätte.');
  assert.equal(invoiceTemplateError('invoice_template_invalid', bridge), INVALID);
});
