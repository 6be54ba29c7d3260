/*
 * SMS length rules of the GSM 03.38 alphabet, placeholder resolution and the
 * validation of template lists. This is the one copy of the GSM table: every
 * view that counts SMS parts imports it from here, so the send view, the
 * reminder editor and the recall batches can never disagree on a price.
 * Pure functions, no state, no server.
 */

// Basic set: one unit per character.
const GSM_BASIC = [
  ...'@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?¡',
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà',
];
// Extension set: an escape plus the character, two units.
const GSM_EXTENSION = [...'^{}\\[~]|€\f'];

export const GSM_SINGLE_CAPACITY = 160;
export const GSM_PART_CAPACITY = 153;
export const UNICODE_SINGLE_CAPACITY = 70;
export const UNICODE_PART_CAPACITY = 67;
export const DEFAULT_MAX_PARTS = 3;

// The meter recounts on every keystroke: one table lookup per UTF-16 code
// unit (0 outside GSM, 1 basic, 2 extension) keeps that cheap. All GSM
// characters lie in the basic multilingual plane.
const GSM_CLASS = new Uint8Array(0x10000);
for (const character of GSM_BASIC) GSM_CLASS[character.charCodeAt(0)] = 1;
for (const character of GSM_EXTENSION) GSM_CLASS[character.charCodeAt(0)] = 2;

/** True when the character (one code point) is in the GSM basic or extension set. */
export function isGsmCharacter(character) {
  return typeof character === 'string' && character.length === 1 && GSM_CLASS[character.charCodeAt(0)] !== 0;
}

/** True when the character is in the GSM basic set (one unit, no escape). */
export function isGsmBasicCharacter(character) {
  return typeof character === 'string' && character.length === 1 && GSM_CLASS[character.charCodeAt(0)] === 1;
}

/**
 * Units per part of the text laid into parts of `capacity` units: a
 * character that would take a part over the capacity opens the next one,
 * so no character is split. In a Unicode message a character counts its
 * UTF-16 length, in a GSM message 2 for the extension set, else 1.
 */
export function fillParts(text, unicode, capacity) {
  // Locals only inside the loop: in WebKit, module-level bindings read per
  // character made the count several times slower.
  const table = GSM_CLASS;
  const parts = [];
  let current = 0;
  const length = text.length;
  for (let i = 0; i < length; i++) {
    const code = text.charCodeAt(i);
    let units = 1;
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        units = 2;
        i += 1;
      }
    } else if (!unicode && table[code] === 2) {
      units = 2;
    }
    if (current + units > capacity && current > 0) {
      parts.push(current);
      current = 0;
    }
    current += units;
  }
  if (current > 0 || parts.length === 0) parts.push(current);
  return parts;
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

