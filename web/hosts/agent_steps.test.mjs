// The setup steps of each agent, as data: texts, buttons and small print by
// case, the progress block, and the one-line state of a view.
import assert from 'node:assert/strict';
import test from 'node:test';

import { buildAgentLoginStep, buildProviderStepView, fernhopView, stateOf } from './agent_login.js';

const card = (kind, o = {}) => ({ kind, installed: false, loggedIn: false, ...o });
const base = { host: '书房', several: false, remoteHost: false, ready: true, busy: '', opened: false, loginUrl: '', mode: 'system', now: 200000 };

test('the steps of each agent, one table of texts', () => {
  const cases = [
    { name: 'claude direct, nothing installed', kind: 'claude', ctx: { card: card('claude') },
      want: [{ title: '安装 Claude Code CLI', text: '在终端中安装 Claude Code 命令行，安装完成后点击刷新状态', act: '复制命令', fine: 'npm install -g @anthropic-ai/claude-code' },
        { title: '登录 Claude 账号', text: '将在默认浏览器中打开 Anthropic 账号 授权页，也可在终端运行 claude auth login', act: '登录', fine: '登录完成后自动继续' }] },
    { name: 'claude on another host', kind: 'claude', ctx: { card: card('claude'), remoteHost: true, several: true, mode: 'remote' },
      want: [{ text: '在 书房 终端中安装 Claude Code 命令行，安装完成后点击刷新状态' },
        { text: '将在书房 的远程浏览器中打开 Anthropic 账号 授权页，完成登录即可自动生效', fine: '通过远程浏览器完成授权后将自动刷新状态' }] },
    { name: 'codex idle', kind: 'codex', ctx: { card: card('codex') },
      want: [{ title: '安装 Codex CLI', text: '自动安装 OpenAI Codex CLI，安装完成后进入下一步登录', act: '安装', fine: 'npm install -g @openai/codex' },
        { title: '登录 OpenAI / ChatGPT 账号', text: '将在默认浏览器中打开 OpenAI 账号 授权页，也可在终端运行 codex login' }] },
    { name: 'codex failed, the error gets its prefix', kind: 'codex', ctx: { card: card('codex', { extra: { install: { phase: 'failed', error: '网络超时' } } }) },
      want: [{ act: '重试', fine: '无法安装：网络超时', bad: true }, {}] },
    { name: 'codebuddy failed, the error already says so', kind: 'codebuddy', ctx: { card: card('codebuddy', { extra: { install: { phase: 'failed', error: '无法安装：磁盘已满' } } }) },
      want: [{ title: '安装 WorkBuddy CLI', act: '重试', fine: '无法安装：磁盘已满' }, {}] },
    { name: 'codebuddy installed, its own login command', kind: 'codebuddy', ctx: { card: card('codebuddy', { installed: true, extra: { loginCmd: 'codebuddy login' } }) },
      want: [{ done: true }, { title: '登录 WorkBuddy 账号', text: '将在默认浏览器中打开 腾讯 / 微信账号 授权页，也可在终端运行 codebuddy login',
        fine: '与 WorkBuddy 桌面端共享同一腾讯账号和额度；登录完成后自动继续' }] },
    { name: 'agy on Windows with a version', kind: 'agy', ctx: { card: card('agy', { extra: { install: { version: '1.2.0' } } }), windows: true },
      want: [{ title: '安装 Antigravity CLI', text: '从 Google 官方源下载，校验后安装至 %LOCALAPPDATA%\\agy\\bin\\agy.exe', act: '安装',
        fine: '版本 1.2.0，校验 SHA-512 和 Google 签名，不修改终端配置，自动更新' },
        { title: '登录 Antigravity', text: '将在默认浏览器中打开 Google 账号 授权页，完成登录即可使用' }] },
    { name: 'agy elsewhere, no version', kind: 'agy', ctx: { card: card('agy') },
      want: [{ text: '从 Google 官方源下载，校验后安装至 ~/.local/bin/agy', fine: '校验 SHA-512 和 Google 签名，不修改终端配置，自动更新' }, {}] },
    { name: 'an unknown agent: its first undone step copies the install command', kind: 'kimi',
      ctx: { card: card('kimi', { installCmd: 'pip install kimi', steps: [{ title: '安装', level: '' }, { title: '登录', level: '' }] }) },
      want: [{ title: '安装', act: '复制命令', fine: 'pip install kimi' }, { title: '登录', act: undefined }] },
  ];
  for (const c of cases) {
    const v = buildProviderStepView(c.kind, { ...base, ...c.ctx });
    c.want.forEach((w, i) => {
      const s = v.steps[i];
      for (const [k, want] of Object.entries(w)) {
        const got = k === 'act' ? s.act?.label : s[k];
        assert.equal(got, want, `${c.name}: step ${i + 1} ${k}`);
      }
    });
  }
});

