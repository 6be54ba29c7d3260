// The table behind the pages' "writes that may have landed" tests: each write
// runs on the real dashboard (or send view) with the real bridge, its
// practice-context adapter and the shared write rule, against connector
// routes answered in the test process, and ends in one way a real write can
// end. Every row checks that the write went out once, what the view says,
// whether saving or a new attempt is open as the view's rule wants, and that
// the view's next read or check settles it without a second write.
//
//   writeTable('writes that may have landed', WRITES, OPEN, { registers, data });
//
// A write: `path` (the write's connector path; its posts are counted),
// `kinds` (default all of KINDS), `fallback` and `refusal` (what those kinds
// throw), `page` (default the dashboard), `setup(shell, connector)` for
// further shell answers, `open(page)`, `write(page)`, `shown(page)` ->
// {text, open, extra?, settledByItself?}, `expect` (text per kind),
// `settlesItself` (the kinds whose write the view may settle by its own
// read before the unclear state shows; the settle check still runs),
// `retry` (false: a refusal too waits for a read), `check(shown, kind,
// open, page)` for what the row adds, `settle(page)` -> text matched by
// `settled`. OPEN names per write the kinds that leave it open.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './harness.mjs';
import { signedInActor, signedInShell } from './signed-in-shell.mjs';
import { routeConnector } from './route-connector.mjs';

export const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';

// How a write ends. `runs`: the connector performed it before the failure.
//   lost      the reply never came back
//   fallback  the gateway's code for a connector 5xx or an unlisted code
//   session   the gateway drops a reply that came back under a changed session
//   switch    a practice switch starts and fails while the write is in flight
//   refusal   a refusal the write's rule names
//   shape     the write ran but its reply is no document of the write's kind
export const KINDS = {
  lost: { runs: true, fail: () => LOST },
  fallback: { runs: true, fail: (write) => write.fallback },
  session: { runs: true, fail: () => 'zanto_session_required' },
  switch: { runs: true, fail: null },
  refusal: { runs: false, fail: (write) => write.refusal },
  shape: { runs: true, fail: null, reply: { ok: true } },
};

// The switch kind signs in with a second practice to switch to; the
// dashboard then binds the practice's only site, as it does for a user who
// may work in several practices.
const SITE = Object.freeze({ id: 'nord', name: 'Nord', bsnr: '123456700', canEdit: true });
const siteActor = Object.freeze({ ...signedInActor, siteId: SITE.id, siteBsnr: SITE.bsnr });
const choices = [{ id: 'praxis_a', name: 'Praxis A' }, { id: 'praxis_b', name: 'Praxis B' }];
export const PROFILE = Object.freeze({
  licenseId: 'L1',
  groups: [{ id: 'praxis_a', name: 'Praxis A', site_ids: ['nord'], billing_site_id: 'nord' }, { id: 'praxis_b', name: 'Praxis B', site_ids: [] }],
  sites: [{ id: 'nord', name: 'Nord', bsnr: '123456700' }],
});

// The active view's text, to tell what a row saw when its wait ran out.
const activeText = (page) => page.evaluate(() => ((document.querySelector('.view.active-view') ?? document.body).innerText ?? '')
  .replace(/\s+/g, ' ').slice(0, 600));

/**
 * One test per write and kind. `registers` are the connector's route files;
 * `data()` the connector's state for one page.
 */
