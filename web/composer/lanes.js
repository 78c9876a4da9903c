// Bounds for work a phone shell does with attachments: a lane runs at most
// `n` jobs at once and starts the others in order as places free up; a job
// whose signal aborts while it waits never starts.
export function lane(n) {
  let running = 0;
  const waiting = [];
  const next = () => {
    while (running < n && waiting.length) {
      const w = waiting.shift();
      w.signal?.removeEventListener('abort', w.drop);
      running++;
      Promise.resolve().then(w.job).then(w.resolve, w.reject).finally(() => { running--; next(); });
    }
  };
  const run = (job, signal) => new Promise((resolve, reject) => {
    if (signal?.aborted) { reject(new DOMException('aborted', 'AbortError')); return; }
    const w = { job, resolve, reject, signal };
    w.drop = () => {
      const i = waiting.indexOf(w);
      if (i >= 0) waiting.splice(i, 1);
      reject(new DOMException('aborted', 'AbortError'));
    };
    signal?.addEventListener('abort', w.drop, { once: true });
    waiting.push(w);
    next();
  });
  run.running = () => running;
  run.waiting = () => waiting.length;
  return run;
}

// `promise`, or a failure with `text` (marked `timeout`) once `ms` passed.
export function within(promise, ms, text) {
  let timer = 0;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(text), { timeout: true })), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
