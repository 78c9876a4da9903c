// The side bar's search in conversation contents: every up host's index is
// asked for the query (after a pause in typing, earlier queries aborted,
// again while a host is still building its index), and the hits become rows
// below the title matches: a session with the line that matched, or an
// archived session found by its contents or its title.
import { isMineSearchKind, lower, terms } from '../thread/seek_outline.js';
import { h, highlightWords } from '../ui/ui.js';

export const MIN_CHARS = 2;
export const DELAY = 200;
export const AGAIN = 1000;
// How far before the first match a snippet may start at a clause boundary.
export const LEAD = 12;

const BOUNDARY = /[。！？；，、：,.;:!?）)」』\n]/;

// Who said the matched line: the user, another session or a sub-agent.
export function hitLead(hit) {
  if (hit.agent) return '子代理：';
  if (hit.kind === 'peer') return hit.peer ? `「${hit.peer}」：` : '';
  if (!hit.kind || hit.kind === 'title' || !isMineSearchKind(hit.kind)) return '';
  return '我：';
}

// The snippet from a little before its first match: from a clause boundary
// when one lies within `budget` characters before it, else from `budget`
// characters before it behind "…". White space runs become one blank.
export function cutSnippet(snip, words, budget = LEAD) {
  const text = String(snip ?? '').replace(/\s+/g, ' ').trim();
  const hay = lower(text);
  let at = -1;
  for (const w of words) {
    const i = w ? hay.indexOf(lower(w)) : -1;
    if (i >= 0 && (at < 0 || i < at)) at = i;
  }
  if (at <= budget) return text;
  for (let i = at - 1; i >= at - budget; i--) if (BOUNDARY.test(text[i])) return text.slice(i + 1).trimStart();
  let from = at - budget;
  // Not inside a surrogate pair.
  if (/[\udc00-\udfff]/.test(text[from])) from--;
  return `…${text.slice(from)}`;
}

// A hit of an earlier query that the words still find: in its line, or in
// the title and folder of a title hit.
export function stillMatches(hit, words) {
  const hay = lower(hit.kind === 'title' ? `${hit.title || ''}\n${hit.folder || ''}` : hit.snip);
  return words.every((w) => hay.includes(lower(w)));
}

const timeOf = (v) => (typeof v === 'number' ? v : Date.parse(v || '') || 0);
const byTime = (a, b) => timeOf(b.hit.ts ?? b.hit.at) - timeOf(a.hit.ts ?? a.hit.at);

// One entry per host and session, the first (newest) hit of each: `content`
// for sessions of the list, `archived` for archived ones (content hits
// first, then title hits, both newest first). `answers`: [{slot, hits}] in
// host order; `rowOf(session, slot)` the list's row; `archived` the locally
// loaded archive ({session, host, title, folder, at}), whose title matches
// join the archived hits; `shows(row)` is the side bar's host and agent
// filter (an archived hit is asked as {host, agent}).
export function mergeHits(answers, { rowOf = () => null, archived = [], words = [], shows = () => true } = {}) {
  const seen = new Set();
  const content = [];
  const shelf = [];
  for (const { slot, hits } of answers) {
    for (const hit of hits || []) {
      const key = `${slot}:${hit.session}`;
      if (!hit.session || seen.has(key)) continue;
      const row = rowOf(hit.session, slot);
      if (row?.hidden) continue;
      const local = row ? null : archived.find((x) => x.session === hit.session && x.host === slot) || null;
      // A session neither listed nor archived cannot be opened.
      if (!row && !hit.archived && !local) continue;
      seen.add(key);
      if (!shows(row || { host: slot, agent: hit.provider || local?.agent || '' })) continue;
      const title = row?.title || hit.title || local?.title || '';
      (row ? content : shelf).push({ key, slot, session: hit.session, hit, row, local, title, archived: !row });
    }
  }
  const want = words.map(lower).filter(Boolean);
  if (want.length) {
    for (const x of archived) {
      const key = `${x.host}:${x.session}`;
      if (seen.has(key) || rowOf(x.session, x.host)) continue;
      const hay = lower(`${x.title || ''}\n${x.folder || String(x.workspace || '').split('/').pop()}`);
      if (!want.every((w) => hay.includes(w)) || !shows({ host: x.host, agent: x.agent || '' })) continue;
      seen.add(key);
      shelf.push({ key, slot: x.host, session: x.session, hit: { session: x.session, kind: 'title', off: 0, snip: '', at: x.at },
        row: null, local: x, title: x.title || '', archived: true });
    }
  }
  content.sort(byTime);
  const isTitle = (e) => e.hit.kind === 'title';
  shelf.sort((a, b) => (isTitle(a) - isTitle(b)) || byTime(a, b));
  return { content, archived: shelf };
}

// The row an archived hit opens read-only with (the page's shelf of rows).
export function shelfRow(e) {
  const x = e.local || {};
  const hit = e.hit;
  return { ...x, key: e.session, session: e.session, host: e.slot, title: e.title, archived: true,
    folder: hit.folder ?? x.folder, workspace: hit.workspace ?? x.workspace, agent: hit.provider || x.agent,
    caps: hit.caps ?? x.caps, canOpen: hit.canOpen ?? x.canOpen, canType: hit.canType ?? x.canType ?? false,
    cantTypeWhy: hit.cantTypeWhy ?? x.cantTypeWhy, usage: hit.usage ?? x.usage };
}

