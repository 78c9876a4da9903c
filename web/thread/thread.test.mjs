// The conversation's pure parts: turns and their process folds, notices in
// Chinese, the typing pace and its safe ends, paths in text, the thread
// cache and picture variants.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const turn = await import('./turn.js');
const steps = await import('./steps.js');
const stream = await import('./thread_stream.js');
const refs = await import('./file_refs.js');
const cites = await import('./file_citations.js');
const cache = await import('./thread_cache.js');
const img = await import('./image_original.js');

const user = (id, text, extra = {}) => ({ id, kind: 'user', text, time: 1000, ...extra });
const tool = (id, name, input, extra = {}) => ({ id, kind: 'tool', tool: `t${id}`, name, input, time: 2000, ...extra });
const result = (id, forTool, text, extra = {}) => ({ id, kind: 'result', tool: forTool, text, time: 3000, error: false, ...extra });
const text = (id, t, extra = {}) => ({ id, kind: 'text', text: t, time: 4000, ...extra });
const errNote = (id, t) => ({ id, kind: 'note', text: t, error: true, time: 5000 });
const results = (...rs) => new Map(rs.map((r) => [r.tool, r]));

test('user rows of one transcript line are one message', () => {
  const u = (id, text, extra = {}) => ({ id, kind: 'user', text, ...extra });
  const cases = [
    { name: 'words around a picture', items: [u('5.0', '先看', { images: 1 }), u('5.1', '再说'), { id: '6.0', kind: 'text', text: '好' }],
      want: [['5.0', '先看\n\n再说', ['5.1']], ['6.0', '好']] },
    { name: 'picture first', items: [u('5.0', '', { images: 1 }), u('5.1', '看看')], want: [['5.0', '看看', ['5.1']]] },
    { name: 'lines apart', items: [u('5.0', 'a'), u('7.0', 'b')], want: [['5.0', 'a'], ['7.0', 'b']] },
    { name: 'a result between', items: [u('5.0', 'a'), { id: '5.1', kind: 'result', text: 'r' }, u('5.2', 'b')],
      want: [['5.0', 'a'], ['5.1', 'r'], ['5.2', 'b']] },
  ];
  for (const c of cases) {
    const got = turn.joinLineWords(c.items).map((it) => [it.id, it.text, ...(it.joined ? [it.joined] : [])]);
    assert.deepEqual(got, c.want, c.name);
  }
  const plain = [u('1.0', 'x')];
  assert.equal(turn.joinLineWords(plain), plain, 'nothing to join: the same list');
});

test('turns: an answered question opens its own turn; errors followed by work vanish, a final one stays once', () => {
  const ask = tool('2.0', 'AskUserQuestion', { questions: [{ question: '用哪种?', header: '方案' }] });
  const ans = result('3.0', 't2.0', '', { answers: [{ header: '方案', question: '用哪种?', answer: 'A' }] });
  let ts = turn.groupTurns([user('1.0', 'hi'), ask, ans, text('4.0', 'ok, A')], results(ans));
  assert.equal(ts.length, 2);
  assert.equal(ts[1].user.label, '回答提问');
  assert.equal(ts[1].user.text, 'A');
  assert.deepEqual(ts[1].parts.map((p) => p.id), ['4.0']);

  const b1 = tool('3.0', 'Bash', { command: 'ls' });
  const r1 = result('3.5', 't3.0', 'a');
  ts = turn.groupTurns([user('1.0', 'go'), errNote('2.0', 'API Error: 529 overloaded'), b1, r1, errNote('5.0', 'API Error: 529 overloaded'),
    errNote('6.0', 'API Error: 529 overloaded')], results(r1));
  assert.equal(ts.length, 1);
  assert.deepEqual(ts[0].parts.map((p) => p.id), ['3.0', '5.0']);
});

test('turns: commentary joins the process unless it explains a question or is the only word so far', () => {
  const c1 = text('2.0', 'looking', { commentary: true });
  const b = tool('3.0', 'Bash', { command: 'ls' });
  const c2 = text('4.0', 'still looking', { commentary: true });
  assert.deepEqual([...turn.computeWorkCommentaries([c1, b, c2])], [c1]);
  const final = text('5.0', 'done');
  assert.deepEqual([...turn.computeWorkCommentaries([c1, b, c2, final])], [c1, c2]);
  const ask = tool('6.0', 'AskUserQuestion', {});
  assert.deepEqual([...turn.computeWorkCommentaries([c1, ask, final])], []);
  const segs = turn.segment([c1, b, c2, final], false, new Set([c1, c2]));
  assert.deepEqual(segs.map((s) => [s.work, s.items.length]), [[true, 3], [false, 1]]);
});

test('turns: the fold that holds an item, for a finder match drawn inside it', () => {
  const items = [user('1.0', 'go'), text('2.0', 'looking', { commentary: true }), tool('3.0', 'Bash', { command: 'ls' }),
    text('4.0', 'between'), tool('5.0', 'Bash', { command: 'pwd' }), text('6.0', 'still looking', { commentary: true }),
    tool('7.0', 'Bash', { command: 'id' }), text('8.0', 'done')];
  const res = results(result('3.1', 't3.0', 'a'), result('5.1', 't5.0', 'b'), result('7.1', 't7.0', 'c'));
  const [t] = turn.groupTurns(items, res);
  const holding = (id) => turn.withTurnCtx({ results: res, openSteps: new Set(), openFolds: new Set(), openWork: new Set() },
    () => turn.foldKeyOf(t, (q) => q.id === id));
  assert.deepEqual(['2.0', '4.0', '6.0', '8.0', '1.0'].map(holding), [t.key, '', `${t.key}:1`, '', '']);
});

