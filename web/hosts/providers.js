// Which model provider or agent a name stands for, the provider's mark, and
// how a host's usage quotas read and merge across hosts. A base layer: it
// imports nothing of the page, so every screen draws one provider one way.

const PROVIDER_ALIASES = {
  claude: 'anthropic', 'claude-code': 'anthropic', agy: 'gemini', antigravity: 'gemini', codex: 'openai',
  workbuddy: 'codebuddy', tencent: 'hunyuan', glm: 'zhipu', chatglm: 'zhipu', kimi: 'moonshot',
};
const AGENT_ALIASES = { 'claude-code': 'claude', antigravity: 'agy', workbuddy: 'codebuddy' };

const STAR = 'M12 2c.5 5.3 4.7 9.5 10 10-5.3.5-9.5 4.7-10 10-.5-5.3-4.7-9.5-10-10 5.3-.5 9.5-4.7 10-10Z';

// Drawings in a 24 × 24 box: [{d, fill, rule}] or a special kind.
const PROVIDERS = {
  anthropic: { name: 'Claude', paths: [{ d: 'M12 2.5l1.6 6.3 5.7-3.4-3.4 5.7 6.3 1.6-6.3 1.6 3.4 5.7-5.7-3.4L12 23l-1.6-6.4-5.7 3.4 3.4-5.7L1.8 12.7l6.3-1.6-3.4-5.7 5.7 3.4Z', fill: '#D97757', rule: 'nonzero' }] },
  gemini: { name: 'Gemini', star: true },
  openai: { name: 'Codex', cls: 'provider-openai', paths: [{ d: 'M12 2.8a4.6 4.6 0 0 1 4.5 3.6 4.6 4.6 0 0 1 3.4 6.1 4.6 4.6 0 0 1-2.6 6.9 4.6 4.6 0 0 1-6.2 2A4.6 4.6 0 0 1 4.8 18 4.6 4.6 0 0 1 3.5 11.4 4.6 4.6 0 0 1 7 4.9a4.6 4.6 0 0 1 5-2.1Zm0 5.4-3.6 2.1v4.2l3.6 2.1 3.6-2.1v-4.2Z', fill: 'currentColor', rule: 'evenodd' }] },
  codebuddy: { name: 'WorkBuddy', logo: 'logos/workbuddy.png', paths: [{ d: 'M7 5h10a4 4 0 0 1 4 4v5a4 4 0 0 1-4 4h-4l-4 3v-3H7a4 4 0 0 1-4-4V9a4 4 0 0 1 4-4Zm2 5.5v2h2v-2Zm4 0v2h2v-2Z', fill: 'currentColor', rule: 'evenodd' }] },
  deepseek: { name: 'DeepSeek', cls: 'provider-deepseek', paths: [{ d: 'M2.5 12.5c2.5-5.5 9.5-7.8 17.8-4-2.8.9-3.8 2.8-3.8 4.8 0 3.3-3 6.2-7 6.2s-7-3-7-7Zm12.3-1.8a.9.9 0 1 0 0 1.8.9.9 0 0 0 0-1.8Z', fill: 'currentColor', rule: 'evenodd' }] },
  hunyuan: { name: '腾讯混元', cls: 'provider-hunyuan', paths: [{ d: 'M12 2.5a9.5 9.5 0 1 0 0 19 9.5 9.5 0 0 0 0-19Zm0 1.8a3.8 3.8 0 0 1 0 7.7 3.8 3.8 0 0 0 0 7.7 7.7 7.7 0 0 1 0-15.4Zm0 2.6a1.2 1.2 0 1 0 0 2.4 1.2 1.2 0 0 0 0-2.4Zm0 7.7a1.2 1.2 0 1 0 0 2.4 1.2 1.2 0 0 0 0-2.4Z', fill: 'currentColor', rule: 'evenodd' }] },
  minimax: { name: 'MiniMax', cls: 'provider-minimax', paths: [{ d: 'M3 19V6.5L8 15l4-8.5L16 15l5-8.5V19h-2v-6l-3 5.2-4-8-4 8-3-5.2v6Z', fill: 'currentColor', rule: 'evenodd' }] },
  zhipu: { name: '智谱 GLM', cls: 'provider-zhipu', paths: [{ d: 'M5 5h14v2.4L8.6 16.6H19V19H5v-2.4L15.4 7.4H5Z', fill: 'currentColor', rule: 'nonzero' }] },
  moonshot: { name: 'Kimi', cls: 'provider-moonshot', paths: [{ d: 'M20.5 14.6A8.8 8.8 0 1 1 9.4 3.5a7 7 0 0 0 11.1 11.1Zm-2.7 2.5a8.8 8.8 0 0 1-8.9-8.9 6.6 6.6 0 1 0 8.9 8.9Z', fill: 'currentColor', rule: 'evenodd' }] },
  auto: { name: 'Auto', cls: 'provider-auto', paths: [{ d: 'M12 2.5 21.5 12 12 21.5 2.5 12Zm0 3.2L5.7 12l6.3 6.3 6.3-6.3Z', fill: 'currentColor', rule: 'evenodd' }] },
  'third-party': { name: '第三方', star: true },
  other: { name: '其他' },
};

