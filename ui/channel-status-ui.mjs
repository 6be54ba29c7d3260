// Channel status: a panel in the credit view that tells whether each
// messaging channel of the practice is ready (direct SMS, the e-mail sending
// path, invoice e-mails) with the automatic channels underneath, and keeps
// the overview's status callout current. Its SMS reading is offered to the
// overview cockpit as `KELVOChannelStatus.statusSnapshot`, but only while
// the signed-in context it was read in still holds.
import { dispatchReadiness, renderDispatchReadiness } from './dispatch-readiness.mjs';
import { practiceContextFor, walletDataPolicy } from './practice-context.mjs';
import { practiceOverviewStatus, readSmsStatus, smsDispatchStatus } from './sms-status.mjs';

const EMAIL_SETTINGS_PATH = '/v1/zanto/email-settings';
const EMAIL_STATUS_PATH = '/v1/zanto/email/status';
const INVOICE_OPTIONS_PATH = '/v1/zanto/invoices/options';
const RUNTIME_PATH = '/v1/zanto/reminder-runtime/status';
const TICK_MS = 1_000;
const RUNTIME_EVERY_MS = 30_000;

const SMS_HELP = Object.freeze({
  production_access_unavailable: 'Praxiszugang nicht erreichbar; prüfen Sie die Verbindung und bestätigen Sie nach einem Serverwechsel den bestehenden Zugang per E-Mail-Code.',
  production_account_unavailable: 'SMS-Konto fehlt; lassen Sie die Praxiszuordnung durch Ihren Administrator prüfen.',
  production_avv_required: 'AVV-Bestätigung fehlt',
  sms_sender_required: 'SMS-Absender fehlt; speichern Sie ihn unter Einstellungen → SMS.',
  sms_dispatch_status_changed: 'SMS-Status geändert; prüfen Sie den aktuellen Status unter Einstellungen → SMS.',
  sms_dispatch_paused: 'SMS für diese Praxis an allen Arbeitsplätzen pausiert, auch automatische SMS und Rechnungspasswörter; prüfen Sie Einstellungen → SMS, E-Mail bleibt unverändert.',
  production_dispatch_disabled: 'SMS-Versand ausgeschaltet; schalten Sie ihn bei Bedarf unter Einstellungen → SMS ein und prüfen Sie dort offene Voraussetzungen, E-Mail bleibt unverändert.',
  production_source_unverified: 'Zanto-Datenquelle für SMS nicht bestätigt; lassen Sie die Datenverbindung durch Ihren Administrator prüfen.',
});

/** The SMS card's text for a reason code. */
export function smsChannelHelp(reason) {
  if (typeof reason === 'string' && Object.hasOwn(SMS_HELP, reason)) return SMS_HELP[reason];
  return `${smsDispatchStatus(reason).title}; bitte lassen Sie den Status unter Einstellungen → SMS durch Ihren Administrator prüfen.`;
}

const CHECK = 'Status prüfen';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const failed = (input) => isObject(input) && 'error' in input;

function smsCard(state) {
  const card = { key: 'sms', title: 'Direkter SMS-Versand', control: 'Schalter unter Einstellungen → SMS', action: 'SMS-Einstellungen öffnen' };
  if (state?.smsEffective === true) {
    return { ...card, status: 'ready', text: 'SMS-Versand ist freigegeben; prüfen Sie vor jeder Nachricht Empfänger, Einwilligung und Guthaben.' };
  }
  if (state?.smsEnabled === false) {
    return { ...card, status: state.smsReason === 'sms_dispatch_paused' ? 'paused' : 'blocked', text: smsChannelHelp(state.smsReason) };
  }
  return { ...card, status: 'unknown', text: 'SMS-Freigabe noch nicht bestätigt; prüfen Sie den Status unter Einstellungen → SMS.' };
}

