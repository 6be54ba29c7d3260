// The editor of the invoice mail templates and of the password SMS, on the
// tab "Rechnungen" of the Templates view. The Templates view mounts it
// through window.mountInvoiceTemplates and calls ensureLoaded when the tab
// opens.
//
// The document is versioned as a whole. A save whose outcome is not clear
// (reply lost, or a reply that does not carry a newer version) blocks saving
// until the user reloads: saving again could overwrite what someone else
// stored meanwhile. Every answer is dropped when the user, practice, site or
// connection changed while it ran; such a change resets the editor.
import { INVOICE_DOCUMENT_TYPES, invoiceDocumentLabel } from './invoice-document-types.mjs';
import {
  checked, invoiceMailPreviewDocument, invoiceSmsWorstCase, renderInvoiceMailTemplate, renderInvoiceSmsTemplate,
  validateInvoiceMailTemplates, validateInvoiceSmsTemplate,
} from './invoice-template-core.mjs';
import {
  isConflictError, practiceCapability, practiceCapabilityReason, practiceContextFor, practiceScopeLabel,
} from './practice-context.mjs';
import { toDisplay, toWire } from './message-placeholders.mjs';
import { mountPlaceholderChips } from './placeholder-chips.mjs';
import { showPreviewFrame } from './email-core.mjs';
import { WRITE_NOT_ARRIVED_TEXT, isUnclearWrite } from './request-feedback.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const PATH = '/v1/zanto/invoices/templates';
const CHANGED_EVENT = 'kelvo-invoice-templates-changed';
const TICK_MS = 250;
const SAMPLE = Object.freeze({
  empfaenger: 'Erika Beispiel', rechnungsnummer: 'BEISPIEL-2026-0042', anrede: 'Frau Beispiel', vorname: 'Erika',
  nachname: 'Beispiel', signatur: 'Ihr Praxisteam',
});
// Three words and a four-digit number, 27 characters like a real password.
const SAMPLE_PASSWORD = 'Sommer-Garten-Lavendel-4821';
const TEXTS = Object.freeze({
  loading: 'Mailvorlagen werden geladen …',
  reset: 'Benutzer, Praxis oder Verbindung geändert. Mailvorlagen erneut laden.',
  mailNote: 'Grußformel/Signatur im E-Mail-Layout. Die Anleitung zum PDF-Schutz und vorhandene Zahlungsdaten werden automatisch ergänzt.',
  smsNote: 'Wird nur bei PDF-Schutz „Passwort per SMS“ versendet. {Passwort} genau einmal verwenden; die Rechnungsnummer hilft beim '
    + 'Zuordnen. Nach dem Passwort möglichst kein Satzzeichen. {Praxis} wird in der SMS auf 30 SMS-taugliche Zeichen gekürzt.',
  smsInvalid: 'Text prüfen: {Passwort} genau einmal, nur erlaubte Platzhalter und SMS-taugliche Zeichen.',
  mailSample: 'Beispieldaten · keine echte Rechnung und kein Zahlungsauftrag.',
  smsSample: 'Beispieldaten · das Passwort wird je Rechnung zufällig erzeugt.',
  mailPreviewFailed: 'Vorschau nicht verfügbar. Betreff, Text und Platzhalter prüfen.',
  smsPreviewFailed: 'Vorschau nicht verfügbar. Text und Platzhalter prüfen.',
  unclear: 'Speicherergebnis unklar. Ihr Entwurf bleibt erhalten. Neu laden und den gespeicherten Stand prüfen; nicht erneut speichern.',
});
const DEFAULTS = Object.freeze({
  dialog: () => (typeof window !== 'undefined' ? window.KELVODialog : null),
  drafts: () => (typeof window !== 'undefined' ? window.KELVODrafts : null),
});

const textOf = (error) => {
  if (typeof error === 'string') return error;
  if (error && typeof error.code === 'string') return error.code;
  if (error && typeof error.message === 'string') return error.message;
  return '';
};
const fail = (code) => new Error(code);
let uid = 0;
const nextId = (prefix) => `${prefix}-${(uid += 1)}`;

