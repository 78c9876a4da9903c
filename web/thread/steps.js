// One line per tool call, and what an expanded step shows: the command, the
// diff of an edit, the input, and the result.
import { call } from '../core/bus.js';
import { baseName, filePath } from './file_refs.js';
import { h } from '../ui/ui.js';

export const TOOL_NAMES = {
  Bash: '执行命令', Read: '读取文件', Write: '写入文件', Edit: '修改文件', MultiEdit: '修改文件', NotebookEdit: '修改文件',
  Grep: '搜索内容', Glob: '查找文件', Agent: '子代理', Task: '子代理', WebSearch: '搜索网页', WebFetch: '读取网页',
  Skill: '使用技能', TodoWrite: '更新清单', AskUserQuestion: '提问', ExitPlanMode: '提交计划', SendMessage: '发送消息',
  ListAgents: '列出会话', ToolSearch: '加载工具', Monitor: '等待任务', TaskStop: '停止任务',
};
export const TOOL_ICONS = {
  Bash: 'terminal', Read: 'eye', Write: 'edit', Edit: 'edit', MultiEdit: 'edit', NotebookEdit: 'edit', Grep: 'search',
  Glob: 'search', Agent: 'bot', Task: 'bot', WebSearch: 'globe', WebFetch: 'globe', Skill: 'tool', TodoWrite: 'list',
  AskUserQuestion: 'ask', ExitPlanMode: 'list', SendMessage: 'bot', ListAgents: 'list', ToolSearch: 'tool',
  Monitor: 'terminal', TaskStop: 'stop',
};
export const EDITS = new Set(['Write', 'Edit', 'MultiEdit', 'NotebookEdit']);
export const CHANGE_TOOLS = new Set(['Write', 'Edit', 'MultiEdit']);
export const PAUSE_TOOLS = new Set(['AskUserQuestion', 'ExitPlanMode']);

export const fileOf = (input) => String(input?.file_path || input?.notebook_path || '');
const firstLine = (s) => String(s ?? '').split('\n').find((l) => l.trim())?.trim() || '';

