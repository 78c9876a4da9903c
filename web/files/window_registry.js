// Windows of one kind that this browser opened, found again across its
// windows over a broadcast channel: a second ask for the same thing focuses
// the open window. Windows that close without a word are pruned; peers not
// heard from for 45 s are forgotten.
import { callShellOpenWindow, canOpenWindow } from '../core/shell.js';
import { load, storeJSON, tip } from '../ui/ui.js';

export const HEARTBEAT_MS = 15000;
export const FORGET_MS = 45000;
export const BLOCKED_TEXT = '弹窗被拦截，请允许后重试';

// The registry's pure part: peers and own windows by id, with their keys.
export function createWindowBook() {
  const peers = new Map(); // id -> {key, at}
  const own = new Map();   // id -> {key, win}
  return {
    peers, own,
    heard(id, key, now = Date.now()) {
      if (!id) return;
      peers.set(id, { key: key || '', at: now });
      // A window this one opened may have moved on to another thing.
      const o = own.get(id);
      if (o && key) o.key = key;
    },
    forget(id) { peers.delete(id); own.delete(id); },
    prune(now = Date.now()) {
      for (const [id, p] of peers) if (now - p.at >= FORGET_MS) peers.delete(id);
      for (const [id, o] of own) if (!o.win || o.win.closed) own.delete(id);
    },
    ownFor(key) { for (const [id, o] of own) if (o.key === key && o.win && !o.win.closed) return { id, ...o }; return null; },
    peerFor(key) { for (const [id, p] of peers) if (p.key === key) return id; return null; },
    count() { return new Set([...peers.keys(), ...own.keys()]).size; },
    newest() { return [...peers.entries()].sort((a, b) => b[1].at - a[1].at)[0]?.[0] || [...own.keys()].pop() || null; },
  };
}

// kind: {channel, focusType, sizeKey, minSize, limit, limitText}; self: this
// window's {id, key} when it is such a window.
export function createWindowRegistry(kind, self = null) {
  const book = createWindowBook();
  let channel = null;
  const post = (m) => { try { channel?.postMessage(m); } catch { /* closed */ } };
  function wire() {
    if (channel || typeof BroadcastChannel === 'undefined') return;
    channel = new BroadcastChannel(kind.channel);
    channel.onmessage = ({ data: m }) => {
      if (!m?.type) return;
      // A focus ask carries the id of the window it is for: this one's own.
      if (m.type === kind.focusType) {
        if (self && (m.id === self.id || (!m.id && m.key === self.key))) { try { window.focus(); } catch { /* */ } }
        return;
      }
      if (self && m.id === self.id) return;
      if (m.type === 'hello' || m.type === 'pong' || m.type === 'update') book.heard(m.id, m.key);
      else if (m.type === 'bye') book.forget(m.id);
      else if (m.type === 'ping') { if (self) post({ type: 'pong', id: self.id, key: self.key }); }
    };
    if (self) {
      post({ type: 'hello', id: self.id, key: self.key });
      setInterval(() => post({ type: 'pong', id: self.id, key: self.key }), HEARTBEAT_MS);
      if (!canOpenWindow()) {
        let t = 0;
        addEventListener('resize', () => {
          clearTimeout(t);
          t = setTimeout(() => { if (outerWidth >= kind.minSize.w && outerHeight >= kind.minSize.h) storeJSON(kind.sizeKey, { w: outerWidth, h: outerHeight }); }, 260);
        });
      }
      let said = false;
      addEventListener('pagehide', () => { if (!said) { said = true; post({ type: 'bye', id: self.id }); } });
    } else post({ type: 'ping' });
  }
  // Opens `url` for `key` (a new window id is made by `makeId`), or focuses the
  // one already showing it. Answers true when a window shows it afterwards.
  async function open({ key, url: makeUrl, makeId, size, onOpened }) {
    if (canOpenWindow()) {
      const id = makeId();
      try {
        const r = await callShellOpenWindow(new URL(makeUrl(id), location.href).href);
        if (r === false || r?.opened === false) { tip(kind.limitText); return false; }
        onOpened?.();
        return true;
      } catch { /* the browser's way below */ }
    }
    wire();
    book.prune();
    const mine = book.ownFor(key);
    if (mine) {
      try { mine.win.focus(); } catch { /* */ }
      post({ type: kind.focusType, id: mine.id, key });
      onOpened?.();
      return true;
    }
    const peer = book.peerFor(key);
    if (peer) { post({ type: kind.focusType, id: peer, key }); onOpened?.(); return true; }
    if (book.count() >= kind.limit) {
      const last = book.newest();
      if (last) post({ type: kind.focusType, id: last });
      tip(kind.limitText);
      return false;
    }
    const id = makeId();
    const f = size(load(kind.sizeKey, null), { w: screen.availWidth, h: screen.availHeight, left: screen.availLeft || 0, top: screen.availTop || 0 });
    const win = window.open(makeUrl(id), '_blank', `popup,width=${f.w},height=${f.h},left=${f.left},top=${f.top},resizable=yes,scrollbars=yes`);
    if (!win) { tip(BLOCKED_TEXT); return false; }
    book.own.set(id, { key, win });
    onOpened?.();
    return true;
  }
  // This window shows another thing now: the others find it by its new key.
  function rekey(key) {
    if (!self || !key || key === self.key) return;
    self.key = key;
    post({ type: 'update', id: self.id, key });
  }
  return { book, wire, open, post, rekey, cleanup: () => book.prune() };
}
