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
  let group = null;
  let doc = null;
  let loadedFor = null;
  let seq = 0;
  let saving = false;
  let message = TEXTS.start;
  // A save whose reply was lost: {actor, group, version, name}, until a read
  // tells whether it landed.
  let unclear = null;

  const scope = el('p', { class: 'ui-supporting sender-scope' });
  const readOnly = el('p', { id: 'settings-sender-read-only', class: 'ui-notice', 'data-tone': 'warning', hidden: true });
  const input = el('input', {
    id: 'sender-name', type: 'text', maxlength: String(MAX_SENDER_NAME_LENGTH), placeholder: 'Zum Beispiel PraxisBDorf',
    autocomplete: 'off', spellcheck: false, autocapitalize: 'off',
  });
  const count = el('span', { id: 'sender-count', class: 'ui-supporting' });
  const status = el('p', { class: 'sender-status', role: 'status' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Absender speichern' });
  const shared = document.getElementById('sms-settings-reload');
  const reload = shared ?? el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'SMS-Absender neu laden', text: 'Neu laden' });
  const section = el('section', { class: 'sender-settings', 'aria-labelledby': 'sender-settings-heading' }, [
    el('h3', { id: 'sender-settings-heading', text: 'SMS-Absender' }), scope, readOnly,
    el('label', { for: 'sender-name', text: 'Absendername' }), input, count,
    el('p', { id: 'sender-help', class: 'ui-supporting', text: 'Maximal 11 Zeichen: A–Z, a–z und Ziffern; mindestens ein Buchstabe. Keine Leerzeichen, Umlaute oder Sonderzeichen. Dieser Name ist keine SMS-Signatur.' }),
    el('p', { class: 'ui-supporting', text: 'Auf SMS mit einem Absendernamen können Patienten nicht direkt antworten. Die Anzeige kann je Zielland und Netz abweichen.' }),
    status, el('div', { class: 'sender-actions' }, shared ? [save] : [reload, save]),
  ]);
  root.replaceChildren(section);

  const capability = () => practiceCapability(bridge, 'sender');
  const loadedNow = () => doc !== null && loadedFor === bridge.actor && bridge.actor !== null;
  const dirty = () => loadedNow() && input.value !== doc.name;

  function render() {
    const cap = capability();
    const unavailable = cap.state === 'unavailable';
    scope.textContent = typeof bridge.settingsScopeLabel === 'function' ? bridge.settingsScopeLabel('site') : '';
    readOnly.hidden = cap.state === 'available';
    readOnly.textContent = readOnly.hidden ? '' : practiceCapabilityReason(cap, 'SMS-Absender bearbeiten');
    const usable = loadedNow() && !unavailable;
    input.disabled = !usable || saving;
    input.readOnly = cap.state !== 'available';
    const valid = isValidSenderName(input.value);
    save.disabled = !usable || saving || unclear !== null || cap.state !== 'available' || !valid || input.value === doc.name;
    count.textContent = `${input.value.length} / ${MAX_SENDER_NAME_LENGTH} Zeichen`;
    input.setAttribute('aria-invalid', String(!valid));
    if (shared) shared.disabled = false;
    if (message) status.textContent = message;
    else if (!valid) status.textContent = TEXTS.invalidHint;
    else if (loadedNow()) status.textContent = input.value === '' ? TEXTS.none : TEXTS.shown;
    else status.textContent = '';
  }

  async function load() {
    seq += 1;
    const mine = seq;
    const actor = bridge.actor;
    doc = null;
    loadedFor = null;
    input.value = '';
    if (unclear && (unclear.actor !== actor || unclear.group !== group)) unclear = null;
    message = unclear ? UNCLEAR_WRITE_TEXT : '';
    if (!group || !bridge.native || !actor || capability().state === 'unavailable') {
      message = group ? '' : TEXTS.start;
      return render();
    }
    render();
    try {
      const read = validateSenderDocument(await bridge.readSetting('sender'));
      if (mine !== seq || bridge.actor !== actor) return undefined;
      doc = read;
      loadedFor = actor;
      input.value = read.name;
      if (unclear) settleUnclear(read);
    } catch {
      if (mine !== seq || bridge.actor !== actor) return undefined;
      message = unclear ? UNCLEAR_WRITE_TEXT : TEXTS.failed;
    }
    return render();
  }

  // The first read after a lost reply decides, once: a newer version with the
  // name sent means the save landed; anything else means it did not, and the
  // draft comes back into the field.
  function settleUnclear(read) {
    const pending = unclear;
    unclear = null;
    if (read.version > pending.version && read.name === pending.name) {
      saved(read, pending.group);
    } else {
      input.value = pending.name;
      message = WRITE_NOT_ARRIVED_TEXT;
    }
  }

  function saved(stored, groupId) {
    const label = typeof bridge.settingsScopeLabel === 'function' ? bridge.settingsScopeLabel('site') : '';
    message = stored.name === '' ? TEXTS.removed : `Absender gespeichert. ${label}`.trim();
    window.dispatchEvent(new CustomEvent('kelvo-sender-changed', { detail: { groupId } }));
    savedDialog(dialog(), stored.name === ''
      ? { title: 'SMS-Absender gespeichert', message: 'Der SMS-Absender wurde entfernt.', detail: 'Vor dem Live-Versand einen Absender festlegen.' }
      : { title: 'SMS-Absender gespeichert', message: 'Der SMS-Absender wurde gespeichert.', detail: label });
  }

  async function saveName() {
    if (!loadedNow() || saving || unclear) return;
    const name = input.value;
    try {
      validateSenderName(name);
    } catch {
      message = TEXTS.invalid;
      return render();
    }
    const mine = seq;
    const actor = bridge.actor;
    const groupId = group;
    saving = true;
    message = 'Wird gespeichert …';
    render();
    const version = doc.version;
    let answered = false;
    try {
      const reply = await bridge.saveSetting('sender', { version, name });
      answered = true;
      const stored = validateSenderDocument(reply);
      if (mine !== seq || bridge.actor !== actor) return undefined;
      doc = stored;
      input.value = stored.name;
      saving = false;
      render();
      saved(stored, groupId);
      return render();
    } catch (error) {
      if (mine !== seq || bridge.actor !== actor) return undefined;
      // A reply that came but is no sender document is as good as lost.
      if (answered || isUnclearWrite(error)) {
        unclear = { actor, group: groupId, version, name };
        message = UNCLEAR_WRITE_TEXT;
      } else {
        message = bridge.siteSettingsError?.(error) ?? TEXTS.notSaved;
      }
    }
    saving = false;
    return render();
  }

  async function reloadAll() {
    // After a lost reply the draft survives the read anyway: nothing to ask.
    if (dirty() && !unclear) {
      let yes = false;
      try {
        yes = (await dialog().confirm({
          title: 'SMS-Absender neu laden?', message: 'Die ungespeicherte Änderung am SMS-Absender wird verworfen.', confirmLabel: 'Neu laden',
        })) === true;
      } catch { yes = false; }
      if (!yes) return;
    }
    await Promise.all([load(), shared ? window.KELVOSmsDispatch?.reload?.() : undefined]);
  }

  input.addEventListener('input', () => {
    if (message && !saving && !unclear) message = '';
    render();
  });
  save.addEventListener('click', saveName);
  reload.addEventListener('click', reloadAll);

  function setGroup(groupId) {
    group = typeof groupId === 'string' && groupId !== '' ? groupId : null;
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

if (typeof window !== 'undefined' && window.KELVO
  && (document.getElementById('sender-settings') || document.getElementById('settings-view'))) {
  mountSender(window.KELVO);
}
