// Labels and number formats shared by the relay administration pages. The
// relay sends raw figures; everything the administrator reads goes through
// here, so "暂无数据" stands for a missing value everywhere alike.
export const NONE = '暂无数据';

export const PERIODS = { thisWeek: '本周', lastWeek: '上周', last4Weeks: '近 4 周' };
export const SCOPES = { remote: '远程访问', local: '局域网', unknown: '未识别网络' };
export const REASONS = {
  timeout: '连接超时', udpBlocked: 'UDP 受阻', symmetricSuspected: '对称型地址转换', negotiation: '协商失败', unknown: '其他原因',
};
export const FEATURES = { computer: '电脑控制', browser: '远程浏览器', file: '文件传输', other: '其他业务' };
export const INVITE_STATES = { pending: '待使用', used: '已使用', expired: '已过期', revoked: '已撤销' };
export const PLANS = {
  free: { label: 'Free', quota: 1e9, quotaText: '1 GB' },
  pro: { label: 'Pro', quota: 3e9, quotaText: '3 GB' },
  ultra: { label: 'Ultra', quota: 10e9, quotaText: '10 GB' },
};
export const PLAN_SOURCES = { org: '组织套餐', invite: '邀请码赠送', gift: '管理员赠送' };
export const AUDIT_LABELS = {
  'admin.init': '初始化管理员口令', invite: '命令行生成邀请码', enroll: '主机开通登记', 'org-confirm': '主机确认归属调整',
  'link-confirm': '确认主机组关联',
  '/api/invites': '生成邀请码', '/api/invites/revoke': '撤销邀请码', '/api/members/remark': '修改成员备注',
  '/api/members/toggle': '启停成员绑定', '/api/members/plan': '调整成员会员权益', '/api/orgs/plan': '调整组织套餐',
  '/api/hosts/key': '更换主机公钥', '/api/hosts/revoke': '永久撤销主机', '/api/voice/orgs': '新建组织',
  '/api/voice/orgs/key': '更新组织语音密钥', '/api/voice/orgs/test': '测试组织语音连通', '/api/voice/orgs/toggle': '启停组织语音',
  '/api/voice/members/toggle': '启停成员语音', '/api/voice/members/org': '发起成员归属调整', '/api/stats/toggle': '切换统计上报开关',
};
export const auditLabel = (action) => AUDIT_LABELS[action] || String(action ?? '');

export const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// ---- numbers ----

// Decimal units; bytes and values of 100 or more without decimals, one from
// 10, two below.
export function bytes(v, { rate = false } = {}) {
  const n = num(v);
  if (n === null || n < 0) return NONE;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let x = n;
  while (x >= 1000 && i < units.length - 1) { x /= 1000; i++; }
  const digitsOf = (v) => (i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2);
  let digits = digitsOf(x);
  // A value just under a step rounds up to it: 999,999 bytes is 1.00 MB,
  // not 1000 KB, and 99,999 bytes is 100 KB, not 100.0 KB.
  const shown = Number(x.toFixed(digits));
  if (shown >= 1000 && i < units.length - 1) { x /= 1000; i++; digits = digitsOf(x); } else digits = digitsOf(shown);
  return `${n === 0 ? '0' : x.toFixed(digits)} ${units[i]}${rate ? '/s' : ''}`;
}

export function savedGB(v) {
  const n = num(v);
  if (n === null) return NONE;
  if (n < 0.01) return `${(n * 1000).toFixed(1)} MB`;
  return `${n.toFixed(n < 10 ? 2 : 1)} GB`;
}

export function ratio(a, b) {
  const x = num(a);
  const y = num(b);
  return x === null || !y ? null : x / y;
}

export function percent(r, digits = 1) {
  const n = num(r);
  return n === null ? NONE : `${(n * 100).toFixed(digits)}%`;
}
export const wholePercent = (r) => percent(r, 0);

// Change against the previous period, or null when there is nothing to
// compare with.
export function change(cur, prev) {
  const c = num(cur);
  const p = num(prev);
  if (c === null || !p) return null;
  const d = ((c - p) / p) * 100;
  if (Math.abs(d) < 0.05) return '0.0%';
  return `${d > 0 ? '+' : '-'}${Math.abs(d).toFixed(1)}%`;
}

export function int(v) {
  const n = num(v);
  return n === null ? NONE : Math.round(n).toLocaleString('zh-CN');
}

export function minutes(seconds) {
  const n = num(seconds);
  return n === null ? NONE : (n / 60).toFixed(1);
}

export function perCall(seconds, calls) {
  const r = ratio(seconds, calls);
  return r === null ? NONE : `${r.toFixed(1)} 秒`;
}

export function uptime(seconds) {
  const n = num(seconds);
  if (n === null || n < 0) return NONE;
  if (n >= 86400) return `${Math.floor(n / 86400)} 天 ${Math.floor((n % 86400) / 3600)} 小时`;
  if (n >= 3600) return `${Math.floor(n / 3600)} 小时 ${Math.floor((n % 3600) / 60)} 分钟`;
  return `${Math.max(1, Math.floor(n / 60))} 分钟`;
}

