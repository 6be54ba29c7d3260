// The reminder rules view on the real dashboard page, signed in, with the
// reminder routes answered by the test connector (the shell stub forwards
// them as the native gateway does: a 409 arrives as the general conflict
// sentence, other errors as their code).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPageHarness } from './support/harness.mjs';
import { frames, resizeTo, tokenPx, until } from './support/dom.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { signedInConnector } from '../../connector/signed-in.mjs';
import { setClock } from '../../connector/lib/connector.mjs';
import { samplePractice } from '../../connector/routes/practice.mjs';
import { sampleReminders } from '../../connector/routes/reminders.mjs';

const CONFLICT = 'Daten wurden zwischenzeitlich geändert. Bitte neu laden.';
// What the native gateway answers when the connection closes before the reply.
const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
const UNCLEAR = 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.';
const FORWARDED = /^\/v1\/(zanto\/(summary|types|reminder-runtime|reminder-rules)|reminder-rules|reminders\/)/;
const PROFILE = {
  licenseId: 'L1',
  groups: [{ id: 'praxis_a', name: 'Praxis A', site_ids: ['s1'], billing_site_id: 's1' }],
  sites: [{ id: 's1', name: 'Praxis A Mitte', phone: '030 555', bsnr: '123456700' }],
};

// Opens the rules view; `local` answers paths before the connector does (a
// function answering undefined lets the connector answer).
async function openRules(harness, t, { local = {}, setup, width, height, clock } = {}) {
  const { c, call } = await signedInConnector(t, { token: 't1' });
  // A page clock fixed at `clock` has the connector's clock at the same moment.
  if (clock) setClock(c.state, clock);
  setup?.(c.state);
  const posts = [];
  const reads = [];
  const replied = [];
  const { page, problems } = await harness.open('index.html?mode=dashboard', {
    width, height,
    setup: async (shell, p) => {
      if (clock) await p.clock.install({ time: clock });
      signedInShell(shell);
      const original = shell.handlers.get('connector_request');
      shell.handle('connector_request', async (args, record) => {
        if (Object.hasOwn(local, args.path)) {
          const answer = local[args.path];
          const value = typeof answer === 'function' ? await answer(args) : answer;
          if (value !== undefined) return value;
        }
        if (!FORWARDED.test(args.path)) return original(args, record);
        if (args.data !== null && !args.path.endsWith('/forecast')) posts.push(args.path);
        if (args.data === null) reads.push(args.path);
        let r;
        try {
          r = await call(args.data === null ? 'GET' : 'POST', args.path, args.data ?? undefined);
        } catch {
          throw LOST;
        }
        if (args.data === null) replied.push(args.path);
        if (r.status === 409) throw CONFLICT;
        if (r.status < 200 || r.status > 299) throw r.json.error;
        return r.json;
      });
    },
  });
  t.after(() => page.close());
  await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
  await page.click('.nav-item[data-view="rules"]');
  return { page, problems, state: c.state, posts, reads, replied };
}

const messageText = (page) => page.locator('#rules-view .reminder-message').textContent();
const typeButton = (page, id) => page.locator(`#rules-view .reminder-type[data-type-id="${id}"]`);

// Requests held in the test: `next(match)` holds the next request `match`
// accepts until its `open()` (`at` resolves once it arrived); the connector
// stand-in awaits `pass(path, body)` before it answers.
function requestGates() {
  let held = null;
  return {
    next(match) {
      let open;
      let reached;
      const at = new Promise((resolve) => { reached = resolve; });
      held = { match, reached, opened: new Promise((resolve) => { open = resolve; }) };
      return { at, open: () => open() };
    },
    async pass(path, body) {
      if (!held || !held.match(path, body)) return;
      const gate = held;
      held = null;
      gate.reached();
      await gate.opened;
    },
  };
}

async function editFirstRule(page, typeId) {
  await typeButton(page, typeId).click();
  const summary = page.locator('#rules-view .reminder-card-summary').first();
  if (await summary.getAttribute('aria-expanded') !== 'true') await summary.click();
  // The stub shell has no e-mail settings: their notice may lie over the detail's last card, as a user would close it.
  for (const close of await page.locator('.qz-notification-close').all()) await close.click();
  await page.getByRole('button', { name: /^Bearbeiten: / }).first().click();
  return page.locator('#rules-view form.rule-editor');
}

