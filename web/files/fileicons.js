// Coloured file-type icons as SVG data addresses, drawn once per kind.

const KINDS = [
  ['html', '#5b5bd6', ['html', 'htm'], '</>'],
  ['md', '#0ea5e9', ['md', 'markdown', 'mdown', 'mkdn'], 'M'],
  ['doc', '#2f6bff', ['docx', 'doc'], 'W'],
  ['sheet', '#1f9d5c', ['xlsx', 'csv', 'xlsm', 'xls'], 'X'],
  ['slide', '#f26b1d', ['pptx', 'ppt'], 'P'],
  ['pdf', '#e5484d', ['pdf'], 'PDF'],
  ['image', '#0ea5a0', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'], '▲'],
  ['video', '#8b5cf6', ['mp4', 'm4v', 'mov', 'webm'], '▶'],
  ['zip', '#d99a1e', ['zip', 'rar', '7z'], 'Z'],
];
const BY_EXT = new Map(KINDS.flatMap(([kind, color, exts, mark]) => exts.map((e) => [e, { kind, color, mark }])));
const OTHER = { kind: 'file', color: '#8f959e', mark: '' };
const cache = new Map();

export function extOf(name) {
  const base = String(name ?? '').split(/[\\/]/).pop().replace(/^\.+/, '');
  const i = base.lastIndexOf('.');
  return i > 0 ? base.slice(i + 1).toLowerCase() : '';
}

// The kind of icon for a name: 'folder', one of the kinds above, or 'file'.
export function fileIconKind(name, dir = false) {
  if (dir || !extOf(name)) return 'folder';
  return (BY_EXT.get(extOf(name)) || OTHER).kind;
}

const svg = (body) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">${body}</svg>`)}`;

function draw(kind) {
  if (kind === 'folder') return svg('<path d="M2.5 6.5a2 2 0 0 1 2-2h4.2l2 2h8.8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-15a2 2 0 0 1-2-2z" fill="#f5b83d"/><path d="M2.5 9h19v8.5a2 2 0 0 1-2 2h-15a2 2 0 0 1-2-2z" fill="#fbcb5b"/>');
  const k = KINDS.find((x) => x[0] === kind);
  const color = k ? k[1] : OTHER.color;
  const mark = k ? k[3] : '';
  const size = mark.length > 2 ? 5.2 : mark.length > 1 ? 6 : 8;
  const text = mark ? `<text x="12" y="16.5" font-family="Arial,sans-serif" font-weight="700" font-size="${size}" text-anchor="middle" fill="#fff">${mark.replace(/</g, '&lt;').replace(/>/g, '&gt;')}</text>` : '';
  return svg(`<path d="M6 2.5h8.5L20 8v11.5a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2z" fill="${color}"/><path d="M14.5 2.5V6a2 2 0 0 0 2 2H20z" fill="#fff" fill-opacity=".45"/>${text}`);
}

export function fileIcon(name, dir = false) {
  const kind = fileIconKind(name, dir);
  if (!cache.has(kind)) cache.set(kind, draw(kind));
  return cache.get(kind);
}

export const fileIconColor = (name) => (BY_EXT.get(extOf(name)) || OTHER).color;
