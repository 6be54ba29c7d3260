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

// Starts openbox and waits until it manages the screen, so windows mapped
// afterwards get its minimise, raise and focus. --replace takes the screen
// over from the window manager of a previous test that may still be ending,
// which would otherwise make this one quit at once. stop() waits for its end.
export async function startWindowManager(env) {
  const before = managerWindow();
  const wm = spawn('openbox', ['--sm-disable', '--replace'], { env, stdio: 'ignore' });
  const exited = new Promise((r) => { wm.once('exit', r); });
  const stop = async () => {
    if (wm.exitCode !== null || wm.signalCode !== null) return;
    wm.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => { setTimeout(r, 5000); })]);
  };
  try {
    await until('the window manager', () => {
      if (wm.exitCode !== null) throw new Error(`openbox ended with ${wm.exitCode}`);
      const id = managerWindow();
      return id !== '' && id !== before;
    }, 30000);
  } catch (e) {
    await stop();
    throw e;
  }
  return { stop };
}
