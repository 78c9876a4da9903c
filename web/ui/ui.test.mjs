// Reconciling redraws: the children a view asked for, in its order, with the
// old nodes kept wherever one of their kind is still wanted.
import assert from 'node:assert/strict';
import test from 'node:test';

import { document, installMiniDom, moves } from '../testing/mini_dom.mjs';

installMiniDom();
const { computeUiTipPosition, morph } = await import('./ui.js');

// "div.head" is a div of class head, "'text" a text node; "div.head:x" also
// carries the text x.
function make(spec) {
  if (spec.startsWith("'")) return document.createTextNode(spec.slice(1));
  const [, tag, cls, text] = /^(\w+)(?:\.([\w-]+))?(?::(.*))?$/.exec(spec);
  const el = document.createElement(tag);
  if (cls) el.setAttribute('class', cls);
  if (text) el.append(document.createTextNode(text));
  return el;
}
const shape = (box) => box.childNodes.map((n) => (n.nodeType === 3 ? `'${n.data}`
  : `${n.nodeName.toLowerCase()}${n.getAttribute('class') ? '.' + n.getAttribute('class') : ''}${n.textContent ? ':' + n.textContent : ''}`)).join(' ');

// `next(old)` builds the new list: strings are fresh nodes, numbers the old
// node at that place handed back as it is. `same` lists, per new place, the
// old place whose node must be there (null: a new node); `moved` is how many
// nodes may change places within the box.
const cases = [
  { name: 'the first child goes, the one handed back stays', old: ['div.grip', 'div.head:a', 'div.body:stage'], next: [null, 'div.head:b', 2],
    want: 'div.head:b div.body:stage', same: [1, 2], moved: 0 },
  { name: 'a child in the middle goes', old: ['div.a', 'p.b', 'span.c'], next: ['div.a', 'span.c:x'], want: 'div.a span.c:x', same: [0, 2], moved: 0 },
  { name: 'the last children go', old: ['div.a', 'p.b', 'span.c'], next: ['div.a'], want: 'div.a', same: [0], moved: 0 },
  { name: 'a new first child', old: ['div.head', 'div.body'], next: ['div.grip', 'div.head:h', 1],
    want: 'div.grip div.head:h div.body', same: [null, 0, 1], moved: 0 },
  { name: 'insertions between and after', old: ['div.a', 'span.c'], next: ['div.a', 'p.b', 'span.c', 'i.d'],
    want: 'div.a p.b span.c i.d', same: [0, null, 1, null], moved: 0 },
  { name: 'the last handed-back node moves first', old: ['div.a', 'div.b', 'div.c'], next: [2, 0, 1],
    want: 'div.c div.a div.b', same: [2, 0, 1], moved: 1 },
  { name: 'the first handed-back node moves last', old: ['div.a', 'div.b', 'div.c'], next: [1, 2, 0],
    want: 'div.b div.c div.a', same: [1, 2, 0], moved: 1 },
  { name: 'two kinds swap places', old: ['div.head', 'div.body'], next: ['div.body:x', 'div.head:y'],
    want: 'div.body:x div.head:y', same: [1, 0], moved: 1 },
  { name: 'rows of one kind are redrawn in place', old: ['li:1', 'li:2', 'li:3'], next: ['li:2', 'li:3'],
    want: 'li:2 li:3', same: [0, 1], moved: 0 },
  { name: 'text beside elements', old: ["'a", 'b.x', "'c"], next: ['b.x:y', "'c"], want: 'b.x:y \'c' },
  { name: 'another kind takes the place', old: ['div.a', 'p.b'], next: ['span.z', 'p.b'], want: 'span.z p.b', same: [null, 1], moved: 0 },
  { name: 'everything goes', old: ['div.a', "'t"], next: [], want: '', same: [], moved: 0 },
];