test('turns: the fold summary counts files, commands and tools', () => {
  const items = [
    tool('1', 'Edit', { file_path: '/a/x.js' }), tool('2', 'Edit', { file_path: '/a/x.js' }), tool('3', 'Write', { file_path: '/a/y.js' }),
    tool('4', 'Bash', { command: 'ls' }), tool('5', 'Read', { file_path: '/a/z.md' }), tool('6', 'Grep', { pattern: 'x' }),
    tool('7', 'mcp__github__list', {}), tool('8', 'TodoWrite', {}), tool('9', 'Skill', { skill: 'a' }), tool('10', 'Skill', { skill: 'b' }),
    tool('11', 'Skill', { skill: 'c' }),
  ];
  assert.equal(turn.summary(items), '修改 2 个文件，执行 1 条命令，读取 1 个文件，搜索 1 次，使用技能 a、b 等 3 个，调用 github 1 次');
  // A refused edit changed nothing: it is no changed file.
  const refused = [tool('20', 'Edit', { file_path: '/a/x.js', old_string: 'a', new_string: 'b\nc' }), tool('21', 'Bash', { command: 'ls' })];
  const results = new Map([['t20', { kind: 'result', tool: 't20', error: true, text: '用户拒绝' }]]);
  const ctx = { results, openSteps: new Set(), openFolds: new Set(), openWork: new Set(), session: '', slot: 1 };
  assert.equal(turn.withTurnCtx(ctx, () => turn.summary(refused)), '执行 1 条命令');
  assert.equal(turn.outTokens([{ msg: 'm1', out: 5 }, { msg: 'm1', out: 9 }, { msg: 'm2', out: 3 }]), 12);
  assert.equal(turn.shortCount(1234), '1.2k');
});

test('notices: agent English becomes Chinese, with the agent service named', () => {
  const cases = [
    ['API Error: 529 overloaded', 'codex', 'Codex 服务繁忙，请稍后重试'],
    ['API Error: 503 upstream', 'claude', 'Claude 服务出错（503），请稍后重试'],
    ['Set model to `opus` and saved', 'claude', '已切换模型为 opus'],
    ['Set model to `haiku (claude-haiku-5-5)`', 'claude', '已切换模型为 haiku'],
    ['Set model to sonnet (claude-sonnet-5-6)', 'claude', '已切换模型为 sonnet'],
    ['Session renamed to: 新名字', 'claude', '会话已重命名为「新名字」'],
    ['cancelled.', 'claude', '已取消'],
    ['Prompt is too long', 'claude', '会话超出上下文长度，请运行 /compact 压缩'],
    ['dial tcp 1.2.3.4:443: i/o timeout', 'claude', '网络异常，请检查电脑的网络连接或代理设置后重试'],
    ['unexpected EOF', 'claude', '网络异常，请检查电脑的网络连接或代理设置后重试'],
    ['QUOTA_EXHAUSTED resets in 1h30m', 'agy', '已达额度上限，预计 1 小时 30 分钟后重置'],
    ['QUOTA_EXHAUSTED resets in 2 hrs 5 mins', 'agy', '已达额度上限，预计 2 小时 5 分钟后重置'],
    ['QUOTA_EXHAUSTED. Your quota will reset after 3.5s.', 'agy', '已达额度上限，预计 4 秒后重置'],
    ['QUOTA_EXHAUSTED. Your quota will reset after 1.5 hours.', 'agy', '已达额度上限，预计 1 小时 30 分钟后重置'],
    ['something else', 'claude', 'something else'],
    // Wrapped and padded sentences, and the case the agents vary.
    ['Prompt is\ntoo long', 'claude', '会话超出上下文长度，请运行 /compact 压缩'],
    ['API Error: 400 {"message":"prompt is too long: 210000 tokens"}', 'claude', '会话超出上下文长度，请运行 /compact 压缩'],
    ['not logged in · Please run /login', 'claude', '未登录，请在电脑上运行 /login'],
    ['Credit  balance is too low', 'claude', '余额不足'],
    ['connect: connection\n  refused', 'codex', '网络异常，请检查电脑的网络连接或代理设置后重试'],
    ['Set  model to opus', 'claude', '已切换模型为 opus'],
    ['something\n  else', 'claude', 'something\n  else'],
  ];
  for (const [input, agent, want] of cases) assert.equal(turn.localize(input, agent), want, input);
});

test('notices: a spent limit names when the session\'s quota resets', () => {
  const at = new Date();
  at.setDate(at.getDate() + 3);
  at.setHours(14, 5, 0, 0);
  const later = `${at.getMonth() + 1}月${at.getDate()}日 14:05 重置`;
  const resets = at.getTime();
  const cases = [
    { name: 'its own quota', row: { usage: { quota: { provider: 'anthropic', limits: [{ label: '7d', used: 100, resets }] } } },
      text: "You've hit your weekly limit", want: `已用完 7 天额度，${later}` },
    { name: 'the five-hour window an older host reports', row: { usage: { limits: { five: { used: 100, resets } } } },
      text: "You've hit your 5-hour limit · resets 2pm", want: `已用完 5 小时额度，${later}` },
    { name: 'a reset already past', row: { usage: { quota: { provider: 'anthropic', limits: [{ label: '7d', used: 100, resets: Date.now() - 1000 }] } } },
      text: "You've hit your weekly limit", want: '已用完 7 天额度' },
    { name: 'no quota known', row: {}, text: "You've hit your 5-hour limit", want: '已用完 5 小时额度' },
  ];
  for (const c of cases) assert.equal(turn.localize(c.text, 'claude', c.row), c.want, c.name);
});

test('answers: the texts a pending message may match a result by', () => {
  const cases = [
    { name: 'a plain tool output is no answer', result: { text: 'done' }, ask: false, want: [] },
    { name: 'a question answered in words', result: { text: 'Your questions have been answered: "Q?"="yes"' }, ask: true,
      want: ['yes', 'Your questions have been answered: "Q?"="yes"'] },
    { name: 'a spelled answer of another tool', result: { text: 'A1: later' }, ask: false, want: ['later'] },
    { name: 'structured and spelled differ', result: { answers: [{ question: 'Q?', answer: 'A' }], text: 'Your questions have been answered: "Q?"="B"' },
      ask: false, want: ['A', 'B'] },
    { name: 'answers that differ give none', result: { answers: [{ answer: 'x' }, { answer: 'y' }] }, ask: false, want: [] },
    { name: 'a cancelled question', result: { text: 'User declined to answer' }, ask: true, want: ['User declined to answer'] },
  ];
  for (const c of cases) assert.deepEqual(turn.resultAnswerTexts(c.result, c.ask), c.want, c.name);
});

