// The consent rule of the practice (what happens when Zanto holds no consent
// entry for a patient) and the consent logic every sending view shares.
//
// The rule is a versioned document on the connector: read with its version,
// saved with the version read, then read back and compared. A save whose
// outcome is unclear or whose read-back disagrees blocks the panel until the
// user reloads; nothing is ever saved again on its own. The same read-back
// controller serves the SMS dispatch switch (sms-dispatch-ui.mjs); the
// host helper serves every panel of the sending settings.
//
// Imports under node: nothing here touches the DOM until a panel is mounted.

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

export const consentModes = Object.freeze(['strict', 'allow_missing', 'ask_missing']);
const PATH = '/v1/zanto/consent-settings';

export const CONSENT_TEXTS = Object.freeze({
  signIn: 'Zuerst für die gewählte Praxis anmelden.',
  invalidated: 'Praxis, Anmeldung oder Server geändert. Einstellung neu laden.',
  loading: 'Einwilligungseinstellung wird geladen …',
  loaded: 'Gespeicherter Stand geladen.',
  unavailable: 'Diese Einstellung ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  notConfirmed: 'Einstellung nicht bestätigt. Verbindung prüfen und neu laden.',
  saving: 'Wird gespeichert …',
  cancelled: 'Änderung abgebrochen.',
  saved: 'Einwilligungseinstellung gespeichert.',
  conflict: 'Zwischenzeitlich geändert. Neu laden und gespeicherten Stand prüfen.',
  unclear: 'Speicherergebnis unklar. Neu laden; nicht automatisch erneut speichern.',
});

const MODE_LABELS = Object.freeze({
  strict: 'Nicht senden (Standard)',
  allow_missing: 'Senden auch ohne Eintrag',
  ask_missing: 'Vor manuellem Versand nachfragen',
});
const MODE_HELP = Object.freeze({
  strict: 'SMS und E-Mails werden nur bei einem positiven Zanto-Eintrag vorbereitet.',
  allow_missing: 'Bei dieser Einstellung versendet auch die Automatik SMS und E-Mails ohne dokumentierte Zustimmung.',
  ask_missing: 'Bei manuellem Versand muss die fehlende Zustimmung für die jeweilige Auswahl bestätigt werden. Automatische Sendungen ohne Eintrag bleiben gesperrt.',
});
const CONSENT_ERRORS = Object.freeze({
  consent_review_required: 'Fehlende Einwilligung zuerst für diese Auswahl ausdrücklich bestätigen und die Vorschau erneut prüfen.',
  consent_denied: 'Kein positiver Zanto-Eintrag. Dieser Empfänger bleibt gesperrt.',
  consent_missing: 'Die Einwilligung fehlt. Die aktuelle Einstellung verlangt eine hinterlegte Zustimmung.',
});

const isVersion = (v) => Number.isSafeInteger(v) && v >= 0;
const win = () => (typeof window !== 'undefined' ? window : null);

/** The error's code or message as text ('' when there is none). */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.code === 'string') return error.code;
  if (error && typeof error.error === 'string') return error.error;
  if (error && typeof error.message === 'string') return error.message;
  return '';
}

export function validateConsentSettings(doc) {
  if (!doc || typeof doc !== 'object' || !isVersion(doc.version) || !consentModes.includes(doc.mode)) {
    throw new Error('consent_settings_invalid');
  }
  return Object.freeze({ version: doc.version, mode: doc.mode });
}

/** "allowed", "denied", "missing" or "invalid" for a patient's consent value. */
export function consentState(value) {
  if (value === true || value === 'allowed') return 'allowed';
  if (value === false || value === 'not_allowed') return 'denied';
  if (value === null || value === undefined || value === 'unknown') return 'missing';
  return 'invalid';
}

export function consentMode() {
  const mode = win()?.KELVOConsent?.mode?.();
  return consentModes.includes(mode) ? mode : 'strict';
}

export function consentSelectable(value, mode = consentMode()) {
  const state = consentState(value);
  return state === 'allowed' || (state === 'missing' && (mode === 'allow_missing' || mode === 'ask_missing'));
}

export function consentError(error) {
  const text = errorText(error);
  const code = Object.keys(CONSENT_ERRORS).find((key) => text.includes(key));
  return code ? CONSENT_ERRORS[code] : undefined;
}

export function consentBinding(bridge) {
  const snapshot = win()?.KELVOConsent?.snapshot?.() ?? null;
  return JSON.stringify([bridge?.actor ?? null, bridge?.identity ?? null, snapshot]);
}

