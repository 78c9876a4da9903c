// The agent's cursor over the remote computer's picture: drawn from the
// status's cursor while an agent holds the lease (or for 10 s after its last
// update without one), flown by the collaborative cursor rig of the browser
// view, a grab hand while the agent drags, and a dip with a ripple on each
// click.
import { inferModelProvider } from '../hosts/providers.js';
import { still } from '../ui/ui.js';
import { CollabCursorRig, createCollabCursorParts } from '../remote/collab_cursor_rig.js';
import { CURSOR_FRESH_MS, cursorActionKind, cursorFresh, cursorPercent, formatCleanAgentBadge } from './computer_state.js';

export { resolveMobilePointerShape } from './computer_state.js';

const FADE_MS = 360;
const RIPPLE_MS = 480;
const CLICK_CLASS_MS = 210;

export class ComputerCursorOverlay {
  // hooks: layer (the stage element), agentOf(sessionId) → {model, provider, agent}
  constructor({ layer, agentOf = () => ({}) }) {
    this.layer = layer;
    this.agentOf = agentOf;
    this.parts = createCollabCursorParts();
    this.parts.root.hidden = true;
    layer.append(this.parts.root);
    this.rig = new CollabCursorRig({ reducedMotion: still.matches });
    still.addEventListener?.('change', () => this.rig.setReducedMotion(still.matches));
    this.visible = false;
    this.raf = 0;
    this.fadeTimer = 0;
    this.staleTimer = 0;
    this.lastKey = '';
  }

  // `status`: the computer status; `display`: the shown display; `box`: the
  // picture's place on the stage {left, top, width, height}.
  render(status, display, box, now = performance.now()) {
    const cur = status?.cursor;
    const lease = status?.lease;
    clearTimeout(this.staleTimer);
    const at = cursorFresh(cur, lease) ? cursorPercent(cur, display) : null;
    if (!at || !box?.width) { this.hide(); return; }
    if (!lease) this.staleTimer = setTimeout(() => this.hide(), Math.max(0, CURSOR_FRESH_MS - (Date.now() - (Number(cur.updatedAt) || 0))));
    const x = box.left + (at.px / 100) * box.width;
    const y = box.top + (at.py / 100) * box.height;
    const parts = this.parts;
    this.rig.setAgent(this.agentOf(cur.sessionId || lease?.sessionId || '') || {}, (n) => inferModelProvider(n, '', ''));
    parts.setTheme(this.rig.theme);
    const label = formatCleanAgentBadge(cur.label || cur.sessionTitle || lease?.sessionTitle);
    if (parts.label.textContent !== label) parts.label.textContent = label;
    const kind = cursorActionKind(cur.action);
    this.rig.setDragging(kind === 'drag');
    parts.setForm(kind === 'drag' ? 'grab' : 'arrow');
    // One update of the host's cursor counts once, however often it is drawn.
    const key = `${cur.updatedAt}|${cur.x}|${cur.y}|${cur.action}`;
    const fresh = key !== this.lastKey;
    this.lastKey = key;
    if (!this.visible) {
      clearTimeout(this.fadeTimer);
      this.rig.reset();
      this.rig.setAgent(this.agentOf(cur.sessionId || lease?.sessionId || '') || {}, (n) => inferModelProvider(n, '', ''));
      this.rig.moveTo(x, y, now);
      this.paint(this.rig.step(now));
      parts.root.hidden = false;
      parts.root.classList.remove('is-in', 'is-out');
      requestAnimationFrame(() => { if (this.visible) parts.root.classList.add('is-in'); });
      this.visible = true;
    } else {
      this.rig.moveTo(x, y, now);
    }
    if (fresh && kind === 'click') this.click(x, y, now);
    this.animate();
  }

  click(x, y, now) {
    const root = this.parts.root;
    this.rig.triggerClick(now);
    root.classList.add('clicking');
    setTimeout(() => root.classList.remove('clicking'), CLICK_CLASS_MS);
    const r = document.createElement('div');
    r.className = 'collab-cursor-ripple';
    r.style.setProperty('--x', `${x}px`);
    r.style.setProperty('--y', `${y}px`);
    this.layer.append(r);
    setTimeout(() => r.remove(), still.matches ? 160 : RIPPLE_MS);
  }

  paint(s) {
    const g = this.parts;
    g.root.style.setProperty('--cx', `${s.x.toFixed(2)}px`);
    g.root.style.setProperty('--cy', `${s.y.toFixed(2)}px`);
    g.glyph.style.setProperty('--tilt', `${(s.tiltDeg + s.handDeg).toFixed(2)}deg`);
    g.glyph.style.setProperty('--scale', s.scale.toFixed(3));
  }

  animate() {
    if (this.raf) return;
    const tick = () => {
      this.raf = 0;
      if (!this.visible) return;
      const s = this.rig.step(performance.now());
      this.paint(s);
      if (s.flying || s.scale !== 1 || Math.abs(s.tiltDeg) > 0.05 || Math.abs(s.handDeg) > 0.05) this.raf = requestAnimationFrame(tick);
    };
    this.raf = requestAnimationFrame(tick);
  }

  // Fades out (360 ms); `immediate` hides it at once (the agent's control ended).
  hide(immediate = false) {
    clearTimeout(this.staleTimer);
    const root = this.parts.root;
    if (!this.visible) { if (immediate) root.hidden = true; return; }
    this.visible = false;
    this.lastKey = '';
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
    root.classList.remove('is-in');
    if (immediate) { root.hidden = true; return; }
    root.classList.add('is-out');
    clearTimeout(this.fadeTimer);
    this.fadeTimer = setTimeout(() => { if (!this.visible) root.hidden = true; }, FADE_MS);
  }
}
