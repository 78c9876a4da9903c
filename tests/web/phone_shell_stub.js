// A stand-in for a phone shell's injected bridge with the biometric store:
// `veskShell` of kind "ios" offering biometricStatus, biometricSave,
// biometricUnlock and biometricClear. The secrets stay inside this closure,
// as a keychain keeps them; `__bioCalls` records only which call ran, for
// which host, and whether it asked for the biometric check.
(function () {
  if (window.top !== window) return;
  const vault = new Map();
  const calls = (window.__bioCalls = []);
  const types = window.__bioTypes || ['fingerprint'];
  const o = { kind: 'ios', version: '1.0.0-test', deviceName: '测试手机' };
  o.biometricStatus = async (hostId) => {
    calls.push({ act: 'status', hostId });
    return { available: true, hasCredential: vault.has(String(hostId)), types };
  };
  o.biometricSave = async (opts) => {
    calls.push({ act: 'save', hostId: opts?.hostId, skipPrompt: !!opts?.skipPrompt });
    if (!opts?.secret) return false;
    vault.set(String(opts.hostId), String(opts.secret));
    return true;
  };
  o.biometricUnlock = async (opts) => {
    calls.push({ act: 'unlock', hostId: opts?.hostId });
    if (window.__bioCancel) throw new Error('用户已取消');
    return vault.get(String(opts?.hostId)) || '';
  };
  o.biometricClear = async (hostId) => {
    calls.push({ act: 'clear', hostId });
    vault.delete(String(hostId));
    return { ok: true };
  };
  Object.defineProperty(window, 'veskShell', { value: Object.freeze(o), writable: false });
})();