export function consentCheckPending() {
  return win()?.KELVOConsent?.snapshot?.()?.busy === true;
}

/**
 * Asks for missing consent of exactly these recipients when the rule says
 * so. Answers false when no confirmation is needed, true when confirmed;
 * throws "consent_denied", "consent_missing" or "consent_review_required".
 */
export async function reviewMissingConsent(bridge, recipients, { current, confirm } = {}) {
  const actor = bridge?.actor;
  const identity = bridge?.identity;
  const binding = consentBinding(bridge);
  const mode = consentMode();
  const valid = () => (typeof current !== 'function' || current() === true) && bridge?.actor === actor
    && bridge?.identity === identity && consentBinding(bridge) === binding && consentMode() === mode;
  const review = () => new Error('consent_review_required');
  if (!valid()) throw review();
  const list = Array.isArray(recipients) ? recipients : [];
  const states = list.map((r) => consentState(r?.consent));
  if (states.some((s) => s === 'denied' || s === 'invalid')) throw new Error('consent_denied');
  const missing = list.filter((_, i) => states[i] === 'missing');
  if (missing.length === 0 || mode === 'allow_missing') return false;
  if (mode !== 'ask_missing') throw new Error('consent_missing');
  const ask = confirm ?? ((options) => win().KELVODialog.confirm(options));
  let answer;
  try {
    answer = await ask({
      title: 'Fehlende Einwilligung prüfen',
      message: `Bei ${missing.length} ausgewählten Empfängern ist keine Zustimmung hinterlegt. Möchten Sie die Vorschau für genau diese Auswahl trotzdem vorbereiten?`,
      rows: missing.map((r) => ({
        label: r.invoiceId !== undefined && r.invoiceId !== null ? 'Rechnung' : 'Patient',
        value: String([r.number, r.invoiceNumber, r.id, r.invoiceId].find((v) => v !== undefined && v !== null && v !== '') ?? 'Ausgewählter Empfänger'),
      })),
      note: 'Negative Zanto-Einträge bleiben gesperrt. Zanto wird nicht verändert. Diese Bestätigung gilt nur für diese Auswahl und diesen Entwurf; sie ist kein Einwilligungsnachweis.',
      confirmLabel: 'Für diese Auswahl bestätigen',
    });
  } catch {
    answer = false;
  }
  if (answer !== true || !valid()) throw review();
  return true;
}

// ------------------------------------------------------ read-back controller

/**
 * The controller's one record: the document read, whether a step runs or
 * the panel is blocked, the line shown, and the group it is bound to under
 * which actor and identity. `epoch` moves with every load and invalidation
 * so that an answer of an older step is dropped.
 */
function readBackState(texts) {
  return {
    doc: null,
    busy: false,
    blocked: true,
    message: texts.signIn,
    epoch: 0,
    group: null,
    boundActor: null,
    boundIdentity: null,
    loading: null,
    again: false,
    // A change whose reply was lost: the next read of the same group says once
    // whether it landed (a later version that the change's check confirms).
    unsettled: null,
  };
}

/** Whether the bridge still shows the actor and identity the group was bound under. */
function bindingHolds(state, bridge) {
  return state.group !== null && state.boundActor !== null && bridge.actor === state.boundActor
    && bridge.identity === state.boundIdentity && state.boundActor?.groupId === state.group;
}

function invalidateDocument(state, { onInvalidate, changed }, text) {
  try { onInvalidate(); } catch { /* invalidation goes on */ }
  state.epoch += 1;
  state.doc = null;
  state.busy = false;
  state.blocked = true;
  state.message = text;
  changed();
}

/** One read of the document; it settles a change whose reply was lost. */
async function readDocument(state, { bridge, path, validate, texts, lostEpoch, matches, changed, invalidate }) {
  state.epoch += 1;
  const mine = state.epoch;
  if (!bridge.native || !matches()) return invalidate(texts.signIn);
  state.busy = true;
  state.message = texts.loading;
  changed();
  try {
    const read = validate(await bridge.request(path));
    if (mine !== state.epoch) return lostEpoch === 'invalidate' ? invalidate() : undefined;
    if (!matches()) return invalidate();
    state.doc = read;
    state.blocked = false;
    state.message = texts.loaded;
    if (state.unsettled) {
      const { version, steps } = state.unsettled;
      state.unsettled = null;
      const landed = read.version > version && steps.confirms(read);
      state.message = steps.settledText ?? (landed ? (steps.landedText ?? steps.success(read)) : steps.notArrived);
      if (landed) steps.settled?.(read);
    }
  } catch (error) {
    if (mine !== state.epoch) return lostEpoch === 'invalidate' ? invalidate() : undefined;
    state.doc = null;
    state.blocked = true;
    state.message = texts.failed(error);
  }
  state.busy = false;
  changed();
  return undefined;
}

