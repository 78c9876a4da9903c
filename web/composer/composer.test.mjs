// The composer's pure parts: attachment tokens and message parts, pending
// messages against transcript items and the service's queue, the model
// picker's matching rules and the new-session greeting.
import assert from 'node:assert/strict';
import test from 'node:test';

import { provide } from '../core/bus.js';
import * as refs from './refs.js';
import * as q from './thread_queue.js';
import * as mc from './model_controls.js';
import * as greet from '../create/new_greeting.js';
const { fitEffort } = mc;

const G = '\u2007\u2007\u2007';

test('refs: pictures take the smallest free number, files their name, a path keeps its token', () => {
  const map = {};
  const a = refs.tokenFor({ path: '/u/a.png', name: 'a.png' }, map);
  map[a] = { path: '/u/a.png', name: 'a.png' };
  const b = refs.tokenFor({ path: '/u/b.jpg', name: 'b.jpg' }, map);
  map[b] = { path: '/u/b.jpg', name: 'b.jpg' };
  assert.equal(a, `[${G}图片 1]`);
  assert.equal(b, `[${G}图片 2]`);
  assert.equal(refs.tokenFor({ path: '/u/a.png', name: 'a.png' }, map), a, 'same path, same token');
  delete map[a];
  assert.equal(refs.tokenFor({ path: '/u/c.png', name: 'c.png' }, map), `[${G}图片 1]`, 'a freed number is reused');
  const r = refs.tokenFor({ path: '/u/readme.md', name: 'read[me].md' }, map);
  map[r] = { path: '/u/readme.md', name: 'read[me].md' };
  assert.equal(r, `[${G}read me .md]`);
  assert.equal(refs.tokenFor({ path: '/v/readme.md', name: 'read[me].md' }, map), `[${G}read me .md 2]`);
  assert.equal(refs.tokenFor({ path: '/u/src', name: 'src', dir: true }, map), `[${G}src/]`);
  assert.equal(refs.hasInternalToken('[ab]'), false, 'a typed bracket is no token');
  assert.equal(refs.hasInternalToken(`[\u2007\u2007图片 1]`), true, 'two figure spaces of older drafts count');
});

test('refs: parts of a draft cut at resolved tokens; the bubble text names pictures and paths', () => {
  const pic = `[${G}图片 1]`;
  const doc = `[${G}notes.txt]`;
  const wait = `[${G}图片 2]`;
  const map = {
    [pic]: { path: '/h/up/x-shot.png', name: 'shot.png', isImage: true, thumb: 'data:t' },
    [doc]: { path: '/h/my notes.txt', name: 'notes.txt' },
    [wait]: { path: '', name: 'late.png', isImage: true },
  };
  const got = refs.partsOf(`  look ${pic} and ${doc} ${wait} `, map);
  assert.deepEqual(got.parts, [{ text: 'look ' }, { image: '/h/up/x-shot.png' }, { text: ' and ' }, { file: '/h/my notes.txt' },
    { text: ` ${wait}` }]);
  assert.equal(got.text, `look [Image #1] and "/h/my notes.txt" ${wait}`);
  assert.deepEqual(got.attached, [pic, doc]);
  assert.equal(got.pics.length, 1);
  assert.deepEqual(refs.partsOf(pic, map).parts, [{ image: '/h/up/x-shot.png' }], 'a lone picture has no empty text parts');
  assert.equal(refs.stripOrphanTokens(`a ${wait} b ${pic}`, (t) => !!map[t].path), `a b ${pic}`);
});

test('refs: the caret leaves tokens and Backspace takes a whole one', () => {
  const t = `[${G}图片 1]`;
  const text = `ab ${t} cd`;
  const map = { [t]: { path: '/p.png' } };
  assert.equal(refs.clampTokenSelection(text, map, 5), 3);
  assert.equal(refs.clampTokenSelection(text, map, 3 + t.length - 1), 3 + t.length);
  assert.deepEqual(refs.deleteTokenRange(text, map, 3 + t.length, true), [3, 3 + t.length]);
  assert.equal(refs.deleteTokenRange(text, map, 2, true), null);
});

