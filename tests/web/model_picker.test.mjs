// The model button of a live Claude Code session: its maker's mark and
// effort pill, the fast-mode switch beside it (on, refused, hidden for a
// model without it), a pick of the session's own agent ending a staged
// move to another one, a move staged at the session's effort (and changed
// there in the menu), a switch refused in a pane that lost the focus, the
// reported model picked back, an effort on its way kept across a model pick,
// and the arrow keys switching the tabs of a menu the model command opened.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, newCanvasReady, pairedPage, shots, snapWide, until } from './service.mjs';

let api, svc, browser, page, errors, sid;

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  const folder = fs.realpathSync(api.workFolder('model-picker'));
  sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '模型会话'])).trim();
  ({ page, errors } = await pairedPage(browser, svc, { viewport: WIDE }));
});
after(() => stopClaudeStack({ api, svc, browser }));

const cap = (name, ...args) => page.evaluate(([n, a]) => import('/core/bus.js').then((b) => b.call(n, ...a)), [name, args]);
async function open(id) {
  await page.evaluate((s) => { location.hash = `#${encodeURIComponent(s)}`; }, id);
  await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, id);
}
// The session's command list as the agent gives it, with fast mode offered
// by the models named in `fast` (the program run here offers it for none).
async function offerFast(fast) {
  await page.route('**/api/sessions/*/commands', async (r) => {
    const res = await r.fetch();
    const body = await res.json();
    for (const c of body.commands || body || []) {
      if (c.name !== 'model') continue;
      for (const o of c.options || []) o.fast = fast.includes(o.value);
    }
    await r.fulfill({ response: res, json: body });
  });
}
// Drops the pane's command list so the next draw asks again.
const reloadCommands = () => page.evaluate(async () => {
  const { call } = await import('/core/bus.js');
  const { getActivePaneState } = await import('/core/state.js');
  await call('composer.loadCommands', true, undefined, getActivePaneState());
});

