// The voice settings pages: "语音输入" (source, shortcut, hot words, test,
// organisation sync and invite), "自定义 API Key" and "自定义热词", for one
// host; the service spreads the configuration through the group.
import { call, emit, on, provideAll } from '../core/bus.js';
import { api } from '../core/net.js';
import { getActivePaneState } from '../core/state.js';
import * as hosts from '../hosts/hosts.js';
import { applyGroupResponse, currentGroupIdentity, effectiveOrgName, getGroupSummary, shouldShowOrgVoice } from '../hosts/group_identity.js';
import { start as refreshHosts } from '../live/live.js';
import { composing, h, tip, toast, why, writeClipboard } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { footnote, row, section } from '../settings/settings_ui.js';
import {
  formatHotkey, getVoiceHotkey, isDesktopInline, MAX_CUSTOM_HOTWORDS, parseHotwordsInput, saveVoiceHotkey, voiceHostSlot, voiceStatusLabel,
} from './voice_state.js';
import { hotkeyRecorder } from './voice_inline.js';
import {
  applyPublicConfig, cleanInvite, createHotwordSaver, DEFAULT_RESOURCE_ID, firstTab, formatInvite, hostVoiceSummary, INVITE_LEN, isBusy,
  newCfgUI, planHotwordAdd,
} from './voice_settings_logic.js';

let request = api;
export function useVoiceRequest(fn) { request = fn || api; }

const c = newCfgUI();
let opened = false;
const render = () => emit('render:settings');
const redrawButton = () => emit('voice:render');
// A redraw keeps what a focused field holds: clearing it is the page's own act.
const clearField = (sel) => { const el = globalThis.document?.querySelector(sel); if (el) el.value = ''; };
const upHost = (slot) => slot != null && hosts.isUp(slot);

export const VOICE_HOTWORDS_AI_PROMPT = [
  '请帮我提取适合 Vesk 语音识别的自定义热词：',
  '1. 先运行 `vesk voice hotwords list` 查看已有热词，避免重复；',
  '2. 扫描常用项目目录名、当前工作区的核心文档（README、架构或规格文档）和最近会话的主题（可用 `vesk sessions` 查看）；',
  '3. 只保留语音识别容易听错的专有名词（项目名、产品名、内部系统名、同事姓名、不常见的英文单词或技术缩写），去掉 Git、HTTP、JSON 这类常见词和两个字母的词，总数 20 到 50 个；',
  '4. 按类别列出请我确认，确认后运行 `vesk voice hotwords add` 加上这些词写入，热词会自动同步到全部电脑。',
].join('\n');

// ---- hosts ----

function targetSettingsSlot() {
  const v = voiceHostSlot();
  if (v != null) return v;
  const main = hosts.mainSlot();
  if (hosts.isUp(main)) return main;
  return hosts.authed().find((e) => e.up)?.slot ?? main;
}
export function targetVoiceSaveSlot() {
  if (upHost(c.slot)) return c.slot;
  const t = targetSettingsSlot();
  return upHost(t) ? t : null;
}
const orgCtx = (slot = c.slot) => ({ identity: currentGroupIdentity(slot), raw: hosts.hostRawOf(slot), voice: c, relay: getGroupSummary()?.relay });
const orgShown = () => shouldShowOrgVoice(orgCtx());
const orgLabel = () => effectiveOrgName(orgCtx()) || '组织语音';
function orgAvailable() {
  if (!orgShown()) return false;
  const id = currentGroupIdentity(c.slot);
  return c.orgAvailable || (id?.kind === 'org' && id.orgVoice && !c.orgDisabled);
}
function enrolled() {
  const id = currentGroupIdentity(c.slot);
  return !!hosts.hostRawOf(c.slot)?.relay || id?.kind === 'org' || orgAvailable() || !!c.orgId || !!effectiveOrgName(orgCtx());
}

