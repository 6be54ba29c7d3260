/*
 * Placeholder insertion chips: one button per placeholder of a message area
 * that puts the placeholder at the cursor of the text field used last. A
 * chip never breaks a field's limits: nothing goes into a disabled or
 * read-only field, and nothing that would take the field past its
 * `maxLength` or that the field's own `fits` rule refuses. An unavailable
 * chip stays focusable so that its reason can be read; it just inserts
 * nothing.
 */
import { definitionsFor } from './message-placeholders.mjs';

const DEFAULT_UNAVAILABLE = 'Dieser Platzhalter ist gerade nicht verfügbar.';

let descriptionCounter = 0;

function unavailableReason(unavailable, name, definition) {
  let value;
  if (typeof unavailable === 'function') value = unavailable(name, definition);
  else if (unavailable instanceof Map) value = unavailable.get(name);
  else if (unavailable && typeof unavailable === 'object' && Object.hasOwn(unavailable, name)) value = unavailable[name];
  if (value === true) return DEFAULT_UNAVAILABLE;
  if (typeof value === 'string' && value.trim() !== '') return value.trim();
  return '';
}

export function mountPlaceholderChips({
  area, fields = [], names = null, unavailable = null, disabled = false, readOnly = false,
  insertValue = null, onInsert = null, className = '', documentRef = globalThis.document, includeLegacy = false, fits = null,
} = {}) {
  if (!documentRef || typeof documentRef.createElement !== 'function') throw new Error('placeholder_document_invalid');
  const doc = documentRef;
  const fieldList = Array.from(fields || []).filter(Boolean);
  const wanted = Array.isArray(names) ? names : null;
  // Legacy placeholders (Praxis in messages) still resolve; a caller that
  // edits stored texts may offer them again.
  const definitions = definitionsFor(area, { includeLegacy }).filter((definition) => !wanted || wanted.includes(definition.name));

  const group = doc.createElement('div');
  group.className = ['ui-placeholder-chips', className].filter(Boolean).join(' ');
  group.setAttribute('role', 'group');
  group.setAttribute('aria-label', 'Platzhalter einfügen');
  const descriptions = doc.createElement('div');
  descriptions.className = 'ui-placeholder-descriptions';

  let lastField = null;
  let isDisabled = disabled === true;
  let isReadOnly = readOnly === true;
  let currentUnavailable = unavailable;
  const cleanups = [];
  const listen = (target, type, handler) => {
    target.addEventListener(type, handler);
    cleanups.push(() => target.removeEventListener(type, handler));
  };
  for (const field of fieldList) listen(field, 'focus', () => { lastField = field; });

  const chips = definitions.map((definition) => {
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'ui-placeholder-chip';
    button.textContent = definition.display;
    button.dataset.placeholder = definition.name;
    button.setAttribute('aria-label', `${definition.display} einfügen`);
    const description = doc.createElement('p');
    description.className = 'ui-placeholder-description';
    description.id = `placeholder-description-${++descriptionCounter}`;
    const chip = { button, description, definition, reason: '' };
    const show = (visible) => description.classList.toggle('ui-placeholder-description-visible', visible && chip.reason !== '');
    listen(button, 'pointerenter', () => show(true));
    listen(button, 'pointerleave', () => show(doc.activeElement === button));
    listen(button, 'focus', () => show(true));
    listen(button, 'blur', () => show(button.matches(':hover')));
    listen(button, 'click', () => insert(chip));
    group.append(button);
    return chip;
  });
  group.append(descriptions);

  function applyState() {
    let anyReason = false;
    for (const chip of chips) {
      const { button, description, definition } = chip;
      chip.reason = unavailableReason(currentUnavailable, definition.name, definition);
      let title = `{${definition.display}} · Beispiel: ${definition.sample}`;
      if (chip.reason) {
        anyReason = true;
        title += ` · Nicht verfügbar: ${chip.reason}`;
        description.textContent = chip.reason;
        if (!description.isConnected) descriptions.append(description);
        button.setAttribute('aria-describedby', description.id);
      } else {
        description.remove();
        description.classList.remove('ui-placeholder-description-visible');
        button.removeAttribute('aria-describedby');
      }
      button.title = title;
      button.disabled = isDisabled;
      const blocked = isReadOnly || chip.reason !== '';
      if (blocked) button.setAttribute('aria-disabled', 'true');
      else button.removeAttribute('aria-disabled');
    }
    descriptions.hidden = !anyReason;
  }

  function insert(chip) {
    if (isDisabled || isReadOnly || chip.reason) return;
    const { name } = chip.definition;
    if (typeof onInsert === 'function') onInsert(name, chip.definition);
    const field = lastField && fieldList.includes(lastField) ? lastField : fieldList[0];
    if (!field || field.disabled || field.readOnly) return;
    const value = typeof insertValue === 'function' ? String(insertValue(name, chip.definition)) : `{${chip.definition.display}}`;
    const current = field.value;
    const start = field.selectionStart ?? current.length;
    const end = field.selectionEnd ?? start;
    const next = current.slice(0, start) + value + current.slice(end);
    if (field.maxLength >= 0 && next.length > field.maxLength) return;
    if (typeof fits === 'function' && !fits(next)) return;
    field.value = next;
    const caret = start + value.length;
    field.setSelectionRange?.(caret, caret);
    const EventType = field.ownerDocument?.defaultView?.Event ?? Event;
    field.dispatchEvent(new EventType('input', { bubbles: true }));
    field.focus();
  }

  applyState();
  return {
    node: group,
    element: group,
    // An unchanged state rewrites nothing: hosts call these on every redraw.
    setDisabled(value) { if (isDisabled !== (value === true)) { isDisabled = value === true; applyState(); } },
    setReadOnly(value) { if (isReadOnly !== (value === true)) { isReadOnly = value === true; applyState(); } },
    setUnavailable(value) { currentUnavailable = value; applyState(); },
    destroy() {
      for (const cleanup of cleanups.splice(0)) cleanup();
      group.remove();
    },
  };
}
