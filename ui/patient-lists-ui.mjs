/*
 * The Patients view (#patients-view, "Patientenlisten"): two tabs. The
 * contact list shows patients of the user's personal Zanto scope whose
 * mobile number, e-mail address or notification consent is missing; it only
 * shows, the practice completes the data in Zanto. The combined search
 * (combined-results-ui.mjs) executes a saved Zanto search and hands chosen
 * patients to the patient-selection message dialog.
 *
 * Nothing loads on its own: the list loads on "Liste anzeigen", the saved
 * searches on the first opening of their tab (so the guided tour, which only
 * shows the view, loads nothing). Every load captures the connection and
 * drops answers of an older load or another connection. Connector strings
 * reach the DOM only through textContent.
 */
import { errorText } from './consent-ui.mjs';
import { clockText, el, mountCombinedResults } from './combined-results-ui.mjs';
import { patientSelectionMessageDialog } from './patient-selection-message-ui.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { compactListTable, growNearEnd } from './recall-send-feedback.mjs';

export const PATIENT_LIST_PATH = '/v1/zanto/patient-lists';

export const FILTERS = Object.freeze([['missing_mobile', 'Keine Handynummer', 'missingMobile'],
  ['missing_email', 'Keine gültige E-Mail', 'missingEmail'], ['missing_consent', 'Keine Freigabe', 'missingConsent'],
  ['any_missing', 'Alle Lücken', null]]);
export const UNITS = Object.freeze([['quarters', 'Quartale inkl. aktuellem', 40], ['years', 'Jahre rückblickend', 10]]);
const SEARCH_MAX = 100;

export const TEXT = Object.freeze({
  initial: 'Filter wählen und „Liste anzeigen“ anklicken.',
  loading: 'Patienten werden in Zanto gesucht …',
  invalidated: 'Filter geändert. Mit „Liste anzeigen“ neu suchen.',
  connection: 'Verbindung geändert. Bitte die Liste im aktuellen Kontext neu laden.',
  help: 'Die Liste berücksichtigt Behandlungsfälle im persönlichen Zanto-Sichtbereich. Änderungen an Kontaktdaten und Freigaben bitte in Zanto vornehmen.',
  consentHelp: ' „Keine Freigabe“ zeigt fehlende oder nicht erteilte Zustimmungen in Zanto. Eine gesonderte E-Mail-Einwilligung ist damit nicht bestätigt. Eine gültige E-Mail-Schreibweise bestätigt keine Zustellbarkeit. Mehrere Mobilnummern gelten nicht als fehlend.',
  caption: 'Patienten mit fehlenden Kontaktdaten oder Freigaben',
  empty: 'Keine passenden Patienten',
  emptyHelp: 'Für diese Filter wurden keine Treffer gefunden. Zeitraum oder Suchbegriff anpassen.',
});

const SCOPE_TEXT = 'Der persönliche Zanto-Sichtbereich konnte nicht bestätigt werden. Bitte erneut anmelden.';
const SERVER_TEXT = 'Die persönliche Kontaktliste ist auf diesem Velquaris Server nicht verfügbar. Bitte Serverversion und Verbindung prüfen.';
const LOAD_ERRORS = Object.freeze({
  patient_list_too_large: 'Zu viele Patienten. Bitte den Zeitraum eingrenzen.',
  patient_list_input_invalid: 'Filter und Zeitraum prüfen.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  patient_list_scope_invalid: SCOPE_TEXT,
  'KV-Zuordnung nicht verfügbar. Bitte erneut anmelden.': SCOPE_TEXT,
  practice_site_required: SERVER_TEXT,
  practice_site_scope_invalid: SERVER_TEXT,
  patient_list_site_scope_unverified: SERVER_TEXT,
  multi_practice_feature_unavailable: SERVER_TEXT,
});
const LOAD_FALLBACK = 'Patientenliste konnte nicht geladen werden. Bitte die Verbindung und den Zeitraum prüfen.';

// A status line is a notice (shown among the page's notices) when it says one of these.
const NOTICE = /nicht geladen|fehlgeschlagen|zuerst anmelden|bitte\b.*\banmelden|geändert|nicht verfügbar|benötigt|gesperrt|nicht eindeutig|nicht bestätigt|betriebsstätte auswählen/i;
export const statusIsNotice = (text) => NOTICE.test(String(text ?? ''));

