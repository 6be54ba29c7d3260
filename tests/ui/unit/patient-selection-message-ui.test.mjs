// The pure parts of the patient-selection dialog: which placeholders block a
// single e-mail, and which text an error code reads as.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { patientSelectionErrorText, unknownSelectionPlaceholders } from '../../../ui/patient-selection-message-ui.mjs';

test('placeholders the patient lists do not know are listed once, as written', () => {
  assert.deepEqual(unknownSelectionPlaceholders('Hallo {Vorname} {Nachname}', 'Gruß {{signatur}} aus {{praxis}} {Praxis}'), []);
  assert.deepEqual(unknownSelectionPlaceholders('Am {Datum} um {Uhrzeit}', 'Ihr {{recall}} am {{datum}} · {Datum}'),
    ['{Datum}', '{Uhrzeit}', '{{recall}}', '{{datum}}']);
  assert.deepEqual(unknownSelectionPlaceholders(null, undefined), []);
});

test('error texts: consent first, then template codes, then the table, else the general text', () => {
  const cases = [
    ['consent_review_required', /^Fehlende Einwilligung zuerst/],
    ['selection_template_changed', /^Vorlagen wurden geändert\. Der weitere Versand wurde angehalten\./],
    ['combined_results_changed', /^Die Patientenauswahl hat sich geändert\. Bitte die Suche neu ausführen\.$/],
    ['selection_price_changed', /^Die SMS-Kosten sind gestiegen\./],
    ['selection_batch_stopped', /^Angehalten\. Noch nicht bearbeitete Empfänger wurden nicht angeschrieben\.$/],
    ['mail_reply_to_required', /^Bitte zuerst eine Antwortadresse unter Einstellungen → E-Mail speichern\.$/],
    ['selection_batch_changed_soon', /^Vorgang nicht bestätigt\. Verbindung und Versandfreigabe prüfen\.$/],
    [new Error('selection_input_invalid'), /^Nachricht und Platzhalter prüfen\.$/],
  ];
  for (const [code, text] of cases) assert.match(patientSelectionErrorText(code, {}), text, String(code));
});
