// Voice input's pure rules: resampling to 16 kHz chunks, the WAV header, the
// shortcut rules, hot-word parsing, invite cleaning, the inline merge, the
// hot-word save queue and the settings row's status text.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

// After the stub: some of these import the generated icon drawings.
const { createPcmResampler, resampleAll, wavBytes } = await import('./voice_stream.js');
const { formatHotkey, isApple, matchHotkey, parseHotwordsInput, validateRecordedHotkey, voiceStatusLabel, pickVoiceHost } = await import('./voice_state.js');
const { newInlineSession, mergeInline } = await import('./voice_inline.js');
const { cleanInvite, createHotwordSaver, formatInvite, newCfgUI, planHotwordAdd } = await import('./voice_settings_logic.js');

const i16 = (u8) => new Int16Array(u8.buffer, u8.byteOffset, u8.length / 2);

test('resampler: 16 kHz passes through, clamped and scaled asymmetrically, in chunks of 1,600 and a partial rest', () => {
  const got = [];
  const r = createPcmResampler(16000, (c) => got.push(c));
  r.push(Float32Array.from([0, 1, -1, 2, -2, 0.5]));
  r.push(new Float32Array(1600 - 6 + 10).fill(0.25));
  assert.equal(got.length, 1);
  assert.equal(got[0].length, 3200);
  assert.deepEqual([...i16(got[0]).slice(0, 6)], [0, 32767, -32768, 32767, -32768, 16384]);
  r.flush();
  assert.equal(got.length, 2);
  assert.equal(got[1].length, 20);
  assert.deepEqual([...i16(got[1])], Array(10).fill(8192));
  r.flush();
  assert.equal(got.length, 2, 'an empty flush sends nothing');
});

test('resampler: 48 and 44.1 kHz interpolate across frame edges as one signal', () => {
  for (const rate of [48000, 44100]) {
    const ramp = Float32Array.from({ length: rate / 10 }, (_, i) => i / rate); // 100 ms of a slow ramp
    const whole = resampleAll([ramp], rate);
    // The same signal in uneven frames gives the same samples.
    const frames = [];
    for (let i = 0, n = 127; i < ramp.length; i += n, n = n === 127 ? 128 : 127) frames.push(ramp.subarray(i, i + n));
    const split = resampleAll(frames, rate);
    assert.deepEqual([...i16(split)], [...i16(whole)], `${rate}`);
    const out = i16(whole);
    assert.ok(Math.abs(out.length - 1600) <= 1, `${rate}: ${out.length} samples for 100 ms`);
    // Sample k sits at source position k × rate / 16000.
    for (const k of [0, 1, 7, 800, out.length - 2]) {
      const want = Math.round(((k * rate) / 16000 / rate) * 32767);
      assert.ok(Math.abs(out[k] - want) <= 1, `${rate} sample ${k}: ${out[k]} vs ${want}`);
    }
  }
});

test('WAV header: golden bytes for four samples at 16 kHz', () => {
  const w = wavBytes(Uint8Array.from([1, 0, 2, 0, 0xff, 0xff, 0, 0x80]));
  const want = [
    0x52, 0x49, 0x46, 0x46, 44, 0, 0, 0, 0x57, 0x41, 0x56, 0x45, // RIFF, 36 + 8, WAVE
    0x66, 0x6d, 0x74, 0x20, 16, 0, 0, 0, 1, 0, 1, 0, // fmt , 16, PCM, mono
    0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, // 16000, 32000, align 2, 16 bits
    0x64, 0x61, 0x74, 0x61, 8, 0, 0, 0, 1, 0, 2, 0, 0xff, 0xff, 0, 0x80];
  assert.deepEqual([...w], want);
});

