// Typing with real keys (the X server's, through the client's window, 5 ms
// apart): a burst in the send view's message field and in the recall SMS
// dialog's text lands whole, and what a change updates (the meter, the
// price, the preview) agrees with the text as it stands at the end.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { burst, openRecallDialog, plainText, withTypingDashboard } from './keys.mjs';

// The characters a meter's summary ("2 SMS-Teile · 301/306 Zeichen") counts.
const counted = (summary) => Number(summary.match(/· (\d+)\/\d+ Zeichen/)?.[1]);

test('typing: a burst of real keys lands whole in the send view and the recall SMS dialog; meter, price and preview follow its end',
  { timeout: 600000 }, async () => {
    await withTypingDashboard(async (s, control) => {
      await s.run('window.showView("send")');
      await s.waitFor(`return document.querySelector('.recipient-name')?.textContent.includes('#4711')`, [], 60000);
      const prefill = plainText(120);
      const typed = plainText(240, 5);
      const sent = await burst(s, `document.getElementById('ad-text')`, { prefill, typed });
      assert.equal(sent.text, prefill + typed);
      // A price is shown only for the draft as it stands; the preview is that draft with the signature.
      const view = await s.waitFor(`const cost = document.querySelector('.ad-cost').textContent;
        return /^Maximal .* netto$/.test(cost) && { cost, preview: document.querySelector('.ad-resolved-preview').textContent,
          meter: document.querySelector('#send-view .ui-sms-meter-summary').textContent };`, [], 60000);
      assert.ok(view.preview.startsWith(`${prefill}${typed}\n\n`), `the preview: ${JSON.stringify(view.preview)}`);
      assert.equal(counted(view.meter), view.preview.length, view.meter);
      const quotes = (await control('GET', '/log')).filter((e) => e.path === '/v1/zanto/sms/quote');
      assert.equal(JSON.parse(quotes.at(-1).body).text, view.preview);

      const field = await openRecallDialog(s, 'Alle SMS-geeigneten', 'SMS vorbereiten', '.recall-sms-dialog');
      const own = plainText(100, 3);
      const more = plainText(200, 7);
      const typedInDialog = await burst(s, field, { prefill: own, typed: more });
      assert.equal(typedInDialog.text, own + more);
      const dialog = await s.waitFor(`const d = document.querySelector('.recall-sms-dialog[open]');
        return d.querySelector('.recall-dialog-status')?.dataset.tone === 'ready' && {
          preview: d.querySelector('.recall-sms-text').textContent, quote: d.querySelector('.recall-sms-quote').textContent,
          meter: d.querySelector('.recall-template-composer .ui-sms-meter-summary').textContent };`, [], 60000);
      assert.ok(dialog.preview.startsWith(own + more), `the dialog's preview: ${JSON.stringify(dialog.preview)}`);
      assert.equal(counted(dialog.meter), (own + more).length, dialog.meter);
      const recallQuotes = (await control('GET', '/log')).filter((e) => e.path.startsWith('/v1/zanto/recall-sms/') && e.body?.includes('"text"'));
      assert.equal(JSON.parse(recallQuotes.at(-1).body).text, own + more, `the price was asked for: ${recallQuotes.at(-1)?.body}`);
      assert.match(dialog.quote, / SMS · /);
    });
  });