describe('reminder rules view', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  // The end of an open editor (mail preview, actions, status line) must be
  // reachable with the wheel inside the window, and the actions bar must
  // never lie over a field while the editor scrolls.
  for (const [width, height] of [[1200, 820], [1600, 1000]]) {
    test(`an open editor scrolls to its end with the wheel at ${width} × ${height}; its bar covers no field`, async (t) => {
      const { page } = await openRules(harness, t, {
        width, height, local: { '/v1/zanto/email-settings': { version: 2, layout: { siteId: 's1' } } },
      });
      await typeButton(page, 'prophylaxe').waitFor();
      await page.waitForFunction(() => document.getElementById('rules-view').classList.contains('rules-contained'));
      const form = await editFirstRule(page, 'prophylaxe');
      await form.locator('.rule-editor-mail > summary').click();
      const box = await page.locator('#rules-view .reminder-detail').boundingBox();
      await page.mouse.move(box.x + box.width / 2, Math.min(box.y + box.height, height) - 40);
      const reach = () => page.evaluate(() => {
        const covered = (node) => {
          const r = node.getBoundingClientRect();
          if (r.top < 0 || r.bottom > window.innerHeight) return true;
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !node.contains(hit);
        };
        const form = document.querySelector('#rules-view form.rule-editor');
        const bar = form.querySelector('.rule-editor-actions').getBoundingClientRect();
        const under = [...form.querySelectorAll(':is(textarea, input, select)')].filter((f) => f.checkVisibility())
          .filter((f) => { const r = f.getBoundingClientRect(); return r.bottom > bar.top && r.top < bar.bottom; })
          .map((f) => f.getAttribute('aria-label') ?? f.id);
        const status = form.querySelector('.rule-editor-status').getBoundingClientRect();
        return { save: !covered(form.querySelector('button[type="submit"]')), frame: !covered(form.querySelector('.rule-editor-mail-frame')),
          status: status.bottom <= window.innerHeight, under };
      });
      let seen = await reach();
      for (let step = 0; step < 40 && !(seen.save && seen.status); step += 1) {
        await page.mouse.wheel(0, 120);
        await frames(page);
        seen = await reach();
        assert.deepEqual(seen.under, [], 'the actions bar lies over a field while scrolling');
      }
      // The wheel's last steps may still be scrolling: the end is read once it is reached.
      await eventually(async () => { seen = await reach(); return seen.save && seen.status; }, 'the editor\'s end scrolled into view');
      assert.deepEqual(seen, { save: true, frame: true, status: true, under: [] });
    });
  }

  // The strip keeps one line; at the dashboard's smallest window all four
  // tabs must still fit, as the engine's scrollbar for it would lie over the
  // tabs and a keyed tab is not scrolled fully into view.
  test('the four tabs fit their strip from the smallest dashboard window up, each reached with the arrow keys', async (t) => {
    const { page } = await openRules(harness, t, { width: 800, height: 600 });
    await typeButton(page, '*').waitFor();
    for (const [width, height] of [[800, 600], [1200, 820]]) {
      await page.setViewportSize({ width, height });
      await page.locator('#reminder-scope-types').focus();
      for (const key of ['End', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft']) {
        await page.keyboard.press(key);
        const seen = await page.evaluate(() => {
          const strip = document.querySelector('#rules-view .reminder-tabs');
          const box = strip.getBoundingClientRect();
          const tab = document.activeElement.getBoundingClientRect();
          const inside = [...strip.querySelectorAll('[role="tab"]')].every((b) => {
            const r = b.getBoundingClientRect();
            return r.left >= box.left && r.right <= box.left + strip.clientWidth && r.bottom <= box.top + strip.clientHeight + 1;
          });
          return { inside, keyed: tab.left >= box.left && tab.right <= box.left + strip.clientWidth, sideways: strip.scrollWidth - strip.clientWidth };
        });
        assert.deepEqual(seen, { inside: true, keyed: true, sideways: 0 }, `${width} × ${height}, ${key}`);
      }
    }
  });

  test('the workspace: a 248 px type browser, 208 px at 1000 px, browser above the detail at 760 px', async (t) => {
    const { page } = await openRules(harness, t, { width: 1200, height: 820 });
    await typeButton(page, '*').waitFor();
    const seen = [];
    for (const width of [1200, 1000, 760]) {
      // The view measures itself in the animation frame after a resize.
      await resizeTo(page, { width, height: 820 });
      seen.push(await page.evaluate(() => {
        const browser = document.querySelector('#rules-view .reminder-types').getBoundingClientRect();
        const detail = document.querySelector('#rules-view .reminder-detail').getBoundingClientRect();
        const list = getComputedStyle(document.querySelector('#rules-view .type-browser')).borderBottomWidth;
        const full = Math.round(browser.width) === Math.round(detail.width);
        return { browser: full ? 'full' : Math.round(browser.width), stacked: detail.top >= browser.bottom, divider: list };
      }));
    }
    assert.deepEqual(seen, [
      { browser: 248, stacked: false, divider: '0px' },
      { browser: 208, stacked: false, divider: '0px' },
      { browser: 'full', stacked: true, divider: '1px' },
    ]);
  });

  test('a rule changed elsewhere before saving: conflict text, draft kept, saving blocked, nothing posted; "Verwerfen" reloads', async (t) => {
    const { page, problems, state, posts } = await openRules(harness, t);
    await typeButton(page, '*').waitFor();
    // The sample "*" rule of 1,440 minutes opens as 1 Tage.
    const form = await editFirstRule(page, '*');
    assert.deepEqual([await form.getByLabel('Abstand', { exact: true }).inputValue(), await form.getByLabel('Einheit').inputValue()], ['1', 'days']);
    await form.getByLabel('Nachrichtentext', { exact: true }).fill('Mein Entwurf am {Datum}.');
    state.data.reminders.rules = state.data.reminders.rules.map((r, i) => (i === 0 ? { ...r, text: 'Anderswo geändert.' } : r));
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    const conflict = 'Die Erinnerungsregeln wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.';
    await page.locator('#rules-view .rule-editor-status', { hasText: conflict }).waitFor();
    assert.equal(await form.getByLabel('Nachrichtentext', { exact: true }).inputValue(), 'Mein Entwurf am {Datum}.');
    assert.equal(await form.getByRole('button', { name: 'Erinnerung speichern' }).isDisabled(), true);
    // The list read just before saving already shows the change: nothing is posted.
    assert.deepEqual(posts, []);
    await form.getByRole('button', { name: 'Verwerfen' }).click();
    await page.locator('#rules-view .reminder-card-body', { hasText: 'Anderswo geändert.' }).waitFor();
    assert.deepEqual(posts, []);
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), false);
    assert.deepEqual(problems, []);
  });

  // The note belongs to the rule just saved: on another tab or type it would
  // read as that one's outcome.
  test('"Erinnerung gespeichert." stands apart from the type count and is gone once another tab or type is chosen', async (t) => {
    const { page, problems } = await openRules(harness, t);
    await typeButton(page, '*').waitFor();
    const saved = page.locator('#rules-view .reminder-message', { hasText: 'Erinnerung gespeichert.' });
    for (const [i, scope] of ['free', 'assignments', 'forecast', 'kontrolle'].entries()) {
      await page.click('#reminder-scope-types');
      const form = await editFirstRule(page, '*');
      await form.getByLabel('Nachrichtentext', { exact: true }).fill(`Gespeichert ${i} am {Datum}.`);
      await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
      await saved.waitFor();
      if (i === 0) {
        // The status entries keep the design system's gap between them.
        const gap = await tokenPx(page, '--ds-space-2');
        const apart = await page.evaluate((least) => {
          const [count, note] = [...document.querySelectorAll('#rules-view .page-status-entry')].filter((n) => !n.hidden && n.textContent);
          return [count.textContent, note.textContent, Math.round(note.getBoundingClientRect().left - count.getBoundingClientRect().right) >= least];
        }, gap);
        assert.deepEqual(apart, ['6 Termintypen · 2 mit Erinnerung', 'Erinnerung gespeichert.', true]);
      }
      if (scope === 'kontrolle') await typeButton(page, 'kontrolle').click();
      else {
        await page.click(`#reminder-scope-${scope}`);
        await page.click('#reminder-scope-types');
      }
      assert.equal(await saved.count(), 0, scope);
    }
    assert.deepEqual(problems, []);
  });

  test('saving is offered only while the rule differs from its saved state', async (t) => {
    const { page, problems, posts } = await openRules(harness, t);
    await typeButton(page, '*').waitFor();
    const form = await editFirstRule(page, '*');
    const save = form.getByRole('button', { name: 'Erinnerung speichern' });
    const text = form.getByLabel('Nachrichtentext', { exact: true });
    const original = await text.inputValue();
    const offered = [await save.isEnabled()];
    await text.fill(`${original} Bis bald.`);
    offered.push(await save.isEnabled());
    await text.fill(original);
    offered.push(await save.isEnabled());
    assert.deepEqual(offered, [false, true, false]);
    assert.deepEqual(posts, []);
    assert.deepEqual(problems, []);
  });

  test('the density of cards and type list; the placeholder, runtime and consent parts carry their role classes', async (t) => {
    const { page, problems } = await openRules(harness, t, {
      width: 1200, height: 820, setup: (state) => { state.data.reminders = { runtime: { ...sampleReminders().runtime, consentReviewRequired: 2 } }; },
    });
    await typeButton(page, '*').waitFor();
    await page.locator('#rules-view .reminder-runtime-status .reminder-consent-review:not([hidden])').waitFor();
    const form = await editFirstRule(page, '*');
    const seen = await page.evaluate(() => {
      const style = (q) => getComputedStyle(document.querySelector(`#rules-view ${q}`));
      const summary = document.querySelector('#rules-view .reminder-card-summary');
      const status = document.querySelector('#rules-view .reminder-runtime-status');
      const chips = status.querySelector('.dispatch-chips').getBoundingClientRect();
      const review = status.querySelector('.reminder-consent-review');
      return {
        summary: [summary.getBoundingClientRect().height >= 52, style('.reminder-card-summary').minHeight, style('.reminder-card-summary').padding],
        list: style('.type-list').marginTop,
        placeholders: document.querySelectorAll('#rules-view form.rule-editor .rule-placeholders button').length > 0,
        review: [review.textContent, Math.round(review.getBoundingClientRect().top - chips.bottom),
          Math.round(review.getBoundingClientRect().width) === Math.round(status.getBoundingClientRect().width)],
      };
    });
    assert.deepEqual(seen, {
      summary: [true, '52px', '8px 12px'], list: '8px', placeholders: true,
      review: ['2 Erinnerungen benötigen eine Prüfung der Zustimmung.', 4 + 8, true],
    });
    assert.ok(await form.isVisible());
    assert.deepEqual(problems, []);
  });

  test('editor: units, the lead rewrite, the sample line, bad input and the sandboxed HTML preview', async (t) => {
    // Markup that runs wherever it is parsed and scripts are allowed: it
    // posts a message, which also crosses the frame's opaque origin.
    const MARKUP = '<img src="x" onerror="parent.postMessage(\'ran\', \'*\')"><script>parent.postMessage(\'ran\', \'*\')</script>';
    const hostile = { ...PROFILE, sites: [{ ...PROFILE.sites[0], name: `Praxis A Mitte ${MARKUP}` }] };
    const { page, posts } = await openRules(harness, t, {
      local: { '/v1/zanto/email-settings': { version: 2, layout: { siteId: 's1' } }, '/v1/zanto/practice': hostile },
      setup: (s) => {
        s.data.reminders = { rules: [{ id: 'r-week', typeId: 'kontrolle', channel: 'email', enabled: true, trigger: 'before_start',
          minutes: 10080, bookingSource: 'all', subject: 'Termin {Datum-15}', text: `Um {Uhrzeit-15} {Foo} ${MARKUP}` }] };
      },
    });
    await typeButton(page, 'kontrolle').waitFor();
    const form = await editFirstRule(page, 'kontrolle');
    assert.deepEqual([await form.getByLabel('Abstand', { exact: true }).inputValue(), await form.getByLabel('Einheit').inputValue()], ['1', 'weeks']);
    const lead = form.getByLabel('Vorlauf in Minuten', { exact: true });
    assert.equal(await lead.inputValue(), '15');
    await lead.fill('030');
    assert.equal(await form.getByLabel('Nachrichtentext', { exact: true }).inputValue(), `Um {Uhrzeit-30} {Foo} ${MARKUP}`);
    assert.equal(await form.getByLabel('E-Mail-Betreff').inputValue(), 'Termin {Datum-30}');
    // The sample follows an edit by the next frame.
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(r); }));
    assert.match(await form.locator('.rule-editor-sample').textContent(), /^Betreff: Termin 12\.10\.2026 · Beispiel: Um 09:00 \[Foo unbekannt\]/);

    for (const bad of ['1441', '1.5', '-1']) {
      await lead.fill(bad);
      assert.equal(await form.locator('.rule-editor-lead-error').textContent(), 'Bitte einen Vorlauf von 0 bis 1440 ganzen Minuten eingeben.', bad);
    }
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    assert.deepEqual(posts, [], 'an invalid lead posts nothing');
    await lead.fill('30');

    // Opened and closed at once: the late layout never reaches the frame.
    const summary = form.locator('.rule-editor-mail > summary');
    await summary.click();
    await summary.click();
    // An absence, shown over a while in real time (this page has no fake clock): the late layout does not reach the frame.
    await page.waitForTimeout(300);
    await page.evaluate(() => { window.__messages = []; window.addEventListener('message', (e) => window.__messages.push(e.data)); });
    const frame = form.locator('iframe.rule-editor-mail-frame');
    assert.equal(await frame.getAttribute('srcdoc'), null);
    await summary.click();
    await form.locator('.rule-editor-mail-status', { hasText: 'Gespeichertes Praxislayout · Praxis A Mitte' }).waitFor();
    assert.equal(await frame.getAttribute('sandbox'), '');
    const inside = await frame.contentFrame().locator('body').textContent();
    assert.match(inside, /\[Foo unbekannt\]/);
    assert.ok(inside.includes('onerror='), 'the markup arrives as text');
    assert.equal(await frame.contentFrame().locator('img[onerror], script').count(), 0, 'and never as elements');
    // The escaping and the preview's own policy already keep the markup inert,
    // so the frame itself is probed: a script the page's policy allows, loaded
    // into the same element as it stands, must not run.
    await frame.evaluate((f) => { f.srcdoc = '<script src="frame-probe.js"></script>'; });
    // An absence, shown over a while in real time (this page has no fake clock): the probe script does not run.
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => window.__messages), [], 'nothing in the frame ran');

    // A lead-time button inserts at the caret of the field focused last: the subject, then the text again.
    const insertTime = form.locator('.rule-editor-lead-actions').getByRole('button', { name: 'Uhrzeit einfügen', exact: true });
    for (const label of ['E-Mail-Betreff', 'Nachrichtentext']) {
      const target = form.getByLabel(label, { exact: true });
      const before = await target.inputValue();
      await target.evaluate((field) => { field.focus(); field.setSelectionRange(0, 0); });
      await insertTime.click();
      assert.equal(await target.inputValue(), `{Uhrzeit-30}${before}`, label);
    }
  });

  test('planning check, import refused while editing, the "Keine aktive Regel" chip', async (t) => {
    const { page, state, posts } = await openRules(harness, t, {
      setup: (s) => {
        s.data.reminders = { capabilities: { schemaVersion: 2, tenantRules: true, auditChanges: true, freeTextSms: true },
          previewReply: { jobs: [{ status: 'planned' }, { status: 'blocked' }] } };
      },
    });
    await page.locator('#rules-view .reminder-import', { hasText: 'Frühere Regeln sind noch nicht zugeordnet' }).waitFor();
    await page.getByRole('button', { name: 'Planung prüfen' }).click();
    await page.locator('#rules-view .reminder-message', { hasText: 'Planung: 2 Regelzuordnungen, 1 gesperrt. Grundlage sind die gespeicherten zeitgesteuerten Erinnerungen.' }).waitFor();
    state.data.reminders.previewReply = { planned: 2 };
    await page.getByRole('button', { name: 'Planung prüfen' }).click();
    await page.locator('#rules-view .reminder-message', { hasText: 'Planung nicht möglich. Verbindung und gespeicherte Regeln prüfen.' }).waitFor();

    // "impfung" has no own rule; the "*" SMS rule is enabled, the e-mail channel has none.
    await typeButton(page, 'impfung').click();
    await page.locator('#rules-view .dispatch-channel[data-channel="email"][data-state="not_applicable"]').waitFor();
    assert.match(await page.locator('#rules-view .dispatch-channel[data-channel="email"]').textContent(), /Keine aktive Regel/);

    await editFirstRule(page, '*');
    await page.locator('#rules-view form.rule-editor').getByLabel('Nachrichtentext', { exact: true }).fill('Neu {Datum}');
    await page.getByRole('button', { name: 'Regeln deaktiviert übernehmen' }).click();
    assert.equal(await messageText(page), 'Bitte Änderungen zuerst speichern oder verwerfen.');
    assert.deepEqual(posts.filter((p) => p.includes('import')), []);
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), true);
  });

  test('legacy import: declined posts nothing; confirmed posts once, reloads the rules paused; refused keeps the panel; a lost reply is unclear', async (t) => {
    let loseImport = false;
    const { page, state, posts } = await openRules(harness, t, {
      local: { '/v1/zanto/reminder-rules/import': () => { if (loseImport) throw LOST; } },
      setup: (s) => { s.data.reminders = { rules: [], capabilities: { schemaVersion: 2, tenantRules: true, auditChanges: true, freeTextSms: true } }; },
    });
    const take = page.getByRole('button', { name: 'Regeln deaktiviert übernehmen' });
    const answer = async (choice) => {
      await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Frühere Regeln übernehmen?');
      await page.locator(`dialog.qz-dialog[open] .qz-dialog-${choice}`).click();
    };
    await take.click();
    await answer('secondary');
    assert.deepEqual(posts, []);

    // Another workstation created rules meanwhile: the connector refuses, nothing is taken over.
    state.data.reminders.rules = [{ id: 'fremd', typeId: '*', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 60,
      bookingSource: 'all', text: 'Fremd {Datum}' }];
    await take.click();
    await answer('primary');
    await page.locator('#rules-view .reminder-message', { hasText: 'Nicht übernommen' }).waitFor();
    assert.deepEqual([posts, await take.isVisible()], [['/v1/zanto/reminder-rules/import'], true]);

    // No reply: the rules may have been copied. The copy is not offered
    // again until the next read of the legacy state says it is still open.
    state.data.reminders.rules = [];
    loseImport = true;
    await take.click();
    await answer('primary');
    await page.locator('#rules-view .reminder-message', { hasText: UNCLEAR }).waitFor();
    assert.equal(await take.isVisible(), false);
    loseImport = false;
    await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
    await take.waitFor();

    await take.click();
    await answer('primary');
    await page.locator('#rules-view .reminder-import').waitFor({ state: 'hidden' });
    assert.equal(posts.length, 2);
    const imported = state.data.reminders.rules;
    assert.ok(imported.length > 0 && imported.every((r) => r.enabled === false));
    await typeButton(page, '*').click();
    await page.locator('#rules-view .reminder-card-summary', { hasText: 'Pausiert' }).first().waitFor();
  });

  test('legacy import: while the import runs the button is disabled and a second click sends nothing', async (t) => {
    let imports = 0;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const { page, posts } = await openRules(harness, t, {
      local: { '/v1/zanto/reminder-rules/import': async () => { imports += 1; await held; } },
      setup: (s) => { s.data.reminders = { rules: [], capabilities: { schemaVersion: 2, tenantRules: true, auditChanges: true, freeTextSms: true } }; },
    });
    const take = page.getByRole('button', { name: 'Regeln deaktiviert übernehmen' });
    await take.click();
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Frühere Regeln übernehmen?');
    await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    await eventually(() => imports === 1, 'the import requested');
    assert.equal(await take.isDisabled(), true);
    await take.click({ force: true });
    assert.equal(await page.locator('dialog.qz-dialog[open]').count(), 0, 'no second confirmation');
    release();
    await page.locator('#rules-view .reminder-import').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('dialog.qz-dialog[open]').count(), 0);
    assert.deepEqual([imports, posts], [1, ['/v1/zanto/reminder-rules/import']]);
  });

  test('a failed summary read in a practice without assigned types names the assignment', async (t) => {
    const unassigned = { groupId: 'praxis_a', singleGroupFallback: false, mappingValid: true, assignments: [], freeTextDefault: null };
    const { page } = await openRules(harness, t, {
      local: { '/v1/zanto/summary': () => { throw 'reminder_summary_failed'; }, '/v1/zanto/appointment-assignments': unassigned },
    });
    await page.locator('#rules-view .reminder-message', { hasText: 'Die Praxiszuordnung ist noch nicht bestätigt. Bitte die Praxiszuordnung prüfen.' }).waitFor();
  });

  // Both reload buttons stay, each last in its group: the action row shows
  // the panel's "Zuordnung speichern" before either "Neu laden".
  test('the action row of "Praxiszuordnung" puts "Zuordnung speichern" first and both reload buttons after it', async (t) => {
    const reply = { groupId: 'praxis_a', licenseId: 'L1', mappingValid: true, singleGroupFallback: true, defaultSiteId: null,
      groups: [{ id: 'praxis_a', sites: [{ id: 's1' }] }], types: [{ id: 'kontrolle' }], assignments: [], freeTextDefault: null };
    const { page, problems } = await openRules(harness, t, { width: 1200, height: 820, local: { '/v1/zanto/appointment-assignments': reply } });
    await typeButton(page, '*').waitFor();
    await page.click('#reminder-scope-assignments');
    await page.locator('#rules-view .page-action-controls button', { hasText: 'Zuordnung speichern' }).waitFor();
    const row = await page.evaluate(() => [...document.querySelectorAll('#rules-view .page-action-controls button')]
      .filter((b) => b.checkVisibility())
      .map((b) => ({ name: b.getAttribute('aria-label') ?? b.textContent, box: b.getBoundingClientRect() }))
      .sort((a, b) => a.box.top - b.box.top || a.box.left - b.box.left).map((b) => b.name));
    assert.deepEqual(row, ['Zuordnung speichern', 'Terminerinnerungen neu laden', 'Praxiszuordnung neu laden']);
    assert.deepEqual(problems, []);
  });

  test('free-text coverage: a default site of another practice is missing; integer site ids count as their text', async (t) => {
    const doc = (site, freeTextDefault) => ({
      groupId: 'praxis_a', licenseId: 'L1', mappingValid: true, singleGroupFallback: true, defaultSiteId: null,
      groups: [{ id: 'praxis_a', sites: [{ id: site }] }], types: [{ id: 'kontrolle' }],
      assignments: [{ typeId: 'kontrolle', groupId: 'praxis_a', siteId: site }], freeTextDefault,
    });
    const cases = [
      ['string ids, default of another practice', doc('s1', { groupId: 'praxis_b', siteId: 's9' }), /Praxiszuordnung fehlt/],
      ['integer ids', doc(7, { groupId: 'praxis_a', siteId: '7' }), /Zugeordnet/],
    ];
    for (const [name, reply, untypedText] of cases) {
      const { page } = await openRules(harness, t, { local: { '/v1/zanto/appointment-assignments': reply } });
      await typeButton(page, '*').waitFor();
      await page.click('#reminder-scope-assignments');
      await page.click('#reminder-scope-free');
      const untyped = page.locator('#rules-view .reminder-coverage li[data-coverage="untyped"]');
      await untyped.waitFor();
      assert.match(await untyped.textContent(), untypedText, name);
      assert.match(await page.locator('#rules-view .reminder-coverage li[data-coverage="typed"]').textContent(), /Zugeordnet/, name);
      if (untypedText.source.includes('fehlt')) {
        await untyped.getByRole('button', { name: 'Freitext ohne Termintyp: Praxiszuordnung öffnen' }).click();
        assert.equal(await page.locator('#reminder-scope-assignments').getAttribute('aria-selected'), 'true');
      }
      await page.close();
    }
  });

  test('bad input: old times in a reminder, the appointment list in a cancellation, months the server lacks', async (t) => {
    const sample = sampleReminders();
    const { page, posts } = await openRules(harness, t, {
      setup: (s) => {
        s.data.reminders = { capabilities: { ...sample.capabilities, calendarMonths: false }, rules: [...sample.rules,
          { id: 'r-month', typeId: 'impfung', channel: 'sms', enabled: true, trigger: 'before_start', minutes: null, months: 3,
            bookingSource: 'all', text: 'Ihre Impfung am {Datum}.' }] };
      },
    });
    await typeButton(page, '*').waitFor();
    const cases = [
      ['*', null, 'Nachrichtentext', 'Früher um {AlteUhrzeit}.', 'Nachrichtentext', 'Alte Terminzeiten sind nur bei Änderungen und Absagen verfügbar.'],
      ['kontrolle', 'Bei Absage', 'Nachrichtentext', 'Abgesagt. {Terminliste}', 'Nachrichtentext', 'Bitte Patientenhinweis und Platzhalter für Folgetermine entfernen.'],
      ['impfung', null, 'Nachrichtentext', 'Ihre Impfung am {Datum} um {Uhrzeit}.', 'Einheit', 'Kalendermonate sind auf diesem Server nicht verfügbar.'],
    ];
    for (const [typeId, trigger, field, value, failing, message] of cases) {
      const form = await editFirstRule(page, typeId);
      if (trigger) await form.getByLabel('Zeitpunkt').selectOption({ label: trigger });
      await form.getByLabel(field, { exact: true }).fill(value);
      await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
      const shown = await form.getByLabel(failing, { exact: true }).evaluate((c) => c.validationMessage);
      assert.ok(shown.startsWith(message), `${typeId}: ${shown}`);
      assert.equal(await form.getByLabel(field, { exact: true }).inputValue(), value, 'the draft stays');
      assert.deepEqual(posts, [], 'nothing posted');
      await form.getByRole('button', { name: 'Verwerfen' }).click();
    }
  });

  // Below a 1000 px window the workspace is not held inside the window: the
  // frame's cap keeps a long type list from stretching the page.
  test('below 1000 px the type list stops at 520 px and scrolls inside itself with the wheel', async (t) => {
    const types = Array.from({ length: 60 }, (_, i) => ({ id: `t${i}`, name: `Termin ${String(i).padStart(2, '0')}` }));
    const { page, problems } = await openRules(harness, t, { width: 900, height: 700, local: { '/v1/zanto/types': types } });
    await typeButton(page, 't0').waitFor();
    const list = page.locator('#rules-view .reminder-type-list');
    assert.equal(await page.evaluate(() => document.getElementById('rules-view').classList.contains('rules-contained')), false);
    const box = () => list.evaluate((ul) => ({ height: ul.getBoundingClientRect().height, scrolls: ul.scrollHeight > ul.clientHeight + 1,
      top: ul.scrollTop }));
    const before = await box();
    assert.ok(before.height <= 520 && before.height > 200, `list ${before.height} px high`);
    assert.equal(before.scrolls, true);
    await list.scrollIntoViewIfNeeded();
    const rect = await list.boundingBox();
    await page.mouse.move(rect.x + rect.width / 2, rect.y + Math.min(rect.height, 700 - rect.y) / 2);
    for (let i = 0; i < 30 && !(await typeButton(page, 't59').count()); i += 1) {
      await page.mouse.wheel(0, 240);
      await frames(page);
    }
    assert.ok((await box()).top > 0, 'the list itself scrolled');
    await typeButton(page, 't59').click();
    assert.equal(await page.locator('#rules-view .reminder-detail h2').textContent(), 'Termin 59');
    assert.deepEqual(problems, []);
  });

  test('10,000 types: a window of rows in the DOM; a type far down is reached by scrolling, keys and search, and chosen', async (t) => {
    const types = Array.from({ length: 10000 }, (_, i) => ({ id: `t${i}`, name: `Termin ${String(i).padStart(5, '0')}` }));
    const { page, problems } = await openRules(harness, t, { local: { '/v1/zanto/types': types } });
    const list = page.locator('#rules-view .reminder-type-list');
    const announce = page.locator('#rules-view .reminder-type-selected');
    const drawn = () => list.locator("> li:not(.reminder-type-spacer)").count();
    await typeButton(page, 't0').waitFor();
    assert.ok(await drawn() < 100, `${await drawn()} rows drawn`);
    assert.equal(await typeButton(page, 't0').locator('..').getAttribute('aria-setsize'), '10001');
    assert.ok(await list.evaluate((ul) => ul.scrollHeight > 10001 * 20), 'the list is as tall as all its rows');

    // Scrolled to: whatever scrolls the list (the list itself or the page) moves row 7,000 into view.
    await list.evaluate((ul) => {
      const second = ul.querySelector('li[aria-posinset="2"]');
      const delta = ul.getBoundingClientRect().top + 7000 * second.offsetTop - ul.scrollTop - 100;
      let box = ul;
      while (box && !(box.scrollHeight > box.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
      (box || document.scrollingElement).scrollTop += delta;
    });
    await typeButton(page, 't6999').click();
    await assertChosen('t6999', 'Termin 06999');
    assert.equal(await typeButton(page, 't0').count(), 0, 'the rows scrolled away are gone');
    assert.ok(await drawn() < 100);

    // Keys: End reaches the last type, ArrowUp the one before; focus stays on the drawn row.
    await typeButton(page, 't6999').focus();
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.typeId), 't9998');
    await page.keyboard.press('Enter');
    await assertChosen('t9998', 'Termin 09998');
    await page.keyboard.press('Home');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.typeId), '*');
    assert.ok(await drawn() < 100);

    // Searched: the filtered list is whole and the match is chosen; "Auswahl anzeigen" brings it back into view.
    const search = page.getByRole('searchbox', { name: 'Termintyp suchen' });
    await search.fill('Termin 095');
    assert.equal(await typeButton(page, 't9500').locator('..').getAttribute('aria-setsize'), '101');
    await typeButton(page, 't9512').click();
    await assertChosen('t9512', 'Termin 09512');
    await search.fill('gibt es nicht');
    assert.deepEqual(await list.locator('.reminder-type').evaluateAll((bs) => bs.map((b) => b.dataset.typeId)), ['*']);
    await page.getByRole('button', { name: 'Auswahl anzeigen' }).click();
    assert.equal(await search.inputValue(), '');
    const box = await typeButton(page, 't9512').boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 820, 'the selected type is in view');
    assert.equal(await typeButton(page, 't9512').getAttribute('aria-pressed'), 'true');
    assert.deepEqual(problems, []);

    async function assertChosen(id, name) {
      assert.equal(await typeButton(page, id).getAttribute('aria-pressed'), 'true');
      assert.equal(await announce.textContent(), `Ausgewählt: ${name}`);
      assert.equal(await page.locator('#rules-view .reminder-detail h2').textContent(), name);
    }
  });

  test('a save whose reply is lost is unclear until a read settles it: landed shows the saved rule, lost keeps the draft savable', async (t) => {
    for (const landed of [true, false]) {
      let lostPosts = 0;
      const { page, state, posts, problems } = await openRules(harness, t, {
        // Not landed: the first post never reaches the connector.
        local: landed ? {} : { '/v1/reminder-rules': (args) => {
          if (args.data === null || lostPosts > 0) return undefined;
          lostPosts += 1;
          throw LOST;
        } },
        setup: (s) => { if (landed) s.scenarios.set('POST /v1/reminder-rules', { loseReply: true, times: 1 }); },
      });
      await typeButton(page, '*').waitFor();
      const form = await editFirstRule(page, '*');
      const text = form.getByLabel('Nachrichtentext', { exact: true });
      const save = form.getByRole('button', { name: 'Erinnerung speichern' });
      await text.fill('Gesichert am {Datum}.');
      await save.click();
      await page.locator('#rules-view .rule-editor-status', { hasText: UNCLEAR }).waitFor();
      assert.equal(await text.inputValue(), 'Gesichert am {Datum}.', `${landed}: the draft stays`);
      assert.equal(await save.isDisabled(), true, `${landed}: saving waits for a read`);
      assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), true);
      assert.equal(posts.length + lostPosts, 1, `${landed}: requested once`);
      // An absence, shown over a while in real time (this page has no fake clock): the unclear save is not sent again.
      await page.waitForTimeout(300);
      assert.equal(posts.length + lostPosts, 1, `${landed}: never sent again on its own`);

      await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
      if (landed) {
        await page.locator('#rules-view .reminder-message', { hasText: 'Erinnerung gespeichert.' }).waitFor();
        assert.equal(await page.locator('#rules-view form.rule-editor').count(), 0);
        assert.match(await page.locator('#rules-view .reminder-card-body').first().textContent(), /Gesichert am \{Datum\}\./);
        assert.equal(state.data.reminders.rules[0].text, 'Gesichert am {Datum}.');
        assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), false);
        assert.equal(posts.length, 1, 'the landed save is not repeated');
      } else {
        await page.locator('#rules-view .rule-editor-status', { hasText: 'Nicht gespeichert.' }).waitFor();
        assert.equal(await text.inputValue(), 'Gesichert am {Datum}.');
        assert.equal(await save.isDisabled(), false, 'a save that did not land can be saved again');
        assert.deepEqual(posts, []);
        await save.click();
        await page.locator('#rules-view .reminder-message', { hasText: 'Erinnerung gespeichert.' }).waitFor();
        assert.deepEqual(posts, ['/v1/reminder-rules']);
      }
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  test('after an unclear save, "Neu laden" asks before edits typed since then give way to the read', async (t) => {
    const { page, state, posts, reads } = await openRules(harness, t, {
      setup: (s) => s.scenarios.set('POST /v1/reminder-rules', { loseReply: true, times: 1 }),
    });
    await typeButton(page, '*').waitFor();
    const form = await editFirstRule(page, '*');
    const text = form.getByLabel('Nachrichtentext', { exact: true });
    await text.fill('Gesichert am {Datum}.');
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await page.locator('#rules-view .rule-editor-status', { hasText: UNCLEAR }).waitFor();
    await text.fill('Danach getippt am {Datum}.');
    const readsBefore = reads.length;
    const reload = page.getByRole('button', { name: 'Terminerinnerungen neu laden' });
    await reload.click();
    const dialog = page.locator('dialog.qz-dialog[open]');
    assert.equal(await dialog.locator('h2, .qz-dialog-title').first().textContent(), 'Änderungen verwerfen?');
    // Declined: nothing is read, the typed text stays and the save stays open.
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    assert.equal(await text.inputValue(), 'Danach getippt am {Datum}.');
    assert.equal(reads.length, readsBefore);
    await reload.click();
    await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    await page.locator('#rules-view .reminder-message', { hasText: 'Erinnerung gespeichert.' }).waitFor();
    assert.equal(state.data.reminders.rules[0].text, 'Gesichert am {Datum}.');
    assert.deepEqual(posts, ['/v1/reminder-rules'], 'the landed save is not repeated');
  });

  test('removing a rule: "Entfernen" and its undo, then saved without the rule', async (t) => {
    const { page, state, posts } = await openRules(harness, t);
    await typeButton(page, 'prophylaxe').waitFor();
    const form = await editFirstRule(page, 'prophylaxe');
    await form.getByRole('button', { name: 'Entfernen', exact: true }).click();
    assert.equal(await form.locator('.rule-editor-removed').isVisible(), true);
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), true, 'a marked removal is unsaved work');
    await form.getByRole('button', { name: 'Entfernen rückgängig' }).click();
    assert.equal(await form.locator('.rule-editor-removed').isVisible(), false);
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), false, 'undone: nothing to save');
    await form.getByRole('button', { name: 'Entfernen', exact: true }).click();
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await page.locator('#rules-view .reminder-message', { hasText: 'Erinnerung entfernt.' }).waitFor();
    assert.deepEqual(posts, ['/v1/reminder-rules']);
    assert.equal(state.data.reminders.rules.some((r) => r.typeId === 'prophylaxe'), false);
    assert.equal(state.data.reminders.rules.length, 2, 'the other rules stay');
  });

  test('calendar months gone at save time: the month rule shows why and nothing is posted, unless the change is on the server already', async (t) => {
    const typed = 'Ihre Impfung am {Datum}, bitte Pass mitbringen.';
    for (const landed of [false, true]) {
      const sample = sampleReminders();
      const { page, state, posts } = await openRules(harness, t, {
        setup: (s) => {
          s.data.reminders = { capabilities: { ...sample.capabilities }, rules: [{ id: 'r-month', typeId: 'impfung', channel: 'sms', enabled: true,
            trigger: 'before_start', minutes: null, months: 3, bookingSource: 'all', text: 'Ihre Impfung am {Datum}.' }] };
        },
      });
      await typeButton(page, 'impfung').waitFor();
      const form = await editFirstRule(page, 'impfung');
      await form.getByLabel('Nachrichtentext', { exact: true }).fill(typed);
      state.data.reminders.capabilities.calendarMonths = false;
      // Another workstation saved the very same text meanwhile.
      if (landed) state.data.reminders.rules[0].text = typed;
      await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
      if (landed) {
        await page.waitForFunction(() => document.querySelector('#rules-view .reminder-message')?.textContent === 'Erinnerung gespeichert.');
        assert.equal(await page.locator('#rules-view form.rule-editor').count(), 0, 'the edit ended');
      } else {
        await page.locator('#rules-view .rule-editor-status', { hasText: 'Kalendermonate sind gerade nicht verfügbar.' }).waitFor();
        assert.equal(await form.getByLabel('Nachrichtentext', { exact: true }).inputValue(), typed);
      }
      assert.deepEqual(posts, [], `landed ${landed}`);
      await page.close();
    }
  });

  test('change rules are edited only with the change capability', async (t) => {
    for (const [auditChanges, editable] of [[true, 1], [false, 0]]) {
      const sample = sampleReminders();
      const { page } = await openRules(harness, t, {
        setup: (s) => { s.data.reminders = { capabilities: { ...sample.capabilities, auditChanges } }; },
      });
      await typeButton(page, 'kontrolle').click();
      const change = page.locator('#rules-view .reminder-section[data-category="changes"] .reminder-card-summary');
      await change.click();
      assert.equal(await page.locator('#rules-view .reminder-section[data-category="changes"]').getByRole('button', { name: /^Bearbeiten: / }).count(),
        editable, `auditChanges ${auditChanges}`);
      await page.getByRole('button', { name: 'Benachrichtigung hinzufügen' }).click();
      assert.equal(await page.getByRole('button', { name: 'Bei Verschiebung oder Absage' }).isDisabled(), !auditChanges);
      await page.close();
    }
  });

  test('"Technische Details" only with a code requestFeedback shows', async (t) => {
    for (const [thrown, code] of [['route_not_found 404', null], ['Anfrage fehlgeschlagen. Bitte erneut versuchen.', null],
      ['connector_update_required', 'connector_update_required']]) {
      const { page } = await openRules(harness, t, { local: { '/v1/zanto/summary': () => { throw thrown; } } });
      await page.locator('#rules-view .reminder-message:not(:empty)').waitFor();
      await page.waitForFunction(() => !document.querySelector('#rules-view [aria-busy="true"]'));
      const details = page.locator('#rules-view .reminder-details');
      assert.equal(await details.isHidden(), code === null, thrown);
      assert.equal(await page.locator('#rules-view .reminder-error-code').textContent(), code ?? '', thrown);
    }
  });

  test('a failing status path is asked again after 30 s, not every second', async (t) => {
    const T0 = Date.parse('2026-12-14T08:30:00Z');
    let asked = 0;
    const { page } = await openRules(harness, t, {
      clock: T0,
      local: { '/v1/zanto/reminder-runtime/status': () => { asked += 1; throw 'route_not_found'; } },
    });
    await typeButton(page, '*').waitFor();
    await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 3000);
    // A step of the page's clock, then the answer to any read it started taken.
    const tick = async (ms) => { await page.clock.runFor(ms); await until(page, () => window.__kelvoStubPending === 0); };
    // A failed read at a known tick; from there the clock moves only when told.
    const earlier = asked;
    for (let i = 0; i < 32 && asked === earlier; i += 1) await tick(1000);
    const before = asked;
    assert.ok(before > earlier, 'a read within 30 s');
    for (let i = 0; i < 25; i += 1) await tick(1000);
    assert.equal(asked, before, 'no read for 25 s after a failed one');
    for (let i = 0; i < 6; i += 1) await tick(1000);
    await eventually(() => asked !== before, 'a read once 30 s have passed');
    assert.equal(asked, before + 1, 'one read once 30 s have passed');
  });

  test('automation status: read every 30 s while shown, none while hidden, stale after 120 s, read again on return', async (t) => {
    const T0 = Date.parse('2026-12-14T08:30:00Z');
    let connectorNow = T0;
    const { page, reads, replied, problems } = await openRules(harness, t, { clock: T0, setup: (s) => { s.data.reminders = { now: () => connectorNow }; } });
    const STATUS = '/v1/zanto/reminder-runtime/status';
    const statusReads = () => reads.filter((p) => p === STATUS).length;
    const sms = page.locator('#rules-view .dispatch-channel[data-channel="sms"]');
    await page.locator('#rules-view .dispatch-channel[data-channel="sms"][data-state="ready"]').waitFor();
    // From here the page clock moves only when told; the connector confirms at the page's time.
    const at = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(at + 500);
    const step = async (ms) => {
      connectorNow = await page.evaluate(() => Date.now());
      await page.clock.runFor(ms);
      await until(page, () => window.__kelvoStubPending === 0);
    };
    // In real time: a request and its reply cross two processes, slow on a loaded machine.
    const waitForReads = async (n) => {
      await eventually(() => statusReads() >= n, `status read ${n}`);
      return statusReads();
    };
    // A read at a known tick: the clock stands still until the reply is in.
    const earlier = statusReads();
    for (let i = 0; i < 32 && statusReads() === earlier; i += 1) await step(1000);
    const first = await waitForReads(earlier + 1);
    await eventually(() => replied.filter((p) => p === STATUS).length >= first, 'the status reply in');
    await until(page, () => window.__kelvoStubPending === 0);
    await step(27000);
    assert.equal(statusReads(), first, 'no read before 30 s');
    await step(3500);
    assert.equal(await waitForReads(first + 1), first + 1, 'the one-second tick reads once the last read is 30 s old');

    await page.evaluate(() => window.showView('history'));
    for (let i = 0; i < 5; i += 1) await step(25000);
    assert.equal(statusReads(), first + 1, 'no read behind another view');
    assert.equal(await sms.getAttribute('data-state'), 'unknown');
    assert.match(await sms.textContent(), /Aktuelle Prüfung fehlt\. Bitte Status prüfen\./);

    connectorNow = await page.evaluate(() => Date.now());
    await page.evaluate(() => window.showView('rules'));
    await step(1000);
    assert.equal(await waitForReads(first + 2), first + 2, 'shown again: one fresh read');
    await page.locator('#rules-view .dispatch-channel[data-channel="sms"][data-state="ready"]').waitFor();

    // The next tick sees another sign-in identity: the status is dropped, not shown for the new one.
    await page.evaluate(() => { window.KELVO.identity = Object.freeze({ ...window.KELVO.identity, epoch: 99 }); });
    await step(1000);
    assert.equal(await sms.getAttribute('data-state'), 'unknown');
    assert.match(await sms.textContent(), /Status veraltet oder nicht verfügbar\./);
    assert.deepEqual(problems, []);
  });
});