test('refs: arrows jump a whole token and selections that cut one grow over it', () => {
  const t = `[${G}图片 1]`;
  const u = `[${G}a.txt]`;
  const text = `ab ${t} ${u}`; // t spans [3, 3+L), u starts after one space
  const L = t.length;
  const uAt = 3 + L + 1;
  const map = { [t]: { path: '/p.png' }, [u]: { path: '/a.txt' } };
  for (const [pos, dir, want] of [[3 + L, -1, 3], [3, 1, 3 + L], [2, 1, null], [uAt, -1, null], [uAt, 1, uAt + u.length]])
    assert.equal(refs.moveAcrossToken(text, map, pos, dir), want, `move ${pos} ${dir}`);
  for (const [a, b, want] of [
    [1, 5, [1, 3 + L]],                 // from plain text into t
    [5, uAt + 2, [3, uAt + u.length]],  // across both, cutting each
    [0, 2, [0, 2]],                     // plain text only
    [5, 5, [5, 5]],                     // a caret is left to the caret rules
  ]) assert.deepEqual(refs.widenToTokens(text, map, a, b), want, `widen ${a}-${b}`);
  assert.deepEqual(refs.selectedTokenIndices(text, map, 4, uAt + 1), [0, 1]);
  assert.deepEqual(refs.selectedTokenIndices(text, {}, 0, text.length), [], 'unknown tokens are text');
});

test('refs: "!" gets its space once, until the input is emptied or loses the "!"; the list height fits the room', () => {
  const typed = (value, suppressed = false, extra = {}) =>
    refs.stepBangSpace({ value, inputType: 'insertText', data: value.at(-1), allowed: true, suppressed, ...extra });
  assert.deepEqual(typed('!'), { value: '! ', suppressed: false });
  assert.deepEqual(refs.stepBangSpace({ value: '!', inputType: 'deleteContentBackward', allowed: true }), { value: null, suppressed: true },
    'deleted back to a lone "!"');
  assert.deepEqual(typed('!', true), { value: null, suppressed: true }, 'suppressed: left alone');
  assert.deepEqual(typed('!l', true), { value: null, suppressed: true });
  assert.deepEqual(refs.stepBangSpace({ value: '', inputType: 'deleteContentBackward', allowed: true, suppressed: true }), { value: null, suppressed: false });
  assert.deepEqual(typed('!', false, { allowed: false }), { value: null, suppressed: true }, 'no terminal mode: no space');
  assert.deepEqual(typed('!', false, { composing: true }).value, null, 'an IME is composing');
  for (const [top, bottom, want] of [[0, 900, 288], [500, 700, 192], [600, 650, 80]]) assert.equal(refs.assistMaxHeight({ top, bottom, rem: 16 }), want);
});

test('pending: user items confirm the message they carry, pictures counted', () => {
  const cases = [
    [{ text: 'hello there' }, { kind: 'user', text: 'hello there' }, true],
    [{ text: 'hello there' }, { kind: 'user', text: 'hello' }, false],
    [{ text: '', pics: [{ path: '/a.png' }, { path: '/b.png' }] }, { kind: 'user', text: '', images: 2 }, true],
    [{ text: '', pics: [{ path: '/a.png' }, { path: '/b.png' }] }, { kind: 'user', text: '', images: 1 }, false],
    [{ text: 'see [Image #1]', pics: [{ path: '/u/a.png' }] }, { kind: 'user', text: 'see /u/a.png', images: 1 }, true],
    // The offset is the integer part of the item's id.
    [{ text: '!  ls', from: 10 }, { kind: 'user', text: '! ls', id: '12.1' }, true],
    [{ text: 'at the end', from: 10 }, { kind: 'user', text: 'at the end', id: '10.0' }, true],
    [{ text: 'late', from: 10 }, { kind: 'user', text: 'late', id: '4.2' }, false],
    [{ text: 'late', from: 10 }, { kind: 'user', text: 'late', id: '9.9', time: Date.now() }, false],
    [{ text: 'nowhere', from: 10 }, { kind: 'user', text: 'nowhere' }, false],
    // A picture path written escaped for a shell, or under the host's own upload path.
    [{ text: '看 [Image #1] 这张图', pics: [{ path: '/u/My Pics/a.png' }] }, { kind: 'user', text: '看 /u/My\\ Pics/a.png 这张图', images: 1 }, true],
    [{ text: '看 [Image #1] 这张图', pics: [{ path: '/up/a.png' }] }, { kind: 'user', text: '看 /home/u/.vesk/uploads/s1/a.png 这张图', images: 1 }, true],
    // Without a count, the message's picture paths the item names count.
    [{ text: '两张 [Image #1] [Image #2]', pics: [{ path: '/up/a.png' }, { path: '/up/b.png' }] }, { kind: 'user', text: '两张 /up/a.png /up/b.png' }, true],
    [{ text: '两张 [Image #1] [Image #2]', pics: [{ path: '/up/a.png' }, { path: '/up/b.png' }] }, { kind: 'user', text: '两张 /up/a.png' }, false],
  ];
  for (const [m, it, want] of cases) assert.equal(q.matchesWaiting({ pics: [], ...m }, it), want, JSON.stringify([m, it]));
  assert.equal(q.isCommand('/model opus'), true);
  assert.equal(q.isCommand('/usr/bin is a path'), false);
});

