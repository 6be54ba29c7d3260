/*
 * The placeholder vocabulary of every message area. Users see and type the
 * display form ("{Vorname}", "{Altes Datum-2}"); the connector stores each
 * area's wire form ("{{vorname}}" in recalls, "{{ORT_PLZ}}" in the mail
 * layout). `toDisplay` and `toWire` translate between the two and report
 * tokens that the area does not know, leaving them untouched so nothing the
 * user wrote is lost.
 */

const AREA_NAMES = ['messages', 'recalls', 'patientLists', 'invoices', 'mailLayout', 'invoiceSms'];
const PATIENT_AREAS = ['recalls', 'patientLists', 'invoices'];
const SAMPLE_PHONE = '030 1234567';

const lower = (token) => Object.fromEntries(PATIENT_AREAS.map((area) => [area, token]));

// name, display, sample, wire tokens per area; aliases, legacy mark and the
// areas in which a legacy definition is still current.
const DEFINITIONS = [
  { name: 'Anrede', display: 'Anrede', sample: 'Frau Beispiel', wire: { messages: '{Anrede}', ...lower('{{anrede}}') } },
  { name: 'Vorname', display: 'Vorname', sample: 'Erika', wire: { messages: '{Vorname}', ...lower('{{vorname}}') } },
  { name: 'Nachname', display: 'Nachname', sample: 'Beispiel', wire: { messages: '{Nachname}', ...lower('{{nachname}}') } },
  {
    name: 'Praxis', display: 'Praxis', sample: 'Ihre Praxis',
    wire: { messages: '{Praxis}', ...lower('{{praxis}}'), invoiceSms: '{{praxis}}' }, legacy: true, current: ['invoiceSms'],
  },
  { name: 'Telefon', display: 'Telefon', sample: SAMPLE_PHONE, wire: { messages: '{Telefon}' } },
  { name: 'Datum', display: 'Datum', sample: '12.10.2026', wire: { messages: '{Datum}' }, numbered: true },
  { name: 'Uhrzeit', display: 'Uhrzeit', sample: '09:30', wire: { messages: '{Uhrzeit}' }, numbered: true },
  { name: 'Termintyp', display: 'Termintyp', sample: 'Kontrolle', wire: { messages: '{Termintyp}' } },
  {
    name: 'Patientenhinweis', display: 'Patientenhinweis', sample: 'Bitte bringen Sie Ihre Versichertenkarte mit.',
    wire: { messages: '{Patientenhinweis}' },
  },
  {
    name: 'Terminliste', display: 'Terminliste', sample: '12.10.2026, 09:30 · Kontrolle\n19.10.2026, 11:00 · Besprechung',
    wire: { messages: '{Terminliste}' },
  },
  { name: 'NaechsterTermin', display: 'Nächster Termin', sample: '12.10.2026 · 09:30 Uhr', wire: { messages: '{NaechsterTermin}' } },
  { name: 'AltesDatum', display: 'Altes Datum', sample: '11.10.2026', wire: { messages: '{AltesDatum}' }, numbered: true },
  { name: 'AlteUhrzeit', display: 'Alte Uhrzeit', sample: '08:30', wire: { messages: '{AlteUhrzeit}' }, numbered: true },
  { name: 'Signatur', display: 'Signatur', sample: 'Ihr Praxisteam', wire: { messages: '{Signatur}', ...lower('{{signatur}}') } },
  { name: 'Recall', display: 'Recall-Typ', aliases: ['Recall'], sample: 'Vorsorge', wire: { recalls: '{{recall}}' } },
  { name: 'RecallDatum', display: 'Recall-Datum', sample: '12.10.2026', wire: { recalls: '{{datum}}' } },
  { name: 'Empfaenger', display: 'Empfänger', sample: 'Erika Beispiel', wire: { invoices: '{{empfaenger}}' }, legacy: true },
  {
    name: 'Rechnungsnummer', display: 'Rechnungsnummer', sample: 'BEISPIEL-2026-0042',
    wire: { invoices: '{{rechnungsnummer}}', invoiceSms: '{{rechnungsnummer}}' },
  },
  { name: 'Dokumentart', display: 'Dokumentart', sample: 'Rechnung', wire: { invoices: '{{dokumentart}}', invoiceSms: '{{dokumentart}}' } },
  { name: 'Passwort', display: 'Passwort', sample: 'Sonne-Garten-Apfel-4821', wire: { invoiceSms: '{{passwort}}' } },
  { name: 'Abrechnungsgruppe', display: 'Praxis', sample: 'Praxis Beispiel', wire: { mailLayout: '{{KV_GRUPPE}}' }, extraToken: '{Abrechnungsgruppe}' },
  { name: 'Betriebsstaette', display: 'Betriebsstätte', sample: 'Praxis am Stadtpark', wire: { mailLayout: '{{ORT_NAME}}' } },
  { name: 'Strasse', display: 'Straße', sample: 'Parkstraße', wire: { mailLayout: '{{ORT_STRASSE}}' } },
  { name: 'Hausnummer', display: 'Hausnummer', sample: '12', wire: { mailLayout: '{{ORT_HAUSNUMMER}}' } },
  { name: 'PLZ', display: 'PLZ', sample: '10115', wire: { mailLayout: '{{ORT_PLZ}}' } },
  { name: 'Ort', display: 'Ort', sample: 'Berlin', wire: { mailLayout: '{{ORT_ORT}}' } },
  { name: 'OrtTelefon', display: 'Telefon', sample: SAMPLE_PHONE, wire: { mailLayout: '{{ORT_TELEFON}}' } },
  { name: 'OrtEmail', display: 'E-Mail', sample: 'praxis@praxis-beispiel.de', wire: { mailLayout: '{{ORT_EMAIL}}' } },
];

