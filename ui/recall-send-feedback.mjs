/*
 * The frame of the recall send dialogs (SMS and e-mail) and their result
 * dialogs: how a batch ended, counted per state, and the result per patient.
 * Results are matched to the quoted items by message id (SMS) or recall id
 * (e-mail); a quoted item without a result counts as unclear, never as sent.
 * Every dialog here closes by itself within 250 ms once its context moved.
 * Also the list table that the recall and patient lists show their rows in.
 */
import { consentMode, consentState, reviewMissingConsent } from './consent-ui.mjs';

export const TICK_MS = 250;
/** How long a dialog waits after the last edit before it quotes again. */
export const REQUOTE_MS = 350;

// ------------------------------------------------------------ dialog frame

let uid = 0;
// A class and a text over the page's element builder (icons.js), read at call time.
export const el = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });
export function button(text, className = 'ghost-button') {
  const node = el('button', className, text);
  node.type = 'button';
  return node;
}
export function labelled(label, control, className = 'ui-field') {
  const wrap = el('label', className);
  control.id ||= `recall-dialog-field-${(uid += 1)}`;
  wrap.append(el('span', '', label), control);
  return wrap;
}
const recipientName = (recall, item) => [recall?.firstName, recall?.lastName].filter((v) => typeof v === 'string' && v !== '').join(' ')
  || (typeof item?.to === 'string' ? item.to : '');
export const patientOption = (recall, item) => `Pat. #${item?.number ?? recall?.number ?? ''} · ${recipientName(recall, item)}`;

/**
 * The frame of a recall send dialog: a modal of its own (the confirmation
 * and consent questions open above it through KELVODialog), owned by the
 * opening's actor, identity, readiness and `isCurrent`. `options`:
 *   className, title, onTick(now), onClose, canClose() -> boolean
 * Answers {dialog, form, actions, status(text, tone), statusId, ownerCurrent, close, closed}.
 */
export function openRecallDialogFrame(bridge, { isCurrent = () => true }, { className, title, onTick = () => {}, canClose = () => true, onClose = () => {} }) {
  const owner = { actor: bridge.actor, identity: bridge.identity, ready: bridge.ready };
  let locked = false;
  const unsubscribe = bridge.onConnection?.((state) => { if (!state) locked = true; });
  const ownerCurrent = () => !locked && bridge.actor === owner.actor && bridge.identity === owner.identity
    && bridge.ready === owner.ready && isCurrent() === true;

  const dialog = el('dialog', `qz-dialog recall-dialog ${className}`);
  const heading = el('h2', '', title);
  heading.id = `recall-dialog-title-${(uid += 1)}`;
  dialog.setAttribute('aria-labelledby', heading.id);
  const header = el('div', 'qz-dialog-header');
  const mark = document.createElement('img');
  mark.src = './app-mark.svg';
  mark.alt = '';
  const titles = el('div');
  titles.append(el('span', 'qz-dialog-brand', 'Velquaris'), heading);
  const closeButton = button('', 'qz-dialog-close');
  closeButton.setAttribute('aria-label', 'Dialog schließen');
  closeButton.append(typeof window.heroicon === 'function' ? window.heroicon('action:close') : '×');
  header.append(mark, titles, closeButton);
  const form = el('form', 'qz-dialog-content recall-dialog-form');
  form.noValidate = true;
  const statusLine = el('p', 'recall-dialog-status');
  statusLine.id = `recall-dialog-status-${(uid += 1)}`;
  statusLine.setAttribute('role', 'status');
  const actions = el('div', 'qz-dialog-actions');
  dialog.append(header, form, statusLine, actions);

  let finished = false;
  let done;
  const closed = new Promise((resolve) => { done = resolve; });
  const tick = setInterval(() => {
    if (finished) return;
    if (!ownerCurrent()) {
      // A confirmation asked for the old owner must not stay answerable.
      window.KELVODialog?.cancelAll?.();
      close(true);
      return;
    }
    onTick(Date.now());
  }, TICK_MS);
  function close(force = false) {
    if (finished || (!force && !canClose())) return false;
    finished = true;
    clearInterval(tick);
    if (typeof unsubscribe === 'function') unsubscribe();
    onClose();
    if (dialog.open) dialog.close();
    dialog.remove();
    done();
    return true;
  }
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    close();
  });
  closeButton.addEventListener('click', () => close());
  form.addEventListener('submit', (event) => event.preventDefault());
  document.body.append(dialog);
  dialog.showModal();
  return {
    dialog, form, actions, ownerCurrent, close, closed,
    // A field the status speaks about names it (aria-describedby).
    statusId: statusLine.id,
    get finished() { return finished; },
    status(text, tone = 'info') {
      statusLine.textContent = text;
      statusLine.dataset.tone = tone;
    },
  };
}

