// The cost forecast panel on a fixture page, hosted as the reminders view
// hosts it; the test connector's forecast generator answers its requests.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness, deferred } from './support/harness.mjs';
import { forecastReply } from '../../connector/lib/reminder-planning.mjs';

const NOW = new Date('2026-12-14T08:30:00Z');
const TYPES = [{ id: 'kontrolle', name: 'Kontrolle' }, { id: 'impfung', name: 'Impfung' }, { id: '__free_text__', name: 'Freitext' }, { id: 'a b', name: 'Ungültig' }];
const GROUPS = [{ id: 'praxis_a', name: 'Praxis A' }, { id: 'praxis_b', name: 'Praxis B' }];
const PRICE = 'Rechenpreise als Euro-Beträge mit höchstens drei Nachkommastellen eingeben.';
const FAILED = 'Prognose nicht verfügbar. Verbindung, Regeln und Rechenpreise prüfen. Kein vollständiger Vergleich berechnet.';
const ADMIN = 'Die Kostenprognose ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
const TEXT_INVALID = 'SMS-Text und erlaubte Platzhalter prüfen. Kein Vergleich berechnet.';
const stampText = `Berechnet am ${new Intl.DateTimeFormat('de-DE', { timeZone: 'Europe/Berlin', dateStyle: 'short', timeStyle: 'short' }).format(NOW)}`;

