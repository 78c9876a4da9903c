// What a side-bar row's hover card says.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const { sessionTipData } = await import('./side_tip.js');

test('hover card: title, place, the agent\'s mark and model, the time', () => {
  const now = 1_800_000_000_000;
  const cases = [
    // A Claude Code row carries no agent kind: its usage names the provider.
    [{ title: ' 甲会话 ', folder: '/home/u/alpha/', usage: { provider: 'anthropic', model: 'sonnet' }, touched: now - 120_000 },
      { title: '甲会话', place: 'alpha', provider: 'anthropic', agent: 'sonnet', when: '2 分钟前' }],
    [{ title: '', workspace: 'C:\\work\\beta', agent: 'codex' }, { title: '未命名会话', place: 'beta', provider: 'openai', agent: 'Codex', when: '' }],
    [{ title: '旧的', folder: 'gamma', provider: 'gemini', made: now - 7_200_000 }, { title: '旧的', place: 'gamma', provider: 'gemini', agent: 'Claude Code', when: '2 小时前' }],
  ];
  for (const [row, want] of cases) {
    const got = sessionTipData(row, { manyHosts: false, now });
    assert.deepEqual({ title: got.title, place: got.place, provider: got.provider, agent: got.agent, when: got.when }, want, JSON.stringify(row));
  }
});
