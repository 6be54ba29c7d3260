// Patient-selection templates on the page: the library in the "Patientenlisten"
// tab of the Templates view, the editor as a dialog, and the template choice
// inside the message dialog for a patient selection (and the single e-mail of
// the send view). Cache, editor and library are the shared ones of the recall
// templates (recall-templates-ui.mjs) with this kind's profile; the composer
// is this module's own, since it has no recall types but a single mode.
//
// The document is versioned like every template document: a save posts the
// whole list with the version read. A load that overlapped a save of this
// page may carry the state before it and is refused.
import {
  PATIENT_SELECTION_TEMPLATE_DEFAULTS, applyPatientSelectionTemplateEdit, patientSelectionTemplateError,
  selectPatientSelectionTemplate, validatePatientSelectionTemplateDocument,
} from './patient-selection-template-core.mjs';
import { RECALL_TEMPLATE_LIMITS } from './recall-template-core.mjs';
import {
  mountTemplateLibrary, openTemplateEditorDialog, templateDocumentCache, templatesWritable,
} from './recall-templates-ui.mjs';
import { practiceContextFor } from './practice-context.mjs';
import { toDisplay, toWire } from './message-placeholders.mjs';
import { mountPlaceholderChips } from './placeholder-chips.mjs';
import { createSmsMeter } from './sms-meter.mjs';

export { patientSelectionTemplateError };

export const PATIENT_SELECTION_TEMPLATES_CHANGED = 'kelvo-patient-selection-templates-changed';
const AREA = 'patientLists';
const TICK_MS = 250;
const TEXTS = Object.freeze({
  custom: 'Eigener Text für diesen Versand. Gespeicherte Vorlagen bleiben unverändert.',
  builtIn: 'Allgemeiner Nachrichtentext · noch kein Praxisstandard gespeichert',
  loadFailedSingle: 'Vorlagen konnten nicht geladen werden. Bitte erneut laden.',
  changed: 'Gespeicherte Vorlagen geändert. Ihr Text bleibt erhalten. Vorlagen neu laden und Vorschau erneut prüfen.',
  moved: 'Vorlagenstand geändert. Vorlagen neu laden und Vorschau erneut prüfen.',
});

const fail = (code) => new Error(code);
const win = () => (typeof window !== 'undefined' ? window : null);
const display = (text) => toDisplay(text, AREA).text;
const wire = (text) => toWire(text, AREA).text;

const CACHE = templateDocumentCache({
  kind: 'selection-templates', validate: validatePatientSelectionTemplateDocument,
  contextCode: 'selection_template_context_changed', changedEvent: PATIENT_SELECTION_TEMPLATES_CHANGED,
  staleCode: 'selection_template_changed',
});

/** The templates document; concurrent loads share one request. */
export const loadPatientSelectionTemplates = (bridge, options) => CACHE.load(bridge, options);
/** Whether the cached document still belongs to what the bridge shows now. */
export const patientSelectionCacheCurrent = (bridge) => CACHE.current(bridge);

