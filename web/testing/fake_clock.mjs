// A clock for the timing rules: timers run only when the test moves time on.
export function fakeClock(start = 1000) {
  let t = start;
  let id = 0;
  const timers = new Map();
  const add = (fn, ms, every) => { id++; timers.set(id, { fn, at: t + Math.max(0, ms || 0), every }); return id; };
  const clock = {
    now: () => t,
    setTimer: (fn, ms) => add(fn, ms, 0),
    clearTimer: (i) => { timers.delete(i); },
    setTick: (fn, ms) => add(fn, ms, ms),
    clearTick: (i) => { timers.delete(i); },
    pending: () => timers.size,
    // Runs every timer due within `ms`, in time order.
    advance(ms) {
      const end = t + ms;
      for (;;) {
        let next = null;
        for (const [k, v] of timers) if (v.at <= end && (!next || v.at < next[1].at)) next = [k, v];
        if (!next) break;
        const [k, v] = next;
        t = v.at;
        if (v.every) v.at += v.every; else timers.delete(k);
        v.fn();
      }
      t = end;
    },
    async run(ms, step = 1) {
      for (let i = 0; i < ms; i += step) { clock.advance(step); await Promise.resolve(); await Promise.resolve(); }
    },
  };
  clock.options = { now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer, setTick: clock.setTick, clearTick: clock.clearTick };
  return clock;
}
