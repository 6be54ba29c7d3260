// Recall template validation against reading the same document: 200 e-mail
// templates of 10,000 characters (line breaks, placeholders, umlauts), the
// whole list checked by validateRecallTemplates, compared in the same run
// with JSON.parse of the document's text. Target: at most 5 times the parse.
// measures: validateRecallTemplates over 200 e-mail templates of 10,000 characters
// baseline: JSON.parse of the same document
// target: ratio at most 5
import { validateRecallTemplates } from '../ui/recall-template-core.mjs';
import { figure, median, missed, size } from './bench.mjs';

const ROUNDS = size(30, 2, 'RECALL_ROUNDS');
const line = 'Guten Tag {{anrede}}, Ihre {{recall}} in {{praxis}} steht am {{datum}} an. Grüße {{signatur}}\n';
const body = line.repeat(Math.floor(10000 / line.length));
const text = body + 'x'.repeat(10000 - body.length);
const templates = Array.from({ length: 200 }, (_, i) => ({
  id: `vorlage-${i}`, name: `Vorlage ${i}`, channel: 'email', recallTypeId: i === 0 ? null : `typ-${i}`,
  isDefault: i === 0, subject: 'Ihre Vorsorge in {{praxis}}', text,
}));
const json = JSON.stringify({ version: 1, templates });

// Interleaved rounds, so a busy machine slows both sides alike; medians.
function time(fn) {
  const t = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t) / 1e6;
}

for (let i = 0; i < 5; i++) { validateRecallTemplates(templates); JSON.parse(json); }
const validateTimes = [];
const parseTimes = [];
for (let i = 0; i < ROUNDS; i++) {
  validateTimes.push(time(() => validateRecallTemplates(templates)));
  parseTimes.push(time(() => JSON.parse(json)));
}
const validate = median(validateTimes);
const parse = median(parseTimes);
const ratio = validate / parse;
console.log(`validateRecallTemplates, 200 e-mail templates of 10,000 characters: ${validate.toFixed(2)} ms; ` +
  `JSON.parse of the same document (${(json.length / 1e6).toFixed(1)} MB): ${parse.toFixed(2)} ms; ` +
  `ratio ${ratio.toFixed(2)} (target at most 5)`);
figure(`${validate.toFixed(2)} ms against ${parse.toFixed(2)} ms (ratio ${ratio.toFixed(2)})`);
missed(ratio > 5);