// The same short text sent twice: the first one's item never confirms the
// second, however recent it is.
test('pending: a repeated message is confirmed only by an item after its send', () => {
  const sid = 's-repeat';
  const first = q.push(sid, { text: '好', from: 20, sent: true });
  q.confirmByItems(sid, [{ kind: 'user', text: '好', id: '20.0', time: Date.now() }]);
  assert.equal(q.waitingListFor(sid).includes(first), false);
  const second = q.push(sid, { text: '好', from: 24, sent: true });
  assert.equal(q.confirmByItems(sid, [{ kind: 'user', text: '好', id: '20.0', time: Date.now() }]), false);
  assert.deepEqual(q.waitingListFor(sid), [second]);
  assert.equal(q.confirmByItems(sid, [{ kind: 'user', text: '好', id: '24.0' }]), true);
});

test('pending: answers, queue items and the idle wait', () => {
  const sid = 's-hooks';
  const answer = q.push(sid, { text: '选 B', from: 5, sent: true, idle: true });
  assert.equal(q.idleWaiting(sid), true);
  assert.equal(q.confirmByAnswer(sid, ['选 A']), false);
  assert.equal(q.confirmByAnswer(sid, ['选 B']), true, 'an answer typed while a question was open');
  assert.equal(q.waitingListFor(sid).includes(answer), false);
  assert.equal(q.idleWaiting(sid), false);
  const ls = q.push(sid, { text: '! ls', from: 8, sent: true });
  assert.equal(q.markQueued(sid, { kind: 'queued', text: ' ls', id: '9.0' }), ls, 'also tried with "!" in front');
  assert.equal(ls.queued, true);
  assert.equal(q.takeUnqueued(sid, { kind: 'unqueued', text: ' ls', id: '10.0' }), ls);
  assert.equal(q.markDequeued(sid, { kind: 'dequeued', id: '7.0' }), null, 'taken before it was sent: not it');
  assert.equal(q.markDequeued(sid, { kind: 'dequeued', id: '11.0', time: 1234 }), ls);
  assert.deepEqual([ls.queued, ls.idle, ls.at], [false, true, 1234]);
  const queued = q.push(sid, { text: 'then this', from: 12, sent: true, queued: true });
  q.confirmByItems(sid, [{ kind: 'user', text: 'first\nthen this', id: '13.0' }]);
  assert.equal(q.waitingListFor(sid).includes(queued), false, 'a user item carrying a queued text releases it');
});

