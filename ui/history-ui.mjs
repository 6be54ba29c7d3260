/*
 * The send history view (#history-view): the latest send orders of the
 * practice with their acceptance, delivery reports, chart documentation and
 * costs. It sends nothing. It shows what is confirmed and what is open, and
 * it says plainly when a result is unclear and must not be sent again.
 *
 * A context guard runs on every action and on every animation frame: when
 * the user, the licence, the connection or the lock state changes, the view
 * forgets everything it showed, so rows of one practice never stay in front
 * of another. The guard compares one stamp and writes nothing while it holds.
 *
 * Connector strings reach the page only through textContent.
 */
import { practiceContextFor } from './practice-context.mjs';
import {
  acceptanceLabel, channelFilters, checkStateLabel, deliveryFilters, deliveryLabel, deliveryNotice, deliveryPresentation,
  deliveryStatistics, documentationLabel, formatCostMicroEuro, historyCostMicroEuro, historyDeliveryReport, historyTime,
  isMail, isOpenSms, isRealSms, kindLabel, mailFailureHelp, matchesChannel, matchesDeliveryFilter, normalizeHistory,
  retainFinalReports, smsStatusLine,
} from './history-delivery.mjs';

const HISTORY_PATH = '/v1/zanto/message-history';

const DEFAULTS = Object.freeze({ refreshMs: 15_000 });

const TEXT = Object.freeze({
  cleared: 'Zuerst anmelden oder Versandverlauf neu laden.',
  loading: 'Versandverlauf wird geladen …',
  refreshing: 'Zustellstatus wird aktualisiert …',
  failed: 'Versandverlauf nicht geladen.',
  failedHelp: 'Verbindung und Anmeldung prüfen, anschließend „Neu laden“ wählen. Wenn das Problem bleibt, wenden Sie sich an Ihren Administrator.',
  none: 'Noch keine Nachrichten gespeichert.',
  noneHelp: 'Versandaufträge und ihr bestätigter oder unklarer Status erscheinen hier.',
  noMatch: 'Keine passenden Nachrichten.',
  noMatchHelp: 'Suche oder Zeitraum anpassen.',
  focusMissing: 'Der zugehörige Auftrag ist in den 100 neuesten Einträgen dieser Praxis nicht verfügbar.',
  safety: 'E-Mail-Annahme ist kein Zustellnachweis. Bei unklarem Ergebnis nicht erneut senden.',
  help: 'Suche berücksichtigt Patient, Nummer, Empfänger, Betreff, Nachricht, Status und Absender. Der SMS-Zustellfilter gilt nur für echte SMS.',
  reloadFailed: 'Neu laden fehlgeschlagen. Angezeigter Stand kann veraltet sein. Verbindung prüfen und neu laden.',
  syncFailed: 'Zustellabgleich teilweise fehlgeschlagen. Letzte bekannte Berichte können veraltet sein.',
  syncUnavailable: 'Zustellabgleich nicht verfügbar. Status je Nachricht beachten.',
  syncStale: 'Einzelne Zustellberichte sind veraltet. Abgleich nicht aktuell.',
  syncInfo: 'Offene und unbekannte SMS-Zustellstatus werden im sichtbaren Versandverlauf alle 15 Sekunden geprüft. Neue Berichte können verzögert eintreffen.',
  mailNote: 'Die Annahme durch den Mailserver ist kein Zustellnachweis. Bei unklarem Ergebnis nicht erneut senden.',
});

// The practice's clock, named: the overview and the dialogs show Berlin time,
// and the same moment must read the same here whatever zone the machine has.
const dateTimeFormat = new Intl.DateTimeFormat('de-DE', {
  day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', timeZone: 'Europe/Berlin',
});
const percentFormat = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });

/** German date and time of a row time, or null when the time is not valid. */
export function formatHistoryTime(value) {
  const time = historyTime(value);
  return time === null ? null : dateTimeFormat.format(time);
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const filled = (value) => typeof value === 'string' && value.trim() !== '';
const textOf = (value) => (filled(value) ? value.trim() : '');
const numberText = (value) => (filled(value) ? value.trim() : Number.isSafeInteger(value) ? String(value) : '');
const lower = (value) => value.toLocaleLowerCase('de-DE');

// ---------------------------------------------------------------- writes
// Each write happens only when the value differs: the page framework
// observes the main area, and an unchanged view must stay silent.

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
function setData(node, name, value) {
  if (value === null) {
    if (name in node.dataset) delete node.dataset[name];
  } else if (node.dataset[name] !== value) node.dataset[name] = value;
}

// A class and a text over the page's element builder (icons.js), read at call time.
const el = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });

