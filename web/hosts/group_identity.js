// Who owns the host group: the identity and relay summary the hosts report
// through /api/group, merged, and the organisation's voice entry derived
// from them.
import { emit } from '../core/bus.js';

const KNOWN = { personal: 3, org: 3, local: 3 };
const str = (v) => (v == null ? '' : String(v).trim());

export function normalizeIdentity(id) {
  if (!id || typeof id !== 'object') return null;
  const org = id.org && typeof id.org === 'object' ? { ...id.org, id: str(id.org.id), name: str(id.org.name) } : null;
  return { ...id, kind: str(id.kind).toLowerCase() || 'unknown', orgId: str(id.orgId || org?.id), orgName: str(id.orgName || org?.name),
    orgVoice: !!(id.orgVoice ?? id.voice ?? org?.voice), revision: Number(id.revision) || 0, org };
}
export function normalizeRelaySummary(r) {
  if (!r || typeof r !== 'object') return null;
  const out = {};
  for (const [k, v] of Object.entries(r)) out[k] = typeof v === 'string' ? v.trim() : v;
  return out;
}
const rankOf = (id) => [KNOWN[id.kind] || 1, id.revision];
function better(a, b) {
  const x = rankOf(a);
  const y = rankOf(b);
  return x[0] !== y[0] ? x[0] > y[0] : x[1] > y[1];
}
// Several hosts' answers: the first group id, the strongest identity, the
// relay summary filled field by field.
export function mergeGroupResponses(answers) {
  let groupId = '';
  let identity = null;
  let relay = null;
  for (const a of answers || []) {
    if (!a) continue;
    groupId ||= str(a.groupId);
    const id = normalizeIdentity(a.identity);
    if (id && (!identity || better(id, identity))) identity = id;
    const r = normalizeRelaySummary(a.relay);
    if (r) { relay ||= {}; for (const [k, v] of Object.entries(r)) if (relay[k] == null || relay[k] === '') relay[k] = v; }
  }
  return { groupId, identity, relay };
}

let summary = null;
const bySlot = new Map();
export const getGroupSummary = () => summary;
export function setGroupSummary(g) { summary = g ? { ...g, identity: normalizeIdentity(g.identity) } : null; emit('render:settings'); }
// One host's GET /api/group answer.
export function applyGroupResponse(slot, answer) {
  if (!answer) return summary;
  bySlot.set(slot, answer);
  const merged = mergeGroupResponses([...bySlot.values()]);
  summary = { ...(summary || {}), ...merged, devices: answer.devices ?? summary?.devices };
  emit('render:settings');
  return summary;
}
export const currentGroupIdentity = (slot) => normalizeIdentity(bySlot.get(slot)?.identity) || summary?.identity || null;

// `ctx`: {identity, raw (the host's overview record), voice (a public voice
// configuration or the host's voice summary)}.
const hadOrgConfig = ({ voice, raw }) => !!(str(voice?.orgId) || str(voice?.orgName) || voice?.orgAvailable || voice?.orgDisabled
  || str(raw?.voice?.orgName) || raw?.voice?.orgAvailable || raw?.voice?.orgDisabled || raw?.voice?.activeSource === 'org');
const enrolledRelay = ({ raw, relay }) => !!(raw?.relay || relay?.enrolled || str(relay?.host) || str(relay?.domain));
export function shouldShowOrgVoice(ctx = {}) {
  const id = ctx.identity ? normalizeIdentity(ctx.identity) : null;
  if (!id) return hadOrgConfig(ctx) || enrolledRelay(ctx);
  switch (id.kind) {
    case 'personal': return false;
    case 'local': return hadOrgConfig(ctx);
    case 'org': return !!(id.orgId || id.orgName || id.orgVoice);
    default: return !!(id.orgId || id.orgName || id.orgVoice) || hadOrgConfig(ctx) || enrolledRelay(ctx);
  }
}
export function effectiveOrgName(ctx = {}) {
  if (!shouldShowOrgVoice(ctx)) return '';
  const id = ctx.identity ? normalizeIdentity(ctx.identity) : null;
  return id?.orgName || str(ctx.voice?.orgName) || str(ctx.raw?.voice?.orgName) || str(ctx.relay?.orgName) || '';
}

const hostPart = (addr) => str(addr).replace(/^[a-z]+:\/\//i, '').split(/[/?#]/)[0].replace(/:\d+$/, '').split('.').filter(Boolean);
// The relay's main domain from a host's relay name (its random address, a
// dot, the domain): the host part, without that prefix.
export function extractRemoteDomain(addr) {
  const parts = hostPart(addr);
  return parts.length > 2 ? parts.slice(1).join('.') : parts.join('.');
}
export function groupOwnershipMeta({ identity, relay, hosts = [] } = {}) {
  const id = normalizeIdentity(identity);
  const enrolled = id?.kind === 'personal' || id?.kind === 'org' || hosts.some((e) => e.overview?.relay);
  // The summary's `domain` is the relay's domain already: no prefix to drop.
  const domain = str(relay?.domain) ? hostPart(relay.domain).join('.') : extractRemoteDomain(relay?.host || '');
  return { enrolled, orgName: id?.orgName || str(relay?.orgName), domain, online: hosts.filter((e) => e.up).length, total: hosts.length };
}