function emailCard(settings, status) {
  const card = { key: 'email', title: 'E-Mail-Adresse / Versandweg', control: 'Versandweg und Absender unter Einstellungen → E-Mail' };
  const open = 'E-Mail-Einstellungen öffnen';
  const out = (s, text) => ({ ...card, status: s, text, action: s === 'unknown' ? CHECK : open });
  const mode = isObject(settings) ? settings.mode : undefined;
  if (isObject(settings) && !failed(settings) && !failed(status)) {
    if (mode === 'kelvo' && status?.domainStatus === 'reserved') {
      return out('configured', 'E-Mail-Adresse registriert. Die Freigabe für automatische E-Mails wird separat geprüft.');
    }
    if (mode === 'smtp' && settings.hasPassword === true && settings.smtpStatus === 'connected') {
      return out('configured', 'Eigener Mailserver eingerichtet. Die Freigabe für automatische E-Mails wird separat geprüft.');
    }
  }
  if (!isObject(settings)) return out('unknown', 'E-Mail-Status noch nicht geladen; wählen Sie „Status prüfen“.');
  if (failed(settings)) return out('unknown', 'E-Mail-Status konnte nicht geladen werden; prüfen Sie die Verbindung und wählen Sie „Status prüfen“.');
  if (mode === 'kelvo') {
    if (failed(status)) return out('unknown', 'Registrierung der gespeicherten E-Mail-Adresse noch nicht bestätigt; wählen Sie „Status prüfen“.');
    if (status?.domainStatus === 'inactive') return out('paused', 'Velquaris-Adresse ist abgemeldet; registrieren Sie sie unter Einstellungen → E-Mail erneut.');
    return out('blocked', 'Velquaris-Adresse noch nicht registriert; wählen Sie unter Einstellungen → E-Mail „Adresse registrieren“.');
  }
  if (mode === 'smtp' && settings.hasPassword !== true) {
    return out('blocked', 'Passwort für den eigenen Mailserver fehlt; ergänzen und speichern Sie es unter Einstellungen → E-Mail.');
  }
  return out('unknown', 'E-Mail-Verbindung noch nicht bestätigt; wählen Sie „Status prüfen“.');
}

function invoiceCard(options) {
  const card = { key: 'invoice', title: 'Rechnungsversand', control: 'PDF-Schutz, Zeitplan und Gruppen unter Rechnungen' };
  const out = (s, text) => ({ ...card, status: s, text, action: s === 'unknown' ? CHECK : 'Rechnungseinstellungen öffnen' });
  if (!isObject(options)) return out('unknown', 'Status des Rechnungsversands noch nicht geladen; wählen Sie „Status prüfen“.');
  if (failed(options)) return out('unknown', 'Status des Rechnungsversands konnte nicht geladen werden; prüfen Sie die Verbindung und wählen Sie „Status prüfen“.');
  if (options.sendEnabled === true) {
    return out('ready', options.automaticAvailable === true
      ? 'Rechnungsversand ist eingerichtet; Einzelversand und Automatik stellen Sie unter Rechnungen ein.'
      : 'Einzelversand von Rechnungen ist eingerichtet; prüfen Sie die Einstellungen unter Rechnungen.');
  }
  const reason = typeof options.disabledReason === 'string' ? options.disabledReason.trim() : '';
  if (/connector|aktualisieren.*neu laden/i.test(reason)) {
    return out('blocked', 'Rechnungsversand ist gerade nicht verfügbar; bitte wenden Sie sich an Ihren Administrator.');
  }
  const shown = (reason || 'Voraussetzung noch nicht bestätigt').replace(/[.!?]+$/, '');
  return out('blocked', `Rechnungsversand noch nicht bereit (${shown}); prüfen Sie die Einstellungen unter Rechnungen.`);
}

/** The three channel cards, SMS, e-mail and invoices, from the inputs read so far. */
export function channelStatusModel({ state = null, emailSettings, emailStatus, invoiceOptions } = {}) {
  return [smsCard(state), emailCard(emailSettings, emailStatus), invoiceCard(invoiceOptions)];
}

const STATUS_LABELS = Object.freeze({ ready: 'Bereit', configured: 'Eingerichtet', paused: 'Pausiert', blocked: 'Voraussetzung offen' });
export const statusLabel = (status) => STATUS_LABELS[status] ?? 'Status offen';
export const statusTone = (status) => (status === 'ready' ? 'ready' : status === 'blocked' ? 'warning' : 'neutral');

/** The warning line under the automatic channels: the blocked texts, each cut before "Bitte", distinct. */
export function blockedSummary(records) {
  const texts = records.filter((r) => r.state === 'blocked').map((r) => String(r.text ?? '').split('Bitte')[0].trim().replace(/[.!]+$/, '').trim()).filter(Boolean);
  return [...new Set(texts)].join(' · ');
}

// A class and a text over the page's element builder (icons.js), read at call time.
const el = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });
const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };

const DEFAULTS = Object.freeze({
  api: null, host: null, readiness: Object.freeze({ dispatchReadiness, renderDispatchReadiness }), showView: null, now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms), clearInterval: (id) => clearInterval(id),
});

