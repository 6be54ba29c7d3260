// Credit money: balances read strictly, rounded to the cent half up, typed
// amounts read from the text to the cent, gross at 19 % in integers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  centsToInput, formatCents, formatWalletBalance, grossCents, microEuroToCents, parseEuroCents, readMicroEuro,
} from '../../../ui/wallet-money.mjs';

const eur = (s) => s.replace(' ', '\u00a0');

test('readMicroEuro takes non-negative safe integers, as numbers or plain digit strings', () => {
  const cases = [
    [0, 0], ['0', 0], [1234567, 1234567], ['1234567', 1234567], ['9007199254740991', 9007199254740991],
    [Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
    ['0100', null], ['00', null], [-1, null], ['-1', null], [1.5, null], ['1.5', null], ['1e6', null], [1e300, null],
    ['9007199254740992', null], [9007199254740992, null], ['12345678901234567890', null], [' 1', null], ['1 ', null],
    ['', null], [null, null], [undefined, null], [true, null], [[1], null], [{}, null], [NaN, null], [Infinity, null],
    [10n, null], ['٣', null],
  ];
  for (const [input, want] of cases) assert.equal(readMicroEuro(input), want, String(input));
});

test('balances are rounded to whole cents half up, then formatted in de-DE', () => {
  const cases = [
    [1234567, '1,23 €'], [1235000, '1,24 €'], [1234999, '1,23 €'], [0, '0,00 €'], [4999, '0,00 €'], [5000, '0,01 €'],
    [25_000_000, '25,00 €'], [5_000_000_000, '5.000,00 €'], [123_456_789_012, '123.456,79 €'],
    [Number.MAX_SAFE_INTEGER, '9.007.199.254,74 €'], ['9007199254740991000', '9.007.199.254.740,99 €'],
  ];
  for (const [micro, want] of cases) assert.equal(formatWalletBalance(micro), eur(want), String(micro));
  assert.equal(microEuroToCents(-5000), -1);
  assert.equal(formatCents(-150), eur('-1,50 €'));
  assert.equal(formatWalletBalance(1.5), null);
  assert.equal(formatWalletBalance('abc'), null);
});

test('typed amounts become cents from the text: two decimals at most, no exponent, no float', () => {
  const cases = [
    ['33.33', 3333], ['33,33', 3333], ['25', 2500], ['25.5', 2550], ['0.07', 7], ['5000.01', 500001], ['4.35', 435],
    ['1.005', null], ['12.345', null], ['1e3', null], ['-5', null], ['+5', null], ['', null], ['.5', null], ['5.', null],
    ['1.000,00', null], ['abc', null], [null, null], [33.33, null],
  ];
  for (const [text, want] of cases) assert.equal(parseEuroCents(text), want, String(text));
  assert.equal(centsToInput(3333), '33,33');
  assert.equal(centsToInput(7), '0,07');
  assert.equal(parseEuroCents(centsToInput(500001)), 500001);
});

test('gross at 19 % is floor((net × 119 + 50) / 100): 33.33 € gives 39.66 €, 25 € gives 29.75 €', () => {
  const cases = [[3333, 3966], [2500, 2975], [1, 1], [50, 60], [500000, 595000], [0, 0], [263, 313]];
  for (const [net, gross] of cases) assert.equal(grossCents(net), gross, String(net));
  // Past 2^53 the product stays exact.
  assert.equal(grossCents(9007199254740991n), (9007199254740991n * 119n + 50n) / 100n);
  assert.equal(grossCents(-1), null);
  assert.equal(grossCents(1.5), null);
});
