// The phone's operations sheet of the computer view: the host and display
// pills with their inline pickers, disconnect, landscape, settings, the touch
// mode, the display mode, text size, quality and sound.
import { h } from '../ui/ui.js';
import { getRemoteQualityPreset, REMOTE_QUALITY_PRESETS } from '../remote/remote_v264.js';

// "缩放" only while the picture fits a virtual display.
export function shouldShowMobileScaleRow(view) {
  const vd = view.status?.virtualDisplay;
  return view.displayMode === 'auto' && !!(vd && (vd.supported !== false || vd.active));
}

const displayName = (d) => d?.name || (d ? `显示器 ${d.id}` : '主显示器');
const displaySize = (d) => (d?.width && d?.height ? `${Math.round(d.width)}×${Math.round(d.height)}` : '');

// Whether each pill shows: the host pill with more than one qualifying
// host, the display pill in native mode with more than one display.
export function opsPills(view, hostChoices) {
  return {
    host: hostChoices.length > 1,
    display: view.displayMode === 'native' && (view.status?.displays || []).length > 1,
  };
}

export function buildMobileOpsSheetNodes({ view, hostName, hostChoices = [], traffic = [], physicalLandscape = false, actions }) {
  const a = actions;
  const pills = opsPills(view, hostChoices);
  if (view.opsPicker && !pills[view.opsPicker]) view.opsPicker = '';
  const displays = view.status?.displays || [];
  const shown = displays.find((d) => d.id === view.displayId);
  const pill = (which, label, text) => h('button', { class: `computer-ops-pill${view.opsPicker === which ? ' is-open' : ''}`, type: 'button', 'aria-label': label,
    'aria-expanded': view.opsPicker === which ? 'true' : 'false', onclick: () => { view.opsPicker = view.opsPicker === which ? '' : which; a.rerender(); } }, text);
  const head = h('div', { class: 'computer-ops-head' },
    pills.host ? pill('host', '切换目标主机', hostName || '远程电脑') : h('span', { class: 'computer-ops-host' }, hostName || '远程电脑'),
    pills.display ? pill('display', '切换显示器', displayName(shown)) : null,
    h('span', { class: 'computer-ops-traffic' }, traffic.map((i) => h('span', { title: i.title }, i.text))));
  let picker = null;
  if (view.opsPicker === 'host') {
    picker = h('div', { class: 'computer-ops-picker', role: 'listbox', 'aria-label': '选择目标主机' },
      hostChoices.map((x) => h('button', { class: `computer-ops-choice${x.slot === view.targetSlot ? ' is-on' : ''}`, type: 'button', role: 'option',
        'aria-selected': x.slot === view.targetSlot ? 'true' : 'false', onclick: () => { view.opsPicker = ''; a.switchHost(x.slot); } }, x.name || `主机 ${x.slot}`)));
  } else if (view.opsPicker === 'display') {
    picker = h('div', { class: 'computer-ops-picker', role: 'listbox', 'aria-label': '选择显示器' },
      displays.map((d) => h('button', { class: `computer-ops-choice${d.id === view.displayId ? ' is-on' : ''}`, type: 'button', role: 'option',
        'aria-selected': d.id === view.displayId ? 'true' : 'false', onclick: () => { view.opsPicker = ''; a.switchDisplay(d.id); } },
      h('span', {}, displayName(d)), displaySize(d) ? h('span', { class: 'computer-menu-sub' }, displaySize(d)) : null)));
  }
  const tile = (text, label, onclick, disabled = false) => h('button', { class: 'computer-ops-tile', type: 'button', 'aria-label': label, disabled, onclick }, text);
  const seg = (title, items) => h('div', { class: 'computer-ops-row' }, h('span', { class: 'computer-ops-label' }, title),
    h('div', { class: 'computer-ops-seg', role: 'group', 'aria-label': title }, items.map(([text, on, onclick, extra = {}]) => h('button', {
      class: `computer-ops-opt${on ? ' is-on' : ''}`, type: 'button', 'aria-pressed': on ? 'true' : 'false', disabled: extra.disabled || false,
      'aria-label': extra.label || null, onclick }, text))));
  const step = view.scaleStep;
  const sheet = h('div', { class: 'computer-ops-sheet', role: 'dialog', 'aria-label': '远程电脑操作' },
    head, picker,
    h('div', { class: 'computer-ops-tiles' },
      tile('断开', '断开并还原电脑屏幕', a.disconnect),
      view.landscape ? tile('竖屏', '切换为竖屏显示', a.toggleLandscape, physicalLandscape) : tile('横屏', '切换为横屏显示', a.toggleLandscape, physicalLandscape),
      tile('设置', '电脑控制设置', a.openSettings)),
    seg('操控方式', [['触控模式', view.touchMode !== 'trackpad', () => a.setTouchMode('direct')], ['指针模式', view.touchMode === 'trackpad', () => a.setTouchMode('trackpad')]]),
    seg('画面', [['自适应', view.displayMode === 'auto', a.displayAuto], ['原比例', view.displayMode === 'native', a.displayNative]]),
    shouldShowMobileScaleRow(view) ? seg('缩放', [['A−', false, a.zoomOut, { disabled: step <= -4, label: '缩小字号' }],
      [step === 0 ? '标准' : step > 0 ? `+${step}` : String(step), false, () => {}, { disabled: true }],
      ['A+', false, a.zoomIn, { disabled: step >= 4, label: '放大字号' }]]) : null,
    seg('画质', REMOTE_QUALITY_PRESETS.map((p) => [p.label, getRemoteQualityPreset() === p.value, () => a.setQuality(p.value)])),
    seg('电脑声音', [['开启', view.audioEnabled, () => { if (!view.audioEnabled) a.toggleSound(); }], ['静音', !view.audioEnabled, () => { if (view.audioEnabled) a.toggleSound(); }]]));
  const scrim = h('div', { class: 'computer-ops-scrim', onclick: () => { view.opsPicker = ''; a.close(); } });
  return [scrim, sheet];
}
