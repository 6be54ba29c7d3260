// Recall templates on the page: the shared cache of the practice's template
// document, the library and editor in the Templates view, the editor as a
// dialog, the template choice inside the recall send dialogs, and the host
// of the Templates view with its tabs.
//
// The document is versioned: every save posts the whole list with the
// version last read and takes the reply as the new state. A conflict, or a
// save whose reply was lost or unreadable, keeps the edited text and blocks
// saving until the user reloads; nothing is saved again on its own. Every answer is dropped when the signed-in actor, the
// practice or site, or the templates capability changed while it ran.
import {
  RECALL_TEMPLATE_DEFAULTS, RECALL_TEMPLATE_LIMITS, applyRecallTemplateEdit, selectRecallTemplate,
  validateRecallTemplateDocument,
} from './recall-template-core.mjs';
import {
  isConflictError, practiceCapability, practiceCapabilityReason, practiceContextFor, practiceScopeLabel,
} from './practice-context.mjs';
import { toDisplay, toWire } from './message-placeholders.mjs';
import { mountPlaceholderChips } from './placeholder-chips.mjs';
import { isUnclearWrite } from './request-feedback.mjs';
import { analyzeSms } from './sms-core.mjs';
import { createSmsMeter } from './sms-meter.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const KIND = 'recall-templates';
const CHANGED_EVENT = 'kelvo-recall-templates-changed';
const TICK_MS = 250;
const LABEL = 'Recall-Vorlagen';
const CHANNEL_LABEL = Object.freeze({ sms: 'SMS', email: 'E-Mail' });
const USAGE_HELP = Object.freeze({
  default: 'Wird automatisch verwendet, wenn dem Recalltyp keine eigene Vorlage zugeordnet ist.',
  type: 'Wird für diesen Recalltyp automatisch verwendet. Andere Recalltypen behalten ihren Standard.',
  manual: 'Wird nur verwendet, wenn Sie diese Vorlage beim Versand auswählen.',
});
const TEXTS = Object.freeze({
  loading: 'Recall-Vorlagen werden geladen …',
  dialogLoading: 'Vorlagen werden geladen …',
  saved: 'Recall-Vorlage gespeichert.',
  afterSave: 'Vorlage gespeichert. Zum Bearbeiten erneut auswählen.',
  libraryHint: 'Ohne Zuordnung zum Recalltyp gilt der Standard für den Kanal. Ohne Standard gilt der allgemeine Recalltext.',
  pick: 'Links eine Recall-Vorlage zum Bearbeiten auswählen oder eine neue Vorlage anlegen.',
  pickReadOnly: 'Eine Recall-Vorlage aus der Liste ansehen.',
  noMatch: 'Keine passenden Vorlagen. Filter oder Suche ändern.',
  empty: 'Noch keine Recall-Vorlagen. Automatisch wird der allgemeine Recalltext verwendet.',
  reset: 'Verbindung geändert. Recall-Vorlagen neu laden.',
  helpExamples: 'Platzhalter werden mit Beispielwerten geprüft. Keine Patientendaten, Diagnosen oder Befunde in Vorlagen speichern.',
  mixed: 'Unterschiedliche Vorlagen je Recalltyp. Die persönliche Vorschau zeigt den Text je Patient.',
  mixedSubject: 'Persönlicher Betreff je Recalltyp',
  mixedHelp: 'Verschiedene Texte · pro Patient vorbereitet. ',
  custom: 'Dieser Text gilt nur für den aktuellen Versand. Ihre gespeicherten Vorlagen bleiben unverändert.',
  changed: 'Gespeicherte Vorlagen geändert. Ihr Text bleibt erhalten. Vorlagen neu laden und Vorschau erneut prüfen.',
  moved: 'Vorlagenstand geändert. Vorlagen neu laden und Vorschau erneut prüfen.',
});
const EMPTY_FIELD = Object.freeze({
  name: 'Bitte geben Sie der Vorlage einen Namen.',
  subject: 'Bitte einen Betreff eingeben.',
  text: 'Bitte eine Nachricht eingeben.',
});
// Errors after which the edited text may only be saved again over a fresh read
// (with the general conflict sentence of the gateway, isConflictError).
const RELOAD_FIRST = /409|conflict|version|recall_template_changed|site_settings_forbidden/;

const fail = (code) => new Error(code);
const textOf = (error) => {
  if (typeof error === 'string') return error;
  if (error && typeof error.code === 'string') return error.code;
  if (error && typeof error.message === 'string') return error.message;
  return '';
};
const win = () => (typeof window !== 'undefined' ? window : null);

let uid = 0;
const nextId = (prefix) => `${prefix}-${(uid += 1)}`;

// ------------------------------------------------------------------ errors

/** German text for an error of this module. */
export function recallTemplateError(error, bridge) {
  const text = textOf(error);
  const site = bridge?.siteSettingsError?.(error);
  if (site) return site;
  if (text.includes('template_capability_unavailable')) {
    return practiceCapabilityReason(practiceCapability(bridge, 'templates'), LABEL);
  }
  if (/context_changed|session_required/.test(text)) return 'Benutzer oder Praxis geändert. Vorlagen erneut öffnen.';
  if (/409|conflict|version|recall_template_changed/.test(text) || isConflictError(error)) {
    return 'Vorlagen wurden inzwischen geändert. Ihr Text bleibt erhalten. Vorlagen neu laden und erneut prüfen.';
  }
  if (text.includes('not_found')) return 'Die gewählte Recall-Vorlage ist nicht mehr verfügbar. Vorlagen neu laden und neu auswählen.';
  if (text.includes('recall_template_invalid')) {
    return 'Vorlage nicht gespeichert. Name, Textlänge, Betreff und erlaubte Platzhalter prüfen. Ihr Entwurf bleibt erhalten.';
  }
  if (/duplicate|default|override/.test(text)) {
    return 'Pro Kanal ist ein Standard und pro Recalltyp eine Zuordnung möglich. Bestehende Zuordnung zuerst ändern.';
  }
  // A German sentence from the native side (such as a request over the size
  // limit) says more than the general text; a lost reply gets the general
  // text, which asks for the reload that settles it.
  if (/^[A-ZÄÖÜ][^_]*\.$/.test(text) && !isUnclearWrite(error)) return text;
  return 'Recall-Vorlagen nicht verfügbar. Verbindung prüfen und erneut laden oder ausdrücklich „Eigener Text“ wählen.';
}

