/*
 * How full each SMS part is, for the meter's bars: the same fill rule as the
 * part count (a character is never split across parts), laid out at the
 * capacity the analysis chose.
 */
import { analyzeSms, fillParts, isGsmCharacter } from './sms-core.mjs';

export function smsPartProgress(text, analysis = analyzeSms(text)) {
  const { capacity } = analysis;
  if (!analysis.parts) return { used: 0, capacity, totalCapacity: capacity, parts: [] };
  const characters = Array.from(typeof text === 'string' ? text : '');
  const unicode = analysis.encoding === 'Unicode' || characters.some((c) => !isGsmCharacter(c));
  const parts = fillParts(characters, unicode, capacity);
  return { used: analysis.units, capacity, totalCapacity: parts.length * capacity, parts };
}
