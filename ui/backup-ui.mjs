// The settings tab "Sicherungen": state of the connector's last and nightly
// backup, a backup on request, and the restore of an inspected backup after a
// typed confirmation. A check is bound to the selected backup and to what was
// typed: any change voids it, so a restore always names the backup that was
// inspected. A restore is never repeated automatically.
import { practiceDateTimeFormat } from './appointment-time.mjs';
import { practiceCapability, practiceCapabilityReason } from './practice-context.mjs';

const REFRESH_MS = 30000;
const CONFIRMATION = 'WIEDERHERSTELLEN';
const LABEL = 'Sicherung und Wiederherstellung';
const PATHS = Object.freeze({
  status: '/v1/zanto/backups/status',
  create: '/v1/zanto/backups/create',
  inspect: '/v1/zanto/backups/inspect',
  restore: '/v1/zanto/backups/restore',
});
const TEXTS = Object.freeze({
  noConnection: 'Sicherung ist ohne Serververbindung nicht verfügbar.',
  loading: 'Sicherungsstatus wird geladen …',
  failed: 'Sicherung nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  notManaged: 'Die Sicherungsverwaltung ist für diese Sitzung nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  ready: 'Bereit · kein Sicherungspasswort erforderlich.',
});

const NOT_CONFIRMED = Object.freeze({
  create: 'Die Sicherung wurde nicht bestätigt. Bitte die Liste der Sicherungen prüfen.',
  check: 'Die Prüfung der Sicherung wurde nicht bestätigt.',
  restore: 'Die Wiederherstellung wurde nicht bestätigt.',
});

const formatter = practiceDateTimeFormat({ dateStyle: 'short', timeStyle: 'medium' });

/** German short date and medium time in the practice's zone, or "—". */
export function formatTime(value) {
  if (value === null || value === undefined || value === '') return '—';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '—' : formatter.format(date);
}

/** Size in KiB, rounded up, at least 1. */
export function sizeInKb(bytes) {
  const n = Number(bytes);
  return Math.max(1, Math.ceil((Number.isFinite(n) ? n : 0) / 1024));
}

/** Badge text, state, tone and time of the summary. */
export function summaryBadge(status) {
  const attempt = status.lastAttempt || {};
  const success = status.lastSuccess;
  const automatic = status.automatic || {};
  const backups = Array.isArray(status.backups) ? status.backups : [];
  let badge;
  if (automatic.running === true || attempt.status === 'running') {
    badge = { text: 'Läuft', state: 'running', time: attempt.status === 'running' ? attempt.startedAt : undefined };
  } else if (attempt.status === 'failed') {
    badge = { text: 'Fehlgeschlagen', state: 'failed', time: attempt.finishedAt ?? attempt.startedAt };
  } else if (success) {
    badge = success.available === false
      ? { text: 'Datei fehlt', state: 'failed', time: success.finishedAt }
      : { text: 'Erfolgreich', state: 'success', time: success.finishedAt };
  } else if (backups.length > 0) {
    badge = { text: 'Vorhanden', state: 'present', time: backups[0].createdAt };
  } else {
    badge = { text: 'Noch keine Sicherung', state: 'none', time: undefined };
  }
  const tone = { success: 'ready', failed: 'error', running: 'info' }[badge.state] ?? 'neutral';
  return { ...badge, tone };
}

export function summaryDetail(status) {
  const success = status.lastSuccess;
  if (status.lastAttempt?.status === 'failed') {
    return `Letzte erfolgreiche Sicherung: ${formatTime(success?.finishedAt)}. Bitte Serververbindung und freien Speicher prüfen.`;
  }
  if (success && success.available === false) {
    return 'Die zuletzt erstellte Datei ist im Serverordner nicht mehr vorhanden. Bitte eine neue Sicherung erstellen.';
  }
  if (success) {
    const kind = success.kind === 'automatic' ? 'automatisch' : success.kind === 'safety' ? 'Rückfallsicherung' : 'manuell';
    return `Geprüft · ${kind}`;
  }
  if (Array.isArray(status.backups) && status.backups.length > 0) return 'Vorhandene Datei · vor Wiederherstellung prüfen.';
  return 'Die erste Sicherung wird nach dem Dienststart automatisch erstellt.';
}

