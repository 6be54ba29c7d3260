/*
 * The send view (#send-view) and the message templates (#templates-view):
 * an SMS to the patient open in Zanto at this workstation.
 *
 * One shared state drives both halves. The recipient half keeps asking the
 * native side for the patient context, follows GDT hand-offs and takes a
 * verified one over; the composing half turns the draft into the final
 * text, asks for a price whenever the draft is ready and sends only after an
 * explicit confirmation. The send attempt is kept in local storage until its
 * outcome is clear: an unclear outcome is never sent again, only reconciled.
 *
 * Every asynchronous step captures the actor and the epochs before it waits
 * and drops its answer when one of them moved. The view refreshes on every
 * change and once a second (for expiries); a refresh writes to the DOM only
 * what differs, so an idle view changes nothing.
 *
 * The mount composes named parts (recipient context and hand-off, practice
 * and templates source, composer and quote, send flow, e-mail, documentation
 * choice, drawing, template library and editor). Each gets the shared state,
 * the view's elements and `env`, where the parts meet: a part takes the few
 * functions it needs of the others by name and adds its own.
 */
import { analyzeSmsParts, placeholders as KNOWN_PLACEHOLDERS, resolveText, validateTemplates } from './sms-core.mjs';
import { composeMessage } from './message-composition.mjs';
import { placeholderDefinitions, samples, toDisplay, toWire } from './message-placeholders.mjs';
import { createSmsMeter, mountSmsMeter } from './sms-meter.mjs';
import { mountPlaceholderChips } from './placeholder-chips.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { practiceCapability, practiceCapabilityReason, practiceContextFor, practiceScopeLabel } from './practice-context.mjs';
import { consentBinding, consentError, consentMode, consentSelectable, consentState, reviewMissingConsent } from './consent-ui.mjs';
import { mountRecallTemplates } from './recall-templates-ui.mjs';
import { createPatientContext, mailBridge, mailSelectionOf } from './patient-context.mjs';
import { appointmentFields, appointmentSummary, templateAppointmentFields } from './appointment-context.mjs';
import { chartChip } from './chart-chip.mjs';
import { chartPopoverPosition } from './chart-popover-position.mjs';
import {
  GDT_UNACKNOWLEDGED, QUOTE_DELAY_MS, chartChoice, chartPreferenceError, contextNote, deliveryNote, documentationSettled, freshRecipient,
  browserRequest, chipTitles, gdtContextErrorText, handoffReplyError, mailErrorText, maskMobile, normalizeSmsOptions, optionsFailure, placeholderIssues, readAttempt, rolesOfSite, readyToQuote, replyState, sendBlockReason, sha256Hex,
  smsOptionsNote, TEMPLATE_INVALID_TEXT, templateErrorText, templateSaveErrorText, validateQuote, writeAttempt, isChartPreference, PREFERENCE_UNCLEAR,
} from './adhoc-sms.mjs';
import { isUnclearWrite } from './request-feedback.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const DEFAULTS = Object.freeze({
  pollMs: 2500,
  refreshMs: 1000,
  storage: () => window.localStorage,
  dialog: () => window.KELVODialog,
  previewBase: 'http://127.0.0.1:4004',
  // The e-mail dialog loads with its first use: the send view works without it.
  mailDialog: () => import('./patient-selection-message-ui.mjs').then((m) => m.patientSelectionMessageDialog),
});

const CHIP_NAMES = Object.freeze(['Anrede', 'Vorname', 'Nachname', 'Signatur']);
const TEMPLATE_CHIPS = Object.freeze(KNOWN_PLACEHOLDERS.filter((name) => name !== 'Telefon'));
const APPOINTMENT_PLACEHOLDERS = /\{(Terminliste|NaechsterTermin|Nächster Termin)\}/;
const APPOINTMENT_CAPABILITY_TEXT = 'Der Velquaris Server hat Terminplatzhalter für Vorlagen nicht bestätigt. Bitte Serververbindung und Version prüfen.';
const TEMPLATES_UNAVAILABLE = 'Vorlagen sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
const TEMPLATE_FIELD_EMPTY = Object.freeze({
  name: 'Bitte geben Sie der Vorlage einen Namen.',
  text: 'Bitte einen Text für die Vorlage eingeben.',
});

// An empty name or text is said at its field, which takes the focus, and
// the editor's status line says that the template was not saved, as for any
// other template it refuses. True when one was empty.
function emptyTemplateField(T, entry) {
  const empty = entry.name === '' ? [T.name, TEMPLATE_FIELD_EMPTY.name] : entry.text.trim() === '' ? [T.text, TEMPLATE_FIELD_EMPTY.text] : null;
  if (!empty) return false;
  T.editorStatus.textContent = TEMPLATE_INVALID_TEXT;
  window.KELVOUI.fieldProblem(...empty);
  return true;
}
const CHECKING = 'Patientenübernahme wird geprüft.';
const DISCARD = Object.freeze({ title: 'Änderungen verwerfen?', confirmLabel: 'Änderungen verwerfen' });

const blank = (text) => typeof text !== 'string' || text.trim() === '';
const safeRevision = (value) => Number.isSafeInteger(value) && value >= 0;
const lowerDe = (text) => String(text).toLocaleLowerCase('de-DE');

function fail(code) {
  const error = new Error(code);
  error.code = code;
  return error;
}

// A reply to a template save that is no template document leaves open what
// was stored: it fails as an unreadable reply, never as a refusal.
function savedTemplateDocument(doc) {
  try {
    const templates = validateTemplates(doc?.templates);
    if (Number.isSafeInteger(doc.version)) return { templates, version: doc.version };
  } catch { /* told below */ }
  throw fail('write_reply_invalid');
}

// A decorative icon, painted by the style sheets from its --icon-url.
function icon(name, extra = '') {
  const node = el('span', { class: extra ? `icon ${extra}` : 'icon', 'aria-hidden': 'true' });
  node.style.setProperty('--icon-url', `url("./icons/${name}.svg")`);
  return node;
}

// Writers that touch the DOM only when the value differs.
const put = {
  text(node, text) { if (node.textContent !== text) node.textContent = text; },
  // A long text that changes a little at a time (the preview while typing).
  editedText: (node, text) => window.KELVOUI.editText(node, text),
  hidden(node, hidden) { if (node.hidden !== hidden) node.hidden = hidden; },
  disabled(node, disabled) { if (node.disabled !== disabled) node.disabled = disabled; },
  attr(node, name, value) {
    if (value === null) { if (node.hasAttribute(name)) node.removeAttribute(name); } else if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  },
  data(node, name, value) { if (node.dataset[name] !== value) node.dataset[name] = value; },
  style(node, name, value) { if (node.style.getPropertyValue(name) !== value) node.style.setProperty(name, value); },
};


// Late-bound calls between the parts: a part destructures what it uses of
// the others, and each call goes to the part that provides it once all are
// mounted (a name no part provides fails at its first call).
function late(env) {
  return new Proxy({}, { get: (_target, name) => (...args) => env[name](...args) });
}

// The send view's elements; the chooser popover hangs in its footer.
function buildSendDom(root, env) {
  const { native } = env;
  // --- DOM: send view --------------------------------------------------------
  const nameLine = el('strong', { class: 'recipient-name', text: 'Empfänger' });
  const detailLine = el('span', { class: 'recipient-detail' });
  const recipient = el('section', { class: 'recipient-strip', 'aria-label': 'Empfänger' }, [
    el('small', { text: 'Zuletzt in Zanto geöffnet' }), nameLine, detailLine,
  ]);
  const contextNoteEl = el('p', { class: 'ad-context-note', role: 'status', 'aria-live': 'polite' });
  const contextSlot = el('div', { class: 'ad-context-slot', dataset: { patient: 'false' } }, [contextNoteEl]);
  const switchText = el('p', { class: 'ad-patient-switch-text' });
  const takeButton = el('button', { type: 'button', class: 'ghost-button', text: 'Patient übernehmen' });
  const switchBox = el('div', { class: 'ad-patient-switch', role: 'status', hidden: true }, [switchText, takeButton]);
  // The summary is the grid (icon, text, count of further ones, chevron);
  // the text wraps inside its own column and never squeezes the others.
  const nextAppointment = el('span', { class: 'ad-appointment-text' });
  const appointmentMore = el('span', { class: 'ad-appointment-more' });
  const appointmentItems = el('ul', { class: 'ad-appointment-items' });
  const appointmentBox = el('details', {
    class: 'ad-appointments', 'aria-label': 'Termine des Empfängers',
    title: 'Kalendereinträge; Absagen noch nicht geprüft. Datum-/Uhrzeit-Platzhalter beziehen sich auf den nächsten Termin.',
  }, [el('summary', { class: 'ad-next-appointment' }, [icon('calendar-days'), nextAppointment, appointmentMore, icon('chevron-down', 'appointment-chevron')]),
    appointmentItems]);

  const templateChoice = el('select', { id: 'ad-template-choice' });
  const textArea = el('textarea', { id: 'ad-text', rows: 6, maxLength: 4000, placeholder: 'Ihre Nachricht …' });
  const issueLine = el('p', { class: 'ad-placeholder-issue', hidden: true });
  const previewCaption = el('p', { class: 'ad-preview-caption', text: 'SMS-Vorschau' });
  const previewText = el('p', { class: 'ad-resolved-preview ad-bubble' });
  const composer = el('section', { class: 'ad-composer panel', 'aria-label': 'Nachricht' }, [
    el('label', { class: 'ad-field', for: 'ad-template-choice' }, [el('span', { text: 'SMS-Vorlage' })]), templateChoice,
    el('label', { class: 'ad-field', for: 'ad-text' }, [el('span', { text: 'Nachrichtentext' })]), textArea,
  ]);
  const meter = mountSmsMeter(composer, { text: '' });
  const chips = mountPlaceholderChips({
    area: 'messages', fields: [textArea], names: CHIP_NAMES, className: 'ad-chips',
    insertValue: (name) => env.chipValue(name) ?? `{${placeholderDefinitions[name].display}}`,
  });
  composer.append(issueLine, chips.element, previewCaption, previewText);
  const consentButton = el('button', { type: 'button', class: 'ghost-button ad-consent-review', text: 'Fehlende Einwilligung prüfen', hidden: true });
  const costLine = el('p', { class: 'ad-cost', role: 'status' });
  const aside = el('aside', { class: 'ad-preview panel', 'aria-label': 'Versandvorschau' }, [
    el('h2', { text: 'Versandvorschau' }), costLine, consentButton,
    el('p', { class: 'ad-footnote', text: 'Pro SMS-Teil wird abgerechnet. Lange Texte werden normalerweise als eine zusammenhängende Nachricht angezeigt.' }),
  ]);

  const chartBox = el('input', { type: 'checkbox', id: 'chart-message-document' });
  const chartHint = el('small', { class: 'chart-help' });
  const chartToggle = el('label', { class: 'chart-message-toggle', for: 'chart-message-document' }, [chartBox, el('span', { text: 'In Zanto speichern' }), chartHint]);
  const chartBar = el('div', { class: 'chart-documentation-bar' }, [chartToggle]);
  const roleChip = el('button', { type: 'button', class: 'chart-role-chip', 'aria-haspopup': 'dialog', 'aria-controls': 'chart-role-selection', hidden: true });
  const saveTemplateButton = el('button', { type: 'button', class: 'ghost-button', text: 'Als Vorlage speichern' });
  const sendButton = el('button', { type: 'button', class: 'primary-button ad-send', text: 'SMS senden', disabled: true });
  const sendReason = el('p', { class: 'ad-send-reason', role: 'status' });
  const mailButton = el('button', { type: 'button', class: 'ghost-button ad-mail', text: 'E-Mail vorbereiten', 'aria-haspopup': 'dialog', hidden: !native, disabled: true });
  const mailNote = el('p', { class: 'ad-mail-note', role: 'status', hidden: true });
  const reconcileButton = el('button', { type: 'button', class: 'ghost-button ad-reconcile', text: 'Versandstatus abgleichen', hidden: true });
  const newMessageButton = el('button', { type: 'button', class: 'ghost-button ad-new-message', text: 'Neue Nachricht beginnen', hidden: true });
  const sendStatus = el('p', { class: 'ad-send-status', role: 'status' });
  const actions = el('div', { class: 'ad-actions' }, [saveTemplateButton, roleChip, sendButton, sendReason, mailButton, mailNote, reconcileButton, newMessageButton, sendStatus]);
  const deliveryNoteEl = el('p', { class: 'delivery-note', hidden: true });

  const intro = el('div', { class: 'page-intro' }, [el('div', {}, [
    el('p', { class: 'eyebrow', text: 'Patientennachricht' }), el('h1', { text: 'Nachricht schreiben' }),
    el('p', { class: 'intro-copy', text: 'Vorlage wählen oder frei schreiben.' })])]);
  const practiceStatus = el('p', { class: 'ad-status', role: 'status', hidden: true });
  // The practice group the view works in; offered only when there is a choice.
  const groupChoice = el('select', { id: 'ad-group-choice' });
  const groupBox = el('div', { class: 'ad-group-choice', hidden: true }, [el('label', { for: 'ad-group-choice', text: 'Praxis' }), groupChoice]);
  const scroll = el('div', { class: 'ad-scroll-content' }, [
    intro, practiceStatus, groupBox, recipient, contextSlot, switchBox, appointmentBox,
    el('div', { class: 'ad-layout' }, [composer, aside]),
  ]);
  const footer = el('div', { class: 'ad-compose-footer' }, [chartBar, actions, deliveryNoteEl]);

  // The doctor role and site chooser.
  const chooserSearch = el('input', { type: 'search', placeholder: 'Name oder Kürzel suchen', 'aria-label': 'Name oder Kürzel suchen' });
  const roleList = el('ul', { class: 'chart-choice-list', 'aria-label': 'Arztrolle' });
  const siteList = el('ul', { class: 'chart-choice-list', 'aria-label': 'Praxis' });
  const rememberBox = el('input', { type: 'checkbox', id: 'chart-remember-choice' });
  const chooserStatus = el('p', { class: 'chart-status', role: 'status' });
  const chooserDone = el('button', { type: 'button', class: 'primary-button chart-choice-done', text: 'Fertig' });
  const chooser = el('div', { class: 'chart-choice-modal', id: 'chart-role-selection', popover: 'auto', role: 'dialog', 'aria-label': 'Arztrolle / Praxis' }, [
    el('div', { class: 'chart-choice-header' }, [el('h2', { text: 'Arztrolle / Praxis' })]), chooserSearch,
    el('div', { class: 'chart-choice-grid' }, [
      el('div', {}, [el('h3', { text: 'Arztrolle' }), roleList]), el('div', {}, [el('h3', { text: 'Praxis' }), siteList])]),
    el('label', { class: 'chart-remember', for: 'chart-remember-choice', title: 'Diese Arztrolle und Praxis für meinen Zanto-Benutzer als Standard speichern.' },
      [rememberBox, el('span', { text: 'Auswahl merken' })]),
    el('div', { class: 'chart-choice-footer' }, [chooserStatus, chooserDone]),
  ]);
  root.replaceChildren(scroll, footer);
  footer.append(chooser);
  return {
    nameLine, detailLine, contextNoteEl, contextSlot, switchText, takeButton, switchBox, nextAppointment, appointmentMore, appointmentItems,
    appointmentBox, templateChoice, textArea, issueLine, previewCaption, previewText, meter, chips, consentButton, costLine, chartBox,
    chartHint, roleChip, saveTemplateButton, sendButton, sendReason, mailButton, mailNote, reconcileButton, newMessageButton, sendStatus,
    deliveryNoteEl, practiceStatus, groupChoice, groupBox, chooserSearch, roleList, siteList, rememberBox, chooserStatus, chooserDone,
    chooser,
  };
}