const PROFILE = Object.freeze({
  cache: CACHE,
  error: patientSelectionTemplateError,
  apply: applyPatientSelectionTemplateEdit,
  defaults: PATIENT_SELECTION_TEMPLATE_DEFAULTS,
  area: AREA,
  limits: RECALL_TEMPLATE_LIMITS,
  types: false,
  // Subject and text that are left blank are refused by the template rules.
  required: ['name'],
  notFound: 'selection_template_not_found',
  usages: [['manual', 'Manuell auswählbar'], ['default', 'Als Standard verwenden']],
  usageHelp: Object.freeze({
    default: 'Wird für diesen Kanal automatisch in Patientenlisten verwendet.',
    manual: 'Wird nur verwendet, wenn Sie diese Vorlage beim Versand auswählen.',
  }),
  reloadFirst: /409|conflict|version|selection_template_changed|site_settings_forbidden/,
  texts: Object.freeze({
    label: 'Patientenlisten-Vorlagen',
    view: 'Patientenlisten-Vorlage ansehen',
    edit: 'Patientenlisten-Vorlage bearbeiten',
    create: 'Neue Patientenlisten-Vorlage',
    save: 'Vorlage speichern',
    saved: 'Vorlage gespeichert.',
    help: 'Platzhalter werden erst beim Versand persönlich ersetzt. Keine Patientendaten, Diagnosen oder Befunde in Vorlagen speichern.',
    dialog: 'Patientenlisten-Vorlage',
    discard: 'Ungespeicherte Änderungen dieser Vorlage verwerfen?',
    loading: 'Patientenlisten-Vorlagen werden geladen …',
    libraryHint: 'Je Kanal kann eine Vorlage als Standard dienen. Weitere Vorlagen sind beim Versand frei auswählbar.',
    initial: 'Vorlagen öffnen oder neu laden.',
    pick: 'Links eine Vorlage auswählen oder eine neue Vorlage anlegen.',
    pickReadOnly: 'Eine Vorlage aus der Liste ansehen.',
    noMatch: 'Keine passenden Vorlagen.',
    empty: 'Noch keine Patientenlisten-Vorlagen. Automatisch wird der allgemeine Nachrichtentext verwendet.',
    reset: 'Verbindung geändert. Vorlagen neu laden.',
    afterSave: 'Vorlage gespeichert.',
    reload: 'Patientenlisten-Vorlagen neu laden',
    newTemplate: 'Neue Vorlage',
    actions: 'Aktionen für Patientenlisten-Vorlagen',
    search: 'Patientenlisten-Vorlagen durchsuchen',
    usageRow: (t) => (t.isDefault ? 'Standard' : 'Manuell auswählbar'),
  }),
});

/**
 * The editor in a dialog. `seed` ({text, subject}, wire form) fills a new
 * template; it closes by itself when the cache or `isCurrent` no longer holds.
 */
export function openPatientSelectionTemplateEditor(bridge, { id = null, channel = 'sms', seed = null, onSaved, isCurrent } = {}) {
  return openTemplateEditorDialog(bridge, PROFILE, { id, channel, seed, onSaved, isCurrent });
}

/**
 * The library in the Templates view's "Patientenlisten" tab. Answers
 * {refresh, destroy} and its `actions` and `status`, which the host puts into
 * the view's action bar.
 */
export function mountPatientSelectionTemplates(panel, bridge) {
  if (!(panel instanceof Element)) throw fail('patient_selection_templates_panel_missing');
  const library = mountTemplateLibrary(panel, bridge, PROFILE);
  // Until the host moves them into the view's action bar, the panel holds
  // its actions and status line.
  panel.prepend(library.actions, library.status);
  // The library follows the cache; the check runs while this tab is in front
  // and once on its way back into view.
  let wasCurrent = CACHE.current(bridge);
  const check = () => {
    const now = CACHE.current(bridge);
    if (wasCurrent && !now && library.hasDocument()) library.reset();
    wasCurrent = now;
  };
  const ticker = win().KELVOUI.whileShown(panel, check, TICK_MS);
  const offConnection = bridge.onConnection?.(() => { if (library.hasDocument()) library.reset(); });
  win()?.KELVODrafts?.register?.('patient-selection-templates', () => library.busy());
  return {
    actions: library.actions,
    status: library.status,
    refresh: () => library.load(),
    destroy() {
      ticker.stop();
      if (typeof offConnection === 'function') offConnection();
      library.destroy();
    },
  };
}

// ---------------------------------------------------------------- composer

// A class and a text over the page's element builder (icons.js), read at call time.
const node = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });

/** The composer's elements: choice, help, notice, placeholder chips, SMS meter and actions; nothing wired. */
function buildSelectionComposer({ isMail, single, fields }) {
  const select = node('select', 'selection-template-choice');
  select.id = `selection-template-choice-${Math.random().toString(36).slice(2, 10)}`;
  const label = node('label', '', single ? 'Vorlage' : 'Patientenlisten-Vorlage');
  label.htmlFor = select.id;
  const help = node('p', 'ui-supporting recall-template-composer-help');
  const notice = node('p', 'ui-notice');
  notice.dataset.tone = 'warning';
  notice.hidden = true;
  const adapt = actionButton('edit', 'Für diesen Versand anpassen', false);
  const edit = actionButton('edit', 'Vorlage bearbeiten', single);
  const saveAs = actionButton('create', 'Als Vorlage speichern', single);
  const reload = actionButton('refresh', 'Neu laden', single);
  const chips = mountPlaceholderChips({ area: AREA, fields });
  const meter = isMail ? null : createSmsMeter({ channel: 'sms', text: '', example: true });
  const actions = node('div', 'recall-template-composer-actions');
  actions.append(adapt, edit, saveAs, reload);
  const section = node('section', 'recall-template-composer selection-template-composer');
  section.append(label, select, help, notice, chips.node, ...(meter ? [meter.element] : []), actions);
  return { select, help, notice, adapt, edit, saveAs, reload, chips, meter, section };
}