export function automaticLine(status) {
  const a = status.automatic;
  if (!a || a.enabled !== true) {
    return 'Automatische Sicherung: Status nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
  }
  const zone = a.timeZone ? ` · ${a.timeZone}` : '';
  const next = a.lastError === 'server_busy' ? 'Server beschäftigt · erneuter Versuch: '
    : a.pending ? 'Nächster Versuch: ' : 'Nächste Sicherung: ';
  return `Automatisch jede Nacht um ${a.time} Uhr (Serverzeit${zone}). ${next}${formatTime(a.nextAt)}.`;
}

export function fullSnapshotLine(status) {
  if (!status.fullSnapshotEnabled) return '';
  const snapshot = status.lastSuccess?.fullSnapshot;
  let line = snapshot
    ? `Vollständige verschlüsselte Betriebssicherung: ${snapshot.name} · ${snapshot.available === false ? 'Datei fehlt' : formatTime(snapshot.createdAt)}. `
    : 'Zusätzlich wird eine vollständige verschlüsselte Betriebssicherung erstellt. ';
  const vault = status.recoveryVault || {};
  switch (vault.state) {
    case 'protected':
      line += `Schlüssel zentral gesichert (${formatTime(vault.confirmedAt)}). Bei einer Wiederherstellung wird der Schlüssel automatisch über die Zanto-Praxiszuordnung abgerufen.`;
      break;
    case 'scope_changed':
      line += 'Die Praxiszuordnung hat sich geändert. Vor weiteren Vollsicherungen muss die Servereinrichtung dafür geprüft werden.';
      break;
    case 'access_required': line += 'Für die zentrale Schlüsselsicherung bitte die Praxiszuordnung prüfen.'; break;
    case 'not_enabled': line += 'Die zentrale Schlüsselsicherung ist im Velquaris-Dienst noch nicht eingerichtet.'; break;
    case 'pending': line += 'Die zentrale Schlüsselsicherung wird vorbereitet.'; break;
    default: line += 'Die zentrale Schlüsselsicherung ist derzeit nicht bestätigt.';
  }
  return `${line} Für eine vollständige Wiederherstellung die Serververwaltung verwenden. Die Sicherungsdatei zusätzlich in Ihrer geschützten Praxissicherung aufbewahren.`;
}

const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

// The page's element builder (icons.js), read at call time.
const element = (...args) => window.KELVOUI.element(...args);

/** The panel's elements, not yet wired; the summary's parts are filled by `showSummary`. */
function buildBackupPanel() {
  const icon = (name) => (typeof window.heroicon === 'function' ? window.heroicon(name) : document.createTextNode(''));

  const status = element('p', { id: 'backup-status', class: 'chart-status', role: 'status' });
  const hint = element('p', { class: 'backup-hint', text: 'In der Velquaris Serververwaltung können berechtigte Personen Sicherungen erstellen, prüfen und wiederherstellen.' });
  const intro = element('p', { text: 'Einstellungen, Vorlagen und SMS-Verlauf mit einem Klick auf dem Praxisserver sichern.' });
  const badge = element('span', { class: 'ui-status' });
  const time = element('time');
  const detail = element('p', { class: 'backup-detail' });
  const automatic = element('p', { class: 'backup-automatic' });
  const summary = element('div', { class: 'backup-summary', role: 'status' }, element('strong', { text: 'Letzte Sicherung' }), badge, time, detail, automatic);
  const notice = element('p', { class: 'backup-notice', text: 'Die Sicherungsdatei ist nicht verschlüsselt und enthält Patientendaten und SMS-Texte. Nur im geschützten Serverordner oder in Ihrer geschützten Praxissicherung aufbewahren.' });
  const fullSnapshot = element('p', { class: 'backup-full-snapshot' });
  const create = element('button', { type: 'button', class: 'primary-button', text: 'Sicherung erstellen', 'aria-describedby': 'backup-status' });
  const reload = element('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Sicherungen neu laden', 'aria-describedby': 'backup-status' }, icon('action:refresh'), 'Neu laden');
  const actions = element('div', { class: 'backup-actions' }, create, reload);
  const location = element('p', { class: 'backup-location' });
  const select = element('select', { 'aria-label': 'Sicherung auf dem Praxisserver' });
  const password = element('input', { type: 'password', maxLength: 256, autocomplete: 'off', 'aria-label': 'Passwort der älteren Sicherung' });
  const passwordField = element('label', { class: 'backup-password', text: 'Nur für diese ältere, verschlüsselte Sicherung: Passwort eingeben' }, password);
  const inspect = element('button', { type: 'button', class: 'ghost-button', text: 'Sicherung prüfen', 'aria-describedby': 'backup-status' });
  const checkLine = element('p', { class: 'backup-check' });
  const confirmation = element('input', { type: 'text', placeholder: CONFIRMATION, autocomplete: 'off', 'aria-label': 'Wiederherstellung bestätigen' });
  const confirmField = element('label', { class: 'backup-confirm', text: 'Zur Bestätigung WIEDERHERSTELLEN eingeben' }, confirmation);
  const restore = element('button', { type: 'button', class: 'primary-button', text: 'Wiederherstellen', 'aria-describedby': 'backup-status' });
  const restoreBlock = element('details', { class: 'backup-restore ui-details' },
    element('summary', { text: 'Sicherung wiederherstellen' }),
    element('p', { text: 'Für einen Umzug: Sicherungsdatei in den unten genannten Ordner des neuen Servers kopieren und „Neu laden“ wählen. Zanto-Lizenz und KV-Gruppen müssen übereinstimmen.' }),
    element('label', { text: 'Sicherung auf diesem Server' }, select),
    passwordField, inspect, checkLine, confirmField, restore);
  const panel = element('section', { class: 'panel chart-settings backup-settings' },
    element('div', { class: 'chart-heading' }, icon('shield-check'), element('h2', { text: 'Sicherung & Wiederherstellung' })),
    intro, status, hint, summary, notice, fullSnapshot, actions, location, restoreBlock);
  return { status, hint, intro, badge, time, detail, automatic, summary, notice, fullSnapshot, create, reload, actions, location, select,
    password, passwordField, inspect, checkLine, confirmation, confirmField, restore, restoreBlock, panel };
}

