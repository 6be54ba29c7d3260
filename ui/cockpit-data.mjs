// The overview cockpit's reads: which connector document each figure comes
// from (practice-wide or for the selected site), the poll schedule, and the
// reader that keeps one entry per key. A failed read keeps the previous
// figures marked stale; results of a read that started under another
// context are dropped.
import { siteDispatchRuntime } from './dispatch-readiness.mjs';
import {
  errorCode, isOldConnector, ruleCounts, validateCockpit, validateOutlook, validateRuntime, validateSiteWallet, validateWallet,
} from './cockpit-state.mjs';

export const COCKPIT_PATHS = Object.freeze({
  statistics: '/v1/zanto/cockpit',
  wallet: '/v1/zanto/wallet/status',
  rules: '/v1/reminder-rules',
  runtime: '/v1/zanto/reminder-runtime/status',
  outlook: '/v1/zanto/reminders/outlook',
});
export const SITE_COCKPIT_PATHS = Object.freeze({
  walletSnapshot: '/v1/zanto/wallet/snapshot',
  rules: '/v1/zanto/reminder-practice/rules',
  runtime: '/v1/zanto/reminder-practice/status',
});

export const POLL_INTERVAL = 5000;
/** How old a key's value may get before a background poll reads it again. */
export const READ_INTERVALS = Object.freeze({ statistics: 5000, runtime: 30000, rules: 30000, wallet: 60000, outlook: 600000 });
const ALL_KEYS = Object.freeze(['statistics', 'wallet', 'rules', 'runtime', 'outlook']);

/** The keys to read in a practice context: the reminder keys only where reminders are offered at all. */
export function overviewReadKeys(context) {
  const reminders = context && context.capabilities && context.capabilities.reminders;
  return reminders && reminders.state === 'unavailable' ? ['statistics', 'wallet'] : [...ALL_KEYS];
}

const read = (request, path) => request(path, null);

async function siteWallet(request) {
  const [status, snapshot] = await Promise.allSettled([read(request, COCKPIT_PATHS.wallet), read(request, SITE_COCKPIT_PATHS.walletSnapshot)]);
  if (status.status === 'rejected' && snapshot.status === 'rejected') throw status.reason;
  return validateSiteWallet(status.status === 'fulfilled' ? status.value : null, snapshot.status === 'fulfilled' ? snapshot.value : null);
}

/** Reads and checks one key for the practice context {siteRequired, bsnr}. */
export async function readOverviewData(key, { request, context }) {
  const site = !!(context && context.siteRequired);
  const bsnr = context ? context.bsnr : null;
  switch (key) {
    case 'statistics': return validateCockpit(await read(request, COCKPIT_PATHS.statistics));
    case 'wallet': return site ? siteWallet(request) : validateWallet(await read(request, COCKPIT_PATHS.wallet));
    case 'runtime':
      if (!site) return validateRuntime(await read(request, COCKPIT_PATHS.runtime));
      return validateRuntime(siteDispatchRuntime(await read(request, SITE_COCKPIT_PATHS.runtime), bsnr));
    case 'rules': {
      if (!site) return ruleCounts(await read(request, COCKPIT_PATHS.rules));
      const doc = await read(request, SITE_COCKPIT_PATHS.rules);
      if (!doc || typeof doc !== 'object' || typeof bsnr !== 'string' || doc.bsnr !== bsnr) throw new Error('practice_site_scope_invalid');
      return ruleCounts(doc.rules);
    }
    case 'outlook': return validateOutlook(await read(request, COCKPIT_PATHS.outlook));
    default: throw new Error('cockpit_read_invalid');
  }
}

/** The keys whose interval has passed at `now`, given when each was last read. */
export function dueKeys(keys, lastRead, now) {
  return keys.filter((key) => !(key in lastRead) || now - lastRead[key] >= READ_INTERVALS[key]);
}

