// The reminder rules view in the real client against the test connector, in
// one session: the window-contained layout at 1200 × 820 and below 1000 px,
// the tooltip of a type name cut off by the list's width, and one saved rule
// that reaches the connector exactly once. Then the development connector's
// sample practice scoped to its site "Nord": the overview and every tab of
// the rules view at the dashboard's default size, photographed to
// build/look/site-<screen>-1200x820.png and checked like the look tier.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { look, settle } from './look.mjs';
import { withDevDashboard, withSignedInDashboard } from './practice.mjs';
import { sampleReminders } from '../connector/routes/reminders.mjs';

const TOKEN = 'e2e28'.repeat(12) + 'abcd';
const LONG = 'Kontrolluntersuchung mit ausführlicher Befundbesprechung und Laborwerten';
const contained = 'return document.getElementById("rules-view").classList.contains("rules-contained")';
// The class follows a resize on the next animation frame: wait for the settled value.
const layoutAfter = async (s, width, expected) => {
  await s.resize(width, 820);
  return s.waitFor(`return document.getElementById("rules-view").classList.contains("rules-contained") === args[0]`, [expected])
    .then(() => expected, () => s.run(contained));
};

test('reminder rules: contained layout, type tooltip, one saved rule', { timeout: 240000 }, async () => {
  // The tour already seen (its shade would cover the list), and one long type name.
  const prepare = async (control) => {
    await control('POST', '/data', { feature: 'tutorial', value: { records: {
      'Dr. Anna Weber|praxis_sonnenhof': { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false } } } });
    await control('POST', '/data', { feature: 'reminders', value: { types: [...sampleReminders().types, { id: 'lang', name: LONG }] } });
  };
  await withSignedInDashboard(TOKEN, async (s, control) => {
    await s.resize(1200, 820);
    await s.run('document.querySelector(\'.nav-item[data-view="rules"]\').click(); return true;');
    await s.waitFor('return !!document.querySelector(\'#rules-view .reminder-type[data-type-id="lang"]\')', [], 30000);

    assert.equal(await layoutAfter(s, 1200, true), true, 'contained at 1200 × 820');
    assert.equal(await layoutAfter(s, 980, false), false, 'not contained below 1000 px');
    assert.equal(await layoutAfter(s, 1200, true), true, 'contained again');

    // The long name is cut off by the list: the pointer over it shows the
    // whole name below the entry, inside the window; Escape hides it.
    const [x, y] = await s.run(`
      const button = document.querySelector('#rules-view .reminder-type[data-type-id="lang"]');
      button.scrollIntoView({ block: 'center' });
      // Read once the entry holds its place over two frames: the scroll's
      // event (which hides a tooltip) has then been dispatched, and a layout
      // it set off has run.
      const place = () => { const b = button.getBoundingClientRect(); return b.left + ',' + b.top; };
      for (let last = ''; last !== place();) {
        last = place();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
      const r = button.getBoundingClientRect();
      return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];`);
    const hover = async () => {
      await s.request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: 600, y: 10 }, { type: 'pointerMove', duration: 0, origin: 'viewport', x, y }] }] });
      await s.request('DELETE', '/actions');
      await s.waitFor('return !document.querySelector(".reminder-type-tooltip").hidden');
    };
    await hover();
    const tip = await s.run(`
      const button = document.querySelector('#rules-view .reminder-type[data-type-id="lang"]');
      const name = button.querySelector('.reminder-type-name');
      const tooltip = document.querySelector('.reminder-type-tooltip');
      const r = button.getBoundingClientRect();
      const t = tooltip.getBoundingClientRect();
      return { cut: name.scrollWidth > name.clientWidth, hidden: tooltip.hidden, text: tooltip.textContent, below: t.top >= r.bottom,
        inside: t.left >= 8 && t.right <= innerWidth - 8 && t.bottom <= innerHeight - 8 };`);
    assert.deepEqual(tip, { cut: true, hidden: false, text: LONG, below: true, inside: true });
    await s.press('\uE00C');
    await s.waitFor('return document.querySelector(".reminder-type-tooltip").hidden');
    await hover();
    await s.resize(1200, 800);
    await s.waitFor('return document.querySelector(".reminder-type-tooltip").hidden');
    await s.resize(1200, 820);

    // One rule of "Alle Termintypen" changed and saved.
    await s.run(`
      document.querySelector('#rules-view .reminder-type[data-type-id="*"]').click();
      document.querySelector('#rules-view .reminder-card-summary').click();
      [...document.querySelectorAll('#rules-view .reminder-card button')].find((b) => b.textContent === 'Bearbeiten').click();
      return true;`);
    await s.waitFor('return !!document.querySelector("#rules-view form.rule-editor")');
    await s.run(`
      const text = document.querySelector('#rules-view form.rule-editor textarea[aria-label="Nachrichtentext"]');
      text.value = 'Bitte denken Sie an Ihren Termin am {Datum} um {Uhrzeit}.';
      text.dispatchEvent(new Event('input', { bubbles: true }));
      [...document.querySelectorAll('#rules-view form.rule-editor button')].find((b) => b.textContent === 'Erinnerung speichern').click();
      return true;`);
    await s.waitFor('return document.querySelector("#rules-view .reminder-message").textContent === "Erinnerung gespeichert."', [], 30000);
    const posts = (await control('GET', '/log')).filter((e) => e.method === 'POST' && /reminder-(rules|practice\/rules)$/.test(e.path));
    assert.equal(posts.length, 1);
    assert.match(posts[0].body, /Bitte denken Sie an Ihren Termin am \{Datum\} um \{Uhrzeit\}\./);
    await s.waitFor('return document.querySelector("#rules-view form.rule-editor") === null')
      .catch(() => assert.fail('the editor closed after the save'));
  }, { prepare });
});