// ------------------------------------------------------------ row drawing

function patientName(row, missing) {
  const patient = isObject(row.patient) ? row.patient : {};
  const name = textOf(patient.name);
  const number = numberText(patient.number);
  if (!name) return row.historySnapshotMissing === true ? missing : 'Ohne gespeicherte Patientenzuordnung';
  return number ? `${name} · #${number}` : name;
}

function reportTime(row, key) {
  const report = historyDeliveryReport(row);
  return report ? formatHistoryTime(report[key]) : null;
}

function smsDetails(row) {
  const missing = row.historySnapshotMissing === true ? 'Damals nicht gespeichert' : 'Nicht angegeben';
  const patient = isObject(row.patient) ? row.patient : {};
  const cost = historyCostMicroEuro(row.costMicroEuro);
  const segments = Number.isSafeInteger(row.segments) && row.segments >= 0 ? String(row.segments) : '';
  const costText = cost !== null ? formatCostMicroEuro(cost)
    : row.historySnapshotMissing === true ? 'Damals nicht gespeichert' : 'Nicht ausgewiesen';
  return [
    ['Patient', textOf(patient.name) ? patientName(row, missing) : missing],
    ['Telefon', textOf(patient.mobile) || missing],
    ['Zeitpunkt', formatHistoryTime(row.createdAt) ?? 'Nicht verfügbar'],
    ['Mitarbeiter', textOf(row.actor?.username) || missing],
    ['Absender', textOf(row.sender) || missing],
    ['SMS-Teile', segments || missing],
    ['Kosten', costText],
    ['Aktenstatus', documentationLabel(row)],
    ['Versandannahme', acceptanceLabel(row)],
    ['Zustellstatus', deliveryLabel(row)],
    ['Zustellbericht vom', reportTime(row, 'providerStatusAt') ?? missing],
    ['Zuletzt geprüft', reportTime(row, 'checkedAt') ?? missing],
    ['Statusabgleich', checkStateLabel(row)],
  ];
}

function mailDetails(row) {
  const missing = row.historySnapshotMissing === true ? 'Damals nicht gespeichert' : 'Nicht angegeben';
  const patient = isObject(row.patient) ? row.patient : {};
  const list = [
    ['Patient', textOf(patient.name) ? patientName(row, missing) : missing],
    ['Empfänger', textOf(row.recipient) || 'Historisch nicht gespeichert'],
    ['Betreff', textOf(row.subject) || missing],
    ['Zeitpunkt', formatHistoryTime(row.createdAt) ?? 'Nicht verfügbar'],
    ['Mitarbeiter', textOf(row.actor?.username) || missing],
    ['Absender', textOf(row.sender) || missing],
    ['Versandstatus', deliveryLabel(row)],
    ['Aktenstatus', documentationLabel(row)],
  ];
  const help = mailFailureHelp(row);
  if (help) list.push(['Grund', help.reason], ['Nächster Schritt', help.next]);
  return list;
}

