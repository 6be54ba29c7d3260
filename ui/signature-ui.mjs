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
  const S = {
    doc: null,
    loadedFor: null,
    seq: 0,
    saving: false,
    message: '',
    // A save whose reply was lost: {actor, scope, version, text, override},
    // until the next read shows whether it landed. Saving stays off meanwhile.
    unclear: null,
  };
  const listeners = new Set();
  const view = signaturePanel(root);
  const capability = () => practiceCapability(bridge, 'signature');
  const loadedNow = () => S.doc !== null && S.loadedFor === bridge.actor && bridge.actor !== null;
  const publish = () => {
    const value = loadedNow() ? S.doc : null;
    for (const listener of [...listeners]) {
      try { listener(value); } catch { /* one listener cannot stop the others */ }
    }
  };
  const render = () => renderSignature(view, S, { bridge, capability, loadedNow });
  const load = signatureReadPart(bridge, S, view, { render, publish, capability });
  const save = signatureSavePart(bridge, S, view, { render, publish, loadedNow, dialog });

  for (const node of [view.practiceText, view.personalText, view.override]) {
    node.addEventListener('input', () => { if (!S.saving && !S.unclear) S.message = ''; render(); });
    node.addEventListener('change', render);
  }
  view.savePractice.addEventListener('click', () => save('practice'));
  view.savePersonal.addEventListener('click', () => save('user'));
  view.reload.addEventListener('click', load);

  const published = Object.freeze({
    subscribe(listener) {
      listeners.add(listener);
      try { listener(loadedNow() ? S.doc : null); } catch { /* see publish */ }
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

function signaturePanel(root) {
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
    el('label', { class: 'signature-override chart-toggle' }, [override, document.createTextNode(' Persönliche Signatur verwenden')]),
    el('label', { for: 'signature-personal', text: 'Persönlich für den angemeldeten Zanto-Benutzer' }), personalText, personalMeter.element,
    el('div', { class: 'signature-actions' }, [reload, savePersonal]),
    el('p', { class: 'ui-supporting', text: 'Nur Klartext, maximal 500 Zeichen. Wer eine leere persönliche Signatur aktiviert, verwendet keine Signatur.' }),
    status,
  ]));
  return { practiceText, personalText, practiceMeter, personalMeter, override, scope, readOnly, status, savePractice, savePersonal, reload };
}

function renderSignature(view, S, { bridge, capability, loadedNow }) {
  const { practiceText, personalText, practiceMeter, personalMeter, override, scope, readOnly, status, savePractice, savePersonal, reload } = view;
  const cap = capability();
  const available = cap.state === 'available';
  scope.textContent = typeof bridge.settingsScopeLabel === 'function' ? bridge.settingsScopeLabel('site') : '';
  readOnly.hidden = available;
  readOnly.textContent = available ? '' : practiceCapabilityReason(cap, 'Signaturen bearbeiten');
  const loaded = loadedNow();
  practiceText.readOnly = !available;
  personalText.readOnly = !available;
  practiceText.disabled = S.saving || !loaded;
  personalText.disabled = S.saving || !loaded || (available && !override.checked);
  override.disabled = S.saving || !loaded || !available;
  savePractice.disabled = override.disabled || S.unclear !== null || practiceText.value === S.doc.practice.text;
  savePersonal.disabled = override.disabled || S.unclear !== null
    || (personalText.value === S.doc.personal.text && override.checked === S.doc.personal.override);
  reload.disabled = S.saving;
  practiceMeter.update({ text: practiceText.value });
  personalMeter.update({ text: personalText.value });
  if (S.message) status.textContent = S.message;
  else if (loaded) status.textContent = `Persönliche Einstellungen für ${bridge.actor?.username || 'den angemeldeten Benutzer'}.`;
  else status.textContent = '';
}

// Fills the fields of a scope ('practice', 'user' or 'both') from the document.
function fillSignature({ practiceText, personalText, override }, doc, scopeName) {
  if (scopeName !== 'user') practiceText.value = doc.practice.text;
  if (scopeName !== 'practice') {
    personalText.value = doc.personal.text;
    override.checked = doc.personal.override;
  }
}