// The view alone with a bridge stand-in: a login change while a rule is
// edited, and the return to the first login.
describe('reminder rules view with a bridge stand-in', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('another login disconnects the edited draft; the first login restores it', async () => {
    const { page, problems } = await harness.open('reminders-view.html', { stub: false });
    await page.evaluate(() => {
      const rules = [{ id: 'r1', typeId: '*', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440, bookingSource: 'all',
        text: 'Termin am {Datum}.' }];
      const replies = {
        '/v1/zanto/summary': { reminderCapabilities: { schemaVersion: 2, freeTextSms: true, auditChanges: true } },
        '/v1/zanto/types': [{ id: 'kontrolle', name: 'Kontrolle' }], '/v1/reminder-rules': rules,
        '/v1/zanto/reminder-runtime/status': {},
      };
      window.__answer = ({ path }) => (path in replies ? Promise.resolve(structuredClone(replies[path])) : Promise.reject(new Error('route_not_found')));
      window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
    });
    await page.locator('.reminder-type[data-type-id="*"]').click();
    await page.locator('.reminder-card-summary').first().click();
    await page.getByRole('button', { name: /^Bearbeiten: / }).click();
    await page.getByLabel('Nachrichtentext', { exact: true }).fill('Mein Entwurf {Datum}');

    const first = await page.evaluate(() => [window.KELVO.actor, window.KELVO.identity]);
    await page.evaluate(() => {
      window.KELVO.actor = Object.freeze({ userId: 'u2', groupId: 'praxis_a', siteId: '', siteBsnr: '', username: 'Jonas Roth' });
      window.KELVO.identity = Object.freeze({ licenseId: 'L1', epoch: 2 });
      window.__emitConnection({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 2 });
    });
    await page.locator('.reminder-message', { hasText: 'Dieser Entwurf gehört zu einer anderen Serververbindung oder Anmeldung.' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Erinnerung speichern' }).isDisabled(), true, 'the draft cannot go to the other login');

    await page.evaluate(([a, id]) => {
      window.KELVO.actor = a;
      window.KELVO.identity = id;
      window.__emitConnection({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
    }, first);
    await page.locator('.reminder-message', { hasText: 'Verbindung wiederhergestellt · Ihre ungespeicherten Änderungen bleiben erhalten.' }).waitFor();
    assert.equal(await page.getByLabel('Nachrichtentext', { exact: true }).inputValue(), 'Mein Entwurf {Datum}');
    assert.equal(await page.getByRole('button', { name: 'Erinnerung speichern' }).isDisabled(), false);
    assert.deepEqual(problems, []);
  });
});

// Practice-wide rules from the test connector's reminder routes, answered
// through window.__connector; `hold(match)` keeps the next matching request
// until its `open()`.
async function openPracticeHeld(harness, t) {
  const { call } = await signedInConnector(t, { token: 't1' });
  const { page, problems } = await harness.open('reminders-view.html', { stub: false });
  t.after(() => page.close());
  const seen = { posts: 0 };
  const gates = requestGates();
  await page.exposeFunction('__connector', async (path, body) => {
    if (body !== null) seen.posts += 1;
    await gates.pass(path, body);
    return call(body === null ? 'GET' : 'POST', path, body ?? undefined);
  });
  const hold = gates.next;
  await page.evaluate(() => {
    window.__answer = async ({ path, body }) => {
      const r = await window.__connector(path, body ?? null);
      if (r.status < 200 || r.status > 299) throw new Error(r.json?.error ?? 'request_failed');
      return r.json;
    };
    window.KELVO.actor = Object.freeze({ userId: 'u1', groupId: 'praxis_a', siteId: '', siteBsnr: '', username: 'Dr. Weber' });
    window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
  });
  await typeButton(page, '*').waitFor();
  return { page, problems, seen, hold };
}

describe('reminder rules view, practice-wide, with a bridge stand-in', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  // A new practice context object (here: only the practice's name) while a
  // request runs drops its reply; the view takes the change up once the
  // request ended, as it does for a new connection: a load is read again,
  // a save that may have landed is settled by the read that follows.
  test('a context renewed while a load or a save runs: the load is read again, the save settled without a second post', async (t) => {
    const rulesRead = (path, body) => body === null && path === '/v1/reminder-rules';
    for (const when of ['load', 'save']) {
      const { page, problems, seen, hold } = await openPracticeHeld(harness, t);
      const view = page.locator('#rules-view');
      let gate;
      if (when === 'load') {
        gate = hold(rulesRead);
        await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
      } else {
        const form = await editFirstRule(page, '*');
        await form.getByLabel('Nachrichtentext', { exact: true }).fill('Praxis: Termin am {Datum}.');
        gate = hold((path, body) => body !== null);
        await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
      }
      await gate.at;
      const reads = await page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path === '/v1/reminder-rules').length);
      await page.evaluate(() => { window.KELVO.practiceName = 'Praxis A'; });
      gate.open();
      if (when === 'load') {
        await page.waitForFunction(() => /^\d+ Termintypen · /.test(document.querySelector('#rules-view .reminder-type-status').textContent));
        assert.equal(await view.locator('.reminder-message').textContent(), '', 'no load left announced');
      } else {
        await view.locator('.reminder-message', { hasText: 'Erinnerung gespeichert.' }).waitFor();
        assert.equal(await view.locator('form.rule-editor').count(), 0, when);
        assert.equal(seen.posts, 1, 'nothing sent again');
      }
      assert.ok(await page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path === '/v1/reminder-rules').length) > reads,
        `${when}: read after the change`);
      assert.equal(await view.locator('[aria-busy="true"]').count(), 0, when);
      assert.deepEqual(problems, [], when);
      await page.close();
    }
  });

  // The switch starts after the save's fresh read: the view refuses the post
  // itself, so nothing left and nothing is open; once the switch gave up,
  // the same draft saves with one post.
  test('a rule post refused before it left, a practice switch under way: "Nicht gespeichert", the draft kept and saved again later', async (t) => {
    const { page, problems, seen, hold } = await openPracticeHeld(harness, t);
    const view = page.locator('#rules-view');
    const form = await editFirstRule(page, '*');
    const text = form.getByLabel('Nachrichtentext', { exact: true });
    await text.fill('Praxis: Termin am {Datum}.');
    const gate = hold((path, body) => body === null && path === '/v1/reminder-rules');
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await gate.at;
    await page.evaluate(() => { window.KELVO.siteSettingsChanging = true; });
    gate.open();
    await view.locator('.rule-editor-status', { hasText: 'Nicht gespeichert.' }).waitFor();
    assert.equal(await view.locator('.rule-editor-status').textContent(),
      'Nicht gespeichert. Verbindung, Zeitabstand und Platzhalter prüfen. Ihre Änderungen bleiben erhalten.');
    assert.equal(await text.inputValue(), 'Praxis: Termin am {Datum}.');
    assert.equal(seen.posts, 0);

    // The switch failed: the view takes its connection up again and the draft saves.
    await page.evaluate(() => {
      window.KELVO.siteSettingsChanging = false;
      window.__emitConnection({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
    });
    await view.locator('.reminder-message', { hasText: 'Ihre ungespeicherten Änderungen bleiben erhalten.' }).waitFor();
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await page.waitForFunction(() => !document.querySelector('#rules-view form.rule-editor'));
    assert.match(await view.locator('.reminder-card-body').first().textContent(), /Praxis: Termin am \{Datum\}\./);
    assert.equal(seen.posts, 1);
    assert.deepEqual(problems, []);
  });
});