/**
 * The progress bar, its line and the confirmation box of a batch dialog,
 * all hidden at first. `confirmClass` names the box's dialog.
 */
export function batchControls(confirmText, confirmClass) {
  const progress = el('progress', 'recall-sms-progress');
  progress.hidden = true;
  const progressLine = el('p', 'recall-sms-progress-text');
  progressLine.hidden = true;
  const confirmBox = el('input');
  confirmBox.type = 'checkbox';
  const confirmLabel = el('label', `ui-check ${confirmClass}`);
  confirmLabel.append(confirmBox, confirmText);
  confirmLabel.hidden = true;
  return { progress, progressLine, confirmBox, confirmLabel };
}

/**
 * The buttons of a recall send dialog: close, the explicit consent check,
 * stop (hidden until a send runs; `onStop` notes the request, the status
 * says `stoppingText`) and the send button, disabled until a preview is
 * confirmed. `action` marks the send button for the page's action styling.
 */
export function recallDialogActions(frame, { sendText, action, stoppingText, onStop }) {
  const closeButton = button('Schließen');
  const consentButton = button('Einwilligung prüfen');
  const stopButton = button('Nach aktuellem Abschnitt anhalten');
  stopButton.hidden = true;
  const sendButton = button(sendText, 'primary-button');
  sendButton.disabled = true;
  window.KELVOUI?.markAction?.(sendButton, action, { variant: 'primary' });
  frame.actions.append(closeButton, consentButton, stopButton, sendButton);
  closeButton.addEventListener('click', () => frame.close());
  stopButton.addEventListener('click', () => {
    onStop();
    frame.status(stoppingText, 'warning');
  });
  return { consentButton, stopButton, sendButton };
}

/**
 * The debounced re-quote of a dialog: `schedule(text)` runs `run` once,
 * REQUOTE_MS after its last call and never after the dialog closed, and
 * shows `text` (when given) meanwhile.
 */
export function requoteTimer(frame, run) {
  let timer = null;
  return {
    schedule(text) {
      clearTimeout(timer);
      timer = setTimeout(() => { if (!frame.finished) run(); }, REQUOTE_MS);
      if (text) frame.status(text);
    },
    cancel: () => clearTimeout(timer),
  };
}

/**
 * What a preview run sends, gathered once the bridge is ready: the composed
 * input, the explicit review of recipients without a stored consent, and the
 * stored template (none for a custom text). Null when the run was overtaken
 * (`live()` false) or `filled(input)` is false; the status then says
 * `emptyText`.
 */
export async function recallPreviewInput({ bridge, frame, composer, selected, live, filled, emptyText }) {
  await bridge.ready;
  if (!live()) return null;
  const input = await composer.input();
  if (!live()) return null;
  if (!filled(input)) {
    frame.status(emptyText, 'warning');
    return null;
  }
  const missingConsentConfirmed = await reviewMissingConsent(bridge, selected, { current: live });
  if (!live()) return null;
  const stored = input.templateId !== 'custom' && typeof input.templateId === 'string';
  return {
    input, missingConsentConfirmed,
    templateId: stored ? input.templateId : undefined, templateVersion: stored ? input.templateVersion : undefined,
  };
}

/** Asks before a send; a question that cannot be asked counts as "no". */
export async function confirmSend(question) {
  try {
    return (await window.KELVODialog.confirm(question)) === true;
  } catch {
    return false;
  }
}