test('a site of the practice: the overview and the rules view at 1200 × 820', { timeout: 300000 }, async (t) => {
  const prepare = async (control) => {
    await control('POST', '/data', { feature: 'siteScope', value: 'nord' });
    await control('POST', '/data', { feature: 'tutorial', value: { records: {
      'Dr. Anna Weber|praxis_sonnenhof': { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false } } } });
  };
  await withDevDashboard(async (s) => {
    await s.resize(1200, 820);
    const shoot = async (screen, shown) => {
      await s.waitFor(shown, [], 30000);
      await settle(s);
      const faults = await look(s, `site-${screen}-1200x820`);
      await t.test(`${screen} at 1200x820`, () => assert.deepEqual(faults, []));
    };
    // The switcher names the site once the dashboard has read its context.
    await s.waitFor('return document.querySelector(".ui-context-switcher")?.textContent.includes("BSNR\u00a0123456700") ?? false', [], 30000)
      .catch(() => assert.fail('the sidebar names the site'));
    await shoot('overview', 'return document.querySelector(".cockpit-announcement")?.textContent === "Kennzahlen geladen."');

    await s.run('window.showView("rules")');
    // The site's own document: one rule, for "Kontrolle".
    await shoot('rules-types', `return document.querySelector('#rules-view .reminder-type[data-type-id="kontrolle"] .reminder-type-count')?.textContent === '1'`);
    await s.run('document.getElementById("reminder-scope-free").click()');
    await shoot('rules-free', `return document.getElementById('reminder-scope-free').getAttribute('aria-selected') === 'true'
      && (document.querySelector('#rules-view .reminder-detail')?.textContent.includes('Freitext ohne Termintyp') ?? false)`);
    // The detail may grow down to the window's bottom margin before it scrolls in its own box.
    const below = await s.run(`const detail = document.querySelector('#rules-view .reminder-detail');
      const margin = parseFloat(getComputedStyle(document.querySelector('.main-content')).paddingBottom) || 0;
      return Math.round(innerHeight - margin - detail.getBoundingClientRect().top - parseFloat(getComputedStyle(detail).maxHeight));`);
    assert.ok(below >= 0 && below <= 2, `space left below the free-text detail: ${below} px`);
    await s.run('document.getElementById("reminder-scope-assignments").click()');
    await shoot('rules-assignments', `return [...document.querySelectorAll('#rules-view *')].some((e) => e.childElementCount === 0
      && e.textContent === 'Betriebsstätte · Praxis Sonnenhof – Nord · BSNR 123456700')`);
    // The forecast compares at once for the site's practice.
    await s.run('document.getElementById("reminder-scope-forecast").click()');
    await shoot('rules-forecast', `return /^Berechnet am /.test(document.querySelector('.forecast-page-status')?.textContent ?? '')
      && [...document.querySelectorAll('.forecast-panel select[aria-label="Praxis für Prognose"] option')].map((o) => o.textContent).join() === 'Praxis Sonnenhof'`);
  }, { prepare });
});