/** The summary of the last backup, the automatic run and the server folder, from a status reply. */
function drawSummary({ badge, time, detail, automatic, fullSnapshot, location }, reply) {
  const b = summaryBadge(reply);
  badge.textContent = b.text;
  badge.dataset.state = b.state;
  badge.dataset.tone = b.tone;
  time.textContent = formatTime(b.time);
  if (b.time) time.dateTime = String(b.time); else time.removeAttribute('datetime');
  detail.textContent = summaryDetail(reply);
  automatic.textContent = automaticLine(reply);
  fullSnapshot.textContent = fullSnapshotLine(reply);
  location.textContent = `Serverordner: ${reply.directory ?? ''}`;
}

/** The backups of a status reply as the choices of the restore drop-down. */
function fillBackupChoice(select, reply) {
  const list = Array.isArray(reply.backups) ? reply.backups : [];
  select.replaceChildren(...list.map((b) => {
    const option = element('option', { value: String(b.id), text: `${formatTime(b.createdAt)} · ${sizeInKb(b.sizeBytes)} KB` });
    option.title = String(b.name ?? '');
    return option;
  }));
}

const NAME_MAX = 1024;
const FINGERPRINT_MAX = 512;
const filled = (value, max) => typeof value === 'string' && value.trim() !== '' && value.length <= max;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/**
 * The create reply once its fields pass: {name, fullSnapshot: {name} or
 * absent}; null for any other reply, which then confirms nothing.
 */
export function createdReply(reply) {
  if (!isObject(reply) || !filled(reply.name, NAME_MAX)) return null;
  const full = reply.fullSnapshot;
  if (full === undefined || full === null) return { name: reply.name };
  if (!isObject(full) || !filled(full.name, NAME_MAX)) return null;
  return { name: reply.name, fullSnapshot: { name: full.name } };
}

/**
 * The check reply of backup `id` once its fields pass: the same id, a
 * fingerprint, a count of records and the time (a missing time shows as
 * "—"); null for any other reply, which inspects nothing.
 */
export function checkedReply(reply, id) {
  if (!isObject(reply) || String(reply.id ?? '') !== id || !filled(reply.fingerprint, FINGERPRINT_MAX)) return null;
  if (!Number.isSafeInteger(reply.records) || reply.records < 0) return null;
  const { createdAt } = reply;
  if (createdAt !== undefined && createdAt !== null && typeof createdAt !== 'string') return null;
  return { id, fingerprint: reply.fingerprint, records: reply.records, createdAt: createdAt ?? null };
}