test('notices: a model switch names the model as the model chip does', async () => {
  const { provide } = await import('../core/bus.js');
  const { modelLabel } = await import('../composer/model_controls.js');
  const options = [{ value: 'haiku', label: 'Haiku 5.5', provider: 'anthropic' }, { value: 'sonnet', label: 'Sonnet 5.5', provider: 'anthropic' }];
  provide('model.badge', (u) => modelLabel(u.model, options, u.provider));
  try {
    assert.equal(turn.localize('Set model to `haiku (claude-haiku-5-5)`', 'claude', { usage: { provider: 'anthropic' } }), '已切换模型为 Haiku 5.5');
    assert.equal(turn.localize('Set model to sonnet (claude-sonnet-5-5)'), '已切换模型为 Sonnet 5.5');
    assert.equal(turn.localize('Set model to `nosuch`'), '已切换模型为 nosuch');
    assert.equal(turn.localize('Kept model as `haiku`'), '模型未切换，仍为 Haiku 5.5');
  } finally {
    provide('model.badge', () => undefined);
  }
});

test('thinking labels and headings', () => {
  assert.equal(turn.thoughtLabel(true, 0, 0, ''), '思考中');
  assert.equal(turn.thoughtLabel(false, 0, 400, 'x'), '思考过程：x');
  assert.equal(turn.extractThoughtHeading('intro\n\n**Planning the `fix`...** then'), 'Planning the fix');
  assert.equal(turn.extractThoughtHeading('**a**'), '');
});

test('steps: one-line texts, shell summaries, diffs and raw HTML', () => {
  assert.equal(steps.toolWhat({ name: 'Read', input: { file_path: '/x/y/z.go' } }), '读取 z.go');
  assert.equal(steps.toolWhat({ name: 'mcp__srv__do_it', input: { q: 'first\nsecond' } }), 'srv：do_it first');
  const shell = [
    ["bash -lc 'cd /repo && npm test'", 'npm test'],
    ['cd "/a b" && FOO=1 make all', 'make all'],
    ['# comment\n\ngit status', 'git status'],
    ["cat <<'EOF' > f\nbody\nEOF\necho hi", "cat <<'EOF' > f"],
  ];
  for (const [cmd, want] of shell) assert.equal(steps.tidyShellSummary(cmd), want, cmd);
  assert.deepEqual(steps.lineDiff('a\nb\nc', 'a\nB\nc').map((l) => l.op + l.t), [' a', '+B', '-b', ' c']);
  // An edit from nothing counts the new text's lines; a final line break adds none.
  for (const [new_string, added] of [['x\ny', 2], ['x\ny\n', 2], ['\n', 1]])
    assert.deepEqual(steps.editStat({ name: 'Edit', input: { old_string: '', new_string } }), { added, removed: 0 }, JSON.stringify(new_string));
  // So does each edit from nothing of a multiple edit.
  assert.deepEqual(steps.editStat({ name: 'MultiEdit', input: { edits: [{ old_string: '', new_string: 'a\nb\n' }, { old_string: 'c', new_string: 'd' }] } }),
    { added: 3, removed: 1 });
  assert.deepEqual(steps.editStat({ name: 'Write', input: { content: '1\n2\n3' } }), { added: 3, removed: 0 });
  // A written file counts its lines as the change view does: a final line break adds no line.
  for (const [content, added] of [['print(1)\n', 1], ['a\nb\n', 2], ['', 0], ['\n', 1]])
    assert.deepEqual(steps.editStat({ name: 'Write', input: { content } }), { added, removed: 0 }, JSON.stringify(content));
  assert.equal(steps.safeMarkdownHtml('<script>alert(1)</script>'), '&lt;script&gt;alert(1)&lt;/script&gt;');
  assert.equal(steps.safeMarkdownHtml('<br><br/>'), '<br><br>');
});

test('typing: the pace catches up, safe ends never split emoji or Markdown', () => {
  const t = 'x'.repeat(1000);
  assert.equal(stream.advanceStreamCursor(t, 0, 0, 1 / 60).shown, Math.floor(1000 * 13.2 / 60));
  // Under one character a frame, the fraction carries into the next.
  const slow = stream.advanceStreamCursor('abcdefghij', 9, 0, 1 / 60);
  assert.equal(slow.shown, 9);
  assert.equal(stream.advanceStreamCursor('abcdefghij', 9, slow.carry, 1 / 60).shown, 10);
  const family = 'a👨‍👩‍👧b';
  for (let i = 1; i < family.length; i++) {
    const e = stream.safeCodePointEnd(family, i);
    assert.ok(e === 1 || e >= family.indexOf('b'), `cut at ${i} gave ${e}`);
  }
  assert.equal(stream.safeCodePointEnd('a👍🏽b', 2), 5);
  const code = 'run `npm test` now';
  assert.equal(stream.safeSliceEnd(code, 6), code.indexOf(' now'));
  const link = 'see [doc](http://x.io/a) ok';
  assert.equal(stream.safeSliceEnd(link, 12), link.indexOf(' ok'));
  assert.equal(stream.safeSliceEnd('**bold**', 1), 3);
  assert.deepEqual(stream.splitMarkdownBlocks('a\n\n```js\nx\n\ny\n```\n\nb'), ['a', '```js\nx\n\ny\n```', 'b']);
  let hist = stream.recordText([], 'Hello there', 0);
  hist = stream.recordText(hist, 'Hello there, friend', 1);
  assert.equal(hist.length, 1);
  assert.ok(stream.matchesStreamed(hist, '', 'Hello there, friend.', 2));
  assert.ok(!stream.matchesStreamed(hist, '', 'Another reply', 2));
  assert.ok(!stream.matchesStreamed(hist, '', 'Hello there, friend.', 20000));
});