export function applyHostVoiceSummary(slot, cfg) {
  if (slot == null || !cfg) return;
  const s = hostVoiceSummary(cfg);
  hosts.patchHostRaw(slot, (raw) => ({ ...raw, voiceConfigured: s.voiceConfigured, voice: { ...(raw.voice || {}), ...s.voice } }));
}
function takeReply(slot, cfg) {
  applyHostVoiceSummary(slot, cfg);
  applyPublicConfig(c, cfg, orgShown);
  redrawButton();
}

// ---- opening and loading ----

export function openVoiceSettings() {
  resetVoiceSettings();
  call('settings.setSubPage', 'voice');
}
function resetVoiceSettings() {
  const gen = c.hotwordsSaveGen + 1;
  Object.assign(c, newCfgUI(), { hotwordsSaveGen: gen });
  hotkeyRecorder.on = false;
  opened = true;
  const slot = targetSettingsSlot();
  c.slot = slot;
  const v = hosts.hostRawOf(slot)?.voice;
  c.tab = firstTab(v, orgShown());
  loadVoiceConfig();
}

export async function loadVoiceConfig() {
  c.slot = targetSettingsSlot();
  const slot = c.slot;
  if (!upHost(slot)) { c.loadErr = '当前没有在线的电脑'; c.loading = false; render(); return; }
  c.loading = true;
  c.loadErr = '';
  render();
  try {
    const [cfg] = await Promise.all([
      request('/api/voice/config', undefined, slot),
      getGroupSummary() ? null : request('/api/group', undefined, slot).then((g) => applyGroupResponse(slot, g)).catch(() => {}),
    ]);
    applyPublicConfig(c, cfg, orgShown);
    applyHostVoiceSummary(slot, cfg);
    redrawButton();
  } catch (e) {
    c.loadErr = why(e);
  } finally {
    c.loading = false;
    render();
  }
}

// ---- actions ----

function selectVoiceTab(tab) {
  if (tab === 'org' && !orgShown()) return;
  if (tab === 'custom' && !c.maskedKey) { openCustomPage(); return; }
  if (tab === c.tab) return;
  c.tab = tab;
  c.tabManual = true;
  c.feedback = null;
  c.inviteConflict = '';
  render();
  if (tab === 'org' && orgAvailable() && c.mode === 'custom') switchVoiceMode('org');
  else if (tab === 'custom' && c.maskedKey && c.mode !== 'custom') switchVoiceMode('custom');
}

async function switchVoiceMode(mode) {
  const slot = targetVoiceSaveSlot();
  if (c.switchingMode || slot == null) return;
  c.switchingMode = true;
  render();
  try { takeReply(slot, await request('/api/voice/config', { mode }, slot)); } catch (e) { toast('无法切换语音来源', why(e)); } finally { c.switchingMode = false; render(); }
}

async function activateOrgInvite(replace = false) {
  if (c.activating || c.syncingOrg) return;
  const code = cleanInvite(c.invite);
  if (code.length < INVITE_LEN) { c.feedback = { scope: 'enroll', ok: false, text: '请输入完整的 8 位组织邀请码（如 XXXX-XXXX）' }; render(); return; }
  const slot = [hosts.rootSlot(), c.slot, targetSettingsSlot()].find(upHost);
  if (slot == null) { c.feedback = { scope: 'enroll', ok: false, text: '当前没有在线的电脑' }; render(); return; }
  c.activating = true;
  c.feedback = null;
  render();
  try {
    const r = await request('/api/relay/enroll', { invite: code, replace }, slot);
    hosts.patchHostRaw(slot, (raw) => ({ ...raw, relay: true, relayAddress: r?.host || raw.relayAddress, profile: r?.profile || raw.profile }));
    c.invite = '';
    c.inviteConflict = '';
    clearField('.voice-invite');
    if (r?.voice) { applyPublicConfig(c, r.voice, orgShown); applyHostVoiceSummary(slot, r.voice); }
    redrawButton();
    refreshHosts();
    if (orgAvailable()) {
      tip(`已接入「${effectiveOrgName(orgCtx()) || '组织'}」语音输入`, 'check');
      c.feedback = { scope: 'enroll', ok: true, text: '已接入' };
    } else tip('已开通远程服务', 'check');
  } catch (e) {
    if (e?.data?.conflict) c.inviteConflict = why(e);
    else c.feedback = { scope: 'enroll', ok: false, text: why(e) };
  } finally {
    c.activating = false;
    render();
  }
}