/** German text for an error of the invoice templates. */
export function invoiceTemplateError(error, bridge) {
  const site = bridge?.siteSettingsError?.(error);
  if (site) return site;
  const text = textOf(error);
  if (/context|session_required/.test(text)) return 'Benutzer oder Praxis geändert. Mailvorlagen erneut laden.';
  if (/409|conflict|version/.test(text) || isConflictError(error)) {
    return 'Die Mailvorlagen wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Vorlagen neu laden und erneut prüfen.';
  }
  if (/route_not_found|404|unavailable|not_supported/.test(text)) {
    return 'Mailvorlagen sind auf diesem Velquaris Server noch nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
  }
  if (text.includes('sms_template_too_long')) {
    return 'Der SMS-Text passt mit dem längsten Passwort nicht in eine SMS. Bitte kürzen. Ihr Entwurf bleibt erhalten.';
  }
  if (/invalid|400/.test(text)) return 'Betreff, Nachricht und erlaubte Platzhalter prüfen. Ihr Entwurf bleibt erhalten.';
  return 'Mailvorlagen konnten nicht geladen werden. Verbindung prüfen. Ihr Entwurf bleibt erhalten.';
}

// The editor of the password SMS: its text, placeholder chips, whether the
// longest case fits one SMS, and the server's default text. `get`/`set`
// read and write the draft, `fit()` answers the worst case (or null).
function smsEditor({ doc, readOnly, documentRef, fit: fitOf, get, set, changed }) {
  const text = el('textarea', { rows: 3, maxLength: 160, value: toDisplay(get(), 'invoiceSms').text, readOnly });
  const fit = el('p', { class: 'invoice-templates-fit', role: 'status' });
  const takeDefault = el('button', { type: 'button', class: 'ghost-button', text: 'Standardtext übernehmen' });
  const showFit = () => {
    const result = (() => { try { validateInvoiceSmsTemplate(get()); return fitOf(); } catch { return null; } })();
    if (!result) { fit.textContent = TEXTS.smsInvalid; fit.dataset.tone = 'error'; }
    else if (result.parts === 1) {
      fit.textContent = `Passt in 1 SMS · längster Fall ${result.units} von 160 Zeichen (Passwort mit 34 Zeichen, lange Rechnungsnummer).`;
      fit.dataset.tone = 'success';
    } else {
      fit.textContent = `Zu lang für 1 SMS · längster Fall ${result.units} von 160 Zeichen. Bitte kürzen.`;
      fit.dataset.tone = 'error';
    }
    takeDefault.disabled = readOnly || get() === doc.smsDefault;
  };
  text.addEventListener('input', () => { set(toWire(text.value, 'invoiceSms').text); showFit(); changed(); });
  takeDefault.addEventListener('click', () => {
    set(doc.smsDefault);
    text.value = toDisplay(get(), 'invoiceSms').text;
    showFit();
    changed();
  });
  const chips = mountPlaceholderChips({ area: 'invoiceSms', fields: [text], readOnly, documentRef });
  showFit();
  return { chips, nodes: [el('h2', { text: 'SMS mit PDF-Passwort' }), fieldRow('SMS-Text', text), chips.node,
    el('p', { class: 'ui-supporting', text: TEXTS.smsNote }), fit, takeDefault] };
}

function fieldRow(label, control) {
  control.id = nextId('it-field');
  return el('div', { class: 'invoice-templates-field' }, el('label', { for: control.id, text: label }), control);
}

