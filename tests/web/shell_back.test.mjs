// The phone shell's back gesture against the real service and Claude Code:
// one back closes only the first open thing of its chain (a menu before the
// settings, the settings before the sheet under them, the file pane before the
// trail), then walks the pane's trail back to the parent, then slides the side
// bar in, and answers false when nothing is left.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, stillShot, until } from './service.mjs';

const stub = path.join(path.dirname(new URL(import.meta.url).pathname), 'phone_shell_stub.js');
const env = {};
const ids = {};

before(async () => {
  Object.assign(env, await startClaudeStack());
  if (!env.api) return;
  const { api, svc } = env;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  for (const name of ['parent', 'kid']) {
    ids[name] = (await svc.cli(['new', api.workFolder('back'), '--model', 'sonnet', '--effort', 'high', '--title', `${name} 会话`, '你好'])).trim();
    await svc.cli(['wait', ids[name], '--timeout', '60']);
  }
});
after(() => stopClaudeStack(env));

// What is open, read the same way after every back.
const OPEN = () => (async () => {
  const { call } = await import('/core/bus.js');
  const { attachMenuOpen } = await import('/composer/attach.js');
  const { getActivePaneState } = await import('/core/state.js');
  const { sheetKind } = await import('/sheets/sheet.js');
  const { viewerOpen } = await import('/files/files_viewer.js');
  const { modelMenuOpen } = await import('/composer/model.js');
  const p = getActivePaneState();
  return {
    attach: attachMenuOpen(p), settings: !!call('settings.isOpen'), sheet: sheetKind() || '',
    viewer: viewerOpen(), model: modelMenuOpen(),
    files: !!call('files.isOpen'), side: document.getElementById('app').classList.contains('menu'), at: p.current,
  };
})();

describe('the shell\'s back gesture on a phone', () => {
  test('one back closes the first open thing of the chain', async (t) => {
    if (!env.api) { t.skip('Claude Code or vesk_fake_messages is missing'); return; }
    const ctx = await env.browser.newContext({ viewport: PHONE, hasTouch: true, isMobile: true });
    await ctx.addInitScript(() => localStorage.setItem('vesk.checked', '1'));
    await ctx.addInitScript({ path: stub });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${env.svc.base}/pair.html`);
    await page.waitForSelector('#pair.ready');
    await page.fill('#code', await env.svc.code());
    await page.click('button[type=submit]');
    await page.waitForURL(`${env.svc.base}/`);
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    // The kid hangs under the parent and is opened from it: the trail holds the parent.
    await page.evaluate(async ([kid, parent]) => {
      const { api, sessionApi } = await import('/core/net.js');
      await api(sessionApi(kid, 'move'), { parent });
    }, [ids.kid, ids.parent]);
    await until(() => page.evaluate(async ([kid, parent]) => (await import('/hosts/hosts.js')).row(kid)?.parent === parent, [ids.kid, ids.parent]), 'the sub-session');
    await page.evaluate((id) => { location.hash = id; }, ids.parent);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, ids.parent);
    await page.evaluate(async (kid) => (await import('/core/bus.js')).call('thread.openKid', kid), ids.kid);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, ids.kid);

    const base = { attach: false, settings: false, sheet: '', viewer: false, model: false, files: false, side: false, at: ids.kid };
    const rows = [
      { what: 'settings with the attachment menu over them: the menu', open: 'settings+attach', answer: true, after: { settings: true } },
      // A phone's settings close onto the side bar they were opened from.
      { what: 'the settings', open: '', answer: true, after: { side: true } },
      { what: 'a sheet', open: 'sheet', answer: true, after: {} },
      { what: 'the model menu, a sheet on a phone', open: 'model', answer: true, after: {} },
      { what: 'the picture viewer over the file pane: the viewer', open: 'files+viewer', answer: true, after: { files: true } },
      { what: 'the file pane', open: '', answer: true, after: {} },
      { what: 'nothing open in a sub-session: back to the parent', open: '', answer: true, after: { at: ids.parent } },
      { what: 'nothing open: the side bar slides in', open: '', answer: true, after: { at: ids.parent, side: true } },
      { what: 'the side bar in: nothing left', open: '', keepSide: true, answer: false, after: { at: ids.parent, side: true } },
    ];
    for (const row of rows) {
      await page.evaluate(async ([open, keepSide]) => {
        const { call } = await import('/core/bus.js');
        if (!keepSide) (await import('/ui/ui.js')).setMenu(false, { instant: true });
        const { getActivePaneState } = await import('/core/state.js');
        if (open.includes('settings')) call('settings.open');
        if (open.includes('attach')) (await import('/composer/attach.js')).toggleAttachMenu(getActivePaneState(), true);
        if (open.includes('sheet')) (await import('/sheets/sheet.js')).openSheet('quota');
        if (open.includes('model')) call('model.open', false);
        if (open.includes('files')) call('files.openPane');
        if (open.includes('viewer')) {
          const dot = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="teal"/></svg>');
          (await import('/files/files_viewer.js')).viewImage([{ name: 'a.svg', path: '/tmp/a.svg', load: async () => dot }]);
        }
      }, [row.open, !!row.keepSide]);
      if (row.open) await until(async () => JSON.stringify(await page.evaluate(OPEN)) !== JSON.stringify(base), `${row.what}: opened`);
      if (row.open === 'settings+attach') await stillShot(page, 'shell-back-settings-phone');
      const answer = await page.evaluate(() => window.veskBack());
      assert.equal(answer, row.answer, row.what);
      const want = { ...base, ...row.after };
      await until(async () => JSON.stringify(await page.evaluate(OPEN)) === JSON.stringify(want), `${row.what}: ${JSON.stringify(want)}`)
        .catch(async (e) => { assert.deepEqual(await page.evaluate(OPEN), want, row.what); throw e; });
    }
    await page.waitForTimeout(400);
    await stillShot(page, 'shell-back-side-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