async function syncOrgVoice() {
  if (!orgShown() || c.syncingOrg || c.testing || c.activating) return;
  const slot = targetVoiceSaveSlot();
  if (slot == null) { c.feedback = { scope: 'sync', ok: false, text: '当前没有在线的电脑' }; render(); return; }
  c.syncingOrg = true;
  c.feedback = null;
  render();
  try {
    const r = await request('/api/voice/org/sync', {}, slot);
    takeReply(slot, r);
    if (r?.orgAvailable) {
      if (c.mode === 'custom') switchVoiceMode('org');
      c.feedback = { scope: 'sync', ok: true, text: '已同步' };
    } else if (r?.orgDisabled) c.feedback = { scope: 'sync', ok: false, text: '你的组织语音权限已停用' };
    else c.feedback = { scope: 'sync', ok: true, text: '已同步' };
  } catch (e) {
    c.feedback = { scope: 'sync', ok: false, text: why(e) };
  } finally {
    c.syncingOrg = false;
    render();
  }
}

const canTest = () => !c.loading && !isBusy(c) && (c.tab === 'org' && orgShown() ? orgAvailable() : !!c.maskedKey);
async function testVoice() {
  const org = c.tab === 'org' && orgShown();
  if (!org && (c.testing || c.saving || c.clearing)) return;
  if (c.testing) return;
  const slot = targetVoiceSaveSlot();
  const fail = (text) => { c.feedback = { scope: 'test', ok: false, text }; render(); };
  if (slot == null) { fail('当前没有在线的电脑'); return; }
  const key = c.apiKey.trim();
  if (!org && !key && !c.maskedKey) { fail('请先填写豆包 API Key'); return; }
  c.testing = true;
  c.feedback = null;
  render();
  try {
    await request('/api/voice/test', org ? { mode: 'org' } : { mode: 'custom', apiKey: key, resourceId: (c.resourceDraft || c.resourceId || '').trim() }, slot);
    c.feedback = { scope: 'test', ok: true, text: '连接正常' };
  } catch (e) {
    c.feedback = { scope: 'test', ok: false, text: why(e) };
  } finally {
    c.testing = false;
    render();
  }
}

function openCustomPage() {
  c.apiKey = '';
  c.advOpen = false;
  c.resourceDraft = '';
  if (c.feedback?.scope === 'custom') c.feedback = null;
  call('settings.setSubPage', 'voice-custom', 'push');
}

async function saveVoiceConfig() {
  if (c.saving || c.clearing) return;
  const slot = targetVoiceSaveSlot();
  const fail = (text) => { c.feedback = { scope: 'custom', ok: false, text }; render(); };
  if (slot == null) { fail('当前没有在线的电脑'); return; }
  const key = c.apiKey.trim();
  if (!key && !c.maskedKey) { fail('请先填写豆包 API Key'); return; }
  c.saving = true;
  c.feedback = null;
  render();
  try {
    const r = await request('/api/voice/config', { mode: 'custom', provider: 'doubao', apiKey: key,
      resourceId: (c.advOpen ? c.resourceDraft : c.resourceId || '').trim() }, slot);
    applyHostVoiceSummary(slot, r);
    applyPublicConfig(c, r, orgShown);
    c.tab = 'custom';
    c.tabManual = false;
    c.apiKey = '';
    clearField('.voice-key');
    redrawButton();
    tip('已保存', 'check');
    call('settings.setSubPage', 'voice', 'pop');
  } catch (e) {
    fail(why(e));
  } finally {
    c.saving = false;
    render();
  }
}

