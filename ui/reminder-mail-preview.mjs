// The complete e-mail of a reminder rule as the patient will see it: the
// practice's saved mail layout becomes a preview design (sender, layout and
// the values of the site it is sent for), and a subject and text render into
// a document for the one sandboxed preview frame. The frame loads nothing
// from outside: the product mark and logos are inline, and the policy meta
// forbids every other source.
import {
  MAIL_PREVIEW_POLICY, escapeHtml, renderPracticeMailPreview, siteMailSender, validateMailLayout,
} from './email-core.mjs';

const fail = (suffix) => { throw new Error(`reminder_mail_preview_${suffix}`); };
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');
const SITE_FIELDS = Object.freeze([['ORT_NAME', 'name'], ['ORT_STRASSE', 'street'], ['ORT_HAUSNUMMER', 'house_number'],
  ['ORT_PLZ', 'postal_code'], ['ORT_ORT', 'city'], ['ORT_TELEFON', 'phone'], ['ORT_EMAIL', 'email']]);

/**
 * The preview design of a group's mail settings: {senderName, layout,
 * layoutValues, practiceName, practicePhone, siteName, version}. The sender
 * is the one the mail goes out under: for a site-scoped practice
 * (`siteScoped`) the site's (or its group's) name, otherwise the settings'
 * sender name, as the e-mail settings preview shows it. Throws
 * "reminder_mail_preview_" + "scope_invalid", "layout_unavailable" or
 * "site_scope_invalid".
 */
export function reminderMailPreviewDesign({ settings, profile, groupId, activeSiteId = null, siteScoped = false } = {}) {
  if (typeof groupId !== 'string' || groupId === '' || !isObject(profile) || !Array.isArray(profile.groups) ||
      !Array.isArray(profile.sites)) fail('scope_invalid');
  const groups = profile.groups.filter((g) => isObject(g) && g.id === groupId);
  if (groups.length !== 1 || !Array.isArray(groups[0].site_ids)) fail('scope_invalid');
  const group = groups[0];
  if (!isObject(settings) || !Number.isSafeInteger(settings.version) || settings.version < 0 || !isObject(settings.layout)) {
    fail('layout_unavailable');
  }
  let layout;
  try {
    layout = validateMailLayout(settings.layout);
  } catch {
    fail('layout_unavailable');
  }
  const siteIds = group.site_ids;
  const candidate = [activeSiteId, layout.siteId, group.billing_site_id].find((id) => typeof id === 'string' && id !== '')
    ?? (siteIds.length === 1 ? siteIds[0] : null);
  const sites = profile.sites.filter((s) => isObject(s) && s.id === candidate);
  if (candidate === null || !siteIds.includes(candidate) || sites.length !== 1) fail('site_scope_invalid');
  const site = sites[0];
  const groupName = text(group.name);
  const layoutValues = { KV_GRUPPE: groupName };
  for (const [key, field] of SITE_FIELDS) layoutValues[key] = text(site[field]);
  const siteSender = siteScoped ? siteMailSender(site) || siteMailSender(groupName) : '';
  const senderName = siteSender || text(settings.senderName).trim() || text(settings.prefix).trim() || 'Ihre Praxis';
  const design = {
    senderName, layout, layoutValues, practiceName: text(site.name) || groupName, practicePhone: text(site.phone),
    siteName: text(site.name), version: settings.version,
  };
  try {
    renderReminderMailPreview(design, { subject: 'Vorschau', text: 'Beispiel' });
  } catch {
    fail('layout_unavailable');
  }
  return Object.freeze(design);
}

/**
 * The preview document of a design with the sample subject and text; the
 * content policy follows the charset, so it holds before anything else is
 * read. Throws "reminder_mail_preview_layout_unavailable" without a layout.
 */
export function renderReminderMailPreview(design, { subject, text: body } = {}) {
  if (!isObject(design) || !isObject(design.layout) || !isObject(design.layoutValues)) fail('layout_unavailable');
  const { html } = renderPracticeMailPreview({
    subject, text: body, senderName: design.senderName || 'Ihre Praxis', layout: design.layout,
    layoutValues: design.layoutValues, practiceLogoCid: false,
  });
  const charset = '<meta charset="utf-8">';
  const at = html.indexOf(charset);
  if (at < 0) fail('layout_unavailable');
  const policy = `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(MAIL_PREVIEW_POLICY).replaceAll("'", '&#39;')}">`;
  return html.slice(0, at + charset.length) + policy + html.slice(at + charset.length);
}
