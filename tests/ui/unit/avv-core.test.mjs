// The AVV site rules, the archive item check and the acceptance rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avvSites, siteHasAccepted, validArchiveItem } from '../../../ui/avv-core.mjs';

const actor = { userId: 'u1', groupId: 'g1' };
const profile = () => ({
  licenseId: 'L-1',
  groups: [{ id: 'g1', name: 'Praxis', site_ids: ['a', 'b'] }, { id: 'g2', name: 'Andere', site_ids: ['c'] }],
  sites: [{ id: 'a' }, { id: 'b' }, { id: 'c' }],
});

test('the sites are those of the actor\'s one group; any breach is avv_scope_invalid', () => {
  assert.deepEqual(avvSites(profile(), actor).map((s) => s.id), ['a', 'b']);
  const breaches = [
    ['group twice', (p) => p.groups.push({ id: 'g1', site_ids: ['a'] }), actor],
    ['site twice', (p) => p.sites.push({ id: 'a' }), actor],
    ['no site of the group', (p) => { p.groups[0].site_ids = ['x']; }, actor],
    ['site ids missing', (p) => { delete p.groups[0].site_ids; }, actor],
    ['licence with braces', (p) => { p.licenseId = 'L{{1}}'; }, actor],
    ['licence too long', (p) => { p.licenseId = 'L'.repeat(241); }, actor],
    ['group id with a control character', () => {}, { userId: 'u1', groupId: 'g\u00011' }],
    ['no user', () => {}, { groupId: 'g1' }],
    ['sites not a list', (p) => { p.sites = {}; }, actor],
  ];
  for (const [what, change, who] of breaches) {
    const p = profile();
    change(p);
    assert.throws(() => avvSites(p, who), /avv_scope_invalid/, what);
  }
});

test('archive items and what counts as accepted', () => {
  const item = { accepted: true, id: '6F1C2A8E-3B4D-4E5F-9A0B-1C2D3E4F5A6B', siteId: 'a', sha256: 'A'.repeat(64), sandbox: false,
    acceptedAt: '2026-11-03T10:24:00Z', version: '1.1' };
  assert.equal(validArchiveItem(item, ['a'], false), true);
  for (const [what, bad] of [['sandbox flag of the other mode', { sandbox: true }], ['other site', { siteId: 'c' }],
    ['not accepted', { accepted: 'true' }], ['bad time', { acceptedAt: 'gestern' }], ['short hash', { sha256: 'a'.repeat(63) }],
    ['id not a UUID', { id: '123' }]]) {
    assert.equal(validArchiveItem({ ...item, ...bad }, ['a'], false), false, what);
  }
  assert.equal(siteHasAccepted([item], 'a', '1.2'), true, 'an item of version 1.1 counts for 1.2');
  assert.equal(siteHasAccepted([{ ...item, version: '1.0' }], 'a', '1.2'), false);
  assert.equal(siteHasAccepted([{ ...item, version: '2.0' }], 'a', '2.0'), true);
  assert.equal(siteHasAccepted([item], 'b', '1.2'), false);
});