async function clearVoiceKey() {
  const slot = targetVoiceSaveSlot();
  if (c.clearing || c.saving || slot == null) return;
  const withOrg = orgShown() && orgAvailable();
  c.clearing = true;
  c.feedback = null;
  render();
  try {
    const r = await request('/api/voice/config', withOrg ? { clearKey: true, mode: 'auto' } : { clearKey: true }, slot);
    takeReply(slot, r);
    if (withOrg) {
      c.tab = 'org';
      c.tabManual = false;
      tip('已清除密钥并切回组织语音', 'check');
      call('settings.setSubPage', 'voice', 'pop');
    } else {
      c.feedback = { scope: 'custom', ok: true, text: '已清除密钥' };
      tip('已清除密钥', 'check');
    }
  } catch (e) {
    c.feedback = { scope: 'custom', ok: false, text: why(e) };
  } finally {
    c.clearing = false;
    render();
  }
}

// ---- hot words ----

const saver = createHotwordSaver(c, {
  request: (...a) => request(...a),
  saveSlot: targetVoiceSaveSlot,
  onReply: (slot, r) => { applyHostVoiceSummary(slot, r); },
  fail: (reason) => toast('无法保存热词', why(reason)),
  render,
});

export function addHotwordsFromRaw(raw, pasted = false) {
  if (c.loading) return;
  const words = parseHotwordsInput(raw);
  c.hotwordDraft = '';
  clearField('.voice-hw-input');
  if (!words.length) { render(); return; }
  const { add, dup, over } = planHotwordAdd(c.hotwords, words);
  if (!add.length) {
    if (over && !dup) tip(`最多添加 ${MAX_CUSTOM_HOTWORDS} 个自定义热词`, 'alert');
    else tip(words.length === 1 ? '已存在该热词' : '这些热词均已存在', 'alert');
    render();
    return;
  }
  c.hotwords.push(...add);
  if (over) tip(`已添加 ${add.length} 个，已达上限`, 'check');
  // A pasted batch of several words tells how many went in, the ones listed already aside.
  else if (pasted && words.length > 1) tip(`已添加 ${add.length} 个热词`, 'check');
  render();
  saver.schedule();
}
function removeHotword(word) {
  if (c.loading) return;
  const i = c.hotwords.indexOf(word);
  if (i < 0) return;
  c.hotwords.splice(i, 1);
  render();
  saver.schedule();
}

// ---- drawing ----

const feedbackLine = (scope) => (c.feedback?.scope === scope
  ? h('p', { class: `voice-feedback${c.feedback.ok ? ' ok' : ' err'}`, role: 'status' }, c.feedback.text) : null);
const wrap = (cls, nodes) => h('div', { class: `voice-page ${cls}`.trim() }, nodes);

function loadFailure(cls) {
  return wrap(cls, h('div', { class: 'voice-load-err' },
    h('p', { class: 'voice-load-title' }, '无法读取该电脑的语音配置'),
    h('p', { class: 'voice-load-why' }, c.loadErr),
    h('button', { class: 'set-btn', type: 'button', onclick: () => loadVoiceConfig() }, '重试')));
}

const check = (on) => (on ? h('span', { class: 'voice-check' }, icon('check')) : null);

function orgRow() {
  const sel = c.tab === 'org';
  if (!enrolled()) {
    return [row({ lead: 'building', title: '组织语音', sub: '输入组织邀请码开通', end: check(sel), onclick: () => selectVoiceTab('org'),
      attrs: { role: 'radio', 'aria-checked': sel ? 'true' : 'false', 'data-row': 'voice-org' } }), sel ? inviteForm() : null];
  }
  const avail = orgAvailable();
  const sub = avail ? '组织统一提供，无需密钥' : c.orgDisabled ? '语音权限已停用' : '暂未开启语音';
  return row({ lead: 'building', title: orgLabel(), sub, dot: avail ? 'on' : c.orgDisabled ? 'warn' : 'off', end: check(sel),
    onclick: () => selectVoiceTab('org'), attrs: { role: 'radio', 'aria-checked': sel ? 'true' : 'false', 'data-row': 'voice-org' } });
}