// app: { hosts() → up slots, get(path, slot, signal), render(), rowOf(session, slot), shows(row),
//   archived() → the loaded archive, hostName(slot) when several hosts show,
//   keep(row) (an archived row to open read-only), open(session, other) };
// setLanding({session, slot, off, q, scope}) before a content hit opens.
export function createSideSearch(app, setLanding) {
  let query = '';
  let answers = new Map(); // slot → {q, hits, building, unavailable}
  let timer = 0;
  let again = 0;
  let ctl = null;
  let busy = false;
  let run = 0;
  const later = app.later || ((fn, ms) => setTimeout(fn, ms));
  const cancel = app.cancel || ((t) => clearTimeout(t));

  function stop() {
    cancel(timer);
    cancel(again);
    timer = 0;
    again = 0;
    ctl?.abort();
    ctl = null;
    run++;
  }

  async function ask() {
    const mine = ++run;
    ctl?.abort();
    ctl = typeof AbortController === 'function' ? new AbortController() : null;
    const signal = ctl?.signal;
    const q = query;
    const slots = app.hosts();
    busy = true;
    let building = false;
    await Promise.all(slots.map(async (slot) => {
      let got;
      // A host that fails counts as one with no hits.
      try { got = await app.get(`/api/search?q=${encodeURIComponent(q)}`, slot, signal); } catch (e) {
        if (e?.name === 'AbortError') return;
        got = null;
      }
      if (mine !== run) return;
      if (got?.building > 0) building = true;
      answers.set(slot, { q, hits: Array.isArray(got?.hits) ? got.hits : [], building: got?.building > 0, unavailable: got?.unavailable === true });
      app.render();
    }));
    if (mine !== run) return;
    for (const s of [...answers.keys()]) if (!slots.includes(s)) answers.delete(s);
    busy = false;
    app.render();
    if (building) again = later(ask, AGAIN);
  }

  // The search box's text changed (the same text again changes nothing).
  function setQuery(text) {
    const q = String(text ?? '').trim();
    if (q === query) return;
    stop();
    query = q;
    if ([...q].length < MIN_CHARS) {
      answers = new Map();
      busy = false;
      return;
    }
    // The last answers stay until the new ones come, so rows do not blink.
    busy = true;
    timer = later(ask, DELAY);
  }

  const words = () => terms(query);
  // Merged afresh each time: titles and rows follow the overview. Answers
  // to an earlier query show only hits that still match what is typed.
  const results = () => {
    const w = words();
    const list = [...answers].map(([slot, a]) => ({ slot, hits: a.q === query ? a.hits : a.hits.filter((x) => stillMatches(x, w)) }));
    return mergeHits(list, { rowOf: app.rowOf, archived: app.archived?.() || [], words: w, shows: app.shows });
  };

  function open(e, ev) {
    const other = !!(ev?.metaKey || ev?.altKey || ev?.ctrlKey);
    if (e.archived) app.keep?.(shelfRow(e));
    if (e.hit.kind !== 'title') {
      setLanding({ session: e.session, slot: e.slot, off: e.hit.off, q: query, scope: isMineSearchKind(e.hit.kind) ? 'mine' : 'all' });
    }
    app.open(e.session, other);
  }

  function node(e, w, current) {
    const snip = e.hit.kind === 'title' ? '' : cutSnippet(e.hit.snip, w);
    const lead = e.hit.kind === 'title' ? '' : hitLead(e.hit);
    const host = app.hostName?.(e.slot) || '';
    return h('div', { class: `row hit-row${e.archived ? ' arch-hit' : ''}${current ? ' current' : ''}`, tabindex: '0', role: 'button',
      dataset: { hit: e.key, off: String(e.hit.off ?? 0) }, onclick: (ev) => open(e, ev) },
    h('div', { class: 'row-line' },
      h('span', { class: 'row-title' }, highlightWords(e.title || '未命名会话', w)),
      host ? h('span', { class: 'host-badge' }, host) : null,
      e.archived ? h('span', { class: 'hit-tag' }, '已归档') : null),
    snip ? h('div', { class: 'row-note hit-snip' }, lead ? h('span', { class: 'hit-lead' }, lead) : null, ...highlightWords(snip, w)) : null);
  }

  // Side-bar items ({key, sig, build}) of one kind of hits under a heading.
  function items(list, key, heading, current) {
    if (!list.length) return [];
    const w = words();
    const out = [{ key: `sec:${key}`, sig: JSON.stringify([heading]), build: () =>
      h('div', { class: 'sec-head plain' }, h('span', { class: 'sec-name' }, heading)) }];
    for (const e of list) {
      const cur = e.session === current;
      out.push({ key: `${key}:${e.key}`, sig: JSON.stringify([e.title, e.hit.kind, e.hit.off, e.hit.snip, e.hit.peer, e.hit.agent, w, cur, app.hostName?.(e.slot) || '']),
        build: () => node(e, w, cur) });
    }
    return out;
  }

  const live = () => query && [...query].length >= MIN_CHARS;
  return {
    query: setQuery,
    nodes: (current) => (live() ? items(results().content, 'hit', '对话内容', current) : []),
    archivedNodes: (current) => (live() ? items(results().archived, 'arch-hit', '已归档', current) : []),
    findArchivedHit: (session, slot) => (live() ? results().archived.find((e) => e.session === session && (slot == null || e.slot === slot)) || null : null),
    firstHit: () => (live() ? results().content[0] || results().archived[0] || null : null),
    // Still waiting for a first answer of this query.
    pending: () => !!live() && busy && !answers.size,
    // The hosts that answered they cannot search conversation contents (no
    // index there): their hits are titles and folders only.
    unavailable: () => (live() ? [...answers].filter(([, a]) => a.unavailable).map(([slot]) => slot) : []),
    stop,
  };
}
