// Credit view ("SMS-Guthaben"): the practice's prepaid, net SMS credit.
// Shows the balance, tops it up through the payment provider's hosted
// checkout (opened in the desktop browser by the native opener, never in
// the web view), manages the stored payment method and the automatic
// reload, lists the top-ups and reconciles open payments while the view is
// visible. A payment whose outcome is unclear is never started again: the
// same attempt is reconciled until a status settles it.
import {
  centsToInput, formatCents, formatWalletBalance, grossCents, parseEuroCents, readMicroEuro,
} from './wallet-money.mjs';
import { practiceContextFor, walletDataPolicy } from './practice-context.mjs';
import { isUnclearWrite } from './request-feedback.mjs';

// The payment provider and its two hosts; the native opener holds the same
// pair and a native test fails when they differ.
export const PAYMENT_PROVIDER = Object.freeze({ name: 'Stripe', checkoutHost: 'checkout.stripe.com', invoiceHost: 'invoice.stripe.com' });

const BASE = '/v1/zanto/wallet/';
export const POLL_MS = 10_000;
const MIN_TOPUP = 2_500;
const MAX_TOPUP = 500_000;

export const WALLET_ERRORS = Object.freeze({
  wallet_not_enabled: 'Die Guthabenfunktion ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  wallet_settings_conflict: 'Einstellungen zwischenzeitlich geändert. Neu laden und erneut speichern.',
  wallet_settings_invalid: 'Beträge prüfen: mindestens 25 € je Aufladung; Schwelle kleiner als Aufladebetrag; Monatslimit mindestens eine Aufladung. Freigabe bestätigen.',
  wallet_payment_method_required: `Zuerst aufladen und dabei die Zahlungsart bei ${PAYMENT_PROVIDER.name} speichern.`,
  wallet_topup_pending: 'Eine Aufladung ist noch offen. Bitte den vorhandenen Checkout verwenden und anschließend Zahlung prüfen.',
  wallet_outcome_unknown: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.',
  email_code_invalid: 'Code ungültig oder abgelaufen. Nach fünf Fehlversuchen einen neuen Code anfordern.',
  email_rate_limited: 'Bitte mindestens eine Minute warten.',
  email_delivery_failed: 'Code konnte nicht versendet werden. Später erneut versuchen.',
  wallet_payment_blocked: 'Automatisches Nachladen ist wegen einer fehlgeschlagenen Lastschrift gesperrt. Bitte Velquaris-Support kontaktieren.',
  wallet_method_setup_unknown: 'Die Einrichtung der Zahlungsart ist noch nicht bestätigt. Bitte „Zahlung & Guthaben prüfen“ wählen; keine weitere Einrichtung starten.',
  wallet_method_setup_invalid: 'Die neue Zahlungsart konnte nicht sicher zugeordnet werden. Die bisherige Zahlungsart bleibt unverändert. Bitte Support kontaktieren.',
});

// Once the checkout has left the client it keeps its attempt after every
// failure but this one; a refusal before it left sent nothing to keep.
const CHECKOUT_RULE = Object.freeze({ refusals: ['wallet_topup_pending'] });

const T = Object.freeze({
  title: 'SMS-Guthaben',
  intro: 'Guthaben, Aufladungen und automatisches Nachladen dieser Praxis.',
  generic: 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.',
  retryNote: 'Abgleich nicht bestätigt. Keine neue Aufladung starten; erneute Prüfung in 10 Sekunden.',
  loginRequired: 'Einmal per Praxis-E-Mail freigeben, um Guthaben und Aufladungen zu verwalten.',
  noAccess: 'Für diese Praxis liegt kein gültiger Praxiszugang vor. Guthaben und Aufladungen sind nicht verfügbar.',
  snapshotLoading: 'Gespeicherter Stand wird geladen.',
  snapshotFailed: 'Guthaben und Aufladungen sind derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.',
  snapshotStored: 'Gespeicherter Stand der aktiven Praxis.',
  snapshotBlocked: 'Gespeicherter Stand · Zahlungen gesperrt.',
  snapshotNoManage: 'Die Freigabe zum Aufladen wurde nicht bestätigt. Prüfen Sie Praxiszugang, Bearbeitungsrecht und die Serverversion.',
  manageUnavailable: 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.',
  sandbox: 'Sandbox · nur Testguthaben. Keine echte Abbuchung und keine echte SMS.',
  perPractice: 'Guthaben je Praxis.',
  helpStatus: 'Netto-Guthaben · die Umsatzsteuer ist kein Versandguthaben.',
  helpNoBalance: 'Gespeichertes Guthaben derzeit nicht verfügbar.',
  minimum: 'Mindestens 25 € netto pro Aufladung.',
  pollNote: 'Automatischer Abgleich alle 10 Sekunden, solange diese Ansicht geöffnet ist.',
  manualNote: 'Mit „Zahlung & Guthaben prüfen“ aktualisieren.',
  codeRequested: 'Code angefordert. In der bestätigten Praxis-Mailbox nachsehen. Er gilt zehn Minuten.',
  checkoutOpened: `Zahlung im Browser bestätigen. Das Guthaben erscheint nach der bestätigten Zahlung automatisch. Falls kein Browser erscheint: „Offene Zahlung fortsetzen“ wählen.`,
  resumeOpened: 'Vorhandene Zahlung im Browser fortsetzen. Eine neue Aufladung wurde nicht angelegt.',
  methodOpened: `Neue Zahlungsart bei ${PAYMENT_PROVIDER.name} bestätigen. Keine Aufladung. Nach der Rückkehr wird die Einrichtung automatisch geprüft.`,
  settingsSaved: 'Nachladeeinstellungen gespeichert.',
  setupLanded: 'Die Einrichtung der Zahlungsart wurde angelegt.',
  setupNotLanded: 'Es wurde keine Einrichtung der Zahlungsart angelegt. Die bisherige Zahlungsart bleibt unverändert.',
});

const STATE_LABELS = Object.freeze({
  creating: 'Wird vorbereitet', awaiting_payment: 'Zahlung ausstehend', paid: 'Bezahlt · Guthabenbereitstellung ausstehend',
  providing: 'Guthaben wird bereitgestellt', ready: 'Gutgeschrieben', failed: 'Nicht abgeschlossen',
  outcome_unknown: 'Abgleich erforderlich – nicht erneut aufladen',
});
const NOTICE_WORDS = /gesperrt|nicht bestätigt|nicht freigegeben|nicht verfügbar|fehlgeschlagen|fehler|keine neue|nicht erneut/i;
const SNAPSHOT_RETURN = new Set(['wallet_scope_unavailable', 'wallet_status_unavailable', 'wallet_not_enabled',
  'practice_access_unavailable', 'practice_scope_unverified', 'zanto_session_required', 'practice_switch_busy',
  'practice_session_changing']);
const SNAPSHOT_KEEP = new Set(['practice_switch_busy', 'practice_session_changing', 'practice_scope_unverified', 'wallet_scope_unavailable']);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
export const errorCode = (e) => (typeof e === 'string' ? e : typeof e?.code === 'string' ? e.code
  : typeof e?.error === 'string' ? e.error : typeof e?.message === 'string' ? e.message : '');
