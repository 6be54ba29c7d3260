// The SMS sender panel of the settings tab "SMS": the name patients see
// instead of a number. Reads and saves the small versioned sender document
// (routed per site by the bridge), drops every answer that arrives after the
// group or the actor changed, and tells the send view after a confirmed save
// (`kelvo-sender-changed`, detail {groupId}) so it stops using the old name.
// A save whose reply was lost is never repeated: saving stays off until the
// next read shows whether the connector took the new name.
import { MAX_SENDER_NAME_LENGTH, isValidSenderName, validateSenderName } from './sender-name.mjs';
import { practiceCapability, practiceCapabilityReason } from './practice-context.mjs';
import { savedDialog, settingsHost } from './consent-ui.mjs';
import { UNCLEAR_WRITE_TEXT, WRITE_NOT_ARRIVED_TEXT, isUnclearWrite } from './request-feedback.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const TEXTS = Object.freeze({
  start: 'Zuerst anmelden und verbinden.',
  failed: 'Absender nicht verfügbar. Bitte Verbindung prüfen.',
  invalidHint: 'Bitte nur Buchstaben A–Z/a–z und Ziffern verwenden, mindestens einen Buchstaben.',
  shown: 'Absendername wird am Patienten-Handy angezeigt.',
  none: 'Noch kein Absendername eingerichtet. Vor dem Live-Versand festlegen.',
  invalid: 'Ungültiger Absendername.',
  removed: 'Absender entfernt. Vor dem Live-Versand neu festlegen.',
  saving: 'Wird gespeichert …',
  notSaved: 'Nicht gespeichert. Verbindung und Zeichen prüfen. Bei parallelen Änderungen erst neu laden. Der Entwurf bleibt erhalten.',
});

// A stored name is shown as it is, also one from before today's rule (it
// can then be replaced); only what is saved must pass the rule. Anything
// that is no short line of text is no sender document.
const MAX_STORED_NAME_LENGTH = 64;
const CONTROL = /[\u0000-\u001f\u007f]/;

export function validateSenderDocument(doc) {
  const name = doc?.name === null ? '' : doc?.name;
  if (!doc || typeof doc !== 'object' || !Number.isSafeInteger(doc.version) || doc.version < 0
    || typeof name !== 'string' || name.length > MAX_STORED_NAME_LENGTH || CONTROL.test(name)) {
    throw new Error('sender_settings_invalid');
  }
  return Object.freeze({ version: doc.version, name });
}

export function mountSender(bridge, { host, dialog = () => window.KELVODialog } = {}) {
  const root = settingsHost(host, ['sender-settings'], 'sender_host_missing');
  const S = {
    group: null,
    doc: null,
    loadedFor: null,
    seq: 0,
    saving: false,
    message: TEXTS.start,
    // A save whose reply was lost: {actor, group, version, name}, until a
    // read tells whether it landed.
    unclear: null,
  };
  const view = senderPanel(root);
  const capability = () => practiceCapability(bridge, 'sender');
  const loadedNow = () => S.doc !== null && S.loadedFor === bridge.actor && bridge.actor !== null;
  const dirty = () => loadedNow() && view.input.value !== S.doc.name;
  const scopeLabel = () => (typeof bridge.settingsScopeLabel === 'function' ? bridge.settingsScopeLabel('site') : '');
  const render = () => renderSender(view, S, { capability, loadedNow, scopeLabel });
  const saved = senderSavedPart(S, { scopeLabel, dialog });
  const load = senderReadPart(bridge, S, view, { render, capability, saved });
  const saveName = senderSavePart(bridge, S, view, { render, loadedNow, saved, load });
  const reloadAll = senderReloadPart(S, view, { load, dirty, dialog });

  view.input.addEventListener('input', () => {
    if (S.message && !S.saving && !S.unclear) S.message = '';
    render();
  });
  view.save.addEventListener('click', saveName);
  view.reload.addEventListener('click', reloadAll);

  function setGroup(groupId) {
    S.group = typeof groupId === 'string' && groupId !== '' ? groupId : null;
    return load();
  }
  const published = Object.freeze({ setGroup, reload: load, dirty });
  window.KELVOSender = published;
  bridge.onConnection?.(() => setGroup(bridge.actor?.groupId ?? null));
  render();
  Promise.resolve(bridge.ready).then(() => {
    if (bridge.actor?.groupId) setGroup(bridge.actor.groupId);
  }, () => {});
  return published;
}

