// The side bar under live patches, in the real page served by `vesk serve`:
// the keyed reconciler against the real DOM, and overview patches that must
// leave every other row's node alone while the list still ends up exactly as
// a redraw from nothing would draw it; and which sub-sessions stay expanded
// as sessions are opened.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PHONE, WIDE, pairedPage, snapWide, until, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

describe('side bar under live patches', () => {
  test('the reconciler draws every order it is given and keeps the nodes of rows that stay', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const failures = await page.evaluate(async () => {
      const { morphSide } = await import('/side/side_morph.js');
      const list = document.createElement('div');
      document.body.append(list);
      const build = (key, sig) => () => { const d = document.createElement('div'); d.className = 'row'; d.textContent = `${key}=${sig}`; return d; };
      // Items of one redraw: "a" or "a*" (the star changes its content).
      const itemsOf = (keys) => keys.map((k) => { const key = k.replace('*', ''); const sig = k.endsWith('*') ? 'new' : 'old'; return { key, sig, build: build(key, sig) }; });
      const shown = () => [...list.children].map((n) => n.textContent).join(' ');
      const want = (keys) => itemsOf(keys).map((it) => `${it.key}=${it.sig}`).join(' ');
      const cases = [
        ['same', 'a b c d', 'a b c d'],
        ['one changed', 'a b c d', 'a b* c d'],
        ['insert first', 'a b c', 'x a b c'],
        ['insert in the middle', 'a b c', 'a x b c'],
        ['insert last', 'a b c', 'a b c x'],
        ['remove first', 'a b c d', 'b c d'],
        ['remove in the middle', 'a b c d', 'a c d'],
        ['remove last', 'a b c d', 'a b c'],
        ['move one up', 'a b c d e', 'a d b c e'],
        ['move one down', 'a b c d e', 'a c d b e'],
        ['move first to last', 'a b c d', 'b c d a'],
        ['swap neighbours', 'a b c d', 'a c b d'],
        ['reverse', 'a b c d e', 'e d c b a'],
        ['move a block', 'a b c d e f', 'd e f a b c'],
        ['replace one', 'a b c d', 'a x c d'],
        ['remove and insert elsewhere', 'a b c d', 'x a c d y'],
        ['everything new', 'a b c', 'x y z'],
        ['empty to full', '', 'a b c'],
        ['full to empty', 'a b c', ''],
        ['moved and changed', 'a b c d', 'd* a b c'],
      ];
      // Seeded shuffles with rows coming and going, each from the one before.
      let seed = 7;
      const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
      let keys = Array.from({ length: 30 }, (_, i) => `r${i}`);
      let fresh = 30;
      for (let round = 0; round < 40; round++) {
        const before = keys.join(' ');
        const next = keys.filter(() => rnd(10) > 0);
        for (let k = rnd(3); k > 0; k--) next.splice(rnd(next.length + 1), 0, `r${fresh++}`);
        for (let k = rnd(4); k > 0 && next.length > 1; k--) { const [m] = next.splice(rnd(next.length), 1); next.splice(rnd(next.length + 1), 0, m); }
        cases.push([`shuffle ${round}`, before, next.join(' ')]);
        keys = next;
      }
      const out = [];
      for (const [name, a, b] of cases) {
        const from = a ? a.split(' ') : [];
        const to = b ? b.split(' ') : [];
        list.replaceChildren();
        morphSide(list, itemsOf(from));
        const nodes = new Map([...list.children].map((n) => [n.textContent.split('=')[0], n]));
        morphSide(list, itemsOf(to));
        if (shown() !== want(to)) out.push(`${name}: drew "${shown()}", wanted "${want(to)}"`);
        for (const n of list.children) {
          const key = n.textContent.split('=')[0];
          if (nodes.has(key) && nodes.get(key) !== n) out.push(`${name}: the node of ${key} was made anew`);
        }
        // A list changed behind its back is still brought to the order.
        if (list.firstElementChild) list.firstElementChild.remove();
        morphSide(list, itemsOf(from));
        if (shown() !== want(from)) out.push(`${name} (list changed outside): drew "${shown()}", wanted "${want(from)}"`);
      }
      list.remove();
      return out;
    });
    assert.deepEqual(failures, []);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a patch touches only its row, and the list is what a redraw from nothing draws', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const steps = await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
      const { applyOverviewPatch } = await import('/live/live_delta.js');
      const now = Date.now();
      const groups = [{ name: '前端' }, { name: '后端' }];
      const sessions = Array.from({ length: 300 }, (_, i) => ({
        key: `s${i}`, session: `s${i}`, title: `会话 ${i}`, folder: `/home/u/p${i % 9}`,
        touched: now - i * 600000, made: now - i * 600000, at: now - i * 600000, live: i % 5 === 0,
        status: i % 5 === 0 ? 'idle' : '', pinned: i < 3, group: i % 3 === 2 ? '' : groups[i % 2].name,
        parent: i % 10 === 9 ? `s${i - 1}` : '', unread: i % 13 === 0,
      }));
      const host = hosts.get();
      let base = { sessions, order: sessions.filter((_, i) => i % 4 === 0).map((r) => r.session), orderAt: now, groups, groupsAt: now };
      call('live.onHost', host, base);
      const list = document.getElementById('list');
      const rowOf = (node) => node.closest('#list > *');
      const row = (id) => base.sessions.find((r) => r.session === id);
      const patches = [
        ['a row turns busy', { upsert: [{ ...row('s20'), status: 'busy' }] }],
        ['a folded sub-session turns busy and shows', { upsert: [{ ...row('s49'), live: true, status: 'busy' }] }],
        ['a row asks for confirmation', { upsert: [{ ...row('s30'), status: 'waiting', waitingFor: 'permission' }] }],
        ['a row is renamed', { upsert: [{ ...row('s8'), title: '新的标题' }] }],
        ['a session is deleted', { remove: ['s12'] }],
        ['a new session comes in', { upsert: [{ key: 'n1', session: 'n1', title: '新会话', live: true, status: 'busy', touched: now + 1000, at: now + 1000 }] }],
        ['the saved order changes', { set: { order: ['s40', 's16', 's4', 's0'], orderAt: now + 2000 } }],
        ['a row is pinned', { upsert: [{ ...row('s44'), pinned: true }] }],
        ['the confirmation is answered', { upsert: [{ ...row('s30'), status: 'busy', waitingFor: '' }] }],
      ];
      const out = [];
      for (const [name, patch] of patches) {
        const before = new Map([...list.children].map((n) => [n.sideKey, n]));
        const mo = new MutationObserver(() => {});
        mo.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
        base = applyOverviewPatch(base, patch);
        call('live.onHost', host, base);
        const touched = new Set();
        for (const m of mo.takeRecords()) {
          if (m.target === list) for (const n of [...m.addedNodes, ...m.removedNodes]) touched.add(n.sideKey);
          else touched.add(rowOf(m.target.nodeType === 1 ? m.target : m.target.parentElement)?.sideKey);
        }
        mo.disconnect();
        // A second line or unread mark that went fades out first: the list is compared once it has.
        while (list.querySelector('.fading')) await new Promise((r) => setTimeout(r, 20));
        const kept = [...list.children].filter((n) => before.get(n.sideKey) === n).length;
        const drawn = [...list.children].map((n) => n.outerHTML);
        // The same overview drawn into an emptied list from copies of its
        // rows, so that nothing kept for the rows' objects can help.
        const { state } = await import('/core/state.js');
        state.overview = structuredClone(state.overview);
        list.replaceChildren();
        call('side.render');
        const scratch = [...list.children].map((n) => n.outerHTML);
        out.push({ name, touched: [...touched].filter(Boolean).sort(), same: drawn.join('\n') === scratch.join('\n'),
          rows: drawn.length, kept });
      }
      return out;
    });
    const touched = Object.fromEntries(steps.map((s) => [s.name, s.touched]));
    for (const s of steps) {
      assert.ok(s.same, `${s.name}: the patched list differs from a redraw from nothing`);
      assert.ok(s.kept >= s.rows - 4, `${s.name}: only ${s.kept} of ${s.rows} row nodes kept`);
    }
    assert.deepEqual(touched['a row turns busy'], ['row:1:s20']);
    assert.deepEqual(touched['a folded sub-session turns busy and shows'], ['kid:1:s49', 'more:1:s48']);
    assert.deepEqual(touched['a row is renamed'], ['row:1:s8']);
    assert.deepEqual(touched['a session is deleted'], ['row:1:s12', 'sec:前端']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The row of the session the focused pane shows is brought into full view,
  // clear of the fade at the bottom; a press on the list stops a reveal.
  test('the focused session\'s row scrolls into view, and a press on the list cancels that', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
      const now = Date.now();
      const sessions = Array.from({ length: 60 }, (_, i) => ({ key: `r${i}`, session: `r${i}`, title: `会话 ${i}`, folder: '/home/u/p',
        touched: now - i * 60000, made: now - i * 60000, at: now - i * 60000 }));
      call('live.onHost', hosts.get(), { sessions });
    });
    await page.waitForSelector('#list .session-row[data-sid="r59"]');
    // Where the row stands within the list's visible height.
    const place = (id) => page.evaluate((sid) => {
      const list = document.getElementById('list');
      const a = list.getBoundingClientRect();
      const r = list.querySelector(`.session-row[data-sid="${sid}"]`).getBoundingClientRect();
      return { top: r.top - a.top, bottom: a.bottom - r.bottom, scroll: list.scrollTop };
    }, id);
    const show = (id, press = false) => page.evaluate(async ({ sid, press }) => {
      const { state } = await import('/core/state.js');
      const { emit } = await import('/core/bus.js');
      state.current = sid;
      emit('render:side');
      if (press) document.getElementById('list').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    }, { sid: id, press });
    assert.ok((await place('r50')).bottom < 0, 'the row starts below the visible part');
    await show('r50');
    await until(async () => { const p = await place('r50'); return p.top >= 0 && p.bottom >= 32; }, 'the row in full view above the fade');
    await snapWide(page, 'side-reveal');
    await page.evaluate(() => { document.getElementById('list').scrollTop = 0; });
    await show('r45', true);
    await page.waitForTimeout(600);
    assert.equal((await place('r45')).scroll, 0, 'the press cancelled the reveal');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Sub-sessions expanded under one session fold again once a session of
  // another family is opened; opening inside the family keeps them.
  test('a row\'s unread mark or second line that goes fades out before it leaves', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    const now = Date.now();
    const base = { key: 'R', session: 'R', title: '报告', folder: '/home/u/p', touched: now, made: now, at: now, live: true, status: 'idle' };
    const cases = [
      // [what changes, the row before, the row after, the parts that fade]
      ['read', { unread: true, summary: '写好了' }, { unread: false }, ['pill', 'row-note']],
      ['answered', { status: 'waiting', waitingFor: 'permission' }, { status: 'idle' }, ['row-note']],
      ['renamed', { unread: true, summary: '写好了' }, { unread: true, summary: '写好了', title: '新报告' }, []],
      // A second line that comes back while the old one fades shows at once.
      ['asked again', { status: 'waiting', waitingFor: 'permission' }, { status: 'idle' }, ['row-note'], { status: 'waiting', waitingFor: 'question' }],
    ];
    for (const [name, before, after, fade, again] of cases) {
      const seen = await page.evaluate(async ([a, b, c]) => {
        const hosts = await import('/hosts/hosts.js');
        const { call } = await import('/core/bus.js');
        call('live.onHost', hosts.get(), { sessions: [{ ...a }] });
        const row = () => document.querySelector('#list .session-row[data-sid="R"]');
        const parts = () => [...row().querySelectorAll('.fading')].map((e) => e.className.split(' ')[0]);
        call('live.onHost', hosts.get(), { sessions: [{ ...b }] });
        const at = parts();
        if (c) call('live.onHost', hosts.get(), { sessions: [{ ...c }] });
        await new Promise((r) => setTimeout(r, 400));
        const note = row().querySelector('.row-note');
        return { at, later: parts(), note: note ? [note.textContent, getComputedStyle(note).opacity] : false, pill: !!row().querySelector('.pill.done') };
      }, [{ ...base, ...before }, { ...base, ...before, ...after }, again && { ...base, ...before, ...after, ...again }]);
      assert.deepEqual(seen.at, fade, `${name}: what fades`);
      assert.deepEqual(seen.later, [], `${name}: gone once faded`);
      if (again) assert.deepEqual(seen.note, ['待确认：问题', '1'], `${name}: the new second line shows`);
      else if (fade.length) assert.deepEqual([seen.note, seen.pill], [false, false], `${name}: nothing left behind`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('opening a session of another family folds the sub-sessions expanded elsewhere', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
      const now = Date.now();
      const row = (session, parent = '') => ({ key: session, session, parent, title: session, folder: '/home/u/p', touched: now, made: now, at: now });
      call('live.onHost', hosts.get(), { sessions: [row('A'), row('a1', 'A'), row('a2', 'A'), row('B'), row('b1', 'B'), row('b2', 'B')] });
    });
    await page.waitForSelector('#list .kids-more[data-top="A"]');
    const lines = () => page.$$eval('#list > *', (els) => els.map((e) => e.textContent).join(' '));
    const open = (sid) => page.evaluate(async (id) => {
      (await import('/core/state.js')).state.current = id;
      (await import('/core/bus.js')).emit('render:side');
    }, sid);
    const expanded = 'A a1 a2 收起 B 其余 2 个子会话';
    const cases = [
      // [the session opened, the list after it, the stored expanded families]
      ['a1', expanded, '["A"]'],
      ['A', expanded, '["A"]'],
      ['B', 'A 其余 2 个子会话 B 其余 2 个子会话', '[]'],
      ['b1', 'A 其余 2 个子会话 B b1 其余 1 个子会话', '[]'],
    ];
    for (const [sid, list, stored] of cases) {
      await open(null);
      if (!(await lines()).startsWith('A a1')) await page.locator('#list .kids-more[data-top="A"]').click();
      await until(async () => (await lines()) === expanded, 'A\'s sub-sessions expanded');
      await open(sid);
      await until(async () => (await lines()) === list, `the list after opening ${sid}`, 5000)
        .catch(async () => assert.fail(`after opening ${sid}: ${await lines()}`));
      assert.equal(await page.evaluate(() => localStorage.getItem('vesk.kidsOpen')), stored, sid);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
