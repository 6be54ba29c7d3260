// Whether the practice can actually send mail, inside the e-mail settings:
// the registration of the practice address on the provided mail domain (or
// the SMTP login check on the own server), a confirmed test mail without
// patient data, and the newest test mails.
//
// A test mail keeps its page-made id for the same address until a terminal
// result: a reply that got lost is asked for again under the same id, which
// the connector answers without sending a second mail.
import { practiceDateTimeFormat } from './appointment-time.mjs';
import { praxisMailDomain } from './email-core.mjs';
import { practiceCapability, practiceCapabilityReason } from './practice-context.mjs';
import { isUnclearWrite } from './request-feedback.mjs';

// The page's element builder (icons.js), read at call time.
const element = (...args) => window.KELVOUI.element(...args);
const patch = (...args) => window.KELVOUI.patch(...args);

const PATHS = Object.freeze({
  status: '/v1/zanto/email/status',
  verify: '/v1/zanto/email/verify',
  deactivate: '/v1/zanto/email/deactivate',
  test: '/v1/zanto/email/test',
  history: '/v1/zanto/email/history',
});
const NOTICE_KEY = 'velquaris:mail-address-notice:';
const CODE = /^[a-z][a-z0-9_]{2,63}$/;
const EMAIL = /^[^\s@]{1,64}@[^\s@]+\.[^\s@]+$/;
const TEST_ADDRESS_INVALID = 'Bitte eine gültige Testadresse eingeben.';

export const REJECTION_TEXTS = Object.freeze({
  email_status_update_required: 'Zum Prüfen der Velquaris-Adresse den Velquaris Server aktualisieren.',
  mail_login_required: 'Für diese Praxis fehlt die Mailfreigabe.',
  mail_cloud_unavailable: 'Der Velquaris-Maildienst antwortet gerade nicht. Bitte später neu laden.',
  practice_site_required: 'Zum Prüfen der Adresse zuerst eine Betriebsstätte auswählen.',
  practice_site_scope_invalid: 'Die Betriebsstätte konnte nicht bestätigt werden. Bitte erneut auswählen.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  mail_not_enabled: 'Der Velquaris-Mailversand ist für diese Praxis noch nicht freigeschaltet.',
  mail_input_invalid: 'Die gespeicherte Wunschadresse ist ungültig. Bitte prüfen und speichern.',
  email_site_required: 'Für die E-Mail-Einstellungen zuerst eine Betriebsstätte auswählen.',
  email_site_scope_invalid: 'Die Betriebsstätte konnte nicht bestätigt werden. Bitte erneut auswählen.',
  email_site_scope_unavailable: 'Die Betriebsstätte ist für E-Mails gerade nicht verfügbar. Bitte neu laden.',
  email_context_invalid: 'Die Praxisdaten aus Zanto sind für E-Mails unvollständig. Bitte neu laden.',
  kv_scope_unverified: 'Die Praxiszuordnung konnte nicht bestätigt werden. Bitte neu anmelden.',
});