// ------------------------------------------------------------ pure helpers

/** German text of a contact list failure; the German texts themselves pass unchanged. */
export function patientListError(error) {
  const text = errorText(error);
  if (Object.hasOwn(LOAD_ERRORS, text)) return LOAD_ERRORS[text];
  if (Object.values(LOAD_ERRORS).includes(text)) return text;
  return LOAD_FALLBACK;
}

/** The highest period count for a unit. */
export const unitMax = (unit) => (unit === 'years' ? 10 : 40);

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const count = (v) => Number.isSafeInteger(v) && v >= 0;
const optionalText = (v) => v === undefined || v === null || typeof v === 'string';
const ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;

/** Checks a contact list reply; throws "multi_practice_feature_unavailable" or "invalid". */
export function checkPatientListReply(reply) {
  if (!isRecord(reply)) throw new Error('invalid');
  if (!isRecord(reply.scope) || reply.scope.kind !== 'zanto-user') throw new Error('multi_practice_feature_unavailable');
  const ok = Array.isArray(reply.items) && count(reply.total) && Number.isSafeInteger(reply.pageSize) && reply.pageSize > 0
    && reply.items.length <= reply.pageSize && typeof reply.hasMore === 'boolean'
    && isRecord(reply.counts) && ['missingMobile', 'missingEmail', 'missingConsent'].every((k) => count(reply.counts[k]))
    && isRecord(reply.period) && typeof reply.period.fromDate === 'string' && typeof reply.period.toDate === 'string'
    && ['scopeNote', 'periodNote'].every((k) => optionalText(reply[k]))
    && reply.items.every((item) => isRecord(item)
      && (typeof item.number === 'string' || Number.isSafeInteger(item.number))
      && ['firstName', 'lastName', 'mobileState', 'mobile', 'emailState', 'email', 'lastCaseStart'].every((k) => optionalText(item[k]))
      && [item.mobileCount, item.emailCount].every((n) => n === undefined || n === null || count(n))
      && (item.consent === undefined || item.consent === null || typeof item.consent === 'string' || typeof item.consent === 'boolean'));
  if (!ok) throw new Error('invalid');
  return reply;
}

/** "DD.MM.YYYY" of an ISO date, or "—". */
export function dateText(value) {
  const m = typeof value === 'string' && ISO_DATE.test(value.slice(0, 10)) ? value.slice(0, 10).split('-') : null;
  return m ? `${m[2]}.${m[1]}.${m[0]}` : '—';
}
const textOf = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

// ------------------------------------------------------------------ view

const chip = (doc, text, tone = 'neutral') => {
  const node = el(doc, 'span', 'ui-status', text);
  node.dataset.tone = tone;
  return node;
};

/**
 * The page intro, the two tabs with their panels and the contact list's
 * filters, status, table, footer and notes; nothing wired.
 */
