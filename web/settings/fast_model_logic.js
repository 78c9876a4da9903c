// The fast model's pure rules: the short label, the summary of the settings
// row and the overview, the picker's groups and recommendations, the next
// setting of a save, and which answers of loads and saves still count.
import { agentDisplayName, agentProvider, inferModelProvider, normalizeProvider } from '../hosts/providers.js';

export const DEFAULT_FAST_EFFORT = 'low';
export const FAST_MODEL_HELP_TEXT = '用于自动执行远程浏览器与电脑控制中的连续操作，减少主会话上下文消耗。默认采用低推理强度（low）以缩短响应等待。';

const FAMILY_WORDS = ['Hydrogen', 'Carbon', 'Neon', 'Haiku', 'Sonnet', 'Opus'];

// The label without a trailing note in brackets; else a family word of the
// value; else the value; else the agent's name.
export function shortFastModelLabel(model, label, agentName = '') {
  const l = String(label ?? '').trim().replace(/\s*[(（[【][^()（）[\]【】]*[)）\]】]\s*$/u, '').trim();
  if (l) return l;
  const v = String(model ?? '').trim();
  const lower = v.toLowerCase();
  const word = FAMILY_WORDS.find((w) => lower.includes(w.toLowerCase()));
  if (word) return word;
  return v || String(agentName ?? '').trim();
}

const agentOf = (cfg, kind) => (cfg?.agents || []).find((a) => a.kind === kind) || null;
const modelOf = (agent, value) => (agent?.models || []).find((m) => m.value === value) || null;

// The brand of a model option: its provider, else what its value and label say.
export function brandOf(m, fallback = '') {
  return normalizeProvider(m?.provider) || inferModelProvider(m?.value, m?.label, fallback);
}

// The row's and the overview's short form of a published setting.
export function buildFastModelSummary(cfg) {
  if (!cfg?.enabled || !cfg.agent || !cfg.model) return { enabled: false, agent: '', model: '', label: '不启用', provider: '', effort: '', fast: false };
  const a = agentOf(cfg, cfg.agent);
  const m = modelOf(a, cfg.model);
  return {
    enabled: true,
    agent: cfg.agent,
    model: cfg.model,
    label: shortFastModelLabel(cfg.model, m?.label, a?.name || agentDisplayName(cfg.agent)),
    provider: brandOf(m || { value: cfg.model }, agentProvider(cfg.agent)),
    effort: cfg.effort || DEFAULT_FAST_EFFORT,
    fast: !!cfg.effectiveFast,
  };
}

export const sameSummary = (a, b) => ['enabled', 'agent', 'model', 'label', 'provider', 'effort', 'fast'].every((k) => (a?.[k] ?? '') === (b?.[k] ?? ''));

// "ready" and "unavailable" and the like for the row; the setting's reason wins.
export function resolveFastModelStatus(cfg) {
  if (!cfg) return { ready: false, text: '' };
  if (!cfg.enabled) return { ready: false, text: '不启用' };
  return { ready: !!cfg.ready, text: cfg.ready ? '' : cfg.reason || '快速模型当前不可用' };
}

// One group per available agent: its models from the host's live list
// (`live`: kind to models), else the setting's; every option with a value,
// a label and a provider.
export function buildFastModelPickerGroups(cfg, live = {}) {
  const out = [];
  for (const a of cfg?.agents || []) {
    if (!a.available) continue;
    const list = Array.isArray(live?.[a.kind]) && live[a.kind].length ? live[a.kind] : a.models || [];
    const own = new Map((a.models || []).map((m) => [m.value, m]));
    const models = [];
    for (const raw of list) {
      const value = String(raw?.value ?? '').trim();
      if (!value) continue;
      const base = own.get(value) || {};
      const label = String(raw.label || base.label || '').trim() || shortFastModelLabel(value, '', a.name);
      models.push({ ...base, ...raw, value, label, fast: !!(raw.fast ?? base.fast),
        provider: normalizeProvider(raw.provider || base.provider) || inferModelProvider(value, label, agentProvider(a.kind)) });
    }
    out.push({ kind: a.kind, name: a.name || agentDisplayName(a.kind), models, efforts: a.efforts || [] });
  }
  return out;
}

// The brand rules of the recommendations, in order: the brand and the words
// of its models, the earlier the better.
export const BRAND_RULES = [
  ['openai', [['terra'], ['astra'], ['mini']]],
  ['gemini', [['neon'], ['flash'], ['hydrogen']]],
  ['anthropic', [['sonnet'], ['haiku']]],
  ['deepseek', [['deepseek', 'flash'], ['deepseek']]],
];
const EXTRA_BRANDS = ['hunyuan', 'zhipu', 'minimax', 'moonshot'];
const keyOf = (m) => `${m.value} ${m.label || ''}`.toLowerCase();
const visibleOf = (models) => { const v = models.filter((m) => !m.hidden); return v.length ? v : models; };
const wordRank = (m, words) => words.findIndex((ws) => ws.every((w) => keyOf(m).includes(w)));