const AGENTS = {
  claude: { name: 'Claude Code', provider: 'anthropic' },
  agy: { name: 'Antigravity', provider: 'gemini', logo: 'logos/antigravity.svg' },
  codex: { name: 'Codex', provider: 'openai' },
  codebuddy: { name: 'WorkBuddy', provider: 'codebuddy', logo: 'logos/workbuddy.png' },
};

const canon = (v) => String(v ?? '').trim().toLowerCase();
export function normalizeProvider(v) { const p = canon(v); return PROVIDER_ALIASES[p] || p; }
export function normalizeAgent(v) { const a = canon(v); return AGENT_ALIASES[a] || a; }
export const providerMeta = (v) => PROVIDERS[normalizeProvider(v)] || null;
export const agentMeta = (v) => AGENTS[normalizeAgent(v)] || null;
export const agentProvider = (agent, fallback = '') => agentMeta(agent)?.provider || fallback;
export function providerAgent(provider, fallback = '') {
  const p = normalizeProvider(provider);
  return Object.keys(AGENTS).find((k) => AGENTS[k].provider === p) || fallback;
}
export const agentDisplayName = (agent, fallback) => agentMeta(agent)?.name || fallback || 'Claude Code';

export function providerName(provider, fallback) {
  const p = normalizeProvider(provider);
  if (fallback) return p === 'openai' && fallback === 'OpenAI' ? PROVIDERS.openai.name : fallback;
  return PROVIDERS[p]?.name || String(provider ?? '').trim() || '订阅';
}

const MODEL_RULES = [
  ['gemini', [/(?:^|[\s/_-])(?:google\s+gemini|gemini|orchestrator|hydrogen|carbon|neon)\b/i]],
  ['anthropic', [/(?:^|[\s/_-])(?:anthropic|claude|opus|sonnet|haiku|fable)\b/i]],
  ['openai', [/(?:^|[\s/_-])(?:openai|gpt|codex|o[134])(?:[-\s\d._]|$)/i,
    /^(?:\d+(?:\.\d+)?[-\s]+)?(?:astra|sol|terra|luna|reserve)(?:\b|$)/i,
    /^(?:\d+\.\d+|[4-9]|4o)(?:[-\s]+(?:mini|nano|pro|codex|spark|turbo))*(?:\s*\([a-z]+\))?$/i]],
  ['deepseek', [/deepseek/i]],
  ['hunyuan', [/(?:hunyuan|tencent|混元|腾讯混元)/i, /^hy\d/i]],
  ['minimax', [/minimax/i]],
  ['zhipu', [/(?:^|[\s/_-])(?:zhipu(?:ai)?|chatglm|glm)(?:[-\s\d._]|$)/i]],
  ['moonshot', [/(?:^|[\s/_-])(?:moonshot|kimi)(?:[-\s\d._]|$)/i]],
  ['codebuddy', [/(?:^|[\s/_-])(?:codebuddy|qwen|doubao)(?:[-\s\d._]|$)/i]],
];

export function inferModelProvider(value, label, fallback = '') {
  const v = String(value ?? '').trim();
  const l = String(label ?? '').trim();
  if ((v || l).toLowerCase() === 'auto') return 'auto';
  for (const text of [v, l]) {
    if (!text) continue;
    for (const [p, res] of MODEL_RULES) if (res.some((re) => re.test(text))) return p;
  }
  return normalizeProvider(fallback);
}

// ---- marks ----

const NS = 'http://www.w3.org/2000/svg';
let gradientRun = 0;