/**
 * The progress bar and line while a quote runs (up to 1,000 recipients in
 * steps): `onProgress` for the engine's prepare, `done()` hides both again.
 */
export function quoteProgress({ progress, progressLine }) {
  return {
    onProgress(p) {
      progress.hidden = false;
      progressLine.hidden = false;
      progress.max = Math.max(1, p.total);
      progress.value = p.completed;
      progressLine.textContent = progressText(p, false);
    },
    done() {
      progress.hidden = true;
      progressLine.hidden = true;
      progressLine.textContent = '';
    },
  };
}

/**
 * One preview run of a recall dialog's selection, the same for SMS and
 * e-mail: gathers the input, prepares it in steps with the progress bar and
 * hands the batch to the channel's `show`, which throws when it does not fit
 * the selection. A run overtaken by an edit or a change (`state.seq` moved)
 * shows nothing; a failure drops the preview and says why. Under the rule
 * "ask_missing" a selection with a missing consent waits for the explicit
 * review (`explicit`). `dialog.channel` holds what differs: {texts (checking,
 * empty, askConsent), filled(input), prepare(input, common), show(batch),
 * drop(), errorText(error), and optionally held() (no run now), askConsent(),
 * failed(error), after()}.
 */
export async function quoteRecallPreview(state, view, dialog, explicit) {
  const { bridge, frame, composer, selected, now, current, requote, channel } = dialog;
  const { texts } = channel;
  if (state.busy || state.sending || !current() || channel.held?.()) return;
  const missing = selected.some((r) => consentState(r.consent) === 'missing');
  if (!explicit && consentMode() === 'ask_missing' && missing) {
    channel.askConsent?.();
    frame.status(texts.askConsent, 'warning');
    return;
  }
  const mine = (state.seq += 1);
  channel.drop();
  state.busy = true;
  composer.setDisabled(true);
  frame.status(texts.checking);
  const live = () => mine === state.seq && current();
  const quoting = quoteProgress(view);
  try {
    const gathered = await recallPreviewInput({
      bridge, frame, composer, selected, live, emptyText: texts.empty, filled: channel.filled,
    });
    if (!gathered) return;
    const { input, ...consentAndTemplate } = gathered;
    const batch = await channel.prepare(input, {
      request: (path, body) => bridge.request(path, body), items: selected, ...consentAndTemplate, current: live, now,
      onProgress: (p) => { if (live()) quoting.onProgress(p); },
    });
    if (!live()) return;
    channel.show(batch);
  } catch (error) {
    if (!live()) return;
    channel.drop();
    channel.failed?.(error);
    frame.status(channel.errorText(error), 'error');
  } finally {
    if (!state.sending) quoting.done();
    state.busy = false;
    if (!state.sending && !frame.finished) composer.setDisabled(false);
    // A run overtaken by an edit or a change leaves the next one to the timer.
    if (mine !== state.seq && !state.preview && !state.sending && !frame.finished) requote.schedule(null);
    channel.after?.();
  }
}

/**
 * The send of a recall dialog's shown preview once it is confirmed in a
 * question (the channel's `question(preview)`); the preview must still be the
 * same and fresh after the answer, and the channel's `ready()` must hold
 * before it. `state.flow` settles when the send and its result dialogs are
 * done. The channel also gives {name, idKey, fields, send(options), texts,
 * errorText}.
 */
export async function sendRecallPreview(state, view, dialog) {
  const { bridge, frame, composer, now, current, fresh, requote, feedback, channel } = dialog;
  if (state.busy || state.sending || !current() || !fresh() || !view.confirmBox.checked || !channel.ready()) return;
  const chosen = state.preview;
  const confirmed = await confirmSend(channel.question(chosen));
  if (!confirmed || state.preview !== chosen || !fresh() || !current() || state.busy || state.sending) return;
  state.sending = true;
  let release;
  state.flow = new Promise((resolve) => { release = resolve; });
  requote.cancel();
  const { sendButton, confirmBox, stopButton, progress, progressLine } = view;
  try {
    await runRecallSend({
      frame, channel: channel.name, items: chosen.batch.items, idKey: channel.idKey, texts: channel.texts, feedback,
      controls: { sendButton, confirmBox, stopButton, progress, progressLine }, editors: { composer, fields: channel.fields },
      send: (hooks) => channel.send({ request: (path, body) => bridge.request(path, body), batch: chosen.batch, now, ...hooks }),
      errorText: channel.errorText,
      stopping: () => state.stopRequested,
      settled: () => { state.sending = false; },
    });
  } finally {
    release();
  }
}