test('the install progress: a moving bar at 0 %, 4 % wide at 2 %, the elapsed time', () => {
  const at = (progress, startedAt) => buildProviderStepView('codex', { ...base, card: card('codex', { extra: { install: { phase: 'working', progress, startedAt } } }) }).steps[0].progress;
  assert.deepEqual(at(0, base.now - 59000), { value: 0, width: null, label: '正在准备安装…', meta: '59s' });
  assert.deepEqual(at(0.02, base.now - 60000), { value: 0.02, width: 4, label: '正在准备安装…', meta: '2% · 1m' });
  const v = buildProviderStepView('codex', { ...base, card: card('codex', { extra: { install: { phase: 'working' } } }) });
  assert.equal(v.none, false, 'installing is not "nothing"');
  assert.equal(v.steps[0].act, undefined, 'no button while it works');
});

test('before the host\'s check arrives only installing waits; the command can be copied and the state asked again', () => {
  const cases = [
    { kind: 'codex', ctx: {} },
    { kind: 'codebuddy', ctx: { card: card('codebuddy', { extra: { install: { phase: 'failed', error: '网络超时' } } }) } },
    { kind: 'codex', ctx: { card: null } },
  ];
  for (const c of cases) {
    const s = buildProviderStepView(c.kind, { ...base, card: card(c.kind), ...c.ctx, ready: false }).steps[0];
    const name = `${c.kind} ${s.act.label}`;
    assert.equal(s.act.disabled, true, `${name}: the main button waits`);
    assert.deepEqual(s.more.map((m) => [m.label, !!m.disabled]), [['复制命令', false], ['刷新状态', false]], name);
  }
});

test('the sign-in step: its button, links and small print by state', () => {
  const url = 'https://auth.example.com/device';
  const cases = [
    { name: 'opened once, system', ctx: { opened: true }, act: '重新打开浏览器' },
    { name: 'opened once, remote', ctx: { opened: true, mode: 'remote' }, act: '重新打开远程浏览器' },
    { name: 'running', ctx: { busy: 'login', opened: true }, act: '正在打开' },
    { name: 'with an address, system', ctx: { loginUrl: url }, act: '登录', fine: '若浏览器未自动打开，可复制登录链接手动粘贴到浏览器，切回本页将自动刷新', links: ['复制登录链接', '刷新状态', '复制命令'] },
    { name: 'with an address, remote', ctx: { loginUrl: url, mode: 'remote' }, fine: '若远程浏览器未自动展示，可复制登录链接手动打开，登录完成后自动刷新' },
    { name: 'an http address on the card is not offered', ctx: { card: card('codex', { installed: true, extra: { loginUrl: 'http://auth.example.com' } }) }, links: ['刷新状态', '复制命令'] },
    { name: 'signed in: no further buttons', ctx: { card: card('codex', { installed: true, loggedIn: true, extra: { loginUrl: url } }) }, links: [] },
  ];
  for (const c of cases) {
    const s = buildAgentLoginStep('codex', { ...base, card: card('codex', { installed: true }), ...c.ctx });
    if (c.act) assert.equal(s.act.label, c.act, c.name);
    if (c.fine) assert.equal(s.fine, c.fine, c.name);
    if (c.links) assert.deepEqual(s.more.map((m) => m.label), c.links, c.name);
  }
});

