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

export function mountAvvSettings(options = {}) {
  const opts = { ...avvSettingsDefaults, ...options };
  const api = opts.api ?? window.KELVO;
  const host = opts.host ?? document.getElementById('avv-settings');
  if (!host) throw new Error('avv_settings_host_missing');
  if (host.dataset.avvMounted === 'true') return mounted.get(host);
  host.dataset.avvMounted = 'true';
  const dialog = () => opts.dialog ?? window.KELVODialog;
  const doc = host.ownerDocument;

  // --- layout --------------------------------------------------------------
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
  host.replaceChildren(form);

  // --- state ---------------------------------------------------------------
  let epoch = 0;
  let connection = null;
  let shown = false;
  let context = null; // the validated context
  let sites = [];
  let items = [];
  let loginRequired = false;
  let open = null; // {id, siteId, version, sandbox, sha256, html, state, dirty}
  let challengeId = null;
  let busy = false;
  let notice = null;
  const notified = new Set();

  const capabilities = () => ({
    archive: practiceCapability(api, 'avvArchive'),
    accept: practiceCapability(api, 'avvAccept'),
  });
  const scope = () => {
    const pc = practiceContextFor(api);
    return pc.siteRequired && pc.site ? pc.site : null;
  };
  const archiveReadable = () => capabilities().archive.state !== 'unavailable';
  const acceptAllowed = () => capabilities().accept.state === 'available' && !scope();
  const contextKey = () => {
    const a = api.actor ?? {};
    const site = scope();
    const caps = capabilities();
    // The actor's own licence and workstation (stationId), as the actor record carries them.
    return JSON.stringify([a.licenseId ?? api.identity?.licenseId ?? null, a.groupId ?? null, a.userId ?? null, a.username ?? null,
      a.stationId ?? null, Boolean(site), site?.id ?? null, site?.bsnr ?? null, caps.archive.state, caps.accept.state]);
  };
  const connectionKey = (c) => (c ? JSON.stringify([c.address ?? null, c.serverId ?? null, c.id ?? null, c.licenseId ?? null]) : null);
  const connected = () => connection !== null && api.native === true;
  const bind = () => ({ epoch, context: contextKey(), connection: connectionKey(connection), site: scope() });
  const current = (b) => b.epoch === epoch && b.context === contextKey() && b.connection === connectionKey(connection) && connected();
  const active = (b) => current(b) && !practiceContextFor(api).changing;

  function setStatus(text, state = 'info') {
    status.textContent = text;
    status.dataset.state = state;
    status.classList.toggle('avv-status-quiet', state === 'info');
  }

  const PATH_RULES = Object.freeze({
    '/v1/zanto/avv/context': () => archiveReadable() || acceptAllowed(),
    '/v1/zanto/avv/prepare': acceptAllowed,
    '/v1/zanto/avv/accept': acceptAllowed,
    '/v1/zanto/avv/access-challenge': acceptAllowed,
    '/v1/zanto/avv/access-confirm': acceptAllowed,
    '/v1/zanto/avv/download': archiveReadable,
  });
  async function request(b, path, data) {
    if (!PATH_RULES[path]()) throw new Error('avv_scope_invalid');
    if (!active(b)) throw new Error('avv_context_changed');
    let timer;
    const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('avv_timeout')), opts.timeoutMs); });
    try {
      const reply = await Promise.race([data === undefined ? api.request(path) : api.request(path, data), timeout]);
      if (!active(b)) throw new Error('avv_context_changed');
      return reply;
    } finally {
      clearTimeout(timer);
    }
  }

  // --- drawing ------------------------------------------------------------
  const chosenSite = () => sites.find((s) => s.id === siteSelect.value) ?? null;
  const chosenAccepted = () => {
    const site = chosenSite();
    return Boolean(site && context && siteHasAccepted(items, site.id, context.version));
  };

  function drawArchive() {
    archiveList.replaceChildren();
    let note = '';
    const site = chosenSite();
    const rows = items.filter((i) => !site || i.siteId === site.id);
    if (!archiveReadable()) note = practiceCapabilityReason(capabilities().archive, 'AVV-Archiv');
    else if (!context) note = 'Archivstatus noch nicht bestätigt.';
    else if (loginRequired) {
      note = acceptAllowed() ? 'Bitte zuerst den Praxiszugang bestätigen.'
        : 'Der Praxiszugang für das AVV-Archiv fehlt oder ist abgelaufen. Bitte wenden Sie sich an Ihre Praxisverwaltung.';
    } else if (rows.length && context.hasMore) note = 'Die Liste berücksichtigt die jüngsten Annahmen der Praxis. Ältere Dokumente können fehlen.';
    else if (!rows.length) {
      note = context.hasMore ? 'Unter den jüngsten Annahmen liegt kein Dokument für diese Auswahl vor.'
        : 'Keine zentral bestätigte Annahme für diese Auswahl vorhanden.';
    }
    archiveNote.textContent = note;
    archiveNote.hidden = note === '';
    if (!context || loginRequired || !archiveReadable()) return;
    archiveList.append(...rows.map((item) => archiveRow(item, sites.find((x) => x.id === item.siteId), { busy, download: () => downloadPdf(item) })));
  }

  function draw() {
    const accepted = chosenAccepted();
    const allowed = acceptAllowed();
    const unknown = open?.state === 'unknown';
    access.hidden = !loginRequired;
    accessText.textContent = context?.mode === 'sandbox' ? T.accessSandbox : T.accessProduction;
    codeRow.hidden = challengeId === null;
    let reason = '';
    if (!allowed) {
      const cap = capabilities().accept;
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
    // Result section.
    result.hidden = !open || (accepted && open.state !== 'accepted');
    if (open) {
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
    drawArchive();
  }

  function fillFromSite() {
    const site = chosenSite();
    for (const input of Object.values(inputs)) input.value = '';
    if (site) {
      inputs.legalName.value = site.name ?? '';
      inputs.legalAddress.value = siteAddress(site);
      inputs.email.value = site.email ?? '';
      inputs.phone.value = site.phone ?? '';
      siteDetails.textContent = `${site.bsnr ? `BSNR ${site.bsnr}` : 'BSNR nicht hinterlegt'} · ${siteAddress(site) || 'Adresse nicht hinterlegt'}`;
    } else {
      siteDetails.textContent = 'Bitte die Betriebsstätte ausdrücklich auswählen.';
    }
    open = null;
    frame.removeAttribute('srcdoc');
  }

  function clearPage(text, state = 'info') {
    epoch += 1;
    notice?.cancel?.();
    notice = null;
    context = null;
    sites = [];
    items = [];
    loginRequired = false;
    open = null;
    challengeId = null;
    siteSelect.replaceChildren();
    for (const input of Object.values(inputs)) input.value = '';
    code.value = '';
    frame.removeAttribute('srcdoc');
    versionLine.textContent = T.versionUnavailable;
    setStatus(text, state);
    draw();
  }

  async function run(action) {
    if (busy) return;
    busy = true;
    draw();
    try {
      await action();
    } finally {
      busy = false;
      draw();
    }
  }

  // --- saved notice --------------------------------------------------------
  async function savedNotice(item, b) {
    if (notified.has(item.id) || !current(b)) return;
    notified.add(item.id);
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
    notice = { cancel: () => d.cancelAll?.() };
    try { await shownDialog; } catch { /* dismissed with the page */ }
    if (!current(b)) return;
    notice = null;
    if (doc.querySelector('.qz-dialog[open], dialog[open]')) return;
    const first = [...archiveList.querySelectorAll('.avv-download')].find((x) => !x.disabled && x.offsetParent !== null);
    first?.focus();
  }

  // --- status load ---------------------------------------------------------
  async function load() {
    if (busy || !connected() || practiceContextFor(api).changing) return;
    const b = bind();
    if (!archiveReadable() && !acceptAllowed()) {
      drawArchive();
      setStatus(practiceCapabilityReason(capabilities().archive, 'AVV-Status prüfen'), 'unavailable');
      return;
    }
    await run(async () => {
      setStatus(T.loading);
      try {
        const reply = await request(b, '/v1/zanto/avv/context');
        if (!reply || typeof reply !== 'object') throw new Error('avv_context_invalid');
        const offered = avvSites(reply.profile, api.actor);
        const site = b.site;
        const licenseId = api.identity?.licenseId;
        if (reply.ready !== true || !['production', 'sandbox'].includes(reply.mode) || typeof reply.version !== 'string'
          || reply.version === '' || (api.actor?.licenseId && api.actor.licenseId !== reply.profile.licenseId)
          || (site && (reply.siteId !== site.id || reply.bsnr !== site.bsnr || offered.length !== 1 || offered[0].id !== site.id
            || (licenseId && licenseId !== reply.profile.licenseId) || !Array.isArray(reply.items)))) {
          throw new Error('avv_context_invalid');
        }
        const sandbox = reply.mode === 'sandbox';
        context = Object.freeze({ mode: reply.mode, version: reply.version, hasMore: reply.hasMore === true });
        sites = offered;
        loginRequired = reply.loginRequired === true;
        if (open && (open.sandbox !== sandbox || open.version !== reply.version)) open.dirty = true;
        const ids = sites.map((s) => s.id);
        items = archiveReadable() && !loginRequired && Array.isArray(reply.items)
          ? reply.items.filter((i) => validArchiveItem(i, ids, sandbox)) : [];
        let settled = null;
        if (open) {
          const match = items.find((i) => i.id.toLowerCase() === open.id.toLowerCase() && i.siteId === open.siteId
            && i.sha256.toLowerCase() === open.sha256.toLowerCase() && i.sandbox === open.sandbox);
          if (match) {
            if (open.state === 'unknown') settled = match;
            open.state = 'accepted';
          }
        }
        versionLine.textContent = sandbox ? `Aktuelle Fassung ${reply.version} · Sandbox · nicht bindende Testannahme`
          : `Aktuelle Fassung ${reply.version} · Produktiv · verbindliche Annahme`;
        drawSites();
        if (loginRequired) setStatus(T.loginNeeded, 'notice');
        else if (chosenAccepted()) setStatus(sandbox ? T.acceptedSandbox : T.accepted, 'success');
        else if (open?.state === 'unknown') setStatus(T.stillUnknown, 'notice');
        else setStatus(T.loaded);
        if (settled) savedNotice(settled, b);
      } catch (error) {
        if (codeOf(error) === 'avv_context_changed' || !current(b)) return;
        context = null;
        items = [];
        loginRequired = false;
        challengeId = null;
        versionLine.textContent = T.versionUnavailable;
        setStatus(T.statusFailed, 'unavailable');
      }
    });
  }

  function drawSites() {
    const previous = siteSelect.value;
    const options = [];
    if (sites.length > 1) options.push(el('option', { value: '', text: 'Betriebsstätte auswählen …' }));
    for (const s of sites) options.push(el('option', { value: s.id, text: siteOptionLabel(s) }));
    siteSelect.replaceChildren(...options);
    const keep = sites.some((s) => s.id === previous);
    siteSelect.value = keep ? previous : (sites.length === 1 ? sites[0].id : '');
    if (siteSelect.value !== previous || !shown) fillFromSite();
    shown = true;
  }

  // --- preparing and accepting --------------------------------------------
  async function prepare() {
    if (!acceptAllowed() || busy || !context) return;
    const site = chosenSite();
    const details = {};
    for (const [key] of FIELDS) details[key] = inputs[key].value.trim();
    details.role = 'Vertretungsberechtigte Person';
    if (!site || FIELDS.some(([key, , , , required]) => required && details[key] === '')) {
      setStatus(T.required, 'error');
      return;
    }
    // The form is posted only when it is valid as a whole: the browser's own
    // checks are off (noValidate) so that the texts are the view's, and a
    // value set by script is never measured against maxlength by it.
    const bad = fieldProblems(details);
    for (const [key] of FIELDS) inputs[key].setAttribute('aria-invalid', String(bad.includes(key)));
    if (bad.length) {
      setStatus(T.invalid, 'error');
      inputs[bad[0]].focus();
      return;
    }
    const b = bind();
    const entries = JSON.stringify(details);
    await run(async () => {
      setStatus(T.preparing);
      const request_ = { id: crypto.randomUUID(), siteId: site.id, version: context.version, sandbox: context.mode === 'sandbox' };
      try {
        const reply = await request(b, '/v1/zanto/avv/prepare', { id: request_.id, siteId: site.id, details });
        const now = {};
        for (const [key] of FIELDS) now[key] = inputs[key].value.trim();
        now.role = details.role;
        if (JSON.stringify(now) !== entries || siteSelect.value !== site.id) return; // the entries moved on
        const version = checkPrepared(reply, request_);
        open = { ...version, state: 'prepared', dirty: false };
        verified.checked = false;
        showPreviewFrame(frame, version.html, { policy: AVV_PREVIEW_POLICY });
        setStatus(T.prepared);
      } catch (error) {
        if (!current(b)) return;
        setStatus(T.prepareFailed, 'error');
      }
    });
  }

  async function accept() {
    if (!open || open.state !== 'prepared' || open.dirty || !verified.checked || busy || !acceptAllowed()) return;
    const b = bind();
    const mine = open;
    mine.state = 'unknown';
    verified.checked = false;
    await run(async () => {
      setStatus(T.accepting);
      try {
        const reply = await request(b, '/v1/zanto/avv/accept', { id: mine.id, sha256: mine.sha256, accepted: true, authorityConfirmed: true });
        if (open !== mine) return;
        const item = checkAccepted(reply, mine, sites.map((s) => s.id));
        mine.state = 'accepted';
        items = [item, ...items.filter((i) => i.id !== item.id)];
        setStatus(mine.sandbox ? T.acceptDoneSandbox : T.acceptDone, 'success');
        savedNotice(item, b);
      } catch (error) {
        if (open !== mine || !current(b)) return;
        const code_ = codeOf(error);
        if (ACCEPT_REJECTED.has(code_)) {
          mine.state = 'prepared';
          mine.dirty = true;
          setStatus(T.acceptRejected, 'error');
        } else if (code_ === 'avv_login_required') {
          mine.state = 'prepared';
          loginRequired = true;
          setStatus(T.acceptLogin, 'error');
        } else {
          setStatus(T.acceptUnknown, 'error');
        }
      }
    });
  }

  // --- practice access -----------------------------------------------------
  async function requestCode() {
    const b = bind();
    await run(async () => {
      try {
        const reply = await request(b, '/v1/zanto/avv/access-challenge', {});
        if (!reply || typeof reply.challengeId !== 'string' || reply.challengeId === '') throw new Error('avv_challenge_invalid');
        challengeId = reply.challengeId;
        setStatus(T.codeRequested, 'notice');
      } catch {
        if (current(b)) setStatus(T.codeFailed, 'error');
      }
    });
    if (challengeId) code.focus();
  }

  async function confirmCode() {
    if (!challengeId) return;
    const b = bind();
    const value = code.value.trim();
    code.value = '';
    let confirmed = false;
    await run(async () => {
      try {
        const reply = await request(b, '/v1/zanto/avv/access-confirm', { challengeId, code: value });
        if (!reply || reply.authenticated !== true) throw new Error('avv_access_unconfirmed');
        challengeId = null;
        confirmed = true;
      } catch {
        if (current(b)) setStatus(T.accessFailed, 'error');
      }
    });
    if (confirmed) await load();
  }

  // --- download ------------------------------------------------------------
  async function downloadPdf(item) {
    if (busy || !archiveReadable() || !items.includes(item)) return;
    const b = bind();
    if (b.site && item.siteId !== b.site.id) return;
    await run(async () => {
      setStatus(T.downloading);
      let checked = false;
      try {
        const reply = await request(b, '/v1/zanto/avv/download', { id: item.id });
        if (reply && reply.loginRequired === true) {
          items = [];
          loginRequired = true;
          setStatus(T.archiveExpired, 'unavailable');
          return;
        }
        const pdf = await checkDownload(reply, { itemId: item.id, boundSite: b.site });
        if (!current(b)) return;
        checked = true;
        setStatus(T.choosing, 'notice');
        if (typeof api.saveAvvPdf !== 'function') throw new Error('avv_save_unavailable');
        const saved = await api.saveAvvPdf({ base64: pdf.base64, sha256: pdf.sha256 });
        if (!current(b)) return;
        if (saved && saved.saved === false && saved.fileName === null) {
          setStatus(T.saveCancelled, 'notice');
          return;
        }
        if (!saved || saved.saved !== true || typeof saved.fileName !== 'string' || !/\.pdf$/i.test(saved.fileName)) {
          throw new Error('avv_save_unconfirmed');
        }
        setStatus(T.saved, 'success');
      } catch (error) {
        if (!current(b)) return;
        const code_ = codeOf(error);
        if (code_ === 'avv_destination_exists') setStatus(T.exists, 'notice');
        else if (checked && !PDF_CHECK_CODES.has(code_)) setStatus(T.saveFailed, 'error');
        else setStatus(T.checkFailed, 'error');
      }
    });
  }

  // --- events --------------------------------------------------------------
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    prepare();
  });
  reloadButton.addEventListener('click', () => load());
  acceptButton.addEventListener('click', () => accept());
  verified.addEventListener('change', () => draw());
  challengeButton.addEventListener('click', () => requestCode());
  confirmButton.addEventListener('click', () => confirmCode());
  siteSelect.addEventListener('change', () => {
    fillFromSite();
    if (chosenAccepted()) setStatus(context?.mode === 'sandbox' ? T.acceptedSandbox : T.accepted, 'success');
    else setStatus(T.checkSite);
    draw();
  });
  fieldset.addEventListener('input', () => {
    if (open && open.state !== 'accepted') open.dirty = true;
    verified.checked = false;
    setStatus(T.edited, 'notice');
    draw();
  });

  function connectionChanged(next) {
    const before = connectionKey(connection);
    const wasConnected = connection !== null;
    connection = next ?? null;
    const changed = connectionKey(connection) !== before;
    if ((changed && (shown || context)) || (wasConnected !== (connection !== null) && shown)) clearPage(T.changed);
    if (connection && (changed || !context)) load();
  }
  api.onConnection?.((c) => connectionChanged(c));
  doc.defaultView?.addEventListener('pagehide', () => clearPage(T.notLoaded));
  setStatus(T.notLoaded);
  draw();
  Promise.resolve(api.ready).then((c) => connectionChanged(c), () => clearPage(T.noPractice, 'unavailable'));

  const handle = Object.freeze({ reload: () => load() });
  mounted.set(host, handle);
  return handle;
}

// On the dashboard the panel mounts itself once the bridge is there.
if (typeof window !== 'undefined' && window.KELVO && document.getElementById('avv-settings')) {
  mountAvvSettings({ api: window.KELVO });
}
