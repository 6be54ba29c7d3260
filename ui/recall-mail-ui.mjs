/*
 * The recall e-mail dialog: one personal e-mail per selected recall in the
 * practice's mail layout, prepared in steps of 10, confirmed explicitly and
 * sent step by step (recall-mail-batch.mjs). The preview shows each mail in
 * the sandboxed frame of message-mail-preview.mjs. A preview is fresh for
 * 300 s; edits drop it and a new one follows 350 ms after the last change.
 */
import {
  consentBinding, consentCheckPending, consentError, consentMode, errorText,
} from './consent-ui.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { RECALL_TEMPLATE_DEFAULTS } from './recall-template-core.mjs';
import { mountRecallTemplateComposer, recallTemplateError } from './recall-templates-ui.mjs';
import { toDisplay } from './message-placeholders.mjs';
import { prepareRecallMailBatch, sendRecallMailBatch } from './recall-mail-batch.mjs';
import { createMessageMailPreview } from './message-mail-preview.mjs';
import {
  batchControls, el, labelled, openRecallDialogFrame, patientOption, quoteRecallPreview, recallDialogActions, requoteTimer,
  sendRecallPreview, showRecallSendFeedback,
} from './recall-send-feedback.mjs';
import { consentAllows, recallComplete, recallStatusSuitable, twoOfOnePatient } from './recall-sms-ui.mjs';

/** Why e-mails cannot be prepared for these recalls; "" when they can. */
export function recallMailSelectionReason(selected, mode = consentMode()) {
  const list = Array.isArray(selected) ? selected : [];
  if (list.length === 0) return 'Für E-Mail bitte Recalls auswählen oder „Alle E-Mail-geeigneten“ nutzen.';
  if (!list.every(recallComplete)) return 'Die Auswahl ist nicht vollständig. Bitte die Recall-Liste neu laden.';
  if (twoOfOnePatient(list)) return 'Mehrere Recalls desselben Patienten ausgewählt. Bitte genau einen Recall pro Patient wählen.';
  if (!list.every((r) => consentAllows(r.consent, mode))) {
    return 'E-Mail gesperrt: Benachrichtigungsfreigabe fehlt oder ist gesperrt. Auswahl und Einwilligungseinstellung prüfen.';
  }
  if (list.some((r) => r.emailPresent !== true)) {
    return 'Für mindestens einen ausgewählten Recall fehlt eine eindeutige gültige E-Mail-Adresse. „Alle E-Mail-geeigneten“ wählt die passenden Recalls.';
  }
  if (list.some((r) => r.hasAppointment === true)) return 'E-Mail gesperrt: Mindestens ein Recall hat bereits einen Termin.';
  if (!list.every((r) => recallStatusSuitable(r.status))) {
    return 'E-Mail gesperrt: Nur Recalls ohne Status oder mit „Noch nicht fällig“, „Fällig“ oder „Überschritten“ auswählen.';
  }
  return '';
}

/** German text of a recall e-mail error. */
export function recallMailErrorText(error, bridge) {
  const text = errorText(error);
  if (text.includes('recall_template')) return recallTemplateError(error, bridge);
  const consent = consentError(error);
  if (consent) return consent;
  if (text.includes('expired')) return 'Die Vorschau ist abgelaufen. Bitte erneut prüfen.';
  if (text.includes('stopped')) return 'Versand angehalten. Übrige Empfänger wurden nicht angeschrieben.';
  if (text.includes('unknown')) return 'Versandausgang unklar. Im Versandverlauf prüfen; nicht erneut senden.';
  if (text.includes('partial')) return 'Nach einem Teilergebnis angehalten. Ergebnisse im Versandverlauf prüfen.';
  if (text.includes('changed') || text.includes('context')) return 'Auswahl, Nachricht oder Freigabe geändert. Der weitere Versand wurde angehalten.';
  return 'Vorschau oder Versand nicht bestätigt. Auswahl, Verbindung und E-Mail-Freigabe prüfen.';
}

