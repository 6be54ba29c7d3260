// The settings tab "Datenschutz & AVV": the central status of the
// data-processing agreement, the personal version prepared from a site's
// data and shown in the one sandboxed preview frame, its explicit
// acceptance, the practice access by e-mail code, and the archive of
// accepted versions with their PDF download through the native check.
//
// Every request carries the binding it started in (page epoch, actor and
// capabilities, connection, bound site) and drops its answer when any of
// them moved. An acceptance whose answer was lost stays "unknown" and is
// never sent again: the next status load settles it through the archive.
import {
  avvSites, checkAccepted, checkDownload, checkPrepared, siteAddress, siteHasAccepted, siteOptionLabel, validArchiveItem,
} from './avv-core.mjs';
import { practiceDateTimeFormat } from './appointment-time.mjs';
import { showPreviewFrame } from './email-core.mjs';
import { practiceCapability, practiceCapabilityReason, practiceContextFor } from './practice-context.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

export const AVV_PREVIEW_POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; form-action 'none'; "
  + "base-uri 'none'; frame-src 'none'; connect-src 'none'";

export const avvSettingsDefaults = Object.freeze({ api: undefined, host: undefined, dialog: undefined, timeoutMs: 30000 });

const T = Object.freeze({
  versionLoading: 'Aktuelle Vertragsfassung wird geladen …',
  versionUnavailable: 'Aktuelle Vertragsfassung nicht verfügbar.',
  notLoaded: 'Praxisdaten noch nicht geladen.',
  loading: 'Zentralen AVV-Status laden …',
  statusFailed: 'AVV-Status nicht verfügbar. Bitte den Status erneut prüfen. Falls das Problem bleibt, wenden Sie sich an Ihren Administrator.',
  loginNeeded: 'Praxiszugang für den AVV erforderlich.',
  acceptedSandbox: 'Aktuelle Fassung als nicht bindende Testannahme zentral bestätigt.',
  accepted: 'Aktuelle Fassung zentral bestätigt.',
  stillUnknown: 'Noch keine bestätigte Annahme für diese Dokument-ID gefunden. Prüfen Sie den Status später erneut.',
  loaded: 'Zentraler AVV-Status geladen.',
  changed: 'Praxis-/Anmeldekontext geändert. Zentralen Status neu laden.',
  noPractice: 'Praxisdaten nicht verfügbar. Bitte Verbindung und Anmeldung prüfen.',
  checkSite: 'Vertragsangaben für die gewählte Betriebsstätte prüfen.',
  edited: 'Angaben geändert. Für diese Angaben bitte eine neue AVV-Fassung anzeigen.',
  required: 'Bitte alle Pflichtangaben ausfüllen.',
  invalid: 'Bitte die markierten Angaben prüfen: E-Mail-Adresse vollständig (name@beispiel.de) und Höchstlängen einhalten.',
  preparing: 'Vertragsfassung zentral vorbereiten …',
  prepared: 'Vertragsfassung zentral gespeichert. Lesen Sie das vollständige Dokument vor der Annahme.',
  prepareFailed: 'Vertragsfassung nicht bestätigt. Prüfen Sie Betriebsstätte, Pflichtangaben und Server. Eine vorhandene Fassung bleibt unverändert.',
  accepting: 'Annahme zentral speichern …',
  acceptDone: 'AVV-Annahme zentral bestätigt.',
  acceptDoneSandbox: 'Nicht bindende Testannahme zentral bestätigt.',
  acceptRejected: 'Diese Fassung konnte nicht angenommen werden. Bitte den Status prüfen und eine aktuelle AVV-Fassung erneut anzeigen.',
  acceptLogin: 'Praxiszugang abgelaufen. Bitte den Praxiszugang bestätigen und den Status erneut prüfen.',
  acceptUnknown: 'Annahme nicht bestätigt. Bitte „Status prüfen“ verwenden. Die Annahme wird nicht automatisch wiederholt.',
  codeRequested: 'Code angefordert. Bitte in der hinterlegten Praxis-Mailbox nachsehen und den Code eingeben.',
  codeFailed: 'Codeanforderung nicht bestätigt. Prüfen Sie die Praxis-Mailbox. Es erfolgt keine automatische erneute Anforderung.',
  accessFailed: 'Praxiszugang nicht bestätigt. Code und Gültigkeit prüfen.',
  downloading: 'PDF laden und Integrität prüfen …',
  archiveExpired: 'Praxiszugang zum AVV-Archiv abgelaufen.',
  choosing: 'Speicherort für die PDF auswählen …',
  saveCancelled: 'Speichern abgebrochen.',
  saved: 'PDF erfolgreich gespeichert.',
  exists: 'Die Datei existiert bereits und wurde nicht verändert. Bitte erneut herunterladen und einen anderen Dateinamen wählen.',
  saveFailed: 'PDF konnte nicht gespeichert werden. Bitte Speicherort und Schreibrechte prüfen und erneut herunterladen.',
  checkFailed: 'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.',
  accessProduction: 'Hier fehlt ein gültiger gespeicherter Praxiszugang oder er ist abgelaufen. Mit einem neuen Code können Sie ihn wiederherstellen. Die Anforderung sendet eine echte E-Mail an die hinterlegte Praxisadresse.',
  accessSandbox: 'Hier fehlt ein gültiger gespeicherter Sandbox-Praxiszugang oder er ist abgelaufen. Fordern Sie nur zur Wiederherstellung einen neuen Code an.',
  lockedReason: 'Die AVV-Annahme ist für diese Betriebsstätte in den Einstellungen gesperrt. Wenden Sie sich für die Annahme an die Praxisverwaltung.',
  noPermission: 'Die Berechtigung zur Vertragsannahme konnte nicht bestätigt werden.',
});
const ACCEPT_REJECTED = new Set(['avv_document_expired', 'avv_version_changed', 'avv_actor_changed', 'avv_document_missing',
  'avv_scope_invalid', 'avv_integrity_failed']);
