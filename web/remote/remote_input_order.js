// Sequenced stream input: every batch after the first carries the live
// view's stream id and the next sequence number, so the service applies
// batches in order whatever channel they came by. Moves may run up to three
// in parallel on an ordered channel; only the newest waiting move survives.
export const MAX_PARALLEL_MOVES = 3;
export const MOVE_TIMEOUT_MS = 800;

const isMoveKind = (k) => k === 'mouseMoved' || k === 'mouseMove';

export class StreamInput {
  // `transport(body, {move, signal})` delivers one body and answers the
  // service's reply; `plain(body, {move, signal})` is the unsequenced POST;
  // `ordered()` tells whether an ordered channel (the input socket) is open.
  constructor({ streamId, transport, plain, ordered = () => false }) {
    this.streamId = streamId;
    this.transport = transport;
    this.plain = plain;
    this.ordered = ordered;
    this.reset();
  }

  reset() {
    this.epoch = (this.epoch || 0) + 1;
    this.seq = 0;
    this.sequencing = false;
    this.parallel = false;
    this.parallelSignal = null;
    this.movesInFlight = 0;
    this.pendingMove = null;
    this.lastMove = null;
  }

  enable(signal) {
    this.parallel = true;
    this.parallelSignal = signal || null;
    signal?.addEventListener('abort', () => { this.parallel = false; }, { once: true });
  }

  // Parallel moves: the peer link allows them in order, or the socket is open.
  parallelOn() { return (this.parallel && !this.parallelSignal?.aborted) || !!this.ordered(); }

  // Sequencing starts once the stream is live (its input channels open).
  start() { this.sequencing = true; }

  async submit(body, target) {
    const events = body.events || [];
    const oneMove = events.length === 1 && isMoveKind(events[0].kind);
    if (!this.sequencing && !this.parallelOn()) return this.plain(body, { move: oneMove });
    if (target !== undefined && oneMove && this.parallelOn()) {
      if (this.movesInFlight >= MAX_PARALLEL_MOVES) {
        const prev = this.pendingMove;
        return new Promise((resolve) => {
          this.pendingMove = { body, target, resolve };
          prev?.resolve({ superseded: true });
        });
      }
      return this.sendMove(body, target);
    }
    return this.sendSequenced(body, target);
  }

  async sendMove(body, target) {
    this.movesInFlight++;
    const ac = new AbortController();
    const timer = setTimeout(() => ac.abort(), MOVE_TIMEOUT_MS);
    const epoch = this.epoch;
    this.lastMove = { event: body.events[0], target };
    try {
      return await this.transport(this.stamp(body, target), { move: true, signal: ac.signal });
    } catch {
      return null;  // moves fail silently
    } finally {
      clearTimeout(timer);
      if (epoch === this.epoch) {
        this.movesInFlight--;
        const next = this.pendingMove;
        if (next) { this.pendingMove = null; next.resolve(this.sendMove(next.body, next.target)); }
      }
    }
  }

  stamp(body, target) {
    const out = { ...body, inputStream: this.streamId, inputSeq: ++this.seq };
    if (target !== undefined) out.inputTarget = target;
    return out;
  }

  async sendSequenced(body, target) {
    let events = [...(body.events || [])];
    const first = events[0]?.kind;
    const lead = !isMoveKind(first) && first !== 'touchCancel';
    let previousMove = false;
    if (lead && this.pendingMove && this.pendingMove.target === target) {
      events = [this.pendingMove.body.events[0], ...events];
      this.pendingMove.resolve({ superseded: true });
      this.pendingMove = null;
    } else if (lead && this.lastMove && this.lastMove.target === target) {
      events = [this.lastMove.event, ...events];
      previousMove = true;
    }
    if (isMoveKind(events[events.length - 1]?.kind)) this.lastMove = { event: events[events.length - 1], target };
    const stamped = this.stamp({ ...body, events }, target);
    if (previousMove) stamped.previousMove = true;
    return this.transport(stamped, { move: events.every((e) => isMoveKind(e.kind)) });
  }
}
