import { test } from 'node:test';
import assert from 'node:assert/strict';
import { validateSenderName, validateProviderSender } from '../../../ui/sender-name.mjs';

test('sender names: letters and digits, at most 11, at least one letter', () => {
  const cases = [
    ['PraxisBDorf', true], ['a1', true], ['', true], ['Praxis1', true],
    ['Praxis 1', false], ['PraxisBDorf1', false], ['12345', false], ['Müller', false], ['Praxis-B', false],
    [null, false], [7, false],
  ];
  for (const [value, valid] of cases) {
    if (valid) assert.equal(validateSenderName(value), value, JSON.stringify(value));
    else assert.throws(() => validateSenderName(value), /^Error: invalid_sender_name$/, JSON.stringify(value));
  }
  assert.throws(() => validateSenderName('', { allowEmpty: false }), /invalid_sender_name/);
});

test('provider senders: up to 16 digits or a non-empty name', () => {
  assert.equal(validateProviderSender('4917612345678'), '4917612345678');
  assert.equal(validateProviderSender('1234567890123456'), '1234567890123456');
  assert.equal(validateProviderSender('Praxis'), 'Praxis');
  for (const bad of ['12345678901234567', '', 'Praxis 1']) assert.throws(() => validateProviderSender(bad), /invalid_sender_name/);
});
