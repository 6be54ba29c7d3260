/*
 * The recall e-mail dialog: one personal e-mail per selected recall in the
 * practice's mail layout, prepared in steps of 10, confirmed explicitly and
 * sent step by step (recall-mail-batch.mjs). The preview shows each mail in
 * the sandboxed frame of message-mail-preview.mjs. A preview is fresh for
 * 300 s; edits drop it and a new one follows 350 ms after the last change.
 */
import {
  consentBinding, consentCheckPending, consentError, consentMode, consentState, errorText,
} from './consent-ui.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { RECALL_TEMPLATE_DEFAULTS } from './recall-template-core.mjs';
import { mountRecallTemplateComposer, recallTemplateError } from './recall-templates-ui.mjs';
import { toDisplay } from './message-placeholders.mjs';
import { prepareRecallMailBatch, sendRecallMailBatch } from './recall-mail-batch.mjs';
import { createMessageMailPreview } from './message-mail-preview.mjs';
import {
  batchControls, confirmSend, el, labelled, openRecallDialogFrame, patientOption, recallDialogActions, recallPreviewInput,
  quoteProgress, requoteTimer, runRecallSend, showRecallSendFeedback,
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
function drawMailItem({ recipient, holder, mailPreview }, item, presentation, bridge) {
  const p = presentation;
  recipient.textContent = `An: ${item.to}`;
  try {
    holder.replaceChildren(mailPreview.render({
      subject: item.subject, text: typeof item.bodyText === 'string' && item.bodyText !== '' ? item.bodyText : item.text,
      senderName: p.senderName || 'Ihre Praxis', layout: p.layout, layoutValues: p.layoutValues,
    }));
  } catch (error) {
    holder.replaceChildren(el('p', 'ui-notice', recallMailErrorText(error, bridge)));
  }
}

/** Whether a preview holds exactly one complete e-mail for each selected recall, of its patient. */
function mailPreviewFits(batch, selected, byRecall) {
  return batch.items.length === selected.length && batch.items.every((i) => byRecall.get(i.recallId)?.patientId === i.patientId
    && [i.to, i.subject, i.text].every((v) => typeof v === 'string' && v !== ''))
    && new Set(batch.items.map((i) => i.recallId)).size === selected.length;
}

/** Opens the recall e-mail dialog; settles when it and its result dialogs are closed. */
export async function recallMailDialog(bridge, recalls, { isCurrent = () => true } = {}, deps = {}) {
  const { now = () => Date.now(), feedback = showRecallSendFeedback } = deps;
  if (openMail || bridge?.native !== true || typeof bridge?.actor?.groupId !== 'string' || isCurrent() !== true
    || recallMailSelectionReason(recalls) !== '') return;
  const selected = recalls.slice();
  const byRecall = new Map(selected.map((r) => [r.id, r]));
  let binding = consentBinding(bridge);
  let busy = false;
  let sending = false;
  let stopRequested = false;
  let preview = null;
  let seq = 0;
  let flow = Promise.resolve();
  let waiting = false;

  const frame = openRecallDialogFrame(bridge, { isCurrent }, {
    className: 'recall-mail-dialog', title: 'Recall-Mail vorbereiten',
    canClose: () => !busy && !sending,
    onTick: tick,
    onClose: () => { requote.cancel(); mailPreview.clear(); composer.destroy(); openMail = null; },
  });
  openMail = frame;
  const requote = requoteTimer(frame, () => runPreview(false));
  const current = () => frame.ownerCurrent() && !frame.finished;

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
    el('p', 'recall-mail-count', `${quantityLabel(selected.length, 'Patient', 'Patienten')} · eine E-Mail pro Patient`),
    labelled('Patient', picker), recipient, holder);
  frame.form.append(labelled('Betreff', subject), labelled('Nachricht', textArea), el('p', 'ui-supporting', TEXT.help), review,
    progress, progressLine, confirmLabel, el('p', 'ui-supporting recall-note', TEXT.note));
  const mailPreview = createMessageMailPreview(holder);

  const { consentButton, stopButton, sendButton } = recallDialogActions(frame, {
    sendText: 'E-Mails senden', action: 'sendEmail', stoppingText: TEXT.stopping, onStop: () => { stopRequested = true; },
  });

  const composer = mountRecallTemplateComposer(frame.form, bridge, { channel: 'email', items: selected, text: textArea, subject, onChange: edited });
  const fresh = () => preview !== null && now() < preview.batch.expiresAt;

  function dropPreview() {
    preview = null;
    picker.replaceChildren();
    recipient.textContent = '';
    mailPreview.clear();
    confirmLabel.hidden = true;
    confirmBox.checked = false;
    sendButton.disabled = true;
  }
  function edited() {
    if (sending) return;
    seq += 1;
    dropPreview();
    requote.schedule(TEXT.refreshing);
  }
  function gate() {
    const pending = consentCheckPending();
    consentButton.disabled = pending || busy || sending;
    if (pending) sendButton.disabled = true;
    return pending;
  }

  function tick() {
    gate();
    if (binding !== consentBinding(bridge)) {
      binding = consentBinding(bridge);
      window.KELVODialog?.cancelAll?.();
      if (sending) {
        stopRequested = true;
        frame.status(TEXT.consentSending, 'warning');
        return;
      }
      seq += 1;
      dropPreview();
      if (consentCheckPending()) {
        waiting = true;
        frame.status(TEXT.consentLoading, 'warning');
      } else requote.schedule(TEXT.consentChanged);
      return;
    }
    if (!sending && !busy && preview && !fresh()) {
      seq += 1;
      dropPreview();
      requote.schedule(TEXT.refreshing);
    } else if (waiting && !consentCheckPending()) {
      waiting = false;
      requote.schedule(null);
    }
  }

  function showItem(recallId) {
    const item = preview?.batch.items.find((i) => i.recallId === recallId);
    if (item) drawMailItem({ recipient, holder, mailPreview }, item, preview.batch.presentation, bridge);
  }

  async function runPreview(explicit) {
    if (busy || sending || !current()) return;
    // No preview while the consent settings are still loading; the tick starts it after.
    if (gate()) { waiting = true; return; }
    const missing = selected.some((r) => consentState(r.consent) === 'missing');
    if (!explicit && consentMode() === 'ask_missing' && missing) {
      frame.status(TEXT.askConsent, 'warning');
      return;
    }
    const mine = (seq += 1);
    dropPreview();
    busy = true;
    composer.setDisabled(true);
    frame.status(TEXT.checking);
    const live = () => mine === seq && current();
    const quoting = quoteProgress({ progress, progressLine });
    try {
      const gathered = await recallPreviewInput({
        bridge, frame, composer, selected, live, emptyText: TEXT.empty,
        filled: (input) => input.text.trim() !== '' && (input.subject ?? '').trim() !== '',
      });
      if (!gathered) return;
      const { input, ...consentAndTemplate } = gathered;
      const batch = await prepareRecallMailBatch({
        request: (path, body) => bridge.request(path, body), items: selected, subject: input.subject, text: input.text,
        ...consentAndTemplate, current: live, now,
        onProgress: (p) => { if (live()) quoting.onProgress(p); },
      });
      if (!live()) return;
      if (!mailPreviewFits(batch, selected, byRecall)) throw new Error('invalid_preview');
      preview = { batch };
      picker.replaceChildren(...batch.items.map((item) => {
        const option = el('option', '', patientOption(byRecall.get(item.recallId), item));
        option.value = item.recallId;
        return option;
      }));
      showItem(batch.items[0].recallId);
      confirmLabel.hidden = !batch.sendEnabled;
      sendButton.textContent = 'E-Mails senden';
      if (batch.sendEnabled) frame.status(TEXT.ready, 'ready');
      else frame.status(batch.sendDisabledReason === 'provider_disabled' ? TEXT.providerDisabled : TEXT.disabled, 'warning');
    } catch (error) {
      if (!live()) return;
      dropPreview();
      frame.status(recallMailErrorText(error, bridge), 'error');
    } finally {
      if (!sending) quoting.done();
      busy = false;
      if (!sending && !frame.finished) composer.setDisabled(false);
      if (mine !== seq && !preview && !sending && !frame.finished) requote.schedule(null);
      gate();
    }
  }

  async function send() {
    if (busy || sending || !current() || !fresh() || !preview.batch.sendEnabled || !confirmBox.checked || gate()) return;
    const chosen = preview;
    const n = chosen.batch.items.length;
    const confirmed = await confirmSend({
      title: 'Recall-E-Mails senden?',
      message: `${n} ${n === 1 ? 'echte Patientenmail wird' : 'echte Patientenmails werden'} versendet. ${TEXT.note}`,
      confirmLabel: 'Jetzt senden',
    });
    if (!confirmed || preview !== chosen || !fresh() || !current() || busy || sending) return;
    sending = true;
    let release;
    flow = new Promise((resolve) => { release = resolve; });
    requote.cancel();
    try {
      await runRecallSend({
        frame, channel: 'email', items: chosen.batch.items, idKey: 'recallId', texts: TEXT, feedback,
        controls: { sendButton, confirmBox, stopButton, progress, progressLine }, editors: { composer, fields: [subject, textArea] },
        send: (hooks) => sendRecallMailBatch({ request: (path, body) => bridge.request(path, body), batch: chosen.batch, now, ...hooks }),
        errorText: (reason) => recallMailErrorText(reason, bridge),
        stopping: () => stopRequested,
        settled: () => { sending = false; },
      });
    } finally {
      release();
    }
  }

  picker.addEventListener('change', () => showItem(picker.value));
  subject.addEventListener('input', edited);
  confirmBox.addEventListener('change', () => { sendButton.disabled = !(preview?.batch.sendEnabled && confirmBox.checked) || sending || gate(); });
  consentButton.addEventListener('click', () => runPreview(true));
  sendButton.addEventListener('click', send);

  gate();
  requote.schedule(null);
  // Settles once the dialog and, after a send, its result dialogs are closed.
  await frame.closed;
  await flow;
}