test('shortcut rules', () => {
  const k = (code, mods = '') => ({ code, ctrlKey: mods.includes('c'), altKey: mods.includes('a'), shiftKey: mods.includes('s'), metaKey: mods.includes('m') });
  const cases = [
    [k('Space', 'a'), { combo: 'Alt+Space' }],
    [k('Space', 'as'), { combo: 'Alt+Shift+Space' }],
    [k('KeyK', 'cm'), { combo: 'Ctrl+Meta+KeyK' }],
    [k('KeyV', 'c'), 'conflict'],
    [k('KeyV', 'm'), 'conflict'],
    [k('KeyV', 'cs'), { combo: 'Ctrl+Shift+KeyV' }],
    [k('KeyZ', 'ms'), 'conflict'],
    [k('KeyZ', 'msa'), { combo: 'Alt+Shift+Meta+KeyZ' }],
    [k('Tab', 'a'), 'conflict'],
    [k('Tab', 's'), { combo: 'Shift+Tab' }],
    [k('KeyJ'), 'modifier'],
    [k('ShiftLeft', 's'), null],
    [k('Backspace'), { off: true }],
    [k('Delete'), { off: true }],
    [k('Backspace', 'a'), { combo: 'Alt+Backspace' }],
  ];
  for (const [e, want] of cases) {
    const got = validateRecordedHotkey(e, false);
    if (want === 'conflict') assert.equal(got.error, '该快捷键与系统或应用常用键冲突，请换一个组合', e.code);
    else if (want === 'modifier') assert.equal(got.error, '请至少包含一个修饰键（⌥ / ⌃ / ⌘ / Shift）');
    else assert.deepEqual(got, want, `${e.code} ${JSON.stringify(e)}`);
  }
  assert.equal(validateRecordedHotkey(k('KeyJ'), true).error, '请至少包含一个修饰键（Alt / Ctrl / Win / Shift）');
  // Off Apple systems (Linux here) shortcuts read as words, and so does the error.
  if (!isApple()) assert.equal(validateRecordedHotkey(k('KeyJ')).error, '请至少包含一个修饰键（Alt / Ctrl / Win / Shift）');
  const shows = [
    ['Alt+Space', true, '⌥ Space'], ['Alt+Shift+Space', false, 'Alt + Shift + Space'], ['Ctrl+Meta+KeyK', true, '⌃ ⌘ K'],
    ['Ctrl+Meta+Digit5', false, 'Ctrl + Win + 5'], ['Alt+ArrowUp', false, 'Alt + ↑'], ['off', false, ''],
  ];
  for (const [combo, apple, want] of shows) assert.equal(formatHotkey(combo, apple), want, combo);
  assert.ok(matchHotkey(k('Space', 'as'), 'Alt+Shift+Space'));
  assert.ok(!matchHotkey(k('Space', 'a'), 'Alt+Shift+Space'));
  assert.ok(!matchHotkey(k('Space', 'a'), 'off'));
});

test('hot words: separators, control characters, 40 code points, case-folded repeats, 200 at most', () => {
  assert.deepEqual(parseHotwordsInput('Vesk，Fernhop、Doubao;a；b\nc,d\r\n'), ['Vesk', 'Fernhop', 'Doubao', 'a', 'b', 'c', 'd']);
  assert.deepEqual(parseHotwordsInput('  foo\tbar\u0001baz  \u007f '), ['foo bar baz']);
  assert.deepEqual(parseHotwordsInput('Foo,foo,FOO,bar'), ['Foo', 'bar']);
  const long = '字'.repeat(39) + '😀' + 'x'.repeat(10);
  assert.deepEqual(parseHotwordsInput(long), ['字'.repeat(39) + '😀']);
  assert.deepEqual(parseHotwordsInput(`${'a'.repeat(39)} b`), [`${'a'.repeat(39)}`], 'cut, then trimmed again');
  assert.equal(parseHotwordsInput(Array.from({ length: 250 }, (_, i) => `w${i}`).join(',')).length, 200);
  assert.deepEqual(parseHotwordsInput(' , ，、'), []);
  // Adding: 199 listed and three new ones: one added, two over the limit.
  const list = Array.from({ length: 199 }, (_, i) => `w${i}`);
  assert.deepEqual(planHotwordAdd(list, ['x', 'y', 'W3']), { add: ['x'], dup: 1, over: 1 });
  assert.deepEqual(planHotwordAdd(['foo'], ['Foo']), { add: [], dup: 1, over: 0 });
});

test('invite cleaning: capitals of the alphabet, eight at most, written as XXXX-XXXX', () => {
  const cases = [
    ['abcd-0efgh1', 'ABCDEFGH'], ['ilou2345', '2345'], ['a b c d e f g h j k', 'ABCDEFGH'], ['', ''], ['zzzz9', 'ZZZZ9'],
  ];
  for (const [raw, want] of cases) assert.equal(cleanInvite(raw), want, raw);
  assert.equal(formatInvite('abcdefgh'), 'ABCD-EFGH');
  assert.equal(formatInvite('abc'), 'ABC');
});