test('paths: pills only for real file paths', () => {
  const fp = [['web/net.js', 'web/net.js'], ['net.js', ''], ['/a/b.go:12:3', '/a/b.go'], ['rm -rf /x/y.js', ''],
    ['https://x.io/a.js', ''], ['src/a b.txt', 'src/a b.txt'], ['a/b.unknown', ''],
    ['POST /api/sessions/x.json', ''], ['GET\t/v1/users/a.json', ''], ['GETS /a/b.json', 'GETS /a/b.json']];
  for (const [t, want] of fp) assert.equal(refs.filePath(t), want, t);
  const paths = (s) => refs.findPaths(s).map((p) => p.path);
  assert.deepEqual(paths('GET /api/sessions/x and POST /api/items'), []);
  assert.deepEqual(paths('see web/net.js and net.js'), ['web/net.js']);
  assert.deepEqual(paths('open /home/u/My Folder/pic.png now'), ['/home/u/My Folder/pic.png']);
  assert.deepEqual(paths('route /users/<id>/x'), []);
  assert.deepEqual(paths('看看/tmp/a/b.txt。'), ['/tmp/a/b.txt']);
  assert.deepEqual(paths('!ls /tmp/a/b'), []);
  assert.deepEqual(refs.splitPics('[Image #20] and [Image #21]', 2).map((m) => m.n), [1, 2]);
  assert.ok(refs.midCut('a-very-long-file-name-here.json', 20).endsWith('….json'));
});

test('paths in free text: where they start and end, as the user wrote them', () => {
  // [text, paths found (with their folder flag as a trailing "/")]
  const cases = [
    ['please read `/home/u/ws/a.md` now', ['/home/u/ws/a.md']],
    ['look `web/a.md`', ['web/a.md']],
    ['`ls /tmp/a/b.md`', []],
    ['文件在/home/u/a.md里', ['/home/u/a.md']],
    ['看看/tmp/a/b.txt。', ['/tmp/a/b.txt']],
    ['看/foo/bar.md', []],
    ['见/home/u/a.md和（看/home/u/b.md）', ['/home/u/a.md', '/home/u/b.md']],
    ['见x.com/看/home/u/a.md', []],
    ['见（/home/u/a.md）', ['/home/u/a.md']],
    ['见「/home/u/a.md」和“/home/u/b.md”', ['/home/u/a.md', '/home/u/b.md']],
    ['/home/u/Some Folder/ ok', ['/home/u/Some Folder/']],
    ['open /home/u/My Folder/pic.png now', ['/home/u/My Folder/pic.png']],
    ['/Users/me/My Big Folder/Sub Dir/x.png', ['/Users/me/My Big Folder/Sub Dir/x.png']],
    ['cd /home/u/src and then read it', ['/home/u/src']],
    ['/tmp/my file.txt', []],
    ['/tmp/a\\ b/c.md', ['/tmp/a b/c.md']],
    ['C:\\Users\\me\\a.txt', ['C:\\Users\\me\\a.txt']],
    ['在C:\\work\\报告.docx里', ['C:\\work\\报告.docx']],
    ['"/home/u/with space/x"', ['/home/u/with space/x']],
    ['~/notes 和 ~/a', ['~/notes', '~/a']],
    ['see https://x.io/a/b.md', []],
    ['GET /api/sessions/x and POST /api/items', []],
    ['GET 接口 /v1/users.json 或 curl -X POST  /v1/a.json', []],
    ['TARGET /home/u/a.md', ['/home/u/a.md']],
    ['GET the file at last /home/u/a.md', ['/home/u/a.md']],
    ['route /users/<id>/x', []],
    ['/api/data.json', ['/api/data.json']],
    ['example.com/a.js and web/net.js', ['web/net.js']],
    ['```\n/tmp/a/b.md\n```\n/tmp/c/d.md', ['/tmp/c/d.md']],
    ['!cat /tmp/a/b.md', []],
  ];
  for (const [t, want] of cases) {
    assert.deepEqual(refs.findPaths(t).map((p) => p.path + (p.dir && !/[/\\]$/.test(p.path) ? '/' : '')), want, t);
  }
  // A hit covers what the text wrote, escapes and all.
  const [h] = refs.findPaths('x /tmp/a\\ b/c.md。');
  assert.deepEqual([h.start, h.end, h.name], [2, 16, 'c.md']);
});

test('links and citations: local targets become inline code', () => {
  const cases = [['file:///home/u/a.md', '/home/u/a.md'], ['/api/x.json', ''], ['https://a.com/b.md', ''],
    ['src/a.ts:10-20', 'src/a.ts'], ['example.com/a.js', ''], ['#top', '']];
  for (const [href, want] of cases) assert.equal(cites.fileLinkPath(href), want, href);
  assert.equal(cites.rewriteCodexCitations('see :codex-file-citation[x]{path="/home/u/a.go" line=3} done'), 'see `/home/u/a.go` done');
  // A reply still being written hides what may become a directive, however far it got.
  for (const [t, want] of [['half :codex-file-citation{path="/ho', 'half '], ['half ::codex-fi', 'half '], ['half :::codex-', 'half '],
    ['half ::codex-file-citation[lab', 'half '], ['half ::codex', 'half ::codex'], ['half ::codex-fi 后文', 'half ::codex-fi 后文']]) {
    assert.equal(cites.rewriteCodexCitations(t), want, t);
  }
  assert.equal(cites.rewriteCodexCitations('`:codex-file-citation{path="/home/u/a.go"}`'), '`:codex-file-citation{path="/home/u/a.go"}`');
  // The files a reply names, in order, once each.
  const named = [
    ['看 `web/a.js`，[报告](file:///home/u/r%201.md) 与 ![图](<docs/p q.png>) 和 [网页](https://x.com/a.md)', ['web/a.js', '/home/u/r 1.md', 'docs/p q.png']],
    [':codex-file-citation{path="/home/u/z.go"} 再看 `web/a.js` 和 [b](/home/u/b.md "题") [c](/home/u/c.md:3)', ['/home/u/z.go', 'web/a.js', '/home/u/b.md', '/home/u/c.md']],
    ['```\n[x](/home/u/in.md)\n```\n`[y](/home/u/code.md)` 与 `ls -l web/a.js` 和 `/home/u/(a).md`', ['/home/u/(a).md']],
    ['[未闭合](/home/u/open.md\n下一行)', []],
    ['](/home/u/nolabel.md) 没有方括号', []],
  ];
  for (const [t, want] of named) assert.deepEqual(cites.extractTextFilePaths(t), want, t);
});

