// The agent's pointer over the browser's live picture: placed at once the
// first time, then flown by the collaborative cursor rig; a grab hand while
// it drags, a dip and a ripple on a click, and a fade when it rests (held
// while the agent's session is still busy, never longer than 8 s).
import { inferModelProvider } from '../hosts/providers.js';
import { still } from '../ui/ui.js';
import { CollabCursorRig, createCollabCursorParts } from '../remote/collab_cursor_rig.js';
import { CURSOR_IDLE_MS, CURSOR_RECHECK_MS, cursorIdleAction } from './browser_state.js';
export { clearTouchFx, hideTouchPress, showTouchPress, spawnTouchRipple } from './browser_cursors.js';

const CLICK_NEAR_PX = 8;
const CLICK_ARRIVE_PX = 4;
const CLICK_WAIT_MS = 150;
const CLICK_CLASS_MS = 210;
const DRAG_START_PX = 6;

// hooks: frameBox() → {vx, vy, vw, vh} on the stage, frameSize() → {width, height}, sessionBusy(sid), layer
const cur = {
  hooks: null, parts: null, rig: new CollabCursorRig({ reducedMotion: still.matches }), sessionId: '', visible: false,
  lastEventAt: 0, idleTimer: 0, raf: 0, pendingClick: null, pressAt: null, target: null, fresh: true,
};

export function bindAgentCursor(hooks) {
  cur.hooks = hooks;
  still.addEventListener?.('change', () => cur.rig.setReducedMotion(still.matches));
}

function ensureParts() {
  if (cur.parts || !cur.hooks?.layer) return cur.parts;
  cur.parts = createCollabCursorParts();
  cur.parts.root.hidden = true;
  cur.hooks.layer.append(cur.parts.root);
  return cur.parts;
}

const providerOf = (name) => inferModelProvider(name, '', '');

// Stage pixels of a point in the agent's frame.
function toStage(nx, ny) {
  const b = cur.hooks.frameBox();
  if (!b) return null;
  return { x: b.vx + nx * b.vw, y: b.vy + ny * b.vh };
}

export function handleAgentPointer(ev, now = performance.now()) {
  if (!ev || !cur.hooks) return;
  const parts = ensureParts();
  if (!parts) return;
  const size = cur.hooks.frameSize();
  const w = Number(ev.width) || size.width;
  const hgt = Number(ev.height) || size.height;
  if (!(w > 0 && hgt > 0)) return;
  const nx = Math.min(1, Math.max(0, Number(ev.x) / w));
  const ny = Math.min(1, Math.max(0, Number(ev.y) / hgt));
  cur.target = { nx, ny };
  const p = toStage(nx, ny);
  if (!p) return;
  if (ev.sessionId) cur.sessionId = ev.sessionId;
  // Events without the agent's identity keep the one seen before.
  const who = { model: ev.model, modelLabel: ev.modelLabel, label: ev.label, provider: ev.provider, agent: ev.agent };
  if (Object.values(who).some(Boolean)) cur.who = who;
  cur.rig.setAgent(cur.who || {}, providerOf);
  parts.setTheme(cur.rig.theme);
  const label = cur.who?.modelLabel || cur.who?.label || cur.who?.model || '';
  if (parts.label.textContent !== label) parts.label.textContent = label;
  cur.lastEventAt = now;
  const first = cur.fresh || !cur.visible;
  const kind = ev.kind;
  const moved = cur.pressAt ? Math.hypot(p.x - cur.pressAt.x, p.y - cur.pressAt.y) : 0;
  const dragging = kind === 'mouseDragged' || !!ev.dragging || (kind === 'mouseMoved' && (Number(ev.buttons) & 1) === 1)
    || (kind === 'mouseMoved' && !!cur.pressAt && moved > DRAG_START_PX);
  if (kind === 'mousePressed') cur.pressAt = { x: p.x, y: p.y };
  if (kind === 'mouseReleased') cur.pressAt = null;
  cur.rig.setDragging(dragging && kind !== 'mouseReleased');
  parts.setForm(dragging && kind !== 'mouseReleased' ? 'grab' : 'arrow');
  if (first) {
    cur.rig.reset();
    cur.rig.setAgent(cur.who || {}, providerOf);
    cur.rig.moveTo(p.x, p.y, now);
    cur.fresh = false;
    paint(cur.rig.step(now));
    parts.root.hidden = false;
    parts.root.classList.remove('is-in', 'is-out');
    requestAnimationFrame(() => parts.root.classList.add('is-in'));
    cur.visible = true;
  } else {
    cur.rig.moveTo(p.x, p.y, now);
  }
  if (kind === 'mousePressed') {
    const near = first || Math.hypot(cur.rig.x - p.x, cur.rig.y - p.y) <= CLICK_NEAR_PX;
    if (near) click(p, now);
    else cur.pendingClick = { p, at: now };
  }
  animate();
  armIdle();
}