const PDF_CHECK_CODES = new Set(['avv_pdf_invalid', 'avv_pdf_too_large', 'avv_pdf_hash_mismatch']);
const FIELDS = Object.freeze([
  ['legalName', 'Vollständige Firmierung / Name des Vertragspartners', 'text', 200, true],
  ['legalAddress', 'Vertragsanschrift (aus der Betriebsstätte, bei Bedarf berichtigen)', 'text', 200, true],
  ['representative', 'Vertretungsberechtigte Person', 'text', 200, true],
  ['email', 'E-Mail für Vertragsfragen', 'email', 254, true],
  ['phone', 'Telefon (optional)', 'tel', 80, false],
]);

const AVV_EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
/** The keys of the fields whose trimmed value is too long or, for the e-mail, not an address. */
export function fieldProblems(details) {
  return FIELDS.filter(([key, , type, max]) => {
    const value = String(details[key] ?? '');
    return value.length > max || (type === 'email' && value !== '' && !AVV_EMAIL.test(value));
  }).map(([key]) => key);
}

const codeOf = (error) => (typeof error === 'string' ? error : String(error?.message ?? error ?? ''));
const mounted = new WeakMap();

// When an acceptance was archived, on the practice's wall clock whatever zone
// the workstation runs in.
const acceptedFormat = practiceDateTimeFormat({ year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
const acceptedTime = (value) => {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? 'Zeitpunkt unbekannt' : acceptedFormat.format(date);
};

// One archived acceptance: partner, kind, time and version, the site and
// representative, the technical evidence and its download.
function archiveRow(item, site, { busy, download }) {
  const kind = item.sandbox ? 'Nicht bindende Testannahme bestätigt' : 'Annahme bestätigt';
  const version = item.version ? `Fassung ${item.version}` : 'Archivfassung';
  // A site without a name or BSNR still reads as words, never "undefined".
  const where = [site ? [site.name || 'Betriebsstätte', site.bsnr ? `BSNR ${site.bsnr}` : ''].filter(Boolean).join(' · ') : '',
    item.representative ?? ''].filter(Boolean).join(' · ');
  const button = el('button', { type: 'button', class: 'ghost-button avv-download', text: 'PDF herunterladen' });
  button.disabled = busy;
  button.addEventListener('click', download);
  return el('li', { class: 'avv-archive-row' },
    el('strong', { text: item.legalName || 'Vertragspartner' }),
    el('span', { text: `${kind} · ${acceptedTime(item.acceptedAt)} · ${version}` }),
    el('span', { text: where }),
    el('details', {}, el('summary', { text: 'Technische Nachweise' }), el('span', { text: `Dokument-ID ${item.id} · SHA-256 ${item.sha256}` })),
    button);
}

const connectionKey = (c) => (c ? JSON.stringify([c.address ?? null, c.serverId ?? null, c.id ?? null, c.licenseId ?? null]) : null);

/** The form's elements, not yet wired: status, archive, practice access, site and fields, and the result with its preview. */
function buildAvvForm() {
  const versionLine = el('p', { class: 'avv-version', text: T.versionLoading });
  const status = el('p', { id: 'avv-status', role: 'status', 'aria-live': 'polite' });
  const reloadButton = el('button', { type: 'button', class: 'ghost-button avv-reload', text: 'Status prüfen' });
  const archiveNote = el('p', { class: 'chart-help avv-archive-note' });
  const archiveList = el('ul', { class: 'avv-archive-list' });
  const archive = el('section', { class: 'avv-archive' }, el('h3', { text: 'Gespeicherte AVV' }), archiveNote, archiveList);
  const accessText = el('p', { class: 'chart-help' });
  const challengeButton = el('button', { type: 'button', class: 'ghost-button', text: 'Bestätigungscode per E-Mail anfordern' });
  const code = el('input', { id: 'avv-code', type: 'text', inputmode: 'numeric', maxlength: '12', autocomplete: 'one-time-code', pattern: '[0-9]*' });
  const codeLabel = el('label', { for: 'avv-code', text: 'Bestätigungscode' });
  const confirmButton = el('button', { type: 'button', class: 'ghost-button', text: 'Praxiszugang bestätigen' });
  const codeRow = el('div', { class: 'avv-code-row' }, codeLabel, code, confirmButton);
  const access = el('section', { class: 'avv-login' }, el('h3', { text: 'Praxiszugang wiederherstellen' }), accessText, challengeButton, codeRow);
  const siteSelect = el('select', { id: 'avv-site' });
  const siteDetails = el('p', { id: 'avv-site-details', class: 'chart-help' });
  const siteBlock = el('div', { class: 'avv-site' }, el('label', { for: 'avv-site', text: 'Betriebsstätte' }), siteSelect, siteDetails);
  const acceptReason = el('p', { id: 'avv-accept-reason', class: 'chart-help' });
  const inputs = {};
  const fieldset = el('fieldset', { class: 'avv-fields' }, el('legend', { text: 'Betriebsstätte und Vertragsangaben' }));
  for (const [key, label, type, max, required] of FIELDS) {
    const input = el('input', { id: `avv-${key}`, type, maxlength: String(max), autocomplete: 'off' });
    input.required = required;
    inputs[key] = input;
    fieldset.append(el('label', { for: `avv-${key}`, text: label }), input);
  }
  fieldset.append(el('p', { class: 'chart-help', text: 'Praxisdaten prüfen. Ihre Vertretungsberechtigung bestätigen Sie bei der Annahme.' }));
  const showButton = el('button', { type: 'submit', class: 'primary-button avv-show', text: 'AVV anzeigen' });
  const resultTitle = el('h3', { id: 'avv-result-title' });
  const resultText = el('p', { class: 'chart-help avv-result-text' });
  const evidence = el('p', { class: 'avv-evidence' });
  const frame = el('iframe', { class: 'avv-preview', title: 'Vollständige zentral gespeicherte AVV-Vertragsfassung' });
  const verified = el('input', { id: 'avv-verified', type: 'checkbox' });
  const verifiedText = el('span');
  const verifiedLabel = el('label', { class: 'avv-verified', for: 'avv-verified' }, verified, verifiedText);
  const acceptButton = el('button', { type: 'button', class: 'primary-button avv-accept' });
  const result = el('section', { class: 'avv-result' }, resultTitle, resultText,
    el('details', {}, el('summary', { text: 'Technische Nachweise' }), evidence), frame, verifiedLabel, acceptButton);
  const form = el('form', { class: 'avv-settings', name: 'avv-settings', noValidate: true },
    versionLine, status, reloadButton, archive, access, siteBlock, acceptReason, fieldset, showButton, result);
  return {
    versionLine, status, reloadButton, archiveNote, archiveList, access, accessText, challengeButton, code, codeRow, confirmButton,
    siteSelect, siteDetails, siteBlock, acceptReason, inputs, fieldset, showButton, resultTitle, resultText, evidence, frame,
    verified, verifiedText, verifiedLabel, acceptButton, result, form,
  };
}

/**
 * What the panel may do and the binding a request starts in (page epoch,
 * actor and capabilities, connection, bound site), read live from the
 * bridge because all of them move under the panel.
 */
function avvRules(api, state) {
  const capabilities = () => ({
    archive: practiceCapability(api, 'avvArchive'),
    accept: practiceCapability(api, 'avvAccept'),
  });
  const scope = () => {
    const pc = practiceContextFor(api);
    return pc.siteRequired && pc.site ? pc.site : null;
  };
  const contextKey = () => {
    const a = api.actor ?? {};
    const site = scope();
    const caps = capabilities();
    // The actor's own licence and workstation (stationId), as the actor record carries them.
    return JSON.stringify([a.licenseId ?? api.identity?.licenseId ?? null, a.groupId ?? null, a.userId ?? null, a.username ?? null,
      a.stationId ?? null, Boolean(site), site?.id ?? null, site?.bsnr ?? null, caps.archive.state, caps.accept.state]);
  };
  const connected = () => state.connection !== null && api.native === true;
  const current = (b) => b.epoch === state.epoch && b.context === contextKey() && b.connection === connectionKey(state.connection) && connected();
  return {
    capabilities,
    connected,
    current,
    actor: () => api.actor,
    licenseId: () => api.identity?.licenseId,
    changing: () => practiceContextFor(api).changing,
    archiveReadable: () => capabilities().archive.state !== 'unavailable',
    acceptAllowed: () => capabilities().accept.state === 'available' && !scope(),
    active: (b) => current(b) && !practiceContextFor(api).changing,
    bind: () => ({ epoch: state.epoch, context: contextKey(), connection: connectionKey(state.connection), site: scope() }),
  };
}

/**
 * The connector request of one binding: refused where the capability does
 * not allow the path, dropped when the binding moved, bounded in time.
 */
function avvRequester(api, { archiveReadable, acceptAllowed, active }, timeoutMs) {
  const PATH_RULES = Object.freeze({
    '/v1/zanto/avv/context': () => archiveReadable() || acceptAllowed(),
    '/v1/zanto/avv/prepare': acceptAllowed,
    '/v1/zanto/avv/accept': acceptAllowed,
    '/v1/zanto/avv/access-challenge': acceptAllowed,
    '/v1/zanto/avv/access-confirm': acceptAllowed,
    '/v1/zanto/avv/download': archiveReadable,
  });
  return async function request(b, path, data) {
    if (!PATH_RULES[path]()) throw new Error('avv_scope_invalid');
    if (!active(b)) throw new Error('avv_context_changed');
    let timer;
    const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('avv_timeout')), timeoutMs); });
    try {
      const reply = await Promise.race([data === undefined ? api.request(path) : api.request(path, data), timeout]);
      if (!active(b)) throw new Error('avv_context_changed');
      return reply;
    } finally {
      clearTimeout(timer);
    }
  };
}

