// The send view in the real client: a GDT hand-off from Zanto, a priced and
// confirmed SMS that reaches the history; an e-mail to the same patient that
// a new hand-off stops; a template save that lost against another
// workstation; and a send whose reply is lost, reconciled after a restart
// without a second send.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { BUILD, clientEnv, openClient, until } from './webdriver.mjs';
import { startWindowManager } from './x11.mjs';
import {
  forgetConnection, gdtTrigger, handoffRecord, loginAndReachDashboard, secondStart, startSeededConnector, zantoHome,
} from './practice.mjs';
import { SAMPLE_PATIENTS } from '../connector/routes/patient-context.mjs';

const TOKEN = 'e2e1'.repeat(16);
const USER = 'Dr. Anna Weber';
const ATTEMPT_KEY = 'kelvo.adhoc.attempt.v1';

async function typeMessage(s, message) {
  await s.run(`const area = document.getElementById('ad-text');
    area.value = args[0];
    area.dispatchEvent(new Event('input', { bubbles: true }));`, [message]);
}

// Clicks "SMS senden", confirms, and answers the dialog's result title.
async function sendAndConfirm(s) {
  await s.waitFor('return !document.querySelector(".ad-send").disabled');
  await s.run('document.querySelector(".ad-send").click()');
  await s.waitFor(`return document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?'`);
  await s.run('document.querySelector("dialog.qz-dialog .qz-dialog-primary").click()');
  return s.waitFor(`const d = document.querySelector('dialog.qz-dialog');
    return d && d.querySelector('.qz-dialog-progress')?.dataset.state !== 'busy' && d.querySelector('.qz-dialog-progress')
      ? document.getElementById('qz-dialog-title').textContent : false;`, [], 20000);
}

