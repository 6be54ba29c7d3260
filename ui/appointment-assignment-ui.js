/*
 * KELVOAppointmentAssignments: the panel "Praxiszuordnung". Each Zanto
 * appointment type, and the default for free-text appointments without a
 * type, is assigned to one site of the signed-in practice; reminders for an
 * appointment go out for that site. Saving assigns and never enables any
 * sending.
 *
 * The document is read whole, checked field by field (a reply that fails
 * is never repaired), edited as a draft of the own group's entries and
 * saved with the version read. The draft belongs to the key under which it
 * was made (`identity`): under another key the panel locks it, and only
 * the first key brings it back. Every request result counts only when the
 * epoch, the active key and the live key are unchanged.
 *
 * Classic script; publishes only `create`.
 */
(() => {
  'use strict';

  const PATH = '/v1/zanto/appointment-assignments';
  const PAGE_SIZE = 50;
  const MAX_TYPES = 10000;
  const MAX_GROUPS = 1000;
  const OTHER = '__other';
  const OTHER_SITE = '__other_site';
  const KEEP_DRAFT = ' Der vorhandene Entwurf bleibt erhalten.';
  const NOTHING_ENABLED = ' Kein Versand wurde freigeschaltet.';
  const ERROR_TEXTS = Object.freeze({
    appointment_assignment_conflict: 'Die Praxiszuordnung wurde zwischenzeitlich geändert. Änderungen prüfen und bewusst neu laden, bevor Sie erneut speichern.',
    appointment_assignment_foreign: 'Ein Termintyp oder Freitext-Standard gehört inzwischen einer anderen Praxis. Nur diese Praxis kann ihre Zuordnung nach Anmeldung entfernen. Bitte neu laden.',
    appointment_assignment_server_update_required: 'Die Praxiszuordnung ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
    appointment_assignment_scope_mismatch: 'Die Praxiszuordnung konnte der aktiven Betriebsstätte nicht zugeordnet werden. Bitte Betriebsstätte und Serverversion prüfen.',
    appointment_assignment_storage_required: 'Die Praxiszuordnung kann noch nicht gespeichert werden. Bitte Ihren Administrator kontaktieren.',
    appointment_assignment_corrupt: 'Die gespeicherte Praxiszuordnung kann nicht gelesen werden. Bitte Ihren Administrator kontaktieren.',
    appointment_assignment_read_only: 'Für diese Betriebsstätte haben Sie Leserechte für die Praxiszuordnung.',
    appointment_site_foreign: 'Ein Behandlungsort gehört nicht zur aktuellen Praxis. Bitte neu laden und einen eigenen Ort wählen.',
    appointment_site_inactive_or_unknown: 'Ein Behandlungsort ist nicht mehr verfügbar. Bitte neu laden und die Zuordnung reparieren.',
    appointment_type_unknown: 'Ein Termintyp ist nicht mehr vorhanden. Bitte neu laden und seine Zuordnung entfernen.',
    appointment_default_site_ambiguous_or_missing: 'Der Standard-Abrechnungsort ist nicht eindeutig. Bitte einen Behandlungsort ausdrücklich zuordnen.',
  });
  const SAVE_FAILED = 'Speichern nicht bestätigt. Verbindung prüfen und vor einem erneuten Speichern den Stand abgleichen.';
  const LOAD_FAILED = 'Praxiszuordnung konnte nicht geladen werden. Verbindung prüfen und erneut laden.';
  const TEXTS = Object.freeze({
    intro: 'Ordnen Sie Termintypen einer Betriebsstätte zu. Die zuständige Praxis kann bestehende Zuordnungen freigeben.',
    closing: 'Speichern ordnet Termine zu und schaltet keinen Versand frei. Freitexttermine mit ursprünglichem Termintyp folgen dessen Zuordnung.',
    fallbackOn: 'Standard-Abrechnungsort wird verwendet.',
    fallbackOff: 'Betriebsstätte ausdrücklich zuordnen.',
    foreignStale: 'Eine andere Praxis hat eine veraltete Zuordnung. Nur diese Praxis kann sie nach Anmeldung entfernen. Sie kann das Speichern Ihrer Zuordnungen blockieren.',
    ownInvalid: 'Veraltete Zuordnungen reparieren: gelöschte Termintypen entfernen und ungültige Behandlungsorte neu wählen oder die Zuordnung aufheben. Erst danach speichern.',
    mappingInvalid: 'Die gespeicherte Praxiszuordnung ist unvollständig. Änderungen prüfen und speichern; falls das Problem bleibt, Praxiszuordnung neu laden.',
    locked: 'Anmeldung oder Verbindung geändert. Der Entwurf ist gesperrt. Zur ursprünglichen Anmeldung zurückkehren, um ihn weiterzubearbeiten.',
    reconnect: 'Bitte erneut mit der Praxis verbinden.',
    restored: 'Ursprüngliche Anmeldung wieder verbunden. Ungespeicherter Entwurf wiederhergestellt.',
    loading: 'Praxiszuordnung wird geladen …',
    saving: 'Praxiszuordnung wird gespeichert …',
    saved: 'Praxiszuordnung gespeichert. Kein Versand freigeschaltet.',
    readOnlyTitle: 'Die Praxiszuordnung ist nur lesbar.',
    noMatches: 'Keine passenden Termintypen. Suche ändern.',
    noTypes: 'Keine Termintypen vorhanden.',
  });
  const ID = /^[^\u0000-\u001f]{1,128}$/;
  const DEFAULTS = Object.freeze({ scope: null, onDirtyChange: null, onSaved: null });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const hasText = (value) => typeof value === 'string' && value.trim() !== '';
  const invalid = () => new Error('invalid_assignment_response');
  const mismatch = () => new Error('appointment_assignment_scope_mismatch');

  /** An id as sent (string or safe integer), read as its text; throws for anything else. */
  function readId(value) {
    if (Number.isSafeInteger(value)) return String(value);
    if (typeof value === 'string' && ID.test(value)) return value;
    throw invalid();
  }
  const nameOr = (value, fallback) => (hasText(value) ? value : fallback);
  const siteLabel = (site) => (site.bsnr ? `${site.name} · BSNR ${site.bsnr}` : site.name);

  /**
   * Checks an assignment document and answers the panel's model; with a
   * site scope the document must describe exactly that site.
   */
  function normalize(doc, scope) {
    if (!isObject(doc)) throw invalid();
    const groupId = readId(doc.groupId);
    const licenseId = readId(doc.licenseId);
    const { version } = doc;
    if (!(Number.isSafeInteger(version) && version >= 0) && !hasText(version)) throw invalid();
    if (typeof doc.singleGroupFallback !== 'boolean') throw invalid();
    for (const key of ['canEdit', 'mappingValid']) if (doc[key] !== undefined && typeof doc[key] !== 'boolean') throw invalid();
    if (doc.groupName !== undefined && doc.groupName !== null && typeof doc.groupName !== 'string') throw invalid();
    const defaultSiteId = doc.defaultSiteId === undefined || doc.defaultSiteId === null ? null : readId(doc.defaultSiteId);

    if (!Array.isArray(doc.types) || doc.types.length > MAX_TYPES) throw invalid();
    const types = [];
    const typeById = new Map();
    for (const entry of doc.types) {
      if (!isObject(entry)) throw invalid();
      const id = readId(entry.id);
      if (typeById.has(id)) throw invalid();
      const type = { id, raw: entry.id, name: nameOr(entry.name, id), stale: false };
      typeById.set(id, type);
      types.push(type);
    }

    if (!Array.isArray(doc.groups) || doc.groups.length > MAX_GROUPS) throw invalid();
    const groups = new Map();
    for (const entry of doc.groups) {
      if (!isObject(entry) || !Array.isArray(entry.sites) || entry.sites.length > MAX_GROUPS) throw invalid();
      const id = readId(entry.id);
      if (groups.has(id)) throw invalid();
      const sites = new Map();
      for (const site of entry.sites) {
        if (!isObject(site)) throw invalid();
        const siteId = readId(site.id);
        if (sites.has(siteId)) throw invalid();
        if (site.bsnr !== undefined && site.bsnr !== null && typeof site.bsnr !== 'string') throw invalid();
        sites.set(siteId, { id: siteId, raw: site.id, name: nameOr(site.name, siteId), named: hasText(site.name), bsnr: site.bsnr ?? '' });
      }
      groups.set(id, { id, name: nameOr(entry.name, id), sites });
    }
    if (!groups.has(groupId)) throw invalid();

    if (!Array.isArray(doc.assignments) || doc.assignments.length > MAX_TYPES) throw invalid();
    const owners = new Map();
    for (const entry of doc.assignments) {
      if (!isObject(entry)) throw invalid();
      const typeId = readId(entry.typeId);
      if (owners.has(typeId)) throw invalid();
      owners.set(typeId, { groupId: readId(entry.groupId), siteId: readId(entry.siteId), raw: entry.siteId });
      if (!typeById.has(typeId)) {
        const stale = { id: typeId, raw: entry.typeId, name: `Gelöschter Termintyp (${typeId})`, stale: true };
        typeById.set(typeId, stale);
        types.push(stale);
      }
    }
    if (!Object.hasOwn(doc, 'freeTextDefault')) throw invalid();
    let free = null;
    if (doc.freeTextDefault !== null) {
      if (!isObject(doc.freeTextDefault)) throw invalid();
      free = { groupId: readId(doc.freeTextDefault.groupId), siteId: readId(doc.freeTextDefault.siteId), raw: doc.freeTextDefault.siteId };
    }

    const model = {
      groupId, licenseId, version, fallback: doc.singleGroupFallback, types, typeById, groups, owners, free,
      canEdit: doc.canEdit, defaultSiteId, groupName: nameOr(doc.groupName, groups.get(groupId).name),
      mappingValid: doc.mappingValid !== false, siteScope: false,
    };
    if (scope) checkScope(model, scope);
    for (const type of types) type.key = type.name.toLocaleLowerCase('de-DE');
    return model;
  }

  function checkScope(model, scope) {
    if (!isObject(scope) || !hasText(String(scope.siteId ?? '')) || scope.groupId === OTHER || scope.siteId === OTHER_SITE) throw mismatch();
    if (model.groupId !== String(scope.groupId) || model.licenseId !== String(scope.licenseId)) throw mismatch();
    const sites = [...model.groups.get(model.groupId).sites.values()];
    if (sites.length !== 1 || sites[0].bsnr !== String(scope.bsnr ?? '')) throw mismatch();
    const site = sites[0];
    if (model.defaultSiteId !== null && model.defaultSiteId !== site.id) throw mismatch();
    const entries = [...model.owners.values(), ...(model.free ? [model.free] : [])];
    const own = (e) => e.groupId === model.groupId && e.siteId === site.id;
    const other = (e) => e.groupId === OTHER && e.siteId === OTHER_SITE;
    if (!entries.every((e) => own(e) || other(e))) throw mismatch();
    const needOther = entries.some(other);
    const ids = [...model.groups.keys()];
    if (ids.some((id) => id !== model.groupId && id !== OTHER) || model.groups.has(OTHER) !== needOther) throw mismatch();
    if (needOther) {
      const others = [...model.groups.get(OTHER).sites.values()];
      if (others.length !== 1 || others[0].id !== OTHER_SITE || others[0].bsnr !== '') throw mismatch();
    }
    model.siteScope = true;
  }

  function codeOf(error) {
    if (typeof error === 'string') return error;
    if (!error || typeof error !== 'object') return '';
    for (const key of ['rawCode', 'code', 'message']) if (hasText(error[key])) return error[key];
    return '';
  }

  /** The German text of a failed load or save, always saying that the draft is kept. */
  function errorText(error, saving) {
    const code = codeOf(error);
    const base = Object.hasOwn(ERROR_TEXTS, code) ? ERROR_TEXTS[code] : (saving ? SAVE_FAILED : LOAD_FAILED);
    return base + KEEP_DRAFT + (saving ? NOTHING_ENABLED : '');
  }

  const el = window.KELVOUI.element;

  // The panel's elements, not yet wired: texts, filter, list, pager and the actions the host places.
  function buildPanel() {
  const message = el('p', { class: 'assignment-message', role: 'status', 'aria-live': 'polite' });
  const context = el('p', { class: 'assignment-context' });
  const fallback = el('p', { class: 'ui-supporting assignment-fallback' });
  const hint = el('p', { class: 'ui-notice assignment-hint', 'data-tone': 'warning' });
  const search = el('input', { type: 'search', class: 'assignment-search', 'aria-label': 'Termintypen suchen', placeholder: 'Termintyp suchen', autocomplete: 'off' });
  const unassigned = el('input', { type: 'checkbox', class: 'assignment-unassigned' });
  const count = el('p', { class: 'assignment-count', 'aria-live': 'polite' });
  const list = el('ul', { class: 'assignment-list', 'aria-label': 'Termintypen und Betriebsstätten' });
  const empty = el('p', { class: 'assignment-empty' });
  const previous = el('button', { type: 'button', class: 'ghost-button', text: 'Zurück' });
  const next = el('button', { type: 'button', class: 'ghost-button', text: 'Weiter' });
  const pageLine = el('span', { class: 'assignment-page' });
  const pager = el('nav', { class: 'assignment-pager', 'aria-label': 'Seiten der Termintypen' }, [previous, pageLine, next]);
  const body = el('div', { class: 'assignment-body' }, [
    context, fallback, hint,
    el('div', { class: 'assignment-filter' }, [
      search, el('label', { class: 'ui-check assignment-filter-check' }, [unassigned, el('span', { text: 'Nur Unzugeordnete' })]),
    ]),
    count, list, empty, pager,
  ]);
  const element = el('section', { class: 'assignment-panel', 'aria-label': 'Praxiszuordnung für Terminerinnerungen' }, [
    el('p', { class: 'ui-supporting', text: TEXTS.intro }), message, body,
    el('p', { class: 'ui-supporting assignment-closing', text: TEXTS.closing }),
  ]);
  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Praxiszuordnung neu laden', text: 'Neu laden' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Zuordnung speichern' });
  const actions = el('div', { class: 'assignment-actions' }, [reload, save]);
  const pageStatus = el('span', { class: 'assignment-page-status' });
    return { message, context, fallback, hint, search, unassigned, count, list, empty, previous, next, pageLine, pager, body, element,
      reload, save, actions, pageStatus };
  }

  /** What a row shows for a type owned by another practice or site: never editable here. */
  function foreignText(model, entry) {
    if (model.siteScope) return 'Andere Praxis oder Betriebsstätte (nur lesbar)';
    const group = model.groups.get(entry.groupId);
    const site = group?.sites.get(entry.siteId);
    return `${group ? group.name : `Gelöschte Praxis (${entry.groupId})`} · ${site ? siteLabel(site) : `Ungültiger Behandlungsort (${entry.siteId})`} (nur lesbar)`;
  }

  /** A drop-down of the own sites for one row; a site that is no own site any more stays, marked invalid. */
  function siteSelect(label, current, { sites, ownSite, disabled, onChoose, afterChoose }) {
    const select = el('select', { class: 'assignment-select', 'aria-label': label });
    select.append(el('option', { value: '', text: 'Unzugeordnet' }));
    for (const site of sites) select.append(el('option', { value: site.id, text: siteLabel(site) }));
    if (current && !ownSite(current.id)) {
      select.append(el('option', { value: current.id, disabled: true, text: `Ungültiger Behandlungsort (${current.id}) · bitte ändern` }));
      select.setAttribute('aria-invalid', 'true');
    }
    select.value = current ? current.id : '';
    select.disabled = disabled;
    select.addEventListener('change', () => {
      const site = ownSite(select.value);
      onChoose(site ? { id: site.id, raw: site.raw } : null);
      afterChoose();
    });
    return select;
  }

  /** What a row shows to a reader who may not change it. */
  function readOnlyText(current, stale, ownSite) {
    if (stale) return 'Veraltete Zuordnung';
    if (!current) return 'Unzugeordnet';
    const site = ownSite(current.id);
    return site ? siteLabel(site) : 'Veraltete Zuordnung';
  }

  // The host's readers, each safe against a host that throws: the key of the
  // live login and, in site mode, the active site's scope.
  function hostReaders(identity, scope) {
    const liveKey = () => {
      let key;
      try { key = typeof identity === 'function' ? identity() : identity; } catch { key = null; }
      return hasText(key) ? key : '';
    };
    const siteMode = typeof scope === 'function';
    const currentScope = () => {
      if (typeof scope !== 'function') return null;
      try { return scope() ?? null; } catch { return null; }
    };
    // The scope a reply must describe: none outside site mode, and one no reply matches when the host has none.
    const scopeToCheck = () => (siteMode ? (currentScope() ?? {}) : null);
    return { liveKey, currentScope, scopeToCheck };
  }

  // Everything the panel's parts share, created once per panel.
  function newState() {
    return {
      activeKey: '',
      draftKey: '',
      epoch: 0,
      loading: false,
      saving: false,
      suspended: false,
      failure: false,
      lastDirty: false,
      model: null,
      draft: new Map(), // type id → {id, raw} of an own site (or an invalid one as read)
      baseline: new Map(),
      freeSite: null,
      freeBaseline: null,
      // Kept up to date with every draft change, so a keystroke in the search
      // never walks the whole draft: types whose draft differs from the
      // baseline, own entries that cannot be saved, and blocking foreign ones.
      differs: new Set(),
      invalidOwn: new Set(),
      foreignBroken: false,
      // Rows of the current state by type id, reused while only search and page move.
      rowCache: new Map(),
      page: 1,
      matches: [],
    };
  }

  // ------------------------------------------------------ draft and model
  const ownGroup = (model) => model.groups.get(model.groupId);
  const ownSiteOf = (model, id) => ownGroup(model).sites.get(id);
  const sameSite = (a, b) => (a ? a.id : null) === (b ? b.id : null);
  const foreignOwner = (model, entry) => entry && entry.groupId !== model.groupId;
  const invalidEntry = (model, typeId, site) => Boolean(site) && (model.typeById.get(typeId)?.stale || !ownSiteOf(model, site.id));
  const isDirty = (state) => state.model !== null && (state.differs.size > 0 || !sameSite(state.freeSite, state.freeBaseline));
  const isBusy = (state) => state.loading || state.saving;
  // The model is shown only to the login it was read under, while that login is live.
  const isUsable = (state, liveKey) => state.model !== null && !state.suspended && state.activeKey !== ''
    && state.activeKey === state.draftKey && state.activeKey === liveKey();
  const isEditable = (state, { liveKey, currentScope }) => isUsable(state, liveKey)
    && (state.model.canEdit ?? currentScope()?.canEdit ?? true) !== false;

  function setDraft(state, typeId, site) {
    if (site) state.draft.set(typeId, site);
    else state.draft.delete(typeId);
    if (sameSite(site, state.baseline.get(typeId) ?? null)) state.differs.delete(typeId);
    else state.differs.add(typeId);
    if (invalidEntry(state.model, typeId, site)) state.invalidOwn.add(typeId);
    else state.invalidOwn.delete(typeId);
  }

  function clearDraft(state) {
    state.draft = new Map();
    state.baseline = new Map();
    state.differs = new Set();
    state.invalidOwn = new Set();
    state.foreignBroken = false;
    state.freeSite = null;
    state.freeBaseline = null;
  }

  // Own entries that cannot be saved, and (practice-wide) foreign ones that block saving.
  function problems(state) {
    const { freeSite, model } = state;
    return { own: state.invalidOwn.size > 0 || (freeSite !== null && !ownSiteOf(model, freeSite.id)), foreign: state.foreignBroken };
  }

  function foreignBlocks(model) {
    if (model.siteScope) return false;
    const broken = (entry, typeId) => (typeId !== null && model.typeById.get(typeId)?.stale)
      || !model.groups.get(entry.groupId)?.sites.has(entry.siteId);
    for (const [typeId, entry] of model.owners) if (foreignOwner(model, entry) && broken(entry, typeId)) return true;
    return foreignOwner(model, model.free) && broken(model.free, null);
  }

  // Takes a checked document as the new model, its own entries as draft and baseline.
  function adopt(state, next) {
    state.model = next;
    clearDraft(state);
    for (const [typeId, entry] of next.owners) {
      if (entry.groupId !== next.groupId) continue;
      const site = { id: entry.siteId, raw: entry.raw };
      state.draft.set(typeId, site);
      if (invalidEntry(next, typeId, site)) state.invalidOwn.add(typeId);
    }
    state.baseline = new Map(state.draft);
    state.freeSite = next.free && next.free.groupId === next.groupId ? { id: next.free.siteId, raw: next.free.raw } : null;
    state.freeBaseline = state.freeSite;
    state.foreignBroken = foreignBlocks(next);
  }

  // The types the search and the "unassigned only" switch let through; keeps the page in range.
  function filterTypes(state, query, only) {
    const { model, draft } = state;
    state.matches = model.types.filter((type) => (query === '' || type.key.includes(query))
      && (!only || (!draft.has(type.id) && !type.stale && !foreignOwner(model, model.owners.get(type.id)))));
    const pages = Math.max(1, Math.ceil(state.matches.length / PAGE_SIZE));
    state.page = Math.min(Math.max(1, state.page), pages);
  }

  // --------------------------------------------------------------- render
  function setMessage(message, text, tone) {
    message.textContent = text;
    if (tone) message.dataset.tone = tone;
    else delete message.dataset.tone;
  }

  // Tells the host when the draft turns dirty or clean, once per change.
  function noteDirty(state, onDirtyChange) {
    const now = isDirty(state);
    if (now !== state.lastDirty) {
      state.lastDirty = now;
      if (typeof onDirtyChange === 'function') {
        try { onDirtyChange(now); } catch { /* the host's listener does not stop the panel */ }
      }
    }
  }

  // The rows: a foreign owner's row is read-only, a deleted type's row offers
  // its removal, an own row a drop-down of the own sites. `afterEdit` redraws.
  function rowParts({ state, host, list, search, unassigned, afterEdit }) {
    const ownSite = (id) => ownSiteOf(state.model, id);
    const editable = () => isEditable(state, host);
    const chooseSite = (label, current, onChoose) => siteSelect(label, current, {
      sites: ownGroup(state.model).sites.values(), ownSite, disabled: isBusy(state), onChoose,
      afterChoose: () => { afterEdit(); if (unassigned.checked) search.focus(); },
    });

    function typeRow(type) {
      const { model, draft } = state;
      const item = el('li', { class: 'assignment-row' }, [el('span', { class: 'assignment-name', text: type.name })]);
      const owner = model.owners.get(type.id);
      if (foreignOwner(model, owner)) {
        item.classList.add('assignment-foreign');
        item.append(el('span', { class: 'assignment-owner', text: foreignText(model, owner) }));
      } else if (editable() && type.stale) {
        const marked = draft.has(type.id);
        const button = el('button', { type: 'button', class: 'ghost-button', text: marked ? 'Zuordnung entfernen' : 'Entfernung zurücknehmen' });
        button.disabled = isBusy(state);
        button.addEventListener('click', () => {
          if (state.draft.has(type.id)) setDraft(state, type.id, null);
          else if (state.baseline.has(type.id)) setDraft(state, type.id, state.baseline.get(type.id));
          afterEdit();
          list.querySelector(`[data-type-id="${CSS.escape(type.id)}"] button`)?.focus();
        });
        item.classList.add('assignment-stale');
        item.append(el('span', { class: 'assignment-note', text: marked ? 'Termintyp nicht mehr vorhanden. Zuordnung entfernen.' : 'Entfernung vorgemerkt. Zuordnung speichern.' }), button);
      } else if (editable()) {
        item.append(chooseSite(`Betriebsstätte für ${type.name}`, draft.get(type.id) ?? null, (site) => {
          setDraft(state, type.id, site);
        }));
      } else {
        item.append(el('span', { class: 'assignment-owner', text: readOnlyText(draft.get(type.id) ?? null, type.stale, ownSite) }));
      }
      item.dataset.typeId = type.id;
      return item;
    }

    function freeRow() {
      const { model } = state;
      const item = el('li', { class: 'assignment-row assignment-free' }, [
        el('span', { class: 'assignment-name' }, [el('strong', { text: 'Freitext ohne Termintyp' }),
          el('small', { text: 'Nur Freitexttermine ohne ursprünglichen Termintyp.' })]),
      ]);
      if (foreignOwner(model, model.free)) {
        item.classList.add('assignment-foreign');
        item.append(el('span', { class: 'assignment-owner', text: foreignText(model, model.free) }));
      } else if (editable()) {
        item.append(chooseSite('Betriebsstätte für Freitext ohne Termintyp', state.freeSite, (site) => { state.freeSite = site; }));
      } else {
        item.append(el('span', { class: 'assignment-owner', text: readOnlyText(state.freeSite, false, ownSite) }));
      }
      return item;
    }

    return { typeRow, freeRow };
  }

  // Draws the panel from the state: context and hints, one page of rows, and
  // the status line with what the buttons allow.
  function panelRenderer({ state, host, view, onDirtyChange }) {
    const { message, context, fallback, hint, search, unassigned, count, list, empty, previous, next, pageLine, pager, body, element,
      reload, save, pageStatus } = view;
    const usable = () => isUsable(state, host.liveKey);
    const editable = () => isEditable(state, host);
    const busy = () => isBusy(state);
    const rows = rowParts({ state, host, list, search, unassigned, afterEdit: () => { clearFailure(); renderAll(); } });

    function clearFailure() {
      if (state.failure) setMessage(message, '');
      state.failure = false;
    }

    function renderStatus() {
      const { model, activeKey } = state;
      const dirty = isDirty(state);
      let text = 'Praxiszuordnung geladen';
      if (state.saving) text = 'Wird gespeichert …';
      else if (state.loading) text = TEXTS.loading;
      else if (!model || !usable()) text = 'Nicht geladen';
      else if (!editable()) text = 'Praxiszuordnung nur lesbar';
      else if (dirty) text = 'Ungespeicherte Änderungen';
      pageStatus.textContent = text;
      const check = model && usable() ? problems(state) : { own: false, foreign: false };
      save.disabled = !editable() || busy() || !dirty || check.own || check.foreign;
      if (model && usable() && !editable()) save.title = TEXTS.readOnlyTitle;
      else save.removeAttribute('title');
      reload.disabled = busy() || activeKey === '' || activeKey !== host.liveKey() || (dirty && state.draftKey !== activeKey);
      element.setAttribute('aria-busy', busy() ? 'true' : 'false');
      noteDirty(state, onDirtyChange);
    }

    function renderList() {
      const { model } = state;
      if (!model || !usable()) {
        list.replaceChildren();
        count.textContent = '';
        empty.textContent = '';
        pager.hidden = true;
        return;
      }
      filterTypes(state, search.value.trim().toLocaleLowerCase('de-DE'), unassigned.checked);
      const { matches, page } = state;
      const first = (page - 1) * PAGE_SIZE;
      const shown = matches.slice(first, first + PAGE_SIZE);
      list.replaceChildren(rows.freeRow(), ...shown.map((type) => {
        let node = state.rowCache.get(type.id);
        if (!node) {
          node = rows.typeRow(type);
          state.rowCache.set(type.id, node);
        }
        return node;
      }));
      const pages = Math.max(1, Math.ceil(matches.length / PAGE_SIZE));
      count.textContent = matches.length
        ? `${first + 1}–${first + shown.length} von ${matches.length} Treffern · ${model.types.length} Termintypen insgesamt` : '';
      empty.textContent = matches.length ? '' : (model.types.length ? TEXTS.noMatches : TEXTS.noTypes);
      pager.hidden = matches.length <= PAGE_SIZE;
      pageLine.textContent = `Seite ${page} von ${pages}`;
      previous.disabled = page <= 1;
      next.disabled = page >= pages;
      renderStatus();
    }

    function renderAll() {
      const { model } = state;
      state.rowCache.clear();
      const shownModel = model && usable();
      body.hidden = !shownModel;
      if (shownModel) {
        const group = ownGroup(model);
        const sites = [...group.sites.values()];
        context.textContent = sites.length === 1 ? `Betriebsstätte · ${siteLabel(sites[0])}` : `Praxis · ${model.groupName}`;
        const defaultSite = model.defaultSiteId !== null ? group.sites.get(model.defaultSiteId) : null;
        // A site shown by its id has no name of its own to announce as the default.
        fallback.textContent = model.fallback && defaultSite && defaultSite.named ? TEXTS.fallbackOn : TEXTS.fallbackOff;
        const check = problems(state);
        hint.textContent = check.foreign ? TEXTS.foreignStale : check.own ? TEXTS.ownInvalid : model.mappingValid ? '' : TEXTS.mappingInvalid;
        hint.hidden = hint.textContent === '';
      } else {
        context.textContent = '';
      }
      search.disabled = !shownModel;
      unassigned.disabled = !shownModel;
      renderList();
      renderStatus();
    }

    return { renderAll, renderList };
  }

  // ------------------------------------------------------------- requests
  // Locks the panel: a dirty draft stays (locked) for its login, a clean one goes.
  function suspend(state, { say, renderAll }) {
    state.suspended = true;
    if (!isDirty(state)) {
      state.model = null;
      clearDraft(state);
      state.draftKey = '';
    }
    say(state.model ? TEXTS.locked : TEXTS.reconnect, 'warning');
    renderAll();
  }

  // A result counts only under the same epoch and keys; a moved live key suspends the panel.
  function stillCurrent(state, taken, { liveKey, onMoved }) {
    if (taken.epoch === state.epoch && taken.key === state.activeKey && taken.key === liveKey()) return true;
    if (taken.epoch === state.epoch && state.activeKey !== liveKey()) onMoved();
    return false;
  }

  // Reads the document; over a dirty draft only when the user confirms, and
  // the draft goes only once the new document is in.
  async function loadAssignments(confirm, { state, host, request, say, renderAll, current }) {
    const key = state.activeKey;
    if (isBusy(state) || key === '' || key !== host.liveKey() || (state.model && isDirty(state) && state.draftKey !== key)) return;
    if (state.model && isDirty(state)) {
      if (!confirm) return;
      const taken = { epoch: state.epoch, key };
      let approved = false;
      try {
        approved = await window.KELVODialog.confirm({
          title: 'Zuordnung neu laden?', message: 'Ungespeicherte Praxiszuordnungen werden erst nach erfolgreichem Neuladen verworfen.', confirmLabel: 'Neu laden',
        });
      } catch { approved = false; }
      if (approved !== true || !current(taken) || isBusy(state)) return;
    }
    const taken = { epoch: state.epoch, key };
    state.loading = true;
    say(TEXTS.loading);
    renderAll();
    try {
      const reply = await request(PATH);
      if (!current(taken)) return;
      const next = normalize(reply, host.scopeToCheck());
      const { model } = state;
      if (model && state.draftKey === key && (next.groupId !== model.groupId || next.licenseId !== model.licenseId)) throw new Error('identity_mismatch');
      adopt(state, next);
      state.draftKey = key;
      state.failure = false;
      say('');
    } catch (error) {
      if (!current(taken)) return;
      state.failure = true;
      say(errorText(error, false), 'error');
    } finally {
      if (taken.epoch === state.epoch) state.loading = false;
      renderAll();
    }
  }

  // Saves the own entries with the version read; the reply is the new model.
  async function saveAssignments({ state, host, request, say, renderAll, current, save, reload, onSaved }) {
    if (save.disabled || !isEditable(state, host) || isBusy(state)) return;
    const taken = { epoch: state.epoch, key: state.activeKey };
    const before = state.model;
    const typeRaw = (typeId) => before.typeById.get(typeId)?.raw ?? typeId;
    const sent = {
      version: before.version,
      assignments: [...state.draft].map(([typeId, site]) => ({ typeId: typeRaw(typeId), siteId: site.raw })),
      freeTextDefault: state.freeSite ? state.freeSite.raw : null,
    };
    state.saving = true;
    say(TEXTS.saving);
    renderAll();
    try {
      const reply = await request(PATH, sent);
      if (!current(taken)) return;
      const next = normalize(reply, host.scopeToCheck());
      if (next.groupId !== before.groupId || next.licenseId !== before.licenseId) throw new Error('identity_mismatch');
      adopt(state, next);
      state.failure = false;
      say(TEXTS.saved, 'success');
      state.saving = false;
      renderAll();
      if (typeof onSaved === 'function') {
        try { onSaved(); } catch { /* the host's reload reports its own failures */ }
      }
      const notice = window.KELVODialog?.saved?.({
        title: 'Praxiszuordnung gespeichert', message: 'Die Zuordnung wurde gespeichert. Dadurch wird kein Versand freigeschaltet.',
      });
      Promise.resolve(notice).catch(() => {}).then(() => { if (reload.isConnected && !reload.disabled) reload.focus(); });
    } catch (error) {
      if (!current(taken)) return;
      state.failure = true;
      say(errorText(error, true), 'error');
    } finally {
      if (taken.epoch === state.epoch) state.saving = false;
      renderAll();
    }
  }

  // A login (or none) given by the host: the same live one keeps everything,
  // the draft's own login brings a locked draft back, any other loads afresh
  // or locks the panel.
  function connectLogin(key, { state, liveKey, say, renderAll, lock, load }) {
    const given = hasText(key) ? key : '';
    if (given !== '' && given === state.activeKey && !state.suspended && (state.model || state.loading)) {
      renderAll();
      return;
    }
    state.epoch += 1;
    state.activeKey = given;
    state.loading = false;
    state.saving = false;
    const live = liveKey();
    if (given === '' || given !== live || (state.model && isDirty(state) && state.draftKey !== given)) {
      lock();
      return;
    }
    if (state.model && isDirty(state) && state.draftKey === given) {
      state.suspended = false;
      say(TEXTS.restored, 'success');
      renderAll();
      return;
    }
    state.suspended = false;
    state.model = null;
    clearDraft(state);
    state.draftKey = '';
    say('');
    load();
  }

  function create(given = {}) {
    const options = { ...DEFAULTS, ...given };
    if (typeof options.request !== 'function') throw new TypeError('request is required');
    const { request, identity, scope, onDirtyChange, onSaved } = options;
    const host = hostReaders(identity, scope);
    const view = buildPanel();
    const { search, unassigned, previous, next, element, reload, save, actions, pageStatus } = view;
    const state = newState();

    const say = (text, tone) => setMessage(view.message, text, tone);
    const { renderAll, renderList } = panelRenderer({ state, host, view, onDirtyChange });
    const lock = () => suspend(state, { say, renderAll });
    const current = (taken) => stillCurrent(state, taken, { liveKey: host.liveKey, onMoved: lock });
    const flow = { state, host, request, say, renderAll, current };
    const load = (confirm = false) => loadAssignments(confirm, flow);
    const store = () => saveAssignments({ ...flow, save, reload, onSaved });

    const connect = (key) => connectLogin(key, { state, liveKey: host.liveKey, say, renderAll, lock, load });
    function disconnect() {
      state.epoch += 1;
      state.activeKey = '';
      state.loading = false;
      state.saving = false;
      lock();
    }

    function showUnassigned() {
      unassigned.checked = true;
      search.value = '';
      state.page = 1;
      renderList();
    }

    // -------------------------------------------------------------- events
    search.addEventListener('input', () => { state.page = 1; renderList(); });
    unassigned.addEventListener('change', () => { state.page = 1; renderList(); });
    previous.addEventListener('click', () => { state.page -= 1; renderList(); });
    next.addEventListener('click', () => { state.page += 1; renderList(); });
    reload.addEventListener('click', () => { load(true); });
    save.addEventListener('click', () => { store(); });
    say(TEXTS.reconnect);
    renderAll();

    return Object.freeze({
      element, pageStatus, actions, showUnassigned, connect, disconnect,
      isDirty: () => isDirty(state),
      isBusy: () => isBusy(state),
    });
  }

  window.KELVOAppointmentAssignments = Object.freeze({ create });
})();