/** Which of the composer's controls may be used now. */
function drawSelectionComposer({ select, adapt, edit, saveAs, reload, chips, meter }, { disabled, asking, choice, loaded, readOnly, fields, text }) {
  select.disabled = disabled || asking;
  adapt.disabled = disabled || choice === 'custom';
  edit.disabled = disabled || choice === 'custom' || readOnly || !loaded;
  saveAs.disabled = disabled || readOnly || !loaded || text.value.trim() === '';
  reload.disabled = disabled;
  chips.setDisabled?.(disabled);
  for (const field of fields) field.readOnly = disabled;
  meter?.update({ text: text.value });
}

function actionButton(action, label, iconOnly) {
  const ui = win()?.KELVOUI;
  if (iconOnly && typeof ui?.actionButton === 'function') return ui.actionButton(action, { ariaLabel: label, title: label });
  const b = node('button', 'ghost-button', label);
  b.type = 'button';
  if (iconOnly) b.setAttribute('aria-label', label);
  return b;
}


/** Whether the bridge still shows the owner, identity and site the composer was mounted for, and its host still holds. */
function composerOwnerCheck(bridge, isCurrent) {
  const print = () => JSON.stringify([bridge.actor ?? null, bridge.identity ?? null, practiceContextFor(bridge).site?.id ?? null]);
  const mountedFor = print();
  return () => print() === mountedFor && isCurrent() === true;
}

// A text handed in (the draft of the send view) stays the user's own; a
// missing subject or text of it takes the general one.
function seedComposerText(state, { isMail, text, mailSubject, builtIn, initialText, initialSubject }) {
  const typedText = typeof initialText === 'string' && initialText.trim() !== '';
  const typedSubject = isMail && typeof initialSubject === 'string' && initialSubject.trim() !== '';
  if (typedText || typedSubject) {
    state.choice = 'custom';
    text.value = typedText ? initialText : display(builtIn.text);
    if (mailSubject) mailSubject.value = typedSubject ? initialSubject : display(builtIn.subject);
  }
}

/**
 * The choice on screen: its options, the chosen template in the fields,
 * the help and notice lines and which controls may be used. Answers
 * {fillOptions, showChoice, render, setNotice, toCustom}.
 */
function selectionChoiceView(parts, state, { channel, builtIn, text, mailSubject, fields, writable }) {
  const { select, help, notice } = parts;

  function fillOptions() {
    const own = (state.doc?.templates ?? []).filter((t) => t.channel === channel);
    const options = [['auto', 'Praxisstandard'], ['custom', 'Eigener Text'], ...own.map((t) => [t.id, t.name])].map(([value, name]) => {
      const option = node('option', '', name);
      option.value = value;
      return option;
    });
    select.replaceChildren(...options);
    if (!options.some((o) => o.value === state.choice)) state.choice = 'auto';
    select.value = state.choice;
  }

  // Shows the chosen template in the fields (nothing for "custom").
  function showChoice() {
    if (state.choice === 'custom') {
      help.textContent = TEXTS.custom;
      return;
    }
    let template;
    try {
      template = selectPatientSelectionTemplate(state.doc?.templates ?? [], channel, state.choice);
    } catch {
      state.choice = 'auto';
      select.value = 'auto';
      template = selectPatientSelectionTemplate(state.doc?.templates ?? [], channel, 'auto');
    }
    text.value = display(template.text);
    if (mailSubject) mailSubject.value = display(template.subject || builtIn.subject);
    if (template.id === null) help.textContent = TEXTS.builtIn;
    else help.textContent = `${template.name} · ${state.choice === 'auto' ? 'Praxisstandard' : 'Manuell ausgewählt'}`;
  }

  const render = () => drawSelectionComposer(parts, {
    disabled: state.disabled, asking: state.asking, choice: state.choice, loaded: state.doc !== null, readOnly: !writable(), fields, text,
  });

  function setNotice(message) {
    notice.hidden = !message;
    notice.textContent = message || '';
  }

  function toCustom() {
    if (state.choice === 'custom') return;
    state.choice = 'custom';
    select.value = 'custom';
    help.textContent = TEXTS.custom;
    render();
  }

  return { fillOptions, showChoice, render, setNotice, toCustom };
}