export function writeTable(title, writes, open, { registers, data }) {
  describe(title, () => {
    let harness;
    before(async () => { harness = await startPageHarness(); });
    after(() => harness.close());

    // The page signed in to a practice with a second one to switch to; the
    // write's path ends as `kind` says, once.
    async function openPage(write, kindName) {
      const kind = KINDS[kindName];
      // A site-scoped settings kind goes to its site path once a site is bound.
      const writePath = kindName === 'switch' ? write.sitePath ?? write.path : write.path;
      const connector = routeConnector(registers, {
        zantoSessions: { s1: { token: 't', groupId: 'praxis_a', username: 'Dr. Weber' } }, ...data(),
      });
      const held = deferred();
      const reached = deferred();
      let pending = true;
      const opened = await harness.open(write.page ?? 'index.html?mode=dashboard', {
        width: 1280, height: 900,
        setup: (shell, page) => {
          signedInShell(shell);
          const base = shell.handlers.get('connector_request');
          shell.handle('connector_request', async (args, call) => {
            if (args.path === '/v1/zanto/practice') {
              return PROFILE;
            }
            // With practices to choose from, the dashboard works for its one site.
            if (args.path === '/v1/zanto/site-settings/options') return { sites: [SITE], canManageSmsDispatch: true };
            if (args.path === writePath && args.data && pending) {
              pending = false;
              if (!kind.runs) { connector.calls.push({ path: args.path, data: args.data }); throw kind.fail(write); }
              const reply = await connector.answer(args.path, args.data);
              reached.resolve();
              if (kind.reply) return kind.reply;
              if (!kind.fail) { await held.promise; return reply; }
              throw kind.fail(write);
            }
            const reply = await connector.answer(args.path, args.data);
            return reply === undefined ? base(args, call) : reply;
          })
            .handle('chart_status', ({ logout }) => (logout ? { authenticated: false }
              : { authenticated: true, actor: kindName === 'switch' ? siteActor : signedInActor, ...(kindName === 'switch' ? { practiceChoices: choices } : {}) }))
            .handle('chart_select_site', () => ({ authenticated: true, actor: siteActor, practiceChoices: choices }))
            .handle('chart_switch', () => Promise.reject('practice_access_unavailable'))
            .handle('open_stripe_checkout', null);
          return write.setup?.(shell, connector, page);
        },
      });
      const { page } = opened;
      await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
      // A switch that starts while the write is in flight and fails; then the reply comes.
      async function failSwitch() {
        await reached.promise;
        await page.click('.ui-context-switcher');
        const dialog = page.locator('dialog.qz-dialog--choose[open]');
        await dialog.locator('input[name="praxis"][value="praxis_b"]').check();
        await dialog.getByRole('button', { name: 'Wechseln' }).click();
        await dialog.locator('#qz-dialog-error').waitFor();
        await dialog.getByRole('button', { name: 'Abbrechen' }).click();
        await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
        held.resolve();
      }
      return { ...opened, connector, failSwitch, writePath };
    }

    for (const [writeName, write] of Object.entries(writes)) {
      for (const kindName of write.kinds ?? Object.keys(KINDS)) {
        test(`${writeName}: ${kindName}`, async () => {
          const { page, connector, failSwitch, problems, writePath } = await openPage(write, kindName);
          // A step that waits in vain says what the view showed instead.
          const step = (promise) => promise.catch(async (e) => {
            throw new Error(`${e.message}; the view shows: ${await activeText(page)}`);
          });
          await step(write.open(page));
          await step(write.write(page));
          if (kindName === 'switch') await step(failSwitch());
          const shown = await step(write.shown(page));
          const writes = () => connector.calls.filter((c) => c.path === writePath && c.data).length;
          const isOpen = open[writeName].includes(kindName);
          if (shown.settledByItself) {
            // Only where the row allows it: the view's own read settled the write first.
            assert.ok((write.settlesItself ?? []).includes(kindName), `settled by the view itself: ${shown.text}`);
          } else {
            assert.equal(shown.text, write.expect[kindName]);
            assert.equal(shown.open, !isOpen && write.retry !== false, isOpen ? 'saving or a new attempt waits for a read' : 'a refusal may be retried');
            await write.check?.(shown, kindName, isOpen, page);
          }
          assert.equal(writes(), 1, 'requested once');
          if (isOpen) {
            assert.match(await write.settle(page, kindName), write.settled);
            assert.equal(writes(), 1, 'settled without a second write');
          }
          assert.deepEqual(problems.filter((p) => !/practice_access_unavailable/.test(p)), []);
          await page.close();
        });
      }
    }
  });
}
