// How transcript items become the visible conversation: which items form a
// turn, which are folded away as process and which stay as the answer, and
// the agents' English notices in Chinese.
import { call, provide } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { sessionQuota } from '../hosts/providers.js';
import { resetText } from '../side/quota_pop.js';
import { icon } from '../ui/icons.js';
import { baseName } from './file_refs.js';
import { markdown, pill, readPicGallery, resultPics, saidBubble } from './said.js';
import {
  CHANGE_TOOLS, EDITS, PAUSE_TOOLS, TOOL_ICONS, TOOL_NAMES, childOf, editStat, fileOf, stepBody, toolWhat,
} from './steps.js';
import { clock, copyButton, dayTime, h, skel, skelPad, span } from '../ui/ui.js';

// --- item roles ------------------------------------------------------------------

export const isErrorNoteItem = (it) => it?.kind === 'note' && !it.idle && !it.wake && !!it.error && !/\.sh\d+$/.test(String(it.id));
const lineOf = (it) => String(it?.id ?? '').split('.')[0];

// A message whose words stand around a picture (text, picture, text) is
// written as several user rows of one transcript line, the line's pictures
// on the first. They are one message: the first row takes the others'
// words (their ids in `joined`), so it shows as one bubble and matches the
// message that was sent.
export function joinLineWords(items) {
  if (!Array.isArray(items)) return items;
  let out = null;
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    const last = out ? out[out.length - 1] : items[i - 1];
    if (it?.kind === 'user' && last?.kind === 'user' && lineOf(it) && lineOf(it) === lineOf(last)) {
      out ||= items.slice(0, i);
      const a = String(last.text || '').trim();
      const b = String(it.text || '').trim();
      out[out.length - 1] = { ...last, text: a && b ? `${a}\n\n${b}` : a || b, joined: [...(last.joined || []), String(it.id)] };
      continue;
    }
    out?.push(it);
  }
  return out || items;
}

// The model menu switches with the agent's own commands; the note that answers
// one tells what happened, the command itself is no message of the user.
const isSwitchCommand = (it) => it.kind === 'user' && /^\/(model|effort)(\s|$)/.test(String(it.text || '').trim());
const isBoundary = (it) => ['user', 'peer', 'divider', 'queued', 'dequeued'].includes(it.kind) || (it.kind === 'note' && it.wake);
const isProgress = (it) => it.kind === 'tool' || it.kind === 'result' || (it.kind === 'text' && (String(it.text || '').trim() || it.images > 0)) ||
  (it.kind === 'thinking' && String(it.text || '').trim());
const isShellUser = (u) => !!u && !u.from && !u.agent && !u.label && String(u.text || '').startsWith('!');
const nonEmpty = (it) => !(it.kind === 'text' && !String(it.text || '').trim() && !(it.images > 0));

// --- notices in Chinese -------------------------------------------------------------

const SERVICE = { claude: 'Claude', agy: 'Antigravity', codex: 'Codex', codebuddy: 'WorkBuddy' };
export const serviceName = (agent) => SERVICE[agent || 'claude'] || 'Agent';
const NET = '网络异常，请检查电脑的网络连接或代理设置后重试';

function durationText(d) {
  const units = { d: 86400, day: 86400, days: 86400, h: 3600, hr: 3600, hrs: 3600, hour: 3600, hours: 3600, m: 60, min: 60, mins: 60, minute: 60, minutes: 60, s: 1, sec: 1, secs: 1, second: 1, seconds: 1 };
  let total = 0;
  let any = false;
  for (const m of String(d).matchAll(/(\d+(?:\.\d+)?)\s*([a-z]+)/gi)) {
    const u = units[m[2].toLowerCase()];
    if (u) { total += Number(m[1]) * u; any = true; }
  }
  if (!any) return d;
  if (total < 60) return `${Math.round(total)} 秒`;
  let mins = Math.ceil(total / 60);
  const days = Math.floor(mins / 1440); mins -= days * 1440;
  const hours = Math.floor(mins / 60); mins -= hours * 60;
  return [days && `${days} 天`, hours && `${hours} 小时`, !days && mins && `${mins} 分钟`].filter(Boolean).join(' ');
}

