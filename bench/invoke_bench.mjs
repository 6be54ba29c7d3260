// Invoke round trip: 1000 sequential desktop_status calls from the start
// page of the automation build, timed in the page in batches of ten (the
// page clock is coarse). Prints the median per call and its ratio to a
// page-only round trip through a message channel (the floor any
// asynchronous answer pays).
// measures: one desktop_status invoke round trip from the page
// baseline: a page-only message-channel round trip
// target: median at most 0.6 ms
import { withClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed, size } from './bench.mjs';

const CALLS = size(1000, 50);

await withClient(async (s) => {
  const r = await s.run(`
    const shell = window.KELVOShell;
    for (let i = 0; i < 50; i++) await shell.invoke('desktop_status');
    const BATCH = 10;
    const times = [];
    for (let i = 0; i < args[0] / BATCH; i++) {
      const t = performance.now();
      for (let k = 0; k < BATCH; k++) await shell.invoke('desktop_status');
      times.push((performance.now() - t) / BATCH);
    }
    const floor = [];
    const channel = new MessageChannel();
    for (let i = 0; i < args[0] / BATCH; i++) {
      const t = performance.now();
      for (let k = 0; k < BATCH; k++)
        await new Promise((r) => { channel.port1.onmessage = r; channel.port2.postMessage(0); });
      floor.push((performance.now() - t) / BATCH);
    }
    const median = (v) => v.sort((a, b) => a - b)[v.length >> 1];
    return { invoke: median(times), floor: median(floor) };`, [CALLS], 120000);
  console.log(`desktop_status round trip, median of ${CALLS} sequential calls: ${r.invoke.toFixed(3)} ms ` +
    `(target at most 0.6 ms: ratio ${(r.invoke / 0.6).toFixed(3)})`);
  console.log(`page-only message round trip: ${r.floor.toFixed(3)} ms (invoke / page-only ${(r.invoke / r.floor).toFixed(2)})`);
  figure(`${r.invoke.toFixed(3)} ms (page-only ${r.floor.toFixed(3)} ms)`);
  missed(r.invoke > 0.6);
});