function buildPatientListsView(doc) {
  const button = (text, className = 'ghost-button') => {
    const node = el(doc, 'button', className, text);
    node.type = 'button';
    return node;
  };
  const intro = el(doc, 'div', 'page-intro');
  intro.append(el(doc, 'p', 'eyebrow', 'Kontaktdaten im Blick'), el(doc, 'h1', '', 'Patientenlisten'),
    el(doc, 'p', 'intro-copy', 'Fehlende Kontaktdaten und Freigaben finden, gespeicherte Zanto-Suchen ausführen.'));
  const tablist = el(doc, 'div', 'patient-list-tabs');
  tablist.setAttribute('role', 'tablist');
  tablist.setAttribute('aria-label', 'Patientenlisten');
  const tab = (id, label) => {
    const node = button(label, 'patient-list-tab');
    node.id = `${id}-tab`;
    node.setAttribute('role', 'tab');
    node.setAttribute('aria-controls', id);
    const panel = el(doc, 'div', 'patient-list-panel');
    panel.id = id;
    panel.setAttribute('role', 'tabpanel');
    panel.setAttribute('aria-labelledby', node.id);
    tablist.append(node);
    return [node, panel];
  };
  const [contactsTab, contactsPanel] = tab('patient-contacts-panel', 'Kontaktdaten & Freigaben');
  const [combinedTab, combinedPanel] = tab('patient-combined-panel', 'Kombinierte Suche');
  const tabs = [contactsTab, combinedTab];

  // contact list: filters
  const form = el(doc, 'form', 'patient-list-filters');
  form.setAttribute('role', 'search');
  form.setAttribute('aria-label', 'Patientenliste filtern');
  form.noValidate = true;
  const types = el(doc, 'div', 'patient-list-types');
  types.setAttribute('role', 'group');
  types.setAttribute('aria-label', 'Fehlende Angaben');
  const typeButtons = new Map(FILTERS.map(([value, label]) => {
    const node = button(label, 'patient-list-type');
    node.dataset.filter = value;
    node.setAttribute('aria-pressed', String(value === 'any_missing'));
    types.append(node);
    return [value, node];
  }));
  const period = el(doc, 'div', 'patient-list-period');
  const field = (label, control) => {
    const wrap = el(doc, 'label', 'ui-field');
    wrap.append(el(doc, 'span', '', label), control);
    period.append(wrap);
    return control;
  };
  const amount = field('Letzte', el(doc, 'input'));
  Object.assign(amount, { type: 'number', min: '1', max: '40', step: '1', value: '4', inputMode: 'numeric' });
  const unit = field('Zeitraum', el(doc, 'select'));
  for (const [value, label] of UNITS) {
    const option = el(doc, 'option', '', label);
    option.value = value;
    unit.append(option);
  }
  const search = field('Patient suchen (optional)', el(doc, 'input'));
  Object.assign(search, { type: 'search', maxLength: SEARCH_MAX, placeholder: 'Name oder Patientennummer', autocomplete: 'off' });
  search.parentElement.classList.add('patient-list-search');
  const submit = el(doc, 'button', 'primary-button', 'Liste anzeigen');
  submit.type = 'submit';
  form.append(types, period, submit);
  const help = el(doc, 'p', 'patient-list-help', TEXT.help);
  const status = el(doc, 'p', 'patient-list-status', TEXT.initial);
  status.setAttribute('role', 'status');
  status.dataset.tone = 'info';

  // contact list: table, empty state, footer, notes
  const listTable = compactListTable({
    className: 'patient-list-table', caption: TEXT.caption,
    columns: ['Patient', 'Mobilnummer', 'E-Mail', 'Benachrichtigung', 'Letzter Fallbeginn'],
    empty: { className: 'patient-list-empty', title: TEXT.empty, help: TEXT.emptyHelp },
  });
  const { region, empty } = listTable;
  const footer = el(doc, 'div', 'patient-list-footer');
  const range = el(doc, 'span', 'patient-list-range');
  const back = button('Zurück');
  const next = button('Weiter');
  footer.append(range, back, next);
  footer.hidden = true;
  const notes = el(doc, 'p', 'patient-list-help patient-list-notes');
  notes.hidden = true;
  contactsPanel.append(form, help, status, region, empty, footer, notes);

  return { intro, tablist, contactsTab, contactsPanel, combinedTab, combinedPanel, tabs, form, types, typeButtons, amount, unit, search,
    submit, status, listTable, footer, range, back, next, notes };
}

const DEFAULTS = Object.freeze({ dialog: patientSelectionMessageDialog });

function signedIn(bridge) {
  return typeof bridge?.actor?.groupId === 'string' && bridge.actor.groupId !== '';
}

/**
 * Who is signed in where, at which site, under which readiness promise: a
 * load's answer counts only under the stamp it started with.
 */
function connectionStamp(bridge) {
  const a = bridge?.actor ?? null;
  const s = bridge?.siteSettings ?? null;
  let text;
  try {
    text = JSON.stringify([bridge?.identity?.licenseId ?? a?.licenseId ?? null, a?.groupId ?? null, a?.userId ?? null,
      a?.siteId ?? null, a?.siteBsnr ?? null, s?.id ?? null, s?.bsnr ?? null, bridge?.identity ?? null]);
  } catch {
    text = String(Math.random());
  }
  return { actor: a, site: s, ready: bridge?.ready ?? null, text };
}
const sameStamp = (x, y) => x.actor === y.actor && x.site === y.site && x.ready === y.ready && x.text === y.text;

/** Whether the view is on screen: the active view, in no hidden element, in a shown window. */
function viewVisible(root, doc) {
  if (!root.classList.contains('active-view') || doc.visibilityState === 'hidden') return false;
  for (let node = root; node; node = node.parentElement) if (node.hidden) return false;
  return true;
}