/** Progress texts of a send run. */
export function progressText({ phase, completed, total }, stopping) {
  const base = phase === 'prepare' ? `Vorschau wird geprüft · ${completed} von ${total} Empfängern`
    : `Versand läuft · ${completed} von ${total} Empfängern bearbeitet`;
  return `${base}${stopping ? ' · Anhalten vorgemerkt' : ''}. Bitte nicht erneut auslösen.`;
}

/**
 * The send of a quoted recall batch, the same for SMS and e-mail: locks the
 * editors (`composer` disabled, `fields` read-only), the send button and the
 * confirmation box, shows the stop button and runs the
 * steps (`send` gets {current, shouldStop, onProgress}) with the progress bar,
 * checks that the results answer the quoted items one by one in their order
 * (`idKey` names the id both carry), tells the page the history changed,
 * calls `settled`, closes the dialog and, while it is still the owner's,
 * shows the results. A failure or a mismatch reads as unclear; nothing here
 * sends again. Settles when the result dialogs are closed.
 */
export async function runRecallSend({
  frame, channel, items, idKey, send, errorText, texts, controls, editors, stopping, settled, feedback,
}) {
  const { sendButton, confirmBox, stopButton, progress, progressLine } = controls;
  editors.composer.setDisabled(true);
  for (const field of editors.fields) field.readOnly = true;
  sendButton.disabled = true;
  confirmBox.disabled = true;
  stopButton.hidden = false;
  progress.hidden = false;
  progressLine.hidden = false;
  frame.status(texts.sending);
  let result = null;
  let reason = '';
  try {
    result = await send({
      current: () => frame.ownerCurrent(),
      shouldStop: stopping,
      onProgress: (p) => {
        progress.max = Math.max(1, p.total);
        progress.value = p.completed;
        progressLine.textContent = progressText(p, stopping());
      },
    });
    const ids = items.map((i) => i[idKey]);
    if (!Array.isArray(result?.items) || result.items.length !== ids.length
      || result.items.some((r, i) => r?.[idKey] !== ids[i])) throw new Error('inconsistent');
    reason = result.reason ? errorText(result.reason) : '';
  } catch {
    reason = texts.unclear;
    frame.status(texts.unclear, 'error');
  }
  window.dispatchEvent(new CustomEvent('kelvo-history-changed'));
  const stillOurs = frame.ownerCurrent();
  settled();
  frame.close(true);
  if (stillOurs) await feedback({ channel, quoted: items, results: result?.items ?? [], current: () => frame.ownerCurrent(), reason });
}

// -------------------------------------------------------------- list table

/**
 * A compact list table and its empty state, both hidden until a list is
 * drawn. The table has a caption for screen readers and a header row of
 * `columns`; the column named `unlabelled` gets an empty cell that only
 * assistive technology names.
 * `show(fragment)` replaces the body with the fragment's rows and shows the
 * table, or the empty state when there are none; `clear()` hides both.
 */
