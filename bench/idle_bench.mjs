// Idle cost of the overview: the client signed in on the development
// connector, the overview open and its polls answered with unchanged replies,
// nobody touching it. Measures the CPU time of the client's whole process
// tree (the client and the WebKit processes it starts) over 60 s, against a
// bare WebKitGTK window (the start-up bench's) showing a static copy of the
// same page for the same time, and prints both shares of one core and their
// ratio (target: the client at most 2 % of one core).
//
// Unchanged replies: the connector's statistics are generated at one frozen
// moment, so every 5 s poll answers the same body. A second run, for
// comparison only, lets the generation time move as a live connector's does:
// the overview then redraws its "Stand" line every 5 s, and that one redraw
// is what software rendering under Xvfb costs most.
// measures: CPU share of the client's process tree at the idle overview over 60 s
// baseline: a bare WebKitGTK window showing a static copy of the page
// target: client at most 2 % of one core
//   node bench/idle_bench.mjs          60 s each
//   BENCH_SMOKE=1 node ...             a few seconds each (checks it runs)
// Runs inside a private display and bus (bench/run is started through
// scripts/with-session) and a private loopback (scripts/netns-run).
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { missed } from './bench.mjs';
import { withDevDashboard } from '../tests/e2e/practice.mjs';
import { AUTOMATION_BIN as CLIENT_BIN, BUILD, ROOT, clientEnv } from '../tests/e2e/webdriver.mjs';

const SMOKE = process.env.BENCH_SMOKE === '1';
const MEASURE_MS = SMOKE ? 3000 : 60000;
// The overview's first reads and drawing are over before the measurement.
const SETTLE_MS = SMOKE ? 2000 : 10000;
const TARGET_SHARE = 0.02;
const BARE_BIN = join(BUILD, 'kelvo-bench-startup');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICKS_PER_SECOND = 100; // USER_HZ of Linux's /proc on every architecture it runs on

// {pid: {ppid, ticks}} of every process now; a process that ends while it is
// read is skipped.
function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    // The command name may hold spaces and parentheses: fields start after the last ")".
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    table.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
  }
  return table;
}

// utime + stime of `root` and all its descendants, by pid.
function treeTicks(root) {
  const table = processTable();
  const out = new Map();
  const walk = (pid) => {
    const entry = table.get(pid);
    if (!entry || out.has(pid)) return;
    out.set(pid, entry.ticks);
    for (const [child, e] of table) if (e.ppid === pid) walk(child);
  };
  walk(root);
  return out;
}

// The share of one core the tree of `root` used over `ms`. Processes started
// meanwhile count from zero; one that ended meanwhile is not counted.
async function treeShare(root, ms) {
  const before = treeTicks(root);
  const started = process.hrtime.bigint();
  await sleep(ms);
  const after = treeTicks(root);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  return { share: ticks / TICKS_PER_SECOND / seconds, processes: after.size, seconds };
}

function commandOf(pid) {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]; } catch { return null; }
}

// The page as it stands, without its scripts, beside a copy of the front
// end's files so its sheets, fonts and icons load from file://.
async function staticCopy(s, dir) {
  cpSync(join(ROOT, 'ui'), dir, { recursive: true });
  const html = await s.run(`
    const copy = document.documentElement.cloneNode(true);
    for (const el of copy.querySelectorAll('script')) el.remove();
    return '<!DOCTYPE html>\\n' + copy.outerHTML;`);
  const file = join(dir, 'overview-static.html');
  writeFileSync(file, html);
  return file;
}

// `frozen`: the statistics' generation time stands still, so the polls'
// replies do not change.
async function measureClient({ frozen }) {
  const prepare = frozen
    ? (control) => control('POST', '/data', { feature: 'reminders', value: { frozenAt: new Date().toISOString() } })
    : undefined;
  return withDevDashboard(async (s) => {
    await s.run('window.setMode(true); window.showView("overview");');
    await s.waitFor(`return innerWidth >= 1000 && !!document.querySelector('#practice-cockpit')`, [], 60000);
    await sleep(SETTLE_MS);
    // The client runs under WebKitWebDriver, which runs under this process.
    const client = [...treeTicks(process.pid).keys()].find((pid) => commandOf(pid) === CLIENT_BIN);
    if (!client) throw new Error(`${CLIENT_BIN} was not found among this process's descendants`);
    const result = await treeShare(client, MEASURE_MS);
    const page = frozen ? await staticCopy(s, mkdtempSync(join(tmpdir(), 'kelvo-idle-page-'))) : null;
    return { ...result, page };
  }, { prepare });
}

async function measureBare(page) {
  if (!existsSync(BARE_BIN)) throw new Error(`${BARE_BIN} is missing: build the target kelvo-bench-startup`);
  const proc = spawn(BARE_BIN, ['--bare-page', page], { stdio: 'ignore', env: clientEnv() });
  try {
    await sleep(SETTLE_MS);
    if (proc.exitCode !== null) throw new Error(`the bare window ended with ${proc.exitCode}`);
    return await treeShare(proc.pid, MEASURE_MS);
  } finally {
    const ended = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await Promise.race([ended, sleep(5000)]);
    if (proc.exitCode === null) proc.kill('SIGKILL');
  }
}

const pct = (share) => `${(share * 100).toFixed(2)} %`;
const client = await measureClient({ frozen: true });
// The comparison run adds nothing to what the smoke size checks.
const moving = SMOKE ? null : await measureClient({ frozen: false });
let bare;
try {
  bare = await measureBare(client.page);
} finally {
  rmSync(join(client.page, '..'), { recursive: true, force: true });
}
console.log(`idle overview, unchanged replies, ${client.seconds.toFixed(1)} s: client tree (${client.processes} processes) ${pct(client.share)} of one core`
  + ` (target at most ${pct(TARGET_SHARE)}: ratio ${(client.share / TARGET_SHARE).toFixed(2)})`);
if (moving) console.log(`idle overview, generation time moving every 5 s (for comparison), ${moving.seconds.toFixed(1)} s: ${pct(moving.share)} of one core`);
console.log(`bare WebKitGTK window, static copy of the page, ${bare.seconds.toFixed(1)} s: ${pct(bare.share)} of one core`);
const ratio = (client.share / Math.max(bare.share, 1 / TICKS_PER_SECOND / bare.seconds)).toFixed(1);
console.log(`client / bare ${ratio}`);
const comparison = moving ? ` (moving stamps ${pct(moving.share)})` : '';
console.log(`figure: client ${pct(client.share)} of one core${comparison}, bare ${pct(bare.share)}, ratio ${ratio}${SMOKE ? ' (smoke size)' : ''}`);
missed(client.share > TARGET_SHARE);
