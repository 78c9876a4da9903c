// The computer's input pipeline: one request in flight, the newest move only,
// click counts from repeated presses, and wheels gathered for 16 ms and sent
// as whole steps.
const round5 = (v) => Math.round(v * 1e5) / 1e5;

export class ComputerInputPipeline {
  constructor({ send, onError, wheelWindowMs = 16, now = () => performance.now(), setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) } = {}) {
    this.sendBatch = send;
    this.onError = onError;
    this.wheelWindowMs = wheelWindowMs;
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.reset();
  }

  reset() {
    this.epoch = (this.epoch || 0) + 1;
    this.queue = [];  // batches of discrete events and wheels
    this.move = null;
    this.moveIsDrag = false;
    this.inFlight = false;
    if (this.wheelTimer) this.clearTimer(this.wheelTimer);
    this.wheelTimer = 0;
    this.remX = 0;
    this.remY = 0;
    this.lastPress = null;
  }

  point(ev) { return { ...ev, x: round5(ev.x), y: round5(ev.y), normalized: true }; }

  enqueueMove(ev, drag = false) {
    this.move = this.point({ kind: 'mouseMove', ...ev });
    this.moveIsDrag = drag;
    this.drain();
  }

  // The click count rises to 3 for the same button pressed again within
  // 360 ms and 16 thousandths of the frame.
  clickCount(ev) {
    const t = this.now();
    const p = this.lastPress;
    let n = 1;
    if (p && p.button === ev.button && t - p.t <= 360 && Math.abs(p.x - ev.x) <= 0.016 && Math.abs(p.y - ev.y) <= 0.016) n = Math.min(3, p.n + 1);
    this.lastPress = { button: ev.button, t, x: ev.x, y: ev.y, n };
    return n;
  }

  // A mouse-state event of the stage: press, release or move.
  handleMouseEvent(ev, fallback = null, wholeClick = false) {
    const at = { x: ev.x ?? fallback?.x ?? 0.5, y: ev.y ?? fallback?.y ?? 0.5 };
    if (ev.kind === 'mouseMoved' || ev.kind === 'mouseMove') { this.enqueueMove({ ...at, buttons: ev.buttons || 0 }, !!ev.buttons); return; }
    const button = ev.button || 'left';
    if (ev.kind === 'mousePressed' || ev.kind === 'mouseDown') {
      const clickCount = this.clickCount({ button, ...at });
      const down = this.point({ kind: 'mouseDown', ...at, button, clickCount });
      if (wholeClick) this.enqueueDiscrete([down, this.point({ kind: 'mouseUp', ...at, button, clickCount })]);
      else this.enqueueDiscrete([down]);
      return;
    }
    if (ev.kind === 'mouseReleased' || ev.kind === 'mouseUp') {
      const clickCount = this.lastPress?.button === button ? this.lastPress.n : 1;
      this.enqueueDiscrete([this.point({ kind: 'mouseUp', ...at, button, clickCount })]);
    }
  }

  enqueueDiscrete(events) {
    const batch = [];
    if (this.move) { batch.push(this.move); this.move = null; }
    batch.push(...events);
    this.queue.push({ events: batch, wheel: false });
    this.drain();
  }

  // Page deltas summed with the remainders, whole steps with reversed signs.
  enqueueWheel(ev) {
    const sx = this.remX + (ev.deltaX || 0);
    const sy = this.remY + (ev.deltaY || 0);
    const stepX = Math.round(sx);
    const stepY = Math.round(sy);
    this.remX = sx - stepX;
    this.remY = sy - stepY;
    if (!stepX && !stepY) return;
    const w = this.point({ kind: 'wheel', x: ev.x, y: ev.y, deltaX: -stepX, deltaY: -stepY });
    if (this.move && !this.moveIsDrag) this.move = null;
    else if (this.move) { this.queue.push({ events: [this.move], wheel: false }); this.move = null; }
    const last = this.queue[this.queue.length - 1];
    if (last?.wheel) {
      const lw = last.events[last.events.length - 1];
      lw.deltaX += w.deltaX; lw.deltaY += w.deltaY; lw.x = w.x; lw.y = w.y;
    } else {
      this.queue.push({ events: [w], wheel: true });
    }
    if (this.wheelTimer) this.clearTimer(this.wheelTimer);
    this.wheelTimer = this.setTimer(() => { this.wheelTimer = 0; this.drain(); }, this.wheelWindowMs);
  }

  collect() {
    const events = [];
    for (const b of this.queue) {
      for (const e of b.events) {
        const prev = events[events.length - 1];
        if (e.kind === 'wheel' && prev?.kind === 'wheel') { prev.deltaX += e.deltaX; prev.deltaY += e.deltaY; prev.x = e.x; prev.y = e.y; }
        else events.push(e);
      }
    }
    this.queue = [];
    if (this.move) { events.push(this.move); this.move = null; }
    return events;
  }

  async drain() {
    if (this.inFlight || this.wheelTimer) return;
    if (!this.queue.length && !this.move) return;
    const events = this.collect();
    const movesOnly = events.every((e) => e.kind === 'mouseMove');
    const epoch = this.epoch;
    this.inFlight = true;
    try {
      await this.sendBatch(events, movesOnly);
    } catch (e) {
      if (epoch === this.epoch && !movesOnly) this.onError?.(e);
    } finally {
      if (epoch === this.epoch) {
        this.inFlight = false;
        this.drain();
      }
    }
  }
}

export const inputErrorText = (e) => `无法发送远程控制指令${e?.message ? `：${e.message}` : ''}`;