describe('reminder rules view with a reported capability', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('"Bei Verschiebung oder Absage" needs the right to edit change rules, not only to read them', async () => {
    for (const [state, disabled] of [['readonly', true], ['available', false]]) {
      const { page } = await harness.open('reminders-view.html', { stub: false });
      await page.evaluate(async (changes) => {
        const { normalizePracticeContext } = await import('./practice-context.mjs');
        window.KELVO.practiceContext = normalizePracticeContext({ actor: window.KELVO.actor, identity: window.KELVO.identity,
          report: { version: 1, features: Object.fromEntries(['reminders', 'reminderRules', 'reminderPlanning', 'reminderForecast', 'reminderAssignments', 'reminderChanges']
            .map((key) => [key, { state: key === 'reminderChanges' ? changes : 'available', reason: null }])) } });
        const replies = {
          '/v1/zanto/summary': { reminderCapabilities: { schemaVersion: 2, auditChanges: true } },
          '/v1/zanto/types': [{ id: 'kontrolle', name: 'Kontrolle' }], '/v1/reminder-rules': [],
          '/v1/zanto/reminder-runtime/status': {},
        };
        window.__answer = ({ path }) => (path in replies ? Promise.resolve(structuredClone(replies[path])) : Promise.reject(new Error('route_not_found')));
        window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
      }, state);
      await page.locator('.reminder-type[data-type-id="kontrolle"]').click();
      await page.getByRole('button', { name: 'Benachrichtigung hinzufügen' }).click();
      assert.equal(await page.getByRole('button', { name: 'Bei Verschiebung oder Absage' }).isDisabled(), disabled, state);
      await page.close();
    }
  });
});