/** A contact list row: patient, mobile number, e-mail address, consent and last case start. */
function contactRow(doc, item) {
  const row = el(doc, 'tr', 'ui-data-row');
  const patient = el(doc, 'td');
  patient.append(el(doc, 'strong', '', `${textOf(item.lastName)}, ${textOf(item.firstName)}`),
    el(doc, 'small', '', `Pat. #${textOf(item.number)}`));
  const mobile = el(doc, 'td');
  if (item.mobileState === 'missing') mobile.append(chip(doc, 'Fehlt'));
  else if (item.mobileState === 'ambiguous') mobile.append(`${textOf(item.mobileCount)} Mobilnummern`);
  else mobile.append(textOf(item.mobile));
  const mail = el(doc, 'td');
  if (item.emailState === 'available') {
    const more = Number.isSafeInteger(item.emailCount) && item.emailCount > 1 ? ` (+${item.emailCount - 1})` : '';
    mail.append(`${textOf(item.email)}${more}`);
  } else if (item.emailState === 'invalid') {
    mail.append('Ungültiges Format');
  } else {
    mail.append(chip(doc, 'Fehlt'));
  }
  const consent = el(doc, 'td');
  consent.append(item.consent === 'allowed' ? chip(doc, 'Freigegeben', 'ready')
    : item.consent === 'not_allowed' ? chip(doc, 'Nicht freigegeben', 'error') : chip(doc, 'Nicht hinterlegt', 'warning'));
  row.append(patient, mobile, mail, consent, el(doc, 'td', '', dateText(item.lastCaseStart)));
  return row;
}

// Rows drawn per step of a long page: a screen and a half of them.
const CONTACT_STEP = 40;

/** Draws the next step of the shown page's rows; answers whether there were any. */
function moreContacts(doc, view) {
  const pending = view.pending;
  if (!pending || pending.drawn >= pending.items.length) return false;
  const end = Math.min(pending.items.length, pending.drawn + CONTACT_STEP);
  const fragment = doc.createDocumentFragment();
  for (let i = pending.drawn; i < end; i += 1) fragment.append(contactRow(doc, pending.items[i]));
  pending.drawn = end;
  view.listTable.append(fragment);
  return true;
}

/**
 * Shows a checked reply as page `page`: rows, the range in the footer, counts on the filter buttons, the notes.
 * A page may hold thousands of patients: its first rows are drawn now, the
 * rest as the user scrolls or moves with the keyboard towards the end.
 */
function showContacts(doc, view, answer, page) {
  const { listTable, footer, range, typeButtons, notes } = view;
  const fragment = doc.createDocumentFragment();
  const now = Math.min(answer.items.length, CONTACT_STEP);
  for (let i = 0; i < now; i += 1) fragment.append(contactRow(doc, answer.items[i]));
  view.pending = { items: answer.items, drawn: now };
  listTable.show(fragment);
  const n = answer.items.length;
  footer.hidden = false;
  const first = n ? page * answer.pageSize + 1 : 0;
  const last = n ? page * answer.pageSize + n : 0;
  range.textContent = `${quantityLabel(answer.total, 'Patient', 'Patienten')} · ${first}–${last}`;
  for (const [value, label, key] of FILTERS) {
    typeButtons.get(value).textContent = key ? `${label} · ${answer.counts[key]}` : label;
  }
  notes.hidden = false;
  notes.textContent = `${textOf(answer.scopeNote)} ${textOf(answer.periodNote)}${TEXT.consentHelp}`;
  view.growth?.check();
}

/**
 * The two tabs. A contact load or an open message dialog holds the tab; a
 * combined run does not: leaving its tab aborts it.
 */
function patientTabs({ state, view, combinedLocked, checkActive }) {
  const { tabs, contactsTab, combinedTab, contactsPanel, combinedPanel } = view;
  function syncTabs() {
    const frozen = state.loading || combinedLocked();
    for (const t of tabs) {
      const on = (t === contactsTab) === (state.selected === 'contacts');
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      t.disabled = frozen && !on;
    }
    contactsPanel.hidden = state.selected !== 'contacts';
    combinedPanel.hidden = state.selected !== 'combined';
  }

  function select(which, focus = false) {
    if (which !== state.selected) {
      if (state.loading || combinedLocked()) return;
      state.selected = which;
    }
    syncTabs();
    if (focus) (which === 'contacts' ? contactsTab : combinedTab).focus();
    checkActive();
  }

  return { syncTabs, select };
}