function svgEl(tag, attrs) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// The star drawn four times: a blue base and three colour ramps fading out.
function geminiStar(svg) {
  const n = gradientRun++;
  const defs = svgEl('defs', {});
  const ramps = [['#08B962', '0', '0', '1', '1'], ['#F94543', '1', '0', '0', '1'], ['#FABC12', '0', '1', '1', '0']];
  svg.append(defs, svgEl('path', { d: STAR, fill: '#3186FF' }));
  ramps.forEach(([color, x1, y1, x2, y2], i) => {
    const id = `gp${n}${i}`;
    const g = svgEl('linearGradient', { id, x1, y1, x2, y2 });
    g.append(svgEl('stop', { offset: '0', 'stop-color': color }),
      svgEl('stop', { offset: i === 2 ? '.46' : '.5', 'stop-color': color, 'stop-opacity': '0' }));
    defs.append(g);
    svg.append(svgEl('path', { d: STAR, fill: `url(#${id})` }));
  });
}

// Pictures that failed once: asked again only after the page reloads, since
// the views redraw every few seconds and each redraw makes new elements.
const failedPictures = new Set();

// A logo picture, or `fallback()` where it cannot load; `attrs` go on the image.
export function logoImage(src, fallback, attrs = {}) {
  const url = String(src || '');
  if (!url || failedPictures.has(url)) return fallback();
  const img = document.createElement('img');
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'dataset') Object.assign(img.dataset, v);
    else img.setAttribute(k === 'className' ? 'class' : k, String(v));
  }
  img.decoding = 'async';
  img.addEventListener('error', () => {
    failedPictures.add(url);
    if (img.isConnected) img.replaceWith(fallback());
  }, { once: true });
  img.src = url;
  return img;
}

// A provider's mark: the logo image where it has one, else an inline drawing.
export function providerIcon(provider, label) {
  const id = normalizeProvider(provider) || 'other';
  const meta = PROVIDERS[id] || PROVIDERS.other;
  const name = label || meta.name || id;
  const drawn = () => drawMark(id, meta, name);
  if (!meta.logo) return drawn();
  return logoImage(meta.logo, drawn, { alt: name, className: `provider-icon provider-${id}`, dataset: { provider: id } });
}