// The transcript may keep a message in another form than the bubble: a user
// item that matches nothing, answered by the agent, confirms one message sent
// before it, and only once however often the thread is read again.
test('pending: an answered user item confirms one message sent before it', () => {
  const sid = 's-replied';
  const a = q.push(sid, { text: '原样的文字', from: 30, sent: true });
  const b = q.push(sid, { text: '第二条', from: 30, sent: true });
  const cases = [
    // [items, left pending]
    [[{ kind: 'user', text: '别的写法', id: '31.0' }], [a, b]],                                    // no reply yet
    [[{ kind: 'user', text: '更早的', id: '12.0' }, { kind: 'text', text: '答', id: '13.0' }], [a, b]], // before the send
    [[{ kind: 'user', text: '别的写法', id: '31.0' }, { kind: 'user', text: 'x', id: '32.0' }, { kind: 'text', text: '答', id: '33.0' }], [b]],
  ];
  for (const [items, left] of cases) {
    q.confirmByItems(sid, items);
    assert.deepEqual(q.waitingListFor(sid), left, JSON.stringify(items));
  }
  // The whole thread read again: the item that confirmed `a` confirms nothing more.
  const thread = [{ kind: 'user', text: '别的写法', id: '31.0' }, { kind: 'user', text: 'x', id: '32.0' }, { kind: 'text', text: '答', id: '33.0' }];
  assert.equal(q.confirmByItems(sid, thread), false);
  assert.deepEqual(q.waitingListFor(sid), [b]);
  q.confirmByItems(sid, [...thread, { kind: 'user', text: '又一种写法', id: '34.0' }, { kind: 'tool', name: 'Read', id: '35.0' }]);
  assert.deepEqual(q.waitingListFor(sid), [], 'a tool step counts as an answer');
  // A queued message or one handed back is never taken for it.
  const queued = q.push(sid, { text: '排着', from: 40, sent: true, queued: true });
  const taken = q.push(sid, { text: '撤回的', from: 40, sent: true, taken: 1 });
  q.confirmByItems(sid, [{ kind: 'user', text: '变了', id: '41.0' }, { kind: 'text', text: '答', id: '42.0' }]);
  assert.deepEqual(q.waitingListFor(sid), [queued, taken]);
});

// A message sent before the previous one's user item reached the page starts
// at the same offset. Once that item has confirmed the previous message, a
// page reloaded with the same thread (and no memory of the claim) must not
// take it, answered, for the newer message.
test('pending: a message sent just after another is not confirmed by that one\'s item after a reload', () => {
  const store = new Map();
  globalThis.localStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)) };
  const before = [{ kind: 'user', text: '第一条', id: '50.0' }, { kind: 'text', text: '收到第一条', id: '51.0' }];
  const cases = [
    // [second sent into the service's queue, thread read by the reloaded page, second left pending]
    [false, before, true],
    [false, [...before, { kind: 'text', text: '还在说第一条', id: '53.0' }], true],
    // Queued behind the first, then taken by the agent before the reload.
    [true, before, true],
    // Its own item, written in another form and answered, still confirms it.
    [false, [...before, { kind: 'user', text: '第二条（改写）', id: '60.0' }, { kind: 'text', text: '答', id: '61.0' }], false],
  ];
  cases.forEach(([queued, thread, left], n) => {
    const sid = `s-race-${n}`;
    q.push(sid, { text: '第一条', from: 50, sent: true, at: Date.now() });
    const second = q.push(sid, { text: '第二条', from: 50, sent: true, at: Date.now(), ...(queued ? { queued: true, qid: 'q1' } : {}) });
    q.confirmByItems(sid, before);
    assert.deepEqual(q.waitingListFor(sid), [second], 'this page: the first is confirmed, the second waits');
    if (queued) q.syncServerQueue(sid, [], ['q1']);
    // The reload: this session's stored messages come back under a session no claim names.
    const saved = JSON.parse(store.get('vesk.pending'))[sid];
    const fresh = `${sid}-reloaded`;
    q.pending.delete(sid);
    store.set('vesk.pending', JSON.stringify({ [fresh]: saved }));
    q.restorePendingFromStorage();
    q.confirmByItems(fresh, thread);
    assert.deepEqual(q.waitingListFor(fresh).map((m) => m.text), left ? ['第二条'] : [], JSON.stringify(thread));
    q.pending.delete(fresh);
  });
  delete globalThis.localStorage;
});

