// Practice mail: layout and theme rules, logo data URLs, the HTML rendering
// (escaping, image sources, payment block) and the logo shrinking with a
// stand-in decoder and canvas.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PRACTICE_LOGO_MAX_BYTES, canonicalPracticeLogo, checkTheme, siteLayoutValues, defaultMailLayout, normalizePracticeLogo, renderMailLayout,
  renderPracticeMail, renderPracticeMailPreview, siteMailSender, validateMailLayout, validateMailTheme, validatePracticeMail,
} from '../../../ui/email-core.mjs';

const PNG_SIG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const pngBytes = (n) => Buffer.concat([Buffer.from(PNG_SIG), Buffer.alloc(Math.max(0, n - 8), 7)]);
const pngUrl = (n) => `data:image/png;base64,${pngBytes(n).toString('base64')}`;
// A square PNG header of the given width: enough for the QR image check.
const qrUrl = (width = 116) => {
  const b = Buffer.alloc(64);
  Buffer.from(PNG_SIG).copy(b);
  b.write('IHDR', 12, 'ascii');
  b.writeUInt32BE(width, 16);
  b.writeUInt32BE(width, 20);
  return `data:image/png;base64,${b.toString('base64')}`;
};
const payment = (over = {}) => ({
  payee: 'Praxis Dr. Beispiel', iban: 'DE89370400440532013000', bic: '', amountEuro: '12.34', remittance: 'RE-2026-0042', ...over,
});
const mail = (over = {}) => ({ subject: 'Ihre Rechnung', text: 'Guten Tag,\nanbei Ihre Rechnung.', senderName: 'Praxis Nord', ...over });
const code = (c) => ({ message: c });
// Every image source of a document.
const sources = (html) => [...html.matchAll(/<img\b[^>]*?\ssrc="([^"]*)"/g)].map((m) => m[1]);

