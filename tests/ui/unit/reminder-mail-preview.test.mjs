// The reminder mail preview: which site a group's layout is shown for, the
// sender, the refused scopes and the policy that precedes the document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reminderMailPreviewDesign, renderReminderMailPreview } from '../../../ui/reminder-mail-preview.mjs';

const profile = {
  groups: [{ id: 'g1', name: 'KV Nord', site_ids: ['s1', 's2'], billing_site_id: 's2' }, { id: 'g2', name: 'KV Süd', site_ids: ['s3'] }],
  sites: [{ id: 's1', name: 'Praxis Mitte', phone: '030 1', street: 'Ring', house_number: 4 }, { id: 's2', name: 'Praxis Nord', phone: '030 2' },
    { id: 's3', name: 'Praxis Süd' }],
};
const settings = { version: 3, layout: { siteId: 's1' }, senderName: 'Gespeichert' };
const codeOf = (fn) => { try { fn(); return null; } catch (e) { return e.message; } };

test('the site: active site, else the layout\'s, else the billing site, else the only site', () => {
  const site = (args) => reminderMailPreviewDesign({ settings, profile, groupId: 'g1', ...args }).siteName;
  assert.equal(site({ activeSiteId: 's2' }), 'Praxis Nord');
  assert.equal(site({}), 'Praxis Mitte');
  assert.equal(reminderMailPreviewDesign({ settings: { version: 0, layout: {} }, profile, groupId: 'g1' }).siteName, 'Praxis Nord');
  const only = reminderMailPreviewDesign({ settings: { version: 0, layout: {} }, profile, groupId: 'g2' });
  assert.deepEqual([only.siteName, only.practicePhone], ['Praxis Süd', '']);
  const design = reminderMailPreviewDesign({ settings, profile, groupId: 'g1' });
  assert.equal(design.layoutValues.ORT_HAUSNUMMER, '', 'a number is no string');
  assert.deepEqual([design.layoutValues.KV_GRUPPE, design.practiceName, design.version], ['KV Nord', 'Praxis Mitte', 3]);
});

test('the sender: for a site-scoped practice the site\'s, else its group\'s; practice-wide the settings\' sender name, else the prefix', () => {
  const sender = (over, args = {}) => reminderMailPreviewDesign({ settings: { ...settings, ...over }, profile, groupId: 'g1', ...args }).senderName;
  // [case, settings, design options, sender]
  const cases = [
    ['practice-wide', {}, {}, 'Gespeichert'],
    ['practice-wide with a bound site', {}, { activeSiteId: 's2' }, 'Gespeichert'],
    ['practice-wide, only the prefix', { senderName: '  ', prefix: 'sonnenhof' }, {}, 'sonnenhof'],
    ['practice-wide, nothing stored', { senderName: undefined }, {}, 'Ihre Praxis'],
    ['site-scoped', {}, { activeSiteId: 's2', siteScoped: true }, 'Praxis Nord'],
  ];
  for (const [name, over, args, expected] of cases) assert.equal(sender(over, args), expected, name);
  const unnamed = { ...profile, sites: [...profile.sites, { id: 's4' }], groups: [{ ...profile.groups[0], site_ids: ['s4'] }] };
  assert.equal(reminderMailPreviewDesign({ settings, profile: unnamed, groupId: 'g1', activeSiteId: 's4', siteScoped: true }).senderName, 'KV Nord');
});

test('refused scopes and layouts', () => {
  for (const [args, code] of [
    [{ groupId: '' }, 'scope_invalid'], [{ groupId: 'g9' }, 'scope_invalid'], [{ profile: { groups: [] } }, 'scope_invalid'],
    [{ settings: { version: -1, layout: {} } }, 'layout_unavailable'], [{ settings: { version: 1 } }, 'layout_unavailable'],
    [{ settings: { version: 1, layout: { header: '{{FOO}}' } } }, 'layout_unavailable'],
    [{ activeSiteId: 's3' }, 'site_scope_invalid'],
  ]) {
    assert.equal(codeOf(() => reminderMailPreviewDesign({ settings, profile, groupId: 'g1', ...args })),
      `reminder_mail_preview_${code}`, JSON.stringify(args));
  }
});

test('the document: policy right after the charset, inline product mark, escaped text', () => {
  const design = reminderMailPreviewDesign({ settings, profile, groupId: 'g1' });
  const html = renderReminderMailPreview(design, { subject: 'Termin', text: '<script>alert(1)</script>' });
  assert.match(html, /^<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src &#39;none&#39;; img-src data:;/);
  assert.equal(html.includes('cid:'), false);
  assert.equal(html.includes('<script>'), false);
  assert.match(html, /src="data:image\/svg\+xml;base64,/);
  assert.equal(codeOf(() => renderReminderMailPreview({ layoutValues: {} }, { subject: 'a', text: 'b' })),
    'reminder_mail_preview_layout_unavailable');
});