function isNonNegativeSafeInteger(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

/**
 * The analysis of `analyzeSms` together with the units of each part at the
 * analysis's capacity (empty for an empty text). One pass over the text
 * counts and, for a GSM text, already lays out the 153-unit parts; only a
 * long Unicode text takes a second pass.
 */
export function analyzeSmsParts(text, options = {}) {
  const { priceMilliEuro = null, maxParts = DEFAULT_MAX_PARTS } = options ?? {};
  const source = textOf(text);
  const length = source.length;
  const table = GSM_CLASS;
  const gsmCapacity = GSM_PART_CAPACITY;
  const unicodeCharacters = [];
  const gsmParts = [];
  let gsmCurrent = 0;
  let characters = 0;
  let extension = 0;
  let unicode = false;
  for (let i = 0; i < length; i++) {
    const code = source.charCodeAt(i);
    characters += 1;
    let width = 0;
    let units = 1;
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < length) {
      const next = source.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) width = 2;
    }
    if (width === 0) {
      const kind = table[code];
      if (kind === 2) {
        extension += 1;
        units = 2;
      } else if (kind === 0) width = 1;
    }
    if (width !== 0) {
      // Outside GSM (rare): note the character, then step over it.
      unicode = true;
      if (unicodeCharacters.length < 8) {
        const other = source.slice(i, i + width);
        if (!unicodeCharacters.includes(other)) unicodeCharacters.push(other);
      }
      i += width - 1;
    } else if (!unicode) {
      // The 153-unit parts of a GSM text are laid out on the way.
      if (gsmCurrent + units > gsmCapacity && gsmCurrent > 0) {
        gsmParts.push(gsmCurrent);
        gsmCurrent = 0;
      }
      gsmCurrent += units;
    }
  }
  // Unicode: every character its UTF-16 length, which sums to the text's length.
  const units = unicode ? length : characters + extension;
  const single = unicode ? UNICODE_SINGLE_CAPACITY : GSM_SINGLE_CAPACITY;
  const perPart = unicode ? UNICODE_PART_CAPACITY : GSM_PART_CAPACITY;

  let partUnits;
  let capacity = single;
  if (characters === 0) {
    partUnits = [];
  } else if (units <= single) {
    partUnits = [units];
  } else {
    capacity = perPart;
    if (unicode) {
      partUnits = fillParts(source, true, perPart);
    } else {
      gsmParts.push(gsmCurrent);
      partUnits = gsmParts;
    }
  }
  const parts = partUnits.length;
  const remaining = parts === 0 ? single : capacity - partUnits[parts - 1];
  const limit = isNonNegativeSafeInteger(maxParts) ? maxParts : DEFAULT_MAX_PARTS;
  return {
    analysis: {
      characters,
      units,
      encoding: unicode ? 'Unicode' : 'GSM-7',
      parts,
      capacity,
      remaining,
      unicodeCharacters,
      exceedsLimit: parts > limit,
      priceMilliEuro: isNonNegativeSafeInteger(priceMilliEuro) ? parts * priceMilliEuro : null,
    },
    partUnits,
  };
}

/** The encoding, units, parts and remaining room of one SMS text. */
export function analyzeSms(text, options = {}) {
  return analyzeSmsParts(text, options).analysis;
}

/** The ten placeholders of the send view and of the message templates. */
export const placeholders = Object.freeze([
  'Anrede', 'Vorname', 'Nachname', 'Praxis', 'Telefon', 'Datum', 'Uhrzeit', 'Terminliste', 'NaechsterTermin', 'Signatur',
]);

export const INCOMPLETE_PLACEHOLDER = 'Unvollständiger Platzhalter';

const BRACE_GROUP = /\{([^{}]+)\}/g;

function isFilled(value) {
  return typeof value === 'string' && value.trim() !== '';
}

/**
 * Replaces every known placeholder that has a non-blank value; unknown or
 * empty ones stay in the text and are listed in `missing` (once each). A
 * brace that belongs to no group makes the text incomplete.
 */
export function resolveText(text, values = {}) {
  const source = textOf(text);
  const given = values && typeof values === 'object' ? values : {};
  const missing = [];
  const resolved = source.replace(BRACE_GROUP, (token, name) => {
    if (placeholders.includes(name) && Object.hasOwn(given, name) && isFilled(given[name])) return given[name];
    if (!missing.includes(name)) missing.push(name);
    return token;
  });
  if (/[{}]/.test(source.replace(BRACE_GROUP, ''))) missing.push(INCOMPLETE_PLACEHOLDER);
  return { text: resolved, missing };
}

const TEMPLATE_ID = /^[A-Za-z0-9_-]{1,80}$/;

/** Checks a template list as the connector stores it; throws with the German reason. */
export function validateTemplates(list) {
  if (!Array.isArray(list) || list.length > 100) throw new Error('Maximal 100 Vorlagen erlaubt.');
  const seen = new Set();
  return list.map((entry) => {
    const ok = entry && typeof entry === 'object'
      && typeof entry.id === 'string' && TEMPLATE_ID.test(entry.id)
      && typeof entry.name === 'string' && entry.name.trim() !== '' && Array.from(entry.name.trim()).length <= 80
      && typeof entry.text === 'string' && entry.text.trim() !== '' && Array.from(entry.text).length <= 4000;
    if (!ok) throw new Error('Name und Text prüfen (max. 80 / 4000 Zeichen).');
    const { missing } = resolveText(entry.text, {});
    if (missing.some((name) => !placeholders.includes(name))) throw new Error('Unbekannter oder unvollständiger Platzhalter.');
    if (seen.has(entry.id)) throw new Error('Doppelte Vorlagen-ID.');
    seen.add(entry.id);
    return { id: entry.id, name: entry.name.trim(), text: entry.text };
  });
}