describe('forecast panel', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  // The connector side: `world.variant` picks a forecast switch, `world.error`
  // fails every forecast request, `world.gate` holds forecast answers.
  async function open(options = {}) {
    const world = { variant: undefined, error: null, gate: null, practice: { groups: GROUPS } };
    const { page, problems } = await harness.open('reminder-panels.html', {
      setup: async (shell, p) => {
        await p.clock.install({ time: NOW });
        await p.exposeFunction('__answer', async ({ path, body }) => {
          if (path === '/v1/zanto/practice') return world.practice ? { reply: world.practice } : { error: { code: 'connector_request_failed' } };
          if (world.gate) await world.gate.promise;
          if (world.error) return { error: world.error };
          const reply = forecastReply(body, { types: TYPES.slice(0, 2), now: NOW.getTime(), variant: world.variant });
          return reply.error ? { error: { code: reply.error, status: 400 } } : { reply };
        });
      },
    });
    await page.waitForFunction(() => window.__ready === true);
    await page.evaluate(([types, o]) => { window.__types = types; window.__mountForecast(o); }, [TYPES, options]);
    const connect = async (flag = true) => {
      await page.evaluate((f) => window.__forecast.setConnected(f), flag);
      await idle();
    };
    const idle = () => page.waitForFunction(() => document.querySelector('.forecast-panel').getAttribute('aria-busy') === 'false'
      && !document.querySelector('.forecast-status').textContent.endsWith('…'));
    const calculate = async () => { await page.click('.forecast-action'); await idle(); };
    const posts = () => page.evaluate(() => window.__calls.filter((c) => c.path === '/v1/reminders/forecast').map((c) => c.body));
    const status = () => page.$eval('.forecast-status', (e) => e.textContent);
    const shown = () => page.evaluate(() => ({
      status: document.querySelector('.forecast-status').textContent,
      page: document.querySelector('.forecast-page-status').textContent,
      result: document.querySelector('.forecast-result').textContent,
    }));
    return { page, problems, world, connect, calculate, posts, status, shown, idle };
  }

  test('connecting compares one reminder with two, posted in parallel, and shows months, cards and delta', async () => {
    const { page, problems, world, connect, posts, shown } = await open();
    world.gate = deferred();
    const connecting = page.evaluate(() => window.__forecast.setConnected(true));
    await page.waitForFunction(() => window.__calls.filter((c) => c.path === '/v1/reminders/forecast').length === 2);
    world.gate.resolve();
    world.gate = null;
    await connecting;
    await page.waitForFunction(() => document.querySelector('.forecast-page-status').textContent.startsWith('Berechnet'));
    const sent = await posts();
    assert.deepEqual(sent.map((b) => [b.groupId, b.scenario.priceMilliEuro, b.rules.map((r) => `${r.id}:${r.typeId}`)]),
      [['praxis_a', 75, ['forecast-24h:*']], ['praxis_a', 75, ['forecast-48h:*', 'forecast-24h:*']]]);
    const view = await shown();
    assert.equal(view.status, 'Dez. 2025 bis Nov. 2026 · 10 von 12 Monaten mit erkennbarer Kalenderhistorie.');
    assert.equal(view.page, stampText);
    const facts = await page.evaluate(() => ({
      types: [...document.querySelectorAll('.forecast-panel select[aria-label="Termintyp für Kostenvergleich"] option')].map((o) => o.value),
      practices: [...document.querySelectorAll('.forecast-panel select[aria-label="Praxis für Prognose"] option')].map((o) => o.textContent),
      cards: [...document.querySelectorAll('.forecast-card h3')].map((h) => h.textContent),
      matched: document.querySelector('.forecast-matched').textContent,
      delta: document.querySelector('.forecast-delta p').textContent,
      region: document.querySelector('.forecast-table-region').getAttribute('aria-label'),
      rows: [...document.querySelectorAll('.forecast-table tbody tr')].map((tr) => [...tr.children].map((c) => c.textContent)),
      rowHeaders: document.querySelectorAll('.forecast-table tbody th[scope=row]').length,
    }));
    assert.deepEqual(facts.types, ['*', 'kontrolle', 'impfung']);
    assert.deepEqual(facts.practices, ['Praxis A', 'Praxis B']);
    assert.deepEqual(facts.cards, ['24 h', '48 h + 24 h']);
    assert.match(facts.matched, /^Alle erlaubten Termintypen · [\d.]+ passende Termine im Zeitraum\.$/);
    assert.match(facts.delta, /^\d+,\d{2,3}\u00a0€ netto \/ Monat · [\d.,]+ zusätzliche Nachrichten · [\d.,]+ zusätzliche SMS-Teile$/);
    assert.equal(facts.region, 'Monatliche SMS-Kosten · netto · bei Bedarf seitlich scrollen');
    assert.equal(facts.rows.length, 12);
    assert.deepEqual(facts.rows[0], ['Dez. 2025', 'Keine Historie', '—', '—']);
    assert.match(facts.rows[2][3], /€$/);
    assert.equal(facts.rowHeaders, 12);
    assert.deepEqual(problems, []);
    void connect;
  });

  test('prices: comma and point give the same milli-euro; malformed ones post nothing and keep the input', async () => {
    const { page, connect, calculate, posts, status } = await open();
    await connect();
    const price = '.forecast-panel input[aria-label="Rechenpreis je SMS-Teil in Euro netto"]';
    await page.fill(price, '0.075');
    await calculate();
    assert.equal((await posts()).at(-1).scenario.priceMilliEuro, 75);
    await page.fill(price, '1,5');
    await calculate();
    assert.equal((await posts()).at(-1).scenario.priceMilliEuro, 1500);
    for (const typed of ['0,0755', '12345', '1,', '']) {
      const before = (await posts()).length;
      await page.fill(price, typed);
      await calculate();
      assert.equal(await status(), PRICE, typed);
      assert.equal((await posts()).length, before, typed);
      assert.equal(await page.inputValue(price), typed);
      assert.equal(await page.getAttribute(price, 'aria-invalid'), 'true');
    }
  });

  test('replies that do not compare, missing history and refused texts each show their own text', async () => {
    const { page, world, connect, calculate, posts, shown } = await open();
    await connect();
    const table = [
      [{ variant: 'segmentsOff' }, FAILED],
      [{ variant: 'monthMissing' }, FAILED],
      [{ variant: 'otherBasis' }, ADMIN],
      [{ variant: 'unavailable' }, 'Vergleich nicht verfügbar. Für beide Varianten ist eine verlässliche Kalender-Zuordnung erforderlich.'],
      [{ error: { code: 'route_not_found', status: 404 } }, ADMIN],
      [{ error: { code: 'forecast_template_invalid', status: 400 } }, TEXT_INVALID],
      [{ error: { code: 'Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.' } }, FAILED],
    ];
    for (const [setting, text] of table) {
      Object.assign(world, { variant: undefined, error: null }, setting);
      await calculate();
      const view = await shown();
      assert.deepEqual([view.status, view.result, view.page], [text, '', 'Noch nicht berechnet'], JSON.stringify(setting));
    }
    Object.assign(world, { variant: 'noHistory', error: null });
    await calculate();
    const none = await shown();
    assert.equal(none.status, 'Keine ausreichende Historie. Monatskosten und Mehrkosten sind unbekannt, nicht 0 €.');
    assert.doesNotMatch(none.result, /€/);
    // A text with an unknown placeholder is refused before anything is posted.
    world.variant = undefined;
    await page.click('.forecast-text summary');
    await page.fill('.forecast-panel textarea', 'Termin {Raum} am {Datum}');
    const before = (await posts()).length;
    await calculate();
    assert.equal((await shown()).status, TEXT_INVALID);
    assert.equal((await posts()).length, before);
    // The limit counts characters: 1,600 emoji are typed in whole and compared.
    await page.fill('.forecast-panel textarea', '😀'.repeat(1600));
    assert.equal([...await page.inputValue('.forecast-panel textarea')].length, 1600);
    await calculate();
    assert.equal((await posts()).length, before + 2);
    assert.notEqual((await shown()).status, TEXT_INVALID);
  });

  test('a change while a calculation runs discards its result; a chip inserts at the caret and also invalidates', async () => {
    const { page, world, connect, calculate, shown, idle } = await open();
    await connect();
    world.gate = deferred();
    await page.click('.forecast-action');
    await page.waitForFunction(() => document.querySelector('.forecast-status').textContent.startsWith('Gespeicherte Termine'));
    await page.click('.forecast-text summary');
    await page.fill('.forecast-panel textarea', 'Bis morgen um {Uhrzeit}.');
    world.gate.resolve();
    world.gate = null;
    await idle();
    assert.deepEqual(await shown(), { status: 'Einstellungen geändert – Prognose neu berechnen.', page: 'Noch nicht berechnet', result: '' });
    await calculate();
    assert.equal((await shown()).page, stampText);
    await page.focus('.forecast-panel textarea');
    await page.evaluate(() => document.querySelector('.forecast-panel textarea').setSelectionRange(0, 0));
    await page.click('.forecast-chips [data-placeholder="Anrede"]');
    assert.equal(await page.inputValue('.forecast-panel textarea'), '{Anrede}Bis morgen um {Uhrzeit}.');
    assert.deepEqual(await shown(), { status: 'Einstellungen geändert – Prognose neu berechnen.', page: 'Noch nicht berechnet', result: '' });
  });

  test('own rules: the draft is posted as it is, with months, exclusions and types; no rule and no group have their texts', async () => {
    const { page, connect, calculate, posts, shown } = await open({ groupId: 'praxis_b' });
    await page.evaluate(() => {
      window.__rules = [
        { id: 'r1', typeId: '*', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440, bookingSource: 'all', text: 'Termin am {Datum}. {Signatur}' },
        { id: 'r2', typeId: 'impfung', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 2880, bookingSource: 'online', text: 'Impfung {Datum} {Patientenhinweis}' },
      ];
    });
    await connect();
    assert.deepEqual(await page.$$eval('.forecast-panel select[aria-label="Praxis für Prognose"] option', (o) => o.map((x) => x.value)), ['praxis_b']);
    assert.equal(await page.isDisabled('.forecast-panel select[aria-label="Praxis für Prognose"]'), true);
    await page.selectOption('.forecast-panel select[aria-label="Berechnungsmodus"]', 'rules');
    assert.equal(await page.isVisible('.forecast-text'), false);
    await calculate();
    const sent = (await posts()).at(-1);
    assert.deepEqual([sent.groupId, sent.rules.map((r) => r.id)], ['praxis_b', ['r1', 'r2']]);
    const view = await shown();
    assert.equal(view.status, '10 von 12 Monaten mit erkennbarer Datenhistorie · 2 eingeschaltete SMS-Regeln im Entwurf.');
    assert.match(view.result, /Im betrachteten Zeitraum: [\d.]+ Termine, [\d.]+ geschätzte Nachrichten, [\d.]+ SMS-Teile\. .*Monatsmittel nur über 10 Monate mit erkennbarer Historie/);
    assert.match(view.result, /^.*[\d.]+ Nachrichten mit Beispielwerten für fehlende Platzhalter geschätzt\./s);
    const captions = await page.$$eval('.forecast-table caption', (c) => c.map((x) => x.textContent));
    assert.deepEqual(captions, ['Letzte zwölf abgeschlossenen Kalendermonate', 'Durch die Buchungsart nicht mitgerechnete Regel-Nachrichten', 'Termintypen im betrachteten Zeitraum']);
    const first = await page.$eval('.forecast-table tbody tr', (tr) => [...tr.children].map((x) => x.textContent));
    assert.deepEqual(first, ['Dez. 2025', 'Keine Historie', 'Keine Historie', '—', '—', '—']);

    await page.evaluate(() => { window.__rules = [{ id: 'r3', typeId: '*', channel: 'email', enabled: true, trigger: 'before_start', minutes: 60, bookingSource: 'all', text: 'x' }]; });
    await calculate();
    assert.match((await shown()).status, /^Keine SMS-Regel eingeschaltet\./);
  });

  test('without a connection or the bound practice nothing can be calculated', async () => {
    const { page, world, connect, shown } = await open({ groupId: 'praxis_x' });
    await connect();
    assert.equal((await shown()).status, 'Aktuelle Praxis nicht verfügbar. Bitte erneut verbinden.');
    assert.equal(await page.isDisabled('.forecast-action'), true);
    world.practice = null;
    await connect();
    assert.equal((await shown()).status, 'Praxen nicht geladen. Serververbindung erneut prüfen.');
    await connect(false);
    assert.equal((await shown()).status, 'Keine Serververbindung.');
    const state = await page.evaluate(() => ({
      disabled: [...document.querySelectorAll('.forecast-panel :is(input, select, textarea), .forecast-chips button')].every((c) => c.disabled),
      practices: document.querySelectorAll('.forecast-panel select[aria-label="Praxis für Prognose"] option').length,
      action: document.querySelector('.forecast-action').disabled,
    }));
    assert.deepEqual(state, { disabled: true, practices: 0, action: true });
  });
});
