// The practice mail: its layout (header, footer, theme, logo), the checks of
// layout and mail, the logo shrinking of uploads, the HTML rendering, and the
// one sandboxed frame through which every mail or document preview is shown.
// No state.
//
// Every value that reaches the HTML goes through `escapeHtml`, including the
// values that were validated before (colours, font stacks, data URLs): one
// rule is easier to keep than a list of exceptions. An image source is only a
// content id named here or a canonical data URL.
import {
  INVOICE_PAYMENT_CID, NO_AMOUNT_TEXT, buildEpcPayload, germanAmount, invoicePaymentPlainText,
  validateInvoicePayment, validateInvoicePaymentQrDataUrl,
} from './invoice-payment.mjs';

export const praxisMailDomain = 'praxis.velquaris.de';
export const PRACTICE_LOGO_UPLOAD_MAX_BYTES = 1048576;
// A stored logo travels base64-encoded in a request of at most 256,000 bytes
// together with the rest of the settings: 180,000 bytes leave room for both.
export const PRACTICE_LOGO_MAX_BYTES = 180000;
export const PRACTICE_LOGO_MAX_PIXELS = 1200;
// What the check accepts of a logo already stored (older, larger ones).
const PRACTICE_LOGO_VALID_BYTES = 262144;
export const PRODUCT_LOGO_CID = 'kelvo-logo';
export const PRACTICE_LOGO_CID = 'kelvo-practice-logo';
// Previews load nothing: images only from data URLs, inline styles only.
export const MAIL_PREVIEW_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

export const mailFontOptions = Object.freeze([
  Object.freeze({ value: 'arial', label: 'Arial', stack: 'Arial,sans-serif' }),
  Object.freeze({ value: 'verdana', label: 'Verdana', stack: 'Verdana,Geneva,sans-serif' }),
  Object.freeze({ value: 'trebuchet', label: 'Trebuchet MS', stack: 'Trebuchet MS,Arial,sans-serif' }),
  Object.freeze({ value: 'georgia', label: 'Georgia', stack: 'Georgia,Times New Roman,serif' }),
]);
export const defaultMailTheme = Object.freeze({
  accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', font: 'arial',
});
export const MAIL_LAYOUT_PLACEHOLDERS = Object.freeze(['KV_GRUPPE', 'ORT_NAME', 'ORT_STRASSE', 'ORT_HAUSNUMMER', 'ORT_PLZ',
  'ORT_ORT', 'ORT_TELEFON', 'ORT_EMAIL']);
export const defaultMailLayout = Object.freeze({
  siteId: '',
  practiceLogo: '',
  header: ['{{KV_GRUPPE}}', '{{ORT_NAME}}', '{{ORT_STRASSE}} {{ORT_HAUSNUMMER}}', '{{ORT_PLZ}} {{ORT_ORT}}',
    'Tel. {{ORT_TELEFON}} · {{ORT_EMAIL}}'].join('\n'),
  footer: 'Mit freundlichen Grüßen\n{{ORT_NAME}}',
  theme: defaultMailTheme,
});

const LAYOUT_KEYS = Object.freeze(Object.keys(defaultMailLayout));
const THEME_KEYS = Object.freeze(Object.keys(defaultMailTheme));
const COLOUR = /^#[0-9a-fA-F]{6}$/;
const PLACEHOLDER = /\{\{ *([^{}]*?) *\}\}/g;
const CONTROL_EXCEPT_BREAKS = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;
const CONTROL = /\p{Cc}/u;
const LOGO_TYPES = Object.freeze({
  'image/png': (b) => [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((v, i) => b[i] === v),
  'image/jpeg': (b) => b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff,
  'image/webp': (b) => ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 12) === 'WEBP',
});
const MAIL_KEYS = new Set(['subject', 'text', 'senderName', 'layout', 'layoutValues', 'practiceLogo', 'practiceLogoCid',
  'invoicePayment', 'invoicePaymentQrDataUrl']);
// The product mark for previews: they must not fetch the attached image.
const PRODUCT_MARK_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
  + '<rect width="24" height="24" rx="6" fill="#0b2d5b"/><rect x="5" y="13" width="3" height="6" rx="1" fill="#34d399"/>'
  + '<rect x="10.5" y="9" width="3" height="10" rx="1" fill="#34d399"/><rect x="16" y="5" width="3" height="14" rx="1" fill="#34d399"/></svg>';