function showStatus(status, text, state = 'info') {
  status.textContent = text;
  status.dataset.state = state;
  status.classList.toggle('avv-status-quiet', state === 'info');
}

// The box the status line scrolls in: the nearest ancestor that scrolls, else the document.
function scrollerOf(node) {
  for (let box = node.parentElement; box && box !== node.ownerDocument.body; box = box.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(box).overflowY) && box.scrollHeight > box.clientHeight) return box;
  }
  return node.ownerDocument.scrollingElement;
}

/**
 * Brings the status line into view in its place above the archive, and with
 * it `near` (what the message speaks of) where both fit the scrolled box, by
 * the smallest move. Where they do not fit together the line wins: it says
 * what is wrong, and a field at fault shows its mark where it is (typing
 * brings it into view). The line never floats over the content.
 */
function revealStatus(status, near = null) {
  if (!status.isConnected || !status.checkVisibility()) return;
  const scroller = scrollerOf(status);
  const win = status.ownerDocument.defaultView;
  const frame = scroller === status.ownerDocument.scrollingElement ? { top: 0, height: win.innerHeight }
    : { top: scroller.getBoundingClientRect().top + scroller.clientTop, height: scroller.clientHeight };
  const room = parseFloat(getComputedStyle(status).scrollMarginTop) || 0;
  const line = status.getBoundingClientRect();
  const goal = near?.checkVisibility() ? near.getBoundingClientRect() : line;
  const top = Math.min(line.top, goal.top);
  const bottom = Math.max(line.bottom, goal.bottom);
  if (top >= frame.top && bottom <= frame.top + frame.height) return;
  if (bottom - top + 2 * room <= frame.height) {
    const move = top < frame.top ? top - frame.top - room : bottom - (frame.top + frame.height) + room;
    scroller.scrollBy(0, move);
  } else {
    status.scrollIntoView({ block: 'start' });
  }
}