const state = (label, detail, type = 'error', terminal = true) => Object.freeze({ label, detail, type, terminal });
export const DELIVERY_STATES = Object.freeze({
  accepted: state('Vom Mailserver angenommen', 'SMTP-Annahme ist noch kein Zustellnachweis. Bitte Posteingang und Spam-Ordner prüfen.', 'success'),
  smtp_rejected: state('Vom Mailserver abgelehnt', 'Absender- oder SMTP-Einstellungen prüfen.'),
  smtp_4xx_rejected: state('Vom Mailserver vorübergehend abgelehnt', 'Der Mailserver meldet eine vorübergehende SMTP-Ablehnung. Einstellungen und Providerlimit prüfen; nicht automatisch erneut senden.'),
  smtp_5xx_rejected: state('Vom Mailserver dauerhaft abgelehnt', 'Der Mailserver meldet eine dauerhafte SMTP-Ablehnung. Absender, Domainfreigabe und Empfänger prüfen.'),
  smtp_auth_error: state('SMTP-Anmeldung fehlgeschlagen', 'SMTP-Benutzer, Passwort und Absenderberechtigung prüfen.'),
  mail_login_required: state('Velquaris-Mailfreigabe nicht angemeldet', 'Bitte zuerst die Velquaris-Mailfreigabe für diese Praxis anmelden lassen und danach erneut testen.'),
  mail_not_reserved: state('Velquaris-Absender nicht freigeschaltet', 'Die Adresse in den E-Mail-Einstellungen erneut registrieren oder die KV-Zuordnung prüfen.'),
  mail_not_enabled: state('Velquaris-Mailversand nicht freigegeben', 'Der zentrale Mailversand ist noch nicht aktiviert. Bitte die Versandfreigabe prüfen.'),
  mail_busy: state('Versand läuft bereits', 'Bitte kurz warten und den Verlauf aktualisieren.', 'warning'),
  mail_rate_limited: state('Zu viele Testmails', 'Bitte kurz warten, bevor eine weitere Testmail gestartet wird.'),
  mail_input_invalid: state('Testmaildaten ungültig', 'Absender, Empfänger oder Mail-Einstellungen prüfen.'),
  mail_local_renderer_invalid: state('Lokaler Mailrenderer fehlerhaft', 'Die E-Mail konnte nicht aufgebaut werden. Bitte das Mail-Layout prüfen. Falls das Problem bleibt, wenden Sie sich an Ihren Administrator.'),
  mail_cloud_renderer_invalid: state('Zentrale Mailprüfung fehlerhaft', 'Die Anfrage erreicht den Maildienst, scheitert dort aber beim Aufbau der Mail. Bitte das Mail-Layout prüfen.'),
  mail_request_invalid: state('Testmaildaten ungültig', 'Die zentrale Mailprüfung konnte die Anfrage nicht lesen.'),
  mail_request_fields_invalid: state('Testmaildaten ungültig', 'Diese E-Mail-Funktion ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.'),
  mail_prefix_invalid: state('Absender ungültig', 'Die Velquaris-Absenderadresse ist ungültig oder nicht zulässig.'),
  mail_recipient_invalid: state('Empfänger ungültig', 'Die eingegebene Testadresse wurde zentral als ungültig abgelehnt.'),
  mail_test_invalid: state('Testmodus ungültig', 'Die Testmail wurde mit einem ungültigen Teststatus übermittelt.'),
  mail_layout_invalid: state('Mail-Layout ungültig', 'Der gespeicherte Kopf/Fuß der Mail ist nicht gültig. Layout bitte neu speichern.'),
  mail_layout_values_invalid: state('Mail-Daten ungültig', 'Die Praxisdaten für die Platzhalter konnten nicht verarbeitet werden.'),
  mail_id_invalid: state('Testmail-ID ungültig', 'Bitte die Seite neu laden und die Testmail erneut starten.'),
  mail_id_conflict: state('Testmail bereits anders verwendet', 'Diese Versand-ID wurde bereits mit anderen Maildaten verwendet. Bitte eine neue Testmail starten.'),
  mail_logo_invalid: state('Praxislogo ungültig', 'Das gespeicherte Praxislogo ist beschädigt oder passt nicht zum Dateityp. Logo entfernen oder erneut als PNG, JPEG oder WebP hochladen.'),
  mail_reply_to_required: state('Antwortadresse fehlt', 'Für den Versand über die Velquaris-Adresse bitte eine gültige Praxis-E-Mail als Antwortadresse (Reply-To) hinterlegen und speichern.'),
  mail_cloud_unavailable: state('Velquaris-Maildienst nicht erreichbar', 'Der zentrale Maildienst konnte den Versand nicht annehmen. Nicht automatisch erneut senden.'),
  rejected: state('Nicht angenommen', 'Der Mailserver hat die Testmail abgelehnt. Absender- oder SMTP-Einstellungen prüfen.'),
  tls_error: state('Sichere Verbindung zum Mailserver fehlgeschlagen', 'Server und Verschlüsselung prüfen.'),
  smtp_tls_error: state('Sichere Verbindung zum Mailserver fehlgeschlagen', 'Server und Verschlüsselung prüfen.'),
  connection_error: state('Mailserver nicht erreichbar', 'Verbindung und Serveradresse prüfen.'),
  smtp_connection_error: state('Mailserver nicht erreichbar', 'Verbindung und Serveradresse prüfen.'),
  dns_error: state('Mailserver-Adresse nicht gefunden', 'Serveradresse prüfen.'),
  smtp_dns_error: state('Mailserver-Adresse nicht gefunden', 'Serveradresse prüfen.'),
  unknown: state('Ergebnis unklar – nicht erneut senden', 'Nicht automatisch erneut senden. Bitte zuerst den Mailverlauf prüfen.', 'warning', false),
  submitting: state('Versand läuft / Ergebnis noch offen', 'Nicht erneut senden. Bitte zuerst den Mailverlauf prüfen.', 'warning', false),
});