test('cache: estimates, limits and the signature of a snapshot', () => {
  assert.equal(cache.estimateBytes('aé中'), 1 + 2 + 3);
  assert.equal(cache.estimateBytes({ a: 1 }), 32 + 16 + 1 + 8);
  const snap = (n, t = 'x') => ({ start: 0, end: n, missing: false, items: [{ id: `${n}.0`, kind: 'text', text: t }] });
  for (let i = 0; i < 15; i++) cache.setThreadCache(1, `s${i}`, snap(i));
  assert.equal(cache.getThreadCache(1, 's0'), null);
  assert.ok(cache.getThreadCache(1, 's14'));
  assert.equal(cache.setThreadCache(1, 'big', snap(1, 'x'.repeat(3 * 1024 * 1024))), false);
  assert.notEqual(cache.snapshotSig(snap(1, 'abc')), cache.snapshotSig(snap(1, 'abd')));
  assert.equal(cache.snapshotSig(snap(1, 'abc')), cache.snapshotSig(snap(1, 'abc')));
  const items = Array.from({ length: 300 }, (_, i) => ({ id: `${i + 10}.0`, kind: 'text', text: 't' }));
  const s = cache.paneSnapshot({ items, results: new Map(), start: 5, end: 400, missing: false, waiting: [] });
  assert.equal(s.items.length, 200);
  assert.equal(s.start, 110);
  // A pane snapshot keeps the session it continues: reopened from the cache
  // (offline too) it still shows the earlier sessions above it.
  const link = { sessionId: 'old', hostSlot: 2, hostId: 'h2', agent: 'codex', switchedAt: 7 };
  const kept = cache.paneSnapshot({ items: items.slice(0, 3), results: new Map(), start: 0, end: 20, missing: false, waiting: [] }, link);
  assert.deepEqual(kept.continuedFrom, link);
  cache.setThreadCache(1, 'continued', kept);
  assert.deepEqual(cache.getThreadCache(1, 'continued').snap.continuedFrom, link);
});

test('pictures: variants from headers or size, display addresses and button texts', () => {
  assert.deepEqual(img.parseImageVariantHeaders({ 'X-Vesk-Image-Variant': 'preview', 'X-Vesk-Original-Size': '2048' }), { variant: 'preview', originalSize: 2048 });
  assert.deepEqual(img.parseImageVariantHeaders({ 'X-Vesk-Image-Variant': 'weird' }), { variant: '', originalSize: 0 });
  assert.equal(img.inferImageVariantFromSize('/h/1/file/t?preview=1', 500, 500), 'original');
  assert.equal(img.inferImageVariantFromSize('/h/1/file/t?preview=1', 100, 500), 'preview');
  assert.equal(img.resolveImageOriginalState('', 0, '/file/t?preview=1').isPreview, true);
  assert.equal(img.resolveDisplayImageUrl('/h/1/file/t', 'a.png', '', false), '/h/1/file/t?preview=1');
  assert.equal(img.resolveDisplayImageUrl('/h/1/file/t', 'a.svg', '', false), '/h/1/file/t');
  assert.equal(img.resolveDisplayImageUrl('/h/1/file/t?preview=1', 'a.png', '', true), '/h/1/file/t');
  assert.equal(img.originalButtonLabel('preview', 1536 * 1024), '查看原图 1.5 MB');
  assert.equal(img.formatOriginalSize(100), '100 B');
  assert.equal(img.formatOriginalSize(200 * 1024 * 1024), '200 MB');
  assert.ok(img.shouldAutoLoadOriginal(1.01, 0.5));
  assert.ok(!img.shouldAutoLoadOriginal(0.6, 0.5));
  const swap = img.computeSeamlessSwapTransform({ scale: 2, x: -100, y: -100, oldWidth: 400, oldHeight: 300, newWidth: 800, newHeight: 600, viewW: 600, viewH: 400, fitScale: 0.5 });
  assert.equal(swap.scale, 1);
  assert.equal(swap.x, -100);
});

