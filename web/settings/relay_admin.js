// The relay administration entry: which hosts of the group hold a console
// binding, and the full-window overlay that loads the administration pages
// from relay_admin/ on demand. A user whose hosts offer none never loads any
// of them; the overlay lives in its own shadow root so that its style sheets
// and the web app's do not meet.
import { call, emit, on, provideAll } from '../core/bus.js';
import { api } from '../core/net.js';
import { isMacShell } from '../core/shell.js';
import { getGroupSummary, groupOwnershipMeta } from '../hosts/group_identity.js';
import * as hosts from '../hosts/hosts.js';

const entries = new Map();
let selected = null;
let overlay = null;
let openSeq = 0;

const trim = (v) => (typeof v === 'string' ? v.trim() : '');

// The console status a host's group summary carries.
export const relayAdminOf = (answer) => answer?.relayAdmin;

// The organisation's readable name: with an organisation id only from a
// source naming no other organisation; without one, whatever names the group.
function orgNameOf(answer, orgId, host) {
  const identity = answer?.identity || {};
  const relay = answer?.relay || {};
  if (orgId) {
    const fits = (id) => !trim(id) || trim(id) === orgId;
    if (trim(identity.orgName) && fits(identity.orgId)) return trim(identity.orgName);
    if (trim(relay.orgName) && fits(relay.orgId)) return trim(relay.orgName);
    const voice = trim(host?.overview?.voice?.orgName);
    return voice && fits(identity.orgId) ? voice : '';
  }
  return trim(identity.orgName) || trim(relay.orgName) || trim(groupOwnershipMeta(getGroupSummary() || {}).orgName);
}

// A host the page knows of (never creating an entry for an unknown slot).
const known = (slot) => hosts.all().find((e) => e.slot === slot) || null;
const usable = (e, look = known) => { const h = look(e.slot); return !!h && h.up && !h.denied; };

// `answers`: [{ slot, answer }] of the online hosts' GET /api/group.
export function syncRelayAdminFromGroup(answers, look = known) {
  const seen = new Set();
  for (const { slot, answer } of answers || []) {
    if (typeof slot !== 'number') continue;
    seen.add(slot);
    const ra = relayAdminOf(answer);
    if (!ra || typeof ra !== 'object' || ra.enabled !== true) { entries.delete(slot); continue; }
    const orgId = trim(ra.orgId) || null;
    const h = look(slot);
    entries.set(slot, {
      slot, enabled: true, authenticated: ra.authenticated === true, name: trim(ra.name) || 'admin', role: trim(ra.role) || 'admin',
      orgId, orgName: orgNameOf(answer, orgId, h), domain: trim(answer?.relay?.domain), instanceId: trim(ra.instanceId),
      hostName: (h?.name && h.name !== '主机' ? h.name : '') || `主机 #${slot}`,
    });
  }
  for (const slot of [...entries.keys()]) {
    if (seen.has(slot)) continue;
    const h = look(slot);
    if (!h || !h.up || h.denied) entries.delete(slot);
  }
  const active = activeRelayAdmin(look);
  selected = active ? active.slot : null;
  overlay?.app?.setHosts(relayAdminEntries(look), selected);
  emit('render:settings');
}

export function relayAdminEntries(look = known) {
  const root = hosts.rootSlot();
  return [...entries.values()].filter((e) => usable(e, look)).sort((a, b) => (b.authenticated - a.authenticated)
    || ((b.slot === root) - (a.slot === root)) || a.slot - b.slot);
}
export const hasRelayAdmin = (look) => relayAdminEntries(look).length > 0;
export function activeRelayAdmin(look) {
  const list = relayAdminEntries(look);
  return list.find((e) => e.slot === selected) || list[0] || null;
}
export function relayAdminBadgeLabel(e = activeRelayAdmin()) {
  return e ? e.orgName || e.orgId || '' : '';
}
export function setRelayAdminSlot(slot) {
  if (entries.has(slot)) selected = slot;
}

function themeOf() {
  const t = document.documentElement.dataset.theme;
  if (t === 'light' || t === 'dark') return t;
  return globalThis.matchMedia?.('(prefers-color-scheme: dark)')?.matches ? 'dark' : 'light';
}

