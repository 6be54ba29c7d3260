// Checkout opener round trip: open_stripe_checkout from the page of the
// automation build with a recording xdg-open first on PATH (the command
// starts it and never waits for it). Prints the median per call against the
// 5 ms target, beside two floors of the same run: a desktop_status round
// trip (what every command pays) and starting the same opener from Node
// without waiting for it (what starting a process costs on this machine
// right now; a loaded machine makes both slow alike).
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, withClient } from '../tests/e2e/webdriver.mjs';
import { PAYMENT_PROVIDER } from '../ui/wallet-ui.mjs';

const CALLS = Number(process.env.CHECKOUT_CALLS ?? 200);
const TARGET_MS = 5;

const base = mkdtempSync(join(tmpdir(), 'kelvo-checkout-bench-'));
const opener = join(base, 'opener');
const tools = join(base, 'tools');
const record = join(base, 'record');
for (const d of [opener, tools, record]) mkdirSync(d);
cpSync(join(ROOT, 'tests/fixtures/opener/xdg-open'), join(opener, 'xdg-open'));
symlinkSync('/usr/bin/WebKitWebDriver', join(tools, 'WebKitWebDriver'));

// Starting the opener from here, until the process runs (not until it ends).
async function spawnFloor(url, env) {
  const times = [];
  for (let i = 0; i < CALLS; i++) {
    const t = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      const child = spawn(join(opener, 'xdg-open'), [url], { stdio: 'ignore', detached: true, env });
      child.once('spawn', resolve);
      child.once('error', reject);
      child.unref();
    });
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return times.sort((a, b) => a - b)[times.length >> 1];
}

try {
  const url = `https://${PAYMENT_PROVIDER.checkoutHost}/c/pay/cs_live_bench#fid`;
  await withClient(async (s) => {
    const r = await s.run(`
      const shell = window.KELVOShell;
      const url = args[1];
      for (let i = 0; i < 10; i++) { await shell.invoke('desktop_status'); await shell.invoke('open_stripe_checkout', { url }); }
      const median = (v) => v.sort((a, b) => a - b)[v.length >> 1];
      const time = async (cmd, a) => {
        const out = [];
        for (let i = 0; i < args[0]; i++) {
          const t = performance.now();
          await shell.invoke(cmd, a);
          out.push(performance.now() - t);
        }
        return median(out);
      };
      const status = await time('desktop_status');
      const checkout = await time('open_stripe_checkout', { url });
      return { status, checkout };`, [CALLS, url], 300000);
    const floor = await spawnFloor(url, { ...process.env, KELVO_OPEN_RECORD: record });
    console.log(`open_stripe_checkout round trip (spawns the opener), median of ${CALLS}: ${r.checkout.toFixed(3)} ms ` +
      `(target under ${TARGET_MS} ms: ratio ${(r.checkout / TARGET_MS).toFixed(3)})`);
    console.log(`desktop_status round trip of the same run: ${r.status.toFixed(3)} ms ` +
      `(checkout / desktop_status ${(r.checkout / Math.max(r.status, 0.001)).toFixed(2)})`);
    console.log(`starting the same opener from Node, median of ${CALLS}: ${floor.toFixed(3)} ms ` +
      `(checkout / (desktop_status + start) ${(r.checkout / (r.status + floor)).toFixed(2)})`);
  }, { env: { PATH: `${opener}:${tools}`, KELVO_OPEN_RECORD: record } });
} finally {
  rmSync(base, { recursive: true, force: true });
}