// At most five: the best of each rule brand from the group where that brand
// has the largest share, then the first of other brands from unused groups.
export function buildFastModelRecommended(groups) {
  const out = [];
  const usedGroups = new Set();
  const usedBrands = new Set();
  for (const [brand, words] of BRAND_RULES) {
    let best = null;
    groups.forEach((g, gi) => {
      const all = g.models || [];
      const mine = visibleOf(all).filter((m) => brandOf(m) === brand);
      if (!mine.length) return;
      let pick = null;
      let rank = Infinity;
      for (const m of mine) {
        const r = wordRank(m, words);
        if (r >= 0 && r < rank) { rank = r; pick = m; }
      }
      if (!pick) pick = mine[0];
      const share = mine.length / Math.max(1, visibleOf(all).length);
      const c = { group: g, gi, model: pick, share, rank, count: mine.length };
      if (!best || c.share > best.share || (c.share === best.share && (c.rank < best.rank
        || (c.rank === best.rank && (c.count > best.count || (c.count === best.count && c.gi < best.gi)))))) best = c;
    });
    if (best && out.length < 5) {
      out.push({ kind: best.group.kind, name: best.group.name, model: best.model, brand });
      usedGroups.add(best.group.kind);
      usedBrands.add(brand);
    }
  }
  for (const g of groups) {
    if (out.length >= 5) break;
    if (usedGroups.has(g.kind)) continue;
    const m = visibleOf(g.models || []).find((x) => EXTRA_BRANDS.includes(brandOf(x)) && !usedBrands.has(brandOf(x)));
    if (!m) continue;
    out.push({ kind: g.kind, name: g.name, model: m, brand: brandOf(m) });
    usedGroups.add(g.kind);
    usedBrands.add(brandOf(m));
  }
  return out;
}

// How well a model ranks for the full level's first tab.
export function fastModelRank(m) {
  const brand = brandOf(m);
  const i = BRAND_RULES.findIndex(([b]) => b === brand);
  if (i < 0) return m.fast ? 10 : 0;
  const words = BRAND_RULES[i][1];
  const r = wordRank(m, words);
  return (BRAND_RULES.length - i) * 100 + (r >= 0 ? (words.length - r) * 10 : 0) + (m.fast ? 5 : 0);
}

// The tab the full level opens on: the current agent's, else the group
// whose best model ranks highest (groups with fast models first).
export function firstFastTab(groups, currentAgent) {
  if (groups.some((g) => g.kind === currentAgent)) return currentAgent;
  let best = null;
  for (const g of groups) {
    const fast = (g.models || []).some((m) => m.fast);
    const score = Math.max(0, ...(g.models || []).map(fastModelRank));
    if (!best || (fast && !best.fast) || (fast === best.fast && score > best.score)) best = { kind: g.kind, fast, score };
  }
  return best?.kind || null;
}

// The setting after `patch` ({enabled, agent, model, effort, fast}), as the
// page shows it before the service answers.
export function nextFastModelSetting(cfg, patch) {
  const next = { ...(cfg || {}), ...patch };
  if (!next.enabled) {
    next.agent = '';
    next.model = '';
    next.fast = false;
  }
  next.effort = next.effort || DEFAULT_FAST_EFFORT;
  const a = agentOf(next, next.agent);
  const m = modelOf(a, next.model);
  next.effectiveAgent = next.enabled ? next.agent : '';
  next.effectiveModel = next.enabled ? next.model : '';
  next.effectiveEffort = next.enabled ? next.effort : '';
  next.effectiveFast = !!(next.enabled && next.fast && m?.fast);
  next.ready = !!(next.enabled && a?.available);
  return next;
}

// Whether picking `agent`/`model` with `fast` changes anything.
export function pickChanges(cfg, agent, model, fast) {
  if (!cfg?.enabled || cfg.agent !== agent || cfg.model !== model) return true;
  return !!cfg.fast !== !!fast;
}

// Loads and saves by number: a load's answer counts only when no save began
// after the load did, a save's only when no later save began.
export class FastModelSequence {
  constructor() { this.saves = 0; this.loads = 0; }
  startLoad() { this.loads += 1; return { load: this.loads, saves: this.saves }; }
  loadCounts(t) { return t.load === this.loads && t.saves === this.saves; }
  startSave() { this.saves += 1; return this.saves; }
  saveCounts(n) { return n === this.saves; }
}

// The picker's content, so it is redrawn only when something it shows changed.
export function fastModelSignature(cfg, groups, loading, error) {
  return JSON.stringify([!!loading, error || '', cfg?.enabled, cfg?.agent, cfg?.model, cfg?.fast, cfg?.effectiveFast,
    groups.map((g) => [g.kind, g.models.map((m) => [m.value, m.label, !!m.fast, !!m.hidden])])]);
}