/** One read at a time: a load asked for meanwhile runs once after it. */
function queueLoad(state, readOnce) {
  if (state.loading) {
    state.again = true;
    return state.loading;
  }
  state.loading = readOnce().finally(() => {
    state.loading = null;
    if (state.again) {
      state.again = false;
      queueLoad(state, readOnce);
    }
  });
  return state.loading;
}

/** The plan's question before a change; answers whether to save. */
async function askBeforeSave(state, { changed }, steps, still) {
  let yes = false;
  try {
    yes = (await steps.ask()) === true;
  } catch (error) {
    // The question could not be asked: nothing was sent.
    if (!still()) return false;
    state.busy = false;
    state.blocked = true;
    state.message = steps.failure(error, false);
    changed();
    return false;
  }
  if (!still()) return false;
  if (!yes) {
    state.busy = false;
    state.message = steps.declined;
    changed();
    return false;
  }
  return true;
}

/**
 * Saves with the version read, reads back and compares; a reply that is
 * lost blocks the panel and is left to the next read, never sent again.
 */
async function saveAndReadBack(state, { bridge, path, validate, changed }, steps, { before, still }) {
  let sent = false;
  try {
    sent = true;
    const saved = validate(await bridge.request(path, steps.body));
    if (!still()) return false;
    const back = validate(await bridge.request(path));
    if (!still()) return false;
    if (!(saved.version > before.version) || back.version !== saved.version || !steps.confirms(saved) || !steps.confirms(back)) {
      throw new Error(steps.readbackCode);
    }
    state.doc = back;
    state.busy = false;
    state.blocked = false;
    state.message = steps.success(back);
    changed();
    steps.after?.(back);
    return true;
  } catch (error) {
    if (!still()) return false;
    state.busy = false;
    state.blocked = true;
    state.message = steps.failure(error, sent);
    if (sent && steps.notArrived && steps.unclear?.(error)) state.unsettled = { version: before.version, steps };
    changed();
    return false;
  }
}

/** A change the plan asks for: its question if any, then the save and its read-back. */
async function changeDocument(state, io, value) {
  if (!io.ready()) return false;
  const steps = io.plan(state.doc, value);
  if (!steps) return false;
  const mine = state.epoch;
  const before = state.doc;
  const still = () => mine === state.epoch && io.matches();
  state.busy = true;
  state.message = steps.before;
  io.changed();
  if (steps.ask && !(await askBeforeSave(state, io, steps, still))) return false;
  // Whatever the change announced first (a pause needs no question), the
  // save itself always reads the same.
  if (state.message !== io.texts.saving) {
    state.message = io.texts.saving;
    io.changed();
  }
  return saveAndReadBack(state, io, steps, { before, still });
}

/** Binds the controller to a group under the bridge's actor and identity of this call, then loads. */
function bindGroup(state, { bridge, invalidate, load }, next) {
  const id = typeof next === 'string' && next !== '' ? next : null;
  if (id !== state.group || bridge.actor !== state.boundActor || bridge.identity !== state.boundIdentity) {
    if (id !== state.group) state.unsettled = null;
    state.group = id;
    state.boundActor = bridge.actor ?? null;
    state.boundIdentity = bridge.identity ?? null;
    invalidate();
  }
  return load();
}

/**
 * A practice-wide settings document that is read back after every save.
 *   bridge, path, validate (reply -> document or throw)
 *   texts {loading, loaded, signIn, invalidated, saving, failed(error) -> text}
 *   plan(document, value) -> null (nothing to change) or the steps {before,
 *     ask, declined, body, confirms(doc), readbackCode, success(doc), after,
 *     failure(error, sent), and for a change that may have landed unseen
 *     unclear(error), notArrived and settled(doc) (the next read found it),
 *     settledText when that read says the same whatever it found, and
 *     landedText when it says this, not success(doc), for a change it found}
 *   onInvalidate () before every invalidation (to cancel a question asked)
 *   lostEpoch 'stop' or 'invalidate': what a load does whose epoch moved
 *   onChange () after every change of the snapshot
 */