const TEXT = Object.freeze({
  help: 'Platzhalter werden mit den persönlichen Recall-Daten ersetzt. Keine Diagnosen oder sensiblen Befunde per E-Mail senden.',
  confirm: ' Die Empfängerauswahl stimmt. Die erforderliche E-Mail-Einwilligung liegt für alle ausgewählten Patienten vor.',
  note: 'Angenommene E-Mails setzen den Zanto-Recall auf „Erinnert“, wenn die Zanto-API die Änderung bestätigt. Der lokale Velquaris-Erinnerungsstatus bleibt unabhängig. Annahme ist kein Zustellnachweis.',
  askConsent: 'Für diese Auswahl fehlt eine hinterlegte Zustimmung. Einwilligung ausdrücklich prüfen.',
  checking: 'Empfänger, Einwilligung und aktuellen Zanto-Stand prüfen …',
  refreshing: 'Vorschau wird aktualisiert …',
  empty: 'Betreff und Nachricht ausfüllen.',
  ready: 'Vorschau bereit. Empfänger und Nachrichten prüfen und Einwilligung bestätigen.',
  providerDisabled: 'Der zentrale Patientenversand ist noch nicht freigeschaltet. Absender und Betriebsfreigabe prüfen.',
  disabled: 'Der Patientenversand ist nicht freigegeben. Einstellungen → E-Mail prüfen.',
  consentSending: 'Einwilligungseinstellung geändert. Versandausgang im Verlauf prüfen. Nicht erneut senden.',
  consentLoading: 'Einwilligungseinstellung wird geprüft. Entwurf bleibt erhalten.',
  consentChanged: 'Einwilligungseinstellung neu geprüft. Vorschau wird aktualisiert …',
  sending: 'E-Mail-Versand läuft. Bitte warten und nicht erneut auslösen …',
  stopping: 'Anhalten vorgemerkt. Der aktuelle Abschnitt wird noch abgeschlossen; danach startet kein weiterer.',
  unclear: 'Versandausgang unklar. Im Versandverlauf prüfen und nicht erneut senden.',
});

let openMail = null;

/**
 * Draws one patient's e-mail of a preview: its recipient and the message in
 * the practice layout, or the reason it cannot be shown.
 */
function drawMailItem({ recipient, holder, mailPreview }, item, presentation, mailError) {
  const p = presentation;
  recipient.textContent = `An: ${item.to}`;
  try {
    holder.replaceChildren(mailPreview.render({
      subject: item.subject, text: typeof item.bodyText === 'string' && item.bodyText !== '' ? item.bodyText : item.text,
      senderName: p.senderName || 'Ihre Praxis', layout: p.layout, layoutValues: p.layoutValues,
    }));
  } catch (error) {
    holder.replaceChildren(el('p', 'ui-notice', mailError(error)));
  }
}

/** Whether a preview holds exactly one complete e-mail for each selected recall, of its patient. */
function mailPreviewFits(batch, selected, byRecall) {
  return batch.items.length === selected.length && batch.items.every((i) => byRecall.get(i.recallId)?.patientId === i.patientId
    && [i.to, i.subject, i.text].every((v) => typeof v === 'string' && v !== ''))
    && new Set(batch.items.map((i) => i.recallId)).size === selected.length;
}

/**
 * The subject and message fields, the personal review (patient picker,
 * recipient, the mail in the practice layout) and the batch controls,
 * appended to the form.
 */
function buildMailDialogBody(form, patients) {
  const subject = el('input');
  Object.assign(subject, { type: 'text', maxLength: 160, required: true });
  subject.value = toDisplay(RECALL_TEMPLATE_DEFAULTS.email.subject, 'recalls').text;
  const textArea = el('textarea');
  Object.assign(textArea, { rows: 7, maxLength: 10000, required: true });
  textArea.value = toDisplay(RECALL_TEMPLATE_DEFAULTS.email.text, 'recalls').text;
  const review = el('section', 'recall-mail-review');
  const picker = el('select', 'recall-mail-patient');
  const recipient = el('p', 'recall-mail-to');
  const holder = el('div', 'recall-mail-preview');
  const { progress, progressLine, confirmBox, confirmLabel } = batchControls(TEXT.confirm, 'recall-mail-confirm');
  review.append(el('h3', '', 'Persönliche Vorschau'),
    el('p', 'recall-mail-count', `${quantityLabel(patients, 'Patient', 'Patienten')} · eine E-Mail pro Patient`),
    labelled('Patient', picker), recipient, holder);
  form.append(labelled('Betreff', subject), labelled('Nachricht', textArea), el('p', 'ui-supporting', TEXT.help), review,
    progress, progressLine, confirmLabel, el('p', 'ui-supporting recall-note', TEXT.note));
  const mailPreview = createMessageMailPreview(holder);
  return { subject, textArea, picker, recipient, holder, mailPreview, progress, progressLine, confirmBox, confirmLabel };
}

