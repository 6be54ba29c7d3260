// The tone of a Zanto recall status in the recall list: due ones warn,
// reminded ones inform, finished ones are ready, overdue ones are errors.
// Status values arrive as numbers or digit strings; anything else is neutral.
const TONES = Object.freeze({ 2: 'warning', 3: 'info', 4: 'ready', 6: 'error' });

export function recallStatusTone(status) {
  const key = typeof status === 'number' || typeof status === 'string' ? String(status) : '';
  return Object.hasOwn(TONES, key) ? TONES[key] : 'neutral';
}