test('pending: stale messages go while no turn runs; restored ones are watched again during one', () => {
  const sid = 's-stale';
  const now = 100000;
  const restored = q.push(sid, { text: '旧的', from: 1, sent: true, restored: true, at: now - 16000, lost: true });
  const fresh = q.push(sid, { text: '刚才的', from: 1, sent: true, restored: true, at: now - 3000 });
  const cmd = q.push(sid, { text: '/cost', from: 1, sent: true, at: now - 31000 });
  const inQueue = q.push(sid, { text: '队列里', from: 1, sent: true, restored: true, qid: 'q9', at: now - 60000 });
  const watched = [];
  const busy = { live: true, status: 'busy', caps: {} };
  assert.equal(q.dropStale(sid, busy, (s, m) => watched.push(m), now), true);
  assert.deepEqual([watched, restored.lost, q.waitingListFor(sid).length], [[restored], false, 4]);
  q.dropStale(sid, { live: true, status: 'idle' }, null, now);
  assert.deepEqual(q.waitingListFor(sid), [fresh, inQueue]);
  assert.equal(q.waitingListFor(sid).includes(cmd), false);
});

test('pending: stale messages go only while the session is not live or idle', () => {
  const now = 100000;
  const cases = [
    { name: 'not live', row: { live: false, status: 'idle' }, kept: false },
    { name: 'no row', row: null, kept: false },
    { name: 'idle', row: { live: true, status: 'idle' }, kept: false },
    { name: 'waiting on a prompt', row: { live: true, status: 'waiting', waitingFor: 'permission' }, kept: true },
    { name: 'busy without structured events', row: { live: true, status: 'busy', caps: { fernhop: true } }, kept: true },
  ];
  for (const c of cases) {
    const sid = `s-stale-${c.name}`;
    const restored = q.push(sid, { text: '旧的', from: 1, sent: true, restored: true, at: now - 16000 });
    const cmd = q.push(sid, { text: '/cost', from: 1, sent: true, at: now - 31000 });
    q.dropStale(sid, c.row, null, now);
    assert.deepEqual(q.waitingListFor(sid), c.kept ? [restored, cmd] : [], c.name);
  }
});

test('pending: the server queue adopts, dispatches and drops messages', () => {
  const sid = 's-queue-1';
  const typed = q.push(sid, { text: 'second one', sent: true });
  q.syncServerQueue(sid, [{ id: 'q1', text: 'second one', at: 5 }], []);
  assert.equal(typed.qid, 'q1', 'a message typed here is adopted by its text');
  assert.equal(typed.queued, true);
  q.syncServerQueue(sid, [{ id: 'q1', text: 'second one' }, { id: 'q2', text: 'from elsewhere', at: 7 }], []);
  assert.equal(q.waitingListFor(sid).length, 2, 'an entry of another window is added');
  const watched = [];
  provide('composer.watchLost', (s, m) => watched.push([s, m]));
  q.syncServerQueue(sid, [{ id: 'q2', text: 'from elsewhere' }], ['q1']);
  assert.deepEqual(watched, [[sid, typed]], 'dispatched: watched for loss as a dequeued one is');
  assert.equal(typed.queued, false, 'dispatched: in line with the turns');
  assert.equal(typed.idle, true);
  assert.equal(typed.qid, '');
  q.syncServerQueue(sid, [], []);
  assert.deepEqual(q.waitingListFor(sid).map((m) => m.text), ['second one'], 'gone from the queue: removed');
  assert.equal(q.confirmByItems(sid, [{ kind: 'user', text: 'second one' }]), true);
  assert.equal(q.waitingListFor(sid).length, 0);
});

// The agent handed a queued message back and the user sends the same text
// again at once: the service's queue entry for it is the new message's, not
// the handed-back bubble's, whichever of the queue event and the send's
// answer comes first.
test('pending: a queue entry is never taken for a bubble handed back with the same text', () => {
  for (const eventFirst of [true, false]) {
    const sid = `s-handed-back-${eventFirst}`;
    const back = q.push(sid, { text: '同一句', from: 5, sent: true, taken: 1 });
    const again = q.push(sid, { text: '同一句', from: 6 });
    const answered = () => Object.assign(again, { sent: true, queued: true, qid: 'q7' });
    if (!eventFirst) answered();
    q.syncServerQueue(sid, [{ id: 'q7', text: '同一句', at: 9 }], []);
    if (eventFirst) answered();
    q.syncServerQueue(sid, [{ id: 'q7', text: '同一句', at: 9 }], []);
    assert.deepEqual(q.waitingListFor(sid).filter((m) => m.qid === 'q7'), [again], `event first: ${eventFirst}`);
    assert.equal(again.queued, true);
    assert.ok(!back.qid && !back.queued, 'the handed-back bubble stays out of the queue');
  }
});

