// Entry module of the application page.
import { DEMO, setDevice } from './core/env.js';
import * as keys from './core/keys.js';

async function boot() {
  let demo = null;
  if (DEMO) {
    demo = await import('./demo.js');
    await demo.install();
    setDevice({});
  } else {
    const rec = await keys.load();
    if (!rec) {
      // Clear the serving host's login cookie too: a new key pairs afresh.
      try { await fetch('/auth/logout', { method: 'POST', credentials: 'same-origin' }); } catch { /* ignored */ }
      location.replace('/pair.html');
      return;
    }
    setDevice(rec);
  }
  await import('./main.js');
  demo?.decorate();
}

boot();
