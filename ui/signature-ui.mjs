// The SMS signatures (settings tab "Signaturen"): the practice's standard
// signature and the signed-in user's personal one. The connector decides the
// signature in force (`effective`); the send view and the recall composer
// follow it through KELVOSignature.subscribe. Every answer that arrives after
// the actor changed is dropped; a save refills only the field it saved, so a
// draft in the other field survives.
import { practiceCapability, practiceCapabilityReason } from './practice-context.mjs';
import { createSmsMeter } from './sms-meter.mjs';
import { savedDialog, settingsHost } from './consent-ui.mjs';
import { UNCLEAR_WRITE_TEXT, WRITE_NOT_ARRIVED_TEXT, isUnclearWrite } from './request-feedback.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const MAX = 500;
const TEXTS = Object.freeze({
  failed: 'Signatur nicht verfügbar. Bitte Verbindung prüfen.',
  saved: 'Signatur gespeichert.',
  notSaved: 'Nicht gespeichert. Nur Klartext verwenden. Bei parallelen Änderungen erst neu laden. Ihr Entwurf bleibt erhalten.',
});

const isVersion = (v) => Number.isSafeInteger(v) && v >= 0;
const isText = (v) => typeof v === 'string' && [...v].length <= MAX;

export function validateSignatureDocument(doc) {
  const p = doc?.practice;
  const u = doc?.personal;
  if (!p || !u || !isText(p.text) || !isVersion(p.version) || !isText(u.text) || typeof u.override !== 'boolean'
    || !isVersion(u.version) || typeof doc.effective !== 'string') throw new Error('signature_settings_invalid');
  return Object.freeze({
    practice: Object.freeze({ text: p.text, version: p.version }),
    personal: Object.freeze({ text: u.text, override: u.override, version: u.version }),
    effective: doc.effective,
  });
}