function inviteForm() {
  const code = cleanInvite(c.invite);
  const busy = isBusy(c);
  const input = h('input', { class: 'voice-invite', type: 'text', value: c.invite, maxlength: 12, autocomplete: 'one-time-code',
    autocapitalize: 'characters', spellcheck: false, placeholder: '输入 8 位邀请码，如 XXXX-XXXX', 'aria-label': '组织邀请码',
    oninput: (e) => { const up = e.target.value.toUpperCase(); if (up !== e.target.value) e.target.value = up; c.invite = up; c.inviteConflict = '';
      const btn = e.target.parentElement?.querySelector('.voice-activate'); if (btn) btn.disabled = cleanInvite(up).length < INVITE_LEN || isBusy(c); },
    onblur: (e) => { c.invite = formatInvite(e.target.value); e.target.value = c.invite; },
    onkeydown: (e) => { if (e.key === 'Enter' && !composing(e)) { e.preventDefault(); if (cleanInvite(e.target.value).length === INVITE_LEN) { c.invite = e.target.value; activateOrgInvite(false); } } } });
  return h('div', { class: 'voice-invite-form' },
    h('div', { class: 'voice-invite-row' }, input,
      h('button', { class: 'set-btn primary voice-activate', type: 'button', disabled: code.length < INVITE_LEN || busy, onclick: () => activateOrgInvite(false) },
        c.activating ? '激活中…' : '激活')),
    c.inviteConflict ? h('div', { class: 'voice-conflict' }, h('p', null, c.inviteConflict),
      h('button', { class: 'set-btn danger', type: 'button', disabled: c.activating, onclick: () => activateOrgInvite(true) }, c.activating ? '正在顶替…' : '顶替旧主机')) : null,
    feedbackLine('enroll'));
}

function customRow(withOrg) {
  const config = () => openCustomPage();
  if (!c.maskedKey) {
    return row({ lead: 'lock', title: '自定义 API Key', sub: '填写个人豆包语音密钥', value: '配置', chevron: true, onclick: config, attrs: { 'data-row': 'voice-custom' } });
  }
  const sub = `豆包 ${c.maskedKey}`;
  if (!withOrg) {
    return row({ lead: 'lock', title: '自定义 API Key', sub, dot: 'on', end: check(true), value: '配置', chevron: true, onclick: config,
      attrs: { 'data-row': 'voice-custom', role: 'radio', 'aria-checked': 'true' } });
  }
  const sel = c.tab === 'custom';
  return h('div', { class: 'voice-custom-split', dataset: { row: 'voice-custom' } },
    row({ lead: 'lock', title: '自定义 API Key', sub, dot: 'on', end: check(sel), onclick: () => selectVoiceTab('custom'), className: 'voice-radio',
      attrs: { role: 'radio', 'aria-checked': sel ? 'true' : 'false' } }),
    h('button', { class: 'set-btn voice-config', type: 'button', onclick: config }, '配置'));
}

function hotkeyRow() {
  const key = getVoiceHotkey();
  const toggle = () => {
    c.hotkeyErr = '';
    c.hotkeyRecording = !c.hotkeyRecording;
    hotkeyRecorder.on = c.hotkeyRecording;
    hotkeyRecorder.shown = () => !!globalThis.document?.querySelector('.voice-hotkey.rec');
    hotkeyRecorder.done = (r) => {
      if (r.error) { c.hotkeyErr = r.error; render(); return; }
      c.hotkeyRecording = false;
      c.hotkeyErr = '';
      render();
    };
    render();
  };
  const clear = (e) => {
    e.stopPropagation();
    // The recording ends here, and with it whatever key it refused.
    c.hotkeyRecording = false;
    c.hotkeyErr = '';
    hotkeyRecorder.on = false;
    saveVoiceHotkey('off');
    tip('已关闭语音快捷键', 'check');
    render();
  };
  const valueNode = c.hotkeyRecording
    ? h('span', { class: 'voice-hotkey-rec' }, h('span', null, '按下组合键…'), h('button', { class: 'set-btn small', type: 'button', onclick: clear }, '清除'))
    : key !== 'off' ? h('kbd', { class: 'voice-kbd' }, formatHotkey(key)) : h('span', { class: 'set-value muted' }, '未设置');
  return h('div', { class: `set-row two act voice-hotkey${c.hotkeyRecording ? ' rec' : ''}`, role: 'button', tabindex: 0, dataset: { row: 'voice-hotkey' },
    onclick: toggle, onkeydown: (e) => { if ((e.key === 'Enter' || e.key === ' ') && !c.hotkeyRecording) { e.preventDefault(); toggle(); } } },
  h('span', { class: 'set-lead' }, icon('keyboard')),
  h('span', { class: 'set-main' }, h('span', { class: 'set-title' }, '语音快捷键'),
    c.hotkeyErr ? h('span', { class: 'set-sub failed' }, c.hotkeyErr) : null),
  valueNode);
}

