// What the benchmarks that drive the real client read of its web processes
// (from /proc, below this process), and how they run a page task that takes
// longer than one WebDriver reply may.
import { readFileSync } from 'node:fs';
import { descendants } from '../tests/e2e/webdriver.mjs';

// The web processes below this one: the client's pages run in them.
const webProcesses = () => descendants(process.pid).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess');
  } catch { return false; /* ended while read */ }
});

// user + system time (ms) from a /proc stat file; the command name may hold
// spaces and parentheses, so the fields start after the last ")".
function statTime(file) {
  const stat = readFileSync(file, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

/** The web processes' resident memory (MiB). */
export function webProcessMemory() {
  let kb = 0;
  for (const pid of webProcesses()) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch { /* ended while read */ }
  }
  return kb / 1024;
}

/**
 * The processor time (ms, user and system) the web processes have used so
 * far: `all` threads, and their `main` threads alone (the page's scripts,
 * style, layout and paint records; the rest is mostly drawing). Unlike the
 * wall time it hardly grows with the load of a shared machine.
 */
export function webProcessTime() {
  const time = { all: 0, main: 0 };
  for (const pid of webProcesses()) {
    try {
      time.all += statTime(`/proc/${pid}/stat`);
      time.main += statTime(`/proc/${pid}/task/${pid}/stat`);
    } catch { /* ended while read */ }
  }
  return time;
}

// One WebDriver request at most (undici waits five minutes for a reply's headers).
export const POLL_MS = 240_000;

/**
 * Runs `fn` (the source of an async function, called with `args`) in the
 * page and answers its result. The script that starts it is not waited for:
 * WebKit answers a script only once the page is free again, which a build or
 * a choice over 50,000 rows (one task) keeps it from for minutes. The page
 * keeps the result and this side polls for it, each poll within POLL_MS.
 */
export async function runLong(s, fn, args = [], timeoutMs = 3_600_000) {
  s.run(`window.__benchLong = null;
    setTimeout(() => (${fn})(...args)
      .then((r) => { window.__benchLong = { r }; }, (e) => { window.__benchLong = { error: String(e) }; }), 0);
    return true;`, args, POLL_MS).catch(() => { /* answered late: the poll below sees the result */ });
  const { r, error } = await s.waitFor('return window.__benchLong ?? false', [], timeoutMs, POLL_MS);
  if (error) throw new Error(error);
  return r;
}
