// The remote browser view's surface: the head bar with the address field,
// the tab strip grouped by session, the tab overview, the start page with
// frequent sites and the last run's tabs, page dialogs, the close
// confirmation; the stage itself is browser_stage.js's.
import { providerIcon } from '../hosts/providers.js';
import { icon } from '../ui/icons.js';
import { h, isShortLandscape, morph, narrow } from '../ui/ui.js';
import { cleanHost, cleanTabTitle, groupTabs, isBlankTabUrl, isBlankTitle, MANUAL_GROUP, shortSiteName, siteBadge } from './browser_state.js';

const LONG_PRESS_MS = 450;
const ALL_TABS = 'all-tabs';
const ib = (name, label, onclick, extra = {}) =>
  h('button', { class: 'icon-btn', type: 'button', 'aria-label': label, title: label, onclick, ...extra }, icon(name));

// Sites whose icon the service has none of: their badge stays a letter.
const noIcon = new Set();
function badge(url, a) {
  const b = siteBadge(url);
  const src = a?.favicon?.(url) || '';
  const img = src && !noIcon.has(src) ? h('img', { class: 'bw-favicon', src, alt: '', loading: 'lazy', decoding: 'async',
    onerror: (e) => { noIcon.add(src); e.target.remove(); } }) : null;
  return h('span', { class: `bw-badge c${b.colour}`, 'aria-hidden': 'true' }, b.letter, img);
}

const hostSwitchOf = (bv, a, host) => a.hostSwitch?.() || h('span', { class: 'bw-host', title: `切换主机（当前：${host}）` },
  h('span', { class: `set-dot ${a.hostUp(bv.targetSlot) ? 'on' : 'off'}` }), host);

function head(bv, a) {
  const st = bv.status;
  const phone = narrow.matches;
  const host = a.hostName(bv.targetSlot);
  const active = st.tabs.find((t) => t.id === st.activeTargetId);
  const kids = [];
  // A phone's bar holds the address field alone: the bottom bar and its
  // operations drawer carry the rest. Over the tab overview it holds the
  // host and profile switches and the two ways to close instead.
  const phoneOverview = phone && st.connected && !st.screenLocked && bv.tabsDrawerOpen;
  if (phoneOverview) {
    return h('header', { class: 'bw-head' }, hostSwitchOf(bv, a, host), h('span', { class: 'grow' }), a.profilePill?.() || null,
      ...(a.headTools?.() || []), ib('power', '关闭浏览器', a.disconnect), ib('cross', '关闭面板（浏览器保持后台运行）', a.close));
  }
  if (st.connected && !st.screenLocked) {
    if (!phone) kids.push(ib('left', '后退', () => a.nav('back'), { disabled: !st.canGoBack }), st.canGoForward ? ib('right', '前进', () => a.nav('forward')) : null);
    // Phones show the site's clean host name, and the whole address while editing.
    const url = active && !isBlankTabUrl(active.url) ? active.url : '';
    const shown = phone ? cleanHost(url) || url : url;
    const field = h('input', { class: 'bw-addr', type: 'text', 'aria-label': '地址', value: shown,
      placeholder: active && !isBlankTitle(active.title) ? cleanTabTitle(active.title) : '输入网址回车访问', spellcheck: false, autocomplete: 'off',
      onfocus: phone ? (e) => { e.target.value = url; } : null, onblur: phone ? (e) => { e.target.value = shown; } : null,
      onkeydown: (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); a.submit(e.target.value); e.target.blur(); } } });
    kids.push(h('div', { class: 'bw-addr-box' },
      h('span', { class: `bw-live${st.agentControlled ? ' is-agent' : ''}`, title: st.agentControlled ? 'Agent 正在操控此浏览器' : '已连接' }),
      field, ib('refresh', '刷新页面', () => a.nav('reload'))));
    if (!phone) kids.push(h('button', { class: 'bw-tabs-btn', type: 'button', title: `标签页（${st.tabs.length}）`,
      onclick: () => { bv.tabsDrawerOpen = !bv.tabsDrawerOpen; a.rerender(); } }, icon('layers'), h('span', null, String(st.tabs.length))));
    if (phone) return h('header', { class: 'bw-head' }, kids);
  } else {
    kids.push(hostSwitchOf(bv, a, host), h('span', { class: 'grow' }));
  }
  kids.push(a.profilePill?.() || null);
  kids.push(...(a.headTools?.() || []));
  // A tool window is the view alone, and a short landscape window shows the
  // view over the whole window anyway: always full, nothing to toggle.
  const toolWindow = document.documentElement.classList.contains('tool-popout');
  if (!phone && !toolWindow && !isShortLandscape()) kids.push(ib(bv.fullscreen ? 'minimize' : 'maximize', bv.fullscreen ? '退出全屏' : '全屏查看', a.toggleFull));
  if (st.connected) kids.push(ib('power', '关闭浏览器', a.disconnect));
  kids.push(ib('cross', '关闭面板（浏览器保持后台运行）', a.close));
  return h('header', { class: 'bw-head' }, kids);
}