export const errorText = (e) => { const c = errorCode(e); return own(WALLET_ERRORS, c) ? WALLET_ERRORS[c] : null; };

/**
 * The page's own check of a payment link before the native opener sees it:
 * https, one of the provider's two hosts, no user, password or port. Answers
 * the normalised link; throws "wallet_checkout_invalid".
 */
export function checkoutLink(text) {
  let url;
  try { url = new URL(String(text)); } catch { throw new Error('wallet_checkout_invalid'); }
  const hostOk = url.hostname === PAYMENT_PROVIDER.checkoutHost || url.hostname === PAYMENT_PROVIDER.invoiceHost;
  if (url.protocol !== 'https:' || !hostOk || url.username || url.password || url.port) throw new Error('wallet_checkout_invalid');
  return url.href;
}

const PENDING_STATES = new Set(['creating', 'paid', 'providing', 'outcome_unknown']);
const topupsOf = (status) => (Array.isArray(status?.topups) ? status.topups.filter(isObject) : []);

/** The first pending top-up of a status, or null. */
export function pendingTopup(status) {
  return topupsOf(status).find((t) => PENDING_STATES.has(t.state)
    || (t.state === 'awaiting_payment' && t.advance_state !== 'credited')) ?? null;
}
export const setupPending = (status) => ['creating', 'open', 'unknown'].includes(status?.paymentMethodSetup?.state);

/** The cents of a typed top-up amount, or the error code when outside 25 € to 5,000 € or not exact to the cent. */
export function topupCents(text) {
  const cents = parseEuroCents(text);
  return cents !== null && cents >= MIN_TOPUP && cents <= MAX_TOPUP ? { cents } : { error: 'wallet_settings_invalid' };
}

/** Net, VAT and gross of a top-up in cents (gross rounded half up). */
export function topupQuote(netCents) {
  const gross = grossCents(netCents);
  return { net: netCents, vat: gross - netCents, gross };
}

const amountOf = (t) => (Number.isSafeInteger(t?.amount_cents) && t.amount_cents > 0 ? formatCents(t.amount_cents) : '—');

/** Heading, text and data-state of the payment notice; null when it stays hidden. */
export function paymentNotice(status, attempt) {
  if (!status || status.loginRequired === true) return null;
  const topups = topupsOf(status);
  const pending = pendingTopup(status);
  const own_ = attempt ? topups.find((t) => t.id === attempt.attemptId) : null;
  if (!pending && !attempt && topups.length === 0) return null;
  const shown = pending ?? own_ ?? (attempt ? null : topups[0]);
  const amount = shown ? amountOf(shown) : formatCents(attempt.amountCents);
  const note = (heading, text, state = 'pending') => ({ heading: `${amount} netto · ${heading}`, text, state, pending: state === 'pending' });
  if (pending?.state === 'awaiting_payment') {
    return note('Zahlung ausstehend', pending.actionUrl
      ? 'Die Aufladung ist angelegt, aber noch nicht bezahlt. Setzen Sie die vorhandene Zahlung fort. Es wird keine zweite Aufladung angelegt.'
      : `Wir warten auf die Zahlungsbestätigung von ${PAYMENT_PROVIDER.name}. Bitte keine weitere Aufladung starten.`);
  }
  if ((pending && ['outcome_unknown', 'creating'].includes(pending.state)) || (!pending && attempt && !own_)) {
    return note('Zahlungsstatus wird geklärt', 'Die Aufladung ist noch nicht bestätigt. Nicht erneut aufladen. Wir prüfen den vorhandenen Vorgang; bei dauerhaft unklarem Status bitte den Support kontaktieren.');
  }
  if (pending) return note('Guthaben wird bereitgestellt', 'Die Zahlung wurde bestätigt. Das Guthaben wird noch bereitgestellt; bitte keine weitere Aufladung starten.');
  if (shown.advance_state === 'credited') return note('SEPA-Zahlung läuft', 'Das Guthaben ist vorläufig nutzbar. Die Lastschrift ist noch nicht endgültig abgeschlossen.', 'ready');
  if (shown.state === 'ready') return note('Gutgeschrieben', 'Die Zahlung ist bestätigt und das Netto-Guthaben wurde genau einmal verbucht.', 'ready');
  return note('Nicht abgeschlossen', 'Für diesen Vorgang ist keine erfolgreiche Aufladung bestätigt. Prüfen Sie den Verlauf vor einem neuen Versuch.', 'done');
}

export function historyState(t) {
  if (t.advance_state === 'credited') return 'SEPA läuft · Guthaben vorläufig nutzbar';
  if (t.advance_state === 'reversed') return 'Lastschrift fehlgeschlagen · Guthaben korrigiert';
  return own(STATE_LABELS, t.state) ? STATE_LABELS[t.state] : 'Unklar';
}

const time = (value) => {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('de-DE', { dateStyle: 'medium', timeStyle: 'short' });
};

/** A stored snapshot checked field by field; throws "wallet_snapshot_invalid". */
export function readWalletSnapshot(value) {
  const bad = () => { throw new Error('wallet_snapshot_invalid'); };
  if (!isObject(value)) bad();
  if (value.mode !== 'production' && value.mode !== 'sandbox') bad();
  if (typeof value.canManageWallet !== 'boolean') bad();
  if (value.loginRequired !== undefined && typeof value.loginRequired !== 'boolean') bad();
  if (value.paymentBlocked !== undefined && typeof value.paymentBlocked !== 'boolean') bad();
  const balance = value.balanceMicroEuro;
  if (balance !== undefined && balance !== null && readMicroEuro(balance) === null) bad();
  let topups = [];
  if (value.topups !== undefined) {
    if (!Array.isArray(value.topups) || value.topups.length > 20) bad();
    topups = value.topups.map((t) => {
      if (!isObject(t) || !Number.isSafeInteger(t.amount_cents) || t.amount_cents <= 0) bad();
      if (t.kind !== 'manual' && t.kind !== 'automatic') bad();
      if (typeof t.created_at !== 'string' || Number.isNaN(Date.parse(t.created_at))) bad();
      return { ...t };
    });
  }
  return { ...value, topups, loginRequired: value.loginRequired === true, paymentBlocked: value.paymentBlocked === true };
}

// ------------------------------------------------------------------- view

// A class and a text over the page's element builder (icons.js), read at call time.
const el = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });
function field(labelText, input) {
  const label = el('label', 'wallet-field');
  label.append(el('span', '', labelText), input);
  return label;
}
// Euro amounts are typed as text: a number field shows and takes only the
// engine's locale form ("200.00"), the practice writes "200,00".
function amountInput(name) {
  const input = el('input');
  Object.assign(input, { type: 'text', name, inputMode: 'decimal', autocomplete: 'off', spellcheck: false });
  return input;
}
function check(labelText, name) {
  const input = el('input');
  Object.assign(input, { type: 'checkbox', name });
  const label = el('label', 'wallet-check');
  label.append(input, el('span', '', labelText));
  return { label, input };
}
function button(text, className = 'ghost-button') {
  const b = el('button', className, text);
  b.type = 'button';
  return b;
}