// The sample preview of the chosen entry: the password SMS as text, a mail
// in the sandboxed frame with the practice's layout and sample payment data.
function drawTemplatePreview(previewHost, { doc, selected, working, sms }) {
  const p = doc.preview;
  if (selected === 'sms') {
    let line;
    try {
      line = el('p', { class: 'invoice-templates-sms', text: renderInvoiceSmsTemplate(sms, {
        praxis: doc.smsSender, rechnungsnummer: SAMPLE.rechnungsnummer, dokumentart: 'Rechnung', passwort: SAMPLE_PASSWORD,
      }) });
    } catch {
      line = el('p', { class: 'ui-notice', 'data-tone': 'warning', text: TEXTS.smsPreviewFailed });
    }
    previewHost.replaceChildren(el('h2', { text: 'SMS-Vorschau' }), el('p', { class: 'ui-supporting', text: TEXTS.smsSample }), line);
    return;
  }
  const template = working[INVOICE_DOCUMENT_TYPES.indexOf(selected)];
  const dunning = selected === 'dunning_1' || selected === 'dunning_2';
  try {
    const label = invoiceDocumentLabel(selected);
    const rendered = renderInvoiceMailTemplate(template, { ...SAMPLE, dokumentart: label, praxis: p.senderName });
    const text = [rendered.text, p.instructionsByType[selected], p.signature].filter((s) => typeof s === 'string' && s.trim()).join('\n\n');
    const mail = { subject: rendered.subject, text, senderName: p.senderName, layoutValues: p.layoutValues };
    if (p.layout) mail.layout = p.layout;
    if (p.invoicePayment) {
      mail.invoicePayment = dunning ? { ...p.invoicePayment, amountEuro: null } : p.invoicePayment;
      if (!dunning && p.invoicePaymentQrDataUrl) mail.invoicePaymentQrDataUrl = p.invoicePaymentQrDataUrl;
    }
    const html = invoiceMailPreviewDocument(mail);
    const frame = el('iframe', { title: 'Beispielvorschau der Rechnungs-E-Mail', className: 'invoice-templates-frame' });
    showPreviewFrame(frame, html);
    previewHost.replaceChildren(el('h2', { text: 'E-Mail-Vorschau' }), el('p', { class: 'ui-supporting', text: TEXTS.mailSample }),
      el('p', { class: 'invoice-templates-subject', text: `Betreff: ${rendered.subject}` }), frame);
  } catch {
    previewHost.replaceChildren(el('h2', { text: 'E-Mail-Vorschau' }), el('p', { class: 'ui-notice', 'data-tone': 'warning', text: TEXTS.mailPreviewFailed }));
  }
}

// The editor of one invoice mail: subject and text with placeholder chips.
// `put(subject, text)` takes both in wire form on every keystroke.
function mailEditor({ label, template, readOnly, documentRef, put }) {
  const subject = el('input', { type: 'text', maxLength: 160, value: toDisplay(template.subject, 'invoices').text, readOnly });
  const text = el('textarea', { rows: 9, maxLength: 7000, value: toDisplay(template.text, 'invoices').text, readOnly });
  const update = () => put(toWire(subject.value, 'invoices').text, toWire(text.value, 'invoices').text);
  subject.addEventListener('input', update);
  text.addEventListener('input', update);
  const chips = mountPlaceholderChips({ area: 'invoices', fields: [text, subject], readOnly, documentRef });
  return { chips, nodes: [el('h2', { text: `${label} · Mailvorlage` }),
    fieldRow('Betreff', subject), fieldRow('Nachricht', text), chips.node, el('p', { class: 'ui-supporting', text: TEXTS.mailNote })] };
}

// The actions and the status line (the Templates view moves both into its
// action bar), the document list with the editor beside it, and the sample
// preview; answers the elements the parts draw into.
function buildTemplatesLayout(panel) {
  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Rechnungsvorlagen neu laden', text: 'Neu laden' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Vorlagen speichern' });
  const actions = el('div', { class: 'page-actions invoice-templates-actions', role: 'group', 'aria-label': 'Aktionen für Rechnungsvorlagen' }, save, reload);
  const status = el('p', { class: 'invoice-templates-status', role: 'status' });
  const scope = el('p', { class: 'ui-supporting invoice-templates-scope' });
  const list = el('ul', { class: 'invoice-templates-list' });
  const editorHost = el('div', { class: 'invoice-templates-editor' });
  const previewHost = el('section', { class: 'invoice-templates-preview' });
  const workspace = el('div', { class: 'invoice-templates-workspace' },
    el('nav', { class: 'invoice-templates-library', 'aria-label': 'Rechnungsdokumente' }, el('h2', { text: 'Rechnungsdokumente' }), scope, list),
    editorHost, previewHost);
  panel.append(actions, status, workspace);
  return { panel, reload, save, actions, status, scope, list, editorHost, previewHost, workspace };
}

// Who and where the editor works for; a change resets it.
function editorIdentity(bridge) {
  const context = practiceContextFor(bridge);
  return JSON.stringify([bridge.actor ?? null, bridge.identity ?? null, context.siteRequired, context.site?.id ?? null, context.bsnr ?? null]);
}