/**
 * The contact list: `load` asks the connector for a page under the current
 * filters; `invalidate` drops the shown list (and any load under way).
 */
function contactList({ doc, state, view, connection, syncTabs }) {
  const { amount, unit, search, submit, status, listTable, footer, back, next, notes, typeButtons } = view;
  function setStatus(text, tone = 'info') {
    status.textContent = text;
    status.dataset.tone = tone;
  }

  function clearList() {
    state.reply = null;
    view.pending = null;
    listTable.clear();
    footer.hidden = true;
    notes.hidden = true;
    for (const [value, label] of FILTERS) typeButtons.get(value).textContent = label;
  }

  function invalidate(text = TEXT.invalidated, tone = 'info') {
    state.loadEpoch += 1;
    if (state.loading) {
      state.loading = false;
      syncTabs();
    }
    state.page = 0;
    clearList();
    setStatus(text, tone);
    updateButtons();
  }

  function updateButtons() {
    const { loading, reply } = state;
    submit.disabled = loading;
    back.disabled = loading || !reply || state.page === 0;
    next.disabled = loading || !reply || reply.hasMore !== true;
  }

  async function load(target = 0) {
    if (state.loading || !connection.usable()) return;
    const n = Number(amount.value);
    if (!Number.isInteger(n) || n < 1 || n > unitMax(unit.value)) {
      setStatus(LOAD_ERRORS.patient_list_input_invalid, 'error');
      return;
    }
    const body = { filter: state.filterValue, unit: unit.value, count: n, search: search.value.trim().slice(0, SEARCH_MAX), page: target };
    state.loadEpoch += 1;
    const epoch = state.loadEpoch;
    const captured = connection.stamp();
    const moved = () => epoch !== state.loadEpoch || !sameStamp(captured, connection.stamp());
    state.loading = true;
    syncTabs();
    updateButtons();
    setStatus(TEXT.loading);
    try {
      await connection.ready();
      if (moved()) return;
      if (!connection.signedIn()) throw new Error('zanto_session_required');
      const answer = checkPatientListReply(await connection.request(PATIENT_LIST_PATH, body));
      if (moved()) return;
      state.page = target;
      state.reply = answer;
      showContacts(doc, view, answer, target);
      setStatus(`${dateText(answer.period.fromDate)} bis ${dateText(answer.period.toDate)} · ${answer.total} Treffer · Stand ${clockText(answer.generatedAt)}`);
    } catch (error) {
      if (moved()) return;
      setStatus(patientListError(error), 'error');
    } finally {
      if (epoch === state.loadEpoch) {
        state.loading = false;
        syncTabs();
        updateButtons();
      }
    }
  }

  return { invalidate, updateButtons, load };
}

/** The filter form: a changed filter drops the shown list; submit and the paging buttons load. */
function wireFilters({ state, view, invalidate, load }) {
  const { types, typeButtons, unit, amount, search, form, back, next } = view;
  types.addEventListener('click', (event) => {
    const node = event.target.closest?.('.patient-list-type');
    if (!node || node.dataset.filter === state.filterValue) return;
    state.filterValue = node.dataset.filter;
    for (const [value, b] of typeButtons) b.setAttribute('aria-pressed', String(value === state.filterValue));
    invalidate();
  });
  unit.addEventListener('change', () => {
    const max = unitMax(unit.value);
    amount.max = String(max);
    if (Number(amount.value) > max) amount.value = String(max);
    invalidate();
  });
  amount.addEventListener('input', () => invalidate());
  search.addEventListener('input', () => invalidate());
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    load(0);
  });
  back.addEventListener('click', () => { if (state.reply && state.page > 0) load(state.page - 1); });
  next.addEventListener('click', () => { if (state.reply?.hasMore === true) load(state.page + 1); });
}

/** Tabs by click, and by Home, End and the arrow keys (two tabs: either arrow goes to the other). */
function wireTabs({ state, view, select }) {
  const { tablist, contactsTab } = view;
  tablist.addEventListener('click', (event) => {
    const t = event.target.closest?.('[role="tab"]');
    if (t) select(t === contactsTab ? 'contacts' : 'combined');
  });
  tablist.addEventListener('keydown', (event) => {
    const moves = { Home: 'contacts', End: 'combined', ArrowLeft: null, ArrowRight: null };
    if (!(event.key in moves)) return;
    event.preventDefault();
    select(moves[event.key] ?? (state.selected === 'contacts' ? 'combined' : 'contacts'), true);
  });
}

