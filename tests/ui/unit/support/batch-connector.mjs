// A scripted connector for the batch engines, and what their tests share:
// the moment a quote is made and the check of the code a step stops with.
import assert from 'node:assert/strict';

// One moment for the scripted connector and the fake clock.
export { NOW } from './fake-clock.mjs';

/** Rejects with an Error whose message is exactly `code`. */
export const rejectsWith = (promise, code, message) => assert.rejects(promise, (e) => e.message === code, message);

/**
 * Logs every request (the body copied as sent) and answers it: a prepare
 * path (`isPrepare(path)`) with `prepare(body, n)`, any other with
 * `send(stepItems, body, n)`, where `stepItems` are the items of the latest
 * prepare and `n` counts the requests from 1. `tweak(kind, body, reply, n)`
 * may change the reply in place, answer another one or throw.
 */
export function batchConnector({ isPrepare, prepare, send, tweak = () => {} }) {
  const log = [];
  let n = 0;
  const prepares = () => log.filter((e) => isPrepare(e.path));
  const request = async (path, body) => {
    log.push({ path, body: structuredClone(body) });
    n += 1;
    const kind = isPrepare(path) ? 'prepare' : 'send';
    const reply = kind === 'prepare' ? prepare(body, n) : send(prepares().at(-1).body.items, body, n);
    return (await tweak(kind, body, reply, n)) ?? reply;
  };
  return { request, log, prepares };
}
