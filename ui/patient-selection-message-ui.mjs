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

  const closeButton = button('Schließen');
  const previewButton = button('Vorschau prüfen');
  const stopButton = button('Anhalten');
  stopButton.hidden = true;
  const sendButton = button(sendLabel, 'primary-button');
  sendButton.hidden = true;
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
 * Opens the message dialog for a patient selection; the promise settles
 * once the dialog and its result dialog are closed. `deps` (optional):
 * `now`, and `request` (path, body) in place of the bridge's.
 */
export async function patientSelectionMessageDialog(bridge, {
  resultId, items, channel, initialText = '', initialSubject = '', single = false, patientName = '', isCurrent = () => true,
} = {}, deps = {}) {
  const { now = () => Date.now(), request = (path, body) => bridge.request(path, body) } = deps;
  if (openDialog || typeof bridge?.actor?.groupId !== 'string' || !['sms', 'email'].includes(channel)
    || typeof resultId !== 'string' || resultId === '' || !Array.isArray(items) || items.length === 0
    || typeof isCurrent !== 'function' || isCurrent() !== true) return;
  const isMail = channel === 'email';
  const one = single === true && isMail && items.length === 1;
  const selection = items.map((p) => ({ ...p }));
  const sendLabel = !isMail ? 'SMS senden' : one ? 'E-Mail senden' : 'E-Mails senden';
  let title = isMail ? 'E-Mail vorbereiten' : 'SMS vorbereiten';
  if (one && typeof patientName === 'string' && patientName.trim() !== '') title = `E-Mail an ${patientName.trim()}`;

  let busy = false;
  let sending = false;
  let stopRequested = false;
  let preview = null;
  let seq = 0;
  let flow = Promise.resolve();
  // What the caller learns once all is closed: whether a send ran and
  // whether its outcome stayed unclear (to be checked in the history).
  let outcome = null;
  let binding = consentBinding(bridge);
  const settledPolicy = () => {
    const snap = window.KELVOConsent?.snapshot?.();
    return snap && snap.busy !== true && snap.version !== null && snap.version !== undefined ? JSON.stringify([snap.mode, snap.version]) : null;
  };
  let policy = settledPolicy();

  const frame = openRecallDialogFrame(bridge, { isCurrent }, {
    className: 'patient-selection-dialog', title,
    canClose: () => !busy && !sending,
    onTick: () => guard(),
    onClose: () => {
      window.removeEventListener('kelvo:consent-settings-changed', guard);
      if (typeof offConnection === 'function') offConnection();
      mailPreview.clear();
      composer.destroy();
      openDialog = null;
    },
  });
  openDialog = frame;
  const current = () => frame.ownerCurrent() && !frame.finished;

  const view = buildSelectionDialogBody(frame, { isMail, one, channel, selection, sendLabel });
  const { subject, textArea, unknownNotice, picker, summaryLine, recipient, holder, itemNote, progress, progressLine,
    confirmBox, confirmLabel, mailPreview, closeButton, previewButton, stopButton, sendButton } = view;

  const composer = mountPatientSelectionTemplateComposer(frame.form, bridge, {
    channel, text: textArea, subject: isMail ? subject : null, single: one, initialText, initialSubject,
    onChange: edited, isCurrent: current,
  });
  const fresh = () => preview !== null && now() < preview.batch.expiresAt;
  const unknown = () => (one ? unknownSelectionPlaceholders(subject.value, textArea.value) : []);

  function updateControls() {
    const list = unknown();
    unknownNotice.hidden = list.length === 0;
    unknownNotice.textContent = list.length
      ? `Für diese E-Mail nicht verfügbare Platzhalter: ${list.join(', ')}. Bitte im Text ersetzen oder entfernen.` : '';
    previewButton.disabled = busy || sending || list.length > 0;
    const figures = preview ? quoteFigures(preview.batch) : null;
    const offered = Boolean(preview && preview.batch.sendEnabled && figures.fresh > 0);
    confirmLabel.hidden = !offered;
    sendButton.hidden = !offered;
    sendButton.disabled = !offered || busy || sending || consentCheckPending() || !current() || !fresh() || !confirmBox.checked;
  }

  function dropPreview() {
    preview = null;
    picker.replaceChildren();
    summaryLine.textContent = '';
    recipient.textContent = '';
    itemNote.textContent = '';
    mailPreview.clear();
    holder.replaceChildren();
    confirmBox.checked = false;
    updateControls();
  }

  function edited() {
    if (sending) {
      stopRequested = true;
      frame.status(TEXT.editedSending, 'warning');
      return;
    }
    if (preview || busy) {
      seq += 1;
      dropPreview();
      frame.status(TEXT.edited, 'warning');
    }
    updateControls();
  }

  // Owner, consent and expiry: on the tick, the consent event and a connection change.
  function guard() {
    if (frame.finished) return;
    if (!frame.ownerCurrent()) {
      window.KELVODialog?.cancelAll?.();
      frame.close(true);
      return;
    }
    const nowBinding = consentBinding(bridge);
    if (nowBinding !== binding) {
      window.KELVODialog?.cancelAll?.();
      const nowPolicy = settledPolicy();
      const policyMoved = nowPolicy !== null && policy !== null && nowPolicy !== policy;
      if (sending || policyMoved) {
        stopRequested = true;
        frame.close(true);
        return;
      }
      binding = nowBinding;
      if (nowPolicy !== null) policy = nowPolicy;
      seq += 1;
      dropPreview();
      frame.status(consentCheckPending() ? TEXT.consentLoading : TEXT.consentRechecked, 'warning');
      return;
    }
    if (!sending && !busy && preview && !fresh()) {
      seq += 1;
      dropPreview();
      frame.status(TEXT.expired, 'warning');
    }
    updateControls();
  }
  window.addEventListener('kelvo:consent-settings-changed', guard);
  const offConnection = bridge.onConnection?.(() => guard());

  const progressText = (p) => selectionProgressText(p, one, stopRequested);
  function showProgress(p) {
    progress.hidden = false;
    progressLine.hidden = false;
    progress.max = Math.max(1, p.total);
    progress.value = p.completed;
    progressLine.textContent = progressText(p);
  }
  function hideProgress() {
    progress.hidden = true;
    progressLine.hidden = true;
  }

  function showItem(id) {
    const item = preview?.batch.items.find((i) => i.id === id);
    if (item) drawSelectionItem(view, item, { isMail, presentation: preview.batch.presentation, bridge });
  }

  async function runPreview() {
    if (busy || sending || !current() || unknown().length > 0) return;
    const mine = (seq += 1);
    dropPreview();
    busy = true;
    stopRequested = false;
    composer.setDisabled(true);
    stopButton.hidden = false;
    updateControls();
    const live = () => mine === seq && current();
    showProgress({ phase: 'prepare', completed: 0, total: selection.length });
    frame.status(progressText({ phase: 'prepare', completed: 0, total: selection.length }));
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
        current: live, shouldStop: () => stopRequested, onProgress: showProgress, now,
      });
      if (!live()) return;
      preview = { batch };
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
    } catch (error) {
      if (!live()) return;
      dropPreview();
      frame.status(patientSelectionErrorText(error, bridge), 'error');
    } finally {
      // One quote at a time: a dropped one still ends here.
      busy = false;
      stopButton.hidden = true;
      hideProgress();
      if (!sending && !frame.finished) composer.setDisabled(false);
      updateControls();
    }
  }

  async function send() {
    updateControls();
    if (sendButton.disabled || sendButton.hidden) return;
    const chosen = preview;
    const figures = quoteFigures(chosen.batch);
    const confirmed = await confirmSend({
      title: `${sendLabel}?`,
      message: one ? 'Die persönliche E-Mail wird verbindlich versendet.' : `${figures.fresh} persönliche Nachrichten werden verbindlich versendet.`,
      rows: isMail ? [] : [{ label: 'Kostenobergrenze netto', value: money(figures.sum), total: true }],
      note: TEXT.note,
      confirmLabel: one ? sendLabel : 'Jetzt senden',
    });
    if (!confirmed || preview !== chosen || !fresh() || !current() || busy || sending || !confirmBox.checked) return;
    sending = true;
    stopRequested = false;
    let release;
    flow = new Promise((resolve) => { release = resolve; });
    composer.setDisabled(true);
    subject.readOnly = true;
    textArea.readOnly = true;
    confirmBox.disabled = true;
    stopButton.hidden = false;
    updateControls();
    showProgress({ phase: 'send', completed: 0, total: chosen.batch.items.length });
    frame.status(progressText({ phase: 'send', completed: 0, total: chosen.batch.items.length }));
    let result = null;
    let reason = null;
    try {
      result = await sendPatientSelectionBatch({
        request, batch: chosen.batch, current: () => frame.ownerCurrent(), now,
        shouldStop: () => stopRequested, onProgress: showProgress,
      });
      reason = result.reason;
    } catch {
      // Whatever happened, the outcome is open: never sent again on its own.
      result = null;
      reason = 'selection_batch_unknown';
    }
    window.dispatchEvent(new CustomEvent('kelvo-history-changed'));
    const records = result?.items ?? [];
    outcome = { resultId, unclear: records.length === 0
      || recallSendSummary({ channel: 'sms', quoted: chosen.batch.items, results: records }).counts.unclear > 0 };
    const stillOurs = frame.ownerCurrent();
    sending = false;
    frame.close(true);
    try {
      if (stillOurs) {
        await showPatientSelectionResult({
          channel, single: one, quoted: chosen.batch.items, results: result?.items ?? [],
          reason: reason ? patientSelectionErrorText(reason, bridge) : '', current: () => frame.ownerCurrent(),
        });
      }
    } finally {
      release();
    }
  }

  for (const field of isMail ? [subject, textArea] : [textArea]) field.addEventListener('input', edited);
  picker.addEventListener('change', () => showItem(picker.value));
  confirmBox.addEventListener('change', updateControls);
  closeButton.addEventListener('click', () => frame.close());
  previewButton.addEventListener('click', () => runPreview());
  frame.form.addEventListener('submit', () => { if (one && !fresh()) runPreview(); });
  stopButton.addEventListener('click', () => {
    stopRequested = true;
    frame.status(sending ? TEXT.stoppingSend : TEXT.stoppingQuote, 'warning');
  });
  sendButton.addEventListener('click', send);

  frame.status(TEXT.start);
  updateControls();
  // Settles once the dialog and, after a send, its result dialog are closed.
  await frame.closed;
  await flow;
  return outcome;
}