// The panel's elements; the SMS tab's shared reload button stands in for the
// panel's own when the page has one.
function senderPanel(root) {
  const scope = el('p', { class: 'ui-supporting sender-scope' });
  const readOnly = el('p', { id: 'settings-sender-read-only', class: 'ui-notice', 'data-tone': 'warning', hidden: true });
  const input = el('input', {
    id: 'sender-name', type: 'text', maxlength: String(MAX_SENDER_NAME_LENGTH), placeholder: 'Zum Beispiel PraxisBDorf',
    autocomplete: 'off', spellcheck: false, autocapitalize: 'off',
  });
  const count = el('span', { id: 'sender-count', class: 'ui-supporting' });
  const status = el('p', { id: 'sender-status', class: 'sender-status', role: 'status' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Absender speichern' });
  const shared = document.getElementById('sms-settings-reload');
  const reload = shared ?? el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'SMS-Absender neu laden', text: 'Neu laden' });
  root.replaceChildren(el('section', { class: 'sender-settings', 'aria-labelledby': 'sender-settings-heading' }, [
    el('h3', { id: 'sender-settings-heading', text: 'SMS-Absender' }), scope, readOnly,
    el('label', { for: 'sender-name', text: 'Absendername' }), input, count,
    el('p', { id: 'sender-help', class: 'ui-supporting', text: 'Maximal 11 Zeichen: A–Z, a–z und Ziffern; mindestens ein Buchstabe. Keine Leerzeichen, Umlaute oder Sonderzeichen. Dieser Name ist keine SMS-Signatur.' }),
    el('p', { class: 'ui-supporting', text: 'Auf SMS mit einem Absendernamen können Patienten nicht direkt antworten. Die Anzeige kann je Zielland und Netz abweichen.' }),
    status, el('div', { class: 'sender-actions' }, shared ? [save] : [reload, save]),
  ]));
  return { scope, readOnly, input, count, status, save, shared, reload };
}

function renderSender({ scope, readOnly, input, count, status, save, shared, reload }, S, { capability, loadedNow, scopeLabel }) {
  const cap = capability();
  const unavailable = cap.state === 'unavailable';
  scope.textContent = scopeLabel();
  readOnly.hidden = cap.state === 'available';
  readOnly.textContent = readOnly.hidden ? '' : practiceCapabilityReason(cap, 'SMS-Absender bearbeiten');
  const usable = loadedNow() && !unavailable;
  input.disabled = !usable || S.saving;
  input.readOnly = cap.state !== 'available';
  const valid = isValidSenderName(input.value);
  save.disabled = !usable || S.saving || S.unclear !== null || cap.state !== 'available' || !valid || input.value === S.doc.name;
  count.textContent = `${input.value.length} / ${MAX_SENDER_NAME_LENGTH} Zeichen`;
  input.setAttribute('aria-invalid', String(!valid));
  // A read started while a save runs would drop the save's answer: the reload
  // waits for the save (the shared one also for the dispatch panel's).
  if (shared) {
    shared.toggleAttribute('data-sender-busy', S.saving);
    shared.disabled = S.saving || shared.hasAttribute('data-dispatch-busy');
  } else reload.disabled = S.saving;
  if (S.message) status.textContent = S.message;
  else if (!valid) status.textContent = TEXTS.invalidHint;
  else if (loadedNow()) status.textContent = input.value === '' ? TEXTS.none : TEXTS.shown;
  else status.textContent = '';
  // The rule's hint and the refusal of an invalid name are the field's error.
  // An invalid field always names the status line (which may hold a pending
  // save's text instead), so a screen reader reaches it from the field; the
  // line itself stays below the help texts.
  const problem = status.textContent === TEXTS.invalidHint || status.textContent === TEXTS.invalid;
  if (problem) status.dataset.tone = 'error';
  else status.removeAttribute('data-tone');
  input.setAttribute('aria-describedby', problem || !valid ? 'sender-help sender-status' : 'sender-help');
}

// A confirmed save: its text, the send view told, and the saved dialog.
function senderSavedPart(S, { scopeLabel, dialog }) {
  return function saved(stored, groupId) {
    const label = scopeLabel();
    S.message = stored.name === '' ? TEXTS.removed : `Absender gespeichert. ${label}`.trim();
    window.dispatchEvent(new CustomEvent('kelvo-sender-changed', { detail: { groupId } }));
    savedDialog(dialog(), stored.name === ''
      ? { title: 'SMS-Absender gespeichert', message: 'Der SMS-Absender wurde entfernt.', detail: 'Vor dem Live-Versand einen Absender festlegen.' }
      : { title: 'SMS-Absender gespeichert', message: 'Der SMS-Absender wurde gespeichert.', detail: label });
  };
}