// ------------------------------------------------------------------- cache

function fingerprint(bridge) {
  const context = practiceContextFor(bridge);
  return JSON.stringify([bridge.actor ?? null, bridge.identity ?? null, context.siteRequired, context.site?.id ?? null,
    context.bsnr ?? null, context.changing, practiceCapability(bridge, 'templates').state]);
}

/**
 * The page cache of one versioned template document per bridge object: the
 * document, the pending request, a save counter and the fingerprint of what
 * the bridge showed when it was read.
 *   kind          the settings kind (readSetting, saveSetting)
 *   validate      reply -> document, or throws
 *   contextCode   the code of an answer that no longer belongs to the bridge
 *   changedEvent  the window event sent after each save
 *   staleCode     when set, a load that overlapped a save of this page is
 *                 refused with it (it may carry the state before the save)
 * Answers {current(bridge), load(bridge, {fresh}), save(bridge, body)}.
 */
export function templateDocumentCache({ kind, validate, contextCode, changedEvent, staleCode = null }) {
  const caches = new WeakMap();

  function cacheOf(bridge) {
    let cache = caches.get(bridge);
    if (!cache) {
      cache = { doc: null, pending: null, print: null, actor: undefined, identity: undefined, ready: undefined, locks: 0, seen: 0, saves: 0 };
      // A lock of the sign-in voids the cache even when everything else looks equal.
      bridge.onConnection?.((state) => { if (!state) cache.locks += 1; });
      caches.set(bridge, cache);
    }
    return cache;
  }

  function current(bridge) {
    const cache = cacheOf(bridge);
    return cache.print !== null && cache.actor === bridge.actor && cache.identity === bridge.identity
      && cache.ready === bridge.ready && cache.print === fingerprint(bridge) && cache.seen === cache.locks;
  }

  function rebind(bridge) {
    const cache = cacheOf(bridge);
    if (!current(bridge)) {
      Object.assign(cache, {
        doc: null, pending: null, print: fingerprint(bridge), actor: bridge.actor, identity: bridge.identity,
        ready: bridge.ready, seen: cache.locks,
      });
    }
    return cache;
  }

  function load(bridge, { fresh = false } = {}) {
    if (practiceCapability(bridge, 'templates').state === 'unavailable') {
      return Promise.reject(fail('template_capability_unavailable'));
    }
    const cache = rebind(bridge);
    if (!fresh && cache.doc) return Promise.resolve(cache.doc);
    if (cache.pending) return cache.pending;
    const print = cache.print;
    const saves = cache.saves;
    const stillOurs = () => current(bridge) && cache.print === print && typeof bridge.actor?.groupId === 'string';
    const pending = (async () => {
      if (!stillOurs()) throw fail(contextCode);
      await bridge.ready;
      if (!stillOurs()) throw fail(contextCode);
      const doc = validate(await bridge.readSetting(kind));
      if (!stillOurs()) throw fail(contextCode);
      if (staleCode && cache.saves !== saves) throw fail(staleCode);
      cache.doc = doc;
      return doc;
    })();
    cache.pending = pending;
    const clear = () => { if (cache.pending === pending) cache.pending = null; };
    pending.then(clear, clear);
    return pending;
  }

  async function save(bridge, body) {
    const cache = rebind(bridge);
    const print = cache.print;
    const reply = await bridge.saveSetting(kind, body);
    // Answered: a reply dropped or refused from here on may hide a save
    // that landed, which the editor must not repeat before a reload.
    let doc;
    try {
      if (!current(bridge) || cache.print !== print) throw fail(contextCode);
      doc = validate(reply);
    } catch (error) {
      error.answered = true;
      throw error;
    }
    cache.doc = doc;
    cache.saves += 1;
    win()?.dispatchEvent(new CustomEvent(changedEvent, { detail: { api: bridge, version: doc.version } }));
    return doc;
  }

  return Object.freeze({ current, load, save });
}

const RECALL_CACHE = templateDocumentCache({
  kind: KIND, validate: validateRecallTemplateDocument, contextCode: 'recall_template_context_changed', changedEvent: CHANGED_EVENT,
});

/** Whether the cached document still belongs to what the bridge shows now. */
export const recallCacheCurrent = (bridge) => RECALL_CACHE.current(bridge);

/** The template document; concurrent loads share one request. */
export const loadRecallTemplates = (bridge, options) => RECALL_CACHE.load(bridge, options);

export const templatesWritable = (bridge) => practiceCapability(bridge, 'templates').state === 'available';
const writable = templatesWritable;

// ------------------------------------------------------------------ editor

function typeName(doc, id) {
  return doc.types?.find((t) => t.id === id)?.name ?? null;
}

function usageOf(t) {
  if (t.recallTypeId !== null) return 'type';
  return t.isDefault ? 'default' : 'manual';
}

function display(text) {
  return toDisplay(text, 'recalls').text;
}
function wire(text) {
  return toWire(text, 'recalls').text;
}

/*
 * What a kind of stored template shows in the shared editor, dialog and
 * library. The recall profile is below; patient-selection templates bring
 * their own.
 *   cache, error(error, bridge), apply(templates, record) -> validated list
 *   defaults {sms, email}, area, limits, types (recall types may be bound)
 *   usages [[value, label]], usageHelp {value: text}, reloadFirst (regex)
 *   required: the fields ('name', 'subject', 'text') an empty value of which
 *     is said at the field; any other empty field is left to `apply`
 *   texts {label, view, edit, create, save, saved, help, dialog, discard,
 *          loading, libraryHint, pick, pickReadOnly, noMatch, empty, reset,
 *          afterSave, reload, newTemplate, actions, search, usageRow(t, doc),
 *          initial (optional: the detail before the first load)}
 */
