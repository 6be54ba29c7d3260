/*
 * A message as it goes out: placeholders resolved and the signature added
 * below the text, unless the text already places it with "{Signatur}".
 */
import { resolveText } from './sms-core.mjs';

const blank = (value) => typeof value !== 'string' || value.trim() === '';

export function composeMessage(text, values, signature = '') {
  const sign = typeof signature === 'string' ? signature : '';
  const base = values && typeof values === 'object' ? values : {};
  const result = resolveText(text, { ...base, Signatur: sign });
  if (!blank(text) && !blank(sign) && !text.includes('{Signatur}')) {
    return { text: `${result.text}\n\n${sign}`, missing: result.missing };
  }
  return result;
}