function signatureReadPart(bridge, S, view, { render, publish, capability }) {
  const { practiceText, personalText, override } = view;
  return async function load() {
    S.seq += 1;
    const mine = S.seq;
    const actor = bridge.actor;
    S.doc = null;
    S.loadedFor = null;
    if (S.unclear && S.unclear.actor !== actor) S.unclear = null;
    S.message = S.unclear ? UNCLEAR_WRITE_TEXT : '';
    practiceText.value = '';
    personalText.value = '';
    override.checked = false;
    publish();
    render();
    if (!actor?.groupId || !bridge.native || capability().state === 'unavailable') return;
    try {
      const read = validateSignatureDocument(await bridge.readSetting('signature'));
      if (mine !== S.seq || bridge.actor !== actor) return;
      S.doc = read;
      S.loadedFor = actor;
      fillSignature(view, read, 'both');
      if (S.unclear) settleUnclear(read);
      publish();
    } catch {
      if (mine !== S.seq || bridge.actor !== actor) return;
      S.message = S.unclear ? UNCLEAR_WRITE_TEXT : TEXTS.failed;
    }
    render();
  };

  // The first read after a lost reply decides, once: a newer version of the
  // saved scope with the text sent means the save landed; else the draft
  // comes back into its field.
  function settleUnclear(read) {
    const pending = S.unclear;
    S.unclear = null;
    const isUser = pending.scope === 'user';
    const stored = isUser ? read.personal : read.practice;
    const landed = stored.version > pending.version && stored.text === pending.text
      && (!isUser || read.personal.override === pending.override);
    if (landed) {
      S.message = TEXTS.saved;
      return;
    }
    if (isUser) {
      personalText.value = pending.text;
      override.checked = pending.override;
    } else {
      practiceText.value = pending.text;
    }
    S.message = WRITE_NOT_ARRIVED_TEXT;
  }
}

function signatureSavePart(bridge, S, view, { render, publish, loadedNow, dialog }) {
  const { practiceText, personalText, override } = view;
  return async function save(scopeName) {
    if (!loadedNow() || S.saving || S.unclear) return;
    const mine = S.seq;
    const actor = bridge.actor;
    const isUser = scopeName === 'user';
    const body = {
      scope: scopeName,
      version: isUser ? S.doc.personal.version : S.doc.practice.version,
      text: isUser ? personalText.value : practiceText.value,
      override: isUser ? override.checked : false,
    };
    S.saving = true;
    S.message = 'Wird gespeichert …';
    render();
    let answered = false;
    try {
      const reply = await bridge.saveSetting('signature', body);
      answered = true;
      const saved = validateSignatureDocument(reply);
      if (mine !== S.seq || bridge.actor !== actor) return;
      S.doc = saved;
      fillSignature(view, saved, scopeName);
      S.message = TEXTS.saved;
      S.saving = false;
      render();
      publish();
      savedDialog(dialog(), {
        title: isUser ? 'Persönliche Signatur gespeichert' : 'Standardsignatur gespeichert',
        message: 'Die Signatur wurde gespeichert.',
        detail: 'Die wirksame Signatur gilt für neue Nachrichten und ergänzt offene Signaturplatzhalter.',
      });
      return;
    } catch (error) {
      if (mine !== S.seq || bridge.actor !== actor) return;
      // A reply that came but is no signature document is as good as lost.
      if (answered || isUnclearWrite(error)) {
        S.unclear = { actor, scope: scopeName, version: body.version, text: body.text, override: body.override };
        S.message = UNCLEAR_WRITE_TEXT;
      } else {
        S.message = bridge.siteSettingsError?.(error) ?? TEXTS.notSaved;
      }
    }
    S.saving = false;
    render();
  };
}

if (typeof window !== 'undefined' && window.KELVO
  && (document.getElementById('signature-settings') || document.getElementById('settings-view'))) {
  mountSignature(window.KELVO);
}