const RECALL_PROFILE = Object.freeze({
  cache: RECALL_CACHE,
  error: (error, bridge) => recallTemplateError(error, bridge),
  apply: applyRecallTemplateEdit,
  defaults: RECALL_TEMPLATE_DEFAULTS,
  area: 'recalls',
  limits: RECALL_TEMPLATE_LIMITS,
  types: true,
  required: ['name', 'subject', 'text'],
  usages: [['manual', 'Manuell auswählbar'], ['default', 'Als Standard verwenden'], ['type', 'Für einen Recalltyp']],
  usageHelp: USAGE_HELP,
  reloadFirst: RELOAD_FIRST,
  texts: {
    label: LABEL, view: 'Recall-Vorlage ansehen', edit: 'Recall-Vorlage bearbeiten', create: 'Neue Recall-Vorlage',
    save: 'Recall-Vorlage speichern', saved: TEXTS.saved, help: TEXTS.helpExamples, dialog: 'Recall-Vorlage',
    discard: 'Ungespeicherte Änderungen dieser Recall-Vorlage verwerfen?', loading: TEXTS.loading,
    libraryHint: TEXTS.libraryHint, pick: TEXTS.pick, pickReadOnly: TEXTS.pickReadOnly, noMatch: TEXTS.noMatch,
    empty: TEXTS.empty, reset: TEXTS.reset, afterSave: TEXTS.afterSave, reload: 'Recall-Vorlagen neu laden',
    newTemplate: 'Neue Recall-Vorlage', actions: 'Aktionen für Recall-Vorlagen', search: 'Recall-Vorlagen durchsuchen',
    usageRow: (t, doc) => (t.recallTypeId !== null
      ? `Recalltyp: ${typeName(doc, t.recallTypeId) ?? 'Nicht mehr verfügbarer Typ'}`
      : t.isDefault ? 'Standard' : 'Manuell auswählbar'),
  },
});

// A conflict, and a save that may have landed (its reply lost, or answered
// in a form that cannot be read), wait for the stored templates to be read
// again before the edited text may be saved.
const reloadFirst = (profile, error) => profile.reloadFirst.test(textOf(error)) || isConflictError(error)
  || isUnclearWrite(error) || error?.answered === true;

/**
 * The editor form for one template of `doc` (a new one when id is null,
 * filled with `seed` {text, subject} in wire form when given).
 * Answers {element, dirty, saving, focus, destroy}.
 */