// The one record the editor's parts share.
function newTemplatesState(bridge) {
  return {
    doc: null,
    loadedTemplates: null,
    working: null,
    sms: null,
    selected: 'invoice',
    loading: false,
    saving: false,
    unclear: false,
    // What an unclear save posted and the draft it came from: the next read
    // compares the document with it and says once whether the save landed.
    unclearSave: null,
    loadedOnce: false,
    epoch: 0,
    dialogOpen: false,
    destroyed: false,
    chips: null,
    previewTimer: null,
    print: editorIdentity(bridge),
    ready: bridge.ready,
  };
}

function showStatus(status, text, tone = '') {
  status.textContent = text;
  if (tone) status.dataset.tone = tone;
  else delete status.dataset.tone;
}

function isDirty({ working, loadedTemplates, doc, sms }) {
  return working !== null && (JSON.stringify(working) !== JSON.stringify(loadedTemplates) || (doc?.smsTemplateAvailable && sms !== doc.sms));
}

function smsChanged({ doc, sms }) {
  return Boolean(doc?.smsTemplateAvailable && sms !== doc.sms);
}

// The longest case of the SMS text, or null when the text is not valid.
function smsFit({ doc, sms }) {
  try {
    return invoiceSmsWorstCase(sms, doc.smsSender);
  } catch {
    return null;
  }
}

function mailTemplatesValid(working) {
  try {
    validateInvoiceMailTemplates(working);
    return true;
  } catch {
    return false;
  }
}

// Saving needs a loaded, changed and valid draft (a changed SMS text must fit
// one SMS), and no read, write or unclear save under way.
function draftSavable(state) {
  return state.doc !== null && !state.saving && !state.loading && !state.unclear && isDirty(state)
    && mailTemplatesValid(state.working) && (!smsChanged(state) || smsFit(state)?.parts === 1);
}

function savedText(doc) {
  return doc.smsTemplateAvailable ? 'Rechnungsvorlagen gespeichert.' : 'Mailvorlagen gespeichert.';
}

// The line the Templates view shows for this tab.
function templatesSummary(state, cap) {
  if (cap.state !== 'available' && cap.reason) return practiceCapabilityReason(cap, 'Rechnungsvorlagen');
  if (isDirty(state)) return 'Ungespeicherte Änderungen';
  if (state.doc) return state.doc.smsTemplateAvailable ? 'Vier Mailvorlagen und SMS-Passwort' : 'Vier Mailvorlagen';
  return 'Mailvorlagen noch nicht geladen.';
}

// The bar's buttons and scope line for the capability and what runs. The
// panel's own visibility is the host's: it is shown only under its tab.
function renderTemplatesBar({ workspace, scope, reload, save }, { loading, saving }, { capability, editable, canSave, scopeLabel }) {
  const cap = capability();
  workspace.hidden = cap.state === 'unavailable';
  scope.textContent = scopeLabel();
  reload.disabled = loading || saving || cap.state === 'unavailable';
  save.hidden = !editable();
  save.disabled = !canSave();
}

// The four invoice documents and the password SMS; the chosen one is marked.
function renderTemplateList(list, { doc, selected }, { editable, onSelect }) {
  if (!doc) { list.replaceChildren(); return; }
  const verb = editable() ? 'Bearbeiten' : 'Ansehen';
  const entries = INVOICE_DOCUMENT_TYPES.map((type) => [type, invoiceDocumentLabel(type), 'E-Mail']);
  if (doc.smsTemplateAvailable) entries.push(['sms', 'SMS-Passwort', 'SMS']);
  list.replaceChildren(...entries.map(([key, label, channel]) => {
    const button = el('button', { type: 'button', class: 'invoice-templates-entry', 'aria-label': `${verb}: ${label}` },
      el('strong', { text: label }), el('span', { class: 'ui-supporting', text: channel }));
    if (key === selected) button.setAttribute('aria-current', 'true');
    button.addEventListener('click', () => onSelect(key));
    return el('li', {}, button);
  }));
}

function renderTemplatePreview(previewHost, { doc, selected, working, sms }) {
  if (doc) drawTemplatePreview(previewHost, { doc, selected, working, sms });
}

