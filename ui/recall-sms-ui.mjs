/*
 * The recall SMS dialog: one personal SMS per selected recall, quoted in
 * steps with a cost ceiling per message, confirmed explicitly and sent step
 * by step through the batch engine (recall-sms-batch.mjs). Also the rules of
 * a suitable recall selection that the recall e-mail dialog shares; the
 * dialog frame both use is recall-send-feedback.mjs.
 *
 * The dialog belongs to the actor, identity and readiness of its opening and
 * to the list's `isCurrent`; when any of them moves, it closes. A preview
 * counts only while it is fresh; any edit drops it. What was sent with an
 * unclear outcome is never sent again: the next quote marks it `previous`.
 */
import {
  consentBinding, consentError, consentMode, consentState, errorText,
} from './consent-ui.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { RECALL_TEMPLATE_DEFAULTS } from './recall-template-core.mjs';
import { mountRecallTemplateComposer, recallTemplateError } from './recall-templates-ui.mjs';
import { toDisplay } from './message-placeholders.mjs';
import { formatMicroEuroExact } from './wallet-money.mjs';
import { prepareRecallSmsBatch, readCeiling, sendRecallSmsBatch } from './recall-sms-batch.mjs';
import {
  batchControls, el, labelled, openRecallDialogFrame, patientOption, quoteRecallPreview, recallDialogActions, requoteTimer,
  sendRecallPreview, showRecallSendFeedback,
} from './recall-send-feedback.mjs';

const SMS_MAX_SELECTION = 50_000;

const statusOk = (s) => s === null || s === undefined || [1, 2, 6].includes(Number(s));
const complete = (r) => typeof r?.id === 'string' && r.id !== '' && typeof r?.patientId === 'string' && r.patientId !== ''
  && r.revision !== undefined && r.revision !== null;
const twoOfOnePatient = (list) => new Set(list.map((r) => r.patientId)).size !== list.length;

/** Why SMS cannot be prepared for these recalls; "" when they can. */
export function recallSmsSelectionReason(selected, mode = consentMode()) {
  const list = Array.isArray(selected) ? selected : [];
  if (list.length === 0) return 'Für SMS bitte Recalls auswählen oder „Alle SMS-geeigneten“ nutzen.';
  if (list.length > SMS_MAX_SELECTION) return 'Zu viele Recalls. Bitte die Liste über die Filter eingrenzen.';
  if (!list.every(complete)) return 'Die Auswahl ist nicht vollständig. Bitte die Recall-Liste neu laden.';
  if (twoOfOnePatient(list)) {
    return 'Mehrere Recalls desselben Patienten ausgewählt. Bitte genau einen Recall pro Patient wählen; es wird nichts automatisch zusammengefasst.';
  }
  const blocked = list.filter((r) => !consentAllows(r.consent, mode));
  if (blocked.some((r) => consentState(r.consent) === 'denied')) return 'SMS gesperrt: Benachrichtigungen sind in Zanto nicht freigegeben.';
  if (blocked.length) return 'SMS gesperrt: Die Einwilligung fehlt oder ist nicht eindeutig. Auswahl und Einwilligungseinstellung prüfen.';
  if (list.some((r) => r.mobileState !== 'available')) {
    return 'Für mindestens einen ausgewählten Recall fehlt eine eindeutige Mobilnummer. „Alle SMS-geeigneten“ wählt die passenden Recalls.';
  }
  if (list.some((r) => r.hasAppointment === true)) return 'SMS gesperrt: Mindestens ein Recall hat bereits einen Termin. Bitte diesen Recall abwählen.';
  if (!list.every((r) => statusOk(r.status))) {
    return 'SMS gesperrt: Nur Recalls ohne Status oder mit „Noch nicht fällig“, „Fällig“ oder „Überschritten“ auswählen.';
  }
  return '';
}

function consentAllows(value, mode) {
  const state = consentState(value);
  return state === 'allowed' || (state === 'missing' && (mode === 'allow_missing' || mode === 'ask_missing'));
}

export { consentAllows, statusOk as recallStatusSuitable, complete as recallComplete, twoOfOnePatient };

