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
    note: `Rückfallsicherung: ${result.safetyBackup}`,
    confirmLabel: 'Zur Anmeldung',
  });
}

/** Builds the panel into #backup-settings (or #settings-view) for the bridge. */
export function mountBackupPanel(bridge, host = document.getElementById('backup-settings') ?? document.getElementById('settings-view')) {
  if (!host || !bridge) return null;
  const nodes = buildBackupPanel();
  const { status, hint, intro, badge, time, detail, summary, notice, fullSnapshot, create, reload, actions, location, select, password, passwordField,
    inspect, checkLine, confirmation, confirmField, restore, restoreBlock, panel } = nodes;
  host.append(panel);

  let reply = null;
  let readFor = null;
  let busy = false;
  let refreshing = false;
  let epoch = 0;
  let inspected = null;
  let legacy = false;

  const capability = () => practiceCapability(bridge, 'backup');
  const mayRequest = () => bridge.native === true && !!bridge.actor && capability().state === 'available';
  const managedReply = (r) => !!r && r.canManage === true && r.storage === 'sqlite';
  const managed = () => mayRequest() && readFor === bridge.actor && managedReply(reply);
  const current = (mine, who) => mine === epoch && who === bridge.actor && mayRequest();

  function render(text) {
    const isManaged = managed();
    for (const node of [intro, summary, notice, actions, location, restoreBlock]) node.hidden = !isManaged;
    fullSnapshot.hidden = !isManaged || !reply?.fullSnapshotEnabled;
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

  const showSummary = () => drawSummary(nodes, reply);
  const fillBackups = () => fillBackupChoice(select, reply);

  function forgetCheck() {
    inspected = null;
    checkLine.textContent = '';
    confirmation.value = '';
  }

  function resetSummary() {
    badge.textContent = 'Status nicht verfügbar';
    badge.dataset.tone = 'neutral';
    badge.dataset.state = 'unknown';
    time.textContent = '';
  }

  async function load(text) {
    const mine = ++epoch;
    reply = null;
    readFor = null;
    legacy = false;
    password.value = '';
    forgetCheck();
    select.replaceChildren();
    resetSummary();
    if (!mayRequest()) { render(TEXTS.noConnection); return; }
    const who = bridge.actor;
    render(TEXTS.loading);
    let answer;
    try {
      answer = await bridge.request(PATHS.status, null);
    } catch {
      if (current(mine, who)) render(TEXTS.failed);
      return;
    }
    if (!current(mine, who)) return;
    reply = answer;
    readFor = who;
    if (!managed()) { render(TEXTS.notManaged); return; }
    showSummary();
    fillBackups();
    render(text ?? TEXTS.ready);
  }

  async function refresh() {
    if (refreshing || busy || !mayRequest() || document.hidden) return;
    // The views are switched by class, not by `hidden`: a view that draws no
    // box is hidden too, so the overview does not read backups every 30 s.
    const view = document.getElementById('settings-view');
    if (view && (view.hidden || view.getClientRects().length === 0)) return;
    refreshing = true;
    const mine = epoch;
    const who = bridge.actor;
    const wasManaged = managed();
    try {
      const answer = await bridge.request(PATHS.status, null);
      if (!current(mine, who) || busy) return;
      if (managedReply(answer)) {
        reply = answer;
        readFor = who;
        if (wasManaged) showSummary();
        else { showSummary(); fillBackups(); render(TEXTS.ready); }
      } else {
        reply = null;
        select.replaceChildren();
        password.value = '';
        forgetCheck();
        render(TEXTS.notManaged);
      }
    } catch {
      if (!current(mine, who)) return;
      badge.textContent = 'Status nicht verfügbar';
      badge.dataset.state = 'failed';
      badge.dataset.tone = 'error';
      detail.textContent = 'Anzeige möglicherweise veraltet. Verbindung prüfen und neu laden.';
    } finally {
      refreshing = false;
    }
  }

  async function act(run) {
    if (busy || !managed()) return;
    busy = true;
    try {
      await run();
    } finally {
      busy = false;
      render();
    }
  }

  create.addEventListener('click', () => act(async () => {
    const mine = epoch;
    const who = bridge.actor;
    render('Sicherung wird erstellt und geprüft …');
    try {
      const made = await bridge.request(PATHS.create, {});
      if (!current(mine, who)) return;
      busy = false;
      await load(createdText(made));
    } catch (error) {
      if (current(mine, who)) render(errorText(error));
    }
  }));

  reload.addEventListener('click', () => { if (!busy) load(); });

  inspect.addEventListener('click', () => act(async () => {
    const mine = epoch;
    const who = bridge.actor;
    const id = select.value;
    forgetCheck();
    render('Sicherung wird geprüft …');
    const args = legacy ? { id, password: password.value } : { id };
    try {
      const result = await bridge.request(PATHS.inspect, args);
      if (!current(mine, who) || !managed() || select.value !== id) return;
      inspected = { ...result, id };
      checkLine.textContent = checkedText(result);
      render('Sicherung ist lesbar und gehört zu dieser Zanto-Installation.');
    } catch (error) {
      if (!current(mine, who)) return;
      const text = errorText(error);
      if (text.includes('backup_legacy_password_required')) {
        legacy = true;
        render('Diese ältere Sicherung ist noch verschlüsselt. Bitte das damalige Passwort eingeben und erneut prüfen. Neue Sicherungen benötigen kein Passwort.');
      } else {
        password.value = '';
        render(text);
      }
    }
  }));

  restore.addEventListener('click', async () => {
    if (busy || !managed() || !inspected) return;
    const mine = epoch;
    const who = bridge.actor;
    const checked = inspected;
    const confirmed = await askRestore();
    if (!confirmed || !current(mine, who) || !managed() || inspected !== checked || restore.disabled) return;
    await act(async () => {
      render('Wiederherstellung läuft …');
      const args = { id: checked.id, ...(legacy ? { password: password.value } : {}), fingerprint: checked.fingerprint, confirmation: confirmation.value };
      let result;
      try {
        result = await bridge.request(PATHS.restore, args);
      } catch (error) {
        password.value = '';
        forgetCheck();
        render(`${errorText(error)} Bei unklarem Ergebnis zuerst neu anmelden und Einstellungen prüfen.`);
        return;
      }
      password.value = '';
      forgetCheck();
      if (result?.restored === true) {
        await tellRestored(result);
        if (current(mine, who)) window.location.replace('./login.html');
      } else {
        render('Die Wiederherstellung wurde nicht bestätigt. Bei unklarem Ergebnis zuerst neu anmelden und Einstellungen prüfen.');
      }
    });
  });

  select.addEventListener('change', () => { password.value = ''; legacy = false; forgetCheck(); render(); });
  password.addEventListener('input', () => { forgetCheck(); render(); });
  confirmation.addEventListener('input', () => render());
  bridge.onConnection?.(() => load());
  document.addEventListener('visibilitychange', refresh);
  setInterval(refresh, REFRESH_MS);
  render('');
  Promise.resolve(bridge.ready).then(() => load(), () => load());
  return { load, refresh };
}

// On the dashboard the module mounts itself once the bridge is there.
if (typeof window !== 'undefined' && window.KELVO && document.getElementById('backup-settings')) {
  mountBackupPanel(window.KELVO);
}
