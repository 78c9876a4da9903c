// Link clicks inside an HTML preview. The host's page script posts
// {navigation, href} for a relative link; the token proves the message comes
// from the page this preview opened. A page that tries to send its frame
// elsewhere is stopped by the app's frame policy, which reports it here.

// Scripts and pop-ups run, but the page never shares the app's origin, and
// its pop-ups stay sandboxed like the page itself.
export const FRAME_SANDBOX = 'allow-scripts allow-popups';

export function isNavigationMessage(e, frame, token) {
  return !!token && e?.source === frame?.contentWindow && e?.data && typeof e.data === 'object' &&
    e.data.navigation === token && typeof e.data.href === 'string' && !!e.data.href.trim();
}

export function bindNavigation(frame, answer, { follow, blocked } = {}) {
  const token = answer?.navigation || '';
  const cleanup = () => { removeEventListener('message', onMessage); document.removeEventListener('securitypolicyviolation', onViolation, true); };
  const gone = () => { if (frame.isConnected) return false; cleanup(); return true; };
  function onMessage(e) {
    if (gone()) return;
    if (isNavigationMessage(e, frame, token)) follow?.(e.data.href.trim());
  }
  function onViolation(e) {
    if (gone()) return;
    const dir = String(e.effectiveDirective || e.violatedDirective || '');
    if (!/^(frame-src|child-src|default-src)/.test(dir)) return;
    if (e.target !== frame && !(e.target === document && document.contains(frame))) return;
    blocked?.(e.blockedURI);
  }
  addEventListener('message', onMessage);
  document.addEventListener('securitypolicyviolation', onViolation, true);
  return cleanup;
}