function click(p, now) {
  cur.pendingClick = null;
  const parts = cur.parts;
  cur.rig.triggerClick(now);
  parts.root.classList.add('clicking');
  setTimeout(() => parts.root.classList.remove('clicking'), CLICK_CLASS_MS);
  const r = document.createElement('div');
  r.className = 'collab-cursor-ripple';
  r.style.setProperty('--x', `${p.x}px`);
  r.style.setProperty('--y', `${p.y}px`);
  cur.hooks.layer.append(r);
  setTimeout(() => r.remove(), still.matches ? 160 : 500);
}

function paint(s) {
  const g = cur.parts;
  g.root.style.setProperty('--cx', `${s.x.toFixed(2)}px`);
  g.root.style.setProperty('--cy', `${s.y.toFixed(2)}px`);
  g.glyph.style.setProperty('--tilt', `${(s.tiltDeg + s.handDeg).toFixed(2)}deg`);
  g.glyph.style.setProperty('--scale', s.scale.toFixed(3));
}

function animate() {
  if (cur.raf) return;
  const tick = () => {
    cur.raf = 0;
    if (!cur.parts || !cur.visible) return;
    const now = performance.now();
    const s = cur.rig.step(now);
    paint(s);
    const pc = cur.pendingClick;
    if (pc && (Math.hypot(s.x - pc.p.x, s.y - pc.p.y) <= CLICK_ARRIVE_PX || now - pc.at >= CLICK_WAIT_MS)) click(pc.p, now);
    if (s.flying || s.scale !== 1 || Math.abs(s.tiltDeg) > 0.05 || Math.abs(s.handDeg) > 0.05 || cur.pendingClick) cur.raf = requestAnimationFrame(tick);
  };
  cur.raf = requestAnimationFrame(tick);
}

function armIdle(delay = CURSOR_IDLE_MS) {
  clearTimeout(cur.idleTimer);
  cur.idleTimer = setTimeout(checkIdle, delay);
}

function checkIdle() {
  const since = performance.now() - cur.lastEventAt;
  const act = cursorIdleAction(since, !!cur.sessionId && !!cur.hooks?.sessionBusy?.(cur.sessionId));
  if (act === 'show') armIdle(CURSOR_IDLE_MS - since);
  else if (act === 'hold') armIdle(CURSOR_RECHECK_MS);
  else fadeOut();
}

function fadeOut() {
  const parts = cur.parts;
  if (!parts || !cur.visible) return;
  cur.visible = false;
  cur.fresh = true;
  parts.root.classList.remove('is-in');
  parts.root.classList.add('is-out');
  setTimeout(() => { if (!cur.visible) parts.root.hidden = true; }, 230);
}

// Re-places the cursor after the picture moved on the stage.
export function syncAgentCursor() {
  if (!cur.visible || !cur.target || !cur.parts) return;
  const p = toStage(cur.target.nx, cur.target.ny);
  if (!p) return;
  cur.rig.x = p.x;
  cur.rig.y = p.y;
  cur.rig.flight = null;
  paint(cur.rig.step(performance.now()));
}

// A session turned idle or busy: test the rest rule again now.
export function syncAgentCursorIdleHold() { if (cur.visible) checkIdle(); }

export function clearAgentCursorSession() { cur.sessionId = ''; }

export function resetAgentCursor() {
  clearTimeout(cur.idleTimer);
  if (cur.raf) cancelAnimationFrame(cur.raf);
  cur.raf = 0;
  cur.visible = false;
  cur.fresh = true;
  cur.sessionId = '';
  cur.who = null;
  cur.pendingClick = null;
  cur.pressAt = null;
  cur.target = null;
  cur.rig.reset();
  if (cur.parts) { cur.parts.root.hidden = true; cur.parts.root.classList.remove('is-in', 'is-out', 'clicking'); }
}

export const agentCursorVisible = () => cur.visible;