/** Forgets the shown preview: its patients, the shown mail and the confirmation go, and the send button closes. */
function dropMailPreview(state, view) {
  state.preview = null;
  view.picker.replaceChildren();
  view.recipient.textContent = '';
  view.mailPreview.clear();
  view.confirmLabel.hidden = true;
  view.confirmBox.checked = false;
  view.sendButton.disabled = true;
}

// Any change of what a preview stands for overtakes a running quote and drops the preview.
function overtakeMailPreview(state, view) {
  state.seq += 1;
  dropMailPreview(state, view);
}

/**
 * The consent check closes the consent and send buttons while the consent
 * settings still load; answers whether they do.
 */
function gateMailDialog(state, { consentButton, sendButton }) {
  const pending = consentCheckPending();
  consentButton.disabled = pending || state.busy || state.sending;
  if (pending) sendButton.disabled = true;
  return pending;
}

/**
 * The dialog's tick: a new consent rule stops a send or quotes again once
 * the settings are in, and an expired preview is quoted again.
 */
function watchMailDialog(state, view, { bridge, frame, requote, fresh }) {
  gateMailDialog(state, view);
  if (state.binding !== consentBinding(bridge)) {
    state.binding = consentBinding(bridge);
    window.KELVODialog?.cancelAll?.();
    if (state.sending) {
      state.stopRequested = true;
      frame.status(TEXT.consentSending, 'warning');
      return;
    }
    overtakeMailPreview(state, view);
    if (consentCheckPending()) {
      state.waiting = true;
      frame.status(TEXT.consentLoading, 'warning');
    } else requote.schedule(TEXT.consentChanged);
    return;
  }
  if (!state.sending && !state.busy && state.preview && !fresh()) {
    overtakeMailPreview(state, view);
    requote.schedule(TEXT.refreshing);
  } else if (state.waiting && !consentCheckPending()) {
    state.waiting = false;
    requote.schedule(null);
  }
}

/** Shows the preview's mail to one recall's patient. */
function showMailItem(preview, view, recallId, mailError) {
  const item = preview?.batch.items.find((i) => i.recallId === recallId);
  if (item) drawMailItem(view, item, preview.batch.presentation, mailError);
}

/** Shows a fitting preview: the patients to pick from, the first mail and whether it may be sent. */
function showMailPreview(preview, view, { frame, byRecall, mailError }) {
  const { batch } = preview;
  view.picker.replaceChildren(...batch.items.map((item) => {
    const option = el('option', '', patientOption(byRecall.get(item.recallId), item));
    option.value = item.recallId;
    return option;
  }));
  showMailItem(preview, view, batch.items[0].recallId, mailError);
  view.confirmLabel.hidden = !batch.sendEnabled;
  view.sendButton.textContent = 'E-Mails senden';
  if (batch.sendEnabled) frame.status(TEXT.ready, 'ready');
  else frame.status(batch.sendDisabledReason === 'provider_disabled' ? TEXT.providerDisabled : TEXT.disabled, 'warning');
}

/**
 * What the e-mail dialog's preview and send flow does its own way: no run
 * while the consent settings still load (the tick starts it after), the
 * subject, and the mails' fit to the selection.
 */
