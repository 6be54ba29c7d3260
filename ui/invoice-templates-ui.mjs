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

/** Mounts the editor into the host panel; answers the host's handle. */
export function mountInvoiceTemplates(panel, bridge, options = {}) {
  if (!(panel instanceof Element)) throw fail('invoice_templates_panel_missing');
  const opts = { ...DEFAULTS, ...options };
  const doc0 = panel.ownerDocument;
  const win = doc0.defaultView;

  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Rechnungsvorlagen neu laden', text: 'Neu laden' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Vorlagen speichern' });
  const actions = el('div', { class: 'invoice-templates-actions', role: 'group', 'aria-label': 'Aktionen für Rechnungsvorlagen' }, save, reload);
  const status = el('p', { class: 'invoice-templates-status', role: 'status' });
  const scope = el('p', { class: 'ui-supporting invoice-templates-scope' });
  const list = el('ul', { class: 'invoice-templates-list' });
  const editorHost = el('div', { class: 'invoice-templates-editor' });
  const previewHost = el('section', { class: 'invoice-templates-preview' });
  const workspace = el('div', { class: 'invoice-templates-workspace' },
    el('nav', { class: 'invoice-templates-library', 'aria-label': 'Rechnungsdokumente' }, el('h2', { text: 'Rechnungsdokumente' }), scope, list),
    editorHost, previewHost);
  panel.append(el('div', { class: 'invoice-templates-bar' }, status, actions), workspace);

  let doc = null;
  let loadedTemplates = null;
  let working = null;
  let sms = null;
  let selected = 'invoice';
  let loading = false;
  let saving = false;
  let unclear = false;
  // What an unclear save posted and the draft it came from: the next read
  // compares the document with it and says once whether the save landed.
  let unclearSave = null;
  let loadedOnce = false;
  let epoch = 0;
  let dialogOpen = false;
  let destroyed = false;
  let chips = null;
  let previewTimer = null;

  const capability = () => practiceCapability(bridge, 'templates');
  const editable = () => capability().state === 'available';
  const identity = () => {
    const context = practiceContextFor(bridge);
    return JSON.stringify([bridge.actor ?? null, bridge.identity ?? null, context.siteRequired, context.site?.id ?? null, context.bsnr ?? null]);
  };
  let print = identity();
  let ready = bridge.ready;
  const usable = () => !destroyed && typeof bridge.actor?.groupId === 'string' && typeof bridge.actor?.userId === 'string'
    && !practiceContextFor(bridge).changing && !doc0.body.classList.contains('auth-checking');
  const stillOurs = (started, own) => own === epoch && started === print && ready === bridge.ready && identity() === print && usable();

  function setStatus(text, tone = '') {
    status.textContent = text;
    if (tone) status.dataset.tone = tone;
    else delete status.dataset.tone;
  }

  const dirty = () => working !== null && (JSON.stringify(working) !== JSON.stringify(loadedTemplates) || (doc?.smsTemplateAvailable && sms !== doc.sms));
  const smsChanged = () => Boolean(doc?.smsTemplateAvailable && sms !== doc.sms);
  const smsFit = () => {
    try {
      return invoiceSmsWorstCase(sms, doc.smsSender);
    } catch {
      return null;
    }
  };
  const setValid = () => {
    try {
      validateInvoiceMailTemplates(working);
      return true;
    } catch {
      return false;
    }
  };
  const canSave = () => editable() && doc !== null && !saving && !loading && !unclear && dirty() && setValid()
    && (!smsChanged() || smsFit()?.parts === 1);

  function summary() {
    const cap = capability();
    if (cap.state !== 'available' && cap.reason) return practiceCapabilityReason(cap, 'Rechnungsvorlagen');
    if (dirty()) return 'Ungespeicherte Änderungen';
    if (doc) return doc.smsTemplateAvailable ? 'Vier Mailvorlagen und SMS-Passwort' : 'Vier Mailvorlagen';
    return 'Mailvorlagen noch nicht geladen.';
  }

  function renderList() {
    if (!doc) { list.replaceChildren(); return; }
    const verb = editable() ? 'Bearbeiten' : 'Ansehen';
    const entries = INVOICE_DOCUMENT_TYPES.map((type) => [type, invoiceDocumentLabel(type), 'E-Mail']);
    if (doc.smsTemplateAvailable) entries.push(['sms', 'SMS-Passwort', 'SMS']);
    list.replaceChildren(...entries.map(([key, label, channel]) => {
      const button = el('button', { type: 'button', class: 'invoice-templates-entry', 'aria-label': `${verb}: ${label}` },
        el('strong', { text: label }), el('span', { class: 'ui-supporting', text: channel }));
      if (key === selected) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => { selected = key; renderEditor(); render(); });
      return el('li', {}, button);
    }));
  }

  function renderEditor() {
    chips?.destroy?.();
    chips = null;
    if (!doc) { editorHost.replaceChildren(); previewHost.replaceChildren(); return; }
    const readOnly = !editable() || saving;
    if (selected === 'sms') {
      const part = smsEditor({ doc, readOnly, documentRef: doc0, fit: smsFit, get: () => sms, set: (value) => { sms = value; }, changed });
      chips = part.chips;
      editorHost.replaceChildren(...part.nodes);
    } else {
      const index = INVOICE_DOCUMENT_TYPES.indexOf(selected);
      const t = working[index];
      const subject = el('input', { type: 'text', maxLength: 160, value: toDisplay(t.subject, 'invoices').text, readOnly });
      const text = el('textarea', { rows: 9, maxLength: 7000, value: toDisplay(t.text, 'invoices').text, readOnly });
      const update = () => {
        working = working.map((w, i) => (i === index ? {
          documentType: w.documentType, subject: toWire(subject.value, 'invoices').text, text: toWire(text.value, 'invoices').text,
        } : w));
        changed();
      };
      subject.addEventListener('input', update);
      text.addEventListener('input', update);
      chips = mountPlaceholderChips({ area: 'invoices', fields: [text, subject], readOnly, documentRef: doc0 });
      editorHost.replaceChildren(el('h2', { text: `${invoiceDocumentLabel(selected)} · Mailvorlage` }),
        fieldRow('Betreff', subject), fieldRow('Nachricht', text), chips.node, el('p', { class: 'ui-supporting', text: TEXTS.mailNote }));
    }
    renderPreview();
  }

  function renderPreview() {
    if (doc) drawTemplatePreview(previewHost, { doc, selected, working, sms });
  }

  function changed() {
    // The frame is rebuilt at most every 200 ms while typing.
    if (previewTimer !== null) win.clearTimeout(previewTimer);
    previewTimer = win.setTimeout(() => { previewTimer = null; renderPreview(); }, 200);
    render();
  }

  function render() {
    const cap = capability();
    panel.hidden = false;
    workspace.hidden = cap.state === 'unavailable';
    scope.textContent = practiceScopeLabel(practiceContextFor(bridge), 'site');
    reload.disabled = loading || saving || cap.state === 'unavailable';
    save.hidden = !editable();
    save.disabled = !canSave();
    renderList();
  }

  // The read after an unclear save: the same templates (and SMS text) under a
  // newer version mean it landed; otherwise the draft comes back.
  function settle(next) {
    const { sent, working: kept, sms: keptSms } = unclearSave;
    unclearSave = null;
    const landed = next.version > sent.version && JSON.stringify(next.templates) === JSON.stringify(sent.templates)
      && (sent.sms === undefined || next.sms === sent.sms);
    if (landed) {
      setStatus(next.smsTemplateAvailable ? 'Rechnungsvorlagen gespeichert.' : 'Mailvorlagen gespeichert.', 'success');
      return;
    }
    working = kept;
    sms = keptSms;
    setStatus(WRITE_NOT_ARRIVED_TEXT, 'warning');
  }

  function clear(text, tone) {
    epoch += 1;
    doc = null;
    working = null;
    loadedTemplates = null;
    sms = null;
    unclear = false;
    unclearSave = null;
    saving = false;
    loading = false;
    loadedOnce = false;
    if (dialogOpen) opts.dialog()?.cancelAll?.();
    renderEditor();
    setStatus(text, tone);
    render();
  }

  async function confirm(options) {
    const dialog = opts.dialog();
    if (!dialog) return false;
    dialogOpen = true;
    try {
      return (await dialog.confirm(options)) === true;
    } catch {
      return false;
    } finally {
      dialogOpen = false;
    }
  }

  async function refresh() {
    if (loading || saving || destroyed) return;
    const cap = capability();
    if (cap.state === 'unavailable') {
      setStatus(practiceCapabilityReason(cap, 'Rechnungsvorlagen'), 'warning');
      render();
      return;
    }
    if (dirty() && !unclearSave) {
      const message = doc?.smsTemplateAvailable
        ? 'Ungespeicherte Änderungen an Mailvorlagen und SMS-Text verwerfen und den gespeicherten Stand laden?'
        : 'Ungespeicherte Änderungen aller vier Mailvorlagen verwerfen und den gespeicherten Stand laden?';
      if (!(await confirm({ title: 'Entwürfe verwerfen?', message, confirmLabel: 'Neu laden' }))) return;
    }
    const own = (epoch += 1);
    const started = print;
    loading = true;
    loadedOnce = true;
    setStatus(TEXTS.loading);
    render();
    try {
      await bridge.ready;
      if (!stillOurs(started, own)) throw fail('invoice_template_context_changed');
      const next = checked(await bridge.request(PATH, undefined));
      if (!stillOurs(started, own)) throw fail('invoice_template_context_changed');
      doc = next;
      loadedTemplates = next.templates.map((t) => ({ ...t }));
      working = next.templates.map((t) => ({ ...t }));
      sms = next.sms;
      unclear = false;
      loading = false;
      setStatus('');
      if (unclearSave) settle(next);
      renderEditor();
    } catch (error) {
      if (own !== epoch) return;
      loading = false;
      setStatus(invoiceTemplateError(error, bridge), 'error');
    }
    render();
  }

  async function submit() {
    if (!canSave()) return;
    const started = print;
    const own = epoch;
    const ok = await confirm({ title: 'Mailvorlagen speichern?', message: practiceScopeLabel(practiceContextFor(bridge), 'site'), confirmLabel: 'Vorlagen speichern' });
    if (!ok || !stillOurs(started, own) || !canSave()) return;
    const base = doc;
    const body = { version: base.version, templates: working.map((t) => ({ ...t })) };
    if (smsChanged()) body.sms = validateInvoiceSmsTemplate(sms);
    saving = true;
    setStatus('Wird gespeichert …');
    renderEditor();
    render();
    let posted = false;
    try {
      const pending = bridge.request(PATH, body);
      posted = true;
      const reply = await pending;
      if (own !== epoch) return;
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
      doc = next;
      loadedTemplates = next.templates.map((t) => ({ ...t }));
      working = next.templates.map((t) => ({ ...t }));
      sms = next.sms;
      saving = false;
      setStatus(doc.smsTemplateAvailable ? 'Rechnungsvorlagen gespeichert.' : 'Mailvorlagen gespeichert.', 'success');
      win.dispatchEvent(new win.CustomEvent(CHANGED_EVENT, { detail: { version: next.version } }));
    } catch (error) {
      if (own !== epoch) return;
      saving = false;
      const text = textOf(error);
      const lost = posted && (isUnclearWrite(error) || /^invoice_template_(version_unconfirmed|context_changed)$/.test(text));
      if (lost) {
        unclear = true;
        unclearSave = { sent: { version: body.version, templates: body.templates, sms: body.sms }, working: working.map((t) => ({ ...t })), sms };
        setStatus(TEXTS.unclear, 'error');
      } else if (posted && (/409|conflict|version|site_settings_forbidden/.test(text) || isConflictError(error))) {
        // A refusal that needs a fresh read before any further save.
        unclear = true;
        setStatus(invoiceTemplateError(error, bridge), 'error');
      } else {
        setStatus(invoiceTemplateError(error, bridge), 'error');
      }
    }
    renderEditor();
    render();
  }

  function check() {
    if (destroyed) return;
    const now = identity();
    if (now === print && ready === bridge.ready) return;
    const had = doc !== null || loading || saving || dialogOpen;
    print = now;
    ready = bridge.ready;
    if (had) clear(TEXTS.reset, 'warning');
  }
  const tick = win.setInterval(check, TICK_MS);
  win.addEventListener('focus', check);
  const offConnection = bridge.onConnection?.(() => { print = null; check(); });

  reload.addEventListener('click', () => refresh());
  save.addEventListener('click', () => submit());
  opts.drafts()?.register?.('invoice-templates', () => dirty() || saving);
  setStatus('');
  render();

  return {
    actions,
    status,
    summary,
    refresh,
    dirty: () => dirty(),
    ensureLoaded() {
      if (!loadedOnce) return refresh();
      return Promise.resolve();
    },
    destroy() {
      destroyed = true;
      epoch += 1;
      win.clearInterval(tick);
      win.removeEventListener('focus', check);
      if (typeof offConnection === 'function') offConnection();
      if (previewTimer !== null) win.clearTimeout(previewTimer);
      if (dialogOpen) opts.dialog()?.cancelAll?.();
      chips?.destroy?.();
      panel.replaceChildren();
    },
  };
}

// The Templates view finds the editor on window, also when it mounted first.
if (typeof window !== 'undefined') {
  window.mountInvoiceTemplates = mountInvoiceTemplates;
  window.dispatchEvent(new Event('kelvo-templates-module'));
}
