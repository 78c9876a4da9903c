// The window controls the page draws for the desktop shell's frameless
// windows ("最小化", "最大化", "关闭" at the top right corner) against the
// real service: in every layout that reaches that corner (the files side
// panel, tool windows, session and file windows, the settings, a
// phone-width window) and at 1440 × 900 and narrower, no button of the page's own lies under them, so
// a click on the page's button never maximises or closes the window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe } from 'node:test';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { WIDE, pairedPage, shots } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const stub = fs.readFileSync(path.join(here, 'win_shell_stub.js'), 'utf8');
const env = useClaudeServiceAndBrowser();
const NARROW = { width: 1000, height: 700 };
// The narrowest the shell lets its windows be: the page's phone layout.
const SLIM = { width: 420, height: 844 };

// What of the page lies under the controls: each visible control of the
// page's own whose box meets the strip's, with what a click at its centre
// would hit.
const covered = (page) => page.evaluate(() => {
  const strip = document.getElementById('winControls')?.getBoundingClientRect();
  if (!strip || !strip.width) return ['no window controls'];
  const out = [];
  for (const el of document.querySelectorAll('button, a[href], input, select, textarea, [role="button"], [tabindex]:not([tabindex="-1"])')) {
    if (el.closest('#winControls')) continue;
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (!r.width || !r.height || style.visibility === 'hidden' || style.pointerEvents === 'none') continue;
    if (r.right <= strip.left || r.left >= strip.right || r.bottom <= strip.top || r.top >= strip.bottom) continue;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && !el.contains(hit) && !hit.contains(el) && !hit.closest('#winControls')) continue;
    const name = el.getAttribute('aria-label') || el.title || el.textContent.trim().slice(0, 12) || el.tagName;
    out.push(`${name} (${el.id || el.className}) at ${Math.round(r.left)},${Math.round(r.top)}`);
  }
  return out;
});

async function shellPage(url, viewport) {
  const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport });
  await page.exposeFunction('__nativeAct', async () => [true, null]);
  // Past the first-run wizard, which the shell shows once.
  await page.addInitScript({ content: "try { localStorage.setItem('vesk.checked', '1'); } catch {}" });
  await page.addInitScript({ content: stub });
  // A new address that differs in its fragment alone loads nothing.
  await page.goto(url);
  await page.reload();
  await page.waitForSelector('#winControls', { state: 'attached' }).catch(async (e) => {
    await page.screenshot({ path: path.join(shots, 'win-controls-failed.png') });
    throw e;
  });
  return { ctx, page, errors };
}

async function look(page, name) {
  await page.waitForTimeout(400);
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `win-controls-${name}.png`) });
  return covered(page);
}

describe('the window controls of the desktop shell\'s frameless windows', () => {
  const test = claudeTest(() => !!env.api);
  test('leave every button of the page clear in each layout reaching the top right corner', async () => {
    const folder = fs.realpathSync(env.api.workFolder('controls'));
    fs.writeFileSync(path.join(folder, 'notes.txt'), 'notes\n');
    const made = await env.svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', name: '窗口会话' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const sid = made.json.session;
    const base = env.svc.base;
    const found = {};
    const layouts = [
      ['main-files', `${base}/#${sid}`, async (page) => {
        await page.waitForSelector('#files');
        await page.click('#files');
        await page.waitForTimeout(800);
      }],
      ['session-window', `${base}/?popout=1&popid=p1#${sid}`, null],
      ['browser-window', `${base}/?popout=browser&slot=1`, null],
      ['files-window', `${base}/?popout=files&slot=1&sid=${encodeURIComponent(sid)}`, null],
      ['computer-window', `${base}/?popout=computer&slot=1`, null],
      ['file-window', `${base}/?popout=file&path=${encodeURIComponent(path.join(folder, 'notes.txt'))}&name=notes.txt&sid=${encodeURIComponent(sid)}&slot=0`, null],
      ['main-settings', `${base}/#${sid}`, async (page) => {
        // As the shell's Ctrl+comma does, at any width.
        await page.evaluate(() => window.__veskMenuAction('openSettings'));
        await page.waitForTimeout(800);
      }],
      ['main', `${base}/#${sid}`, null],
    ];
    for (const [name, url, prepare] of layouts) {
      for (const [size, vp] of [['wide', WIDE], ['narrow', NARROW], ['slim', SLIM]]) {
        const { ctx, page } = await shellPage(url, vp);
        try {
          if (prepare) await prepare(page);
          found[`${name}-${size}`] = await look(page, `${name}-${size}`);
        } finally {
          await ctx.close();
        }
      }
    }
    fs.writeFileSync(path.join(shots, 'win-controls-covered.json'), JSON.stringify(found, null, 1));
    for (const [where, list] of Object.entries(found)) assert.deepEqual(list, [], where);
  });
});