test('pictures: the full-size control loads on a click or a zoom, swaps in place and remembers the picture', async () => {
  const button = { dataset: {}, hidden: false, disabled: false, textContent: '' };
  const picture = { src: '/h/1/file/t1?preview=1', naturalWidth: 400, naturalHeight: 300 };
  const tips = [];
  const transforms = [];
  const loads = [];
  let fail = false;
  const ctl = img.createViewerOriginalController(picture, {
    button,
    notify: (t) => tips.push(t),
    decode: async (src) => ({ naturalWidth: 800, naturalHeight: 600, src }),
    loadOriginalSrc: async (e) => { loads.push(e.key); if (fail) throw new Error('x'); return `data:image/png;base64,${e.key}`; },
    getTransform: () => ({ scale: 2, x: -100, y: -100, viewW: 600, viewH: 400, fitScale: 0.5 }),
    fitScaleFor: () => 0.25,
    applyTransform: (t) => transforms.push(t),
  });
  // A preview with a known size offers the full picture.
  ctl.syncForCurrent({ key: 'a', imageVariant: 'preview', originalSize: 2048 }, picture.src, 1);
  assert.equal(ctl.getState(), 'preview');
  assert.deepEqual([button.hidden, button.textContent], [false, '查看原图 2 KB']);
  // Zooming less than the rule wants does nothing; past 100 % it loads by itself.
  ctl.onZoomChange(0.55, 0.5);
  assert.equal(loads.length, 0);
  ctl.onZoomChange(1.2, 0.5);
  assert.equal(ctl.getState(), 'loading');
  assert.equal(button.textContent, '加载原图中…');
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(ctl.getState(), 'done');
  assert.equal(picture.src, 'data:image/png;base64,a');
  assert.deepEqual(transforms, [{ scale: 1, x: -100, y: -100 }]);
  // Shown again, the remembered picture needs no button.
  assert.deepEqual(ctl.syncForCurrent({ key: 'a', imageVariant: 'preview' }, '/h/1/file/t2?preview=1', 2), { cached: true });
  assert.equal(button.hidden, true);
  // A failure says so and may be retried by a click.
  fail = true;
  ctl.syncForCurrent({ key: 'b', imageVariant: 'thumb' }, '/h/1/file/t3?thumb=1', 3);
  assert.equal(await ctl.loadOriginal(), false);
  assert.deepEqual([ctl.getState(), tips], ['error', ['原图加载失败，请重试']]);
  fail = false;
  assert.equal(await ctl.loadOriginal(), true);
  // A load overtaken by the next picture is dropped.
  const slow = img.createViewerOriginalController({ src: '' }, { button: { dataset: {} }, decode: async () => ({}), loadOriginalSrc: () => new Promise((r) => setTimeout(() => r('data:x'), 5)) });
  slow.syncForCurrent({ key: 'c', imageVariant: 'preview' }, '', 1);
  const late = slow.loadOriginal();
  slow.syncForCurrent({ key: 'd', imageVariant: 'original' }, '', 2);
  assert.equal(await late, false);
  assert.equal(slow.getState(), 'full');
  // A full-size picture shows no button; locally served pictures are full-size.
  const local = img.buildPlaceholderOriginalEntry({ src: 'x' }, { path: '/p/a.png', size: 10 }, { local: true });
  assert.deepEqual([local.imageVariant, local.originalSize], ['original', 10]);
  assert.equal(img.buildPlaceholderOriginalEntry({}, { ticket: 't' }).imageVariant, 'thumb');
  img.invalidateOriginalCache(['a']);
  assert.deepEqual(ctl.syncForCurrent({ key: 'a', imageVariant: 'preview' }, '', 5), {});
  ctl.dispose();
});

test('viewer probe of an unknown variant renews the login of the picture\'s own host', async () => {
  const { setDevice } = await import('../core/env.js');
  const real = globalThis.fetch;
  const asked = [];
  setDevice({ id: 'dev' });
  // Every picture reply says the login ran out; the login itself is refused, so nothing is retried.
  globalThis.fetch = async (url) => {
    asked.push(String(url));
    return String(url).includes('/auth/') ? new Response('', { status: 503 }) : new Response('', { status: 401 });
  };
  try {
    for (const slot of [1, 3]) {
      asked.length = 0;
      const ctl = img.createViewerOriginalController({ src: '' }, { button: { dataset: {} } });
      const shown = `/h/${slot}/file/tk${slot}?preview=1`;
      const sync = ctl.syncForCurrent({ session: 's', slot, path: `/p/${slot}.png` }, shown, 1);
      await assert.rejects(sync.fetchDisplay(), { status: 401 });
      assert.ok(asked.includes(`/h/${slot}/auth/challenge`), `slot ${slot}: ${asked.join(' ')}`);
      ctl.dispose();
    }
  } finally {
    globalThis.fetch = real;
    setDevice(null);
  }
});

test('sub-agent lines: failed, running with what it does, finished with its time', () => {
  const now = 100000;
  const cases = [
    [{ failed: true, running: true }, '出错'],
    [{ running: true, start: now - 65000, doing: 'Read' }, '进行中 1 分 05 秒 读取文件'],
    [{ running: true, start: now - 3000, doing: 'mcp__x__y' }, '进行中 3 秒 mcp__x__y'],
    [{ running: true, start: now - 3000 }, '进行中 3 秒'],
    [{ start: 1000, end: 6000 }, '已完成 5 秒'],
    [{ start: 6000, end: 1000 }, '已完成'],
  ];
  for (const [a, want] of cases) assert.equal(turn.agentLine(a, now), want, JSON.stringify(a));
});

test('working line: when it shows, what it says, from when and with which tokens', () => {
  const row = { live: true, status: 'busy', at: 1000 };
  const turns = [{ user: { time: 500 }, parts: [{ msg: 'm1', out: 40, time: 600 }, { msg: 'm1', out: 90 }, { msg: 'm2', out: 10 }] }];
  const ws = (o) => turn.workingState({ row, turns, ...o });
  const sent = (text, at = 2000, more = {}) => ({ text, at, sent: true, idle: true, ...more });
  const cases = [
    ['a turn runs', {}, { label: '进行中', from: 500, tokens: 100, beside: false }],
    ['idle', { row: { ...row, status: 'idle' } }, null],
    ['not live', { row: { ...row, live: false } }, null],
    ['a stop pressed', { pressed: true }, { label: '正在停止', from: 500, tokens: 100, beside: true }],
    ['compacting', { row: { ...row, compacting: true } }, { label: '压缩中', from: 500, tokens: 100, beside: true }],
    ['just compacted', { row: { ...row, compacted: true } }, null],
    ['the compaction wrote its divider', { row: { ...row, compacting: true }, items: [{ kind: 'divider', time: 1500 }] }, null],
    ['an older divider', { row: { ...row, compacting: true }, items: [{ kind: 'divider', time: 900 }] }, { label: '压缩中', from: 500, tokens: 100, beside: true }],
    // A message sent while idle kicked the turn off: its clock, not the last turn's, and no tokens of that turn.
    ['kicked off by a message', { waiting: [sent('再来', 3000), sent('又一条', 2500)] }, { label: '进行中', from: 2500, tokens: 0, beside: false }],
    ['a sent /compact', { waiting: [sent('/compact')] }, { label: '压缩中', from: 2000, tokens: 0, beside: true }],
    ['queued, lost or unsent messages do not count', { waiting: [sent('a', 1, { queued: true }), sent('b', 1, { lost: true }), { text: 'c', at: 1, idle: true }] },
      { label: '进行中', from: 500, tokens: 100, beside: false }],
    ['a running sub-agent', { row: null, run: { running: true, start: 700 } }, { label: '进行中', from: 700, tokens: 100, beside: false }],
    ['a finished sub-agent', { row: null, run: { running: false, start: 700 } }, null],
  ];
  for (const [what, o, want] of cases) assert.deepEqual(ws(o), want, what);
});