function fillRow(details, row) {
  const mail = isMail(row);
  const presentation = deliveryPresentation(row);
  const summary = el('summary', 'history-row-summary');

  const who = el('span', 'history-cell-patient');
  if (mail) {
    const patient = isObject(row.patient) ? row.patient : {};
    const known = textOf(patient.name) !== '';
    who.append(el('span', 'history-cell-label', known ? 'Patient' : 'Empfänger'),
      el('strong', '', known ? patientName(row, '') : textOf(row.recipient) || 'Historisch nicht gespeichert'));
  } else {
    who.append(el('strong', '', patientName(row, 'Damals nicht gespeichert')));
  }

  const status = el('span', 'history-cell-status');
  const badge = el('span', 'ui-status history-badge', presentation.label);
  badge.dataset.tone = presentation.tone === 'success' ? 'ready' : presentation.tone;
  status.append(el('span', 'history-cell-label', mail ? 'Versandstatus' : 'Zustellstatus'), badge);
  const help = mail ? mailFailureHelp(row) : null;
  const line = mail ? (help ? help.reason : presentation.state === 'mail_accepted' ? 'Kein Zustellnachweis' : '') : smsStatusLine(row);
  if (line) status.append(el('small', 'history-status-line', line));

  summary.append(who, el('span', 'history-cell-time', formatHistoryTime(row.createdAt) ?? 'Nicht verfügbar'), status,
    el('span', 'history-cell-kind', kindLabel(row)));

  const body = el('div', 'history-detail');
  const grid = el('dl', 'history-detail-grid');
  for (const [term, value] of mail ? mailDetails(row) : smsDetails(row)) {
    const pair = el('div', 'history-detail-item');
    pair.append(el('dt', '', term), el('dd', '', value));
    grid.append(pair);
  }
  const message = textOf(row.text) ? row.text
    : mail ? 'Nachrichtentext historisch nicht gespeichert.'
      : row.historySnapshotMissing === true ? 'Damals nicht gespeichert' : 'Keine Nachricht hinterlegt.';
  const notice = el('p', 'ui-notice history-row-notice', mail ? TEXT.mailNote : deliveryNotice(row));
  notice.dataset.tone = presentation.tone === 'error' || presentation.tone === 'warning' ? 'warning' : 'info';
  body.append(grid, el('p', 'history-message', message), notice);
  details.replaceChildren(summary, body);
}

function searchText(row) {
  const patient = isObject(row.patient) ? row.patient : {};
  return lower([
    textOf(patient.name), numberText(patient.number), textOf(patient.mobile), textOf(row.recipient), textOf(row.subject),
    textOf(row.text), textOf(row.sender), textOf(row.actor?.username), kindLabel(row), deliveryLabel(row),
    deliveryPresentation(row).label, documentationLabel(row), formatHistoryTime(row.createdAt) ?? '',
  ].join('\n'));
}

function dayBound(value, end) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  return end ? new Date(year, month, day, 23, 59, 59, 999).getTime() : new Date(year, month, day).getTime();
}

// ------------------------------------------------------------------- view

// The view's elements: intro and reload, status and notices, the filter
// form, the statistics, the table and the empty state.
function historySkeleton() {
  const intro = el('div', 'page-intro');
  intro.append(el('p', 'eyebrow', 'Status prüfen'), el('h1', '', 'Versandverlauf'));
  const reload = el('button', 'ghost-button history-reload', 'Neu laden');
  reload.type = 'button';
  reload.dataset.icon = 'action:refresh';
  reload.setAttribute('aria-label', 'Versandverlauf neu laden');
  const actions = el('div', 'history-actions');
  actions.append(reload);
  const status = el('p', 'history-status');
  status.setAttribute('role', 'status');
  const syncNotice = el('p', 'ui-notice history-sync-notice');
  syncNotice.dataset.tone = 'warning';
  syncNotice.setAttribute('role', 'status');
  syncNotice.hidden = true;
  const safety = el('p', 'ui-notice history-safety', TEXT.safety);
  safety.dataset.tone = 'info';

  const form = el('form', 'history-filters');
  form.setAttribute('aria-label', 'Versandverlauf filtern');
  form.setAttribute('role', 'search');
  const field = (label, control) => {
    const wrap = el('label', 'history-filter');
    wrap.append(el('span', 'history-filter-label', label), control);
    form.append(wrap);
    return control;
  };
  const input = (id, type) => {
    const node = el('input');
    node.id = id;
    node.type = type;
    node.autocomplete = 'off';
    return node;
  };
  const select = (id, choices) => {
    const node = el('select');
    node.id = id;
    for (const choice of choices) {
      const option = el('option', '', choice.label);
      option.value = choice.value;
      node.append(option);
    }
    return node;
  };
  const search = field('Suchbegriff', input('history-search', 'search'));
  const from = field('Von', input('history-from', 'date'));
  const to = field('Bis', input('history-to', 'date'));
  const channel = field('Kanal', select('history-channel-filter', channelFilters));
  const delivery = field('SMS-Zustellung', select('history-delivery-filter', deliveryFilters));
  const reset = el('button', 'ghost-button history-reset', 'Filter zurücksetzen');
  reset.type = 'button';
  reset.hidden = true;
  const help = el('p', 'history-filter-help', TEXT.help);
  form.append(reset, help);

  const stats = el('section', 'history-stats');
  stats.setAttribute('aria-label', 'SMS-Zustellstatistik');
  stats.hidden = true;
  const rateLine = el('p', 'history-stat-rate');
  const finalLine = el('p', 'history-stat-final');
  const openLine = el('p', 'history-stat-open');
  const notes = el('details', 'history-notes');
  const scopeLine = el('p', 'history-stat-scope');
  const syncInfo = el('p', 'history-sync-info');
  notes.append(el('summary', '', 'Hinweise · keine Gesamtpraxisstatistik'), scopeLine, syncInfo);
  stats.append(rateLine, finalLine, openLine, notes);

  const table = el('div', 'history-table');
  const head = el('div', 'history-table-head');
  head.setAttribute('aria-hidden', 'true');
  for (const name of ['Patient / Empfänger', 'Zeitpunkt', 'Status', 'Art']) head.append(el('span', '', name));
  const list = el('div', 'history-rows');
  table.append(head, list);
  const empty = el('div', 'panel empty-state history-empty');
  const emptyTitle = el('h2');
  const emptyText = el('p');
  empty.append(emptyTitle, emptyText);
  empty.hidden = true;
  return {
    intro, reload, actions, status, syncNotice, safety, form, search, from, to, channel, delivery, reset,
    stats, rateLine, finalLine, openLine, scopeLine, syncInfo, table, list, empty, emptyTitle, emptyText,
  };
}

