// The practice-wide SMS dispatch switch (settings tab "SMS"): SMS sending on
// or paused for every site and workstation of the practice. Switching on asks
// first, pausing does not; every save is read back and compared, and a save
// whose outcome is unclear blocks the switch until the user reloads: it is
// never sent again on its own. The send view sets the group (setGroup).
import {
  createReadBackController, errorText, savedDialog, settingsHost,
} from './consent-ui.mjs';
import { smsDispatchStatus } from './sms-status.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const PATH = '/v1/zanto/sms-dispatch-settings';
const TEXTS = Object.freeze({
  loading: 'SMS-Einstellung wird geladen …',
  // A load that succeeds says nothing.
  loaded: '',
  signIn: 'Zuerst für die gewählte Praxis anmelden.',
  invalidated: 'Praxis, Anmeldung oder Server geändert. Einstellung neu laden.',
  unavailable: 'Diese Einstellung ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  notConfirmed: 'SMS-Einstellung nicht bestätigt. Verbindung prüfen und neu laden.',
  saving: 'Wird gespeichert …',
  confirmOn: 'Einschalten bestätigen …',
  pausing: 'SMS-Versand wird pausiert …',
  declined: 'Einschalten abgebrochen.',
  savedOn: 'SMS-Einstellung gespeichert.',
  savedOff: 'SMS-Pause gespeichert.',
  conflict: 'Zwischenzeitlich geändert. Neu laden und den gespeicherten Stand prüfen; nicht erneut speichern.',
  unclear: 'Speicherergebnis unklar. Neu laden und den gespeicherten Stand prüfen. Es wird nicht automatisch erneut gespeichert.',
  unconfirmed: 'Bestätigung nicht verfügbar. Neu laden und erneut bewusst entscheiden.',
  notArrived: 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Schalter zeigt den gespeicherten Stand.',
  pending: 'Schalter eingeschaltet, Versand noch nicht bereit.',
});

export function validateSmsDispatch(doc) {
  const ok = doc && typeof doc === 'object' && Number.isSafeInteger(doc.version) && doc.version >= 0
    && typeof doc.enabled === 'boolean' && typeof doc.effective === 'boolean' && !(doc.effective && !doc.enabled)
    && (doc.reason === null || typeof doc.reason === 'string') && doc.scope === 'kv';
  if (!ok) throw new Error('sms_dispatch_response_invalid');
  return Object.freeze({ version: doc.version, enabled: doc.enabled, effective: doc.effective, reason: doc.reason, scope: doc.scope });
}

// A readiness code the SMS reading knows, named anywhere in the error text.
const UNKNOWN = smsDispatchStatus('\u0000').title;
function readinessOf(error) {
  for (const code of errorText(error).match(/[a-z][a-z0-9_]{2,63}/g) ?? []) {
    if (smsDispatchStatus(code).title !== UNKNOWN) return code;
  }
  return null;
}

const refusedAsConflict = (error) => /conflict|version|409|readback/i.test(errorText(error));

export function createSmsDispatchController({ bridge, dialog, onChange, onInvalidate, onSaved = () => {} } = {}) {
  return createReadBackController({
    bridge,
    onInvalidate,
    path: PATH,
    validate: validateSmsDispatch,
    onChange,
    lostEpoch: 'invalidate',
    texts: {
      loading: TEXTS.loading,
      loaded: TEXTS.loaded,
      signIn: TEXTS.signIn,
      invalidated: TEXTS.invalidated,
      saving: TEXTS.saving,
      failed: (error) => (/connector_update_required|404|not_found|not found|unsupported/i.test(errorText(error))
        ? TEXTS.unavailable : TEXTS.notConfirmed),
    },
    plan(doc, enabled) {
      if (typeof enabled !== 'boolean' || enabled === doc.enabled) return null;
      return {
        before: enabled ? TEXTS.confirmOn : TEXTS.pausing,
        ask: enabled ? () => dialog().confirm({
          title: 'SMS-Versand einschalten?',
          message: 'Gilt für alle Betriebsstätten und Arbeitsplätze der Praxis. Aktive Regeln können automatisch SMS auslösen, einschließlich Passwort-SMS für Rechnungen.',
          note: 'E-Mail bleibt unverändert. Empfänger-, Einwilligungs-, Freigabe- und Guthabenprüfungen gelten weiterhin. Bereits übermittelte SMS lassen sich durch Pausieren nicht zurückholen.',
          confirmLabel: 'SMS-Versand einschalten',
        }) : null,
        declined: TEXTS.declined,
        body: { version: doc.version, enabled },
        confirms: (saved) => saved.enabled === enabled,
        readbackCode: 'sms_dispatch_readback_conflict',
        success: () => (enabled ? TEXTS.savedOn : TEXTS.savedOff),
        after: (saved) => {
          onSaved(saved);
          savedDialog(dialog(), {
            title: enabled ? 'SMS-Versand eingeschaltet' : 'SMS-Versand pausiert',
            message: saved.effective ? 'SMS-Versand aktiv.' : smsDispatchStatus(saved.reason).text,
            detail: 'Gilt für alle Arbeitsplätze dieser Praxis. E-Mail bleibt unverändert. Keine Zustellgarantie; die Guthabenprüfung gilt weiterhin.',
          });
        },
        failure(error, sent) {
          const code = readinessOf(error);
          if (code) return `Nicht gespeichert. ${smsDispatchStatus(code).text} Einstellung neu laden.`;
          if (refusedAsConflict(error)) return TEXTS.conflict;
          return sent ? TEXTS.unclear : TEXTS.unconfirmed;
        },
        // A sent change that was neither refused nor found conflicting may
        // have landed: the next read tells.
        unclear: (error) => !readinessOf(error) && !refusedAsConflict(error),
        notArrived: TEXTS.notArrived,
        // Found landed by that read: the read's own word (a load that
        // succeeds says nothing); the send view hears of it as of a save.
        landedText: TEXTS.loaded,
        settled: (read) => onSaved(read),
      };
    },
  });
}