// The editor of the chosen entry, then its preview.
function renderTemplateEditor({ editorHost, previewHost }, state, { editable, documentRef, changed }) {
  state.chips?.destroy?.();
  state.chips = null;
  if (!state.doc) { editorHost.replaceChildren(); previewHost.replaceChildren(); return; }
  const readOnly = !editable() || state.saving;
  let part;
  if (state.selected === 'sms') {
    part = smsEditor({
      doc: state.doc, readOnly, documentRef, fit: () => smsFit(state), get: () => state.sms, set: (value) => { state.sms = value; }, changed,
    });
  } else {
    const index = INVOICE_DOCUMENT_TYPES.indexOf(state.selected);
    const put = (subject, text) => {
      state.working = state.working.map((w, i) => (i === index ? { documentType: w.documentType, subject, text } : w));
      changed();
    };
    part = mailEditor({ label: invoiceDocumentLabel(state.selected), template: state.working[index], readOnly, documentRef, put });
  }
  state.chips = part.chips;
  editorHost.replaceChildren(...part.nodes);
  renderTemplatePreview(previewHost, state);
}

// The frame is rebuilt at most every 200 ms while typing.
function schedulePreview(state, win, draw) {
  if (state.previewTimer !== null) win.clearTimeout(state.previewTimer);
  state.previewTimer = win.setTimeout(() => { state.previewTimer = null; draw(); }, 200);
}

// Takes a document read or saved as the loaded state and the new draft.
function takeDocument(state, next) {
  state.doc = next;
  state.loadedTemplates = next.templates.map((t) => ({ ...t }));
  state.working = next.templates.map((t) => ({ ...t }));
  state.sms = next.sms;
}

// The read after an unclear save: the same templates (and SMS text) under a
// newer version mean it landed; otherwise the draft comes back.
function settleUnclearSave(state, next, setStatus) {
  const { sent, working: kept, sms: keptSms } = state.unclearSave;
  state.unclearSave = null;
  const landed = next.version > sent.version && JSON.stringify(next.templates) === JSON.stringify(sent.templates)
    && (sent.sms === undefined || next.sms === sent.sms);
  if (landed) {
    setStatus(savedText(next), 'success');
    return;
  }
  state.working = kept;
  state.sms = keptSms;
  setStatus(WRITE_NOT_ARRIVED_TEXT, 'warning');
}

// Forgets the document and every run under way, and cancels an open dialog.
function resetEditor(state, dialog) {
  state.epoch += 1;
  state.doc = null;
  state.working = null;
  state.loadedTemplates = null;
  state.sms = null;
  state.unclear = false;
  state.unclearSave = null;
  state.saving = false;
  state.loading = false;
  state.loadedOnce = false;
  if (state.dialogOpen) dialog()?.cancelAll?.();
}

// The host's confirmation dialog; false when there is none or it fails.
async function confirmWith(state, dialogOf, options) {
  const dialog = dialogOf();
  if (!dialog) return false;
  state.dialogOpen = true;
  try {
    return (await dialog.confirm(options)) === true;
  } catch {
    return false;
  } finally {
    state.dialogOpen = false;
  }
}

// Reads the templates; unsaved changes are only dropped after the user agrees.
async function loadTemplates(state, { connector, capability, stillOurs, confirm, setStatus, render, renderEditor }) {
  if (state.loading || state.saving || state.destroyed) return;
  const cap = capability();
  if (cap.state === 'unavailable') {
    setStatus(practiceCapabilityReason(cap, 'Rechnungsvorlagen'), 'warning');
    render();
    return;
  }
  if (isDirty(state) && !state.unclearSave) {
    const message = state.doc?.smsTemplateAvailable
      ? 'Ungespeicherte Änderungen an Mailvorlagen und SMS-Text verwerfen und den gespeicherten Stand laden?'
      : 'Ungespeicherte Änderungen aller vier Mailvorlagen verwerfen und den gespeicherten Stand laden?';
    if (!(await confirm({ title: 'Entwürfe verwerfen?', message, confirmLabel: 'Neu laden' }))) return;
  }
  const own = (state.epoch += 1);
  const started = state.print;
  state.loading = true;
  state.loadedOnce = true;
  setStatus(TEXTS.loading);
  render();
  try {
    await connector.ready();
    if (!stillOurs(started, own)) throw fail('invoice_template_context_changed');
    const next = checked(await connector.request(PATH, undefined));
    if (!stillOurs(started, own)) throw fail('invoice_template_context_changed');
    takeDocument(state, next);
    state.unclear = false;
    state.loading = false;
    setStatus('');
    if (state.unclearSave) settleUnclearSave(state, next, setStatus);
    renderEditor();
  } catch (error) {
    if (own !== state.epoch) return;
    state.loading = false;
    setStatus(connector.errorText(error), 'error');
  }
  render();
}

