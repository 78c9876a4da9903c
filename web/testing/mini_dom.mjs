// A small stand-in for the browser's node tree, enough for the page helpers
// that reconcile children: insertion moves a node out of its old place, as
// in a browser, and every move of a node within its own parent is counted.
class MiniNode {
  constructor(type, name) {
    this.nodeType = type;
    this.nodeName = name;
    this.parentNode = null;
    this.kids = [];
  }
  get childNodes() { return this.kids; }
  get children() { return this.kids.filter((k) => k.nodeType === 1); }
  get firstChild() { return this.kids[0] || null; }
  get lastChild() { return this.kids.at(-1) || null; }
  get nextSibling() { const p = this.parentNode; return p ? p.kids[p.kids.indexOf(this) + 1] || null : null; }
  get previousSibling() { const p = this.parentNode; return p ? p.kids[p.kids.indexOf(this) - 1] || null : null; }
  get textContent() { return this.nodeType === 3 ? this.data : this.kids.map((k) => k.textContent).join(''); }
  insertBefore(n, ref) {
    if (ref && ref.parentNode !== this) throw new Error('the reference is not a child');
    if (n === ref) return n;
    if (n.parentNode === this) MiniNode.moves++;
    if (n.parentNode) n.parentNode.kids.splice(n.parentNode.kids.indexOf(n), 1);
    n.parentNode = this;
    this.kids.splice(ref ? this.kids.indexOf(ref) : this.kids.length, 0, n);
    return n;
  }
  append(...ns) { for (const n of ns) this.insertBefore(typeof n === 'string' ? new MiniText(n) : n, null); }
  replaceChild(n, o) {
    if (o.parentNode !== this) throw new Error('not a child');
    if (n !== o) { this.insertBefore(n, o); o.remove(); }
    return o;
  }
  remove() {
    const p = this.parentNode;
    if (!p) return;
    p.kids.splice(p.kids.indexOf(this), 1);
    this.parentNode = null;
  }
}
MiniNode.moves = 0;

class MiniText extends MiniNode {
  constructor(data) { super(3, '#text'); this.data = String(data); }
}

class MiniElement extends MiniNode {
  constructor(tag) {
    super(1, tag.toUpperCase());
    this.attrs = new Map();
    this.style = { cssText: '' };
    this.dataset = {};
    this.listeners = {};
  }
  get attributes() { return [...this.attrs].map(([name, value]) => ({ name, value })); }
  getAttribute(k) { return this.attrs.has(k) ? this.attrs.get(k) : null; }
  setAttribute(k, v) { this.attrs.set(k, String(v)); }
  hasAttribute(k) { return this.attrs.has(k); }
  removeAttribute(k) { this.attrs.delete(k); }
  get className() { return this.getAttribute('class') || ''; }
  set className(v) { this.setAttribute('class', v); }
  addEventListener(type, fn) { this.listeners[type] = fn; }
  removeEventListener(type, fn) { if (this.listeners[type] === fn) delete this.listeners[type]; }
}

class MiniInput extends MiniElement {
  constructor() { super('input'); this.value = ''; this.checked = false; }
}

export const document = {
  activeElement: null,
  createElement: (tag) => (tag === 'input' ? new MiniInput() : new MiniElement(tag)),
  createElementNS: (_, tag) => new MiniElement(tag),
  createTextNode: (t) => new MiniText(t),
  getElementById: () => null,
};

// Puts the stand-in where the page's modules look for the browser's.
export function installMiniDom() {
  Object.assign(globalThis, { document, Node: MiniNode, Element: MiniElement, Text: MiniText, SVGElement: class {} });
}

export const moves = { get count() { return MiniNode.moves; }, reset() { MiniNode.moves = 0; } };