/** Reads the templates afresh and shows the choice again; without templates the dialog keeps working with its own text. */
function composerRefresh(bridge, state, choiceView, { parts, builtIn, text, mailSubject, single, onChange }) {
  return async function refresh() {
    try {
      state.doc = await CACHE.load(bridge, { fresh: true });
      state.shownVersion = state.doc.version;
      state.changed = false;
      choiceView.setNotice('');
      choiceView.fillOptions();
      choiceView.showChoice();
    } catch (error) {
      state.doc = null;
      if (state.choice !== 'custom') {
        state.choice = 'custom';
        if (text.value.trim() === '') text.value = display(builtIn.text);
        if (mailSubject && mailSubject.value.trim() === '') mailSubject.value = display(builtIn.subject);
      }
      choiceView.fillOptions();
      parts.select.value = 'custom';
      parts.help.textContent = TEXTS.custom;
      choiceView.setNotice(single ? TEXTS.loadFailedSingle : patientSelectionTemplateError(error, bridge));
    }
    choiceView.render();
    onChange();
  };
}

/** A choice from the list; in single mode the user's own text is replaced only once they agree. */
function composerChoose(state, choiceView, { select, single, text, confirm, current, onChange }) {
  return async function choose(next) {
    if (next === state.choice) return;
    if (single && state.choice === 'custom' && next !== 'custom' && text.value.trim() !== '') {
      select.value = state.choice;
      state.asking = true;
      choiceView.render();
      let answer = false;
      try {
        answer = await confirm({
          title: 'Eigenen Text ersetzen?',
          message: 'Die gewählte Vorlage ersetzt Betreff und Nachricht in dieser E-Mail.',
          confirmLabel: 'Vorlage übernehmen',
        });
      } catch {
        answer = false;
      }
      state.asking = false;
      if (answer !== true || !current()) {
        choiceView.render();
        return;
      }
    }
    state.choice = next;
    select.value = next;
    choiceView.showChoice();
    choiceView.render();
    onChange();
  };
}

/**
 * The composer's listeners: typing makes the text the user's own; the
 * choice, "adapt", reload, and the editor for the chosen template or a new
 * one seeded with the text. Answers the input listener, to be removed on destroy.
 */
function wireSelectionComposer(bridge, parts, state, { channel, text, mailSubject, fields, current, choiceView, choose, refresh, onChange }) {
  const { select, adapt, edit, saveAs, reload } = parts;
  // A key makes the text the user's own at once; the controls and the
  // meter that follow the text are drawn once a frame.
  const drawn = win().KELVOUI.perFrame(choiceView.render);
  const onInput = () => {
    choiceView.toCustom();
    drawn.schedule();
    onChange();
  };
  onInput.stop = drawn.cancel;
  for (const field of fields) field.addEventListener('input', onInput);
  select.addEventListener('change', () => choose(select.value));
  adapt.addEventListener('click', () => { choiceView.toCustom(); onChange(); text.focus(); });
  reload.addEventListener('click', refresh);
  edit.addEventListener('click', () => {
    let id = state.choice;
    if (id === 'auto') id = selectPatientSelectionTemplate(state.doc?.templates ?? [], channel, 'auto').id;
    openPatientSelectionTemplateEditor(bridge, { id: id ?? null, channel, isCurrent: current, onSaved: () => refresh() });
  });
  saveAs.addEventListener('click', () => {
    if (text.value.trim() === '') return;
    const seed = { text: wire(text.value), ...(mailSubject ? { subject: wire(mailSubject.value) } : {}) };
    openPatientSelectionTemplateEditor(bridge, { id: null, channel, seed, isCurrent: current, onSaved: () => refresh() });
  });
  return onInput;
}

// Another save of the templates (here or on another workstation) marks a
// chosen template as changed; the text in the fields stays.
function templateChangeListener(bridge, state, { setNotice, onChange }) {
  return (event) => {
    if (event.detail?.api !== bridge || event.detail?.version === state.shownVersion || state.choice === 'custom') return;
    state.changed = true;
    setNotice(TEXTS.changed);
    onChange();
  };
}