function mailChannel(state, view, dialog) {
  return {
    name: 'email', idKey: 'recallId', texts: TEXT, fields: [view.subject, view.textArea], errorText: dialog.mailError,
    filled: (input) => input.text.trim() !== '' && (input.subject ?? '').trim() !== '',
    held() {
      if (!gateMailDialog(state, view)) return false;
      state.waiting = true;
      return true;
    },
    drop: () => dropMailPreview(state, view),
    prepare: (input, common) => prepareRecallMailBatch({ ...common, subject: input.subject, text: input.text }),
    show(batch) {
      if (!mailPreviewFits(batch, dialog.selected, dialog.byRecall)) throw new Error('invalid_preview');
      state.preview = { batch };
      showMailPreview(state.preview, view, dialog);
    },
    after: () => gateMailDialog(state, view),
    ready: () => state.preview.batch.sendEnabled && !gateMailDialog(state, view),
    question: ({ batch }) => {
      const n = batch.items.length;
      return {
        title: 'Recall-E-Mails senden?',
        message: `${n} ${n === 1 ? 'echte Patientenmail wird' : 'echte Patientenmails werden'} versendet. ${TEXT.note}`,
        confirmLabel: 'Jetzt senden',
      };
    },
    send: sendRecallMailBatch,
  };
}

/** Opens the recall e-mail dialog; settles when it and its result dialogs are closed. */
export async function recallMailDialog(bridge, recalls, { isCurrent = () => true } = {}, deps = {}) {
  const { now = () => Date.now(), feedback = showRecallSendFeedback } = deps;
  if (openMail || bridge?.native !== true || typeof bridge?.actor?.groupId !== 'string' || isCurrent() !== true
    || recallMailSelectionReason(recalls) !== '') return;
  const selected = recalls.slice();
  // What the parts share: the consent rule the dialog prepares under, whether
  // a preview or a send runs, the shown preview {batch}, the number of the
  // latest preview run, whether a preview waits for the consent settings,
  // and the running send.
  const state = {
    binding: consentBinding(bridge), busy: false, sending: false, stopRequested: false, preview: null, seq: 0,
    flow: Promise.resolve(), waiting: false,
  };

  const frame = openRecallDialogFrame(bridge, { isCurrent }, {
    className: 'recall-mail-dialog', title: 'Recall-Mail vorbereiten',
    canClose: () => !state.busy && !state.sending,
    onTick: () => watchMailDialog(state, view, { bridge, frame, requote, fresh }),
    onClose: () => { requote.cancel(); view.mailPreview.clear(); composer.destroy(); openMail = null; },
  });
  openMail = frame;
  const requote = requoteTimer(frame, () => quoteRecallPreview(state, view, dialog, false));
  const current = () => frame.ownerCurrent() && !frame.finished;
  const fresh = () => state.preview !== null && now() < state.preview.batch.expiresAt;

  const view = {
    ...buildMailDialogBody(frame.form, selected.length),
    ...recallDialogActions(frame, {
      sendText: 'E-Mails senden', action: 'sendEmail', stoppingText: TEXT.stopping, onStop: () => { state.stopRequested = true; },
    }),
  };
  const edited = () => {
    if (state.sending) return;
    overtakeMailPreview(state, view);
    requote.schedule(TEXT.refreshing);
  };
  const composer = mountRecallTemplateComposer(frame.form, bridge, {
    channel: 'email', items: selected, text: view.textArea, subject: view.subject, onChange: edited,
  });
  const dialog = {
    bridge, frame, composer, selected, now, current, fresh, requote, feedback,
    byRecall: new Map(selected.map((r) => [r.id, r])),
    mailError: (error) => recallMailErrorText(error, bridge),
  };
  dialog.channel = mailChannel(state, view, dialog);

  const { picker, subject, confirmBox, consentButton, sendButton } = view;
  picker.addEventListener('change', () => showMailItem(state.preview, view, picker.value, dialog.mailError));
  subject.addEventListener('input', edited);
  confirmBox.addEventListener('change', () => {
    sendButton.disabled = !(state.preview?.batch.sendEnabled && confirmBox.checked) || state.sending || gateMailDialog(state, view);
  });
  consentButton.addEventListener('click', () => quoteRecallPreview(state, view, dialog, true));
  sendButton.addEventListener('click', () => sendRecallPreview(state, view, dialog));

  gateMailDialog(state, view);
  requote.schedule(null);
  // Settles once the dialog and, after a send, its result dialogs are closed.
  await frame.closed;
  await state.flow;
}
