// Channel cards from the SMS reading, the e-mail inputs and the invoice
// options; the SMS help texts; the blocked summary of automatic channels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { blockedSummary, channelStatusModel, smsChannelHelp, statusLabel, statusTone } from '../../../ui/channel-status-ui.mjs';

const reading = (smsEnabled, smsEffective, smsReason = null) => ({ smsEnabled, smsEffective, smsAvailable: null, smsReason });
const card = (inputs, key) => channelStatusModel(inputs).find((c) => c.key === key);

test('three cards in order with their titles and controls, all unknown before anything is read', () => {
  const cards = channelStatusModel({});
  assert.deepEqual(cards.map((c) => [c.key, c.title, c.status, c.action]), [
    ['sms', 'Direkter SMS-Versand', 'unknown', 'SMS-Einstellungen öffnen'],
    ['email', 'E-Mail-Adresse / Versandweg', 'unknown', 'Status prüfen'],
    ['invoice', 'Rechnungsversand', 'unknown', 'Status prüfen'],
  ]);
  assert.equal(cards[2].control, 'PDF-Schutz, Zeitplan und Gruppen unter Rechnungen');
});

test('SMS card: effective is ready, switched off is paused or blocked with its help text, else unknown', () => {
  const cases = [
    [reading(true, true), 'ready', /^SMS-Versand ist freigegeben/],
    [reading(false, false, 'sms_dispatch_paused'), 'paused', /^SMS für diese Praxis an allen Arbeitsplätzen pausiert/],
    [reading(false, false, 'sms_sender_required'), 'blocked', /^SMS-Absender fehlt; speichern/],
    [reading(false, false, 'brand_new_reason'), 'blocked',
      /^SMS-Bereitschaft nicht bestätigt; bitte lassen Sie den Status unter Einstellungen → SMS durch Ihren Administrator prüfen\.$/],
    [reading(false, false, 'production_credential_invalid'), 'blocked', /^SMS-Versandzugang ungültig; bitte lassen/],
    [reading(true, false), 'unknown', /^SMS-Freigabe noch nicht bestätigt/],
  ];
  for (const [state, status, text] of cases) {
    const c = card({ state }, 'sms');
    assert.equal(c.status, status, JSON.stringify(state));
    assert.match(c.text, text);
  }
  assert.equal(smsChannelHelp('production_avv_required'), 'AVV-Bestätigung fehlt');
  assert.equal(smsChannelHelp('__proto__'), smsChannelHelp('unknown_reason'));
});

test('e-mail card: first matching rule', () => {
  const cases = [
    [{ mode: 'kelvo' }, { domainStatus: 'reserved' }, 'configured', 'E-Mail-Einstellungen öffnen', /^E-Mail-Adresse registriert/],
    [{ mode: 'smtp', hasPassword: true, smtpStatus: 'connected' }, undefined, 'configured', 'E-Mail-Einstellungen öffnen', /^Eigener Mailserver/],
    [{ error: 'unavailable' }, undefined, 'unknown', 'Status prüfen', /konnte nicht geladen werden/],
    [{ mode: 'kelvo' }, { error: 'unavailable' }, 'unknown', 'Status prüfen', /^Registrierung der gespeicherten/],
    [{ mode: 'kelvo' }, { domainStatus: 'inactive' }, 'paused', 'E-Mail-Einstellungen öffnen', /abgemeldet/],
    [{ mode: 'kelvo' }, { domainStatus: 'pending' }, 'blocked', 'E-Mail-Einstellungen öffnen', /noch nicht registriert/],
    [{ mode: 'smtp', hasPassword: false }, undefined, 'blocked', 'E-Mail-Einstellungen öffnen', /^Passwort für den eigenen Mailserver fehlt/],
    [{ mode: 'smtp', hasPassword: true, smtpStatus: 'failed' }, undefined, 'unknown', 'Status prüfen', /^E-Mail-Verbindung noch nicht bestätigt/],
  ];
  for (const [emailSettings, emailStatus, status, action, text] of cases) {
    const c = card({ emailSettings, emailStatus }, 'email');
    assert.deepEqual([c.status, c.action], [status, action], JSON.stringify([emailSettings, emailStatus]));
    assert.match(c.text, text);
  }
});

test('invoice card: ready by automatic availability, administrator text for connector trouble, reason without final punctuation', () => {
  const text = (invoiceOptions) => card({ invoiceOptions }, 'invoice').text;
  assert.match(text({ sendEnabled: true, automaticAvailable: true }), /Einzelversand und Automatik/);
  assert.match(text({ sendEnabled: true, automaticAvailable: false }), /^Einzelversand von Rechnungen ist eingerichtet/);
  assert.equal(text({ sendEnabled: false, disabledReason: 'Der Connector ist veraltet.' }),
    'Rechnungsversand ist gerade nicht verfügbar; bitte wenden Sie sich an Ihren Administrator.');
  assert.equal(text({ sendEnabled: false, disabledReason: 'Bitte aktualisieren und die Seite neu laden' }),
    'Rechnungsversand ist gerade nicht verfügbar; bitte wenden Sie sich an Ihren Administrator.');
  assert.equal(text({ sendEnabled: false, disabledReason: 'PDF-Passwort fehlt!?' }),
    'Rechnungsversand noch nicht bereit (PDF-Passwort fehlt); prüfen Sie die Einstellungen unter Rechnungen.');
  assert.equal(text({ sendEnabled: false }),
    'Rechnungsversand noch nicht bereit (Voraussetzung noch nicht bestätigt); prüfen Sie die Einstellungen unter Rechnungen.');
  assert.equal(card({ invoiceOptions: { error: 'unavailable' } }, 'invoice').action, 'Status prüfen');
});

test('labels, tones and the blocked summary of the automatic channels', () => {
  assert.deepEqual(['ready', 'configured', 'paused', 'blocked', 'unknown', 'odd'].map((s) => [statusLabel(s), statusTone(s)]), [
    ['Bereit', 'ready'], ['Eingerichtet', 'neutral'], ['Pausiert', 'neutral'], ['Voraussetzung offen', 'warning'],
    ['Status offen', 'neutral'], ['Status offen', 'neutral']]);
  assert.equal(blockedSummary([
    { state: 'blocked', text: 'AVV fehlt. Bitte bestätigen.' }, { state: 'ready', text: 'Bereit.' },
    { state: 'blocked', text: 'AVV fehlt!' }, { state: 'blocked', text: 'Versanddienst gestoppt.' },
  ]), 'AVV fehlt · Versanddienst gestoppt');
});