// The templates view's elements (a library list beside the editor).
function buildTemplatesView(templatesRoot) {
  const v = {};
  v.reload = el('button', { type: 'button', class: 'ghost-button', text: 'Neu laden', 'aria-label': 'Nachrichtenvorlagen neu laden' });
  v.create = el('button', { type: 'button', class: 'primary-button', text: 'Neue Vorlage' });
  v.intro = el('div', { class: 'page-intro' }, [el('div', {}, [el('h1', { text: 'Vorlagen' }),
    el('p', { class: 'intro-copy', text: 'Wiederkehrende Texte für SMS und E-Mail verwalten.' })]), v.reload, v.create]);
  v.status = el('p', { class: 'ad-status', role: 'status' });
  v.search = el('input', { type: 'search', id: 'template-search', placeholder: 'Name oder Text suchen', 'aria-label': 'Name oder Text suchen' });
  v.count = el('p', { class: 'ad-template-count' });
  v.list = el('ul', { id: 'template-list', class: 'ad-template-list' });
  v.heading = el('h2', { text: 'Vorlage bearbeiten' });
  v.badge = el('span', { id: 'template-draft-state', class: 'ui-status' });
  v.name = el('input', { id: 'template-name', maxLength: 80, 'aria-label': 'Name der Vorlage' });
  v.text = el('textarea', { id: 'template-text', rows: 4, maxLength: 4000, 'aria-label': 'Text der Vorlage' });
  v.chips = mountPlaceholderChips({ area: 'messages', fields: [v.text], names: TEMPLATE_CHIPS, className: 'ad-chips', includeLegacy: true });
  v.preview = el('p', { id: 'template-preview', class: 'ad-template-preview ad-bubble' });
  v.meter = createSmsMeter({ example: true });
  v.meta = v.meter.element;
  v.meta.id = 'template-preview-meta';
  v.editorStatus = el('p', { id: 'template-status', role: 'status' });
  v.use = el('button', { type: 'button', id: 'template-use', class: 'ghost-button', text: 'Verwenden' });
  v.remove = el('button', { type: 'button', id: 'template-delete', class: 'ghost-button', text: 'Löschen' });
  v.discard = el('button', { type: 'button', id: 'template-discard', class: 'text-button', text: 'Verwerfen' });
  v.save = el('button', { type: 'button', id: 'template-save', class: 'primary-button', text: 'Vorlage speichern' });
  v.hint = el('p', { id: 'template-save-hint', class: 'ui-supporting' });
  v.editor = el('section', { id: 'template-editor', class: 'ad-template-editor panel', hidden: true }, [
    el('div', { class: 'ad-template-editor-head' }, [v.heading, v.badge]),
    el('label', { for: 'template-name', text: 'Name' }), v.name, el('label', { for: 'template-text', text: 'Text' }), v.text, v.chips.element,
    el('h3', { text: 'Vorschau mit Beispielwerten' }), el('p', { class: 'ui-supporting', text: 'Nur lokale, erfundene Werte. Keine Patientendaten und kein Versand.' }),
    v.preview, v.meta, v.editorStatus, el('div', { class: 'ad-template-actions' }, [v.use, v.remove, v.discard, v.save]), v.hint,
  ]);
  v.emptyText = el('p', { text: 'Links eine Vorlage zum Bearbeiten auswählen oder eine neue Vorlage anlegen.' });
  v.empty = el('section', { class: 'ad-template-empty panel' }, [el('h2', { text: 'Vorlage auswählen' }), v.emptyText]);
  if (templatesRoot instanceof Element) {
    templatesRoot.replaceChildren(v.intro, v.status, el('p', { class: 'ui-notice', dataset: { tone: 'info' }, text: 'Keine Patientendaten in Vorlagen speichern.' }),
      el('div', { class: 'ad-template-layout' }, [
        el('section', { class: 'ad-template-library panel', 'aria-label': 'Vorlagenbibliothek' }, [v.search, v.count, v.list]),
        el('div', { class: 'ad-template-column' }, [v.editor, v.empty])]));
  }
  return v;
}

// The helpers every part asks: the practice scope, the draft lock, the current patient and context, the template binding.
function sharedHelpers(S, dom, env) {
  const { bridge, native } = env;
  const capability = (key) => practiceCapability(bridge, key);
  const scoped = () => native && bridge.siteSettings !== undefined;
  const draftLocked = () => S.sending || S.confirming || S.attempt !== null || S.storageUnreadable;
  // The binding a restored attempt is checked against is whole only once the
  // connection is taken and the practice read: checked earlier, the same
  // login would look like another one and the attempt could not be reconciled.
  const scopeSettling = () => native && (S.connectionEpoch === 0 || S.practiceLoading);
  const currentPatient = () => S.model.current?.patient ?? null;
  const snapshotContext = () => S.snapshot?.context ?? null;

  function templateBinding() {
    const key = native ? (S.connection?.id ?? S.connection?.address ?? 'local') : (env.previewKeyInput?.value ?? '');
    const parts = [key, bridge?.actor?.userId ?? '', S.group ?? ''];
    if (scoped()) parts.push(bridge.siteSettings?.id ?? '');
    return JSON.stringify(parts);
  }
  Object.assign(env, {
    capability, scoped, draftLocked, scopeSettling, currentPatient, snapshotContext, templateBinding,
  });
}

// Recipient: the patient context read from the native side; a reset and taking over a waiting patient.
function contextPart(S, dom, env) {
  const { native, bridge, now, dialog } = env;
  const {
    gdtOpenAvailable, readGdtStatus, present, acknowledge, refresh, setText,
  } = late(env);
  function dropQuote() {
    clearTimeout(S.quoteTimer);
    clearTimeout(S.expiryTimer);
    S.quoteTimer = null;
    S.expiryTimer = null;
    S.quote = null;
    S.scheduled = null;
    S.quoteSeq += 1;
    S.quoteStatus = '';
  }

  function forgetContext() {
    S.snapshot = null;
    S.model.observe(null);
    dropQuote();
  }

  function invalidate() {
    S.contextEpoch += 1;
    forgetContext();
    S.note = gdtContextErrorText('gdt_import_loading', true);
  }

  async function poll(forced = false) {
    if (!native) return;
    if (!S.group || !S.gdt.read || S.gdt.loading || S.polling || S.practiceLoading || S.sending || (!forced && document.hidden)) {
      if (forced) S.pollAgain = true;
      return;
    }
    if (S.gdt.active && !gdtOpenAvailable()) return;
    const epoch = S.contextEpoch;
    const actor = bridge.actor;
    const current = () => epoch === S.contextEpoch && actor === bridge.actor;
    S.polling = true;
    try {
      const reply = await bridge.patientContext(S.group);
      if (!current()) return;
      if (!reply || typeof reply !== 'object') throw fail('patient_context_invalid');
      if (S.gdt.active) {
        const error = handoffReplyError(reply, S.gdt.revision);
        if (error) throw fail(error);
      } else if (reply.gdt?.active === true) {
        // A hand-off arrived unnoticed: start over from its status.
        S.gdt.active = true;
        S.gdt.revision = safeRevision(reply.gdt.revision) ? reply.gdt.revision : null;
        invalidate();
        readGdtStatus();
        return;
      }
      if (S.gdt.active && (S.model.locked || !blank(S.text))) S.model.edit();
      S.snapshot = { context: reply, at: now() };
      S.model.observe(reply);
      S.note = contextNote(reply, S.gdt.active);
      present();
      acknowledge();
    } catch (error) {
      if (!current()) return;
      forgetContext();
      S.note = gdtContextErrorText(error, S.gdt.active);
    } finally {
      S.polling = false;
      refresh();
      if (S.pollAgain) {
        S.pollAgain = false;
        poll(true);
      }
    }
  }

  function resetRecipient() {
    S.contextEpoch += 1;
    S.snapshot = null;
    S.options = null;
    dropQuote();
    if (!S.attempt && !S.model.locked && blank(S.text)) {
      S.model = createPatientContext();
      S.pin = null;
    } else {
      S.model.observe(null);
    }
    window.KELVOChart?.setGroup?.(null);
    S.note = CHECKING;
  }

  async function takePatient() {
    if (S.sending || !S.model.pending || !S.model.available) return;
    const pending = S.model.pending;
    const before = { epoch: S.contextEpoch, revision: S.gdt.revision };
    if (S.model.locked) {
      const ok = await dialog().confirm({
        title: 'Patient übernehmen?', message: 'Den Entwurf verwerfen und eine neue Nachricht für diesen Patienten beginnen?', confirmLabel: 'Patient übernehmen',
      });
      if (!ok) return;
    }
    if (S.model.pending?.patient?.id !== pending.patient?.id || S.sending || S.requestRunning || S.attempt || before.epoch !== S.contextEpoch
        || before.revision !== S.gdt.revision || !S.model.available) return;
    S.model.take();
    setText('');
    S.templateId = '';
    present();
    acknowledge();
    refresh();
  }
  Object.assign(env, {
    dropQuote, forgetContext, invalidate, poll, resetRecipient, takePatient,
  });
}