function buildView(icon) {
  const view = el('section', 'view');
  view.id = 'billing-view';
  view.setAttribute('aria-label', T.title);
  const header = el('div', 'page-intro page-header');
  const heading = el('div');
  heading.append(el('h1', '', T.title), el('p', 'intro-copy', T.intro));
  header.append(heading);

  const statusLine = el('p', 'wallet-notice ui-notice');
  statusLine.setAttribute('role', 'status');
  const reconcile = button('Zahlung & Guthaben prüfen');
  const reload = button('Neu laden');
  reload.hidden = true;

  const release = el('div', 'wallet-panel wallet-release');
  release.hidden = true;
  const codeRequest = button('SMS-Guthaben per E-Mail freigeben', 'primary-button');
  const code = el('input');
  Object.assign(code, { type: 'text', inputMode: 'numeric', maxLength: 6, autocomplete: 'one-time-code', placeholder: '6-stelliger Code', name: 'wallet-code' });
  const codeConfirm = button('Code bestätigen', 'primary-button');
  const codeRow = el('div', 'wallet-code');
  codeRow.hidden = true;
  codeRow.append(code, codeConfirm);
  release.append(el('h2', '', 'Guthaben verwalten'), el('p', '', 'Freigabe für diesen Zanto-Benutzer.'), codeRequest, codeRow);

  const payment = el('div', 'wallet-payment-status ui-notice');
  payment.hidden = true;
  const paymentHeading = el('strong');
  const paymentText = el('p');
  const paymentFoot = el('small');
  payment.append(paymentHeading, paymentText, paymentFoot);

  const content = el('div', 'wallet-content');
  const summary = el('div', 'wallet-panel wallet-summary');
  const balance = el('strong', 'wallet-balance', '—');
  const help = el('p', 'wallet-help');
  const sepa = el('p', 'wallet-sepa');
  sepa.hidden = true;
  summary.append(el('h2', '', 'Verfügbares SMS-Guthaben'), balance, help, sepa);

  const topup = el('div', 'wallet-panel wallet-topup');
  const amount = amountInput('wallet-amount');
  amount.value = '50';
  const quote = el('p', 'wallet-quote');
  const methodLine = el('p', 'wallet-method');
  const setupLine = el('p', 'wallet-setup');
  const save = check(`Neue Zahlungsart bei ${PAYMENT_PROVIDER.name} für zukünftige Aufladungen speichern`, 'wallet-save-method');
  const methodButton = button('Zahlungsart ändern');
  const topupButton = button('Mit Stripe fortfahren', 'primary-button');
  topup.append(el('h2', '', 'Guthaben aufladen'), field('Aufladebetrag in € netto', amount), quote, methodLine, setupLine,
    save.label, methodButton, topupButton);

  const automatic = el('div', 'wallet-panel wallet-automatic');
  const toggle = check('Automatisch nachladen', 'wallet-auto');
  const autoAmount = amountInput('wallet-auto-amount');
  const threshold = amountInput('wallet-auto-threshold');
  const limit = amountInput('wallet-auto-limit');
  const amounts = el('div', 'wallet-automatic-amounts');
  amounts.append(field('Je Aufladung in € netto', autoAmount), field('Nachladen unter € netto', threshold),
    field('Maximal automatisch aufladen je Kalendermonat (€ netto)', limit));
  const consent = check(`Ich erlaube die automatischen ${PAYMENT_PROVIDER.name}-Zahlungen gemäß diesen Beträgen, zuzüglich Umsatzsteuer. Die Freigabe kann ich hier jederzeit deaktivieren.`, 'wallet-consent');
  const saveSettings = button('Nachladeeinstellungen speichern', 'primary-button');
  automatic.append(el('h2', '', 'Automatisch nachladen'), toggle.label,
    el('p', 'wallet-help', 'Keine weitere Aufladung zur Einrichtung nötig. Bei einer abgelehnten Zahlung wird die Automatik pausiert.'),
    amounts, consent.label, saveSettings);

  const history = el('div', 'wallet-panel wallet-history');
  const rows = el('ul', 'wallet-history-rows');
  history.append(el('h2', '', 'Aufladungen'), rows);
  content.append(summary, topup, automatic, history);
  view.append(header, statusLine, reconcile, reload, release, payment, content);

  const nav = button('', 'nav-item');
  Object.assign(nav.dataset, { view: 'billing', icon: 'credit-card' });
  nav.title = T.title;
  nav.setAttribute('aria-label', T.title);
  if (icon) nav.append(icon);
  nav.append(T.title);
  return {
    view, header, nav, statusLine, reconcile, reload, release, codeRequest, codeRow, code, codeConfirm, payment,
    paymentHeading, paymentText, paymentFoot, content, balance, help, sepa, amount, quote, methodLine, setupLine,
    save, methodButton, topupButton, toggle, autoAmount, threshold, limit, consent, saveSettings, rows,
  };
}

// ------------------------------------------------------------- drawing
// Named parts of the view: each draws from the view's elements `ui` and the
// values it is given, and changes nothing else.

/** The top-up history; `onOpen(url)` (null for a stored state) offers an unpaid checkout again. */
function drawWalletHistory(ui, topups, onOpen) {
  ui.rows.replaceChildren();
  if (topups.length === 0) { ui.rows.append(el('li', 'wallet-history-row wallet-left', 'Noch keine Aufladung.')); return; }
  for (const t of topups) {
    const row = el('li', 'wallet-history-row');
    const left = el('div', 'wallet-left');
    left.append(el('strong', '', `${amountOf(t)} netto`), el('span', '', historyState(t)),
      el('small', '', `${time(t.created_at)}${t.kind === 'automatic' ? ' · Automatisch' : ' · Manuell'}`));
    row.append(left);
    if (onOpen && t.state === 'awaiting_payment' && typeof t.actionUrl === 'string' && t.actionUrl) {
      const open = button('Zahlung öffnen');
      open.addEventListener('click', () => onOpen(t.actionUrl));
      row.append(open);
    }
    ui.rows.append(row);
  }
}

function drawWalletBalance(ui, value, help) {
  const micro = readMicroEuro(value);
  ui.balance.textContent = micro === null ? '—' : formatWalletBalance(micro);
  ui.help.textContent = micro === null && value === undefined ? T.helpNoBalance : help;
}

/** Whether a payment, a set-up or an own attempt of the view's state `s` is still open. */
function somethingOpenIn(s) {
  return Boolean(pendingTopup(s.status) || s.attempt || setupPending(s.status) || s.setupAttempt);
}

const timeOfDay = (ms) => new Date(ms).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' });

/**
 * The payment notice's footnote: "Zuletzt geprüft" only after a reconcile,
 * "Stand" for a plain read; the next-check promise only while a payment
 * (not just a set-up) is open.
 */
function walletFootnote(s) {
  if (!somethingOpenIn(s)) {
    if (s.lastChecked) return `Zuletzt geprüft: ${timeOfDay(s.lastChecked)}`;
    return s.readAt ? `Stand: ${timeOfDay(s.readAt)}` : '';
  }
  if (s.retry) return T.retryNote;
  if (s.snapshotMode && !s.following) return T.manualNote;
  const payment = Boolean(pendingTopup(s.status) || s.attempt);
  return s.lastChecked && payment ? `Zuletzt geprüft: ${timeOfDay(s.lastChecked)} · nächster Abgleich in 10 Sekunden` : T.pollNote;
}

