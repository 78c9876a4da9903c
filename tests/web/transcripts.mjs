// Claude Code transcripts as the fake-backed sessions write them, and older
// turns written in front of them so that a thread has pages to go back to.
import fs from 'node:fs';
import path from 'node:path';

// The transcript file Claude Code writes for a session.
export function transcriptOf(api, id) {
  const stack = [api.configDir];
  while (stack.length) {
    const dir = stack.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) stack.push(p);
      else if (e.name === `${id}.jsonl`) return p;
    }
  }
  throw new Error(`no transcript for ${id}`);
}

const stamp = (i) => new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString();
export const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAGElEQVR4nGP8z8DAwMDAxMDAwMDAwAAADjMBBf7RxLYAAAAASUVORK5CYII=';

// Older turns written before what the real session wrote, the first user
// message with a picture; `answer(i)` may give a turn's reply text.
export function prependTurns(api, id, n, { answer } = {}) {
  const file = transcriptOf(api, id);
  const lines = [];
  for (let i = 0; i < n; i++) {
    const content = i === 0 ? [{ type: 'text', text: '第 0 个问题，附图' }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } }]
      : `第 ${i} 个问题`;
    const text = answer?.(i) ?? `第 ${i} 个回答。\n\n${'这是一段较长的文字，用来撑开页面。'.repeat(6)}`;
    lines.push(JSON.stringify({ type: 'user', sessionId: id, timestamp: stamp(2 * i), message: { role: 'user', content } }));
    lines.push(JSON.stringify({ type: 'assistant', sessionId: id, timestamp: stamp(2 * i + 1),
      message: { id: `msg_old_${i}`, role: 'assistant', content: [{ type: 'text', text }] } }));
  }
  fs.writeFileSync(file, lines.join('\n') + '\n' + fs.readFileSync(file, 'utf8'));
}