export function compactListTable({ className = '', caption, columns, unlabelled = null, empty: emptyState }) {
  const region = el('div', 'ui-compact-region');
  const table = el('table', `ui-data-table ui-compact-table${className ? ` ${className}` : ''}`);
  table.append(el('caption', 'cockpit-sr-only', caption));
  const headRow = el('tr');
  for (const name of columns) {
    const th = el('th', '', name === unlabelled ? '' : name);
    th.scope = 'col';
    if (name === unlabelled) th.setAttribute('aria-label', name);
    headRow.append(th);
  }
  const thead = el('thead');
  thead.append(headRow);
  let tbody = el('tbody');
  table.append(thead, tbody);
  region.append(table);
  region.hidden = true;
  const empty = el('div', `panel empty-state ${emptyState.className}`);
  empty.append(el('h2', '', emptyState.title), el('p', '', emptyState.help));
  empty.hidden = true;

  function replaceBody(fragment) {
    const fresh = el('tbody');
    if (fragment) fresh.append(fragment);
    tbody.replaceWith(fresh);
    tbody = fresh;
  }
  return {
    region, table, empty,
    /** Appends further rows to the drawn body. */
    append(fragment) {
      tbody.append(fragment);
    },
    show(fragment) {
      const count = fragment.childNodes.length;
      replaceBody(fragment);
      region.hidden = count === 0;
      empty.hidden = count !== 0;
    },
    clear() {
      replaceBody(null);
      region.hidden = true;
      empty.hidden = true;
    },
  };
}

// ---------------------------------------------------------- result dialogs

const COUNTS = Object.freeze([
  ['accepted', 'Angenommen'], ['rejected', 'Abgelehnt'], ['not_sent', 'Nicht versandt'],
  ['not_processed', 'Noch nicht bearbeitet'], ['unclear', 'Ausgang unklar'],
]);
const bucket = (state) => {
  if (state === 'accepted' || state === 'rejected' || state === 'not_processed') return state;
  if (state === 'blocked' || state === 'not_submitted') return 'not_sent';
  return 'unclear';
};
const LABEL = Object.fromEntries(COUNTS);

/** Counts and per-item rows of a batch result. */
export function recallSendSummary({ channel, quoted, results }) {
  const key = channel === 'email' ? 'recallId' : 'id';
  const byKey = new Map();
  for (const r of Array.isArray(results) ? results : []) if (r && !byKey.has(r[key])) byKey.set(r[key], r);
  const counts = Object.fromEntries(COUNTS.map(([k]) => [k, 0]));
  let unverified = 0;
  const rows = quoted.map((item) => {
    const result = byKey.get(item[key]);
    const kind = bucket(result?.state);
    counts[kind] += 1;
    const verified = result?.recallStatus?.status === 'updated_and_verified';
    if (kind === 'accepted' && !verified) unverified += 1;
    return { item, kind, verified };
  });
  return { counts, unverified, rows, allAccepted: quoted.length > 0 && counts.accepted === quoted.length };
}

/**
 * The frame of a result dialog: title, badge when all was accepted, the
 * message, the counts ([label, count] rows as given), an optional detail and
 * the note. Answers the frame; the caller adds its buttons.
 */
export function openSendResultDialog({ ok, title, message, rows, detail = '', note, current = () => true }) {
  const frame = openRecallDialogFrame({ actor: null, identity: null, ready: null }, { isCurrent: current }, {
    className: 'recall-feedback-dialog', title,
  });
  const body = frame.form;
  if (ok) {
    const badge = el('span', 'ui-status', 'Angenommen');
    badge.dataset.tone = 'ready';
    body.append(badge);
  }
  body.append(el('p', '', message));
  const list = el('dl', 'qz-dialog-summary recall-feedback-counts');
  for (const [label, count] of rows) list.append(el('dt', '', label), el('dd', '', String(count)));
  body.append(list);
  if (detail) body.append(el('p', 'qz-dialog-detail', detail));
  body.append(el('p', 'qz-dialog-note', note));
  return frame;
}

/** The note of a result dialog: the acceptance hint, or the reason and what to do. */
export const sendResultNote = (ok, reason) => (ok ? 'Annahme ist keine Zustellbestätigung.'
  : `${reason ? `${reason} ` : ''}Details im Versandverlauf prüfen; unklare Nachrichten nicht erneut senden.`);

/**
 * The second result dialog, "Ergebnis pro Patient": a patient chooser and
 * that patient's result, in a frame like the counts' own. It closes by
 * itself as soon as the context is no longer current, as the counts do.
 */