function drawWalletNotice(ui, s) {
  const notice = paymentNotice(s.status ?? (s.snapshot ? { topups: s.snapshot.topups } : null), s.attempt);
  ui.payment.hidden = !notice;
  if (!notice) return;
  ui.payment.dataset.state = notice.state === 'ready' ? 'ready' : 'pending';
  ui.paymentHeading.textContent = notice.heading;
  ui.paymentText.textContent = notice.text;
  ui.paymentFoot.textContent = walletFootnote(s);
}

function drawWalletQuote(ui) {
  const cents = parseEuroCents(ui.amount.value);
  if (cents === null || cents < MIN_TOPUP) { ui.quote.textContent = T.minimum; return; }
  const q = topupQuote(cents);
  // "19 %" stays on one line; the text is the same.
  ui.quote.replaceChildren(`${formatCents(q.net)} netto SMS-Guthaben, zuzüglich Umsatzsteuer. Bei `, el('span', 'ui-nowrap', '19 %'),
    `: ${formatCents(q.gross)} Zahlbetrag. Verbindlicher Betrag im Stripe-Checkout.`);
}

/** The automatic-reload form as one text, to tell whether it differs from the saved one. */
const walletFormText = (ui) => JSON.stringify([ui.toggle.input.checked, ui.autoAmount.value, ui.threshold.value, ui.limit.value, ui.consent.input.checked]);

/** Fills the automatic-reload form from stored settings; the consent is asked for again. */
function takeWalletSettings(ui, settings) {
  const cents = (v) => (Number.isSafeInteger(v) && v >= 0 ? centsToInput(v) : '');
  ui.toggle.input.checked = settings?.enabled === true;
  ui.autoAmount.value = cents(settings?.amountCents);
  ui.threshold.value = cents(settings?.thresholdCents);
  ui.limit.value = cents(settings?.monthlyLimitCents);
  ui.consent.input.checked = false;
}

/** Button labels and which controls may be used; `available` is whether actions may run in this context. */
function drawWalletControls(ui, s, available) {
  const all = [ui.reconcile, ui.codeRequest, ui.codeConfirm, ui.code, ui.amount, ui.save.input, ui.methodButton,
    ui.topupButton, ui.toggle.input, ui.autoAmount, ui.threshold, ui.limit, ui.consent.input, ui.saveSettings];
  const pending = pendingTopup(s.status);
  const open = Boolean(pending || s.attempt);
  const setup = s.status?.paymentMethodSetup?.state;
  ui.methodButton.textContent = setup === 'open' && !s.setupAttempt ? 'Zahlungsart-Einrichtung fortsetzen'
    : setupPending(s.status) || s.setupAttempt ? 'Einrichtung prüfen' : 'Zahlungsart ändern';
  ui.topupButton.textContent = pending?.state === 'awaiting_payment' && pending.actionUrl ? 'Offene Zahlung fortsetzen'
    : open ? 'Zahlung prüfen' : s.status?.directPaymentReady === true ? 'Aufladung bestätigen' : `Mit ${PAYMENT_PROVIDER.name} fortfahren`;
  if (!available) { for (const c of all) c.disabled = true; return; }
  const blocked = Boolean(s.action) || !s.status || s.status.loginRequired === true;
  for (const c of all) c.disabled = blocked;
  ui.reconcile.disabled = Boolean(s.action) || !s.status || s.status.loginRequired === true;
  const code = !s.context.policy.confirmationCode || Boolean(s.action);
  ui.codeRequest.disabled = code;
  ui.codeConfirm.disabled = code || !s.challenge;
  ui.code.disabled = code || !s.challenge;
  if (!blocked) {
    ui.saveSettings.disabled = walletFormText(ui) === s.savedForm;
    ui.methodButton.disabled = open;
    ui.amount.disabled = open;
  }
}

/** The stored payment method, its set-up and the SEPA advance of a status. */
function drawWalletMethod(ui, status) {
  const method = isObject(status.paymentMethod) && typeof status.paymentMethod.label === 'string' ? status.paymentMethod : null;
  ui.methodLine.textContent = method
    ? `Zahlungsart: ${method.label}${typeof method.last4 === 'string' && method.last4 ? ` · endet auf ${method.last4}` : ''}. Rechnungsdaten werden aus dem bestehenden Stripe-Kunden übernommen.`
    : 'Ihr bestehender Stripe-Kunde wird verwendet. Falls Zahlungsdaten fehlen, ergänzt Stripe nur die benötigten Angaben.';
  ui.save.label.hidden = Boolean(method);
  const setup = status.paymentMethodSetup?.state;
  ui.setupLine.textContent = setup === 'applied' ? 'Die neue Zahlungsart gilt für SMS-Aufladungen. Automatisches Nachladen ist pausiert und kann erneut freigegeben werden.'
    : setup === 'open' ? 'Einrichtung bei Stripe noch offen. Bis zur Bestätigung bleibt die bisherige Zahlungsart aktiv.'
      : setupPending(status) ? 'Einrichtung wird geprüft. Die bisherige Zahlungsart bleibt aktiv.'
        : setup === 'expired' ? 'Einrichtung abgelaufen. Die bisherige Zahlungsart wurde nicht geändert.'
          : 'Karte oder SEPA-Lastschrift bei Stripe hinterlegen.';
  const limit = Number.isSafeInteger(status.sepaAdvanceLimitNetCents) ? status.sepaAdvanceLimitNetCents : null;
  ui.sepa.hidden = limit === null;
  if (limit !== null) {
    const out = Number.isSafeInteger(status.sepaOutstandingNetCents) ? status.sepaOutstandingNetCents : 0;
    ui.sepa.textContent = `SEPA vorläufig freigegeben: ${formatCents(out)} · Grenze ${formatCents(limit)} netto je Praxis.`;
  }
}

// ------------------------------------------------------------- actions
// Named parts of the view's actions. Each gets the view's state `s`, its
// elements `ui`, its options `o` and the callbacks it uses; run() of the
// view calls them one at a time and shows their errors.

/**
 * Top-up and payment-method set-up: one confirmed attempt at a time; an open
 * payment or set-up is continued or reconciled, never started again.
 */