export function createTemplateEditor(bridge, doc, profile, { id = null, channel = 'sms', seed = null, onSaved = () => {} } = {}) {
  const { texts, limits, area } = profile;
  const show = (v) => toDisplay(v, area).text;
  const store = (v) => toWire(v, area).text;
  const readOnly = !writable(bridge);
  const existing = id === null ? null : doc.templates.find((t) => t.id === id) ?? null;
  if (id !== null && !existing) throw fail(profile.notFound ?? 'recall_template_not_found');
  const builtIn = (ch) => ({ ...profile.defaults[ch], ...(seed && ch === channel ? seed : {}) });
  const start = existing ?? { ...builtIn(channel), id: win().crypto.randomUUID(), name: '' };
  const templateId = start.id;
  let base = doc;
  let saving = false;
  let blockedUntilReload = false;

  const ids = { name: nextId('rt-name'), channel: nextId('rt-channel'), usage: nextId('rt-usage'),
    type: nextId('rt-type'), subject: nextId('rt-subject'), text: nextId('rt-text') };
  const name = el('input', { id: ids.name, type: 'text', maxlength: String(limits.name), required: true, autocomplete: 'off' });
  const channelSelect = el('select', { id: ids.channel }, Object.entries(CHANNEL_LABEL).map(([v, t]) => el('option', { value: v, text: t })));
  const usage = el('select', { id: ids.usage }, profile.usages.map(([value, label]) => el('option', { value, text: label })));
  const usageHelp = el('p', { class: 'ui-supporting recall-template-usage-help' });
  const type = el('select', { id: ids.type });
  const typeRow = el('div', { class: 'recall-template-field' }, [el('label', { for: ids.type, text: 'Recalltyp' }), type]);
  const subject = el('input', { id: ids.subject, type: 'text', maxlength: String(limits.subject), required: profile.required.includes('subject') });
  const subjectRow = el('div', { class: 'recall-template-field' }, [el('label', { for: ids.subject, text: 'Betreff' }), subject]);
  const text = el('textarea', { id: ids.text, rows: '8', required: profile.required.includes('text') });
  const chipsHost = el('div', { class: 'recall-template-chips' });
  const meterHost = el('div', { class: 'recall-template-meter' });
  const status = el('p', { class: 'recall-template-status', role: 'status' });
  const save = el('button', { type: 'button', class: 'primary-button', text: texts.save });
  const heading = el('h2', { text: readOnly ? texts.view : existing ? texts.edit : texts.create });
  const element = el('form', { class: 'recall-template-editor', novalidate: true }, [
    heading,
    el('div', { class: 'recall-template-field' }, [el('label', { for: ids.name, text: 'Vorlagenname' }), name]),
    el('div', { class: 'recall-template-field' }, [el('label', { for: ids.channel, text: 'Kanal' }), channelSelect]),
    el('div', { class: 'recall-template-field' }, [el('label', { for: ids.usage, text: 'Verwendung' }), usage, usageHelp]),
    ...(profile.types ? [typeRow] : []), subjectRow,
    el('div', { class: 'recall-template-field' }, [el('label', { for: ids.text, text: 'Nachricht' }), text]),
    chipsHost, meterHost,
    el('p', { class: 'ui-supporting', text: texts.help }),
    status, ...(readOnly ? [] : [el('div', { class: 'recall-template-actions' }, [save])]),
  ]);

  const chips = mountPlaceholderChips({ area, fields: [text, subject], readOnly, className: 'recall-template-chip-row' });
  chipsHost.append(chips.node);
  const meter = createSmsMeter({ channel: 'sms', text: '', example: true });
  meterHost.append(meter.element);

  function fillTypes(selected) {
    const options = (base.types ?? []).map((t) => el('option', { value: t.id, text: t.name }));
    if (selected && !typeName(base, selected)) {
      options.push(el('option', { value: selected, text: `Nicht mehr verfügbarer Recalltyp · ${selected}` }));
    }
    type.replaceChildren(...options);
    if (selected) type.value = selected;
  }

  function fill(t) {
    name.value = t.name;
    channelSelect.value = t.channel;
    usage.value = usageOf(t);
    fillTypes(t.recallTypeId);
    subject.value = show(t.subject);
    text.value = show(t.text);
  }
  const value = () => JSON.stringify([name.value, channelSelect.value, usage.value,
    usage.value === 'type' ? type.value : null, channelSelect.value === 'email' ? subject.value : '', text.value]);
  fill(start);
  let opening = value();

  function render() {
    const isMail = channelSelect.value === 'email';
    subjectRow.hidden = !isMail;
    typeRow.hidden = usage.value !== 'type';
    meterHost.hidden = isMail;
    usageHelp.textContent = profile.usageHelp[usage.value];
    text.maxLength = limits[channelSelect.value];
    for (const field of [name, channelSelect, usage, type, subject, text]) field.disabled = readOnly || saving;
    save.disabled = readOnly || saving || blockedUntilReload;
    if (!isMail) meter.update({ text: text.value });
  }

  async function submit() {
    typed.flush();
    if (readOnly || saving || blockedUntilReload) return;
    const isMail = channelSelect.value === 'email';
    const record = {
      id: templateId, name: name.value.trim(), channel: channelSelect.value,
      recallTypeId: usage.value === 'type' ? type.value || null : null, isDefault: usage.value === 'default',
      subject: isMail ? store(subject.value.replace(/\r\n/g, '\n')) : '', text: store(text.value),
    };
    // A required field left empty is said at that field, before anything is
    // sent; another empty field is refused by the template rules below.
    const empty = [['name', name, record.name], ['subject', subject, isMail ? record.subject.trim() : '-'], ['text', text, record.text.trim()]]
      .find(([key, , v]) => v === '' && profile.required.includes(key));
    if (empty) {
      status.textContent = '';
      win().KELVOUI.fieldProblem(empty[1], EMPTY_FIELD[empty[0]]);
      return;
    }
    saving = true;
    status.textContent = 'Wird gespeichert …';
    render();
    try {
      if (usage.value === 'type' && record.recallTypeId === null) throw fail('recall_template_invalid');
      base = await profile.cache.save(bridge, { version: base.version, templates: profile.apply(base.templates, record) });
      const stored = base.templates.find((t) => t.id === templateId);
      if (stored) fill(stored);
      opening = value();
      status.textContent = texts.saved;
      saving = false;
      render();
      onSaved(base, templateId);
    } catch (error) {
      saving = false;
      if (reloadFirst(profile, error)) blockedUntilReload = true;
      status.textContent = profile.error(error, bridge);
      render();
    }
  }

  // A key is drawn once a frame (typing waits for nothing); a choice, and a save, at once.
  const typed = window.KELVOUI.perFrame(render);
  for (const field of [name, channelSelect, usage, type, subject, text]) {
    field.addEventListener('input', typed.schedule);
    field.addEventListener('change', render);
  }
  channelSelect.addEventListener('change', () => {
    // A new template follows its channel's built-in text until the user typed one.
    if (!existing && value() !== opening) return;
    if (!existing) {
      fill({ ...builtIn(channelSelect.value), id: templateId, name: name.value });
      opening = value();
      render();
    }
  });
  save.addEventListener('click', submit);
  element.addEventListener('submit', (event) => { event.preventDefault(); submit(); });
  render();

  return {
    element,
    dirty: () => value() !== opening,
    saving: () => saving,
    focus: () => name.focus(),
    destroy() {
      chips.destroy?.();
      element.remove();
    },
  };
}

async function confirmDiscard(profile) {
  try {
    return (await win().KELVODialog.confirm({
      title: 'Änderungen verwerfen?',
      message: profile.texts.discard,
      confirmLabel: 'Änderungen verwerfen',
    })) === true;
  } catch {
    return false;
  }
}

/**
 * The editor in a dialog of its own; resolves when the dialog closed. It
 * closes by itself once the cache or `isCurrent` no longer holds.
 */
export function openTemplateEditorDialog(bridge, profile, { id = null, channel = 'sms', seed = null, onSaved = () => {}, isCurrent = () => true } = {}) {
  const title = el('h2', { id: nextId('rt-dialog-title'), text: profile.texts.dialog });
  const close = el('button', { type: 'button', class: 'qz-dialog-close', 'aria-label': 'Schließen', text: '×' });
  const body = el('div', { class: 'qz-dialog-content recall-template-dialog-body' }, [el('p', { text: TEXTS.dialogLoading })]);
  const dialog = el('dialog', { class: 'qz-dialog recall-template-dialog', 'aria-labelledby': title.id }, [
    el('div', { class: 'qz-dialog-header' }, [el('div', {}, [title]), close]), body,
  ]);
  document.body.append(dialog);
  let editor = null;
  let finished = false;
  let done;
  const closed = new Promise((resolve) => { done = resolve; });
  const finish = () => {
    if (finished) return;
    finished = true;
    clearInterval(tick);
    editor?.destroy();
    if (dialog.open) dialog.close();
    dialog.remove();
    done();
  };
  const attemptClose = async () => {
    if (editor?.saving()) return;
    if (editor?.dirty() && !(await confirmDiscard(profile))) return;
    finish();
  };
  const tick = setInterval(() => { if (!profile.cache.current(bridge) || isCurrent() !== true) finish(); }, TICK_MS);
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    attemptClose();
  });
  close.addEventListener('click', attemptClose);
  dialog.showModal();
  profile.cache.load(bridge, { fresh: true }).then((doc) => {
    if (finished) return;
    editor = createTemplateEditor(bridge, doc, profile, {
      id, channel, seed, onSaved: (saved, savedId) => { onSaved(saved, savedId); finish(); },
    });
    body.replaceChildren(editor.element);
    editor.focus();
  }, (error) => {
    if (!finished) body.replaceChildren(el('p', { class: 'ui-notice', 'data-tone': 'error', text: profile.error(error, bridge) }));
  });
  return closed;
}