// The panel's elements, placed after the credit content (or the view's
// intro) of `host`.
function buildPanel(host) {
  const panel = el('section', 'panel channel-status');
  panel.id = 'channel-status';
  const channels = el('div', 'channel-status-channels');
  const grid = el('div', 'channel-status-channel-grid');
  channels.append(el('h2', 'channel-status-channels-title', 'Versandkanäle'), grid);
  const automatic = el('details', 'channel-status-details ui-details');
  const region = el('div', 'channel-status-automatic');
  region.setAttribute('role', 'status');
  const chips = el('div', 'channel-status-chips');
  const warning = el('div', 'channel-status-warning ui-notice');
  warning.dataset.tone = 'warning';
  warning.hidden = true;
  const warningText = el('p');
  const warningButton = el('button', 'ghost-button', 'Automatik prüfen');
  warningButton.type = 'button';
  warning.append(el('strong', '', 'Blockiert'), warningText, warningButton);
  region.append(chips, warning);
  automatic.append(el('summary', '', 'Automatische Versandkanäle'), region);
  panel.append(channels, automatic);
  const anchor = host.querySelector('.wallet-content') ?? host.querySelector('.page-intro, .page-header');
  if (anchor) anchor.after(panel); else host.append(panel);
  return { panel, grid, chips, warning, warningText, warningButton };
}

// The overview's status callout, written from the SMS reading (only what changed).
function drawCallout(reading) {
  const callout = document.getElementById('practice-overview-status');
  if (!callout) return;
  const status = practiceOverviewStatus(reading);
  if (callout.dataset.state !== status.state) callout.dataset.state = status.state;
  const title = callout.querySelector('strong');
  const text = callout.querySelector('p');
  if (title) setText(title, status.title);
  if (text) setText(text, status.text);
}

// The channel cards in `grid`, one node per channel kept across redraws so
// that an open "Details" stays open; `act(card, action)` runs a button.
function channelCards(grid, act) {
  const cards = new Map();
  function cardNode(key) {
    let node = cards.get(key);
    if (node) return node;
    const article = el('article', 'channel-status-channel');
    const heading = el('div', 'channel-status-channel-heading');
    const title = el('h3');
    const badge = el('span', 'ui-status');
    heading.append(title, badge);
    const control = el('p', 'channel-status-channel-control');
    const actions = el('div', 'channel-status-channel-action');
    const action = el('button', 'ghost-button');
    action.type = 'button';
    const check = el('button', 'ghost-button', CHECK);
    check.type = 'button';
    actions.append(action, check);
    const details = el('details', 'ui-details');
    const copy = el('p', 'channel-status-channel-copy');
    details.append(el('summary', '', 'Details'), copy);
    article.append(heading, control, actions, details);
    node = { article, title, badge, control, action, check, copy, card: null };
    action.addEventListener('click', () => act(node.card, node.card?.action));
    check.addEventListener('click', () => act(node.card, CHECK));
    cards.set(key, node);
    grid.append(article);
    return node;
  }
  // Draws the cards of the inputs in `s`; `loading` names the channels being read.
  return function drawCards(s) {
    const busy = s.loading.size > 0;
    for (const card of channelStatusModel({ state: s.reading, emailSettings: s.email, emailStatus: s.emailStatus, invoiceOptions: s.invoice })) {
      const node = cardNode(card.key);
      node.card = card;
      node.article.dataset.status = card.status;
      node.article.dataset.channel = card.key;
      setText(node.title, card.title);
      setText(node.badge, statusLabel(card.status));
      node.badge.dataset.tone = statusTone(card.status);
      setText(node.control, card.control);
      setText(node.copy, card.text);
      setText(node.action, s.loading.has(card.key) ? 'Status wird geladen …' : card.action);
      node.action.disabled = busy;
      node.check.hidden = card.key === 'sms' || card.action === CHECK || busy;
    }
  };
}

async function guarded(fn) {
  try { return await fn(); } catch { return { error: 'unavailable' }; }
}

