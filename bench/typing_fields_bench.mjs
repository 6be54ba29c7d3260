// Typing in the fields beyond the send view where a key starts work (a
// meter, a price, a preview, a check of the placeholders, unsaved work): the
// recall SMS and e-mail dialogs, the message dialog of the patient lists
// (here opened for the patient of the send view), the message and recall
// template editors, the e-mail layout's head, the practice signature and the
// reminder rule editor. In the real client (development connector,
// 1200 × 820), bursts of real keys typed by the X server 5 ms apart
// (`xdotool type`) at the end of a long draft, from the burst's last key to
// the first frame with every character in the field, against the same keys
// into a plain textarea laid over the field in the same page and web
// process, in turn, medians of several pairs; a figure per field. A field
// that takes fewer characters gets a draft as long as it still has room for
// the burst (the signature takes 500 in all: the burst is its whole text).
// measures: 800 characters typed with real keys 5 ms apart after up to 3,200 characters of draft, in each field where a key starts work, from the last key to the text on screen
// baseline: the same keys into a plain textarea laid over the field in the same page
// target: each field on screen within 1 s of the last key and at most 1.5 × the plain textarea's lag + 0.3 s
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { figure, missed, size } from './bench.mjs';
import { BUILD } from '../tests/e2e/webdriver.mjs';
import { burstPairs, LAG_MS, meetsTarget, openRecallDialog, plainText, withTypingDashboard } from '../tests/e2e/keys.mjs';

const PREFILL = size(3200, 300, 'BURST_PREFILL');
const TYPED = size(800, 40, 'BURST_TYPED');
const ROUNDS = size(3, 1, 'BURST_ROUNDS');

// Page helpers for the openers.
const H = `
  const button = (scope, text) => [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent.trim() === text
    || b.getAttribute('aria-label') === text);
`;

const recallDialog = (choose, label, selector) => (s) => openRecallDialog(s, choose, label, selector);

// Each field: its name, how far it takes text, and how it is opened (answers its expression).
const FIELDS = [
  { name: 'recall SMS dialog', max: 3500, open: recallDialog('Alle SMS-geeigneten', 'SMS vorbereiten', '.recall-sms-dialog') },
  { name: 'recall e-mail dialog', max: 10000, open: recallDialog('Alle E-Mail-geeigneten', 'E-Mail vorbereiten', '.recall-mail-dialog') },
  {
    name: 'patient-list message dialog', max: 10000,
    open: async (s) => {
      await s.run('window.showView("send")');
      await s.waitFor(`return document.querySelector('.recipient-name')?.textContent.includes('#4711') && !document.querySelector('.ad-mail').disabled`, [], 60000);
      await s.run('document.querySelector(".ad-mail").click()');
      // Typed once the stored templates are in: their arrival would count as an edit.
      await s.waitFor(`const d = document.querySelector('dialog.patient-selection-dialog[open]');
        return d && [...d.querySelectorAll('select option')].some((o) => o.textContent === 'Termin vereinbaren')`, [], 30000);
      return `document.querySelector('dialog.patient-selection-dialog[open] textarea')`;
    },
  },
  {
    name: 'message template editor', max: 10000,
    open: async (s) => {
      await s.run('window.showView("templates"); document.getElementById("message-templates-tab").click();');
      await s.waitFor('return document.querySelector("#template-list .ad-template-row")', [], 60000);
      await s.run(`document.querySelector('#template-list .ad-template-row').click();`);
      await s.waitFor(`return document.getElementById('template-text').value !== ''`, [], 30000);
      return `document.getElementById('template-text')`;
    },
  },
  {
    name: 'recall template editor', max: 3500,
    open: async (s) => {
      await s.run('window.showView("templates"); document.getElementById("recall-templates-tab").click();');
      await s.waitFor('return document.querySelector("#recall-templates-panel .recall-template-row")', [], 60000);
      await s.run(`[...document.querySelectorAll('#recall-templates-panel .recall-template-row')].find((r) => /E-Mail/.test(r.textContent))?.click()
        ?? document.querySelector('#recall-templates-panel .recall-template-row').click();`);
      await s.waitFor(`const t = document.querySelector('#recall-templates-panel textarea'); return t && t.checkVisibility() && !t.disabled`, [], 30000);
      return `document.querySelector('#recall-templates-panel textarea')`;
    },
  },
  {
    name: 'e-mail layout head', max: 2000,
    open: async (s) => {
      await s.run(`window.showView('settings'); document.getElementById('settings-tab-email').click();`);
      await s.waitFor(`const a = document.getElementById('email-layout-header'); return a && !a.disabled && !a.readOnly && a.checkVisibility()`, [], 60000);
      return `document.getElementById('email-layout-header')`;
    },
  },
  {
    name: 'practice signature', max: 500,
    open: async (s) => {
      await s.run(`window.showView('settings'); document.getElementById('settings-tab-signatures').click();`);
      await s.waitFor(`const f = document.getElementById('signature-practice'); return f && !f.disabled && !f.readOnly`, [], 60000);
      return `document.getElementById('signature-practice')`;
    },
  },
  {
    name: 'reminder rule editor', max: 10000,
    open: async (s) => {
      await s.run('window.showView("rules")');
      await s.waitFor('return document.querySelector("#rules-view .reminder-type[data-type-id=\\"*\\"]")', [], 60000);
      await s.run(`document.getElementById('reminder-scope-types')?.click();
        document.querySelector('#rules-view .reminder-type[data-type-id="*"]').click();`);
      await s.waitFor(`return [...document.querySelectorAll('#rules-view .reminder-card-summary')].some((x) => x.textContent.includes('E-Mail'))`, [], 30000);
      await s.run(`const summary = [...document.querySelectorAll('#rules-view .reminder-card-summary')].find((x) => x.textContent.includes('E-Mail'));
        if (summary.getAttribute('aria-expanded') !== 'true') summary.click();`);
      await s.waitFor(`${H} return [...document.querySelectorAll('#rules-view .reminder-card button')]
        .find((b) => b.getAttribute('aria-label')?.startsWith('Bearbeiten: ') && !b.disabled)`, [], 30000);
      await s.run(`[...document.querySelectorAll('#rules-view .reminder-card button')]
        .find((b) => b.getAttribute('aria-label')?.startsWith('Bearbeiten: ') && !b.disabled).click();`);
      await s.waitFor('return document.querySelector(\'#rules-view form.rule-editor textarea[aria-label="Nachrichtentext"]\')', [], 30000);
      return `document.querySelector('#rules-view form.rule-editor textarea[aria-label="Nachrichtentext"]')`;
    },
  },
];