function openItemResults(rows, current) {
  const frame = openRecallDialogFrame({ actor: null, identity: null, ready: null }, { isCurrent: current }, {
    className: 'recall-feedback-dialog recall-feedback-items', title: 'Ergebnis pro Patient',
  });
  const picker = el('select');
  const view = el('div', 'recall-feedback-item');
  const show = (index) => {
    const { item, kind, verified } = rows[index] ?? {};
    view.replaceChildren();
    if (!item) return;
    view.append(el('p', '', LABEL[kind]));
    if (kind === 'accepted') view.append(el('p', '', verified ? 'Zanto: Erinnert' : 'Zanto-Status nicht bestätigt. Nachricht angenommen; nicht erneut senden.'));
    view.append(el('p', 'ui-supporting', 'Weitere Details im Versandverlauf.'));
  };
  picker.append(...rows.map(({ item }, i) => {
    const option = el('option', '', `Pat. #${item.number ?? ''} · ${item.to ?? ''}`);
    option.value = String(i);
    return option;
  }));
  picker.addEventListener('change', () => show(Number(picker.value)));
  frame.form.append(labelled('Patient', picker), view);
  const back = button('Schließen', 'primary-button');
  back.addEventListener('click', () => frame.close());
  frame.actions.append(back);
  show(0);
  picker.focus();
  return frame;
}

/** The result dialogs of a recall batch; resolves when they are closed. */
export function showRecallSendFeedback({ channel, quoted, results, current = () => true, reason = '' }) {
  const summary = recallSendSummary({ channel, quoted, results });
  const ok = summary.allAccepted;
  const frame = openSendResultDialog({
    ok,
    title: ok ? (channel === 'email' ? 'E-Mails angenommen' : 'SMS angenommen') : 'Versandergebnis prüfen',
    message: ok ? 'Alle Nachrichten wurden vom Versanddienst angenommen.' : 'Der Versand ist nicht vollständig bestätigt.',
    rows: COUNTS.filter(([kind]) => kind === 'accepted' || summary.counts[kind] > 0).map(([kind, label]) => [label, summary.counts[kind]]),
    detail: summary.unverified > 0 ? `${summary.unverified} × Zanto-Status nicht bestätigt. Angenommene Nachrichten nicht erneut senden.` : '',
    note: sendResultNote(ok, reason),
    current,
  });

  const details = button('Einzelergebnisse');
  const finish = button('Fertig', 'primary-button');
  frame.actions.append(details, finish);
  finish.addEventListener('click', () => frame.close());
  // The results per patient open over the counts; closing them returns there.
  details.addEventListener('click', async () => {
    const items = openItemResults(summary.rows, current);
    frame.closed.then(() => items.close(true));
    await items.closed;
    if (!frame.finished) details.focus();
  });
  finish.focus();
  return frame.closed;
}

/**
 * Grows a long list as the user comes near its end: `more()` draws the next
 * rows (and answers whether it drew any) when `end` (an element below the
 * list) comes within 400px of view, and when the focus reaches one of the
 * last rows drawn in `list()` (moving with the keyboard; `within` holds the
 * list, which may be replaced). Only the rows in and
 * near view are in the page, so a list of thousands costs a screen's worth.
 * An observer tells only of changes, so after each step `end` is observed
 * anew: its first report says whether it is still near; `check()` does the
 * same after the list was drawn afresh. `stop()` ends both.
 */
export function growNearEnd(win, { end, within, list, more }) {
  const check = () => {
    observer?.unobserve(end);
    observer?.observe(end);
  };
  const observer = typeof win.IntersectionObserver === 'function'
    ? new win.IntersectionObserver((seen) => { if (seen.some((e) => e.isIntersecting) && more()) check(); }, { rootMargin: '400px' })
    : null;
  observer?.observe(end);
  const onFocus = (event) => {
    const rows = list().children;
    for (let i = rows.length - 1; i >= Math.max(0, rows.length - 5); i -= 1) {
      if (rows[i].contains(event.target)) {
        more();
        return;
      }
    }
  };
  within.addEventListener('focusin', onFocus);
  return {
    check,
    stop() {
      observer?.disconnect();
      within.removeEventListener('focusin', onFocus);
    },
  };
}