const SHELL_WRAP = /^(?:\/usr\/bin\/env\s+)?(?:\/[\w/]*\/)?(?:sh|bash|zsh|dash|ksh|fish)\s+(?:-\w*c)\s+(['"])([\s\S]*)\1\s*$/;

// The one-line text of a shell command.
// Files a shell command opens or writes, for the session's files list:
// [{path, edited}]. Per line and per part (split at &&, ||, ; and |): `cd`
// (`Set-Location`, `sl`) sets the folder of relative paths; `open`,
// `explorer`, `start`, `Invoke-Item` and `ii` name opened files; redirections,
// `tee`, `Out-File`, `Set-Content` and `Add-Content` name written ones.
// Here-document bodies are skipped; only file paths count.
const OPEN_VALUES = new Set(['-a', '-b', '-s', '-u', '--env', '--stdin', '--stdout', '--stderr']);
const SHOWS = new Set(['explorer', 'explorer.exe', 'start', 'invoke-item', 'ii']);
const WRITERS = new Set(['out-file', 'set-content', 'add-content']);
const ESCAPED = ' \t\'"\\$`;&|()<>';
const isUrl = (w) => /^[a-z][\w+.-]*:\/\//i.test(w);

// Words of one part, quotes removed; `>` and `>>` are words of their own.
function shellWords(part) {
  const out = [];
  let w = null;
  let q = '';
  for (let i = 0; i < part.length; i++) {
    const c = part[i];
    if (q) {
      if (c === q) q = '';
      else if (c === '\\' && q === '"' && i + 1 < part.length && '"\\$`'.includes(part[i + 1])) w += part[++i];
      else w += c;
      continue;
    }
    if (c === "'" || c === '"') { q = c; w ??= ''; continue; }
    // A backslash escapes what a POSIX shell would read otherwise; elsewhere
    // (Windows folders) it is part of the word.
    if (c === '\\' && i + 1 < part.length && ESCAPED.includes(part[i + 1])) { w = (w ?? '') + part[++i]; continue; }
    if (/\s/.test(c)) { if (w !== null) out.push(w); w = null; continue; }
    if (c === '>') {
      // 2> and &> write as well; >& duplicates a stream.
      if (w !== null && !/^[0-9&]$/.test(w)) out.push(w);
      w = null;
      const two = part[i + 1] === '>';
      if (two) i++;
      if (part[i + 1] === '&') { i++; continue; }
      out.push(two ? '>>' : '>');
      continue;
    }
    w = (w ?? '') + c;
  }
  if (w !== null) out.push(w);
  return out;
}

// Parts of a line split at &&, || ; and | outside quotes.
function shellParts(line) {
  const out = [];
  let cur = '';
  let q = '';
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (q) {
      if (c === q) q = '';
      else if (c === '\\' && q === '"') { cur += c + (line[i + 1] ?? ''); i++; continue; }
      cur += c;
      continue;
    }
    if (c === "'" || c === '"') { q = c; cur += c; continue; }
    if (c === '\\') { cur += c + (line[i + 1] ?? ''); i++; continue; }
    if (c === ';' || c === '|' || (c === '&' && line[i + 1] === '&')) {
      out.push(cur);
      cur = '';
      if (line[i + 1] === c) i++;
      continue;
    }
    cur += c;
  }
  out.push(cur);
  return out;
}

const isAbs = (p) => p.startsWith('/') || p.startsWith('~') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\');
function joinPath(dir, p) {
  if (!dir || isAbs(p)) return p;
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return dir.replace(/[\\/]+$/, '') + sep + p.replace(/^\.[\\/]/, '');
}

export function bashFiles(cmd) {
  const found = [];
  const add = (word, edited, dir) => {
    // A bare name after a `cd` is a path in that folder.
    const path = filePath(joinPath(dir, word));
    if (!path) return;
    const hit = found.find((f) => f.path === path);
    if (hit) hit.edited ||= edited; else found.push({ path, edited });
  };
  let dir = '';
  const lines = String(cmd ?? '').split(/\r?\n/);
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    // A here-document's body is text, not commands.
    const doc = /<<-?\s*(['"]?)(\w+)\1/.exec(line);
    for (const part of shellParts(line.replace(/<<-?\s*(['"]?)\w+\1/g, ' '))) {
      const words = shellWords(part);
      let at = 0;
      while (at < words.length && /^[A-Za-z_]\w*=/.test(words[at])) at++;
      const name = (words[at] || '').toLowerCase().replace(/^.*\//, '');
      const args = words.slice(at + 1);
      for (let i = at; i < words.length; i++) if ((words[i] === '>' || words[i] === '>>') && words[i + 1]) add(words[i + 1], true, dir);
      const plain = args.filter((w, i) => w !== '>' && w !== '>>' && args[i - 1] !== '>' && args[i - 1] !== '>>');
      if (name === 'cd' || name === 'set-location' || name === 'sl' || name === 'pushd') {
        const to = plain.find((w) => !w.startsWith('-'));
        if (to) dir = joinPath(dir, to);
      } else if (name === 'open') {
        for (let i = 0; i < plain.length; i++) {
          const w = plain[i];
          if (w === '--args') break;
          if (OPEN_VALUES.has(w)) { i++; continue; }
          if (w.startsWith('-') || isUrl(w)) continue;
          add(w, false, dir);
        }
      } else if (SHOWS.has(name)) {
        for (let w of plain) {
          w = w.replace(/^\/select,/i, '');
          if (w.startsWith('-') || /^\/[^/\\]*$/.test(w) || isUrl(w)) continue;
          add(w, false, dir);
        }
      } else if (name === 'tee') {
        for (const w of plain) if (!w.startsWith('-')) add(w, true, dir);
      } else if (WRITERS.has(name)) {
        for (let i = 0; i < plain.length; i++) {
          const w = plain[i];
          if (/^-(file)?path$|^-literalpath$/i.test(w)) { if (plain[i + 1]) add(plain[++i], true, dir); continue; }
          if (w.startsWith('-')) { if (/^-(value|encoding|inputobject)$/i.test(w)) i++; continue; }
          add(w, true, dir);
        }
      }
    }
    if (doc) { const end = doc[2]; while (n + 1 < lines.length && lines[n + 1].trim() !== end) n++; n++; }
  }
  return found;
}

export function tidyShellSummary(cmd) {
  let s = String(cmd ?? '').trim();
  const w = SHELL_WRAP.exec(s);
  if (w) {
    const q = w[1];
    const inner = q === "'" ? w[2].replace(/'\\''/g, "'") : w[2].replace(/\\(["\\$`])/g, '$1');
    const stray = q === "'" ? /'/.test(w[2].replace(/'\\''/g, '')) : /(^|[^\\])"/.test(w[2]);
    if (!stray) s = inner;
  }
  // Here-document bodies up to their closing word.
  s = s.replace(/<<-?\s*(['"]?)(\w+)\1[^\n]*\n[\s\S]*?\n\s*\2\s*(?=\n|$)/g, (m) => m.split('\n')[0]);
  s = s.split('\n').filter((l) => l.trim() && !/^\s*#/.test(l)).join('\n');
  for (let i = 0; i < 16; i++) {
    const next = s.replace(/^\s*(?:cd|pushd)\s+(?:"[^"]*"|'[^']*'|\S+)\s*(?:&&|;|\n)\s*/, '')
      .replace(/^\s*(?:[A-Za-z_]\w*=(?:"[^"]*"|'[^']*'|\S*)\s+)+(?=\S)/, '');
    if (next === s || !next.trim()) break;
    s = next;
  }
  return firstLine(s);
}

function firstString(input) {
  for (const v of Object.values(input || {})) if (typeof v === 'string' && v.trim()) return firstLine(v);
  return '';
}

export function toolLabel(name) {
  const n = String(name || '');
  if (TOOL_NAMES[n]) return TOOL_NAMES[n];
  if (n.startsWith('mcp__')) return n.slice(5).split('__').filter(Boolean).join('：');
  return n || '工具';
}

// A row's pending ask as a step of the step list: its tool and input (the
// input's short members the service keeps, else the main argument, a command
// or a path, it names in `command`), so that it reads as the same call does.
const FILE_TOOLS = new Set(['Write', 'Edit', 'MultiEdit', 'Read', 'NotebookEdit']);
export function askStep(ask) {
  if (!ask) return null;
  const name = ask.name || ask.tool_name || ask.tool || '';
  const input = { ...(ask.input || {}) };
  input.command ??= ask.command;
  input.questions ??= ask.questions;
  if (ask.command && FILE_TOOLS.has(name) && !fileOf(input)) input.file_path = ask.command;
  return { name, input };
}

// A hook's ask without a call id that came no later than this after a call of
// its tool got its result is that call's, answered already.
export const ASK_ANSWERED_MS = 5000;
const timeOf = (it) => (typeof it?.time === 'number' ? it.time : Date.parse(it?.time || '') || 0);

// The call the agent waits on: the newest one of the current turn still
// without a result (a sub-agent's own step stands for the calls inside it,
// which the row's ask names), else the row's ask unless it was answered.
// `subs`: the session's running sub-agents ({description, pending}), newest
// first; the call one of them waits on is theirs, named by its description.
export function pendingStep(items, results, ask, subs = []) {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.kind === 'user') break;
    if (it.kind === 'tool' && !results.has(it.tool) && it.name !== 'Agent' && it.name !== 'Task') return it;
  }
  const sub = subs.find((a) => a?.pending?.kind === 'tool' && a.pending.tool);
  if (sub) return { ...sub.pending, agent: sub.description || '子代理' };
  if (!ask) return null;
  const id = ask.toolUseId || '';
  const at = Number(ask.at) || 0;
  if (id && results.has(id)) return null;
  if (!id) {
    const name = askStep(ask).name;
    for (const it of items) {
      if (it.kind !== 'tool' || it.name !== name) continue;
      const r = results.get(it.tool);
      if (r && timeOf(r) >= at - ASK_ANSWERED_MS) return null;
    }
  }
  const step = { ...askStep(ask), tool: id || `ask-${Math.round(at)}` };
  if (ask.agent) step.agent = ask.agent;
  return step;
}

// What a step does, in one line.
export function toolWhat(item) {
  const i = item?.input || {};
  switch (item?.name) {
    case 'Bash': return i.description || tidyShellSummary(i.raw_command || i.command);
    case 'Read': return '读取 ' + baseName(fileOf(i));
    case 'Write': return '写入 ' + baseName(fileOf(i));
    case 'Edit': case 'MultiEdit': case 'NotebookEdit': return '修改 ' + baseName(fileOf(i));
    case 'Grep': return '搜索 ' + (i.pattern || '');
    case 'Glob': return '查找 ' + (i.pattern || '');
    case 'Agent': case 'Task': return '子代理：' + (i.description || '');
    case 'WebSearch': return '搜索网页：' + (i.query || '');
    case 'WebFetch': return '读取网页 ' + (i.url || '');
    case 'Skill': return '技能 ' + (i.skill || '');
    case 'TodoWrite': return '更新清单';
    case 'AskUserQuestion': return '提问：' + (i.questions?.[0]?.question || '');
    case 'ExitPlanMode': return '提交计划';
    case 'SendMessage': return '发消息给「' + (i.to || '') + '」';
    case 'ListAgents': return '列出会话';
    case 'ToolSearch': return '加载工具';
    case 'Monitor': return '等待后台任务';
    case 'TaskStop': return '停止后台任务';
    default: {
      const rest = firstString(i);
      return toolLabel(item?.name) + (rest ? ' ' + rest : '');
    }
  }
}

// Line diff by longest common subsequence; past 250,000 cells all old lines
// go out and all new ones come in.
export const DIFF_CELLS = 250000;
export function lineDiff(oldText, newText) {
  const a = oldText ? String(oldText).split('\n') : [];
  const b = newText ? String(newText).split('\n') : [];
  if (a.length * b.length > DIFF_CELLS) return [...a.map((t) => ({ op: '-', t })), ...b.map((t) => ({ op: '+', t }))];
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  const L = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      L[i * w + j] = a[i] === b[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) { out.push({ op: ' ', t: a[i] }); i++; j++; }
    else if (j < m && (i >= n || L[i * w + j + 1] >= L[(i + 1) * w + j])) { out.push({ op: '+', t: b[j] }); j++; }
    else { out.push({ op: '-', t: a[i] }); i++; }
  }
  return out;
}

const DIFF_HEAD = /^(diff --git|index |--- |\+\+\+ |new file |deleted file |similarity index |rename )/;
export function parseUnifiedDiff(text) {
  const out = [];
  for (const line of String(text ?? '').split('\n')) {
    if (DIFF_HEAD.test(line) || line.startsWith('@@') || line.startsWith('\\')) continue;
    const op = line[0] === '+' || line[0] === '-' ? line[0] : ' ';
    out.push({ op, t: op === ' ' && line[0] === ' ' ? line.slice(1) : op === ' ' ? line : line.slice(1) });
  }
  return out;
}

// The lines of a text as a file holds them: a final line break ends the last
// line rather than starting another.
const linesOf = (text) => (text ? text.replace(/\n$/, '').split('\n') : []);

// An edit from nothing adds the new text's lines, as a written file does.
const editDiff = (e) => (!e.old_string && typeof e.new_string === 'string' ? linesOf(e.new_string).map((t) => ({ op: '+', t })) : lineDiff(e.old_string, e.new_string));

function editsOf(item) {
  const i = item.input || {};
  if (item.name === 'MultiEdit') return (i.edits || []).map(editDiff);
  if (item.name === 'Write') return [typeof i.content === 'string' ? linesOf(i.content).map((t) => ({ op: '+', t })) : parseUnifiedDiff(i.diff)];
  if (!i.old_string && typeof i.new_string === 'string') return [editDiff(i)];
  if (typeof i.old_string === 'string' || typeof i.new_string === 'string') return [lineDiff(i.old_string, i.new_string)];
  if (typeof i.diff === 'string') return [parseUnifiedDiff(i.diff)];
  return [];
}

const statMemo = new WeakMap();
// Lines added and removed by an edit, computed once per item.
export function editStat(item) {
  if (!item || typeof item !== 'object') return { added: 0, removed: 0 };
  if (statMemo.has(item)) return statMemo.get(item);
  const i = item.input || {};
  let r;
  if (Number.isFinite(i.additions) || Number.isFinite(i.deletions)) r = { added: i.additions || 0, removed: i.deletions || 0 };
  else {
    r = { added: 0, removed: 0 };
    for (const d of editsOf(item)) for (const l of d) { if (l.op === '+') r.added++; else if (l.op === '-') r.removed++; }
  }
  statMemo.set(item, r);
  return r;
}

const diffNode = (lines) => h('div', { class: 'diff' },
  lines.map((l) => h('div', { class: `dl ${l.op === '+' ? 'add' : l.op === '-' ? 'del' : 'ctx'}` }, h('span', { class: 'dm' }, l.op), l.t)));

// A code block highlighted by its named language (never guessed).
export const HL_MAX_LINES = 5000;
export const HL_MAX_CHARS = 200000;
export function block(text, lang = '') {
  const code = h('code', { class: lang ? `language-${lang}` : '' }, String(text ?? ''));
  const t = String(text ?? '');
  const hljs = globalThis.hljs;
  // Highlighted markup is only taken cleaned; without the cleaner the text stays plain.
  const purify = globalThis.DOMPurify;
  if (lang && purify && hljs?.getLanguage?.(lang) && t.length <= HL_MAX_CHARS && t.split('\n').length <= HL_MAX_LINES) {
    try {
      const out = hljs.highlight(t, { language: lang, ignoreIllegals: true }).value;
      code.innerHTML = purify.sanitize(out);
      code.classList.add('hljs');
    } catch { /* plain text stays */ }
  }
  return h('pre', { class: 'code' }, code);
}

function pathLabel(i) {
  const p = fileOf(i);
  return h('div', { class: 'step-label' }, i.old_path && i.old_path !== p ? `${i.old_path} → ${p}` : p);
}

// The open body of a step: its input and, with a result, the output.
export function stepBody(item, result) {
  const i = item.input || {};
  const parts = [];
  switch (item.name) {
    case 'Bash': parts.push(block(i.raw_command || i.command || '', 'bash')); break;
    case 'Edit': case 'MultiEdit': case 'Write':
      parts.push(pathLabel(i), ...editsOf(item).map(diffNode)); break;
    case 'AskUserQuestion':
      // The numbers are the text's own: no list markers beside them.
      for (const q of i.questions || []) {
        parts.push(h('div', { class: 'step-q' }, q.question || ''),
          h('div', { class: 'step-opts' }, (q.options || []).map((o, n) => h('div', { class: 'step-opt' }, `${n + 1}. ${o.label ?? o}`))));
      }
      break;
    default: parts.push(block(JSON.stringify(i, null, 2), 'json'));
  }
  if (result) {
    const text = String(result.text || '');
    parts.push(h('div', { class: 'step-label' }, result.error ? '错误' : '输出'),
      h('pre', { class: `step-out${result.error ? ' error' : ''}` },
        (text || '（无输出）') + (result.cut > 0 ? `\n…（已截断，余 ${result.cut} 字）` : '')));
  }
  return h('div', { class: 'step-body' }, parts);
}

// Raw HTML inside Markdown shows as text; only a run of <br> breaks lines.
export function safeMarkdownHtml(html) {
  const s = String(html ?? '');
  const br = /^\s*(<br\s*\/?>\s*)+$/i.exec(s);
  if (br) return '<br>'.repeat((s.match(/<br/gi) || []).length);
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Session ids a `vesk new` step's result names.
export const SID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/;
export function childOf(item, result) {
  const cmd = String(item?.input?.command || '');
  if (item?.name !== 'Bash' || !/\bvesk\s+new\b/.test(cmd)) return '';
  const m = SID.exec(String(result?.text || '').toLowerCase());
  return m ? m[0] : '';
}

export function wireSteps() {
  call('said.setHtmlHook', safeMarkdownHtml);
}