// Recipient: a GDT hand-off, verified, presented once and acknowledged once.
function handoffPart(S, dom, env) {
  const { bridge, native } = env;
  const {
    capability, snapshotContext, templateBinding, draftLocked, currentPatient, forgetContext, refresh, invalidate, poll,
  } = late(env);
  const gdtOpenAvailable = () => capability('gdtOpen').state === 'available';

  function verified() {
    const snap = snapshotContext();
    return gdtOpenAvailable() && S.gdt.read && !S.gdt.loading && S.gdt.active && !!S.group && bridge?.actor?.groupId === S.group
      && snap?.available === true && typeof snap.patient?.id === 'string' && snap.gdt?.active === true && snap.gdt.verified === true
      && Number.isSafeInteger(S.gdt.revision) && snap.gdt.revision === S.gdt.revision;
  }
  const ackKey = () => JSON.stringify([templateBinding(), S.connectionEpoch, S.gdt.revision]);
  const ack = () => S.acks.get(ackKey()) ?? null;

  function present() {
    if (!verified() || S.presentedKey === ackKey()) return;
    S.presentedKey = ackKey();
    const focusEditor = !S.model.pending && !S.model.locked && blank(S.text) && !draftLocked();
    window.dispatchEvent(new CustomEvent('kelvo:gdt-open', { detail: { focusEditor } }));
  }

  async function acknowledge() {
    const key = ackKey();
    const snap = snapshotContext();
    if (!verified() || S.model.pending || currentPatient()?.id !== snap.patient.id || draftLocked() || S.acks.has(key)) return;
    S.acks.set(key, { state: 'pending' });
    const before = { actor: bridge.actor, epoch: S.contextEpoch, seq: S.gdt.seq, revision: S.gdt.revision, group: S.group, patient: snap.patient.id };
    const moved = () => bridge.actor !== before.actor || S.contextEpoch !== before.epoch || S.gdt.seq !== before.seq
      || S.gdt.revision !== before.revision || S.group !== before.group || !verified() || !!S.model.pending || currentPatient()?.id !== before.patient;
    try {
      const answer = await bridge.consumeGdt(before.group, before.revision);
      if (moved()) S.acks.set(key, { state: 'stale' });
      else if (answer?.consumed !== true || answer.revision !== before.revision) throw fail('gdt_patient_unverified');
      else S.acks.set(key, { state: 'consumed' });
    } catch (error) {
      if (moved()) S.acks.set(key, { state: 'stale' });
      else {
        const text = gdtContextErrorText(error, true) + GDT_UNACKNOWLEDGED;
        S.acks.set(key, { state: 'failed', text });
        forgetContext();
        S.note = text;
      }
    }
    refresh();
  }

  async function readGdtStatus() {
    if (!native || typeof bridge.gdtStatus !== 'function') return;
    S.gdt.seq += 1;
    const seq = S.gdt.seq;
    S.gdt.loading = true;
    refresh();
    let read = false;
    try {
      const answer = await bridge.gdtStatus();
      if (seq !== S.gdt.seq) return;
      if (!answer || typeof answer.active !== 'boolean' || !safeRevision(answer.revision)) throw fail('gdt_state_unavailable');
      if (answer.active !== S.gdt.active || answer.revision !== S.gdt.revision) invalidate();
      S.gdt.active = answer.active;
      S.gdt.revision = answer.revision;
      S.gdt.read = true;
      read = true;
      if (answer.active) {
        S.note = gdtOpenAvailable() ? gdtContextErrorText(answer.reason || 'gdt_import_loading', true)
          : practiceCapabilityReason(capability('gdtOpen'), 'GDT-Patient öffnen');
      }
    } catch (error) {
      if (seq !== S.gdt.seq) return;
      S.gdt.read = false;
      forgetContext();
      S.note = gdtContextErrorText(error, S.gdt.active);
    } finally {
      if (seq === S.gdt.seq) {
        S.gdt.loading = false;
        refresh();
        if (read) poll(true);
      }
    }
  }

  function onGdtImport(event) {
    if (!native) return;
    S.gdt.seq += 1;
    S.gdt.loading = false;
    S.presentedKey = null;
    S.gdt.active = true;
    S.gdt.read = false;
    const revision = event?.detail?.revision;
    S.gdt.revision = safeRevision(revision) ? revision : null;
    if (gdtOpenAvailable()) window.dispatchEvent(new CustomEvent('kelvo:gdt-open', { detail: { focusEditor: false } }));
    invalidate();
    readGdtStatus();
  }
  Object.assign(env, {
    gdtOpenAvailable, verified, ackKey, ack, present, acknowledge, readGdtStatus, onGdtImport,
  });
}

// Where templates are read and saved: the bridge settings or the group path.
function templateSourcePart(S, dom, env) {
  const { config, native, bridge, T } = env;
  const {
    scoped, templateBinding, editorChanged, closeEditor, renderTemplateList, fillTemplateChoice,
  } = late(env);
  const previewRequest = (path, data = null) => browserRequest({ base: config.previewBase, key: env.previewKeyInput?.value ?? '' }, path, data);
  const request = (path, data = null) => (native ? bridge.request(path, data) : previewRequest(path, data));
  // The bridge's settings path names the actor's group (or the site); a
  // group chosen in this view names itself.
  const templatesPath = () => `/v1/templates?group=${encodeURIComponent(S.group)}`;
  const bridgeSettings = () => native && (scoped() || S.group === bridge.actor?.groupId);
  const readTemplates = () => (bridgeSettings() ? bridge.readSetting('templates') : request(templatesPath()));
  const saveTemplates = (body) => (bridgeSettings() ? bridge.saveSetting('templates', body) : request(templatesPath(), body));

  async function loadTemplates({ force = false } = {}) {
    const epoch = S.connectionEpoch;
    const binding = templateBinding();
    const doc = await readTemplates();
    if (epoch !== S.connectionEpoch || binding !== templateBinding()) return;
    const list = validateTemplates(doc?.templates);
    if (!Number.isSafeInteger(doc.version)) throw fail('template_document_invalid');
    S.templates = list;
    S.templatesVersion = doc.version;
    S.appointmentCapability = doc.capabilities?.appointmentPlaceholders === true;
    S.loadedBinding = binding;
    if (force || !editorChanged()) closeEditor();
    afterTemplatesChanged(`Vorlagen geladen · ${S.practiceName}`);
  }

  function afterTemplatesChanged(status) {
    renderTemplateList();
    fillTemplateChoice();
    if (scoped()) return;
    S.practiceError = '';
    put.text(T.status, status);
    if (!native) {
      const sidebar = document.querySelector('.practice-switcher strong');
      if (sidebar) sidebar.textContent = S.practiceName || 'Praxis';
      const state = document.querySelector('.connector-state strong');
      if (state) state.textContent = 'Vorlagen verbunden';
      const small = document.querySelector('.connector-state small');
      if (small) small.textContent = 'Kein Patient geladen · Versand gesperrt';
    }
  }
  Object.assign(env, {
    previewRequest, request, templatesPath, bridgeSettings, readTemplates, saveTemplates, loadTemplates, afterTemplatesChanged,
  });
}

// Practice: groups, sites, SMS options and the panels that follow the group.
function practiceLoadPart(S, dom, env) {
  const { bridge, native } = env;
  const { groupChoice } = dom;
  const {
    request, renderTemplateList, refresh, loadTemplates, poll, setPanelsGroup,
  } = late(env);
  async function loadOptions() {
    try {
      S.options = normalizeSmsOptions(await request('/v1/zanto/sms/options'));
    } catch (error) {
      S.options = { ...normalizeSmsOptions(null), ...optionsFailure(error) };
    }
  }

  function configureChart() {
    ({ roleId: S.roleId, siteId: S.siteId } = chartChoice(S.options, S));
  }

  // Praxis and Telefon: the group's billing site, else the group's name.
  function selectGroup(id) {
    const group = S.groups.find((g) => g.id === id) ?? null;
    S.group = group?.id ?? null;
    const site = S.sites.find((x) => x && x.id === group?.billing_site_id);
    S.practiceName = typeof site?.name === 'string' ? site.name : typeof group?.name === 'string' ? group.name : '';
    S.practicePhone = typeof site?.phone === 'string' ? site.phone : '';
  }

  function fillGroupChoice() {
    groupChoice.replaceChildren(...S.groups.map((g) => el('option', { value: g.id, text: typeof g.name === 'string' && g.name !== '' ? g.name : g.id })));
    groupChoice.value = S.group ?? '';
  }

  function clearPractice() {
    S.group = null;
    S.groups = [];
    S.sites = [];
    fillGroupChoice();
    S.practiceName = '';
    S.practicePhone = '';
    S.templates = [];
    S.templatesVersion = null;
    S.loadedBinding = null;
    S.options = null;
    renderTemplateList();
  }

  async function loadPractice() {
    if (S.practiceLoading) { S.loadAgain = true; return; }
    S.practiceLoading = true;
    const epoch = S.connectionEpoch;
    refresh();
    try {
      const profile = await request('/v1/zanto/practice');
      if (epoch !== S.connectionEpoch) return;
      const groups = (Array.isArray(profile?.groups) ? profile.groups : []).filter((g) => g && typeof g.id === 'string' && g.id !== '');
      const actor = bridge?.actor;
      const list = actor ? groups.filter((g) => g.id === actor.groupId) : groups;
      if (list.length === 0) {
        clearPractice();
        S.practiceError = 'Keine Praxis gefunden.';
        return;
      }
      S.groups = list;
      S.sites = Array.isArray(profile.sites) ? profile.sites : [];
      selectGroup((list.find((g) => g.id === S.group) ?? list[0]).id);
      fillGroupChoice();
      await loadTemplates({ force: true });
      if (epoch !== S.connectionEpoch) return;
      await loadOptions();
      configureChart();
    } catch (error) {
      if (epoch !== S.connectionEpoch) return;
      clearPractice();
      S.practiceError = native ? 'Server nicht erreichbar oder Zugriff nicht freigegeben. Oben die gespeicherte Verbindung prüfen.'
        : 'Nicht verbunden. Serververbindung und Schlüssel prüfen.';
      void error;
    } finally {
      S.practiceLoading = false;
      setPanelsGroup();
      refresh();
      poll(true);
      if (S.loadAgain || epoch !== S.connectionEpoch) {
        S.loadAgain = false;
        if (epoch !== S.connectionEpoch && S.connection) loadPractice();
      }
    }
  }

  async function scopedLoad() {
    const epoch = S.connectionEpoch;
    S.group = bridge.actor?.groupId ?? null;
    const site = bridge.siteSettings;
    if (!site) {
      S.practiceName = '';
      S.practicePhone = '';
      S.templates = [];
      S.options = { ...normalizeSmsOptions(null), enabled: false, reason: 'practice_site_required' };
      renderTemplateList();
      refresh();
      poll(true);
      return;
    }
    S.practiceName = site.name ?? '';
    S.practicePhone = typeof site.phone === 'string' ? site.phone : '';
    S.practiceLoading = true;
    try {
      // The bound site names no phone: the practice profile's entry of that site has it.
      if (typeof site.phone !== 'string') {
        const profile = await request('/v1/zanto/practice').catch(() => null);
        const entry = (Array.isArray(profile?.sites) ? profile.sites : []).find((x) => x && x.id === site.id);
        if (epoch === S.connectionEpoch && typeof entry?.phone === 'string') S.practicePhone = entry.phone;
      }
      await loadTemplates({ force: true });
      await loadOptions();
      configureChart();
    } catch (error) {
      if (epoch === S.connectionEpoch) S.practiceError = templateErrorText(error, bridge);
    } finally {
      S.practiceLoading = false;
      setPanelsGroup();
      refresh();
      poll(true);
    }
  }

  // Changing the practice starts the draft and the recipient over in the
  Object.assign(env, {
    loadOptions, configureChart, selectGroup, fillGroupChoice, clearPractice, loadPractice, scopedLoad,
  });
}

// The SMS switch and the chart default take the group this view works in,
// after every practice load. Sender and consent follow the actor's group on
// their own (a second setGroup would restart their read): they are told
// only of a chosen group other than the one they follow. A failed load
// leaves every panel with what it already shows.
function panelGroupPart(S, _dom, env) {
  const { bridge } = env;
  let panelGroup = null;
  // A new connection starts from the group the panels follow themselves.
  function forgetPanelGroup() { panelGroup = null; }
  function setPanelsGroup() {
    if (!S.group) return;
    const names = ['KELVOChart', 'KELVOSmsDispatch'];
    if (S.group !== (panelGroup ?? bridge?.actor?.groupId ?? null)) {
      names.push('KELVOSender', 'KELVOConsent');
      panelGroup = S.group;
    }
    for (const name of names) {
      try { window[name]?.setGroup?.(S.group); } catch { /* a panel cannot stop the view */ }
    }
  }
  Object.assign(env, { forgetPanelGroup, setPanelsGroup });
}