// The filter controls back to "all".
function resetFilters({ search, from, to, channel, delivery }) {
  for (const control of [search, from, to]) if (control.value !== '') control.value = '';
  if (channel.value !== 'all') channel.value = 'all';
  if (delivery.value !== 'all') delivery.value = 'all';
}

// The rows after search, date and channel (`base`, what the statistics count)
// and after the delivery filter as well (`shown`).
function filterRows(rows, { search, from, to, channel, delivery }) {
  const term = lower(search.value.trim());
  const start = from.value ? dayBound(from.value, false) : null;
  const end = to.value ? dayBound(to.value, true) : null;
  const base = rows.filter((row) => {
    if (!matchesChannel(row, channel.value)) return false;
    if (start !== null || end !== null) {
      const time = historyTime(row.createdAt);
      if (time === null || (start !== null && time < start) || (end !== null && time > end)) return false;
    }
    return term === '' || searchText(row).includes(term);
  });
  return { base, shown: base.filter((row) => matchesDeliveryFilter(row, delivery.value)) };
}

function rowKeyOf(row, seen) {
  const base = JSON.stringify([row.transport ?? null, row.id ?? null]);
  const count = seen.get(base) ?? 0;
  seen.set(base, count + 1);
  return count ? `${base}#${count}` : base;
}

// Draws `shown` into `list`, reusing the disclosure of a row drawn before
// (kept in `drawn` by key) so that open rows and focus survive a reload.
function drawRows(list, drawn, shown) {
  const seen = new Map();
  const keep = new Set();
  shown.forEach((row, index) => {
    const key = rowKeyOf(row, seen);
    keep.add(key);
    const signature = JSON.stringify(row);
    let entry = drawn.get(key);
    if (!entry) {
      const details = el('details', 'history-row');
      entry = { details, signature: null };
      drawn.set(key, entry);
    }
    if (entry.signature !== signature) {
      fillRow(entry.details, row);
      entry.signature = signature;
      setData(entry.details, 'id', typeof row.id === 'string' ? row.id : null);
    }
    if (list.children[index] !== entry.details) list.insertBefore(entry.details, list.children[index] ?? null);
  });
  for (const [key, entry] of drawn) {
    if (keep.has(key)) continue;
    entry.details.remove();
    drawn.delete(key);
  }
}

