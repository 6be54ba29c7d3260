// The AVV tab in chromium with a scripted bridge: status, a prepared version
// in the sandboxed frame (a hostile one runs and loads nothing), a lost
// acceptance reconciled through "Status prüfen" with one saved notice, the
// PDF download with its checks before the native save, and the context rules.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startPageHarness } from './support/harness.mjs';
import { tokenColor } from './support/dom.mjs';

const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>AVV</title>'
  + '<link rel="stylesheet" href="./design-tokens.css"><link rel="stylesheet" href="./design-system.css">'
  + '<link rel="stylesheet" href="./avv-ui.css"></head>'
  + '<body><div id="avv-settings"></div><script src="./icons.js"></script><script type="module" src="./avv-probe.mjs"></script></body></html>';
// The bridge: requests and saves go to the test through exposed functions.
const PROBE_MODULE = `
import { mountAvvSettings } from './avv-ui.mjs';
const unwrap = (r) => { if (r && r.__error) throw r.__error; return r; };
window.alerts = [];
window.messages = [];
window.addEventListener('message', (e) => window.messages.push(e.data));
window.mountPanel = (scoped) => {
  const site = scoped ? { id: 'nord', name: 'Nord', bsnr: '123456700' } : null;
  const caps = { avvArchive: { state: 'available', reason: null }, avvAccept: { state: 'available', reason: null } };
  const api = {
    native: true,
    actor: { userId: 'u-roth', groupId: 'praxis_sonnenhof', username: 'Jonas Roth', siteId: site?.id, siteBsnr: site?.bsnr },
    identity: { licenseId: 'KELVO-DEV-0001', epoch: 1 },
    practiceContext: { siteRequired: scoped, site, changing: false, capabilities: caps },
    ready: Promise.resolve({ address: 'https://127.0.0.1:4004', serverId: 's', id: 'c', licenseId: 'KELVO-DEV-0001' }),
    onConnection: () => () => {},
    request: async (path, data) => unwrap(await window.avvRequest(path, data ?? null)),
    saveAvvPdf: async (data) => unwrap(await window.avvSave(data)),
  };
  const dialog = { alert: (o) => { window.alerts.push(o.title); return Promise.resolve(true); }, cancelAll: () => {} };
  mountAvvSettings({ api, dialog, host: document.getElementById('avv-settings') });
};
window.ready = true;
`;

const sha = (b) => createHash('sha256').update(b).digest('hex');
const ITEM_ID = '6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6b';
const SITES = [
  { id: 'nord', name: 'Praxis Nord', bsnr: '123456700', street: 'Lindenallee', house_number: '12', postal_code: '20249', city: 'Hamburg', country: 'DE', email: 'nord@example.org', phone: '040 1' },
  { id: 'sued', name: 'Praxis Süd', bsnr: '123456800', street: 'Am Markt', house_number: '3a', postal_code: '21073', city: 'Hamburg', country: 'DE', email: 'sued@example.org', phone: '' },
];
const archived = { accepted: true, id: ITEM_ID, siteId: 'sued', version: '1.1', sandbox: false, sha256: sha('x'), acceptedAt: '2026-11-03T10:24:00Z', legalName: 'Praxis Süd GmbH', representative: 'Dr. Anna Weber' };
const HOSTILE = '<!DOCTYPE html><html><head><meta http-equiv="refresh" content="0;url=/avv-hostile-refresh"><title>x</title>'
  + '<script>parent.postMessage("ran","*");fetch("/avv-hostile-fetch")</script></head><body><img src="/avv-hostile-image">'
  + '<form action="/avv-hostile-form"><button>x</button></form><a href="/avv-hostile-link">l</a><p>Vertrag</p></body></html>';
const PDF = Buffer.from('%PDF-1.4\n%%EOF\r\n'); // 16 bytes: the base64 ends in "=="
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// The same text with a spare bit set in the last character before the fill.
const spareBit = (t) => t.slice(0, -3) + B64[B64.indexOf(t.at(-3)) | 1] + t.slice(-2);

