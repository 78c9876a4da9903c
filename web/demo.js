// Demo mode (?demo): a device that has not paired looks at recorded sessions.
// Local storage, fetch and event streams are replaced before any other module
// reads them, so nothing of the demo stays behind after pairing.
const REFUSED = '演示中，配对电脑后可用';
const MISSING = '演示里没有这项内容';
const SERVICE = /^\/(box|pair|auth|api|file)(\/|$)/;

const json = (status, obj) => new Response(JSON.stringify(obj), {
  status, headers: { 'Content-Type': 'application/json' },
});

// Recorded times move to now, so relative times read right.
export function shiftTimes(value, by) {
  if (typeof value === 'number') return value >= 1.5e12 && value <= 4e12 ? value + by : value;
  if (Array.isArray(value)) return value.map((v) => shiftTimes(v, by));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = shiftTimes(v, by);
    return out;
  }
  return value;
}

export function memoryStorage(seed = {}) {
  const m = new Map(Object.entries(seed));
  return {
    get length() { return m.size; },
    key: (i) => [...m.keys()][i] ?? null,
    getItem: (k) => (m.has(String(k)) ? m.get(String(k)) : null),
    setItem: (k, v) => { m.set(String(k), String(v)); },
    removeItem: (k) => { m.delete(String(k)); },
    clear: () => m.clear(),
  };
}

// The answer of the demo for one request, or null for a real fetch.
export function demoAnswer(responses, method, url) {
  const u = new URL(url, 'http://demo.invalid');
  const path = u.pathname;
  if (path === '/hosts') return [200, { me: 1, hosts: [{ slot: 1, id: 'demo', name: '演示电脑', os: 'linux' }] }];
  const m = /^\/h\/1(\/.*)$/.exec(path);
  const inner = m ? m[1] : path;
  if (!m && !SERVICE.test(path)) return null;
  if (inner === '/api/presence' || inner === '/api/push') return [200, { ok: true }];
  if (m && method === 'GET') {
    const rec = responses[`GET ${inner}`];
    return rec === undefined ? [404, { error: MISSING }] : [200, rec];
  }
  return [400, { error: REFUSED }];
}

class DemoEvents extends EventTarget {
  constructor(url, overview) {
    super();
    this.url = String(url);
    this.readyState = 0;
    this.onopen = this.onmessage = this.onerror = null;
    setTimeout(() => {
      if (this.readyState === 2) return;
      this.readyState = 1;
      const open = new Event('open');
      this.dispatchEvent(open);
      this.onopen?.(open);
      const ev = new MessageEvent('overview', { data: JSON.stringify(overview) });
      this.dispatchEvent(ev);
    }, 30);
  }
  close() { this.readyState = 2; }
}

// The demo's bar and buttons show once the page is wired: a press before
// that would be lost.
export function decorate() {
  const go = () => location.assign('/pair.html');
  const btn = (cls) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = '立即开始使用';
    b.addEventListener('click', go);
    return b;
  };
  const bar = document.createElement('div');
  bar.className = 'demo-bar';
  const text = document.createElement('div');
  text.className = 'demo-text';
  const b1 = document.createElement('b');
  b1.textContent = '演示预览';
  const s1 = document.createElement('span');
  s1.textContent = '配对电脑后即可使用';
  text.append(b1, s1);
  bar.append(text, btn('demo-go'));
  document.getElementById('dock')?.prepend(bar);
  document.querySelector('#side .side-bottom')?.prepend(btn('demo-go side-demo-go'));
}

export async function install() {
  const realFetch = window.fetch.bind(window);
  const data = await realFetch('/demo-data.json').then((r) => r.json());
  const by = Date.now() - Number(data.at || Date.now());
  const responses = shiftTimes(data.responses || {}, by);
  let theme = null;
  try { theme = window.localStorage.getItem('vesk.theme'); } catch { theme = null; }
  const mem = memoryStorage(theme ? { 'vesk.theme': theme } : {});
  Object.defineProperty(window, 'localStorage', { value: mem, configurable: true });
  window.fetch = async (input, init = {}) => {
    const url = typeof input === 'string' ? input : input.url;
    const method = String(init.method || input.method || 'GET').toUpperCase();
    const a = demoAnswer(responses, method, url);
    return a ? json(a[0], a[1]) : realFetch(input, init);
  };
  const overview = responses['GET /api/sessions'] || { sessions: [] };
  window.EventSource = function (url) { return new DemoEvents(url, overview); };
  document.documentElement.dataset.demo = '1';
  const css = document.createElement('link');
  css.rel = 'stylesheet';
  css.href = '/demo.css';
  document.head.append(css);
}