test('stateOf inside and outside the settings', () => {
  const view = (o) => buildProviderStepView('codex', { ...base, ...o });
  const cases = [
    { name: 'switched off', v: view({ card: card('codex', { installed: true }), disabled: true }), out: ['wait', '未登录', 0] },
    { name: 'nothing installed', v: view({ card: card('codex') }), out: ['wait', '未接入', 0] },
    { name: 'installed, not signed in', v: view({ card: card('codex', { installed: true }) }), out: ['bad', '剩余 1 步', 1], in: ['bad', '剩余 1 步', 1] },
    { name: 'ready', v: view({ card: card('codex', { installed: true, loggedIn: true }) }), out: ['ok', '已接入', 0], in: ['ok', '已接入', 0] },
  ];
  // Fernhop is up to date; the plugin step was skipped on this computer.
  const fh = (o) => fernhopView({ ...base, fu: { installed: '2.1.0', newest: '2.1.0' }, running: true, plugin: 'disabled', pluginSkipped: true, checked: true, ...o });
  cases.push({ name: 'plugin skipped: done outside, needs attention inside', v: fh(), out: ['ok', '已接入', 0], in: ['bad', '1 项需要处理', 1] });
  cases.push({ name: 'plugin off, not skipped', v: fh({ pluginSkipped: false }), out: ['bad', '剩余 1 步', 1], in: ['bad', '1 项需要处理', 1] });
  cases.push({ name: 'plugin off before the check arrived', v: fh({ pluginSkipped: false, checked: false }), in: ['ok', '已接入', 0] });
  for (const c of cases) {
    if (c.out) assert.deepEqual(stateOf(c.v, false), c.out, `${c.name}: outside`);
    if (c.in) assert.deepEqual(stateOf(c.v, true), c.in, `${c.name}: inside`);
  }
});

test('the Fernhop step by case', () => {
  const cases = [
    { name: 'a saved installer with nothing installed is not "none"', fu: { newest: '2.1.0', saved: true }, none: false, act: '重新下载',
      text: '已打开安装包，将 Fernhop 拖入「应用程序」后打开并登录' },
    { name: 'nothing at all', fu: { newest: '2.1.0' }, none: true, act: '下载', title: '安装 Fernhop' },
    { name: 'an update wanted', fu: { installed: '2.0.0', latest: '2.1.0', newest: '2.1.0' }, act: '下载', title: '更新 Fernhop', text: '当前版本 2.0.0，需更新至 2.1.0' },
    { name: 'downloading', fu: { phase: 'downloading', progress: 0.5 }, act: '正在下载', fine: '正在下载 50%', none: false },
    { name: 'the record as a download started here leaves it', fu: { phase: 'working', step: '正在检查新版本', progress: 0.02, saved: false },
      act: '正在下载', fine: '正在检查新版本 2%', none: false, text: '下载并校验安装包，拖入「应用程序」后打开并登录' },
    { name: 'download failed', fu: { newest: '2.1.0', phase: 'failed', error: '校验失败' }, act: '重试', fine: '无法下载：校验失败' },
    { name: 'offline, no manifest', fu: { offline: true }, act: '重试', text: '无网络连接，联网后自动继续' },
    { name: 'another host', fu: {}, o: { remoteHost: true }, act: '重试', text: '请在 书房 上安装并登录 Fernhop' },
  ];
  for (const c of cases) {
    const v = fernhopView({ ...base, ...(c.o || {}), fu: c.fu, plugin: 'ok' });
    const s = v.steps[0];
    if ('none' in c) assert.equal(v.none, c.none, c.name);
    for (const k of ['title', 'text', 'fine']) if (c[k]) assert.equal(s[k], c[k], `${c.name}: ${k}`);
    assert.equal(s.act?.label, c.act, c.name);
  }
  const idle = fernhopView({ ...base, fu: { installed: '2.1.0', newest: '2.1.0' }, running: false, plugin: 'ok' });
  assert.equal(idle.steps[0].status, '未运行');
  assert.equal(idle.steps[0].fix?.action, 'launch');
  assert.equal(fernhopView({ ...base, fu: {}, plugin: 'missing', remoteHost: true, host: '书房' }).steps[1].text, '状态插件需在 书房 本机启停，启用后可及时更新会话状态');
  assert.equal(fernhopView({ ...base, fu: {}, plugin: 'missing' }).steps[1].act.arg, 'install');
});
