// A stand-in for a phone shell's injected bridge with the biometric store:
// `veskShell` of kind "ios" (or `__shellKind`) offering biometricStatus,
// biometricSave, biometricUnlock and biometricClear. The secrets stay inside
// this closure, as a keychain keeps them; `__bioCalls` records only which
// call ran, for which host, and whether it asked for the biometric check.
//
// Set before the page loads, `__shellSave` adds saveFile and `__shellPreview`
// previewFile: like the native side they fetch the address themselves (a
// failed fetch rejects with its status) and record each call in
// `__shellFiles`. `__shellHold` makes them wait, the save before it answers
// and the preview after its first bytes, until `__shellRelease()`
// (`__shellWaiting` is true meanwhile). The save
// answers `__saveAnswer`, else "saved_album" for a picture and "saved"
// otherwise; the preview answers `__previewAnswer`, else true.
//
// The status bar: `setStatusBarStyle` ("light" or "auto") records each style
// asked for in `__statusBar`, as the native side would apply it. Pinch zoom:
// `setZoomable` records each answer in `__zoomable`.
(function () {
  if (window.top !== window) return;
  const vault = new Map();
  const calls = (window.__bioCalls = []);
  const types = window.__bioTypes || ['fingerprint'];
  const o = { kind: window.__shellKind || 'ios', version: '1.0.0-test', deviceName: '测试手机' };
  o.biometricStatus = async (hostId) => {
    calls.push({ act: 'status', hostId });
    return { available: true, hasCredential: vault.has(String(hostId)), types };
  };
  // The store's own options: `hostId`, `hostName`, `password`; it answers
  // `ok`, and the unlock answers `password`.
  o.biometricSave = async (opts) => {
    calls.push({ act: 'save', hostId: opts?.hostId, skipPrompt: !!opts?.skipPrompt });
    if (typeof opts?.password !== 'string' || !opts.password || typeof opts?.hostName !== 'string') return { ok: false };
    vault.set(String(opts.hostId), opts.password);
    return { ok: true };
  };
  o.biometricUnlock = async (opts) => {
    calls.push({ act: 'unlock', hostId: opts?.hostId });
    if (window.__bioCancel) throw new Error('用户已取消');
    return { password: vault.get(String(opts?.hostId)) || '' };
  };
  o.biometricClear = async (hostId) => {
    calls.push({ act: 'clear', hostId });
    vault.delete(String(hostId));
    return { ok: true };
  };
  const bar = (window.__statusBar = []);
  o.setStatusBarStyle = (style) => { bar.push(String(style)); };
  const zoomable = (window.__zoomable = []);
  o.setZoomable = (on) => { zoomable.push(on === true); };
  const files = (window.__shellFiles = []);
  const held = () => (window.__shellHold ? new Promise((r) => {
    window.__shellWaiting = true;
    window.__shellRelease = () => { window.__shellWaiting = false; r(); };
  }) : null);
  const fetched = async (call) => {
    files.push(call);
    const r = await fetch(call.url, { credentials: 'include' });
    call.status = r.status;
    if (!r.ok) throw Object.assign(new Error(`HTTP ${r.status}`), { status: r.status });
    return r;
  };
  if (window.__shellSave) o.saveFile = async (url, name, mime) => {
    const call = { act: 'save', url, name, mime };
    call.size = (await (await fetched(call)).arrayBuffer()).byteLength;
    await held();
    return window.__saveAnswer || (String(mime).startsWith('image/') ? 'saved_album' : 'saved');
  };
  if (window.__shellPreview) o.previewFile = async (url, name, mime, active, progress) => {
    const call = { act: 'preview', url, name, mime };
    const reader = (await fetched(call)).body.getReader();
    let got = 0;
    for (;;) {
      const step = await reader.read();
      if (step.done) break;
      got += step.value.length;
      progress(got);
      if (got === step.value.length) await held();
      if (!active()) return 'cancelled';
    }
    call.size = got;
    if (window.__previewFail) throw new Error(window.__previewFail);
    return window.__previewAnswer || true;
  };
  Object.defineProperty(window, 'veskShell', { value: Object.freeze(o), writable: false });
})();