// The order also decides which definition a token matches first.
const AREA_ALLOWED = {
  messages: ['Anrede', 'Vorname', 'Nachname', 'Terminliste', 'Signatur', 'Datum', 'Uhrzeit', 'Termintyp', 'Patientenhinweis',
    'NaechsterTermin', 'AltesDatum', 'AlteUhrzeit', 'Telefon', 'Praxis'],
  recalls: ['Anrede', 'Vorname', 'Nachname', 'Signatur', 'Recall', 'RecallDatum', 'Praxis'],
  patientLists: ['Anrede', 'Vorname', 'Nachname', 'Signatur', 'Praxis'],
  invoices: ['Anrede', 'Vorname', 'Nachname', 'Signatur', 'Rechnungsnummer', 'Dokumentart', 'Empfaenger', 'Praxis'],
  mailLayout: ['Abrechnungsgruppe', 'Betriebsstaette', 'Strasse', 'Hausnummer', 'PLZ', 'Ort', 'OrtTelefon', 'OrtEmail'],
  invoiceSms: ['Praxis', 'Rechnungsnummer', 'Dokumentart', 'Passwort'],
};
const NUMBERED_PATTERNS = ['Datum-N', 'Uhrzeit-N', 'Altes Datum-N', 'Alte Uhrzeit-N'];

const BY_NAME = new Map(DEFINITIONS.map((definition) => [definition.name, definition]));

const isLegacyIn = (definition, area) => definition.legacy === true && !(definition.current || []).includes(area);

const freezeList = (list) => Object.freeze(list.map((item) => Object.freeze(item)));

export const areas = Object.freeze(Object.fromEntries(AREA_NAMES.map((area) => [area, Object.freeze({
  allowed: Object.freeze(AREA_ALLOWED[area].map((name) => BY_NAME.get(name).display)),
  allowedPatterns: Object.freeze(area === 'messages' ? [...NUMBERED_PATTERNS] : []),
  definitions: freezeList(AREA_ALLOWED[area].map((name) => {
    const definition = BY_NAME.get(name);
    return {
      name, display: definition.display, wire: definition.wire[area] ?? null, sample: definition.sample,
      legacy: isLegacyIn(definition, area),
    };
  })),
})])));

export const placeholderDefinitions = Object.freeze(Object.fromEntries(DEFINITIONS.map((definition) => [definition.name,
  Object.freeze({ name: definition.name, display: definition.display, wire: Object.freeze({ ...definition.wire }), sample: definition.sample }),
])));

export const allowedPlaceholders = Object.freeze(Object.fromEntries(AREA_NAMES.map((area) => [area, areas[area].allowed])));
export const allowedPlaceholderPatterns = Object.freeze(Object.fromEntries(AREA_NAMES.map((area) => [area, areas[area].allowedPatterns])));
export const samples = Object.freeze(Object.fromEntries(DEFINITIONS.map((definition) => [definition.name, definition.sample])));
export const Samples = samples;

function areaOf(area) {
  if (typeof area !== 'string' || !Object.hasOwn(areas, area)) throw new Error(`placeholder_area_invalid: ${String(area)}`);
  return areas[area];
}

/** Display names allowed in an area, in their order. */
export function allowed(area) {
  return areaOf(area).allowed;
}

/** The area's definitions; legacy ones only when asked for. */
export function definitionsFor(area, { includeLegacy = false } = {}) {
  const list = areaOf(area).definitions;
  return includeLegacy === true ? list : Object.freeze(list.filter((definition) => !definition.legacy));
}

const TOKEN = /\{\{[^{}]*\}\}|\{[^{}]*\}/g;
const NUMBER_SUFFIX = /^(.*)(-\d+)$/;

// The definition a token stands for in an area and the "-N" suffix it carries.
function matchToken(token, area) {
  const single = token.startsWith('{') && !token.startsWith('{{') ? token.slice(1, -1) : null;
  for (const name of AREA_ALLOWED[area]) {
    const definition = BY_NAME.get(name);
    const wire = definition.wire[area] ?? null;
    if (single === definition.display || (wire !== null && token === wire)) return { definition, suffix: '' };
    if (single !== null && (definition.aliases || []).includes(single)) return { definition, suffix: '' };
    if (area === 'mailLayout' && definition.extraToken === token) return { definition, suffix: '' };
    if (area === 'recalls' && wire !== null && token.toLocaleLowerCase('de-DE') === wire.toLocaleLowerCase('de-DE')) {
      return { definition, suffix: '' };
    }
    if (area === 'messages' && definition.numbered && single !== null) {
      const numbered = NUMBER_SUFFIX.exec(single);
      // The name's own form and the display form both carry the number, so
      // that "{Altes Datum-3}" reads back to "{AltesDatum-3}".
      if (numbered && (numbered[1] === definition.name || numbered[1] === definition.display)) {
        return { definition, suffix: numbered[2] };
      }
    }
  }
  return null;
}

function transform(text, area, form) {
  areaOf(area);
  if (typeof text !== 'string') throw new Error('placeholder_text_invalid');
  const unknown = [];
  const out = text.replace(TOKEN, (token) => {
    const match = matchToken(token, area);
    if (!match) {
      if (!unknown.includes(token)) unknown.push(token);
      return token;
    }
    const { definition, suffix } = match;
    if (form === 'display') return `{${definition.display}${suffix}}`;
    if (suffix) return `{${definition.name}${suffix}}`;
    return definition.wire[area] ?? token;
  });
  return { text: out, unknown };
}

/** Wire or display tokens of an area to the form users edit. */
export function toDisplay(text, area) {
  return transform(text, area, 'display');
}

/** Display tokens (and tokens already in wire form) to the area's stored form. */
export function toWire(text, area) {
  return transform(text, area, 'wire');
}
