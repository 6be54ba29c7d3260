// The X11 desktop of an end-to-end test (Xvfb with openbox): the window
// manager, the client's window, whether it is minimised and which window is active.
import { spawn, spawnSync } from 'node:child_process';

import { until } from './webdriver.mjs';

const x = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 5000 });
  return r.status === 0 ? r.stdout.trim() : '';
};

// The first visible window whose title is the client's start title.
export const findWindow = () => x('xdotool', ['search', '--onlyvisible', '--name', '^Velquaris.*Nachricht$']).split('\n')[0];
export const hidden = (id) => x('xprop', ['-id', id, '_NET_WM_STATE']).includes('_NET_WM_STATE_HIDDEN');
export const active = () => {
  const m = x('xprop', ['-root', '_NET_ACTIVE_WINDOW']).match(/0x[0-9a-f]+/);
  return m ? Number.parseInt(m[0], 16) : 0;
};

// The window manager's check window while one runs, else ''.
const managerWindow = () => {
  const id = x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).match(/0x[0-9a-f]+/)?.[0] ?? '';
  return id && x('xprop', ['-id', id, '_NET_WM_NAME']) ? id : '';
};

// The screen has no window manager, or only one whose check window is gone.
const managerGone = (id) => {
  const now = managerWindow();
  return now === '' || now !== id;
};

// The openbox with this process id manages the screen: the root window names
// it and a check window lives. The check window's id alone cannot tell: an
// openbox started after the previous one let go takes over its X client slot
// and so creates the very same window ids, and one that was killed leaves its
// root properties behind.
const manages = (pid) => Number(x('xprop', ['-root', '_OPENBOX_PID']).match(/= (\d+)/)?.[1]) === pid
  && managerWindow() !== '';

// One openbox start: answers {stop} once it manages the screen, or
// {failed: text} when it ended before that (its stderr says why).
async function tryWindowManager(env, end) {
  const wm = spawn('openbox', ['--sm-disable', '--replace'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  wm.stderr.setEncoding('utf8');
  wm.stderr.on('data', (d) => { errors = (errors + d).slice(-2000); });
  const exited = new Promise((r) => { wm.once('exit', r); });
  const stop = async () => {
    if (wm.exitCode !== null || wm.signalCode !== null) return;
    wm.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => { setTimeout(r, 5000); })]);
    if (wm.exitCode === null && wm.signalCode === null) {
      wm.kill('SIGKILL');
      await exited;
    }
  };
  try {
    const state = await until('the window manager', () => {
      if (wm.exitCode !== null || wm.signalCode !== null) return 'ended';
      return manages(wm.pid) ? 'managing' : false;
    }, Math.max(end - Date.now(), 1000));
    if (state === 'managing') return { stop };
    await exited;
    return { failed: `openbox ended with ${wm.exitCode ?? wm.signalCode}${errors.trim() ? `: ${errors.trim()}` : ''}` };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Starts openbox and waits until it manages the screen, so windows mapped
// afterwards get its minimise, raise and focus. --replace takes the screen
// over from the window manager of a previous test that may still be ending.
// openbox gives up when that one does not let go in time, or when the X
// server is too slow to answer on a loaded machine: it is then started again
// once the previous manager's check window is gone, until 60 s have passed.
// stop() waits for its end.
export async function startWindowManager(env) {
  const end = Date.now() + 60000;
  let failure = '';
  while (Date.now() < end) {
    const previous = managerWindow();
    const started = await tryWindowManager(env, end);
    if (started.stop) return { stop: started.stop };
    failure = started.failed;
    await until('the previous window manager to end', () => managerGone(previous), Math.max(end - Date.now(), 1000));
  }
  throw new Error(`the window manager did not start: ${failure}`);
}

// An X server of the test's own, which the test may end under its clients
// (as a session's ends at logout). Xvfb picks a free display and names it
// once it accepts connections. end() ends it and waits for that.
export async function startXServer() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const exited = new Promise((r) => { server.once('exit', r); });
  let named = '';
  server.stdio[3].setEncoding('utf8');
  server.stdio[3].on('data', (d) => { named += d; });
  const end = async () => {
    if (server.exitCode === null && server.signalCode === null) server.kill('SIGTERM');
    await exited;
  };
  try {
    await until('the X server', () => {
      if (server.exitCode !== null) throw new Error(`Xvfb ended with ${server.exitCode}`);
      return /^\d+\n/.test(named);
    }, 30000, 50);
  } catch (e) {
    await end();
    throw e;
  }
  return { display: `:${named.trim()}`, end };
}