// Closes the open dialogs as a user does, with Escape, and discards the typed text when asked to.
async function closeDialogs(s) {
  for (let i = 0; i < 4; i++) {
    const open = await s.run('return [...document.querySelectorAll("dialog[open]")].map((d) => d.className).join(" | ")');
    if (!open) return;
    if (i > 0 && /qz-dialog/.test(open)) await s.run('document.querySelector("dialog.qz-dialog[open] .qz-dialog-primary")?.click()');
    else await s.press('\uE00C');
    await new Promise((r) => { setTimeout(r, 500); });
  }
  throw new Error('the dialog does not close');
}

const LOOK = join(BUILD, 'look');
const only = process.env.BURST_FIELDS ? process.env.BURST_FIELDS.split(',') : null;
const results = await withTypingDashboard(async (s) => {
  const out = [];
  for (const field of FIELDS.filter((f) => !only || only.includes(f.name))) {
    const typedLength = Math.min(TYPED, field.max);
    const prefill = plainText(Math.max(0, Math.min(PREFILL, field.max - typedLength)));
    const typed = plainText(typedLength, 5);
    const expr = await field.open(s);
    const r = await burstPairs(s, async () => expr, { prefill, typed, rounds: ROUNDS, what: field.name });
    // The field as the last burst left it, with what its keys update, to be looked at.
    await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    mkdirSync(LOOK, { recursive: true });
    writeFileSync(join(LOOK, `typing-${field.name.replaceAll(' ', '-')}.png`), await s.screenshot());
    out.push({ name: field.name, prefill: prefill.length, typed: typed.length, ...r });
    await closeDialogs(s);
  }
  return out;
});

let allMet = true;
for (const r of results) {
  const met = meetsTarget(r);
  allMet &&= met;
  console.log(`${r.name}: ${r.typed} keys after ${r.prefill} characters on screen ${r.lag.toFixed(0)} ms after the last key `
    + `(plain textarea ${r.plainLag.toFixed(0)} ms; target at most ${Math.min(LAG_MS, 1.5 * r.plainLag + 300).toFixed(0)} ms): ${met ? 'met' : 'missed'}`);
}
figure(results.map((r) => `${r.name} ${r.lag.toFixed(0)} ms (plain ${r.plainLag.toFixed(0)})`).join(', ') + `, medians of ${ROUNDS}`);
missed(!allMet);
