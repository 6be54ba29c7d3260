/*
 * SMS length rules of the GSM 03.38 alphabet, placeholder resolution and the
 * validation of template lists. This is the one copy of the GSM table: every
 * view that counts SMS parts imports it from here, so the send view, the
 * reminder editor and the recall batches can never disagree on a price.
 * Pure functions, no state, no server.
 */

// Basic set: one unit per character.
const GSM_BASIC = new Set([
  ...'@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?¡',
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà',
]);
// Extension set: an escape plus the character, two units.
const GSM_EXTENSION = new Set([...'^{}\\[~]|€\f']);

export const GSM_SINGLE_CAPACITY = 160;
export const GSM_PART_CAPACITY = 153;
export const UNICODE_SINGLE_CAPACITY = 70;
export const UNICODE_PART_CAPACITY = 67;
export const DEFAULT_MAX_PARTS = 3;

/** True when the character (one code point) is in the GSM basic or extension set. */
export function isGsmCharacter(character) {
  return GSM_BASIC.has(character) || GSM_EXTENSION.has(character);
}

/** Units the character takes in a message of the given encoding. */
export function characterUnits(character, unicode) {
  if (unicode) return character.length;
  return GSM_EXTENSION.has(character) ? 2 : 1;
}

/**
 * Lays the characters into parts of `capacity` units; a character that would
 * take a part over the capacity opens the next one, so no character is split.
 * Returns the units per part.
 */
export function fillParts(characters, unicode, capacity) {
  const parts = [];
  let current = 0;
  for (const character of characters) {
    const units = characterUnits(character, unicode);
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

/** The encoding, units, parts and remaining room of one SMS text. */
export function analyzeSms(text, { priceMilliEuro = null, maxParts = DEFAULT_MAX_PARTS } = {}) {
  const characters = Array.from(textOf(text));
  const unicodeCharacters = [];
  let unicode = false;
  for (const character of characters) {
    if (isGsmCharacter(character)) continue;
    unicode = true;
    if (unicodeCharacters.length < 8 && !unicodeCharacters.includes(character)) unicodeCharacters.push(character);
  }
  let units = 0;
  for (const character of characters) units += characterUnits(character, unicode);
  const single = unicode ? UNICODE_SINGLE_CAPACITY : GSM_SINGLE_CAPACITY;
  const perPart = unicode ? UNICODE_PART_CAPACITY : GSM_PART_CAPACITY;

  let parts;
  let remaining;
  let capacity = single;
  if (characters.length === 0) {
    parts = 0;
    remaining = single;
  } else if (units <= single) {
    parts = 1;
    remaining = single - units;
  } else {
    const filled = fillParts(characters, unicode, perPart);
    parts = filled.length;
    capacity = perPart;
    remaining = perPart - filled[filled.length - 1];
  }
  const limit = isNonNegativeSafeInteger(maxParts) ? maxParts : DEFAULT_MAX_PARTS;
  return {
    characters: characters.length,
    units,
    encoding: unicode ? 'Unicode' : 'GSM-7',
    parts,
    capacity,
    remaining,
    unicodeCharacters: unicode ? unicodeCharacters : [],
    exceedsLimit: parts > limit,
    priceMilliEuro: isNonNegativeSafeInteger(priceMilliEuro) ? parts * priceMilliEuro : null,
  };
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
