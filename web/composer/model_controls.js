// Pure rules of the model picker: matching a reported model to an option,
// effort levels and their labels, default efforts and the tabs' entries.
export const EFFORT_CONFIG = [
  { value: 'low', label: 'Low' }, { value: 'medium', label: 'Medium' }, { value: 'high', label: 'High' },
  { value: 'xhigh', label: 'XHigh' }, { value: 'max', label: 'Max' }, { value: 'ultra', label: 'Ultra' },
  { value: 'persistent', label: 'Persistent' },
];
const ORDER = EFFORT_CONFIG.map((e) => e.value);
export const effortLabel = (v) => EFFORT_CONFIG.find((e) => e.value === v)?.label || (v ? v[0].toUpperCase() + v.slice(1) : '');

// The visual level 0..6 of an effort among `list`.
export function effortVisualOf(v, list) {
  if (!v) return 1;
  const own = ORDER.indexOf(v);
  if (own >= 0) return own;
  if (!list?.length) return 2;
  if (list.length === 1) return 2;
  const i = list.indexOf(v);
  if (i < 0) return 2;
  if (i === list.length - 1 && list.some((x) => ORDER.indexOf(x) >= 4)) return 6;
  return Math.round((i / (list.length - 1)) * 6);
}

const norm = (s) => String(s || '').toLowerCase().replace(/[\s_-]+/g, ' ').trim()
  .replace(/^openai /, '').replace(/^gpt /, '').replace(/\b5 1\b/, '5.1');
const EFFORT_OR_SIZE = new RegExp(`^[[(]\\s*(${ORDER.join('|')}|\\d+(\\.\\d+)?[km])\\b`, 'i');

