// Who owns the host group, as the settings read it from the hosts' answers.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const { groupOwnershipMeta, mergeGroupResponses } = await import('./group_identity.js');

test('ownership: the relay\'s domain, from the summary\'s domain or a host\'s relay name', () => {
  const cases = [
    [{ domain: 'relay.example.com' }, 'relay.example.com'],
    [{ domain: ' example.com ' }, 'example.com'],
    [{ domain: 'https://relay.example.com:8443/' }, 'relay.example.com'],
    [{ host: 'k3x9q2m7a1.relay.example.com' }, 'relay.example.com'],
    [{ host: 'https://k3x9q2m7a1.example.com:443/path?q=1' }, 'example.com'],
    [{ host: 'k3x9q2m7a1.relay.example.com', domain: 'relay.example.com' }, 'relay.example.com'],
    [null, ''],
  ];
  for (const [relay, want] of cases) assert.equal(groupOwnershipMeta({ relay }).domain, want, JSON.stringify(relay));
});

test('ownership: hosts\' answers merge to the first group id, the strongest identity and every relay field', () => {
  const merged = mergeGroupResponses([
    { groupId: '', identity: { kind: 'weird', revision: 9 }, relay: { domain: '', orgName: ' 甲公司 ' } },
    { groupId: 'g1', identity: { kind: ' ORG ', revision: 1, orgName: '乙公司' }, relay: { domain: 'relay.example.com' } },
    { groupId: 'g2', identity: { kind: 'org', revision: 2, orgName: '丙公司' } },
  ]);
  assert.equal(merged.groupId, 'g1');
  assert.equal(merged.identity.orgName, '丙公司');
  assert.deepEqual(merged.relay, { domain: 'relay.example.com', orgName: '甲公司' });
  const meta = groupOwnershipMeta({ identity: merged.identity, relay: merged.relay, hosts: [{ up: true }, { up: false }] });
  assert.deepEqual(meta, { enrolled: true, orgName: '丙公司', domain: 'relay.example.com', online: 1, total: 2 });
});
