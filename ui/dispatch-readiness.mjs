/*
 * Readiness of the automatic messages per channel (e-mail and SMS). The
 * connector confirms a channel at a moment; the confirmation counts for two
 * minutes and then the chip asks for a new check instead of claiming a
 * readiness nobody has seen lately. Everything that reads the clock takes
 * `now` as an argument, so callers and tests decide what time it is.
 *
 * The only state kept is the chip rows drawn per container (reused on every
 * draw so that a focused chip keeps its focus) and a counter for popover ids.
 */

export const READINESS_MAX_AGE = 120_000;

export const CHANNEL_KEYS = Object.freeze(['email', 'sms']);

const TITLES = Object.freeze({ email: 'Automatische E-Mail', sms: 'Automatische SMS' });
const SHORT = Object.freeze({ email: 'E-Mail', sms: 'SMS' });
const LABELS = Object.freeze({
  ready: 'Bereit', paused: 'Ausgeschaltet', blocked: 'Blockiert', unknown: 'Status prüfen', not_applicable: 'Nicht benötigt',
});
const STATES = Object.freeze(['ready', 'paused', 'blocked', 'unknown']);

const TEXT_MISSING_CHECK = 'Aktuelle Prüfung fehlt. Bitte Status prüfen.';
const TEXT_STALE = 'Status veraltet oder nicht verfügbar. Bitte Status prüfen.';
const TEXT_SITE_STALE = 'Die letzte Serverprüfung ist veraltet. Bitte Status prüfen.';
const TEXT_READY = 'Versandfreigabe aktuell bestätigt. Empfänger und Zustimmung werden vor jeder Nachricht geprüft.';
const TEXT_PAUSED = 'Dieser automatische Versandkanal ist ausgeschaltet.';
const TEXT_AUTOMATION_OFF = 'Automatischer Versand ist ausgeschaltet.';
const TEXT_UNCONFIRMED = 'Voraussetzungen nicht bestätigt. Bitte Status prüfen lassen.';

const SOURCE_RELEASE = 'Freigabe der Termindaten fehlt. Bitte Status prüfen.';
const CREDENTIAL = 'Praxiszugang nicht bestätigt. Bitte bestehenden Zugang prüfen lassen.';
const BALANCE = 'SMS-Guthaben reicht nicht aus.';

const REASONS = Object.freeze({
  production_source_unverified: SOURCE_RELEASE,
  production_source_mismatch: SOURCE_RELEASE,
  source_release_unverified: SOURCE_RELEASE,
  dispatch_status_unavailable: 'Status nicht bestätigt. Bitte Verbindung und Status prüfen.',
  dispatch_status_changed: 'Status nicht bestätigt. Bitte Status erneut prüfen.',
  practice_scope_unverified: 'Die Betriebsstätte konnte für den Versand nicht bestätigt werden.',
  appointment_mapping_unavailable: 'Ordnen Sie die Termintypen dieser Betriebsstätte zu.',
  appointment_site_unverified: 'Die Termine lassen sich im Zanto-Kalender keiner eindeutigen Betriebsstätte zuordnen.',
  server_update_required: 'Für den Automatikstatus dieser Betriebsstätte ist ein Serverupdate erforderlich.',
  dispatch_starting: 'Die Versandbereitschaft wird geprüft.',
  mail_settings_required: 'E-Mail-Einstellungen fehlen. Bitte Versandweg und Absender prüfen.',
  mail_password_required: 'Passwort für den Mailserver fehlt. Bitte E-Mail-Einstellungen prüfen.',
  mail_reply_to_required: 'Antwortadresse fehlt. Bitte E-Mail-Einstellungen prüfen.',
  mail_not_reserved: 'E-Mail-Adresse nicht registriert. Bitte Registrierung in den E-Mail-Einstellungen prüfen.',
  mail_not_enabled: 'E-Mail-Adresse nicht freigegeben. Bitte Registrierung in den E-Mail-Einstellungen prüfen.',
  mail_cloud_unavailable: 'E-Mail-Verbindung nicht erreichbar. Bitte Verbindung und Status prüfen.',
  production_credential_unavailable: CREDENTIAL,
  production_credential_invalid: CREDENTIAL,
  mail_rate_limited: 'E-Mail-Anfragen sind vorübergehend begrenzt. Bitte Status später prüfen.',
  mail_prefix_taken: 'E-Mail-Adresse bereits vergeben. Bitte Registrierung in den E-Mail-Einstellungen prüfen.',
  mail_login_required: 'Anmeldung für den Mailserver fehlt. Bitte E-Mail-Einstellungen prüfen.',
  wallet_insufficient_balance: BALANCE,
  insufficient_balance: BALANCE,
  wallet_payment_blocked: 'Zahlungsstatus blockiert den Versand.',
  production_dispatch_disabled: TEXT_AUTOMATION_OFF,
  sms_dispatch_paused: 'SMS-Versand ist in den SMS-Einstellungen ausgeschaltet.',
  production_avv_required: 'Die aktuelle Datenschutzvereinbarung fehlt.',
  production_access_unavailable: 'Praxiszugang nicht erreichbar. Bitte Verbindung und Praxiszugang prüfen.',
  production_account_unavailable: 'Das Versandkonto fehlt. Bitte Praxiszuordnung prüfen lassen.',
  sms_sender_required: 'SMS-Absender fehlt. Bitte in den SMS-Einstellungen prüfen.',
  authorization_or_balance: 'Versandfreigabe oder Guthaben nicht bestätigt. Bitte Status prüfen.',
  mail_context_changed: 'Der E-Mail-Versandweg hat sich geändert. Bitte E-Mail-Einstellungen und Status prüfen.',
  mail_sender_required: 'E-Mail-Absender fehlt. Bitte E-Mail-Einstellungen prüfen.',
  mail_not_configured: 'E-Mail-Versandweg fehlt. Bitte E-Mail-Einstellungen prüfen.',
  mail_prefix_inactive: 'Die E-Mail-Adresse ist abgemeldet. Bitte E-Mail-Einstellungen prüfen.',
  mail_prefix_required: 'Die E-Mail-Adresse fehlt. Bitte E-Mail-Einstellungen prüfen.',
});

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isKnownReason = (code) => typeof code === 'string' && Object.hasOwn(REASONS, code);