// A save without a clear outcome keeps the draft and blocks saving until a
// fresh read tells whether it landed; a refusal that needs that read blocks
// saving too.
// Once posted, only a conflict or invalid input is a clear answer; a 5xx, a
// gateway fallback code or a reply dropped for a context change may hide a
// save that landed.
const SAVE_RULE = Object.freeze({
  refusals: (code, message) => [code, message].some((t) => /409|conflict|version|invalid|400|site_settings_forbidden/.test(t) || isConflictError(t)),
});

function takeSaveFailure(state, error, { posted, body, setStatus, errorText }) {
  const text = textOf(error);
  const lost = posted && (isUnclearWrite(error, SAVE_RULE) || /^invoice_template_(version_unconfirmed|context_changed)$/.test(text));
  if (lost) {
    state.unclear = true;
    state.unclearSave = {
      sent: { version: body.version, templates: body.templates, sms: body.sms }, working: state.working.map((t) => ({ ...t })), sms: state.sms,
    };
    // A reply that kept the version names the version; the read after it
    // still tells whether the save landed.
    setStatus(text === 'invoice_template_version_unconfirmed' ? errorText(error) : TEXTS.unclear, 'error');
  } else if (posted && (/409|conflict|version|site_settings_forbidden/.test(text) || isConflictError(error))) {
    // A refusal that needs a fresh read before any further save.
    state.unclear = true;
    setStatus(errorText(error), 'error');
  } else {
    setStatus(errorText(error), 'error');
  }
}

// Saves all templates (and a changed SMS text) as one versioned document
// after the user confirmed the scope.
async function saveTemplates(state, { connector, scopeLabel, announce, canSave, stillOurs, confirm, setStatus, render, renderEditor }) {
  if (!canSave()) return;
  const started = state.print;
  const own = state.epoch;
  const ok = await confirm({ title: 'Mailvorlagen speichern?', message: scopeLabel(), confirmLabel: 'Vorlagen speichern' });
  if (!ok || !stillOurs(started, own) || !canSave()) return;
  const base = state.doc;
  const body = { version: base.version, templates: state.working.map((t) => ({ ...t })) };
  if (smsChanged(state)) body.sms = validateInvoiceSmsTemplate(state.sms);
  state.saving = true;
  setStatus('Wird gespeichert …');
  renderEditor();
  render();
  let posted = false;
  try {
    const pending = connector.request(PATH, body);
    posted = true;
    const reply = await pending;
    if (own !== state.epoch) return;
    // A reply during a change of practice or login cannot be taken for this
    // editor; what it did is read again once the context has settled.
    if (!stillOurs(started, own)) throw fail('invoice_template_context_changed');
    let next;
    try {
      next = checked(reply);
    } catch {
      throw fail('write_reply_invalid');
    }
    if (next.version <= base.version) throw fail('invoice_template_version_unconfirmed');
    takeDocument(state, next);
    state.saving = false;
    setStatus(savedText(state.doc), 'success');
    announce(next.version);
  } catch (error) {
    if (own !== state.epoch) return;
    state.saving = false;
    takeSaveFailure(state, error, { posted, body, setStatus, errorText: connector.errorText });
  }
  renderEditor();
  render();
}

// A change of user, practice, site or connection resets the editor: looked
// for on a timer while the editor is in front (and once on its way back into
// view), on window focus and on the bridge's connection event. Answers the
// function that stops watching.
function watchContext(state, { win, panel, bridge, clear }) {
  function check() {
    if (state.destroyed) return;
    const now = editorIdentity(bridge);
    if (now === state.print && state.ready === bridge.ready) return;
    const had = state.doc !== null || state.loading || state.saving || state.dialogOpen;
    state.print = now;
    state.ready = bridge.ready;
    if (had) clear(TEXTS.reset, 'warning');
  }
  const ticker = win.KELVOUI.whileShown(panel, check, TICK_MS);
  win.addEventListener('focus', check);
  const offConnection = bridge.onConnection?.(() => { state.print = null; check(); });
  return {
    check,
    stop() {
      ticker.stop();
      win.removeEventListener('focus', check);
      if (typeof offConnection === 'function') offConnection();
    },
  };
}