const SMS_ERRORS = Object.freeze({
  recall_sms_input_invalid: 'Nachricht und Platzhalter prüfen.',
  selection_input_invalid: 'Nachricht und Platzhalter prüfen.',
  recall_sms_batch_changed: 'Empfänger, Nachricht oder Freigabe haben sich geändert. Der weitere Versand wurde angehalten. Liste und Vorschau neu prüfen.',
  recall_sms_price_changed: 'Die Kostenobergrenze hat sich erhöht. Der weitere Versand wurde angehalten. Preise und übrige Empfänger neu prüfen.',
  recall_sms_context_changed: 'Benutzer, Praxis oder Einwilligungseinstellung geändert. Versandverlauf prüfen.',
  recall_sms_prepare_failed: 'Die erneute Empfänger- und Kostenprüfung ist fehlgeschlagen. Weitere Nachrichten wurden nicht versandt.',
  recall_sms_batch_partial: 'Der Versand wurde nach einem Teilergebnis angehalten. Ergebnisse und übrige Empfänger prüfen.',
  recall_sms_batch_unknown: 'Versandausgang eines Abschnitts unklar. Weitere Nachrichten wurden nicht versandt. Im Versandverlauf abgleichen und unklare Nachrichten nicht erneut senden.',
  recall_sms_batch_stopped: 'Versand angehalten. Noch nicht bearbeitete Empfänger wurden nicht angeschrieben.',
  recall_sms_duplicate_patient: 'Bitte genau einen Recall pro Patient auswählen.',
  recall_sms_recipient_not_eligible: 'Ein Recall ist nicht mehr geeignet. Liste neu laden und Mobilnummer, Termin und Einwilligung prüfen.',
  recall_sms_not_eligible: 'Ein Recall ist nicht mehr geeignet. Liste neu laden und Mobilnummer, Termin und Einwilligung prüfen.',
  selection_recipient_not_eligible: 'Ein Empfänger ist nicht mehr geeignet. Bitte Liste und Auswahl neu prüfen.',
  recall_sms_changed: 'Recalls wurden geändert. Bitte die Liste neu laden.',
  combined_results_changed: 'Recalls wurden geändert. Bitte die Liste neu laden.',
  recall_sms_preview_expired: 'Die Vorschau ist abgelaufen. Bitte erneut prüfen.',
  selection_preview_expired: 'Die Vorschau ist abgelaufen. Bitte erneut prüfen.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  production_dispatch_disabled: 'SMS-Versand ist nicht freigegeben. Einstellungen und Verbindung prüfen.',
  production_dispatch_unauthorized: 'SMS-Versand oder Kostenfreigabe nicht bestätigt. Einstellungen und Guthaben prüfen.',
});

/** German text of a recall SMS error. */
export function recallSmsErrorText(error, bridge) {
  const text = errorText(error);
  if (text.includes('recall_template')) return recallTemplateError(error, bridge);
  const consent = consentError(error);
  if (consent) return consent;
  return Object.hasOwn(SMS_ERRORS, text) ? SMS_ERRORS[text] : 'Vorschau nicht bestätigt. Auswahl, Verbindung und SMS-Freigabe prüfen.';
}

// ------------------------------------------------------------------ dialog

const STATE_TEXT = Object.freeze({
  accepted: 'Vom Anbieter angenommen', rejected: 'Abgelehnt', not_submitted: 'Nicht versandt',
  not_processed: 'Noch nicht bearbeitet · nicht versandt', outcome_unknown: 'Ausgang unklar', sending: 'Ausgang unklar',
});
const TEXT = Object.freeze({
  help: 'Die gespeicherte Signatur wird bei der Vorschau automatisch angehängt. Keine Diagnosen oder Befunde aufnehmen; auch Recall-Bezeichnungen können sensible Angaben enthalten.',
  confirm: ' Ich habe Empfänger, Nachricht und Kostenobergrenze geprüft. Die erforderliche SMS-Einwilligung liegt für alle zu versendenden Nachrichten vor.',
  askConsent: 'Für diese Auswahl fehlt eine hinterlegte Zustimmung. Einwilligung ausdrücklich prüfen.',
  checking: 'Empfänger, Einwilligung und Kostenobergrenze werden geprüft …',
  edited: 'Vorschau und Kosten werden aktualisiert …',
  expired: 'Kostenobergrenze wird aktualisiert …',
  consentChanged: 'Einwilligungseinstellung geändert. Vorschau wird aktualisiert …',
  consentChangedSending: 'Einwilligungseinstellung geändert. Versandausgang im Verlauf prüfen; nicht erneut senden.',
  empty: 'Nachricht ausfüllen.',
  ready: 'Vorschau bereit. Nachricht und Kosten prüfen und Einwilligung bestätigen.',
  noCeiling: 'Ohne bestätigte Kostenobergrenze ist kein Versand möglich. Bitte Vorschau erneut prüfen.',
  allDone: 'Alle Nachrichten wurden bereits bearbeitet. Im Versandverlauf prüfen; unklare Ergebnisse nicht erneut senden.',
  sending: 'SMS-Versand läuft. Bitte warten und nicht erneut auslösen …',
  stopping: 'Anhalten vorgemerkt. Der aktuelle Abschnitt wird noch abgeschlossen; danach startet kein weiterer.',
  unclear: 'Versandausgang unklar. Im Versandverlauf abgleichen und nicht erneut senden.',
});