/** German text for a connector reason code; anything unknown asks for a check. */
export function dispatchReason(code) {
  return isKnownReason(code) ? REASONS[code] : TEXT_UNCONFIRMED;
}

const ISO_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})$/;

/** Milliseconds of a full ISO 8601 date-time with seconds and a zone, else null. */
export function readinessTime(value) {
  if (typeof value !== 'string' || !ISO_DATE_TIME.test(value)) return null;
  const time = Date.parse(value);
  return Number.isFinite(time) ? time : null;
}

/** A confirmation is fresh from the moment it was made until 120 s after. */
export function isFresh(value, now) {
  const time = readinessTime(value);
  if (time === null || !Number.isFinite(now)) return false;
  const age = now - time;
  return age >= 0 && age <= READINESS_MAX_AGE;
}

export function dispatchChannelStatus(key, state, text, checkedAt = null, reason = undefined) {
  const record = {
    key,
    title: TITLES[key] ?? '',
    state,
    label: LABELS[state] ?? LABELS.unknown,
    text,
    tone: state === 'ready' ? 'ready' : state === 'blocked' ? 'warning' : 'neutral',
    checkedAt: readinessTime(checkedAt) === null ? null : checkedAt,
  };
  if (reason !== undefined) record.reason = reason;
  return record;
}

function connectorWideReady(runtime) {
  return runtime.automaticDelivery === true && runtime.mode === 'enabled' && runtime.configured === true
    && runtime.initialized === true && runtime.managerStopped === false && runtime.stopped !== true
    && !runtime.managerError && !runtime.workerError && !runtime.lastError;
}