export function openRelayAdmin(slot) {
  const list = relayAdminEntries();
  if (!list.length) return false;
  if (list.some((e) => e.slot === slot)) selected = slot;
  else if (!list.some((e) => e.slot === selected)) selected = list[0].slot;
  closeRelayAdmin();
  const mine = ++openSeq;
  const section = document.createElement('section');
  section.className = 'relay-admin-overlay';
  section.setAttribute('role', 'dialog');
  section.setAttribute('aria-modal', 'true');
  section.setAttribute('aria-label', '管理后台');
  const hostEl = document.createElement('div');
  hostEl.className = 'relay-admin-host';
  hostEl.dataset.theme = themeOf();
  if (isMacShell()) hostEl.dataset.shellMac = '1';
  section.append(hostEl);
  const shadow = hostEl.attachShadow({ mode: 'open' });
  for (const sheet of ['tokens.css', 'styles.css']) {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = new URL(`../relay_admin/${sheet}`, import.meta.url).href;
    shadow.append(link);
  }
  const root = document.createElement('div');
  root.className = 'ra-root';
  root.dataset.theme = hostEl.dataset.theme;
  const dialog = document.createElement('dialog');
  dialog.className = 'ra-dialog';
  shadow.append(root, dialog);
  document.body.append(section);
  const watch = new MutationObserver(() => {
    const t = themeOf();
    hostEl.dataset.theme = t;
    overlay?.app?.setTheme(t);
  });
  watch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  overlay = { section, watch, app: null, seq: mine };
  Promise.all([import('../relay_admin/api.js'), import('../relay_admin/app.js')]).then(([apiMod, appMod]) => {
    if (mine !== openSeq || !overlay) return;
    const transport = apiMod.createVeskAdminTransport(api, () => selected);
    overlay.app = appMod.mountAdminApp(root, dialog, transport,
      { entries: relayAdminEntries(), slot: selected, theme: hostEl.dataset.theme, onSwitchHost: (s) => setRelayAdminSlot(s) },
      () => closeRelayAdmin(),
      (s, unlocked, session) => {
        const e = entries.get(s);
        if (!e) return;
        e.authenticated = !!unlocked;
        if (session) {
          for (const k of ['name', 'role', 'instanceId']) if (session[k]) e[k] = session[k];
          if ('orgId' in session) e.orgId = session.orgId || null;
        }
        call('settings.render');
      });
  }).catch((err) => {
    if (mine !== openSeq) return;
    // The overlay covers the whole window: without the pages' own back
    // button a touch screen would have no way out.
    const back = document.createElement('button');
    back.type = 'button';
    back.className = 'ra-btn link';
    back.dataset.act = 'close';
    back.textContent = '返回设置';
    back.addEventListener('click', () => closeRelayAdmin());
    const text = document.createElement('p');
    text.textContent = err?.message || '无法加载管理后台';
    root.className = 'ra-root ra-load-failed';
    root.replaceChildren(back, text);
  });
  return true;
}

export function closeRelayAdmin() {
  openSeq++;
  if (!overlay) return;
  const o = overlay;
  overlay = null;
  o.watch.disconnect();
  o.app?.destroy();
  o.section.remove();
}

export const relayAdminOpen = () => !!overlay;

// Escape and the shell's back: an open dialog first, else the overlay.
export function relayAdminBack() {
  if (!overlay) return false;
  if (overlay.app?.isModalOpen()) overlay.app.closeModal();
  else closeRelayAdmin();
  return true;
}

export function resetRelayAdminState() {
  closeRelayAdmin();
  entries.clear();
  selected = null;
}

globalThis.document?.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented || !overlay) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  relayAdminBack();
}, true);

// Signing this device out forgets every entry with the overlay.
on('device:leave', () => resetRelayAdminState());

provideAll({
  'relayAdmin.entry': () => (hasRelayAdmin() ? { badge: relayAdminBadgeLabel(), open: () => openRelayAdmin() } : null),
  'relayAdmin.sync': syncRelayAdminFromGroup,
  'relayAdmin.back': relayAdminBack,
  'relayAdmin.close': closeRelayAdmin,
});