// Practice: a chosen group and a changed connection.
function groupSwitchPart(S, dom, env) {
  const { dialog } = env;
  const { groupChoice } = dom;
  const {
    refresh, draftLocked, editorChanged, setText, selectGroup, resetRecipient, loadTemplates, loadOptions, configureChart,
    setPanelsGroup, poll, loadPractice, forgetPanelGroup, scoped, scopedLoad, clearPractice,
  } = late(env);
  async function changeGroup() {
    const previous = S.group;
    const target = S.groups.find((g) => g.id === groupChoice.value);
    const restore = () => { groupChoice.value = previous ?? ''; refresh(); };
    const busy = () => S.practiceLoading || S.switching || draftLocked() || S.templateBusy;
    if (!target || target.id === previous || busy()) return restore();
    S.switching = true;
    let epoch = null;
    try {
      const ask = (message) => dialog().confirm({ title: 'Praxis wechseln?', message, confirmLabel: 'Praxis wechseln' });
      if (S.model.locked && (await ask('Praxis wechseln und den Nachrichtenentwurf verwerfen?')) !== true) return restore();
      if (editorChanged() && (await ask('Praxis wechseln und ungespeicherte Vorlagenänderungen verwerfen?')) !== true) return restore();
      if (S.group !== previous || S.practiceLoading || draftLocked() || S.templateBusy) return restore();
      epoch = S.connectionEpoch;
      setText('');
      S.templateId = '';
      S.model.locked = false;
      selectGroup(target.id);
      resetRecipient();
      S.practiceLoading = true;
      refresh();
      try {
        await loadTemplates({ force: true });
        if (epoch !== S.connectionEpoch) return;
      } catch {
        if (epoch !== S.connectionEpoch) return;
        selectGroup(previous);
        S.practiceError = 'Praxiswechsel fehlgeschlagen. Vorherige Gruppe bleibt aktiv.';
      }
      await loadOptions();
      if (epoch !== S.connectionEpoch) return;
      configureChart();
    } finally {
      if (epoch !== null) {
        S.practiceLoading = false;
        if (epoch === S.connectionEpoch) {
          setPanelsGroup();
          poll(true);
        } else if (S.loadAgain) {
          // A connection change waited for this switch: its load runs now.
          S.loadAgain = false;
          loadPractice();
        }
      }
      S.switching = false;
      groupChoice.value = S.group ?? '';
      refresh();
    }
  }

  function onConnection(connection) {
    S.connection = connection ?? null;
    forgetPanelGroup();
    S.connectionEpoch += 1;
    S.loadedBinding = null;
    S.appointmentCapability = false;
    if (S.connection && scoped()) {
      scopedLoad();
      return;
    }
    resetRecipient();
    if (S.connection) loadPractice();
    else {
      clearPractice();
      S.practiceError = 'Keine Serververbindung. Im Dashboard unter Einstellungen verbinden.';
      refresh();
    }
  }
  Object.assign(env, {
    changeGroup, onConnection,
  });
}

// Composer: the text, its placeholder values and signature, and the snapshot a quote belongs to.
function composerPart(S, dom, env) {
  const { now, bridge } = env;
  const { textArea, appointmentBox } = dom;
  const {
    currentPatient, snapshotContext, templateBinding,
  } = late(env);
  function setText(text) {
    S.text = text;
    if (textArea.value !== text) textArea.value = text;
  }

  function patientValue(name) {
    const p = currentPatient();
    if (!p) return undefined;
    const values = { Anrede: p.fullSalutation, Vorname: p.firstName, Nachname: p.lastName };
    return typeof values[name] === 'string' && !blank(values[name]) ? values[name] : undefined;
  }
  function chipValue(name) {
    if (name === 'Signatur' || !S.model.available) return undefined;
    return patientValue(name);
  }

  // The appointment values follow the first appointment while the draft is
  // free; a new patient clears them.
  function trackAppointments() {
    const p = currentPatient();
    const key = p ? p.id : null;
    if (key !== S.patientKey) {
      S.patientKey = key;
      S.appointmentValues = {};
      appointmentBox.open = false;
    }
    if (S.model.locked) return;
    const first = S.model.current?.appointments?.items?.[0];
    try { S.appointmentValues = first ? appointmentFields(first) : {}; } catch { S.appointmentValues = {}; }
  }

  function placeholderValues() {
    const values = { Praxis: S.practiceName, Telefon: S.practicePhone, ...S.appointmentValues };
    for (const name of ['Anrede', 'Vorname', 'Nachname']) {
      const value = patientValue(name);
      if (value !== undefined) values[name] = value;
    }
    const snap = snapshotContext();
    const p = currentPatient();
    if (snap?.available === true && p && snap.patient?.id === p.id) {
      const list = templateAppointmentFields(snap, { groupId: S.group, now: now() });
      if (list) Object.assign(values, list);
    }
    return values;
  }

  // Only a signature the practice has confirmed is ever pinned: typed before
  // the signature document arrives (or while it cannot be read), the draft
  // pins nothing, so the send stays blocked until the signature is known
  // instead of leaving for good without it.
  function signatureInForce() {
    const effective = S.signatureKnown && typeof S.signature?.effective === 'string' ? S.signature.effective : '';
    if (!S.model.locked) {
      S.pin = null;
      return effective;
    }
    const token = S.text.includes('{Signatur}');
    if (S.pin !== null && (!token || S.pin !== '')) return S.pin;
    if (!S.signatureKnown || (token && blank(effective))) {
      S.pin = null;
      return '';
    }
    S.pin = effective;
    return effective;
  }

  // The send gate and the meter both count the composed text on every
  // keystroke: the last count is kept for the next asker of the same text.
  let lastCount = null;
  function smsCount(text) {
    if (lastCount === null || lastCount.text !== text) lastCount = { text, ...analyzeSmsParts(text) };
    return lastCount;
  }

  function composition() {
    const wire = toWire(S.text, 'messages').text;
    const signature = signatureInForce();
    const composed = composeMessage(wire, placeholderValues(), signature);
    return { text: composed.text, missing: composed.missing, signature };
  }

  const documentOn = () => S.chart.authenticated
    && (S.chart.changedFor !== null && S.chart.changedFor === (currentPatient()?.id ?? '') ? S.chart.value : S.chart.enabled);

  // A missing-consent confirmation holds for the one draft snapshot (which
  // names patient, consent binding and final text) and the actor it was
  // given under; any change voids it.
  function consentConfirmedNow(snapshot = draftSnapshot(composition())) {
    const c = S.consentConfirmed;
    return !!c && c.actor === bridge?.actor && c.snapshot === snapshot;
  }

  function draftSnapshot(c) {
    const snap = snapshotContext();
    return JSON.stringify([S.contextEpoch, S.gdt.revision, S.connectionEpoch, templateBinding(), consentBinding(bridge), S.group, S.text,
      S.templateId, c.text, S.signatureKnown, S.pin, currentPatient()?.id ?? null, snap?.patient?.id ?? null, snap?.available === true,
      documentOn(), S.roleId, S.siteId, S.senderEdits, S.options?.enabled === true]);
  }
  Object.assign(env, {
    setText, patientValue, chipValue, trackAppointments, placeholderValues, signatureInForce, composition, documentOn,
    consentConfirmedNow, draftSnapshot, smsCount,
  });
}

// Composer: whether the draft may be priced, and the price request.
function quotePart(S, dom, env) {
  const { now, native, bridge } = env;
  const {
    currentPatient, snapshotContext, consentConfirmedNow, ack, documentOn, dropQuote, composition, draftSnapshot, refresh, smsCount,
  } = late(env);
  function gate(c) {
    const p = currentPatient();
    const snap = snapshotContext();
    const sp = snap?.patient ?? null;
    const mode = consentMode();
    const confirmed = consentConfirmedNow(draftSnapshot(c));
    const missingOk = mode === 'allow_missing' || (mode === 'ask_missing' && confirmed);
    const a = ack();
    const handoffOk = !S.gdt.active || (a?.state === 'consumed' && snap?.gdt?.active === true && snap.gdt.verified === true
      && snap.gdt.revision === S.gdt.revision);
    const s = {
      storageUnreadable: S.storageUnreadable, requestRunning: S.requestRunning, attempt: S.attempt, confirming: S.confirming,
      practiceLoading: S.practiceLoading, preferenceSaving: S.preferenceSaving, group: S.group, gdtRead: S.gdt.read,
      gdtLoading: S.gdt.loading, handoffOk, patient: !!p, available: S.model.available && snap?.available === true,
      smsEnabled: S.options?.enabled === true, smsReason: S.options?.reason, deceased: sp?.deceased === true,
      mobileState: sp?.mobileState, mobile: sp?.mobile, consent: sp ? consentState(sp.consent) : 'missing', consentMode: mode,
      consentConfirmed: confirmed,
      recipientFresh: freshRecipient(S.snapshot, { now: now(), missingOk }) && p?.id === sp?.id && p?.mobile === sp?.mobile
        && consentSelectable(sp?.consent, mode),
      blank: blank(S.text), missing: c.missing.length > 0, parts: smsCount(c.text).analysis.parts, native,
      signatureKnown: S.signatureKnown || S.pin !== null, documentation: documentOn(), role: S.roleId, site: S.siteId,
    };
    s.ready = readyToQuote(s);
    return s;
  }

  function quoteBody(c) {
    const patient = snapshotContext().patient;
    const document = documentOn();
    return {
      groupId: S.group, patientId: patient.id, text: c.text, document,
      roleId: document ? S.roleId : null, siteId: document ? S.siteId : null, missingConsentConfirmed: consentConfirmedNow(draftSnapshot(c)),
    };
  }

  function scheduleQuote(ready, snapshot, c) {
    if (!ready) {
      if (S.quote || S.scheduled) dropQuote();
      return;
    }
    if (snapshot === S.scheduled) return;
    dropQuote();
    S.scheduled = snapshot;
    S.quoteStatus = 'Preis wird geprüft …';
    const seq = S.quoteSeq;
    const body = quoteBody(c);
    S.quoteTimer = setTimeout(async () => {
      S.quoteTimer = null;
      const again = composition();
      if (seq !== S.quoteSeq || draftSnapshot(again) !== snapshot || !gate(again).ready) {
        if (seq === S.quoteSeq) { S.scheduled = null; refresh(); }
        return;
      }
      try {
        const reply = await bridge.request('/v1/zanto/sms/quote', body);
        if (seq !== S.quoteSeq) return;
        if (reply?.available !== true) {
          S.quoteStatus = 'Preis nicht verfügbar. Freigabe, Guthaben und Verbindung prüfen.';
        } else {
          const quote = validateQuote(reply, now());
          S.quote = { ...quote, snapshot };
          S.quoteStatus = '';
          // At its expiry the price is asked again for the same draft.
          S.expiryTimer = setTimeout(() => {
            if (S.quote?.quoteId !== quote.quoteId) return;
            dropQuote();
            refresh();
          }, Math.max(0, quote.expiresAt - now()));
        }
      } catch (error) {
        if (seq !== S.quoteSeq) return;
        S.quoteStatus = consentError(error) ?? 'Preis nicht verfügbar. Verbindung und Freigabe prüfen.';
      }
      refresh();
    }, QUOTE_DELAY_MS);
  }

  const quoteUsableFor = (snapshot) => !!S.quote && S.quote.snapshot === snapshot && S.quote.expiresAt > now();
  Object.assign(env, {
    gate, quoteBody, scheduleQuote, quoteUsableFor,
  });
}