// The send view's geometry as the user sees it: every visible block with
// text of its own (four characters or more) is at least four characters of
// its own font wide, and the composer's text field lies inside the window
// and takes most of the view's width. Writes the screenshot to build/look/.
const LOOK = join(BUILD, 'look');
async function lookAt(s, width, height, name = 'send') {
  // The tour's offer after a fresh login is answered "Später": the view is what is looked at.
  await s.run(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Später')?.click();`);
  await s.resize(width, height);
  await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  mkdirSync(LOOK, { recursive: true });
  writeFileSync(join(LOOK, `${name}-${width}x${height}.png`), await s.screenshot());
  const found = await s.run(`const view = document.getElementById('send-view');
    const ruler = document.createElement('canvas').getContext('2d');
    const narrow = [];
    for (const node of view.querySelectorAll('*')) {
      const own = [...node.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
      const box = node.getBoundingClientRect();
      if (own.length < 4 || box.width === 0 || box.height === 0 || getComputedStyle(node).visibility === 'hidden') continue;
      ruler.font = getComputedStyle(node).font;
      const four = ruler.measureText('0000').width;
      if (box.width < four) narrow.push(node.className + ': ' + Math.round(box.width) + 'px < ' + Math.round(four) + 'px · ' + own.slice(0, 30));
    }
    const field = document.getElementById('ad-text').getBoundingClientRect();
    const scroll = view.querySelector('.ad-scroll-content').getBoundingClientRect();
    return { narrow, field: [field.left, field.top, field.right, field.bottom].map(Math.round), viewWidth: Math.round(scroll.width),
      window: [innerWidth, innerHeight] };`);
  assert.deepEqual(found.narrow, [], `${width} x ${height}: text blocks narrower than four characters`);
  const [left, top, right, bottom] = found.field;
  assert.ok(left >= 0 && top >= 0 && right <= width && bottom <= height,
    `${width} x ${height}: the text field ${found.field} lies outside the window`);
  assert.ok(right - left >= found.viewWidth / 2, `${width} x ${height}: the text field is ${right - left} px of ${found.viewWidth} px`);
}

const closeDialog = (s) => s.run('document.querySelector("dialog.qz-dialog .qz-dialog-primary").click()');

const MAIL = 'dialog.patient-selection-dialog';

// Opens the e-mail dialog from the send view, writes subject and text; answers its title.
async function openMail(s) {
  await s.waitFor('return !document.querySelector(".ad-mail").disabled', [], 20000);
  await s.run('document.querySelector(".ad-mail").click()');
  const title = await s.waitFor('return document.querySelector(args[0])?.querySelector("h2")?.textContent', [MAIL]);
  // Typed once the stored templates are in: their arrival would count as an edit.
  await s.waitFor('return [...document.querySelector(args[0]).querySelectorAll("select option")].some((o) => o.textContent === "Termin vereinbaren")', [MAIL]);
  await s.run(`const d = document.querySelector(args[0]);
    const put = (field, value) => { field.value = value; field.dispatchEvent(new Event('input', { bubbles: true })); };
    put(d.querySelector('input[type="text"]'), 'Ihr Befund');
    put(d.querySelector('textarea'), 'Guten Tag, Ihr Befund liegt vor.');`, [MAIL]);
  return title;
}
const clickIn = (s, selector, label) => s.run(`[...document.querySelector(args[0]).querySelectorAll('button')]
  .find((b) => b.textContent === args[1]).click()`, [selector, label]);

test('send view: hand-off, priced send into the history, e-mail to the same patient, stale template save, lost reply reconciled after a restart',
  { timeout: 300000 }, async () => {
    const base = mkdtempSync(join(tmpdir(), 'kelvo-send-'));
    const home = zantoHome();
    const trigger = gdtTrigger(home);
    const data = join(base, 'data');
    mkdirSync(data);
    const connector = await startSeededConnector(join(base, 'connector'), TOKEN);
    const log = async (path) => (await connector.control('GET', '/log')).filter((e) => e.path === path);
    // The user's remembered doctor role, so documented sends are ready at once.
    await connector.control('POST', '/data', { feature: 'documents', value: {
      'chart-preferences': { [`praxis_sonnenhof/${USER}`]: { version: 1, roleId: 'r_weber', siteId: 'nord' } } } });
    await connector.control('POST', '/data', { feature: 'patientContext', value: { openPatient: { id: 'p_4711', number: '4711' } } });
    const env = { HOME: home, XDG_DATA_HOME: data, KELVO_AUTOMATION_SINGLE_INSTANCE: '1' };
    const savedHome = process.env.HOME;
    process.env.HOME = home;
    let client = null;
    let wm = null;
    try {
      wm = await startWindowManager(clientEnv(env));
      client = await openClient({ env });
      let s = client.session;
      await loginAndReachDashboard(s, USER, 'weber');

      // The hand-off: the recipient appears and the file is taken over.
      writeFileSync(trigger, handoffRecord('4711'));
      secondStart(clientEnv(env));
      assert.equal(await s.waitFor(`const name = document.querySelector('.recipient-name').textContent;
        return name.includes('#4711') && name;`, [], 30000), 'Erika Musterfrau · #4711');
      await s.waitFor(`return document.querySelector('.ad-context-note').textContent === 'Patient übernommen. GDT-Datei verarbeitet.'`, [], 20000);
      assert.equal(existsSync(trigger), false);

      // The view as the message window shows it, with a long draft, and wide.
      // The window manager grants the message window's size in its own time:
      // on a busy machine after the hand-off is already shown.
      await s.waitFor('return innerWidth === 680 && innerHeight === 820', [], 20000)
        .catch(async () => assert.deepEqual(await s.run('return [innerWidth, innerHeight]'), [680, 820]));
      await typeMessage(s, 'Guten Tag, Ihr Befund liegt vor. '.repeat(30).slice(0, 1000));
      await s.waitFor(`return document.querySelector('.ad-send-reason').textContent !== ''`);
      await lookAt(s, 680, 820);
      await lookAt(s, 1200, 820);
      await s.resize(680, 820);
      await typeMessage(s, '');

      // A typed text is priced for the handed-over patient and sent once.
      await typeMessage(s, 'Guten Tag, Ihr Befund liegt vor.');
      await s.waitFor(`return document.querySelector('.ad-cost').textContent === 'Maximal 0,075 € netto'`, [], 20000);
      const [quote] = await log('/v1/zanto/sms/quote');
      const quoted = JSON.parse(quote.body);
      assert.deepEqual([quoted.gdtPatientNumber, quoted.patientId, quoted.document, quoted.roleId, quoted.siteId],
        ['4711', 'p_4711', true, 'r_weber', 'nord']);
      assert.match(quoted.text, /^Guten Tag, Ihr Befund liegt vor\.\n\nIhr Praxisteam Sonnenhof$/);
      assert.equal(await sendAndConfirm(s), 'SMS gesendet');
      await closeDialog(s);
      const sends = await log('/v1/zanto/sms/send');
      assert.equal(sends.length, 1);
      await s.waitFor('return document.getElementById("ad-text").value === ""')
        .catch(() => assert.fail('the sent text leaves the editor'));
      await s.run('window.showView("history")');
      await s.waitFor(`return document.getElementById('history-view').textContent.includes('Einzelnachricht · SMS')`, [], 20000);

      // The same patient by e-mail: one prepare of its own selection, then one send.
      await s.run('window.showView("send")');
      assert.equal(await openMail(s), 'E-Mail an Erika Musterfrau');
      await clickIn(s, MAIL, 'Vorschau prüfen');
      await s.waitFor('return !document.querySelector(args[0] + " .recall-mail-confirm").hidden', [MAIL], 20000);
      await s.run('const box = document.querySelector(args[0] + " .recall-mail-confirm input"); box.checked = true; box.dispatchEvent(new Event("change"));', [MAIL]);
      await clickIn(s, MAIL, 'E-Mail senden');
      await s.waitFor(`return document.getElementById('qz-dialog-title')?.textContent === 'E-Mail senden?'`);
      await s.run(`document.getElementById('qz-dialog-title').closest('dialog').querySelector('.qz-dialog-primary').click()`);
      assert.equal(await s.waitFor('return document.querySelector("dialog.recall-feedback-dialog h2")?.textContent', [], 20000), 'E-Mail angenommen');
      await clickIn(s, 'dialog.recall-feedback-dialog', 'Fertig');
      const mailLog = async () => (await connector.control('GET', '/log')).filter((e) => e.path.startsWith('/v1/zanto/patient-selection/')
        && !e.path.includes('templates')).map((e) => [e.path.split('/').at(-1), JSON.parse(e.body)]);
      const mails = await mailLog();
      assert.deepEqual([mails[0][0], mails.at(-1)[0]], ['prepare', 'send']);
      assert.match(mails[0][1].resultId, /^adhoc-mail:/);
      assert.deepEqual([mails[0][1].channel, mails[0][1].items], ['email', [{ id: 'p_4711', revision: 1 }]]);
      assert.equal(mails.filter(([kind]) => kind === 'send').length, 1);

      // A new trigger from Zanto while the dialog is open: nothing further is prepared or sent.
      await openMail(s);
      writeFileSync(trigger, handoffRecord('4711'));
      secondStart(clientEnv(env));
      await s.waitFor(`return document.querySelector('.ad-context-note').textContent.startsWith('GDT-Übernahme wird geprüft')
        || !document.querySelector(args[0])`, [MAIL], 20000);
      await s.run('const d = document.querySelector(args[0]); if (d) [...d.querySelectorAll("button")].find((b) => b.textContent === "Vorschau prüfen").click();', [MAIL]);
      await s.waitFor(`return document.querySelector('.ad-context-note').textContent === 'Patient übernommen. GDT-Datei verarbeitet.'`, [], 30000);
      await s.run('const d = document.querySelector(args[0]); if (d) [...d.querySelectorAll("button")].find((b) => b.textContent === "Vorschau prüfen").click();', [MAIL]);
      // An absence, shown over a while: nothing further is prepared or sent.
      await new Promise((r) => { setTimeout(r, 1500); });
      assert.deepEqual(await mailLog(), mails);
      await s.run('const d = document.querySelector(args[0]); if (d) [...d.querySelectorAll("button")].find((b) => b.textContent === "Schließen").click();', [MAIL]);

      // A context naming two selection items for the patient is refused.
      const station = JSON.parse((await log('/v1/zanto/patient-context')).at(-1).body).stations[0];
      await connector.control('POST', '/data', { feature: 'patientContext', value: { reply: {
        available: true, station: { id: station.id, name: station.name }, source: 'gdt_patient_number', patient: { ...SAMPLE_PATIENTS[4711] },
        appointments: { items: [], hasMore: false },
        mailSelection: { resultId: 'adhoc-mail:p_4711', items: [{ id: 'p_4711', revision: 1 }, { id: 'p_4711', revision: 2 }] } } } });
      await s.waitFor('return !document.querySelector(".ad-mail").disabled && !document.querySelector(args[0])', [MAIL], 20000);
      await s.run('document.querySelector(".ad-mail").click()');
      assert.equal(await s.waitFor(`const t = document.querySelector('.ad-mail-note').textContent;
        return t !== '' && !t.endsWith('…') && t;`), 'Der Patientenkontext hat sich geändert. Bitte erneut aus Zanto übernehmen.');
      assert.deepEqual(await mailLog(), mails);
      await connector.control('POST', '/data', { feature: 'patientContext', value: { openPatient: { id: 'p_4711', number: '4711' } } });
      const contextReads = (await log('/v1/zanto/patient-context')).length;

      // A template save that another workstation overtook keeps the draft.
      await s.run('window.showView("templates")');
      await s.waitFor('return document.querySelectorAll("#template-list .ad-template-row").length === 3', [], 20000);
      // The editor takes the template after the click has run its course: typed before that, the text would be replaced.
      await s.run(`document.querySelector('#template-list .ad-template-row').click();`);
      await s.waitFor(`return document.querySelector('#template-list .ad-template-row').getAttribute('aria-pressed') === 'true'
        && document.getElementById('template-text').value !== ''`);
      await s.run(`const area = document.getElementById('template-text');
        area.value += ' Bis bald.';
        area.dispatchEvent(new Event('input', { bubbles: true }));`);
      await s.waitFor('return !document.getElementById("template-save").disabled');
      await connector.control('POST', '/data', { feature: 'documentSwitches', value: { templates: { stale: true } } });
      await s.run('document.getElementById("template-save").click()');
      assert.equal(await s.waitFor(`return document.getElementById('template-status').textContent`),
        'Vorlagen wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Bewusst neu laden, bevor Sie weiter speichern.');
      assert.match(await s.run(`return document.getElementById('template-text').value`), / Bis bald\.$/);

      // A send whose reply is lost: the outcome stays open. Typed once the
      // view has taken the patient's context again after the refused one: a
      // context that changes while the send is confirmed stops the send.
      // (Reads of the context never overlap: a second read after the change
      // has begun only once the first one's answer was taken.)
      await s.run('window.showView("send")');
      await until('the view to take the context again', async () => (await log('/v1/zanto/patient-context')).length >= contextReads + 2);
      await s.waitFor(`return document.querySelector('.ad-context-note').textContent === 'Patient übernommen. GDT-Datei verarbeitet.'`);
      await connector.control('POST', '/scenario', { route: 'POST /v1/zanto/sms/send', loseReply: true, times: 1 });
      await typeMessage(s, 'Bitte rufen Sie uns zurück.');
      assert.equal(await sendAndConfirm(s), 'Versandergebnis offen');
      const lost = JSON.parse((await log('/v1/zanto/sms/send'))[1].body);
      assert.ok(await s.run(`return localStorage.getItem(args[0]) !== null`, [ATTEMPT_KEY]));
      await client.close();
      client = null;

      // After a restart the attempt is back: sending is locked, only reconciling is offered.
      // The practice is read slowly, so the restored attempt is always drawn
      // before the send view knows the practice it was sent under; it can be
      // reconciled once the view does.
      await connector.control('POST', '/scenario', { route: 'GET /v1/zanto/practice', delay: 3000 });
      client = await openClient({ env });
      s = client.session;
      await loginAndReachDashboard(s, USER, 'weber');
      await s.run('window.showView("send")');
      const offered = await s.waitFor(`const usable = [...document.querySelectorAll('.ad-actions button')]
        .filter((b) => !b.hidden && !b.disabled).map((b) => b.textContent);
        return document.querySelector('.delivery-note').textContent
          === 'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.'
          && usable.includes('Versandstatus abgleichen') && usable`, [], 30000);
      assert.deepEqual(offered.filter((label) => label !== 'Als Vorlage speichern'), ['Versandstatus abgleichen']);
      assert.equal(await s.run('return document.getElementById("ad-text").disabled'), true);
      await s.run(`[...document.querySelectorAll('.ad-actions button')].find((b) => b.textContent === 'Versandstatus abgleichen').click()`);
      await s.waitFor('return localStorage.getItem(args[0]) === null', [ATTEMPT_KEY], 20000)
        .catch(async () => assert.fail(`one reconcile leaves the attempt open: ${await s.run(
          'return document.querySelector(".ad-send-status").textContent + " | " + document.querySelector(".delivery-note").textContent')}`));
      await connector.control('DELETE', '/scenario');
      const statuses = await log('/v1/zanto/sms/status');
      assert.deepEqual(JSON.parse(statuses.at(-1).body), { id: lost.id, quoteId: lost.quoteId });
      assert.equal((await log('/v1/zanto/sms/send')).filter((e) => JSON.parse(e.body).id === lost.id).length, 1);

      // Long names and three appointments read as well as the sample patient.
      const here = JSON.parse((await log('/v1/zanto/patient-context')).at(-1).body).stations[0];
      const day = Math.floor(Date.now() / 86_400_000) * 86_400_000;
      const longPatient = { ...SAMPLE_PATIENTS[4711], firstName: 'Maximiliane-Charlotte Friederike',
        lastName: 'von Hohenzollern-Sigmaringen-Musterfrau' };
      await connector.control('POST', '/data', { feature: 'patientContext', value: { reply: {
        available: true, station: { id: here.id, name: here.name }, source: 'station_history', patient: longPatient,
        appointments: { hasMore: false, items: [
          { id: 'l1', startsAt: new Date(day + 3 * 86_400_000 + 7.5 * 3_600_000).toISOString(), typeName: 'Kontrolle' },
          { id: 'l2', startsAt: new Date(day + 9 * 86_400_000 + 9 * 3_600_000).toISOString(), typeName: 'Nachuntersuchung nach der Operation mit ausführlicher Besprechung' },
          { id: 'l3', startsAt: new Date(day + 20 * 86_400_000 + 13 * 3_600_000).toISOString(), typeName: 'Impfung' }] } } } });
      await s.waitFor(`return document.querySelector('.recipient-name').textContent.startsWith('Maximiliane-Charlotte')`, [], 20000);
      await typeMessage(s, 'Sehr geehrte Frau von Hohenzollern, '.repeat(30).slice(0, 1000));
      await s.run(`document.querySelector('.ad-appointments').open = true;`);
      await lookAt(s, 680, 820, 'send-long');
      await lookAt(s, 1200, 820, 'send-long');
    } finally {
      if (client) await client.close();
      process.env.HOME = savedHome;
      forgetConnection();
      await wm?.stop();
      await connector.stop();
      rmSync(base, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
    }
  });