/** The status line after a backup was made and checked. */
function createdText(made) {
  return (made?.fullSnapshot
    ? `Vollständige verschlüsselte Betriebssicherung erstellt und geprüft: ${made.fullSnapshot.name}. Portabler Export: `
    : 'Sicherung erstellt und geprüft: ') + `${made?.name}. Für Schutz vor Serverausfall zusätzlich in Ihrer geschützten Praxissicherung aufbewahren.`;
}

/** The check line of an inspected backup: what a restore of it would replace. */
function checkedText(result) {
  return `Geprüft: ${formatTime(result?.createdAt)} · ${result?.records} Einträge. Bestehende Einstellungen des gesamten Praxisservers werden ersetzt, auch für andere Praxen. Neuere Versandnachweise bleiben erhalten. Erinnerungen werden deaktiviert. Alle Benutzer müssen sich neu anmelden. Vorher wird automatisch eine Rückfallsicherung erstellt.`;
}

/** Asks before a restore; a dialog that fails counts as no. */
async function askRestore() {
  try {
    return await window.KELVODialog.confirm({
      title: 'Sicherung wiederherstellen?',
      message: 'Die geprüfte Velquaris-Sicherung ersetzt die Einstellungen des gesamten Praxisservers.',
      note: 'Zanto-Datenbank und Stripe-Abrechnung bleiben unverändert. Alle Velquaris-Benutzer werden abgemeldet. Vorher wird eine Rückfallsicherung erstellt.',
      confirmLabel: 'Wiederherstellen',
    });
  } catch {
    return false;
  }
}

/** Tells that the restore is done and where its safety backup lies. */
function tellRestored(result) {
  return window.KELVODialog.alert({
    title: 'Sicherung wiederhergestellt',
    message: 'Erinnerungen sind deaktiviert. Bitte erneut anmelden und Einstellungen prüfen.',
    note: `Rückfallsicherung: ${filled(result.safetyBackup, NAME_MAX) ? result.safetyBackup : '—'}`,
    confirmLabel: 'Zur Anmeldung',
  });
}

const managedReply = (r) => !!r && r.canManage === true && r.storage === 'sqlite';

/**
 * Who the panel works for and what it may do, read live from the bridge:
 * actor, connection and capability change under the panel, and every answer
 * is checked against the read it started in (`current`).
 */
function backupAccess(bridge, state) {
  const capability = () => practiceCapability(bridge, 'backup');
  const mayRequest = () => bridge.native === true && !!bridge.actor && capability().state === 'available';
  return {
    capability,
    mayRequest,
    actor: () => bridge.actor,
    request: (path, args) => bridge.request(path, args),
    managed: () => mayRequest() && state.readFor === bridge.actor && managedReply(state.reply),
    current: (mine, who) => mine === state.epoch && who === bridge.actor && mayRequest(),
  };
}

/** Shows what the state allows; the status line takes `text` unless the capability gives its reason. */
function renderBackupPanel(nodes, state, { managed, capability }, text) {
  const { status, hint, intro, summary, notice, fullSnapshot, create, reload, actions, location, select, password, passwordField,
    inspect, confirmation, confirmField, restore, restoreBlock } = nodes;
  const { busy, legacy, inspected } = state;
  const isManaged = managed();
  for (const node of [intro, summary, notice, actions, location, restoreBlock]) node.hidden = !isManaged;
  fullSnapshot.hidden = !isManaged || !state.reply?.fullSnapshotEnabled;
  hint.hidden = isManaged || busy;
  create.disabled = busy;
  reload.disabled = busy;
  for (const b of [create, reload]) b.setAttribute('aria-disabled', busy || !isManaged ? 'true' : 'false');
  select.disabled = busy || !isManaged;
  password.disabled = busy || !isManaged;
  passwordField.hidden = !legacy;
  inspect.disabled = busy || !isManaged || select.value === '' || (legacy && password.value === '');
  confirmField.hidden = !inspected;
  restore.disabled = busy || !isManaged || !inspected || confirmation.value !== CONFIRMATION;
  const reason = practiceCapabilityReason(capability(), LABEL);
  if (reason) status.textContent = reason;
  else if (text !== undefined) status.textContent = text;
}

/** Voids the check of a backup: a restore must name the backup inspected last. */
function forgetCheck({ checkLine, confirmation }, state) {
  state.inspected = null;
  checkLine.textContent = '';
  confirmation.value = '';
}

