// The account's rules that need no page: which host's copy of the profile
// shows, the next avatar of a shuffle, and the short account lines.
import { formatPlanExpiry, formatTrafficDecimal, hasSupportedRemoteUsage, normalizeRemotePlan } from './remote_usage.js';

export const DEFAULT_AVATAR = 'builtin:calico-cat';

// `list` the hosts ({slot, up, denied, overview}); `main` and `root` slots.
export function pickProfile(list, { main, root } = {}) {
  const signed = list.filter((e) => !e.denied);
  const withProfile = signed.filter((e) => e.overview?.profile);
  const rank = (e) => [Number(e.overview.profile.updatedAt) || 0, e.up ? 1 : 0, e.slot === main ? 1 : 0, e.slot === root ? 1 : 0];
  let best = null;
  for (const e of withProfile) {
    if (!best) { best = e; continue; }
    const a = rank(e);
    const b = rank(best);
    for (let i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) { if (a[i] > b[i]) best = e; break; }
    }
  }
  const bySlot = (s) => signed.find((e) => e.slot === s);
  const src = best || (bySlot(main)?.overview?.profile ? bySlot(main) : null) || (bySlot(root)?.overview?.profile ? bySlot(root) : null);
  const p = src?.overview?.profile || {};
  const upAny = signed.find((e) => e.up);
  const slot = (best?.up ? best.slot : null) ?? upAny?.slot ?? best?.slot ?? main ?? root ?? 1;
  const name = String(p.name || '');
  const fallbackName = String(p.fallbackName || '');
  const avatar = p.avatar || DEFAULT_AVATAR;
  const recent = Array.isArray(p.recent) && p.recent.length ? p.recent : [avatar];
  return { slot, name, fallbackName, displayName: name || fallbackName || '未命名', avatar, recent,
    updatedAt: Number(p.updatedAt) || 0 };
}

// The next avatar of a shuffle from `batch` ({id}), or null when the batch
// has nothing fresh; `seen` is a Set the caller keeps.
export function nextAvatar(batch, current, seen) {
  const ids = batch.map((b) => b.id).filter(Boolean);
  return ids.find((id) => id !== current && !seen.has(id)) ?? null;
}
export function anyOtherAvatar(batch, current) {
  return batch.map((b) => b.id).find((id) => id && id !== current) ?? null;
}

// Enrolled with the remote service: a personal or organisation identity, or
// a relay any host reports. A group that never enrolled has a "local"
// identity, which is no plan.
export function groupEnrolled(group, hostList = []) {
  const kind = String(group?.identity?.kind ?? '').trim().toLowerCase();
  return kind === 'personal' || kind === 'org' || !!group?.relay || hostList.some((e) => !!e.overview?.relay);
}

// The account's state for the pages (see the settings account page).
export function resolveAccountState({ group, hostList, usage, canPair, rootHasOverview, deviceName = '', now = Date.now() }) {
  const enrolled = groupEnrolled(group, hostList);
  const canEnrollHere = !!canPair && !!rootHasOverview && !enrolled;
  const supportedUsage = enrolled && hasSupportedRemoteUsage(usage);
  const plan = supportedUsage ? normalizeRemotePlan(usage.plan) : '';
  const isPaid = plan === 'pro' || plan === 'ultra';
  const expiryText = isPaid ? formatPlanExpiry(usage.planExpiresAt, now) : '';
  const limitBytes = supportedUsage && usage.trafficLimitBytes > 0 ? usage.trafficLimitBytes : 0;
  const signed = hostList.filter((e) => !e.denied);
  const up = signed.filter((e) => e.up).length;
  const allOffline = signed.length > 0 && up === 0;
  const onlineText = signed.length > 1 ? `${up}/${signed.length} 台电脑在线` : up ? `${up} 台电脑在线` : '';
  const orgName = enrolled ? String(group?.identity?.org?.name || group?.org?.name || group?.identity?.orgName || '') : '';
  const badge = { badge: plan };
  const free = { em: '免费版' };
  let mobileHomeSubItems;
  let heroSubItems;
  if (!enrolled) {
    mobileHomeSubItems = [deviceName || '仅局域网连接'];
    heroSubItems = ['仅局域网连接'];
  } else if (orgName) {
    mobileHomeSubItems = isPaid ? [orgName, badge] : [orgName];
    heroSubItems = isPaid ? [orgName, badge, expiryText].filter(Boolean) : plan === 'free' ? [orgName, free] : [orgName];
  } else if (isPaid) {
    mobileHomeSubItems = [badge, expiryText || deviceName].filter(Boolean);
    heroSubItems = [badge, expiryText].filter(Boolean);
  } else if (plan === 'free') {
    mobileHomeSubItems = [free, deviceName].filter(Boolean);
    heroSubItems = [free, limitBytes ? `每 30 天 ${formatTrafficDecimal(limitBytes)}` : ''].filter(Boolean);
  } else {
    const state = allOffline ? '已离线' : onlineText || '已开通远程服务';
    mobileHomeSubItems = [deviceName || state];
    heroSubItems = [state];
  }
  return { enrolled, canEnrollHere, usage: enrolled ? usage : null, supportedUsage, plan, isPaid, expiryText, limitBytes,
    allOffline, onlineText, orgName, mobileHomeSubItems, heroSubItems };
}