export function createReadBackController({
  bridge, path, validate, texts, plan, onChange = () => {}, onInvalidate = () => {}, lostEpoch = 'stop',
}) {
  const state = readBackState(texts);
  const changed = () => { try { onChange(); } catch { /* a listener cannot stop the panel */ } };
  const matches = () => bindingHolds(state, bridge);
  const ready = () => !state.busy && !state.blocked && state.doc !== null && matches();
  const invalidate = (text = texts.invalidated) => invalidateDocument(state, { onInvalidate, changed }, text);
  const io = { bridge, path, validate, texts, lostEpoch, plan, matches, ready, changed, invalidate };
  const load = () => queueLoad(state, () => readDocument(state, io));

  return {
    load,
    change: (value) => changeDocument(state, io, value),
    invalidate,
    setGroup: (next) => bindGroup(state, { bridge, invalidate, load }, next),
    get group() { return state.group; },
    get epoch() { return state.epoch; },
    readyBinding: () => ready(),
    snapshot: () => Object.freeze({
      document: state.doc ? { ...state.doc } : null,
      busy: state.busy,
      blocked: state.blocked,
      message: state.message,
      readyBinding: ready(),
    }),
  };
}

const CONFLICT = /conflict|version|409|readback/i;

export function createConsentController({ bridge, dialog, onChange } = {}) {
  const controller = createReadBackController({
    bridge,
    path: PATH,
    validate: validateConsentSettings,
    onChange,
    texts: {
      loading: CONSENT_TEXTS.loading,
      loaded: CONSENT_TEXTS.loaded,
      signIn: CONSENT_TEXTS.signIn,
      invalidated: CONSENT_TEXTS.invalidated,
      saving: CONSENT_TEXTS.saving,
      failed: (error) => (/404|not_found|unsupported|connector_update_required/i.test(errorText(error))
        ? CONSENT_TEXTS.unavailable : CONSENT_TEXTS.notConfirmed),
    },
    plan(doc, mode) {
      if (!consentModes.includes(mode) || mode === doc.mode) return null;
      return {
        before: CONSENT_TEXTS.saving,
        ask: mode === 'allow_missing' ? () => dialog().confirm({
          title: 'Fehlende Zustimmung zulassen?',
          message: 'Gilt auch für laufende Automatik dieser Praxis. Dadurch können neue SMS und E-Mails einschließlich Rechnungen und Passwort-SMS ausgelöst werden.',
          note: 'Sie ändern die Versandregel; dadurch wird keine Einwilligung nachgewiesen oder in Zanto eingetragen. Negative Zanto-Einträge bleiben gesperrt.',
          confirmLabel: 'Fehlende zulassen',
        }) : null,
        declined: CONSENT_TEXTS.cancelled,
        body: { version: doc.version, mode },
        confirms: (saved) => saved.mode === mode,
        readbackCode: 'consent_readback_conflict',
        success: () => CONSENT_TEXTS.saved,
        after: () => savedDialog(dialog(), {
          title: 'Einwilligungseinstellung gespeichert',
          message: 'Gilt für alle Arbeitsplätze dieser Praxis. Negative Zanto-Einträge bleiben gesperrt. Zanto bleibt unverändert.',
        }),
        failure: (error, sent) => {
          if (!sent) return CONSENT_TEXTS.cancelled;
          return CONFLICT.test(errorText(error)) ? CONSENT_TEXTS.conflict : CONSENT_TEXTS.unclear;
        },
        // A sent change that met no conflict may have landed: the next read tells.
        unclear: (error) => !CONFLICT.test(errorText(error)),
        // The read shows the stored rule, whichever it is, as any read does.
        notArrived: CONSENT_TEXTS.loaded,
        settledText: CONSENT_TEXTS.loaded,
      };
    },
  });
  return Object.freeze({
    ...controller,
    snapshot() {
      const base = controller.snapshot();
      const ready = base.readyBinding;
      return Object.freeze({
        ...base, mode: ready ? base.document.mode : 'strict', version: base.document?.version ?? null,
        group: controller.group, epoch: controller.epoch,
      });
    },
  });
}

/** The saved dialog where the page has one, else a plain notice; never fails. */
export function savedDialog(dialog, options) {
  try {
    const show = dialog?.saved ?? dialog?.alert;
    if (typeof show === 'function') Promise.resolve(show.call(dialog, options)).catch(() => {});
  } catch { /* the status line already says it */ }
}

// ------------------------------------------------------------------- panel

/**
 * A panel's host: the given element, else the first of the ids on the page,
 * else a new element with the first id at the end of the settings view.
 */