/** The status line: the message, the pending note and the reason's text. */
export function smsDispatchLine(snapshot) {
  const doc = snapshot.document;
  const parts = [snapshot.message];
  if (doc && doc.enabled && !doc.effective) parts.push(TEXTS.pending);
  if (doc && doc.reason) parts.push(smsDispatchStatus(doc.reason).text);
  return parts.filter((p) => p).join(' ');
}

export function mountSmsDispatch(bridge, { host, dialog = () => window.KELVODialog } = {}) {
  const root = settingsHost(host, ['sms-dispatch-settings', 'sender-settings'], 'sms_dispatch_host_missing');
  let render = () => {};
  // The dialog this panel opened, so an invalidation can cancel exactly it.
  let ownDialog = null;
  const dialogs = () => {
    const service = dialog();
    return {
      ...service,
      confirm(options) {
        const before = new Set(document.querySelectorAll('dialog.qz-dialog[open]'));
        const answer = service.confirm(options);
        ownDialog = [...document.querySelectorAll('dialog.qz-dialog[open]')].find((d) => !before.has(d)) ?? null;
        return Promise.resolve(answer).finally(() => { ownDialog = null; });
      },
    };
  };
  const controller = createSmsDispatchController({
    bridge,
    dialog: dialogs,
    onChange: () => render(),
    onInvalidate: () => {
      if (ownDialog && ownDialog.open) {
        try { dialog().cancelAll?.(); } catch { /* the dialog closes with the page */ }
      }
    },
    onSaved: () => window.dispatchEvent(new CustomEvent('kelvo:sms-dispatch-changed', { detail: { groupId: controller.group } })),
  });

  const scope = el('p', { id: 'sms-dispatch-scope', class: 'ui-supporting' });
  const toggle = el('input', { type: 'checkbox', role: 'switch', id: 'sms-dispatch-enabled' });
  const status = el('p', { id: 'sms-dispatch-status', role: 'status' });
  const sharedReload = root.closest('#settings-sms') && document.getElementById('sms-settings-reload');
  let holdingShared = false;
  const reload = sharedReload ? null
    : el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'SMS-Versand neu laden', text: 'Neu laden' });
  const section = el('section', { class: 'sms-dispatch-control', 'aria-labelledby': 'sms-dispatch-heading' }, [
    el('h3', { id: 'sms-dispatch-heading', text: 'SMS-Versand' }), scope,
    el('div', { class: 'sms-dispatch-row' }, [toggle, el('label', { for: 'sms-dispatch-enabled', text: 'SMS-Versand erlauben' })]),
    el('p', { id: 'sms-dispatch-help', class: 'ui-supporting', text: 'Pausieren stoppt neue SMS einschließlich Automatik und Rechnungspasswörtern per SMS. Bereits übermittelte SMS können noch ankommen. E-Mail bleibt unverändert.' }),
    status, ...(reload ? [el('div', { class: 'sms-dispatch-actions' }, [reload])] : []),
  ]);
  if (root.id === 'sender-settings') root.prepend(section);
  else root.replaceChildren(section);

  render = () => {
    const snap = controller.snapshot();
    scope.textContent = (typeof bridge.settingsScopeLabel === 'function' && bridge.settingsScopeLabel('practice'))
      || 'Gilt für die angemeldete Praxis.';
    toggle.checked = snap.document?.enabled === true;
    toggle.disabled = !snap.readyBinding;
    status.textContent = smsDispatchLine(snap);
    if (reload) reload.disabled = snap.busy;
    // The tab's shared reload would start a read that drops a running
    // save's answer: it waits while this panel loads or saves (and while
    // the sender panel saves).
    if (sharedReload) {
      sharedReload.toggleAttribute('data-dispatch-busy', snap.busy);
      if (snap.busy) sharedReload.disabled = true;
      else if (holdingShared) sharedReload.disabled = sharedReload.hasAttribute('data-sender-busy');
      holdingShared = snap.busy;
    }
  };
  toggle.addEventListener('change', async () => {
    const wanted = toggle.checked;
    toggle.checked = controller.snapshot().document?.enabled === true;
    await controller.change(wanted);
    if (controller.readyBinding()) toggle.focus();
  });
  reload?.addEventListener('click', () => controller.load());

  const published = Object.freeze({
    setGroup: (groupId) => controller.setGroup(groupId),
    reload: () => controller.load(),
    readyBinding: () => controller.readyBinding(),
    snapshot: () => controller.snapshot(),
  });
  window.KELVOSmsDispatch = published;
  bridge.onConnection?.(() => controller.invalidate());
  render();
  return published;
}

if (typeof window !== 'undefined' && window.KELVO && (document.getElementById('sms-dispatch-settings')
  || document.getElementById('sender-settings') || document.getElementById('settings-view'))) {
  mountSmsDispatch(window.KELVO);
}
