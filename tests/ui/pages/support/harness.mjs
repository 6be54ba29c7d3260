// One place that page tests start from: a static server with the shell's
// policy, one chromium for the test file, and pages opened with the shell
// stub installed and every page error, console error and policy violation
// collected, so a test can assert that a page ran cleanly.
//
//   import { startPageHarness } from './support/harness.mjs';
//   const harness = await startPageHarness();            // in before()
//   const { page, shell, problems } = await harness.open('index.html?mode=dashboard',
//     { width: 1200, height: 820, setup: (shell) => shell.handle('desktop_status', {...}) });
//   await harness.close();                               // in after()
import { afterEach, beforeEach } from 'node:test';
import { closePage, launchChromium } from './browser.mjs';
import { ShellStub } from './shell-stub.mjs';
import { startStaticServer } from './static-server.mjs';

export { closePage, eventually } from './browser.mjs';
export { deferred, ShellStub } from './shell-stub.mjs';

function recordViolations() {
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__kelvoPolicyViolation?.(`${event.effectiveDirective} blocked ${event.blockedURI || 'inline'}`);
  });
}

// KELVO_PAGE_CPU_THROTTLE=<n> runs every page n times slower (chromium's CPU
// throttling), to bring out a test that reads a state before the page has
// reached it, as a slow or loaded machine would.
const THROTTLE = Number(process.env.KELVO_PAGE_CPU_THROTTLE ?? 0);

// The pages a test opens close when it ends (pages opened in a before hook
// stay for the whole file). Left open, they keep their timers running beside
// the next tests' pages, and as playwright's fake clock belongs to the browser
// context, every later clock step would run their timers too: a file that
// steps the clock then grew slower with each test. Subtests' pages belong to
// their outermost test. Only under the test runner (screenshot.mjs is a script).
let testDepth = 0;
let testPages = null;
if (process.env.NODE_TEST_CONTEXT) {
  beforeEach(() => {
    testDepth += 1;
    if (testDepth === 1) testPages = new Set();
  });
  afterEach(async () => {
    testDepth -= 1;
    if (testDepth > 0 || !testPages) return;
    const opened = [...testPages];
    testPages = null;
    for (const page of opened) await closePage(page);
  });
}

// Playwright's fake clock belongs to the whole browser context and puts its
// script into every frame of every page, the sandboxed preview frames
// (srcdoc, no allow-scripts, and the empty document such a frame holds
// before its first srcdoc) too, which refuse it with this console error:
// the sandbox doing its work, early or late as the frame and the clock's
// steps meet. Once a test of the file has used the clock it is the clock's
// refusal, not the page's, and no problem. Without a clock the same error
// (a script that a page put into its preview) still is one.
const SANDBOX_REFUSALS = new Set(['about:srcdoc', 'about:blank'].map((url) =>
  `Blocked script execution in '${url}' because the document's frame is sandboxed and the 'allow-scripts' permission is not set.`));
const CLOCK_STEPS = ['install', 'fastForward', 'pauseAt', 'resume', 'runFor', 'setFixedTime', 'setSystemTime'];

function watchClock(context) {
  const watch = { used: false };
  for (const name of CLOCK_STEPS) {
    const step = context.clock[name];
    if (typeof step !== 'function') continue;
    context.clock[name] = (...args) => {
      watch.used = true;
      return step.apply(context.clock, args);
    };
  }
  return watch;
}

export async function startPageHarness({ server: serverOptions = {}, browser: browserOptions = {} } = {}) {
  const server = await startStaticServer(serverOptions);
  let browser;
  try {
    browser = await launchChromium(browserOptions);
  } catch (error) {
    await server.close();
    throw error;
  }
  const pages = new Set();
  const clock = watchClock(browser.context);

  return {
    server,
    context: browser.context,

    /**
     * Opens a path of the served folder in a new page.
     * options: width, height (viewport, default 1200 x 820); stub (false: no
     * KELVOShell at all, as in a plain browser); setup(shell, page) before
     * navigation; touch (coarse pointer emulation); media (emulateMedia
     * options, e.g. { reducedMotion: 'reduce' }); waitUntil (default 'load').
     */
    async open(path, { width = 1200, height = 820, stub = true, setup, touch = false, media, waitUntil = 'load' } = {}) {
      const page = await browser.context.newPage();
      pages.add(page);
      testPages?.add(page);
      page.on('close', () => pages.delete(page));
      await page.setViewportSize({ width, height });
      if (THROTTLE > 1) await (await page.context().newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
      if (media) await page.emulateMedia(media);
      if (touch) {
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
        await cdp.send('Emulation.setEmitTouchEventsForMouse', { enabled: true, configuration: 'mobile' });
      }
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      page.on('console', (message) => {
        if (message.type() !== 'error') return;
        if (clock.used && SANDBOX_REFUSALS.has(message.text())) return;
        problems.push(`console error: ${message.text()}`);
      });
      await page.exposeFunction('__kelvoPolicyViolation', (text) => problems.push(`policy violation: ${text}`));
      await page.addInitScript(recordViolations);
      const shell = new ShellStub();
      if (stub) await shell.install(page);
      if (setup) await setup(shell, page);
      await page.goto(server.url(path), { waitUntil });
      return { page, shell, problems };
    },

    async close() {
      for (const page of [...pages]) await closePage(page);
      await browser.close();
      await server.close();
    },
  };
}