export function settingsHost(given, ids, missing) {
  const found = given ?? ids.map((id) => document.getElementById(id)).find(Boolean);
  if (found) return found;
  const view = document.getElementById('settings-view');
  if (!view) throw new Error(missing);
  const root = el('div', { id: ids[0] });
  view.append(root);
  return root;
}

/** Mounts the consent panel and publishes KELVOConsent; answers the controller. */
export function mountConsent(bridge, { host, dialog = () => window.KELVODialog } = {}) {
  const root = settingsHost(host, ['consent-settings'], 'consent_host_missing');
  const listeners = new Set();
  let lastEvent = null;
  let render = () => {};
  const controller = createConsentController({ bridge, dialog, onChange: () => { render(); notify(); } });

  function notify() {
    const snap = controller.snapshot();
    for (const listener of [...listeners]) {
      try { listener(snap); } catch { /* one listener cannot stop the others */ }
    }
    const key = JSON.stringify([snap.mode, snap.version, snap.group, snap.epoch, snap.readyBinding]);
    if (key !== lastEvent) {
      lastEvent = key;
      window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed', { detail: { groupId: snap.group, mode: snap.mode } }));
    }
  }

  const select = el('select', { id: 'consent-mode', name: 'consent-mode' },
    consentModes.map((mode) => el('option', { value: mode, text: MODE_LABELS[mode] })));
  const help = el('p', { id: 'consent-mode-help', class: 'ui-supporting' });
  const status = el('p', { class: 'consent-status', role: 'status' });
  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Freigaben neu laden', text: 'Neu laden' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Einwilligungseinstellung speichern' });
  const section = el('section', { class: 'consent-settings', 'aria-labelledby': 'consent-settings-heading' }, [
    el('h3', { id: 'consent-settings-heading', text: 'Zustimmung aus Zanto' }),
    el('p', { text: 'Diese Regel gilt für SMS und E-Mails an allen Arbeitsplätzen Ihrer Praxis, auch für die laufende Automatik.' }),
    el('label', { for: 'consent-mode', text: 'Wenn in Zanto kein Eintrag vorliegt' }),
    select, help,
    el('p', { id: 'consent-help', class: 'ui-supporting', text: 'Ein negativer Zanto-Eintrag bleibt bei jeder Auswahl gesperrt. Die Einstellung ändert keine Patientendaten und ist kein Einwilligungsnachweis.' }),
    status,
    el('div', { class: 'consent-actions' }, [reload, save]),
  ]);
  root.replaceChildren(section);

  let shownMode = null;
  function showHelp(mode) {
    help.textContent = MODE_HELP[mode] ?? '';
    help.classList.toggle('ui-notice', mode === 'allow_missing');
    if (mode === 'allow_missing') help.setAttribute('data-tone', 'warning');
    else help.removeAttribute('data-tone');
  }
  render = () => {
    const snap = controller.snapshot();
    const ready = snap.readyBinding;
    const stored = snap.document?.mode ?? 'strict';
    if (!snap.busy && shownMode !== stored) {
      select.value = stored;
      shownMode = stored;
    }
    if (!ready && !snap.busy) select.value = stored;
    select.disabled = !ready;
    save.disabled = !ready || select.value === stored;
    reload.disabled = snap.busy || !bridge.actor;
    status.textContent = snap.message;
    showHelp(select.value);
  };
  select.addEventListener('change', () => {
    showHelp(select.value);
    render();
  });
  save.addEventListener('click', () => {
    const wanted = select.value;
    const stored = controller.snapshot().document?.mode ?? 'strict';
    select.value = stored;
    shownMode = stored;
    controller.change(wanted);
  });
  reload.addEventListener('click', () => controller.load());

  const published = Object.freeze({
    setGroup: (groupId) => controller.setGroup(groupId),
    snapshot: () => controller.snapshot(),
    mode: () => controller.snapshot().mode,
    readyBinding: () => controller.readyBinding(),
    subscribe(listener) {
      listeners.add(listener);
      try { listener(controller.snapshot()); } catch { /* see notify */ }
      return () => listeners.delete(listener);
    },
  });
  window.KELVOConsent = published;
  bridge.onConnection?.(() => controller.invalidate());
  render();
  Promise.resolve(bridge.ready).then(() => {
    if (bridge.actor?.groupId) controller.setGroup(bridge.actor.groupId);
    else render();
  }, () => render());
  return { controller, published, root: section };
}

if (typeof window !== 'undefined' && typeof document !== 'undefined' && window.KELVO
  && (document.getElementById('consent-settings') || document.getElementById('settings-view'))) {
  mountConsent(window.KELVO);
}