// The reads of the three channels into `s`; each drops its answer when the
// run changed meanwhile. `afterSms` follows every SMS reading.
function channelLoads({ api, s, now, draw, current, hiddenPanel, checking, afterSms }) {
  async function loadSms() {
    if (hiddenPanel()) return;
    current();
    const run = s.run;
    s.runtime = null;
    s.drawnRuntime = '';
    s.loading.add('sms');
    draw();
    const reading = await readSmsStatus(api);
    if (s.run !== run) return;
    s.loading.delete('sms');
    s.reading = reading;
    s.checkedAt = now();
    draw();
    afterSms();
  }
  function reloadSms() {
    // One reading at a time; a change notice during a load reads again after it.
    s.smsLoad = (s.smsLoad ?? Promise.resolve()).then(loadSms, loadSms);
    return s.smsLoad;
  }
  async function loadEmail() {
    const run = s.run;
    s.loading.add('email');
    draw();
    const settings = await guarded(() => api.request(EMAIL_SETTINGS_PATH));
    let status;
    if (isObject(settings) && !failed(settings) && settings.mode === 'kelvo') status = await guarded(() => api.request(EMAIL_STATUS_PATH, {}));
    if (s.run !== run) return;
    s.loading.delete('email');
    s.email = settings;
    s.emailStatus = status;
    draw();
  }
  async function loadInvoice() {
    const run = s.run;
    s.loading.add('invoice');
    draw();
    const options = await guarded(() => api.request(INVOICE_OPTIONS_PATH));
    if (s.run !== run) return;
    s.loading.delete('invoice');
    s.invoice = options;
    draw();
  }
  function loadAll() {
    if (hiddenPanel() || !api.actor || checking()) return Promise.resolve();
    current();
    return Promise.all([reloadSms(), loadEmail(), loadInvoice()]);
  }
  return { reloadSms, loadEmail, loadInvoice, loadAll };
}

// The automatic channels: the reminder runtime read at most every 30 s (one
// read at a time, a failure stores nothing) and drawn as readiness chips with
// one warning line for the blocked ones, redrawn only when they changed.
function automaticChannels({ api, s, readiness, now, checking, nodes }) {
  async function readRuntime(force = false) {
    if (!readiness || s.runtimeReading || !api.actor) return;
    if (!force && now() - s.runtimeAt < RUNTIME_EVERY_MS) return;
    const run = s.run;
    s.runtimeReading = true;
    try {
      const runtime = await api.request(RUNTIME_PATH);
      if (s.run === run) { s.runtime = runtime; s.runtimeAt = now(); drawRuntime(); }
    } catch { /* a failure stores nothing; the next tick reads again */ } finally { s.runtimeReading = false; }
  }
  function drawRuntime() {
    if (!readiness) return;
    if (checking()) s.runtime = null;
    const records = s.runtime ? readiness.dispatchReadiness(s.runtime, { now: now() }) : [];
    const json = JSON.stringify(records);
    if (json === s.drawnRuntime) return;
    s.drawnRuntime = json;
    const shown = records.map((r) => (r.state === 'blocked' ? { ...r, label: 'Prüfung nötig', text: '' } : r));
    readiness.renderDispatchReadiness(nodes.chips, shown);
    const summary = blockedSummary(records);
    nodes.warning.hidden = summary === '';
    setText(nodes.warningText, summary);
  }
  return { readRuntime, drawRuntime };
}

/**
 * Mounts the panel into the credit view and answers the KELVOChannelStatus
 * object; nothing without the native bridge or the host.
 * `readiness` = {dispatchReadiness, renderDispatchReadiness} reads and draws
 * the automatic channels (the shared readiness module unless a host passes
 * its own).
 */