const emptyEntry = () => ({ value: null, stale: false, error: null, old: false, code: null });

/**
 * The reader behind the cockpit. `readKey(key)` reads one key; `keys()` the
 * keys of the current context; `clock` {now, setTimeout, clearTimeout};
 * `canRead()` tells whether reading is allowed and the view visible;
 * `onChange({foreground, changed})` redraws (`changed` false: every value
 * read is as it was). One read runs at a time; a forced refresh asked
 * while one runs follows it, otherwise the next poll is scheduled.
 */
export function createOverviewReader({ readKey, keys, clock, canRead, onChange }) {
  let entries = {};
  let lastRead = {};
  let signatures = {};
  let changed = false;
  let epoch = 0;
  let running = null;
  let pending = null;
  let timer = null;
  let disposed = false;

  const entry = (key) => (entries[key] ??= emptyEntry());

  function stopTimer() {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  }

  function schedule() {
    stopTimer();
    if (disposed || !canRead()) return;
    timer = clock.setTimeout(() => {
      timer = null;
      const due = dueKeys(keys(), lastRead, clock.now());
      if (due.length) run(due, false); else schedule();
    }, POLL_INTERVAL);
  }

  async function readOne(key, started) {
    try {
      const value = await readKey(key);
      if (started !== epoch || !canRead()) return;
      entries[key] = { value, stale: false, error: null, old: false, code: null };
    } catch (error) {
      if (started !== epoch || !canRead()) return;
      const old = key === 'statistics' && isOldConnector(error);
      const previous = entry(key);
      const keep = key !== 'wallet' && !old;
      entries[key] = { value: keep ? previous.value : null, stale: keep && previous.value !== null, error, old, code: errorCode(error) };
    }
    lastRead[key] = clock.now();
    // Unchanged replies need no redraw: the signature tells.
    const e = entries[key];
    const signature = JSON.stringify([e.value, e.stale, e.old, e.code, e.error ? String(e.error.message ?? e.error) : null]);
    if (signatures[key] !== signature) {
      signatures[key] = signature;
      changed = true;
    }
  }

  function run(list, foreground) {
    if (running) {
      pending = { keys: new Set([...(pending ? pending.keys : []), ...list]), foreground: foreground || !!pending?.foreground };
      return running;
    }
    if (disposed || !canRead()) return Promise.resolve();
    stopTimer();
    const started = epoch;
    if (foreground) {
      for (const key of keys()) if (entries[key]?.value != null) entries[key] = { ...entries[key], stale: true };
      onChange({ foreground: true });
    }
    const wanted = list.filter((key) => keys().includes(key));
    changed = foreground;
    const mine = Promise.all(wanted.map((key) => readOne(key, started))).then(() => {
      if (running === mine) running = null;
      if (started !== epoch || disposed) return;
      onChange({ foreground: false, changed });
      const next = pending;
      pending = null;
      if (next) run([...next.keys], next.foreground); else schedule();
    });
    running = mine;
    return mine;
  }

  return {
    /** Reads the given keys now (foreground: all values marked stale first). */
    read: (list, { foreground = false } = {}) => run(list, foreground),
    /** A forced refresh: the due keys, always the statistics, and `extra`. */
    refresh(extra = []) {
      return run([...new Set([...dueKeys(keys(), lastRead, clock.now()), 'statistics', ...extra])], false);
    },
    /** Everything dropped: a new context. */
    reset() {
      epoch += 1;
      entries = {};
      lastRead = {};
      signatures = {};
      pending = null;
      running = null;
      stopTimer();
    },
    /** Starts polling again after the view became visible, or stops it. */
    resume: () => (running ? undefined : schedule()),
    pause: stopTimer,
    dispose() { disposed = true; epoch += 1; stopTimer(); },
    get entries() { return entries; },
    get loaded() { return Object.keys(lastRead).length > 0; },
    get busy() { return running !== null; },
  };
}