/**
 * A changed connection drops the contact list and resets the combined tab;
 * a new readiness promise settling counts as a change too.
 */
function watchConnection({ state, connection, onConnection, invalidate, resetCombined, syncTabs }) {
  function connectionChanged() {
    const now = connection.stamp();
    if (sameStamp(now, state.stamp)) return;
    state.stamp = now;
    invalidate(state.wasSignedIn ? TEXT.connection : TEXT.initial, state.wasSignedIn ? 'warning' : 'info');
    // The combined tab always says that the connection changed: its saved
    // searches belong to the connection they were loaded under.
    resetCombined();
    state.wasSignedIn = connection.signedIn();
    syncTabs();
    watchReady();
  }
  let watched = null; // the readiness promise already waited on
  function watchReady() {
    const ready = connection.ready();
    if (ready === watched || !ready || typeof ready.then !== 'function') return;
    watched = ready;
    ready.then(connectionChanged, connectionChanged);
  }
  onConnection?.(connectionChanged);
  watchReady();
}

export function mountPatientLists(root, options = {}) {
  if (!root || typeof root.replaceChildren !== 'function') throw new Error('patients_root_missing');
  const settings = { ...DEFAULTS, ...options };
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const bridge = settings.bridge ?? win.KELVO ?? null;

  const view = buildPatientListsView(doc);
  const { tablist, contactsPanel, combinedPanel, status } = view;
  root.replaceChildren(view.intro, tablist, contactsPanel, combinedPanel);
  root.dataset.patientsMounted = 'true';

  const state = {
    loadEpoch: 0,
    loading: false,
    reply: null,                 // the shown page's checked reply
    page: 0,
    selected: 'contacts',        // the open tab: 'contacts' | 'combined'
    filterValue: 'any_missing',
    stamp: connectionStamp(bridge),
    wasSignedIn: signedIn(bridge),
  };
  // Read afresh at each use: the shell swaps sign-in, site and readiness under the view.
  const connection = {
    usable: () => !!bridge && bridge.native !== false && bridge.siteSettingsChanging !== true,
    ready: () => bridge?.ready,
    signedIn: () => signedIn(bridge),
    stamp: () => connectionStamp(bridge),
    request: (path, body) => bridge.request(path, body),
  };

  const combined = mountCombinedResults(bridge, combinedPanel, settings.dialog, () => tabs.syncTabs());
  const combinedStatus = combinedPanel.querySelector('.combined-search-status');
  (settings.pageHeader ?? win.KELVOPageHeader)?.mount?.(root, {
    tabs: tablist,
    status: [{ element: status, panel: contactsPanel }, { element: combinedStatus, panel: combinedPanel }],
    statusIsNotice: (node) => statusIsNotice(node.textContent),
    content: [contactsPanel, combinedPanel],
  });

  // The combined tab runs only while it is open and on screen.
  const checkActive = () => combined.setActive(state.selected === 'combined' && viewVisible(root, doc));
  const tabs = patientTabs({ state, view, combinedLocked: () => combined.locked, checkActive });
  const contacts = contactList({ doc, state, view, connection, syncTabs: tabs.syncTabs });
  view.growth = growNearEnd(win, {
    end: view.footer, within: view.listTable.region, list: () => view.listTable.table.tBodies[0], more: () => moreContacts(doc, view),
  });

  wireFilters({ state, view, invalidate: contacts.invalidate, load: contacts.load });
  wireTabs({ state, view, select: tabs.select });
  const observer = new win.MutationObserver(checkActive);
  observer.observe(root, { attributes: true, attributeFilter: ['class', 'hidden'] });
  doc.addEventListener('visibilitychange', checkActive);
  watchConnection({ state, connection, invalidate: contacts.invalidate, resetCombined: () => combined.reset(), syncTabs: tabs.syncTabs,
    onConnection: typeof bridge?.onConnection === 'function' ? (changed) => bridge.onConnection(changed) : null });

  tabs.syncTabs();
  contacts.updateButtons();
  checkActive();
  return {
    load: contacts.load,
    select: tabs.select,
    get page() { return state.page; },
    get combined() { return combined; },
  };
}

const host = globalThis.document?.getElementById('patients-view');
if (host && host.dataset.patientsMounted !== 'true') mountPatientLists(host);