test('inline merge: results replace what was spoken, typing meanwhile moves the insertion point', () => {
  const s = newInlineSession('hello world', 6, 11); // "world" selected, to be replaced
  let r = mergeInline(s, '你', 'hello world', 11);
  assert.deepEqual(r, { value: 'hello 你', caret: 7 });
  r = mergeInline(s, '你好', r.value, r.caret);
  assert.deepEqual(r, { value: 'hello 你好', caret: 8 });
  // The user types "!" at the end; the next result goes after it.
  r = mergeInline(s, '你好世界', 'hello 你好!', 9);
  assert.deepEqual(r, { value: 'hello 你好!世界', caret: 11 });
  assert.ok(s.userEdited);
  // A revised result keeps the typed characters and replaces only the new part.
  r = mergeInline(s, '你好世界啊', r.value, r.caret);
  assert.deepEqual(r, { value: 'hello 你好!世界啊', caret: 12 });
  // Typed before the dictated text: the caret there is the new insertion point.
  const t = newInlineSession('', 0, 0);
  mergeInline(t, 'ab', '', 0);
  assert.deepEqual(mergeInline(t, 'abc', 'Xab', 1), { value: 'Xcab', caret: 2 });
});

test('hot-word save queue: two deletions while a save runs; the first reply does not bring a word back', async () => {
  const c = newCfgUI();
  c.hotwords = ['a', 'b', 'c'];
  c.hotwordsCommitted = ['a', 'b', 'c'];
  const sent = [];
  const replies = [];
  const saver = createHotwordSaver(c, {
    request: (path, body) => { sent.push(body.hotwords); return new Promise((res) => replies.push(() => res({ hotwords: body.hotwords }))); },
    saveSlot: () => 1, fail: (x) => assert.fail(x),
  });
  c.hotwords = ['a', 'c'];
  const first = saver.schedule();
  assert.deepEqual(sent, [['a', 'c']]);
  c.hotwords = ['c'];
  saver.schedule();
  c.hotwords = [];
  saver.schedule();
  assert.equal(sent.length, 1, 'one request at a time');
  replies.shift()();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(c.hotwords, [], 'the stale reply does not put "a" back on show');
  assert.deepEqual(sent, [['a', 'c'], []], 'the newest list goes out next, once');
  replies.shift()();
  await first;
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(c.hotwordsCommitted, []);
  assert.equal(c.hotwordsSaveInFlight, false);
  // A failed save without newer edits puts the committed list back.
  const d = newCfgUI();
  d.hotwords = ['x', 'y'];
  d.hotwordsCommitted = ['x'];
  const fails = [];
  await createHotwordSaver(d, { request: async () => { throw new Error('boom'); }, saveSlot: () => 1, fail: (x) => fails.push(x) }).schedule();
  assert.deepEqual([d.hotwords, fails.map((e) => e.message)], [['x'], ['boom']]);
  // No host: the same, with its own reason.
  d.hotwords = ['x', 'z'];
  await createHotwordSaver(d, { request: () => assert.fail('sent'), saveSlot: () => null, fail: (x) => fails.push(x) }).schedule();
  assert.deepEqual([d.hotwords, fails.at(-1)], [['x'], '当前没有在线的电脑']);
});

test('status text of the settings row and the host that listens', () => {
  const host = (slot, voice, extra = {}) => ({ slot, up: true, denied: false, overview: { voiceConfigured: !!voice?.configured, voice, ...extra } });
  const org = { kind: 'org', orgName: '星河', orgId: 'o1' };
  const cases = [
    ['nothing up', [], () => null, '未配置'],
    ['org source in an org group', [host(1, { configured: true, activeSource: 'org' })], () => org, '星河'],
    ['org source without a name', [host(1, { configured: true, activeSource: 'org' })], () => ({ kind: 'org', orgVoice: true }), '组织语音'],
    ['personal group hides the org', [host(1, { configured: true, activeSource: 'org' })], () => ({ kind: 'personal' }), '未配置'],
    ['custom key', [host(1, { configured: true, activeSource: 'custom' })], () => ({ kind: 'personal' }), '已配置'],
    ['configured by the group, shown org', [host(1, { configured: true, activeSource: '' })], () => org, '已配置'],
    ['not configured', [host(1, { configured: false })], () => org, '未配置'],
  ];
  for (const [name, list, identityOf, want] of cases) assert.equal(voiceStatusLabel({ list, current: null, main: 1, identityOf }), want, name);
  const list = [host(1, { configured: true }), host(2, { configured: true }), { ...host(3, { configured: true }), up: false }, host(4, { configured: false })];
  assert.equal(pickVoiceHost(list, 2, 1), 2);
  assert.equal(pickVoiceHost(list, 3, 1), 1, 'a host that is down does not listen');
  assert.equal(pickVoiceHost(list, 4, 4), 1, 'nor one without voice');
  assert.equal(pickVoiceHost([host(4, { configured: false })], 4, 4), null);
});
