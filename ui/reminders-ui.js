/*
 * The dashboard view "Terminerinnerungen": reminder rules per appointment
 * type and for free-text appointments, edited one rule at a time, with the
 * automation status, the one-off import of earlier rules, the planning check
 * and the tabs that host the type assignment and the cost forecast.
 *
 * Classic script after forecast-ui.js and appointment-assignment-ui.js. The
 * rule checks, storage adapters and the editor are ES modules loaded on
 * start. Every asynchronous step captures the connection it started under
 * and drops its result when anything about it changed: a save never lands in
 * another practice's list, and a save whose outcome is unclear is never sent
 * again on its own; the draft stays until the user discards it.
 */
(() => {
  'use strict';

  const root = document.getElementById('rules-view');
  if (!root) return;

  // The sidebar of a page without connection; those nodes may be absent.
  const connectorState = document.querySelector('.connector-state');
  const stateStrong = connectorState ? connectorState.querySelector('strong') : null;
  const stateSmall = connectorState ? connectorState.querySelector('small') : null;
  if (stateStrong) stateStrong.textContent = 'Nicht verbunden';
  if (stateSmall) stateSmall.textContent = 'Server in den Einstellungen wählen';
  const balance = document.querySelector('.balance');
  if (balance) balance.textContent = '';

  const FREE = '__free_text__';
  const FORECAST_PATH = '/v1/reminders/forecast';
  const REFRESH_MS = 1000;
  const RUNTIME_READ_MS = 30000;
  const FEATURE_LABELS = Object.freeze({
    reminders: 'Terminerinnerungen', reminderRules: 'Erinnerungsregeln bearbeiten', reminderPlanning: 'Planung prüfen',
    reminderForecast: 'Kostenprognose', reminderChanges: 'Änderungen und Absagen',
  });
  const T = Object.freeze({
    loading: 'Terminerinnerungen werden geladen …',
    updated: 'Terminerinnerungen aktualisiert.',
    unsavedNoReload: 'Ungespeicherte Änderungen: zuerst speichern oder verwerfen. Die Regeln wurden nicht neu geladen.',
    noRules: 'Erinnerungsregeln sind für diese Sitzung nicht verfügbar.',
    siteMissing: 'Wählen Sie eine Betriebsstätte, um die Erinnerungsregeln zu laden.',
    siteRules: 'Die Regeln dieser Betriebsstätte sind nicht verfügbar. Prüfen Sie die Praxiszuordnung und die Version des Velquaris Servers.',
    saving: 'Erinnerung wird gespeichert …',
    saved: 'Erinnerung gespeichert.',
    removed: 'Erinnerung entfernt.',
    exhausted: 'Die Regelversion kann nicht weiter erhöht werden. Wenden Sie sich an Ihren Administrator.',
    conflict: 'Die Erinnerungsregeln wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.',
    unverified: 'Der aktuelle Regelstand konnte nicht bestätigt werden. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.',
    notSaved: 'Nicht gespeichert. Verbindung, Zeitabstand und Platzhalter prüfen. Ihre Änderungen bleiben erhalten.',
    monthsGone: 'Kalendermonate sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator. Vorhandene Monatsregeln bleiben erhalten.',
    noConnection: 'Keine Serververbindung. Server in den Einstellungen suchen.',
    otherLogin: 'Dieser Entwurf gehört zu einer anderen Serververbindung oder Anmeldung. Zur ursprünglichen Verbindung zurückkehren oder Änderungen bewusst verwerfen.',
    restored: 'Verbindung wiederhergestellt · Ihre ungespeicherten Änderungen bleiben erhalten.',
    notYet: 'Verbindung noch nicht verfügbar. Ihre ungespeicherten Änderungen bleiben erhalten.',
    importBusy: 'Bitte Änderungen zuerst speichern oder verwerfen.',
    importFailed: 'Nicht übernommen. Möglicherweise bestehen bereits zugeordnete Regeln. Bitte neu laden.',
    planningFailed: 'Planung nicht möglich. Verbindung und gespeicherte Regeln prüfen.',
    siteHidden: 'Die Erinnerungsregeln dieser Betriebsstätte sind hier nicht einsehbar.',
    siteNothing: 'Für diese Auswahl sind keine Regeln gespeichert.',
    siteReadOnly: 'Für diese Betriebsstätte haben Sie Leserechte für Erinnerungsregeln.',
  });

  // ------------------------------------------------------------------ DOM
  const el = window.KELVOUI.element;
  const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };
  const show = (node, on) => { if (node.hidden === on) node.hidden = !on; };

  const header = el('header', { class: 'page-header' }, el('h1', { text: 'Terminerinnerungen' }),
    el('p', { class: 'intro-copy', text: 'SMS und E-Mail für Ihre Termine.' }));
  const SCOPES = [['types', 'Termintypen'], ['free', 'Freitexttermine'], ['assignments', 'Praxiszuordnung'], ['forecast', 'Kostenprognose']];
  const tabs = el('div', { class: 'reminder-tabs', role: 'tablist', 'aria-label': 'Terminzuordnung' },
    SCOPES.map(([id, label]) => el('button', { type: 'button', role: 'tab', id: `reminder-scope-${id}`, 'data-scope': id, text: label })));
  const typeStatus = el('p', { class: 'reminder-type-status', role: 'status' });
  const importText = el('p', { class: 'reminder-import-text' });
  const importButton = el('button', { type: 'button', class: 'primary-button', text: 'Regeln deaktiviert übernehmen' });
  const importPanel = el('section', { class: 'reminder-import', hidden: true, 'aria-label': 'Frühere Regeln' },
    el('strong', { text: 'Frühere Regeln sind noch nicht zugeordnet' }), importText, importButton);
  const search = el('input', { type: 'search', 'aria-label': 'Termintyp suchen', placeholder: 'Termintyp suchen', maxLength: 100 });
  const onlyWithRules = el('input', { type: 'checkbox' });
  const announce = el('p', { class: 'reminder-type-selected', 'aria-live': 'polite' });
  const showSelection = el('button', { type: 'button', class: 'ghost-button', text: 'Auswahl anzeigen', hidden: true });
  const typeList = el('ul', { class: 'reminder-type-list type-list', role: 'list' });
  const browser = el('aside', { class: 'reminder-types type-browser', 'aria-label': 'Termintypen' }, search,
    el('label', { class: 'reminder-only-rules' }, onlyWithRules, el('span', { text: 'Nur mit Erinnerungen' })), announce, showSelection, typeList);
  const detail = el('section', { class: 'reminder-detail rule-detail' });
  const workspace = el('div', { id: 'reminder-scope-panel', class: 'reminder-workspace rules-workspace' }, browser, detail);
  const assignmentHost = el('div', { id: 'reminder-assignment-panel', class: 'reminder-assignment-host', hidden: true });
  const forecastHost = el('div', { id: 'reminder-forecast-panel', class: 'reminder-forecast-host', hidden: true });
  const forecastNotice = el('p', { class: 'reminder-empty reminder-forecast-notice', hidden: true });
  const planningButton = el('button', { type: 'button', class: 'ghost-button', text: 'Planung prüfen' });
  const planningHint = el('p', { id: 'reminder-planning-hint', class: 'reminder-planning-hint', role: 'tooltip', hidden: true });
  const planning = el('div', { class: 'reminder-planning' }, planningButton, planningHint);
  planningButton.setAttribute('aria-describedby', 'reminder-planning-hint');
  const message = el('p', { class: 'reminder-message', role: 'status' });
  const codeLine = el('code', { class: 'reminder-error-code' });
  const details = el('details', { class: 'reminder-details rules-feedback', hidden: true }, el('summary', { text: 'Technische Details' }), codeLine);
  const reloadButton = el('button', { type: 'button', id: 'reminder-reload', class: 'ghost-button', text: 'Neu laden',
    'aria-label': 'Terminerinnerungen neu laden' });
  const devKey = el('input', { type: 'password', autocomplete: 'off', 'aria-label': 'Lokaler Server-Schlüssel' });
  const devPanel = el('section', { class: 'reminder-dev rules-connection', hidden: true, 'aria-label': 'Zanto verbinden' },
    el('strong', { text: 'Zanto verbinden' }), el('label', {}, el('span', { text: 'Lokaler Server-Schlüssel' }), devKey),
    el('button', { type: 'button', class: 'ghost-button', text: 'Verbindung prüfen', onclick: () => devConnect() }),
    el('p', { text: 'Entwurfsmodus · keine Patientendaten geladen.' }));
  const chips = el('div', { class: 'reminder-runtime', 'aria-label': 'Automatischer Versand' });
  const consentLine = el('p', { class: 'reminder-consent reminder-consent-review', hidden: true });
  const runtimeNotice = el('p', { class: 'reminder-runtime-notice', hidden: true });
  // The automatic-dispatch state of the detail: the chips on one row, the
  // consent review and the adapter's notice each on a full line below.
  const runtimeStatus = el('div', { class: 'reminder-runtime-status', hidden: true }, chips, consentLine, runtimeNotice);
  const coverage = el('ul', { class: 'reminder-coverage', hidden: true, 'aria-label': 'Freitext-Abdeckung' });
  const unassignedChip = el('button', { type: 'button', class: 'ui-status reminder-unassigned', 'data-tone': 'error', hidden: true,
    onclick: () => selectScope('assignments', true) });
  root.replaceChildren(header, devPanel, tabs, typeStatus, importPanel, workspace, assignmentHost, forecastHost, planning, message,
    details, reloadButton);

  // ------------------------------------------- automation status: parts
  // Both read only their arguments.

  /**
   * Which free-text appointments of the practice reach a site, from the
   * practice-wide assignment document: {typed, untyped}, or null when the
   * document is not this group's confirmed single-group mapping. Ids arrive
   * as strings or integers; both name the same group or site.
   */
  function practiceFreeTextCoverage(doc, { groupId, licenseId }) {
    const idOf = (v) => (typeof v === 'string' || Number.isSafeInteger(v) ? String(v) : null);
    const group = idOf(groupId);
    if (!doc || group === null || idOf(doc.groupId) !== group || idOf(doc.licenseId) !== idOf(licenseId) || doc.mappingValid !== true
      || doc.singleGroupFallback !== true || !Array.isArray(doc.groups) || doc.groups.length !== 1 || idOf(doc.groups[0]?.id) !== group
      || !Array.isArray(doc.groups[0].sites) || !Array.isArray(doc.types) || !Array.isArray(doc.assignments)) return null;
    const sites = new Set(doc.groups[0].sites.map((s) => idOf(s && typeof s === 'object' ? s.id : s)).filter((v) => v !== null));
    const own = (entry) => !!entry && idOf(entry.groupId) === group && sites.has(idOf(entry.siteId));
    const defaultSite = sites.has(idOf(doc.defaultSiteId));
    const typed = defaultSite ? doc.types.length > 0 : doc.assignments.some(own);
    const untyped = doc.freeTextDefault === null ? defaultSite : own(doc.freeTextDefault);
    return { typed, untyped };
  }

  /**
   * The channel chips for one selected appointment type: a type without a
   * site, a type whose rules the site has not confirmed, a channel without
   * an enabled rule, and rules not (yet) known each say so instead of the
   * connector's readiness.
   */
  function selectedTypeChips(list, selected, { rulesKnown, unassigned, unconfirmed, rules, changes }) {
    const isChangeRule = (r) => r.trigger === 'on_move' || r.trigger === 'on_delete';
    return list.map((chip) => {
      if (unassigned) {
        return { ...chip, state: 'not_applicable', label: 'Keine Zuordnung', tone: 'neutral', text: 'Dieser Termintyp ist noch keiner Betriebsstätte zugeordnet.' };
      }
      if (unconfirmed && chip.state === 'ready') {
        return { ...chip, state: 'unknown', label: 'Status prüfen', tone: 'neutral', text: 'Die Regel ist für den automatischen Versand nicht bestätigt.' };
      }
      if (rulesKnown) {
        const usable = rules.some((r) => r.enabled && (r.typeId === selected || r.typeId === '*') && (r.channel ?? 'sms') === chip.key
          && (!isChangeRule(r) || changes));
        if (!usable) {
          return { ...chip, state: 'not_applicable', label: 'Keine aktive Regel', tone: 'neutral',
            text: 'Für diesen Termintyp ist auf diesem Versandweg keine Regel aktiviert.' };
        }
        return chip;
      }
      if (chip.state === 'ready') return { ...chip, state: 'unknown', label: 'Status prüfen', tone: 'neutral', text: 'Der Regelstand für diesen Termintyp ist nicht bestätigt.' };
      return chip;
    });
  }

  // ---------------------------------------------------------------- state
  const state = {
    types: [], rules: [], saved: [], selected: '*', scope: 'types', category: 'reminders', editing: null, open: null,
    connected: false, loading: false, saving: false, needsReload: false, capabilities: {}, generation: 0, connection: null,
    editKey: null, fieldState: null, error: null, ruleMessage: null, site: null, deferred: false, adding: false,
    legacy: [], unassigned: new Set(), calendar: null, snapshot: null, status: null, unclear: null,
  };
  const runtime = { value: null, stale: true, reads: 0, flight: null, lastRead: 0, timer: 0, owner: null, assignments: null };
  let M = null; // the loaded modules
  let adapter = null;
  let editor = null;
  let assignments = null;
  let forecast = null;
  let planningResult = null;
  let forecastConnected = null;
  let assignmentKey = () => null;

  const bridge = () => window.KELVO || null;
  const native = () => !!(window.KELVOShell && typeof window.KELVOShell.invoke === 'function');
  // A plain browser (no invoke object) has no signed-in session whose
  // practice context could gate the features: there the typed local key
  // decides on the connector itself.
  const context = () => (M && native() && bridge() ? M.context.practiceContextFor(bridge()) : null);
  const siteMode = () => adapter === M?.site.siteReminderData;
  const actor = () => bridge()?.actor ?? null;

  function connectionKey() {
    const c = state.connection || {};
    const id = bridge()?.identity || {};
    const a = actor() || {};
    const ctx = context();
    return JSON.stringify([c.id || 'local', c.address || '', c.serverId || '', c.licenseId || id.licenseId || '',
      c.authenticationEpoch ?? id.epoch ?? 0, a.userId ?? '', a.groupId ?? '', ctx?.site?.id ?? a.siteId ?? '', ctx?.bsnr ?? '']);
  }
  const capture = () => ({ generation: state.generation, ctx: context(), key: connectionKey(), actor: actor(), identity: bridge()?.identity ?? null });
  const same = (c) => c.generation === state.generation && c.ctx === context() && c.key === connectionKey() && c.actor === actor()
    && !(context()?.changing) && !document.body.classList.contains('auth-checking');

  function can(key, write = false) {
    if (!native()) return true;
    const ctx = context();
    if (!ctx || ctx.changing) return false;
    if (write && ctx.readOnly) return false;
    const cap = ctx.capabilities?.[key];
    if (!cap || cap.state === 'available') return true;
    return !write && cap.state === 'readonly';
  }
  const reason = (key, fallback) => {
    const ctx = context();
    return (ctx && M.context.practiceCapabilityReason(ctx.capabilities?.[key], FEATURE_LABELS[key])) || fallback;
  };

  // Requests: through the bridge, or in a plain browser straight to the
  // connector on this machine with the typed key (kept in memory only).
  let devToken = '';
  function devOrigin() {
    const { protocol, hostname, pathname, origin } = window.location;
    const local = protocol === 'http:' && (hostname === '127.0.0.1' || hostname === 'localhost') && pathname.startsWith('/ui/');
    return local ? origin : 'http://127.0.0.1:4004';
  }
  async function request(path, body) {
    if (context()?.changing) throw new Error('practice_session_changing');
    if (native()) {
      // The shell rejects with a string; the view reads codes from errors.
      return bridge().request(path, body === undefined ? null : body).catch((error) => {
        throw typeof error === 'string' ? new Error(error) : error;
      });
    }
    const reply = await fetch(devOrigin() + path, {
      method: body === null || body === undefined ? 'GET' : 'POST',
      headers: { authorization: `Bearer ${devToken}`, ...(body === null || body === undefined ? {} : { 'content-type': 'application/json' }) },
      body: body === null || body === undefined ? undefined : JSON.stringify(body), referrerPolicy: 'no-referrer',
    });
    const json = await reply.json().catch(() => null);
    if (!reply.ok) throw Object.assign(new Error(json && typeof json.error === 'string' ? json.error : 'connector_request_failed'), { status: reply.status });
    return json;
  }
  function devConnect() {
    devToken = devKey.value;
    state.connection = { id: 'local', address: devOrigin() };
    changeConnection(state.connection);
  }

  // ---------------------------------------------------------------- rules
  const editedRule = () => state.rules.find((r) => r.id === state.editing) || null;
  const savedRule = (id) => state.saved.find((r) => r.id === id) || null;
  const leadInvalid = () => state.fieldState && M.editor.parseLead(state.fieldState.patientLead) === null;
  function dirty() {
    if (!state.editing) return false;
    const rule = editedRule();
    if (state.fieldState?.removing) return true;
    if (leadInvalid()) return true;
    const before = savedRule(state.editing);
    // Asked on every key: a text that differs settles it without writing
    // both rules out in full.
    if (!before || before.text !== rule.text) return true;
    return M.revision.ruleFingerprint(before) !== M.revision.ruleFingerprint(rule);
  }
  const unsaved = () => dirty();
  const busy = () => state.saving || state.loading;
  const typeName = (id) => (id === '*' ? 'Alle Termintypen' : id === FREE ? 'Freitexttermine'
    : state.types.find((t) => t.id === id)?.name ?? id);
  // A legacy rule names its type by the server's label where the catalogue
  // does not know the type.
  const legacyTypeName = (r) => {
    const known = r.typeId !== null && state.types.some((t) => t.id === r.typeId);
    return !known && typeof r.typeLabel === 'string' && r.typeLabel ? r.typeLabel : typeName(r.typeId);
  };
  const addTitle = (editable) => (editable ? null : reason('reminderRules', 'Wählen Sie einen zur Bearbeitung freigegebenen Termintyp.'));
  const isChange = (r) => r.trigger === 'on_move' || r.trigger === 'on_delete';

  // A rule sent on a move or a cancellation is the connector's to allow.
  const changesAllowed = () => state.capabilities.changes === true && can('reminderChanges', true);
  const canEditRule = (rule) => canEditType(rule.typeId) && (!isChange(rule) || changesAllowed());

  function canEditType(typeId) {
    if (!state.connected || busy() || state.needsReload || context()?.changing || !can('reminderRules', true) || !typeId) return false;
    if (typeId === FREE && !state.capabilities.freeText) return false;
    if (siteMode()) {
      if (assignments?.isBusy() || assignments?.isDirty()) return false;
      if (!state.snapshot?.canEdit || !state.snapshot.typeIds.has(typeId)) return false;
    }
    return true;
  }

  // ---------------------------------------------------------------- feedback
  function showMessage(text, tone = 'info', code = null) {
    setText(message, text || '');
    if (tone) message.dataset.tone = tone; else delete message.dataset.tone;
    setText(codeLine, code || '');
    details.hidden = !code;
  }

  // ---------------------------------------------------------------- loading
  async function loadConnection({ discard = false, announce: tell = false } = {}) {
    if (!M || busy()) return;
    if (unsaved() && !discard) { showMessage(T.unsavedNoReload, 'warning'); return; }
    if (!can('reminders')) { disconnect(reason('reminders', T.noConnection)); return; }
    if (siteMode() && !context()?.bsnr) { disconnect(T.siteMissing); return; }
    const c = capture();
    // What this load reads belongs to this context: a newer one seen by the
    // tick meanwhile is a change to take up, even before the tick's first run.
    runtime.owner = c;
    state.loading = true;
    clearRuntime();
    showMessage(T.loading, 'info');
    render();
    let stage = 'Erinnerungsfunktionen';
    try {
      if (siteMode()) {
        const loaded = await readSite();
        if (!same(c)) return;
        applySite(loaded);
        state.connected = true;
        showMessage(loaded.snapshot || loaded.legacyRules.length ? (tell ? T.updated : '') : reason('reminderRules', T.siteRules),
          loaded.snapshot ? 'info' : 'warning');
      } else {
        const capabilities = adapter.capabilities(await request(adapter.summaryPath, null));
        if (!same(c)) return;
        stage = 'Termintypen';
        const types = adapter.checkedTypes(await request(adapter.catalogPath, null));
        if (!same(c)) return;
        stage = 'Erinnerungsregeln';
        const rules = can('reminderRules') ? adapter.checkedRules(await request(adapter.rulePath, null)) : [];
        if (!same(c)) return;
        Object.assign(state, { types, capabilities });
        replaceRules(rules);
        state.connected = true;
        showMessage(can('reminderRules') ? (tell ? T.updated : '') : reason('reminderRules', T.noRules), 'info');
        loadRuntime({ legacy: capabilities.importLegacy === true });
      }
      if (state.selected !== '*' && state.selected !== FREE && !state.types.some((t) => t.id === state.selected)) state.selected = '*';
    } catch (error) {
      if (!same(c)) return;
      let failure = error;
      if (!siteMode() && stage === 'Erinnerungsfunktionen' && actor()?.groupId) {
        try {
          const doc = await request('/v1/zanto/appointment-assignments', null);
          if (M.feedback.practiceHasNoAssignedTypes(doc, actor().groupId)) failure = Object.assign(new Error('calendar_group_not_configured'), { code: 'calendar_group_not_configured' });
        } catch { /* the original failure stands */ }
        if (!same(c)) return;
      }
      const fb = M.feedback.requestFeedback(failure, { feature: 'Terminerinnerungen', stage });
      state.connected = false;
      showMessage(fb.text, fb.tone, fb.code || null);
    } finally {
      // Nothing else loads or saves while this runs (both wait for busy()):
      // the flag is this load's also when a new connection dropped its result.
      state.loading = false;
      render();
      runDeferred(c);
    }
  }
  // A connection or context that changed while a request ran is taken up
  // once the request ended: deferred by the change itself, or seen now.
  // Practice-wide nothing else notices a renewed context object, so a result
  // dropped for one is a reconnect too (a normal load when nothing is
  // unsaved), run once no switch or sign-in check is under way: a request
  // started meanwhile would be dropped again.
  function runDeferred(c) {
    if (busy()) return;
    if (!siteMode() && !same(c)) state.deferred = true;
    if (state.deferred && (siteMode() || settledContext())) { state.deferred = false; reconnect(); } else if (!same(c)) refreshRuntime();
  }
  const settledContext = () => !(context()?.changing) && !document.body.classList.contains('auth-checking');
  const readSite = () => adapter.read(request, context().bsnr, { rules: can('reminderRules'), calendar: can('reminderForecast') });
  function applySite(loaded) {
    Object.assign(state, { types: loaded.types, snapshot: loaded.snapshot, legacy: loaded.legacyRules, calendar: loaded.calendar,
      unassigned: new Set(loaded.unassignedTypeIds || []), capabilities: loaded.capabilities, status: loaded.status });
    replaceRules(loaded.rules);
    runtime.value = loaded.status; runtime.stale = false; runtime.lastRead = Date.now();
  }
  const codeOf = (e) => (e && typeof e.code === 'string' ? e.code : e && typeof e.message === 'string' ? e.message : '');

  function replaceRules(rules) {
    state.saved = rules.map((r) => ({ ...r }));
    state.rules = rules.map((r) => ({ ...r }));
    state.editing = null;
    state.fieldState = null;
    state.needsReload = false;
    state.editKey = null;
    state.unclear = null;
    forecast?.invalidate?.();
  }

  function disconnect(text) {
    state.connected = false;
    clearRuntime();
    if (text !== undefined) showMessage(text, 'warning');
    render();
  }

  // ---------------------------------------------------------------- saving
  function saveError(error) {
    const code = codeOf(error);
    const conflict = code.includes('reminder_rules_conflict') || (!siteMode() && error && error.status === 409);
    if (code === 'reminder_rules_version_exhausted') return { text: T.exhausted, reload: true };
    if (conflict) return { text: T.conflict, reload: true };
    const reloadCodes = ['saved_unverified', 'type_not_assigned', 'scope_unavailable', 'server_update_required'];
    if (reloadCodes.some((s) => code.includes(`reminder_rules_${s}`)) || code.startsWith('practice_site_')
      || ['practice_scope_unverified', 'practice_access_unavailable', 'zanto_session_required'].some((s) => code.startsWith(s))) {
      return { text: T.unverified, reload: true };
    }
    return { text: T.notSaved, reload: false };
  }

  async function saveChanges(replacement) {
    const rule = editedRule();
    if (!rule || !state.connected || !dirty() || busy() || state.needsReload || !can('reminderRules', true)) return;
    if (state.editKey !== connectionKey() || !canEditRule(rule)) return;
    if (replacement && isChange(replacement) && !changesAllowed()) return;
    if (replacement) {
      const problem = M.revision.ruleError(replacement, { capabilities: state.capabilities });
      if (problem) { revealError(problem); return; }
    }
    const c = capture();
    const changes = new Map([[rule.id, replacement ? M.revision.reminderRulePayload(replacement) : null]]);
    // Only a write that went out can have landed unseen; a failed read
    // before it, or a post the bridge refused before it left (a switch
    // under way), is a plain failure.
    let sent = false;
    const writing = async (path, body) => {
      if (body === null || body === undefined) return request(path, body);
      try {
        const reply = await request(path, body);
        sent = true;
        return reply;
      } catch (error) {
        // With no refusal named, only a failure before the post left is not open.
        if (M.feedback.isUnclearWrite(error, { refusals: () => false })) sent = true;
        throw error;
      }
    };
    const base = state.snapshot;
    const draftSent = JSON.stringify(rule);
    // The rules may be saved though no reply says so: nothing is sent again;
    // the draft stays and saving waits until a read tells what landed.
    const unclear = (error) => {
      // The key names the site whose document alone can tell what landed.
      state.unclear = { ruleId: rule.id, changes, snapshot: base, removal: !replacement, draftSent, key: c.key };
      state.needsReload = true;
      // A session that ended meanwhile is a reload case of its own, with the
      // text that says the rule state could not be confirmed.
      const named = error ? saveError(error) : null;
      state.ruleMessage = named?.reload ? { field: null, message: named.text, tone: 'error' }
        : { field: null, message: M.feedback.UNCLEAR_WRITE_TEXT, tone: 'warning' };
      // As for any reload case: the site's status read before says nothing
      // about a state that could not be confirmed.
      if (named?.reload && siteMode()) clearRuntime();
    };
    state.saving = true;
    editor?.setState({ saving: true, message: T.saving, tone: 'info' });
    render(false);
    try {
      let confirmed;
      if (siteMode()) {
        confirmed = (await adapter.commit(writing, { snapshot: state.snapshot, changes, typeId: rule.typeId, bsnr: context().bsnr }));
        if (!same(c)) { if (sent) unclear(); return; }
        state.snapshot = confirmed;
        confirmed = confirmed.rules;
      } else {
        const result = await adapter.commit(writing, { loaded: state.saved, changes, capabilities: state.capabilities });
        if (!same(c)) { if (sent) unclear(); return; }
        state.capabilities = result.capabilities;
        confirmed = result.rules;
      }
      const focusId = replacement ? rule.id : null;
      replaceRules(confirmed);
      state.open = focusId;
      state.ruleMessage = null;
      state.saving = false;
      render();
      showMessage(replacement ? T.saved : T.removed, 'success');
      if (focusId) root.querySelector(`[data-rule-id="${CSS.escape(focusId)}"] .reminder-card-summary`)?.focus();
      if (siteMode()) loadRuntime({});
    } catch (error) {
      // A reply dropped for a new connection or context tells nothing either.
      // A post that never left is not saved, and says so while the draft
      // still belongs to the connection it was made for.
      if (!same(c) && (sent || c.key !== connectionKey())) { if (sent) unclear(); return; }
      if (sent && M.feedback.isUnclearWrite(error)) {
        unclear(error);
        state.saving = false;
        render();
        return;
      }
      if (error?.message === 'reminder_calendar_months_unavailable') {
        // Nothing was posted; the month rule stays in the draft for later.
        state.capabilities = error.capabilities;
        state.ruleMessage = { field: 'Abstand', message: T.monthsGone };
        editor?.setState({ saving: false, message: T.monthsGone, tone: 'error' });
        return;
      }
      const { text, reload } = saveError(error);
      state.needsReload = state.needsReload || reload;
      state.saving = false;
      if (siteMode()) clearRuntime();
      state.ruleMessage = { field: null, message: text, tone: 'error' };
      render();
    } finally {
      if (state.saving) { state.saving = false; render(); }
      runDeferred(c);
    }
  }

  function revealError(problem) {
    const rule = editedRule();
    if (!rule) return;
    state.scope = rule.typeId === FREE ? 'free' : 'types';
    if (rule.typeId !== FREE) state.selected = rule.typeId;
    state.category = isChange(rule) ? 'changes' : 'reminders';
    search.value = '';
    state.open = rule.id;
    state.ruleMessage = { field: problem.field, message: problem.message, tone: 'error' };
    render();
    if (problem.field === 'Vorlauf in Minuten') editor?.openLead();
    // For the distance the unit may be what is wrong: the first control the
    // form rejects gets the focus.
    const control = (problem.field === 'Abstand' ? editor?.firstInvalid() : null) ?? editor?.control(problem.field);
    control?.focus();
    control?.scrollIntoView?.({ block: problem.field === 'Abstand' ? 'start' : 'center' });
  }

  function discardEdit() {
    const discarded = state.editing;
    state.rules = state.saved.map((r) => ({ ...r }));
    const reload = state.needsReload || !state.connected;
    state.editing = null;
    state.fieldState = null;
    state.editKey = null;
    state.ruleMessage = null;
    state.needsReload = false;
    showMessage('', null);
    render();
    // Focus returns to the rule's card, or (a new rule is gone) to the add button.
    const summary = discarded ? detail.querySelector(`[data-rule-id="${CSS.escape(discarded)}"] .reminder-card-summary`) : null;
    (summary ?? detail.querySelector('.primary-button:not(:disabled)') ?? search).focus();
    if (reload) loadConnection({ discard: true });
  }

  async function reloadRules() {
    if (busy()) return;
    // After an unclear save the read may find it landed and show the saved
    // rules: edits typed since that save would go, so they are asked about.
    // Under another site or login the read cannot settle it and would drop
    // the draft like any other reload.
    const settling = settleable();
    const typedSince = settling && state.editing !== null && JSON.stringify(editedRule()) !== state.unclear.draftSent;
    if (typedSince || (!settling && unsaved())) {
      const before = { key: connectionKey(), editing: state.editing, rule: JSON.stringify(editedRule()) };
      const ok = await window.KELVODialog?.confirm({ title: 'Änderungen verwerfen?',
        message: 'Beim Neuladen gehen die ungespeicherten Änderungen an der Erinnerung verloren.', confirmLabel: 'Verwerfen und neu laden' });
      if (!ok || before.key !== connectionKey() || before.editing !== state.editing || before.rule !== JSON.stringify(editedRule())) return;
    }
    if (settling) { settleUnclear(); return; }
    loadConnection({ discard: true, announce: true });
  }
  const settleable = () => !!state.unclear && state.unclear.key === connectionKey();

  // After a save whose reply was lost, the rules read now tell whether it
  // landed: then the view shows the saved state, else the draft can be saved
  // again (unless the rules changed meanwhile, which needs a reload).
  async function settleUnclear() {
    const pending = state.unclear;
    if (!pending || busy() || !settleable()) return;
    const c = capture();
    state.loading = true;
    render(false);
    let outcome = null;
    try {
      if (siteMode()) {
        const loaded = await readSite();
        if (same(c)) {
          if (!loaded.snapshot) throw new Error('reminder_rules_saved_unverified');
          if (M.revision.verifyChanges(loaded.snapshot.rules, pending.changes)) { applySite(loaded); outcome = 'landed'; }
          else if (loaded.snapshot.version === pending.snapshot?.version) {
            // Back from another site the document was dropped; this one is
            // the same version, so the draft can be saved on it again.
            state.snapshot = loaded.snapshot;
            outcome = 'lost';
          } else outcome = 'moved';
        }
      } else {
        const fresh = adapter.checkedRules(await request(adapter.rulePath, null));
        if (same(c)) outcome = M.revision.verifyChanges(fresh, pending.changes) ? (replaceRules(fresh), 'landed') : 'lost';
      }
    } catch { /* still unclear */ }
    state.loading = false;
    // A read dropped for a new connection or context settles nothing: the
    // save stays unclear and the deferred reconnect reads again.
    if (!same(c)) { render(); runDeferred(c); return; }
    if (outcome && siteMode()) state.connected = !!state.snapshot && can('reminderRules');
    if (outcome === 'landed') {
      state.open = pending.removal ? null : pending.ruleId;
      state.ruleMessage = null;
      render();
      showMessage(pending.removal ? T.removed : T.saved, 'success');
      return;
    }
    if (outcome) {
      state.unclear = null;
      state.needsReload = outcome === 'moved';
      state.ruleMessage = { field: null, message: outcome === 'moved' ? T.conflict : T.notSaved, tone: 'error' };
    }
    render();
  }

  function startEdit(rule) {
    if (state.editing || !canEditRule(rule)) return;
    state.editing = rule.id;
    state.open = rule.id;
    state.editKey = connectionKey();
    state.fieldState = null;
    render();
  }

  function addRule(change) {
    const typeId = state.scope === 'free' ? FREE : state.selected;
    if (state.editing || !canEditType(typeId)) return;
    const rule = M.revision.newPracticeRule(typeId, { change, extended: state.capabilities.extended === true,
      changesWithoutPriorMessage: state.capabilities.changesWithoutPriorMessage === true });
    state.rules.push(rule);
    state.adding = false;
    state.category = change ? 'changes' : 'reminders';
    startEdit(rule);
    editor?.focusText();
  }

  // ------------------------------------------------------- automation status
  function clearRuntime() {
    runtime.reads += 1;
    runtime.value = null;
    runtime.stale = true;
    runtime.flight = null;
    importPanel.hidden = true;
    renderRuntime();
  }

  function loadRuntime({ legacy = false } = {}) {
    if (!M || !adapter) return null;
    const c = capture();
    const f = runtime.flight;
    if (f && f.generation === c.generation && f.read === runtime.reads && f.key === c.key && f.identity === c.identity
      && f.actor === c.actor && f.ctx === c.ctx) return f.promise;
    const read = ++runtime.reads;
    runtime.stale = true;
    if (legacy) importPanel.hidden = true;
    const promise = (async () => {
      try {
        const value = await request(adapter.statusPath, null);
        if (!same(c) || read !== runtime.reads) return;
        runtime.value = value;
        runtime.stale = false;
        runtime.lastRead = Date.now();
      } catch {
        if (!same(c) || read !== runtime.reads) return;
        // A failed read counts as a read: an old connector's 404 or a failing
        // status path is asked again on the normal cadence, not every tick.
        runtime.lastRead = Date.now();
        runtime.stale = true;
        if (siteMode()) runtime.value = null;
      } finally {
        if (runtime.flight && runtime.flight.read === read) runtime.flight = null;
        renderRuntime();
      }
      if (legacy && !siteMode()) {
        try {
          const status = await request('/v1/zanto/reminder-rules/status', null);
          if (!same(c)) return;
          if (status && Number.isSafeInteger(status.count) && status.count > 0) {
            importText.textContent = status.importAllowed === true
              ? 'Frühere globale Regeln können einmalig für diese Praxis übernommen werden. Alle bleiben zunächst deaktiviert.'
              : 'Frühere globale Regeln lassen sich bei mehreren Praxen nicht eindeutig zuordnen. Bitte Regeln je Praxis neu einrichten.';
            importButton.hidden = status.importAllowed !== true;
            importPanel.hidden = false;
          }
        } catch { /* no panel */ }
      }
    })();
    runtime.flight = { generation: c.generation, read, key: c.key, identity: c.identity, actor: c.actor, ctx: c.ctx, promise };
    return promise;
  }

  function refreshRuntime() {
    if (!M) return;
    if (state.deferred && !siteMode() && !busy() && settledContext()) { state.deferred = false; reconnect(); return; }
    const owner = capture();
    if (runtime.owner && (runtime.owner.key !== owner.key || runtime.owner.actor !== owner.actor
      || runtime.owner.identity !== owner.identity || runtime.owner.ctx !== owner.ctx)) {
      if (siteMode() && runtime.owner.ctx !== owner.ctx) {
        changeConnection(state.connection, { contextChanged: true });
        runtime.owner = capture();
        return;
      }
      if (runtime.owner.key !== owner.key) editor?.invalidateMailLayout();
      clearRuntime();
    }
    runtime.owner = owner;
    if (document.body.classList.contains('auth-checking')) { if (runtime.value) clearRuntime(); return; }
    if (document.visibilityState === 'visible' && root.classList.contains('active-view') && state.connected && !busy()
      && Date.now() - runtime.lastRead >= RUNTIME_READ_MS && !runtime.flight) loadRuntime({});
    else renderRuntime();
  }

  function freeCoverage() {
    if (siteMode()) return runtime.value && state.scope === 'free' ? adapter.status(statusArgs()).coverage : null;
    const reply = runtime.assignments;
    const a = actor();
    const id = bridge()?.identity;
    if (!reply || !a || reply.key !== connectionKey()) return null;
    return practiceFreeTextCoverage(reply.doc, { groupId: a.groupId, licenseId: state.connection?.licenseId || id?.licenseId });
  }

  const statusArgs = () => ({
    runtime: runtime.value, status: runtime.value, bsnr: context()?.bsnr, rules: state.saved, scope: state.scope === 'free' ? 'free' : 'types',
    selectedType: state.selected, loading: state.loading, stale: runtime.stale, now: Date.now(),
  });

  const COVERAGE_STATES = { ready: ['Bereit', 'ready'], paused: ['Ausgeschaltet', 'neutral'], starting: ['Status wird geprüft', 'neutral'],
    blocked: ['Blockiert', 'warning'], needs_confirmation: ['Zuordnung erneut bestätigen', 'warning'] };

  function renderRuntime() {
    if (!M || !adapter) return;
    let status;
    try { status = adapter.status(statusArgs()); } catch { status = { chips: [] }; }
    let list = status.chips || [];
    const selected = state.scope === 'types' && state.selected !== '*' ? state.selected : null;
    if (selected) {
      const rulesKnown = state.connected && !state.needsReload && can('reminderRules') && (!siteMode() || !!state.snapshot);
      list = selectedTypeChips(list, selected, {
        rulesKnown, unassigned: siteMode() && state.unassigned.has(selected), unconfirmed: !!status.typeUnconfirmed,
        rules: state.saved, changes: state.capabilities.changes === true,
      });
    }
    M.dispatch.renderDispatchReadiness(chips, list);
    const missing = state.scope === 'types' ? unassignedRuleTypes(state.selected).length : 0;
    show(unassignedChip, missing > 0);
    if (missing > 0) setText(unassignedChip, missing === 1 ? 'Praxiszuordnung für 1 Termintyp mit Regel fehlt' : `Praxiszuordnung für ${missing} Termintypen mit Regeln fehlt`);
    const review = runtime.value && Number.isSafeInteger(runtime.value.consentReviewRequired) ? runtime.value.consentReviewRequired : 0;
    // This runs every second: only what changed is written.
    show(consentLine, review > 0);
    if (review > 0) setText(consentLine, `${M.quantity.quantityLabel(review, 'Erinnerung benötigt', 'Erinnerungen benötigen')} eine Prüfung der Zustimmung.`);
    show(runtimeNotice, Boolean(status.notice));
    setText(runtimeNotice, status.notice || '');
    show(runtimeStatus, list.length > 0 || review > 0 || Boolean(status.notice));
    // Free-text coverage
    const cov = state.scope === 'free' ? freeCoverage() : null;
    const rows = [];
    const drawnAs = [];
    for (const [key, label] of [['typed', 'Freitext mit ursprünglichem Termintyp'], ['untyped', 'Freitext ohne Termintyp']]) {
      if (!cov || typeof cov[key] !== 'boolean') continue;
      let value;
      const s = siteMode() ? status.state : 'assigned';
      drawnAs.push(key, cov[key], cov[key] ? s : '');
      if (cov[key]) {
        const [text, tone] = COVERAGE_STATES[s] || ['Zugeordnet', 'neutral'];
        value = el('span', { class: 'ui-status', 'data-tone': tone, text });
      } else {
        value = el('span', {}, el('span', { class: 'ui-status', 'data-tone': 'warning', text: 'Praxiszuordnung fehlt' }),
          el('button', { type: 'button', class: 'link-button', text: 'Praxiszuordnung öffnen', 'aria-label': `${label}: Praxiszuordnung öffnen`,
            onclick: () => selectScope('assignments', key === 'typed') }));
      }
      rows.push(el('li', { 'data-coverage': key }, el('span', { text: label }), value));
    }
    const coverageKey = JSON.stringify(drawnAs);
    if (coverage.dataset.drawn !== coverageKey) {
      coverage.replaceChildren(...rows);
      coverage.dataset.drawn = coverageKey;
    }
    show(coverage, rows.length > 0);
    clearTimeout(runtime.timer);
    const delay = M.dispatch.dispatchExpiryDelay(list.map((c) => c.checkedAt).filter(Boolean), Date.now());
    if (Number.isFinite(delay) && delay > 0 && document.visibilityState === 'visible') runtime.timer = setTimeout(renderRuntime, delay);
  }

  // ------------------------------------------------------ import and planning
  // The import is one request at a time: while it runs the button is
  // disabled and a click (or a confirmation still open) sends nothing.
  let importing = false;
  importButton.addEventListener('click', async () => {
    if (importing) return;
    if (unsaved() || busy()) { showMessage(T.importBusy, 'warning'); return; }
    const c = capture();
    const ok = await window.KELVODialog?.confirm({ title: 'Frühere Regeln übernehmen?',
      message: 'Die bisherigen Regeln werden einmalig für diese Praxis kopiert und deaktiviert. Bestehende zugeordnete Regeln werden nicht überschrieben.',
      confirmLabel: 'Deaktiviert übernehmen' });
    if (!ok || importing || !same(c) || unsaved() || busy() || !can('reminderRules', true)) return;
    importing = true;
    importButton.disabled = true;
    try {
      await request('/v1/zanto/reminder-rules/import', { confirmed: true });
      if (!same(c)) return;
      importPanel.hidden = true;
      loadConnection({ discard: true, announce: true });
    } catch (error) {
      if (!same(c)) return;
      // Without a reply the rules may have been copied: the button waits for
      // the next read of the legacy state instead of offering the copy again.
      if (M.feedback.isUnclearWrite(error)) { importButton.hidden = true; showMessage(M.feedback.UNCLEAR_WRITE_TEXT, 'warning'); }
      else showMessage(T.importFailed, 'error');
    } finally {
      importing = false;
      importButton.disabled = false;
    }
  });

  function planningState() {
    if (!can('reminderPlanning')) return reason('reminderPlanning', 'Planung prüfen ist für diese Praxis noch nicht verfügbar.');
    if (state.saving) return T.saving;
    if (state.loading) return T.loading;
    if (unsaved()) return 'Zuerst Änderungen speichern oder verwerfen.';
    if (!state.connected) return 'Zuerst mit Zanto verbinden.';
    return null;
  }
  planningButton.addEventListener('click', async () => {
    if (planningState() !== null) return;
    const c = capture();
    const rulesBefore = JSON.stringify(state.rules);
    try {
      const reply = await request('/v1/reminders/preview', {});
      if (!same(c) || JSON.stringify(state.rules) !== rulesBefore) return;
      if (!reply || !Array.isArray(reply.jobs)) throw new Error('reminder_preview_invalid');
      const blocked = reply.jobs.filter((j) => j && j.status === 'blocked').length;
      planningResult = `Planung: ${reply.jobs.length} Regelzuordnungen, ${blocked} gesperrt. Grundlage sind die gespeicherten zeitgesteuerten Erinnerungen. Änderungen und Absagen werden separat berücksichtigt.`;
      showMessage(planningResult, 'info');
    } catch {
      if (same(c)) showMessage(T.planningFailed, 'error');
    }
  });
  function placeHint() {
    planningHint.hidden = false;
    planningHint.style.top = '';
    planningHint.style.left = '';
    const button = planningButton.getBoundingClientRect();
    const hint = planningHint.getBoundingClientRect();
    const below = window.innerHeight - button.bottom;
    const above = button.top;
    planningHint.classList.toggle('reminder-planning-hint-above', hint.height > below && above > below);
    const overflow = hint.right - (window.innerWidth - 8);
    if (overflow > 0) planningHint.style.left = `${-overflow}px`;
  }
  planningButton.addEventListener('pointerenter', placeHint);
  planningButton.addEventListener('focus', placeHint);
  planningButton.addEventListener('pointerleave', () => { planningHint.hidden = true; });
  planningButton.addEventListener('blur', () => { planningHint.hidden = true; });

  // ---------------------------------------------------------------- render
  function selectScope(scope, onlyUnassigned = false) {
    if (!SCOPES.some(([id]) => id === scope)) return;
    // A save's note names the rule just saved, not what another tab shows.
    if (scope !== state.scope && message.dataset.tone === 'success') showMessage('', null);
    state.scope = scope;
    render();
    if (scope === 'assignments') {
      if (assignments && state.connected) assignments.connect(assignmentKey());
      if (onlyUnassigned) assignments?.showUnassigned?.();
    }
  }
  tabs.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab && !tab.disabled) selectScope(tab.dataset.scope);
  });
  tabs.addEventListener('keydown', (event) => {
    const list = [...tabs.querySelectorAll('[role="tab"]')].filter((t) => !t.hidden && !t.disabled);
    const at = list.indexOf(document.activeElement);
    if (at < 0) return;
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    let next = null;
    if (step) next = list[(at + step + list.length) % list.length];
    else if (event.key === 'Home') next = list[0];
    else if (event.key === 'End') next = list[list.length - 1];
    if (!next) return;
    event.preventDefault();
    next.focus();
    selectScope(next.dataset.scope);
  });

  const collator = new Intl.Collator('de-DE');


  // The sorted catalogue with counts is built once per render; a keystroke
  // in the search only filters it and reuses the rows already built. The
  // whole filtered list is scrollable, but only the rows in view (plus a
  // margin) are in the DOM, each placed at its own offset in a list as tall
  // as all rows: 10,000 drawn rows cost seconds to lay out, a window of a few
  // dozen stays well under a frame.
  let sortedTypes = null;
  const rowCache = new Map();
  const ROW_MARGIN = 12;
  const ROW_GAP = 2;
  let rowStride = 36;
  let listEntries = [];
  let listDirtyType = null;
  let focusedType = null;
  const emptyRow = el('li', { class: 'reminder-type-empty type-empty' });
  // Holds the height of all rows, also where the list scrolls inside a
  // capped box; the rows are placed over it.
  const spacer = el('li', { class: 'reminder-type-spacer', role: 'none', 'aria-hidden': 'true' });
  function typeEntries() {
    if (sortedTypes) return sortedTypes;
    const counts = new Map();
    for (const r of state.rules) counts.set(r.typeId, (counts.get(r.typeId) || 0) + 1);
    for (const r of state.legacy) counts.set(r.typeId, (counts.get(r.typeId) || 0) + 1);
    sortedTypes = state.types.map((t) => ({ id: t.id, name: t.name, key: t.name.toLocaleLowerCase('de-DE'), count: counts.get(t.id) || 0 }));
    sortedTypes.sort((a, b) => (b.count > 0) - (a.count > 0) || collator.compare(a.name, b.name));
    return sortedTypes;
  }
  function typeRow(entry, index, selected, dirtyType) {
    let row = rowCache.get(entry.id);
    if (!row) {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'reminder-type';
      button.dataset.typeId = entry.id;
      const name = document.createElement('span');
      name.className = 'reminder-type-name';
      const count = document.createElement('span');
      count.className = 'reminder-type-count';
      button.append(name, count);
      li.append(button);
      row = { li, button, name, count, top: '', pos: '', size: '' };
      rowCache.set(entry.id, row);
    }
    const label = `${entry.name}, ${entry.count} ${entry.count === 1 ? 'Erinnerung' : 'Erinnerungen'}${entry.id === dirtyType ? ', ungespeicherte Änderungen' : ''}`;
    if (row.button.getAttribute('aria-label') !== label) row.button.setAttribute('aria-label', label);
    const pressed = String(entry.id === selected);
    if (row.button.getAttribute('aria-pressed') !== pressed) row.button.setAttribute('aria-pressed', pressed);
    setText(row.name, entry.name);
    setText(row.count, String(entry.count));
    // Position and set size tell assistive tech where the row sits in the
    // whole list, since most rows are not in the DOM.
    const top = `${index * rowStride}px`;
    if (row.top !== top) { row.top = top; row.li.style.top = top; }
    const pos = String(index + 1);
    if (row.pos !== pos) { row.pos = pos; row.li.setAttribute('aria-posinset', pos); }
    const size = String(listEntries.length);
    if (row.size !== size) { row.size = size; row.li.setAttribute('aria-setsize', size); }
    return row.li;
  }
  // The index range of the list that lies inside the window (and inside the
  // list's own box when it scrolls itself), widened by the margin.
  function visibleRange() {
    const box = typeList.getBoundingClientRect();
    const origin = box.top + typeList.clientTop - typeList.scrollTop;
    const top = Math.max(0, box.top);
    const bottom = Math.min(window.innerHeight, box.bottom);
    let from = Math.floor((top - origin) / rowStride);
    let to = Math.ceil((bottom - origin) / rowStride);
    if (!(to > from)) { from = 0; to = 0; }
    return [Math.max(0, from - ROW_MARGIN), Math.min(listEntries.length, to + ROW_MARGIN)];
  }
  // Draws the rows of the current window; the selected and the focused type
  // stay drawn wherever they are, so focus and selection survive scrolling.
  // Rows already in place are never moved: moving a node would drop its focus.
  function drawWindow(extra = -1) {
    const entries = listEntries;
    const [from, to] = visibleRange();
    const indexes = [];
    for (let i = from; i < to; i += 1) indexes.push(i);
    for (const id of [state.selected, focusedType, extra >= 0 ? entries[extra]?.id : null]) {
      if (id === null || id === undefined) continue;
      const i = id === entries[extra]?.id ? extra : entries.findIndex((e) => e.id === id);
      if (i >= 0 && (i < from || i >= to) && !indexes.includes(i)) indexes.push(i);
    }
    indexes.sort((a, b) => a - b);
    const rows = indexes.map((i) => typeRow(entries[i], i, state.selected, listDirtyType));
    const height = entries.length ? `${entries.length * rowStride - ROW_GAP}px` : '0px';
    if (spacer.style.height !== height) spacer.style.height = height;
    const nodes = [spacer, ...rows];
    if (!entries.length) nodes.push(emptyRow);
    const keep = new Set(nodes);
    for (const child of [...typeList.children]) if (!keep.has(child)) child.remove();
    let cursor = typeList.firstChild;
    for (const row of nodes) {
      if (row === cursor) cursor = cursor.nextSibling;
      else typeList.insertBefore(row, cursor);
    }
    return rows;
  }
  // Rows are one line high; the stride follows the real height (font size,
  // zoom) once a row is laid out (not while the view is hidden).
  function drawMeasured() {
    const rows = drawWindow();
    const height = rows[0] ? rows[0].offsetHeight : 0;
    if (height && height + ROW_GAP !== rowStride) {
      rowStride = height + ROW_GAP;
      drawWindow();
    }
  }
  function renderTypes() {
    const query = search.value.trim().toLocaleLowerCase('de-DE');
    listDirtyType = dirty() ? editedRule()?.typeId : null;
    const all = typeEntries();
    let entries = all.filter((t) => (!query || t.key.includes(query)) && (!onlyWithRules.checked || t.count > 0));
    if (state.connected) {
      const total = state.rules.filter((r) => r.typeId !== FREE).length + state.legacy.length;
      entries = [{ id: '*', name: 'Alle Termintypen', count: total }, ...entries];
    }
    listEntries = entries;
    setText(emptyRow, state.types.length ? 'Kein passender Termintyp.' : 'Mit dem Server verbinden, um Termintypen zu laden.');
    drawMeasured();
    showSelection.hidden = entries.some((e) => e.id === state.selected) || !state.connected;
    setText(announce, `Ausgewählt: ${typeName(state.selected)}`);
  }
  // Moves focus to the entry at `index` of the filtered list, drawing it and
  // scrolling it into view first.
  function focusEntry(index, block = 'nearest') {
    const entry = listEntries[Math.max(0, Math.min(listEntries.length - 1, index))];
    if (!entry) return;
    drawWindow(listEntries.indexOf(entry));
    const row = rowCache.get(entry.id);
    row.li.scrollIntoView({ block });
    row.button.focus({ preventScroll: true });
    drawWindow();
  }
  typeList.addEventListener('click', (event) => {
    const button = event.target.closest('.reminder-type');
    if (!button) return;
    // A save's note names the rule just saved, not the type chosen now.
    if (button.dataset.typeId !== state.selected && message.dataset.tone === 'success') showMessage('', null);
    state.selected = button.dataset.typeId;
    render();
  });
  typeList.addEventListener('keydown', (event) => {
    const button = event.target.closest('.reminder-type');
    if (!button || event.altKey || event.ctrlKey || event.metaKey) return;
    const index = listEntries.findIndex((e) => e.id === button.dataset.typeId);
    const page = Math.max(1, Math.floor((typeList.clientHeight || window.innerHeight) / rowStride) - 1);
    const target = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: listEntries.length - 1,
      PageDown: index + page, PageUp: index - page }[event.key];
    if (target === undefined || index < 0) return;
    event.preventDefault();
    focusEntry(target);
  });
  typeList.addEventListener('focusin', (e) => { focusedType = e.target.closest('.reminder-type')?.dataset.typeId ?? null; });
  typeList.addEventListener('focusout', (e) => { if (!typeList.contains(e.relatedTarget)) focusedType = null; });
  // Scrolling the list or the page, and the list getting a size (the view
  // shown, the window resized), draw the rows coming into view.
  // Scrolls elsewhere in the app (other views, the rule detail) are ignored.
  window.addEventListener('scroll', (e) => {
    const target = e.target === document ? document.documentElement : e.target;
    if (listEntries.length && target.contains?.(typeList)) drawWindow();
  }, true);
  new ResizeObserver(() => { if (listEntries.length) drawMeasured(); }).observe(typeList);
  search.addEventListener('input', () => renderTypes());
  onlyWithRules.addEventListener('change', () => renderTypes());
  showSelection.addEventListener('click', () => {
    search.value = ''; onlyWithRules.checked = false; renderTypes();
    const index = listEntries.findIndex((e) => e.id === state.selected);
    if (index >= 0) rowCache.get(state.selected).li.scrollIntoView({ block: 'center' });
  });

  // Type tooltip for names cut off by the width.
  const tooltip = el('div', { class: 'reminder-type-tooltip', role: 'tooltip', hidden: true });
  document.body.append(tooltip);
  let tooltipTimer = 0;
  function showTooltip(button) {
    const name = button.querySelector('.reminder-type-name');
    if (!name || name.scrollWidth <= name.clientWidth) return;
    clearTimeout(tooltipTimer);
    tooltip.textContent = name.textContent;
    tooltip.hidden = false;
    const r = button.getBoundingClientRect();
    const t = tooltip.getBoundingClientRect();
    let top = r.bottom + 4;
    if (top + t.height > window.innerHeight - 8) top = r.top - t.height - 4;
    const left = Math.max(8, Math.min(r.left, window.innerWidth - t.width - 8));
    tooltip.style.top = `${Math.max(8, top)}px`;
    tooltip.style.left = `${left}px`;
  }
  const hideTooltip = (delay = 0) => { clearTimeout(tooltipTimer); tooltipTimer = setTimeout(() => { tooltip.hidden = true; }, delay); };
  typeList.addEventListener('pointerover', (e) => { const b = e.target.closest('.reminder-type'); if (b) showTooltip(b); });
  typeList.addEventListener('pointerout', () => hideTooltip(120));
  typeList.addEventListener('focusin', (e) => { const b = e.target.closest('.reminder-type'); if (b) showTooltip(b); });
  typeList.addEventListener('focusout', () => hideTooltip(120));
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') hideTooltip(); });
  window.addEventListener('scroll', () => hideTooltip(), true);
  window.addEventListener('resize', () => hideTooltip());

  function timing(rule, editing) {
    if (rule.trigger === 'on_move') return editing ? 'Bei Verschiebung' : 'Termin verschoben';
    if (rule.trigger === 'on_delete') return editing ? 'Bei Absage' : 'Termin gelöscht';
    const tail = rule.trigger === 'after_creation' ? ' nach Anlage' : ' vor Terminbeginn';
    if (rule.months !== undefined && rule.months !== null) {
      return Number.isSafeInteger(rule.months) ? `${rule.months} ${rule.months === 1 ? 'Monat' : 'Monate'}${tail}` : `Abstand prüfen${tail}`;
    }
    const m = rule.minutes;
    if (!Number.isSafeInteger(m) || m < 0) return `Abstand prüfen${tail}`;
    if (m === 0) return `Sofort${tail}`;
    for (const [f, one, many] of [[10080, 'Woche', 'Wochen'], [1440, 'Tag', 'Tage'], [60, 'Stunde', 'Stunden'], [1, 'Minute', 'Minuten']]) {
      if (m % f === 0) return `${m / f} ${m / f === 1 ? one : many}${tail}`;
    }
    return `Abstand prüfen${tail}`;
  }

  function card(rule) {
    const editing = rule.id === state.editing;
    const open = editing || rule.id === state.open;
    const before = savedRule(rule.id);
    const parts = [];
    if (state.selected === '*' && state.scope === 'types') parts.push(typeName(rule.typeId));
    parts.push((rule.channel ?? 'sms') === 'email' ? 'E-Mail' : 'SMS', timing(rule, editing));
    const check = M.revision.ruleError(rule, { capabilities: state.capabilities });
    const change = !before ? 'Neu' : M.revision.ruleFingerprint(before) !== M.revision.ruleFingerprint(rule) ? 'Geändert' : null;
    const summary = el('button', { type: 'button', class: 'reminder-card-summary', 'aria-expanded': String(open),
      disabled: !!state.editing && !editing },
    el('span', { class: 'reminder-card-title', text: parts.join(' · ') }),
    el('span', { class: 'ui-status', 'data-tone': rule.enabled ? 'info' : 'neutral', text: rule.enabled ? 'Aktiviert' : 'Pausiert' }),
    change ? el('span', { class: 'ui-status', 'data-tone': check ? 'warning' : 'info', text: check ? `${change} · Prüfen` : change }) : null);
    summary.addEventListener('click', () => { if (state.editing) return; state.open = open ? null : rule.id; render(); });
    const node = el('article', { class: 'reminder-card', 'data-rule-id': rule.id }, summary);
    if (!open) return node;
    if (editing) {
      const live = el('p', { id: `rule-validation-${rule.id}`, class: 'reminder-rule-validation', role: 'status' });
      node.append(mountEditor(rule), live);
      const problem = state.ruleMessage?.field ? state.ruleMessage : check;
      live.textContent = problem ? problem.message : '';
      if (problem?.field) editor.control(problem.field)?.setAttribute('aria-invalid', 'true');
      return node;
    }
    const dl = el('dl', { class: 'reminder-card-body' });
    const row = (k, v) => dl.append(el('dt', { text: k }), el('dd', { text: v }));
    if (rule.typeId !== FREE) row('Buchungsart', { all: 'Alle Buchungsarten', practice: 'Nur in der Praxis gebucht', online: 'Nur online gebucht' }[rule.bookingSource ?? 'all'] ?? '');
    if (isChange(rule)) row('Gilt für', rule.notifyWithoutPriorMessage ? 'Alle Termine, auch ohne vorherige Velquaris-Nachricht' : 'Nur Termine, zu denen Velquaris schon eine Nachricht gesendet hat');
    if (rule.channel === 'email') row('E-Mail-Betreff', M.placeholders.toDisplay(rule.subject ?? '', 'messages').text);
    row('Nachrichtentext', M.placeholders.toDisplay(rule.text ?? '', 'messages').text);
    node.append(dl);
    if (canEditRule(rule)) {
      node.append(el('button', { type: 'button', class: 'ghost-button', text: 'Bearbeiten', 'aria-label': `Bearbeiten: ${parts.join(' · ')}`,
        onclick: () => startEdit(rule) }));
    }
    return node;
  }

  let lastEdit = null;
  const editShown = window.KELVOUI.perFrame(() => {
    if (!lastEdit) return;
    const { rule, stored, fields } = lastEdit;
    const live = root.querySelector(`#rule-validation-${CSS.escape(rule.id)}`);
    const problem = M.revision.ruleError(stored, { capabilities: state.capabilities, leadInput: fields.patientLead });
    if (live) live.textContent = problem ? problem.message : '';
    renderChrome();
  });

  function mountEditor(rule) {
    const caps = state.capabilities;
    editor = M.editor.createPracticeRuleEditor({ ...rule, channel: rule.channel ?? 'sms', bookingSource: rule.bookingSource ?? 'all' }, {
      el, existing: !!savedRule(rule.id), typeName: rule.typeId === '*' ? 'Kontrolle' : typeName(rule.typeId),
      patientHintAvailable: caps.patientHint !== false, calendarMonthsAvailable: caps.months === true,
      freeTextEmailAvailable: caps.freeTextEmail === true, extendedPlaceholders: caps.extended === true,
      priorMessageOptional: caps.changesWithoutPriorMessage === true, fieldState: state.fieldState,
      loadMailLayout: () => loadMailLayout(),
      onChange: (draft, fields) => {
        const at = state.rules.findIndex((r) => r.id === rule.id);
        const stored = { ...draft };
        if (Number.isNaN(stored.minutes)) stored.minutes = null;
        if (Number.isNaN(stored.months)) stored.months = null;
        if (at >= 0) state.rules[at] = stored;
        state.fieldState = fields;
        state.ruleMessage = state.needsReload ? state.ruleMessage : null;
        // Saving is offered only once there is something to save.
        editor?.setCanSave(canEditRule(rule) && dirty());
        // The rule's check line and the view around it (its status, the
        // type list) follow the edit once a frame: a key waits for neither.
        lastEdit = { rule, stored, fields };
        editShown.schedule();
      },
      onSave: (value) => saveChanges(value),
      onDiscard: () => discardEdit(),
    });
    editor.setCanSave(canEditRule(rule) && dirty());
    const msg = state.saving ? { message: T.saving, tone: 'info' } : state.ruleMessage ? { message: state.ruleMessage.message, tone: state.ruleMessage.tone || 'error' } : {};
    editor.setState({ saving: state.saving, needsReload: state.needsReload, ...msg });
    return editor.form;
  }

  async function loadMailLayout() {
    const c = capture();
    const check = () => {
      if (!same(c) || !state.connected || !root.classList.contains('active-view')) throw new Error('reminder_mail_preview_context_changed');
    };
    check();
    const ctx = context();
    let design;
    if (siteMode()) {
      const settings = await request('/v1/zanto/email-settings', null);
      check();
      if (!settings || settings.bsnr !== ctx.bsnr || settings.site?.id !== ctx.site?.id) throw new Error('email_site_scope_invalid');
      const layout = settings.layout?.siteId === ctx.site.id ? settings.layout : { ...M.email.defaultMailLayout, siteId: ctx.site.id };
      const site = { ...settings.site };
      design = M.mail.reminderMailPreviewDesign({
        settings: { ...settings, layout }, groupId: actor().groupId, activeSiteId: ctx.site.id, siteScoped: true,
        profile: { groups: [{ id: actor().groupId, name: settings.site.practiceName, site_ids: [ctx.site.id] }], sites: [site] },
      });
    } else {
      const [settings, profile] = await Promise.all([request('/v1/zanto/email-settings', null), request('/v1/zanto/practice', null)]);
      check();
      design = M.mail.reminderMailPreviewDesign({ settings, profile, groupId: actor()?.groupId, activeSiteId: ctx?.site?.id ?? null });
    }
    check();
    return design;
  }

  // Site types without assignment and without a rule, for the "*" overview.
  function openTypes() {
    if (!state.unassigned.size) return '';
    const known = !!state.snapshot;
    const withRules = new Set(state.rules.map((r) => r.typeId));
    const open = [...state.unassigned].filter((typeId) => !known || !withRules.has(typeId)).length;
    if (!open) return '';
    return ` ${open}${open === 1 ? ' offener Termintyp' : ' offene Termintypen'}${known ? ' ohne gespeicherte Regel.' : '.'}`;
  }
  // Types that carry rules but belong to no site, as the site status lists
  // them (not for a site whose rule document was never saved), within the selection.
  function unassignedRuleTypes(selected) {
    const status = runtime.value;
    const bsnr = context()?.bsnr;
    if (!siteMode() || !M.site.statusForSite(status, bsnr) || !Array.isArray(status.unassignedRuleTypeIds)) return [];
    if (state.snapshot && state.snapshot.version === 0) return [];
    const ids = [...new Set(status.unassignedRuleTypeIds.filter((v) => typeof v === 'string' && v !== ''))];
    return selected === '*' ? ids : ids.filter((v) => v === selected);
  }

  function renderDetail() {
    const scope = state.scope;
    const free = scope === 'free';
    const id = free ? FREE : state.selected;
    const title = free ? 'Freitexttermine' : id === '*' ? 'Alle Termintypen' : state.types.some((t) => t.id === id) ? typeName(id) : 'Termintyp auswählen';
    const meta = free ? 'Allgemeine SMS- und E-Mail-Vorlagen für Termine ohne Patientenzuordnung. Jede Regel hat einen eigenen Versandweg und Zeitpunkt und lässt sich einzeln aktivieren.'
      : id === '*' ? 'Übersicht der Regeln für alle Termintypen.' : 'Regeln für den ausgewählten Termintyp.';
    const nodes = [el('h2', { text: title }), el('p', { class: 'reminder-detail-meta detail-meta', text: id === '*' && !free ? meta + openTypes() : meta }),
      unassignedChip, runtimeStatus, coverage];
    const rules = state.rules.filter((r) => (free ? r.typeId === FREE : id === '*' ? r.typeId !== FREE : r.typeId === id));
    const editable = canEditType(id);
    // A site document that failed its check says nothing about which rules
    // exist: the view says it cannot show them instead of "none stored".
    const site = siteMode() && state.connected;
    const unreadable = site && !state.snapshot;
    if (unreadable) nodes.push(el('p', { class: 'reminder-empty reminder-site-hidden', text: T.siteHidden }));
    if (site && state.snapshot && (!state.snapshot.canEdit || !can('reminderRules', true))) {
      nodes.push(el('p', { class: 'reminder-site-readonly ui-notice', 'data-tone': 'info', text: reason('reminderRules', T.siteReadOnly) }));
    }
    // Empty texts that invite adding a rule only where one could be added.
    const emptyText = (text) => (unreadable ? null : site && !editable ? null : text);
    if (free) {
      nodes.push(el('div', { class: 'free-text-help' }, el('strong', { text: 'Empfänger ins Feld Bemerkung' }),
        el('p', { text: 'Für SMS genau eine gültige Handynummer, für E-Mail genau eine eindeutige E-Mail-Adresse eintragen. Namen sind nicht nötig. Beide Versandwege haben eigene allgemeine Vorlagen. Mehrdeutige Empfänger werden nicht benachrichtigt.' })),
      el('p', { class: 'reminder-hint', text: 'Zum Beispiel: direkt nach Anlage bestätigen und 24 Stunden vor Terminbeginn erinnern. Änderungen werden erst beim Speichern übernommen.' }));
      if (!state.capabilities.freeText && state.connected) {
        nodes.push(el('p', { class: 'reminder-empty rules-empty', text: siteMode() && state.calendar?.state === 'no_assignments'
          ? 'Ordnen Sie dieser Betriebsstätte unter „Praxiszuordnung“ einen Termintyp zu oder legen Sie einen Standard für typenlose Freitexttermine fest.'
          : 'Freitextregeln sind hier nicht verfügbar. Prüfen Sie die Version des Velquaris Servers und die Praxiszuordnung.' }));
      }
      nodes.push(el('button', { type: 'button', class: 'primary-button', text: 'Erinnerung hinzufügen', disabled: !!state.editing || !editable,
        title: addTitle(editable), onclick: () => addRule(false) }));
      if (rules.length) nodes.push(el('div', { class: 'reminder-cards' }, rules.map(card)));
      if (!rules.length && !unreadable) {
        nodes.push(el('p', { class: 'reminder-empty rules-empty', text: emptyText('Noch keine Erinnerung. Fügen Sie Ihre erste allgemeine Vorlage hinzu und wählen Sie den Zeitpunkt.') ?? T.siteNothing }));
      }
    } else {
      const typeLine = id !== '*' && state.connected && can('reminderRules') && !unreadable && !rules.length;
      if (typeLine) {
        const globals = state.rules.some((r) => r.typeId === '*');
        nodes.push(el('p', { class: 'reminder-empty rules-empty', text: `Für diesen Termintyp ist keine ${globals ? 'eigene ' : ''}Benachrichtigung gespeichert.${globals ? ' Globale Regeln finden Sie unter „Alle Termintypen“.' : ''}${state.unassigned.has(id) ? ' Noch keiner Betriebsstätte zugeordnet.' : ''}` }));
      }
      const add = el('button', { type: 'button', class: 'primary-button', text: 'Benachrichtigung hinzufügen', disabled: !!state.editing || !editable,
        title: addTitle(editable), onclick: () => { state.adding = true; renderDetail(); } });
      nodes.push(add);
      if (state.adding) {
        // The button starts an edit, so it needs what editing a change rule needs.
        const changes = changesAllowed();
        const group = el('div', { class: 'reminder-add', role: 'group', 'aria-label': 'Art der Benachrichtigung' },
          el('span', { text: 'Neue Benachrichtigung:' }),
          el('button', { type: 'button', class: 'ghost-button', text: 'Erinnerung vor oder nach dem Termin', onclick: () => addRule(false) }),
          el('button', { type: 'button', class: 'ghost-button', text: 'Bei Verschiebung oder Absage', disabled: !changes,
            title: changes ? null : reason('reminderChanges', 'Änderungen und Absagen sind hier nicht freigegeben.'), onclick: () => addRule(true) }),
          el('button', { type: 'button', class: 'ghost-button', text: 'Abbrechen', onclick: () => { state.adding = false; renderDetail(); } }));
        group.addEventListener('keydown', (e) => { if (e.key === 'Escape') { state.adding = false; renderDetail(); add.focus(); } });
        nodes.push(group);
      }
      const legacy = state.legacy.filter((r) => id === '*' || r.typeId === id);
      for (const [key, heading, intro, empty] of [
        ['reminders', 'Erinnerungen', 'Vor Terminbeginn oder nach Anlage, mit frei wählbarem Abstand.',
          id === '*' ? 'Keine Erinnerungen gespeichert.' : 'Noch keine Erinnerung für diesen Termintyp.'],
        ['changes', 'Verschiebungen & Absagen', state.capabilities.changes === true && can('reminderChanges')
          ? 'Bei Verschiebung oder Löschung eines Termins, mit eigener Vorlage. Neue Ereignisse werden beim nächsten Hintergrundlauf eingeplant, frühestens ab Aktivierung der Regel.'
          : reason('reminderChanges', 'Änderungen und Absagen sind hier nicht freigegeben.'),
        id === '*' ? 'Keine Benachrichtigungen bei Verschiebung oder Absage gespeichert.' : 'Noch keine Benachrichtigung bei Verschiebung oder Absage.'],
      ]) {
        const list = rules.filter((r) => (key === 'changes') === isChange(r));
        const old = legacy.filter((r) => (key === 'changes') === isChange(r)).map((r) => el('article', { class: 'reminder-card reminder-legacy' },
          el('p', { text: `${legacyTypeName(r)} · ${(r.channel ?? 'sms') === 'email' ? 'E-Mail' : 'SMS'} · ${timing(r, false)}` }),
          el('p', { text: 'Für diese Bestandsregel sind Kanal, Zeitpunkt und Regelstatus für die Betriebsstätte freigegeben.' })));
        const none = !list.length && !old.length ? emptyText(empty) : null;
        nodes.push(el('section', { class: 'reminder-section', 'data-category': key }, el('h3', { text: heading }),
          el('p', { class: 'reminder-section-intro', text: intro }),
          old.length || list.length ? el('div', { class: 'reminder-cards' }, old, list.map(card)) : null,
          none ? el('p', { class: 'reminder-empty rules-empty', text: none }) : null));
      }
      if (site && !unreadable && !editable && !typeLine && !rules.length && !legacy.length) {
        nodes.push(el('p', { class: 'reminder-empty rules-empty', text: T.siteNothing }));
      }
    }
    if (!state.connected && !state.loading) nodes.push(el('p', { class: 'reminder-empty rules-empty', text: 'Wählen Sie links einen Termintyp aus.' }));
    editor = state.editing ? editor : null;
    detail.replaceChildren(...nodes);
    renderRuntime();
  }

  // The parts outside the workspace: tabs, type status, planning, reload.
  function renderChrome() {
    const scope = state.scope;
    for (const tab of tabs.querySelectorAll('[role="tab"]')) {
      const on = tab.dataset.scope === scope;
      tab.setAttribute('aria-selected', String(on));
      tab.tabIndex = on ? 0 : -1;
    }
    // An unavailable forecast keeps its tab: the tab shows why instead.
    const unavailable = forecastUnavailable();
    forecastNotice.hidden = unavailable === null;
    setText(forecastNotice, unavailable ?? '');
    if (forecast) forecast.element.hidden = unavailable !== null;
    const inWork = scope === 'types' || scope === 'free';
    workspace.hidden = !inWork;
    assignmentHost.hidden = scope !== 'assignments';
    forecastHost.hidden = scope !== 'forecast';
    planning.hidden = !inWork || siteMode();
    message.hidden = !inWork;
    const busyNow = busy();
    for (const node of [workspace, tabs]) {
      node.inert = busyNow;
      if (busyNow) node.setAttribute('aria-busy', 'true'); else node.removeAttribute('aria-busy');
    }
    let status;
    if (state.saving) status = 'Wird gespeichert …';
    else if (dirty()) status = `Ungespeicherte Änderungen · ${typeName(editedRule().typeId)}`;
    else if (state.loading) status = 'Termintypen werden geladen …';
    else if (!state.connected) status = 'Nicht geladen';
    else if (scope === 'free') {
      const n = state.rules.filter((r) => r.typeId === FREE).length;
      status = `${n}${n === 1 ? ' Erinnerung' : ' Erinnerungen'} für Freitexttermine`;
    } else {
      const withRules = typeEntries().filter((t) => t.count > 0).length;
      status = `${state.types.length} Termintypen · ${withRules} mit Erinnerung`;
    }
    setText(typeStatus, status);
    const refusal = planningState();
    planningButton.setAttribute('aria-disabled', String(refusal !== null));
    const hint = refusal ?? 'Die Planung verwendet die gespeicherten Regeln.';
    setText(planningHint, hint);
    planningButton.title = hint;
    reloadButton.disabled = busyNow;
    const forecastOn = state.connected && unavailable === null
      && (!siteMode() || (scope === 'forecast' && root.classList.contains('active-view')));
    if (forecast && forecastOn !== forecastConnected) { forecastConnected = forecastOn; forecast.setConnected?.(forecastOn); }
    renderTypes();
  }

  function forecastUnavailable() {
    if (!forecast) return 'Kostenprognose ist hier nicht verfügbar.';
    if (!can('reminderForecast')) return reason('reminderForecast', 'Kostenprognose nicht verfügbar.');
    const calendar = state.calendar;
    if (siteMode() && !(calendar?.state === 'available' && calendar.forecastVerified && calendar.types?.length > 0)) {
      return adapter.forecastNotice(calendar);
    }
    return null;
  }

  function render(full = true) {
    if (!M) return;
    sortedTypes = null;
    if (rowCache.size > state.types.length + 1) rowCache.clear();
    renderChrome();
    if (full) renderDetail();
    queueLayout();
  }

  // --------------------------------------------------------- connections
  function changeConnection(connection, { contextChanged = false } = {}) {
    const ctx = context();
    if (!contextChanged && siteMode() && connection && state.connection === connection && runtime.owner?.ctx === ctx) return;
    state.generation += 1;
    state.connection = connection || null;
    // A new context object that still names the same practice, site and
    // session (a capability report, a name) leaves an open site edit on the
    // document it was started from; only a real change drops that document.
    const keepSite = siteMode() && !!connection && unsaved() && state.editKey === connectionKey();
    if (!keepSite) state.capabilities = { ...state.capabilities, months: false };
    editor?.invalidateMailLayout();
    state.connected = false;
    clearRuntime();
    importPanel.hidden = true;
    if (siteMode() && !keepSite) {
      state.snapshot = null; state.legacy = []; state.calendar = null; state.unassigned = new Set(); assignments?.disconnect();
    }
    if (connection) {
      if (!siteMode()) assignments?.connect(assignmentKey());
      if (busy()) state.deferred = true; else reconnect();
    } else {
      assignments?.disconnect();
      if (!unsaved()) { state.types = []; state.rules = []; state.saved = []; state.editing = null; }
      showMessage(T.noConnection, 'warning');
      render();
    }
  }

  async function reconnect() {
    // A draft of another connection, login or site is told about at once,
    // also while the view is hidden, so the user finds the reason on return.
    if (unsaved() && state.editKey !== connectionKey()) { state.connected = false; showMessage(T.otherLogin, 'warning'); render(); return; }
    if (siteMode() && (!root.classList.contains('active-view') || !can('reminders'))) { render(); return; }
    if (!unsaved()) { await loadConnection({}); return; }
    if (siteMode()) {
      // A save caught by the change, or sent before a visit to another site,
      // may have landed: the read of its site's document settles it.
      state.connected = !!state.snapshot && can('reminderRules');
      if (settleable() && can('reminderRules')) { showMessage('', null); settleUnclear(); return; }
      // Without its document (dropped on a visit to another site) the draft
      // can only be discarded; that is a read-only site only where the user
      // may not write. Discarding reads the site again, nothing else does.
      if (!state.connected) showMessage(can('reminderRules', true) ? T.unverified : reason('reminderRules', T.siteReadOnly), 'warning');
      render();
      return;
    }
    const c = capture();
    try {
      const caps = adapter.capabilities(await request(adapter.summaryPath, null));
      if (!same(c)) return;
      if (state.rules.some((r) => r.typeId === FREE) && !caps.freeText) throw new Error('connector_update_required');
      state.capabilities = caps;
      state.connected = true;
      showMessage(T.restored, 'info');
      loadRuntime({});
      if (state.unclear) settleUnclear();
    } catch {
      if (same(c)) showMessage(T.notYet, 'warning');
    }
    render();
  }

  // --------------------------------------------------------------- layout
  let layoutQueued = false;
  function queueLayout() {
    if (layoutQueued) return;
    layoutQueued = true;
    requestAnimationFrame(() => { layoutQueued = false; checkLayout(); });
  }
  function checkLayout() {
    const active = document.body.classList.contains('dashboard-mode') && root.classList.contains('active-view');
    let contained = false;
    if (active && window.innerWidth >= 1000) {
      const style = getComputedStyle(root);
      const font = parseFloat(style.fontSize) || 16;
      const area = root.closest('.main-content');
      const bottomPad = area ? parseFloat(getComputedStyle(area).paddingBottom) || 0 : 0;
      const top = root.getBoundingClientRect().top;
      let used = 0;
      const content = workspace.parentElement;
      for (const child of root.children) {
        if (child === content || child.contains(workspace)) continue;
        if (!child.hidden) used += outer(child);
      }
      if (content && content !== root) {
        for (const child of content.children) if (child !== workspace && !child.contains(workspace) && !child.hidden) used += outer(child);
        const cs = getComputedStyle(content);
        used += (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0) + (parseFloat(cs.rowGap) || 0) * gaps(content);
      }
      const rowGap = parseFloat(style.rowGap) || 0;
      // Shown, the workspace's own top says exactly what lies above it.
      const left = getComputedStyle(workspace).display !== 'none'
        ? window.innerHeight - bottomPad - workspace.getBoundingClientRect().top
        : window.innerHeight - top - bottomPad - used - rowGap * gaps(root);
      contained = left >= Math.max(224, 14 * font);
      if (contained) root.style.setProperty('--rules-contained-height', `${Math.floor(left)}px`);
    }
    if (!contained) root.style.removeProperty('--rules-contained-height');
    root.classList.toggle('rules-contained', contained);
  }
  // Gaps lie only between children that take part in the layout: the hidden
  // panels of the other tabs would otherwise shorten the contained height.
  function gaps(node) {
    const shown = [...node.children].filter((child) => getComputedStyle(child).display !== 'none').length;
    return Math.max(0, shown - 1);
  }
  function outer(node) {
    const cs = getComputedStyle(node);
    if (cs.display === 'none') return 0;
    return node.getBoundingClientRect().height + (parseFloat(cs.marginTop) || 0) + (parseFloat(cs.marginBottom) || 0);
  }
  window.addEventListener('resize', queueLayout);
  if (typeof ResizeObserver === 'function') {
    const watcher = new ResizeObserver(queueLayout);
    for (const node of [header, tabs, planning, message, details, importPanel]) watcher.observe(node);
  }
  new MutationObserver(() => {
    queueLayout();
    syncTicker();
    if (root.classList.contains('active-view')) onVisible(); else editor?.invalidateMailLayout();
  }).observe(root, { attributes: true, attributeFilter: ['class'] });

  // The one-second tick (status cadence, sign-in changes) runs only while the
  // view is shown in a visible page: a hidden view costs no timer at all.
  let ticker = 0;
  let pageGone = false;
  function syncTicker() {
    const wanted = !!M && !pageGone && root.classList.contains('active-view') && document.visibilityState === 'visible';
    if (wanted && !ticker) ticker = setInterval(refreshRuntime, REFRESH_MS);
    else if (!wanted && ticker) { clearInterval(ticker); ticker = 0; }
  }
  let wasActive = false;
  function onVisible() {
    if (wasActive) return;
    wasActive = true;
    if (siteMode() && state.connection && !busy() && !unsaved()) loadConnection({});
    else refreshRuntime();
    editor?.reloadMailLayout();
  }
  new MutationObserver(() => { if (!root.classList.contains('active-view')) wasActive = false; })
    .observe(root, { attributes: true, attributeFilter: ['class'] });

  // ---------------------------------------------------------------- start
  window.KELVODrafts?.register('reminders', () => unsaved() || busy()
    || (siteMode() && !!assignments && (assignments.isDirty() || assignments.isBusy())));
  const page = { root, header, tabs };
  window.KELVOReminderPage = page;

  reloadButton.addEventListener('click', () => reloadRules());

  const load = (p) => import(p);
  Promise.all([load('./reminder-practice-editor.mjs'), load('./practice-reminders-ui.mjs'), load('./reminder-rule-revision.mjs'),
    load('./request-feedback.mjs'), load('./practice-context.mjs'), load('./dispatch-readiness.mjs'), load('./quantity-label.mjs'),
    load('./reminder-mail-preview.mjs'), load('./email-core.mjs'), load('./message-placeholders.mjs')])
    .then(async ([editorModule, site, revision, feedback, ctxModule, dispatch, quantity, mail, email, placeholders]) => {
      M = { editor: editorModule, site, revision, feedback, context: ctxModule, dispatch, quantity, mail, email, placeholders };
      if (bridge()?.ready) await Promise.resolve(bridge().ready).catch(() => null);
      adapter = context()?.siteRequired ? site.siteReminderData : editorModule.practiceReminderData;
      mountPanels();
      const statusEntries = [typeStatus, message];
      if (assignments) statusEntries.push({ element: assignments.pageStatus, panel: assignmentHost });
      if (forecast) statusEntries.push({ element: forecast.pageStatus, panel: forecastHost });
      const mounted = window.KELVOPageHeader?.mount(root, {
        tabs,
        actions: [planning, forecast ? { element: forecast.action, panel: forecastHost } : null, reloadButton,
          assignments ? { element: assignments.actions, panel: assignmentHost } : null].filter(Boolean),
        status: statusEntries,
        notices: [details],
        content: [devPanel, importPanel, workspace, assignmentHost, forecastHost],
      });
      if (mounted) Object.assign(page, mounted);
      if (typeof ResizeObserver === 'function' && mounted) {
        const sizes = new ResizeObserver(queueLayout);
        if (mounted.actions) sizes.observe(mounted.actions);
        if (mounted.notices) sizes.observe(mounted.notices);
      }
      devPanel.hidden = native();
      if (native()) {
        bridge().onConnection?.((connection) => changeConnection(connection));
        const status = await Promise.resolve(bridge().ready).catch(() => null);
        changeConnection(status || null);
      } else {
        render();
        showMessage('', null);
      }
      syncTicker();
      document.addEventListener('visibilitychange', () => { syncTicker(); refreshRuntime(); });
      new MutationObserver(refreshRuntime).observe(document.body, { attributes: true, attributeFilter: ['class'] });
      window.addEventListener('pagehide', () => { pageGone = true; syncTicker(); clearTimeout(runtime.timer); });
    });

  function mountPanels() {
    const quantityLabel = M.quantity.quantityLabel;
    if (window.KELVOAppointmentAssignments) {
      const assignmentRequest = async (path, body) => {
        if (!can('reminderAssignments', body !== null && body !== undefined)) throw new Error('appointment_assignment_unavailable');
        const key = connectionKey();
        const reply = await request(path, body === undefined ? null : body);
        if (path === '/v1/zanto/appointment-assignments') { runtime.assignments = { key, doc: reply }; renderRuntime(); }
        return reply;
      };
      const siteScope = () => {
        const ctx = context();
        const a = actor();
        const id = bridge()?.identity;
        if (!ctx || !ctx.site || !ctx.bsnr || !a || !id || !can('reminderAssignments')) return null;
        return { licenseId: id.licenseId, epoch: id.epoch, userId: a.userId, groupId: a.groupId, siteId: ctx.site.id, bsnr: ctx.bsnr, canEdit: ctx.site.canEdit };
      };
      assignmentKey = () => (siteMode() ? (siteScope() ? JSON.stringify(siteScope()) : null) : connectionKey());
      assignments = window.KELVOAppointmentAssignments.create({
        request: assignmentRequest,
        identity: assignmentKey,
        ...(siteMode() ? { scope: siteScope, onSaved: () => loadConnection({ discard: false }) } : {}),
        onDirtyChange: () => renderChrome(),
      });
      assignmentHost.replaceChildren(assignments.element);
    } else {
      assignmentHost.replaceChildren(el('p', { class: 'reminder-empty', text: 'Praxiszuordnung benötigt den aktuellen Client.' }));
    }
    if (window.KELVOForecast) {
      forecast = window.KELVOForecast.create({
        quantityLabel,
        request: async (path, body) => {
          if (!can('reminderForecast')) throw new Error('forecast_unavailable');
          // The site checks belong to the estimate: the practice list it reads first has no rules and no BSNR.
          const site = siteMode() && path === FORECAST_PATH;
          if (site && !state.snapshot && !(body?.rules?.length)) throw new Error('forecast_rules_unavailable');
          const c = capture();
          const reply = await request(path, body);
          if (!same(c) || (site && reply?.bsnr !== context()?.bsnr)) throw new Error('forecast_context_changed');
          return reply;
        },
        getTypes: () => (siteMode() ? state.calendar?.types ?? [] : state.types),
        getGroupId: () => actor()?.groupId ?? '',
        getRules: () => state.saved.filter((r) => (r.channel ?? 'sms') === 'sms' && r.typeId !== FREE && !isChange(r)
          && (!siteMode() || (state.calendar?.types ?? []).some((t) => t.id === r.typeId || r.typeId === '*'))),
      });
      forecastHost.replaceChildren(forecast.element, forecastNotice);
    } else {
      forecastHost.replaceChildren(forecastNotice);
    }
  }
})();
