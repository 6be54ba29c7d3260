// Debian's chromium (its headless shell) driven by playwright-core: headless, no network services
// of its own, a fresh profile per launch (nothing carries over between test
// files), removed again on close.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// Debian's build of chromium's own headless shell: the same engine without
// the browser around it (its window, tab strip and their renderers), which
// costs a page file about half the processor time of the full browser's
// headless mode.
export const CHROMIUM = process.env.KELVO_CHROMIUM || '/usr/bin/chromium-headless-shell';

// Sandboxed preview frames stay in their page's process. Chromium otherwise
// moves a sandboxed document into a process of its own and back again when the
// frame is emptied (srcdoc removed), and playwright-core, tracking that swap,
// at times sees the frame attached a second time and throws an "Assertion
// error" from its event handler: an unhandled rejection that fails the whole
// file although every test passed. The sandbox itself (no scripts, opaque
// origin) and the frame's policy hold either way, as in the client's own engine.
//
// The pages of a file all run in the browser's own process (`--single-process`):
// no renderer process to start for each page a test opens. On two cores that
// took a quarter off a page file's time (the tier is bound by the processor). The pages' own
// rules do not depend on process borders; a page that crashes now ends its
// file's browser, and so the rest of that file, with it.
export const CHROMIUM_FLAGS = Object.freeze([
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=IsolateSandboxedIframes', '--single-process',
]);

/** How long a wait for a page state may take before it fails (see below). */
export const WAIT_MS = 60_000;

/**
 * Waits in real time until check() (sync or async) is true: for what the test
 * process itself records (calls, replies), which no page wait can see, or a
 * page poll of its own (`until` in dom.mjs). Fails after `timeout` (the
 * harness's wait, WAIT_MS, unless given) naming `what`, as a slow machine is
 * slow, not broken; a bound of a few loop rounds failed there.
 */
export async function eventually(check, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  while (!await check()) {
    if (Date.now() > end) throw new Error(`not reached within ${timeout / 1000} s: ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
}

/** How long closing the browser may take before its processes are killed. */
const CLOSE_MS = 30_000;

const settleAfter = (ms, value) => new Promise((resolve) => { setTimeout(resolve, ms, value).unref(); });

// Whether a close (of a page or the browser) ended, or failed, within CLOSE_MS.
const endsInTime = (closing) => Promise.race([closing.then(() => true, () => true), settleAfter(CLOSE_MS, false)]);

/**
 * Closes a page, waiting at most CLOSE_MS: a close that never ends (seen once
 * on a loaded two-core machine) would hold the hook that closes it, and with
 * it the file. Answers whether the page closed; the browser's own close kills
 * whatever is left.
 */
export async function closePage(page) {
  const done = await endsInTime(page.close());
  if (!done) process.stderr.write(`# a page did not close within ${CLOSE_MS / 1000} s: ${page.url()}\n`);
  return done;
}

// The processes of the chromium that runs on this profile (its folder is on
// their command line, and only there).
function killProfile(userDataDir) {
  const mark = `--user-data-dir=${userDataDir}`;
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let args;
    try {
      args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (!args.includes(mark)) continue;
    try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone meanwhile */ }
  }
}

/** Launches chromium; returns { context, close }. */
export async function launchChromium({ hasTouch = false } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'kelvo-chromium-'));
  let context;
  try {
    // A persistent context is playwright's only way to name the profile folder.
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_FLAGS],
      viewport: { width: 1200, height: 820 },
      deviceScaleFactor: 1,
      hasTouch,
      locale: 'de-DE',
      timezoneId: 'Europe/Berlin',
    });
  } catch (error) {
    rmSync(userDataDir, { recursive: true, force: true });
    throw error;
  }
  // Page files run side by side, a chromium each, often on a machine that
  // builds or tests something else too: a page that needs longer than
  // playwright's 30 s to load there is slow, not broken. A wait that can
  // never be met still fails, only later.
  context.setDefaultNavigationTimeout(90_000);
  context.setDefaultTimeout(WAIT_MS);
  // The persistent context opens with one blank page; tests make their own.
  for (const page of context.pages()) await page.close();
  return {
    context,
    async close() {
      // A browser that does not end on its own (seen once on a crowded
      // machine) would hold the file for good: after a while it is killed.
      if (!await endsInTime(context.close())) killProfile(userDataDir);
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