// 0 no match, 1 a safe prefix, 2 equal when normalised, 3 equal.
export function modelMatchScore(reported, option, reportedProvider = '') {
  const r = String(reported || '').trim();
  if (!r || !option) return 0;
  const op = String(option.provider || '').toLowerCase();
  if (reportedProvider && op && reportedProvider.toLowerCase() !== op) return 0;
  const texts = [option.value, option.label].filter(Boolean).map(String);
  if (texts.some((t) => t.toLowerCase() === r.toLowerCase())) return 3;
  if (texts.some((t) => norm(t) === norm(r))) return 2;
  for (const t of texts) {
    const [short, long] = t.length <= r.length ? [t, r] : [r, t];
    if (!long.toLowerCase().startsWith(short.toLowerCase()) || short.length === long.length) continue;
    const rest = long.slice(short.length);
    if (EFFORT_OR_SIZE.test(rest.trim()) && /^\s*[[(]/.test(rest)) return 1;
    if (/^[A-Za-z]+$/.test(short) && /^ \d+(\.\d+)*$/.test(rest)) return 1;
  }
  return 0;
}

export function matchModelOption(reported, options, provider = '') {
  let best = null;
  let score = 0;
  for (const o of options || []) {
    const s = modelMatchScore(reported, o, provider);
    const len = String(o.label || o.value).length;
    if (s > score || (s && s === score && len > String(best.label || best.value).length)) { best = o; score = s; }
  }
  return best;
}

// The one name of a model for the chip, the menu and every pane: the option's
// label for a bare id or a shorter name of it ("fable", "Fable"), the agent's
// own name when it says more (a newer version than the option knows).
export function modelLabel(reported, options, provider = '') {
  const r = String(reported || '').trim();
  if (!r) return '';
  const own = r.replace(/^claude-/i, '');
  const o = matchModelOption(r, options, provider);
  if (!o) return own;
  const label = String(o.label || o.value);
  const bare = modelMatchScore(r, { value: o.value }) === 3 || modelMatchScore(r, { label }) >= 2 || label.toLowerCase().startsWith(r.toLowerCase());
  return bare ? label : own;
}

export function filterModelEfforts(model, efforts) {
  if (model?.fixed) return [];
  const all = (efforts || []).map((e) => (typeof e === 'string' ? { value: e, label: effortLabel(e) } : e));
  return model?.efforts?.length ? all.filter((e) => model.efforts.includes(e.value)) : all;
}

// The remembered effort when offered, else medium, else the nearest to it.
export function pickDefaultEffort(model, efforts, remembered) {
  const list = filterModelEfforts(model, efforts).map((e) => e.value);
  if (!list.length) return '';
  if (remembered && list.includes(remembered)) return remembered;
  return nearMedium(list);
}

// Medium when offered, else the level nearest to it in the table (the lower
// one on a tie); a level the table does not know comes last.
function nearMedium(list) {
  if (list.includes('medium')) return 'medium';
  const m = ORDER.indexOf('medium');
  const dist = (v) => (ORDER.includes(v) ? Math.abs(ORDER.indexOf(v) - m) * 2 + (ORDER.indexOf(v) > m ? 1 : 0) : 99);
  return [...list].sort((a, b) => dist(a) - dist(b))[0];
}

// The effort a switch to another agent's model starts with: the one the
// session runs when that model offers it, else the group's default, else
// medium, else the level nearest to medium.
export function resolveCompatibleEffort(model, groupEfforts, source, groupDefault) {
  if (model?.fixed) return '';
  let list = filterModelEfforts(model, groupEfforts).map((e) => e.value);
  if (!list.length) list = [...(model?.efforts || [])];
  if (!list.length) return '';
  if (source && list.includes(source)) return source;
  if (groupDefault && list.includes(groupDefault)) return groupDefault;
  return nearMedium(list);
}

// A tab's entries: several visible "Orchestrator (…)" models fold into one
// "编排器" entry, hidden ones into a last "更多模型".
export function menuEntries(models) {
  const visible = (models || []).filter((m) => !m.hidden);
  const orch = visible.filter((m) => /^Orchestrator \(.+\)$/.test(m.label || ''));
  const out = [];
  let folded = false;
  for (const m of visible) {
    if (orch.length > 1 && orch.includes(m)) {
      if (!folded) {
        out.push({ group: '编排器', items: orch.map((o) => ({ ...o, sub: /\((.+)\)$/.exec(o.label)[1] })) });
        folded = true;
      }
    } else out.push({ option: m });
  }
  const hidden = (models || []).filter((m) => m.hidden);
  if (hidden.length) out.push({ group: '更多模型', items: hidden });
  return out;
}

// The tab the picker opens on: the one holding the current model, else the
// staged target's agent, else the agent last picked from, else the first.
export function firstTabKind(tabs, { current = '', staged = '', last = '' } = {}) {
  const of = (k) => (k ? tabs.find((t) => t.kind === k) : null);
  return (of(current) || of(staged) || of(last) || tabs[0])?.kind || null;
}

// The effort kept when it fits the model, else the highest offered below it.
export function fitEffort(model, groupEfforts, want) {
  if (model?.fixed) return '';
  const offered = (model?.efforts?.length ? model.efforts : (groupEfforts || []).map((e) => e.value ?? e)).filter(Boolean);
  if (!offered.length) return '';
  if (want && offered.includes(want)) return want;
  const w = ORDER.indexOf(want);
  const below = offered.filter((e) => ORDER.indexOf(e) >= 0 && ORDER.indexOf(e) <= w).sort((a, b) => ORDER.indexOf(b) - ORDER.indexOf(a));
  return below[0] || offered[0];
}

// Why an agent's tab cannot be used, in the picker's words, with the action
// of the settings page that fixes it; `here`: the tab is of this computer.
export function resolveBucketUnavailable({ cantCreateWhy = '', disabled = false } = {}, here = true) {
  const why = String(cantCreateWhy || '');
  if (disabled || /停用/.test(why)) return { text: here ? '已停用该 Agent' : '该电脑已停用该 Agent', act: '去开启', hint: '请先点击上方「去开启」启用该 Agent' };
  if (/登录/.test(why)) return { text: here ? '尚未登录，登录后即可使用' : '该电脑尚未登录', act: '去登录', hint: '请先点击上方「去登录」完成登录' };
  return { text: why || '当前暂不可用', act: '去设置', hint: '请先点击上方「去设置」完成设置' };
}