function testRow() {
  const f = c.feedback?.scope === 'test' ? c.feedback : null;
  return row({ lead: 'unplug', title: '测试连接', sub: f && !f.ok ? f.text : null, failed: !!(f && !f.ok),
    value: c.testing ? '测试中…' : f ? (f.ok ? '连接正常' : '无法连接') : null, disabled: !canTest(), onclick: () => testVoice(),
    attrs: { 'data-row': 'voice-test' } });
}
function syncRow() {
  const f = c.feedback?.scope === 'sync' ? c.feedback : null;
  return row({ lead: 'refresh', title: '重新同步组织状态', sub: f && !f.ok ? f.text : null, failed: !!(f && !f.ok),
    value: c.syncingOrg ? '同步中…' : f?.ok ? f.text : null, disabled: isBusy(c), onclick: () => syncOrgVoice(), attrs: { 'data-row': 'voice-sync' } });
}

export function voicePageBody() {
  if (!opened) queueMicrotask(resetVoiceSettings);
  if (c.loadErr) return loadFailure('');
  const withOrg = orgShown();
  const source = withOrg
    ? h('div', { role: 'radiogroup', 'aria-label': '语音来源', class: 'voice-sources' }, orgRow(), h('div', { class: 'voice-sep' }), customRow(true))
    : customRow(false);
  const prefs = [
    isDesktopInline() ? hotkeyRow() : null,
    row({ lead: 'hash', title: '自定义热词', value: c.hotwords.length ? `${c.hotwords.length} 个` : '未设置', chevron: true,
      onclick: () => call('settings.setSubPage', 'voice-hotwords', 'push'), attrs: { 'data-row': 'voice-hotwords' } }),
    testRow(),
    withOrg && enrolled() && c.tab === 'org' ? syncRow() : null,
  ];
  return wrap(c.loading ? 'loading' : '', [
    section({ title: '语音来源', body: source }),
    section({ title: '偏好与连接', body: prefs }),
  ]);
}

export function voiceCustomPageBody() {
  if (c.loadErr) return loadFailure('voice-custom-page');
  const canSave = (!!c.apiKey.trim() || !!c.maskedKey) && !isBusy(c);
  const enter = (e) => { if (e.key === 'Enter' && !composing(e)) { e.preventDefault(); if (c.apiKey.trim() || c.maskedKey) saveVoiceConfig(); } };
  const keyField = h('input', { class: 'voice-key', type: 'password', value: c.apiKey, 'aria-label': '豆包 API Key', autocomplete: 'off',
    autocapitalize: 'off', spellcheck: false,
    placeholder: c.maskedKey ? `当前 ${c.maskedKey}，输入新 Key 替换` : '粘贴火山引擎 X-Api-Key',
    oninput: (e) => { c.apiKey = e.target.value; const b = document.querySelector('.voice-save'); if (b) b.disabled = !((c.apiKey.trim() || c.maskedKey) && !isBusy(c)); },
    onkeydown: enter });
  const adv = c.advOpen
    ? h('div', { class: 'set-row voice-adv open' }, h('span', { class: 'set-main' }, h('span', { class: 'set-title' }, 'Resource ID')),
      h('input', { class: 'voice-resource', type: 'text', value: c.resourceDraft, placeholder: 'volc.seedasr.auc', spellcheck: false,
        oninput: (e) => { c.resourceDraft = e.target.value; }, onkeydown: enter }))
    : row({ title: 'Resource ID', value: c.resourceId || DEFAULT_RESOURCE_ID, menuChevron: true, className: 'voice-adv',
      onclick: () => { c.advOpen = true; c.resourceDraft = c.resourceId === DEFAULT_RESOURCE_ID ? '' : c.resourceId; render(); } });
  return wrap('voice-custom-page', [
    section({ title: '豆包密钥', body: [h('div', { class: 'set-row voice-key-row' }, h('span', { class: 'set-main' }, h('span', { class: 'set-title' }, 'API Key')), keyField), adv] }),
    footnote({ text: '配置将自动加密同步至组内全部电脑' }),
    feedbackLine('custom'),
    h('div', { class: 'voice-acts' },
      h('button', { class: 'set-btn primary voice-save', type: 'button', disabled: !canSave, onclick: () => saveVoiceConfig() }, c.saving ? '保存中…' : '保存'),
      c.maskedKey ? h('button', { class: 'voice-clear link', type: 'button', disabled: c.clearing || c.saving, onclick: () => clearVoiceKey() }, c.clearing ? '清除中…' : '清除密钥') : null),
  ]);
}