function walletPayments({ s, ui, o, call, accept, readStatus, say, tell, reconcile, openPayment, valid, drawNotice }) {
  async function topup() {
    const pending = pendingTopup(s.status);
    if (pending || s.attempt) {
      if (pending?.state === 'awaiting_payment' && pending.actionUrl) return openPayment(pending.actionUrl, T.resumeOpened);
      return reconcile();
    }
    const amount = topupCents(ui.amount.value);
    if (amount.error) { say(WALLET_ERRORS[amount.error]); return undefined; }
    const q = topupQuote(amount.cents);
    const stored = isObject(s.status.paymentMethod) && typeof s.status.paymentMethod.label === 'string' ? s.status.paymentMethod : null;
    const last4 = typeof stored?.last4 === 'string' && stored.last4 !== '' ? stored.last4 : null;
    const method = stored ? `${stored.label}${last4 ? ` (endet auf ${last4})` : ''}` : PAYMENT_PROVIDER.name;
    const sandbox = s.status.mode === 'sandbox';
    const ctx = s.context;
    s.dialogOpen = true;
    let approved;
    try {
      approved = await o.dialog.confirm({
        title: 'SMS-Guthaben aufladen', badge: sandbox ? 'Sandbox · keine echte Abbuchung' : undefined,
        message: 'Bitte prüfen Sie Ihre einmalige Aufladung.',
        rows: [{ label: 'SMS-Guthaben netto', value: formatCents(q.net) }, { label: 'Umsatzsteuer (19 %)', value: formatCents(q.vat) },
          { label: 'Zahlbetrag', value: formatCents(q.gross), total: true }],
        detail: `Zahlung über ${method}.`,
        note: 'Rechnungsdaten des bestehenden Kunden werden verwendet. Diese Bestätigung erlaubt nur diese Aufladung, kein automatisches Nachladen.',
        confirmLabel: sandbox ? 'Testaufladung bestätigen' : 'Kostenpflichtig aufladen',
      });
    } finally { s.dialogOpen = false; }
    // The context moved while the confirmation was open (which dismissed it,
    // or left it standing for a context no longer current): nothing was
    // sent, and the view says so, also once the next context has been read.
    if (s.context !== ctx || !valid(ctx)) {
      tell(T.generic);
      s.carry = { text: T.generic };
      return undefined;
    }
    if (!approved) return undefined;
    const attempt = { attemptId: o.uuid(), amountCents: amount.cents, saveMethod: !s.status.paymentMethodReady && ui.save.input.checked };
    s.attempt = attempt;
    s.following = true;
    drawNotice();
    let reply;
    try {
      reply = await call('checkout', { ...attempt });
    } catch (error) {
      // Any failure after the checkout went out may have created the top-up
      // (a gateway fallback code hides a connector that charged behind a
      // failing proxy; a reply dropped for a context change came back after
      // it went out): the attempt stays with its id and is reconciled, and no
      // new top-up starts. "wallet_topup_pending" says this attempt created
      // nothing, and a refusal before it left (a practice switch under way, a
      // context that moved) sent nothing: both forget it, so the top-up is
      // offered again at once.
      if (!isUnclearWrite(error, CHECKOUT_RULE)) {
        if (s.attempt === attempt) s.attempt = null;
        throw error;
      }
      throw isUnclearWrite(error) ? new Error('wallet_outcome_unknown') : error;
    }
    if (isObject(reply) && reply.loginRequired === true) { accept(reply); return undefined; }
    if (isObject(reply) && typeof reply.url === 'string') {
      accept(await readStatus());
      return openPayment(reply.url, T.checkoutOpened);
    }
    const attemptId = s.attempt?.attemptId;
    accept(await call('poll', {}));
    const mine = topupsOf(s.status).find((t) => t.id === attemptId);
    tell(mine?.state === 'ready' ? 'Aufladung abgeschlossen. Netto-Guthaben gutgeschrieben.'
      : mine?.advance_state === 'credited' ? 'Lastschrift läuft. Guthaben innerhalb der SEPA-Grenze vorläufig freigegeben.'
        : 'Zahlung wird verarbeitet. Sie müssen keine Rechnungsdaten erneut eingeben. Mit „Zahlung & Guthaben prüfen“ aktualisieren.');
    return undefined;
  }

  async function paymentMethod() {
    const setup = s.status?.paymentMethodSetup;
    if (setup?.state === 'open' && typeof setup.url === 'string') return openPayment(setup.url, T.methodOpened);
    if (setupPending(s.status) || s.setupAttempt) return reconcile();
    const attempt = { attemptId: o.uuid(), before: setup?.state ?? null };
    let reply;
    try {
      reply = await call('method-setup', { attemptId: attempt.attemptId });
    } catch (error) {
      if (!isUnclearWrite(error)) throw error;
      s.setupAttempt = attempt;
      s.following = true;
      throw new Error('wallet_method_setup_unknown');
    }
    if (isObject(reply) && reply.loginRequired === true) { accept(reply); return undefined; }
    accept(await readStatus());
    return openPayment(reply?.url, T.methodOpened);
  }

  return { topup, paymentMethod };
}

/** The automatic-reload settings and the e-mail code release. */
function walletSettingsActions({ s, ui, o, call, accept, readStatus, say }) {
  async function saveSettings() {
    const values = [ui.autoAmount, ui.threshold, ui.limit].map((f) => parseEuroCents(f.value));
    const enabled = ui.toggle.input.checked;
    if (values.some((v) => v === null) || (enabled && !ui.consent.input.checked)) { say(WALLET_ERRORS.wallet_settings_invalid); return; }
    ui.saveSettings.textContent = 'Wird gespeichert …';
    try {
      const [amountCents, thresholdCents, monthlyLimitCents] = values;
      await call('settings', { version: s.status.settings?.version, enabled, amountCents, thresholdCents, monthlyLimitCents, consent: ui.consent.input.checked });
      accept(await readStatus(), { settings: true });
      say(T.settingsSaved);
      o.dialog?.saved?.({ title: 'Nachladeeinstellungen gespeichert', message: 'Ihre Einstellungen für das automatische Nachladen wurden gespeichert.' });
    } finally { ui.saveSettings.textContent = 'Nachladeeinstellungen speichern'; }
  }

  async function requestCode() {
    const reply = await call('challenge', {});
    if (!isObject(reply) || typeof reply.challengeId !== 'string') throw new Error('wallet_status_unavailable');
    s.challenge = reply.challengeId;
    ui.codeRow.hidden = false;
    say(T.codeRequested);
  }
  async function confirmCode() {
    const body = { challengeId: s.challenge, code: ui.code.value.trim() };
    s.challenge = null;
    ui.code.value = '';
    ui.codeRow.hidden = true;
    await call('confirm', body);
    accept(await readStatus(), { settings: true });
  }

  return { saveSettings, requestCode, confirmCode };
}

// ------------------------------------------------------------- controller
// Named parts of the view's controller. Each gets the view's state `s`, its
// elements `ui` and the callbacks it uses; mountWallet() composes them.

const DEFAULTS = Object.freeze({
  api: null, root: null, invoke: null, dialog: null, pageHeader: null, showView: null, icon: null,
  uuid: () => crypto.randomUUID(), now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms), clearInterval: (id) => clearInterval(id),
});

/** The view's state: one record that every part reads and writes. */
function newWalletState() {
  return {
    context: null, status: null, snapshot: null, action: null, attempt: null, challenge: null, following: false,
    manage: false, snapshotMode: false, savedForm: '', dialogOpen: false, lastChecked: null, readAt: null, retry: false,
    // The outcome the running action told (a failure, an opened payment), and
    // the note the next context says once it has been read ({text, attempt,
    // setup}: the attempts open when it was told): an outcome is not lost to
    // a context change that waited for its action. `startOver`: a new
    // context waits for the running action.
    told: null, carry: null, startOver: false,
    // A payment-method set-up whose reply was lost: {attemptId, before (the
    // set-up state the status showed when it was asked for)}. Kept until a
    // status tells whether it was created; meanwhile no second set-up starts.
    setupAttempt: null,
  };
}

