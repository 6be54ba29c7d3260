// The AVV site rules, the archive item check, the acceptance rule and the
// download check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { AVV_PDF_MAX_BASE64, avvSites, checkDownload, siteHasAccepted, validArchiveItem } from '../../../ui/avv-core.mjs';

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

test('a download passes only as canonical base64 of a PDF with its hash, up to the size bound', async () => {
  const reply = (bytes, base64 = bytes.toString('base64')) => ({
    id: 'x1', mime: 'application/pdf', fileName: 'KELVO-AVV.pdf', base64,
    sha256: createHash('sha256').update(bytes).digest('hex'),
  });
  const pdf = Buffer.from('%PDF-1.7\n%%EOF\n'); // 16 bytes: no padding
  const odd = Buffer.from('%PDF-1.7 x'); // 10 bytes: "==" padding
  const check = (r) => checkDownload(r, { itemId: 'x1' });

  assert.deepEqual(await check(reply(pdf)), { base64: pdf.toString('base64'), sha256: reply(pdf).sha256 });
  assert.equal((await check(reply(odd))).base64.endsWith('=='), true);
  const b64 = odd.toString('base64');
  for (const [why, r] of [
    ['padding missing', reply(odd, b64.replace(/=+$/, ''))],
    ['leftover bits set', reply(odd, `${b64.slice(0, -3)}${b64.at(-3) === 'A' ? 'B' : 'A'}==`)],
    ['a line break', reply(pdf, `${pdf.toString('base64').slice(0, 8)}\n${pdf.toString('base64').slice(8)}`)],
    ['padding inside', reply(pdf, `AA==${pdf.toString('base64')}`)],
    ['URL alphabet', reply(pdf, `-${pdf.toString('base64').slice(1)}`)],
    ['not a PDF', reply(Buffer.from('%PDX-1.7'))],
    ['hash of other bytes', { ...reply(pdf), sha256: reply(odd).sha256 }],
  ]) await assert.rejects(check(r), { message: 'avv_pdf_invalid' }, why);

  // A real PDF whose text is exactly at the bound passes; three bytes more
  // (four characters past it) are refused, though every other check would pass.
  const pdfOf = (base64Length) => {
    const size = (base64Length / 4) * 3;
    const head = Buffer.from('%PDF-1.7\n');
    const tail = Buffer.from('\n%%EOF\n');
    return Buffer.concat([head, Buffer.alloc(size - head.length - tail.length, 0x20), tail]);
  };
  const atBound = pdfOf(AVV_PDF_MAX_BASE64);
  assert.equal((await check(reply(atBound))).base64.length, AVV_PDF_MAX_BASE64);
  await assert.rejects(check(reply(pdfOf(AVV_PDF_MAX_BASE64 + 4))), { message: 'avv_pdf_invalid' });
});
