// The history's times are the practice's (Europe/Berlin) whatever zone the
// machine runs in: the overview shows the same moment in Berlin time.
process.env.TZ = 'America/New_York';
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { formatHistoryTime } = await import('../../../ui/history-ui.mjs');

test('history times read in Berlin time, winter and summer, on a machine elsewhere', () => {
  assert.deepEqual(['2026-12-14T15:12:00Z', '2026-07-01T15:12:00Z', '2026-12-31T23:30:00Z', 'kaputt'].map(formatHistoryTime),
    ['14.12.2026, 16:12', '01.07.2026, 17:12', '01.01.2027, 00:30', null]);
});