function resetSummary({ badge, time }) {
  badge.textContent = 'Status nicht verfügbar';
  badge.dataset.tone = 'neutral';
  badge.dataset.state = 'unknown';
  time.textContent = '';
}

/** A fresh read of the status: everything of the former read goes first. */
async function loadBackupStatus({ nodes, state, access, render }, text) {
  const mine = ++state.epoch;
  state.reply = null;
  state.readFor = null;
  state.legacy = false;
  nodes.password.value = '';
  forgetCheck(nodes, state);
  nodes.select.replaceChildren();
  resetSummary(nodes);
  if (!access.mayRequest()) { render(TEXTS.noConnection); return; }
  const who = access.actor();
  render(TEXTS.loading);
  let answer;
  try {
    answer = await access.request(PATHS.status, null);
  } catch {
    if (access.current(mine, who)) render(TEXTS.failed);
    return;
  }
  if (!access.current(mine, who)) return;
  state.reply = answer;
  state.readFor = who;
  if (!access.managed()) { render(TEXTS.notManaged); return; }
  drawSummary(nodes, state.reply);
  fillBackupChoice(nodes.select, state.reply);
  render(text ?? TEXTS.ready);
}

/**
 * The periodic re-read while the settings view shows: it updates the summary
 * and leaves the choice and a check alone unless the panel became managed
 * or stopped being so.
 */
async function refreshBackupStatus({ nodes, state, access, render }) {
  if (state.refreshing || state.busy || !access.mayRequest() || document.hidden) return;
  // The views are switched by class, not by `hidden`: a view that draws no
  // box is hidden too, so the overview does not read backups every 30 s.
  const view = document.getElementById('settings-view');
  if (view && (view.hidden || view.getClientRects().length === 0)) return;
  state.refreshing = true;
  const mine = state.epoch;
  const who = access.actor();
  const wasManaged = access.managed();
  try {
    const answer = await access.request(PATHS.status, null);
    if (!access.current(mine, who) || state.busy) return;
    if (managedReply(answer)) {
      state.reply = answer;
      state.readFor = who;
      if (wasManaged) drawSummary(nodes, state.reply);
      else { drawSummary(nodes, state.reply); fillBackupChoice(nodes.select, state.reply); render(TEXTS.ready); }
    } else {
      state.reply = null;
      nodes.select.replaceChildren();
      nodes.password.value = '';
      forgetCheck(nodes, state);
      render(TEXTS.notManaged);
    }
  } catch {
    if (!access.current(mine, who)) return;
    nodes.badge.textContent = 'Status nicht verfügbar';
    nodes.badge.dataset.state = 'failed';
    nodes.badge.dataset.tone = 'error';
    nodes.detail.textContent = 'Anzeige möglicherweise veraltet. Verbindung prüfen und neu laden.';
  } finally {
    state.refreshing = false;
  }
}

/** Runs one action at a time, only while the panel is managed; redraws after it. */
async function runAction({ state, access, render }, run) {
  if (state.busy || !access.managed()) return;
  state.busy = true;
  try {
    await run();
  } finally {
    state.busy = false;
    render();
  }
}

/** A backup on request, then a fresh read that names it. */
function createBackup(panel) {
  const { state, access, render, load } = panel;
  return runAction(panel, async () => {
    const mine = state.epoch;
    const who = access.actor();
    render('Sicherung wird erstellt und geprüft …');
    try {
      const made = createdReply(await access.request(PATHS.create, {}));
      if (!access.current(mine, who)) return;
      state.busy = false;
      // A reply that fails its check may still stand for a backup made: the
      // fresh read shows what is there.
      await load(made ? createdText(made) : NOT_CONFIRMED.create);
    } catch (error) {
      if (access.current(mine, who)) render(errorText(error));
    }
  });
}