// The sync line of the view state `v`: a warning for the notice, else the
// information for the notes.
function syncLine(v, stat) {
  if (v.reloadFailed) return { warning: TEXT.reloadFailed };
  if (stat.real > 0) {
    if (v.sync.failed) return { warning: TEXT.syncFailed };
    if (!v.sync.available) return { warning: TEXT.syncUnavailable };
    const stale = v.rows.some((row) => isRealSms(row)
      && (row.deliveryStale === true || historyDeliveryReport(row)?.checkState === 'unavailable'));
    if (stale) return { warning: TEXT.syncStale };
  }
  return { info: TEXT.syncInfo };
}

// Draws the view state `v` into the elements `n`.
function renderHistory(v, n, drawn) {
  // The delivery filter speaks of SMS reports: with e-mail only it is reset and off.
  const emailOnly = n.channel.value === 'email';
  if (emailOnly && n.delivery.value !== 'all') n.delivery.value = 'all';
  if (n.delivery.disabled !== emailOnly) n.delivery.disabled = emailOnly;
  const { base, shown } = filterRows(v.rows, n);
  const anyFilter = n.search.value.trim() !== '' || n.from.value !== '' || n.to.value !== '' || n.channel.value !== 'all'
    || n.delivery.value !== 'all';
  setHidden(n.reset, !anyFilter);

  const stat = deliveryStatistics(base);
  setHidden(n.stats, !v.loaded);
  if (v.loaded) {
    setText(n.rateLine, `Bestätigte Zustellquote: ${stat.rate === null ? '—' : `${percentFormat.format(stat.rate * 100)} %`}`);
    setText(n.finalLine, `${stat.delivered} zugestellt / ${stat.final} finale Berichte (${stat.failed} nicht zugestellt)`);
    setText(n.openLine, `${stat.pending} offen · ${stat.unknown} unklar · ${stat.notSent} nicht versendet`);
    setText(n.scopeLine, `Basis: ${stat.real} echte SMS in ${stat.rows} Einträgen nach Suche/Datum/Kanal, vor Zustellstatusfilter. `
      + `Max. 100 neueste Einträge. Sandbox und E-Mail ausgeschlossen.${stat.final === 0 ? ' Keine finalen Zustellberichte.' : ''}`);
    const line = syncLine(v, deliveryStatistics(v.rows));
    setText(n.syncNotice, line.warning ?? '');
    setHidden(n.syncNotice, !line.warning);
    setText(n.syncInfo, line.info ?? '');
    setHidden(n.syncInfo, !line.info);
  } else {
    for (const node of [n.rateLine, n.finalLine, n.openLine, n.scopeLine, n.syncInfo, n.syncNotice]) setText(node, '');
    setHidden(n.syncNotice, true);
  }

  drawRows(n.list, drawn, v.loaded ? shown : []);
  setHidden(n.table, !v.loaded || shown.length === 0);

  let headline = null;
  let detail = '';
  let tone = null;
  if (v.loading) headline = v.silentLoad ? TEXT.refreshing : TEXT.loading;
  else if (v.failedFirst) [headline, detail, tone] = [TEXT.failed, TEXT.failedHelp, 'error'];
  else if (v.focusMissing) [headline, tone] = [TEXT.focusMissing, 'warning'];
  else if (v.loaded && v.rows.length === 0) [headline, detail] = [TEXT.none, TEXT.noneHelp];
  else if (v.loaded && shown.length === 0) [headline, detail] = [TEXT.noMatch, TEXT.noMatchHelp];
  else if (v.loaded) headline = `${shown.length} von ${v.rows.length} Einträgen`;
  if (headline !== null) setText(n.status, headline);
  setData(n.status, 'tone', tone);
  const showEmpty = !v.loading && (v.failedFirst || (v.loaded && shown.length === 0));
  setHidden(n.empty, !showEmpty);
  setText(n.emptyTitle, showEmpty ? n.status.textContent : '');
  setText(n.emptyText, showEmpty ? detail : '');
}

