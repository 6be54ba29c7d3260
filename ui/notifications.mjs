/*
 * Toasts: short status messages at the bottom right of the page. Each toast
 * belongs to an id, and a new message under the same id replaces the old
 * one, so a feature can keep one status line that changes over time. Success
 * and info toasts leave after 6 s of being looked at; the countdown stands
 * still while the pointer or the focus is on the toast or the page is hidden,
 * so nobody loses a message they are reading. The module brings its own
 * style sheet: a page only has to import it.
 */

const DISPLAY_TIME_MS = 6000;

// Display time 0: stays until replaced or closed.
const TYPES = Object.freeze({
  success: Object.freeze({ icon: 'shield-check', time: DISPLAY_TIME_MS }),
  info: Object.freeze({ icon: 'clock', time: DISPLAY_TIME_MS }),
  loading: Object.freeze({ icon: 'arrow-path', time: 0 }),
  warning: Object.freeze({ icon: 'clock', time: 0 }),
  error: Object.freeze({ icon: 'x-mark', time: 0 }),
});

const registry = new Map();
let region = null;

function ensureRegion() {
  if (region) return region;
  const sheet = document.createElement('link');
  sheet.rel = 'stylesheet';
  sheet.href = new URL('./notifications.css', import.meta.url).href;
  document.head.append(sheet);
  region = document.createElement('div');
  region.className = 'qz-notifications';
  region.setAttribute('role', 'region');
  region.setAttribute('aria-label', 'Statusmeldungen');
  document.body.append(region);
  return region;
}

function icon(name) {
  return typeof window.heroicon === 'function' ? window.heroicon(name) : null;
}

/** Removes the toast of this id and stops its countdown; nothing when there is none. */
export function dismissNotification(id) {
  const key = String(id);
  const entry = registry.get(key);
  if (!entry) return;
  clearTimeout(entry.timer);
  registry.delete(key);
  entry.toast.remove();
}

/** Shows a toast: { id = "default", message, type = "success" }. */
export function notify({ id = 'default', message, type = 'success' } = {}) {
  if (typeof message !== 'string' || message.trim() === '') return;
  const kind = Object.prototype.hasOwnProperty.call(TYPES, type) ? type : 'info';
  const key = String(id);
  dismissNotification(key);
  const host = ensureRegion();

  const toast = document.createElement('div');
  toast.className = 'qz-notification';
  toast.dataset.type = kind;
  toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  toast.setAttribute('aria-atomic', 'true');
  const typeIcon = icon(TYPES[kind].icon);
  if (typeIcon) toast.append(typeIcon);
  const text = document.createElement('p');
  text.textContent = message;
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'qz-notification-close';
  close.setAttribute('aria-label', 'Statusmeldung schließen');
  close.title = 'Schließen';
  close.append(icon('x-mark') ?? '×');
  toast.append(text, close);

  const entry = { toast, timer: 0, remaining: TYPES[kind].time, startedAt: 0, pointerInside: false };
  entry.pause = () => {
    clearTimeout(entry.timer);
    entry.timer = 0;
    if (entry.startedAt) {
      entry.remaining = Math.max(0, entry.remaining - (Date.now() - entry.startedAt));
      entry.startedAt = 0;
    }
  };
  entry.resume = () => {
    if (registry.get(key) !== entry || entry.startedAt || entry.remaining <= 0) return;
    if (document.hidden || entry.pointerInside || toast.contains(document.activeElement)) return;
    entry.startedAt = Date.now();
    entry.timer = setTimeout(() => {
      if (registry.get(key) === entry) dismissNotification(key);
    }, entry.remaining);
  };
  registry.set(key, entry);

  toast.addEventListener('pointerenter', () => { entry.pointerInside = true; entry.pause(); });
  toast.addEventListener('pointerleave', () => { entry.pointerInside = false; entry.resume(); });
  toast.addEventListener('focusin', () => entry.pause());
  // After the focus has moved, so the resume sees where it went.
  toast.addEventListener('focusout', () => queueMicrotask(() => entry.resume()));
  close.addEventListener('click', () => { if (registry.get(key) === entry) dismissNotification(key); });

  host.append(toast);
  entry.resume();
}

document.addEventListener('visibilitychange', () => {
  for (const entry of registry.values()) {
    if (document.hidden) entry.pause();
    else entry.resume();
  }
});
