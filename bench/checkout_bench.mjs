// Checkout opener round trip: open_stripe_checkout from the page of the
// automation build with a recording xdg-open first on PATH (the command
// starts it and never waits for it). Prints the median per call beside two
// floors of the same run: a desktop_status round trip (what every command
// pays, timed in the same rounds) and starting the same opener with glibc's
// posix_spawn from a small process, once after each call (what starting a
// program costs on this machine right now, timed as the client's start is:
// until the program's exec has succeeded). Their sum is what any page command that starts a
// program costs; the client's own share is the rest, and the target is that
// the call stays within 5 ms or within that sum plus 1 ms, whichever is
// more: on a loaded machine the process start alone takes several
// milliseconds, which no client can save. Starting it from Node is printed
// for comparison (libuv forks a large process). The page's clock counts in
// whole milliseconds in WebKitGTK.
// measures: open_stripe_checkout from the page until the opener has started
// baseline: a desktop_status round trip plus starting the same opener with posix_spawn
// target: median under 5 ms, or at most 1 ms above the baseline
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { recordingOpener } from '../tests/e2e/opener.mjs';
import { withClient } from '../tests/e2e/webdriver.mjs';
import { PAYMENT_PROVIDER } from '../ui/wallet-ui.mjs';
import { figure, median, missed, size } from './bench.mjs';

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

// Starting the opener with posix_spawn (a session of its own, standard
// streams on /dev/null, as the client starts it) from a small Python
// process, one start for each line it reads, timed until posix_spawn
// returns (the exec has succeeded then) and the opener awaited outside the
// timed span. One start follows each timed call, so both see the same
// machine load. Its openers record into a folder of their own.
const POSIX_SPAWN_STARTER = `
import os, sys, time
path, url = sys.argv[1], sys.argv[2]
null = [(os.POSIX_SPAWN_OPEN, fd, '/dev/null', os.O_RDONLY if fd == 0 else os.O_WRONLY, 0) for fd in (0, 1, 2)]
for line in sys.stdin:
    t = time.perf_counter()
    pid = os.posix_spawn(path, [path, url], os.environ, file_actions=null, setsid=True)
    took = time.perf_counter() - t
    os.waitpid(pid, 0)
    print(took * 1000, flush=True)
`;
// While the client runs, PATH holds the opener and the driver only: Python
// is found in the system's folders.
function posixSpawnStarter(url, env) {
  const child = spawn('python3', ['-c', POSIX_SPAWN_STARTER, join(opener, 'xdg-open'), url],
    { env: { ...env, PATH: `${env.PATH}:/usr/bin:/bin` }, stdio: ['pipe', 'pipe', 'inherit'] });
  let text = '';
  let answer = null;
  child.stdout.on('data', (data) => {
    text += data;
    const end = text.indexOf('\n');
    if (end < 0) return;
    const took = Number(text.slice(0, end));
    text = text.slice(end + 1);
    answer?.(took);
  });
  return {
    start: () => new Promise((resolve) => { answer = resolve; child.stdin.write('\n'); }),
    end: () => child.stdin.end(),
  };
}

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
    const starts = [];
    const floorRecord = join(recorder.base, 'floor');
    mkdirSync(floorRecord);
    const starter = posixSpawnStarter(url, { ...process.env, KELVO_OPEN_RECORD: floorRecord });
    for (let i = 0; i < WARM + CALLS; i++) {
      const r = await round();
      await openerGone(i + 1);
      const started = await starter.start();
      if (i < WARM) continue;
      status.push(r.status);
      checkout.push(r.checkout);
      starts.push(started);
    }
    starter.end();
    const r = { status: median(status), checkout: median(checkout) };
    const env = { ...process.env, KELVO_OPEN_RECORD: record };
    const start = median(starts);
    const floor = await spawnFloor(url, env);
    const allowed = Math.max(TARGET_MS, r.status + start + 1);
    console.log(`open_stripe_checkout round trip (spawns the opener), median of ${CALLS}: ${r.checkout.toFixed(3)} ms`);
    console.log(`desktop_status round trip of the same run: ${r.status.toFixed(3)} ms`);
    console.log(`starting the same opener with posix_spawn, median of ${CALLS}: ${start.toFixed(3)} ms`);
    console.log(`the client's own share: ${(r.checkout - r.status - start).toFixed(3)} ms; `
      + `target: under ${TARGET_MS} ms or at most desktop_status + posix_spawn + 1 ms, here ${allowed.toFixed(3)} ms`);
    console.log(`for comparison, starting the same opener from Node, median of ${CALLS}: ${floor.toFixed(3)} ms`);
    figure(`${r.checkout.toFixed(1)} ms (desktop_status ${r.status.toFixed(1)} ms, posix_spawn ${start.toFixed(1)} ms, `
      + `allowed ${allowed.toFixed(1)} ms; Node start ${floor.toFixed(1)} ms)`);
    missed(r.checkout > allowed);
  }, { env: recorder.env });
} finally {
  recorder.remove();
}
