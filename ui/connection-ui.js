// The dashboard's bridge to the native side: window.KELVO. It confirms the
// Zanto session when the dashboard opens, keeps checking it, locks the page
// (back to the login page) when it ends, relays the native GDT event, gates
// the views by the connector's capabilities, and builds the practice and site
// switcher and the panels of the settings tab "Verbindung".
//
// Every asynchronous step captures the context it started in (actor,
// identity, practice switch epoch) and drops its result when that moved.
(function () {
  'use strict';

  const CHECK_INTERVAL_MS = 30000;
  const FHIR_INTERVAL_MS = 1500;
  const FHIR_DISABLED = 'fhir_deep_link_disabled';
  const SITE_PREFERENCE_PREFIX = 'kelvo.site-settings.v1:';
  const NBSP = '\u00a0';
  const GROUP_ID = /^[A-Za-z0-9_]{1,128}$/;
  const VIEW_FEATURES = Object.freeze({
    overview: 'overview', history: 'history', billing: 'wallet', recalls: 'recalls', patients: 'patients',
    rules: 'reminders', templates: 'templates', settings: 'settings', invoices: 'invoices', send: null,
  });

  const shellObject = () => {
    const s = window.KELVOShell;
    return s && typeof s.invoke === 'function' ? s : null;
  };
  const native = !!shellObject();
  const invoke = (cmd, args) => shellObject().invoke(cmd, args === undefined ? {} : args);

  // --- State ---------------------------------------------------------------
  let connection = null;
  let actor = null;
  let identity = null;
  let authEpoch = 0;
  let switchingPractice = false;
  let switchingSite = false;
  let confirmingSite = false;
  let leaving = false;
  let loggingOut = false;
  let switchEpoch = 0;
  let gdtEventEpoch = 0;
  let capabilityMemory = { binding: null, report: undefined, text: undefined };
  let fhirContext;
  let fhirReading = false;

  // Practice and site context.
  let practiceChoices = null;
  let activePractice = null;
  let otherPractices = [];
  let mounted = false;
  let scoped = false;
  let siteChoices = [];
  let boundSite = null;
  let localSite = null;
  let profilePracticeName = '';
  let smsDispatchManage = false;
  let siteStorageKey = null;
  let switchDialogOpen = false;

  const connectionCallbacks = new Set();
  let contextModule = null;
  let adapter = null;
  // Settles once the page's deferred and module scripts have run.
  const pageParsed = document.readyState === 'loading'
    ? new Promise((resolve) => { document.addEventListener('DOMContentLoaded', resolve, { once: true }); })
    : Promise.resolve();
  const moduleReady = import('./practice-context.mjs').then((mod) => {
    contextModule = mod;
    adapter = mod.createPracticeContextAdapter({
      readState: () => mod.practiceBridgeState(KELVO, captureContext()),
      invokeRequest: (path, data) => guarded('connector_request', { path, data: data === undefined ? null : data }),
    });
    return mod;
  });

  const changing = () => switchingPractice || switchingSite || leaving;

  function changingError() { return new Error('practice_session_changing'); }

  function guarded(cmd, args) {
    if (changing()) return Promise.reject(changingError());
    if (!shellObject()) return Promise.reject(new Error('native_unavailable'));
    return invoke(cmd, args);
  }

  const bindingOf = (a) => JSON.stringify([a.userId, a.groupId, a.siteId, a.siteBsnr]);

  // Answers whether the remembered report changed.
  function rememberCapabilities(reply) {
    if (!reply || !reply.authenticated || !reply.actor) return false;
    const binding = bindingOf(reply.actor);
    const text = JSON.stringify(reply.capabilities);
    if (binding === capabilityMemory.binding && text === capabilityMemory.text) return false;
    capabilityMemory = { binding, report: reply.capabilities, text };
    return true;
  }
  const currentReport = () => (actor && capabilityMemory.binding === bindingOf(actor) ? capabilityMemory.report : undefined);

  const canSwitch = () => otherPractices.length > 0 || siteChoices.length > 1;
  const practiceName = () => (activePractice ? activePractice.name : profilePracticeName);

  function captureContext() {
    return {
      actor, identity, connection, localSite,
      practiceName: practiceName(),
      canSwitch: canSwitch(),
      changing: changing(),
      smsDispatchManage,
      epoch: switchEpoch,
      report: currentReport(),
    };
  }

  async function request(path, data) {
    const captured = captureContext();
    await moduleReady;
    return adapter.request(path, data, contextModule.practiceBridgeState(KELVO, captured));
  }
  async function readSetting(kind) {
    const captured = captureContext();
    await moduleReady;
    return adapter.readSetting(kind, contextModule.practiceBridgeState(KELVO, captured));
  }
  async function saveSetting(kind, data) {
    const captured = captureContext();
    await moduleReady;
    return adapter.saveSetting(kind, data, contextModule.practiceBridgeState(KELVO, captured));
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.code === 'string') return error.code;
    if (error && typeof error.error === 'string') return error.error;
    if (error && typeof error.message === 'string') return error.message;
    return '';
  }

  function siteSettingsError(error) {
    const text = errorText(error);
    if (text.includes('site_settings_conflict')) return 'Die Einstellung wurde inzwischen geändert. Neu laden und erneut prüfen.';
    if (text.includes('site_settings_forbidden')) return 'Der Zugriff auf diese Einstellung wurde verweigert. Betriebsstätte und Berechtigung prüfen.';
    if (text.includes('site_settings_read_only')) return 'Betriebsstätte nur lesbar.';
    return undefined;
  }

  const KELVO = {
    native,
    onConnection(callback) {
      connectionCallbacks.add(callback);
      return () => connectionCallbacks.delete(callback);
    },
    chartLogin: (groupId, username, password) => guarded('chart_login', { groupId, username, password }),
    chartStatus: (groupId, logout = false) => guarded('chart_status', { groupId, logout }),
    patientContext: (groupId, mailPatientId) => guarded('patient_context',
      mailPatientId === undefined ? { groupId } : { groupId, mailPatientId }),
    gdtStatus: () => guarded('gdt_status'),
    clearGdt: () => guarded('gdt_clear'),
    consumeGdt: (groupId, revision) => guarded('consume_gdt_import', { groupId, revision }),
    configureGdtLaunch: () => guarded('configure_gdt_launch'),
    fhirReadContext: () => guarded('fhir_read_context'),
    saveAvvPdf: (data) => guarded('save_avv_pdf', data),
    request,
    readSetting,
    saveSetting,
    siteSettingsError,
    get practiceContext() { return adapter ? adapter.current() : null; },
    get siteSettings() { return scoped ? boundSite : undefined; },
    get siteSettingsChanging() { return scoped && changing(); },
    get practiceName() { return practiceName(); },
    settingsScopeLabel(kind) {
      return contextModule ? contextModule.practiceScopeLabel(KELVO.practiceContext, kind) : '';
    },
    ready: null,
    actor: null,
    identity: null,
  };
  Object.defineProperty(KELVO, 'fhirContext', { get: () => fhirContext, enumerable: true });
  window.KELVO = KELVO;

  const body = document.body;
  const setChecking = (on) => body.classList.toggle('auth-checking', on);

  if (!native) {
    setChecking(false);
    KELVO.ready = Promise.resolve(null);
    return;
  }

  // --- Lock and logout -------------------------------------------------------
  function lock() {
    if (leaving) return;
    leaving = true;
    identity = null;
    actor = null;
    KELVO.identity = null;
    KELVO.actor = null;
    for (const callback of [...connectionCallbacks]) {
      try { callback(null); } catch { /* a feature cannot stop the lock */ }
    }
    try { window.KELVODialog?.cancelAll?.(); } catch { /* nothing to cancel */ }
    setChecking(true);
    window.location.replace('./login.html');
  }

  const userBlock = document.createElement('div');
  userBlock.className = 'user-session';
  userBlock.hidden = true;
  const userName = document.createElement('span');
  userName.className = 'user-name';
  userName.title = 'Angemeldeter Zanto-Benutzer';
  const topSignout = document.createElement('button');
  topSignout.type = 'button';
  topSignout.className = 'ghost-button user-signout';
  topSignout.textContent = 'Abmelden';
  userBlock.append(userName, topSignout);
  const sideSignout = document.createElement('button');
  sideSignout.type = 'button';
  sideSignout.className = 'sidebar-signout';
  sideSignout.title = 'Abmelden';
  sideSignout.setAttribute('aria-label', 'Abmelden');
  if (typeof window.heroicon === 'function') {
    topSignout.prepend(window.heroicon('action:logout'));
    sideSignout.append(window.heroicon('action:logout'));
  }
  document.querySelector('.top-actions')?.prepend(userBlock);
  document.querySelector('.sidebar-account')?.append(sideSignout);

  async function logout() {
    if (loggingOut || switchingPractice || switchingSite || confirmingSite || !actor) return;
    const before = actor;
    let confirmed = false;
    try {
      // Logout always asks; the loss is named only when there is something to
      // lose (a registry that cannot answer counts as unsaved work).
      let unsaved = true;
      try { unsaved = window.KELVODrafts.blocked() !== false; } catch { /* counts as unsaved */ }
      confirmed = await window.KELVODialog.confirm({
        title: 'Abmelden?',
        ...(unsaved ? { message: 'Der offene Nachrichtenentwurf wird verworfen.' } : {}),
        confirmLabel: 'Abmelden',
      });
    } catch { confirmed = false; }
    if (!confirmed || actor !== before || leaving || switchingPractice || switchingSite) return;
    loggingOut = true;
    topSignout.disabled = true;
    sideSignout.disabled = true;
    setChecking(true);
    try {
      await invoke('chart_status', { groupId: before.groupId, logout: true });
    } catch { /* the page locks either way */ }
    lock();
  }
  topSignout.addEventListener('click', logout);
  sideSignout.addEventListener('click', logout);

  // --- View availability -----------------------------------------------------
  function viewAvailable(view) {
    // A name outside the dashboard's views is never shown.
    if (!Object.prototype.hasOwnProperty.call(VIEW_FEATURES, view)) return false;
    const key = VIEW_FEATURES[view];
    const context = KELVO.practiceContext;
    if (!key || !context) return true;
    return context.capabilities[key]?.state !== 'unavailable';
  }

  const originalShowView = window.showView;
  if (typeof originalShowView === 'function') {
    window.showView = function (name, focusHeading) {
      if (!viewAvailable(name)) return false;
      originalShowView.call(window, name, focusHeading);
      return true;
    };
  }

  function renderAvailability() {
    const context = KELVO.practiceContext;
    for (const button of document.querySelectorAll('.nav-stack button[data-view]')) {
      if (button.dataset.featureTitle === undefined) button.dataset.featureTitle = button.title || button.textContent.trim();
      const view = button.dataset.view;
      const available = viewAvailable(view);
      button.setAttribute('aria-disabled', available ? 'false' : 'true');
      if (available) {
        button.title = button.dataset.featureTitle;
      } else {
        const cap = context && context.capabilities[VIEW_FEATURES[view]];
        const reason = contextModule ? contextModule.practiceCapabilityReason(cap, button.dataset.featureTitle) : '';
        button.title = reason || 'Diese Funktion ist derzeit nicht verfügbar.';
      }
    }
    for (const line of document.querySelectorAll('#settings-view [data-setting-scope]')) {
      line.textContent = KELVO.settingsScopeLabel(line.dataset.settingScope);
    }
    window.dispatchEvent(new CustomEvent('kelvo:practice-context'));
  }
  function renderContext() {
    renderPracticeDisplay();
    renderAvailability();
  }

  // --- GDT relay -------------------------------------------------------------
  async function checkGdtOpen() {
    const context = KELVO.practiceContext;
    if (!actor || !context || context.capabilities.gdtOpen.state !== 'available') return;
    const events = gdtEventEpoch;
    const epoch = switchEpoch;
    try {
      const answer = await KELVO.gdtStatus();
      const now = KELVO.practiceContext;
      if (now && now.capabilities.gdtOpen.state === 'available' && events === gdtEventEpoch && epoch === switchEpoch &&
          answer && answer.active === true && actor && !leaving) {
        window.dispatchEvent(new CustomEvent('kelvo:gdt-open'));
      }
    } catch { /* the hand-off is checked again with the next event */ }
  }

  function revisionOf(payload) {
    const value = typeof payload === 'number' ? payload : payload && payload.revision;
    return Number.isSafeInteger(value) && value >= 0 ? value : null;
  }

  function listenGdt() {
    const s = shellObject();
    if (!s || typeof s.listen !== 'function') return;
    Promise.resolve(s.listen('kelvo-gdt', (event) => {
      gdtEventEpoch++;
      window.dispatchEvent(new CustomEvent('kelvo:gdt-import', { detail: { revision: revisionOf(event && event.payload) } }));
      checkGdtOpen();
    })).then(() => checkGdtOpen(), () => {});
  }

  // --- FHIR link (disabled natively; kept so a context is never read blindly) --
  // This build's native side refuses the link for good with
  // "fhir_deep_link_disabled". Once it has said so, asking again every 1.5 s
  // cannot change the answer and would only keep an idle client awake, so the
  // tries end there; any other failure is tried again as before.
  let fhirTimer = null;
  async function tryFhir() {
    const context = KELVO.practiceContext;
    if (!actor || fhirReading || changing() || !context || context.capabilities.fhirContext.state !== 'available') return;
    fhirReading = true;
    const epoch = switchEpoch;
    try {
      const status = await invoke('fhir_deep_link_status');
      if (!status || status.available !== true || epoch !== switchEpoch) return;
      const read = await KELVO.fhirReadContext();
      if (epoch === switchEpoch && KELVO.practiceContext?.capabilities.fhirContext.state === 'available') {
        fhirContext = Object.freeze(read);
        window.dispatchEvent(new CustomEvent('kelvo:fhir-context', { detail: fhirContext }));
      }
    } catch (error) {
      if (error === FHIR_DISABLED) stopFhir();
    } finally {
      fhirReading = false;
    }
  }
  function stopFhir() {
    if (fhirTimer !== null) window.clearInterval(fhirTimer);
    fhirTimer = null;
  }

  // --- Restoring the requested view ------------------------------------------
  function restoreView() {
    if (!body.classList.contains('dashboard-mode')) return;
    const address = window.location.href;
    const url = new URL(address);
    const view = url.searchParams.get('view');
    if (view === null) return;
    const show = () => {
      if (leaving || window.location.href !== address) return;
      const known = Object.prototype.hasOwnProperty.call(VIEW_FEATURES, view) && document.getElementById(`${view}-view`);
      const shown = known && typeof window.showView === 'function' ? window.showView(view) !== false : false;
      if (!shown && typeof window.showView === 'function') window.showView('overview');
      url.searchParams.delete('view');
      window.history.replaceState(window.history.state, '', url.href);
    };
    if (view === 'billing' && !document.getElementById('billing-view') && document.readyState !== 'complete') {
      window.addEventListener('load', show, { once: true });
    } else {
      show();
    }
  }

  // --- Practice and site switcher -------------------------------------------
  const nodes = {
    display: document.querySelector('.practice-context-display'),
    switcher: document.querySelector('.ui-context-switcher'),
    practiceMessage: document.getElementById('practice-switch-message'),
    siteStatus: document.getElementById('site-switch-status'),
    siteRetry: document.getElementById('site-switch-retry'),
    siteNotice: document.getElementById('practice-site-notice'),
  };

  function validChoices(list) {
    if (!Array.isArray(list)) return null;
    const ids = new Set();
    for (const c of list) {
      if (!c || typeof c.id !== 'string' || c.id === '' || typeof c.name !== 'string' || c.name.trim() === '' || ids.has(c.id)) return null;
      ids.add(c.id);
    }
    return list.map((c) => Object.freeze({ id: c.id, name: c.name, bsnr: c.bsnr }));
  }

  function showPracticeChoices(reply) {
    if (!mounted && !Array.isArray(reply && reply.practiceChoices)) return;
    const choices = validChoices(reply && reply.practiceChoices) ?? [];
    practiceChoices = choices;
    activePractice = actor ? choices.find((c) => c.id === actor.groupId) ?? null : null;
    otherPractices = activePractice ? choices.filter((c) => c !== activePractice) : [];
    if (!mounted) {
      mounted = true;
      scoped = true;
      body.classList.add('scoped-practice-dashboard');
    }
    renderContext();
  }

  function siteLine() {
    if (boundSite) return boundSite.bsnr ? `${boundSite.name} · BSNR${NBSP}${boundSite.bsnr}` : boundSite.name;
    return siteChoices.length > 1 ? 'Betriebsstätte wählen' : '';
  }

  // "Praxis Nord – Innenstadt" next to the practice "Praxis Nord" reads "Innenstadt".
  function shortSiteName(siteName, practice) {
    const lowerSite = siteName.toLocaleLowerCase('de-DE');
    const lowerPractice = practice.toLocaleLowerCase('de-DE');
    if (!practice || !lowerSite.startsWith(lowerPractice)) return siteName;
    const rest = siteName.slice(practice.length);
    if (rest !== '' && !/^( |–|—|:|·|- )/.test(rest)) return siteName;
    return rest.replace(/^[\s–—\-:·]+/, '');
  }

  function fillSite(element, line) {
    if (!element) return;
    element.hidden = line === '';
    element.title = line;
    if (!boundSite) {
      element.textContent = line;
      return;
    }
    const parts = [];
    const short = shortSiteName(boundSite.name, practiceName());
    if (short !== '') {
      const name = document.createElement('span');
      name.className = 'ui-context-site-name';
      name.textContent = short;
      parts.push(name);
    }
    if (boundSite.bsnr) {
      const bsnr = document.createElement('span');
      bsnr.className = 'ui-bsnr';
      bsnr.textContent = `BSNR${NBSP}${boundSite.bsnr}`;
      parts.push(bsnr);
    }
    element.replaceChildren(...parts);
  }

  function renderPracticeDisplay() {
    const name = practiceName() || 'Noch nicht verbunden';
    const line = siteLine();
    for (const holder of [nodes.display, nodes.switcher]) {
      if (!holder) continue;
      const nameEl = holder.querySelector('.ui-context-name') || holder.querySelector('strong');
      if (nameEl) {
        nameEl.textContent = name;
        nameEl.title = name;
      }
      fillSite(holder.querySelector('.ui-context-site, .practice-context-site'), line);
    }
    const switchable = !!KELVO.practiceContext?.canSwitch;
    if (nodes.display) nodes.display.hidden = switchable;
    if (nodes.switcher) {
      nodes.switcher.hidden = !switchable;
      nodes.switcher.setAttribute('aria-label', `Praxis wechseln, aktiv: ${name}${line ? `, ${line}` : ''}`);
      nodes.switcher.title = line ? `${name} – ${line}` : name;
    }
    if (nodes.siteNotice) nodes.siteNotice.hidden = !(scoped && !boundSite && siteChoices.length > 1);
  }

  function validSites(reply) {
    const sites = reply && reply.sites;
    if (!Array.isArray(sites)) return null;
    const ids = new Set();
    for (const s of sites) {
      if (!s || typeof s.id !== 'string' || !GROUP_ID.test(s.id) || ids.has(s.id) ||
          typeof s.name !== 'string' || s.name.trim() === '' || typeof s.bsnr !== 'string' || !/^\d{9}$/.test(s.bsnr) ||
          typeof s.canEdit !== 'boolean') return null;
      ids.add(s.id);
    }
    return sites.map((s) => Object.freeze({ id: s.id, name: s.name, bsnr: s.bsnr, canEdit: s.canEdit }));
  }

  function sameUser(reply, groupId) {
    return !!(reply && reply.authenticated && reply.actor && actor &&
      reply.actor.userId === actor.userId && reply.actor.groupId === groupId);
  }

  async function bindSite(target) {
    if (actor.siteId === target.id && actor.siteBsnr === target.bsnr) return;
    const hadReport = capabilityMemory.report !== undefined;
    const reply = await invoke('chart_select_site', { groupId: actor.groupId, siteId: target.id });
    if (!sameUser(reply, actor.groupId) || reply.actor.siteId !== target.id || reply.actor.siteBsnr !== target.bsnr) {
      throw new Error('practice_site_scope_invalid');
    }
    actor = Object.freeze({ ...reply.actor });
    KELVO.actor = actor;
    if (hadReport && reply.capabilities === undefined) {
      const status = await invoke('chart_status', { groupId: actor.groupId, logout: false });
      if (!sameUser(status, actor.groupId) || bindingOf(status.actor) !== bindingOf(actor)) {
        throw new Error('practice_site_scope_invalid');
      }
      rememberCapabilities(status);
    } else {
      rememberCapabilities(reply);
    }
    showPracticeChoices(reply);
  }

  function storePreference(id) {
    try { if (siteStorageKey) window.localStorage.setItem(siteStorageKey, id); } catch { /* a preference only */ }
  }
  function readPreference() {
    try { return siteStorageKey ? window.localStorage.getItem(siteStorageKey) : null; } catch { return null; }
  }

  async function loadSiteSettings() {
    siteStorageKey = SITE_PREFERENCE_PREFIX + JSON.stringify([connection.id ?? connection.address, identity.licenseId, actor.userId, actor.groupId]);
    let state = 'ok';
    try {
      const reply = await request('/v1/zanto/site-settings/options', null);
      const sites = validSites(reply);
      if (!sites) throw new Error('site_settings_options_invalid');
      siteChoices = sites;
      const preferred = readPreference();
      const target = sites.length === 1 ? sites[0]
        : sites.find((s) => s.id === actor.siteId) ?? sites.find((s) => s.id === preferred) ?? null;
      if (target) {
        await bindSite(target);
        boundSite = target;
        smsDispatchManage = reply.canManageSmsDispatch === true;
        storePreference(target.id);
      }
    } catch {
      state = 'unavailable';
    }
    body.classList.toggle('site-settings-ready', !!boundSite);
    body.classList.toggle('kv-sms-dispatch-manageable', smsDispatchManage);
    if (nodes.siteStatus) {
      nodes.siteStatus.textContent = state === 'unavailable' ? 'Betriebsstätten konnten nicht geladen werden.'
        : siteChoices.length === 0 ? 'Keine Betriebsstätte für diese Praxis verfügbar.' : '';
    }
    if (nodes.siteRetry) nodes.siteRetry.hidden = !(state === 'unavailable' || siteChoices.length === 0);
    renderContext();
  }

  function openView() {
    return document.querySelector('section.view.active-view')?.id?.replace(/-view$/, '') ?? null;
  }

  async function switchPractice(target) {
    if (switchingPractice || switchingSite || confirmingSite || loggingOut || leaving) return false;
    const view = openView();
    const previous = actor;
    switchingPractice = true;
    switchEpoch++;
    setChecking(true);
    let failure;
    try {
      const reply = await invoke('chart_switch', { groupId: target.id });
      if (reply && reply.authenticated && reply.actor && reply.actor.userId === previous.userId && reply.actor.groupId === target.id) {
        window.location.replace(`./index.html?mode=dashboard${view ? `&view=${encodeURIComponent(view)}` : ''}`);
        return true;
      }
      failure = reply && (reply.error || reply.reason) || 'practice_scope_unverified';
    } catch (error) {
      failure = errorText(error);
    }
    try {
      const status = await invoke('chart_status', { groupId: previous.groupId, logout: false });
      if (!sameUser(status, previous.groupId)) { lock(); return false; }
      showPracticeChoices(status);
    } catch {
      lock();
      return false;
    }
    if (nodes.practiceMessage) {
      nodes.practiceMessage.textContent = failure === 'practice_access_unavailable' ? 'Diese Praxis ist für Ihren Zanto-Benutzer nicht freigeschaltet.'
        : failure === 'practice_scope_unverified' ? 'Die Praxiszuordnung konnte nicht geprüft werden.'
          : 'Praxiswechsel fehlgeschlagen. Bitte versuchen Sie es erneut.';
    }
    switchingPractice = false;
    setChecking(false);
    // The choices above were drawn while the switch still ran: the menu and
    // the views follow the context again now that it is settled.
    renderContext();
    gdtPanel?.afterFailedSwitch();
    return false;
  }

  async function switchSite(target) {
    if (confirmingSite || switchingPractice || loggingOut || leaving) return false;
    confirmingSite = true;
    const view = openView();
    const previous = actor;
    switchingSite = true;
    switchEpoch++;
    setChecking(true);
    try {
      await bindSite(target);
      storePreference(target.id);
      const url = new URL(window.location.href);
      if (view) url.searchParams.set('view', view); else url.searchParams.delete('view');
      window.history.replaceState(window.history.state, '', url.href);
      window.location.reload();
      return true;
    } catch {
      try {
        const status = await invoke('chart_status', { groupId: previous.groupId, logout: false });
        if (!sameUser(status, previous.groupId) || status.actor.siteId !== previous.siteId || status.actor.siteBsnr !== previous.siteBsnr) {
          lock();
          return false;
        }
      } catch {
        lock();
        return false;
      }
      actor = previous;
      KELVO.actor = previous;
      if (nodes.siteStatus) nodes.siteStatus.textContent = 'Betriebsstätte konnte nicht gewechselt werden. Bitte erneut versuchen.';
      switchingSite = false;
      setChecking(false);
      renderContext();
      gdtPanel?.afterFailedSwitch();
      return false;
    } finally {
      confirmingSite = false;
    }
  }

  async function openSwitcher() {
    const button = nodes.switcher;
    if (switchDialogOpen || !button || button.hidden || button.disabled || switchingPractice || switchingSite ||
        confirmingSite || loggingOut || leaving) return;
    switchDialogOpen = true;
    button.focus();
    button.setAttribute('aria-expanded', 'true');
    let error = '';
    try {
      for (;;) {
        const before = actor;
        const chooseSite = !boundSite && siteChoices.length > 1;
        const current = actor.groupId;
        const result = await window.KELVODialog.choose({
          title: chooseSite ? 'Betriebsstätte wählen' : 'Praxis wechseln',
          message: chooseSite ? '' : 'Ungespeicherte Änderungen und offene Entwürfe werden verworfen.',
          confirmLabel: 'Wechseln',
          errorMessage: error,
          groups: [
            {
              name: 'praxis', label: 'Praxis', value: current,
              visible: () => otherPractices.length > 0,
              options: (practiceChoices ?? []).map((c) => ({ value: c.id, label: c.name, bsnr: c.bsnr })),
            },
            {
              name: 'betriebsstaette', label: 'Betriebsstätte', value: boundSite ? boundSite.id : null,
              visible: (values) => (values.praxis === '' || values.praxis === current) && siteChoices.length > 1,
              options: siteChoices.map((s) => ({
                value: s.id, label: s.name, bsnr: s.bsnr,
                ...(s.canEdit ? {} : { badge: { text: 'Nur lesen', tone: 'neutral' } }),
              })),
            },
          ],
          canConfirm: (values) => (values.praxis !== '' && values.praxis !== current) ||
            (values.betriebsstaette !== '' && values.betriebsstaette !== (boundSite ? boundSite.id : '')),
        });
        if (!result || actor !== before || changing()) return;
        const values = result.values ?? result;
        if (nodes.practiceMessage) nodes.practiceMessage.textContent = '';
        if (nodes.siteStatus && siteChoices.length > 0) nodes.siteStatus.textContent = '';
        const practice = otherPractices.find((c) => c.id === values.praxis);
        const site = siteChoices.find((s) => s.id === values.betriebsstaette && s !== boundSite);
        const ok = practice ? await switchPractice(practice) : site ? await switchSite(site) : true;
        if (ok || leaving) return;
        error = (practice ? nodes.practiceMessage : nodes.siteStatus)?.textContent ?? '';
      }
    } finally {
      switchDialogOpen = false;
      button.setAttribute('aria-expanded', 'false');
    }
  }
  nodes.switcher?.addEventListener('click', openSwitcher);
  nodes.siteNotice?.querySelector('button')?.addEventListener('click', openSwitcher);
  // The frame is hidden before the page goes, as for every other reload.
  nodes.siteRetry?.addEventListener('click', () => { setChecking(true); window.location.reload(); });

  // --- Settings tab "Verbindung" ----------------------------------------------
  let serverPanel = null;
  let gdtPanel = null;
  const serverHost = document.getElementById('server-settings');
  const panelsReady = serverHost ? import('./connection-panels.mjs').then((mod) => {
    ({ server: serverPanel, gdt: gdtPanel } = mod.mountConnectionPanels(serverHost, {
      bridge: KELVO, invoke, request, lock, errorText,
      actor: () => actor, changing, connection: () => connection,
    }));
  }) : Promise.resolve();
  window.addEventListener('kelvo:practice-context', () => gdtPanel?.render());

  // --- Start-up and the periodic check -----------------------------------------
  async function startup() {
    setChecking(true);
    KELVO.actor = null;
    try {
      connection = await invoke('connector_status');
      if (!connection) {
        window.location.replace('./start.html');
        return null;
      }
      const profile = await request('/v1/zanto/practice', null);
      const groups = profile && Array.isArray(profile.groups) ? profile.groups : [];
      let session = null;
      for (const group of groups) {
        if (!group || typeof group.id !== 'string') continue;
        const reply = await invoke('chart_status', { groupId: group.id, logout: false });
        if (reply && reply.authenticated && reply.actor && reply.actor.userId && reply.actor.groupId === group.id) {
          session = reply;
          break;
        }
      }
      if (!session) {
        lock();
        return null;
      }
      authEpoch++;
      connection = Object.freeze({ ...connection, licenseId: profile.licenseId, authenticationEpoch: authEpoch });
      identity = Object.freeze({ licenseId: profile.licenseId, epoch: authEpoch });
      KELVO.identity = identity;
      const group = groups.find((g) => g && g.id === session.actor.groupId);
      profilePracticeName = group && typeof group.name === 'string' ? group.name : '';
      const siteIds = group ? [group.billing_site_id, ...(Array.isArray(group.site_ids) ? group.site_ids : [])]
        .filter((id) => typeof id === 'string' && id !== '') : [];
      const uniqueIds = [...new Set(siteIds)];
      if (uniqueIds.length === 1 && Array.isArray(profile.sites)) {
        const site = profile.sites.find((s) => s && s.id === uniqueIds[0]);
        if (site) localSite = Object.freeze({ id: site.id, name: site.name, bsnr: site.bsnr, canEdit: true });
      }
      rememberCapabilities(session);
      actor = Object.freeze({ ...session.actor });
      KELVO.actor = actor;
      await moduleReady;
      showPracticeChoices(session);

      for (const el of document.querySelectorAll('.user-name, .sidebar-account-name')) {
        el.textContent = actor.username ?? '';
        el.title = actor.username ?? '';
      }
      userBlock.hidden = false;
      const account = document.querySelector('.sidebar-account');
      if (account) account.hidden = false;
      sideSignout.setAttribute('aria-label', `${actor.username ?? ''} abmelden`);

      if (scoped) await loadSiteSettings();
      await panelsReady;
      // The views are shown once, in their final layout: the page's modules
      // (the overview's cockpit, the page header's slots) have run first.
      await pageParsed;
      serverPanel?.show();
      gdtPanel?.start();
      checkGdtOpen();
      tryFhir();
      renderContext();
      restoreView();
      setChecking(false);
      if (nodes.siteNotice && !nodes.siteNotice.hidden) openSwitcher();
      return connection;
    } catch {
      lock();
      return null;
    }
  }

  async function periodicCheck() {
    if (!actor || leaving || loggingOut || switchingPractice || switchingSite) return;
    const epoch = switchEpoch;
    const before = actor;
    try {
      const reply = await invoke('chart_status', { groupId: before.groupId, logout: false });
      if (epoch !== switchEpoch || loggingOut || leaving) return;
      const a = reply && reply.actor;
      if (!reply || !reply.authenticated || !a || a.userId !== before.userId || a.groupId !== before.groupId ||
          a.siteId !== before.siteId || a.siteBsnr !== before.siteBsnr) {
        lock();
        return;
      }
      if (boundSite && Object.prototype.hasOwnProperty.call(reply, 'activeSite')) {
        const active = reply.activeSite;
        if (!active || active.id !== boundSite.id || active.canEdit !== boundSite.canEdit || active.name !== boundSite.name) {
          switchingSite = true;
          setChecking(true);
          window.location.reload();
          return;
        }
      }
      // A report that changed between sign-ins reaches the navigation and
      // every view that follows the practice context.
      if (rememberCapabilities(reply)) renderAvailability();
      showPracticeChoices(reply);
    } catch {
      if (epoch !== switchEpoch || loggingOut) return;
      lock();
    }
  }

  KELVO.ready = startup();
  listenGdt();
  window.setInterval(periodicCheck, CHECK_INTERVAL_MS);
  fhirTimer = window.setInterval(tryFhir, FHIR_INTERVAL_MS);
  if (document.readyState === 'complete') renderAvailability();
  else window.addEventListener('load', () => renderAvailability(), { once: true });
})();
