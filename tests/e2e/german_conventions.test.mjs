// German conventions whatever the desktop is set to: the client started under
// the "C" locale and in UTC still gives its pages the language de-DE, German
// Intl defaults, date fields in dd.mm.yyyy and the practice's clock
// (Europe/Berlin). The date field is photographed to build/look/. The date
// picker, GTK's calendar, is German with Monday first whether or not the
// machine has a de_DE locale.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { BUILD, until, withClient } from './webdriver.mjs';

test('a client on a "C" desktop in UTC shows German dates on the Berlin clock', { timeout: 300000 }, async () => {
  const desktop = { LANG: 'C', LC_ALL: 'C', LANGUAGE: '', TZ: 'UTC' };
  await withClient(async (s) => {
    const seen = await s.run(`
      const o = Intl.DateTimeFormat().resolvedOptions();
      // 15:12 UTC in winter is 16:12 in Berlin, 13:00 UTC in summer 15:00.
      return { language: navigator.language, languages: navigator.languages, locale: o.locale, zone: o.timeZone,
        winter: new Date(Date.UTC(2026, 11, 14, 15, 12)).toLocaleString(),
        summer: new Date('2026-07-01T13:00:00Z').toLocaleTimeString(),
        number: (1234.5).toLocaleString(), offset: new Date(Date.UTC(2026, 11, 14)).getTimezoneOffset() };`);
    assert.deepEqual(seen, {
      language: 'de-DE', languages: ['de-DE'], locale: 'de-DE', zone: 'Europe/Berlin',
      winter: '14.12.2026, 16:12:00', summer: '15:00:00', number: '1.234,5', offset: -60,
    });
    // A date field as the history filter draws it, photographed for the eye.
    await s.run(`
      document.body.replaceChildren();
      const input = document.createElement('input');
      input.type = 'date';
      input.value = '2026-12-14';
      input.style.cssText = 'font: 32px sans-serif; margin: 20px; width: 360px';
      document.body.append(input);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await new Promise((r) => setTimeout(r, 500));`);
    const dir = join(BUILD, 'look');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'date-field-c-locale.png'), await s.screenshot());
  }, { env: desktop });
});

// The picker is a GtkCalendar that the client draws outside the page, so no
// page script reaches it. A preloaded probe logs every text GTK lays out;
// the calendar lays out its year, its month and then the day names in the
// order of its columns.
const PROBE = join(BUILD, 'tests/native/libkelvo-drawn-text-probe.so');

// The machine's locales are what LOCPATH lists (glibc then ignores its own
// archive): C.UTF-8 always, de_DE.UTF-8 (the whole locale this build
// compiled) only on the German desktop. So a machine that has de_DE
// installed still plays one without it.
const desktops = [
  { name: 'a "C" desktop on a machine without a German locale', env: { LANG: 'C' }, german: false },
  { name: 'a German desktop', env: { LANG: 'de_DE.UTF-8' }, german: true },
];

for (const desktop of desktops) {
  test(`the date picker is German with Monday first on ${desktop.name}`, { timeout: 300000 }, async () => {
    const base = mkdtempSync(join(tmpdir(), 'kelvo-locales-'));
    const locpath = join(base, 'locales');
    mkdirSync(locpath);
    symlinkSync('/usr/lib/locale/C.utf8', join(locpath, 'C.utf8'));
    if (desktop.german) symlinkSync(join(BUILD, 'generated/locale/de_DE.UTF-8'), join(locpath, 'de_DE.UTF-8'));
    const log = join(base, 'drawn.txt');
    const env = { ...desktop.env, LC_ALL: '', LC_TIME: '', LANGUAGE: '', LOCPATH: locpath, LD_PRELOAD: PROBE, KELVO_DRAWN_TEXT_LOG: log };
    try {
      await withClient(async (s) => {
        await s.run(`
          document.body.replaceChildren();
          const input = document.createElement('input');
          input.type = 'date';
          input.id = 'day';
          input.value = '2026-03-10';
          input.style.cssText = 'font: 20px sans-serif; margin: 20px; width: 300px';
          document.body.append(input);`);
        await s.request('POST', `/element/${await s.element('#day')}/click`, {});
        const calendar = await until('the calendar to be drawn', () => {
          let lines = [];
          try { lines = readFileSync(log, 'utf8').split('\n'); } catch { /* nothing drawn yet */ }
          const year = lines.lastIndexOf('2026');
          return year >= 0 && lines.length > year + 9 ? { month: lines[year + 1], days: lines.slice(year + 2, year + 9) } : null;
        });
        assert.deepEqual(calendar, { month: 'März', days: ['Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa', 'So'] });
      }, { env });
    } finally {
      rmSync(base, { recursive: true, force: true });
    }
  });
}