const walletShown = (view) => view.classList.contains('active-view') && !view.hidden && !document.hidden;

/**
 * Who and for which practice the view works, and how the practice's policy
 * has it start; a change of any of it is a new context.
 */
function walletContextNow(api) {
  const actor = api?.actor ?? null;
  const identity = api?.identity ?? null;
  const pc = practiceContextFor(api);
  const policy = walletDataPolicy(pc);
  // `who`: the user, practice and site a payment belongs to; an own top-up
  // attempt follows it. `key` adds the policy flags, which change only what
  // the view offers.
  const who = JSON.stringify([actor?.userId, actor?.groupId, actor?.siteId, actor?.siteBsnr, identity?.licenseId, identity?.epoch]);
  const key = JSON.stringify([who, policy.snapshotFirst, policy.confirmationCode]);
  return { actor, identity, who, key, changing: pc?.changing === true, policy };
}

/**
 * Whether `ctx` is still the page's context; where the stored state comes
 * first, only while the view is seen. With `flags` false the policy flags may
 * have moved (user, practice and site hold).
 */
function walletContextValid(api, ctx, visible, { flags = true } = {}) {
  if (!ctx || !api?.actor) return false;
  const now = walletContextNow(api);
  const checking = document.body.classList.contains('auth-checking');
  const moved = flags ? now.key !== ctx.key : now.who !== ctx.who;
  if (moved || now.changing || checking || now.actor !== ctx.actor || now.identity !== ctx.identity) return false;
  return !ctx.policy.snapshotFirst || visible();
}

/** Whether only the policy flags of `ctx` moved: the same sign-in, no switch running, another key. */
function walletPolicyMoved(api, ctx) {
  if (!ctx || !api?.actor) return false;
  const now = walletContextNow(api);
  return !now.changing && now.actor === ctx.actor && now.identity === ctx.identity && now.key !== ctx.key;
}

/**
 * A connector request of the view's context; its reply is refused once the
 * context changed. An action under way ends in the context it started in
 * while user, practice and site hold: new policy flags wait for it.
 */
function walletCaller({ s, api, valid, holds }) {
  // `sent` tells a write's rule whether the request had left the client.
  const changed = (sent) => Object.assign(new Error('wallet_context_changed'), { sent });
  return async function call(path, data) {
    const ctx = s.context;
    if (!(s.action ? holds(ctx) : valid(ctx))) throw changed(false);
    const reply = await api.request(BASE + path, data);
    if (s.context !== ctx) throw changed(true);
    return reply;
  };
}

function sayWallet(statusLine, text) {
  statusLine.textContent = text ?? '';
  statusLine.dataset.tone = text && NOTICE_WORDS.test(text) ? 'warning' : 'neutral';
}

/** Forgets the context's status, attempts and form, and cancels an open dialog. */
function clearWallet(s, ui, { dialog, say, redraw }) {
  s.status = null; s.snapshot = null; s.attempt = null; s.challenge = null; s.following = false; s.manage = false;
  s.lastChecked = null; s.readAt = null; s.retry = false; s.setupAttempt = null;
  if (s.dialogOpen) { dialog?.cancelAll?.(); s.dialogOpen = false; }
  ui.balance.textContent = '—';
  ui.help.textContent = '';
  ui.sepa.hidden = true;
  ui.amount.value = '50';
  ui.save.input.checked = false;
  ui.toggle.input.checked = false;
  ui.consent.input.checked = false;
  for (const f of [ui.autoAmount, ui.threshold, ui.limit]) f.value = '';
  s.savedForm = walletFormText(ui);
  ui.rows.replaceChildren();
  ui.release.hidden = true;
  ui.codeRow.hidden = true;
  ui.content.hidden = false;
  ui.reload.hidden = true;
  say('');
  redraw();
}

// The read after a lost set-up reply decides, once: a set-up the status did
// not show before (pending, or already applied or expired by the poll) was
// created by that request; the same state as before means it never arrived.
function settleSetupAttempt(s, status) {
  const attempt = s.setupAttempt;
  if (!attempt) return null;
  s.setupAttempt = null;
  const now = status.paymentMethodSetup?.state ?? null;
  return setupPending(status) || now !== attempt.before ? T.setupLanded : T.setupNotLanded;
}

/** Shows the stored snapshot (or that there is none) in place of a live status. */
function showWalletSnapshot(s, ui, snapshot, { say, redraw, drawHistory }) {
  s.status = null;
  s.snapshot = snapshot;
  ui.reload.hidden = false;
  ui.release.hidden = true;
  ui.content.hidden = false;
  if (!snapshot) { ui.balance.textContent = '—'; ui.rows.replaceChildren(); say(T.snapshotFailed); redraw(); return; }
  if (snapshot.loginRequired) {
    ui.balance.textContent = '—';
    ui.help.textContent = '';
    drawHistory([], false);
    say(T.noAccess);
    redraw();
    return;
  }
  drawWalletBalance(ui, snapshot.balanceMicroEuro ?? undefined, snapshot.mode === 'sandbox' ? 'Testguthaben' : 'Netto-Guthaben');
  drawHistory(snapshot.topups, false);
  say([snapshot.paymentBlocked ? T.snapshotBlocked : T.snapshotStored, snapshot.canManageWallet ? '' : T.snapshotNoManage].filter(Boolean).join(' '));
  redraw();
}

/**
 * Takes a live status: draws balance, method, history and the status line,
 * settles an own attempt or set-up it decides, and (with `settings`, or once
 * a new payment method applied) fills the reload form from it. Where the
 * stored state comes first, a status that cannot be managed keeps the snapshot.
 */
function acceptWalletStatus(s, ui, status, { settings = false, checked = false } = {}, { now, showSnapshot, say, redraw, drawHistory }) {
  if (!isObject(status)) throw new Error('wallet_status_unavailable');
  if (s.snapshotMode) {
    if (status.loginRequired === true) { showSnapshot({ ...s.snapshot, loginRequired: true }); say(T.noAccess); return; }
    if (status.mode !== 'production' || !Number.isSafeInteger(status.settings?.version) || !Array.isArray(status.topups)) {
      showSnapshot(s.snapshot);
      say(T.manageUnavailable);
      return;
    }
  }
  const previousSetup = s.status?.paymentMethodSetup?.state;
  s.status = status;
  s.readAt = now();
  // "Zuletzt geprüft" names the latest read only while that read was a reconcile.
  s.lastChecked = checked ? s.readAt : null;
  if (status.loginRequired === true) {
    ui.release.hidden = !s.context?.policy.confirmationCode;
    ui.content.hidden = true;
    say(T.loginRequired);
    redraw();
    return;
  }
  ui.release.hidden = true;
  ui.content.hidden = false;
  drawWalletBalance(ui, status.balanceMicroEuro, T.helpStatus);
  const setupSettled = settleSetupAttempt(s, status);
  if (s.attempt) {
    const mine = topupsOf(status).find((t) => t.id === s.attempt.attemptId);
    if (mine && (mine.state === 'ready' || mine.state === 'failed' || mine.advance_state === 'credited')) s.attempt = null;
  }
  drawWalletMethod(ui, status);
  const setup = status.paymentMethodSetup?.state;
  if (settings || (setup === 'applied' && previousSetup !== 'applied')) {
    takeWalletSettings(ui, status.settings);
    s.savedForm = walletFormText(ui);
  }
  drawHistory(topupsOf(status), true);
  if (status.paymentBlocked === true) {
    const debt = readMicroEuro(status.debtMicroEuro);
    say(`Versand und automatisches Nachladen sind wegen einer fehlgeschlagenen Lastschrift gesperrt. Offene Forderung: ${debt === null ? '—' : formatWalletBalance(debt)}. Bitte Velquaris-Support kontaktieren; eine Zahlung hebt die Prüfsperre nicht automatisch auf.`);
  } else say(status.mode === 'sandbox' ? T.sandbox : T.perPractice);
  if (setupSettled) say(setupSettled);
  if (!somethingOpenIn(s)) s.following = false;
  s.retry = false;
  redraw();
}