const chosenSite = ({ sites }, siteSelect) => sites.find((s) => s.id === siteSelect.value) ?? null;
function chosenAccepted(state, siteSelect) {
  const site = chosenSite(state, siteSelect);
  return Boolean(site && state.context && siteHasAccepted(state.items, site.id, state.context.version));
}

/** The archive of the chosen site, or the note why it is empty or not shown. */
function drawArchive({ nodes, state, rules, download }) {
  const { archiveList, archiveNote, siteSelect } = nodes;
  const { context, loginRequired, items, sites } = state;
  archiveList.replaceChildren();
  let note = '';
  const site = chosenSite(state, siteSelect);
  const rows = items.filter((i) => !site || i.siteId === site.id);
  if (!rules.archiveReadable()) note = practiceCapabilityReason(rules.capabilities().archive, 'AVV-Archiv');
  else if (!context) note = 'Archivstatus noch nicht bestätigt.';
  else if (loginRequired) {
    note = rules.acceptAllowed() ? 'Bitte zuerst den Praxiszugang bestätigen.'
      : 'Der Praxiszugang für das AVV-Archiv fehlt oder ist abgelaufen. Bitte wenden Sie sich an Ihre Praxisverwaltung.';
  } else if (rows.length && context.hasMore) note = 'Die Liste berücksichtigt die jüngsten Annahmen der Praxis. Ältere Dokumente können fehlen.';
  else if (!rows.length) {
    note = context.hasMore ? 'Unter den jüngsten Annahmen liegt kein Dokument für diese Auswahl vor.'
      : 'Keine zentral bestätigte Annahme für diese Auswahl vorhanden.';
  }
  archiveNote.textContent = note;
  archiveNote.hidden = note === '';
  if (!context || loginRequired || !rules.archiveReadable()) return;
  archiveList.append(...rows.map((item) => archiveRow(item, sites.find((x) => x.id === item.siteId), { busy: state.busy, download: () => download(item) })));
}

/** The practice access, the reason acceptance is locked, the fields and the buttons. */
function drawControls({ nodes, state, rules }, { accepted, allowed }) {
  const { access, accessText, codeRow, acceptReason, fieldset, showButton, siteBlock, inputs, siteSelect,
    reloadButton, challengeButton, confirmButton } = nodes;
  const { busy, context, sites } = state;
  const unknown = state.open?.state === 'unknown';
  access.hidden = !state.loginRequired;
  accessText.textContent = context?.mode === 'sandbox' ? T.accessSandbox : T.accessProduction;
  codeRow.hidden = state.challengeId === null;
  let reason = '';
  if (!allowed) {
    const cap = rules.capabilities().accept;
    reason = cap.reason === 'multi_practice_feature_unavailable' ? T.lockedReason
      : (practiceCapabilityReason(cap, 'AVV annehmen') || T.noPermission);
  }
  acceptReason.textContent = reason;
  acceptReason.hidden = allowed || accepted;
  fieldset.hidden = accepted;
  showButton.hidden = accepted;
  siteBlock.hidden = accepted && sites.length <= 1;
  for (const input of Object.values(inputs)) input.readOnly = !allowed;
  fieldset.disabled = busy || !context || !allowed || unknown;
  siteSelect.disabled = busy || !context || sites.length <= 1 || unknown;
  showButton.disabled = busy || !context || !allowed || unknown;
  reloadButton.disabled = busy;
  challengeButton.disabled = busy;
  confirmButton.disabled = busy;
}