// Loading and the 15-second refresh of the view state `v`: one load at a
// time, answers of an older sequence or another context dropped. `guard()`
// answers the current context (clearing the view when it moved), `canLoad`
// whether it may read, `visibleAndActive` whether the view is seen.
function historyLoads({ bridge, win, v, refreshMs, guard, canLoad, visibleAndActive, render, focusRow }) {
  function stopTimer() {
    if (v.timer !== null) win.clearTimeout(v.timer);
    v.timer = null;
  }

  function schedule() {
    const wanted = visibleAndActive() && !v.loading && v.rows.some(isOpenSms);
    if (wanted && v.timer === null) {
      v.timer = win.setTimeout(() => {
        v.timer = null;
        if (visibleAndActive()) load({ silent: true });
      }, refreshMs);
    } else if (!wanted) stopTimer();
  }

  async function load({ silent = false } = {}) {
    const context = guard();
    if (v.stopped || v.loading || !canLoad(context)) return;
    v.loading = true;
    v.silentLoad = silent;
    v.focusMissing = false;
    const mine = ++v.sequence;
    stopTimer();
    render();
    let reply;
    let failure = null;
    try {
      reply = normalizeHistory(await bridge.request(HISTORY_PATH, null));
    } catch (error) {
      failure = error;
    }
    if (mine !== v.sequence || guard().stamp !== context.stamp) return;
    v.loading = false;
    if (failure) {
      if (v.loaded) v.reloadFailed = true;
      else v.failedFirst = true;
    } else {
      v.rows = retainFinalReports(reply.items, v.rows);
      v.sync = reply.deliverySync;
      v.loaded = true;
      v.failedFirst = false;
      v.reloadFailed = false;
    }
    render();
    if (!failure && v.focusRequest !== null) {
      const id = v.focusRequest;
      v.focusRequest = null;
      focusRow(id);
    }
    schedule();
  }

  return { load, schedule, stopTimer };
}

export function mountHistory(root, options = {}) {
  if (!root || typeof root.replaceChildren !== 'function') throw new Error('history_root_missing');
  const settings = { ...DEFAULTS, ...options };
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const bridge = settings.bridge ?? win.KELVO ?? null;
  const pageHeader = settings.pageHeader ?? win.KELVOPageHeader ?? null;

  const n = historySkeleton();
  root.replaceChildren(n.intro, n.safety, n.form, n.stats, n.table, n.empty);
  root.dataset.historyMounted = 'true';
  pageHeader?.mount?.(root, {
    actions: [n.actions], status: [n.status], notices: [n.syncNotice], content: [n.safety, n.form, n.stats, n.table, n.empty],
  });

  // The view's state, shared by its parts.
  const v = {
    remembered: null, connection: null, rows: [], sync: { available: false, failed: false }, loaded: false, failedFirst: false,
    reloadFailed: false, loading: false, silentLoad: false, sequence: 0, timer: null, frame: null, stopped: false,
    focusRequest: null, focusMissing: false,
  };
  const drawn = new Map();
  const render = () => renderHistory(v, n, drawn);

  function contextNow() {
    const actor = bridge && isObject(bridge.actor) ? bridge.actor : null;
    const identity = bridge && isObject(bridge.identity) ? bridge.identity : null;
    const practice = practiceContextFor(bridge);
    const locked = practice.changing === true || doc.body.classList.contains('auth-checking');
    const c = v.connection;
    const stamp = JSON.stringify([actor?.userId, actor?.username, actor?.groupId, identity?.licenseId, identity?.epoch,
      c?.id, c?.address, c?.licenseId, c?.authenticationEpoch, locked]);
    return { stamp, actor, locked };
  }

  const canLoad = (context) => bridge?.native === true && !!context.actor && filled(context.actor.userId)
    && filled(context.actor.groupId) && !context.locked;
  const visibleAndActive = () => !v.stopped && doc.visibilityState === 'visible' && root.classList.contains('active-view');

  function clearView() {
    v.sequence += 1;
    loads.stopTimer();
    Object.assign(v, { loading: false, rows: [], sync: { available: false, failed: false }, loaded: false, failedFirst: false,
      reloadFailed: false, focusRequest: null, focusMissing: false });
    resetFilters(n);
    render();
    setText(n.status, TEXT.cleared);
  }

  /** Clears the view when the context moved; answers the current context. */
  function guard() {
    const context = contextNow();
    if (context.stamp !== v.remembered) {
      v.remembered = context.stamp;
      clearView();
    }
    return context;
  }

  function focusRow(id) {
    const entry = [...drawn.values()].find((item) => item.details.dataset.id === id);
    if (!entry) {
      v.focusMissing = true;
      render();
      return;
    }
    entry.details.open = true;
    entry.details.querySelector('summary')?.focus();
  }

  const loads = historyLoads({
    bridge, win, v, refreshMs: settings.refreshMs, guard, canLoad, visibleAndActive, render, focusRow,
  });
  const { stop } = wireHistory({ root, doc, win, bridge, v, n, guard, canLoad, visibleAndActive, render, focusRow, loads, clearView });

  guard();
  Promise.resolve(bridge?.ready).then((value) => {
    if (v.stopped) return;
    v.connection = isObject(value) ? value : null;
    loads.load();
  }, () => {});

  return {
    load: loads.load,
    stop,
    get rows() { return v.rows.slice(); },
  };
}