test('model: reported names match options by equality, normal form or a safe prefix', () => {
  const opus = { value: 'opus', label: 'Opus 5.5', provider: 'anthropic' };
  const cases = [
    ['opus', opus, 3], ['OPUS 5.5', opus, 3], ['opus_5.5', opus, 2], ['Opus 5.5 [1m]', opus, 1], ['Opus 5.5 (high)', opus, 1],
    ['Opus 5.5 turbo edition', opus, 0], ['gpt-5-1', { value: '5.1', label: 'GPT 5.1' }, 2], ['Opus 6', { value: 'Opus', label: 'x' }, 1],
  ];
  for (const [name, o, want] of cases) assert.equal(mc.modelMatchScore(name, o), want, name);
  assert.equal(mc.modelMatchScore('opus', opus, 'openai'), 0, 'another maker never matches');
  const list = [{ value: 'sonnet', label: 'Sonnet' }, { value: 'sonnet-1m', label: 'Sonnet [1m]' }];
  assert.equal(mc.matchModelOption('Sonnet [1m]', list).value, 'sonnet-1m');
});

test('model: one name per model, whichever way the agent reports it', () => {
  const options = [{ value: 'fable', label: 'Fable 5.2', provider: 'anthropic' }, { value: 'opus', label: 'Opus 5.5', provider: 'anthropic' },
    { value: 'sonnet', label: 'Sonnet 5.5', provider: 'anthropic' }];
  const cases = [
    ['fable', 'Fable 5.2'], ['Fable', 'Fable 5.2'], ['Fable 5.2', 'Fable 5.2'], ['sonnet', 'Sonnet 5.5'], ['Sonnet 5.5 [1m]', 'Sonnet 5.5 [1m]'],
    // A newer version than the options know is what the agent runs.
    ['Opus 5.6', 'Opus 5.6'], ['claude-haiku-5-5', 'haiku-5-5'], ['', ''],
  ];
  for (const [reported, want] of cases) assert.equal(mc.modelLabel(reported, options, 'anthropic'), want, reported);
  assert.equal(mc.modelLabel('sonnet', []), 'sonnet', 'with no options the name stays as reported');
});

test('model: efforts, defaults and folded entries', () => {
  assert.equal(mc.effortLabel('xhigh'), 'XHigh');
  assert.equal(mc.effortLabel('turbo'), 'Turbo');
  const efforts = ['low', 'medium', 'high'].map((v) => ({ value: v }));
  assert.equal(mc.pickDefaultEffort({ value: 'a' }, efforts, 'high'), 'high');
  assert.equal(mc.pickDefaultEffort({ value: 'a' }, efforts, 'ultra'), 'medium');
  assert.equal(mc.pickDefaultEffort({ value: 'a', efforts: ['high', 'max'] }, efforts.concat({ value: 'max' }), ''), 'high');
  assert.equal(mc.pickDefaultEffort({ value: 'a', fixed: true }, efforts, 'high'), '');
  assert.equal(fitEffort({ efforts: ['low', 'medium'] }, [], 'high'), 'medium', 'the highest offered below the wish');
  // Without medium the nearest table level wins, never one the table does not know.
  for (const [list, want] of [[['turbo', 'high'], 'high'], [['max', 'xhigh', 'turbo'], 'xhigh'], [['high', 'low'], 'low'], [['turbo'], 'turbo']])
    assert.equal(mc.pickDefaultEffort({ value: 'a' }, list.map((v) => ({ value: v })), ''), want, list.join());
  // A switch to another agent keeps the running effort, else the group's default, else medium, else the nearest.
  const three = ['low', 'medium', 'high', 'max'].map((v) => ({ value: v }));
  for (const [model, source, def, want] of [
    [{ value: 'a' }, 'max', 'low', 'max'], [{ value: 'a', efforts: ['low', 'medium', 'high'] }, 'max', 'low', 'low'],
    [{ value: 'a', efforts: ['low', 'medium', 'high'] }, 'max', '', 'medium'], [{ value: 'a', efforts: ['high', 'max'] }, 'ultra', 'low', 'high'],
    [{ value: 'a', fixed: true }, 'high', 'low', ''],
  ]) assert.equal(mc.resolveCompatibleEffort(model, three, source, def), want, JSON.stringify([model, source, def]));
  const entries = mc.menuEntries([{ value: 'o1', label: 'Orchestrator (fast)' }, { value: 'o2', label: 'Orchestrator (deep)' },
    { value: 'm', label: 'M' }, { value: 'h', label: 'H', hidden: true }]);
  assert.equal(entries[0].group, '编排器');
  assert.deepEqual(entries[0].items.map((i) => i.sub), ['fast', 'deep']);
  assert.equal(entries[1].option.value, 'm');
  assert.equal(entries[2].group, '更多模型');
});