function channelReadiness(runtime, key, now, stale) {
  const readiness = isObject(runtime.readiness) ? runtime.readiness : null;
  const channel = readiness && isObject(readiness[key]) ? readiness[key] : {};
  const siteEvidence = runtime.siteEvidence === true;
  const siteReason = runtime.siteReason ?? null;
  let state = 'unknown';
  let text = siteReason !== null ? dispatchReason(siteReason) : TEXT_MISSING_CHECK;

  if (stale === true) {
    text = TEXT_STALE;
  } else if (readiness && isFresh(readiness.checkedAt, now) && isFresh(channel.checkedAt, now)) {
    const { reason } = channel;
    if (reason === 'dispatch_status_unavailable' || reason === 'dispatch_status_changed') {
      text = dispatchReason(reason);
    } else if (channel.state === 'paused' || reason === 'sms_dispatch_paused') {
      state = 'paused';
      text = isKnownReason(reason) ? dispatchReason(reason) : TEXT_PAUSED;
    } else if (channel.state === 'blocked') {
      state = 'blocked';
      text = dispatchReason(reason);
    } else if (channel.state === 'unknown' && reason !== undefined && reason !== null) {
      text = dispatchReason(reason);
    } else if (channel.state === 'ready' && reason === null && (siteEvidence || connectorWideReady(runtime))) {
      state = 'ready';
      text = TEXT_READY;
    }
  } else if (siteEvidence && readiness && readinessTime(readiness.checkedAt) !== null && !isFresh(readiness.checkedAt, now)) {
    text = TEXT_SITE_STALE;
  } else if (!readiness && runtime.automaticDelivery === false) {
    state = 'paused';
    text = TEXT_AUTOMATION_OFF;
  }

  let reasonKey;
  if (state !== 'ready') {
    const code = isKnownReason(channel.reason) ? channel.reason : siteReason;
    if (isKnownReason(code) && REASONS[code] === text) reasonKey = code;
  }
  return dispatchChannelStatus(key, state, text, readinessTime(channel.checkedAt) === null ? null : channel.checkedAt, reasonKey);
}

/** One readiness record per channel, e-mail first, from the connector's runtime record. */
export function dispatchReadiness(runtime, { now = Date.now(), stale = false } = {}) {
  const record = isObject(runtime) ? runtime : {};
  return CHANNEL_KEYS.map((key) => channelReadiness(record, key, now, stale));
}

/**
 * The runtime record of one site, built from its status document: only a
 * document for exactly this nine-digit BSNR counts, and a channel entry
 * counts only when it is confirmed and agrees with the list of channels the
 * automation says it uses.
 */
export function siteDispatchRuntime(document, bsnr) {
  const valid = typeof bsnr === 'string' && /^\d{9}$/.test(bsnr) && isObject(document)
    && document.available === true && document.bsnr === bsnr;
  const automation = valid && isObject(document.patientAutomation) ? document.patientAutomation : null;
  const automationTime = automation && readinessTime(automation.checkedAt) !== null ? automation.checkedAt : null;

  let siteReason;
  if (!valid) siteReason = 'practice_scope_unverified';
  else if (!automation) siteReason = 'server_update_required';
  else if (typeof automation.reason === 'string' && automation.reason !== '') siteReason = automation.reason;
  else if (automation.state === 'starting') siteReason = 'dispatch_starting';
  else if (automationTime !== null) siteReason = null;
  else siteReason = 'server_update_required';

  const listed = automation && Array.isArray(automation.channels) ? automation.channels : [];
  const statuses = automation && isObject(automation.channelStatus) ? automation.channelStatus : {};
  const entry = (key) => {
    const item = statuses[key];
    if (automationTime === null || !isObject(item) || readinessTime(item.checkedAt) === null || !STATES.includes(item.state)) return null;
    if ((item.state === 'ready') !== listed.includes(key)) return null;
    return item;
  };
  return {
    siteEvidence: true,
    siteReason,
    readiness: { checkedAt: automationTime, email: entry('email'), sms: entry('sms') },
    smsSwitch: valid && typeof document.smsDispatchEnabled === 'boolean' ? document.smsDispatchEnabled : null,
  };
}

/**
 * Milliseconds until the first of the given confirmations goes stale (one
 * past the limit), or null when none is still to expire.
 */
export function dispatchExpiryDelay(times, now) {
  let best = null;
  for (const value of Array.isArray(times) ? times : []) {
    const time = readinessTime(value);
    if (time === null) continue;
    const delay = time + READINESS_MAX_AGE + 1 - now;
    if (Number.isFinite(delay) && delay > 0 && (best === null || delay < best)) best = delay;
  }
  return best;
}

// ------------------------------------------------------------------ chips

const MARGIN = 12;
const GAP = 8;
const drawn = new WeakMap();
let popoverCounter = 0;

const supportsPopover = (element) => typeof element.showPopover === 'function';

function isOpen(chip) {
  return supportsPopover(chip.popover) ? chip.popover.matches(':popover-open') : !chip.popover.hidden;
}

