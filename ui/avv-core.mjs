// The rules of the AVV flow that need no page: which sites the actor may
// conclude the agreement for, which archive items are valid, the checks of a
// prepared version and of a downloaded PDF, and the texts built from sites.
// No state.

// Versions whose acceptance still counts for the current agreement.
export const acceptedAvvVersions = Object.freeze(['1.1', '1.2']);

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const HEX64 = /^[0-9a-fA-F]{64}$/;
const CONTROL = /\p{Cc}/u;
export const AVV_PDF_MAX_BASE64 = 33554432;
export const AVV_FILE_NAMES = Object.freeze(['KELVO-AVV.pdf', 'Velquaris-AVV.pdf']);

function fail(code) {
  throw new Error(code);
}

export const isUuid = (v) => typeof v === 'string' && UUID.test(v);
export const isSha256 = (v) => typeof v === 'string' && HEX64.test(v);
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const plainId = (v) => typeof v === 'string' && v !== '' && v.length <= 240 && !CONTROL.test(v) && !v.includes('{{') && !v.includes('}}');

/** The sites of the actor's group in the profile; "avv_scope_invalid" on any breach. */
export function avvSites(profile, actor) {
  if (!isRecord(actor) || !actor.userId || !plainId(actor.groupId)) fail('avv_scope_invalid');
  if (!isRecord(profile) || !plainId(profile.licenseId) || !Array.isArray(profile.groups) || !Array.isArray(profile.sites)) {
    fail('avv_scope_invalid');
  }
  const groups = profile.groups.filter((g) => isRecord(g) && g.id === actor.groupId);
  if (groups.length !== 1 || !Array.isArray(groups[0].site_ids)) fail('avv_scope_invalid');
  const ids = groups[0].site_ids;
  const sites = profile.sites.filter((s) => isRecord(s) && typeof s.id === 'string' && ids.includes(s.id));
  if (sites.length === 0 || new Set(sites.map((s) => s.id)).size !== sites.length) fail('avv_scope_invalid');
  return sites;
}

/** An accepted version as the archive may show it. */
export function validArchiveItem(item, siteIds, sandbox) {
  return isRecord(item) && item.accepted === true && isUuid(item.id) && siteIds.includes(item.siteId)
    && isSha256(item.sha256) && typeof item.sandbox === 'boolean' && item.sandbox === sandbox
    && typeof item.acceptedAt === 'string' && !Number.isNaN(Date.parse(item.acceptedAt));
}

/** Whether the archive shows an acceptance of the current agreement for the site. */
export function siteHasAccepted(items, siteId, version) {
  return items.some((i) => i.siteId === siteId && (i.version === version || acceptedAvvVersions.includes(i.version)));
}

export function streetLine(site) {
  return [site.street, site.house_number].filter(Boolean).join(' ');
}

export function cityLine(site) {
  return [site.postal_code, site.city].filter(Boolean).join(' ');
}

/** "«street number», «postcode city»" plus ", «country»"; missing parts are left away. */
export function siteAddress(site) {
  return [streetLine(site), cityLine(site), site.country].filter(Boolean).join(', ');
}

export function siteOptionLabel(site) {
  const address = [streetLine(site), cityLine(site)].filter(Boolean).join(', ');
  return [site.name || 'Betriebsstätte', site.bsnr ? `BSNR ${site.bsnr}` : '', address].filter(Boolean).join(' · ');
}

/** The prepare reply checked against the request and the context; "avv_snapshot_invalid" else. */
export function checkPrepared(reply, { id, siteId, version, sandbox }) {
  if (!isRecord(reply) || reply.id !== id || reply.siteId !== siteId || reply.accepted !== false
    || reply.version !== version || reply.sandbox !== sandbox || !isSha256(reply.sha256)
    || typeof reply.html !== 'string' || !/<head[\s>]/i.test(reply.html)) {
    fail('avv_snapshot_invalid');
  }
  return Object.freeze({ id: reply.id, siteId, version, sandbox, sha256: reply.sha256, html: reply.html });
}

/** The accept reply: an archive item of exactly the open version; "avv_accept_unconfirmed" else. */
export function checkAccepted(reply, open, siteIds) {
  if (isRecord(reply) && reply.loginRequired === true) fail('avv_login_required');
  if (!validArchiveItem(reply, siteIds, open.sandbox) || reply.id.toLowerCase() !== open.id.toLowerCase()
    || reply.siteId !== open.siteId || reply.sha256.toLowerCase() !== open.sha256.toLowerCase()) {
    fail('avv_accept_unconfirmed');
  }
  return Object.freeze({ ...reply, version: open.version });
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function encodeBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/**
 * The download reply checked before anything is saved: for a site-scoped
 * dashboard the bound site, then type, name, hash, canonical base64 that
 * decodes to a PDF, and the hash of the bytes. Every failure is "avv_pdf_invalid".
 */
export async function checkDownload(reply, { itemId, boundSite = null, subtle = globalThis.crypto?.subtle }) {
  const bad = () => fail('avv_pdf_invalid');
  if (!isRecord(reply)) bad();
  if (boundSite && (reply.id !== String(itemId).toLowerCase() || reply.siteId !== boundSite.id || reply.bsnr !== boundSite.bsnr)) bad();
  if (reply.mime !== 'application/pdf' || !AVV_FILE_NAMES.includes(reply.fileName) || !isSha256(reply.sha256)) bad();
  const text = reply.base64;
  if (typeof text !== 'string' || text === '' || text.length > AVV_PDF_MAX_BASE64 || text.length % 4 !== 0) bad();
  // atob is lenient (blanks, missing fill, spare bits): only the one canonical
  // text of the decoded bytes is accepted, which refuses all of those. No
  // pattern match here: a regular expression over megabytes fails in WebKit.
  let bytes;
  try {
    bytes = decodeBase64(text);
  } catch {
    bad();
  }
  if (encodeBase64(bytes) !== text) bad();
  if (bytes.length < 5 || String.fromCharCode(...bytes.subarray(0, 5)) !== '%PDF-') bad();
  if (!subtle || typeof subtle.digest !== 'function') bad();
  const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
  const hex = [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
  if (hex !== reply.sha256.toLowerCase()) bad();
  return Object.freeze({ base64: text, sha256: reply.sha256 });
}