export function mountSignature(bridge, { host, dialog = () => window.KELVODialog } = {}) {
  const root = settingsHost(host, ['signature-settings'], 'signature_host_missing');
  let doc = null;
  let loadedFor = null;
  let seq = 0;
  let saving = false;
  let message = '';
  // A save whose reply was lost: {actor, scope, version, text, override},
  // until the next read shows whether it landed. Saving stays off meanwhile.
  let unclear = null;
  const listeners = new Set();

  const field = (id) => el('textarea', { id, rows: '2', maxlength: String(MAX), placeholder: 'Zum Beispiel: Ihr Praxisteam' });
  const practiceText = field('signature-practice');
  const personalText = field('signature-personal');
  const practiceMeter = createSmsMeter({ channel: 'sms', text: '' });
  const personalMeter = createSmsMeter({ channel: 'sms', text: '' });
  const override = el('input', { type: 'checkbox', id: 'signature-override' });
  const scope = el('p', { class: 'ui-supporting signature-scope' });
  const readOnly = el('p', { id: 'settings-signature-read-only', class: 'ui-notice', 'data-tone': 'warning', hidden: true });
  const status = el('p', { class: 'signature-status', role: 'status' });
  const savePractice = el('button', { type: 'button', class: 'primary-button', text: 'Standardsignatur speichern' });
  const savePersonal = el('button', { type: 'button', class: 'primary-button', text: 'Meine Signatur speichern' });
  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Signaturen neu laden', text: 'Neu laden' });
  root.replaceChildren(el('section', { class: 'signature-settings', 'aria-labelledby': 'signature-settings-heading' }, [
    el('h3', { id: 'signature-settings-heading', text: 'SMS-Signatur' }), scope, readOnly,
    el('p', { class: 'ui-supporting', text: 'Wird bei neuen Nachrichten automatisch angehängt und bei Zeichen, SMS-Teilen und Kosten mitgezählt. In Vorlagen kann {Signatur} die Position bestimmen.' }),
    el('label', { for: 'signature-practice', text: 'Standardsignatur' }), practiceText, practiceMeter.element,
    el('div', { class: 'signature-actions' }, [savePractice]),
    el('label', { class: 'signature-override' }, [override, document.createTextNode(' Persönliche Signatur verwenden')]),
    el('label', { for: 'signature-personal', text: 'Persönlich für den angemeldeten Zanto-Benutzer' }), personalText, personalMeter.element,
    el('div', { class: 'signature-actions' }, [reload, savePersonal]),
    el('p', { class: 'ui-supporting', text: 'Nur Klartext, maximal 500 Zeichen. Wer eine leere persönliche Signatur aktiviert, verwendet keine Signatur.' }),
    status,
  ]));

  const capability = () => practiceCapability(bridge, 'signature');
  const loadedNow = () => doc !== null && loadedFor === bridge.actor && bridge.actor !== null;
  const publish = () => {
    const value = loadedNow() ? doc : null;
    for (const listener of [...listeners]) {
      try { listener(value); } catch { /* one listener cannot stop the others */ }
    }
  };

  function render() {
    const cap = capability();
    const available = cap.state === 'available';
    scope.textContent = typeof bridge.settingsScopeLabel === 'function' ? bridge.settingsScopeLabel('site') : '';
    readOnly.hidden = available;
    readOnly.textContent = available ? '' : practiceCapabilityReason(cap, 'Signaturen bearbeiten');
    const loaded = loadedNow();
    practiceText.readOnly = !available;
    personalText.readOnly = !available;
    practiceText.disabled = saving || !loaded;
    personalText.disabled = saving || !loaded || (available && !override.checked);
    override.disabled = saving || !loaded || !available;
    savePractice.disabled = override.disabled || unclear !== null || practiceText.value === doc.practice.text;
    savePersonal.disabled = override.disabled || unclear !== null
      || (personalText.value === doc.personal.text && override.checked === doc.personal.override);
    reload.disabled = saving;
    practiceMeter.update({ text: practiceText.value });
    personalMeter.update({ text: personalText.value });
    if (message) status.textContent = message;
    else if (loaded) status.textContent = `Persönliche Einstellungen für ${bridge.actor?.username || 'den angemeldeten Benutzer'}.`;
    else status.textContent = '';
  }

  function fill(scopeName) {
    if (scopeName !== 'user') practiceText.value = doc.practice.text;
    if (scopeName !== 'practice') {
      personalText.value = doc.personal.text;
      override.checked = doc.personal.override;
    }
  }

  async function load() {
    seq += 1;
    const mine = seq;
    const actor = bridge.actor;
    doc = null;
    loadedFor = null;
    if (unclear && unclear.actor !== actor) unclear = null;
    message = unclear ? UNCLEAR_WRITE_TEXT : '';
    practiceText.value = '';
    personalText.value = '';
    override.checked = false;
    publish();
    render();
    if (!actor?.groupId || !bridge.native || capability().state === 'unavailable') return;
    try {
      const read = validateSignatureDocument(await bridge.readSetting('signature'));
      if (mine !== seq || bridge.actor !== actor) return;
      doc = read;
      loadedFor = actor;
      fill('both');
      if (unclear) settleUnclear(read);
      publish();
    } catch {
      if (mine !== seq || bridge.actor !== actor) return;
      message = unclear ? UNCLEAR_WRITE_TEXT : TEXTS.failed;
    }
    render();
  }

  // The first read after a lost reply decides, once: a newer version of the
  // saved scope with the text sent means the save landed; else the draft
  // comes back into its field.
  function settleUnclear(read) {
    const pending = unclear;
    unclear = null;
    const isUser = pending.scope === 'user';
    const stored = isUser ? read.personal : read.practice;
    const landed = stored.version > pending.version && stored.text === pending.text
      && (!isUser || read.personal.override === pending.override);
    if (landed) {
      message = TEXTS.saved;
      return;
    }
    if (isUser) {
      personalText.value = pending.text;
      override.checked = pending.override;
    } else {
      practiceText.value = pending.text;
    }
    message = WRITE_NOT_ARRIVED_TEXT;
  }

  async function save(scopeName) {
    if (!loadedNow() || saving || unclear) return;
    const mine = seq;
    const actor = bridge.actor;
    const isUser = scopeName === 'user';
    const body = {
      scope: scopeName,
      version: isUser ? doc.personal.version : doc.practice.version,
      text: isUser ? personalText.value : practiceText.value,
      override: isUser ? override.checked : false,
    };
    saving = true;
    message = 'Wird gespeichert …';
    render();
    let answered = false;
    try {
      const reply = await bridge.saveSetting('signature', body);
      answered = true;
      const saved = validateSignatureDocument(reply);
      if (mine !== seq || bridge.actor !== actor) return;
      doc = saved;
      fill(scopeName);
      message = TEXTS.saved;
      saving = false;
      render();
      publish();
      savedDialog(dialog(), {
        title: isUser ? 'Persönliche Signatur gespeichert' : 'Standardsignatur gespeichert',
        message: 'Die Signatur wurde gespeichert.',
        detail: 'Die wirksame Signatur gilt für neue Nachrichten und ergänzt offene Signaturplatzhalter.',
      });
      return;
    } catch (error) {
      if (mine !== seq || bridge.actor !== actor) return;
      // A reply that came but is no signature document is as good as lost.
      if (answered || isUnclearWrite(error)) {
        unclear = { actor, scope: scopeName, version: body.version, text: body.text, override: body.override };
        message = UNCLEAR_WRITE_TEXT;
      } else {
        message = bridge.siteSettingsError?.(error) ?? TEXTS.notSaved;
      }
    }
    saving = false;
    render();
  }

  for (const node of [practiceText, personalText, override]) {
    node.addEventListener('input', () => { if (!saving && !unclear) message = ''; render(); });
    node.addEventListener('change', render);
  }
  savePractice.addEventListener('click', () => save('practice'));
  savePersonal.addEventListener('click', () => save('user'));
  reload.addEventListener('click', load);

  const published = Object.freeze({
    subscribe(listener) {
      listeners.add(listener);
      try { listener(loadedNow() ? doc : null); } catch { /* see publish */ }
      return () => listeners.delete(listener);
    },
    reload: load,
  });
  window.KELVOSignature = published;
  bridge.onConnection?.(() => load());
  render();
  Promise.resolve(bridge.ready).then(() => load(), () => {});
  return published;
}

if (typeof window !== 'undefined' && window.KELVO
  && (document.getElementById('signature-settings') || document.getElementById('settings-view'))) {
  mountSignature(window.KELVO);
}
