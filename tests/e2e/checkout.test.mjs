// The checkout opener in the real client: a recording xdg-open first on
// PATH receives the link byte for byte, with the loader's and the AppImage
// runtime's variables gone from its environment, and is not left a zombie;
// once no xdg-open is on PATH the command says the browser cannot be opened.
// One client session: PATH holds the recorder's folder and a folder with
// the driver only, so removing the recorder leaves no opener at all.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { recordingOpener } from './opener.mjs';
import { until, withClient } from './webdriver.mjs';
import { PAYMENT_PROVIDER } from '../../ui/wallet-ui.mjs';

function native(s, cmd, args) {
  return s.run(`return JSON.parse(await window.webkit.messageHandlers.kelvo.postMessage(
    JSON.stringify({ cmd: args[0], args: args[1] })));`, [cmd, args]);
}

test('the checkout link reaches the desktop opener unchanged, in a clean environment, and nothing is left behind',
  { timeout: 120000 }, async () => {
    const recorder = recordingOpener('kelvo-opener-');
    const { base, opener, record } = recorder;
    const env = {
      ...recorder.env,
      LD_LIBRARY_PATH: join(base, 'no-libs'), APPIMAGE: join(base, 'absent.AppImage'), KELVO_KEPT: 'kept',
    };
    try {
      await withClient(async (s) => {
        await s.waitFor('return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvo)');
        // Characters a shell would read otherwise, and non-ASCII: the opener must get the text as sent.
        const link = `https://${PAYMENT_PROVIDER.checkoutHost}/c/pay/cs_live_a1 'q' "$HOME";\`id\`?x=ä#fid`;
        const refused = await native(s, 'open_stripe_checkout', { url: `https://${PAYMENT_PROVIDER.checkoutHost}:8443/c/pay` });
        assert.deepEqual(refused, { ok: false, error: 'Checkout-Link nicht freigegeben.' });
        assert.deepEqual(await native(s, 'open_stripe_checkout', { url: link }), { ok: true, value: null });

        const pid = await until('the opener to run', () => readdirSync(record).find((f) => f.endsWith('.args'))?.slice(0, -5), 20000, 50);
        assert.deepEqual(readFileSync(join(record, `${pid}.args`), 'utf8').split('\0').slice(0, -1), [link]);
        const names = readFileSync(join(record, `${pid}.env`), 'utf8').split('\0').filter(Boolean).map((e) => e.split('=')[0]);
        assert.deepEqual(names.filter((n) => n.startsWith('LD_') || n.startsWith('APPIMAGE')), []);
        assert.ok(names.includes('KELVO_KEPT'));
        // Reaped by the client: no zombie stays in the process table.
        await until('the opener to be reaped (no zombie left)', () => !existsSync(`/proc/${pid}`), 20000, 50);

        rmSync(join(opener, 'xdg-open'));
        assert.deepEqual(await native(s, 'open_stripe_checkout', { url: link }),
          { ok: false, error: 'Browser konnte nicht geöffnet werden.' });
        assert.equal(readdirSync(record).filter((f) => f.endsWith('.args')).length, 1);
      }, { env });
    } finally {
      recorder.remove();
    }
  });