let openSms = null;

/** The quote's figures: new items, parts, the ceiling sum (BigInt) or null. */
export function smsQuoteFigures(batch) {
  const fresh = batch.items.filter((i) => !(i.previous && typeof i.previous === 'object'));
  const parts = fresh.reduce((sum, i) => sum + i.parts, 0);
  const ceilings = fresh.map((i) => readCeiling(i.maxReservationMicroEuro));
  const valid = fresh.length > 0 && ceilings.every((c) => c !== null);
  return { fresh, parts, earlier: batch.items.length - fresh.length, sum: valid ? ceilings.reduce((a, b) => a + b, 0n) : null };
}

/** The quote line of a preview's figures. */
function smsQuoteLine(figures) {
  const parts = [];
  if (figures.fresh.length) {
    parts.push(`${figures.fresh.length} neue SMS · ${quantityLabel(figures.parts, 'SMS-Teil', 'SMS-Teile')}`);
    parts.push(figures.sum !== null ? `Gesamtobergrenze ${formatMicroEuroExact(figures.sum)} netto` : 'Kostenobergrenze nicht verfügbar');
  } else {
    parts.push('Keine neuen Nachrichten zu versenden');
  }
  if (figures.earlier) parts.push(`${figures.earlier} bereits bearbeitet · werden nicht erneut gesendet`);
  return parts.join(' · ');
}

/** Draws one patient's SMS of a preview into `box` (empty without an item). */
function drawSmsItem(box, item) {
  box.replaceChildren();
  if (!item) return;
  const lines = [el('p', 'recall-sms-to', `An: ${item.to}`), el('p', 'recall-sms-text', item.text)];
  const ceiling = readCeiling(item.maxReservationMicroEuro);
  const earlier = item.previous && typeof item.previous === 'object';
  lines.push(el('p', 'ui-supporting', `${quantityLabel(item.parts, 'SMS-Teil', 'SMS-Teile')}${!earlier && ceiling !== null ? ` · maximal ${formatMicroEuroExact(ceiling)} netto` : ''}`));
  if (typeof item.templateName === 'string' && item.templateName !== '') lines.push(el('p', 'ui-supporting', `Vorlage: ${item.templateName}`));
  if (earlier) lines.push(el('p', 'ui-notice recall-sms-previous', `Bereits bearbeitet: ${STATE_TEXT[item.previous.state] ?? 'Ausgang unklar'}. Wird nicht erneut gesendet.`));
  box.append(...lines);
}

/** Whether a preview holds exactly one complete SMS for each selected patient. */
function smsPreviewFits(batch, selected) {
  const ids = new Set(batch.items.map((i) => i.id));
  const patients = new Set(batch.items.map((i) => i.patientId));
  return batch.items.length === selected.length && ids.size === selected.length && patients.size === selected.length
    && selected.every((r) => patients.has(r.patientId))
    && batch.items.every((i) => typeof i.to === 'string' && i.to !== '' && typeof i.text === 'string' && i.text !== '' && i.parts >= 1);
}

/**
 * The message field, the personal review (quote line, validity, patient
 * picker, one patient's SMS) and the batch controls, appended to the form.
 */