function connectorState() {
  return {
    context: { ready: true, mode: 'production', version: '1.2', loginRequired: false, hasMore: false, items: [archived],
      profile: { licenseId: 'KELVO-DEV-0001', groups: [{ id: 'praxis_sonnenhof', name: 'Praxis', site_ids: ['nord', 'sued'] }], sites: SITES } },
    prepared: null, acceptAnswer: null, download: null, calls: [], saves: [],
  };
}

describe('AVV tab', () => {
  let harness;
  let state;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/avv-probe.html': PROBE_PAGE, '/avv-probe.mjs': PROBE_MODULE } } });
  });
  after(() => harness.close());

  async function open(scoped = false) {
    state = connectorState();
    const { page, problems } = await harness.open('avv-probe.html', {
      stub: false,
      setup: async (_shell, p) => {
        await p.exposeFunction('avvRequest', (path, data) => {
          state.calls.push([path, data]);
          const s = state;
          if (path === '/v1/zanto/avv/context') return structuredClone(s.context);
          if (path === '/v1/zanto/avv/prepare') {
            s.prepared = { id: data.id, siteId: data.siteId, accepted: false, version: '1.2', sandbox: false, sha256: sha(HOSTILE), html: HOSTILE };
            return s.prepared;
          }
          if (path === '/v1/zanto/avv/accept') return s.acceptAnswer(data);
          if (path === '/v1/zanto/avv/download') return s.download(data);
          if (path === '/v1/zanto/avv/access-challenge') return s.challenge(data);
          if (path === '/v1/zanto/avv/access-confirm') return s.confirm(data);
          return { __error: 'route_not_found' };
        });
        await p.exposeFunction('avvSave', (data) => { state.saves.push(data); return state.saveAnswer ?? { __error: 'avv_write_failed' }; });
      },
    });
    await page.waitForFunction(() => window.ready);
    await page.evaluate((s) => window.mountPanel(s), scoped);
    return { page, problems };
  }
  const statusIs = (page, text) => page.waitForFunction((t) => document.getElementById('avv-status').textContent === t, text)
    .catch(async (e) => { throw new Error(`${e.message}; status: ${await page.locator('#avv-status').textContent()}`); });
  // A fresh panel with a version prepared for "Nord", ready to accept.
  async function openPrepared() {
    state = null;
    const { page } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    await page.selectOption('#avv-site', 'nord');
    await page.fill('#avv-representative', 'Dr. Anna Weber');
    await page.click('.avv-show');
    await statusIs(page, 'Vertragsfassung zentral gespeichert. Lesen Sie das vollständige Dokument vor der Annahme.');
    return page;
  }
  test('"AVV anzeigen" brings the prepared document into view, its text off the frame\'s edge', async () => {
    const page = await openPrepared();
    const seen = await page.evaluate(() => {
      const title = document.getElementById('avv-result-title').getBoundingClientRect();
      const frame = document.querySelector('iframe.avv-preview').getBoundingClientRect();
      const line = document.getElementById('avv-status').getBoundingClientRect();
      return { titleInView: title.top >= 0 && title.bottom <= innerHeight, clearOfLine: title.top >= line.bottom - 1, frameTop: frame.top < innerHeight };
    });
    assert.deepEqual(seen, { titleInView: true, clearOfLine: true, frameTop: true });
    const preview = await (await page.$('iframe.avv-preview')).contentFrame();
    const padding = await (await preview.waitForFunction(() => document.body && getComputedStyle(document.documentElement).padding)).jsonValue();
    assert.equal(padding, '16px 20px');
  });

  async function acceptWith(page, answer) {
    state.acceptAnswer = answer;
    await page.locator('#avv-verified').scrollIntoViewIfNeeded();
    await page.check('#avv-verified');
    await page.click('.avv-accept');
  }

  test('a lost acceptance stays unknown until "Status prüfen" finds it, with one saved notice; the hostile version runs nothing', async () => {
    const { page, problems } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    assert.equal(await page.locator('.avv-version').textContent(), 'Aktuelle Fassung 1.2 · Produktiv · verbindliche Annahme');
    assert.deepEqual(await page.locator('#avv-site option').allTextContents(), ['Betriebsstätte auswählen …',
      'Praxis Nord · BSNR 123456700 · Lindenallee 12, 20249 Hamburg', 'Praxis Süd · BSNR 123456800 · Am Markt 3a, 21073 Hamburg']);
    await page.selectOption('#avv-site', 'nord');
    assert.equal(await page.inputValue('#avv-legalAddress'), 'Lindenallee 12, 20249 Hamburg, DE');
    await page.fill('#avv-representative', 'Dr. Anna Weber');
    await page.click('.avv-show');
    await statusIs(page, 'Vertragsfassung zentral gespeichert. Lesen Sie das vollständige Dokument vor der Annahme.');
    const sent = state.calls.find(([p]) => p === '/v1/zanto/avv/prepare')[1];
    assert.deepEqual(Object.keys(sent.details), ['legalName', 'legalAddress', 'representative', 'email', 'phone', 'role']);

    const frame = await page.evaluate(() => {
      const f = document.querySelector('iframe.avv-preview');
      return { sandbox: f.getAttribute('sandbox'), referrer: f.getAttribute('referrerpolicy') };
    });
    assert.equal(frame.sandbox, '');
    assert.equal(frame.referrer, 'no-referrer');
    // The policy as the frame parsed it: the first element of its head.
    const preview = await (await page.$('iframe.avv-preview')).contentFrame();
    const shown = await (await preview.waitForFunction(() => document.head?.firstElementChild
      && [document.head.firstElementChild.getAttribute('http-equiv'), document.head.firstElementChild.content])).jsonValue();
    assert.deepEqual(shown, ['Content-Security-Policy', "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; form-action 'none'; base-uri 'none'; frame-src 'none'; connect-src 'none'"]);
    // An absence, shown over a while in real time (this page has no fake clock): the preview asks for nothing and says nothing.
    await page.waitForTimeout(300);
    assert.deepEqual(harness.server.requests.map((r) => r.key).filter((k) => k.includes('hostile')), []);
    assert.deepEqual(await page.evaluate(() => window.messages), []);

    // The answer to the acceptance is lost.
    state.acceptAnswer = () => ({ __error: 'avv_outcome_unknown' });
    assert.equal(await page.isDisabled('.avv-accept'), true);
    // Scrolled there first: a click right after the scroll can be routed by
    // stale hit-test data into the preview frame above.
    await page.locator('#avv-verified').scrollIntoViewIfNeeded();
    await page.check('#avv-verified');
    await page.click('.avv-accept');
    await statusIs(page, 'Annahme nicht bestätigt. Bitte „Status prüfen“ verwenden. Die Annahme wird nicht automatisch wiederholt.');
    assert.equal(await page.isDisabled('#avv-verified'), true);
    assert.equal(state.calls.filter(([p]) => p === '/v1/zanto/avv/accept').length, 1);

    // It had taken effect: the next status load finds it in the archive.
    const p = state.prepared;
    state.context.items = [{ accepted: true, id: p.id, siteId: 'nord', version: '1.2', sandbox: false, sha256: p.sha256.toUpperCase(),
      acceptedAt: '2026-12-14T08:00:00Z', legalName: 'Praxis Nord', representative: 'Dr. Anna Weber' }, archived];
    await page.click('.avv-reload');
    await statusIs(page, 'Aktuelle Fassung zentral bestätigt.');
    await page.click('.avv-reload');
    await statusIs(page, 'Aktuelle Fassung zentral bestätigt.');
    assert.deepEqual(await page.evaluate(() => window.alerts), ['AVV erfolgreich gespeichert']);
    assert.equal(await page.locator('#avv-result-title').textContent(), 'AVV-Annahme zentral bestätigt');
    assert.equal(state.calls.filter(([path]) => path === '/v1/zanto/avv/accept').length, 1);
    assert.deepEqual(problems.filter((x) => !/Content Security Policy|sandbox/i.test(String(x))), []);
  });

  test('a lost acceptance the archive does not hold stays unknown; once its site is no longer offered the version shown goes', async () => {
    const page = await openPrepared();
    await acceptWith(page, () => ({ __error: 'avv_outcome_unknown' }));
    await statusIs(page, 'Annahme nicht bestätigt. Bitte „Status prüfen“ verwenden. Die Annahme wird nicht automatisch wiederholt.');

    await page.click('.avv-reload');
    await statusIs(page, 'Noch keine bestätigte Annahme für diese Dokument-ID gefunden. Prüfen Sie den Status später erneut.');
    assert.equal(await page.locator('#avv-result-title').textContent(), 'Vertragsfassung zur Annahme');
    assert.equal(await page.locator('.avv-result').isVisible(), true);
    assert.equal(await page.isDisabled('.avv-show'), true, 'no new version while the acceptance is unknown');

    // Only "Süd", with nothing accepted, is offered now: the choice moves
    // there and the version for "Nord" is put away with its unknown state.
    state.context.profile.groups[0].site_ids = ['sued'];
    state.context.profile.sites = [SITES[1]];
    state.context.items = [];
    await page.click('.avv-reload');
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    assert.equal(await page.inputValue('#avv-site'), 'sued');
    assert.equal(await page.locator('.avv-result').isVisible(), false);
    assert.equal(await page.isDisabled('.avv-show'), false);
    assert.equal(state.calls.filter(([path]) => path === '/v1/zanto/avv/accept').length, 1, 'never repeated on its own');
  });

  test('downloads are checked before the native save; editing after preparing blocks the acceptance', async () => {
    const { page } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    const good = { id: ITEM_ID, siteId: 'sued', bsnr: '123456800', mime: 'application/pdf', fileName: 'Velquaris-AVV.pdf', sha256: sha(PDF), base64: PDF.toString('base64') };
    const cases = [
      [good, 'PDF konnte nicht gespeichert werden. Bitte Speicherort und Schreibrechte prüfen und erneut herunterladen.', 1],
      [{ ...good, base64: `${good.base64.slice(0, 8)}\n${good.base64.slice(8)}` }, 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.', 0],
      [{ ...good, base64: Buffer.from('%PDF1.4 x').toString('base64'), sha256: sha(Buffer.from('%PDF1.4 x')) }, 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.', 0],
      [{ ...good, base64: good.base64.replace(/=+$/, '') }, 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.', 0],
      [{ ...good, base64: spareBit(good.base64) }, 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.', 0],
      [{ ...good, sha256: sha('other') }, 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.', 0],
      [{ ...good, fileName: 'AVV.exe' }, 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.', 0],
    ];
    for (const [reply, text, saves] of cases) {
      state.saves = [];
      state.download = () => reply;
      await page.evaluate(() => { document.getElementById('avv-status').textContent = ''; });
      await page.click('.avv-download');
      await statusIs(page, text);
      assert.equal(state.saves.length, saves, text);
    }
    assert.deepEqual(Object.keys(state.saves.length ? state.saves[0] : { base64: 1, sha256: 1 }), ['base64', 'sha256']);
    state.download = () => ({ loginRequired: true });
    await page.click('.avv-download');
    await statusIs(page, 'Praxiszugang zum AVV-Archiv abgelaufen.');
    assert.equal(await page.locator('.avv-archive-row').count(), 0);

    await page.selectOption('#avv-site', 'sued');
    await page.fill('#avv-representative', 'Dr. Anna Weber');
    await page.fill('#avv-legalName', 'Praxis Süd GmbH');
    await page.click('.avv-show');
    await statusIs(page, 'Vertragsfassung zentral gespeichert. Lesen Sie das vollständige Dokument vor der Annahme.');
    await page.fill('#avv-phone', '040 999');
    await statusIs(page, 'Angaben geändert. Für diese Angaben bitte eine neue AVV-Fassung anzeigen.');
    assert.equal(await page.isDisabled('#avv-verified'), true);
    assert.equal(await page.isDisabled('.avv-accept'), true);
  });

  test('at 800 × 600 every download outcome is in view, in the status line above the archive, when the row is far below', async () => {
    const { page } = await open();
    const ids = Array.from({ length: 8 }, (_, i) => `6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a${String(i).padStart(2, '0')}`);
    state.context.items = ids.map((id) => ({ ...archived, id }));
    await page.setViewportSize({ width: 800, height: 600 });
    await page.click('.avv-reload');
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    const last = ids.at(-1);
    const good = { id: last, siteId: 'sued', bsnr: '123456800', mime: 'application/pdf', fileName: 'Velquaris-AVV.pdf', sha256: sha(PDF), base64: PDF.toString('base64') };
    const seen = () => page.evaluate(() => {
      const inView = (node) => { const r = node.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; };
      const status = document.getElementById('avv-status');
      const above = status.compareDocumentPosition(document.querySelector('.avv-archive')) & Node.DOCUMENT_POSITION_FOLLOWING;
      return { statusInView: inView(status), buttonInView: inView([...document.querySelectorAll('.avv-download')].at(-1)), above: above !== 0 };
    });
    // [outcome, download reply, save answer, status]
    const cases = [
      ['saved', good, { saved: true, fileName: 'Praxis-AVV.pdf' }, 'PDF erfolgreich gespeichert.'],
      ['cancelled', good, { saved: false, fileName: null }, 'Speichern abgebrochen.'],
      ['name taken', good, { __error: 'avv_destination_exists' },
        'Die Datei existiert bereits und wurde nicht verändert. Bitte erneut herunterladen und einen anderen Dateinamen wählen.'],
      ['write failed', good, { __error: 'avv_write_failed' },
        'PDF konnte nicht gespeichert werden. Bitte Speicherort und Schreibrechte prüfen und erneut herunterladen.'],
      ['check failed', { ...good, sha256: sha('other') }, null,
        'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.'],
    ];
    for (const [name, reply, answer, text] of cases) {
      state.download = () => reply;
      state.saveAnswer = answer;
      await page.evaluate(() => { document.getElementById('avv-status').textContent = ''; });
      const button = page.locator('.avv-download').last();
      await button.scrollIntoViewIfNeeded();
      await page.evaluate(() => window.scrollBy(0, 10000));
      await button.click();
      await statusIs(page, text);
      assert.deepEqual(await seen(), { statusInView: true, buttonInView: true, above: true }, name);
    }
    assert.deepEqual(state.calls.filter(([path]) => path === '/v1/zanto/avv/download').map(([, d]) => d.id), cases.map(() => last));
  });

  // The status line keeps its place above the archive: it covers nothing
  // after the empty form is sent from its button, nor while the tab is
  // wheeled through, nor with a heading scrolled to; the error comes into
  // view together with the first field at fault.
  test('the status line covers no content at 800 × 600, 1200 × 820 and 1600 × 1000, also while the tab is wheeled', async () => {
    const { page } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    // What the dashboard shows above the tab: its heading and the settings navigation.
    await page.evaluate(() => document.body.prepend(Object.assign(document.createElement('div'), { style: 'height: 240px' })));
    // Whatever of the tab the line's box overlaps (its own text and the form around it aside).
    const covered = () => page.evaluate(() => {
      const status = document.getElementById('avv-status');
      const line = status.getBoundingClientRect();
      return [...document.querySelectorAll('.avv-settings *')]
        .filter((n) => !n.contains(status) && !status.contains(n) && n.checkVisibility())
        .filter((n) => {
          const r = n.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.bottom > line.top + 1 && r.top < line.bottom - 1 && r.right > line.left && r.left < line.right;
        }).map((n) => `${n.tagName.toLowerCase()} ${(n.textContent ?? '').trim().slice(0, 30)}`);
    });
    const inView = (selector) => page.evaluate((s) => {
      const r = (s ? document.querySelector(s) : document.activeElement).getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    }, selector);
    // Turns the wheel over the tab and waits until the scroll has come to rest.
    const wheel = async (dy) => {
      await page.mouse.move(300, 200);
      await page.mouse.wheel(0, dy);
      await page.evaluate(async () => {
        let last = -1;
        for (let same = 0, frames = 0; same < 3 && frames < 120; frames += 1) {
          await new Promise((r) => { requestAnimationFrame(r); });
          same = scrollY === last ? same + 1 : 0;
          last = scrollY;
        }
      });
    };
    // [viewport, the site chosen, the field at fault that takes the focus]
    const cases = [[800, 600, '', 'avv-site'], [800, 600, 'nord', 'avv-legalName'], [1200, 820, '', 'avv-site'],
      [1200, 820, 'nord', 'avv-legalName'], [1600, 1000, '', 'avv-site']];
    for (const [width, height, site, first] of cases) {
      const at = `at ${width} × ${height} with the site "${site}"`;
      await page.setViewportSize({ width, height });
      // Nothing filled in; the user wheels down to "AVV anzeigen" and sends.
      await page.evaluate((chosen) => {
        document.getElementById('avv-site').value = chosen;
        for (const k of ['legalName', 'legalAddress', 'representative', 'email', 'phone']) document.getElementById(`avv-${k}`).value = '';
        document.getElementById('avv-status').textContent = '';
        window.scrollTo(0, 0);
      }, site);
      for (let i = 0; i < 30 && !(await inView('.avv-show')); i += 1) await wheel(200);
      await page.click('.avv-show');
      await statusIs(page, 'Bitte alle Pflichtangaben ausfüllen.');
      assert.deepEqual(await covered(), [], `after the empty form was sent ${at}`);
      assert.deepEqual([await inView('#avv-status'), await page.evaluate(() => document.activeElement.id), await inView(null)],
        [true, first, true], `the error and the field at fault ${at}`);
      for (const dy of [120, 240, -80, 400, -600]) {
        await wheel(dy);
        assert.deepEqual(await covered(), [], `wheeled by ${dy} ${at}`);
      }
      const headings = await page.$$eval('.avv-settings :is(h3, legend, label)', (list) => list.filter((h) => h.checkVisibility()).length);
      for (let i = 0; i < headings; i += 1) {
        await page.evaluate((n) => [...document.querySelectorAll('.avv-settings :is(h3, legend, label)')].filter((h) => h.checkVisibility())[n]
          .scrollIntoView({ block: 'start' }), i);
        assert.deepEqual(await covered(), [], `heading ${i} scrolled to ${at}`);
      }
    }
  });

  test('"AVV anzeigen" posts only a valid form; an archive row of a site without name or BSNR reads as words', async () => {
    const { page } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    // What the dashboard shows above the tab (its heading and the settings
    // navigation), and room below as the prepared version's preview gives it.
    await page.evaluate(() => {
      document.body.prepend(Object.assign(document.createElement('div'), { style: 'height: 240px' }));
      document.body.style.paddingBottom = '50vh';
    });
    await page.selectOption('#avv-site', 'nord');
    const fill = async (values) => { for (const [key, value] of Object.entries(values)) await page.fill(`#avv-${key}`, value); };
    const valid = { legalName: 'Praxis Nord GmbH', legalAddress: 'Lindenallee 12, 20249 Hamburg', representative: 'Dr. Anna Weber', email: 'nord@example.org', phone: '' };
    const required = 'Bitte alle Pflichtangaben ausfüllen.';
    const invalid = 'Bitte die markierten Angaben prüfen: E-Mail-Adresse vollständig (name@beispiel.de) und Höchstlängen einhalten.';
    const requiredKeys = ['legalName', 'legalAddress', 'representative', 'email'];
    // [case, field values, status, the fields marked invalid]
    const cases = [
      ['empty form', { legalName: '', legalAddress: '', representative: '', email: '', phone: '' }, required, requiredKeys],
      ['no address', { ...valid, email: '' }, required, ['email']],
      ['blank name', { ...valid, legalName: '   ' }, required, ['legalName']],
      ['address without domain', { ...valid, email: 'nord@praxis' }, invalid, ['email']],
      ['address with a blank', { ...valid, email: 'nord @example.org' }, invalid, ['email']],
      ['name past 200 characters', { ...valid, legalName: 'P'.repeat(201) }, invalid, ['legalName']],
      ['phone past 80 characters', { ...valid, phone: '0'.repeat(81) }, invalid, ['phone']],
    ];
    const seen = () => page.evaluate(() => {
      const inView = (node) => { const r = node.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; };
      const fields = [...document.querySelectorAll('.avv-fields input, #avv-site')];
      return {
        marked: fields.filter((f) => f.getAttribute('aria-invalid') === 'true').map((f) => f.id.slice(4)),
        described: fields.filter((f) => f.getAttribute('aria-describedby') === 'avv-status').map((f) => f.id.slice(4)),
        focused: document.activeElement.id.slice(4),
        statusInView: inView(document.getElementById('avv-status')),
        focusedInView: inView(document.activeElement),
        border: getComputedStyle(document.activeElement).borderTopColor,
      };
    });
    const danger = await tokenColor(page, '--ds-color-danger');
    for (const [name, values, text, marked] of cases) {
      // Set by script, as an autofill would: maxlength does not stop it.
      await page.evaluate((v) => { for (const [k, x] of Object.entries(v)) document.getElementById(`avv-${k}`).value = x; }, values);
      // The user acts at the button below the fields, the status line out of
      // view above, in the dashboard's default window.
      await page.evaluate(() => { document.getElementById('avv-status').textContent = ''; document.activeElement.blur(); });
      await page.setViewportSize({ width: 1200, height: 820 });
      const before = await page.evaluate(() => {
        scrollBy(0, document.getElementById('avv-status').getBoundingClientRect().bottom + 1);
        const button = document.querySelector('.avv-show').getBoundingClientRect();
        return { statusInView: document.getElementById('avv-status').getBoundingClientRect().bottom > 0, buttonInView: button.bottom <= innerHeight };
      });
      assert.deepEqual(before, { statusInView: false, buttonInView: true }, name);
      await page.click('.avv-show');
      await statusIs(page, text);
      assert.deepEqual(await seen(), { marked, described: marked, focused: marked[0], statusInView: true, focusedInView: true, border: danger }, name);
      assert.ok(!state.calls.some(([path]) => path === '/v1/zanto/avv/prepare'), name);
    }
    // A mark goes once its field has a value again; the others stay.
    await page.evaluate(() => { for (const k of ['legalName', 'legalAddress', 'representative', 'email']) document.getElementById(`avv-${k}`).value = ''; });
    await page.click('.avv-show');
    await statusIs(page, required);
    await page.fill('#avv-legalName', 'Praxis Nord GmbH');
    assert.deepEqual((await seen()).marked, ['legalAddress', 'representative', 'email']);
    // Without a chosen site, the site selector is the first control at fault.
    await page.evaluate(() => { const site = document.getElementById('avv-site'); site.value = ''; });
    await page.click('.avv-show');
    await statusIs(page, required);
    assert.deepEqual((await seen()).marked, ['site', 'legalAddress', 'representative', 'email']);
    assert.equal((await seen()).focused, 'site');
    await page.selectOption('#avv-site', 'nord');
    assert.deepEqual((await seen()).marked, [], 'a site choice refills the fields and drops the marks');
    await page.setViewportSize({ width: 1280, height: 900 });
    await fill(valid);
    await page.click('.avv-show');
    await statusIs(page, 'Vertragsfassung zentral gespeichert. Lesen Sie das vollständige Dokument vor der Annahme.');
    assert.equal(state.calls.filter(([path]) => path === '/v1/zanto/avv/prepare').length, 1);

    state.context.profile.sites[1] = { id: 'sued' };
    await page.click('.avv-reload');
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    await page.selectOption('#avv-site', 'sued');
    const row = await page.locator('.avv-archive-row').first().innerText();
    assert.doesNotMatch(row, /undefined/);
    assert.match(row, /Betriebsstätte · Dr\. Anna Weber/);
    // The acceptance time reads on the practice's clock, whatever zone the workstation runs in.
    assert.match(row, /Annahme bestätigt · 03\.11\.2026, 11:24 · Fassung 1\.1/);
  });

  test('the practice access: a code is asked for, a refused or unconfirmed code says so, a confirmed one reloads the status', async () => {
    state = null;
    const { page } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    state.context.loginRequired = true;
    await page.click('.avv-reload');
    await statusIs(page, 'Praxiszugang für den AVV erforderlich.');
    assert.equal(await page.locator('.avv-archive-note').textContent(), 'Bitte zuerst den Praxiszugang bestätigen.');
    assert.equal(await page.locator('.avv-archive-row').count(), 0, 'no archive without the access');
    const ask = page.getByRole('button', { name: 'Bestätigungscode per E-Mail anfordern' });
    state.challenge = () => ({ challengeId: '' });
    await ask.click();
    await statusIs(page, 'Codeanforderung nicht bestätigt. Prüfen Sie die Praxis-Mailbox. Es erfolgt keine automatische erneute Anforderung.');
    state.challenge = () => ({ challengeId: 'ch-1' });
    await ask.click();
    await statusIs(page, 'Code angefordert. Bitte in der hinterlegten Praxis-Mailbox nachsehen und den Code eingeben.');
    // [case, the connector's answer to the code, the status afterwards]
    const cases = [
      ['not authenticated', () => ({ authenticated: false }), 'Praxiszugang nicht bestätigt. Code und Gültigkeit prüfen.'],
      ['refused', () => ({ __error: 'avv_access_code_invalid' }), 'Praxiszugang nicht bestätigt. Code und Gültigkeit prüfen.'],
      ['confirmed', () => { state.context.loginRequired = false; return { authenticated: true }; }, 'Zentraler AVV-Status geladen.'],
    ];
    for (const [name, answer, text] of cases) {
      state.confirm = answer;
      await page.fill('#avv-code', ' 123456 ');
      await page.getByRole('button', { name: 'Praxiszugang bestätigen' }).click();
      await statusIs(page, text);
      assert.deepEqual(state.calls.filter(([path]) => path === '/v1/zanto/avv/access-confirm').at(-1)[1], { challengeId: 'ch-1', code: '123456' }, name);
      assert.equal(await page.inputValue('#avv-code'), '', `${name}: the code is not kept`);
    }
    assert.equal(await page.locator('.avv-login').isHidden(), true);
    assert.equal(await page.locator('.avv-archive-row').count(), 1);
  });

  test('a refused acceptance goes back to the prepared version: changed documents need a new display, an expired access its code', async () => {
    // [case, the refusal, the status, whether the version must be shown again, whether the access section opens]
    const cases = [
      ['version changed', 'avv_version_changed', 'Diese Fassung konnte nicht angenommen werden. Bitte den Status prüfen und eine aktuelle AVV-Fassung erneut anzeigen.', true, false],
      ['access expired', 'avv_login_required', 'Praxiszugang abgelaufen. Bitte den Praxiszugang bestätigen und den Status erneut prüfen.', false, true],
    ];
    for (const [name, refusal, text, showAgain, access] of cases) {
      const page = await openPrepared();
      await acceptWith(page, () => ({ __error: refusal }));
      await statusIs(page, text);
      assert.equal(await page.isDisabled('#avv-verified'), showAgain, name);
      assert.equal(await page.isChecked('#avv-verified'), false, `${name}: the confirmation is given again`);
      assert.equal(await page.isDisabled('.avv-show'), false, name);
      assert.equal(await page.locator('.avv-login').isVisible(), access, name);
      assert.equal(state.calls.filter(([path]) => path === '/v1/zanto/avv/accept').length, 1, `${name}: never repeated on its own`);
      await page.close();
    }
  });

  test('a profile with the group twice is no valid context', async () => {
    state = null;
    const { page } = await open();
    await statusIs(page, 'Zentraler AVV-Status geladen.');
    state.context.profile.groups.push({ ...state.context.profile.groups[0] });
    await page.click('.avv-reload');
    await statusIs(page, 'AVV-Status nicht verfügbar. Bitte den Status erneut prüfen. Falls das Problem bleibt, wenden Sie sich an Ihren Administrator.');
    assert.equal(await page.locator('.avv-version').textContent(), 'Aktuelle Vertragsfassung nicht verfügbar.');
  });
});
