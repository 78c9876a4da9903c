// The hand-off's pure parts: hiding the context block, host names fit to
// show, separator texts and the routing of a staged switch.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const ho = await import('./handoff.js');
const { joinLineWords } = await import('../thread/turn.js');

const BLOCK = '<vesk-handoff-context>\n以下为前序会话背景摘要：\n</vesk-handoff-context>';
const user = (id, text, extra = {}) => ({ id, kind: 'user', text, ...extra });
const text = (id, t) => ({ id, kind: 'text', text: t });

test('the context block never shows; an emptied message goes with an old acknowledgement turn', () => {
  assert.equal(ho.stripHandoffContextText(`${BLOCK}\n\n继续修`), '继续修');
  assert.equal(ho.stripHandoffContextText(`前 ${BLOCK} 后`), '前 后');
  const plain = [user('1', 'hi'), text('2', 'yo')];
  assert.equal(ho.stripHandoffItems(plain), plain);

  const cases = [
    { name: 'text kept', items: [user('1', `${BLOCK}\n\n修登录`), text('2', '好')], ids: ['1', '2'], first: '修登录' },
    { name: 'ack dropped', items: [user('1', BLOCK), text('2', '已接手，请继续'), user('3', 'go')], ids: ['3'] },
    { name: 'ack with thinking dropped', items: [user('1', BLOCK), { id: '2', kind: 'thinking' }, text('3', '已接手上下文，请继续')], ids: [] },
    { name: 'real work kept', items: [user('1', BLOCK), text('2', '已接手，请继续'), { id: '3', kind: 'tool', name: 'Bash' }], ids: ['2', '3'] },
    { name: 'long reply kept', items: [user('1', BLOCK), text('2', `已接手，请继续${'x'.repeat(60)}`)], ids: ['2'] },
    { name: 'picture kept', items: [user('1', BLOCK, { images: 1 })], ids: ['1'], first: '' },
    // The block went in front of a picture: the words of that line join it.
    { name: 'one line, one message', items: [user('9.0', BLOCK, { images: 1, pics: [{ w: 4, h: 3 }] }), user('9.1', '看看这张图'), user('9.2', '还有这个'), text('10.0', '好')],
      ids: ['9.0', '10.0'], first: '看看这张图\n\n还有这个' },
    { name: 'next message stays apart', items: [user('9.0', BLOCK, { images: 1 }), user('11.0', '下一条')], ids: ['9.0', '11.0'], first: '' },
  ];
  for (const c of cases) {
    // As the thread takes them: one message per transcript line, then the block.
    const out = ho.stripHandoffItems(joinLineWords(c.items));
    assert.deepEqual(out.map((i) => i.id), c.ids, c.name);
    if (c.first !== undefined) assert.equal(out[0].text, c.first, c.name);
  }
});

test('host names: relay names hidden, local endings cut, dotted names shortened or dropped', () => {
  const cases = [['studio.local', 'studio'], ['ab12cd34ef.vesk.example.com', ''], ['mac.lan', 'mac'], ['desk.corp', 'desk'],
    ['a.b.c', ''], ['  书房  ', '书房'], ['', '']];
  for (const [name, want] of cases) assert.equal(ho.sanitizeHostDisplayName(name), want, name);
  assert.equal(ho.agentDisplayLabel(' CODEX ', []), 'Codex');
  assert.equal(ho.agentDisplayLabel('', []), 'Claude Code');
  assert.equal(ho.agentDisplayLabel('mine', [{ agents: [{ kind: 'mine', name: '我的' }] }]), '我的');
  assert.equal(ho.agentDisplayLabel('other', []), 'other');
});

test('separators say what changed', () => {
  const link = { hostId: 'a', hostSlot: 1, hostName: 'desk', agent: 'claude' };
  const cases = [
    [{ hostId: 'a', agent: 'codex' }, '已切换至 Codex'],
    [{ hostId: 'b', hostName: 'studio.local', agent: 'claude' }, '已切换至 studio'],
    [{ hostId: 'b', hostName: 'studio', agent: 'codex' }, '已切换至 studio Codex'],
    [{ hostId: 'b', hostName: 'x.vesk.example.com', agent: 'codex' }, '已切换至 Codex'],
  ];
  for (const [next, want] of cases) assert.equal(ho.formatSeparatorParts(link, next), want);
  // The group's own name for the host wins over the one the link recorded.
  const list = [{ id: 'a', slot: 1, name: 'desk' }, { id: 'b', slot: 2, name: '工作室' }, { id: 'c', slot: 3, name: 'lab.local' }];
  const named = [
    [{ hostId: 'b', hostName: 'x.vesk.example.com', agent: 'codex' }, '已切换至 工作室 Codex'],
    [{ hostSlot: 2, hostName: 'STUDIO-PC.lan', agent: 'claude' }, '已切换至 工作室'],
    [{ hostName: 'lab', agent: 'claude' }, '已切换至 lab'],
    [{ hostId: 'z', hostName: 'gone.local', agent: 'claude' }, '已切换至 gone'],
  ];
  for (const [next, want] of named) assert.equal(ho.formatSeparatorParts(link, next, list), want, JSON.stringify(next));
  const at = ho.formatSeparatorParts({ ...link, switchedAt: '2026-12-31T19:05:00+08:00' }, { hostId: 'a', agent: 'codex' });
  assert.match(at, /^已切换至 Codex \d\d:\d\d$/);
});

test('routing a staged switch', () => {
  const cases = [
    [{ waiting: true, sameHost: true }, 'blocked'],
    [{ sameHost: true, sameAgent: true }, 'inplace'],
    [{ sameHost: true }, 'now'],
    [{}, 'preflight'],
    [{ preflight: { waiting: true } }, 'blocked'],
    [{ preflight: { targetOnline: false } }, 'offline'],
    [{ preflight: { targetOnline: true, matchedDir: '/x' } }, 'now'],
    [{ preflight: { targetOnline: true, matchedDir: '/x', hasPendingChanges: true } }, 'confirm'],
    [{ preflight: { targetOnline: true, matchedDir: '' } }, 'confirm'],
  ];
  for (const [input, want] of cases) assert.equal(ho.decideHandoffFlow(input), want, JSON.stringify(input));
  assert.equal(ho.stagedHandoffHintText({ ready: true, targetSlot: 1, sourceHost: 1, targetAgentName: 'Codex' }), '已切换至 Codex，发送消息后继续');
  assert.equal(ho.stagedHandoffHintText({ ready: false, targetHostName: 'studio' }), '已切换至 studio，请先选择模型');
  // Another host: the agent is named only when it changes too.
  const there = { ready: true, targetSlot: 2, sourceHost: 1, targetHostName: 'studio' };
  assert.equal(ho.stagedHandoffHintText({ ...there, sourceAgent: 'claude', targetAgent: 'claude', targetAgentName: 'Claude Code' }), '已切换至 studio，发送消息后继续');
  assert.equal(ho.stagedHandoffHintText({ ...there, sourceAgent: 'claude', targetAgent: 'codex', targetAgentName: 'Codex' }), '已切换至 studio Codex，发送消息后继续');
  assert.equal(ho.stagedHandoffHintText({ ready: true, sending: true }), '');
});
