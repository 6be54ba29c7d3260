// The panels of the settings tab "Verbindung": the server panel (search,
// connect, forget the stored connection) and the GDT panel (device status,
// set-up, removal and the client launch registration through the connector).
// The bridge (connection-ui.js) mounts them and lends them its session state
// through `ctx`: an action's result counts only while the session it started
// in is still current.
import { practiceCapabilityReason } from './practice-context.mjs';

const icon = (name) => (typeof window.heroicon === 'function' ? window.heroicon(name) : document.createTextNode(''));

// --- Settings tab "Verbindung": server panel --------------------------------
function connectionErrorText(ctx, error, action) {
  const text = ctx.errorText(error);
  if (text === 'Zugangsberechtigung ungültig. Server erneut verbinden.' || text === 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.') return text;
  const lower = text.toLowerCase();
  if (['zertifikat', 'certificate', 'tls', 'https'].some((w) => lower.includes(w))) {
    return `${action} aus Sicherheitsgründen abgebrochen. Das Serverzertifikat konnte nicht bestätigt werden. Bitte wenden Sie sich an Ihren Administrator.`;
  }
  if (['permission', 'zugriff', 'denied'].some((w) => lower.includes(w))) return `${action} nicht möglich. Die erforderliche Gerätefreigabe fehlt.`;
  if (['timeout', 'timed out'].some((w) => lower.includes(w))) {
    return `${action} nicht möglich. Der Velquaris Server hat nicht rechtzeitig geantwortet. Bitte wenden Sie sich an Ihren Administrator.`;
  }
  if (['unreachable', 'verbindung'].some((w) => lower.includes(w))) return 'Velquaris Server nicht erreichbar. Bitte wenden Sie sich an Ihren Administrator.';
  return `${action} nicht möglich. Bitte wenden Sie sich an Ihren Administrator.`;
}


function buildServerPanel(host, ctx) {
  const panel = document.createElement('section');
  panel.className = 'panel server-connection';
  panel.setAttribute('aria-label', 'Verbindung zum Velquaris Server');
  const title = document.createElement('strong');
  const detail = document.createElement('p');
  detail.setAttribute('role', 'status');
  const search = document.createElement('button');
  search.type = 'button';
  search.className = 'primary-button';
  search.append(icon('server-stack'), 'Server suchen');
  const forget = document.createElement('button');
  forget.type = 'button';
  forget.className = 'ghost-button';
  forget.textContent = 'Verbindung vergessen';
  const actions = document.createElement('div');
  actions.className = 'server-actions';
  actions.append(search, forget);
  const results = document.createElement('div');
  results.className = 'server-results';
  results.hidden = true;
  panel.append(title, detail, actions, results);
  host.append(panel);

  function show() {
    title.textContent = ctx.connection() ? 'Serververbindung gespeichert' : 'Mit Ihrer Praxis verbinden';
    detail.textContent = ctx.connection() ? `${ctx.connection().address} · Zugriff wird beim Laden geprüft.`
      : 'Server einmal auswählen. Velquaris merkt sich die Verbindung für diesen Windows-Benutzer.';
    forget.hidden = !ctx.connection();
  }

  function row(candidate) {
    const { row: item, button, confirm, args } = window.KELVOUI.serverCandidateRow(candidate, {
      texts: {
        connect: 'Verbinden',
        connectTrusted: 'Verbinden und diesem Server vertrauen',
        confirmChanged: 'Neues Zertifikat bestätigen',
        changedNote: 'Zertifikat geändert – normal nach einer Neuinstallation des Velquaris Servers. Sonst bitte nicht bestätigen. Neuer Fingerabdruck (SHA-256):',
        confirmLabel: ' Der Server wurde neu installiert; ich vertraue dem neuen Zertifikat.',
      },
      classes: { row: 'server-result' },
    });
    button.addEventListener('click', async () => {
      if (confirm && !confirm.checked) return;
      button.disabled = true;
      try {
        await ctx.invoke('connect_connector', args);
        ctx.lock();
      } catch (error) {
        detail.textContent = connectionErrorText(ctx, error, 'Verbindung');
        button.disabled = confirm ? !confirm.checked : false;
      }
    });
    return item;
  }

  search.addEventListener('click', async () => {
    search.disabled = true;
    results.replaceChildren();
    results.hidden = false;
    detail.textContent = 'Server auf diesem PC und im Praxisnetz werden gesucht …';
    try {
      const list = await ctx.invoke('discover_connectors');
      const candidates = Array.isArray(list) ? list : [];
      detail.textContent = candidates.length === 0 ? 'Kein Velquaris Server gefunden. Bitte wenden Sie sich an Ihren Administrator.'
        : 'Praxisserver auswählen. Neue Server werden durch Ihren Klick dauerhaft als vertrauenswürdig gespeichert.';
      results.replaceChildren(...candidates.map(row));
    } catch (error) {
      detail.textContent = connectionErrorText(ctx, error, 'Serversuche');
    } finally {
      search.disabled = false;
    }
  });

  forget.addEventListener('click', async () => {
    let confirmed = false;
    try {
      confirmed = await window.KELVODialog.confirm({
        title: 'Verbindung vergessen?',
        message: 'Die gespeicherte Serververbindung wird auf diesem Arbeitsplatz entfernt. Praxisregeln und Vorlagen bleiben erhalten.',
        confirmLabel: 'Verbindung vergessen',
      });
    } catch { confirmed = false; }
    if (!confirmed) return;
    try {
      await ctx.invoke('disconnect_connector');
      window.location.replace('./start.html');
    } catch (error) {
      detail.textContent = connectionErrorText(ctx, error, 'Trennen der Verbindung');
    }
  });

  return { show };
}

// --- Settings tab "Verbindung": GDT panel -----------------------------------
const GDT_DIAGNOSTIC_CODES = ['zanto_session_required', 'gdt_device_transport_failed', 'gdt_device_rejected', 'gdt_device_multiple',
  'gdt_unavailable', 'gdt_device_response_unverified', 'gdt_launch_input_invalid', 'gdt_operation_busy'];
const GDT_TEXTS = Object.freeze({
  gdt_connector_update_required: 'Die Übernahme aus Zanto ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden und den GDT-Status prüfen. Diagnosecode: zanto_session_required.',
  gdt_device_transport_failed: 'Die Verbindung zu Zanto ist bei der GDT-Abfrage oder Geräteänderung fehlgeschlagen. Der Gerätestand ist nicht bestätigt. Bitte den Status erneut prüfen. Diagnosecode: gdt_device_transport_failed.',
  gdt_device_rejected: 'Zanto hat die GDT-Anfrage abgelehnt. Der Gerätestand ist nicht bestätigt. Bitte durch Ihre Administration prüfen lassen. Diagnosecode: gdt_device_rejected.',
  gdt_device_multiple: 'Für diese Station wurden mehrere passende GDT-Geräte gefunden. Eine eindeutige Zuordnung ist nicht möglich. Bitte durch Ihre Administration prüfen lassen. Diagnosecode: gdt_device_multiple.',
  gdt_unavailable: 'Die GDT-Geräteverwaltung ist derzeit nicht verfügbar. Der Gerätestand konnte nicht ermittelt werden. Bitte durch Ihre Administration prüfen lassen. Diagnosecode: gdt_unavailable.',
  gdt_device_response_unverified: 'Die Zanto-Gerätekonfiguration konnte nicht eindeutig geprüft werden. Keine weitere Anlage auslösen; bitte den vorhandenen Gerätestand prüfen lassen. Diagnosecode: gdt_device_response_unverified.',
  gdt_legacy_mode_requires_review: 'Das vorhandene GDT-Gerät verwendet einen älteren Modus, der auch für andere Arbeitsplätze gelten kann. Bitte den Gerätemodus durch Ihre Administration prüfen lassen.',
  gdt_launch_input_invalid: 'Der installierte Velquaris-Client konnte nicht als gültiger Programmaufruf bestätigt werden. Bitte die Clientinstallation durch Ihre Administration prüfen lassen. Diagnosecode: gdt_launch_input_invalid.',
  gdt_operation_busy: 'Für diese Station läuft bereits eine GDT-Verwaltungsaktion. Bitte warten und danach den Status prüfen. Diagnosecode: gdt_operation_busy.',
});

function gdtErrorText(ctx, error, action) {
  let text = ctx.errorText(error);
  if (text === 'Anfrage nicht freigegeben.') text = 'gdt_connector_update_required';
  if (Object.prototype.hasOwnProperty.call(GDT_TEXTS, text)) return GDT_TEXTS[text];
  return `${action} ist nicht möglich. Der Gerätestand ist nicht bestätigt. Bitte den Status erneut prüfen oder wenden Sie sich an Ihre Administration.`;
}

class GdtRefusal extends Error {}

function acceptDevice(reply) {
  if (!reply || typeof reply.configured !== 'boolean' || reply.active !== reply.configured ||
      typeof reply.station !== 'string' || reply.station.trim() === '' || reply.path !== 'C:/GDT') {
    throw new GdtRefusal('gdt_device_response_unverified');
  }
  return { active: reply.active, configured: reply.configured, station: reply.station, path: reply.path };
}

// The panel's nodes, built once; the controller below only writes into them.
function gdtPanelView(host) {
  const element = (...args) => window.KELVOUI.element(...args);
  const badge = element('span', { class: 'ui-status', role: 'status' });
  const stationValue = element('dd');
  const pathValue = element('dd');
  const setupLabel = element('span');
  const setup = element('button', { type: 'button', class: 'primary-button' }, icon('server-stack'), setupLabel);
  const remove = element('button', { type: 'button', class: 'ghost-button', disabled: true }, icon('action:remove'), 'GDT entfernen');
  const launch = element('button', { type: 'button', class: 'ghost-button', hidden: true }, icon('shield-check'), 'Client-Aufruf einrichten');
  const message = element('p', { class: 'gdt-message', 'aria-live': 'polite' });
  const code = element('code');
  const errorDetails = element('details', { class: 'gdt-error-details', hidden: true }, element('summary', { text: 'Technische Details' }), code);
  const panel = element('section', { class: 'panel gdt-connection', 'aria-labelledby': 'gdt-connection-title', dataset: { state: 'unknown' } },
    element('h3', { id: 'gdt-connection-title', text: 'GDT-Anbindung' }),
    element('p', { text: 'Zanto kann den Client per GDT öffnen. Die Patientennummer aus der Datei wird gegen den Patienten der angemeldeten Zanto-Station geprüft. Patientendaten werden ausschließlich aus der Datenbank übernommen.' }),
    badge,
    element('dl', { class: 'gdt-details' }, element('dt', { text: 'Station' }), stationValue, element('dt', { text: 'GDT-Pfad' }), pathValue),
    element('div', { class: 'gdt-actions' }, setup, remove, launch),
    message, errorDetails);
  host.append(panel);
  return { panel, badge, stationValue, pathValue, setup, setupLabel, remove, launch, message, errorDetails, code };
}

// Draws `state` ({ record, busy, message, code }) into the view; `blocked`
// says whether an action may start now, `removeCap` is the practice's removal
// capability, `checkOnly` whether the main button only checks the status.
// Answers the diagnostic code now shown: the details fold closed only when
// that code changes.
function renderGdtPanel(view, state, { blocked, removeCap, checkOnly }) {
  const { record, busy } = state;
  const configured = !!record && record.configured;
  view.badge.textContent = !record ? 'Status nicht bestätigt' : configured ? 'Gerät eingerichtet' : 'Nicht eingerichtet';
  view.badge.dataset.tone = configured ? 'ready' : 'neutral';
  view.panel.dataset.state = !record ? 'unknown' : configured ? 'active' : 'inactive';
  view.panel.setAttribute('aria-busy', busy ? 'true' : 'false');
  if (record && !record.configured) {
    view.stationValue.textContent = 'Noch nicht eingerichtet';
    view.pathValue.textContent = 'Noch nicht eingerichtet';
  } else {
    const pick = (...values) => values.find((v) => typeof v === 'string' && v.trim() !== '') ?? 'Nicht ermittelt';
    view.stationValue.textContent = record ? pick(record.station, record.stationName) : 'Nicht ermittelt';
    view.pathValue.textContent = record ? pick(record.path, record.directory, record.folder) : 'Nicht ermittelt';
  }
  view.setupLabel.textContent = checkOnly ? 'GDT-Status prüfen' : 'GDT einrichten';
  view.setup.disabled = blocked;
  view.remove.disabled = blocked || !configured || !removeCap || removeCap.state !== 'available';
  const reason = removeCap ? practiceCapabilityReason(removeCap, 'GDT-Gerät entfernen') : '';
  view.remove.title = reason || (!configured ? 'Für diese Station ist kein GDT-Gerät eingerichtet.' : '');
  view.launch.hidden = !configured;
  view.launch.disabled = blocked;
  // The code part may sit anywhere: the set-up, removal and launch paths
  // add sentences after it.
  const match = [...state.message.matchAll(/ Diagnosecode: ([a-z_]+)\./g)]
    .find((m) => GDT_DIAGNOSTIC_CODES.includes(m[1]));
  const codeFound = match ? match[1] : null;
  view.message.textContent = match
    ? state.message.slice(0, match.index) + state.message.slice(match.index + match[0].length) : state.message;
  if (codeFound) {
    if (codeFound !== state.code) view.errorDetails.open = false;
    view.code.textContent = codeFound;
    view.errorDetails.hidden = false;
  } else {
    view.errorDetails.hidden = true;
  }
  return codeFound;
}

// What the confirmation of a set-up or a removal asks.
function gdtChangeQuestion(removal) {
  if (removal) {
    return { title: 'GDT-Anbindung löschen?', message: 'Entfernt die GDT-Gerätezuordnung der angemeldeten Zanto-Station.', confirmLabel: 'GDT löschen' };
  }
  return {
    title: 'GDT einrichten?',
    confirmLabel: 'GDT einrichten',
    message: [
      'Richtet die GDT-Anbindung für Velquaris in Zanto für diese Station in einem Schritt ein:',
      '1. GDT-Gerät „Velquaris“ mit dem Verzeichnis C:/GDT anlegen.',
      '2. Diesen Velquaris-Client als Programmaufruf eintragen und das Gerät auf „Nur Programmstart mit Patienteninformationen“ stellen. Dieser Betriebsmodus gilt für das Gerät auch an anderen zugeordneten Stationen.',
      'Zanto exportiert danach die Patientendaten, startet Velquaris und schließt den Vorgang ohne Rückgabedatei ab. Es wird keine Nachricht versandt.',
    ].join('\n'),
  };
}

const LAUNCH_QUESTION = Object.freeze({
  title: 'Client-Aufruf einrichten?',
  message: 'Trägt den installierten Velquaris-Client für diese Station ein und stellt das GDT-Gerät auf „Nur Programmstart mit Patienteninformationen“. Dieser Betriebsmodus gilt für das Gerät auch an anderen zugeordneten Stationen. Zanto exportiert die Patientendaten, startet Velquaris und schließt den Vorgang ohne Rückgabedatei ab. Es wird keine Nachricht versandt.',
  confirmLabel: 'Client-Aufruf einrichten',
});

function buildGdtPanel(host, ctx) {
  const view = gdtPanelView(host);
  const { setup, remove, launch } = view;

  let record = null;
  let busy = false;
  let epoch = 0;
  let unclear = false;
  let lastMessage = '';
  let lastCode = null;

  const sessionCurrent = () => !!ctx.actor() && !ctx.changing();
  const removeCapability = () => ctx.bridge.practiceContext?.capabilities.gdtRemove;
  const checkOnly = () => !record || record.configured || unclear;

  function render(text) {
    if (text !== undefined) lastMessage = text;
    lastCode = renderGdtPanel(view, { record, busy, message: lastMessage, code: lastCode },
      { blocked: busy || !sessionCurrent(), removeCap: removeCapability(), checkOnly: checkOnly() });
  }

  const stillMine = (mine, who) => mine === epoch && who === ctx.actor() && sessionCurrent();

  async function load(done) {
    if (busy || !sessionCurrent()) return;
    const mine = ++epoch;
    const who = ctx.actor();
    busy = true;
    render('GDT-Status wird geprüft …');
    let text;
    try {
      const reply = await ctx.request('/v1/zanto/gdt/status', null);
      if (!stillMine(mine, who)) return;
      record = acceptDevice(reply);
      text = done ?? 'Gerätestand aus Zanto geprüft.';
    } catch (error) {
      if (!stillMine(mine, who)) return;
      record = null;
      text = gdtErrorText(ctx, error, 'Der GDT-Status');
    }
    busy = false;
    render(text);
  }

  async function configureLaunch(prefix, afterSetup) {
    try {
      if (typeof ctx.bridge.configureGdtLaunch !== 'function') throw new GdtRefusal('gdt_launch_unavailable');
      const result = await ctx.bridge.configureGdtLaunch();
      if (!result || result.configured !== true || result.launchConfigured !== true) throw new GdtRefusal('gdt_device_response_unverified');
      return prefix + (afterSetup ? 'GDT ist eingerichtet: Gerät und Client-Aufruf für diese Station.'
        : result.unchanged === true ? 'Client-Aufruf ist bereits eingerichtet.' : 'Client-Aufruf wurde eingerichtet.');
    } catch (error) {
      return prefix + gdtErrorText(ctx, error, 'Der Client-Aufruf') +
        (afterSetup ? ' Den Client-Aufruf danach mit „Client-Aufruf einrichten“ erneut versuchen.' : '');
    }
  }

  async function change(removal) {
    if (busy || !sessionCurrent()) return;
    if (!removal && checkOnly()) { load(); return; }
    if (removal && (!record || !record.configured || removeCapability()?.state !== 'available')) return;
    const mine = ++epoch;
    const who = ctx.actor();
    busy = true;
    render();
    let confirmed;
    try {
      confirmed = await window.KELVODialog.confirm(gdtChangeQuestion(removal));
    } catch {
      busy = false;
      render('Bestätigung konnte nicht geöffnet werden. Es wurde keine Geräteänderung angefordert.');
      return;
    }
    if (!confirmed || (removal && removeCapability()?.state !== 'available') || !stillMine(mine, who)) {
      if (mine === epoch) { busy = false; render(); }
      return;
    }
    render(removal ? 'GDT-Gerät wird entfernt …' : 'GDT-Gerät wird eingerichtet …');
    let text;
    try {
      const reply = await ctx.request(removal ? '/v1/zanto/gdt/remove' : '/v1/zanto/gdt/setup', {});
      if (!stillMine(mine, who)) return;
      record = acceptDevice(reply);
      unclear = false;
      text = removal ? 'GDT-Gerätezuordnung wurde entfernt.' : 'GDT-Gerät in Zanto eingerichtet. Client-Aufruf wird eingerichtet …';
      if (!removal && record.configured) {
        render(text);
        text = await configureLaunch('GDT-Gerät eingerichtet. ', true);
        if (!stillMine(mine, who)) return;
      }
    } catch (error) {
      if (!stillMine(mine, who)) return;
      unclear = true;
      record = null;
      text = gdtErrorText(ctx, error, removal ? 'Die GDT-Löschung' : 'Die GDT-Einrichtung') +
        ' Falls der Ausgang unklar ist, nicht erneut anlegen oder löschen; zuerst den Gerätestand prüfen lassen.';
    }
    busy = false;
    render(text);
  }

  async function launchOnly() {
    if (busy || !sessionCurrent() || !record || !record.configured) return;
    const mine = ++epoch;
    const who = ctx.actor();
    busy = true;
    render();
    let confirmed = false;
    try {
      confirmed = await window.KELVODialog.confirm({ ...LAUNCH_QUESTION });
    } catch { confirmed = false; }
    if (!confirmed || !stillMine(mine, who)) {
      if (mine === epoch) { busy = false; render(); }
      return;
    }
    render('Client-Aufruf wird eingerichtet …');
    const text = await configureLaunch('', false);
    if (!stillMine(mine, who)) return;
    busy = false;
    render(text);
  }

  setup.addEventListener('click', () => change(false));
  remove.addEventListener('click', () => change(true));
  launch.addEventListener('click', launchOnly);
  ctx.bridge.onConnection((value) => {
    if (value !== null) return;
    epoch++;
    record = null;
    busy = false;
    render('Sitzung geändert. GDT-Status neu prüfen.');
  });
  render('');

  return {
    start: () => load(),
    render: () => render(),
    afterFailedSwitch() {
      if (!busy) return;
      epoch++;
      busy = false;
      record = null;
      load();
    },
  };
}

/**
 * Mounts both panels into the host element. ctx: { bridge, invoke, request,
 * lock, errorText, actor(), changing(), connection() }.
 */
export function mountConnectionPanels(host, ctx) {
  return { server: buildServerPanel(host, ctx), gdt: buildGdtPanel(host, ctx) };
}