/** The version shown for acceptance: its state, evidence, the confirmation and the accept button. */
function drawResult({ nodes, state }, { accepted, allowed }) {
  const { result, resultTitle, resultText, evidence, verifiedText, acceptButton, verifiedLabel, verified } = nodes;
  const { open, busy, context } = state;
  result.hidden = !open || (accepted && open.state !== 'accepted');
  if (!open) return;
  const sandbox = open.sandbox;
  resultTitle.textContent = open.state === 'accepted'
    ? (sandbox ? 'Nicht bindende Testannahme zentral bestätigt' : 'AVV-Annahme zentral bestätigt') : 'Vertragsfassung zur Annahme';
  resultText.textContent = open.state === 'unknown'
    ? 'Die Annahme wurde nicht bestätigt. Bitte „Status prüfen“ verwenden. Keine automatische Wiederholung; Dokument-ID und Hash bleiben für den Abgleich erhalten.'
    : open.state === 'accepted' ? 'Genau diese Fassung und ihre Annahme sind zentral gespeichert. Die PDF finden Sie im Annahmeverlauf.'
      : open.dirty ? 'Die Angaben wurden geändert. Die angezeigte Fassung bleibt unverändert. Mit „AVV anzeigen“ erstellen Sie eine neue Fassung für die geänderten Angaben.'
        : 'Lesen Sie die vollständige Fassung einschließlich Anlagen. Mit der Checkbox und der Annahmeaktion bestätigen Sie genau dieses zentral gespeicherte Dokument.';
  evidence.textContent = `Fassung ${open.version} · Dokument-ID ${open.id} · SHA-256 der Vertragsfassung ${open.sha256}`;
  verifiedText.textContent = sandbox
    ? 'Ich bestätige meine Vertretungsberechtigung und möchte diese vollständige AVV-Fassung als nicht bindende Testannahme speichern.'
    : 'Ich bin zur Vertretung des genannten Vertragspartners berechtigt und nehme diese vollständige AVV-Fassung verbindlich an.';
  acceptButton.textContent = sandbox ? 'AVV-Testannahme speichern' : 'AVV verbindlich annehmen';
  verifiedLabel.hidden = open.state === 'accepted';
  acceptButton.hidden = open.state === 'accepted';
  verified.disabled = !(allowed && !busy && context && open.state === 'prepared' && !open.dirty);
  if (verified.disabled) verified.checked = false;
  acceptButton.disabled = verified.disabled || !verified.checked;
}

function drawAvv(panel) {
  const accepted = chosenAccepted(panel.state, panel.nodes.siteSelect);
  const allowed = panel.rules.acceptAllowed();
  drawControls(panel, { accepted, allowed });
  drawResult(panel, { accepted, allowed });
  drawArchive(panel);
}

/** The fields from the chosen site's data; a version shown for other entries goes. */
function fillFromSite({ nodes, state }) {
  const { inputs, siteDetails, frame } = nodes;
  const site = chosenSite(state, nodes.siteSelect);
  for (const input of Object.values(inputs)) input.value = '';
  markInvalid(nodes, []);
  if (site) {
    inputs.legalName.value = site.name ?? '';
    inputs.legalAddress.value = siteAddress(site);
    inputs.email.value = site.email ?? '';
    inputs.phone.value = site.phone ?? '';
    siteDetails.textContent = `${site.bsnr ? `BSNR ${site.bsnr}` : 'BSNR nicht hinterlegt'} · ${siteAddress(site) || 'Adresse nicht hinterlegt'}`;
  } else {
    siteDetails.textContent = 'Bitte die Betriebsstätte ausdrücklich auswählen.';
  }
  state.open = null;
  frame.removeAttribute('srcdoc');
}

/** Forgets everything of the former binding; answers still on their way are dropped by the new epoch. */
function clearPage(panel, text, tone = 'info') {
  const { nodes, state } = panel;
  state.epoch += 1;
  state.notice?.cancel?.();
  state.notice = null;
  state.context = null;
  state.sites = [];
  state.items = [];
  state.loginRequired = false;
  state.open = null;
  state.challengeId = null;
  nodes.siteSelect.replaceChildren();
  for (const input of Object.values(nodes.inputs)) input.value = '';
  markInvalid(nodes, []);
  nodes.code.value = '';
  nodes.frame.removeAttribute('srcdoc');
  nodes.versionLine.textContent = T.versionUnavailable;
  panel.setStatus(text, tone);
  panel.draw();
}

/** One request flow at a time, with the controls locked while it runs. */
async function run({ state, draw }, action) {
  if (state.busy) return;
  state.busy = true;
  draw();
  try {
    await action();
  } finally {
    state.busy = false;
    draw();
  }
}

/** Tells once per acceptance that it is archived, then leads to its download. */
async function savedNotice({ state, rules, dialog, doc, nodes }, item, b) {
  if (state.notified.has(item.id) || !rules.current(b)) return;
  state.notified.add(item.id);
  const d = dialog();
  if (!d?.alert) return;
  const sandbox = item.sandbox;
  const shownDialog = d.alert({
    title: sandbox ? 'AVV-Testannahme gespeichert' : 'AVV erfolgreich gespeichert',
    ...(sandbox ? { badge: 'Sandbox · nicht bindend' } : {}),
    message: 'Die Vertragsfassung und der Annahmenachweis sind zentral gespeichert.',
    detail: 'Die PDF finden Sie unter „Gespeicherte AVV“ und können sie jederzeit herunterladen.',
    confirmLabel: 'Verstanden',
  });
  state.notice = { cancel: () => d.cancelAll?.() };
  try { await shownDialog; } catch { /* dismissed with the page */ }
  if (!rules.current(b)) return;
  state.notice = null;
  if (doc.querySelector('.qz-dialog[open], dialog[open]')) return;
  const first = [...nodes.archiveList.querySelectorAll('.avv-download')].find((x) => !x.disabled && x.offsetParent !== null);
  first?.focus();
}

/** The sites a status reply offers, once the reply is whole and belongs to this actor, licence and bound site. */
function contextSites(reply, site, actor, licenseId) {
  if (!reply || typeof reply !== 'object') throw new Error('avv_context_invalid');
  const offered = avvSites(reply.profile, actor);
  if (reply.ready !== true || !['production', 'sandbox'].includes(reply.mode) || typeof reply.version !== 'string'
    || reply.version === '' || (actor?.licenseId && actor.licenseId !== reply.profile.licenseId)
    || (site && (reply.siteId !== site.id || reply.bsnr !== site.bsnr || offered.length !== 1 || offered[0].id !== site.id
      || (licenseId && licenseId !== reply.profile.licenseId) || !Array.isArray(reply.items)))) {
    throw new Error('avv_context_invalid');
  }
  return offered;
}

