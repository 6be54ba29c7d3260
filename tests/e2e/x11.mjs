// Reading the X11 desktop of an end-to-end test (Xvfb with openbox): the
// client's window, whether it is minimised and which window is active.
import { spawnSync } from 'node:child_process';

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