/**
 * The text and subject in wire form and, unless the user wrote their own,
 * the template choice with the version read just now; a choice whose
 * templates moved since they were shown is refused.
 */
function composerInput(bridge, state, { text, mailSubject, current, setNotice }) {
  return async function input() {
    if (!current()) throw fail('selection_template_context_changed');
    if (state.asking) throw fail('selection_template_changed');
    const fieldsNow = { text: wire(text.value), subject: mailSubject ? wire(mailSubject.value) : null };
    if (state.choice === 'custom') return fieldsNow;
    if (state.changed) throw fail('selection_template_changed');
    const fresh = await CACHE.load(bridge, { fresh: true });
    if (!current()) throw fail('selection_template_context_changed');
    if (fresh.version !== state.shownVersion) {
      setNotice(TEXTS.moved);
      throw fail('selection_template_changed');
    }
    return { ...fieldsNow, templateId: state.choice, templateVersion: fresh.version };
  };
}

/**
 * The template choice inside the message dialog. `text` and `subject` are
 * the dialog's fields (subject only for e-mail). Answers {input, setDisabled,
 * destroy, refresh}; input() gives the text and subject in wire form and,
 * unless the user wrote their own, the template choice and version.
 */
export function mountPatientSelectionTemplateComposer(form, bridge, {
  channel = 'sms', text, subject = null, single = false, initialText = '', initialSubject = '',
  confirm = (options) => win().KELVODialog.confirm(options), onChange = () => {}, isCurrent = () => true,
} = {}) {
  if (!(form instanceof Element)) throw fail('selection_template_composer_form_missing');
  if (!(text instanceof Element)) throw fail('selection_template_composer_text_missing');
  if (channel !== 'sms' && channel !== 'email') throw fail('selection_template_invalid');
  const isMail = channel === 'email';
  const mailSubject = isMail && subject instanceof Element ? subject : null;
  const fields = mailSubject ? [text, mailSubject] : [text];
  const parts = buildSelectionComposer({ isMail, single, fields });
  form.prepend(parts.section);

  const builtIn = PATIENT_SELECTION_TEMPLATE_DEFAULTS[channel];
  const current = composerOwnerCheck(bridge, isCurrent);
  // The document read, the version shown, whether a save since then changed
  // it, whether the user is being asked, and the choice itself.
  const state = { doc: null, shownVersion: null, changed: false, disabled: false, asking: false, choice: 'auto' };
  seedComposerText(state, { isMail, text, mailSubject, builtIn, initialText, initialSubject });

  const choiceView = selectionChoiceView(parts, state, { channel, builtIn, text, mailSubject, fields, writable: () => templatesWritable(bridge) });
  const refresh = composerRefresh(bridge, state, choiceView, { parts, builtIn, text, mailSubject, single, onChange });
  const choose = composerChoose(state, choiceView, { select: parts.select, single, text, confirm, current, onChange });
  const onInput = wireSelectionComposer(bridge, parts, state, { channel, text, mailSubject, fields, current, choiceView, choose, refresh, onChange });
  const onChanged = templateChangeListener(bridge, state, { setNotice: choiceView.setNotice, onChange });
  win().addEventListener(PATIENT_SELECTION_TEMPLATES_CHANGED, onChanged);
  choiceView.fillOptions();
  if (state.choice === 'custom') parts.help.textContent = TEXTS.custom;
  choiceView.render();
  refresh();

  return {
    input: composerInput(bridge, state, { text, mailSubject, current, setNotice: choiceView.setNotice }),
    setDisabled(value) {
      state.disabled = Boolean(value);
      choiceView.render();
    },
    refresh,
    destroy() {
      win().removeEventListener(PATIENT_SELECTION_TEMPLATES_CHANGED, onChanged);
      for (const field of fields) field.removeEventListener('input', onInput);
      onInput.stop();
      parts.chips.destroy?.();
      parts.section.remove();
    },
  };
}

// The Templates view finds the library on window, also when it mounted first.
if (typeof window !== 'undefined') {
  window.mountPatientSelectionTemplates = mountPatientSelectionTemplates;
  window.dispatchEvent(new Event('kelvo-templates-module'));
}