function buildSmsDialogBody(form, patients) {
  const textArea = el('textarea');
  Object.assign(textArea, { rows: 3, maxLength: 3500, required: true });
  textArea.value = toDisplay(RECALL_TEMPLATE_DEFAULTS.sms.text, 'recalls').text;
  const review = el('section', 'recall-sms-review');
  const countLine = el('p', 'recall-sms-count', `${quantityLabel(patients, 'Patient', 'Patienten')} · eine SMS pro Patient`);
  const quoteLine = el('p', 'recall-sms-quote');
  const validity = el('p', 'ui-supporting recall-sms-validity');
  const picker = el('select', 'recall-sms-patient');
  const previewBox = el('div', 'recall-sms-preview');
  const { progress, progressLine, confirmBox, confirmLabel } = batchControls(TEXT.confirm, 'recall-sms-confirm');
  review.append(el('h3', '', 'Persönliche Vorschau'), countLine, quoteLine, validity, labelled('Patient', picker), previewBox);
  form.append(labelled('Nachricht', textArea), el('p', 'ui-supporting', TEXT.help), review, progress, progressLine, confirmLabel);
  return { textArea, quoteLine, validity, picker, previewBox, progress, progressLine, confirmBox, confirmLabel };
}

/** Forgets the shown preview: its quote, patients and confirmation go, and the send button closes. */
function dropSmsPreview(state, view) {
  state.preview = null;
  view.quoteLine.textContent = '';
  view.validity.textContent = '';
  view.picker.replaceChildren();
  view.previewBox.replaceChildren();
  view.confirmLabel.hidden = true;
  view.confirmBox.checked = false;
  view.sendButton.disabled = true;
  view.sendButton.textContent = 'SMS verbindlich senden';
}

// Any change of what a preview stands for overtakes a running quote, drops the preview and quotes again.
function requoteSms(state, view, requote, text) {
  state.seq += 1;
  dropSmsPreview(state, view);
  requote.schedule(text);
}

/**
 * The dialog's tick: a new consent rule stops a send or quotes again, an
 * expired preview is quoted again, and a sendable one counts down.
 */
function watchSmsDialog(state, view, { bridge, frame, requote, fresh, now }) {
  if (state.binding !== consentBinding(bridge)) {
    state.binding = consentBinding(bridge);
    if (state.sending) {
      state.stopRequested = true;
      frame.status(TEXT.consentChangedSending, 'warning');
    } else {
      window.KELVODialog?.cancelAll?.();
      requoteSms(state, view, requote, TEXT.consentChanged);
    }
    return;
  }
  const { preview } = state;
  if (!state.sending && preview && !fresh()) {
    requoteSms(state, view, requote, TEXT.expired);
    return;
  }
  if (!state.sending && preview && preview.sendable) {
    view.validity.textContent = `Noch ${Math.max(0, Math.ceil((preview.freshUntil - now()) / 1000))} Sekunden gültig`;
  }
}

/** Shows a fitting quote: its figures, the patients to pick from, the first SMS and whether it may be sent. */
function showSmsPreview(preview, view, { frame, byPatient, smsError }) {
  const { batch, figures } = preview;
  const { picker, previewBox, confirmLabel, confirmBox, sendButton } = view;
  view.quoteLine.textContent = smsQuoteLine(figures);
  picker.replaceChildren(...batch.items.map((item) => {
    const option = el('option', '', patientOption(byPatient.get(item.patientId), item));
    option.value = item.id;
    return option;
  }));
  drawSmsItem(previewBox, batch.items[0]);
  preview.sendable = batch.sendEnabled && figures.sum !== null;
  confirmLabel.hidden = !preview.sendable;
  sendButton.textContent = preview.sendable ? `${figures.fresh.length} SMS verbindlich senden` : 'SMS verbindlich senden';
  sendButton.disabled = !preview.sendable || !confirmBox.checked;
  if (preview.sendable) frame.status(TEXT.ready, 'ready');
  else if (!figures.fresh.length) frame.status(TEXT.allDone, 'warning');
  else if (!batch.sendEnabled) frame.status(smsError(batch.disabledReason ?? 'production_dispatch_unauthorized'), 'warning');
  else frame.status(TEXT.noCeiling, 'warning');
}

/**
 * What the SMS dialog's preview and send flow does its own way: the quote
 * with its figures and step expiry, the consent button, and the question
 * with the cost ceiling.
 */
