// A clock for timers under test: `advance(ms)` runs every timer that falls
// due in order, letting promise chains settle after each.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// The moment the batch tests quote at; the clock starts there unless told.
export const NOW = Date.parse('2026-12-14T09:30:00Z');

export function fakeClock(start = NOW) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + Math.max(0, ms), fn });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    get pending() { return timers.size; },
    async advance(ms) {
      const end = now + ms;
      await settle();
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await settle();
      }
      now = end;
    },
  };
}