function senderReadPart(bridge, S, { input }, { render, capability, saved }) {
  return async function load() {
    S.seq += 1;
    const mine = S.seq;
    const actor = bridge.actor;
    S.doc = null;
    S.loadedFor = null;
    input.value = '';
    if (S.unclear && (S.unclear.actor !== actor || S.unclear.group !== S.group)) S.unclear = null;
    S.message = S.unclear ? UNCLEAR_WRITE_TEXT : S.saving ? TEXTS.saving : '';
    if (!S.group || !bridge.native || !actor || capability().state === 'unavailable') {
      S.message = S.group ? '' : TEXTS.start;
      return render();
    }
    render();
    try {
      const read = validateSenderDocument(await bridge.readSetting('sender'));
      if (mine !== S.seq || bridge.actor !== actor) return undefined;
      S.doc = read;
      S.loadedFor = actor;
      input.value = read.name;
      if (S.unclear) settleUnclear(read);
    } catch {
      if (mine !== S.seq || bridge.actor !== actor) return undefined;
      S.message = S.unclear ? UNCLEAR_WRITE_TEXT : TEXTS.failed;
    }
    return render();
  };

  // The first read after a lost reply decides, once: a newer version with the
  // name sent means the save landed; anything else means it did not, and the
  // draft comes back into the field.
  function settleUnclear(read) {
    const pending = S.unclear;
    S.unclear = null;
    if (read.version > pending.version && read.name === pending.name) {
      saved(read, pending.group);
    } else {
      input.value = pending.name;
      S.message = WRITE_NOT_ARRIVED_TEXT;
    }
  }
}

function senderSavePart(bridge, S, { input }, { render, loadedNow, saved, load }) {
  return async function saveName() {
    if (!loadedNow() || S.saving || S.unclear) return undefined;
    const name = input.value;
    try {
      validateSenderName(name);
    } catch {
      S.message = TEXTS.invalid;
      return render();
    }
    const mine = S.seq;
    const actor = bridge.actor;
    const groupId = S.group;
    S.saving = true;
    S.message = TEXTS.saving;
    render();
    const version = S.doc.version;
    let answered = false;
    let stored = null;
    let refusal = null;
    try {
      const reply = await bridge.saveSetting('sender', { version, name });
      answered = true;
      stored = validateSenderDocument(reply);
    } catch (error) {
      // A reply that came but is no sender document is as good as lost.
      if (!answered && !isUnclearWrite(error)) refusal = bridge.siteSettingsError?.(error) ?? TEXTS.notSaved;
    }
    // The panel never stays busy, whatever happened meanwhile.
    S.saving = false;
    if (bridge.actor !== actor || S.group !== groupId) return render();
    if (!stored && !refusal) S.unclear = { actor, group: groupId, version, name };
    if (mine !== S.seq) {
      // A read started while the save ran may show the document from before
      // it: only a read sent now tells what the connector holds (and settles
      // a lost reply). A confirmed save or a refusal is still told.
      await load();
      if (bridge.actor !== actor || S.group !== groupId) return undefined;
      if (stored) saved(stored, groupId);
      else if (refusal) {
        S.message = refusal;
        if (loadedNow()) input.value = name;
      }
      return render();
    }
    if (stored) {
      S.doc = stored;
      input.value = stored.name;
      render();
      saved(stored, groupId);
    } else S.message = refusal ?? UNCLEAR_WRITE_TEXT;
    return render();
  };
}

// The reload button: asks before it drops an unsaved name, and with the SMS
// tab's shared button reloads the dispatch switch as well.
function senderReloadPart(S, { shared }, { load, dirty, dialog }) {
  return async function reloadAll() {
    // A read started while a save runs would drop the save's answer; the
    // button is held then, and so is the handler, whoever starts it.
    if (S.saving || shared?.hasAttribute('data-dispatch-busy')) return;
    // After a lost reply the draft survives the read anyway: nothing to ask.
    if (dirty() && !S.unclear) {
      let yes = false;
      try {
        yes = (await dialog().confirm({
          title: 'SMS-Absender neu laden?', message: 'Die ungespeicherte Änderung am SMS-Absender wird verworfen.', confirmLabel: 'Neu laden',
        })) === true;
      } catch { yes = false; }
      if (!yes) return;
    }
    await Promise.all([load(), shared ? window.KELVOSmsDispatch?.reload?.() : undefined]);
  };
}

if (typeof window !== 'undefined' && window.KELVO
  && (document.getElementById('sender-settings') || document.getElementById('settings-view'))) {
  mountSender(window.KELVO);
}