// A session's group wears its agent's provider mark; the tabs opened by hand none.
const groupIcon = (g) => (g?.sessionId ? h('span', { class: 'bw-group-icon', 'aria-hidden': 'true' }, providerIcon(g.provider || '', g.title)) : null);

// A tab opened from a session's group belongs to that session, so it shows
// in the group it was opened from.
const newTabFields = (group) => (group?.sessionId ? { sessionId: group.sessionId } : {});

function strip(bv, a) {
  const st = bv.status;
  if (!st.connected || narrow.matches || !st.tabs.length) return null;
  const groups = groupTabs(st.tabs, st.sessions);
  const active = st.tabs.find((t) => t.id === st.activeTargetId);
  const activeKey = active?.sessionId ? `session:${active.sessionId}` : MANUAL_GROUP;
  const cur = groups.find((g) => g.key === bv.groupKey) || groups.find((g) => g.key === activeKey) || groups[0];
  // The last entry is no group: it opens the tab overview with every group.
  const pick = (e) => {
    if (e.target.value === ALL_TABS) {
      e.target.value = cur.key;
      bv.overviewScope = 'all';
      bv.tabsDrawerOpen = true;
    } else {
      bv.groupKey = e.target.value;
    }
    a.rerender();
  };
  const picker = groups.length > 1 ? h('select', { class: 'bw-group', 'aria-label': `当前分组：${cur.title}`, title: `当前分组：${cur.title}`, onchange: pick },
    groups.map((g) => h('option', { value: g.key, selected: g.key === cur.key }, `${g.title} (${g.tabs.length})`)),
    h('option', { value: ALL_TABS }, '展开显示全部标签')) : null;
  return h('div', { class: 'bw-strip', role: 'tablist' }, groupIcon(cur), picker,
    cur.tabs.map((t) => h('div', { class: `bw-tab${t.id === st.activeTargetId ? ' on' : ''}`, role: 'tab', dataset: { id: t.id },
      'aria-selected': t.id === st.activeTargetId ? 'true' : 'false', onclick: () => a.tab('activate', { targetId: t.id }) },
    badge(t.url, a), h('span', { class: 'bw-tab-title' }, cleanTabTitle(t.title)),
    t.agentActive ? h('span', { class: 'bw-agent-dot', title: 'Agent 操作中' }) : null,
    h('button', { class: 'bw-tab-x', type: 'button', 'aria-label': '关闭标签页', title: '关闭标签页',
      onclick: (e) => { e.stopPropagation(); a.tab('close', { targetId: t.id }); } }, icon('cross')))),
    ib('plus', '新建标签页', () => a.tab('new', newTabFields(cur))));
}

function overview(bv, a) {
  const st = bv.status;
  const groups = groupTabs(st.tabs, st.sessions);
  const active = st.tabs.find((t) => t.id === st.activeTargetId);
  const activeKey = active?.sessionId ? `session:${active.sessionId}` : MANUAL_GROUP;
  const cur = groups.find((g) => g.key === activeKey) || groups[0];
  const shown = bv.overviewScope === 'all' ? groups : cur ? [cur] : [];
  return h('div', { class: 'bw-overview', role: 'dialog', 'aria-label': '标签页' },
    h('div', { class: 'bw-ov-scope' },
      h('button', { class: `bw-chip${bv.overviewScope === 'current' ? ' on' : ''}`, type: 'button', onclick: () => { bv.overviewScope = 'current'; a.rerender(); } }, `当前会话 ${cur?.tabs.length || 0}`),
      h('button', { class: `bw-chip${bv.overviewScope === 'all' ? ' on' : ''}`, type: 'button', onclick: () => { bv.overviewScope = 'all'; a.rerender(); } }, `全部 ${st.tabs.length}`),
      h('span', { class: 'grow' }), h('button', { class: 'set-btn small', type: 'button', onclick: () => a.tab('new', newTabFields(cur)) }, '新建标签')),
    shown.map((g) => h('section', { class: 'bw-ov-group', dataset: { key: g.key } },
      h('div', { class: 'bw-ov-head' }, groupIcon(g), h('b', null, g.title), h('span', { class: 'grow' }),
        g.sessionId ? h('button', { class: 'bw-link', type: 'button', onclick: () => a.openSession(g.sessionId) }, `前往会话「${g.title}」`) : null,
        h('button', { class: 'bw-link danger', type: 'button', onclick: () => a.tab('closeMany', { targetIds: g.tabs.map((t) => t.id) }) }, '清空')),
      h('div', { class: 'bw-ov-grid' }, g.tabs.map((t) => h('button', { class: `bw-thumb${t.id === st.activeTargetId ? ' on' : ''}`, type: 'button',
        dataset: { id: t.id }, onclick: () => { bv.tabsDrawerOpen = false; a.tab('activate', { targetId: t.id }); } },
      h('span', { class: 'bw-thumb-pic' }, a.thumb?.(t.id) ? h('img', { src: a.thumb(t.id), alt: '' }) : badge(t.url, a)),
      h('span', { class: 'bw-thumb-title' }, cleanTabTitle(t.title))))))));
}