export function certificate(expires, now = Date.now() / 1000) {
  const n = num(expires);
  if (n === null || !n) return NONE;
  const days = Math.floor(Math.abs(n - now) / 86400);
  return n >= now ? `剩余 ${days} 天` : `已过期 ${days} 天`;
}

// ---- times (Unix seconds) ----

function zoneOk(tz) {
  try { new Intl.DateTimeFormat('en-US', { timeZone: tz }); return true; } catch { return false; }
}

export const browserZone = () => { try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch { return 'UTC'; } };

function parts(sec, tz) {
  const f = new Intl.DateTimeFormat('en-US', { timeZone: tz && zoneOk(tz) ? tz : undefined, year: 'numeric', month: '2-digit',
    day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  const o = {};
  for (const p of f.formatToParts(new Date(sec * 1000))) o[p.type] = p.value;
  return o;
}

const validTime = (v) => num(v) !== null && v > 0;

export function fullTime(sec, tz) {
  if (!validTime(sec)) return NONE;
  const p = parts(sec, tz);
  return `${p.year}/${p.month}/${p.day} ${p.hour}:${p.minute}:${p.second}`;
}
export function shortTime(sec, tz) {
  if (!validTime(sec)) return NONE;
  const p = parts(sec, tz);
  return `${p.month}/${p.day} ${p.hour}:${p.minute}`;
}
export function dateOnly(sec, tz) {
  if (!validTime(sec)) return NONE;
  const p = parts(sec, tz);
  return `${p.year}-${p.month}-${p.day}`;
}
const monthDay = (sec, tz) => { const p = parts(sec, tz); return `${Number(p.month)}月${Number(p.day)}日`; };

// The statistics window, its end moment itself excluded.
export function windowText(t) {
  if (!t || !validTime(t.from) || !validTime(t.to)) return '';
  return `${monthDay(t.from, t.timezone)} – ${monthDay(t.to - 1, t.timezone)}`;
}

// Every calendar day of the window with that day's data.
export function dailySeries(t) {
  const days = (t && typeof t.days === 'object' && t.days) || {};
  const item = (date) => ({ date, short: date.slice(5), data: days[date] || {} });
  if (!t || !validTime(t.from) || !validTime(t.to) || t.to <= t.from) return Object.keys(days).sort().map(item);
  const out = [];
  const seen = new Set();
  for (let s = t.from; s < t.to && out.length < 95; s += 43200) {
    const d = dateOnly(s, t.timezone);
    if (!seen.has(d)) { seen.add(d); out.push(item(d)); }
  }
  const last = dateOnly(t.to - 1, t.timezone);
  if (!seen.has(last)) out.push(item(last));
  return out;
}

// ---- names ----

export const displayName = (g) => (g && (g.remark || g.name || g.account || g.groupId)) || '';

export function platformKey(p) {
  const s = String(p || '').toLowerCase();
  if (s.includes('mac') || s.includes('darwin')) return 'mac';
  if (s.includes('win')) return 'windows';
  if (s.includes('linux')) return 'linux';
  return '';
}
export function platformLabel(p) {
  return { mac: 'Mac', windows: 'Windows', linux: 'Linux' }[platformKey(p)] || String(p || '') || '电脑';
}

export const planKey = (p) => (p === 'pro' || p === 'ultra' ? p : 'free');
export const planOf = (p) => PLANS[planKey(p)];
export const planText = (p) => `${planOf(p).label}（${planOf(p).quotaText}）`;

export function roleLabel(role, orgName) {
  if (role === 'org') return orgName || '组织管理员';
  if (role === 'viewer') return '只读';
  return '管理员';
}

// What the session may see and do; the relay refuses the rest anyway.
export function permissionsOf(s) {
  const role = s?.role || '';
  const org = s?.orgId || null;
  const isAdmin = role === 'admin' && !org;
  const canWrite = role === 'admin' || role === 'org';
  return {
    isViewer: role === 'viewer', isAdmin, canWrite, canViewInstance: !org, canViewHealth: !org,
    canCreateOrg: isAdmin, canToggleStats: isAdmin, canManageHosts: isAdmin, canMoveMemberOrg: isAdmin,
    canManageMemberPlan: isAdmin, canManageOrgPlan: isAdmin, canCreatePersonalInvite: isAdmin,
    canManageOrgVoice: canWrite, canManageInvites: canWrite, canEditRemark: canWrite, canToggleMember: canWrite,
  };
}

// Search: a lower-cased, trimmed query as a substring of the fields.
export function matches(query, fields) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return true;
  return fields.flat(Infinity).filter((f) => f != null && f !== '').join(' ').toLowerCase().includes(q);
}

export const hourText = (h) => `${String(h).padStart(2, '0')}:00`;
export const hourRange = (h) => `${hourText(h)} – ${hourText((h + 1) % 24)}`;
