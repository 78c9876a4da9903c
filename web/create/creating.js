// Sessions being created: optimistic rows shown until the service answers.
import { INTERNAL_TOKEN_RE } from '../composer/refs.js';
import { CREATING_PREFIX } from '../core/state.js';

const entries = new Map();
let seq = 0;

export const creatingTitleOf = (text) => {
  // Attachment tokens are no words of the title.
  const t = String(text || '').replace(INTERNAL_TOKEN_RE, ' ').replace(/\s+/g, ' ').trim();
  return t ? [...t].slice(0, 28).join('') : '新会话';
};
export function registerCreating(e) {
  const id = `${CREATING_PREFIX}${++seq}`;
  const entry = { ...e, id, title: creatingTitleOf(e.text), at: Date.now() };
  entries.set(id, entry);
  return entry;
}
export const getCreating = (id) => entries.get(id) || null;
export const hasCreating = () => entries.size > 0;
export const removeCreating = (id) => entries.delete(id);
export const listCreating = () => [...entries.values()];
export const creatingSessionRows = () => listCreating().map((c) => ({
  key: c.id, session: c.id, host: c.slot, agent: c.agent, title: c.title, folder: c.folderName, workspace: c.folder,
  group: c.group || '', parent: c.parent || '', live: true, status: 'busy', at: c.at, made: c.at, touched: c.at, creating: true,
}));

// The real row until the next overview brings it, so the list never flickers.
export function seedCreatedSession(ov, c, sid) {
  if (!ov || !Array.isArray(ov.sessions) || ov.sessions.some((r) => r.session === sid)) return ov;
  ov.sessions.unshift({ key: sid, session: sid, host: c.slot, agent: c.agent, title: c.title, folder: c.folderName,
    workspace: c.folder, group: c.group || '', parent: c.parent || '', live: true, status: 'busy', at: Date.now(),
    made: Date.now(), touched: Date.now(), canType: true, canOpen: true, caps: {} });
  return ov;
}