const own = (object, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(object, key);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const deliveryStatus = (key) => DELIVERY_STATES[own(DELIVERY_STATES, key) ? key : 'unknown'];
export const deliveryMessage = (key) => `${deliveryStatus(key).label}. ${deliveryStatus(key).detail}`;
export const rejectionText = (code) => (own(REJECTION_TEXTS, code) ? REJECTION_TEXTS[code]
  : `Bitte Einstellungen prüfen (Fehlercode: ${code}).`);

// The code of a failed request: a snake_case code or null.
export function errorCode(error) {
  const text = typeof error === 'string' ? error : typeof error?.code === 'string' ? error.code
    : typeof error?.error === 'string' ? error.error : typeof error?.message === 'string' ? error.message : '';
  return CODE.test(text) ? text : null;
}

function newId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The practice's wall clock, whatever zone the workstation runs in.
const timeFormat = practiceDateTimeFormat({ dateStyle: 'short', timeStyle: 'short' });
function germanTime(value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '—' : timeFormat.format(date);
}

const DEFAULTS = Object.freeze({
  dialog: () => globalThis.KELVODialog,
  storage: () => globalThis.localStorage,
});

// The elements of the delivery part: address actions and status in the
// sender part, and the test and history sections below the form.
function deliveryElements({ form, test, actions, managedPanel }) {
  const routeButton = element('button', { type: 'button', class: 'ghost-button email-route-action' });
  const deregister = element('button', { type: 'button', class: 'ghost-button', text: 'Adresse deregistrieren' });
  actions.append(routeButton, deregister);
  const statusLine = element('p', { class: 'email-address-status', role: 'status' });
  const noticeText = element('span');
  const noticeButton = element('button', { type: 'button', class: 'ghost-button', text: 'Verstanden' });
  const notice = element('div', { class: 'email-address-notice', role: 'status', hidden: true }, noticeText, noticeButton);
  managedPanel.append(statusLine, notice);

  const address = element('input', {
    type: 'email', id: 'email-test-address', maxLength: 254, autocomplete: 'off', placeholder: 'E-Mail-Adresse für die Testmail',
  });
  address.dataset.deliveryField = 'test';
  test.textContent = 'Testmail senden';
  const testSection = element('section', { class: 'email-section email-test', 'aria-labelledby': 'email-test-title' },
    element('h3', { id: 'email-test-title', text: 'Testversand' }),
    element('p', { text: 'Prüfen Sie das gespeicherte Layout mit einer echten Testmail ohne Patientendaten.' }),
    element('label', { class: 'email-field', for: 'email-test-address' }, element('span', { text: 'Empfänger der Testmail' }), address),
    element('p', { class: 'email-help', text: 'Die Testadresse ist frei wählbar. Testmails enthalten keine Patientendaten. Eine SMTP-Annahme ist noch kein Zustellnachweis.' }),
    element('div', { class: 'email-actions' }, test));
  const refresh = element('button', { type: 'button', class: 'ghost-button', text: 'Mailverlauf aktualisieren' });
  const list = element('ul', { class: 'email-history-list' });
  const historySection = element('section', { class: 'email-section email-history', 'aria-labelledby': 'email-history-title' },
    element('h3', { id: 'email-history-title', text: 'Verlauf' }),
    element('p', { text: 'Ihre fünf neuesten Testmails. Eine SMTP-Annahme ist noch kein Zustellnachweis.' }),
    element('div', { class: 'email-actions' }, refresh), list);
  form.append(testSection, historySection);
  return { routeButton, deregister, statusLine, noticeText, noticeButton, notice, address, test, refresh, list, form };
}

// The address line under the provided route.
function statusText(state, managed) {
  if (!state.doc) return '';
  if (state.unsaved) return 'Änderungen noch nicht gespeichert.';
  if (state.status === 'reserved') return state.differs ? 'Registriert · die bisherige Versandadresse ist aktiv.' : `Registriert · bereit für den Versand. ${managed}`;
  if (state.status === 'inactive') return 'Deregistriert · Versand deaktiviert';
  if (state.status === 'not_reserved') return 'Noch nicht registriert';
  if (state.status === 'checking') return 'Registrierung wird geprüft …';
  return state.statusError || 'Registrierungsstatus nicht verfügbar. Bitte neu laden.';
}

// Draws the delivery part from its state and what the practice context
// allows; `dismissed(address)` tells whether a notice was put away.
function renderDelivery(els, state, { kelvo, writable, testCapability, managed, dismissed }) {
  const ready = !!state.doc && !state.busy && !state.unsaved && writable;
  patch(els.routeButton, {
    hidden: kelvo && state.status === 'reserved',
    text: kelvo ? (state.status === 'inactive' ? 'Adresse wieder registrieren' : 'Adresse registrieren') : 'Verbindung prüfen',
    disabled: !ready,
  });
  patch(els.deregister, { hidden: !(kelvo && state.status === 'reserved'), disabled: !ready });
  patch(els.test, {
    disabled: !ready || testCapability.state !== 'available' || (kelvo && state.status !== 'reserved'),
    title: testCapability.state === 'available' ? 'Sendet eine echte Mail ohne Patientendaten.' : practiceCapabilityReason(testCapability, 'Test-E-Mail senden'),
  });
  patch(els.refresh, { disabled: !state.doc || state.busy });
  patch(els.address, { disabled: !state.doc || state.busy });
  patch(els.form, { inert: state.busy });
  patch(els.statusLine, { text: statusText(state, managed) });
  const showNotice = !!state.doc && kelvo && !state.unsaved && state.status === 'reserved' && !!state.pendingNotice && !dismissed(state.pendingNotice);
  patch(els.notice, { hidden: !showNotice });
  patch(els.noticeText, {
    text: showNotice ? `Ihre Versandadresse lautet jetzt ${state.pendingNotice}. Antworten gehen weiterhin an die hinterlegte Praxisadresse.` : '',
  });
}

// The newest five test mails of a history reply, or why there are none.
function drawHistory(list, reply) {
  const items = (Array.isArray(reply?.items) ? reply.items : []).filter((i) => i && i.test === true).slice(0, 5);
  if (items.length === 0) {
    list.replaceChildren(element('li', { class: 'email-history-empty', text: 'Noch keine Testmails versendet.' }));
    return;
  }
  list.replaceChildren(...items.map((item) => {
    const s = deliveryStatus(typeof item.errorCode === 'string' && item.errorCode ? item.errorCode : item.state);
    return element('li', { class: 'email-history-item', 'data-tone': s.type },
      element('strong', { text: s.label }),
      element('span', { class: 'email-history-meta', text: `${germanTime(item.createdAt)} · ${typeof item.to === 'string' ? item.to : ''}` }),
      element('span', { class: 'email-history-detail', text: s.detail }));
  }));
}

const ACTION_FAILED = 'E-Mail-Aktion konnte nicht abgeschlossen werden. Bitte Verbindung prüfen.';
const DOMAIN_STATES = new Set(['reserved', 'inactive', 'not_reserved']);

function failureText(error) {
  const code = errorCode(error);
  if (!code) return ACTION_FAILED;
  const detail = own(DELIVERY_STATES, code) && !own(REJECTION_TEXTS, code) ? DELIVERY_STATES[code].detail : rejectionText(code);
  return `E-Mail-Aktion nicht abgeschlossen. ${detail}`;
}

// Registering, checking and deregistering the sending address: each an
// optional confirmation, then one request whose reply, once its fields are
// checked, turns into the success message; a reply that fails its check, or
// names another state than the action aims at, is not a success and says
// so as a failed action does. `act(run)` runs one at a time.
function addressActions({ api, state, ready, confirm, act, setStatus, managedAddress }) {
  async function addressAction({ confirmation, working, path, done }) {
    if (!ready()) return;
    if (confirmation && !(await confirm(confirmation))) return;
    await act(async (mine) => {
      setStatus(working, 'loading');
      try {
        const reply = await api.request(path, {});
        if (mine !== state.epoch) return;
        const text = done(reply);
        setStatus(text ?? ACTION_FAILED, text ? 'success' : 'error');
      } catch (error) {
        if (mine === state.epoch) setStatus(failureText(error), 'error');
      }
    });
  }
  // The reply's state when it is one of the known ones (the status line
  // takes it), else null and the status stays as it was.
  const takeState = (reply) => {
    const s = reply && typeof reply === 'object' ? reply.domainStatus : undefined;
    if (!DOMAIN_STATES.has(s)) return null;
    state.status = s;
    return s;
  };
  const register = () => addressAction({
    confirmation: {
      title: 'Praxisadresse registrieren?', confirmLabel: 'Adresse registrieren',
      message: 'Die gespeicherte Praxisadresse wird für den Versand aktiviert. Eine Testmail können Sie anschließend separat senden.',
    },
    working: 'Adresse wird registriert …',
    path: PATHS.verify,
    done: (reply) => {
      if (typeof reply?.address !== 'string' || !DOMAIN_STATES.has(reply.domainStatus)) return null;
      const s = takeState(reply);
      state.differs = reply.address !== managedAddress();
      if (s !== 'reserved') return null;
      return state.differs ? 'Praxisadresse registriert.' : `Adresse registriert: ${reply.address}.`;
    },
  });
  const checkConnection = () => addressAction({
    working: 'SMTP-Anmeldung wird geprüft …',
    path: PATHS.verify,
    // Any known state will do (the own server has no address to reserve),
    // but only a reply of the shape asked for counts as a checked login.
    done: (reply) => (isObject(reply) && DOMAIN_STATES.has(reply.domainStatus) && typeof reply.address === 'string'
      ? 'SMTP-Verbindung und Anmeldung erfolgreich. Jetzt eine Testmail senden.' : null),
  });
  const deactivate = () => addressAction({
    confirmation: {
      title: 'Praxisadresse deregistrieren?', confirmLabel: 'Adresse deregistrieren',
      message: 'Die Praxisadresse wird für den Versand deaktiviert. Sie bleibt Ihrer Praxis zugeordnet und kann später wieder aktiviert werden. Bereits gestartete Sendungen können noch abgeschlossen werden.',
    },
    working: 'Adresse wird deregistriert …',
    path: PATHS.deactivate,
    done: (reply) => (takeState(reply) === 'inactive' ? 'Adresse deregistriert. Der Versand über diese Adresse ist deaktiviert.' : null),
  });
  return { register, checkConnection, deactivate };
}

// One test mail to the address typed: the same address without a terminal
// result reuses its id, so a repeat after a lost reply is the same mail.
async function sendTestMail({ api, state, els, confirm, act, setStatus, testCapability, loadHistory }) {
  if (els.test.disabled) return;
  const to = els.address.value.trim();
  if (!to || to.length > 254 || !EMAIL.test(to)) {
    // Said in the panel's notice as every answer of the test is, and at the
    // field, which is marked until the next input into it.
    setStatus(TEST_ADDRESS_INVALID, 'warning');
    window.KELVOUI.fieldProblem(els.address, TEST_ADDRESS_INVALID);
    return;
  }
  window.KELVOUI.fieldProblem(els.address, '');
  const ok = await confirm({
    title: 'Testmail senden?', confirmLabel: 'Testmail senden',
    message: `Eine echte E-Mail ohne Patientendaten wird an ${to} gesendet.`,
  });
  if (!ok || els.test.disabled || testCapability().state !== 'available') return;
  await act(async (mine) => {
    if (!state.request || state.request.to !== to) state.request = { id: newId(), to };
    const sent = state.request;
    setStatus('Testmail wird versendet. Bitte nicht erneut auslösen …', 'loading');
    try {
      const reply = await api.request(PATHS.test, { id: sent.id, to: sent.to });
      if (mine !== state.epoch) return;
      const key = typeof reply?.errorCode === 'string' && reply.errorCode ? reply.errorCode : reply?.state;
      const s = deliveryStatus(key);
      if (s.terminal && state.request === sent) state.request = null;
      if (!s.terminal) sent.open = true;
      setStatus(deliveryMessage(key), s.type);
    } catch (error) {
      if (mine !== state.epoch) return;
      const code = errorCode(error);
      if (code && own(DELIVERY_STATES, code) && code !== 'unknown' && code !== 'submitting') {
        if (DELIVERY_STATES[code].terminal && state.request === sent) state.request = null;
        setStatus(deliveryMessage(code), DELIVERY_STATES[code].type);
      } else if (code && !isUnclearWrite(error)) {
        // A code is the connector's answer, or the client's before sending:
        // this attempt sent nothing. A refusal before sending says nothing
        // of an earlier attempt of the same request that may have landed,
        // so that one keeps its id.
        const beforeSending = !isUnclearWrite(error, { refusals: () => false });
        if (state.request === sent && !(sent.open && beforeSending)) state.request = null;
        setStatus(`Testmail nicht gesendet. ${rejectionText(code)}`, 'error');
      } else {
        // A lost reply, and one dropped because the session changed after
        // it went out, keep the id for the next attempt, which the
        // connector answers without a second mail.
        sent.open = true;
        setStatus(deliveryMessage('unknown'), DELIVERY_STATES.unknown.type);
      }
    }
    if (mine === state.epoch) await loadHistory();
  });
}

// Reads the registration of the sending address into the state; the read
// is kept as `state.statusRead` for the offer after a sender save.
function readStatus({ api, state, managedAddress, render }) {
  const mine = state.epoch;
  state.status = 'checking';
  state.statusError = '';
  render();
  state.statusRead = (async () => {
    try {
      const reply = await api.request(PATHS.status, {});
      if (mine !== state.epoch) return;
      const s = reply?.domainStatus;
      state.status = s === 'reserved' || s === 'inactive' || s === 'not_reserved' ? s : 'unknown';
      const managed = managedAddress();
      state.differs = typeof reply?.address === 'string' && reply.address !== managed;
      if (reply?.addressChanged === true && state.status === 'reserved' && reply.address === managed) state.pendingNotice = managed;
    } catch (error) {
      if (mine !== state.epoch) return;
      state.status = 'unknown';
      const code = errorCode(error);
      state.statusError = code && code !== 'email_status_unavailable' ? rejectionText(code) : '';
    } finally {
      if (mine === state.epoch) render();
    }
  })();
  return state.statusRead;
}

/**
 * Mounts the delivery part into the settings form. `api` is the bridge,
 * `form` the settings form, `test` the test button, `setStatus(text, type)`
 * the panel's message function, `actions` the sender action row and
 * `managedPanel` the panel of the provided route. Returns {afterSave, reset}.
 */
export function mountMailDelivery(options) {
  const { api, form, test, setStatus, actions, managedPanel } = { ...DEFAULTS, ...options };
  if (!form || !test || !actions || !managedPanel) throw new Error('email_delivery_host_missing');
  const dialog = () => (typeof options.dialog === 'function' ? options.dialog() : DEFAULTS.dialog());
  const storage = () => {
    try { return (options.storage ?? DEFAULTS.storage)(); } catch { return null; }
  };
  const els = deliveryElements({ form, test, actions, managedPanel });

  const state = {
    doc: null, busy: false, unsaved: false, epoch: 0, request: null, // request: {id, to}
    status: 'unknown', statusError: '', differs: false, pendingNotice: null, statusRead: Promise.resolve(),
  };
  const dismissed = new Set();

  const route = () => (state.doc?.mode === 'smtp' ? 'smtp' : 'kelvo');
  const managedAddress = () => (state.doc && typeof state.doc.prefix === 'string' && state.doc.prefix ? `${state.doc.prefix}@${praxisMailDomain}` : '');
  const writable = () => practiceCapability(api, 'email').state === 'available';
  const testCapability = () => practiceCapability(api, 'emailTest');

  function noticeKey(addr) {
    const site = api?.practiceContext?.site?.id ?? null;
    return NOTICE_KEY + JSON.stringify([api?.identity?.licenseId ?? null, api?.actor?.groupId ?? null, site, addr]);
  }
  function wasDismissed(addr) {
    const key = noticeKey(addr);
    if (dismissed.has(key)) return true;
    try { return storage()?.getItem(key) === '1'; } catch { return false; }
  }

  const render = () => renderDelivery(els, state, {
    kelvo: route() === 'kelvo', writable: writable(), testCapability: testCapability(), managed: managedAddress(), dismissed: wasDismissed,
  });

  const loadStatus = () => readStatus({ api, state, managedAddress, render });

  async function loadHistory() {
    const mine = state.epoch;
    try {
      const reply = await api.request(PATHS.history, null);
      if (mine === state.epoch) drawHistory(els.list, reply);
    } catch {
      if (mine === state.epoch) els.list.replaceChildren(element('li', { class: 'email-history-empty', text: 'Verlauf derzeit nicht verfügbar.' }));
    }
  }

  async function confirm(opts) {
    try { return (await dialog()?.confirm(opts)) === true; } catch { return false; }
  }

  async function act(run) {
    if (state.busy) return;
    const mine = state.epoch;
    state.busy = true;
    render();
    try {
      await run(mine);
    } finally {
      if (mine === state.epoch) state.busy = false;
      render();
    }
  }

  const { register, checkConnection, deactivate } = addressActions({
    api, state, confirm, act, setStatus, managedAddress,
    ready: () => !!state.doc && !state.busy && !state.unsaved && writable(),
  });

  els.routeButton.addEventListener('click', () => (route() === 'kelvo' ? register() : checkConnection()));
  els.deregister.addEventListener('click', () => deactivate());
  test.addEventListener('click', () => sendTestMail({ api, state, els, confirm, act, setStatus, testCapability, loadHistory }));
  els.refresh.addEventListener('click', () => loadHistory());
  els.noticeButton.addEventListener('click', () => {
    if (!state.pendingNotice) return;
    const key = noticeKey(state.pendingNotice);
    dismissed.add(key);
    try { storage()?.setItem(key, '1'); } catch { /* remembered for this page only */ }
    render();
  });
  // Only the first edit changes what this part shows (nothing of it reads
  // the form's fields): later keystrokes leave it alone.
  const markUnsaved = (event) => {
    if (event.target === els.address || !state.doc || state.unsaved) return;
    state.unsaved = true;
    render();
  };
  form.addEventListener('input', markUnsaved);
  form.addEventListener('change', markUnsaved);
  form.addEventListener('click', (event) => {
    if (event.target.closest?.('[data-route]')) markUnsaved(event);
  });
  form.addEventListener('mail-settings-loaded', (event) => {
    state.doc = event.detail && typeof event.detail === 'object' ? event.detail : null;
    // A test mail whose reply was lost keeps its id across a reload of the
    // settings: repeating it then names the same request, so the connector
    // can never send a second test mail for it. A new connection clears it.
    forget({ keepTest: true });
    state.epoch += 1;
    if (state.doc && route() === 'kelvo') loadStatus(); else state.statusRead = Promise.resolve();
    if (state.doc) loadHistory();
    render();
  });

  // What a new document or a new connection clears.
  function forget({ keepTest = false } = {}) {
    Object.assign(state, { unsaved: false, pendingNotice: null, status: 'unknown', statusError: '', differs: false });
    if (!keepTest) state.request = null;
  }

  // A new connection clears everything; a reload of the settings keeps an
  // open test mail (and its address), so that repeating it names the same
  // request.
  function reset({ keepTest = false } = {}) {
    state.epoch += 1;
    state.doc = null;
    state.busy = false;
    forget({ keepTest });
    if (!keepTest) {
      els.address.value = '';
      window.KELVOUI.fieldProblem(els.address, '');
    }
    els.list.replaceChildren();
    state.statusRead = Promise.resolve();
    render();
  }
  api?.onConnection?.(() => reset());
  render();

  return {
    // After a sender save: once the status is read, offer the registration
    // of a practice address that is not active. Rejects when the status
    // could not be read.
    async afterSave() {
      await state.statusRead;
      if (route() !== 'kelvo') return;
      if (state.status === 'unknown') throw new Error('email_status_unavailable');
      if (state.status === 'not_reserved' || state.status === 'inactive') await register();
    },
    reset,
    render,
  };
}