test('greeting: times of day, weekends, festivals and the user name', () => {
  const at = (s) => new Date(s);
  assert.equal(greet.timeGreeting(at('2026-03-04T04:59')), '夜深了');
  assert.equal(greet.timeGreeting(at('2026-03-04T11:29')), '早上好');
  assert.equal(greet.timeGreeting(at('2026-03-04T13:29')), '中午好');
  assert.equal(greet.timeGreeting(at('2026-03-04T17:59')), '下午好');
  assert.equal(greet.timeGreeting(at('2026-03-04T18:00')), '晚上好');
  assert.ok(greet.greetingPool(at('2026-03-07T10:00')).includes('周末愉快'));
  assert.ok(!greet.greetingPool(at('2026-03-04T10:00')).includes('周末愉快'));
  assert.ok(greet.festivalsOf(at('2026-01-01T10:00')).includes('元旦快乐'));
  assert.ok(greet.festivalsOf(at('2026-02-17T10:00')).includes('春节快乐'), 'lunar new year 2026');
  assert.ok(greet.festivalsOf(at('2026-02-16T10:00')).includes('除夕快乐'));
  const first = greet.pickGreeting(at('2026-03-04T10:00'), () => 0);
  assert.notEqual(greet.pickGreeting(at('2026-03-04T10:00'), () => 0), first, 'never twice in a row');
  assert.equal(greet.formatGreeting('有什么新想法？', '小林'), '小林，有什么新想法？');
  assert.equal(greet.formatGreeting('早上好', '小林'), '早上好，小林');
  assert.equal(greet.formatGreeting('早上好', '未命名'), '早上好');
});

test('an agent the picker cannot use says why in its own words, per computer', () => {
  const cases = [
    [{ cantCreateWhy: 'Claude Code 未登录，请在电脑上运行 claude auth login 登录' }, true, '尚未登录，登录后即可使用', '去登录'],
    [{ cantCreateWhy: 'Codex 未登录，请在电脑端 Vesk 中登录或运行 codex login' }, false, '该电脑尚未登录', '去登录'],
    [{ disabled: true }, true, '已停用该 Agent', '去开启'],
    [{ cantCreateWhy: '已停用该 Agent，可在设置中重新接入' }, false, '该电脑已停用该 Agent', '去开启'],
    [{ cantCreateWhy: '缺少运行环境' }, false, '缺少运行环境', '去设置'],
    [{}, true, '当前暂不可用', '去设置'],
  ];
  for (const [tab, here, text, act] of cases) {
    const u = mc.resolveBucketUnavailable(tab, here);
    assert.deepEqual([u.text, u.act], [text, act], JSON.stringify(tab));
  }
});

test('the picker opens on the current model, else the staged target, else the last agent, else the first', () => {
  const tabs = [{ kind: 'claude' }, { kind: 'codex' }, { kind: 'agy' }];
  for (const [want, pick] of [
    ['codex', { current: 'codex', staged: 'agy', last: 'claude' }],
    ['agy', { current: '', staged: 'agy', last: 'codex' }],
    ['agy', { current: 'gone', staged: 'agy', last: 'codex' }],
    ['codex', { staged: 'gone', last: 'codex' }],
    ['claude', {}],
  ]) assert.equal(mc.firstTabKind(tabs, pick), want, JSON.stringify(pick));
  assert.equal(mc.firstTabKind([], { current: 'claude' }), null);
});