export function voiceHotwordsPageBody() {
  if (c.loadErr) return loadFailure('voice-hw-page');
  const field = h('input', { class: 'voice-hw-input', type: 'text', value: c.hotwordDraft, 'aria-label': '输入自定义热词',
    placeholder: '输入热词回车添加，支持粘贴批量导入',
    oninput: (e) => { c.hotwordDraft = e.target.value; const b = e.target.parentElement?.querySelector('.voice-hw-add'); if (b) b.hidden = !c.hotwordDraft.trim(); },
    onkeydown: (e) => { if (e.key === 'Enter' && !composing(e) && e.keyCode !== 229) { e.preventDefault(); addHotwordsFromRaw(e.target.value); } },
    onpaste: (e) => {
      const text = e.clipboardData?.getData('text') ?? '';
      if (!/[\r\n,，、;；]/.test(text)) return;
      e.preventDefault();
      addHotwordsFromRaw(`${e.target.value}\n${text}`, true);
    } });
  const add = h('button', { class: 'set-btn small voice-hw-add', type: 'button', hidden: !c.hotwordDraft.trim(),
    onpointerdown: (e) => e.preventDefault(), onclick: () => addHotwordsFromRaw(c.hotwordDraft) }, '添加');
  const chips = c.hotwords.length
    ? h('div', { class: 'voice-hw-chips' }, c.hotwords.map((w) => h('span', { class: 'voice-hw-chip', dataset: { key: w } }, h('span', null, w),
      h('button', { class: 'voice-hw-del', type: 'button', 'aria-label': `删除热词 ${w}`, onclick: () => removeHotword(w) }, icon('cross')))))
    : h('p', { class: 'voice-hw-empty' }, '暂无自定义热词');
  const copyPrompt = async () => {
    try { if (!(await writeClipboard(VOICE_HOTWORDS_AI_PROMPT))) throw new Error(); tip('已复制，粘贴到任意对话即可', 'check'); } catch { toast('无法复制'); }
  };
  return wrap('voice-hw-page', [
    section({ title: '热词列表', sub: c.hotwords.length ? `${c.hotwords.length} / ${MAX_CUSTOM_HOTWORDS}` : null,
      body: [h('div', { class: 'voice-hw-add-row' }, field, add), chips] }),
    footnote({ text: '已内置开发者易错词并结合当前会话优化，自定义热词在主机组内自动同步' }),
    section({ body: row({ lead: 'copy', title: '复制 AI 提取提示词', sub: '发给任意对话，自动扫描项目与文档并经 vesk 命令写入', onclick: copyPrompt }) }),
  ]);
}

on('settings:closed', () => { opened = false; hotkeyRecorder.on = false; });
const statusText = () => { const sid = getActivePaneState()?.current; return voiceStatusLabel({ current: sid ? hosts.at(sid) : null }); };

provideAll({
  'settings.page.voice': voicePageBody,
  'settings.page.voice-custom': voiceCustomPageBody,
  'settings.page.voice-hotwords': voiceHotwordsPageBody,
  'voice.statusText': statusText,
  'voice.openSettings': openVoiceSettings,
});
export const voiceSettingsState = () => c;
