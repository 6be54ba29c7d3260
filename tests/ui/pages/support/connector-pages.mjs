// One page harness and one signed-in test connector for a whole test file:
// both start before its first test and stop after its last.
import { after, before } from 'node:test';
import { startPageHarness } from './harness.mjs';
import { signedInConnector } from '../../../connector/signed-in.mjs';

/**
 * Answers `harness`, the connector's `state`, and `forward(path, data)`: what
 * the gateway makes of the connector's reply to a page request (GET without
 * data), its body or a rejection with its error code (`refusal(status, json)`
 * when given), and `lost` when the reply never came.
 */
export function connectorPages({ token, lost, refusal = (status, json) => json.error }) {
  let harness;
  let connector;
  let call;
  before(async () => {
    harness = await startPageHarness();
    ({ c: connector, call } = await signedInConnector(null, { token }));
  });
  after(async () => {
    await harness.close();
    await connector.stop();
  });
  return {
    get harness() { return harness; },
    get state() { return connector.state; },
    async forward(path, data) {
      let reply;
      try {
        reply = await call(data === null ? 'GET' : 'POST', path, data ?? undefined);
      } catch (error) {
        throw lost ?? error;
      }
      if (reply.status < 200 || reply.status > 299) throw refusal(reply.status, reply.json);
      return reply.json;
    },
  };
}
