// The record check of the contract documents: the origin is the one the
// native table is built from, and only known versions at their exact URL
// (or, in the sandbox, the test documents) are ready.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { CENTRAL_SERVICE_ORIGIN, contractDocumentReady } from '../../../ui/contract-documents.mjs';

const index = JSON.parse(readFileSync(new URL('../../../contracts/documents.json', import.meta.url), 'utf8'));
const manifest = JSON.parse(readFileSync(new URL('../../../ui/contracts/manifest.json', import.meta.url), 'utf8'));

test('the page origin is the origin of the embedded contract table', () => {
  assert.equal(CENTRAL_SERVICE_ORIGIN, index.origin);
  assert.equal(CENTRAL_SERVICE_ORIGIN, 'https://api.velquaris.de');
});

test('every released version is ready at its contract URL with its source fingerprint, in any case', () => {
  for (const c of manifest.contracts) {
    const record = { version: c.version, url: `${CENTRAL_SERVICE_ORIGIN}/contracts/${c.kind}/${c.version}`, sha256: c.htmlSourceSha256 };
    assert.equal(contractDocumentReady(record, c.kind), true, c.file);
    assert.equal(contractDocumentReady({ ...record, sha256: record.sha256.toUpperCase() }, c.kind), true, c.file);
  }
});

test('records that are not ready', () => {
  const sha256 = 'a'.repeat(64);
  const o = CENTRAL_SERVICE_ORIGIN;
  const terms = { version: '1.2', url: `${o}/contracts/terms/1.2`, sha256 };
  const cases = [
    ['unknown version', { ...terms, version: '1.3', url: `${o}/contracts/terms/1.3` }, 'terms', 'production'],
    ['other origin', { ...terms, url: 'https://api.example.de/contracts/terms/1.2' }, 'terms', 'production'],
    ['trailing slash', { ...terms, url: `${terms.url}/` }, 'terms', 'production'],
    ['query', { ...terms, url: `${terms.url}?x=1` }, 'terms', 'production'],
    ['letter case', { ...terms, url: terms.url.toUpperCase() }, 'terms', 'production'],
    ['version of another kind', { ...terms, version: '1.0', url: `${o}/contracts/avv/1.0` }, 'avv', 'production'],
    ['version not matching the URL', { ...terms, version: '1.1' }, 'terms', 'production'],
    ['hash of 63', { ...terms, sha256: sha256.slice(1) }, 'terms', 'production'],
    ['hash with g', { ...terms, sha256: `g${sha256.slice(1)}` }, 'terms', 'production'],
    ['empty version', { ...terms, version: '' }, 'terms', 'production'],
    ['sandbox with the production URL', terms, 'terms', 'sandbox'],
    ['sandbox test document of the other kind', { ...terms, url: `${o}/test-avv` }, 'terms', 'sandbox'],
    ['unknown mode', terms, 'terms', 'staging'],
    ['unknown kind', terms, 'privacy', 'production'],
    ['no record', null, 'terms', 'production'],
  ];
  for (const [what, record, kind, mode] of cases) assert.equal(contractDocumentReady(record, kind, mode), false, what);
  assert.equal(contractDocumentReady({ version: '2.0', url: `${o}/test-notices`, sha256 }, 'terms', 'sandbox'), true);
  assert.equal(contractDocumentReady({ version: '2.0', url: `${o}/test-avv`, sha256 }, 'avv', 'sandbox'), true);
});