/**
 * One action at a time: run() refuses another while one runs, and shows a
 * failure only while the context that started it holds. Where the stored
 * state comes first, a failure of the live status falls back to it.
 */
function walletRunner({ s, accept, readStatus, say, tell, redraw, drawControls, showSnapshot, actionsAvailable, startOver }) {
  async function run(fn) {
    if (s.action || !actionsAvailable()) return;
    const ctx = s.context;
    s.action = fn;
    s.told = null;
    drawControls();
    try {
      await fn();
    } catch (error) {
      if (s.context === ctx) await failed(error);
    } finally {
      if (s.action === fn) s.action = null;
      if (s.context === ctx) redraw();
    }
    // A new context waited for this action: it starts now and still says
    // what the action ended with.
    if (s.startOver && !s.action) {
      s.startOver = false;
      if (s.told) s.carry = { text: s.told, attempt: s.attempt, setup: s.setupAttempt };
      startOver();
    }
  }
  async function failed(error) {
    const code = errorCode(error);
    // A request refused as out of context under the context that started
    // the action (a switch began, the site-scoped view was hidden) gets the
    // general text below: the action stopped part-way, and the view says so.
    if (s.snapshotMode && SNAPSHOT_RETURN.has(code)) {
      s.manage = false;
      if (!SNAPSHOT_KEEP.has(code)) {
        const login = code === 'zanto_session_required' || code === 'practice_access_unavailable';
        showSnapshot(login ? { ...s.snapshot, loginRequired: true } : s.snapshot);
      } else { s.status = null; }
      say(errorText(code) ?? T.manageUnavailable);
      return;
    }
    if (code === 'wallet_topup_pending') {
      s.attempt = null;
      try { accept(await readStatus()); } catch { /* the next reconcile reads it again */ }
    }
    // Codes get their text; a German sentence (the native opener's own
    // messages) is shown as it is.
    tell(errorText(code) ?? (/\s/.test(code) ? code : T.generic));
    if (somethingOpenIn(s)) s.retry = true;
  }
  return run;
}

/** Follows an open payment: opens its checkout in the browser, or reconciles it with the connector. */
function walletFollowUp({ s, invoke, call, accept, tell }) {
  async function openPayment(url, message) {
    const link = checkoutLink(url);
    s.following = true;
    await invoke('open_stripe_checkout', { url: link });
    tell(message);
  }
  async function reconcile() {
    if (!s.status || s.status.loginRequired === true) return;
    s.following = true;
    accept(await call('poll', {}), { checked: true });
    if (somethingOpenIn(s)) s.following = true;
  }
  return { openPayment, reconcile };
}

/**
 * The first read of a context: the stored snapshot first where the practice's
 * policy asks for it (the live status only when it may be managed), else the
 * live status at once.
 */
function walletLoading({ s, api, call, accept, readStatus, say, showSnapshot, run, clear, valid, dismiss }) {
  function newContext() {
    const { context: before, attempt, following, setupAttempt } = s;
    clear();
    s.context = walletContextNow(api);
    s.snapshotMode = s.context.policy.snapshotFirst;
    // The same user, practice and site (after a switch that failed, or with
    // other policy flags): a checkout or set-up sent before may have been
    // created, so its attempt is reconciled, not forgotten (a new top-up would
    // get a new attempt id and charge twice), and the payment the view
    // followed is still followed.
    if (before && before.who === s.context.who) {
      s.attempt = attempt;
      s.setupAttempt = setupAttempt;
      s.following = following || Boolean(attempt || setupAttempt);
    }
  }
  // A running action ends in its own context; a new one waits for it, and
  // an open top-up confirmation, which would send in the old one, closes.
  function waitForAction() {
    if (!s.action || valid(s.context)) return false;
    s.startOver = true;
    if (s.dialogOpen) dismiss();
    return true;
  }
  // The note an action or a dismissed confirmation left for this context;
  // said unless the read just taken settled the attempt it was about, whose
  // outcome that read has told.
  function sayCarried() {
    const carried = s.carry;
    s.carry = null;
    if (!carried) return;
    const settled = (carried.attempt && s.attempt !== carried.attempt) || (carried.setup && s.setupAttempt !== carried.setup);
    if (!settled) say(carried.text);
  }
  async function loadSnapshot() {
    const ctx = s.context;
    say(T.snapshotLoading);
    let snapshot = null;
    try { snapshot = readWalletSnapshot(await call('snapshot')); } catch { snapshot = null; }
    if (s.context !== ctx) return;
    s.manage = Boolean(snapshot && snapshot.canManageWallet && snapshot.mode === 'production' && !snapshot.loginRequired);
    showSnapshot(snapshot);
    if (s.manage) await run(async () => accept(await readStatus(), { settings: true }));
  }
  async function load() {
    if (!api || api.native !== true) return;
    const ready = await api.ready;
    if (!ready || waitForAction()) return;
    const policy = walletContextNow(api).policy;
    if (policy.snapshotFirst) {
      if (!valid(s.context)) { newContext(); await loadSnapshot(); sayCarried(); }
      return;
    }
    if (!valid(s.context)) newContext();
    await run(async () => accept(await readStatus(), { settings: true }));
    sayCarried();
  }
  async function reloadSnapshot() {
    if (waitForAction()) return;
    if (!valid(s.context)) newContext();
    await loadSnapshot();
  }
  return { load, reloadSnapshot };
}

/**
 * Follows the page: reconciles on a timer only while something is open and
 * the view is seen, reads afresh whenever the view is shown, and starts over
 * when the connection changes. Answers syncTimer and dispose.
 */
