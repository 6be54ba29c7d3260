// The sample practice's patients, one record each: name, number, Zanto id,
// mobile number, e-mail address, notification consent and whether they are
// deceased. The contact list, the combined searches, the send view's open
// patient and the messages to a selection all read a patient from here, so a
// patient has one mobile number (or none) and one SMS suitability wherever
// the practice meets them.
//
// The first two are the send view's patients (Erika Musterfrau, open in
// Zanto, and Max Beispiel to switch to): complete contact data and consent.
// The others cycle through every kind of row the lists and searches show.

export const PEOPLE = Object.freeze([
  ['Erika', 'Musterfrau', 'Frau'], ['Max', 'Beispiel', 'Herr'], ['Anna', 'Schneider', 'Frau'], ['Bernd', 'Wagner', 'Herr'],
  ['Claudia', 'Becker', 'Frau'], ['Dieter', 'Hoffmann', 'Herr'], ['Elif', 'Yılmaz', 'Frau'], ['Frank', 'Schäfer', 'Herr'],
  ['Gisela', 'Krüger', 'Frau'], ['Hans-Peter', 'Müller-Lüdenscheidt', 'Herr'], ['Ingrid', 'Weiß', 'Frau'], ['Jürgen', 'Koch', 'Herr'],
  ['Katharina', 'Richter', 'Frau'], ['Lars', 'Neumann', 'Herr'], ['Monika', 'Schwarz', 'Frau'], ['Nils', 'Zimmermann', 'Herr'],
  ['Olga', 'Braun', 'Frau'], ['Paul', 'Hartmann', 'Herr'], ['Renate', 'Lange', 'Frau'], ['Stefan', 'Schmitt', 'Herr'],
  ['Tanja', 'Werner', 'Frau'], ['Uwe', 'Krause', 'Herr'], ['Vera', 'Meier', 'Frau'], ['Wolfgang', 'Lehmann', 'Herr'],
  ['Yvonne', 'Köhler', 'Frau'], ['Zoran', 'Petrović', 'Herr'], ['Agnes', 'Fuchs', 'Frau'], ['Bruno', 'Vogel', 'Herr'],
  ['Christa', 'Friedrich', 'Frau'], ['Detlef', 'Keller', 'Herr'], ['Emine', 'Aydın', 'Frau'], ['Fritz', 'Günther', 'Herr'],
  ['Hildegard', 'Frank', 'Frau'], ['Ismail', 'Demir', 'Herr'], ['Johanna', 'Berger', 'Frau'], ['Klaus', 'Winkler', 'Herr'],
  ['Lena', 'Roth', 'Frau'], ['Manfred', 'Baumann', 'Herr'], ['Nadine', 'Kaiser', 'Frau'], ['Otto', 'Jung', 'Herr'],
  ['Petra', 'Hahn', 'Frau'], ['Rainer', 'Schubert', 'Herr'],
]);

const mail = (first, last) => `${first}.${last}`.toLocaleLowerCase('de-DE').replace(/ä/g, 'ae').replace(/ö/g, 'oe')
  .replace(/ü/g, 'ue').replace(/ß/g, 'ss').replace(/[^a-z.-]/g, '') + '@example.de';

// The send view's two patients keep the numbers and ids the practice knows them by.
const FIXED = Object.freeze([
  { id: 'p_4711', number: '4711', mobile: '+4915123456789' },
  { id: 'p_1002', number: '1002', mobile: '+491609876543' },
]);

/**
 * The i-th sample patient (any i ≥ 0; names repeat after the list above):
 * {id, number, salutation, firstName, lastName, mobileState ("available",
 * "missing", "ambiguous"), mobile (E.164 or null), mobileCount, emailState
 * ("available", "missing", "invalid", "ambiguous"), email, emailCount,
 * consent ("allowed", "missing", "not_allowed"), deceased}.
 */
export function samplePatient(i) {
  const [firstName, lastName, salutation] = PEOPLE[i % PEOPLE.length];
  const kind = i < FIXED.length ? 0 : i % 12;
  const fixed = FIXED[i];
  const mobileState = kind === 2 || kind === 6 ? 'ambiguous' : kind === 1 || kind === 10 ? 'missing' : 'available';
  const emailState = kind === 7 ? 'missing' : kind === 3 || kind === 6 ? 'invalid' : kind === 9 ? 'ambiguous' : 'available';
  return {
    id: fixed?.id ?? `pat-${1000 + i}`,
    number: fixed?.number ?? String(1000 + i * 7),
    salutation, firstName, lastName,
    mobileState,
    mobile: mobileState !== 'available' ? null : fixed?.mobile ?? `+49151${String(2000000 + i * 7919).slice(-7)}`,
    mobileCount: { available: 1, missing: 0, ambiguous: 2 }[mobileState],
    emailState,
    email: emailState === 'missing' ? null : emailState === 'invalid' ? `${lastName.toLowerCase()}(at)web` : mail(firstName, lastName),
    emailCount: { available: 1, missing: 0, invalid: 1, ambiguous: 2 }[emailState],
    consent: kind === 4 ? 'missing' : kind === 8 || kind === 11 ? 'not_allowed' : 'allowed',
    deceased: kind === 5,
  };
}

/** The sample patient with this Zanto id, or null. */
export function samplePatientById(id) {
  const fixed = FIXED.findIndex((p) => p.id === id);
  if (fixed >= 0) return samplePatient(fixed);
  const m = /^pat-(\d{4,6})$/.exec(typeof id === 'string' ? id : '');
  const i = m ? Number(m[1]) - 1000 : -1;
  return i >= FIXED.length && i <= 100_000 ? samplePatient(i) : null;
}

/** The sample patient with this patient number (the contact list's patients and the send view's), or null. */
export function samplePatientByNumber(number) {
  const fixed = FIXED.findIndex((p) => p.number === String(number));
  if (fixed >= 0) return samplePatient(fixed);
  const n = Number(number) - 1000;
  return Number.isInteger(n) && n % 7 === 0 && n / 7 >= FIXED.length && n / 7 < PEOPLE.length ? samplePatient(n / 7) : null;
}