describe('model button and fast mode', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('the button shows the maker and a coloured effort; fast mode switches on, and a refusal rolls it back', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    // The maker's mark before the name, the effort as a pill of its level.
    await page.locator('#model .model-agent svg').waitFor();
    assert.equal(await page.locator('#model .model-effort').textContent(), 'Low');
    assert.match(await page.getAttribute('#model .model-effort', 'class'), /\blvl-0\b/);
    assert.equal(await page.locator('#fastBtn').isHidden(), true, 'no switch while the model does not offer it');

    const row = await cap('model.shownUsage', await page.evaluate(async (s) => (await import('/core/state.js')).state.overview.sessions.find((r) => r.session === s), sid));
    const value = await page.evaluate(async (reported) => {
      const { call } = await import('/core/bus.js');
      const { getActivePaneState } = await import('/core/state.js');
      const { matchModelOption } = await import('/composer/model_controls.js');
      const list = call('composer.commands', getActivePaneState()).find((c) => c.name === 'model').options;
      return matchModelOption(reported, list).value;
    }, row.model);
    await offerFast([value]);
    await reloadCommands();
    await page.locator('#fastBtn').waitFor();
    assert.equal(await page.getAttribute('#fastBtn', 'aria-pressed'), 'false');

    // A refusal: the switch goes back and says why.
    const asked = [];
    let reply = { status: 400, json: { error: '该模型暂不支持快速模式' } };
    await page.route('**/api/sessions/*/model', (r) => { asked.push(r.request().postDataJSON()); return r.fulfill(reply); });
    await page.click('#fastBtn');
    await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('该模型暂不支持快速模式'));
    assert.equal(await page.textContent('#toast'), '无法切换快速模式该模型暂不支持快速模式');
    await page.waitForFunction(() => document.querySelector('#fastBtn')?.getAttribute('aria-pressed') === 'false');

    // Taken: the switch is on at once and stays on while the row catches up.
    reply = { json: { ok: true, fast: true } };
    await page.click('#fastBtn');
    await page.waitForFunction(() => document.querySelector('#fastBtn')?.getAttribute('aria-pressed') === 'true');
    assert.deepEqual(asked, [{ fast: true }, { fast: true }]);
    // The reply is taken as done: the switch stays on once the request is over.
    await page.waitForFunction(() => !document.querySelector('#fastBtn')?.classList.contains('busy'));
    await page.waitForTimeout(1200);
    assert.equal(await page.getAttribute('#fastBtn', 'aria-pressed'), 'true');
    await snapWide(page, 'model-fast-on');
    // The menu's effort steps wear the colours of their levels, on a wide window and in the phone's sheet.
    for (const [vp, name] of [[WIDE, 'wide'], [PHONE, 'phone']]) {
      await page.setViewportSize(vp);
      await page.click('#model');
      await page.locator('.effort-step.on.lvl-0').waitFor();
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(shots, `model-menu-${name}.png`) });
      await page.keyboard.press('Escape');
      await cap('model.close');
    }
    await page.setViewportSize(WIDE);
    await page.unroute('**/api/sessions/*/model');
    await page.unroute('**/api/sessions/*/commands');
  });

  test('a pick of the session own agent drops a staged move to another agent and is remembered with its effort', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    // The own agent's commands are taken by the service without a turn.
    await page.route('**/api/sessions/*/send', (r) => r.fulfill({ json: { ok: true } }));
    try {
      assert.equal(await cap('handoff.stage', sid, { agent: 'codex', model: 'gpt-x', label: 'GPT X' }), true);
      await page.waitForFunction(() => document.querySelector('#model')?.textContent.includes('GPT X'));
      await page.evaluate(async () => {
        const { pickInSession } = await import('/composer/model.js');
        const { getActivePaneState } = await import('/core/state.js');
        await pickInSession(getActivePaneState(), null, 'high');
      });
      assert.equal(await cap('handoff.staged', sid) ?? null, null, 'the staged move is gone');
      await page.waitForFunction(() => document.querySelector('#model .model-effort')?.textContent === 'High');
      const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('vesk.modelEffort') || '{}'));
      assert.ok(Object.values(kept).includes('high'), JSON.stringify(kept));
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
  });

  test('another model of the agent starts at its remembered effort, else medium, sent after the model', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.reload();
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    const sent = [];
    await page.route('**/api/sessions/*/send', (r) => { sent.push(r.request().postDataJSON()?.text || ''); return r.fulfill({ json: { ok: true } }); });
    try {
      // The current model again changes nothing.
      await page.click('#model');
      await page.click('.model-row.on');
      await page.waitForTimeout(300);
      assert.deepEqual(sent, []);
      await page.click('#model');
      const other = await page.locator('.model-row:not(.on)').first().getAttribute('data-value');
      await page.click(`.model-row[data-value="${other}"]`);
      await until(() => sent.length === 2, 'the model and effort commands');
      assert.deepEqual(sent, [`/model ${other}`, '/effort medium']);
      await page.waitForFunction(() => document.querySelector('#model .model-effort')?.textContent === 'Medium');
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
  });

  test('a model of another agent is staged at the effort the session runs when it offers it', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const folder = fs.realpathSync(api.workFolder('model-picker-move'));
    const id = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '搬走的会话'])).trim();
    // The host also offers another agent with its own levels.
    await page.route('**/api/models', async (r) => {
      const res = await r.fetch();
      const body = await res.json();
      body.agents = { ...(body.agents || {}), codex: { models: [{ value: 'gpt-x', label: 'GPT X', provider: 'openai', efforts: ['low', 'medium', 'high'] }],
        efforts: ['low', 'medium', 'high'], effort: 'medium' } };
      await r.fulfill({ response: res, json: body });
    });
    try {
      await page.reload();
      await open(id);
      await page.locator('#model .model-name').waitFor();
      await page.evaluate(async () => {
        const { api: ask } = await import('/core/net.js');
        const { call } = await import('/core/bus.js');
        const hosts = await import('/hosts/hosts.js');
        const slot = hosts.rootSlot();
        const ov = await ask('/api/sessions', undefined, slot);
        ov.agents = [...(ov.agents || []), { kind: 'codex', name: 'Codex', canCreate: true }];
        call('live.onHost', hosts.get(slot), ov);
        await call('create.ensureNewModels', slot, true);
      });
      await page.click('#model');
      await page.click('.model-tab-btn[data-kind="codex"]');
      await page.click('.model-row[data-value="gpt-x"]');
      const st = await cap('handoff.staged', id);
      assert.equal(st?.targetModel, 'gpt-x');
      assert.equal(st.targetEffort, 'high');
      await snapWide(page, 'model-staged-effort');

      // Opened again, the staged model is the picked row and its effort is
      // set in place; picking the same model again keeps that effort.
      const effortOf = async () => (await cap('handoff.staged', id))?.targetEffort;
      for (const [vp, name] of [[WIDE, 'wide'], [PHONE, 'phone']]) {
        await page.setViewportSize(vp);
        await page.click('#model');
        await page.click('.model-tab-btn[data-kind="codex"]');
        await page.locator('.model-row.on[data-value="gpt-x"]').waitFor();
        await page.locator('.effort-bar .effort-step.on[data-value="high"]').waitFor();
        await page.screenshot({ path: path.join(shots, `model-staged-effort-menu-${name}.png`) });
        await page.click('.effort-step[data-value="low"]');
        await until(async () => (await effortOf()) === 'low', 'the staged effort follows the slider');
        await page.waitForFunction(() => document.querySelector('#model .model-effort')?.textContent === 'Low');
        await page.locator('.effort-bar .effort-step.on[data-value="low"]').waitFor();
        await page.click('.model-row[data-value="gpt-x"]');
        assert.equal(await effortOf(), 'low');
        await cap('model.close');
        await cap('handoff.clear', id);
        await cap('handoff.stage', id, { agent: 'codex', model: 'gpt-x', effort: 'high' });
      }
      await page.setViewportSize(WIDE);
      await cap('handoff.clear', id);
    } finally {
      await page.unroute('**/api/models');
    }
  });

  test('a switch the session never took reverts after 30 s idle in view; one it took waits for the row', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.reload();
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    const was = await page.textContent('#model .model-name');
    // The commands are taken without a turn, so no row ever reports the pick.
    await page.route('**/api/sessions/*/send', (r) => r.fulfill({ json: { ok: true } }));
    const check = (ahead) => page.evaluate(async (ms) => (await import('/composer/model.js')).checkSwitching(Date.now() + ms), ahead);
    const pickOther = async () => {
      await page.click('#model');
      const row = page.locator('.model-row:not(.on)').first();
      const name = (await row.locator('.model-row-name').textContent()).trim();
      await row.click();
      await page.waitForFunction((n) => document.querySelector('#model .model-name')?.textContent.includes(n), name);
      return name;
    };
    try {
      // The session said it took the model: no notice, the pick stays.
      const took = await pickOther();
      await page.evaluate(async (s) => (await import('/composer/model.js')).heard(s, { id: '999999', text: `Set model to ${'x'}` }), sid);
      await check(31000);
      assert.ok((await page.textContent('#model .model-name')).includes(took));
      assert.ok(!(await page.textContent('#toast')).includes('无法切换模型'));

      // Out of view the clock waits; back in view an idle session gives up after 30 s.
      await page.reload();
      await open(sid);
      await page.locator('#model .model-name').waitFor();
      const name = await pickOther();
      await page.evaluate(() => { location.hash = '#new'; });
      await newCanvasReady(page);
      await check(31000);
      await open(sid);
      await page.waitForFunction((n) => document.querySelector('#model .model-name')?.textContent.includes(n), name, { timeout: 5000 });
      await check(62000);
      await page.waitForFunction((w) => document.querySelector('#model .model-name')?.textContent === w, was);
      // The effort sent with it goes back with it.
      await page.waitForFunction(() => document.querySelector('#model .model-effort')?.textContent === 'Low');
      assert.equal(await page.textContent('#toast'), '无法切换模型会话未响应，已恢复原来的显示');
      await snapWide(page, 'model-switch-reverted');
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
  });

  test('a refusal note of a pane that lost the focus rolls its switch back with the note as reason', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const folder = fs.realpathSync(api.workFolder('model-picker-side'));
    const other = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '旁边的会话'])).trim();
    await page.reload();
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    await page.route('**/api/sessions/*/send', (r) => r.fulfill({ json: { ok: true } }));
    try {
      // Two panes; the pick in the first, then the focus on the second.
      const paneId = await page.evaluate(async ([a, b]) => {
        const bus = await import('/core/bus.js');
        const st = await import('/core/state.js');
        if (!(await import('/panes/split.js')).setSplitPreset('2')) throw new Error('no split');
        bus.call('split.replaceSlotSession', 0, a);
        bus.call('split.replaceSlotSession', 1, b);
        return [...st.panes.values()].find((p) => p.current === a)?.paneId;
      }, [sid, other]);
      assert.ok(paneId, 'the pane of the session');
      await until(() => page.evaluate(async ([id, b]) => {
        const st = await import('/core/state.js');
        return !!st.getPane(id)?.loaded && [...st.panes.values()].some((p) => p.current === b && p.loaded);
      }, [paneId, other]), 'both panes loaded');
      const { target, focused } = await page.evaluate(async ([id, b]) => {
        const st = await import('/core/state.js');
        const { matchModelOption } = await import('/composer/model_controls.js');
        const { call } = await import('/core/bus.js');
        const { pickInSession, shownUsage } = await import('/composer/model.js');
        const p = st.getPane(id);
        const models = (call('composer.commands', p) || []).find((c) => c.name === 'model')?.options || [];
        const row = st.state.overview.sessions.find((r) => r.session === p.current);
        const cur = matchModelOption(row.usage?.model, models);
        const pick = models.find((m) => m.value !== cur?.value && !m.hidden);
        await pickInSession(p, pick, null);
        st.setActivePaneId([...st.panes.values()].find((q) => q.current === b).paneId);
        return { target: shownUsage(row)?.model, focused: st.getActivePaneState().current };
      }, [paneId, other]);
      assert.equal(focused, other);
      assert.ok(target, 'the switch is pending');
      // The session answers the command with a note naming the model.
      await page.evaluate(async (id) => {
        const st = await import('/core/state.js');
        const { call } = await import('/core/bus.js');
        call('thread.addItems', [{ id: '999999.0', kind: 'note', text: 'Invalid model: the model is not available' }], st.getPane(id));
      }, paneId);
      // At once, and for the note's reason rather than the 30 s notice.
      await page.waitForFunction(() => [...document.querySelectorAll('.toast, [role="status"], [role="alert"]')]
        .some((e) => e.textContent.includes('无法切换模型') && !e.textContent.includes('会话未响应')), null, { timeout: 10000 });
      const back = await page.evaluate(async (id) => {
        const st = await import('/core/state.js');
        const { shownUsage } = await import('/composer/model.js');
        return shownUsage(st.state.overview.sessions.find((r) => r.session === st.getPane(id).current))?.model;
      }, paneId);
      assert.notEqual(back, target, 'the pick is rolled back');
      await snapWide(page, 'model-switch-refused-side');
    } finally {
      await page.unroute('**/api/sessions/*/send');
      await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    }
  });

  test('picking the reported model back while another is on its way switches back', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.reload();
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    const sent = [];
    await page.route('**/api/sessions/*/send', (r) => { sent.push(r.request().postDataJSON()?.text || ''); return r.fulfill({ json: { ok: true } }); });
    try {
      const { was, other } = await page.evaluate(async () => {
        const { call } = await import('/core/bus.js');
        const st = await import('/core/state.js');
        const { matchModelOption } = await import('/composer/model_controls.js');
        const p = st.getActivePaneState();
        const models = (call('composer.commands', p) || []).find((c) => c.name === 'model')?.options || [];
        const row = st.state.overview.sessions.find((r) => r.session === p.current);
        const cur = matchModelOption(row.usage?.model, models);
        return { was: cur?.value, other: models.find((m) => m.value !== cur?.value && !m.hidden)?.value };
      });
      assert.ok(was && other, 'two models to pick from');
      const pick = (v) => page.evaluate(async (value) => {
        const { call } = await import('/core/bus.js');
        const st = await import('/core/state.js');
        const { pickInSession } = await import('/composer/model.js');
        const p = st.getActivePaneState();
        const m = (call('composer.commands', p) || []).find((c) => c.name === 'model').options.find((o) => o.value === value);
        await pickInSession(p, m, null);
      }, v);
      await pick(other);
      await pick(was);
      await until(() => sent.length === 2, 'both model commands');
      assert.deepEqual(sent, [`/model ${other}`, `/model ${was}`]);
      const shown = await page.evaluate(async () => {
        const st = await import('/core/state.js');
        const { shownUsage } = await import('/composer/model.js');
        return shownUsage(st.state.overview.sessions.find((r) => r.session === st.getActivePaneState().current))?.model;
      });
      assert.notEqual(shown, other);
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
  });

  test('an effort on its way stays when another model is picked at that effort', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.reload();
    await open(sid);
    await page.locator('#model .model-name').waitFor();
    const sent = [];
    await page.route('**/api/sessions/*/send', (r) => { sent.push(r.request().postDataJSON()?.text || ''); return r.fulfill({ json: { ok: true } }); });
    try {
      const other = await page.evaluate(async () => {
        const { call } = await import('/core/bus.js');
        const st = await import('/core/state.js');
        const { matchModelOption } = await import('/composer/model_controls.js');
        const { pickInSession } = await import('/composer/model.js');
        const p = st.getActivePaneState();
        const models = (call('composer.commands', p) || []).find((c) => c.name === 'model')?.options || [];
        const row = st.state.overview.sessions.find((r) => r.session === p.current);
        const cur = matchModelOption(row.usage?.model, models);
        const m = models.find((o) => o.value !== cur?.value && !o.hidden && !o.fixed);
        await pickInSession(p, null, 'high');
        await pickInSession(p, m, 'high');
        return m.value;
      });
      assert.deepEqual(sent, ['/effort high', `/model ${other}`, '/effort high']);
      assert.equal(await page.textContent('#model .model-effort'), 'High');
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
  });

  test('opened by the model command from the keyboard, the arrows switch its tabs; in the slider they change the effort', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.route('**/api/models', async (r) => {
      const res = await r.fetch();
      const body = await res.json();
      body.agents = { ...(body.agents || {}), codex: { models: [{ value: 'gpt-x', label: 'GPT X', provider: 'openai', efforts: ['low', 'medium', 'high'] }],
        efforts: ['low', 'medium', 'high'], effort: 'medium' } };
      await r.fulfill({ response: res, json: body });
    });
    const sent = [];
    await page.route('**/api/sessions/*/send', (r) => { sent.push(r.request().postDataJSON()?.text || ''); return r.fulfill({ json: { ok: true } }); });
    try {
      await page.reload();
      await open(sid);
      await page.locator('#model .model-name').waitFor();
      await page.evaluate(async () => {
        const { api: ask } = await import('/core/net.js');
        const { call } = await import('/core/bus.js');
        const hosts = await import('/hosts/hosts.js');
        const slot = hosts.rootSlot();
        const ov = await ask('/api/sessions', undefined, slot);
        ov.agents = [...(ov.agents || []), { kind: 'codex', name: 'Codex', canCreate: true }];
        call('live.onHost', hosts.get(slot), ov);
        await call('create.ensureNewModels', slot, true);
      });
      const tab = () => page.evaluate(() => document.querySelector('.model-tab-btn.on')?.dataset.kind || '');
      await page.click('#input');
      await page.keyboard.type('/model');
      await page.locator('#assist .assist-row.picked[data-name="model"]').waitFor();
      await page.keyboard.press('Enter');
      await page.locator('.model-menu .model-tab-btn.on').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'input', 'the composer keeps the focus');
      assert.equal(await tab(), 'claude');
      await page.keyboard.press('ArrowRight');
      await until(async () => (await tab()) === 'codex', 'ArrowRight shows the next tab');
      await page.keyboard.press('ArrowLeft');
      await until(async () => (await tab()) === 'claude', 'ArrowLeft shows the previous tab');
      // The slider keeps the arrows for the effort.
      await page.focus('.model-menu .effort-bar');
      await page.keyboard.press('ArrowRight');
      await until(() => sent.includes('/effort medium'), 'the effort one step up');
      await cap('model.close');
    } finally {
      await page.unroute('**/api/models');
      await page.unroute('**/api/sessions/*/send');
    }
  });

  test('on the new-session canvas the switch sets what the session starts with', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // The host offers fast mode for every model of the agent.
    await page.route('**/api/models', async (r) => {
      const res = await r.fetch();
      const body = await res.json();
      for (const a of Object.values(body.agents || {})) for (const m of a.models || []) m.fast = true;
      await r.fulfill({ response: res, json: body });
    });
    try {
      await page.reload();
      await open(sid);
      await page.evaluate(() => { location.hash = '#new'; });
      await newCanvasReady(page);
      await page.locator('#fastBtn').waitFor();
      assert.equal(await page.getAttribute('#fastBtn', 'aria-pressed'), 'false');
      await page.click('#fastBtn');
      await page.waitForFunction(() => document.querySelector('#fastBtn')?.getAttribute('aria-pressed') === 'true');
      assert.equal((await cap('create.newPick')).fast, true);
      await snapWide(page, 'model-fast-new');
      await page.click('#fastBtn');
      await page.waitForFunction(() => document.querySelector('#fastBtn')?.getAttribute('aria-pressed') === 'false');
    } finally {
      await page.unroute('**/api/models');
    }
    assert.deepEqual(errors, []);
  });
});
