// The cockpit's reads: which document each key comes from, the poll
// schedule on a fake clock, stale values after failures, and results dropped
// after a context change.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { COCKPIT_PATHS, createOverviewReader, overviewReadKeys, readOverviewData } from '../../../ui/cockpit-data.mjs';
import { fakeClock } from './support/fake-clock.mjs';
import { statistics, wallet } from './support/cockpit-fixtures.mjs';

const codeOf = async (promise) => { try { await promise; return null; } catch (e) { return e.message; } };

describe('reading one key', () => {
  const replies = {
    '/v1/zanto/cockpit': statistics(),
    '/v1/zanto/wallet/status': wallet(),
    '/v1/zanto/wallet/snapshot': { mode: 'production', balanceMicroEuro: '900000' },
    '/v1/reminder-rules': [{ enabled: true, channel: 'sms' }],
    '/v1/zanto/reminder-practice/rules': { bsnr: '123456700', rules: [{ enabled: true, channel: 'email' }] },
    '/v1/zanto/reminder-runtime/status': { automaticDelivery: true },
    '/v1/zanto/reminder-practice/status': {
      available: true, bsnr: '123456700', smsDispatchEnabled: false,
      patientAutomation: { state: 'ready', channels: ['sms'], reason: null, checkedAt: '2026-12-14T09:30:00Z',
        channelStatus: { sms: { state: 'ready', reason: null, checkedAt: '2026-12-14T09:30:00Z' } } },
    },
    '/v1/zanto/reminders/outlook': { available: false, reason: 'outlook_site_unsupported' },
  };
  const request = async (path, data) => {
    assert.equal(data, null, 'the cockpit only reads');
    if (path in replies) return replies[path];
    throw new Error('route_not_found');
  };
  const practice = { siteRequired: false, bsnr: null };
  const site = { siteRequired: true, bsnr: '123456700' };

  test('practice-wide and site-scoped documents', async () => {
    assert.deepEqual(await readOverviewData('rules', { request, context: practice }), { total: 1, sms: 1, email: 0 });
    assert.deepEqual(await readOverviewData('rules', { request, context: site }), { total: 1, sms: 0, email: 1 });
    assert.equal((await readOverviewData('wallet', { request, context: practice })).balance, 18450000);
    // The site's credit: the status merged over the stored snapshot.
    assert.equal((await readOverviewData('wallet', { request, context: site })).balance, 18450000);
    assert.equal((await readOverviewData('outlook', { request, context: practice })).reason, 'outlook_site_unsupported');
    // The site's runtime is built from its status document, for this BSNR only.
    const runtime = await readOverviewData('runtime', { request, context: site });
    assert.deepEqual([runtime.siteEvidence, runtime.smsSwitch, runtime.readiness.sms.state], [true, false, 'ready']);
    const other = await readOverviewData('runtime', { request, context: { siteRequired: true, bsnr: '123456800' } });
    assert.deepEqual([other.siteReason, other.smsSwitch], ['practice_scope_unverified', null]);
    assert.equal(await codeOf(readOverviewData('rules', { request, context: { siteRequired: true, bsnr: '123456800' } })), 'practice_site_scope_invalid');
    assert.equal(await codeOf(readOverviewData('everything', { request, context: practice })), 'cockpit_read_invalid');
  });

  test('the reminder keys only where reminders are offered', () => {
    assert.deepEqual(overviewReadKeys({ capabilities: { reminders: { state: 'unavailable' } } }), ['statistics', 'wallet']);
    assert.deepEqual(overviewReadKeys({ capabilities: { reminders: { state: 'readonly' } } }), ['statistics', 'wallet', 'rules', 'runtime', 'outlook']);
    assert.deepEqual(Object.keys(COCKPIT_PATHS), ['statistics', 'wallet', 'rules', 'runtime', 'outlook']);
  });
});

function harness({ fail = () => null } = {}) {
  const clock = fakeClock();
  const reads = [];
  let allowed = true;
  const reader = createOverviewReader({
    readKey: async (key) => {
      reads.push([key, clock.now()]);
      const error = fail(key);
      if (error) throw new Error(error);
      return { key, at: clock.now() };
    },
    keys: () => ['statistics', 'wallet', 'rules', 'runtime', 'outlook'],
    clock,
    canRead: () => allowed,
    onChange: () => {},
  });
  const countOf = (key) => reads.filter(([k]) => k === key).length;
  return { clock, reads, reader, countOf, setAllowed: (v) => { allowed = v; } };
}

describe('reader', () => {
  test('polls every 5 s; each key at its own interval', async () => {
    const { clock, reader, countOf } = harness();
    await reader.read(['statistics', 'wallet', 'rules', 'runtime', 'outlook']);
    await clock.advance(600000);
    // First read plus one per 5 s, 30 s, 60 s and 600 s over ten minutes.
    assert.deepEqual(['statistics', 'runtime', 'rules', 'wallet', 'outlook'].map(countOf), [121, 21, 21, 11, 2]);
  });

  test('no polling while reading is not allowed; a forced refresh always includes the statistics', async () => {
    const { clock, reader, countOf, setAllowed, reads } = harness();
    await reader.read(['statistics', 'wallet']);
    setAllowed(false);
    await clock.advance(60000);
    assert.equal(reads.length, 2);
    setAllowed(true);
    await reader.refresh(['runtime']);
    assert.deepEqual([countOf('statistics'), countOf('runtime'), countOf('wallet')], [2, 1, 2]);
    reader.dispose();
    await clock.advance(60000);
    assert.equal(clock.pending, 0);
  });

  test('a failure keeps the old value marked stale; the wallet drops it; old connectors drop the statistics', async () => {
    let failing = false;
    const { reader } = harness({ fail: (key) => (failing ? (key === 'statistics' ? 'route_not_found' : 'cockpit_unavailable') : null) });
    await reader.read(['statistics', 'wallet', 'rules']);
    failing = true;
    await reader.read(['statistics', 'wallet', 'rules']);
    const { statistics: s, wallet: w, rules: r } = reader.entries;
    assert.deepEqual([r.value?.key, r.stale, r.code], ['rules', true, 'cockpit_unavailable']);
    assert.deepEqual([w.value, w.stale], [null, false]);
    assert.deepEqual([s.value, s.old], [null, true]);
  });

  test('a poll whose replies are unchanged asks for no redraw', async () => {
    const clock = fakeClock();
    const changes = [];
    let value = { n: 1 };
    const reader = createOverviewReader({
      readKey: async () => value, keys: () => ['statistics'], clock, canRead: () => true, onChange: (c) => changes.push(c.changed),
    });
    await reader.read(['statistics']);
    await clock.advance(10000);
    value = { n: 2 };
    await clock.advance(5000);
    assert.deepEqual(changes, [true, false, false, true]);
    reader.dispose();
  });

  test('one read at a time; results of a read under an older context are dropped', async () => {
    const clock = fakeClock();
    let release;
    const gate = new Promise((r) => { release = r; });
    let calls = 0;
    const reader = createOverviewReader({
      readKey: async () => { calls++; await gate; return 'alt'; },
      keys: () => ['statistics'], clock, canRead: () => true, onChange: () => {},
    });
    const first = reader.read(['statistics']);
    assert.equal(reader.read(['statistics']), first);
    assert.equal(calls, 1);
    reader.reset();
    release();
    await first;
    assert.deepEqual(reader.entries, {});
    assert.equal(reader.loaded, false);
  });
});