/** The recall template editor in a dialog; resolves when the dialog closed. */
export function openRecallTemplateEditor(bridge, options = {}) {
  return openTemplateEditorDialog(bridge, RECALL_PROFILE, options);
}

// ----------------------------------------------------------------- library

/**
 * The library of one kind of template: list with filters, editor in the
 * detail column. Answers {actions, status, load, reset, hasDocument,
 * isLoading, busy, destroy}.
 */
export function mountTemplateLibrary(panel, bridge, profile, { onDirtyChange = () => {} } = {}) {
  const { texts } = profile;
  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': texts.reload, text: 'Neu laden' });
  const create = el('button', { type: 'button', class: 'primary-button', text: texts.newTemplate });
  const actions = el('div', { class: 'page-actions recall-template-actions', role: 'group', 'aria-label': texts.actions }, [create, reload]);
  const scope = el('p', { class: 'ui-supporting recall-template-scope' });
  const status = el('p', { class: 'recall-template-library-status', role: 'status' });
  const filterId = nextId('rt-filter');
  const searchId = nextId('rt-search');
  const filter = el('select', { id: filterId }, [
    el('option', { value: 'all', text: 'SMS und E-Mail' }), el('option', { value: 'sms', text: 'SMS' }), el('option', { value: 'email', text: 'E-Mail' }),
  ]);
  const search = el('input', { id: searchId, type: 'search', placeholder: 'Name oder Text suchen', autocomplete: 'off' });
  const list = el('ul', { class: 'recall-template-list' });
  const detail = el('div', { class: 'recall-template-detail' });
  panel.append(scope, el('div', { class: 'recall-template-library' }, [
    el('div', { class: 'recall-template-list-column' }, [
      el('div', { class: 'recall-template-filters' }, [
        el('label', { for: filterId, text: 'Kanal filtern' }), filter,
        el('label', { for: searchId, text: texts.search }), search,
      ]),
      list,
    ]),
    detail,
  ]));

  let doc = null;
  let loading = false;
  let editor = null;
  let selected = null;

  const setDetail = (text) => {
    editor?.destroy();
    editor = null;
    selected = null;
    detail.replaceChildren(el('p', { class: 'ui-supporting', text }));
    onDirtyChange();
  };
  const pickText = () => (writable(bridge) ? texts.pick : texts.pickReadOnly);

  function renderList() {
    const channel = filter.value;
    const needle = search.value.trim().toLocaleLowerCase('de-DE');
    const rows = (doc?.templates ?? []).filter((t) => (channel === 'all' || t.channel === channel)
      && (!needle || t.name.toLocaleLowerCase('de-DE').includes(needle) || t.text.toLocaleLowerCase('de-DE').includes(needle)));
    if (!doc) return list.replaceChildren();
    if (rows.length === 0) {
      return list.replaceChildren(el('li', { class: 'recall-template-empty', text: doc.templates.length ? texts.noMatch : texts.empty }));
    }
    const verb = writable(bridge) ? 'Bearbeiten' : 'Ansehen';
    return list.replaceChildren(...rows.map((t) => {
      const button = el('button', { type: 'button', class: 'recall-template-row', 'aria-label': `${verb}: ${t.name}`,
        'aria-current': t.id === selected ? 'true' : null }, [
        el('strong', { text: t.name }), el('span', { class: 'ui-supporting', text: `${CHANNEL_LABEL[t.channel]} · ${texts.usageRow(t, doc)}` }),
      ]);
      button.addEventListener('click', () => open(t.id, t.channel));
      return el('li', {}, [button]);
    }));
  }

  function render() {
    scope.textContent = practiceScopeLabel(practiceContextFor(bridge), 'site');
    create.disabled = loading || !doc || !writable(bridge);
    reload.disabled = loading;
    renderList();
  }

  async function open(id, channel) {
    if (editor && editor.saving()) return;
    if (editor && editor.dirty() && !(await confirmDiscard(profile))) return;
    let fresh;
    try {
      fresh = await profile.cache.load(bridge, { fresh: true });
    } catch (error) {
      status.textContent = profile.error(error, bridge);
      return;
    }
    doc = fresh;
    editor?.destroy();
    selected = id;
    try {
      editor = createTemplateEditor(bridge, doc, profile, {
        id, channel, onSaved: (saved) => {
          doc = saved;
          setDetail(texts.afterSave);
          render();
        },
      });
    } catch (error) {
      setDetail(profile.error(error, bridge));
      return;
    }
    detail.replaceChildren(editor.element);
    editor.element.addEventListener('input', onDirtyChange);
    render();
    onDirtyChange();
  }

  async function load() {
    if (editor && editor.dirty() && !(await confirmDiscard(profile))) return;
    loading = true;
    status.textContent = texts.loading;
    render();
    try {
      doc = await profile.cache.load(bridge, { fresh: true });
      const cap = practiceCapability(bridge, 'templates');
      status.textContent = cap.state === 'available' ? texts.libraryHint : practiceCapabilityReason(cap, texts.label);
      setDetail(pickText());
    } catch (error) {
      doc = null;
      status.textContent = profile.error(error, bridge);
      setDetail(pickText());
    }
    loading = false;
    render();
  }

  // The cache moved on (another user, practice, site or capability): start over.
  function reset() {
    doc = null;
    const cap = practiceCapability(bridge, 'templates');
    status.textContent = cap.state === 'available' ? texts.reset : practiceCapabilityReason(cap, texts.label);
    setDetail(pickText());
    render();
  }

  filter.addEventListener('change', renderList);
  search.addEventListener('input', renderList);
  reload.addEventListener('click', load);
  create.addEventListener('click', () => open(null, filter.value === 'email' ? 'email' : 'sms'));
  setDetail(texts.initial ?? pickText());
  render();

  return {
    actions,
    status,
    load,
    reset,
    hasDocument: () => doc !== null,
    isLoading: () => loading,
    busy: () => Boolean(editor && (editor.dirty() || editor.saving())),
    destroy: () => editor?.destroy(),
  };
}