function tile(site, bv, a) {
  let timer = 0;
  const remove = h('button', { class: 'bw-tile-x', type: 'button', 'aria-label': '移除', onclick: (e) => { e.stopPropagation(); a.config({ removeFrequentSite: site.url }); } }, icon('cross'));
  return h('div', { class: `bw-tile${bv.editingSites ? ' editing' : ''}`, role: 'button', tabindex: '0', title: site.url, dataset: { url: site.url },
    onclick: () => { if (!bv.editingSites) a.submit(site.url); },
    oncontextmenu: (e) => { e.preventDefault(); bv.editingSites = true; a.rerender(); },
    onpointerdown: () => { timer = setTimeout(() => { bv.editingSites = true; a.rerender(); }, LONG_PRESS_MS); },
    onpointerup: () => clearTimeout(timer), onpointerleave: () => clearTimeout(timer) },
  badge(site.url, a), h('span', { class: 'bw-tile-name' }, shortSiteName(site.title, site.url)), bv.editingSites ? remove : null);
}

function startPage(bv, a) {
  const st = bv.status;
  const up = a.hostUp(bv.targetSlot);
  const field = h('input', { class: 'bw-start-input', type: 'text', placeholder: '输入网址或搜索', value: bv.startInput, 'aria-label': '输入网址或搜索',
    oninput: (e) => {
      bv.startInput = e.target.value;
      // Typing redraws nothing (the caret stays put): the clear and go buttons follow here.
      const form = e.target.form;
      const clear = form?.querySelector('.bw-start-clear');
      if (clear) clear.hidden = !bv.startInput;
      const go = form?.querySelector('.bw-go');
      if (go) go.textContent = bv.startInput.trim() ? '访问或搜索' : '打开浏览器';
    } });
  const form = h('form', { class: 'bw-start-form', onsubmit: (e) => {
    e.preventDefault();
    const t = bv.startInput;
    const slot = bv.targetSlot;
    bv.startInput = '';
    // A refused opening leaves the typed address in place for another try.
    Promise.resolve(a.submit(t)).then((ok) => { if (ok === false && slot === bv.targetSlot && !bv.startInput) { bv.startInput = t; a.rerender(); } });
  } },
    icon('search'), field,
    h('button', { class: 'icon-btn bw-start-clear', type: 'button', 'aria-label': '清空输入', title: '清空输入', hidden: !bv.startInput,
      onclick: (e) => { bv.startInput = ''; a.rerender(); e.currentTarget.form?.querySelector('.bw-start-input')?.focus(); } }, icon('cross')),
    h('button', { class: 'set-btn primary bw-go', type: 'submit', disabled: bv.connecting || !up }, bv.startInput.trim() ? '访问或搜索' : '打开浏览器'));
  const sites = st.frequentSites.slice(0, 8);
  const last = st.lastTabs;
  const shownLast = bv.lastTabsOpen ? last : last.slice(0, 3);
  return h('div', { class: 'bw-start' },
    h('h2', { class: 'bw-greet' }, '从哪里开始？'),
    form,
    !up ? h('p', { class: 'bw-note' }, '电脑已离线') : null,
    st.profileId !== 'default' ? h('p', { class: 'bw-note' }, `${st.profileName || st.profileId} 独立环境`) : null,
    sites.length ? h('section', { class: 'bw-sec', dataset: { sec: 'sites' } }, h('div', { class: 'bw-sec-head' }, h('b', null, '常用网站'), h('span', { class: 'grow' }),
      bv.editingSites ? h('button', { class: 'bw-link', type: 'button', onclick: () => { bv.editingSites = false; a.rerender(); } }, '完成') : null),
    h('div', { class: 'bw-tiles' }, sites.map((s) => tile(s, bv, a)))) : null,
    last.length && !st.connected ? h('section', { class: 'bw-sec', dataset: { sec: 'last' } },
      h('div', { class: 'bw-sec-head' }, h('b', null, `上次浏览 ${st.lastTabCount || last.length}`), h('span', { class: 'grow' }),
        h('button', { class: 'bw-link', type: 'button', onclick: () => a.connect() }, '恢复全部')),
      shownLast.map((t) => h('button', { class: 'bw-last', type: 'button', onclick: () => a.connect(t.url) }, badge(t.url, a),
        h('span', { class: 'bw-last-title' }, cleanTabTitle(t.title)), h('span', { class: 'bw-last-host' }, cleanHost(t.url)))),
      last.length > 3 ? h('button', { class: 'bw-link', type: 'button', onclick: () => { bv.lastTabsOpen = !bv.lastTabsOpen; a.rerender(); } },
        bv.lastTabsOpen ? '收起' : `展开其余 ${last.length - 3} 个标签`) : null) : null,
    st.lastError ? h('p', { class: 'bw-err' }, st.lastError) : null);
}

