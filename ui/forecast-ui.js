/*
 * KELVOForecast: the panel "Kostenprognose" of the reminders view. It
 * estimates what SMS reminders would cost per month from the practice's
 * appointments of the last twelve completed months, either one reminder
 * against two for one shared text, or the practice's own rule draft.
 * Nothing is saved and nothing is sent.
 *
 * The host passes `request` (with its own context checks), `quantityLabel`
 * and, optionally, `getRules`, `getTypes` and `getGroupId`. The rules and
 * checks of the replies live in forecast-comparison.mjs, loaded on first
 * use. A result counts only when no setting changed while it was computed
 * and the panel is still connected: every input raises a generation.
 *
 * Classic script; publishes only `create`.
 */
(() => {
  'use strict';

  const FORECAST_PATH = '/v1/reminders/forecast';
  const PRACTICE_PATH = '/v1/zanto/practice';
  const BASIS = 'all_matching_appointments';
  const TYPE_ID = /^[\w-]{1,128}$/;
  const FREE_TEXT = '__free_text__';
  const MAX_GROUPS = 1000;
  const CHIP_NAMES = ['Anrede', 'Vorname', 'Nachname', 'Terminliste', 'Signatur', 'Datum', 'Uhrzeit', 'Termintyp',
    'Patientenhinweis', 'Telefon'];
  const TEXTS = Object.freeze({
    intro: 'Vergleichen Sie die Kosten für eine oder zwei Erinnerungen anhand bisheriger Termine.',
    closing: 'Berechnen speichert keine Regeln und sendet keine Nachrichten.',
    textCaption: 'Beide Varianten verwenden denselben Text, Termintyp und Rechenpreis. Gespeicherte Regeln werden nicht verändert.',
    notCalculated: 'Noch nicht berechnet',
    loadingPractices: 'Praxen werden geladen …',
    reconnected: 'Server verbunden – Prognose erneut berechnen.',
    practiceMissing: 'Aktuelle Praxis nicht verfügbar. Bitte erneut verbinden.',
    practicesFailed: 'Praxen nicht geladen. Serververbindung erneut prüfen.',
    changed: 'Einstellungen geändert – Prognose neu berechnen.',
    offline: 'Keine Serververbindung.',
    running: 'Gespeicherte Termine werden nur lesend ausgewertet …',
    compareUnavailable: 'Vergleich nicht verfügbar. Für beide Varianten ist eine verlässliche Kalender-Zuordnung erforderlich.',
    adminUnavailable: 'Die Kostenprognose ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
    textInvalid: 'SMS-Text und erlaubte Platzhalter prüfen. Kein Vergleich berechnet.',
    failed: 'Prognose nicht verfügbar. Verbindung, Regeln und Rechenpreise prüfen. Kein vollständiger Vergleich berechnet.',
    noHistoryCompare: 'Keine ausreichende Historie. Monatskosten und Mehrkosten sind unbekannt, nicht 0 €.',
    rulesUnavailable: 'Für diese Praxis ist noch keine verlässliche Zuordnung verfügbar.',
    noActiveRule: 'Keine SMS-Regel eingeschaltet. Mindestens eine SMS-Erinnerung für einen Termintyp einschalten und „Prognose berechnen“ wählen. Ihr Regelentwurf wird dabei nicht gespeichert.',
    compareBasis: 'Je passendem Termin zählt jede ausgewählte SMS-Regel einmal; Einwilligung, Mobilnummer und möglicher Versandzeitpunkt werden nicht abgezogen. Eine Nachricht kann mehrere SMS-Teile umfassen.',
    compareOverLimit: 'Einzelne Nachrichten überschreiten das Versandlimit von 3 SMS-Teilen. Alle Teile sind geschätzt; das echte Versandlimit bleibt unverändert.',
    compareDetails: 'Zwölf abgeschlossene Kalendermonate. Alle Buchungsarten. Historische Freitexttermine, gelöschte Termine, Änderungsregeln und Ad-hoc-SMS sind nicht enthalten. Erste Monate und Datenbestand können unvollständig sein. Dieser Vergleich ist keine Versandfreigabe.',
    rulesBasis: 'Je passendem historischen Termin und eingeschalteter SMS-Regel wird eine Nachricht angenommen. Termintyp und ausgewählte Buchungsart gelten weiterhin. Einwilligung, Mobilnummer, Absagestatus und möglicher Versandzeitpunkt werden nicht abgezogen – auch abgesagte oder spät gebuchte Termine zählen.',
    rulesNoHistory: 'Keine ausreichende Historie für diese SMS-Regeln. Monatskosten sind unbekannt, nicht 0 €. Für Buchungsbestätigungen wird auch die Erstellhistorie benötigt.',
    rulesEstimated: ' Nachrichten mit Beispielwerten für fehlende Platzhalter geschätzt. Beispiele: „Erika Mustermann“, „01.01.2026“, „10:00“, „Ihre Praxis“, „Bitte beachten Sie die Hinweise Ihrer Praxis.“ und „01.01.2026 · 10:00 Uhr · Termin“. Die tatsächlichen Textlängen und Kosten können abweichen.',
    rulesOverLimit: ' Nachrichten überschreiten das Versandlimit von 3 SMS-Teilen. Alle Teile sind in dieser Kostenschätzung enthalten. Das Limit für echten Versand bleibt unverändert.',
    rulesDetails: 'Vor-Termin-Regeln zählen im Terminmonat, Buchungsbestätigungen im Erstellungsmonat. Gelöschte Termine, historische Freitexttermine und Änderungsregeln sowie Ad-hoc-SMS sind nicht enthalten. Erkennbare Historie garantiert weder volle erste Monate noch einen vollständigen Datenbestand.',
    rulesClosing: 'Historische Freitexttermine und Änderungsregeln sind nicht enthalten. Schätzung heutiger Regeln, keine tatsächlich versendeten oder abgerechneten SMS.',
    noHistory: 'Keine Historie',
  });
  const EXCLUSIONS = Object.freeze([['booking_source_excluded', 'Andere Buchungsart'], ['booking_source_unknown', 'Buchungsart nicht ermittelbar']]);
  const ADMIN_CODES = new Set(['connector_update_required', 'forecast_connector_update_required']);
  const TEXT_CODES = new Set(['forecast_rule_invalid', 'forecast_template_invalid', 'forecast_comparison_rules_invalid']);
  const DEFAULTS = Object.freeze({
    getRules: () => [], getTypes: () => [], getGroupId: null, compareOnly: false,
    loadComparison: () => import('./forecast-comparison.mjs'),
    loadChips: () => import('./placeholder-chips.mjs'),
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const idText = (value) => (typeof value === 'string' || Number.isSafeInteger(value) ? String(value) : '');

  const el = window.KELVOUI.element;

  function errorCode(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.code === 'string' && error.code) return error.code;
    return error && typeof error.message === 'string' ? error.message : '';
  }

  function errorText(error) {
    const code = errorCode(error);
    const status = error && typeof error === 'object' ? error.status : undefined;
    if (status === 404 || status === 405 || ADMIN_CODES.has(code)) return TEXTS.adminUnavailable;
    if (TEXT_CODES.has(code)) return TEXTS.textInvalid;
    return TEXTS.failed;
  }

  function readGroups(reply) {
    const groups = isObject(reply) && Array.isArray(reply.groups) ? reply.groups : null;
    if (!groups || groups.length > MAX_GROUPS) return null;
    const list = [];
    for (const group of groups) {
      const id = isObject(group) ? idText(group.id) : '';
      if (id === '' || list.some((g) => g.id === id)) return null;
      list.push({ id, name: typeof group.name === 'string' && group.name.trim() ? group.name : id });
    }
    return list;
  }

  /** A scrollable table: caption, column headers, the first cell of each row as row header. */
  function table(caption, headers, rows) {
    const head = el('tr', {}, headers.map((h) => el('th', { scope: 'col', text: h })));
    const body = rows.map(([first, ...cells]) => el('tr', {}, [el('th', { scope: 'row', text: first }),
      ...cells.map((c) => el('td', { text: c }))]));
    return el('div', { class: 'forecast-table-region', role: 'region', tabindex: '0', 'aria-label': `${caption} · bei Bedarf seitlich scrollen` }, [
      el('table', { class: 'forecast-table' }, [el('caption', { text: caption }), el('thead', {}, [head]), el('tbody', {}, body)]),
    ]);
  }

  // The types the host offers, checked: valid ids only, once each, never the free-text type.
  function offeredTypes(getTypes) {
    let list = [];
    try { list = getTypes() ?? []; } catch { list = []; }
    if (!Array.isArray(list)) return [];
    const seen = new Set();
    return list.filter((t) => {
      const id = isObject(t) ? idText(t.id) : '';
      if (!TYPE_ID.test(id) || id === FREE_TEXT || seen.has(id)) return false;
      seen.add(id);
      return true;
    }).map((t) => ({ id: idText(t.id), name: typeof t.name === 'string' && t.name.trim() ? t.name : idText(t.id) }));
  }

  // Fills the type drop-down; the chosen type stays while it is still offered.
  function fillTypes(select, list) {
    const chosen = select.value || '*';
    select.replaceChildren(el('option', { value: '*', text: 'Alle erlaubten Termintypen' }),
      ...list.map((t) => el('option', { value: t.id, text: t.name })));
    select.value = list.some((t) => t.id === chosen) ? chosen : '*';
  }

  // Loads the placeholder chips for the comparison text; without them, placeholders are typed by hand.
  function mountChips(load, text, host, mounted) {
    Promise.resolve().then(load).then((module) => {
      const chips = module.mountPlaceholderChips({ area: 'messages', fields: [text], names: CHIP_NAMES });
      chips.element.setAttribute('aria-label', 'Platzhalter in SMS-Text einfügen');
      host.append(chips.element);
      mounted(chips);
    }).catch(() => { /* the text field still takes placeholders typed by hand */ });
  }

  // Fills the practice drop-down: only the host's practice when it names one,
  // else every group with the first chosen. Answers whether that practice is offered.
  function fillPractices(select, groups, getGroupId) {
    const bound = typeof getGroupId === 'function';
    const wanted = bound ? idText(getGroupId()) : groups[0]?.id ?? '';
    const offered = bound ? groups.filter((g) => g.id === wanted) : groups;
    select.replaceChildren(...offered.map((g) => el('option', { value: g.id, text: g.name })));
    select.value = wanted;
    return offered.some((g) => g.id === wanted);
  }

  // The panel's controls, fields and status elements, not yet wired.
  function buildPanel(compareOnly) {
    const practice = el('select', { 'aria-label': 'Praxis für Prognose' });
    const price = el('input', { type: 'text', inputmode: 'decimal', autocomplete: 'off', 'aria-label': 'Rechenpreis je SMS-Teil in Euro netto', maxlength: '12' });
    price.value = '0,075';
    const mode = el('select', { 'aria-label': 'Berechnungsmodus' }, [
      el('option', { value: 'compare', text: 'Direktvergleich' }), ...(compareOnly ? [] : [el('option', { value: 'rules', text: 'Eigene Regeln' })]),
    ]);
    const type = el('select', { 'aria-label': 'Termintyp für Kostenvergleich' });
    const text = el('textarea', { rows: '3', maxlength: '3200', 'aria-label': 'Gemeinsamer SMS-Text für Kostenvergleich' });
    text.value = 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}. {Signatur}';
    const field = (label, control) => el('label', { class: 'ui-field forecast-field' }, [el('span', { class: 'forecast-field-label', text: label }), control]);
    const modeField = field('Ansicht', mode);
    modeField.hidden = compareOnly === true;
    const typeField = field('Termintyp', type);
    // The engine's drop-down list is only as wide as its field: a full row
    // keeps long type names readable in a narrow window.
    typeField.classList.add('forecast-type-field');
    const chipHost = el('div', { class: 'forecast-chips' });
    const textBlock = el('details', { class: 'forecast-text' }, [
      el('summary', { text: 'SMS-Text und Platzhalter anpassen' }), text, chipHost,
      el('p', { class: 'ui-supporting', text: TEXTS.textCaption }),
    ]);
    const status = el('p', { class: 'forecast-status', role: 'status', 'aria-live': 'polite' });
    const result = el('div', { class: 'forecast-result' });
    const element = el('section', { class: 'forecast-panel', 'aria-label': 'Kostenprognose' }, [
      el('p', { class: 'ui-supporting', text: TEXTS.intro }),
      el('div', { class: 'forecast-controls' }, [field('Praxis', practice), field('€/SMS-Teil · netto', price), modeField, typeField]),
      textBlock, status, result,
      el('p', { class: 'ui-supporting forecast-closing', text: TEXTS.closing }),
    ]);
    const action = el('button', { type: 'button', class: 'primary-button forecast-action', text: 'Prognose berechnen' });
    const pageStatus = el('span', { class: 'forecast-page-status', text: TEXTS.notCalculated });
    return { practice, price, mode, type, text, modeField, typeField, chipHost, textBlock, status, result, element, action, pageStatus };
  }

  // The comparison of one against two reminders, drawn into `view.result`.
  function renderComparison(rules, { one, two, delta }, view) {
    const { result, setStatus, calculated, quantityLabel, typeName } = view;
    const { formatNumber: num, formatMilliEuro: money, monthLabel } = rules;
    const months = one.period.months;
    const coverage = one.coverageMonths;
    result.replaceChildren();
    calculated(rules);
    if (coverage === 0 || two.coverageMonths === 0) {
      setStatus(TEXTS.noHistoryCompare, 'warning');
      return;
    }
    setStatus(`${monthLabel(months[0])} bis ${monthLabel(months[11])} · ${coverage} von 12 Monaten mit erkennbarer Kalenderhistorie.`);
    const matched = one.total.messages;
    const card = (title, caption, reply) => el('article', { class: 'forecast-card' }, [
      el('h3', { text: title }), el('p', { class: 'ui-supporting', text: caption }),
      el('dl', { class: 'ui-meta-grid' }, [
        el('dt', { text: 'Nachrichten / Monat' }), el('dd', { text: num(reply.average.messages) }),
        el('dt', { text: 'SMS-Teile / Monat' }), el('dd', { text: num(reply.average.segments) }),
        el('dt', { text: 'SMS-Kosten / Monat · netto' }), el('dd', { text: money(reply.averageCostMilliEuro) }),
      ]),
    ]);
    const notes = [];
    if (one.estimatedPlaceholders > 0 || two.estimatedPlaceholders > 0) {
      notes.push(`Nachrichten mit Beispielwerten: 24 h ${num(one.estimatedPlaceholders)} · 48 h + 24 h ${num(two.estimatedPlaceholders)}. Tatsächliche Textlängen und Kosten können abweichen.`);
    }
    if (one.overLimitMessages > 0 || two.overLimitMessages > 0) notes.push(TEXTS.compareOverLimit);
    const rows = months.map((month, i) => {
      const [a, b] = [one.monthly[i], two.monthly[i]];
      return a.forecastHistoryPresent ? [monthLabel(month), num(a.messages), money(a.costMilliEuro), money(b.costMilliEuro)]
        : [monthLabel(month), TEXTS.noHistory, '—', '—'];
    });
    const warnings = [...new Set([...(one.warnings ?? []), ...(two.warnings ?? [])])];
    result.append(
      el('p', { class: 'forecast-matched', text: matched > 0
        ? `${typeName} · ${quantityLabel(matched, 'passender Termin', 'passende Termine', num)} im Zeitraum.`
        : `Für „${typeName}“ wurden im ausgewerteten Kalenderzeitraum keine passenden Termine gefunden. Der laufende Monat ist ausgeschlossen.` }),
      el('div', { class: 'forecast-cards' }, [
        card('24 h', 'Eine Erinnerung vor dem Termin', one), card('48 h + 24 h', 'Zwei Erinnerungen vor dem Termin', two),
      ]),
      el('div', { class: 'forecast-delta' }, [
        el('h3', { text: 'Mehrkosten für die zweite Erinnerung' }),
        el('p', { text: `${money(delta.costMilliEuro)} netto / Monat · ${quantityLabel(delta.messages, 'zusätzliche Nachricht', 'zusätzliche Nachrichten', num)} · ${quantityLabel(delta.segments, 'zusätzlicher SMS-Teil', 'zusätzliche SMS-Teile', num)}` }),
      ]),
      el('p', { class: 'ui-supporting', text: `Monatsmittel über ${coverage} Monat${coverage === 1 ? '' : 'e'} mit erkennbarer Historie. ${TEXTS.compareBasis}` }),
      ...notes.map((note) => el('p', { class: 'ui-notice', 'data-tone': 'warning', text: note })),
      el('details', { class: 'forecast-details' }, [
        el('summary', { text: 'Berechnungsgrundlage und Monatswerte' }),
        el('p', { class: 'ui-supporting', text: TEXTS.compareDetails }),
        table('Monatliche SMS-Kosten · netto', ['Monat', 'Passende Termine', '24 h', '48 h + 24 h'], rows),
        warnings.length ? el('ul', { class: 'forecast-warnings' }, warnings.map((w) => el('li', { text: w }))) : null,
      ]),
    );
  }

  // The estimate of the practice's own rules, drawn into `view.result`.
  function renderRules(rules, reply, expected, view) {
    const { result, setStatus, showOutcome, calculated, quantityLabel } = view;
    const { formatNumber: num, formatMilliEuro: money, monthLabel } = rules;
    result.replaceChildren();
    if (!isObject(reply)) throw new Error('forecast_comparison_invalid');
    if (reply.available !== true) {
      const message = typeof reply.message === 'string' && reply.message.trim() && reply.message.length <= 500 ? reply.message : TEXTS.rulesUnavailable;
      showOutcome(message, 'warning');
      return;
    }
    if (reply.estimationBasis !== BASIS) {
      showOutcome(TEXTS.adminUnavailable, 'warning');
      return;
    }
    if (reply.activeRules === 0) {
      showOutcome(TEXTS.noActiveRule, 'warning');
      return;
    }
    const active = reply.activeRules;
    if (!Number.isSafeInteger(active) || active < 1) throw new Error('forecast_comparison_invalid');
    rules.checkForecast(reply, { activeRules: active, ...expected });
    calculated(rules);
    const coverage = reply.coverageMonths;
    setStatus(`${coverage} von 12 Monaten mit erkennbarer Datenhistorie · ${quantityLabel(active, 'eingeschaltete SMS-Regel', 'eingeschaltete SMS-Regeln')} im Entwurf.`);
    const parts = [el('p', { class: 'ui-supporting', text: TEXTS.rulesBasis })];
    if (coverage > 0) {
      const { total, average } = reply;
      parts.push(
        el('dl', { class: 'ui-meta-grid forecast-averages' }, [
          el('dt', { text: 'Nachrichten / Monat' }), el('dd', { text: num(average.messages) }),
          el('dt', { text: 'SMS-Teile / Monat' }), el('dd', { text: num(average.segments) }),
          el('dt', { text: 'SMS-Kosten / Monat · netto' }), el('dd', { text: money(reply.averageCostMilliEuro) }),
        ]),
        el('p', { text: `Im betrachteten Zeitraum: ${quantityLabel(total.appointments, 'Termin', 'Termine', num)}, ${quantityLabel(total.messages, 'geschätzte Nachricht', 'geschätzte Nachrichten', num)}, ${quantityLabel(total.segments, 'SMS-Teil', 'SMS-Teile', num)}. Eine Nachricht kann mehrere SMS-Teile umfassen; der Preis gilt je Teil. Monatsmittel nur über ${quantityLabel(coverage, 'Monat', 'Monate')} mit erkennbarer Historie, nicht pauschal über zwölf.` }),
      );
    } else {
      parts.push(el('p', { class: 'ui-notice', 'data-tone': 'warning', text: TEXTS.rulesNoHistory }));
    }
    if (reply.estimatedPlaceholders > 0) parts.push(el('p', { class: 'ui-notice', 'data-tone': 'warning', text: num(reply.estimatedPlaceholders) + TEXTS.rulesEstimated }));
    if (reply.overLimitMessages > 0) parts.push(el('p', { class: 'ui-notice', 'data-tone': 'warning', text: num(reply.overLimitMessages) + TEXTS.rulesOverLimit }));
    const rows = reply.monthly.map((m) => [
      monthLabel(m.month),
      m.startHistoryPresent ? num(m.appointments) : TEXTS.noHistory,
      m.creationHistoryPresent ? num(m.createdAppointments) : TEXTS.noHistory,
      ...(m.forecastHistoryPresent ? [num(m.messages), num(m.segments), money(m.costMilliEuro)] : ['—', '—', '—']),
    ]);
    parts.push(table('Letzte zwölf abgeschlossenen Kalendermonate', ['Monat', 'Termine', 'Neu angelegt', 'Nachrichten', 'SMS-Teile', 'SMS-Kosten · netto'], rows));
    const excluded = EXCLUSIONS.filter(([key]) => (reply.exclusions?.[key] ?? 0) > 0);
    if (excluded.length) {
      parts.push(table('Durch die Buchungsart nicht mitgerechnete Regel-Nachrichten', ['Grund', 'Anzahl'],
        excluded.map(([key, label]) => [label, num(reply.exclusions[key])])));
    }
    const types = (reply.byType ?? []).filter((t) => t.total.appointments > 0 || t.total.createdAppointments > 0);
    const warnings = [...new Set(reply.warnings ?? [])];
    parts.push(
      el('details', { class: 'forecast-details' }, [
        el('summary', { text: 'Berechnungsgrundlage und Termintypen' }),
        el('p', { class: 'ui-supporting', text: TEXTS.rulesDetails }),
        table('Termintypen im betrachteten Zeitraum', ['Termintyp', 'Termine', 'Neu angelegt', 'Nachrichten', 'SMS-Teile'],
          types.map((t) => [t.name, num(t.total.appointments), num(t.total.createdAppointments), num(t.total.messages), num(t.total.segments)])),
        warnings.length ? el('ul', { class: 'forecast-warnings' }, warnings.map((w) => el('li', { text: w }))) : null,
      ]),
      el('p', { class: 'ui-supporting forecast-closing', text: TEXTS.rulesClosing }),
    );
    result.append(...parts);
  }

  // One calculation: reads the settings, asks the connector, draws the reply.
  // Its result counts only while no setting changed and the same connection holds.
  async function calculate(state, { fields, request, loadComparison, getRules, boundGroup, stamp, syncControls, invalidate, view }) {
    const { price, mode, type, text } = fields;
    const { setStatus, showOutcome } = view;
    if (!state.connected || !state.loaded || state.busy) return;
    state.busy = true;
    syncControls();
    const started = { generation: state.generation, connection: state.connection };
    const current = (taken) => started.generation === state.generation && started.connection === state.connection && state.connected
      && (taken === undefined || taken === stamp());
    let taken;
    try {
      const rules = await loadComparison();
      if (!current()) return;
      const priceMilliEuro = rules.parsePrice(price.value);
      if (priceMilliEuro === null) {
        price.setAttribute('aria-invalid', 'true');
        showOutcome(rules.PRICE_MESSAGE, 'error');
        return;
      }
      const groupId = boundGroup();
      if (!groupId) {
        state.loaded = false;
        invalidate();
        setStatus(TEXTS.practiceMissing, 'warning');
        return;
      }
      taken = stamp();
      setStatus(TEXTS.running);
      const body = (list) => ({ groupId, rules: list, scenario: { priceMilliEuro } });
      if (mode.value === 'compare') {
        const variants = rules.makeComparisonRules({ typeId: type.value, text: text.value });
        const [one, two] = await Promise.all(variants.map((list) => request(FORECAST_PATH, body(list))));
        if (!current(taken)) return;
        const replies = [one, two];
        if (replies.some((r) => isObject(r) && r.available === true && r.estimationBasis !== BASIS)) throw new Error('connector_update_required');
        if (replies.some((r) => !isObject(r) || r.available !== true)) {
          showOutcome(TEXTS.compareUnavailable, 'warning');
          return;
        }
        renderComparison(rules, rules.compareForecasts(one, two, { groupId, priceMilliEuro }),
          { ...view, typeName: type.selectedOptions[0]?.textContent ?? 'Alle erlaubten Termintypen' });
      } else {
        const draft = JSON.parse(JSON.stringify(getRules() ?? []));
        const reply = await request(FORECAST_PATH, body(draft));
        if (!current(taken)) return;
        renderRules(rules, reply, { groupId, priceMilliEuro }, view);
      }
    } catch (error) {
      if (current(taken)) showOutcome(errorText(error), 'error');
    } finally {
      state.busy = false;
      syncControls();
    }
  }

  function create(given = {}) {
    const options = { ...DEFAULTS, ...given };
    if (typeof options.request !== 'function') throw new TypeError('request is required');
    if (typeof options.quantityLabel !== 'function') throw new TypeError('quantityLabel is required');
    const { request, quantityLabel, getRules, getTypes, getGroupId, compareOnly, loadComparison } = options;
    const { practice, price, mode, type, text, modeField, typeField, chipHost, textBlock, status, result, element, action, pageStatus } = buildPanel(compareOnly);

    // connection is raised by every setConnected, generation by every invalidation.
    const state = { connected: false, loaded: false, busy: false, connection: 0, generation: 0, chips: null };

    mountChips(options.loadChips, text, chipHost, (mounted) => { state.chips = mounted; syncControls(); });

    // A failure or a notice replaces any earlier result: nothing stale stays on screen.
    function showOutcome(message, tone) {
      result.replaceChildren();
      pageStatus.textContent = TEXTS.notCalculated;
      setStatus(message, tone);
    }

    function setStatus(message, tone) {
      status.textContent = message;
      if (tone) status.dataset.tone = tone;
      else delete status.dataset.tone;
    }

    function syncControls() {
      const { connected } = state;
      const compare = mode.value === 'compare';
      typeField.hidden = !compare;
      textBlock.hidden = !compare;
      practice.disabled = typeof getGroupId === 'function' || !connected;
      for (const control of [price, mode, type, text]) control.disabled = !connected;
      state.chips?.setDisabled(!connected);
      action.disabled = !connected || !state.loaded || state.busy;
      element.setAttribute('aria-busy', state.busy ? 'true' : 'false');
    }

    function invalidate() {
      state.generation += 1;
      result.replaceChildren();
      pageStatus.textContent = TEXTS.notCalculated;
      setStatus(state.connected ? TEXTS.changed : TEXTS.offline);
      syncControls();
    }

    const boundGroup = () => {
      const wanted = typeof getGroupId === 'function' ? idText(getGroupId()) : practice.value;
      return wanted && [...practice.options].some((o) => o.value === wanted) ? wanted : '';
    };
    const typeIds = () => offeredTypes(getTypes).map((t) => t.id).join('\n');
    const syncTypes = () => fillTypes(type, offeredTypes(getTypes));
    const stamp = () => JSON.stringify([mode.value, boundGroup(), price.value, type.value, text.value, typeIds()]);

    async function setConnected(flag) {
      state.connected = flag === true;
      state.connection += 1;
      state.loaded = false;
      invalidate();
      if (!state.connected) {
        practice.replaceChildren();
        return;
      }
      const mine = state.connection;
      setStatus(TEXTS.loadingPractices);
      const groups = await request(PRACTICE_PATH).then(readGroups).catch(() => null);
      if (mine !== state.connection) return;
      if (!groups) {
        setStatus(TEXTS.practicesFailed, 'error');
        return;
      }
      state.loaded = fillPractices(practice, groups, getGroupId);
      syncTypes();
      syncControls();
      if (!state.loaded) setStatus(TEXTS.practiceMissing, 'warning');
      else if (state.busy) setStatus(TEXTS.reconnected);
      else run();
    }

    function calculated(rules) {
      pageStatus.textContent = rules.calculatedText(new Date());
    }
    // What the drawing parts may touch.
    const view = { result, setStatus, showOutcome, calculated, quantityLabel };
    const run = () => calculate(state, {
      fields: { price, mode, type, text }, request, loadComparison, getRules, boundGroup, stamp, syncControls, invalidate, view,
    });

    // -------------------------------------------------------------- events
    for (const control of [price, practice, type, text]) control.addEventListener('input', invalidate);
    for (const control of [practice, type]) control.addEventListener('change', invalidate);
    price.addEventListener('input', () => price.removeAttribute('aria-invalid'));
    mode.addEventListener('change', invalidate);
    action.addEventListener('click', () => { run(); });
    syncTypes();
    syncControls();
    setStatus(TEXTS.offline);

    return Object.freeze({ element, action, pageStatus, invalidate, setConnected });
  }

  window.KELVOForecast = Object.freeze({ create });
})();