/** Takes a checked status: mode and version, sites and archive, and whether the acceptance shown has landed. */
function takeContext(panel, reply, offered, b) {
  const { state, nodes, rules, setStatus } = panel;
  const sandbox = reply.mode === 'sandbox';
  state.context = Object.freeze({ mode: reply.mode, version: reply.version, hasMore: reply.hasMore === true });
  state.sites = offered;
  state.loginRequired = reply.loginRequired === true;
  const { open } = state;
  if (open && (open.sandbox !== sandbox || open.version !== reply.version)) open.dirty = true;
  const ids = state.sites.map((s) => s.id);
  state.items = rules.archiveReadable() && !state.loginRequired && Array.isArray(reply.items)
    ? reply.items.filter((i) => validArchiveItem(i, ids, sandbox)) : [];
  let settled = null;
  if (open) {
    const match = state.items.find((i) => i.id.toLowerCase() === open.id.toLowerCase() && i.siteId === open.siteId
      && i.sha256.toLowerCase() === open.sha256.toLowerCase() && i.sandbox === open.sandbox);
    if (match) {
      if (open.state === 'unknown') settled = match;
      open.state = 'accepted';
    }
  }
  nodes.versionLine.textContent = sandbox ? `Aktuelle Fassung ${reply.version} · Sandbox · nicht bindende Testannahme`
    : `Aktuelle Fassung ${reply.version} · Produktiv · verbindliche Annahme`;
  drawSites(panel);
  if (state.loginRequired) setStatus(T.loginNeeded, 'notice');
  else if (chosenAccepted(state, nodes.siteSelect)) setStatus(sandbox ? T.acceptedSandbox : T.accepted, 'success');
  // Read again: a new site choice above may have put the version shown away.
  else if (state.open?.state === 'unknown') setStatus(T.stillUnknown, 'notice');
  else setStatus(T.loaded);
  if (settled) savedNotice(panel, settled, b);
}

/** The central status: version, sites, archive; it also settles an acceptance whose answer was lost. */
async function loadStatus(panel) {
  const { state, rules, nodes, setStatus } = panel;
  if (state.busy || !rules.connected() || rules.changing()) return;
  const b = rules.bind();
  if (!rules.archiveReadable() && !rules.acceptAllowed()) {
    drawArchive(panel);
    setStatus(practiceCapabilityReason(rules.capabilities().archive, 'AVV-Status prüfen'), 'unavailable');
    return;
  }
  await run(panel, async () => {
    setStatus(T.loading);
    try {
      const reply = await panel.request(b, '/v1/zanto/avv/context');
      takeContext(panel, reply, contextSites(reply, b.site, rules.actor(), rules.licenseId()), b);
    } catch (error) {
      if (codeOf(error) === 'avv_context_changed' || !rules.current(b)) return;
      state.context = null;
      state.items = [];
      state.loginRequired = false;
      state.challengeId = null;
      nodes.versionLine.textContent = T.versionUnavailable;
      setStatus(T.statusFailed, 'unavailable');
    }
  });
}

/** The site choice: kept where it is still offered, the only site chosen by itself. */
function drawSites(panel) {
  const { nodes: { siteSelect }, state } = panel;
  const { sites } = state;
  const previous = siteSelect.value;
  const options = [];
  if (sites.length > 1) options.push(el('option', { value: '', text: 'Betriebsstätte auswählen …' }));
  for (const s of sites) options.push(el('option', { value: s.id, text: siteOptionLabel(s) }));
  siteSelect.replaceChildren(...options);
  const keep = sites.some((s) => s.id === previous);
  siteSelect.value = keep ? previous : (sites.length === 1 ? sites[0].id : '');
  if (siteSelect.value !== previous || !state.shown) fillFromSite(panel);
  state.shown = true;
}

/** The entries as typed, trimmed, with the signer's role. */
function readDetails(inputs) {
  const details = {};
  for (const [key] of FIELDS) details[key] = inputs[key].value.trim();
  details.role = 'Vertretungsberechtigte Person';
  return details;
}

/** Marks exactly the given controls (site selector and fields) as faulty, tied to the status line. */
function markInvalid(nodes, faulty) {
  for (const control of [nodes.siteSelect, ...Object.values(nodes.inputs)]) {
    const bad = faulty.includes(control);
    control.setAttribute('aria-invalid', String(bad));
    if (bad) control.setAttribute('aria-describedby', nodes.status.id);
    else control.removeAttribute('aria-describedby');
  }
}

/**
 * A fault in the entries: the message goes to the status line, the
 * controls at fault are marked and the first takes the focus; the line
 * comes into view, with that field where both fit.
 */
function showFieldFault(panel, faulty, text) {
  const { nodes } = panel;
  markInvalid(nodes, faulty);
  faulty[0].focus({ preventScroll: true });
  panel.setStatus(text, 'error', faulty[0]);
}