test('pending step: the call the agent waits on, else the row\'s ask unless it was answered', () => {
  // A turn that ran `echo hi` (its result recorded at 10 000) and then started a sub-agent.
  const items = [user('1.0', '跑个命令'), tool('2.0', 'Bash', { command: 'echo hi' }), tool('3.0', 'Task', { description: '查依赖' })];
  const ran = results(result('2.1', 't2.0', 'hi', { time: 10000 }));
  const ask = (o) => ({ tool: 'Bash', command: 'echo hi', at: 12000, ...o });
  const cases = [
    ['a call without its result', [...items, tool('4.0', 'Read', { file_path: '/a' })], ran, ask(), '4.0'],
    ['a call of an earlier turn', [tool('0.5', 'Read', {}), ...items], ran, null, null],
    // The sub-agent's own step: the row's ask names the call inside it.
    ['a sub-agent runs', items, ran, ask({ toolUseId: 'toolu_9', agent: '查依赖' }), { name: 'Bash', tool: 'toolu_9', agent: '查依赖' }],
    ['an ask whose call got its result', items, new Map([...ran, ['toolu_9', result('9.1', 'toolu_9', '')]]), ask({ toolUseId: 'toolu_9' }), null],
    ['no call id, its tool answered 2 s before', items, ran, ask(), null],
    ['no call id, its tool answered after it', items, ran, ask({ at: 9000 }), null],
    ['no call id, its tool answered 5 s before', items, ran, ask({ at: 15000 }), null],
    ['no call id, its tool answered long before', items, ran, ask({ at: 15001 }), { name: 'Bash', tool: 'ask-15001' }],
    ['no call id, another tool answered', items, ran, ask({ tool: 'Write', command: '/a.txt' }), { name: 'Write', tool: 'ask-12000' }],
    // A running sub-agent's own call, as the session's list of them has it, before the row's ask.
    ['a running sub-agent waits on its call', items, ran, ask({ toolUseId: 'toolu_9' }), { name: 'Bash', tool: 'toolu_9', agent: '查依赖' },
      [{ description: '查依赖', pending: tool('7.0', 'Bash', { command: 'make' }, { tool: 'toolu_9' }) }]],
    ['a running sub-agent without a description', items, ran, null, { name: 'Read', tool: 'toolu_8', agent: '子代理' },
      [{ description: '', pending: null }, { description: '', pending: tool('8.0', 'Read', { file_path: '/a' }, { tool: 'toolu_8' }) }]],
    ['the session\'s own call still comes first', [...items, tool('4.0', 'Read', { file_path: '/a' })], ran, null, '4.0',
      [{ description: '查依赖', pending: tool('7.0', 'Bash', { command: 'make' }, { tool: 'toolu_9' }) }]],
  ];
  for (const [what, list, res, a, want, subs] of cases) {
    const got = steps.pendingStep(list, res, a, subs);
    if (want === null || typeof want === 'string') assert.equal(got?.id ?? got, want, what);
    else assert.deepEqual({ name: got?.name, tool: got?.tool, ...(want.agent ? { agent: got?.agent } : {}) }, want, what);
  }
  assert.deepEqual(steps.pendingStep(items, ran, ask({ at: 20000 })).input, { command: 'echo hi', questions: undefined }, 'the ask reads as its call');
});

test('files of a shell command: what it opens or writes, relative to its cd', () => {
  const cases = [
    ['cd /home/u/proj && echo hi > out/log.txt', [['/home/u/proj/out/log.txt', true]]],
    // A file only read is none of these; the written one is.
    ['cat /a/b/x.md > /b/y.md', [['/b/y.md', true]]],
    ['ls /usr/share/doc/a.txt 2>/dev/null >> /var/log/x.log', [['/var/log/x.log', true]]],
    ['open -a Preview docs/a.pdf https://x.com/a.html --args /z/q.md', [['docs/a.pdf', false]]],
    ['open -b com.x.app -u https://x.com/y.html notes/a.md', [['notes/a.md', false]]],
    ['explorer "/select,C:\\Users\\me\\a.txt"', [['C:\\Users\\me\\a.txt', false]]],
    ['echo "a > b.md" && start /b /wait C:\\tools\\x.txt', [['C:\\tools\\x.txt', false]]],
    ['tee -a logs/run.log < in.txt | grep x', [['logs/run.log', true]]],
    ['Set-Location C:\\work; Out-File -FilePath out\\r.txt', [['C:\\work\\out\\r.txt', true]]],
    ['Set-Content -Path docs\\a.md -Value x', [['docs\\a.md', true]]],
    // A here-document's body is text, however it reads.
    ["cat <<'EOF' > /tmp/gen/a.json\n{\"a\": \"> /x/y.md\"}\nEOF\nopen /tmp/gen/a.json", [['/tmp/gen/a.json', true]]],
    ['echo hi > out.txt', []],
    ['cd /w && echo hi > out.txt', [['/w/out.txt', true]]],
    ['cd /w\ntee ./notes.md < x', [['/w/notes.md', true]]],
    ['echo my\\ notes > "/home/u/My Docs/n.md"', [['/home/u/My Docs/n.md', true]]],
  ];
  for (const [cmd, want] of cases) assert.deepEqual(steps.bashFiles(cmd), want.map(([path, edited]) => ({ path, edited })), cmd);
});

