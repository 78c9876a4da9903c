// Browser profiles ("独立环境"): the service's list as the view keeps it
// (the default profile always first), the pill's label and when it shows,
// and list loads sequenced so that an older answer or one for another host
// never replaces a newer one.
import { DEFAULT_PROFILE } from './browser_state.js';

export const PROFILE_NAME_MAX = 24;
export const DEFAULT_MAX_RUNNING = 8;

export function normalizeProfilesPayload(raw) {
  const list = (Array.isArray(raw?.profiles) ? raw.profiles : Array.isArray(raw) ? raw : [])
    .filter((p) => p && typeof p === 'object' && String(p.id ?? '').trim())
    .map((p) => {
      const id = String(p.id).trim();
      const isDefault = id === DEFAULT_PROFILE || p.isDefault === true;
      return { id, name: String(p.name || '').trim() || (isDefault ? '默认' : id), isDefault, running: !!p.running,
        tabCount: Math.max(0, Number(p.tabCount) || 0), activeTitle: String(p.activeTitle || ''), activeUrl: String(p.activeUrl || ''),
        agentControlled: !!p.agentControlled, createdAt: Number(p.createdAt) || 0, lastUsedAt: Number(p.lastUsedAt) || 0 };
    });
  const seen = new Set();
  const unique = list.filter((p) => !seen.has(p.id) && seen.add(p.id));
  const def = unique.find((p) => p.id === DEFAULT_PROFILE) || { id: DEFAULT_PROFILE, name: '默认', isDefault: true, running: false,
    tabCount: 0, activeTitle: '', activeUrl: '', agentControlled: false, createdAt: 0, lastUsedAt: 0 };
  const profiles = [def, ...unique.filter((p) => p.id !== DEFAULT_PROFILE)];
  const max = Number(raw?.maxRunning);
  return { profiles, maxRunning: Number.isFinite(max) && max >= 1 ? Math.floor(max) : DEFAULT_MAX_RUNNING,
    runningCount: Number.isFinite(Number(raw?.runningCount)) ? Number(raw.runningCount) : profiles.filter((p) => p.running).length };
}

export function computeProfileTriggerMeta(state) {
  const profiles = state?.profiles?.length ? state.profiles : normalizeProfilesPayload({}).profiles;
  const current = profiles.find((p) => p.id === state?.activeProfile) || profiles[0];
  const runningCount = Number(state?.runningCount ?? profiles.filter((p) => p.running).length) || 0;
  const many = runningCount >= 2 ? `（${runningCount} 个运行中）` : '';
  return { current, runningCount, label: `切换环境（当前：${current.name}）${many}`, tip: `切换环境：${current.name}${many}` };
}

export const shouldShowProfileTrigger = (state) =>
  (state?.profiles?.length || 0) > 1 || (!!state?.activeProfile && state.activeProfile !== DEFAULT_PROFILE);

export function profileRowState(p) {
  if (!p.running) return '未启动';
  if (p.tabCount && p.agentControlled) return `${p.tabCount} 个标签，Agent 操作中`;
  if (p.agentControlled) return 'Agent 操作中';
  return p.tabCount ? `${p.tabCount} 个标签` : '运行中';
}

export const clampProfileName = (text) => [...String(text ?? '')].slice(0, PROFILE_NAME_MAX).join('');

// Loads answered in order per host: `load(slot)` resolves to the normalised
// list, or null when a newer load (or one for another host) was asked since.
export function createProfileLoader(fetchList) {
  let seq = 0;
  let lastSlot = null;
  return async function load(slot) {
    const mine = ++seq;
    lastSlot = slot;
    const raw = await fetchList(slot);
    if (mine !== seq || lastSlot !== slot) return null;
    return normalizeProfilesPayload(raw);
  };
}

// The profile to keep active once a list arrives: the default when the
// active one is gone.
export const keepActiveProfile = (active, list) => (list.profiles.some((p) => p.id === active) ? active : DEFAULT_PROFILE);


// What a row offers: closing a running profile (its logins stay), renaming
// and deleting any but the default one.
export const profileRowOps = (p) => ({ close: !!p?.running, rename: !p?.isDefault, remove: !p?.isDefault });

// The profile to show once `deleted` is gone: the default when it was the
// active one (switched to without connecting).
export const profileAfterDelete = (active, deleted) => (active === deleted ? DEFAULT_PROFILE : active);

// The active profile's row as the live status has it; the list's own name
// stays unless the status names the profile.
export function syncActiveProfileFromStatus(profiles, active, st) {
  if (!Array.isArray(profiles) || !st) return profiles;
  const tab = (st.tabs || []).find((t) => t.id === st.activeTargetId);
  return profiles.map((p) => (p.id !== active ? p : {
    ...p, running: !!(st.connected || st.managedRunning), tabCount: (st.tabs || []).length, agentControlled: !!st.agentControlled,
    activeTitle: String(st.activeTitle || tab?.title || ''), activeUrl: String(st.activeUrl || tab?.url || ''),
    name: String(st.profileName || '').trim() && st.profileId === active ? String(st.profileName).trim() : p.name,
  }));
}