function watchWallet({ s, api, view, visible, actionsAvailable, run, reconcile, load, clear, setTimer, clearTimer, policyMoved }) {
  function tick() {
    if (!actionsAvailable() || api?.native !== true || s.action || !visible()) return;
    if (s.snapshotMode && !s.following) return;
    if (!somethingOpenIn(s)) return;
    run(reconcile);
  }
  // The reconcile timer runs only while the view is shown in a visible
  // page: a hidden credit view costs no timer at all.
  const timer = window.KELVOUI.gatedInterval({ tick, ms: POLL_MS, shown: visible, setInterval: setTimer, clearInterval: clearTimer });
  const syncTimer = () => { timer.sync(); };
  const onVisible = () => { syncTimer(); tick(); };
  window.addEventListener('focus', onVisible);
  document.addEventListener('visibilitychange', onVisible);
  // Shown by any way (navigation, the overview's credit card, the tour, a
  // restored address), the view reads afresh; a read already running is not
  // doubled (run() takes one action at a time).
  let wasVisible = false;
  const observer = new MutationObserver(() => {
    syncTimer();
    const now = visible();
    if (now && !wasVisible) load();
    wasVisible = now;
  });
  observer.observe(view, { attributes: true, attributeFilter: ['class', 'hidden'] });
  const offConnection = api?.onConnection?.(() => { s.context = null; clear(); if (visible()) load(); });
  // The practice's capabilities may arrive or change after the context was
  // taken (same user and site): the shown view takes a new context, so the
  // release panel and the snapshot rule follow the policy now in force.
  const onPractice = () => { if (visible() && policyMoved()) load(); };
  window.addEventListener('kelvo:practice-context', onPractice);
  function dispose() {
    timer.stop();
    window.removeEventListener('kelvo:practice-context', onPractice);
    window.removeEventListener('focus', onVisible);
    document.removeEventListener('visibilitychange', onVisible);
    observer.disconnect();
    if (typeof offConnection === 'function') offConnection();
  }
  window.addEventListener('pagehide', dispose, { once: true });
  return { syncTimer, dispose };
}

/** The buttons and form fields: each action runs through run(); editing redraws. */
function wireWallet(ui, { s, showView, load, reloadSnapshot, run, actions, redraw, drawControls }) {
  ui.nav.addEventListener('click', () => {
    const shown = showView ? showView('billing') : true;
    if (shown !== false) load();
  });
  ui.reconcile.addEventListener('click', () => run(actions.reconcile));
  ui.reload.addEventListener('click', () => reloadSnapshot());
  ui.topupButton.addEventListener('click', () => run(actions.topup));
  ui.methodButton.addEventListener('click', () => run(actions.paymentMethod));
  ui.saveSettings.addEventListener('click', () => run(actions.saveSettings));
  ui.codeRequest.addEventListener('click', () => run(actions.requestCode));
  ui.codeConfirm.addEventListener('click', () => run(actions.confirmCode));
  const forgetAttempt = () => {
    // Editing forgets only an attempt whose top-up a status has settled; an
    // attempt with an unclear outcome (no top-up seen yet, or one still
    // pending) stays and is reconciled, so it can never be paid twice.
    const mine = s.attempt ? topupsOf(s.status).find((t) => t.id === s.attempt.attemptId) : null;
    if (mine && pendingTopup({ topups: [mine] }) === null) s.attempt = null;
    redraw();
  };
  ui.amount.addEventListener('input', forgetAttempt);
  ui.save.input.addEventListener('change', forgetAttempt);
  for (const f of [ui.toggle.input, ui.autoAmount, ui.threshold, ui.limit]) {
    f.addEventListener(f.type === 'checkbox' ? 'change' : 'input', () => { ui.consent.input.checked = false; drawControls(); });
  }
  ui.consent.input.addEventListener('change', drawControls);
}

/**
 * Builds the view into `root` (the page's `.main-content`) and its button
 * into `nav` (`.nav-stack`). Answers {load, clear, dispose, state}.
 */
export function mountWallet(options = {}) {
  const o = { ...DEFAULTS, ...options };
  if (!(o.root instanceof Element)) throw new Error('wallet_root_missing');
  if (!(o.nav instanceof Element)) throw new Error('wallet_nav_missing');
  const api = o.api;
  const ui = buildView(o.icon);
  o.root.append(ui.view);
  o.nav.append(ui.nav);
  o.pageHeader?.mount?.(ui.view, { actions: [ui.reconcile, ui.reload], status: ui.statusLine, notices: ui.payment });
  const s = newWalletState();

  // --- context and requests
  const visible = () => walletShown(ui.view);
  const valid = (ctx) => walletContextValid(api, ctx, visible);
  const holds = (ctx) => walletContextValid(api, ctx, visible, { flags: false });
  const actionsAvailable = () => valid(s.context) && (!s.context.policy.snapshotFirst || s.manage);
  const call = walletCaller({ s, api, valid, holds });
  const readStatus = () => call('status');

  // --- drawing
  const say = (text) => sayWallet(ui.statusLine, text);
  const tell = (text) => { s.told = text; say(text); };
  const drawHistory = (topups, live) => drawWalletHistory(ui, topups,
    live ? (url) => run(() => openPayment(url, T.resumeOpened)) : null);
  const drawNotice = () => drawWalletNotice(ui, s);
  const drawControls = () => drawWalletControls(ui, s, actionsAvailable());
  function redraw() { drawNotice(); drawControls(); drawWalletQuote(ui); }
  const clear = () => clearWallet(s, ui, { dialog: o.dialog, say, redraw });

  // --- status
  const showSnapshot = (snapshot) => showWalletSnapshot(s, ui, snapshot, { say, redraw, drawHistory });
  const accept = (status, flags) => acceptWalletStatus(s, ui, status, flags, { now: () => o.now(), showSnapshot, say, redraw, drawHistory });

  // --- actions
  const run = walletRunner({ s, accept, readStatus, say, tell, redraw, drawControls, showSnapshot, actionsAvailable,
    startOver: () => { if (visible()) load(); } });
  const { openPayment, reconcile } = walletFollowUp({ s, invoke: (cmd, args) => o.invoke(cmd, args), call, accept, tell });
  const { topup, paymentMethod } = walletPayments({ s, ui, o, call, accept, readStatus, say, tell, reconcile, openPayment, valid, drawNotice });
  const { saveSettings, requestCode, confirmCode } = walletSettingsActions({ s, ui, o, call, accept, readStatus, say });

  // --- start
  const { load, reloadSnapshot } = walletLoading({ s, api, call, accept, readStatus, say, showSnapshot, run, clear, valid,
    dismiss: () => o.dialog?.cancelAll?.() });
  const policyMoved = () => walletPolicyMoved(api, s.context);
  const { syncTimer, dispose } = watchWallet({ s, api, view: ui.view, visible, actionsAvailable, run, reconcile, load, clear,
    setTimer: (fn, ms) => o.setInterval(fn, ms), clearTimer: (id) => o.clearInterval(id), policyMoved });
  const actions = { reconcile, topup, paymentMethod, saveSettings, requestCode, confirmCode };
  wireWallet(ui, { s, showView: o.showView, load, reloadSnapshot, run, actions, redraw, drawControls });
  clear();
  syncTimer();

  return { load, clear, dispose, ui, get state() { return s; } };
}

// Runs once on the dashboard page; tests import the pure parts above.
if (typeof document !== 'undefined' && document.querySelector('.main-content') && document.querySelector('.nav-stack')
  && !document.getElementById('billing-view')) {
  const shell = () => window.KELVOShell;
  mountWallet({
    api: window.KELVO, root: document.querySelector('.main-content'), nav: document.querySelector('.nav-stack'),
    invoke: (cmd, args) => shell().invoke(cmd, args), dialog: window.KELVODialog, pageHeader: window.KELVOPageHeader,
    showView: (name) => window.showView(name), icon: typeof window.heroicon === 'function' ? window.heroicon('credit-card') : null,
  });
}
