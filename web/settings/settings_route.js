// Where the settings window is: the tab, the sub-page and how it got there.
// Pure, so the window's back and breadcrumb rules can be checked without a
// page; `settings.js` keeps one of these and draws from it.

export const TABS = ['general', 'devices', 'agents', 'voice', 'computer'];
export const NAV_TITLES = {
  account: '账号', general: '通用', devices: '设备', agents: 'Agent', voice: '语音输入', computer: '电脑控制',
};
export const SUB_TITLES = {
  account: '账号', pair: '添加设备', enroll: '开通远程服务', join: '加入主机组', voice: '语音输入',
  'voice-custom': '自定义 API Key', 'voice-hotwords': '自定义热词', computer: '电脑控制', 'agents-more': '接入更多 Agent',
};

export function newRoute() {
  return { open: false, tab: 'general', sub: '', ret: '', enrollOwner: '', joinFromEnroll: false, closeOnBack: false };
}

const isAgent = (p) => /^agent:/.test(p || '');
const isVoiceSub = (p) => p === 'voice-custom' || p === 'voice-hotwords';
const isHostish = (p) => /^(host|host-dirs|device):/.test(p || '') || p === 'pair';

// The rail tab a page belongs to.
export function ownerTab(sub, rt) {
  if (!sub) return rt.tab;
  if (sub === 'account') return 'account';
  if (sub === 'enroll') return rt.enrollOwner || 'general';
  if (sub === 'join') return rt.joinFromEnroll ? (rt.enrollOwner || 'general') : 'devices';
  if (sub === 'devices' || isHostish(sub)) return 'devices';
  if (sub === 'agents' || isAgent(sub) || sub === 'agents-more' || sub === 'import') return 'agents';
  if (sub === 'voice' || isVoiceSub(sub)) return 'voice';
  if (sub === 'computer') return 'computer';
  return 'general';
}

// Moves to `page`; answers 'push' or 'pop' (how a phone slides it in).
export function go(rt, page, dir = 'auto', { wide = true } = {}) {
  const from = rt.sub;
  const fromTab = rt.tab;
  let to = page || '';
  if (to === 'devices' || to === 'agents' || to === 'general' || (to === 'account' && wide)) {
    rt.tab = to;
    to = '';
  }
  if (to === 'enroll' && from !== 'enroll' && from !== 'join') {
    if (from === 'account' || (!from && fromTab === 'account' && wide)) rt.enrollOwner = 'account';
    else if ((!from && fromTab === 'devices') || isHostish(from)) rt.enrollOwner = 'devices';
    else rt.enrollOwner = 'general';
  }
  if (to === 'join') rt.joinFromEnroll = from === 'enroll';
  if (to !== 'computer' && to !== 'account') rt.closeOnBack = false;
  if (to === 'import' && isAgent(from)) rt.ret = from;
  else if (isAgent(to) && from === 'agents-more') rt.ret = from;
  else if (to === 'enroll' && from === 'account') rt.ret = from;
  else if (to === 'import' || isAgent(to) || to === 'enroll' || to === 'join') { /* keeps or has none */ }
  else rt.ret = '';
  rt.sub = to;
  if (to) rt.tab = ownerTab(to, rt);
  let d = dir === 'pop' ? 'pop' : 'push';
  if (dir === 'auto') {
    const popPairs = !to || (/^host-dirs:/.test(from) && /^host:/.test(to)) || (from === 'join' && to === 'enroll')
      || (from === 'enroll' && to === 'account') || (isVoiceSub(from) && to === 'voice')
      || ((from === 'import' || isAgent(from)) && to && to === rt.ret);
    d = popPairs ? 'pop' : 'push';
  }
  return d;
}

// One step back: 'page' when it moved, 'close' when the window should close,
// 'join' when the join page handles it, or false.
export function back(rt, { wide = true } = {}) {
  const s = rt.sub;
  if (/^host-dirs:/.test(s)) { go(rt, `host:${s.slice(10)}`, 'pop', { wide }); return 'page'; }
  if (s === 'join') return 'join';
  if (isVoiceSub(s)) { go(rt, 'voice', 'pop', { wide }); return 'page'; }
  if ((s === 'import' || isAgent(s) || s === 'enroll') && rt.ret) { go(rt, rt.ret, 'pop', { wide }); return 'page'; }
  if ((s === 'computer' || s === 'account') && rt.closeOnBack) return 'close';
  if (wide && (s === 'voice' || s === 'computer')) return false;
  if (s) { go(rt, '', 'pop', { wide }); return 'page'; }
  return false;
}

// The desktop breadcrumb as [{text, to}] (the last part has no target), or
// null; `names` gives hosts', devices' and agents' names.
export function crumb(rt, names = {}) {
  const s = rt.sub;
  if (!s || s === 'voice' || s === 'computer' || s === 'account') return null;
  const n = (f, id) => (names[f] ? names[f](id) : id) || '';
  if (/^host:/.test(s)) return [{ text: '设备', to: 'devices' }, { text: n('host', s.slice(5)) }];
  if (/^host-dirs:/.test(s)) return [{ text: n('host', s.slice(10)), to: `host:${s.slice(10)}` }, { text: '已授权文件夹' }];
  if (/^device:/.test(s)) return [{ text: '设备', to: 'devices' }, { text: n('device', s.slice(7)) }];
  if (s === 'pair') return [{ text: '设备', to: 'devices' }, { text: '添加设备' }];
  if (s === 'enroll') {
    const o = rt.enrollOwner || 'general';
    return [{ text: NAV_TITLES[o], to: o === 'account' && rt.ret ? 'account' : o }, { text: '开通远程服务' }];
  }
  if (s === 'join') {
    return rt.joinFromEnroll ? [{ text: '开通远程服务', to: 'enroll' }, { text: '加入主机组' }]
      : [{ text: '设备', to: 'devices' }, { text: '加入主机组' }];
  }
  if (isAgent(s)) return [{ text: 'Agent', to: rt.ret || 'agents' }, { text: n('agent', s.slice(6)) }];
  if (s === 'agents-more') return [{ text: 'Agent', to: 'agents' }, { text: '接入更多 Agent' }];
  if (s === 'import') {
    return [{ text: rt.ret ? n('agent', rt.ret.slice(6)) : 'Agent', to: rt.ret || 'agents' }, { text: n('import') || '导入会话' }];
  }
  if (isVoiceSub(s)) return [{ text: '语音输入', to: 'voice' }, { text: SUB_TITLES[s] }];
  return null;
}

// The head's title on the desktop when there is no breadcrumb.
export const deskTitle = (rt) => NAV_TITLES[ownerTab(rt.sub, rt)] || '通用';

// The head's title on a phone.
export function phoneTitle(rt, names = {}) {
  const s = rt.sub;
  if (!s) return '设置';
  if (/^(host|device):/.test(s)) return '设备';
  if (/^host-dirs:/.test(s)) return '已授权文件夹';
  if (isAgent(s)) return 'Agent';
  if (s === 'import') return (names.import && names.import()) || '导入会话';
  return SUB_TITLES[s] || '设置';
}

// Markup compared across renders with the running ids of inline gradients
// made equal, so a redraw that only renumbers them touches nothing.
export const stableMarkup = (html) => String(html).replace(/\b(gm-|zap-g-|gp)\d+\b/g, '$1#');