// Send flow: the confirmed send and the status request of one attempt.
function sendPart(S, dom, env) {
  const { bridge, storage, dialog } = env;
  const {
    templateBinding, refresh, refreshPending, draftSnapshot, composition, setText, draftLocked, gate, quoteUsableFor, snapshotContext,
    documentOn, poll, dropQuote,
  } = late(env);
  function historyChanged() {
    window.dispatchEvent(new CustomEvent('kelvo-history-changed'));
  }

  async function runRequest(kind) {
    const attempt = S.attempt;
    if (S.requestRunning || !attempt) return;
    if (!attempt.restored && attempt.binding !== templateBinding()) return;
    S.requestRunning = true;
    if (kind === 'send') S.sending = true;
    S.sendNote = 'Versandstatus wird geprüft …';
    refresh();
    const epoch = S.connectionEpoch;
    try {
      const hash = await sha256Hex(templateBinding());
      if (hash !== attempt.scopeHash || (!attempt.restored && attempt.epoch !== S.connectionEpoch)) {
        attempt.state = 'outcome_unknown';
        S.sendNote = 'Zur ursprünglichen Verbindung und Anmeldung zurückkehren, um diesen Versand abzugleichen.';
        return;
      }
      const reply = kind === 'send'
        ? await bridge.request('/v1/zanto/sms/send', { id: attempt.id, quoteId: attempt.quoteId, confirmed: true })
        : await bridge.request('/v1/zanto/sms/status', { id: attempt.id, quoteId: attempt.quoteId });
      if (S.attempt !== attempt) return;
      if (epoch !== S.connectionEpoch) {
        attempt.state = 'outcome_unknown';
        S.sendNote = 'Zur ursprünglichen Verbindung und Anmeldung zurückkehren, um diesen Versand abzugleichen.';
        return;
      }
      attempt.state = replyState(reply);
      const accepted = attempt.state === 'accepted';
      if (attempt.state === 'not_submitted' || (accepted && documentationSettled(attempt, reply))) {
        const changed = accepted && !attempt.restored
          && (draftSnapshot(composition()) !== attempt.snapshot || templateBinding() !== attempt.binding);
        if (changed) attempt.completed = true;
        else {
          if (!writeAttempt(storage, null)) S.storageUnreadable = true;
          S.attempt = null;
        }
        if (accepted && !changed) {
          setText('');
          S.templateId = '';
          S.model.locked = false;
          S.pin = null;
        }
        S.sendNote = accepted ? 'SMS vom Anbieter angenommen. Das ist noch keine Zustellbestätigung.'
          : 'SMS nicht übermittelt. Entwurf bleibt erhalten; vor erneutem Senden Preis neu prüfen.';
      } else {
        S.sendNote = accepted ? 'SMS angenommen; Dokumentation offen. Nicht erneut senden.' : 'Versandergebnis offen. Nur denselben Versandstatus abgleichen.';
      }
      historyChanged();
    } catch {
      if (S.attempt === attempt) {
        attempt.state = 'outcome_unknown';
        S.sendNote = 'Versandergebnis unklar. Entwurf bleibt gesperrt; nur denselben Versandstatus abgleichen.';
      }
      historyChanged();
    } finally {
      S.requestRunning = false;
      S.sending = false;
      refresh();
    }
  }

  async function send() {
    // The last keys' refresh first: it drops a price or a consent the text has outgrown.
    refreshPending();
    const c = composition();
    const snapshot = draftSnapshot(c);
    if (draftLocked() || S.preferenceSaving || !gate(c).ready || !quoteUsableFor(snapshot)) return;
    const quote = S.quote;
    const patient = snapshotContext().patient;
    S.confirming = true;
    refresh();
    let handle;
    try {
      handle = await dialog().confirm({
        title: 'SMS senden?',
        message: `Für ${patient.firstName ?? ''} ${patient.lastName ?? ''} (#${patient.number ?? ''}) · ${maskMobile(patient.mobile)}\n`
          + `${quantityLabel(quote.parts, 'SMS-Teil', 'SMS-Teile')} · maximal ${quote.reservation} netto.`,
        note: documentOn() ? 'Nach Annahme als SMS in Zanto dokumentieren.' : 'Ohne Akteneintrag senden.',
        confirmLabel: 'SMS senden', progress: true, progressTitle: 'SMS wird gesendet', progressLabel: 'SMS wird an den Anbieter übermittelt …',
      });
    } finally {
      S.confirming = false;
    }
    if (!handle) { refresh(); return; }
    const abandon = () => {
      handle.done({ tone: 'warning', title: 'Nicht gesendet', message: 'Entwurf, Preis oder Verbindung haben sich geändert. Bitte prüfen und erneut senden.' });
      refresh();
    };
    const still = () => {
      const again = composition();
      return !S.attempt && !S.sending && !S.requestRunning && !S.polling && S.quote === quote
        && draftSnapshot(again) === snapshot && gate(again).ready && quoteUsableFor(snapshot);
    };
    // A poll under way is waited for (a few seconds at most), so that a
    // confirmation that meets the periodic poll is not lost to it.
    const pollDone = async () => {
      for (let i = 0; i < 100 && S.polling; i += 1) await new Promise((resolve) => { setTimeout(resolve, 50); });
    };
    await pollDone();
    if (!still()) return abandon();
    await poll(true);
    await pollDone();
    if (!still()) return abandon();
    const binding = templateBinding();
    let scopeHash;
    try { scopeHash = await sha256Hex(binding); } catch { S.storageUnreadable = true; return abandon(); }
    if (!still()) return abandon();
    const attempt = {
      id: crypto.randomUUID(), quoteId: quote.quoteId, scopeHash, document: documentOn(), snapshot, binding, previewText: c.text,
      state: 'sending', restored: false, completed: false, epoch: S.connectionEpoch,
    };
    if (!storage || !writeAttempt(storage, attempt)) {
      S.storageUnreadable = true;
      return abandon();
    }
    S.attempt = attempt;
    S.model.edit();
    dropQuote();
    await runRequest('send');
    const note = deliveryNote({ storageUnreadable: S.storageUnreadable, attempt: S.attempt });
    // Accepted with its documentation settled is a success, also when the
    // draft changed meanwhile and stays as a completed attempt: the dialog
    // then closes with the note that says so and stays under the composer.
    if (attempt.state === 'accepted' && (S.attempt === null || attempt.completed)) handle.done({ tone: 'success', title: 'SMS gesendet', message: note || S.sendNote });
    else if (attempt.state === 'not_submitted') handle.done({ tone: 'error', title: 'SMS nicht gesendet', message: note || S.sendNote });
    else handle.done({ tone: 'warning', title: attempt.state === 'accepted' ? 'SMS gesendet, Akte offen' : 'Versandergebnis offen', message: note || S.sendNote });
    refresh();
  }
  Object.assign(env, {
    historyChanged, runRequest, send,
  });
}

// Send flow: a new message after an accepted one, and the missing-consent review.
function afterSendPart(S, dom, env) {
  const { dialog, storage, bridge } = env;
  const {
    setText, refresh, snapshotContext, draftLocked, draftSnapshot, composition,
  } = late(env);
  async function startNewMessage() {
    const attempt = S.attempt;
    if (!attempt || attempt.state !== 'accepted' || S.requestRunning) return;
    const ok = await dialog().confirm({
      title: 'Neue Nachricht beginnen?', confirmLabel: 'Neue Nachricht beginnen',
      message: attempt.completed
        ? 'Die vorherige SMS wurde angenommen und ihre Dokumentation ist geklärt. Den erhaltenen Entwurf jetzt verwerfen?'
        : 'Die vorherige SMS wurde vom Anbieter angenommen. Ihre Aktendokumentation ist noch nicht bestätigt: Akte und Versandverlauf gesondert prüfen. Diese SMS keinesfalls erneut versenden. Den erhaltenen Entwurf verwerfen und bewusst eine neue Nachricht beginnen?',
    });
    if (!ok || S.attempt !== attempt) return;
    if (!writeAttempt(storage, null)) S.storageUnreadable = true;
    S.attempt = null;
    setText('');
    S.templateId = '';
    S.model.locked = false;
    S.pin = null;
    S.sendNote = '';
    refresh();
  }

  async function reviewConsent() {
    const snap = snapshotContext();
    if (!snap?.patient || draftLocked() || S.practiceLoading) return;
    const actor = bridge.actor;
    const snapshot = draftSnapshot(composition());
    const same = () => bridge.actor === actor && draftSnapshot(composition()) === snapshot && snapshotContext()?.available === true;
    S.confirming = true;
    refresh();
    try {
      const confirmed = await reviewMissingConsent(bridge, [snap.patient], { current: same });
      if (confirmed === true && same()) S.consentConfirmed = { actor, snapshot };
    } catch (error) {
      S.note = consentError(error) ?? 'Einwilligungsprüfung nicht bestätigt.';
    } finally {
      S.confirming = false;
    }
    refresh();
  }
  Object.assign(env, {
    startNewMessage, reviewConsent,
  });
}

// E-mail to the same patient.
function mailPart(S, dom, env) {
  const { bridge, native, config } = env;
  const {
    scoped, snapshotContext, currentPatient, verified, ack, draftLocked, refresh,
  } = late(env);
  function mailReady() {
    const actor = bridge?.actor;
    const site = bridge?.siteSettings;
    const siteOk = scoped() ? site?.canEdit === true && site.id === actor?.siteId && site.bsnr === actor?.siteBsnr : !actor?.siteId;
    const snap = snapshotContext();
    const p = currentPatient();
    const handoffOk = !S.gdt.active || (verified() && ack()?.state === 'consumed');
    return native && !!actor && actor.groupId === S.group && bridge.siteSettingsChanging !== true && siteOk && !S.practiceLoading
      && !S.switching && !S.mailBusy && !draftLocked() && S.gdt.read && !S.gdt.loading && handoffOk && S.model.available
      && !S.model.pending && snap?.available === true && !!p && snap.patient?.id === p.id && snap.patient.deceased !== true;
  }

  async function prepareMail() {
    if (!mailReady()) return;
    const p = currentPatient();
    const gdt = { active: S.gdt.active, revision: S.gdt.revision };
    const before = { actor: bridge.actor, group: S.group, connection: S.connectionEpoch, context: S.contextEpoch, patient: p.id };
    const isCurrent = () => bridge.actor === before.actor && S.group === before.group && S.connectionEpoch === before.connection
      && S.contextEpoch === before.context && S.gdt.active === gdt.active && S.gdt.revision === gdt.revision && currentPatient()?.id === before.patient;
    S.mailBusy = true;
    S.mailNote = 'Patient und E-Mail-Adresse werden geprüft …';
    refresh();
    try {
      const reply = await bridge.patientContext(before.group, before.patient);
      if (!isCurrent()) throw fail('combined_results_changed');
      const selection = mailSelectionOf(reply, { patientId: before.patient, gdt: typeof bridge.gdtStatus === 'function' ? gdt : null });
      const open = await config.mailDialog();
      S.mailNote = '';
      refresh();
      const patientName = `${p.firstName ?? ''} ${p.lastName ?? ''}`.trim();
      const outcome = await open(mailBridge(bridge, gdt, isCurrent), {
        ...selection, items: [{ ...selection.items[0], number: p.number, consent: snapshotContext()?.patient?.consent ?? null }], channel: 'email', single: true,
        patientName, initialText: S.text, isCurrent,
      });
      // An unclear e-mail stays in view after "Fertig" until a later send of
      // the same selection ends clear: the history is where it is settled.
      if (outcome?.unclear === true) S.mailOpen = { resultId: outcome.resultId, patientName };
      else if (outcome && S.mailOpen?.resultId === outcome.resultId) S.mailOpen = null;
    } catch (error) {
      S.mailNote = mailErrorText(error);
    } finally {
      S.mailBusy = false;
      refresh();
    }
  }
  Object.assign(env, {
    mailReady, prepareMail,
  });
}

