// The backup summary texts: badge precedence, detail, automatic and
// full-snapshot lines, sizes and times.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { automaticLine, formatTime, fullSnapshotLine, sizeInKb, summaryBadge, summaryDetail } from '../../../ui/backup-ui.mjs';

const T = '2026-12-13T02:00:00Z';

test('sizes round up to whole KB, at least 1', () => {
  for (const [bytes, kb] of [[0, 1], [1, 1], [1024, 1], [1025, 2], [2048, 2], ['x', 1]]) assert.equal(sizeInKb(bytes), kb, String(bytes));
});

test('times are German short date and medium time on the practice clock, or a dash', () => {
  assert.equal(formatTime(undefined), '—');
  assert.equal(formatTime('not a date'), '—');
  // The nightly run at 02:00 practice time is 01:00 UTC in winter, 00:00 in summer.
  assert.equal(formatTime('2026-12-13T01:00:00Z'), '13.12.26, 02:00:00');
  assert.equal(formatTime('2026-07-13T00:00:00Z'), '13.07.26, 02:00:00');
});

test('badge precedence: running, failed, last success, listed backup, nothing', () => {
  const cases = [
    [{ automatic: { running: true }, lastAttempt: { status: 'failed' } }, 'Läuft', 'info'],
    [{ lastAttempt: { status: 'failed', startedAt: T }, lastSuccess: { available: true } }, 'Fehlgeschlagen', 'error'],
    [{ lastSuccess: { available: false, finishedAt: T } }, 'Datei fehlt', 'error'],
    [{ lastSuccess: { available: true, finishedAt: T } }, 'Erfolgreich', 'ready'],
    [{ backups: [{ id: 'a', createdAt: T }] }, 'Vorhanden', 'neutral'],
    [{}, 'Noch keine Sicherung', 'neutral'],
  ];
  for (const [status, text, tone] of cases) {
    const badge = summaryBadge(status);
    assert.deepEqual([badge.text, badge.tone], [text, tone], JSON.stringify(status));
  }
  assert.equal(summaryBadge({ lastAttempt: { status: 'failed', startedAt: T } }).time, T);
});

test('detail and automatic lines', () => {
  assert.equal(summaryDetail({ lastSuccess: { available: true, kind: 'safety' } }), 'Geprüft · Rückfallsicherung');
  assert.equal(summaryDetail({ lastSuccess: { available: true, kind: 'automatic' } }), 'Geprüft · automatisch');
  assert.equal(summaryDetail({}), 'Die erste Sicherung wird nach dem Dienststart automatisch erstellt.');
  assert.match(summaryDetail({ lastAttempt: { status: 'failed' } }), /^Letzte erfolgreiche Sicherung: —\. Bitte/);
  assert.equal(automaticLine({ automatic: { enabled: true, time: '02:00', timeZone: 'Europe/Berlin', lastError: 'server_busy', nextAt: null } }),
    'Automatisch jede Nacht um 02:00 Uhr (Serverzeit · Europe/Berlin). Server beschäftigt · erneuter Versuch: —.');
  assert.equal(automaticLine({ automatic: { enabled: false } }),
    'Automatische Sicherung: Status nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.');
});

test('full-snapshot line', () => {
  assert.equal(fullSnapshotLine({ fullSnapshotEnabled: false }), '');
  const line = fullSnapshotLine({ fullSnapshotEnabled: true, lastSuccess: { fullSnapshot: { name: 'voll.kbk', available: false } }, recoveryVault: { state: 'pending' } });
  assert.equal(line, 'Vollständige verschlüsselte Betriebssicherung: voll.kbk · Datei fehlt. Die zentrale Schlüsselsicherung wird vorbereitet. Für eine vollständige Wiederherstellung die Serververwaltung verwenden. Die Sicherungsdatei zusätzlich in Ihrer geschützten Praxissicherung aufbewahren.');
});