function drawMark(id, meta, name) {
  const svg = svgEl('svg', { viewBox: '0 0 24 24', width: 24, height: 24, fill: 'none', stroke: 'currentColor',
    'stroke-width': 1.5, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', role: 'img', 'aria-label': name });
  svg.setAttribute('class', ['provider-icon', meta.cls].filter(Boolean).join(' '));
  svg.dataset.provider = id;
  if (meta.star) geminiStar(svg);
  else if (meta.paths) {
    for (const p of meta.paths) svg.append(svgEl('path', { d: p.d, fill: p.fill, stroke: 'none', 'fill-rule': p.rule || 'nonzero' }));
  } else {
    // Lucide's "layers" outline.
    for (const d of ['m12.8 2.2a2 2 0 0 0-1.6 0L2.6 6.1a1 1 0 0 0 0 1.8l8.6 3.9a2 2 0 0 0 1.6 0l8.6-3.9a1 1 0 0 0 0-1.8Z',
      'm2 12 8.6 3.9a2 2 0 0 0 1.6 0L22 12', 'm2 17 8.6 3.9a2 2 0 0 0 1.6 0L22 17'])
      svg.append(svgEl('path', { d, 'vector-effect': 'non-scaling-stroke' }));
  }
  return svg;
}

// ---- quota groups ----

const clean = (v) => canon(v) || undefined;

function normGroup(g) {
  if (!g || !Array.isArray(g.limits) || !g.limits.length) return null;
  const out = { ...g, provider: normalizeProvider(g.provider), name: providerName(g.provider, g.name), limits: g.limits };
  const plan = clean(g.plan);
  const account = clean(g.account);
  if (plan) out.plan = plan; else delete out.plan;
  if (account) out.account = account; else delete out.account;
  return out;
}

// Older hosts report {five, seven} of Claude.
function legacy(limits) {
  if (!limits || typeof limits !== 'object' || Array.isArray(limits)) return null;
  const out = [];
  if (limits.five) out.push({ label: '5h', used: limits.five.used, resets: limits.five.resets });
  if (limits.seven) out.push({ label: '7d', used: limits.seven.used, resets: limits.seven.resets });
  return out.length ? { provider: 'anthropic', name: 'Claude', limits: out } : null;
}

export function quotasFrom(ov) {
  if (Array.isArray(ov?.quotas) && ov.quotas.length) return ov.quotas.map(normGroup).filter(Boolean);
  const l = legacy(ov?.limits);
  return l ? [l] : [];
}

export function sessionQuota(row, ov) {
  const u = row?.usage || {};
  const own = normGroup(u.quota);
  if (own) return own;
  const l = legacy(u.limits);
  if (l) return l;
  const groups = quotasFrom(ov);
  const agent = normalizeAgent(row?.agent);
  const wanted = normalizeProvider(u.quotaProvider) || (agent === 'codebuddy' ? 'codebuddy' : '')
    || normalizeProvider(u.provider) || agentProvider(agent, '');
  if (wanted) return groups.find((g) => g.provider === wanted) || null;
  return groups[0] || null;
}

export const isCreditsLimit = (l) => canon(l?.unit) === 'credits' || canon(l?.label) === 'credits';
export function isMonthlyLabel(label) {
  const m = /^(\d+)(d|mo)$/.exec(canon(label));
  return !!m && (m[2] === 'mo' || Number(m[1]) >= 28);
}

// ---- texts ----

const thousands = (n) => String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
export function formatCreditsNumber(v) {
  const n = Number(v);
  if (typeof v !== 'number' && (v === null || v === '' || typeof v === 'boolean')) return '0';
  if (!Number.isFinite(n) || n <= 0) return '0';
  if (n >= 10 || Math.abs(n - Math.round(n)) < 1e-6) return thousands(n);
  const one = Math.round(n * 10) / 10;
  if (one >= 10 || Number.isInteger(one)) return thousands(one);
  return one.toFixed(1);
}
export const formatCredits = (v) => `${formatCreditsNumber(v)} 积分`;

function minutesLeft(resets, now) {
  const r = Number(resets);
  if (!r || !(r > now)) return null;
  return Math.ceil((r - now) / 60000);
}
const NNBSP = '\u202F';
function parts(m) {
  const d = Math.floor(m / 1440);
  const hh = Math.floor((m % 1440) / 60);
  const mm = m % 60;
  if (d) return hh ? [`${d}d`, `${hh}h`] : [`${d}d`];
  if (hh) return mm ? [`${hh}h`, `${mm}m`] : [`${hh}h`];
  return [`${mm}m`];
}
export function shortLeft(resets, now = Date.now(), sep = NNBSP) {
  const m = minutesLeft(resets, now);
  return m === null ? '' : parts(m).join(sep);
}
export function compactLeft(resets, now = Date.now()) {
  const m = minutesLeft(resets, now);
  if (m === null) return '';
  if (m >= 1440) return `${Math.floor(m / 1440)}d`;
  if (m >= 60) return `${Math.floor(m / 60)}h`;
  return `${m}m`;
}
export function resetTitleZh(resets, now = Date.now()) {
  const m = minutesLeft(resets, now);
  if (m === null) return '';
  const d = Math.floor(m / 1440);
  const hh = Math.floor((m % 1440) / 60);
  const mm = m % 60;
  if (d) return hh ? `${d} 天 ${hh} 小时后重置` : `${d} 天后重置`;
  if (hh) return mm ? `${hh} 小时 ${mm} 分后重置` : `${hh} 小时后重置`;
  return `${mm} 分钟后重置`;
}
export function creditsTitle(l, now = Date.now()) {
  const left = shortLeft(l?.resets, now, ' ');
  const reset = left ? `${left} 后重置` : '';
  if (l?.unlimited) return reset ? `不限额，${reset}` : '不限额';
  const total = Number(l?.total);
  const head = total > 0 ? `剩余 ${formatCreditsNumber(l?.remaining)} / ${formatCreditsNumber(total)} 积分`
    : `剩余 ${formatCreditsNumber(l?.remaining)} 积分`;
  return reset ? `${head}，${reset}` : head;
}

// ---- merging across hosts ----

export function sameQuotaAccount(a, b) {
  const x = clean(a?.account);
  const y = clean(b?.account);
  return !!x && x === y;
}

const ahead = (l, now) => Number(l?.resets) > now;

// Whether `next` (seen on `nextHost`) should replace `held` (from `heldHost`).
export function shouldPreferLimit(next, held, { nextHost = {}, heldHost = {}, now = Date.now() } = {}) {
  if (!held) return true;
  const a = ahead(next, now);
  const b = ahead(held, now);
  if (a !== b) return a;
  const credits = isCreditsLimit(next) || isCreditsLimit(held);
  if (a && b && !credits && Math.floor(next.resets / 1000) !== Math.floor(held.resets / 1000)) {
    const nu = Number(next.used) > 0;
    const hu = Number(held.used) > 0;
    if (nu !== hu) return nu;
    return Number(next.resets) > Number(held.resets);
  }
  if (!!nextHost.up !== !!heldHost.up) return !!nextHost.up;
  if ((nextHost.seen || 0) !== (heldHost.seen || 0)) return (nextHost.seen || 0) > (heldHost.seen || 0);
  if (credits) return Number(next.remaining ?? Infinity) < Number(held.remaining ?? Infinity);
  return Number(next.used || 0) > Number(held.used || 0);
}

const FIRST_COLS = ['5h', '1d', '7d', '30d'];

// Buckets of one block (paid or free) from host entries.
function bucketsOf(entries, free, now) {
  const buckets = [];
  for (const e of entries) {
    for (const g0 of e.quotas || []) {
      const g = normGroup(g0);
      if (!g || (g.plan === 'free') !== free) continue;
      const labelled = g.limits.filter((l) => l && l.label);
      if (!labelled.length) continue;
      let b = g.account ? buckets.find((x) => x.provider === g.provider && x.account === g.account) : null;
      if (!b) {
        b = { provider: g.provider, name: g.name || g.provider, plan: g.plan, account: g.account, hosts: [], hostNames: [],
          limits: {}, from: {} };
        buckets.push(b);
      }
      if (!b.hosts.includes(e.slot)) { b.hosts.push(e.slot); b.hostNames.push(e.name || '主机'); }
      for (const l of labelled) {
        const held = b.limits[l.label];
        if (shouldPreferLimit(l, held, { nextHost: e, heldHost: b.from[l.label], now })) {
          b.limits[l.label] = l;
          b.from[l.label] = e;
        }
      }
    }
  }
  for (const b of buckets) delete b.from;
  return buckets;
}

function columns(buckets) {
  const seen = [];
  for (const b of buckets) for (const l of Object.values(b.limits)) if (!isCreditsLimit(l) && !seen.includes(l.label)) seen.push(l.label);
  if (!seen.length) return ['credits'];
  return [...FIRST_COLS.filter((c) => seen.includes(c)), ...seen.filter((c) => !FIRST_COLS.includes(c))];
}

const hostKey = (b) => [...b.hosts].sort((x, y) => x - y).join(',');

function block(entries, free, opts, now) {
  const buckets = bucketsOf(entries, free, now);
  if (!buckets.length) return null;
  // The block's hosts are those with a group in it: a host with free
  // quotas only does not keep a shared paid bucket from being common.
  const slots = [...new Set(buckets.flatMap((b) => b.hosts))];
  const many = slots.length > 1;
  const split = many && new Set(buckets.map(hostKey)).size > 1;
  const cur = opts.currentProvider ? normalizeProvider(opts.currentProvider) : '';
  const curFree = canon(opts.currentPlan) === 'free';
  for (const b of buckets) {
    b.current = !!cur && b.provider === cur && (b.plan === 'free') === curFree
      && (opts.currentHost != null ? b.hosts.includes(opts.currentHost) : !split);
  }
  const cols = columns(buckets);
  let groups;
  if (!split) {
    const list = [...buckets];
    const lead = list.findIndex((b) => b.current);
    const pref = opts.preferredProvider ? normalizeProvider(opts.preferredProvider) : '';
    const at = lead >= 0 ? lead : list.findIndex((b) => pref && b.provider === pref);
    if (at > 0) list.unshift(...list.splice(at, 1));
    groups = [{ hostName: null, buckets: list }];
  } else {
    const all = slots.slice().sort((x, y) => x - y).join(',');
    const common = buckets.filter((b) => hostKey(b) === all);
    groups = common.length ? [{ hostName: null, buckets: common }] : [];
    const rest = new Map();
    for (const b of buckets) {
      if (hostKey(b) === all) continue;
      const k = hostKey(b);
      if (!rest.has(k)) rest.set(k, { hostName: b.hostNames.join('、'), buckets: [] });
      rest.get(k).buckets.push(b);
    }
    groups.push(...rest.values());
  }
  return {
    kind: free ? 'free' : 'sub', title: free ? '免费版' : '订阅', cols,
    hasPctCols: cols.some((c) => c !== 'credits'), hasSplit: split, groups,
  };
}

export function buildQuotaBlocks(entries, opts = {}) {
  const now = opts.now ?? Date.now();
  const list = (entries || []).filter((e) => Array.isArray(e?.quotas) && e.quotas.length);
  const build = (from) => [block(from, false, opts, now), block(from, true, opts, now)].filter(Boolean);
  let blocks = build(list);
  const hasDiff = list.length > 1 && blocks.some((b) => b.hasSplit);
  let activeHost = null;
  if (hasDiff && opts.hostFilter != null && list.some((e) => e.slot === opts.hostFilter)) {
    activeHost = opts.hostFilter;
    blocks = build(list.filter((e) => e.slot === activeHost));
  }
  return { hosts: (entries || []).map((e) => ({ slot: e.slot, name: e.name })), hasDiff, activeHost, blocks };
}