export function mountChannelStatus(options = {}) {
  const o = { ...DEFAULTS, ...options };
  const api = o.api;
  if (!api || api.native !== true || !(o.host instanceof Element)) return null;

  const nodes = buildPanel(o.host);
  nodes.warningButton.addEventListener('click', () => o.showView?.('rules'));
  let connection = null;
  const s = { key: null, run: 0, reading: null, checkedAt: null, context: null, email: undefined, emailStatus: undefined,
    invoice: undefined, loading: new Set(), smsLoad: null, runtime: null, runtimeAt: 0, runtimeReading: false, drawnRuntime: '' };

  const policy = () => walletDataPolicy(practiceContextFor(api));
  const checking = () => document.body.classList.contains('auth-checking');
  const viewVisible = () => o.host.classList.contains('active-view') && !o.host.hidden;
  const hiddenPanel = () => policy().snapshotFirst;
  function keyNow() {
    const a = api.actor ?? null;
    const i = api.identity ?? null;
    return JSON.stringify([a?.licenseId ?? null, a?.groupId ?? null, a?.userId ?? null, a?.username ?? null, a?.workstation ?? null,
      i?.licenseId ?? null, i?.epoch ?? null, connection?.id ?? null, connection?.address ?? null,
      connection?.authenticationEpoch ?? null, practiceContextFor(api)?.changing === true, checking()]);
  }
  // Every entry point first checks the context; a change starts a new run
  // with nothing read, so no answer of the old context can land.
  function current() {
    const key = keyNow();
    if (s.key === key && s.context?.actor === api.actor && s.context?.identity === api.identity) return true;
    s.key = key;
    s.run += 1;
    s.context = { actor: api.actor, identity: api.identity };
    Object.assign(s, { reading: null, checkedAt: null, email: undefined, emailStatus: undefined, invoice: undefined, runtime: null,
      runtimeAt: 0, drawnRuntime: '' });
    s.loading.clear();
    draw();
    return false;
  }

  const drawCards = channelCards(nodes.grid, act);
  function draw() {
    nodes.panel.hidden = hiddenPanel();
    drawCallout(s.reading);
    drawCards(s);
  }
  const automatic = automaticChannels({ api, s, readiness: o.readiness, now: o.now, checking, nodes });
  const loads = channelLoads({ api, s, now: o.now, draw, current, hiddenPanel, checking, afterSms: () => automatic.readRuntime(true) });

  function act(card, action) {
    // A card of an older context changes nothing; the redraw shows the new one.
    if (!card || !current()) return;
    if (action === CHECK) {
      if (card.key === 'email') loads.loadEmail();
      else if (card.key === 'invoice') loads.loadInvoice();
      else loads.reloadSms();
      return;
    }
    if (card.key === 'invoice') { o.showView?.('invoices'); return; }
    const shown = o.showView?.('settings');
    if (shown === false) return;
    document.querySelector(`[data-settings-tab="${card.key === 'email' ? 'email' : 'sms'}"]`)?.click();
  }

  // Every second, but only while the credit view is shown in a visible window.
  const ticker = window.KELVOUI.gatedInterval({
    ms: TICK_MS,
    shown: () => viewVisible() && !document.hidden,
    tick() {
      if (s.loading.size > 0 || !api.actor || hiddenPanel()) return;
      if (!current()) return;
      automatic.drawRuntime();
      automatic.readRuntime();
    },
    setInterval: o.setInterval, clearInterval: o.clearInterval,
  });
  ticker.sync();

  // Loads again each time the credit view becomes visible while signed in.
  let wasVisible = viewVisible();
  const observer = new MutationObserver(() => {
    const now = viewVisible();
    if (now && !wasVisible && api.actor && !checking()) loads.loadAll();
    wasVisible = now;
    ticker.sync();
  });
  observer.observe(o.host, { attributes: true, attributeFilter: ['class', 'hidden'] });
  const onVisibility = () => ticker.sync();
  document.addEventListener('visibilitychange', onVisibility);
  const onChanged = () => { if (!hiddenPanel()) loads.reloadSms(); };
  window.addEventListener('kelvo:sms-dispatch-changed', onChanged);
  const offConnection = api.onConnection?.((record) => { connection = record ?? null; current(); });
  window.addEventListener('pagehide', () => {
    ticker.stop();
    observer.disconnect();
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('kelvo:sms-dispatch-changed', onChanged);
    if (typeof offConnection === 'function') offConnection();
  }, { once: true });

  Promise.resolve(api.ready).then((record) => {
    if (!record) return;
    connection = record;
    loads.loadAll();
  }, () => {});
  draw();

  return Object.freeze({
    get statusSnapshot() {
      if (hiddenPanel() || !s.reading || !current()) return null;
      return Object.freeze({
        value: s.reading, checkedAt: s.checkedAt, actor: s.context.actor, identity: s.context.identity,
        connection: JSON.stringify({ id: connection?.id ?? null, address: connection?.address ?? null,
          authenticationEpoch: connection?.authenticationEpoch ?? null }),
      });
    },
    load() { return hiddenPanel() ? Promise.resolve() : loads.reloadSms(); },
  });
}

// Runs once when the dashboard page loads the module.
if (typeof document !== 'undefined' && typeof window !== 'undefined' && !window.KELVOChannelStatus) {
  const status = mountChannelStatus({
    api: window.KELVO, host: document.getElementById('billing-view'), showView: (name) => window.showView?.(name),
  });
  if (status) window.KELVOChannelStatus = status;
}
