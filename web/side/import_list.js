// The import list's rules, without the page: titles, projects, the search
// match and the grouping by project.
export const AGENTS = {
  agy: { name: 'Antigravity', short: 'Antigravity' },
  codex: { name: 'OpenAI Codex', short: 'Codex' },
  codebuddy: { name: 'WorkBuddy', short: 'WorkBuddy' },
  claude: { name: 'Claude Code', short: 'Claude' },
};
const SOURCES = { desktop: '桌面端', t3: 'T3 Code' };
export const canDiscoverAgent = (kind) => kind in AGENTS;
const lastName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '';
export const projectOf = (e) => lastName(e.workspace) || '其他';
export const entryTitle = (e) => e.title || lastName(e.workspace) || String(e.session || '').slice(0, 8);
export const sourceLabel = (k) => SOURCES[k] || k || '';

export const hasAnyGroup = (list) => list.some((e) => e.group && e.group !== projectOf(e));

export const matches = (e, q) => !q || [e.title, projectOf(e), e.group, e.workspace, e.source, sourceLabel(e.source),
  AGENTS[e.agent]?.name, AGENTS[e.agent]?.short].filter(Boolean).some((t) => String(t).toLowerCase().includes(q));

// Entries grouped by project, groups by their newest entry, pinned first inside.
export function groupEntries(list) {
  const by = new Map();
  for (const e of list) {
    const p = projectOf(e);
    if (!by.has(p)) by.set(p, []);
    by.get(p).push(e);
  }
  const groups = [...by.entries()].map(([name, items]) => ({
    name, items: items.sort((a, b) => (!!b.pinned - !!a.pinned) || (b.updatedAt || 0) - (a.updatedAt || 0)),
    newest: Math.max(...items.map((e) => e.updatedAt || 0)),
  }));
  return groups.sort((a, b) => b.newest - a.newest);
}