// One site of a practice (the bridge names the signed-in site): the site's
// rule document from the test connector, answered as the native gateway
// does (a 409 arrives as the general conflict sentence).
// The test connector with the sample practice and its sites' rule
// documents, its sessions bound to the site "Nord".
async function nordConnector(t) {
  const connector = await signedInConnector(t, { token: 't1' });
  connector.c.state.data.practice = samplePractice();
  connector.c.state.data.reminders = { sites: sampleReminders().sites };
  for (const session of Object.values(connector.c.state.data.zantoSessions)) session.siteId = 'nord';
  return connector;
}

// Signs the fixture page in at the site "Nord" and answers its requests
// through window.__connector; a reply {lost: true} arrives as a lost reply.
const connectNord = (page) => page.evaluate((lost) => {
  window.__answer = async ({ path, body }) => {
    const r = await window.__connector(path, body ?? null);
    if (r.lost) throw new Error(lost);
    if (r.status < 200 || r.status > 299) throw new Error(r.json?.error ?? 'request_failed');
    return r.json;
  };
  window.KELVO.actor = Object.freeze({ userId: 'u1', groupId: 'praxis_sonnenhof', siteId: 'nord', siteBsnr: '123456700', username: 'Dr. Weber' });
  window.KELVO.siteSettings = Object.freeze({ id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700', canEdit: true });
  window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
}, LOST);

// Opens the fixture at "Nord" with its first post's reply lost: 'landed'
// after the post reached the connector, 'lost' before it, 'moved' before it
// while another workstation saves. `seen.posts` counts the posts sent.
async function openNordLosingFirstPost(harness, t, outcome) {
  const connector = await nordConnector(t);
  const doc = connector.c.state.data.reminders.sites['123456700'];
  const { page, problems } = await harness.open('reminders-view.html', { stub: false });
  t.after(() => page.close());
  let losing = outcome;
  const seen = { posts: 0 };
  await page.exposeFunction('__connector', async (path, body) => {
    if (body !== null) seen.posts += 1;
    if (body !== null && losing) {
      losing = null;
      if (outcome === 'landed') await connector.call('POST', path, body);
      if (outcome === 'moved') doc.version += 1;
      return { lost: true };
    }
    return connector.call(body === null ? 'GET' : 'POST', path, body ?? undefined);
  });
  await connectNord(page);
  await typeButton(page, 'kontrolle').waitFor();
  return { ...connector, doc, page, problems, seen };
}

describe('reminder rules view for one site', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('site documents the view cannot trust or write: not viewable, read-only, legacy rules by their label', async () => {
    const BSNR = '123456700';
    const rule = { id: 's-r1', typeId: 'kontrolle', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440, bookingSource: 'all',
      text: 'Termin am {Datum}.' };
    const doc = (over) => ({ bsnr: BSNR, version: 2, canEdit: true, editableTypeIds: ['kontrolle'], rules: [rule], ...over });
    const status = (legacy) => ({ available: true, bsnr: BSNR, ruleScope: 'site', automaticDelivery: legacy.length ? false : true, rules: legacy });
    const old = { typeId: null, typeLabel: 'Alte Kontrolle', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 2880 };
    const cases = [
      ['a document of another site', doc({ bsnr: '999999999' }), [], { hidden: true, readOnly: false, legacy: [], edit: 0 }],
      ['a read-only site', doc({ canEdit: false }), [], { hidden: false, readOnly: true, legacy: [], edit: 0 }],
      // A type the catalogue no longer knows is named by the server's label, not its id.
      ['legacy rules of an unmatched type', doc({ version: 'zwei' }), [old, { ...old, typeId: 'sprechstunde-alt', typeLabel: 'Alte Sprechstunde' }],
        { hidden: true, readOnly: false, legacy: ['Alte Kontrolle · SMS · 2 Tage vor Terminbeginn', 'Alte Sprechstunde · SMS · 2 Tage vor Terminbeginn'], edit: 0 }],
      ['a writable site', doc({}), [], { hidden: false, readOnly: false, legacy: [], edit: 1 }],
    ];
    for (const [name, rules, legacy, want] of cases) {
      const { page, problems } = await harness.open('reminders-view.html', { stub: false });
      await page.evaluate(([replies, bsnr]) => {
        window.__answer = async ({ path }) => {
          if (Object.hasOwn(replies, path)) return structuredClone(replies[path]);
          throw new Error('route_not_found');
        };
        window.KELVO.actor = Object.freeze({ userId: 'u1', groupId: 'praxis_a', siteId: 'nord', siteBsnr: bsnr, username: 'Dr. Weber' });
        window.KELVO.siteSettings = Object.freeze({ id: 'nord', name: 'Praxis Nord', bsnr, canEdit: true });
        window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
      }, [{ '/v1/zanto/types': [{ id: 'kontrolle', name: 'Kontrolle' }], '/v1/zanto/reminder-practice/rules': rules,
        '/v1/zanto/reminder-practice/status': status(legacy) }, BSNR]);
      await page.locator('.reminder-type[data-type-id="*"]').waitFor();
      await page.waitForFunction(() => !document.querySelector('#rules-view [aria-busy="true"]'));
      const detail = page.locator('.reminder-detail');
      const shown = await detail.textContent();
      assert.equal(shown.includes('Die Erinnerungsregeln dieser Betriebsstätte sind hier nicht einsehbar.'), want.hidden, name);
      assert.equal(shown.includes('Keine Erinnerungen gespeichert.'), false, `${name}: never "none stored" here`);
      assert.equal(shown.includes('Für diese Betriebsstätte haben Sie Leserechte für Erinnerungsregeln.'), want.readOnly, name);
      assert.deepEqual(await page.locator('.reminder-legacy p:first-child').allTextContents(), want.legacy, name);
      assert.equal(shown.includes('null'), false, name);
      await page.locator('.reminder-type[data-type-id="kontrolle"]').click();
      const summary = page.locator('.reminder-card:not(.reminder-legacy) .reminder-card-summary');
      if (await summary.count()) await summary.first().click();
      assert.equal(await page.getByRole('button', { name: /^Bearbeiten: / }).count(), want.edit, name);
      assert.equal(await page.getByRole('button', { name: 'Benachrichtigung hinzufügen' }).isDisabled(), want.edit === 0, name);
      // Both add buttons say why they are disabled.
      const titles = [];
      for (const [scope, label] of [['types', 'Benachrichtigung hinzufügen'], ['free', 'Erinnerung hinzufügen']]) {
        await page.click(`#reminder-scope-${scope}`);
        const add = page.getByRole('button', { name: label });
        titles.push([await add.isDisabled(), await add.getAttribute('title')]);
      }
      const refused = [true, 'Wählen Sie einen zur Bearbeitung freigegebenen Termintyp.'];
      // No free-text type is among the site's editable types in any of these documents.
      assert.deepEqual(titles, [want.edit === 0 ? refused : [false, null], refused], name);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  test('the site document: unassigned types, one type saved with its version, a conflict keeps the draft', async (t) => {
    const { c, call } = await nordConnector(t);
    c.state.data.reminders.sites['123456700'].unassignedRuleTypeIds = ['labor'];
    const posts = [];
    const { page, problems } = await harness.open('reminders-view.html', { stub: false });
    await page.exposeFunction('__connector', async (path, body) => {
      if (body !== null) posts.push({ path, body });
      return call(body === null ? 'GET' : 'POST', path, body ?? undefined);
    });
    await page.evaluate(([conflict]) => {
      window.__answer = async ({ path, body }) => {
        const r = await window.__connector(path, body ?? null);
        if (r.status === 409) throw new Error(conflict);
        if (r.status < 200 || r.status > 299) throw new Error(r.json?.error ?? 'request_failed');
        return r.json;
      };
      window.KELVO.actor = Object.freeze({ userId: 'u1', groupId: 'praxis_sonnenhof', siteId: 'nord', siteBsnr: '123456700', username: 'Dr. Weber' });
      window.KELVO.siteSettings = Object.freeze({ id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700', canEdit: true });
      window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
    }, [CONFLICT]);

    // Three types belong to no site and have no rule here; "labor" has rules elsewhere.
    const chip = page.locator('.reminder-unassigned');
    await chip.waitFor();
    assert.equal(await page.locator('.reminder-detail-meta').textContent(), 'Übersicht der Regeln für alle Termintypen. 3 offene Termintypen ohne gespeicherte Regel.');
    assert.equal(await chip.textContent(), 'Praxiszuordnung für 1 Termintyp mit Regel fehlt');
    await page.locator('.reminder-type[data-type-id="kontrolle"]').click();
    assert.equal(await chip.isHidden(), true, 'not within the selection');

    // "labor" belongs to no site of this practice: no rule can be added there.
    await page.locator('.reminder-type[data-type-id="labor"]').click();
    assert.equal(await chip.isVisible(), true);
    await page.locator('.dispatch-channel[data-channel="sms"]', { hasText: 'Keine Zuordnung' }).waitFor();
    assert.match(await page.locator('.reminder-detail .reminder-empty').first().textContent(), /Noch keiner Betriebsstätte zugeordnet\.$/);
    assert.equal(await page.getByRole('button', { name: 'Benachrichtigung hinzufügen' }).isDisabled(), true);
    assert.equal(await page.locator('.reminder-planning').isHidden(), true, 'no planning check for a site');
    await chip.click();
    assert.equal(await page.locator('#reminder-scope-assignments').getAttribute('aria-selected'), 'true');
    await page.click('#reminder-scope-types');

    const form = await editFirstRule(page, 'kontrolle');
    await form.getByLabel('Nachrichtentext', { exact: true }).fill('Nord: Termin am {Datum}.');
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await page.locator('.reminder-message', { hasText: 'Erinnerung gespeichert.' }).waitFor();
    assert.deepEqual(posts.map((p) => [p.path, p.body.version, p.body.typeId, p.body.rules.map((r) => r.text)]),
      [['/v1/zanto/reminder-practice/rules', 3, 'kontrolle', ['Nord: Termin am {Datum}.']]]);
    const doc = c.state.data.reminders.sites['123456700'];
    assert.equal(doc.version, 4);

    // Another workstation saves meanwhile: the draft stays, saving is blocked, nothing is sent again.
    doc.version += 1;
    const again = await editFirstRule(page, 'kontrolle');
    await again.getByLabel('Nachrichtentext', { exact: true }).fill('Mein Entwurf {Datum}');
    await again.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await page.locator('.rule-editor-status', { hasText: 'Die Erinnerungsregeln wurden inzwischen geändert. Ihr Entwurf bleibt erhalten.' }).waitFor();
    assert.equal(await again.getByLabel('Nachrichtentext', { exact: true }).inputValue(), 'Mein Entwurf {Datum}');
    assert.equal(await again.getByRole('button', { name: 'Erinnerung speichern' }).isDisabled(), true);
    assert.equal(posts.length, 2);
    await again.getByRole('button', { name: 'Verwerfen' }).click();
    await page.locator('.reminder-card-title').first().waitFor();
    await page.waitForFunction(() => !document.querySelector('form.rule-editor') && !document.querySelector('#rules-view [aria-busy="true"]'));
    assert.equal(posts.length, 2);

    // The forecast tab: the panel while the site's calendar has types, else the reason.
    await page.click('#reminder-scope-forecast');
    assert.deepEqual([await page.locator('.forecast-panel').isVisible(), await page.locator('.reminder-forecast-notice').isVisible()], [true, false]);
    Object.assign(doc, { editableTypeIds: ['__free_text__'], rules: [] });
    await page.click('#reminder-scope-types');
    await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
    await page.locator('.reminder-type-status', { hasText: 'mit Erinnerung' }).waitFor();
    await page.click('#reminder-scope-forecast');
    assert.equal(await page.locator('.reminder-forecast-notice').textContent(), 'Dieser Betriebsstätte sind keine Termintypen zugeordnet.');
    assert.equal(await page.locator('.forecast-panel').isVisible(), false);
    assert.deepEqual(problems, []);
  });

  test('a site save whose reply is lost: the next read settles it as landed, not landed, or overtaken by another version', async (t) => {
    const cases = [
      ['landed', 'Erinnerung gespeichert.', null],
      ['lost', 'Nicht gespeichert. Verbindung, Zeitabstand und Platzhalter prüfen. Ihre Änderungen bleiben erhalten.', false],
      ['moved', 'Die Erinnerungsregeln wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.', true],
    ];
    for (const [outcome, shown, saveDisabled] of cases) {
      const { doc, page, problems, seen } = await openNordLosingFirstPost(harness, t, outcome);
      const form = await editFirstRule(page, 'kontrolle');
      const text = form.getByLabel('Nachrichtentext', { exact: true });
      const save = form.getByRole('button', { name: 'Erinnerung speichern' });
      await text.fill('Nord: Termin am {Datum}.');
      await save.click();
      await page.locator('.rule-editor-status', { hasText: UNCLEAR }).waitFor();
      assert.equal(await save.isDisabled(), true, `${outcome}: saving waits for a read`);

      await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
      if (saveDisabled === null) {
        await page.locator('.reminder-message', { hasText: shown }).waitFor();
        assert.equal(await page.locator('form.rule-editor').count(), 0, outcome);
        assert.equal(doc.rules.find((r) => r.typeId === 'kontrolle').text, 'Nord: Termin am {Datum}.');
      } else {
        await page.locator('.rule-editor-status', { hasText: shown }).waitFor();
        assert.deepEqual([await text.inputValue(), await save.isDisabled()], ['Nord: Termin am {Datum}.', saveDisabled], outcome);
      }
      assert.equal(seen.posts, 1, `${outcome}: nothing sent again`);
      assert.deepEqual(problems, [], outcome);
      await page.close();
    }
  });

  test('an open site edit survives a new context of the same site; another site disconnects it with a message, the draft kept', async (t) => {
    const { c, call } = await nordConnector(t);
    // The page's clock runs on its own, but the test may move it on: the
    // site's status is read again only every 30 s.
    const { page, problems } = await harness.open('reminders-view.html', { stub: false, setup: (_, p) => p.clock.install() });
    t.after(() => page.close());
    await page.exposeFunction('__connector', async (path, body) => call(body === null ? 'GET' : 'POST', path, body ?? undefined));
    await page.evaluate(() => {
      // Answers counted as the view takes them, so a test can wait until every request has its answer.
      window.__answered = 0;
      window.__answer = async ({ path, body }) => {
        try {
          const r = await window.__connector(path, body ?? null);
          if (r.status < 200 || r.status > 299) throw new Error(r.json?.error ?? 'request_failed');
          return r.json;
        } finally {
          window.__answered += 1;
        }
      };
      window.KELVO.actor = Object.freeze({ userId: 'u1', groupId: 'praxis_sonnenhof', siteId: 'nord', siteBsnr: '123456700', username: 'Dr. Weber' });
      window.KELVO.siteSettings = Object.freeze({ id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700', canEdit: true });
      window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
    });
    await typeButton(page, 'kontrolle').waitFor();
    const form = await editFirstRule(page, 'kontrolle');
    const text = form.getByLabel('Nachrichtentext', { exact: true });
    const save = form.getByRole('button', { name: 'Erinnerung speichern' });
    await text.fill('Nord: Entwurf {Datum}');
    const reads = () => page.evaluate(() => window.__calls.filter((x) => x.body == null).length);

    // Only the practice's name changes: a new context object, same practice, site and session.
    const before = await reads();
    await page.evaluate(() => { window.KELVO.practiceName = 'Praxis Sonnenhof'; });
    // Noticed on the next tick of the view; its status is read again when 30 s are up.
    await page.clock.runFor(31_000);
    await page.waitForFunction((n) => window.__calls.filter((x) => x.body == null).length > n
      || document.querySelector('form.rule-editor button[type="submit"]')?.disabled, before);
    await page.waitForFunction(() => window.__answered === window.__calls.length);
    assert.deepEqual([await text.inputValue(), await save.isDisabled()], ['Nord: Entwurf {Datum}', false]);

    // Another site is a real change: the user is told, the draft stays visible and cannot be saved there.
    await page.evaluate(() => {
      window.KELVO.actor = Object.freeze({ ...window.KELVO.actor, siteId: 'sued', siteBsnr: '123456800' });
      window.KELVO.siteSettings = Object.freeze({ id: 'sued', name: 'Praxis Sonnenhof – Süd', bsnr: '123456800', canEdit: true });
    });
    await page.locator('.reminder-message', { hasText: 'Dieser Entwurf gehört zu einer anderen Serververbindung oder Anmeldung.' }).waitFor();
    assert.deepEqual([await text.inputValue(), await save.isDisabled()], ['Nord: Entwurf {Datum}', true]);

    // Back at Nord the user may write, but Nord's document went with the
    // visit: the draft is only discarded, and it says so without blaming
    // read rights. Nothing is read while the draft is open.
    const ruleReads = () => page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path.includes('/rules')).length);
    const readsAtSued = await ruleReads();
    await page.evaluate(() => {
      window.KELVO.actor = Object.freeze({ ...window.KELVO.actor, siteId: 'nord', siteBsnr: '123456700' });
      window.KELVO.siteSettings = Object.freeze({ id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700', canEdit: true });
    });
    const message = page.locator('#rules-view .reminder-message');
    await message.filter({ hasText: 'Der aktuelle Regelstand konnte nicht bestätigt werden. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.' }).waitFor();
    // Two ticks of the view later still nothing was read.
    await page.clock.runFor(2000);
    assert.equal((await page.locator('#rules-view').textContent()).includes('Leserechte'), false, 'no read-only text for a writable site');
    assert.deepEqual([await text.inputValue(), await save.isDisabled(), await ruleReads()], ['Nord: Entwurf {Datum}', true, readsAtSued]);
    // Discarding reads the current state.
    await form.getByRole('button', { name: 'Verwerfen', exact: true }).click();
    await typeButton(page, 'kontrolle').click();
    await page.getByRole('button', { name: /^Bearbeiten: / }).first().waitFor();
    assert.ok(await ruleReads() > readsAtSued, 'read once discarded');
    assert.deepEqual(problems, []);
  });

  // The gateway drops a reply that came back under a changed session: the
  // save may have landed, its site's status is no longer known either.
  test('a site save answered "zanto_session_required": the reload text, the automation status cleared, nothing sent again', async (t) => {
    const { call } = await nordConnector(t);
    const { page, problems } = await harness.open('reminders-view.html', { stub: false });
    t.after(() => page.close());
    let posts = 0;
    await page.exposeFunction('__connector', async (path, body) => {
      const r = await call(body === null ? 'GET' : 'POST', path, body ?? undefined);
      if (body === null) return r;
      posts += 1;
      return { status: 401, json: { error: 'zanto_session_required' } };
    });
    await connectNord(page);
    await typeButton(page, 'kontrolle').waitFor();
    // Under "Alle Termintypen" the chips show the site's status as read.
    const form = await editFirstRule(page, '*');
    const chip = page.locator('#rules-view .dispatch-channel[data-channel="sms"]');
    const before = await chip.getAttribute('data-state');
    await form.getByLabel('Nachrichtentext', { exact: true }).fill('Nord: Termin am {Datum}.');
    await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    await form.locator('.rule-editor-status', { hasText: 'Der aktuelle Regelstand konnte nicht bestätigt werden.' }).waitFor();
    assert.deepEqual([before, await chip.getAttribute('data-state')], ['ready', 'unknown'], 'the status of before the save is not shown on');
    assert.equal(await form.getByRole('button', { name: 'Erinnerung speichern' }).isDisabled(), true);
    assert.equal(posts, 1);
    assert.deepEqual(problems, []);
  });

  // The unclear save belongs to the document of the site it went to: another
  // site's document says nothing about it, the way back to that site does.
  test('an unclear site save is never settled from another site: "Neu laden" there asks first; back at its site the read settles it', async (t) => {
    const SUED = { id: 'sued', name: 'Praxis Sonnenhof – Süd', bsnr: '123456800' };
    const NORD = { id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700' };
    // A removal that never arrived reads as landed in a document without the rule;
    // a change that arrived reads as overtaken in a document of another version.
    const cases = [
      ['a changed text that landed', 'landed', 'Erinnerung gespeichert.'],
      ['a removal that never arrived', 'lost', 'Nicht gespeichert. Verbindung, Zeitabstand und Platzhalter prüfen. Ihre Änderungen bleiben erhalten.'],
    ];
    for (const [name, outcome, settled] of cases) {
      const { c, doc, page, problems, seen } = await openNordLosingFirstPost(harness, t, outcome);
      const atSite = async (site) => {
        for (const session of Object.values(c.state.data.zantoSessions)) session.siteId = site.id;
        await page.evaluate((s) => {
          window.KELVO.actor = Object.freeze({ ...window.KELVO.actor, siteId: s.id, siteBsnr: s.bsnr });
          window.KELVO.siteSettings = Object.freeze({ ...s, canEdit: true });
        }, site);
      };
      const form = await editFirstRule(page, 'kontrolle');
      const text = form.getByLabel('Nachrichtentext', { exact: true });
      const save = form.getByRole('button', { name: 'Erinnerung speichern' });
      const status = form.locator('.rule-editor-status');
      if (outcome === 'landed') await text.fill('Nord: Termin am {Datum}.');
      else await form.getByRole('button', { name: 'Entfernen', exact: true }).click();
      await save.click();
      await status.filter({ hasText: UNCLEAR }).waitFor();

      await atSite(SUED);
      const message = page.locator('#rules-view .reminder-message');
      await message.filter({ hasText: 'Dieser Entwurf gehört zu einer anderen Serververbindung oder Anmeldung.' }).waitFor();
      // Reloading here would read Süd and drop the draft: it is asked first, and declined nothing is read.
      const reads = await page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path.includes('/rules')).length);
      await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
      const dialog = page.locator('dialog.qz-dialog[open]');
      await dialog.waitFor();
      assert.equal(await dialog.locator('h2, .qz-dialog-title').first().textContent(), 'Änderungen verwerfen?', name);
      await dialog.getByRole('button', { name: 'Abbrechen' }).click();
      // An absence in real time: declined, the reload reads nothing (a read would follow the click, not a timer).
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path.includes('/rules')).length), reads, name);
      assert.equal(await status.textContent(), UNCLEAR, `${name}: still open at Süd`);
      assert.equal(await save.isDisabled(), true, name);
      assert.match(await message.textContent(), /anderen Serververbindung/, name);

      // Back at Nord, Nord's document settles it without a click.
      await atSite(NORD);
      if (outcome === 'landed') {
        await message.filter({ hasText: settled }).waitFor();
        assert.equal(await page.locator('form.rule-editor').count(), 0, name);
        assert.equal(doc.rules.find((r) => r.typeId === 'kontrolle').text, 'Nord: Termin am {Datum}.', name);
      } else {
        await status.filter({ hasText: settled }).waitFor();
        assert.equal(await message.textContent(), '', `${name}: the other-site notice is gone`);
        assert.equal(await save.isDisabled(), false, `${name}: saved again only by the user`);
        assert.equal(seen.posts, 1, name);
        await save.click();
        await message.filter({ hasText: 'Erinnerung entfernt.' }).waitFor();
        assert.equal(doc.rules.some((r) => r.typeId === 'kontrolle'), false, name);
      }
      assert.equal(seen.posts, outcome === 'landed' ? 1 : 2, `${name}: nothing sent on its own`);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  // A new context object (here: only the practice's name) while a site
  // request runs must not leave the view busy: the request ends, the view
  // takes the change up, and a save it caught is settled by the next read.
  test('a context renewed while the site load, a save, the settle read or a return to the view runs: the view comes back, a save is settled', async (t) => {
    const SAVED = 'Erinnerung gespeichert.';
    for (const when of ['load', 'save', 'settle', 'return']) {
      const { c, call } = await nordConnector(t);
      const doc = c.state.data.reminders.sites['123456700'];
      // The view's tick runs on the page's clock, which the test moves on.
      const { page, problems } = await harness.open('reminders-view.html', { stub: false, setup: (_, p) => p.clock.install() });
      t.after(() => page.close());
      let posts = 0;
      const gates = requestGates();
      let loseNext = when === 'settle';
      await page.exposeFunction('__connector', async (path, body) => {
        if (body !== null) posts += 1;
        await gates.pass(path, body);
        const r = await call(body === null ? 'GET' : 'POST', path, body ?? undefined);
        if (body !== null && loseNext) { loseNext = false; return { lost: true }; }
        return r;
      });
      const holdNext = gates.next;
      const ruleRead = (path, body) => body === null && path.includes('/rules');
      await connectNord(page);
      await typeButton(page, 'kontrolle').waitFor();
      const view = page.locator('#rules-view');
      let gate;
      if (when === 'load') {
        gate = holdNext(ruleRead);
        await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
      } else if (when === 'return') {
        // Shown for a while first: its tick has seen the context it loaded.
        await page.clock.runFor(1000);
        await page.evaluate(() => document.getElementById('rules-view').classList.remove('active-view'));
        await page.evaluate(() => { window.KELVO.practiceName = 'Praxis Sonnenhof'; });
        gate = holdNext(ruleRead);
        await page.evaluate(() => document.getElementById('rules-view').classList.add('active-view'));
      } else {
        const form = await editFirstRule(page, 'kontrolle');
        await form.getByLabel('Nachrichtentext', { exact: true }).fill('Nord: Termin am {Datum}.');
        if (when === 'save') gate = holdNext((path, body) => body !== null);
        await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
        if (when === 'settle') {
          await page.locator('.rule-editor-status', { hasText: UNCLEAR }).waitFor();
          gate = holdNext(ruleRead);
          await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
        }
      }
      await gate.at;
      if (when !== 'return') await page.evaluate(() => { window.KELVO.practiceName = 'Praxis Sonnenhof'; });
      // The view's one-second tick notices the new object while the request is held.
      await page.clock.runFor(1000);
      gate.open();

      if (when === 'load' || when === 'return') {
        await page.waitForFunction(() => !document.querySelector('#rules-view [aria-busy="true"]')
          && !document.querySelector('#rules-view .reminder-message').textContent.includes('werden geladen'));
        const reads = await page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path.includes('/rules')).length);
        await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
        await view.locator('.reminder-message', { hasText: 'Terminerinnerungen aktualisiert.' }).waitFor();
        assert.ok(await page.evaluate(() => window.__calls.filter((x) => x.body == null && x.path.includes('/rules')).length) > reads, when);
      } else {
        // The post landed; the read after the change tells so.
        await view.locator('.reminder-message', { hasText: SAVED }).waitFor();
        assert.equal(await view.locator('form.rule-editor').count(), 0, when);
        assert.equal(doc.rules.find((r) => r.typeId === 'kontrolle').text, 'Nord: Termin am {Datum}.', when);
        assert.equal(posts, 1, `${when}: nothing sent again`);
      }
      assert.equal(await view.locator('[aria-busy="true"]').count(), 0, when);
      assert.deepEqual(problems, [], when);
      await page.close();
    }
  });

  test('the forecast of a site: its practice is offered; no estimate of own rules without a trusted document, none kept from another site', async (t) => {
    const FAILED = 'Prognose nicht verfügbar. Verbindung, Regeln und Rechenpreise prüfen. Kein vollständiger Vergleich berechnet.';
    const cases = [
      // name, change to the site's rule document, change to each forecast reply, what the page shows after "Eigene Regeln"
      ['own rules of the trusted document', {}, {}, { compare: /^Berechnet am /, status: /^\d+ von 12 Monaten .* · 1 eingeschaltete SMS-Regel im Entwurf\.$/, posted: 1 }],
      ['own rules while the document is not trusted', { bsnr: '999999999' }, {}, { compare: /^Berechnet am /, status: FAILED, posted: 0 }],
      ['replies naming another site', {}, { bsnr: '123456800' }, { compare: /^Noch nicht berechnet$/, status: FAILED, posted: 1 }],
    ];
    for (const [name, docChange, replyChange, want] of cases) {
      const { c, call } = await nordConnector(t);
      const estimates = [];
      const { page, problems } = await harness.open('reminders-view.html', { stub: false });
      await page.exposeFunction('__connector', async (path, body) => {
        if (path === '/v1/reminders/forecast') estimates.push(body);
        const r = await call(body === null ? 'GET' : 'POST', path, body ?? undefined);
        if (path === '/v1/zanto/reminder-practice/rules') Object.assign(r.json, docChange);
        if (path === '/v1/reminders/forecast') Object.assign(r.json, replyChange);
        return r;
      });
      await page.evaluate(() => {
        window.__answer = async ({ path, body }) => {
          const r = await window.__connector(path, body ?? null);
          if (r.status < 200 || r.status > 299) throw new Error(r.json?.error ?? 'request_failed');
          return r.json;
        };
        window.KELVO.actor = Object.freeze({ userId: 'u1', groupId: 'praxis_sonnenhof', siteId: 'nord', siteBsnr: '123456700', username: 'Dr. Weber' });
        window.KELVO.siteSettings = Object.freeze({ id: 'nord', name: 'Praxis Sonnenhof – Nord', bsnr: '123456700', canEdit: true });
        window.__connect({ id: 'c1', address: '192.168.0.2', licenseId: 'L1', authenticationEpoch: 1 });
      });
      await page.locator('.reminder-type[data-type-id="*"]').waitFor();
      await page.waitForFunction(() => !document.querySelector('#rules-view [aria-busy="true"]'));
      // Shown, the panel reads the practice and compares at once.
      const settled = () => page.waitForFunction(() => {
        const shown = document.querySelector('.forecast-status')?.textContent ?? '';
        return document.querySelector('.forecast-panel')?.getAttribute('aria-busy') === 'false' && shown !== ''
          && !/werden (geladen|nur lesend)|Einstellungen geändert|Keine Serververbindung/.test(shown);
      });
      await page.click('#reminder-scope-forecast');
      await settled();
      assert.deepEqual(await page.locator('.forecast-panel select[aria-label="Praxis für Prognose"] option').allTextContents(), ['Praxis Sonnenhof'], name);
      assert.match(await page.locator('.forecast-page-status').textContent(), want.compare, name);
      assert.equal(estimates.length, 2, `${name}: both variants asked`);

      await page.selectOption('select[aria-label="Berechnungsmodus"]', 'rules');
      await page.click('.forecast-action');
      await settled();
      const status = await page.locator('.forecast-status').textContent();
      if (typeof want.status === 'string') {
        assert.equal(status, want.status, name);
        assert.equal(await page.locator('.forecast-result').textContent(), '', `${name}: no result`);
        assert.equal(await page.locator('.forecast-page-status').textContent(), 'Noch nicht berechnet', name);
      } else {
        assert.match(status, want.status, name);
      }
      assert.equal(estimates.length - 2, want.posted, `${name}: estimates of own rules sent`);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });
});

// A plain browser (no invoke object of the shell): the view asks for the
// local server key and sends it to the connector on this machine only.
describe('reminder rules view without the shell', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('the local server key goes only to the loopback connector as bearer and is stored nowhere', async () => {
    const KEY = 'lokal-7f3a9c';
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    const sent = [];
    page.on('request', (r) => { const auth = r.headers().authorization; if (auth) sent.push([new URL(r.url()).origin, auth]); });
    const replies = {
      '/v1/zanto/summary': { reminderCapabilities: { schemaVersion: 2 } },
      '/v1/zanto/types': [{ id: 'kontrolle', name: 'Kontrolle' }],
      '/v1/reminder-rules': [],
    };
    let refuse = false;
    await page.route('http://127.0.0.1:4004/**', (route) => {
      const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'authorization, content-type' };
      if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      const path = new URL(route.request().url()).pathname;
      if (refuse) return route.fulfill({ status: 401, headers: cors, json: { error: 'unauthorized' } });
      return path in replies ? route.fulfill({ headers: cors, json: replies[path] }) : route.fulfill({ status: 404, headers: cors, json: { error: 'route_not_found' } });
    });
    await page.evaluate(() => window.showView('rules'));
    const panel = page.getByRole('region', { name: 'Zanto verbinden' });
    assert.equal(await panel.isVisible(), true);
    await panel.getByLabel('Lokaler Server-Schlüssel').fill(KEY);
    await panel.getByRole('button', { name: 'Verbindung prüfen' }).click();
    await page.locator('#rules-view .reminder-type[data-type-id="kontrolle"]').waitFor();
    assert.ok(sent.length >= 3);
    assert.deepEqual([...new Set(sent.map(([origin, auth]) => `${origin} ${auth}`))], [`http://127.0.0.1:4004 Bearer ${KEY}`]);
    const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.cookie]));
    assert.equal(stored.includes(KEY), false, 'the key lives in memory only');

    // An error reply names its code.
    refuse = true;
    await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
    // A refusal requestFeedback gives no code for shows its text and no technical details.
    await page.locator('#rules-view .reminder-message', { hasText: 'Die Serververbindung ist nicht mehr freigegeben.' }).waitFor();
    assert.equal(await page.locator('#rules-view .reminder-details').isHidden(), true);
  });
});