/** Prepares the personal version for the entries and shows it in the preview frame. */
async function prepare(panel) {
  const { state, rules, nodes, setStatus } = panel;
  const { inputs, siteSelect } = nodes;
  if (!rules.acceptAllowed() || state.busy || !state.context) return;
  const site = chosenSite(state, siteSelect);
  const details = readDetails(inputs);
  const missing = FIELDS.filter(([key, , , , required]) => required && details[key] === '').map(([key]) => inputs[key]);
  if (!site || missing.length) {
    showFieldFault(panel, site ? missing : [siteSelect, ...missing], T.required);
    return;
  }
  // The form is posted only when it is valid as a whole: the browser's own
  // checks are off (noValidate) so that the texts are the view's, and a
  // value set by script is never measured against maxlength by it.
  const bad = fieldProblems(details);
  if (bad.length) {
    showFieldFault(panel, bad.map((key) => inputs[key]), T.invalid);
    return;
  }
  markInvalid(panel.nodes, []);
  const b = rules.bind();
  const entries = JSON.stringify(details);
  await run(panel, async () => {
    setStatus(T.preparing);
    const { context } = state;
    const request_ = { id: crypto.randomUUID(), siteId: site.id, version: context.version, sandbox: context.mode === 'sandbox' };
    try {
      const reply = await panel.request(b, '/v1/zanto/avv/prepare', { id: request_.id, siteId: site.id, details });
      if (JSON.stringify(readDetails(inputs)) !== entries || siteSelect.value !== site.id) return; // the entries moved on
      const version = checkPrepared(reply, request_);
      state.open = { ...version, state: 'prepared', dirty: false };
      nodes.verified.checked = false;
      // The document keeps its text off the frame's edge.
      showPreviewFrame(nodes.frame, `<style>:root { padding: 16px 20px; }</style>${version.html}`, { policy: AVV_PREVIEW_POLICY });
      setStatus(T.prepared);
    } catch (error) {
      if (!rules.current(b)) return;
      setStatus(T.prepareFailed, 'error');
    }
  });
  // The version asked for is what the user reads next: its heading is brought to the top.
  if (state.open?.state === 'prepared' && !nodes.result.hidden && rules.current(b)) {
    nodes.resultTitle.scrollIntoView({ block: 'start' });
  }
}

/** Accepts the version shown, once: a lost answer leaves it "unknown" for the next status load. */
async function accept(panel) {
  const { state, rules, nodes, setStatus } = panel;
  const { open } = state;
  if (!open || open.state !== 'prepared' || open.dirty || !nodes.verified.checked || state.busy || !rules.acceptAllowed()) return;
  const b = rules.bind();
  const mine = open;
  mine.state = 'unknown';
  nodes.verified.checked = false;
  await run(panel, async () => {
    setStatus(T.accepting);
    try {
      const reply = await panel.request(b, '/v1/zanto/avv/accept', { id: mine.id, sha256: mine.sha256, accepted: true, authorityConfirmed: true });
      if (state.open !== mine) return;
      const item = checkAccepted(reply, mine, state.sites.map((s) => s.id));
      mine.state = 'accepted';
      state.items = [item, ...state.items.filter((i) => i.id !== item.id)];
      setStatus(mine.sandbox ? T.acceptDoneSandbox : T.acceptDone, 'success');
      savedNotice(panel, item, b);
    } catch (error) {
      if (state.open !== mine || !rules.current(b)) return;
      const code_ = codeOf(error);
      if (ACCEPT_REJECTED.has(code_)) {
        mine.state = 'prepared';
        mine.dirty = true;
        setStatus(T.acceptRejected, 'error');
      } else if (code_ === 'avv_login_required') {
        mine.state = 'prepared';
        state.loginRequired = true;
        setStatus(T.acceptLogin, 'error');
      } else {
        setStatus(T.acceptUnknown, 'error');
      }
    }
  });
}

/** Asks the connector to mail a code for the practice access. */
async function requestCode(panel) {
  const { state, rules, setStatus } = panel;
  const b = rules.bind();
  await run(panel, async () => {
    try {
      const reply = await panel.request(b, '/v1/zanto/avv/access-challenge', {});
      if (!reply || typeof reply.challengeId !== 'string' || reply.challengeId === '') throw new Error('avv_challenge_invalid');
      state.challengeId = reply.challengeId;
      setStatus(T.codeRequested, 'notice');
    } catch {
      if (rules.current(b)) setStatus(T.codeFailed, 'error', panel.nodes.access);
    }
  });
  if (state.challengeId) panel.nodes.code.focus();
}

/** Confirms the practice access with the typed code, then reads the status again. */
async function confirmCode(panel) {
  const { state, rules, nodes: { code } } = panel;
  if (!state.challengeId) return;
  const b = rules.bind();
  const value = code.value.trim();
  code.value = '';
  let confirmed = false;
  await run(panel, async () => {
    try {
      const reply = await panel.request(b, '/v1/zanto/avv/access-confirm', { challengeId: state.challengeId, code: value });
      if (!reply || reply.authenticated !== true) throw new Error('avv_access_unconfirmed');
      state.challengeId = null;
      confirmed = true;
    } catch {
      if (rules.current(b)) panel.setStatus(T.accessFailed, 'error', panel.nodes.access);
    }
  });
  if (confirmed) await panel.load();
}

