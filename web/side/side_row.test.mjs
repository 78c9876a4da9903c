// The second line of a side-bar row.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const { sessionNoteOf } = await import('./side_row.js');

test('row notes: what a waiting session asks, an error, a compaction, waiting sub-sessions, an unread summary', () => {
  const live = (extra) => ({ session: 's', live: true, status: 'idle', ...extra });
  const cases = [
    [live({ status: 'waiting', waitingFor: 'dialog open', dialog: '是否继续？' }), {}, '待确认：是否继续？'],
    [live({ status: 'waiting', waitingFor: 'dialog open' }), {}, '待确认'],
    [live({ status: 'waiting', waitingFor: 'permission' }), {}, '待确认：权限'],
    [live({ stopped: 'API 错误' }), {}, 'API 错误'],
    [live({ compacting: true }), {}, '正在压缩上下文…'],
    [live({ status: 'busy' }), {}, ''],
    [live({ unread: true, summary: '改好了' }), {}, '改好了'],
    [live({ unread: true, summary: '改好了' }), { inFront: true }, ''],
  ];
  for (const [r, opts, want] of cases) assert.equal(sessionNoteOf(r, [], opts), want, JSON.stringify(r));
  assert.equal(sessionNoteOf(live({}), [live({ status: 'waiting' })], { trusts: 1 }), '2 个子会话待确认');
});