test('morph: child lists change as asked, keeping old nodes of the kinds still wanted', () => {
  for (const c of cases) {
    const box = document.createElement('div');
    const old = c.old.map(make);
    box.append(...old);
    const next = c.next.map((x) => (typeof x === 'number' ? old[x] : x == null ? null : make(x)));
    moves.reset();
    morph(box, next);
    assert.equal(shape(box), c.want, c.name);
    if (c.same) c.same.forEach((o, i) => assert.ok(o == null ? !old.includes(box.childNodes[i]) : box.childNodes[i] === old[o], `${c.name}: place ${i}`));
    if (c.moved != null) assert.equal(moves.count, c.moved, `${c.name}: moves`);
    assert.ok(old.every((o) => o.parentNode === box || !box.childNodes.includes(o)), c.name);
  }
});

test('morph: a node handed back keeps its children; a reused node takes the new attributes and handlers', () => {
  const box = document.createElement('div');
  const grip = make('div.grip');
  const head = make('div.head');
  head.setAttribute('title', 'old');
  head.setAttribute('data-x', '1');
  const stage = make('div.body');
  const canvas = make('canvas.pic');
  stage.append(canvas);
  box.append(grip, head, stage);
  const fresh = make('div.head:新');
  fresh.setAttribute('title', 'new');
  const onclick = () => {};
  fresh.addEventListener('click', onclick);
  morph(box, [fresh, stage]);
  assert.equal(box.childNodes[0], head);
  assert.deepEqual(head.attributes, [{ name: 'class', value: 'head' }, { name: 'title', value: 'new' }]);
  assert.equal(box.childNodes[1], stage);
  assert.equal(stage.firstChild, canvas, 'the stage keeps its picture');
});

test('morph: a focused field keeps what is typed; reuse claims a keyed node that stays untouched', () => {
  const box = document.createElement('div');
  const field = document.createElement('input');
  field.setAttribute('class', 'addr');
  field.value = 'typed';
  box.append(make('div.grip'), field);
  document.activeElement = field;
  const next = document.createElement('input');
  next.setAttribute('class', 'addr');
  next.value = 'stale';
  morph(box, [next]);
  document.activeElement = null;
  assert.deepEqual([box.childNodes.length, box.firstChild, field.value], [1, field, 'typed']);

  const pics = document.createElement('div');
  const card = (key) => { const c = make(`div.pic-card:${key}`); c.dataset.key = key; return c; };
  const [a, b] = [card('a'), card('b')];
  pics.append(a, b);
  const reuse = (o, n) => o.getAttribute?.('class') === 'pic-card' && o.dataset.key === n.dataset.key;
  morph(pics, [card('b'), card('c')], { reuse });
  assert.equal(pics.childNodes[0], b, 'the loaded card b stays');
  assert.equal(pics.childNodes[1], a, 'the card a is redrawn as c');
  assert.equal(shape(pics), 'div.pic-card:b div.pic-card:c');
});

// A target and a bubble as rectangles; the window is 1000 × 600.
const rect = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });
test('hover tips: above the target, below near the top, beside it when asked for the left', () => {
  const bubble = rect(0, 0, 100, 20);
  const menu = rect(600, 100, 300, 400);
  const cases = [
    ['above, centred', rect(400, 300, 40, 20), {}, { left: 370, top: 274 }],
    ['below when the top has no room', rect(400, 10, 40, 20), {}, { left: 370, top: 36 }],
    ['kept 8 px inside the window', rect(0, 300, 20, 20), {}, { left: 8, top: 274 }],
    ['left outside, 8 px away, centred on the target', rect(400, 300, 40, 20), { side: 'left' }, { left: 292, top: 300 }],
    ['left of the enclosing menu', rect(650, 300, 200, 20), { side: 'left', around: menu }, { left: 492, top: 300 }],
    ['right when the left has no room', rect(50, 300, 40, 20), { side: 'left' }, { left: 98, top: 300 }],
    ['above when neither side has room', rect(20, 300, 900, 20), { side: 'left' }, { left: 420, top: 274 }],
  ];
  for (const [what, target, opts, want] of cases) assert.deepEqual(computeUiTipPosition(target, bubble, 1000, 600, opts), want, what);
});