// ---------------------------------------------------------------- composer

/** What "auto" resolves to for the selected recalls: per type, and whether texts differ. */
export function resolveAutomatic(doc, channel, items) {
  const groups = new Map();
  for (const item of Array.isArray(items) ? items : []) {
    const typeId = typeof item?.typeId === 'string' ? item.typeId : null;
    const template = selectRecallTemplate(doc?.templates ?? [], channel, typeId);
    const key = JSON.stringify([typeId, template.id]);
    const entry = groups.get(key) ?? { typeId, template, count: 0 };
    entry.count += 1;
    groups.set(key, entry);
  }
  const combos = [...groups.values()];
  const pairs = new Set(combos.map((c) => JSON.stringify([c.template.subject, c.template.text])));
  const help = combos.map((c) => {
    const typeText = (c.typeId !== null && doc ? typeName(doc, c.typeId) : null) ?? 'Ohne bekannten Recalltyp';
    const templateText = c.template.id === null ? 'Allgemeiner Recalltext' : c.template.name;
    return `${c.count} × ${typeText} → ${templateText}`;
  }).join(' · ');
  return { combos, mixed: pairs.size > 1, template: combos[0]?.template ?? selectRecallTemplate([], channel, null), help };
}

/** The choices of a composer: automatic, own text and the channel's stored templates; a choice still offered stays. */
function fillRecallChoices(select, doc, channel) {
  const choice = select.value || 'auto';
  const own = (doc?.templates ?? []).filter((t) => t.channel === channel);
  select.replaceChildren(el('option', { value: 'auto', text: 'Automatisch je Recalltyp' }), el('option', { value: 'custom', text: 'Eigener Text' }),
    ...own.map((t) => el('option', { value: t.id, text: t.name })));
  select.value = [...select.options].some((o) => o.value === choice) ? choice : 'auto';
}

/**
 * Shows the text (and subject) a choice sends and its help line; an own
 * text stays as typed. Answers the text the length meter counts and whether
 * it is only provisional: when the recalls take different templates the
 * field stays empty and the meter counts the longest of their texts.
 */
function fillComposerText({ text, subject, help }, choice, doc, channel, items) {
  if (choice === 'custom') {
    help.textContent = TEXTS.custom;
    return { counted: text.value, provisional: false };
  }
  if (choice === 'auto') {
    const auto = resolveAutomatic(doc, channel, items);
    if (auto.mixed) {
      text.value = '';
      text.placeholder = TEXTS.mixed;
      if (subject) { subject.value = ''; subject.placeholder = TEXTS.mixedSubject; }
      help.textContent = TEXTS.mixedHelp + auto.help;
      return { counted: longestSms(auto.combos.map((c) => display(c.template.text))), provisional: true };
    }
    text.placeholder = '';
    text.value = display(auto.template.text);
    if (subject) subject.value = display(auto.template.subject || RECALL_TEMPLATE_DEFAULTS.email.subject);
    help.textContent = auto.help;
    return { counted: text.value, provisional: false };
  }
  const t = selectRecallTemplate(doc?.templates ?? [], channel, null, choice);
  text.value = display(t.text);
  if (subject) subject.value = display(t.subject || RECALL_TEMPLATE_DEFAULTS.email.subject);
  help.textContent = '';
  return { counted: text.value, provisional: false };
}

/** The text of several that takes the most SMS parts, and of those the most units. */
function longestSms(texts) {
  const size = (t) => {
    const { parts, units } = analyzeSms(t);
    return [parts, units];
  };
  let best = '';
  let bestSize = [0, 0];
  for (const t of texts) {
    const s = size(t);
    if (s[0] > bestSize[0] || (s[0] === bestSize[0] && s[1] > bestSize[1])) [best, bestSize] = [t, s];
  }
  return best;
}

/**
 * The template choice at the top of a recall send dialog. Answers {input,
 * setDisabled, destroy, refresh}; input() gives the text to send in wire form.
 */
