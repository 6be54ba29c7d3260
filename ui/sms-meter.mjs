/*
 * The SMS meter under every SMS text field: parts, used units, one bar per
 * part and short notes on why a text costs more than it seems (Unicode,
 * special characters, missing values). It is redrawn on every keystroke, so
 * it only touches what changed: the bars are reused and the notes, which a
 * screen reader announces, are replaced only when their text differs.
 */
import { analyzeSmsParts } from './sms-core.mjs';
import { progressFromParts } from './sms-part-progress.mjs';
import { quantityLabel } from './quantity-label.mjs';

const MAX_PARTS = 3;

const DEFAULTS = Object.freeze({
  channel: 'sms', text: '', example: false, describeProvisional: true, missing: Object.freeze([]), provisional: false,
});

function cleanMissing(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((item) => typeof item === 'string').map((item) => item.trim()).filter(Boolean);
}

// The raw options as given, merged; the state is derived from them.
function normalize(raw) {
  const missing = cleanMissing(raw.missing);
  return {
    channel: typeof raw.channel === 'string' ? raw.channel : DEFAULTS.channel,
    text: typeof raw.text === 'string' ? raw.text : '',
    example: raw.example === true,
    describeProvisional: raw.describeProvisional !== false,
    missing,
    provisional: raw.provisional === true || missing.length > 0,
  };
}

function notesFor(state, analysis) {
  const notes = [];
  if (state.provisional && state.describeProvisional) {
    notes.push(['note', state.missing.length
      ? `Vorläufig: fehlende Werte (${state.missing.join(', ')}) sind noch nicht eingesetzt.`
      : 'Vorläufig: Werte fehlen noch.']);
  }
  if (state.example) notes.push(['note', 'Beispielrechnung: Die Anzeige basiert auf Beispielwerten.']);
  if (analysis.encoding === 'Unicode') {
    notes.push(['note', 'Unicode: Bis zu 70 Zeicheneinheiten in einer SMS, bei längeren Nachrichten bis zu 67 je Teil. Emojis können doppelt zählen.']);
  } else if (analysis.units > analysis.characters) {
    notes.push(['note', 'Sonderzeichen können in der SMS-Länge doppelt zählen.']);
  }
  if (analysis.parts > MAX_PARTS) notes.push(['warning', 'Nachricht überschreitet 3 SMS-Teile. Bitte den Text kürzen.']);
  return notes;
}

export function createSmsMeter(options = {}) {
  const doc = globalThis.document;
  let raw = { ...DEFAULTS, ...(options && typeof options === 'object' ? options : {}) };
  let state = normalize(raw);
  let notesKey = null;

  const element = doc.createElement('section');
  element.className = 'ui-sms-meter';
  element.setAttribute('aria-label', 'SMS-Zählung');
  const summary = doc.createElement('p');
  summary.className = 'ui-sms-meter-summary';
  const segments = doc.createElement('div');
  segments.className = 'ui-sms-meter-segments';
  segments.setAttribute('role', 'group');
  segments.setAttribute('aria-label', 'SMS-Teile');
  const notes = doc.createElement('div');
  notes.className = 'ui-sms-meter-notes';
  notes.setAttribute('aria-live', 'polite');
  element.append(summary, segments, notes);

  // `counted` is a count the caller already made (analyzeSmsParts plus the
  // text it counted); it is taken only for the very text shown.
  function render(counted = null) {
    // One count gives both the summary and the bars.
    const { analysis, partUnits } = counted?.text === state.text && counted.analysis && Array.isArray(counted.partUnits)
      ? counted : analyzeSmsParts(state.text);
    const progress = progressFromParts(analysis, partUnits);
    let line = `${quantityLabel(analysis.parts, 'SMS-Teil', 'SMS-Teile')} · ${progress.used}/${progress.totalCapacity} Zeichen`;
    if (state.example) line += ' · Beispielrechnung';
    if (state.provisional) line += ' · vorläufig';
    if (summary.textContent !== line) summary.textContent = line;

    while (segments.children.length > progress.parts.length) segments.lastElementChild.remove();
    while (segments.children.length < progress.parts.length) {
      const bar = doc.createElement('progress');
      bar.className = 'ui-sms-meter-part';
      segments.append(bar);
    }
    progress.parts.forEach((units, index) => {
      const bar = segments.children[index];
      const label = `SMS-Teil ${index + 1}: ${units}/${progress.capacity} Zeichen`;
      if (bar.max !== progress.capacity) bar.max = progress.capacity;
      if (bar.value !== units) bar.value = units;
      if (bar.title !== label) {
        bar.title = label;
        bar.setAttribute('aria-label', label);
        bar.setAttribute('aria-valuetext', label);
      }
    });

    const list = notesFor(state, analysis);
    const key = JSON.stringify(list);
    if (key !== notesKey) {
      notesKey = key;
      notes.replaceChildren(...list.map(([kind, text]) => {
        const p = doc.createElement('p');
        p.className = kind === 'warning' ? 'ui-sms-meter-warning' : 'ui-sms-meter-note';
        p.textContent = text;
        return p;
      }));
    }

    const data = element.dataset;
    const attributes = {
      empty: String(analysis.parts === 0), parts: String(analysis.parts), tone: analysis.parts > MAX_PARTS ? 'danger' : '',
      provisional: String(state.provisional), example: String(state.example),
    };
    for (const [name, value] of Object.entries(attributes)) if (data[name] !== value) data[name] = value;
    const hidden = state.channel !== 'sms';
    if (element.hidden !== hidden) element.hidden = hidden;
  }

  render();
  return {
    element,
    node: element,
    update(changes = {}) {
      let counted = null;
      if (changes && typeof changes === 'object') {
        const { counted: given = null, ...rest } = changes;
        raw = { ...raw, ...rest };
        counted = given;
      }
      state = normalize(raw);
      render(counted);
    },
    getState() {
      return { ...state, missing: [...state.missing] };
    },
  };
}

export function mountSmsMeter(parent, options = {}) {
  if (!parent || typeof parent.append !== 'function') throw new Error('sms_meter_parent_invalid');
  const meter = createSmsMeter(options);
  parent.append(meter.element);
  return meter;
}
