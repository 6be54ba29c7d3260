// Checkout opener round trip: open_stripe_checkout from the page of the
// automation build with a recording xdg-open first on PATH (the command
// starts it and never waits for it). Prints the median per call against the
// 5 ms target, beside two floors of the same run: a desktop_status round
// trip (what every command pays, timed in the same rounds) and starting the
// same opener from Node (what starting a process costs on this machine right
// now; a loaded machine makes both slow alike). The page's clock counts in
// whole milliseconds in WebKitGTK.
// measures: open_stripe_checkout from the page until the opener has started
// baseline: a desktop_status round trip and starting the same opener from Node
// target: median under 5 ms
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { recordingOpener } from '../tests/e2e/opener.mjs';
import { withClient } from '../tests/e2e/webdriver.mjs';
import { PAYMENT_PROVIDER } from '../ui/wallet-ui.mjs';
import { figure, size } from './bench.mjs';

const CALLS = size(200, 5, 'CHECKOUT_CALLS');
const TARGET_MS = 5;

const recorder = recordingOpener('kelvo-checkout-bench-');
const { opener, record } = recorder;

// Every recording opener costs far more CPU than its start (a shell, cat and
// two mv processes): calls back to back would measure this machine busy with
// the previous calls' openers. Each call is therefore timed alone, after the
// previous opener has ended (its pid named by its .args file has gone from
// /proc, also showing that it was reaped and left no zombie); the waiting is
// outside the timed span.
async function openerGone(count) {
  const end = Date.now() + 10000;
  for (;;) {
    const pids = readdirSync(record).filter((f) => f.endsWith('.args')).map((f) => f.slice(0, -5));
    if (pids.length >= count && pids.every((pid) => !existsSync(`/proc/${pid}`))) return;
    if (Date.now() > end) throw new Error(`opener ${count} did not finish: ${pids.length} recorded`);
    await sleep(2);
  }
}

// Starting the opener from here, until the process runs (not until it ends).
async function spawnFloor(url, env) {
  const times = [];
  for (let i = 0; i < CALLS; i++) {
    let child;
    const t = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      child = spawn(join(opener, 'xdg-open'), [url], { stdio: 'ignore', env });
      child.once('spawn', resolve);
      child.once('error', reject);
    });
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
  }
  return median(times);
}

const median = (v) => v.sort((a, b) => a - b)[v.length >> 1];

try {
  const url = `https://${PAYMENT_PROVIDER.checkoutHost}/c/pay/cs_live_bench#fid`;
  await withClient(async (s) => {
    // One round: a desktop_status round trip, then the checkout round trip.
    const round = () => s.run(`
      const shell = window.KELVOShell;
      let t = performance.now();
      await shell.invoke('desktop_status');
      const status = performance.now() - t;
      t = performance.now();
      await shell.invoke('open_stripe_checkout', { url: args[0] });
      return { status, checkout: performance.now() - t };`, [url]);
    const WARM = 5;
    const status = [];
    const checkout = [];
    for (let i = 0; i < WARM + CALLS; i++) {
      const r = await round();
      await openerGone(i + 1);
      if (i < WARM) continue;
      status.push(r.status);
      checkout.push(r.checkout);
    }
    const r = { status: median(status), checkout: median(checkout) };
    const floor = await spawnFloor(url, { ...process.env, KELVO_OPEN_RECORD: record });
    console.log(`open_stripe_checkout round trip (spawns the opener), median of ${CALLS}: ${r.checkout.toFixed(3)} ms ` +
      `(target under ${TARGET_MS} ms: ratio ${(r.checkout / TARGET_MS).toFixed(3)})`);
    console.log(`desktop_status round trip of the same run: ${r.status.toFixed(3)} ms ` +
      `(checkout / desktop_status ${(r.checkout / Math.max(r.status, 0.001)).toFixed(2)})`);
    console.log(`starting the same opener from Node, median of ${CALLS}: ${floor.toFixed(3)} ms ` +
      `(checkout / (desktop_status + start) ${(r.checkout / (r.status + floor)).toFixed(2)})`);
    figure(`${r.checkout.toFixed(1)} ms (desktop_status ${r.status.toFixed(1)} ms, Node start ${floor.toFixed(1)} ms)`);
  }, { env: recorder.env });
} finally {
  recorder.remove();
}
