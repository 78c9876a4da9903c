// The voice settings' rules that need no page: the settings state, the
// invite code's cleaning, applying a public configuration, the host voice
// summary and the hot-word save queue.
import { hotwordsEqual, MAX_CUSTOM_HOTWORDS } from './voice_state.js';

export const DEFAULT_RESOURCE_ID = 'volc.bigasr.auc_turbo';
export const INVITE_ALPHABET = '23456789ABCDEFGHJKMNPQRSTVWXYZ';
export const INVITE_LEN = 8;

export function newCfgUI() {
  return {
    loading: false, loadErr: '', slot: null, tab: 'org', tabManual: false,
    configured: false, mode: 'auto', activeSource: '', maskedKey: '', resourceId: DEFAULT_RESOURCE_ID,
    orgId: '', orgName: '', orgAvailable: false, orgDisabled: false,
    apiKey: '', invite: '', inviteConflict: '', advOpen: false, resourceDraft: '',
    syncingOrg: false, activating: false, testing: false, saving: false, clearing: false, switchingMode: false,
    hotwords: [], hotwordsCommitted: [], hotwordDraft: '',
    hotwordsSaveGen: 0, hotwordsSaveInFlight: false, hotwordsSaveQueued: false,
    hotkeyRecording: false, hotkeyErr: '', feedback: null, testResult: null, syncResult: null,
  };
}
export const isBusy = (c) => c.syncingOrg || c.activating || c.testing || c.saving || c.clearing || c.switchingMode;

export function cleanInvite(text) {
  return [...String(text || '').toUpperCase()].filter((ch) => INVITE_ALPHABET.includes(ch)).slice(0, INVITE_LEN).join('');
}
export function formatInvite(text) {
  const c = cleanInvite(text);
  return c.length > 4 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}

export const cleanHotwords = (list) => (Array.isArray(list) ? list.map((w) => String(w ?? '').trim()).filter(Boolean) : []);

// Copies a public configuration into the state; `orgShown` says whether
// the organisation entry shows, or is asked once the fields are copied
// (an organisation the configuration alone names shows the entry).
export function applyPublicConfig(c, cfg, orgShown) {
  if (!cfg) return c;
  c.configured = !!cfg.configured;
  c.mode = cfg.mode || 'auto';
  c.activeSource = cfg.activeSource || '';
  c.maskedKey = cfg.maskedKey || '';
  c.resourceId = cfg.resourceId || DEFAULT_RESOURCE_ID;
  c.orgId = cfg.orgId || '';
  c.orgName = cfg.orgName || '';
  c.orgAvailable = !!cfg.orgAvailable;
  c.orgDisabled = !!cfg.orgDisabled;
  c.hotwordsCommitted = cleanHotwords(cfg.hotwords);
  if (!c.hotwordsSaveInFlight && !c.hotwordsSaveQueued) c.hotwords = [...c.hotwordsCommitted];
  const shown = typeof orgShown === 'function' ? orgShown() : orgShown;
  if (!shown) c.tab = 'custom';
  else if (!c.tabManual) c.tab = firstTab(c, shown);
  return c;
}
export const firstTab = (v, orgShown) =>
  (!orgShown || v?.mode === 'custom' || (v?.activeSource === 'custom' && !v?.orgAvailable) ? 'custom' : 'org');

export const hostVoiceSummary = (cfg) => ({
  voiceConfigured: !!cfg?.configured,
  voice: { configured: !!cfg?.configured, mode: cfg?.mode || 'auto', activeSource: cfg?.activeSource || '', orgName: cfg?.orgName || '',
    orgAvailable: !!cfg?.orgAvailable, orgDisabled: !!cfg?.orgDisabled },
});

// What adding `words` (parsed) to `list` does: {add, dup, over}.
export function planHotwordAdd(list, words) {
  const have = new Set(list.map((w) => w.toLowerCase()));
  const add = [];
  let dup = 0;
  let over = 0;
  for (const w of words) {
    const k = w.toLowerCase();
    if (have.has(k)) { dup++; continue; }
    if (list.length + add.length >= MAX_CUSTOM_HOTWORDS) { over++; continue; }
    have.add(k);
    add.push(w);
  }
  return { add, dup, over };
}

// The hot-word save queue over the state `c`. `deps`: request(path, body,
// slot), saveSlot(), onReply(slot, cfg), fail(reason: a text or the
// request's error), render().
export function createHotwordSaver(c, deps) {
  async function drain() {
    if (c.hotwordsSaveInFlight) return;
    c.hotwordsSaveInFlight = true;
    try {
      while (c.hotwordsSaveQueued) {
        c.hotwordsSaveQueued = false;
        const gen = c.hotwordsSaveGen;
        const copy = [...c.hotwords];
        if (hotwordsEqual(copy, c.hotwordsCommitted)) continue;
        const slot = deps.saveSlot();
        if (slot == null) {
          if (gen === c.hotwordsSaveGen) c.hotwords = [...c.hotwordsCommitted];
          deps.fail('当前没有在线的电脑');
          break;
        }
        try {
          const r = await deps.request('/api/voice/config', { hotwords: copy }, slot);
          deps.onReply?.(slot, r);
          const got = cleanHotwords(r?.hotwords);
          c.hotwordsCommitted = got.length ? got : copy;
          if (gen === c.hotwordsSaveGen) c.hotwords = [...c.hotwordsCommitted];
        } catch (e) {
          deps.fail(e);
          if (gen === c.hotwordsSaveGen) c.hotwords = [...c.hotwordsCommitted];
        }
        deps.render?.();
      }
    } finally {
      c.hotwordsSaveInFlight = false;
      deps.render?.();
    }
    if (c.hotwordsSaveQueued) drain();
  }
  return {
    schedule() { c.hotwordsSaveGen++; c.hotwordsSaveQueued = true; return drain(); },
    drain,
  };
}