export function mountRecallTemplateComposer(form, bridge, { channel = 'sms', items = [], text, subject = null, onChange = () => {} } = {}) {
  if (!(form instanceof Element)) throw fail('recall_template_composer_form_missing');
  if (!(text instanceof Element)) throw fail('recall_template_composer_text_missing');
  const isMail = channel === 'email';
  const selectId = nextId('rt-choice');
  const select = el('select', { id: selectId });
  const help = el('p', { class: 'ui-supporting recall-template-composer-help' });
  const note = el('p', { class: 'ui-supporting', text: TEXTS.helpExamples });
  const notice = el('p', { class: 'ui-notice', 'data-tone': 'warning', hidden: true });
  const adapt = el('button', { type: 'button', class: 'ghost-button', text: 'Für diesen Versand anpassen' });
  // Edit and reload are icon buttons: the row stays one line in the dialog.
  const iconButton = (action, label) => window.KELVOUI.actionButton?.(action, { ariaLabel: label, title: label })
    ?? el('button', { type: 'button', class: 'ghost-button', 'aria-label': label, text: label });
  const edit = iconButton('edit', 'Vorlage bearbeiten');
  const reload = iconButton('refresh', 'Neu laden');
  const chips = mountPlaceholderChips({ area: 'recalls', fields: isMail && subject ? [text, subject] : [text] });
  const meter = isMail ? null : createSmsMeter({ channel: 'sms', text: '', example: true, missing: ['Signatur'] });
  const section = el('section', { class: 'recall-template-composer' }, [
    el('label', { for: selectId, text: 'Recall-Vorlage' }), select, help, note, notice, chips.node,
    ...(meter ? [meter.element] : []), el('div', { class: 'recall-template-composer-actions' }, [adapt, edit, reload]),
  ]);
  form.prepend(section);

  let doc = null;
  let shownVersion = null;
  let changed = false;
  let disabled = false;
  let signature = null;
  const print = () => JSON.stringify([bridge.actor ?? null, bridge.identity ?? null, fingerprint(bridge)]);
  const mountedFor = print();
  const current = () => print() === mountedFor;
  const fields = isMail && subject ? [text, subject] : [text];

  const fillOptions = () => fillRecallChoices(select, doc, channel);

  // The meter follows a key once a frame; show() draws it at once and takes a pending one along.
  const typedMeter = window.KELVOUI.perFrame(() => meter?.update({ text: text.value }));

  function show() {
    typedMeter.cancel();
    const choice = select.value;
    for (const field of fields) field.readOnly = choice !== 'custom' || disabled;
    const { counted, provisional } = fillComposerText({ text, subject, help }, choice, doc, channel, items);
    meter?.update({ text: counted, missing: signature === null ? ['Signatur'] : [], provisional: provisional || signature === null });
    edit.disabled = disabled || choice === 'custom' || !writable(bridge);
    adapt.disabled = disabled || choice === 'custom';
    select.disabled = disabled;
    chips.setDisabled?.(disabled || choice !== 'custom');
  }

  async function refresh() {
    try {
      doc = await loadRecallTemplates(bridge, { fresh: true });
      shownVersion = doc.version;
      changed = false;
      notice.hidden = true;
      fillOptions();
    } catch (error) {
      // Without templates the dialog keeps working with its own text.
      doc = null;
      select.value = 'custom';
      notice.hidden = false;
      notice.textContent = recallTemplateError(error, bridge);
    }
    show();
    onChange();
  }

  function toCustom() {
    if (select.value === 'custom') return;
    if (text.value.trim() === '') text.value = display(RECALL_TEMPLATE_DEFAULTS[channel].text);
    if (subject && subject.value.trim() === '') subject.value = display(RECALL_TEMPLATE_DEFAULTS.email.subject);
    text.placeholder = '';
    select.value = 'custom';
    show();
    onChange();
  }

  const onKey = (event) => { if (select.value !== 'custom' && !disabled && event.key.length === 1) toCustom(); };
  for (const field of fields) field.addEventListener('keydown', onKey);
  const onInput = () => { typedMeter.schedule(); onChange(); };
  text.addEventListener('input', onInput);
  select.addEventListener('change', () => { show(); onChange(); });
  adapt.addEventListener('click', toCustom);
  reload.addEventListener('click', refresh);
  edit.addEventListener('click', () => {
    let id = select.value;
    if (id === 'auto') id = resolveAutomatic(doc, channel, items).template.id;
    openRecallTemplateEditor(bridge, { id: id ?? null, channel, onSaved: () => refresh() });
  });
  const onChanged = (event) => {
    if (event.detail?.api !== bridge || event.detail?.version === shownVersion) return;
    changed = true;
    notice.hidden = false;
    notice.textContent = TEXTS.changed;
    onChange();
  };
  win().addEventListener(CHANGED_EVENT, onChanged);
  const unsubscribe = win().KELVOSignature?.subscribe?.((sig) => {
    signature = sig && typeof sig.effective === 'string' ? sig.effective : null;
    if (doc || select.value === 'custom') show();
  });
  // The fixed choices stand before the library is in: a dialog may disable the
  // choice or ask for its input while the first load is still under way, and
  // an empty list would have no choice to show.
  fillOptions();
  refresh();

  return {
    async input() {
      if (!current()) throw fail('recall_template_context_changed');
      const choice = select.value;
      if (choice === 'custom') {
        return { text: wire(text.value), subject: subject ? wire(subject.value) : null, templateId: 'custom', templateVersion: doc?.version ?? null };
      }
      if (changed) throw fail('recall_template_changed');
      const fresh = await loadRecallTemplates(bridge, { fresh: true });
      if (fresh.version !== shownVersion) {
        notice.hidden = false;
        notice.textContent = TEXTS.moved;
        throw fail('recall_template_changed');
      }
      const auto = choice === 'auto' ? resolveAutomatic(fresh, channel, items) : null;
      const chosen = auto ? (auto.mixed ? RECALL_TEMPLATE_DEFAULTS[channel] : auto.template)
        : selectRecallTemplate(fresh.templates, channel, null, choice);
      return {
        text: chosen.text, subject: isMail ? (chosen.subject || RECALL_TEMPLATE_DEFAULTS.email.subject) : null,
        templateId: choice, templateVersion: fresh.version,
      };
    },
    setDisabled(value) {
      disabled = Boolean(value);
      show();
    },
    refresh,
    destroy() {
      win().removeEventListener(CHANGED_EVENT, onChanged);
      if (typeof unsubscribe === 'function') unsubscribe();
      for (const field of fields) field.removeEventListener('keydown', onKey);
      text.removeEventListener('input', onInput);
      typedMeter.cancel();
      chips.destroy?.();
      section.remove();
    },
  };
}

// -------------------------------------------------------------------- host

const TABS = Object.freeze([
  ['message-templates', 'Nachrichten'],
  ['recall-templates', 'Recalls'],
  ['patient-selection-templates', 'Patientenlisten'],
  ['invoice-templates', 'Rechnungen'],
]);

/**
 * The Templates view: the send view's message templates become the first
 * tab, recall templates the second. Patient-list and invoice templates join
 * through `mountPatientSelectionTemplates` and `mountInvoiceTemplates` on
 * window once those exist; until then their tabs stay hidden.
 */
