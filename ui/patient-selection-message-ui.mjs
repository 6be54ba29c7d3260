/*
 * The message dialog for a patient selection: one personal SMS or e-mail to
 * every patient picked from a combined-search result, or, in single mode,
 * the one e-mail to the current patient of the send view. Quote, personal
 * preview, explicit confirmation and the stepwise send run through
 * patient-selection-batch.mjs.
 *
 * Unlike the recall dialogs nothing is quoted on its own: the preview starts
 * only on "Vorschau prüfen" (or the form's submit in single mode), since
 * every quote reads the patients' data in Zanto. Any edit drops the preview;
 * an edit during the send asks the send to stop after its current step.
 */
import {
  consentBinding, consentCheckPending, consentError, errorText, reviewMissingConsent,
} from './consent-ui.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { toWire } from './message-placeholders.mjs';
import { formatMicroEuroExact } from './wallet-money.mjs';
import { readCeiling } from './recall-sms-batch.mjs';
import { preparePatientSelectionBatch, sendPatientSelectionBatch } from './patient-selection-batch.mjs';
import { mountPatientSelectionTemplateComposer, patientSelectionTemplateError } from './patient-selection-templates-ui.mjs';
import { createMessageMailPreview } from './message-mail-preview.mjs';
import {
  batchControls, button, confirmSend, el, labelled, openRecallDialogFrame, openSendResultDialog, recallSendSummary, sendResultNote,
} from './recall-send-feedback.mjs';

const ERRORS = Object.freeze({
  combined_results_changed: 'Die Patientenauswahl hat sich geändert. Bitte die Suche neu ausführen.',
  combined_results_expired: 'Die Trefferliste ist abgelaufen. Bitte die Suche neu ausführen.',
  selection_preview_expired: 'Die Vorschau ist abgelaufen. Bitte erneut prüfen.',
  selection_batch_changed: 'Empfänger, Inhalt oder Freigabe geändert. Der weitere Versand wurde angehalten. Auswahl und Vorschau neu prüfen.',
  selection_price_changed: 'Die SMS-Kosten sind gestiegen. Der weitere Versand wurde angehalten. Kosten erneut prüfen.',
  selection_batch_stopped: 'Angehalten. Noch nicht bearbeitete Empfänger wurden nicht angeschrieben.',
  selection_batch_partial: 'Nicht alle Nachrichten sind bestätigt. Weitere Empfänger wurden nicht angeschrieben.',
  selection_batch_unknown: 'Versandausgang unklar. Im Versandverlauf abgleichen; unklare Nachrichten nicht erneut senden.',
  selection_prepare_failed: 'Die erneute Prüfung ist fehlgeschlagen. Weitere Nachrichten wurden nicht versandt.',
  selection_dispatch_disabled: 'Der Versand ist nicht mehr freigegeben. Weitere Nachrichten wurden nicht versandt.',
  selection_recipient_not_eligible: 'Mindestens ein Empfänger hat keine eindeutigen Kontaktdaten oder keine Freigabe. Bitte Auswahl prüfen.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  selection_input_invalid: 'Nachricht und Platzhalter prüfen.',
  mail_reply_to_required: 'Bitte zuerst eine Antwortadresse unter Einstellungen → E-Mail speichern.',
});

/** German text of an error of the patient-selection dialog. */
export function patientSelectionErrorText(error, bridge) {
  const consent = consentError(error);
  if (consent) return consent;
  const text = errorText(error);
  if (text.includes('selection_template')) return patientSelectionTemplateError(error, bridge);
  return Object.hasOwn(ERRORS, text) ? ERRORS[text] : 'Vorgang nicht bestätigt. Verbindung und Versandfreigabe prüfen.';
}

