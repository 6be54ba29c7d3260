// Unsaved work in the real client on the development connector: right after
// login nothing is open, so the tour starts from "Hilfe" and logout asks
// nothing; a typed message is unsaved work, which refuses the tour and makes
// logout ask first.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loginAndReachDashboard, withDevDashboard } from './practice.mjs';

const SLOW_MS = 60000;
const help = '.sidebar-footer [data-kelvo-tour-help]';

// The page's open modal: the tour, a dialog of the dialog service, or null.
const openModal = `
  const tour = document.querySelector('dialog.qz-tour-dialog[open]');
  if (tour) return 'tour';
  const other = document.querySelector('dialog[open]');
  return other ? (other.querySelector('#qz-dialog-title')?.textContent ?? 'dialog') : null;`;

async function typeMessage(s, text) {
  await s.run(`
    const area = [...document.querySelectorAll('.ad-composer textarea')].find((a) => !a.disabled);
    area.value = args[0];
    area.dispatchEvent(new Event('input', { bubbles: true }));`, [text]);
}

const closeTour = `document.querySelector('dialog.qz-tour-dialog[open]')?.close();`;
const noDialog = `return !document.querySelector('dialog[open]');`;

// Signed in and loaded: the tour may start, the composer is enabled and no view is busy any more.
// A first login may offer the tour by itself, once the tour's record is read: on a slow machine
// that came after a one-time look for the offer, which then stayed open. The offer is put aside
// as "Später" would, open or still to come (the controller's close marks it handled).
async function settled(s) {
  await s.waitFor(`const b = document.querySelector(args[0]);
    return !!b && !b.hidden && !b.hasAttribute('aria-disabled') && window.KELVODrafts.blocked() === false
      && [...document.querySelectorAll('.ad-composer textarea')].some((a) => !a.disabled);`, [help], SLOW_MS);
  await s.run('window.KELVOTutorial.close();');
  await s.waitFor(noDialog, [], SLOW_MS);
}

test('nothing open after login: the tour starts and logout asks without the draft warning; a typed message is unsaved work', { timeout: 600000 }, async () => {
  await withDevDashboard(async (s) => {
    await settled(s);
    // Nothing typed: "Tour starten" opens the tour.
    await s.run('document.querySelector(args[0]).click();', [help]);
    assert.equal(await s.waitFor(openModal, [], SLOW_MS), 'tour');
    await s.run(closeTour);
    await s.waitFor(noDialog, [], SLOW_MS);
    // Nothing typed: logout still asks, but names no loss; confirming signs out.
    await s.run(`document.querySelector('.user-signout').click();`);
    assert.equal(await s.waitFor(openModal, [], SLOW_MS), 'Abmelden?');
    assert.equal(await s.run(`return !!document.querySelector('dialog[open] .qz-dialog-message');`), false);
    await s.run(`document.querySelector('dialog[open] .qz-dialog-primary').click();`);
    await s.waitFor(`return location.pathname === '/login.html';`, [], SLOW_MS);

    // Signed in again, a typed message is unsaved work: the tour is refused, logout asks, "Abbrechen" keeps the session.
    await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
    await settled(s);
    await typeMessage(s, 'Guten Tag');
    assert.equal(await s.run('return window.KELVODrafts.blocked();'), true);
    await s.run('document.querySelector(args[0]).click();', [help]);
    assert.equal(await s.waitFor(openModal, [], SLOW_MS), 'Bitte zuerst offenen Vorgang abschließen');
    await s.run(`document.querySelector('dialog[open] .qz-dialog-primary').click();`);
    await s.waitFor(noDialog, [], SLOW_MS);
    await s.run(`document.querySelector('.user-signout').click();`);
    assert.equal(await s.waitFor(openModal, [], SLOW_MS), 'Abmelden?');
    assert.equal(await s.run(`return document.querySelector('dialog[open] .qz-dialog-message')?.textContent;`),
      'Der offene Nachrichtenentwurf wird verworfen.');
    await s.run(`document.querySelector('dialog[open] .qz-dialog-secondary').click();`);
    await s.waitFor(noDialog, [], SLOW_MS);
    assert.equal(await s.run('return location.pathname;'), '/index.html');
  });
});