export function mountRecallTemplates(root, bridge) {
  if (!(root instanceof Element)) throw fail('templates_view_missing');
  const intro = [...root.children].find((c) => c.classList.contains('page-intro') || c.classList.contains('page-header'));
  // The page framework may already have moved the intro's buttons into an
  // action group of its own next to the header; they belong to the messages.
  const origin = [...root.children].filter((c) => c.classList.contains('page-header-origin-actions'));
  const messagePanel = el('div', { id: 'message-templates-panel', role: 'tabpanel', class: 'template-tab-panel' });
  messagePanel.append(...[...root.childNodes].filter((n) => n !== intro && !origin.includes(n)));
  const messageActions = el('div', { class: 'page-actions', role: 'group', 'aria-label': 'Aktionen für Nachrichtenvorlagen' });
  if (intro) messageActions.append(...intro.querySelectorAll(':scope > button, :scope > .intro-actions button'));
  for (const group of origin) {
    messageActions.append(...group.children);
    group.remove();
  }

  const tablist = el('div', { role: 'tablist', 'aria-label': 'Vorlagenbereich', class: 'page-tabs recall-template-tabs' });
  const panels = { 'message-templates': messagePanel };
  const tabs = TABS.map(([key, label]) => {
    const tab = el('button', { type: 'button', role: 'tab', class: 'page-tab', id: `${key}-tab`, 'aria-controls': `${key}-panel`, text: label });
    if (!panels[key]) panels[key] = el('div', { id: `${key}-panel`, role: 'tabpanel', class: 'template-tab-panel', hidden: true });
    panels[key].setAttribute('aria-labelledby', tab.id);
    tablist.append(tab);
    return tab;
  });
  root.append(tablist, ...Object.values(panels));

  const library = mountTemplateLibrary(panels['recall-templates'], bridge, RECALL_PROFILE, { onDirtyChange: () => {} });
  const sideModules = {
    'patient-selection-templates': 'mountPatientSelectionTemplates',
    'invoice-templates': 'mountInvoiceTemplates',
  };
  const side = {};
  // Every tab's buttons and status line sit in the view's one action bar,
  // each shown while its own panel is: the same row, the same right edge and
  // the same order (the refresh last) on every tab. A side module that
  // arrives later brings its own, so the bar is laid out again then.
  let header = null;
  const mountHeader = () => {
    const own = (key, part) => {
      const element = side[key]?.api?.[part];
      return element instanceof Element ? [{ element, panel: panels[key] }] : [];
    };
    const sideKeys = Object.keys(sideModules);
    header = win().KELVOPageHeader?.mount?.(root, {
      tabs: tablist,
      actions: [{ element: messageActions, panel: messagePanel }, { element: library.actions, panel: panels['recall-templates'] },
        ...sideKeys.flatMap((key) => own(key, 'actions'))],
      status: [{ element: library.status, panel: panels['recall-templates'] }, ...sideKeys.flatMap((key) => own(key, 'status'))],
    });
  };
  // A side module may load after this host (the page's module order): it
  // announces itself with "kelvo-templates-module" and its tab appears then.
  const attachSideModules = () => {
    let added = false;
    for (const [key, name] of Object.entries(sideModules)) {
      const tab = tabs[TABS.findIndex(([k]) => k === key)];
      const mount = win()[name];
      if (!side[key] && typeof mount === 'function') {
        side[key] = { api: mount(panels[key], bridge), activated: false };
        added = true;
      }
      tab.hidden = !side[key];
    }
    if (added && header) mountHeader();
  };
  attachSideModules();
  win().addEventListener('kelvo-templates-module', attachSideModules);
  const visibleTabs = () => tabs.filter((t) => !t.hidden);

  function activate(key = 'message-templates', focus = false) {
    for (const [i, [k]] of TABS.entries()) {
      const on = k === key;
      tabs[i].setAttribute('aria-selected', String(on));
      tabs[i].tabIndex = on ? 0 : -1;
      panels[k].hidden = !on;
      if (on && focus) tabs[i].focus();
    }
    if (key === 'recall-templates' && !library.hasDocument() && !library.isLoading()) library.load();
    if (key === 'patient-selection-templates' && side[key] && !side[key].activated) {
      side[key].activated = true;
      side[key].api?.refresh?.();
    }
    if (key === 'invoice-templates') side[key]?.api?.ensureLoaded?.() ?? side[key]?.api?.load?.();
  }
  tablist.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab) activate(tab.id.replace(/-tab$/, ''));
  });
  tablist.addEventListener('keydown', (event) => {
    const list = visibleTabs();
    const index = list.indexOf(document.activeElement);
    if (index < 0) return;
    const moves = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: list.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = list[(moves[event.key] + list.length) % list.length];
    activate(next.id.replace(/-tab$/, ''), true);
  });

  // The library follows the cache: another actor, site or capability resets
  // it. The check runs while the library's tab is in front and once on its
  // way back into view: a reset nobody can see can wait until then.
  let wasCurrent = recallCacheCurrent(bridge);
  const check = () => {
    const now = recallCacheCurrent(bridge);
    if (wasCurrent && !now && library.hasDocument()) library.reset();
    wasCurrent = now;
  };
  const ticker = win().KELVOUI.whileShown(panels['recall-templates'], check, TICK_MS);
  const offConnection = bridge.onConnection?.(() => { wasCurrent = true; check(); library.reset(); });

  win().KELVODrafts?.register('recall-templates', () => library.busy());
  const invoiceTemplates = Object.freeze({
    open() {
      win().showView?.('templates');
      activate('invoice-templates', true);
    },
  });
  win().KELVOInvoiceTemplates = invoiceTemplates;
  mountHeader();
  activate('message-templates');

  return {
    refresh: () => library.load(),
    activate,
    destroy() {
      ticker.stop();
      if (typeof offConnection === 'function') offConnection();
      win().removeEventListener('kelvo-templates-module', attachSideModules);
      library.destroy();
      for (const entry of Object.values(side)) entry.api?.destroy?.();
      if (win().KELVOInvoiceTemplates === invoiceTemplates) delete win().KELVOInvoiceTemplates;
      void header;
    },
  };
}