// Documentation choice: the doctor role and site chooser and "Auswahl merken".
function chartChoicePart(S, dom, env) {
  const { bridge } = env;
  const { chooserSearch, roleList, siteList, rememberBox, chooserStatus, chooser, roleChip } = dom;
  const {
    refresh, draftLocked, request,
  } = late(env);
  // `empty`: an entry "Wählen …" first that clears the choice.
  function chooserItems(list, items, selected, onPick, empty = false) {
    const query = lowerDe(chooserSearch.value.trim());
    const found = items.filter((item) => !query || lowerDe(`${item.shortCode ?? ''} ${item.name}`).includes(query));
    const shown = empty && found.length ? [{ id: null, name: 'Wählen …', shortCode: '' }, ...found] : found;
    list.replaceChildren(...(shown.length ? shown.map((item) => el('li', {}, [el('button', {
      type: 'button', class: 'chart-choice-item', title: item.name, 'aria-pressed': String(item.id === selected), onclick: () => onPick(item.id),
    }, [el('span', { class: 'chart-choice-code', text: item.shortCode ?? '' }), el('span', { class: 'chart-choice-name', text: item.name })])]))
      : [el('li', { class: 'chart-choice-empty', text: 'Keine Treffer' })]));
  }

  function renderChooser() {
    const roles = rolesOfSite(S.options, S.siteId);
    chooserItems(roleList, roles, S.roleId, (id) => { S.roleId = id; afterChoice(); }, roles.length > 1);
    chooserItems(siteList, S.options?.sites ?? [], S.siteId, (id) => {
      S.siteId = id;
      const list = rolesOfSite(S.options, id);
      if (!list.some((r) => r.id === S.roleId)) S.roleId = list.length === 1 ? list[0].id : null;
      afterChoice();
    });
    const pref = S.options?.preference;
    rememberBox.checked = !!pref && pref.roleId !== null && pref.roleId === S.roleId && pref.siteId === S.siteId;
    // A default names a role and a site; removing one is always possible.
    rememberBox.disabled = S.preferenceSaving || S.options?.preferenceUnclear === true || (!rememberBox.checked && (!S.roleId || !S.siteId));
    put.text(chooserStatus, S.chooserStatus);
  }
  function afterChoice() {
    S.chooserStatus = '';
    renderChooser();
    refresh();
  }

  function placeChooser() {
    if (!chooser.matches(':popover-open')) return;
    const chip = roleChip.getBoundingClientRect();
    const box = chooser.getBoundingClientRect();
    const spot = chartPopoverPosition(chip, { width: box.width, height: box.height }, { width: window.innerWidth, height: window.innerHeight });
    put.style(chooser, 'left', `${spot.left}px`);
    put.style(chooser, 'top', `${spot.top}px`);
    put.style(chooser, '--tail-x', `${spot.tail}px`);
    put.data(chooser, 'side', spot.side);
  }

  function openChooser() {
    if (draftLocked() || !S.options) return;
    renderChooser();
    if (!chooser.matches(':popover-open')) chooser.showPopover();
    placeChooser();
    chooserSearch.focus();
  }

  async function remember() {
    const o = S.options;
    if (!o || S.preferenceSaving || o.preferenceUnclear) return;
    if (rememberBox.checked && (!S.roleId || !S.siteId)) { rememberBox.checked = false; return; }
    const body = rememberBox.checked
      ? { version: o.preference.version, roleId: S.roleId, siteId: S.siteId }
      : { version: o.preference.version, roleId: null, siteId: null };
    const before = { group: S.group, actor: bridge.actor, epoch: S.connectionEpoch };
    const moved = () => S.group !== before.group || bridge.actor !== before.actor || S.connectionEpoch !== before.epoch;
    S.preferenceSaving = true;
    refresh();
    try {
      const saved = await request('/v1/zanto/chart-preferences', body);
      if (moved()) return;
      // A reply that names no stored default tells nothing about the write.
      if (!isChartPreference(saved)) throw fail('write_reply_invalid');
      o.preference = normalizeSmsOptions({ preference: saved }).preference;
      S.chooserStatus = body.roleId === null ? 'Standard entfernt' : 'Auswahl gemerkt';
    } catch (error) {
      if (moved()) return;
      if (isUnclearWrite(error)) {
        await settlePreference(o, body, moved);
        return;
      }
      const { code, text } = chartPreferenceError(error);
      S.chooserStatus = text;
      if (code === 'chart_preference_conflict') {
        try {
          const fresh = await request('/v1/zanto/chart-preferences');
          if (!moved()) o.preference = normalizeSmsOptions({ preference: fresh }).preference;
        } catch { /* the message already asks to check */ }
      }
    } finally {
      S.preferenceSaving = false;
      if (chooser.matches(':popover-open')) renderChooser();
      refresh();
    }
  }
  // A default that may have been stored is never sent again: it is read, and
  // the stored one says whether the write landed. Until a read succeeds (here
  // or with the next practice load) the box stays locked.
  async function settlePreference(o, body, moved) {
    o.preferenceUnclear = true;
    S.chooserStatus = PREFERENCE_UNCLEAR.reading;
    if (chooser.matches(':popover-open')) renderChooser();
    try {
      const fresh = await request('/v1/zanto/chart-preferences');
      if (moved()) return;
      if (!isChartPreference(fresh)) throw fail('chart_preference_invalid');
      o.preference = normalizeSmsOptions({ preference: fresh }).preference;
      o.preferenceUnclear = false;
      const landed = fresh.version !== body.version && fresh.roleId === body.roleId && fresh.siteId === body.siteId;
      S.chooserStatus = !landed ? chartPreferenceError(null).text : body.roleId === null ? 'Standard entfernt' : 'Auswahl gemerkt';
    } catch {
      if (!moved()) S.chooserStatus = PREFERENCE_UNCLEAR.open;
    }
  }
  Object.assign(env, {
    chooserItems, renderChooser, afterChoice, placeChooser, openChooser, remember,
  });
}

// The view drawn from the state: recipient, chips and the whole refresh.
function renderPart(S, dom, env) {
  const { nameLine, detailLine, contextNoteEl, contextSlot, switchBox, switchText, takeButton, appointmentBox, nextAppointment, appointmentMore, appointmentItems, chips, textArea, templateChoice, previewText, previewCaption, meter, issueLine, consentButton, costLine, sendButton, sendReason, reconcileButton, newMessageButton, mailButton, mailNote, sendStatus, deliveryNoteEl, saveTemplateButton, chartBox, chartHint, roleChip, groupBox, groupChoice, practiceStatus } = dom;
  const {
    ack, verified, currentPatient, placeholderValues, patientValue, trackAppointments, draftLocked, composition, draftSnapshot,
    gate, consentConfirmedNow, scheduleQuote, quoteUsableFor, snapshotContext, mailReady, templatesEditable, documentOn,
    renderEditorState, placeChooser, scopeSettling, smsCount,
  } = late(env);
  let chipKey = '';

  function statusLine() {
    const a = ack();
    if (S.gdt.active && a?.state === 'failed') return a.text;
    if (a?.state === 'stale') return 'Die GDT-Quittierung gehört zu einem inzwischen geänderten Kontext. Bitte einen neuen GDT-Auftrag aus Zanto auslösen. Versand bleibt gesperrt.';
    if (verified() && S.model.pending) return 'Ein neuer GDT-Patient wartet auf Übernahme. Ihr Entwurf bleibt beim bisherigen Empfänger.';
    if (verified() && a?.state === 'consumed') return 'Patient übernommen. GDT-Datei verarbeitet.';
    if (S.note) return S.note;
    if (currentPatient() && S.model.locked && !blank(S.text)) return 'Entwurf beim Empfänger fixiert.';
    return '';
  }

  let shownAppointments = null;
  function renderRecipient() {
    const p = currentPatient();
    put.text(nameLine, p ? `${p.firstName ?? ''} ${p.lastName ?? ''} · #${String(p.number ?? '').trim()}` : 'Empfänger');
    let detail = '';
    if (p) {
      detail = p.mobileState === 'ambiguous' ? 'Mehrere Mobilnummern – Auswahl erforderlich' : typeof p.mobile === 'string' && p.mobile ? p.mobile : 'Keine gültige Mobilnummer';
      const consent = consentState(p.consent);
      detail += ` · ${consent === 'allowed' ? 'Einwilligung vorhanden' : consent === 'denied' ? 'Kein positiver Zanto-Eintrag' : 'Einwilligung unbekannt'}`;
      if (p.deceased === true) detail += ' · als verstorben hinterlegt';
    }
    put.text(detailLine, detail);
    const line = statusLine();
    put.text(contextNoteEl, line);
    put.hidden(contextNoteEl, line === '' || (!p && (line === CHECKING || line === 'An dieser Station wurde noch kein Patient aufgerufen.')));
    put.data(contextSlot, 'patient', String(!!p));
    const pending = S.model.pending?.patient;
    put.hidden(switchBox, !pending);
    if (pending) {
      put.text(switchText, `${S.gdt.active ? 'Per GDT bestätigt' : 'In Zanto jetzt zuletzt geöffnet'}: ${pending.firstName ?? ''} ${pending.lastName ?? ''} · #${pending.number ?? ''}. Ihr Entwurf bleibt beim bisherigen Empfänger.`);
    }
    put.disabled(takeButton, S.sending || !pending || !S.model.available);

    // The appointments' lines are formatted once for each context read, not on every redraw (a key's included).
    const appointments = S.model.current?.appointments;
    if (!shownAppointments || shownAppointments.of !== appointments) shownAppointments = { of: appointments, lines: appointmentSummary(appointments) };
    const { summary, more, rows, single } = shownAppointments.lines;
    put.hidden(appointmentBox, !p);
    put.text(nextAppointment, summary);
    put.text(appointmentMore, more);
    if (JSON.stringify(rows) !== JSON.stringify([...appointmentItems.children].map((li) => li.textContent))) {
      appointmentItems.replaceChildren(...rows.map((text) => el('li', { class: 'ad-appointment-row', text })));
    }
    if (appointmentBox.classList.contains('single-appointment') !== single) appointmentBox.classList.toggle('single-appointment', single);
    if (single && appointmentBox.open) appointmentBox.open = false;
  }

  function renderChips(locked) {
    const values = placeholderValues();
    const titles = chipTitles(CHIP_NAMES, currentPatient(), (name) => (S.model.available ? patientValue(name) : undefined));
    const off = Object.fromEntries(CHIP_NAMES.map((name) => [name,
      S.sending || locked || (name !== 'Signatur' && (!S.model.available || blank(values[name])))]));
    const key = JSON.stringify([titles, off]);
    if (key === chipKey) return;
    chipKey = key;
    chips.setDisabled(false);
    for (const button of chips.element.querySelectorAll('.ui-placeholder-chip')) {
      const name = button.dataset.placeholder;
      button.disabled = off[name];
      button.title = titles[name];
    }
  }

  // A key in the message field asks for the refresh once a frame
  // (refreshSoon); every other change, and a send, a confirmation or a save
  // that reads the view, runs it at once and so takes a pending one along.
  const typed = window.KELVOUI.perFrame(redraw);
  function refresh() {
    for (const pending of [typed, env.editorTyped]) pending.cancel();
    redraw();
  }

  function redraw() {
    trackAppointments();
    const locked = draftLocked();
    const c = composition();
    const snapshot = draftSnapshot(c);
    const g = gate(c);
    if (S.consentConfirmed && !consentConfirmedNow(snapshot)) S.consentConfirmed = null;
    scheduleQuote(g.ready, snapshot, c);
    const usable = quoteUsableFor(snapshot);

    renderRecipient();
    renderChips(locked);
    put.disabled(textArea, locked);
    put.disabled(templateChoice, locked);
    if (templateChoice.value !== S.templateId && [...templateChoice.options].some((o) => o.value === S.templateId)) templateChoice.value = S.templateId;

    const attemptPreview = S.attempt?.previewText ?? '';
    const shown = attemptPreview || (!blank(S.text) ? c.text : '');
    put.editedText(previewText, shown);
    put.text(previewCaption, S.signatureKnown && !blank(c.signature) ? 'SMS-Vorschau · einschließlich Signatur' : 'SMS-Vorschau');
    const provisional = !S.model.available || c.missing.length > 0;
    const meterState = JSON.stringify([shown, provisional, c.missing]);
    if (meterState !== S.previewKey) {
      S.previewKey = meterState;
      meter.update({ text: shown, provisional, missing: c.missing.map((n) => placeholderDefinitions[n]?.display ?? n), counted: smsCount(shown) });
    }

    const issues = !blank(S.text) || attemptPreview ? placeholderIssues(c.missing, S.signature) : [];
    put.text(issueLine, issues.join(' '));
    put.hidden(issueLine, issues.length === 0);

    const snap = snapshotContext();
    put.hidden(consentButton, !(consentMode() === 'ask_missing' && snap?.available === true && consentState(snap?.patient?.consent) === 'missing' && !consentConfirmedNow(snapshot)));
    put.disabled(consentButton, locked || S.practiceLoading);

    let cost = '';
    if (usable) cost = `Maximal ${S.quote.reservation} netto`;
    else if (!blank(S.text) && c.missing.length === 0) cost = S.quoteStatus || 'Preis nicht verfügbar.';
    put.text(costLine, cost);

    const canSend = !locked && !S.preferenceSaving && g.ready && usable;
    put.disabled(sendButton, !canSend);
    const reason = canSend ? '' : sendBlockReason({ ...g, quotable: g.ready, quoteUsable: usable, quoteStatus: S.quoteStatus });
    put.text(sendReason, reason);
    put.attr(sendButton, 'title', reason || 'SMS nach Preisprüfung und Bestätigung senden.');
    put.hidden(reconcileButton, !S.attempt || S.attempt.completed === true);
    put.disabled(reconcileButton, S.requestRunning || scopeSettling());
    put.hidden(newMessageButton, S.attempt?.state !== 'accepted');
    put.disabled(mailButton, !mailReady());
    const mailText = S.mailNote || (S.mailOpen ? `Ausgang der E-Mail an ${S.mailOpen.patientName} offen. Bitte im Versandverlauf prüfen, bevor Sie erneut senden.` : '');
    put.text(mailNote, mailText);
    put.hidden(mailNote, mailText === '');
    put.text(sendStatus, S.sendNote);
    const note = deliveryNote({ storageUnreadable: S.storageUnreadable, attempt: S.attempt, requestRunning: S.requestRunning });
    put.text(deliveryNoteEl, note);
    put.hidden(deliveryNoteEl, note === '');
    put.disabled(saveTemplateButton, locked || !templatesEditable());

    renderChartBar(S, { chartBox, chartHint, roleChip }, { on: documentOn(), locked });
    renderPracticeChoice(S, { groupBox, groupChoice, practiceStatus }, locked);
    renderEditorState();
    // The chip may move when its text or the lines around it change.
    placeChooser();
  }
  Object.assign(env, {
    statusLine, renderRecipient, renderChips, refresh, refreshSoon: typed.schedule, refreshPending: () => { typed.flush(); env.editorTyped.flush(); },
  });
}