test('turn references: a known child session, idle notices as they read and sub-agents redraw the turn', () => {
  const kid = '3f2504e0-4f89-11d3-9a0c-0305e82c3301';
  const idle = (id, from, t) => ({ id, kind: 'note', idle: true, wake: true, from, text: t, time: 1000 });
  const make = tool('2.0', 'Bash', { command: 'vesk new /w/app "查日志"' });
  const made = result('2.1', 't2.0', `已创建 ${kid.toUpperCase()}`);
  const items = [idle('1.0', '甲', '跑完了'), make, text('3.0', '好了')];
  const res = results(made);
  const [t] = turn.groupTurns(items, res);
  const sign = (rows, agents = {}) => turn.turnRefs(t, { items, results: res, rows, agents, row: null, pane: { start: 0 } });
  const child = { session: kid, title: '查日志' };
  const sender = { session: 'a1', title: '甲', stopped: '余额不足' };
  const none = sign([]);
  assert.notEqual(sign([child]), none, 'the child\'s row arriving');
  assert.notEqual(sign([{ ...child, title: '查日志 2' }]), sign([child]), 'the child renamed');
  assert.equal(sign([{ session: 'other', title: '别的' }]), none, 'a row of another session changes nothing');
  assert.notEqual(sign([sender]), none, 'the notice\'s sender becoming known');
  assert.notEqual(sign([sender]), sign([{ ...sender, stopped: '' }]), 'the sender\'s stop error');
  const run = tool('4.0', 'Agent', { description: '查' });
  const [t2] = turn.groupTurns([user('0.5', 'go'), run], new Map());
  const agentSign = (a) => turn.turnRefs(t2, { items: [run], results: new Map(), rows: [], agents: { 't4.0': a } });
  assert.notEqual(agentSign({ id: 'ag', running: true }), agentSign({ id: 'ag', running: false, finished: true }), 'a sub-agent finishing');
});

test('thinking clock: it stops when the reply starts, whether or not the agent names the span', () => {
  const snap = (extra) => stream.normStream({ thought: '想一想', ...extra });
  let c = { start: 0, ms: 0 };
  const steps = [
    [1000, snap({}), { start: 1000, ms: 0 }],
    [3000, snap({ thought: '想一想，再想' }), { start: 1000, ms: 0 }],
    [4500, snap({ text: '答' }), { start: 1000, ms: 3500 }],
    // The reply goes on being written: the span stays.
    [9000, snap({ text: '答案是' }), { start: 1000, ms: 3500 }],
    [12000, snap({ text: '答案是这样', tool: 'Bash' }), { start: 1000, ms: 3500 }],
  ];
  for (const [now, s, want] of steps) { c = stream.thinkingClock(c, s, now); assert.deepEqual(c, want, `at ${now}`); }
  assert.deepEqual(stream.thinkingClock(c, snap({ text: '答', thoughtAt: 500, thoughtMs: 2000 }), 13000), { start: 500, ms: 2000 }, 'the agent\'s own figures');
  assert.deepEqual(stream.thinkingClock(c, stream.normStream({ text: '下一段' }), 14000), { start: 0, ms: 0 }, 'no thinking, no clock');
  assert.deepEqual(stream.thinkingClock({ start: 0, ms: 0 }, snap({ text: '半路' }), 15000), { start: 15000, ms: 0 }, 'seen only after it ended');
});

test('code spans close on a backquote run of their own length, inside their paragraph', () => {
  // [reply text, what the citations become, the files the reply names]
  const cases = [
    ['带 `` a`b `` 后 :codex-file-citation{path="/home/u/a.go"}', '带 `` a`b `` 后 ```/home/u/a.go```', ['/home/u/a.go']],
    ['一个 ` 落单 :codex-file-citation{path="/home/u/a.go"}', '一个 ` 落单 ``/home/u/a.go``', ['/home/u/a.go']],
    ['前段 `x\n\n后段 :codex-file-citation{path="/home/u/a.go"} 和 `y`', '前段 `x\n\n后段 `/home/u/a.go` 和 `y`', ['/home/u/a.go']],
    ['```\n`` 代码\n```\n:codex-file-citation{path="/home/u/a.go"}', '```\n`` 代码\n```\n`/home/u/a.go`', ['/home/u/a.go']],
    ['用 `` a`b `` 和 `web/a.js`', '用 `` a`b `` 和 `web/a.js`', ['web/a.js']],
    ['`` 不闭合 和 `web/a.js`', '`` 不闭合 和 `web/a.js`', ['web/a.js']],
  ];
  for (const [text, rewritten, named] of cases) {
    assert.equal(cites.rewriteCodexCitations(text), rewritten, text);
    assert.deepEqual(cites.extractTextFilePaths(text), named, text);
  }
});

test('relative paths in free text: folders and files named in any script', () => {
  const cases = [
    ['见 docs/说明.md 和 net.js', ['docs/说明.md']],
    ['看web/设计稿/首页.png里', ['web/设计稿/首页.png']],
    ['x docs/说明书 y', []],
    ['example.com/说明.md', []],
  ];
  for (const [t, want] of cases) assert.deepEqual(refs.findPaths(t).map((p) => p.path), want, t);
});

test('relative paths in free text: a first folder in any script once a blank or an opening mark stands before it', () => {
  const cases = [
    ['看 文档/说明.md 和 src/模块/工具.ts', ['文档/说明.md', 'src/模块/工具.ts']],
    ['见（设计稿/首页.png）和「笔记/一.md」', ['设计稿/首页.png', '笔记/一.md']],
    ['还有，资料/报告.pdf里', ['资料/报告.pdf']],
    // Glued to the words before it, only an ASCII first folder is taken.
    ['看文档/说明.md', []],
    ['看web/设计稿/首页.png里', ['web/设计稿/首页.png']],
    ['是 中文/英文 两种', []],
    ['见 网站.com/说明.md', []],
  ];
  for (const [t, want] of cases) assert.deepEqual(refs.findPaths(t).map((p) => p.path), want, t);
});