function quotaText(t) {
  const iso = /quotaResetTimeStamp"?\s*[:=]\s*"?([0-9T:.\-+Z]+)/i.exec(t);
  if (iso) {
    const d = new Date(iso[1]);
    if (!Number.isNaN(d.getTime())) {
      const two = (n) => String(n).padStart(2, '0');
      const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
      const same = d.toDateString() === new Date().toDateString();
      return `已达额度上限，${same ? '' : `${two(d.getMonth() + 1)}-${two(d.getDate())} `}${hm} 重置`;
    }
  }
  // A sentence ends at its full stop, not at the point of "3.5s".
  const delay = /(?:resets? in|reset after)\s+((?:[^.,;\n]|\.(?=\d))+)|quotaResetDelay"?\s*[:=]\s*"([^"]+)"/i.exec(t);
  if (delay) return `已达额度上限，预计 ${durationText((delay[1] || delay[2]).trim())}后重置`;
  return '已达额度上限，请稍后重试';
}

function validationText(t) {
  const m = /validation_?url"?\s*[:=]\s*"([^"]+)"/i.exec(t) || /(https?:\/\/[^\s"'<>]+)/.exec(t);
  const link = m ? m[1].replace(/\\u0026/g, '&').replace(/\\\//g, '/').replace(/[.,;:!?)\]}'"]+$/, '') : '';
  return link ? `Google 账号需要安全验证，请在浏览器打开链接完成验证后重试：${link}` : 'Google 账号需要安全验证，请在浏览器打开链接完成验证后重试';
}

function limitText(t, row) {
  const five = /5-hour/i.test(t);
  let out = five ? '已用完 5 小时额度' : '已用完 7 天额度';
  // The quota the side bar shows for this session: its own, else its host's for its provider.
  const q = row ? sessionQuota(row, hosts.get(row.host ?? hosts.rootSlot())?.overview || null) : null;
  const when = resetText(q?.limits?.find?.((l) => l.label === (five ? '5h' : '7d'))?.resets);
  return when ? `${out}，${when}` : out;
}

const W = (s) => new RegExp(s.replace(/ /g, '\\s+'), 'i');
// A model the agent names ("haiku (claude-haiku-5-5)") by its one label, as
// the model chip names it.
function modelNamed(said, row, pane) {
  const alias = said.replace(/\s*\([^)]*\)\s*$/, '') || said;
  return call('model.badge', { model: alias, provider: row?.usage?.provider }, pane, row) || alias;
}

// The first row that matches gives the text; none leaves it unchanged.
export function localize(text, agent = 'claude', row = null, pane = null) {
  const raw = String(text ?? '').trim();
  // The agents wrap and pad their sentences: a phrase's words may stand apart
  // by any white space, so the rows read the text with each run as one space.
  const t = raw.replace(/\s+/g, ' ');
  const svc = serviceName(agent);
  const err = (code) => `${svc} 服务出错（${code}），请稍后重试`;
  let m;
  if (/^Compacted/.test(t)) return '已压缩上下文';
  // Claude Code names the model in backquotes, its full id in brackets inside them.
  if ((m = /^Set model to (?:`([^`]+)`|([^`\s(]+(?:\s[^`\s(]+)*?))(?:\s+and saved.*|\s+\(.*\))?$/.exec(t))) return `已切换模型为 ${modelNamed(m[1] ?? m[2], row, pane)}`;
  if ((m = /^Kept model as `?([^`]+?)`?$/.exec(t))) return `模型未切换，仍为 ${modelNamed(m[1], row, pane)}`;
  if ((m = /^Set effort level to (\S+)/.exec(t))) return `推理强度已设为 ${m[1]}`;
  if ((m = /^Session\s+renamed\s+to:\s*([\s\S]+)$/.exec(raw))) return `会话已重命名为「${m[1]}」`;
  if (/^(cancelled|canceled|resume cancelled)\.?$/i.test(t)) return '已取消';
  if (/^Copied to clipboard/.test(t)) return '已复制到电脑剪贴板';
  if (/QUOTA_EXHAUSTED/i.test(t)) return quotaText(t);
  if (/VALIDATION_REQUIRED/i.test(t)) return validationText(t);
  if (/corrupted thought signature|invalid signature in thinking block/i.test(t)) return '会话思考记录异常，请运行 /compact 或新开会话';
  if (/media attachments can't answer the agent's pending question/i.test(t)) return '当前有待回答的提问，暂不支持发送图片，请直接发送文字回答';
  if (/^API Error: Connection lost mid-response/.test(t)) return '连接中断，回复可能不完整';
  if (/^API Error: The response stopped arriving/.test(t)) return '回复中断，内容可能不完整';
  if (/^API Error: Your computer went to sleep/.test(t)) return '电脑进入了睡眠，回复可能不完整';
  if (/connection refused|ECONNREFUSED|TLS handshake|DNS (lookup|resolution) (error|failure|timeout)|failed to lookup address information|temporary failure in name resolution|network (is )?unreachable|no route to host/i.test(t)) return NET;
  if (/^API Error: Connection dropped/.test(t)) return `电脑与 ${svc} 服务的连接已断开，请检查代理设置后重试`;
  if (/^API Error: /.test(t) && /timed out|timeout/i.test(t)) return '请求超时，请重试';
  if (/^API Error: 529/.test(t) || /^API Error: .*overloaded/i.test(t)) return `${svc} 服务繁忙，请稍后重试`;
  if (/^API Error: 429/.test(t)) return '请求过于频繁，请稍后重试';
  if ((m = /^API Error: (5\d\d)\b/.exec(t))) return err(m[1]);
  if (/^API Error: 401/.test(t) || /^Not logged in/i.test(t)) return '未登录，请在电脑上运行 /login';
  if (/^(API Error: .*)?Prompt is too long/i.test(t)) return '会话超出上下文长度，请运行 /compact 压缩';
  if (/Credit balance is too low/i.test(t)) return '余额不足';
  if (/^You've hit your (5-hour|weekly) limit/i.test(t)) return limitText(t, row);
  if (/disabled Claude subscription access/i.test(t)) return '组织已停用 Claude Code 的订阅访问';
  if (/NOT_FOUND \(code 404\)|NOT_FOUND:|Requested entity was not found/i.test(t)) return '请求的会话或模型资源不存在，请切换模型或新开会话后重试';
  if (/RESOURCE_EXHAUSTED|429 Too Many Requests/i.test(t)) return '请求过于频繁，请稍后重试';
  if (/PERMISSION_DENIED|403 Forbidden/i.test(t)) return '当前账号无访问权限，请检查登录状态或权限设置后重试';
  if (/UNAUTHENTICATED|401 Unauthorized/i.test(t)) return '未登录或登录状态已过期，请在电脑上重新登录';
  if ((m = /\b(500 Internal Server Error|502 Bad Gateway|503 Service Unavailable|504 Gateway Timeout)\b/i.exec(t))) return err(m[1].slice(0, 3));
  if ((m = /INTERNAL.*\(code (5\d\d)\)/i.exec(t))) return err(m[1]);
  if (/INTERNAL: Internal error/i.test(t)) return err(500);
  if ((m = /\b(?:HTTP|status|code)\s*[:=]?\s*(500|502|503|504)\b/i.exec(t))) return err(m[1]);
  if (/proxyconnect|SOCKS\w*\s*(connect|proxy)|proxy error|ERR_PROXY_CONNECTION_FAILED|TUNNEL_CONNECTION_FAILED/i.test(t) ||
    /(127\.0\.0\.1|localhost|\[::1\])[\s\S]{0,60}refused|refused[\s\S]{0,60}(127\.0\.0\.1|localhost|\[::1\])/i.test(t)) return NET;
  if (/context deadline exceeded|DEADLINE_EXCEEDED|ETIMEDOUT|Client\.Timeout|i\/o timeout|timed out/i.test(t)) return NET;
  if (W('UNAVAILABLE|ECONNRESET|ENOTFOUND|EHOSTUNREACH|ENETUNREACH|getaddrinfo|fetch failed|socket hang up|dial tcp|no such host|failed to connect|stream disconnected|connection reset|unexpected eof').test(t)) return NET;
  if (/\bEOF\b/.test(t)) return NET;
  return raw;
}

// --- thinking ------------------------------------------------------------------------

export function thoughtLabel(thinking, startMs, durationMs, heading = '') {
  let s = thinking ? '思考中' : '思考过程';
  if (durationMs >= 500) s += ' ' + span(durationMs);
  if (heading) s += '：' + heading;
  return s;
}

export function extractThoughtHeading(text) {
  const paras = String(text ?? '').split(/\n\s*\n/);
  for (let i = paras.length - 1; i >= 0; i--) {
    const m = /\*\*([^*]+?)\*\*|__([^_]+?)__/.exec(paras[i]);
    if (!m) continue;
    const t = (m[1] || m[2]).replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/[*~_`]/g, '').replace(/…|\.{2,}/g, '')
      .replace(/\s+/g, ' ').trim();
    return t.length >= 2 && t.length <= 36 ? t : '';
  }
  return '';
}

// --- answers to questions -------------------------------------------------------------

const CANCELLED = /^(已取消|The user doesn't want to proceed|User declined|Cancelled)/;
// The answers a result's text spells out ("question"="answer" pairs, else
// numbered lines), or null when it spells none.
function parsedAnswers(t, qs) {
  const intro = /^Your questions have been answered:\s*/.exec(t);
  if (intro) {
    const pairs = [...t.slice(intro[0].length).matchAll(/"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"/g)];
    if (pairs.length) return pairs.map((p) => { const q = qs.find((x) => x.question === p[1]); return { tag: q?.header || p[1], header: q?.header || '', answer: p[2] }; });
  }
  const numbered = [];
  for (const line of t.split('\n')) {
    const m = /^A(\d+):\s*(.*)$/.exec(line);
    if (m) numbered.push({ n: Number(m[1]), answer: m[2] });
    else if (numbered.length) numbered[numbered.length - 1].answer += '\n' + line;
  }
  if (numbered.length) return numbered.map((a, i) => ({ tag: qs[i]?.header || qs[i]?.question || '', header: qs[i]?.header || '', answer: a.answer.trim() }));
  return null;
}

function answerPairs(ask, result) {
  if (Array.isArray(result?.answers) && result.answers.length) return result.answers.map((a) => ({ tag: a.header || a.question || '', header: a.header || '', answer: String(a.answer ?? '') }));
  const t = String(result?.text || '').trim();
  if (!t || CANCELLED.test(t)) return null;
  return parsedAnswers(t, ask?.input?.questions || []) || [{ tag: '', header: '', answer: t }];
}

export function answerText(ask, result) {
  const pairs = answerPairs(ask, result);
  if (!pairs || !pairs.length) return '';
  if (pairs.every((p) => p.answer === pairs[0].answer)) return pairs[0].answer;
  return pairs.map((p) => (p.header || pairs.length > 1 ? `${p.tag}：${p.answer}` : p.answer)).join('\n');
}

// The texts a pending message may have been sent as, to match it to a
// result: its one answer, structured and as its text spells it, and for a
// question also the text as it is. A plain tool's output is no answer.
export function resultAnswerTexts(result, isAsk) {
  const out = [];
  const one = (list) => { if (list.length && list.every((a) => a === list[0])) out.push(list[0]); };
  if (Array.isArray(result?.answers)) one(result.answers.map((a) => String(a.answer ?? '')));
  const t = String(result?.text || '').trim();
  if (t && !CANCELLED.test(t)) one((parsedAnswers(t, []) || []).map((p) => p.answer));
  if (isAsk && result?.text) out.push(String(result.text));
  return [...new Set(out)].filter(Boolean);
}

// --- grouping --------------------------------------------------------------------------

export const hasStreamingProgress = (s) => !!(s && (s.text || s.thought || s.tool));
export const streamProgressSig = (s) => (s ? `${(s.text || '').length}:${(s.thought || '').length}:${s.tool || ''}` : '');

// Errors followed by more work in the same turn vanish; repeats show once.
export function dedupErrorNotes(parts, shell = false, resumed = false) {
  if (shell) return parts;
  const drop = new Set();
  let progressAfter = resumed;
  for (let i = parts.length - 1; i >= 0; i--) {
    const it = parts[i];
    if (isBoundary(it)) progressAfter = false;
    else if (isProgress(it)) progressAfter = true;
    else if (isErrorNoteItem(it) && progressAfter) drop.add(it);
  }
  let lastErr = null;
  for (const it of parts) {
    if (drop.has(it)) continue;
    if (isErrorNoteItem(it)) {
      const t = localize(it.text);
      if (lastErr === t) drop.add(it); else lastErr = t;
    } else if (nonEmpty(it)) lastErr = null;
  }
  return drop.size ? parts.filter((p) => !drop.has(p)) : parts;
}

// Items in order → turns {key, user, head, parts}.
export function groupTurns(items, results = new Map()) {
  const out = [];
  let cur = null;
  let msg = null;
  let spoke = false; let tooled = false; let paused = false; let asked = false; let afterErr = false;
  const fresh = () => { spoke = tooled = paused = asked = false; };
  for (const it of items) {
    if (it.kind === 'result' || isSwitchCommand(it)) continue;
    const said = it.kind === 'user' || it.kind === 'peer';
    const wake = it.kind === 'note' && !!it.wake;
    const errNote = isErrorNoteItem(it);
    const different = !!it.msg && it.msg !== msg;
    const woke = !errNote && (paused || (different && ((spoke && !tooled && !afterErr) || asked)));
    if (said || wake || woke || !cur) {
      cur = { key: String(it.id), user: said ? it : null, head: null, parts: [] };
      out.push(cur);
      afterErr = false;
    }
    if (said || wake || woke || (different && !errNote)) { msg = it.msg || msg; fresh(); }
    if (said) continue;
    if (it.kind === 'note' && it.idle) { if (!cur.head) { cur.head = it; continue; } }
    const shell = isShellUser(cur.user);
    if (errNote && !shell) {
      afterErr = true;
      const prev = [...cur.parts].reverse().find(nonEmpty);
      if (prev && isErrorNoteItem(prev) && localize(prev.text) === localize(it.text)) continue;
    } else if (isProgress(it)) afterErr = false;
    if (it.kind === 'text' && !it.commentary) spoke = true;
    cur.parts.push(it);
    if (it.kind === 'tool') {
      if (PAUSE_TOOLS.has(it.name)) {
        const res = results.get(it.tool);
        const ans = res && it.name === 'AskUserQuestion' ? answerText(it, res) : '';
        if (ans) {
          cur = { key: res.id ? String(res.id) : `${it.id}:ans`, user: { kind: 'user', id: `${it.id}:ans`, text: ans, time: res.time || it.time, label: '回答提问', synthetic: true }, head: null, parts: [] };
          out.push(cur);
          fresh();
        } else if (res) paused = true;
        else asked = true;
      } else tooled = true;
    }
  }
  for (const t of out) if (t.parts.length > 1) t.parts = dedupErrorNotes(t.parts, isShellUser(t.user));
  return out;
}

// Commentary that joins the process; the latest stays while no formal reply exists.
export function computeWorkCommentaries(parts, streamingFinal = false) {
  const chosen = new Set();
  const list = parts.filter((p) => nonEmpty(p) && p.kind !== 'thinking');
  list.forEach((p, i) => {
    if (p.kind !== 'text' || !p.commentary || !String(p.text || '').trim()) return;
    const next = list[i + 1];
    if (next && next.kind === 'tool' && PAUSE_TOOLS.has(next.name)) return;
    chosen.add(p);
  });
  const formal = parts.some((p) => p.kind === 'text' && !p.commentary && String(p.text || '').trim());
  if (!formal && !streamingFinal) {
    const last = [...parts].reverse().find((p) => p.kind === 'text' && p.commentary && String(p.text || '').trim());
    if (last) chosen.delete(last);
  }
  return chosen;
}

const isWork = (p, chosen) => (p.kind === 'tool' && !PAUSE_TOOLS.has(p.name)) || p.kind === 'thinking' || chosen.has(p);

export function segment(parts, running, chosen, { shell = false, resumed = false } = {}) {
  const list = dedupErrorNotes(parts, shell, resumed).filter(nonEmpty);
  const out = [];
  for (const p of list) {
    const w = isWork(p, chosen);
    const last = out[out.length - 1];
    if (last && last.work === w) last.items.push(p); else out.push({ work: w, items: [p] });
  }
  return out;
}

export const foldKey = (turn, n) => (n === 0 ? turn.key : `${turn.key}:${n}`);

// --- the pane's context ---------------------------------------------------------------

let ctx = null;
export function withTurnCtx(c, fn) {
  const prev = ctx;
  ctx = c;
  try { return fn(); } finally { ctx = prev; }
}
const C = () => ctx || { results: new Map(), openSteps: new Set(), openFolds: new Set(), openWork: new Set(), session: '', slot: 1 };

export function shortCount(n) {
  if (n < 1000) return String(n);
  if (n < 10000) return `${(n / 1000).toFixed(1).replace(/\.0$/, '')}k`;
  if (n < 1e6) return `${Math.round(n / 1000)}k`;
  return `${(n / 1e6).toFixed(1).replace(/\.0$/, '')}M`;
}

// Output tokens of some parts: the largest count per model message, summed.
export function outTokens(parts) {
  const by = new Map();
  for (const p of parts) if (p.msg && p.out > 0) by.set(p.msg, Math.max(by.get(p.msg) || 0, p.out));
  let n = 0;
  for (const v of by.values()) n += v;
  return n;
}

// The working line under a running turn. `row`: the session's row (none for a
// sub-agent's run, whose record is `run`); `waiting`: its pending messages;
// `pressed`: a stop key press is held. Answers null when no line shows, else
// {label, from (the kick-off, ms), tokens, beside (also beside a thinking block)}.
export function workingState({ row, items = [], turns = [], waiting = [], pressed = false, run = null }) {
  let from = 0;
  let tokens = 0;
  const last = turns[turns.length - 1];
  const fromTurn = () => last?.user?.time || last?.parts[0]?.time || 0;
  if (run) {
    if (!run.running) return null;
    from = run.start || fromTurn();
    tokens = last ? outTokens(last.parts) : 0;
    return { label: pressed ? '正在停止' : '进行中', from, tokens, beside: pressed };
  }
  if (!row?.live || row.status !== 'busy') return null;
  // Just compacted: the compaction's divider is newer than the row's news.
  const end = items[items.length - 1];
  const endTime = typeof end?.time === 'number' ? end.time : Date.parse(end?.time || '') || 0;
  if (row.compacted || (row.compacting && end?.kind === 'divider' && endTime > (row.at || 0))) return null;
  const sent = waiting.filter((m) => m?.sent && m.idle && !m.queued && !m.lost && !m.dropped);
  const compacting = !!row.compacting || sent.some((m) => /^\/compact\b/.test(String(m.text || '').trim()));
  // A message sent while idle started this turn: its clock, and no tokens of the turn before.
  if (sent.length) from = Math.min(...sent.map((m) => m.at || Date.now()));
  else { from = fromTurn(); tokens = last ? outTokens(last.parts) : 0; }
  return { label: pressed ? '正在停止' : compacting ? '压缩中' : '进行中', from, tokens, beside: pressed || compacting };
}

const NOT_COUNTED = new Set(['ToolSearch', 'ListAgents', 'TodoWrite', 'TaskCreate', 'TaskUpdate', 'TaskList', 'TaskGet', 'TaskOutput', 'TaskStop', 'Monitor', 'ScheduleWakeup', 'EnterPlanMode', 'ExitPlanMode']);

export function summary(items) {
  const tools = items.filter((p) => p.kind === 'tool');
  const distinct = (f) => new Set(tools.filter(f).map((t) => fileOf(t.input))).size;
  const count = (names) => tools.filter((t) => names.includes(t.name)).length;
  const out = [];
  // An edit the user refused (or that failed) changed no file.
  const edits = distinct((t) => EDITS.has(t.name) && !resultOf(t)?.error);
  if (edits) out.push(`修改 ${edits} 个文件`);
  if (count(['Bash'])) out.push(`执行 ${count(['Bash'])} 条命令`);
  const reads = distinct((t) => t.name === 'Read');
  if (reads) out.push(`读取 ${reads} 个文件`);
  if (count(['Grep', 'Glob'])) out.push(`搜索 ${count(['Grep', 'Glob'])} 次`);
  if (count(['WebSearch', 'WebFetch'])) out.push(`查阅网页 ${count(['WebSearch', 'WebFetch'])} 次`);
  if (count(['Agent', 'Task'])) out.push(`${count(['Agent', 'Task'])} 个子代理`);
  const to = new Set(tools.filter((t) => t.name === 'SendMessage').map((t) => t.input?.to));
  if (to.size) out.push(`给 ${to.size} 个会话发消息`);
  const skills = [...new Set(tools.filter((t) => t.name === 'Skill').map((t) => t.input?.skill).filter(Boolean))];
  if (skills.length) out.push(`使用技能 ${skills.slice(0, 2).join('、')}${skills.length > 2 ? ` 等 ${skills.length} 个` : ''}`);
  if (count(['AskUserQuestion'])) out.push(`提问 ${count(['AskUserQuestion'])} 次`);
  const other = new Map();
  const known = new Set(['Write', 'Edit', 'MultiEdit', 'NotebookEdit', 'Bash', 'Read', 'Grep', 'Glob', 'WebSearch', 'WebFetch', 'Agent', 'Task', 'SendMessage', 'Skill', 'AskUserQuestion']);
  for (const t of tools) {
    if (known.has(t.name) || NOT_COUNTED.has(t.name)) continue;
    const key = /^mcp__([^_]+(?:_[^_]+)*?)__/.exec(t.name)?.[1] || t.name;
    other.set(key, (other.get(key) || 0) + 1);
  }
  for (const [k, n] of other) out.push(`调用 ${k} ${n} 次`);
  return out.join('，');
}

// --- drawing -------------------------------------------------------------------------

const resultOf = (it) => (it.kind === 'tool' ? C().results.get(it.tool) : null);
const PIC_EXT = /\.(png|jpe?g|webp|gif|heic|heif|svg|avif|bmp)$/i;

function toggle(set, key) {
  if (set.has(key)) set.delete(key); else set.add(key);
  call('thread.render', C().pane);
}

// The status line under a sub-agent's step.
export function agentLine(a, now = Date.now()) {
  if (a.failed) return '出错';
  if (a.running) {
    const doing = a.doing ? ' ' + (TOOL_NAMES[a.doing] || a.doing) : '';
    return `进行中 ${span(Math.max(0, now - (a.start || now)))}${doing}`;
  }
  return a.end > a.start ? `已完成 ${span(a.end - a.start)}` : '已完成';
}

// Once a second: the running sub-agents' lines of a pane's thread.
export function tickAgents(root, agents, now = Date.now()) {
  for (const el of root?.querySelectorAll?.('.step-sub[data-agent-tool]') || []) {
    const a = agents?.[el.dataset.agentTool];
    if (!a?.running || el.closest('.step')?.classList.contains('failed')) continue;
    const text = agentLine(a, now);
    if (el.textContent !== text) el.textContent = text;
  }
}

export function stepNode(it) {
  const c = C();
  const res = resultOf(it);
  const key = String(it.tool || it.id);
  const open = c.openSteps.has(key);
  const running = !res && c.live;
  const cls = `step${open ? ' open' : ''}${res?.error ? ' failed' : ''}${running ? ' running' : ''}`;
  const parts = [h('span', { class: 'step-ico' }, icon(TOOL_ICONS[it.name] || 'tool'))];
  const picsN = Number(res?.images) || res?.pics?.length || 0;
  if (it.name === 'Read' && !res?.error && (PIC_EXT.test(fileOf(it.input)) || picsN === 1) && picsN <= 1) {
    parts.push(h('span', { class: 'step-what' }, '读取 ', pill(fileOf(it.input))));
    // The pill too shows the picture, not the file in the files pane.
    const view = (opts) => (e) => { e.stopPropagation(); call('files.openGallery', readPicGallery(c.session, fileOf(it.input), res, c.slot), 0, opts); };
    return h('div', { class: cls, dataset: { tool: it.name, key } },
      h('div', { class: 'step-head pic-read', title: '查看图片', onclick: view({}), ondblclick: view({ full: true }) }, parts));
  }
  if (it.name === 'Write' && res?.created) parts.push(h('span', { class: 'step-what' }, '新建 ' + baseName(fileOf(it.input))));
  else {
    parts.push(h('span', { class: 'step-what' }, toolWhat(it)));
    if (EDITS.has(it.name) && !res?.error) {
      const st = editStat(it);
      if (st.added) parts.push(h('span', { class: 'stat add' }, `+${st.added}`));
      if (st.removed) parts.push(h('span', { class: 'stat del' }, `\u2212${st.removed}`));
    }
  }
  if (picsN) parts.push(resultPics(c.session, res, c.slot));
  const kid = childOf(it, res);
  const row = kid && call('thread.rowOf', kid);
  if (row) parts.push(h('button', { class: 'step-kid', type: 'button', onclick: (e) => { e.stopPropagation(); call('thread.openKid', kid); } }, `打开子会话「${row.title || '会话'}」`));
  if ((it.name === 'Agent' || it.name === 'Task') && c.agents?.[it.tool]) {
    const a = { ...c.agents[it.tool], failed: !!res?.error };
    return h('div', { class: cls, dataset: { tool: it.name, key } },
      h('div', { class: 'step-head', onclick: () => call('thread.openAgent', a.id) }, parts, icon('chevron')),
      h('div', { class: 'step-sub', dataset: { agentTool: it.tool } }, agentLine(a)));
  }
  // A change that went through opens the turn's changes at its file.
  if (CHANGE_TOOLS.has(it.name) && res && !res.error && fileOf(it.input)) {
    parts.push(h('span', { class: 'step-chev' }, icon('chevron')));
    return h('div', { class: cls.replace(' open', ''), dataset: { tool: it.name, key } }, h('div', { class: 'step-head', onclick: (e) => {
      const t = e.currentTarget.closest('.turn[data-key]');
      if (t) call('changes.open', c.session, t.dataset.key, it.tool, c.pane);
    } }, parts));
  }
  parts.push(h('span', { class: 'step-chev' }, icon(open ? 'down' : 'chevron')));
  return h('div', { class: cls, dataset: { tool: it.name, key } },
    h('div', { class: 'step-head', onclick: () => toggle(c.openSteps, key) }, parts), open ? stepBody(it, res) : null);
}

function readsNode(run) {
  const c = C();
  const key = `${run[0].tool}:reads`;
  if (c.openSteps.has(key)) return h('div', { class: 'reads open' }, run.map(stepNode));
  const paths = [...new Set(run.map((t) => fileOf(t.input)).filter(Boolean))];
  const parts = [];
  if (!paths.length) parts.push(`读取 ${run.length} 个文件`);
  else if (paths.every((p) => PIC_EXT.test(p))) parts.push('读取 ', pill(paths[0]), paths.length >= 2 ? ` 等 ${paths.length} 张图片` : run.length > 1 ? ` ${run.length} 段` : '');
  else {
    let shown = paths.slice(0, 3);
    if (shown.length === 3 && shown.reduce((n, p) => n + baseName(p).length, 0) > 36) shown = shown.slice(0, 2);
    parts.push('读取 ', ...shown.flatMap((p, i) => (i ? [' ', pill(p)] : [pill(p)])),
      paths.length > shown.length ? ` 等 ${paths.length} 个文件` : paths.length === 1 && run.length > 1 ? ` ${run.length} 段` : '');
  }
  return h('div', { class: 'step reads', dataset: { key } },
    h('div', { class: 'step-head', onclick: (e) => { if (!e.target.closest('.ref')) toggle(c.openSteps, key); } },
      h('span', { class: 'step-ico' }, icon('eye')), h('span', { class: 'step-what' }, parts)));
}

function thoughtNode(it) {
  const c = C();
  const key = `${it.id}:thought`;
  const open = c.openSteps.has(key);
  return h('div', { class: `step thought${open ? ' open' : ''}`, dataset: { key } },
    h('div', { class: 'step-head', onclick: () => toggle(c.openSteps, key) },
      h('span', { class: 'step-ico' }, icon('info')),
      h('span', { class: 'step-what' }, thoughtLabel(false, 0, it.durationMs || 0, extractThoughtHeading(it.text))),
      h('span', { class: 'step-chev' }, icon(open ? 'down' : 'chevron'))),
    open ? h('div', { class: 'step-body thought-body' }, markdown(it.text, false)) : null);
}

function noteNode(it, shell) {
  if (shell) {
    return h('div', { class: 'term-card' }, h('div', { class: 'term-bar' }, it.error ? '终端输出（执行失败）' : '终端输出', copyButton(it.text || '')),
      h('pre', null, it.text || ''));
  }
  const t = localize(it.text, C().row?.agent, C().row, C().pane);
  return h('div', { class: `note${it.error ? ' error' : ''}`, dataset: { id: it.id } }, t.length > 80 ? h('pre', { class: 'note-pre' }, t) : t);
}

// The text a stopped session's row gives for its error, if any.
const stopText = (r) => (typeof r?.stopped === 'string' ? r.stopped : r?.stopped?.error || r?.stopped?.text || '');
const isIdleNotice = (it) => it?.kind === 'note' && !!it.idle;

// A watched session stopped: "「<sender>」停下了", its time and report, and
// the sender's own stop error on its latest notice; a repeat of the
// sender's previous notice is left out. Opens the sender when it is known.
// What an idle notice shows: none for a repeat, else its sender's row (when
// known) and its text.
// The session a message or notice names as its sender, by id or by title
// (one of the same host first), when the page knows it.
function senderRow(from, c) {
  const rows = c.rows || [];
  return from ? rows.find((r) => r.session === from) || rows.find((r) => r.title === from && r.host === c.row?.host)
    || rows.find((r) => r.title === from) || null : null;
}

function idleNoticeView(it, items, c) {
  const from = String(it.from || '');
  const mine = items.filter((x) => isIdleNotice(x) && String(x.from || '') === from);
  const at = mine.findIndex((x) => x === it || String(x.id) === String(it.id));
  const prev = at > 0 ? mine[at - 1] : null;
  if (prev && String(prev.text || '') === String(it.text || '')) return null;
  const sender = senderRow(from, c);
  let text = `「${from || '会话'}」停下了`;
  if (it.time) text += ` ${clock(it.time)}`;
  if (it.text) text += `：${it.text}`;
  const stop = stopText(sender);
  if (at === mine.length - 1 && sender?.stopped && stop && !String(it.text || '').includes(stop)) text += ` 已中断：${stop}`;
  return { sender, text };
}

export function idleNoticeNode(it, items = C().items || []) {
  const c = C();
  const v = idleNoticeView(it, items, c);
  if (!v) return null;
  const attrs = { class: 'note idle-notice', dataset: { id: it.id } };
  if (!v.sender) return h('div', attrs, v.text);
  return h('button', { ...attrs, type: 'button', title: '打开该会话', onclick: () => call('thread.openSession', v.sender.session, null, c.pane) }, v.text);
}

// What a turn draws from outside its items, so that a drawn turn is drawn
// again when any of it changes: the parent's brief, every idle notice as it
// reads, every `vesk new` step's child session that is known, and every
// sub-agent's state. Entries are separated by U+001E, fields by U+0000.
// A sub-agent's hand-back is named by that sub-agent's task, once the list of them is read.
const handBackName = (c, u) => (u?.agent ? Object.values(c.agents || {}).find((a) => a.id === u.agent)?.description || '' : '');

export function turnRefs(t, c) {
  const out = [];
  const items = c.items || [];
  const rows = c.rows || [];
  const brief = briefParent(c, t.user);
  if (brief) out.push(['brief', brief.parent, brief.parentTitle]);
  const handBack = handBackName(c, t.user);
  if (handBack) out.push(['from', t.user.agent, handBack]);
  if (t.user?.from) out.push(['sender', t.user.from, t.user.fromSession || senderRow(t.user.from, c)?.session || '']);
  for (const it of [t.head, ...t.parts]) {
    if (!isIdleNotice(it)) continue;
    const v = idleNoticeView(it, items, c);
    out.push(['idle', it.id, v ? 0 : 1, v?.sender?.session || '', v?.text || '']);
  }
  for (const q of t.parts) {
    if (q.kind !== 'tool') continue;
    const kid = childOf(q, c.results?.get(q.tool));
    const row = kid && rows.find((r) => r.session === kid || r.key === kid);
    if (row) out.push(['kid', q.id, kid, row.title || '']);
    const a = (q.name === 'Agent' || q.name === 'Task') && c.agents?.[q.tool];
    if (a) out.push(['agent', a.id, a.description, a.finished, a.start, a.end, a.doing, a.running]);
  }
  return out.map((f) => f.join('\u0000')).join('\u001e');
}

// The arrival fade plays once: a kept element the thread moves later would
// play it again while it still had the class.
function fadeIn(el) {
  el.classList.add('fresh');
  const done = (e) => { if (e.target !== el) return; el.classList.remove('fresh'); el.removeEventListener('animationend', done); el.removeEventListener('animationcancel', done); };
  el.addEventListener('animationend', done);
  el.addEventListener('animationcancel', done);
}

function plainNode(it, shell) {
  const c = C();
  if (isIdleNotice(it)) return idleNoticeNode(it);
  if (it.kind === 'text') {
    const el = markdown(it.text, true, c.session, { slot: c.slot });
    if (!c.shown?.has(String(it.id)) && c.animate && !call('thread.wasStreamedText', it.text, c.pane)) fadeIn(el);
    el.dataset.id = String(it.id);
    return el;
  }
  if (it.kind === 'divider') return h('div', { class: 'divider' }, h('span', null, it.text || ''));
  if (it.kind === 'note') return noteNode(it, shell);
  if (it.kind === 'tool') return stepNode(it);
  if (it.kind === 'thinking') return thoughtNode(it);
  return null;
}

export function workNodes(items, live, turn) {
  const out = [];
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (it.kind === 'tool' && it.name === 'Read') {
      let j = i;
      while (j + 1 < items.length && items[j + 1].kind === 'tool' && items[j + 1].name === 'Read') j++;
      if (j > i) { out.push(readsNode(items.slice(i, j + 1))); i = j; continue; }
    }
    if (it.kind === 'text') {
      const el = markdown(it.text, true, C().session, { slot: C().slot });
      el.classList.add('work-note');
      out.push(el);
      continue;
    }
    out.push(plainNode(it, isShellUser(turn?.user)));
  }
  return out.filter(Boolean);
}

const lastTime = (items) => {
  let t = 0;
  for (const it of items) {
    t = Math.max(t, it.time || 0);
    const r = resultOf(it);
    if (r) t = Math.max(t, r.time || 0);
  }
  return t;
};

function foldText(turn, seg, n, segs) {
  const items = seg.items;
  const tools = items.filter((p) => p.kind === 'tool');
  const pureThink = items.every((p) => p.kind === 'thinking');
  const from = segs.filter((s) => s.work).length === 1 && segs[0] === seg && turn.user?.time ? turn.user.time : items[0].time || 0;
  let dur = lastTime(items) - from;
  if (!(dur > 0)) dur = items.reduce((a, p) => a + (p.durationMs || 0), 0);
  let head;
  if (pureThink) head = '思考过程' + (dur >= 500 ? ' ' + span(dur) : '');
  else if (dur > 0) head = '用时 ' + span(dur);
  else head = tools.length ? `共 ${items.length} 步` : `处理 ${items.length} 步`;
  let tokens = 0;
  if (!pureThink) {
    if (segs.filter((s) => s.work).length === 1) tokens = outTokens(turn.parts);
    else {
      const lines = new Set(items.map((p) => String(p.id).split('.')[0]));
      tokens = outTokens(turn.parts.filter((p) => lines.has(String(p.id).split('.')[0])));
    }
  }
  const failed = tools.filter((t) => resultOf(t)?.error).length;
  let sum = summary(items);
  if (!sum && !tools.length && dur > 0) sum = `处理 ${items.length} 步`;
  return [head, tokens ? `${shortCount(tokens)} token` : '', sum].filter(Boolean).join(' ') + (failed ? ` ${failed} 步出错` : '');
}

function workSegment(turn, seg, n, segs, expanded) {
  const c = C();
  const key = foldKey(turn, n);
  const open = expanded || c.openFolds.has(key);
  const fold = expanded ? null : h('button', { class: `fold${open ? ' open' : ''}`, type: 'button', dataset: { key },
    onclick: (e) => toggleFold(c, key, e.currentTarget) }, h('span', null, foldText(turn, seg, n, segs)), icon(open ? 'down' : 'chevron'));
  if (!open) return h('div', { class: 'work', dataset: { key } }, fold);
  let nodes = workNodes(seg.items, expanded, turn);
  let more = null;
  if (nodes.length > 8) {
    const all = c.openWork.has(key);
    if (!all) {
      more = h('button', { class: 'more-steps', type: 'button', onclick: () => toggle(c.openWork, key) }, `前面还有 ${nodes.length - 6} 步`);
      nodes = nodes.slice(-6);
    } else more = h('button', { class: 'more-steps', type: 'button', onclick: () => toggle(c.openWork, key) }, '收起较早的步骤');
  }
  return h('div', { class: 'work open', dataset: { key } }, fold, h('div', { class: 'work-body' }, more, nodes));
}

// A fold opens growing from the height it had and closes shrinking its
// block first, so the reader keeps track of what moved.
const FOLD_MS = 220;
const still = () => !!globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
function resize(el, from, to) {
  if (!el?.animate || still() || from === to) return null;
  return el.animate([{ height: `${from}px`, overflow: 'hidden' }, { height: `${to}px`, overflow: 'hidden' }],
    { duration: FOLD_MS, easing: 'cubic-bezier(0.2, 0, 0, 1)' });
}
function toggleFold(c, key, btn) {
  const work = btn.closest('.work');
  const box = btn.closest('.turn')?.parentElement;
  const redraw = () => call('thread.render', c.pane);
  if (c.openFolds.has(key)) {
    if (work?.dataset.closing) return;
    const shrink = resize(work, work?.offsetHeight || 0, btn.offsetHeight);
    const done = () => { c.openFolds.delete(key); redraw(); };
    if (!shrink) { done(); return; }
    work.dataset.closing = '1';
    shrink.onfinish = done;
    shrink.oncancel = done;
    return;
  }
  const from = work?.offsetHeight || btn.offsetHeight;
  c.openFolds.add(key);
  redraw();
  const grown = box?.querySelector(`.work[data-key="${globalThis.CSS?.escape ? CSS.escape(key) : key}"]`);
  if (grown) resize(grown, from, grown.offsetHeight);
}

function turnChanges(turn) {
  return new Set(turn.parts.filter((p) => p.kind === 'tool' && CHANGE_TOOLS.has(p.name) && !C().results.get(p.tool)?.error).map((p) => fileOf(p.input)).filter(Boolean));
}

export function isLiveTurn(last) {
  const c = C();
  if (!last) return false;
  if (c.agentRun) return !!c.agentRun.running;
  const row = c.row;
  if (row) return !!row.live && (row.status === 'busy' || row.status === 'waiting');
  return hasStreamingProgress(c.streaming);
}

// The brief of a child session: its first message that is no command (when
// the window starts at the beginning) names the session it came from.
export function briefParent(c, user) {
  const row = c.row;
  const pid = row?.directParent || row?.parent;
  if (!pid || !user || c.agentView || (c.pane?.start ?? 0) !== 0) return null;
  const first = (c.items || []).find((it) => it.kind === 'user' && !String(it.text || '').trimStart().startsWith('/'));
  if (!first || String(first.id) !== String(user.id)) return null;
  const title = (c.rows || []).find((r) => r.session === pid || r.key === pid)?.title;
  return title ? { parent: pid, parentTitle: title } : null;
}

// One turn as a section.
export function turnNode(turn, last) {
  const c = C();
  const shell = isShellUser(turn.user);
  const live = isLiveTurn(last);
  const streamingFinal = live && !c.agentRun && !!c.streaming?.text && !c.streaming.textCommentary;
  const kids = [];
  if (turn.head) kids.push(plainNode(turn.head, false));
  if (turn.user) {
    const u = turn.user;
    const brief = briefParent(c, u);
    const agentName = handBackName(c, u);
    kids.push(saidBubble(u.text, { id: String(u.id), session: c.session, slot: c.slot, time: u.time, label: c.agentView && !u.label ? '任务' : u.label,
      from: u.from, agent: u.agent, agentName, images: u.images, pics: u.pics, parent: brief?.parent ?? u.parent, parentTitle: brief?.parentTitle ?? u.parentTitle,
      fromSession: u.fromSession || (u.from ? senderRow(u.from, c)?.session : '') || '', pane: c.pane }));
  }
  const chosen = computeWorkCommentaries(turn.parts, streamingFinal);
  const segs = segment(turn.parts, live, chosen, { shell, resumed: live && last && hasStreamingProgress(c.streaming) });
  let workN = 0;
  const nodes = [];
  segs.forEach((seg, i) => {
    if (seg.work) {
      const isLastSeg = i === segs.length - 1;
      const pending = seg.items.some((p) => p.kind === 'tool' && !c.results.get(p.tool));
      const expanded = live && ((isLastSeg && !streamingFinal) || pending);
      nodes.push({ work: true, el: withLive(live, () => workSegment(turn, seg, workN, segs, expanded)) });
      workN++;
    } else nodes.push({ work: false, el: h('div', { class: 'display' }, withLive(live, () => seg.items.map((p) => plainNode(p, shell)))) });
  });
  const changed = live ? null : turnChanges(turn);
  const replies = turn.parts.filter((p) => p.kind === 'text' && !p.commentary && String(p.text || '').trim());
  const btn = changed?.size ? h('button', { class: 'changes-btn', type: 'button', onclick: () => call('changes.open', c.session, turn.key) }, icon('diff'), `查看本轮修改 ${changed.size} 个文件`) : null;
  const meta = !live && replies.length ? h('div', { class: 'meta' }, h('span', null, dayTime(replies[replies.length - 1].time || 0)), copyButton(replies.map((r) => r.text).join('\n\n'))) : null;
  const lastDisplay = nodes.length && !nodes[nodes.length - 1].work ? nodes.pop() : null;
  for (const n of nodes) kids.push(n.el);
  if (lastDisplay || btn || meta) kids.push(h('div', { class: 'answer' }, lastDisplay?.el, btn, meta));
  // A turn of nothing but a repeated notice takes no room.
  const empty = !kids.some(Boolean);
  return h('section', { class: `turn${empty ? ' is-empty' : ''}`, dataset: { key: turn.key } }, kids);
}

// The key of the process fold whose steps hold the first item passing
// `test`, or '' when it is drawn outside every fold (the segments `turnNode`
// draws; `last`: the turn is the thread's last).
export function foldKeyOf(turn, test, last = false) {
  const c = C();
  const live = isLiveTurn(last);
  const streamingFinal = live && !c.agentRun && !!c.streaming?.text && !c.streaming.textCommentary;
  const segs = segment(turn.parts, live, computeWorkCommentaries(turn.parts, streamingFinal),
    { shell: isShellUser(turn.user), resumed: live && last && hasStreamingProgress(c.streaming) });
  let n = 0;
  for (const seg of segs) {
    if (!seg.work) continue;
    if (seg.items.some(test)) return foldKey(turn, n);
    n++;
  }
  return '';
}

function withLive(live, fn) {
  const c = C();
  const was = c.live;
  c.live = live;
  try { return fn(); } finally { c.live = was; }
}

export function skelTurns() {
  return skel(h('section', { class: 'turn skel-turn' },
    h('div', { class: 'said' }, h('div', { class: 'bubble' }, skelPad(13))),
    h('div', { class: 'reply' }, h('p', null, skelPad(19)), h('p', null, skelPad(12))),
    ['Read', 'Edit', 'Bash'].map((t, i) => h('div', { class: 'step', dataset: { tool: t } }, h('div', { class: 'step-head' }, skelPad([9, 11, 7][i]))))));
}

// A long message folded to its first line.
export const foldedText = (text) => String(text ?? '').split('\n').find((l) => l.trim()) || '';

provide('turn.foldedText', foldedText);
provide('turn.localNote', (note) => localize(note?.text));
provide('turn.turns', (pane) => {
  const p = pane?.state && pane.refs ? pane.state : pane;
  return p ? withTurnCtx({ ...C(), results: p.results }, () => groupTurns(p.items || [], p.results || new Map())) : [];
});