/** Mounts the editor into the host panel; answers the host's handle. */
export function mountInvoiceTemplates(panel, bridge, options = {}) {
  if (!(panel instanceof Element)) throw fail('invoice_templates_panel_missing');
  const opts = { ...DEFAULTS, ...options };
  const doc0 = panel.ownerDocument;
  const win = doc0.defaultView;
  const ui = buildTemplatesLayout(panel);
  const state = newTemplatesState(bridge);

  const capability = () => practiceCapability(bridge, 'templates');
  const editable = () => capability().state === 'available';
  const canSave = () => editable() && draftSavable(state);
  const scopeLabel = () => practiceScopeLabel(practiceContextFor(bridge), 'site');
  const usable = () => !state.destroyed && typeof bridge.actor?.groupId === 'string' && typeof bridge.actor?.userId === 'string'
    && !practiceContextFor(bridge).changing && !doc0.body.classList.contains('auth-checking');
  // True while an answer still belongs to the read or save that asked.
  const stillOurs = (started, own) => own === state.epoch && started === state.print && state.ready === bridge.ready
    && editorIdentity(bridge) === state.print && usable();
  const connector = {
    ready: () => bridge.ready,
    request: (path, body) => bridge.request(path, body),
    errorText: (error) => invoiceTemplateError(error, bridge),
  };
  const setStatus = (text, tone) => showStatus(ui.status, text, tone);
  const confirm = (dialogOptions) => confirmWith(state, opts.dialog, dialogOptions);

  function render() {
    renderTemplatesBar(ui, state, { capability, editable, canSave, scopeLabel });
    renderTemplateList(ui.list, state, { editable, onSelect: select });
  }
  function renderEditor() {
    renderTemplateEditor(ui, state, { editable, documentRef: doc0, changed });
  }
  function changed() {
    schedulePreview(state, win, () => renderTemplatePreview(ui.previewHost, state));
    render();
  }
  function select(key) {
    state.selected = key;
    renderEditor();
    render();
  }
  function clear(text, tone) {
    resetEditor(state, opts.dialog);
    renderEditor();
    setStatus(text, tone);
    render();
  }

  const flow = { connector, capability, canSave, stillOurs, confirm, setStatus, render, renderEditor };
  const watcher = watchContext(state, { win, panel, bridge, clear });
  // The watch sleeps while the tab is hidden: a load first takes who and
  // where the editor works for now, so the panel coming into view does not
  // count that as a change under the load it has just started.
  const refresh = () => {
    watcher.check();
    return loadTemplates(state, flow);
  };
  const announce = (version) => win.dispatchEvent(new win.CustomEvent(CHANGED_EVENT, { detail: { version } }));
  const submit = () => saveTemplates(state, { ...flow, scopeLabel, announce });

  ui.reload.addEventListener('click', () => refresh());
  ui.save.addEventListener('click', () => submit());
  opts.drafts()?.register?.('invoice-templates', () => isDirty(state) || state.saving);
  setStatus('');
  render();

  return {
    actions: ui.actions,
    status: ui.status,
    summary: () => templatesSummary(state, capability()),
    refresh,
    dirty: () => isDirty(state),
    ensureLoaded() {
      if (!state.loadedOnce) return refresh();
      return Promise.resolve();
    },
    destroy() {
      state.destroyed = true;
      state.epoch += 1;
      watcher.stop();
      if (state.previewTimer !== null) win.clearTimeout(state.previewTimer);
      if (state.dialogOpen) opts.dialog()?.cancelAll?.();
      state.chips?.destroy?.();
      panel.replaceChildren();
    },
  };
}

// The Templates view finds the editor on window, also when it mounted first.
if (typeof window !== 'undefined') {
  window.mountInvoiceTemplates = mountInvoiceTemplates;
  window.dispatchEvent(new Event('kelvo-templates-module'));
}