// The documentation bar: the checkbox, its sign-in hint and the role chip.
function renderChartBar(S, { chartBox, chartHint, roleChip }, { on, locked }) {
  if (chartBox.checked !== on) chartBox.checked = on;
  put.disabled(chartBox, locked || !S.group || !S.chart.authenticated);
  put.text(chartHint, S.chart.authenticated ? '' : 'Zanto-Anmeldung erforderlich');
  put.hidden(roleChip, !on);
  const chip = chartChip(S.options?.roles.find((r) => r.id === S.roleId) ?? null, S.options?.sites.find((s) => s.id === S.siteId) ?? null);
  put.text(roleChip, chip.text);
  put.attr(roleChip, 'title', chip.title);
  put.style(roleChip, 'background', chip.background);
  put.style(roleChip, 'color', chip.foreground);
  put.disabled(roleChip, locked || !S.options);
}

// The practice choice (only with more than one group) and the practice's load error.
function renderPracticeChoice(S, { groupBox, groupChoice, practiceStatus }, locked) {
  put.hidden(groupBox, S.groups.length < 2);
  put.disabled(groupChoice, S.practiceLoading || S.switching || locked || S.templateBusy);
  put.text(practiceStatus, S.practiceError);
  put.hidden(practiceStatus, S.practiceError === '');
}

// Templates view: the library list, the composer's template choice and using a template.
function templateLibraryPart(S, dom, env) {
  const { bridge, E, T, dialog } = env;
  const { templateChoice } = dom;
  const {
    scoped, templateBinding, openEditor, draftLocked, setText, refresh, askDiscard, loadTemplates,
  } = late(env);
  const templatesEditable = () => !scoped() || bridge.siteSettings?.canEdit === true;
  const editorChanged = () => !!E.editor && (T.name.value !== E.editor.name || T.text.value !== E.editor.text);
  const connectedTemplates = () => S.loadedBinding !== null && S.loadedBinding === templateBinding();
  const appointmentBlocked = (text) => !S.appointmentCapability && APPOINTMENT_PLACEHOLDERS.test(text);

  function renderTemplateList() {
    const query = lowerDe(T.search.value.trim());
    const shown = S.templates.filter((t) => !query || lowerDe(`${t.name} ${t.text}`).includes(query));
    T.count.textContent = `${shown.length} von ${S.templates.length} Vorlagen`;
    const editable = templatesEditable();
    let empty = '';
    if (!S.group) empty = 'Noch nicht verbunden. Unter Einstellungen mit der Praxis verbinden.';
    else if (S.templates.length && !shown.length) empty = 'Keine Treffer. Suchbegriff ändern.';
    else if (!S.templates.length) empty = editable ? 'Noch keine Vorlagen. Mit „Neue Vorlage“ beginnen.' : 'Noch keine Vorlagen.';
    T.list.replaceChildren(...(empty ? [el('li', { class: 'ad-template-empty', text: empty })] : shown.map((t) => el('li', {}, [el('button', {
      type: 'button', class: 'ad-template-row', dataset: { templateId: t.id }, 'aria-pressed': String(E.editor?.id === t.id),
      'aria-label': `${editable ? 'Bearbeiten' : 'Ansehen'}: ${t.name}`, title: `${t.name} · ${t.text}`, onclick: () => openEditor(t.id),
    }, [el('span', { class: 'ad-template-label', text: t.name }), el('span', { class: 'ad-template-excerpt', text: `SMS · ${t.text.slice(0, 140)}` })])]))));
  }

  function fillTemplateChoice() {
    const options = [el('option', { value: '', text: 'Freitext · keine Vorlage' }),
      ...[...S.templates].sort((a, b) => a.name.localeCompare(b.name, 'de')).map((t) => el('option', { value: t.id, text: t.name }))];
    templateChoice.replaceChildren(...options);
    if (!S.templates.some((t) => t.id === S.templateId)) S.templateId = '';
    templateChoice.value = S.templateId;
  }

  async function useTemplate() {
    if (!E.editor?.id || editorChanged() || !connectedTemplates()) return;
    const target = S.templates.find((t) => t.id === E.editor.id);
    const display = toDisplay(target.text, 'messages').text;
    if (!blank(S.text) && S.text !== display) {
      const ok = await dialog().confirm({ title: 'Vorlage verwenden?', message: 'Aktuellen Nachrichtentext durch diese Vorlage ersetzen?', confirmLabel: 'Text ersetzen' });
      if (!ok || E.editor?.id !== target.id || editorChanged()) return;
    }
    if (draftLocked()) return;
    S.model.edit();
    setText(display);
    S.templateId = target.id;
    window.showView?.('send');
    refresh();
  }

  async function reloadTemplates() {
    if (!S.group || S.practiceLoading || S.templateBusy) return;
    if (!(await askDiscard('Vorlagen neu laden und ungespeicherte Änderungen verwerfen?'))) return;
    try {
      await loadTemplates({ force: true });
    } catch (error) {
      T.editorStatus.textContent = templateErrorText(error, bridge);
      put.text(T.status, templateErrorText(error, bridge));
    }
    refresh();
  }

  async function chooseTemplate() {
    const previous = S.templateId;
    const id = templateChoice.value;
    const template = S.templates.find((t) => t.id === id);
    const display = template ? toDisplay(template.text, 'messages').text : '';
    if (template && !blank(S.text) && S.text !== display) {
      const ok = await dialog().confirm({ title: 'Vorlage übernehmen?', message: 'Der aktuelle Nachrichtentext wird durch die Vorlagenauswahl ersetzt.', confirmLabel: 'Text ersetzen' });
      if (!ok || draftLocked()) {
        templateChoice.value = previous;
        return;
      }
    }
    S.templateId = id;
    if (template) {
      S.model.edit();
      setText(display);
    }
    refresh();
  }
  Object.assign(env, {
    templatesEditable, editorChanged, connectedTemplates, appointmentBlocked, renderTemplateList, fillTemplateChoice,
    useTemplate, reloadTemplates, chooseTemplate,
  });
}

// The editor's sample: the text with sample values, and its example meter,
// which names what no sample fills.
function renderTemplateSample(T) {
  const wire = toWire(T.text.value, 'messages').text;
  const resolved = resolveText(wire, samples);
  // Edited in place: a new text node would have every line of a long sample laid out again.
  put.editedText(T.preview, blank(T.text.value) ? 'Ihr Vorlagentext erscheint hier.' : resolved.text);
  T.meter.update({ text: resolved.text, missing: resolved.missing });
}

// The appointment chips are offered only when the connector confirmed them.
function renderTemplateChips(S, T) {
  const capabilityKey = String(S.appointmentCapability);
  if (T.chips.element.dataset.capability !== capabilityKey) {
    T.chips.element.dataset.capability = capabilityKey;
    T.chips.setUnavailable(S.appointmentCapability ? null : { Terminliste: APPOINTMENT_CAPABILITY_TEXT, NaechsterTermin: APPOINTMENT_CAPABILITY_TEXT });
  }
}

// Templates view: the editor with its questions, save and delete.
function templateEditorPart(S, dom, env) {
  const { E, T, dialog, bridge } = env;
  const {
    editorChanged, templatesEditable, scoped, draftLocked, renderTemplateList, refresh, refreshPending, templateBinding, connectedTemplates,
    appointmentBlocked, saveTemplates, afterTemplatesChanged,
  } = late(env);
  async function askDiscard(message) {
    if (!editorChanged()) return true;
    const before = JSON.stringify([E.editor, T.name.value, T.text.value]);
    const ok = await dialog().confirm({ ...DISCARD, message });
    return ok === true && before === JSON.stringify([E.editor, T.name.value, T.text.value]);
  }

  function closeEditor() {
    E.editor = null;
    T.editor.hidden = true;
    T.empty.hidden = false;
    T.editorStatus.textContent = '';
  }

  async function openEditor(id, text) {
    const template = id ? S.templates.find((t) => t.id === id) : null;
    if (id && !template) return;
    if (!template && !templatesEditable()) return;
    // A locked draft (a send under way or unresolved) opens nothing, so that
    // no template edit can be taken for the text that is being sent.
    if (!scoped() && draftLocked()) return;
    if (template && E.editor?.id === template.id) { window.showView?.('templates'); return; }
    if (!(await askDiscard('Zu einer anderen Vorlage wechseln und ungespeicherte Änderungen verwerfen?'))) return;
    const display = (wire) => toDisplay(wire, 'messages').text;
    E.editor = template ? { id: template.id, name: template.name, text: display(template.text), binding: S.loadedBinding, version: S.templatesVersion }
      : { id: null, name: '', text: typeof text === 'string' ? display(text) : '', binding: S.loadedBinding, version: S.templatesVersion };
    T.name.value = E.editor.name;
    T.text.value = E.editor.text;
    if (!template) E.editor.text = '';
    T.editor.hidden = false;
    T.empty.hidden = true;
    T.editorStatus.textContent = '';
    renderTemplateList();
    window.showView?.('templates');
    T.name.focus();
    refresh();
  }

  function saveHint() {
    if (!templatesEditable()) return 'Nur lesbar';
    if (S.templateBusy || S.practiceLoading) return 'Bitte laufenden Vorgang abwarten.';
    if (E.editor.binding !== templateBinding()) return 'Der Entwurf bleibt beim ursprünglichen Praxiskontext.';
    if (!connectedTemplates()) return 'Verbindung prüfen. Der Entwurf bleibt erhalten.';
    if (E.editor.version !== S.templatesVersion) return 'Stand geändert. Entwurf sichern und neu laden.';
    if (appointmentBlocked(T.text.value)) return `${APPOINTMENT_CAPABILITY_TEXT} Ihr Entwurf bleibt erhalten.`;
    if (editorChanged()) return 'Ungespeicherte Änderungen';
    if (E.editor.id === null) return 'Name und Text eingeben';
    return '';
  }

  function renderEditorState() {
    const editable = templatesEditable();
    // Without a practice group there is nothing to reload from.
    put.disabled(T.reload, !S.group || S.practiceLoading || S.templateBusy);
    const rowsLocked = !scoped() && draftLocked();
    for (const row of T.list.querySelectorAll('.ad-template-row')) put.disabled(row, rowsLocked);
    put.text(T.emptyText, editable ? 'Links eine Vorlage zum Bearbeiten auswählen oder eine neue Vorlage anlegen.' : 'Eine Vorlage aus der Liste ansehen.');
    put.disabled(T.create, !editable);
    if (!E.editor) return;
    const changed = editorChanged();
    put.text(T.heading, editable ? 'Vorlage bearbeiten' : 'Vorlage ansehen');
    const state = S.templateBusy ? 'saving' : changed ? 'dirty' : E.editor.id === null ? 'new' : 'saved';
    put.data(T.badge, 'state', state);
    put.text(T.badge, { saving: 'Wird gespeichert …', dirty: 'Geändert', new: 'Neu', saved: 'Gespeichert' }[state]);
    if (T.name.readOnly === editable) { T.name.readOnly = !editable; T.text.readOnly = !editable; }
    renderTemplateSample(T);
    const hint = saveHint();
    put.text(T.hint, hint);
    const canSave = editable && !S.templateBusy && changed && connectedTemplates() && E.editor.binding === S.loadedBinding
      && E.editor.version === S.templatesVersion && !appointmentBlocked(T.text.value);
    put.disabled(T.save, !canSave);
    const clean = !changed && E.editor.id !== null && connectedTemplates();
    put.disabled(T.remove, !editable || !clean || S.templateBusy);
    put.disabled(T.use, !clean || S.templateBusy);
    renderTemplateChips(S, T);
  }

  async function persist(list) {
    if (!templatesEditable() || S.templateBusy || !connectedTemplates() || list.some((t) => appointmentBlocked(t.text))) throw fail(TEMPLATES_UNAVAILABLE);
    const binding = templateBinding();
    const epoch = S.connectionEpoch;
    S.templateBusy = true;
    refresh();
    try {
      const doc = await saveTemplates({ version: S.templatesVersion, templates: validateTemplates(list) });
      if (binding !== templateBinding() || epoch !== S.connectionEpoch) return false;
      const saved = savedTemplateDocument(doc);
      S.templates = saved.templates;
      S.templatesVersion = saved.version;
      afterTemplatesChanged('Vorlagen gespeichert.');
      return true;
    } catch (error) {
      S.loadedBinding = null;
      throw error;
    } finally {
      S.templateBusy = false;
    }
  }

  async function saveEditor() {
    refreshPending();
    if (!E.editor) return;
    if (E.editor.binding !== S.loadedBinding || E.editor.version !== S.templatesVersion) {
      T.editorStatus.textContent = 'Vorlagenstand hat sich geändert. Den Entwurf sichern und Vorlagen neu laden.';
      return;
    }
    const entry = { id: E.editor.id ?? crypto.randomUUID(), name: T.name.value.trim(), text: toWire(T.text.value, 'messages').text };
    if (emptyTemplateField(T, entry)) return;
    try {
      const list = validateTemplates([...S.templates.filter((t) => t.id !== entry.id), entry]);
      if (!(await persist(list))) return;
      const stored = S.templates.find((t) => t.id === entry.id);
      E.editor = { id: stored.id, name: stored.name, text: toDisplay(stored.text, 'messages').text, binding: S.loadedBinding, version: S.templatesVersion };
      T.name.value = E.editor.name;
      T.text.value = E.editor.text;
      T.editorStatus.textContent = 'Vorlage gespeichert.';
      renderTemplateList();
      dialog()?.saved?.({ title: 'Vorlage gespeichert', message: practiceScopeLabel(practiceContextFor(bridge), scoped() ? 'site' : 'practice') });
    } catch (error) {
      T.editorStatus.textContent = templateSaveErrorText(error, bridge);
    } finally {
      refresh();
    }
  }

  async function deleteEditor() {
    if (!E.editor?.id || editorChanged() || !connectedTemplates()) return;
    const target = E.editor;
    const ok = await dialog().confirm({ title: 'Vorlage löschen?', message: `Vorlage „${target.name}“ unwiderruflich löschen?`, confirmLabel: 'Vorlage löschen' });
    if (!ok || E.editor !== target) return;
    try {
      if (await persist(S.templates.filter((t) => t.id !== target.id))) closeEditor();
      renderTemplateList();
    } catch (error) {
      T.editorStatus.textContent = templateSaveErrorText(error, bridge);
    }
    refresh();
  }
  Object.assign(env, {
    askDiscard, closeEditor, openEditor, saveHint, renderEditorState, persist, saveEditor, deleteEditor,
  });
}