// The view's listeners: filters, reload, the page events, the navigation
// button, visibility and the connection; the context guard on every frame
// while the view is shown. Answers {stop}, which ends them all and clears
// the view.
function wireHistory({ root, doc, win, bridge, v, n, guard, canLoad, render, focusRow, visibleAndActive, loads, clearView }) {
  function onFocusRequest(event) {
    const id = event?.detail;
    if (typeof id !== 'string' || id === '') return;
    const context = guard();
    if (!canLoad(context) || !root.classList.contains('active-view')) return;
    resetFilters(n);
    v.focusMissing = false;
    if (v.loading) {
      v.focusRequest = id;
      return;
    }
    render();
    focusRow(id);
  }

  function onFilter() {
    guard();
    v.focusMissing = false;
    render();
  }

  // The context guard runs on every frame only while the history is shown:
  // a hidden view draws nothing, so it idles without frames and is checked
  // again the moment it shows (or on the next action).
  function tick() {
    v.frame = null;
    if (v.stopped) return;
    guard();
    loads.schedule();
    if (visibleAndActive()) v.frame = win.requestAnimationFrame(tick);
  }

  function wake() {
    if (!v.stopped && v.frame === null) v.frame = win.requestAnimationFrame(tick);
  }

  const listeners = [];
  const listen = (target, type, handler) => {
    target.addEventListener(type, handler);
    listeners.push(() => target.removeEventListener(type, handler));
  };
  // Text and dates apply while they are typed or picked: a date field
  // reports a complete date as `input`, its `change` may wait for the blur.
  for (const control of [n.search, n.from, n.to]) listen(control, 'input', onFilter);
  for (const control of [n.channel, n.delivery]) listen(control, 'change', onFilter);
  listen(n.form, 'submit', (event) => event.preventDefault());
  listen(n.reset, 'click', () => {
    resetFilters(n);
    onFilter();
    n.search.focus();
  });
  listen(n.reload, 'click', () => loads.load());
  listen(win, 'kelvo-history-changed', () => loads.load());
  listen(win, 'kelvo-history-focus', onFocusRequest);
  for (const button of doc.querySelectorAll('[data-view="history"]')) listen(button, 'click', () => loads.load());
  listen(doc, 'visibilitychange', () => {
    loads.schedule();
    wake();
  });
  listen(win, 'kelvo:practice-context', wake);
  const shown = typeof win.MutationObserver === 'function' ? new win.MutationObserver(wake) : null;
  shown?.observe(root, { attributes: true, attributeFilter: ['class', 'hidden'] });
  listen(win, 'pagehide', () => stop());
  const unsubscribe = typeof bridge?.onConnection === 'function' ? bridge.onConnection((value) => {
    v.connection = isObject(value) ? value : null;
    guard();
    wake();
  }) : null;

  function stop() {
    if (v.stopped) return;
    v.stopped = true;
    if (v.frame !== null) win.cancelAnimationFrame(v.frame);
    v.frame = null;
    shown?.disconnect();
    for (const off of listeners.splice(0)) off();
    if (typeof unsubscribe === 'function') unsubscribe();
    clearView();
  }

  wake();
  return { stop };
}

const host = globalThis.document?.getElementById('history-view');
if (host && host.dataset.historyMounted !== 'true') mountHistory(host);