describe('layout and theme', () => {
  test('placeholders: blanks inside the braces pass; unknown names and stray braces are refused', () => {
    assert.equal(validateMailLayout({ header: '{{ ORT_NAME }}\n{{KV_GRUPPE}}' }).header, '{{ ORT_NAME }}\n{{KV_GRUPPE}}');
    for (const header of ['{{ORT_FAX}}', 'Praxis {', 'Praxis }', '{{{ORT_NAME}}}', '{{}}', '{ORT_NAME}']) {
      assert.throws(() => validateMailLayout({ header }), code('email_layout_placeholder_invalid'), header);
    }
    assert.throws(() => validateMailLayout({ footer: '{{ORT_ORT' }), code('email_layout_placeholder_invalid'));
  });

  test('broken layouts give their own codes; defaults fill what is missing', () => {
    const cases = [
      [{ header: 'x'.repeat(2001) }, 'email_layout_invalid'],
      [{ header: '😀'.repeat(2001) }, 'email_layout_invalid'],
      [{ footer: 'a\u0007b' }, 'email_layout_invalid'],
      [{ siteId: 's'.repeat(129) }, 'email_layout_invalid'],
      [{ siteId: 5 }, 'email_layout_invalid'],
      [{ site_id: 's1' }, 'email_layout_invalid'],
      [[], 'email_layout_invalid'],
      [{ theme: { textColor: '#abc' } }, 'email_theme_invalid'],
      [{ practiceLogo: 'data:image/gif;base64,R0lGOD==' }, 'mail_logo_invalid'],
    ];
    for (const [layout, c] of cases) assert.throws(() => validateMailLayout(layout), code(c), JSON.stringify(layout).slice(0, 40));
    // The limit counts characters: 2,000 outside the basic plane (4,000 UTF-16 units) pass.
    assert.equal([...validateMailLayout({ header: '😀'.repeat(2000) }).header].length, 2000);
    const full = validateMailLayout({ siteId: 's2', footer: 'Tschüss\r\n\t{{ORT_NAME}}' });
    assert.deepEqual({ ...full, theme: undefined }, { ...defaultMailLayout, siteId: 's2', footer: 'Tschüss\r\n\t{{ORT_NAME}}', theme: undefined });
    assert.deepEqual(full.theme, defaultMailLayout.theme);
  });

  test('theme colours are stored in small letters; unknown keys, fonts and short colours are refused', () => {
    assert.deepEqual(validateMailTheme({ headingColor: '#0B2D5B', font: 'georgia' }),
      { accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', font: 'georgia' });
    for (const theme of [{ accentColor: '#fff' }, { accentColor: 'red' }, { font: 'comic' }, { shadow: '#000000' }, 'x']) {
      assert.throws(() => validateMailTheme(theme), code('email_theme_invalid'));
    }
  });

  test('logo data URLs: signature per type, size limit, canonical re-encoding', () => {
    const unpadded = pngUrl(100).replace(/=+$/, '');
    assert.equal(canonicalPracticeLogo(unpadded), pngUrl(100));
    assert.equal(canonicalPracticeLogo(''), '');
    const jpeg = `data:image/jpeg;base64,${Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2]).toString('base64')}`;
    const webp = `data:image/webp;base64,${Buffer.from('RIFF\0\0\0\0WEBPVP8 ').toString('base64')}`;
    assert.equal(canonicalPracticeLogo(jpeg), jpeg);
    assert.equal(canonicalPracticeLogo(webp), webp);
    for (const bad of [pngUrl(262145), `data:image/jpeg;base64,${pngBytes(20).toString('base64')}`,
      `data:image/png;base64,${pngBytes(21).toString('base64')}A`, 'https://example.org/logo.png',
      `data:image/png;base64, ${pngBytes(30).toString('base64')}`, `data:image/svg+xml;base64,${btoa('<svg/>')}`]) {
      assert.throws(() => canonicalPracticeLogo(bad), code('mail_logo_invalid'), bad.slice(0, 40));
    }
    assert.equal(canonicalPracticeLogo(pngUrl(262144)), pngUrl(262144));
  });

  test('layout rendering escapes values and text and leaves missing values empty', () => {
    const { header, footer } = renderMailLayout({ header: 'A&B {{ORT_NAME}} {{ORT_PLZ}}', footer: '<b>{{ ORT_EMAIL }}</b>' },
      { ORT_NAME: '<script>alert(1)</script>', ORT_EMAIL: '"><img src=x>' });
    assert.equal(header, 'A&amp;B &lt;script&gt;alert(1)&lt;/script&gt; ');
    assert.equal(footer, '&lt;b&gt;&quot;&gt;&lt;img src=x&gt;&lt;/b&gt;');
  });

  test('site sender name: trimmed, cut to 80 characters, trimmed again', () => {
    assert.equal(siteMailSender({ name: '  Praxis Nord  ' }), 'Praxis Nord');
    assert.equal(siteMailSender({ name: `${'a'.repeat(79)} b` }), 'a'.repeat(79));
    assert.equal(siteMailSender({}), '');
  });
});

describe('mail rendering', () => {
  const hostile = ['<script>alert(1)</script>', '"><img src=x onerror=alert(1)>'];

  test('hostile text in every field shows as text: no markup, no foreign image source', () => {
    for (const evil of hostile) {
      const out = renderPracticeMail(mail({
        subject: `Betreff ${evil}`, senderName: `Praxis ${evil}`, text: `Text ${evil}`,
        layout: { header: `Kopf ${evil.replace(/[{}]/g, '')} {{ORT_NAME}}`, footer: `Fuß ${evil} {{ORT_EMAIL}}`, practiceLogo: pngUrl(40) },
        layoutValues: { ORT_NAME: evil, ORT_EMAIL: evil },
        invoicePayment: payment({ payee: `Praxis ${evil}`.slice(0, 70), remittance: `RE ${evil}` }), invoicePaymentQrDataUrl: qrUrl(),
      }));
      assert.doesNotMatch(out.html, /<script|<img src=x/i);
      assert.ok(out.html.includes('&lt;script&gt;') || out.html.includes('&quot;&gt;&lt;img src=x'));
      assert.deepEqual(sources(out.html), [pngUrl(40), qrUrl(), 'cid:kelvo-logo']);
    }
  });

  test('structure: sender, header lines, logo by content id, subject heading, footer, fixed product line', () => {
    const { html, text, layout } = renderPracticeMail(mail({
      layout: { practiceLogo: pngUrl(40).replace(/=+$/, ''), theme: { headingColor: '#AA0000' } }, practiceLogoCid: true,
      layoutValues: { KV_GRUPPE: 'Gruppe Nord', ORT_NAME: 'Praxis Nord', ORT_TELEFON: '040 123' },
    }));
    assert.equal(text, mail().text);
    assert.equal(layout.practiceLogo, pngUrl(40));
    assert.match(html, /^<!DOCTYPE html><html lang="de"><head><meta charset="utf-8">/);
    assert.match(html, /Praxis Nord<\/strong><div style="margin-top:12px;[^"]*color:#aa0000;">Gruppe Nord<br>Praxis Nord<br> <br> <br>Tel\. 040 123 · <\/div>/);
    assert.deepEqual(sources(html), ['cid:kelvo-practice-logo', 'cid:kelvo-logo']);
    assert.match(html, /<h1 [^>]*>Ihre Rechnung<\/h1><div [^>]*>Guten Tag,<br>anbei Ihre Rechnung\.<\/div>/);
    assert.match(html, /border-top:1px solid #dfe7ec;">Mit freundlichen Grüßen<br>Praxis Nord<\/td>/);
    assert.match(html, />Mit Velquaris gesendet · Nachricht von Praxis Nord<\/td>/);
  });

  test('an empty header and footer leave their parts out; without layout no logo cell', () => {
    const { html } = renderPracticeMail(mail({ layout: { header: '  \n', footer: ' ' } }));
    assert.doesNotMatch(html, /margin-top:12px|border-top:1px/);
    assert.deepEqual(sources(renderPracticeMail(mail()).html), ['cid:kelvo-logo']);
  });

  test('payment block: with amount a QR image, without a note; rendering twice does not repeat the block', () => {
    const first = renderPracticeMail(mail({ invoicePayment: payment({ bic: 'COBADEFFXXX' }) }));
    assert.match(first.html, /<td style="overflow-wrap:anywhere;word-break:break-word;padding:28px;">/);
    assert.match(first.html, />Betrag \(EUR\)<\/td><td [^>]*user-select:all[^>]*>12,34</);
    assert.deepEqual(sources(first.html), ['cid:kelvo-invoice-payment', 'cid:kelvo-logo']);
    assert.equal(first.text, `${mail().text}\n\nZahlungsdaten\nEmpfänger: Praxis Dr. Beispiel\nIBAN: DE89370400440532013000\nBIC: COBADEFFXXX\nBetrag (EUR): 12,34\nVerwendungszweck: RE-2026-0042`);
    const again = renderPracticeMail(mail({ text: first.text, invoicePayment: payment({ bic: 'COBADEFFXXX' }) }));
    assert.equal(again.text, first.text);
    assert.equal(again.html, first.html);

    const none = renderPracticeMail(mail({ invoicePayment: payment({ amountEuro: null }) }));
    assert.match(none.html, /Für dieses Dokument wird kein Girocode bereitgestellt\. Prüfen Sie/);
    assert.deepEqual(sources(none.html), ['cid:kelvo-logo']);
  });

  test('broken mails are refused with the mail or payment code', () => {
    const cases = [
      [mail({ subject: ' ' }), 'mail_input_invalid'],
      [mail({ subject: 'x'.repeat(161) }), 'mail_input_invalid'],
      [mail({ subject: 'a\nb' }), 'mail_input_invalid'],
      [mail({ text: 'x'.repeat(10001) }), 'mail_input_invalid'],
      [mail({ text: 'a\u0000b' }), 'mail_input_invalid'],
      [mail({ senderName: 'x'.repeat(81) }), 'mail_input_invalid'],
      [mail({ extra: 1 }), 'mail_input_invalid'],
      [mail({ layoutValues: { ORT_NAME: 5 } }), 'mail_input_invalid'],
      [mail({ practiceLogoCid: 'yes' }), 'mail_input_invalid'],
      [mail({ practiceLogo: 'data:image/png;base64,AAAA' }), 'mail_logo_invalid'],
      [mail({ invoicePaymentQrDataUrl: qrUrl() }), 'mail_invoice_payment_invalid'],
      [mail({ invoicePayment: payment({ amountEuro: null }), invoicePaymentQrDataUrl: qrUrl() }), 'mail_invoice_payment_invalid'],
      [mail({ invoicePayment: payment(), invoicePaymentQrDataUrl: qrUrl(324) }), 'mail_invoice_payment_invalid'],
      [mail({ invoicePayment: payment({ iban: 'CH9300762011623852957' }) }), 'mail_invoice_payment_invalid'],
      [mail({ layout: { header: '{{ORT_FAX}}' } }), 'email_layout_placeholder_invalid'],
    ];
    for (const [m, c] of cases) assert.throws(() => validatePracticeMail(m), code(c), JSON.stringify(m).slice(0, 60));
    assert.ok(validatePracticeMail(mail({ text: 'x'.repeat(10000), subject: 'ä'.repeat(160) })));
  });

  test('the preview inlines both logos and sets the product mark itself, leaving the content id in text alone', () => {
    const { html } = renderPracticeMailPreview(mail({ text: 'Bild: cid:kelvo-logo', layout: { practiceLogo: pngUrl(40) }, practiceLogoCid: true }));
    const [logo, mark] = sources(html);
    assert.equal(logo, pngUrl(40));
    assert.match(mark, /^data:image\/svg\+xml;base64,[A-Za-z0-9+/]+=*$/);
    assert.match(atob(mark.split(',')[1]), /fill="#0b2d5b".*fill="#34d399"/);
    assert.match(html, /Bild: cid:kelvo-logo/);
  });
});

describe('logo upload', () => {
  // A decoder and canvas that record what was drawn; the encoded size follows
  // the drawn area and the quality.
  function fakes({ width, height, bytesPerPixel = 1 }) {
    const log = { decoded: 0, closed: 0, drawn: [], encoded: [] };
    const decode = async () => { log.decoded += 1; return { width, height, close: () => { log.closed += 1; } }; };
    const createCanvas = (w, h) => ({
      getContext: () => ({ clearRect() {}, drawImage: (_b, _x, _y, dw, dh) => log.drawn.push([dw, dh]) }),
      toDataURL: (type, quality) => {
        log.encoded.push([w, h, type, quality]);
        const n = Math.round(w * h * bytesPerPixel * (quality ?? 1));
        const head = type === 'image/jpeg' ? Buffer.from([0xff, 0xd8, 0xff]) : Buffer.from(PNG_SIG);
        return `data:${type};base64,${Buffer.concat([head, Buffer.alloc(n)]).toString('base64')}`;
      },
    });
    return { log, decode, createCanvas };
  }
  const file = (size, type = 'image/png') => ({ size, type });

  test('a 1.5 MiB file or another type is refused before decoding', async () => {
    const { log, decode, createCanvas } = fakes({ width: 10, height: 10 });
    await assert.rejects(normalizePracticeLogo(file(1.5 * 1048576), { decode, createCanvas }), code('practice_logo_too_large'));
    await assert.rejects(normalizePracticeLogo(file(1000, 'image/gif'), { decode, createCanvas }), code('practice_logo_type_invalid'));
    await assert.rejects(normalizePracticeLogo(file(1000), { decode: undefined, createCanvas }), code('practice_logo_unsupported'));
    assert.equal(log.decoded, 0);
  });

  test('3000 x 1000 is drawn at 1200 x 400 and kept as PNG when it fits', async () => {
    const { log, decode, createCanvas } = fakes({ width: 3000, height: 1000, bytesPerPixel: 0.3 });
    const out = await normalizePracticeLogo(file(900000), { decode, createCanvas });
    assert.deepEqual([out.width, out.height, out.bytes], [1200, 400, 144008]);
    assert.match(out.dataUrl, /^data:image\/png;base64,/);
    assert.deepEqual(log.drawn, [[1200, 400]]);
    assert.equal(log.closed, 1);
  });

  test('JPEG steps through qualities and sizes to the first result within the limit', async () => {
    const { log, decode, createCanvas } = fakes({ width: 1200, height: 1200, bytesPerPixel: 0.35 });
    const out = await normalizePracticeLogo(file(800000, 'image/jpeg'), { decode, createCanvas });
    assert.ok(out.bytes <= PRACTICE_LOGO_MAX_BYTES);
    assert.match(out.dataUrl, /^data:image\/jpeg;base64,/);
    // 1200² · 0.35 needs quality 0.86 at size 0.7 (840 px) at the latest, and not at 1 or 0.85.
    assert.deepEqual(log.encoded.map(([w, , , q]) => [w, q]).slice(0, 5),
      [[1200, 0.86], [1200, 0.72], [1200, 0.58], [1200, 0.45], [1020, 0.86]]);
    assert.equal(log.closed, 1);
  });

  test('an image that never fits fails and its bitmap is still released', async () => {
    const { log, decode, createCanvas } = fakes({ width: 1200, height: 1200, bytesPerPixel: 30 });
    await assert.rejects(normalizePracticeLogo(file(500000), { decode, createCanvas }), code('practice_logo_compression_failed'));
    assert.equal(log.drawn.length, 6);
    assert.equal(log.closed, 1);
  });
});

describe('theme contrast and site values', () => {
  const theme = (over = {}) => ({ accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', ...over });

  test('contrast: the WCAG ratio to two decimals, 4.5 as the bar, invalid fields named', () => {
    const cases = [
      [theme(), true, 'Kontrast ausreichend. Überschriften/Praxisdaten: 13.63:1 · Nachrichtentext: 13.06:1.'],
      [theme({ headingColor: '#777777' }), false,
        'Nicht gut lesbar: Mindestens 4,5:1 zum Mail-Hintergrund erforderlich. Überschriften/Praxisdaten: 4.48:1 · Nachrichtentext: 13.06:1.'],
      [theme({ textColor: '#ffffff', backgroundColor: '#000000', headingColor: '#FFFFFF' }), true,
        'Kontrast ausreichend. Überschriften/Praxisdaten: 21.00:1 · Nachrichtentext: 21.00:1.'],
    ];
    for (const [t, ok, text] of cases) assert.deepEqual(checkTheme(t), { valid: true, ok, invalid: [], text });
    const bad = checkTheme(theme({ accentColor: '#abc', backgroundColor: 'weiß' }));
    assert.deepEqual([bad.valid, bad.ok, bad.invalid], [false, false, ['accentColor', 'backgroundColor']]);
    assert.equal(bad.text, 'Bitte die markierten Farbwerte korrigieren. Die Vorschau zeigt den letzten gültigen Stand.');
  });

  test('site values: the first filled of the known keys, else a word for the gap', () => {
    assert.deepEqual(siteLayoutValues({ name: ' Nord ', postanschrift_strasse: 'Am Markt', houseNumber: '3a', postanschrift_plz: '21073',
      city: 'Hamburg', telefon_nummer: '040 1', email: '' }, 'Praxis A'), {
      KV_GRUPPE: 'Praxis A', ORT_NAME: 'Nord', ORT_STRASSE: 'Am Markt', ORT_HAUSNUMMER: '3a', ORT_PLZ: '21073', ORT_ORT: 'Hamburg',
      ORT_TELEFON: '040 1', ORT_EMAIL: 'E-Mail-Adresse',
    });
    assert.deepEqual(siteLayoutValues(null, ''), {
      KV_GRUPPE: 'Ihre KV-Gruppe', ORT_NAME: 'Behandlungsort', ORT_STRASSE: 'Straße', ORT_HAUSNUMMER: 'Hausnummer', ORT_PLZ: 'PLZ',
      ORT_ORT: 'Ort', ORT_TELEFON: 'Telefon', ORT_EMAIL: 'E-Mail-Adresse',
    });
  });
});