// The browser preview's access panel (outside the desktop client).
function previewPanelPart(S, dom, env) {
  const {
    loadPractice,
  } = late(env);
  function mountPreviewPanel() {
    const host = document.getElementById('server-settings');
    if (!host) return;
    env.previewKeyInput = el('input', { type: 'password', id: 'preview-server-key', placeholder: 'Lokaler Serverschlüssel', autocomplete: 'off' });
    const connect = el('button', { type: 'button', class: 'primary-button', text: 'Praxis verbinden', onclick: () => {
      S.connection = { address: 'local' };
      S.connectionEpoch += 1;
      loadPractice();
    } });
    host.append(el('section', { class: 'panel ad-connection' }, [el('h3', { text: 'Praxiszugang · Browservorschau' }),
      el('label', { for: 'preview-server-key', text: 'Serverzugang' }), env.previewKeyInput, connect]));
  }
  Object.assign(env, {
    mountPreviewPanel,
  });
}

// Wiring: the controls and page events to the parts.
function wireEvents(S, dom, env) {
  const { T, templatesRoot, bridge } = env;
  const { textArea, templateChoice, groupChoice, takeButton, sendButton, reconcileButton, newMessageButton, mailButton, consentButton, saveTemplateButton, chartBox, roleChip, chooserSearch, rememberBox, chooserDone, chooser } = dom;
  const {
    refresh, refreshSoon, chooseTemplate, changeGroup, takePatient, send, runRequest, startNewMessage, prepareMail, reviewConsent, openEditor,
    currentPatient, openChooser, renderChooser, remember, placeChooser, renderTemplateList, reloadTemplates, saveEditor,
    deleteEditor, useTemplate, askDiscard, closeEditor, dropQuote, onGdtImport, editorChanged, scoped, fillTemplateChoice,
  } = late(env);
  textArea.addEventListener('input', () => {
    S.text = textArea.value;
    if (!blank(S.text)) S.model.edit();
    // The last send's note belongs to that send, not to the next draft.
    if (!S.attempt && !S.requestRunning) S.sendNote = '';
    refreshSoon();
  });
  templateChoice.addEventListener('change', chooseTemplate);
  groupChoice.addEventListener('change', changeGroup);
  takeButton.addEventListener('click', takePatient);
  sendButton.addEventListener('click', send);
  reconcileButton.addEventListener('click', () => runRequest('status'));
  newMessageButton.addEventListener('click', startNewMessage);
  mailButton.addEventListener('click', prepareMail);
  consentButton.addEventListener('click', reviewConsent);
  saveTemplateButton.addEventListener('click', () => openEditor(null, S.text));
  chartBox.addEventListener('change', () => {
    S.chart.changedFor = currentPatient()?.id ?? '';
    S.chart.value = chartBox.checked;
    refresh();
  });
  roleChip.addEventListener('click', openChooser);
  chooserSearch.addEventListener('input', renderChooser);
  rememberBox.addEventListener('change', remember);
  chooserDone.addEventListener('click', () => chooser.hidePopover());
  window.addEventListener('resize', placeChooser);
  window.addEventListener('scroll', placeChooser, true);
  T.search.addEventListener('input', renderTemplateList);
  T.create.addEventListener('click', () => openEditor(null));
  T.reload.addEventListener('click', reloadTemplates);
  T.save.addEventListener('click', saveEditor);
  T.remove.addEventListener('click', deleteEditor);
  T.use.addEventListener('click', useTemplate);
  T.discard.addEventListener('click', async () => {
    if (await askDiscard('Ungespeicherte Änderungen dieser Vorlage verwerfen?')) { closeEditor(); renderTemplateList(); refresh(); }
  });
  T.name.addEventListener('input', env.editorTyped.schedule);
  T.text.addEventListener('input', env.editorTyped.schedule);

  const dropForSettings = () => { S.senderEdits += 1; refresh(); };
  window.addEventListener('kelvo:consent-settings-changed', () => { S.consentConfirmed = null; dropQuote(); refresh(); });
  window.addEventListener('kelvo-sender-changed', dropForSettings);
  for (const type of ['input', 'click']) document.getElementById('sender-settings')?.addEventListener(type, dropForSettings);
  window.addEventListener('kelvo:gdt-import', onGdtImport);
  window.KELVOSignature?.subscribe?.((doc) => { S.signature = doc; S.signatureKnown = doc !== null && doc !== undefined; refresh(); });
  window.KELVOChart?.subscribe?.((state) => {
    S.chart.enabled = state?.enabled === true;
    S.chart.authenticated = state?.authenticated === true;
    refresh();
  });
  // Unsaved or unresolved work: a written text, a template edit, a send that
  // is open, running or restored from storage, and a practice load (its
  // answer may bring back such work). An empty composer with nothing open
  // holds nothing, even when it was once fixed to a recipient.
  window.KELVODrafts?.register('message-and-templates', () => S.templateBusy || S.practiceLoading || S.attempt !== null || S.sending
    || S.confirming || S.requestRunning || S.storageUnreadable || !blank(S.text) || editorChanged());
  window.addEventListener('beforeunload', (event) => {
    if (editorChanged() || S.templateBusy || (!scoped() && (S.attempt || S.sending))) event.preventDefault();
  });

  renderTemplateList();
  fillTemplateChoice();
  if (templatesRoot instanceof Element) mountRecallTemplates(templatesRoot, bridge);
  Object.assign(env, {
    dropForSettings,
  });
}

/** Mounts the send view and the templates view; answers the view's handle. */
export function mountAdhoc(bridge, options = {}) {
  const config = { ...DEFAULTS, ...options };
  const root = config.root ?? document.getElementById('send-view');
  if (!(root instanceof Element)) throw fail('send_view_missing');
  const templatesRoot = config.templatesRoot ?? document.getElementById('templates-view');
  const native = bridge?.native === true;
  const dialog = () => config.dialog();
  const now = () => Date.now();

  // --- Shared state ----------------------------------------------------------
  const S = {
    connection: null, connectionEpoch: 0, contextEpoch: 0,
    group: null, groups: [], sites: [], switching: false, practiceName: '', practicePhone: '', practiceLoading: false, practiceError: '',
    templates: [], templatesVersion: null, appointmentCapability: false, loadedBinding: null, templateBusy: false,
    options: null,
    model: createPatientContext(), snapshot: null, note: CHECKING, polling: false, pollAgain: false,
    gdt: { active: false, revision: null, read: false, loading: false, seq: 0 },
    acks: new Map(), presentedKey: null,
    text: '', templateId: '', appointmentValues: {}, patientKey: null,
    signature: null, signatureKnown: false, pin: null,
    chart: { enabled: false, authenticated: false, changedFor: null, value: false },
    roleId: null, siteId: null, preferenceSaving: false, chooserStatus: '',
    quote: null, quoteStatus: '', scheduled: null, quoteTimer: null, expiryTimer: null, quoteSeq: 0,
    attempt: null, storageUnreadable: false, requestRunning: false, confirming: false, sending: false,
    consentConfirmed: null, senderEdits: 0, sendNote: '', previewKey: '', mailBusy: false, mailNote: '', mailOpen: null,
  };
  const storage = (() => { try { return config.storage(); } catch { return null; } })();
  const env = { bridge, config, native, dialog, now, storage, templatesRoot, root, E: { editor: null }, previewKeyInput: null };
  const dom = buildSendDom(root, env);
  env.T = buildTemplatesView(templatesRoot);
  // A key in the template editor asks for the editor's own redraw once a
  // frame: nothing of the send view follows the editor's text, and the send
  // view's refresh draws the editor too (and so drops a pending one).
  env.editorTyped = window.KELVOUI.perFrame(() => env.renderEditorState());
  for (const part of [sharedHelpers, contextPart, handoffPart, templateSourcePart, practiceLoadPart, panelGroupPart, groupSwitchPart, composerPart, quotePart,
    sendPart, afterSendPart, mailPart, chartChoicePart, renderPart, templateLibraryPart, templateEditorPart, previewPanelPart]) part(S, dom, env);
  wireEvents(S, dom, env);
  const { refresh, poll, onConnection, readGdtStatus, mountPreviewPanel } = env;

  const timers = [];
  if (native) {
    const restored = storage ? readAttempt(storage) : { ok: false };
    if (!restored.ok) S.storageUnreadable = true;
    else if (restored.attempt) S.attempt = { ...restored.attempt, state: 'outcome_unknown', restored: true, completed: false, document: false };
    bridge.onConnection?.((connection) => onConnection(connection));
    Promise.resolve(bridge.ready).then((connection) => {
      if (!connection) return;
      onConnection(connection);
      readGdtStatus();
    });
    // Asked only while the send view is in front (at once when it comes
    // back, and on the window's focus): on the dashboard's other views the
    // context is shown nowhere, and asking every 2.5 s kept the idle
    // client busy with requests nobody reads.
    timers.push(window.KELVOUI.whileShown(root, () => poll(false), config.pollMs));
    window.addEventListener('focus', () => poll(false));
  } else {
    S.note = '';
    mountPreviewPanel();
  }
  // Likewise the refresh each second (a quote's expiry, the send button's
  // state): a hidden view is brought up to date when it comes back.
  timers.push(window.KELVOUI.whileShown(root, refresh, config.refreshMs));
  window.addEventListener('pagehide', () => timers.forEach((t) => t.stop()), { once: true });
  refresh();

  return Object.freeze({ refresh, state: S });
}

if (typeof window !== 'undefined' && window.KELVO && document.getElementById('send-view')) {
  mountAdhoc(window.KELVO);
}
