/*
 * How full each SMS part is, for the meter's bars: the same fill rule as the
 * part count (a character is never split across parts), laid out at the
 * capacity the analysis chose.
 */
import { analyzeSmsParts, fillParts } from './sms-core.mjs';

/** The progress record from an analysis and the units of its parts. */
export function progressFromParts(analysis, partUnits) {
  const { capacity } = analysis;
  if (!partUnits.length) return { used: 0, capacity, totalCapacity: capacity, parts: [] };
  return { used: analysis.units, capacity, totalCapacity: partUnits.length * capacity, parts: partUnits };
}

export function smsPartProgress(text, analysis) {
  if (analysis === undefined) {
    const counted = analyzeSmsParts(text);
    return progressFromParts(counted.analysis, counted.partUnits);
  }
  if (!analysis.parts) return progressFromParts(analysis, []);
  return progressFromParts(analysis, fillParts(typeof text === 'string' ? text : '', analysis.encoding === 'Unicode', analysis.capacity));
}