function smsChannel(state, view, dialog) {
  return {
    name: 'sms', idKey: 'id', texts: TEXT, fields: [view.textArea], errorText: dialog.smsError,
    filled: (input) => input.text.trim() !== '',
    askConsent: () => { view.consentButton.hidden = false; },
    drop: () => dropSmsPreview(state, view),
    prepare: (input, common) => prepareRecallSmsBatch({ ...common, text: input.text }),
    show(batch) {
      if (!smsPreviewFits(batch, dialog.selected)) throw new Error('invalid_preview');
      const stepExpiry = Math.min(...batch.batches.map((b) => b.preview.expiresAt));
      state.preview = { batch, figures: smsQuoteFigures(batch), freshUntil: Math.min(batch.expiresAt, stepExpiry), sendable: false };
      view.consentButton.hidden = true;
      showSmsPreview(state.preview, view, dialog);
    },
    failed: (error) => { if (errorText(error).includes('consent_review_required')) view.consentButton.hidden = false; },
    ready: () => state.preview.sendable,
    question: ({ figures }) => ({
      title: 'Recall-SMS senden?',
      message: 'Die Nachrichten werden verbindlich versendet. Angenommene SMS setzen den Zanto-Recall auf „Erinnert“, wenn Zanto die Änderung bestätigt. Der lokale Velquaris-Erinnerungsstatus bleibt unabhängig.',
      rows: [{ label: 'Neue SMS', value: String(figures.fresh.length) },
        { label: 'SMS-Teile', value: String(figures.parts) },
        { label: 'Kostenobergrenze netto', value: formatMicroEuroExact(figures.sum), total: true }],
      note: 'Annahme ist kein Zustellnachweis. Bereits bearbeitete Nachrichten werden nicht erneut gesendet.',
      confirmLabel: 'Jetzt senden',
    }),
    send: sendRecallSmsBatch,
  };
}

/** Opens the recall SMS dialog; settles when it and its result dialogs are closed. */
export async function recallSmsDialog(bridge, recalls, { isCurrent = () => true } = {}, deps = {}) {
  const { now = () => Date.now(), feedback = showRecallSendFeedback } = deps;
  if (openSms || bridge?.native !== true || typeof bridge?.actor?.groupId !== 'string' || isCurrent() !== true
    || recallSmsSelectionReason(recalls) !== '') return;
  const selected = recalls.slice();
  // What the parts share: the consent rule the dialog quotes under, whether a
  // quote or a send runs, the shown preview {batch, freshUntil, figures,
  // sendable}, the number of the latest quote run and the running send.
  const state = {
    binding: consentBinding(bridge), busy: false, sending: false, stopRequested: false, preview: null, seq: 0,
    flow: Promise.resolve(),
  };

  const frame = openRecallDialogFrame(bridge, { isCurrent }, {
    className: 'recall-sms-dialog', title: 'Recall-SMS vorbereiten',
    canClose: () => !state.busy && !state.sending,
    onTick: () => watchSmsDialog(state, view, { bridge, frame, requote, fresh, now }),
    onClose: () => { requote.cancel(); composer.destroy(); openSms = null; },
  });
  openSms = frame;
  const requote = requoteTimer(frame, () => quoteRecallPreview(state, view, dialog, false));
  const current = () => frame.ownerCurrent() && !frame.finished;
  const fresh = () => state.preview !== null && now() < state.preview.freshUntil;

  const view = {
    ...buildSmsDialogBody(frame.form, selected.length),
    ...recallDialogActions(frame, {
      sendText: 'SMS verbindlich senden', action: 'sendSms', stoppingText: TEXT.stopping, onStop: () => { state.stopRequested = true; },
    }),
  };
  view.consentButton.hidden = true;

  const composer = mountRecallTemplateComposer(frame.form, bridge, {
    channel: 'sms', items: selected, text: view.textArea,
    onChange: () => { if (!state.sending) requoteSms(state, view, requote, TEXT.edited); },
  });
  const dialog = {
    bridge, frame, composer, selected, now, current, fresh, requote, feedback,
    byPatient: new Map(selected.map((r) => [r.patientId, r])),
    smsError: (error) => recallSmsErrorText(error, bridge),
  };
  dialog.channel = smsChannel(state, view, dialog);

  const { picker, confirmBox, consentButton, sendButton } = view;
  picker.addEventListener('change', () => drawSmsItem(view.previewBox, state.preview?.batch.items.find((i) => i.id === picker.value)));
  confirmBox.addEventListener('change', () => { sendButton.disabled = !(state.preview?.sendable && confirmBox.checked) || state.sending; });
  consentButton.addEventListener('click', () => quoteRecallPreview(state, view, dialog, true));
  sendButton.addEventListener('click', () => sendRecallPreview(state, view, dialog));

  requote.schedule(null);
  // Settles once the dialog and, after a send, its result dialogs are closed.
  await frame.closed;
  await state.flow;
}
