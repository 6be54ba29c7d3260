// Money of the prepaid SMS credit, in integers end to end: balances and
// debts in micro-euro (1 € = 1,000,000), amounts typed or stored in cents.
// No value here ever passes through a binary float, so 33.33 € stays 3,333
// cents and a balance read from the connector is shown exactly.

const MICRO_PER_CENT = 10_000n;
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);
const NBSP = '\u00a0';

/**
 * A balance as the connector sends it: a JSON number that is a non-negative
 * safe integer, or a string of decimal digits without a leading zero ("0"
 * itself allowed) whose value is such an integer. Anything else is null, so
 * a malformed reply shows "—" instead of a wrong amount.
 */
export function readMicroEuro(value) {
  if (typeof value === 'number') return Number.isSafeInteger(value) && value >= 0 ? value : null;
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,15})$/.test(value)) return null;
  const n = BigInt(value);
  return n <= MAX_SAFE ? Number(n) : null;
}

function toBigInt(value) {
  if (typeof value === 'bigint') return value;
  if (typeof value === 'number' && Number.isSafeInteger(value)) return BigInt(value);
  if (typeof value === 'string' && /^-?[0-9]{1,30}$/.test(value)) return BigInt(value);
  return null;
}

const narrow = (n) => (n <= MAX_SAFE && n >= -MAX_SAFE ? Number(n) : n);

/** Micro-euro to whole cents, half a cent rounded away from zero (a BigInt only past 2^53). */
export function microEuroToCents(micro) {
  const m = toBigInt(micro);
  if (m === null) return null;
  const half = MICRO_PER_CENT / 2n;
  return narrow(m < 0n ? -((-m + half) / MICRO_PER_CENT) : (m + half) / MICRO_PER_CENT);
}

/**
 * Whole cents as a de-DE euro amount: "1.234,56 €" (a no-break space before
 * the sign, as the de-DE number format writes it). Accepts a safe integer, a
 * BigInt or a string of digits; null for anything else.
 */
export function formatCents(cents) {
  const c = toBigInt(cents);
  if (c === null) return null;
  const negative = c < 0n;
  const abs = negative ? -c : c;
  const euros = (abs / 100n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  const rest = (abs % 100n).toString().padStart(2, '0');
  return `${negative ? '-' : ''}${euros},${rest}${NBSP}€`;
}

/** A micro-euro balance as a de-DE euro amount with two decimals (cents rounded half up). */
export function formatWalletBalance(micro) {
  const cents = microEuroToCents(micro);
  return cents === null ? null : formatCents(cents);
}

/**
 * A typed euro amount to cents, read from the text and never through a
 * float: digits with at most two decimals after "," or "."; no sign, no
 * exponent, no grouping. Returns null for anything else (also for 12.345,
 * which is not exact to the cent).
 */
export function parseEuroCents(text) {
  if (typeof text !== 'string') return null;
  const m = /^\s*([0-9]{1,12})(?:[.,]([0-9]{1,2}))?\s*$/.exec(text);
  if (!m) return null;
  const cents = BigInt(m[1]) * 100n + BigInt((m[2] ?? '').padEnd(2, '0'));
  return cents <= MAX_SAFE ? Number(cents) : null;
}

/** Cents as the text of an amount field, German style ("33,33"), the inverse of parseEuroCents. */
export function centsToInput(cents) {
  const c = toBigInt(cents);
  if (c === null || c < 0n) return '';
  return `${c / 100n},${(c % 100n).toString().padStart(2, '0')}`;
}

export const VAT_PERCENT = 19;

/** Gross cents of a net amount at 19 % VAT, rounded half up to a whole cent. */
export function grossCents(netCents) {
  const n = toBigInt(netCents);
  if (n === null || n < 0n) return null;
  return narrow((n * BigInt(100 + VAT_PERCENT) + 50n) / 100n);
}

/**
 * Micro-euro (a BigInt, a safe integer or digits) as a de-DE euro amount
 * with 2 to 6 decimals, exact: "0,09 €", "0,090001 €". Null for anything else.
 */
export function formatMicroEuroExact(micro) {
  const m = toBigInt(micro);
  if (m === null || m < 0n) return null;
  const euros = (m / 1_000_000n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  const decimals = (m % 1_000_000n).toString().padStart(6, '0').replace(/0{1,4}$/, '');
  return `${euros},${decimals.padEnd(2, '0')}${NBSP}€`;
}
