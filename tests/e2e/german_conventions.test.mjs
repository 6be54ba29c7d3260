// German conventions whatever the desktop is set to: the client started under
// the "C" locale and in UTC still gives its pages the language de-DE, German
// Intl defaults, date fields in dd.mm.yyyy and the practice's clock
// (Europe/Berlin). The date field is photographed to build/look/.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { BUILD, withClient } from './webdriver.mjs';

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
