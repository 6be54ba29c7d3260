// The first page of the window: offers the desktop installation where it is
// due, opens the stored connector connection, and otherwise lets the user find
// a connector on the LAN (or at a typed address) and connect with an explicit
// trust decision. One native call at a time: while `busy`, every other action
// is ignored. The stored connection is never deleted from here.
(function () {
  'use strict';

  const LOGIN_PAGE = './login.html';
  const KEYCHAIN_KEY = 'kelvo.keychain-help.v1';
  const MAX_REASON = 600;
  const PLATFORMS = ['windows', 'macos', 'linux'];

  // The secret-store read failures that block the page until a retry.
  const STORE_FAILURES = Object.freeze([
    'Gespeicherte Verbindung konnte nicht gelesen werden.',
    'System-Zugangsspeicher nicht verfügbar.',
    'Zugangsspeicher gesperrt.',
  ]);

  // Native connection errors the page words for the user (search errors excepted).
  const CONNECT_TEXTS = Object.freeze({
    'Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.':
      'Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.',
    'Das Serverzertifikat hat sich geändert. Verbindung gesperrt; bitte durch Ihre IT prüfen lassen.':
      'Das Serverzertifikat hat sich geändert. Wurde der Velquaris Server neu installiert, suchen Sie den Server erneut und bestätigen Sie das neue Zertifikat. Sonst bitte durch Ihre IT prüfen lassen.',
    'Bitte diesem Server einmal ausdrücklich vertrauen.':
      'Bitte prüfen Sie Ihren Praxisserver und bestätigen Sie das Vertrauen.',
    'Serverzertifikat oder Erreichbarkeit konnte nicht bestätigt werden.':
      'Die sichere Verbindung zum Velquaris Server konnte nicht bestätigt werden. Bitte wenden Sie sich an Ihren Administrator.',
    'Server gefunden, aber keine lokale Zugangsberechtigung verfügbar. Gerätefreigabe ist erforderlich.':
      'Velquaris Server gefunden; die Gerätefreigabe fehlt. Bitte wenden Sie sich an Ihren Administrator.',
    'Geräteverbindung abgelehnt. Connectorstatus und Geräteanzahl prüfen.':
      'Dieser Arbeitsplatz wurde vom Velquaris Server abgelehnt. Bitte wenden Sie sich an Ihren Administrator.',
    'Geräteverbindung nicht bestätigt. Bitte erneut suchen.':
      'Geräteverbindung nicht bestätigt. Bitte erneut nach dem Velquaris Server suchen.',
    'Zugangsberechtigung ungültig. Server erneut verbinden.':
      'Zugangsberechtigung ungültig. Server erneut verbinden.',
    'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.':
      'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  });
  const REASON_MARKERS = ['Systemfehler', 'LAN-', 'Serveradresse', 'Serverprüfung', 'Lokales Netzwerk'];

  const $ = (id) => document.getElementById(id);
  const el = {
    startup: $('startup'),
    install: $('desktop-install'),
    installStatus: $('desktop-install-status'),
    installConfirm: $('desktop-install-confirm'),
    installPortable: $('desktop-install-portable'),
    installError: $('desktop-install-error'),
    steps: $('setup-steps'),
    step: $('connection-step'),
    title: $('connection-title'),
    intro: $('intro'),
    keychain: $('keychain-help'),
    status: $('status'),
    servers: $('servers'),
    retry: $('credential-retry'),
    search: $('search'),
    error: $('error'),
    manual: document.querySelector('details.manual-server'),
    form: $('manual-server'),
    address: $('server-address'),
    manualSearch: $('manual-search'),
    footer: document.querySelector('footer'),
  };
  const card = el.title.closest('section');
  card.id = 'connection-card';

  let busy = false;
  let searchOnBoot = false;
  let credentialBlocked = false;
  let platform = '';
  let linuxChoice = false;
  let installationPending = false;

  const shell = () => {
    const s = window.KELVOShell;
    return s && typeof s.invoke === 'function' ? s : null;
  };
  const invoke = (cmd, args) => shell().invoke(cmd, args === undefined ? {} : args);

  function status(text) { el.status.textContent = text; }
  function failure(text) {
    el.error.textContent = text;
    el.error.hidden = false;
  }
  function hideError() {
    el.error.hidden = true;
    el.error.textContent = '';
  }
  function controls(disabled) {
    el.search.disabled = disabled;
    el.manualSearch.disabled = disabled;
    el.address.disabled = disabled;
  }
  function settleControls() { controls(!shell() || credentialBlocked || installationPending); }

  // An error may arrive as the plain string or as an object with `message`.
  function messageOf(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return null;
  }

  function connectText(error) {
    const message = messageOf(error);
    if (message !== null && Object.prototype.hasOwnProperty.call(CONNECT_TEXTS, message)) return CONNECT_TEXTS[message];
    if (message !== null && message.length <= MAX_REASON && REASON_MARKERS.some((m) => message.includes(m))) {
      return `Verbindung zum Velquaris Server nicht hergestellt. Grund: ${message}`;
    }
    return 'Verbindung zum Velquaris Server nicht hergestellt. Bitte wenden Sie sich an Ihren Administrator.';
  }

  function keychainExplained() {
    try { return window.localStorage.getItem(KEYCHAIN_KEY) === '1'; } catch { return false; }
  }
  function rememberKeychain(explained) {
    try {
      if (explained) window.localStorage.setItem(KEYCHAIN_KEY, '1');
      else window.localStorage.removeItem(KEYCHAIN_KEY);
    } catch { /* storage may be unavailable; the notice simply shows again */ }
  }

  function goToLogin() { window.location.replace(LOGIN_PAGE); }

  function blockedView() {
    credentialBlocked = true;
    el.search.hidden = true;
    el.manual.hidden = true;
    el.retry.hidden = false;
    el.keychain.hidden = platform !== 'macos';
    el.step.textContent = 'Sicherer Zugriff';
    el.title.textContent = 'Verbindung sicher öffnen';
    el.intro.textContent = platform === 'macos'
      ? 'Velquaris prüft im macOS-Schlüsselbund, ob bereits eine Serververbindung gespeichert ist.'
      : 'Der geschützte Zugang zur Serververbindung ist noch nicht verfügbar.';
  }
  function normalView() {
    credentialBlocked = false;
    el.search.hidden = false;
    el.manual.hidden = false;
    el.retry.hidden = true;
    el.keychain.hidden = true;
    el.step.textContent = 'Einmal verbinden';
    el.title.textContent = 'Verbinden wir Ihre Praxis.';
  }

  function showInstallation(installed) {
    installationPending = true;
    el.install.hidden = false;
    card.hidden = true;
    el.steps.hidden = true;
    el.manual.hidden = true;
    el.footer.hidden = true;
    el.installConfirm.textContent = installed ? 'Velquaris öffnen' : 'Velquaris installieren';
    el.installStatus.textContent = installed
      ? 'Velquaris ist bereits im Anwendungsmenü eingerichtet. Öffnen Sie die installierte App.'
      : 'Die Einrichtung benötigt keine Administratorrechte.';
    el.installConfirm.focus();
  }
  function hideInstallation() {
    installationPending = false;
    el.install.hidden = true;
    card.hidden = false;
    el.steps.hidden = false;
    el.manual.hidden = false;
    el.footer.hidden = false;
  }

  class RunFailure extends Error {}

  async function startupRun(byUser) {
    busy = true;
    searchOnBoot = false;
    controls(true);
    hideError();
    el.retry.disabled = true;
    el.startup.setAttribute('aria-busy', 'true');
    try {
      if (!shell()) {
        status('Diese Einrichtung ist für die Velquaris-App vorgesehen.');
        failure('Bitte den installierten Velquaris-Client öffnen. Es werden keine Zugangsschlüssel im Browser abgefragt.');
        return;
      }
      await openConnection(byUser);
    } catch (error) {
      runFailed();
    } finally {
      busy = false;
      settleControls();
      if (shell()) el.retry.disabled = false;
      el.startup.setAttribute('aria-busy', 'false');
      if (searchOnBoot) search();
    }
  }

  async function openConnection(byUser) {
    if (!platform) {
      const desktop = await invoke('desktop_status');
      if (!desktop || !PLATFORMS.includes(desktop.platform)) throw new RunFailure('platform');
      platform = desktop.platform;
    }
    if (platform === 'linux' && !linuxChoice) {
      let linux;
      try {
        linux = await invoke('linux_desktop_status');
      } catch {
        linux = { available: true };
      }
      if (linux && linux.available === true && linux.runningInstalled !== true) {
        showInstallation(linux.installed === true);
        return;
      }
    }
    if (platform === 'macos') {
      if (!byUser && !keychainExplained()) {
        el.retry.textContent = 'Weiter';
        blockedView();
        status('Mit „Weiter“ startet die Prüfung.');
        return;
      }
      status('Geschützte Serververbindung wird geöffnet. Bitte eine mögliche macOS-Abfrage bestätigen.');
    }
    let stored;
    try {
      stored = await invoke('connector_status');
    } catch (error) {
      throw new RunFailure(messageOf(error) ?? 'connector_status');
    }
    if (platform === 'macos') rememberKeychain(true);
    normalView();
    el.intro.textContent = 'Verbinden Sie diesen Arbeitsplatz einmalig mit Ihrem Velquaris Server im Praxisnetz.';
    if (stored) {
      el.intro.textContent = 'Ihre gespeicherte Serververbindung und der Praxiszugang werden automatisch geprüft.';
      try {
        await invoke('chart_status', { groupId: '', logout: false });
      } catch (error) {
        if (STORE_FAILURES.includes(messageOf(error))) throw new RunFailure('store');
        status('Velquaris Server über die gespeicherte Verbindung nicht erreichbar.');
        failure('Bitte wenden Sie sich an Ihren Administrator; die gespeicherte Verbindung bleibt erhalten.');
        return;
      }
      goToLogin();
      return;
    }
    status('Noch keine Verbindung gespeichert. Mit „Server suchen“ finden Sie Velquaris auf diesem PC und im Praxisnetz.');
    searchOnBoot = true;
  }

  function runFailed() {
    if (platform === 'macos') rememberKeychain(false);
    blockedView();
    el.retry.textContent = 'Erneut versuchen';
    if (platform) {
      status('Der Zugriff auf die gespeicherte Verbindung ist noch nicht möglich.');
      failure(platform === 'macos'
        ? 'Bitte erlauben Sie Velquaris den Schlüsselbundzugriff und versuchen Sie es erneut. Eine gespeicherte Verbindung wird nicht gelöscht; eine neue Serversuche ist dafür nicht erforderlich.'
        : 'Bitte den System-Zugangsspeicher entsperren und erneut versuchen. Eine gespeicherte Verbindung wird nicht gelöscht.');
    } else {
      status('Die App-Informationen konnten nicht geladen werden.');
      failure('Bitte den App-Status erneut prüfen. Ihre gespeicherte Verbindung bleibt unverändert.');
    }
  }

  function startRun(byUser) {
    window.KELVOStartup = startupRun(byUser);
    return window.KELVOStartup;
  }

  // --- Installation panel -------------------------------------------------

  function installButtons(disabled) {
    el.installConfirm.disabled = disabled;
    el.installPortable.disabled = disabled;
  }

  async function confirmInstall() {
    if (busy || !installationPending) return;
    busy = true;
    installButtons(true);
    el.installError.hidden = true;
    el.installStatus.textContent = 'Velquaris wird eingerichtet …';
    let accepted = false;
    try {
      const answer = await invoke('linux_desktop_install');
      accepted = !!answer && answer.accepted === true;
    } catch {
      accepted = false;
    }
    if (accepted) {
      // The native side ends this process and starts the installed copy.
      el.installStatus.textContent = 'Velquaris ist eingerichtet und wird jetzt geöffnet. Künftig können Sie die App im Anwendungsmenü starten.';
      return;
    }
    el.installError.textContent = 'Velquaris konnte nicht eingerichtet werden. Bitte erneut versuchen oder nur diesmal starten. Die heruntergeladene App und Ihre gespeicherte Verbindung bleiben erhalten.';
    el.installError.hidden = false;
    el.installStatus.textContent = 'Einrichtung noch nicht abgeschlossen.';
    installButtons(false);
    busy = false;
  }

  async function continuePortable() {
    if (busy || !installationPending) return;
    busy = true;
    installButtons(true);
    el.installError.hidden = true;
    try {
      await invoke('linux_desktop_continue');
    } catch {
      el.installError.textContent = 'Velquaris konnte noch nicht gestartet werden. Bitte erneut versuchen.';
      el.installError.hidden = false;
      installButtons(false);
      busy = false;
      return;
    }
    linuxChoice = true;
    hideInstallation();
    busy = false;
    startRun(false);
  }

  // --- Search, typed address and connect ------------------------------------

  function showCandidates(list) {
    el.servers.replaceChildren(...list.map(serverRow));
  }

  async function search() {
    if (busy) return;
    busy = true;
    controls(true);
    el.servers.replaceChildren();
    hideError();
    status('Server wird gesucht …');
    try {
      const list = await invoke('discover_connectors');
      const candidates = Array.isArray(list) ? list : [];
      if (candidates.length === 0) {
        status('Kein Velquaris Server im Praxisnetz gefunden.');
        failure('Prüfen Sie, ob der Server läuft und Sie im gleichen Praxisnetz sind, oder geben Sie seine IP-Adresse manuell ein.');
      } else {
        status('Wählen Sie Ihren Praxisserver; Velquaris merkt sich die Verbindung für diesen Benutzer.');
        showCandidates(candidates);
      }
    } catch (error) {
      const message = messageOf(error);
      let text = 'Suche nach dem Velquaris Server nicht möglich. Sie können seine IP-Adresse manuell eingeben.';
      if (message !== null && message.length <= MAX_REASON) text += ` Grund: ${message}`;
      failure(text);
    } finally {
      busy = false;
      controls(!shell());
    }
  }

  async function checkAddress(event) {
    event.preventDefault();
    if (busy || !shell()) return;
    const address = el.address.value.trim();
    // Nothing typed: the servers already found stay, and the field says what
    // it needs. What was typed, blanks only included, is checked at the
    // address (the native check names what a blank address lacks).
    if (el.address.value === '') {
      window.KELVOUI.fieldProblem(el.address, 'Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.');
      return;
    }
    window.KELVOUI.fieldProblem(el.address, '');
    busy = true;
    controls(true);
    el.servers.replaceChildren();
    hideError();
    status('Serveradresse wird geprüft …');
    try {
      const list = await invoke('discover_connector_at', { address });
      const candidates = Array.isArray(list) ? list : [];
      if (candidates.length === 0) {
        status('An dieser Adresse wurde kein Velquaris Server bestätigt.');
        failure('Bitte IP-Adresse, VPN-Verbindung und die Serverfreigabe prüfen lassen. Die gespeicherte Verbindung bleibt erhalten.');
      } else {
        status('Server gefunden. Prüfen Sie die Adresse und bestätigen Sie die Verbindung.');
        showCandidates(candidates);
      }
    } catch (error) {
      status('Serveradresse konnte nicht bestätigt werden.');
      failure(connectText(error));
    } finally {
      busy = false;
      controls(false);
    }
  }

  function serverRow(candidate) {
    const { row, button, confirm, args } = window.KELVOUI.serverCandidateRow(candidate, {
      texts: {
        connect: 'Verbinden',
        connectTrusted: 'Verbinden und diesem Server vertrauen',
        confirmChanged: 'Neues Zertifikat bestätigen und verbinden',
        changedNote: 'Das Zertifikat dieses Servers hat sich geändert. Das ist normal, wenn der Velquaris Server neu installiert wurde. Ist das nicht der Fall, bitte nicht bestätigen und Ihre IT fragen. Neuer Fingerabdruck (SHA-256):',
        confirmLabel: ' Der Server wurde neu installiert; ich vertraue dem neuen Zertifikat.',
        firstTrust: 'Erstvertrauen: Prüfen Sie, ob dies Ihr Praxisserver ist. Sein Zertifikat wird gespeichert; Änderungen werden gesperrt.',
      },
      classes: { row: 'server', details: '', note: 'server-trust', fingerprint: 'server-fingerprint', confirm: 'server-trust-confirm' },
      blocked: () => busy,
    });

    button.addEventListener('click', async () => {
      if (busy || (confirm && !confirm.checked)) return;
      busy = true;
      controls(true);
      button.disabled = true;
      hideError();
      try {
        await invoke('connect_connector', args);
        goToLogin();
      } catch (error) {
        failure(connectText(error));
      } finally {
        busy = false;
        controls(!shell());
        button.disabled = confirm ? !confirm.checked : false;
      }
    });
    return row;
  }

  el.search.addEventListener('click', () => { search(); });
  el.form.addEventListener('submit', checkAddress);
  el.installConfirm.addEventListener('click', () => { confirmInstall(); });
  el.installPortable.addEventListener('click', () => { continuePortable(); });
  el.retry.addEventListener('click', () => {
    if (busy) return;
    startRun(platform === 'macos' && !el.keychain.hidden);
  });

  startRun(false);
})();