/** Downloads an archived PDF, has the native side check it, and saves it where the user chooses. */
async function downloadPdf(panel, item) {
  const { state, rules } = panel;
  // Every step and outcome shows in view with the archive the user works in.
  const setStatus = (text, tone) => panel.setStatus(text, tone, panel.nodes.archiveList);
  if (state.busy || !rules.archiveReadable() || !state.items.includes(item)) return;
  const b = rules.bind();
  if (b.site && item.siteId !== b.site.id) return;
  await run(panel, async () => {
    setStatus(T.downloading);
    let checked = false;
    try {
      const reply = await panel.request(b, '/v1/zanto/avv/download', { id: item.id });
      if (reply && reply.loginRequired === true) {
        state.items = [];
        state.loginRequired = true;
        setStatus(T.archiveExpired, 'unavailable');
        return;
      }
      const pdf = await checkDownload(reply, { itemId: item.id, boundSite: b.site });
      if (!rules.current(b)) return;
      checked = true;
      setStatus(T.choosing, 'notice');
      const saved = await panel.savePdf({ base64: pdf.base64, sha256: pdf.sha256 });
      if (!rules.current(b)) return;
      if (saved && saved.saved === false && saved.fileName === null) {
        setStatus(T.saveCancelled, 'notice');
        return;
      }
      if (!saved || saved.saved !== true || typeof saved.fileName !== 'string' || !/\.pdf$/i.test(saved.fileName)) {
        throw new Error('avv_save_unconfirmed');
      }
      setStatus(T.saved, 'success');
    } catch (error) {
      if (!rules.current(b)) return;
      const code_ = codeOf(error);
      if (code_ === 'avv_destination_exists') setStatus(T.exists, 'notice');
      else if (checked && !PDF_CHECK_CODES.has(code_)) setStatus(T.saveFailed, 'error');
      else setStatus(T.checkFailed, 'error');
    }
  });
}

/** The form's events: any edit voids the version shown and the confirmation. */
function wireAvvForm(panel) {
  const { nodes, state, setStatus, draw } = panel;
  nodes.form.addEventListener('submit', (event) => {
    event.preventDefault();
    prepare(panel);
  });
  nodes.reloadButton.addEventListener('click', () => panel.load());
  nodes.acceptButton.addEventListener('click', () => accept(panel));
  nodes.verified.addEventListener('change', () => draw());
  nodes.challengeButton.addEventListener('click', () => requestCode(panel));
  nodes.confirmButton.addEventListener('click', () => confirmCode(panel));
  nodes.siteSelect.addEventListener('change', () => {
    fillFromSite(panel);
    if (chosenAccepted(state, nodes.siteSelect)) setStatus(state.context?.mode === 'sandbox' ? T.acceptedSandbox : T.accepted, 'success');
    else setStatus(T.checkSite);
    draw();
  });
  // A field's fault mark goes as soon as it has a value again (a new site
  // choice refills the fields and drops every mark).
  const settle = (event) => {
    const control = event.target;
    if (control.getAttribute?.('aria-invalid') === 'true' && control.value.trim() !== '') {
      control.setAttribute('aria-invalid', 'false');
      control.removeAttribute('aria-describedby');
    }
  };
  nodes.fieldset.addEventListener('input', settle);
  nodes.fieldset.addEventListener('input', () => {
    if (state.open && state.open.state !== 'accepted') state.open.dirty = true;
    nodes.verified.checked = false;
    setStatus(T.edited, 'notice');
    draw();
  });
}

/** A new or lost connection: what was shown for the former one goes, and the status is read for the new one. */
function connectionChanged(panel, next) {
  const { state } = panel;
  const before = connectionKey(state.connection);
  const wasConnected = state.connection !== null;
  state.connection = next ?? null;
  const changed = connectionKey(state.connection) !== before;
  if ((changed && (state.shown || state.context)) || (wasConnected !== (state.connection !== null) && state.shown)) clearPage(panel, T.changed);
  if (state.connection && (changed || !state.context)) panel.load();
}

export function mountAvvSettings(options = {}) {
  const opts = { ...avvSettingsDefaults, ...options };
  const api = opts.api ?? window.KELVO;
  const host = opts.host ?? document.getElementById('avv-settings');
  if (!host) throw new Error('avv_settings_host_missing');
  if (host.dataset.avvMounted === 'true') return mounted.get(host);
  host.dataset.avvMounted = 'true';

  const nodes = buildAvvForm();
  host.replaceChildren(nodes.form);
  const state = {
    epoch: 0,
    connection: null,
    shown: false,
    context: null, // the validated context
    sites: [],
    items: [],
    loginRequired: false,
    open: null, // {id, siteId, version, sandbox, sha256, html, state, dirty}
    challengeId: null,
    busy: false,
    notice: null,
    notified: new Set(),
  };
  const rules = avvRules(api, state);
  const panel = {
    nodes,
    state,
    rules,
    request: avvRequester(api, rules, opts.timeoutMs),
    dialog: () => opts.dialog ?? window.KELVODialog,
    doc: host.ownerDocument,
    // An error, or a message about `near`, comes into view (revealStatus).
    setStatus: (text, tone, near = null) => {
      showStatus(nodes.status, text, tone);
      if (tone === 'error' || near) revealStatus(nodes.status, near);
    },
    savePdf: (pdf) => {
      if (typeof api.saveAvvPdf !== 'function') throw new Error('avv_save_unavailable');
      return api.saveAvvPdf(pdf);
    },
  };
  panel.draw = () => drawAvv(panel);
  panel.load = () => loadStatus(panel);
  panel.download = (item) => downloadPdf(panel, item);
  wireAvvForm(panel);

  api.onConnection?.((c) => connectionChanged(panel, c));
  panel.doc.defaultView?.addEventListener('pagehide', () => clearPage(panel, T.notLoaded));
  panel.setStatus(T.notLoaded);
  panel.draw();
  Promise.resolve(api.ready).then((c) => connectionChanged(panel, c), () => clearPage(panel, T.noPractice, 'unavailable'));

  const handle = Object.freeze({ reload: () => panel.load() });
  mounted.set(host, handle);
  return handle;
}

// On the dashboard the panel mounts itself once the bridge is there.
if (typeof window !== 'undefined' && window.KELVO && document.getElementById('avv-settings')) {
  mountAvvSettings({ api: window.KELVO });
}
