// The group summary merged from several hosts' `/api/group` answers; what a
// device rename that some host did not take tells.
import assert from 'node:assert/strict';
import test from 'node:test';

import { mergeGroupAnswers, renameFailureText } from './devices_logic.js';

test('group summary: devices by id, the strongest identity, the relay filled field by field', () => {
  const answers = [
    { slot: 1, ok: true, data: { groupId: 'g1', identity: { kind: 'local' }, relay: { host: '', region: 'sh' },
      hosts: [{ slot: 1, added: 50 }], devices: [{ id: 'b', name: '平板', seen: 10, created: 200 }, { id: 'a', name: '手机', seen: 5 }] } },
    { slot: 2, ok: false, error: '超时' },
    { slot: 3, ok: true, data: { groupId: 'g2', identity: { kind: 'org', orgName: '某团队', revision: 2 }, relay: { host: 'r.example.net' },
      devices: [{ id: 'b', name: '旧名', seen: 30, created: 100, hostApp: true }, { id: 'c', name: '笔记本', created: 150 }] } },
  ];
  const g = mergeGroupAnswers(answers);
  assert.equal(g.groupId, 'g1');
  assert.equal(g.identity.kind, 'org', 'an organisation outranks a local identity whichever host answered first');
  assert.equal(g.identity.orgName, '某团队');
  assert.deepEqual(g.relay, { host: 'r.example.net', region: 'sh' });
  assert.deepEqual(g.devices.map((d) => d.id), ['b', 'c', 'a']);
  assert.deepEqual(g.devices[0], { id: 'b', name: '平板', seen: 30, created: 100, hostApp: true, slots: [1, 3] });
  assert.deepEqual([...g.added], [[1, 50]]);
  assert.equal(g.error, '');
});

test('group summary errors: no host online, or every answer failed', () => {
  assert.equal(mergeGroupAnswers([], { anyOnline: false }).error, '电脑未连接');
  assert.equal(mergeGroupAnswers([{ slot: 1, ok: false, error: '需更新' }, { slot: 2, ok: false, error: '超时' }]).error, '需更新');
  assert.equal(mergeGroupAnswers([{ slot: 1, ok: false, error: '超时' }, { slot: 2, ok: true, data: {} }]).error, '');
});

test('device rename: an offline host is named only beside an online one that failed', () => {
  const up = (host, reason = null) => ({ host, up: true, reason });
  const down = (host) => ({ host, up: false, reason: null });
  const cases = [
    { name: 'online took it, one offline', outcomes: [up('书房'), down('客房')], want: '' },
    { name: 'online failed, one offline', outcomes: [down('客房'), up('书房', '超时')], want: '客房、书房：超时' },
    { name: 'two online, the second failed', outcomes: [up('书房'), up('客房', '拒绝访问')], want: '客房：拒绝访问' },
    { name: 'one took it, one failed, one offline', outcomes: [up('书房', '超时'), up('客厅'), down('客房')], want: '书房、客房：超时' },
    { name: 'all online failed, the first reason', outcomes: [up('书房', '超时'), up('客房', '拒绝访问')], want: '书房、客房：超时' },
  ];
  for (const c of cases) assert.equal(renameFailureText(c.outcomes), c.want, c.name);
});