const TEXT = Object.freeze({
  help: 'Platzhalter werden mit den Daten des jeweiligen Patienten ersetzt. Keine Diagnosen oder Befunde in Nachrichten speichern.',
  start: 'Nachricht eingeben und Vorschau prüfen.',
  ready: 'Vorschau bereit. Empfänger und Nachrichten prüfen, Einwilligung bestätigen und Versand starten.',
  disabled: 'Vorschau verfügbar. Der Versand ist nicht freigegeben; es wurde nichts versandt.',
  allDone: 'Alle Nachrichten wurden bereits bearbeitet. Status im Versandverlauf prüfen; es wird nichts erneut versandt.',
  earlier: 'Bereits bearbeitet. Wird nicht erneut gesendet; Status im Versandverlauf prüfen.',
  edited: 'Nachricht oder Vorlage geändert. Vorschau erneut prüfen.',
  editedSending: 'Vorlagen geändert. Der weitere Versand wird angehalten.',
  consentLoading: 'Einwilligungseinstellung wird geprüft. Entwurf bleibt erhalten.',
  consentRechecked: 'Einwilligungseinstellung neu geprüft. Bitte Vorschau erneut prüfen.',
  expired: 'Die Vorschau ist abgelaufen. Bitte erneut prüfen.',
  stoppingSend: 'Wird nach dem laufenden Abschnitt angehalten …',
  stoppingQuote: 'Vorbereitung wird angehalten …',
  note: 'Bereits bearbeitete Nachrichten werden nicht erneut versandt. Annahme ist keine Zustellbestätigung.',
});
const CONFIRM = Object.freeze({
  single: ' Die erforderliche E-Mail-Einwilligung liegt für diesen Empfänger vor.',
  email: ' Die erforderliche E-Mail-Einwilligung liegt für alle ausgewählten Patienten vor.',
  sms: ' Die erforderliche SMS-Einwilligung liegt für alle ausgewählten Patienten vor.',
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNew = (item) => !isObject(item?.previous);
const money = (micro) => formatMicroEuroExact(micro) ?? '';

/** Placeholders of the texts that the patient lists do not know, each once, as written. */
export function unknownSelectionPlaceholders(...texts) {
  const found = [];
  for (const text of texts) {
    if (typeof text !== 'string') continue;
    for (const token of toWire(text, 'patientLists').unknown) if (!found.includes(token)) found.push(token);
  }
  return found;
}

/** The figures of a quote: new items, earlier attempts and the SMS ceiling sum (BigInt). */
function quoteFigures(batch) {
  const fresh = batch.items.filter(isNew);
  return { fresh: fresh.length, earlier: batch.items.length - fresh.length, sum: BigInt(batch.maxReservationMicroEuro ?? '0') };
}

/** The result dialog after a send; resolves when it is closed. */
export function showPatientSelectionResult({ channel, single, quoted, results, reason, current }) {
  const records = Array.isArray(results) && results.length > 0 ? results
    : quoted.map((item) => ({ id: item.id, patientId: item.patientId, state: 'outcome_unknown' }));
  const summary = recallSendSummary({ channel: 'sms', quoted, results: records });
  const ok = summary.allAccepted;
  const labels = [['accepted', 'Angenommen'], ['rejected', 'Abgelehnt'], ['not_sent', 'Nicht versandt'],
    ['not_processed', 'Noch nicht bearbeitet'], ['unclear', 'Ausgang unklar']];
  let title = 'Versandergebnis prüfen';
  if (ok) title = channel === 'sms' ? 'SMS angenommen' : single ? 'E-Mail angenommen' : 'E-Mails angenommen';
  let message = 'Der Versand ist nicht vollständig bestätigt.';
  if (ok) message = single ? 'Die E-Mail wurde vom Versanddienst angenommen.' : 'Alle Nachrichten wurden vom Versanddienst angenommen.';
  const frame = openSendResultDialog({
    ok, title, message, current, note: sendResultNote(ok, reason),
    rows: labels.filter(([kind]) => summary.counts[kind] > 0).map(([kind, label]) => [label, summary.counts[kind]]),
  });
  const finish = button('Fertig', 'primary-button');
  frame.actions.append(finish);
  finish.addEventListener('click', () => frame.close());
  finish.focus();
  return frame.closed;
}

let openDialog = null;

/** The dialog's form and buttons: message fields, the review with its patient picker, progress and consent box; nothing wired. */
function buildSelectionDialogBody(frame, { isMail, one, channel, selection, sendLabel }) {
  const subject = el('input');
  Object.assign(subject, { type: 'text', maxLength: 160, required: true });
  const textArea = el('textarea');
  Object.assign(textArea, { rows: 7, maxLength: isMail ? 10000 : 3500, required: true });
  const unknownNotice = el('p', 'ui-notice patient-selection-unknown');
  unknownNotice.dataset.tone = 'warning';
  unknownNotice.hidden = true;
  const review = el('section', 'recall-mail-review patient-selection-review');
  const picker = el('select', 'patient-selection-patient');
  const pickerField = labelled('Empfänger & Vorschau', picker);
  pickerField.hidden = one;
  const summaryLine = el('p', 'patient-selection-summary');
  const recipient = el('p', 'recall-mail-to');
  const holder = el('div', 'recall-mail-preview');
  const itemNote = el('p', 'ui-supporting patient-selection-item-note');
  const { progress, progressLine, confirmBox, confirmLabel } = batchControls(one ? CONFIRM.single : CONFIRM[channel], 'recall-mail-confirm');
  review.append(one ? el('h3', '', 'Persönliche Vorschau') : el('p', 'recall-mail-count', `${quantityLabel(selection.length, 'Patient', 'Patienten')} ausgewählt.`),
    pickerField, summaryLine, recipient, holder, itemNote);
  frame.form.append(...(isMail ? [labelled('Betreff', subject)] : []), labelled('Nachricht', textArea), el('p', 'ui-supporting', TEXT.help),
    unknownNotice, review, progress, progressLine, confirmLabel);
  const mailPreview = createMessageMailPreview(holder);

  // Every button is there from the start, in its place: one that cannot
  // run now is disabled, never taken away, so nothing moves under the pointer.
  const closeButton = button('Schließen');
  const previewButton = button('Vorschau prüfen', 'ghost-button patient-selection-preview');
  const stopButton = button('Anhalten');
  stopButton.disabled = true;
  const sendButton = button(sendLabel, 'primary-button');
  sendButton.disabled = true;
  window.KELVOUI?.markAction?.(sendButton, isMail ? 'sendEmail' : 'sendSms', { variant: 'primary' });
  frame.actions.append(closeButton, previewButton, stopButton, sendButton);

  return { subject, textArea, unknownNotice, picker, summaryLine, recipient, holder, itemNote, progress, progressLine,
    confirmBox, confirmLabel, mailPreview, closeButton, previewButton, stopButton, sendButton };
}

/** The progress line of a preview or send run. */
function selectionProgressText({ phase, completed, total }, one, stopping) {
  let base;
  if (one) base = phase === 'prepare' ? 'Vorschau wird geprüft …' : 'E-Mail wird übermittelt …';
  else base = `${phase === 'prepare' ? 'Vorschau' : 'Versand'}: ${completed} von ${total} Patienten`;
  return `${base}${stopping ? ' · wird angehalten' : ''}`;
}

function appendLines(target, text) {
  String(text).split('\n').forEach((line, i) => {
    if (i > 0) target.append(document.createElement('br'));
    target.append(document.createTextNode(line));
  });
}

/**
 * Draws one patient's message of a preview: recipient, the e-mail in the
 * practice layout (or the plain text) and the notes on earlier attempts and
 * SMS parts.
 */
function drawSelectionItem({ recipient, holder, mailPreview, itemNote }, item, { isMail, presentation: p, bridge }) {
  recipient.textContent = `An: ${item.to}`;
  mailPreview.clear();
  holder.replaceChildren();
  if (isMail && p) {
    try {
      holder.append(mailPreview.render({
        subject: item.subject, text: item.bodyText, senderName: p.senderName, layout: p.layout, layoutValues: p.layoutValues,
      }));
    } catch (error) {
      holder.append(el('p', 'ui-notice', patientSelectionErrorText(error, bridge)));
    }
  } else {
    if (isMail) holder.append(el('strong', 'patient-selection-subject', item.subject));
    const body = el('p', 'patient-selection-text');
    appendLines(body, isMail && typeof item.bodyText === 'string' ? item.bodyText : item.text);
    holder.append(body);
  }
  const notes = [];
  if (!isNew(item)) notes.push(TEXT.earlier);
  if (!isMail) {
    const ceiling = readCeiling(item.maxReservationMicroEuro);
    notes.push(`${quantityLabel(item.parts, 'SMS-Teil', 'SMS-Teile')}${isNew(item) && ceiling !== null ? ` · maximal ${money(ceiling)} netto` : ''}`);
  }
  itemNote.textContent = notes.join(' ');
}

/**
 * The dialog's fixed choices from what the caller passed, or null when it
 * must not open: another one is open, or the owner, the result, the
 * patients or the channel are missing.
 */
function selectionDialogSetup(bridge, { resultId, items, channel, single, patientName, isCurrent }) {
  if (openDialog || typeof bridge?.actor?.groupId !== 'string' || !['sms', 'email'].includes(channel)
    || typeof resultId !== 'string' || resultId === '' || !Array.isArray(items) || items.length === 0
    || typeof isCurrent !== 'function' || isCurrent() !== true) return null;
  const isMail = channel === 'email';
  const one = single === true && isMail && items.length === 1;
  const selection = items.map((p) => ({ ...p }));
  const sendLabel = !isMail ? 'SMS senden' : one ? 'E-Mail senden' : 'E-Mails senden';
  let title = isMail ? 'E-Mail vorbereiten' : 'SMS vorbereiten';
  if (one && typeof patientName === 'string' && patientName.trim() !== '') title = `E-Mail an ${patientName.trim()}`;
  return { isMail, one, selection, sendLabel, title };
}

// The consent rule's mode and version once settled (null while it loads):
// a rule that moved under an open dialog closes it.
function settledConsentPolicy() {
  const snap = window.KELVOConsent?.snapshot?.();
  return snap && snap.busy !== true && snap.version !== null && snap.version !== undefined ? JSON.stringify([snap.mode, snap.version]) : null;
}

/**
 * Which controls may be used now, and dropping the preview. `invalidate`
 * drops it with a warning and raises `seq`, so a quote still running for
 * the old text is ignored when it answers.
 */
function selectionDialogControls(view, state, { frame, isMail, one, current, fresh }) {
  const { subject, textArea, unknownNotice, picker, summaryLine, recipient, holder, itemNote,
    confirmBox, confirmLabel, mailPreview, previewButton, stopButton, sendButton } = view;
  const unknown = () => (one ? unknownSelectionPlaceholders(subject.value, textArea.value) : []);

  function update() {
    const list = unknown();
    unknownNotice.hidden = list.length === 0;
    unknownNotice.textContent = list.length
      ? `Für diese E-Mail nicht verfügbare Platzhalter: ${list.join(', ')}. Bitte im Text ersetzen oder entfernen.` : '';
    previewButton.disabled = state.busy || state.sending || list.length > 0;
    const figures = state.preview ? quoteFigures(state.preview.batch) : null;
    const offered = Boolean(state.preview && state.preview.batch.sendEnabled && figures.fresh > 0);
    confirmLabel.hidden = !offered;
    stopButton.disabled = !state.busy && !state.sending;
    sendButton.disabled = !offered || state.busy || state.sending || consentCheckPending() || !current() || !fresh() || !confirmBox.checked;
  }

  function drop() {
    state.preview = null;
    picker.replaceChildren();
    summaryLine.textContent = '';
    recipient.textContent = '';
    itemNote.textContent = '';
    mailPreview.clear();
    holder.replaceChildren();
    confirmBox.checked = false;
    update();
  }

  function invalidate(text) {
    state.seq += 1;
    drop();
    frame.status(text, 'warning');
  }

  // A refused message marks its field: the blank subject or text, else the
  // text (placeholders); the status line says why.
  const fields = isMail ? [subject, textArea] : [textArea];
  function markInvalid() {
    const blank = fields.filter((field) => field.value.trim() === '');
    for (const field of blank.length > 0 ? blank : [textArea]) {
      field.setAttribute('aria-invalid', 'true');
      field.setAttribute('aria-describedby', frame.statusId);
    }
    (blank[0] ?? textArea).focus();
  }
  function clearMarks() {
    for (const field of fields) {
      field.removeAttribute('aria-invalid');
      field.removeAttribute('aria-describedby');
    }
  }

  return { unknown, update, drop, invalidate, markInvalid, clearMarks };
}

// An edit drops the preview; an edit during the send asks the send to stop
// after its current step.
function selectionEditHandler(frame, state, controls) {
  return function edited() {
    controls.clearMarks();
    if (state.sending) {
      state.stopRequested = true;
      frame.status(TEXT.editedSending, 'warning');
      return;
    }
    if (state.preview || state.busy) controls.invalidate(TEXT.edited);
    controls.update();
  };
}

// Owner, consent and expiry: on the tick, the consent event and a connection change.
function selectionGuard(frame, state, controls, { readBinding, fresh }) {
  return function guard() {
    if (frame.finished) return;
    if (!frame.ownerCurrent()) {
      window.KELVODialog?.cancelAll?.();
      frame.close(true);
      return;
    }
    const nowBinding = readBinding();
    if (nowBinding !== state.binding) {
      window.KELVODialog?.cancelAll?.();
      const nowPolicy = settledConsentPolicy();
      const policyMoved = nowPolicy !== null && state.policy !== null && nowPolicy !== state.policy;
      if (state.sending || policyMoved) {
        state.stopRequested = true;
        frame.close(true);
        return;
      }
      state.binding = nowBinding;
      if (nowPolicy !== null) state.policy = nowPolicy;
      controls.invalidate(consentCheckPending() ? TEXT.consentLoading : TEXT.consentRechecked);
      return;
    }
    if (!state.sending && !state.busy && state.preview && !fresh()) controls.invalidate(TEXT.expired);
    controls.update();
  };
}

/** The progress bar and line of a quote or send run. */
function selectionProgress({ progress, progressLine }, state, one) {
  const text = (p) => selectionProgressText(p, one, state.stopRequested);
  function show(p) {
    progress.hidden = false;
    progressLine.hidden = false;
    progress.max = Math.max(1, p.total);
    progress.value = p.completed;
    progressLine.textContent = text(p);
  }
  function hide() {
    progress.hidden = true;
    progressLine.hidden = true;
  }
  return { text, show, hide };
}

/** A new quote on screen: the patient picker, the first patient's message, the figures and what may happen next. */
function showSelectionQuote({ picker, summaryLine }, batch, { frame, isMail, one, showItem }) {
  picker.replaceChildren(...batch.items.map((item) => {
    const option = el('option', '', `Pat. #${item.number}`);
    option.value = item.id;
    return option;
  }));
  showItem(batch.items[0].id);
  const figures = quoteFigures(batch);
  if (!one) {
    const parts = [isMail ? quantityLabel(figures.fresh, 'neue E-Mail', 'neue E-Mails') : `${figures.fresh} neue SMS`];
    if (figures.earlier > 0) parts.push(`${figures.earlier} bereits bearbeitet`);
    if (!isMail) parts.push(`maximal ${money(figures.sum)} netto`);
    summaryLine.textContent = parts.join(' · ');
  }
  if (figures.fresh === 0) frame.status(TEXT.allDone, 'warning');
  else if (batch.sendEnabled) frame.status(TEXT.ready, 'ready');
  else frame.status(TEXT.disabled, 'warning');
}

/**
 * The quote on "Vorschau prüfen": the composer's text, the review of
 * missing consent, then the batch prepared step by step. The bridge is
 * read for its readiness, the consent review and the error texts. Answers
 * {runPreview, showItem}; showItem draws one patient's message of the
 * preview shown.
 */
function selectionPreviewFlow(bridge, { request, now, resultId, channel, isMail, one, selection },
  { frame, view, state, controls, progress, composer, current }) {
  function showItem(id) {
    const item = state.preview?.batch.items.find((i) => i.id === id);
    if (item) drawSelectionItem(view, item, { isMail, presentation: state.preview.batch.presentation, bridge });
  }

  async function runPreview() {
    if (state.busy || state.sending || !current() || controls.unknown().length > 0) return;
    const mine = (state.seq += 1);
    controls.drop();
    controls.clearMarks();
    state.busy = true;
    state.stopRequested = false;
    composer.setDisabled(true);
    controls.update();
    const live = () => mine === state.seq && current();
    progress.show({ phase: 'prepare', completed: 0, total: selection.length });
    frame.status(progress.text({ phase: 'prepare', completed: 0, total: selection.length }));
    try {
      await bridge.ready;
      if (!live()) return;
      const input = await composer.input();
      if (!live()) return;
      const missingConsentConfirmed = await reviewMissingConsent(bridge, selection, { current: live });
      if (!live()) return;
      const batch = await preparePatientSelectionBatch({
        request, resultId, items: selection, channel, subject: input.subject ?? undefined, text: input.text,
        templateId: input.templateId, templateVersion: input.templateVersion, missingConsentConfirmed,
        current: live, shouldStop: () => state.stopRequested, onProgress: progress.show, now,
      });
      if (!live()) return;
      state.preview = { batch };
      showSelectionQuote(view, batch, { frame, isMail, one, showItem });
    } catch (error) {
      if (!live()) return;
      controls.drop();
      frame.status(patientSelectionErrorText(error, bridge), 'error');
      if (errorText(error) === 'selection_input_invalid') controls.markInvalid();
    } finally {
      // One quote at a time: a dropped one still ends here.
      state.busy = false;
      progress.hide();
      if (!state.sending && !frame.finished) composer.setDisabled(false);
      controls.update();
    }
  }

  return { runPreview, showItem };
}

/** The question before a send: how many messages and, for SMS, the cost ceiling. */
function confirmSelectionSend(batch, { isMail, one, sendLabel }) {
  const figures = quoteFigures(batch);
  return confirmSend({
    title: `${sendLabel}?`,
    message: one ? 'Die persönliche E-Mail wird verbindlich versendet.' : `${figures.fresh} persönliche Nachrichten werden verbindlich versendet.`,
    rows: isMail ? [] : [{ label: 'Kostenobergrenze netto', value: money(figures.sum), total: true }],
    note: TEXT.note,
    confirmLabel: one ? sendLabel : 'Jetzt senden',
  });
}

/**
 * The send of the preview shown, once confirmed: fields locked, the batch
 * sent step by step, then the dialog closes and the result dialog opens.
 * `state.flow` settles when that one is closed; `state.outcome` tells the
 * caller whether the outcome stayed unclear.
 */
function selectionSendFlow({ request, now, resultId, channel, isMail, one, sendLabel, errorText },
  { frame, view, state, controls, progress, composer, current, fresh }) {
  const { subject, textArea, confirmBox, sendButton } = view;
  return async function send() {
    controls.update();
    if (sendButton.disabled) return;
    const chosen = state.preview;
    const confirmed = await confirmSelectionSend(chosen.batch, { isMail, one, sendLabel });
    if (!confirmed || state.preview !== chosen || !fresh() || !current() || state.busy || state.sending || !confirmBox.checked) return;
    state.sending = true;
    state.stopRequested = false;
    let release;
    state.flow = new Promise((resolve) => { release = resolve; });
    composer.setDisabled(true);
    subject.readOnly = true;
    textArea.readOnly = true;
    confirmBox.disabled = true;
    controls.update();
    progress.show({ phase: 'send', completed: 0, total: chosen.batch.items.length });
    frame.status(progress.text({ phase: 'send', completed: 0, total: chosen.batch.items.length }));
    let result = null;
    let reason = null;
    try {
      result = await sendPatientSelectionBatch({
        request, batch: chosen.batch, current: () => frame.ownerCurrent(), now,
        shouldStop: () => state.stopRequested, onProgress: progress.show,
      });
      reason = result.reason;
    } catch {
      // Whatever happened, the outcome is open: never sent again on its own.
      result = null;
      reason = 'selection_batch_unknown';
    }
    window.dispatchEvent(new CustomEvent('kelvo-history-changed'));
    const records = result?.items ?? [];
    state.outcome = { resultId, unclear: records.length === 0
      || recallSendSummary({ channel: 'sms', quoted: chosen.batch.items, results: records }).counts.unclear > 0 };
    const stillOurs = frame.ownerCurrent();
    state.sending = false;
    frame.close(true);
    try {
      if (stillOurs) {
        await showPatientSelectionResult({
          channel, single: one, quoted: chosen.batch.items, results: result?.items ?? [],
          reason: reason ? errorText(reason) : '', current: () => frame.ownerCurrent(),
        });
      }
    } finally {
      release();
    }
  };
}

/**
 * The dialog's listeners: the patient picker, the consent box and the
 * buttons. An edit of the fields reaches the dialog once a key, through the
 * template composer's change (its onChange), which listens to the same fields.
 */
function wireSelectionDialog(view, frame, state, { one, fresh, update, runPreview, showItem, send }) {
  const { picker, confirmBox, closeButton, previewButton, stopButton, sendButton } = view;
  picker.addEventListener('change', () => showItem(picker.value));
  confirmBox.addEventListener('change', update);
  closeButton.addEventListener('click', () => frame.close());
  previewButton.addEventListener('click', () => runPreview());
  frame.form.addEventListener('submit', () => { if (one && !fresh()) runPreview(); });
  stopButton.addEventListener('click', () => {
    state.stopRequested = true;
    frame.status(state.sending ? TEXT.stoppingSend : TEXT.stoppingQuote, 'warning');
  });
  sendButton.addEventListener('click', send);
}

/**
 * Opens the message dialog for a patient selection; the promise settles
 * once the dialog and its result dialog are closed. `deps` (optional):
 * `now`, and `request` (path, body) in place of the bridge's.
 */
export async function patientSelectionMessageDialog(bridge, {
  resultId, items, channel, initialText = '', initialSubject = '', single = false, patientName = '', isCurrent = () => true,
} = {}, deps = {}) {
  const { now = () => Date.now(), request = (path, body) => bridge.request(path, body) } = deps;
  const setup = selectionDialogSetup(bridge, { resultId, items, channel, single, patientName, isCurrent });
  if (!setup) return;
  const { isMail, one, selection, sendLabel, title } = setup;

  // What the parts share: whether a quote or a send runs, the preview shown
  // (`seq` voids a quote overtaken by an edit) and the consent it was read
  // under; `flow` and `outcome` are what the caller awaits and learns once
  // all is closed: whether a send ran and whether its outcome stayed unclear.
  const state = {
    busy: false, sending: false, stopRequested: false, preview: null, seq: 0,
    flow: Promise.resolve(), outcome: null, binding: consentBinding(bridge), policy: settledConsentPolicy(),
  };

  const frame = openRecallDialogFrame(bridge, { isCurrent }, {
    className: 'patient-selection-dialog', title,
    canClose: () => !state.busy && !state.sending,
    onTick: () => guard(),
    onClose: () => {
      window.removeEventListener('kelvo:consent-settings-changed', guard);
      if (typeof offConnection === 'function') offConnection();
      view.mailPreview.clear();
      composer.destroy();
      openDialog = null;
    },
  });
  openDialog = frame;
  const current = () => frame.ownerCurrent() && !frame.finished;
  const fresh = () => state.preview !== null && now() < state.preview.batch.expiresAt;

  const view = buildSelectionDialogBody(frame, { isMail, one, channel, selection, sendLabel });
  const controls = selectionDialogControls(view, state, { frame, isMail, one, current, fresh });
  const edited = selectionEditHandler(frame, state, controls);
  const composer = mountPatientSelectionTemplateComposer(frame.form, bridge, {
    channel, text: view.textArea, subject: isMail ? view.subject : null, single: one, initialText, initialSubject,
    onChange: edited, isCurrent: current,
  });
  const guard = selectionGuard(frame, state, controls, { readBinding: () => consentBinding(bridge), fresh });
  window.addEventListener('kelvo:consent-settings-changed', guard);
  const offConnection = bridge.onConnection?.(() => guard());

  const dialog = { frame, view, state, controls, progress: selectionProgress(view, state, one), composer, current, fresh };
  const { runPreview, showItem } = selectionPreviewFlow(bridge, { request, now, resultId, channel, isMail, one, selection }, dialog);
  const send = selectionSendFlow({
    request, now, resultId, channel, isMail, one, sendLabel, errorText: (error) => patientSelectionErrorText(error, bridge),
  }, dialog);
  wireSelectionDialog(view, frame, state, { one, fresh, update: controls.update, runPreview, showItem, send });

  frame.status(TEXT.start);
  controls.update();
  // Settles once the dialog and, after a send, its result dialog are closed.
  await frame.closed;
  await state.flow;
  return state.outcome;
}
