// A stand-in for the Windows desktop shell's injected script, written from
// the bridge contract: one frozen `veskShell`, requests posted to the
// WebView's message channel, answers through `__veskReply`. The native side
// is the test (`__nativeAct`, exposed by playwright); `__stubMode` picks the
// normal or the remote-only mode; `__stubVoice` adds native recording.
(function () {
  if (window.top !== window) return;
  const remote = window.__stubMode === 'remote';
  const posted = (window.__posted = []);
  const webview = {
    postMessage(msg) {
      posted.push(msg);
      if (remote && msg.id && msg.act !== 'openWindow' && msg.act !== 'focusPopout') {
        setTimeout(() => window.__veskReply(msg.id, false, '远程模式不支持此操作'));
        return;
      }
      window.__nativeAct(msg).then((a) => { if (msg.id && a) window.__veskReply(msg.id, a[0], a[1]); });
    },
  };
  window.chrome = Object.assign(window.chrome || {}, { webview });
  const pending = new Map();
  let seq = 0;
  const post = (m) => webview.postMessage(m);
  const ask = (act, more) => new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject });
    post(Object.assign({}, more, { act, id }));
  });
  Object.defineProperty(window, '__veskReply', {
    writable: false,
    value(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(new Error(value ? String(value) : '操作失败'));
    },
  });
  const o = { kind: 'win', version: '1.0.0-test', deviceName: '测试电脑' };
  if (remote) o.remoteMode = true; else o.autoPair = true;
  // A shell that can switch itself to remote access of another host.
  if (!remote && window.__stubRemoteSwitch) o.remoteMode = () => ask('remoteMode');
  o.setTheme = (t) => post({ act: 'setTheme', theme: String(t) });
  o.setZoomable = (on) => post({ act: 'setZoomable', on: on === true });
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  o.openWindow = (url) => ask('openWindow', { url: text(url) });
  o.focusPopout = (sid) => ask('focusPopout', { sid: text(sid) });
  o.setPopoutSessions = (s) => post({ act: 'setPopoutSessions', sids: Array.isArray(s) ? s.map(String) : [] });
  if (!remote) {
    o.pairCode = () => ask('pairCode');
    o.pairInfo = () => ask('pairInfo');
    o.copyPairInfo = () => ask('copyPairInfo');
    o.pickFiles = () => ask('pickFiles').then((t) => JSON.parse(t));
    o.clipboardFiles = () => ask('clipboardFiles').then((t) => JSON.parse(t));
    o.pickFolder = (dir) => ask('pickFolder', typeof dir === 'string' && dir ? { dir } : {});
    const num = (n) => (Number.isFinite(Number(n)) ? Number(n) : 0);
    o.readAttachFile = (p, off, len, max) => ask('readAttachFile', { path: String(p), offset: num(off), length: num(len), maxBytes: num(max) });
    o.attachPicture = (p) => ask('attachPicture', { path: String(p) });
  }
  // A shell that records natively: the test pushes base64 PCM through
  // __veskVoiceChunk and an interruption through __veskVoiceError.
  if (window.__stubVoice) {
    o.startVoice = () => ask('startVoice');
    o.stopVoice = () => ask('stopVoice');
  }
  // A shell with a camera: scanning and pasting a pairing code.
  if (window.__stubScan) {
    o.scan = () => ask('scan');
    o.pasteInfo = () => ask('pasteInfo');
  }
  for (const n of ['winDblClick', 'winMinimize', 'winToggleMaximize', 'winClose']) o[n] = () => post({ act: n });
  o.drag = o.winDrag = () => post({ act: 'winDrag' });
  Object.defineProperty(window, 'veskShell', { value: Object.freeze(o), writable: false });
})();
