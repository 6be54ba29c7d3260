// The SMS sender name as networks show it instead of a number: at most 11
// characters of the plain alphanumeric set, with at least one letter (a name
// of digits alone would read as a phone number). Numeric senders (up to 16
// digits) are a provider matter and only valid where the provider sender is
// checked.

export const MAX_SENDER_NAME_LENGTH = 11;

const NAME = /^(?=.*[A-Za-z])[A-Za-z0-9]{1,11}$/;
const NUMERIC = /^[0-9]{1,16}$/;

function invalid() {
  return new Error('invalid_sender_name');
}

/** The name unchanged when valid; throws "invalid_sender_name" otherwise. */
export function validateSenderName(value, { allowEmpty = true } = {}) {
  if (typeof value !== 'string' || value.length > MAX_SENDER_NAME_LENGTH) throw invalid();
  if (value === '') {
    if (allowEmpty) return value;
    throw invalid();
  }
  if (!NAME.test(value)) throw invalid();
  return value;
}

/** A sender the SMS provider takes: 1 to 16 digits, or a non-empty name. */
export function validateProviderSender(value) {
  if (typeof value === 'string' && NUMERIC.test(value)) return value;
  return validateSenderName(value, { allowEmpty: false });
}

export function isValidSenderName(value, options) {
  try {
    validateSenderName(value, options);
    return true;
  } catch {
    return false;
  }
}