function place(chip) {
  const { button, popover } = chip;
  const view = button.ownerDocument.defaultView;
  const anchor = button.getBoundingClientRect();
  // Fractional sizes round outwards, so the margins hold to the last pixel.
  const { width, height } = popover.getBoundingClientRect();
  const left = Math.max(MARGIN, Math.min(anchor.left, view.innerWidth - MARGIN - Math.ceil(width)));
  let top = anchor.bottom + GAP;
  if (top + height > view.innerHeight - MARGIN) top = anchor.top - GAP - Math.ceil(height);
  popover.style.left = `${left}px`;
  popover.style.top = `${Math.max(MARGIN, top)}px`;
}

function show(chip) {
  if (!chip.popover.isConnected) return;
  if (!isOpen(chip)) {
    if (supportsPopover(chip.popover)) chip.popover.showPopover();
    else chip.popover.hidden = false;
  }
  place(chip);
}

function hide(chip) {
  if (!chip.popover.isConnected || !isOpen(chip)) return;
  if (supportsPopover(chip.popover)) chip.popover.hidePopover();
  else chip.popover.hidden = true;
}

function createChip(doc) {
  const row = doc.createElement('div');
  const button = doc.createElement('button');
  button.type = 'button';
  const popover = doc.createElement('div');
  popover.id = `dispatch-detail-${++popoverCounter}`;
  popover.setAttribute('role', 'tooltip');
  if (supportsPopover(popover)) popover.setAttribute('popover', 'manual');
  else popover.hidden = true;
  button.setAttribute('aria-describedby', popover.id);
  row.append(button, popover);
  const chip = { row, button, popover, pinned: false };
  button.addEventListener('pointerenter', () => show(chip));
  button.addEventListener('focus', () => show(chip));
  button.addEventListener('pointerleave', () => {
    if (!chip.pinned && doc.activeElement !== button) hide(chip);
  });
  button.addEventListener('blur', () => {
    chip.pinned = false;
    hide(chip);
  });
  button.addEventListener('click', () => {
    chip.pinned = !chip.pinned;
    if (chip.pinned) show(chip);
    else hide(chip);
  });
  button.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    chip.pinned = false;
    hide(chip);
  });
  return chip;
}

// Views redraw the chips every second; writing an unchanged value would still
// count as a change to observers and the page's settle checks.
function setAttribute(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

const classList = (...names) => names.filter((name) => typeof name === 'string' && name !== '').join(' ');

/** Draws one chip per record into the container, reusing the rows of earlier draws. */
export function renderDispatchReadiness(container, records, { rowClass = '', badgeClass = '', textClass = '' } = {}) {
  if (!container || typeof container.append !== 'function') throw new Error('dispatch_container_invalid');
  const doc = container.ownerDocument;
  if (!container.classList.contains('dispatch-chips')) container.classList.add('dispatch-chips');
  let rows = drawn.get(container);
  if (!rows) {
    rows = new Map();
    drawn.set(container, rows);
  }
  const chips = (Array.isArray(records) ? records : []).filter((record) => isObject(record) && typeof record.key === 'string').map((record) => {
    let chip = rows.get(record.key);
    if (!chip) {
      chip = createChip(doc);
      rows.set(record.key, chip);
    }
    const { row, button, popover } = chip;
    setAttribute(row, 'class', classList('dispatch-channel', rowClass));
    setAttribute(row, 'data-channel', record.key);
    setAttribute(row, 'data-state', record.state);
    setAttribute(button, 'class', classList(badgeClass, 'ui-status', 'ui-status-action', 'dispatch-chip'));
    setAttribute(button, 'data-tone', record.state === 'blocked' ? 'error' : record.tone);
    const badge = `${SHORT[record.key] ?? record.title} · ${record.state === 'paused' ? 'Aus' : record.label}`;
    if (button.textContent !== badge) button.textContent = badge;
    setAttribute(button, 'aria-label', `${record.title}: ${record.label}. Details anzeigen.`);
    setAttribute(popover, 'class', classList(textClass, 'dispatch-chip-tooltip'));
    const detail = `${record.title}: ${record.label}. ${record.text}`;
    if (popover.textContent !== detail) popover.textContent = detail;
    return chip;
  });
  if (chips.some((chip) => chip.row.parentNode !== container)) container.append(...chips.map((chip) => chip.row));
  for (const chip of chips) if (isOpen(chip)) place(chip);
  return chips.map((chip) => chip.row);
}