const DIALOG_TITLES = { alert: '网页提示', confirm: '网页确认', prompt: '网页提示输入' };
function dialogCard(bv, a) {
  const d = bv.status.dialog;
  if (!d) return null;
  const type = DIALOG_TITLES[d.type] ? d.type : 'alert';
  let text = String(d.defaultPrompt ?? '');
  const field = type === 'prompt' ? h('input', { class: 'set-input', type: 'text', placeholder: '输入内容…', value: text, oninput: (e) => { text = e.target.value; } }) : null;
  return h('div', { class: 'bw-dialog-wrap' }, h('div', { class: 'bw-dialog', role: 'alertdialog', 'aria-label': DIALOG_TITLES[type] },
    h('b', null, DIALOG_TITLES[type]), h('p', null, String(d.message ?? '')), field,
    h('div', { class: 'pw-acts' },
      type !== 'alert' ? h('button', { class: 'set-btn', type: 'button', disabled: bv.dialogBusy, onclick: () => a.dialog(false) }, '取消') : null,
      h('button', { class: 'set-btn primary', type: 'button', disabled: bv.dialogBusy, onclick: () => a.dialog(true, type === 'prompt' ? text : undefined) }, '确定'))));
}

function confirmCard(bv, a) {
  if (!bv.closeConfirm) return null;
  return h('div', { class: 'bw-dialog-wrap' }, h('div', { class: 'bw-dialog', role: 'alertdialog', 'aria-label': '确认关闭浏览器' },
    h('b', null, '确认关闭浏览器'), h('p', { class: 'bw-warn' }, 'Agent 正在操作浏览器'),
    h('p', null, '关闭浏览器会中断 Agent 当前正在进行的网页操作，确认要关闭吗？'),
    h('div', { class: 'pw-acts' }, h('button', { class: 'set-btn', type: 'button', onclick: a.cancelConfirm }, '取消'),
      h('button', { class: 'set-btn danger', type: 'button', onclick: a.confirmDisconnect }, '仍然关闭'))));
}

export function drawBrowser(el, bv, a) {
  const st = bv.status;
  const active = st.tabs.find((t) => t.id === st.activeTargetId);
  const start = !st.connected || !active || isBlankTabUrl(active.url);
  const body = bv.tabsDrawerOpen && st.connected ? overview(bv, a) : start ? startPage(bv, a) : a.stage();
  el.dataset.phase = start ? 'start' : bv.streamPhase;
  // The stage is one element for the view's life: its canvas keeps the picture.
  // Wrapping the stage in a new box would move it out of the page and take its focus.
  const hint = start ? null : a.extHint?.() || null;
  const box = el.querySelector(':scope > .bw-body');
  let bodyBox = box;
  if (box && box.firstChild === body) morph(box, [body, hint], { reuse: (o, n) => o === n });
  else bodyBox = h('div', { class: 'bw-body' }, body, hint);
  morph(el, [a.grip?.() || null, head(bv, a), strip(bv, a), bodyBox, ...(a.dock?.() || []), a.profileMenu?.() || null, ...(a.popovers?.() || []),
    dialogCard(bv, a), confirmCard(bv, a)], { reuse: (o, n) => o === n });
}
