// Reconciles the side bar's flat list of items into its element by key.
// Each item is { key, sig, build }: a node whose signature did not change is
// left alone, so a live patch of one row touches one row of a thousand.
import { morph, still, syncListeners } from '../ui/ui.js';

// A row's unread mark or second line that goes fades out before it leaves.
const FADE_MS = 180;
function leaving(node) {
  return [node.querySelector(':scope > .row-note'), node.querySelector(':scope > .row-line > .pill.done')];
}
function fadeOut(node, [note, pill]) {
  if (still.matches) return;
  const line = node.querySelector(':scope > .row-line');
  const back = [];
  if (note && !note.isConnected && !node.querySelector(':scope > .row-note')) { node.append(note); back.push(note); }
  if (pill && !pill.isConnected && line && !line.querySelector(':scope > .pill')) {
    line.insertBefore(pill, line.querySelector(':scope > .row-acts'));
    back.push(pill);
  }
  for (const el of back) {
    el.classList.add('fading');
    el.setAttribute('aria-hidden', 'true');
    const gone = () => { if (el.classList.contains('fading')) el.remove(); };
    if (el.animate) el.animate([{ opacity: 1 }, { opacity: 0 }], { duration: FADE_MS, easing: 'ease-out', fill: 'forwards' }).onfinish = gone;
    else gone();
  }
}

// Per list: key -> { node, sig, gen }, and the items of the last redraw.
const drawn = new WeakMap();
const lastItems = new WeakMap();
let morphGen = 0;

const sameKind = (a, b) => a.nodeName === b.nodeName && a.className.split(' ')[0] === b.className.split(' ')[0];

// Brings a drawn node up to an item whose signature changed; answers the node.
function redraw(e, it) {
  const node = e.node;
  const fresh = it.build();
  e.sig = it.sig;
  if (sameKind(node, fresh)) {
    // One still fading from an earlier redraw goes now, so that nothing new is drawn into it.
    for (const el of node.querySelectorAll('.fading')) el.remove();
    const going = leaving(node);
    for (const a of [...node.attributes]) if (!fresh.hasAttribute(a.name)) node.removeAttribute(a.name);
    for (const a of [...fresh.attributes]) if (node.getAttribute(a.name) !== a.value) node.setAttribute(a.name, a.value);
    syncListeners(node, fresh);
    morph(node, [...fresh.childNodes]);
    fadeOut(node, going);
    return node;
  }
  fresh.sideKey = it.key;
  node.replaceWith(fresh);
  e.node = fresh;
  return fresh;
}

// Against the items of the last redraw, in plain arrays: an item that is the
// very object drawn last time at the same place costs a comparison, no node
// access; only rows that changed, came, went or moved are touched. False when
// the list does not hold what the last redraw left: the walk over the nodes
// then decides.
function fromLast(list, items, known) {
  const last = lastItems.get(list);
  if (!last || list.childElementCount !== last.length) return false;
  let wanted = null;
  const isWanted = (key) => {
    if (!wanted) { wanted = new Set(); for (const it of items) wanted.add(it.key); }
    return wanted.has(key);
  };
  const drop = (key) => { known.get(key)?.node.remove(); known.delete(key); };
  const placed = new Set(); // keys put in place out of the last order
  let j = 0;
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    // The row the last redraw drew here, past the ones that went or were placed further up.
    let here = null;
    while (j < last.length) {
      const lk = last[j].key;
      if (placed.size && placed.has(lk)) { j++; continue; }
      if (last[j] === it || lk === it.key || isWanted(lk)) { here = last[j]; break; }
      drop(lk);
      j++;
    }
    if (here === it) { j++; continue; }
    if (here && here.key === it.key) {
      const e = known.get(it.key);
      if (!e) return false;
      if (e.sig !== it.sig) redraw(e, it);
      j++;
      continue;
    }
    // The row drawn here moved further down: it is put in place when its item comes.
    if (here && last[j + 1]?.key === it.key) { j++; i--; continue; }
    let e = known.get(it.key);
    if (!e) {
      e = { node: it.build(), sig: it.sig, gen: 0 };
      e.node.sideKey = it.key;
      known.set(it.key, e);
    } else if (e.sig !== it.sig) redraw(e, it);
    const prev = i ? known.get(items[i - 1].key)?.node : null;
    if (i && !prev) return false;
    list.insertBefore(e.node, prev ? prev.nextElementSibling : list.firstElementChild);
    placed.add(it.key);
  }
  for (; j < last.length; j++) if (!placed.has(last[j].key)) drop(last[j].key);
  return true;
}

export function morphSide(list, items) {
  let known = drawn.get(list);
  if (!known) drawn.set(list, (known = new Map()));
  const fast = fromLast(list, items, known);
  lastItems.set(list, items);
  if (fast) return;
  const gen = ++morphGen;
  const wanted = new Set();
  for (const it of items) wanted.add(it.key);
  // A node this redraw drops goes at once: left in place, it would hold the
  // cursor and every later row would be moved in front of it.
  const skipDropped = (n) => {
    while (n && !(wanted.has(n.sideKey) && known.get(n.sideKey)?.node === n)) {
      const next = n.nextElementSibling;
      if (known.get(n.sideKey)?.node === n) known.delete(n.sideKey);
      n.remove();
      n = next;
    }
    return n;
  };
  // A cursor, not list.children[i]: the live collection is slow to index while it changes.
  let cursor = skipDropped(list.firstElementChild);
  for (const it of items) {
    let e = known.get(it.key);
    if (e && !e.node.isConnected) { known.delete(it.key); e = null; }
    if (e && e.sig !== it.sig) {
      const was = e.node;
      if (redraw(e, it) !== was && cursor === was) cursor = e.node;
    } else if (!e) {
      e = { node: it.build(), sig: it.sig, gen };
      e.node.sideKey = it.key;
      known.set(it.key, e);
    }
    e.gen = gen;
    const node = e.node;
    if (node === cursor) cursor = skipDropped(cursor.nextElementSibling);
    else if (cursor && node === cursor.nextElementSibling) {
      // The cursor's own node moved further down: it is put in place when
      // its item comes, instead of every row between being moved above it.
      cursor = skipDropped(node.nextElementSibling);
    } else list.insertBefore(node, cursor);
  }
  // What is left after the cursor is not shown any more.
  while (cursor) { const n = cursor.nextElementSibling; cursor.remove(); cursor = n; }
  for (const [k, e] of known) if (e.gen !== gen) { e.node.remove(); known.delete(k); }
}
