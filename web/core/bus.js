// The page's event bus and its named capabilities. Lower modules reach higher
// ones only through `call`, so a capability nobody provides answers nothing.
const handlers = new Map();
const caps = new Map();

export function on(event, fn) {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(fn);
  return () => off(event, fn);
}

export function off(event, fn) {
  handlers.get(event)?.delete(fn);
}

// A handler that throws is logged with its event's name and reported the way
// an uncaught error is (the window's error event), and the handlers after it
// still run: one broken module does not silence the others.
function report(what, e) {
  console.error(`bus: ${what} failed:`, e);
  if (typeof globalThis.reportError === 'function') globalThis.reportError(e);
}

// Calls every handler once, in the order added, even when one removes itself.
export function emit(event, detail) {
  const set = handlers.get(event);
  if (!set) return;
  for (const fn of [...set]) {
    try { fn(detail); } catch (e) { report(`a handler of "${event}"`, e); }
  }
}

// A later registration replaces an earlier one; the remover leaves a newer
// registration in place.
export function provide(name, fn) {
  caps.set(name, fn);
  return () => { if (caps.get(name) === fn) caps.delete(name); };
}

export function provideAll(map) {
  const undo = Object.entries(map).map(([name, fn]) => provide(name, fn));
  return () => undo.forEach((u) => u());
}

// Only a missing capability answers nothing. One that throws is a fault: it
// is logged with its name and the caller gets the error, as from any call.
export function call(name, ...args) {
  const fn = caps.get(name);
  if (!fn) return undefined;
  try { return fn(...args); } catch (e) {
    console.error(`bus: capability "${name}" failed:`, e);
    throw e;
  }
}

export function has(name) { return caps.has(name); }