/** Checks the chosen backup; an old encrypted one asks for its password first. */
function inspectBackup(panel) {
  const { nodes, state, access, render } = panel;
  return runAction(panel, async () => {
    const mine = state.epoch;
    const who = access.actor();
    const id = nodes.select.value;
    forgetCheck(nodes, state);
    render('Sicherung wird geprüft …');
    const args = state.legacy ? { id, password: nodes.password.value } : { id };
    try {
      const reply = await access.request(PATHS.inspect, args);
      if (!access.current(mine, who) || !access.managed() || nodes.select.value !== id) return;
      const result = checkedReply(reply, id);
      if (!result) throw NOT_CONFIRMED.check;
      state.inspected = result;
      nodes.checkLine.textContent = checkedText(result);
      render('Sicherung ist lesbar und gehört zu dieser Zanto-Installation.');
    } catch (error) {
      if (!access.current(mine, who)) return;
      const text = errorText(error);
      if (text.includes('backup_legacy_password_required')) {
        state.legacy = true;
        render('Diese ältere Sicherung ist noch verschlüsselt. Bitte das damalige Passwort eingeben und erneut prüfen. Neue Sicherungen benötigen kein Passwort.');
      } else {
        nodes.password.value = '';
        render(text);
      }
    }
  });
}

/**
 * Restores the inspected backup after the question; sent once, and the
 * check is void afterwards whatever the answer.
 */
async function restoreBackup(panel) {
  const { nodes, state, access, render } = panel;
  if (state.busy || !access.managed() || !state.inspected) return;
  const mine = state.epoch;
  const who = access.actor();
  const checked = state.inspected;
  const confirmed = await askRestore();
  if (!confirmed || !access.current(mine, who) || !access.managed() || state.inspected !== checked || nodes.restore.disabled) return;
  await runAction(panel, async () => {
    render('Wiederherstellung läuft …');
    const args = { id: checked.id, ...(state.legacy ? { password: nodes.password.value } : {}), fingerprint: checked.fingerprint, confirmation: nodes.confirmation.value };
    let result;
    try {
      result = await access.request(PATHS.restore, args);
      // Only `restored: true` says the backup is in place; any other reply
      // leaves the outcome open like a failed request.
      if (result?.restored !== true) throw NOT_CONFIRMED.restore;
    } catch (error) {
      // After a change of login or session the panel, and any check made
      // since, belong to someone else: the old restore's failure is not
      // theirs to read.
      if (!access.current(mine, who)) return;
      nodes.password.value = '';
      forgetCheck(nodes, state);
      render(`${errorText(error)} Bei unklarem Ergebnis zuerst neu anmelden und Einstellungen prüfen.`);
      return;
    }
    nodes.password.value = '';
    forgetCheck(nodes, state);
    await tellRestored(result);
    if (access.current(mine, who)) window.location.replace('./login.html');
  });
}

/** The buttons and fields: a change of choice or password voids the check. */
function wireBackupPanel(panel) {
  const { nodes, state, render, load } = panel;
  nodes.create.addEventListener('click', () => createBackup(panel));
  nodes.reload.addEventListener('click', () => { if (!state.busy) load(); });
  nodes.inspect.addEventListener('click', () => inspectBackup(panel));
  nodes.restore.addEventListener('click', () => restoreBackup(panel));
  nodes.select.addEventListener('change', () => { nodes.password.value = ''; state.legacy = false; forgetCheck(nodes, state); render(); });
  nodes.password.addEventListener('input', () => { forgetCheck(nodes, state); render(); });
  nodes.confirmation.addEventListener('input', () => render());
}

/** Builds the panel into #backup-settings (or #settings-view) for the bridge. */
export function mountBackupPanel(bridge, host = document.getElementById('backup-settings') ?? document.getElementById('settings-view')) {
  if (!host || !bridge) return null;
  const nodes = buildBackupPanel();
  host.append(nodes.panel);

  // The last status read and for whom, the check of a backup, and the one
  // action that may run at a time.
  const state = { reply: null, readFor: null, busy: false, refreshing: false, epoch: 0, inspected: null, legacy: false };
  const access = backupAccess(bridge, state);
  const panel = { nodes, state, access };
  panel.render = (text) => renderBackupPanel(nodes, state, access, text);
  panel.load = (text) => loadBackupStatus(panel, text);
  const refresh = () => refreshBackupStatus(panel);
  wireBackupPanel(panel);

  bridge.onConnection?.(() => panel.load());
  document.addEventListener('visibilitychange', refresh);
  setInterval(refresh, REFRESH_MS);
  panel.render('');
  Promise.resolve(bridge.ready).then(() => panel.load(), () => panel.load());
  return { load: panel.load, refresh };
}

// On the dashboard the module mounts itself once the bridge is there.
if (typeof window !== 'undefined' && window.KELVO && document.getElementById('backup-settings')) {
  mountBackupPanel(window.KELVO);
}