const PRODUCT_MARK_DATA_URL = `data:image/svg+xml;base64,${btoa(PRODUCT_MARK_SVG)}`;

function ascii(bytes, from, to) {
  return String.fromCharCode(...bytes.subarray(from, to));
}

function fail(code) {
  throw new Error(code);
}

const ENTITIES = Object.freeze({
  '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '\r\n': '<br>', '\r': '<br>', '\n': '<br>',
});
const SPECIAL = /[&<>"']/g;
const SPECIAL_OR_BREAK = /[&<>"']|\r\n?|\n/g;
const entity = (ch) => ENTITIES[ch];
// The one escape of every value that reaches a mail's HTML. With `breaks`,
// line breaks become `br` in the same pass (message, header, footer).
export function escapeHtml(value, breaks = false) {
  return String(value).replace(breaks ? SPECIAL_OR_BREAK : SPECIAL, entity);
}

function isPlainRecord(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// At most `max` code points; a text of at most `max` code units needs no count.
function withinCodePoints(text, max) {
  if (text.length <= max) return true;
  let n = 0;
  for (const _ of text) { // eslint-disable-line no-unused-vars
    n += 1;
    if (n > max) return false;
  }
  return true;
}

// --- theme, logo, layout -------------------------------------------------

export function validateMailTheme(theme) {
  if (theme === undefined || theme === null) return { ...defaultMailTheme };
  if (!isPlainRecord(theme) || Object.keys(theme).some((k) => !THEME_KEYS.includes(k))) fail('email_theme_invalid');
  const out = { ...defaultMailTheme, ...theme };
  for (const key of THEME_KEYS) {
    if (key === 'font') continue;
    if (typeof out[key] !== 'string' || !COLOUR.test(out[key])) fail('email_theme_invalid');
    out[key] = out[key].toLowerCase();
  }
  if (!mailFontOptions.some((f) => f.value === out.font)) fail('email_theme_invalid');
  return out;
}

export function mailFontStack(font) {
  return (mailFontOptions.find((f) => f.value === font) ?? mailFontOptions[0]).stack;
}

// Decoded logo bytes and type, or null for anything but a logo data URL.
function readPracticeLogo(url) {
  if (typeof url !== 'string') return null;
  const match = /^data:(image\/(?:png|jpeg|webp));base64,([A-Za-z0-9+/]*={0,2})$/.exec(url);
  if (!match || match[2].length % 4 === 1) return null;
  // Unpadded content is accepted; the canonical form re-encodes the bytes.
  const b64 = match[2].replace(/=+$/, '');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  let binary;
  try { binary = atob(padded); } catch { return null; }
  if (binary.length === 0 || binary.length > PRACTICE_LOGO_VALID_BYTES) return null;
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  if (!LOGO_TYPES[match[1]](bytes)) return null;
  return { type: match[1], bytes, canonical: `data:${match[1]};base64,${btoa(binary)}` };
}

export function validPracticeLogo(url) {
  return url === '' || readPracticeLogo(url) !== null;
}

// The logo as the canonical data URL of its bytes ('' for none).
export function canonicalPracticeLogo(url) {
  if (url === '') return '';
  const logo = readPracticeLogo(url);
  if (!logo) fail('mail_logo_invalid');
  return logo.canonical;
}

export function practiceLogoBytes(url) {
  return url ? readPracticeLogo(url)?.bytes.length ?? 0 : 0;
}

function validLayoutText(text) {
  // 2,000 characters as a reader counts them: code points, not UTF-16 units.
  if (typeof text !== 'string' || text.length > 4000) return false;
  return [...text].length <= 2000 && !CONTROL_EXCEPT_BREAKS.test(text);
}

// Placeholder names of a layout text; throws on unknown names and stray braces.
export function layoutPlaceholders(text) {
  const names = [];
  const rest = text.replace(PLACEHOLDER, (m, name) => {
    if (!MAIL_LAYOUT_PLACEHOLDERS.includes(name)) fail('email_layout_placeholder_invalid');
    names.push(name);
    return '';
  });
  if (/[{}]/.test(rest)) fail('email_layout_placeholder_invalid');
  return names;
}

export function validateMailLayout(layout) {
  if (layout !== undefined && layout !== null && !isPlainRecord(layout)) fail('email_layout_invalid');
  const given = layout ?? {};
  if (Object.keys(given).some((k) => !LAYOUT_KEYS.includes(k))) fail('email_layout_invalid');
  const out = { ...defaultMailLayout, ...given };
  if (typeof out.siteId !== 'string' || out.siteId.length > 128) fail('email_layout_invalid');
  if (!validLayoutText(out.header) || !validLayoutText(out.footer)) fail('email_layout_invalid');
  out.theme = validateMailTheme(given.theme);
  if (!validPracticeLogo(out.practiceLogo)) fail('mail_logo_invalid');
  layoutPlaceholders(out.header);
  layoutPlaceholders(out.footer);
  return out;
}

function fillLayoutText(text, values, breaks) {
  let html = '';
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    html += escapeHtml(text.slice(last, m.index), breaks);
    const value = values?.[m[1]];
    html += typeof value === 'string' ? escapeHtml(value, breaks) : '';
    last = m.index + m[0].length;
  }
  return html + escapeHtml(text.slice(last), breaks);
}

function fillLayout(checked, values, breaks) {
  const layout = { ...checked, practiceLogo: canonicalPracticeLogo(checked.practiceLogo) };
  return { layout, header: fillLayoutText(layout.header, values, breaks), footer: fillLayoutText(layout.footer, values, breaks) };
}

// Whether a layout text renders to nothing visible ("start" only ignores
// leading white space, as the header does).
function rendersEmpty(text, values, start) {
  const plain = fillLayoutText(text, values, false);
  return (start ? plain.trimStart() : plain.trim()) === '';
}

// Header and footer as escaped HTML text (line breaks still as characters),
// with the checked layout and its logo in canonical form.
export function renderMailLayout(layout, values = {}) {
  return fillLayout(validateMailLayout(layout), values, false);
}

export function siteMailSender(site) {
  const name = typeof site === 'string' ? site : site?.name;
  if (typeof name !== 'string') return '';
  return [...name.trim()].slice(0, 80).join('').trimEnd();
}

// --- theme contrast and site values --------------------------------------------

function luminance(hex) {
  const channel = (i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

/** WCAG 2 contrast ratio of two "#rrggbb" colours. */
export function contrastRatio(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/**
 * The theme check of the layout section: {valid, ok, text}. `theme` holds
 * the colour fields as typed.
 */
export function checkTheme(theme) {
  const invalid = THEME_KEYS.filter((key) => key !== 'font' && !COLOUR.test(String(theme?.[key] ?? '')));
  if (invalid.length) {
    return { valid: false, ok: false, invalid, text: 'Bitte die markierten Farbwerte korrigieren. Die Vorschau zeigt den letzten gültigen Stand.' };
  }
  const heading = contrastRatio(theme.headingColor, theme.backgroundColor);
  const text = contrastRatio(theme.textColor, theme.backgroundColor);
  const ok = heading >= 4.5 && text >= 4.5;
  return {
    valid: true, ok, invalid: [],
    text: `${ok ? 'Kontrast ausreichend. ' : 'Nicht gut lesbar: Mindestens 4,5:1 zum Mail-Hintergrund erforderlich. '}`
      + `Überschriften/Praxisdaten: ${heading.toFixed(2)}:1 · Nachrichtentext: ${text.toFixed(2)}:1.`,
  };
}

const pick = (site, keys, fallback) => {
  for (const key of keys) {
    const v = site?.[key];
    if (typeof v === 'string' && v.trim()) return v.trim();
    if (typeof v === 'number') return String(v);
  }
  return fallback;
};

/** Placeholder values of a site for the preview, with a word for every gap. */
export function siteLayoutValues(site, groupName) {
  return {
    KV_GRUPPE: typeof groupName === 'string' && groupName.trim() ? groupName.trim() : 'Ihre KV-Gruppe',
    ORT_NAME: pick(site, ['name'], 'Behandlungsort'),
    ORT_STRASSE: pick(site, ['street', 'postanschrift_strasse'], 'Straße'),
    ORT_HAUSNUMMER: pick(site, ['house_number', 'houseNumber', 'postanschrift_hausnummer'], 'Hausnummer'),
    ORT_PLZ: pick(site, ['postal_code', 'postalCode', 'postanschrift_plz'], 'PLZ'),
    ORT_ORT: pick(site, ['city', 'postanschrift_ort'], 'Ort'),
    ORT_TELEFON: pick(site, ['phone', 'telefon_nummer'], 'Telefon'),
    ORT_EMAIL: pick(site, ['email'], 'E-Mail-Adresse'),
  };
}

// --- the mail --------------------------------------------------------------

function validText(value, max, control) {
  return typeof value === 'string' && /\S/.test(value) && !control.test(value) && withinCodePoints(value, max);
}

export function validatePracticeMail(mail) {
  const bad = () => fail('mail_input_invalid');
  if (!isPlainRecord(mail) || Object.keys(mail).some((k) => !MAIL_KEYS.has(k))) bad();
  if (!validText(mail.subject, 160, CONTROL) || !validText(mail.text, 10000, CONTROL_EXCEPT_BREAKS)
    || !validText(mail.senderName, 80, CONTROL)) bad();
  const values = mail.layoutValues ?? {};
  if (!isPlainRecord(values) || Object.values(values).some((v) => typeof v !== 'string' && v !== null)) bad();
  if (mail.practiceLogoCid !== undefined && typeof mail.practiceLogoCid !== 'boolean') bad();
  const layout = mail.layout === undefined ? null : validateMailLayout(mail.layout);
  if (!layout && mail.practiceLogo !== undefined && !validPracticeLogo(mail.practiceLogo)) fail('mail_logo_invalid');
  let payment = null;
  let qr = null;
  if (mail.invoicePayment !== undefined) {
    payment = validateInvoicePayment(mail.invoicePayment);
    if (payment.amountEuro !== null) buildEpcPayload(payment);
    qr = mail.invoicePaymentQrDataUrl ?? null;
    if (qr !== null) {
      if (payment.amountEuro === null) fail('mail_invoice_payment_invalid');
      validateInvoicePaymentQrDataUrl(qr);
    }
  } else if (mail.invoicePaymentQrDataUrl !== undefined) {
    fail('mail_invoice_payment_invalid');
  }
  return { layout, payment, qr };
}

function paymentRow(label, value) {
  return `<tr><td style="padding:4px 12px 4px 0;vertical-align:top;color:#617387;white-space:nowrap;">${escapeHtml(label)}</td>`
    + `<td style="padding:4px 0;vertical-align:top;-webkit-user-select:all;user-select:all;overflow-wrap:anywhere;word-break:break-all;">${escapeHtml(value)}</td></tr>`;
}

function paymentBlock(payment, qr, theme) {
  const rows = [paymentRow('Empfänger', payment.payee), paymentRow('IBAN', payment.iban)];
  if (payment.bic) rows.push(paymentRow('BIC', payment.bic));
  rows.push(paymentRow('Betrag (EUR)', payment.amountEuro === null ? NO_AMOUNT_TEXT : germanAmount(payment.amountEuro)));
  rows.push(paymentRow('Verwendungszweck', payment.remittance));
  const note = 'Prüfen Sie die Angaben vor der Freigabe einer Überweisung.';
  const tail = payment.amountEuro === null
    ? `<p style="margin:14px 0 0;font-size:13px;line-height:1.6;">${escapeHtml(`Für dieses Dokument wird kein Girocode bereitgestellt. ${note}`)}</p>`
    : `<img src="${escapeHtml(qr ?? `cid:${INVOICE_PAYMENT_CID}`)}" width="180" height="180" alt="${escapeHtml('Girocode für die Übernahme der Zahlungsdaten in Ihre Banking-App')}" style="display:block;width:180px;height:180px;margin:16px 0 0;">`
      + `<p style="margin:12px 0 0;font-size:13px;line-height:1.6;">${escapeHtml(`Die Zahlungsdaten können Sie mit Ihrer Banking-App übernehmen. ${note}`)}</p>`;
  return `<div style="margin-top:24px;padding:18px;border:1px solid #dfe7ec;border-radius:8px;">`
    + `<div style="margin:0 0 10px;font-size:18px;font-weight:bold;line-height:1.35;color:${escapeHtml(theme.headingColor)};">Zahlungsdaten</div>`
    + `<table role="presentation" cellpadding="0" cellspacing="0" style="border-collapse:collapse;font-size:14px;line-height:1.5;">${rows.join('')}</table>`
    + `${tail}</div>`;
}

function render(mail, productLogoSrc, forceInlineLogo) {
  const { layout, payment, qr } = validatePracticeMail(mail);
  const filled = layout ? fillLayout(layout, mail.layoutValues ?? {}, true) : null;
  const theme = filled ? filled.layout.theme : { ...defaultMailTheme };
  const logo = filled ? filled.layout.practiceLogo : canonicalPracticeLogo(mail.practiceLogo ?? '');
  const header = filled ? filled.header : '';
  const footer = filled ? filled.footer : '';

  let text = mail.text;
  let plain = '';
  if (payment) {
    plain = invoicePaymentPlainText(payment);
    // A text rendered before already carries the block: never twice.
    if (text.endsWith(`\n\n${plain}`)) text = text.slice(0, -(plain.length + 2));
  }
  const e = escapeHtml;
  const sender = e(mail.senderName);
  const subject = e(mail.subject);
  const logoSrc = mail.practiceLogoCid && !forceInlineLogo ? `cid:${PRACTICE_LOGO_CID}` : logo;
  const values = mail.layoutValues ?? {};
  const headerHtml = filled && !rendersEmpty(filled.layout.header, values, true)
    ? `<div style="margin-top:12px;font-size:13px;line-height:1.6;color:${e(theme.headingColor)};">${header}</div>` : '';
  const logoCell = logo === '' ? ''
    : `<td width="84" style="width:84px;padding-left:18px;vertical-align:top;"><img src="${e(logoSrc)}" width="72" height="72" alt="Praxislogo" style="display:block;width:72px;height:72px;object-fit:contain;border-radius:8px;"></td>`;
  const footerRow = !filled || rendersEmpty(filled.layout.footer, values, false) ? ''
    : `<tr><td style="padding:16px 28px 20px;font-size:12px;line-height:1.7;color:${e(theme.textColor)};border-top:1px solid #dfe7ec;">${footer}</td></tr>`;
  const bodyWrap = payment ? 'overflow-wrap:anywhere;word-break:break-word;' : '';

  const html = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8">'
    + '<meta name="viewport" content="width=device-width, initial-scale=1">'
    + `<title>${subject}</title></head>`
    + `<body style="margin:0;padding:0;background:#f4f7f9;font-family:${e(mailFontStack(theme.font))};color:${e(theme.textColor)};">`
    + '<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="border-collapse:collapse;background:#f4f7f9;"><tr><td style="padding:28px 12px;">'
    + `<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="max-width:580px;margin:0 auto;border-collapse:separate;border-spacing:0;background:${e(theme.backgroundColor)};border:1px solid #dfe7ec;border-radius:12px;">`
    + `<tr><td style="padding:24px 28px;border-bottom:3px solid ${e(theme.accentColor)};">`
    + '<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="border-collapse:collapse;"><tr><td style="vertical-align:top;">'
    + `<strong style="display:block;font-size:18px;line-height:1.3;color:${e(theme.headingColor)};">${sender}</strong>${headerHtml}</td>${logoCell}</tr></table>`
    + '</td></tr>'
    + `<tr><td style="${bodyWrap}padding:28px;">`
    + `<h1 style="margin:0 0 20px;font-size:22px;line-height:1.35;color:${e(theme.headingColor)};">${subject}</h1>`
    + `<div style="font-size:15px;line-height:1.7;color:${e(theme.textColor)};">${e(text, true)}</div>`
    + (payment ? paymentBlock(payment, qr, theme) : '')
    + '</td></tr>'
    + footerRow
    + '<tr><td style="padding:10px 28px;background:#f6faf8;font-family:Arial,sans-serif;font-size:12px;line-height:18px;color:#617387;border-radius:0 0 12px 12px;">'
    + `<img src="${e(productLogoSrc)}" width="16" height="16" alt="Velquaris" style="vertical-align:middle;margin-right:6px;">`
    + `Mit Velquaris gesendet · Nachricht von ${sender}</td></tr>`
    + '</table></td></tr></table></body></html>';

  return {
    subject: mail.subject,
    text: payment ? `${text}\n\n${plain}` : text,
    layout: filled ? filled.layout : null,
    html,
  };
}

export function renderPracticeMail(mail) {
  return render(mail, `cid:${PRODUCT_LOGO_CID}`, false);
}

// The local preview: logos inline, the product mark as inline SVG, so that
// the frame has nothing to load. The source is set here; text that happens
// to contain the content id stays as it is.
export function renderPracticeMailPreview(mail) {
  return render(mail, PRODUCT_MARK_DATA_URL, true);
}

// --- the preview frame ------------------------------------------------------

// Shows a rendered document in a sandboxed frame: the policy meta goes first
// into its head, no referrer, and never scripts. `allowSameOrigin` only lets
// the host measure the document's height; scripts stay off either way.
//
// The frame parses our doctype and meta before any byte of the document: a
// <meta> ahead of <html> makes the parser open the html and head elements
// itself, so the policy is the head's first element and in force before the
// document's own markup is read. What the document brings after it cannot
// come first: its doctype and <head> tag are parse errors the parser drops,
// its <html> tag only adds attributes the element lacks, and anything of its
// own (a meta, a base, text) lands after ours; a second policy can only add
// restrictions. The document is parsed once, in the frame: no parse and
// serialise round trip here, which would also let markup change its meaning
// between the two parses.
export function showPreviewFrame(frame, html, { policy = MAIL_PREVIEW_POLICY, allowSameOrigin = false } = {}) {
  if (!frame || frame.tagName !== 'IFRAME') throw new Error('preview_frame_missing');
  // A policy is written as it stands: one that could end its attribute or
  // needs escaping is a mistake of the caller, never shown.
  if (typeof policy !== 'string' || !policy.trim() || /[\0-\x1f"&<>]/.test(policy)) throw new Error('preview_policy_invalid');
  // The sandbox must be in place before the document is assigned; unchanged
  // attributes are left alone.
  const sandbox = allowSameOrigin ? 'allow-same-origin' : '';
  if (frame.getAttribute('sandbox') !== sandbox) frame.setAttribute('sandbox', sandbox);
  if (frame.getAttribute('referrerpolicy') !== 'no-referrer') frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.srcdoc = `<!DOCTYPE html><meta http-equiv="Content-Security-Policy" content="${policy}">${String(html)}`;
  return frame;
}

// --- logo upload ----------------------------------------------------------

const SIZE_FACTORS = Object.freeze([1, 0.85, 0.7, 0.55, 0.4, 0.28]);
const QUALITIES = Object.freeze([0.86, 0.72, 0.58, 0.45]);

function defaultCanvas(width, height) {
  const canvas = globalThis.document?.createElement?.('canvas');
  if (!canvas) return null;
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

// Shrinks a chosen file to a logo that fits the stored limit: at most
// `maxPixels` on the longer side and `maxBytes` decoded bytes. The size is
// checked before anything is decoded. Resolves to {dataUrl, bytes, width,
// height}; rejects with a code.
export async function normalizePracticeLogo(file, {
  maxBytes = PRACTICE_LOGO_MAX_BYTES, maxPixels = PRACTICE_LOGO_MAX_PIXELS,
  decode = globalThis.createImageBitmap, createCanvas = defaultCanvas,
} = {}) {
  if (!file || typeof file.size !== 'number') fail('practice_logo_type_invalid');
  if (file.size > PRACTICE_LOGO_UPLOAD_MAX_BYTES) fail('practice_logo_too_large');
  const type = file.type;
  if (!LOGO_TYPES[type]) fail('practice_logo_type_invalid');
  if (typeof decode !== 'function' || typeof createCanvas !== 'function') fail('practice_logo_unsupported');
  let bitmap;
  try {
    bitmap = await decode(file);
  } catch {
    fail('practice_logo_decode_failed');
  }
  try {
    const scale = Math.min(1, maxPixels / Math.max(bitmap.width, bitmap.height));
    const baseW = Math.max(1, Math.round(bitmap.width * scale));
    const baseH = Math.max(1, Math.round(bitmap.height * scale));
    const qualities = type === 'image/png' ? [undefined] : QUALITIES;
    for (const factor of SIZE_FACTORS) {
      const width = Math.max(1, Math.round(baseW * factor));
      const height = Math.max(1, Math.round(baseH * factor));
      const canvas = createCanvas(width, height);
      const ctx = canvas?.getContext?.('2d');
      if (!ctx) fail('practice_logo_unsupported');
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.clearRect(0, 0, width, height);
      ctx.drawImage(bitmap, 0, 0, width, height);
      for (const quality of qualities) {
        const dataUrl = canvas.toDataURL(type, quality);
        const logo = readPracticeLogo(dataUrl);
        if (logo && logo.bytes.length <= maxBytes) return { dataUrl: logo.canonical, bytes: logo.bytes.length, width, height };
      }
    }
    return fail('practice_logo_compression_failed');
  } finally {
    bitmap.close?.();
  }
}
