import assert from 'node:assert/strict';
import test from 'node:test';
import * as P from './path.js';
import { fileIcon, fileIconKind } from './fileicons.js';
import { buildFilePopoutUrl, computePopoutImageFit, computeViewerFit, doubleClickZoom, downloadName, filePopoutKey, fileUrl,
  folderSummary, formatDuration, formatMediaSize, groupFolders, inFolder, isTicketFresh, mergeRecent, parentRel, parseFilePopoutParams, resolveFilePopoutWindowSize,
  rowFolder, sessionFiles, sortEntries, swipeOffset, swipeStep, treeCrumbs, changedByStats, sameStat, withVersion,
  isExpiredTicketFailure, previewLoadText, previewVersionKey, sameOriginAddress } from './files_core.js';
import { buildToolPopoutUrl, parseToolPopoutParams, resolveToolPopoutWindowSize, toolHostDetail, toolPopoutKey, toolPopoutTitle } from './tool_popout.js';
import { createWindowBook, FORGET_MS } from './window_registry.js';

test('path rules, POSIX, drive and UNC', () => {
  const cases = [
    ['isWindowsAbs', ['C:\\a'], true], ['isWindowsAbs', ['c:/a'], true], ['isWindowsAbs', ['\\\\srv\\share\\x'], true],
    ['isWindowsAbs', ['/a'], false], ['isWindowsAbs', ['\\\\srv'], false],
    ['isAbsPath', ['/a'], true], ['isAbsPath', ['a/b'], false], ['isAbsPath', ['~/a'], false],
    ['pathSep', ['C:\\a\\b'], '\\'], ['pathSep', ['a\\b'], '\\'], ['pathSep', ['a\\b/c'], '/'], ['pathSep', ['/a/b'], '/'],
    ['trimTrailingSep', ['/'], '/'], ['trimTrailingSep', ['/a/b/'], '/a/b'], ['trimTrailingSep', ['C:\\'], 'C:\\'],
    ['trimTrailingSep', ['C:/'], 'C:/'], ['trimTrailingSep', ['C:\\a\\'], 'C:\\a'], ['trimTrailingSep', ['\\\\server\\share'], '\\\\server\\share'],
    ['parsePath', ['~/a/b'], { root: '~', sep: '/', segs: ['a', 'b'], home: true }],
    ['parsePath', ['~\\a'], { root: '~', sep: '\\', segs: ['a'], home: true }],
    ['parsePath', ['\\\\srv\\share\\x\\y'], { root: '\\\\srv\\share', sep: '\\', segs: ['x', 'y'], home: false }],
    ['parsePath', ['C:\\a\\\\b'], { root: 'C:\\', sep: '\\', segs: ['a', 'b'], home: false }],
    ['parsePath', ['/a//b/'], { root: '/', sep: '/', segs: ['a', 'b'], home: false }],
    ['parsePath', ['a/b'], { root: '', sep: '/', segs: ['a', 'b'], home: false }],
    ['baseName', ['/a/b.txt'], 'b.txt'], ['baseName', ['C:\\'], 'C:\\'], ['baseName', ['/'], '/'],
    ['dirName', ['C:\\a'], 'C:\\'], ['dirName', ['\\\\srv\\share\\x'], '\\\\srv\\share'], ['dirName', ['/a'], '/'],
    ['dirName', ['/a/b/c'], '/a/b'], ['dirName', ['C:\\a\\b'], 'C:\\a'], ['dirName', ['~/a/b'], '~/a'],
    ['joinPath', ['/a', 'b/c', 'd'], '/a/b/c/d'], ['joinPath', ['C:\\a', 'b/c'], 'C:\\a\\b\\c'], ['joinPath', ['/', 'x'], '/x'],
    ['normCompare', ['C:\\A\\B\\'], 'c:/a/b'], ['normCompare', ['/A/B/'], '/A/B'],
    ['isInsidePath', ['/a/b/c', '/a/b'], true], ['isInsidePath', ['/a/bc', '/a/b'], false], ['isInsidePath', ['C:\\X\\y', 'c:\\x'], true],
    ['isInsidePath', ['/a/b', '/a/b/'], true], ['isInsidePath', ['/x', '/'], true],
    ['relativePath', ['/a/b/c/d', '/a/b'], 'c/d'], ['relativePath', ['/a/b', '/a/b'], ''], ['relativePath', ['/z', '/a'], null],
    ['relativePath', ['C:\\A\\b\\c', 'c:\\a'], 'b/c'],
    ['endsWithRelPath', ['/repo/src/a.ts', 'src/a.ts'], true], ['endsWithRelPath', ['/repo/xsrc/a.ts', 'src/a.ts'], false],
    ['endsWithRelPath', ['C:\\Repo\\Src\\A.ts', 'src/a.ts'], true], ['endsWithRelPath', ['/repo/Src/a.ts', 'src/a.ts'], false],
    ['tailDirs', ['/a/b/c/d.txt'], '…/b/c'], ['tailDirs', ['/a/d.txt'], 'a'], ['tailDirs', ['C:\\d.txt'], 'C:\\'],
    ['tailDirs', ['/a/b/c/d.txt', 3], 'a/b/c'],
    ['shortHomePath', ['C:\\Users\\me\\code'], '~\\code'], ['shortHomePath', ['/home/me'], '~'], ['shortHomePath', ['/Users/Me/x'], '~/x'],
    ['shortHomePath', ['/srv/me/x', '/srv/me'], '~/x'], ['shortHomePath', ['/x/y', '/'], '/x/y'], ['shortHomePath', ['c:\\users\\ME\\a'], '~\\a'],
    ['compactParent', ['/home/me/a/b.txt'], '~/a'], ['compactParent', ['/var/lib/very/long/folder/name/x.txt'], '/var/…/name'],
    ['compactParent', ['/home/me/projects/deep/inner/x.txt'], '~/…/inner'],
    ['compactParent', ['/opt/aa/bbbbbbbbbbbbbbbbbb/x'], '…/bbbbbbbbbbbbbbbbbb'],
    ['compactParent', ['\\\\s\\h\\a\\b\\c\\dddddddddd\\x.txt'], '\\\\s\\h\\a\\…\\dddddddddd'],
    ['compactParent', ['C:\\work\\aaaaaaaaaa\\bbbbbbbb\\cc\\x.txt'], 'C:\\work\\…\\cc'],
    ['pathCrumbs', ['/home/me/a', '/home/me'], [{ label: '~', path: '/home/me' }, { label: 'a', path: '/home/me/a' }]],
    ['pathCrumbs', ['/a/b'], [{ label: '/', path: '/' }, { label: 'a', path: '/a' }, { label: 'b', path: '/a/b' }]],
    ['pathCrumbs', ['C:\\a'], [{ label: 'C:\\', path: 'C:\\' }, { label: 'a', path: 'C:\\a' }]],
    ['encodePathSegments', ['a b/c#d\\e'], 'a%20b/c%23d/e'],
    ['fromFileUrl', ['file:///home/me/a%20b.txt?x=1#y'], '/home/me/a b.txt'], ['fromFileUrl', ['file:///C:/x/y'], 'C:/x/y'],
    ['fromFileUrl', ['https://x/y'], ''], ['fromFileUrl', ['file://host/srv/a'], '/srv/a'],
    ['resolveFrom', ['/p/docs', '../src/a.js'], '/p/src/a.js'], ['resolveFrom', ['/p/docs', './b/c.md'], '/p/docs/b/c.md'],
    ['resolveFrom', ['/p/docs', '/etc/x.conf'], '/etc/x.conf'], ['resolveFrom', ['/p', '~/x.txt'], '~/x.txt'],
    ['resolveFrom', ['C:\\p\\docs', '..\\a.txt'], 'C:\\p\\a.txt'], ['resolveFrom', ['', 'a/b.txt'], 'a/b.txt'],
  ];
  for (const [fn, args, want] of cases) assert.deepEqual(P[fn](...args), want, `${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
});

test('file icons by kind, drawn once per kind', () => {
  const cases = [['a/b', false, 'folder'], ['x.PNG', false, 'image'], ['.env', false, 'folder'], ['r.pdf', false, 'pdf'], ['a.md', false, 'md'],
    ['a.xlsx', false, 'sheet'], ['a.weird', false, 'file'], ['src', true, 'folder'], ['a.7z', false, 'zip'], ['a.htm', false, 'html']];
  for (const [name, dir, kind] of cases) assert.equal(fileIconKind(name, dir), kind, name);
  assert.equal(fileIcon('a.png'), fileIcon('b.jpg'));
  assert.notEqual(fileIcon('a.png'), fileIcon('a.pdf'));
  assert.match(decodeURIComponent(fileIcon('a.pdf')), /#e5484d[\s\S]*PDF/);
});

test('the files of a conversation', () => {
  const edit = (p, name = 'Edit') => ({ kind: 'tool', name, input: { file_path: p } });
  const text = (t) => ({ kind: 'text', text: t });
  // A relative tail cited after the edit joins the edited full path.
  assert.deepEqual(sessionFiles([edit('/repo/src/a.ts'), text('改好了 `src/a.ts`')]), [{ path: '/repo/src/a.ts', edited: true }]);
  // ... and before it too.
  assert.deepEqual(sessionFiles([text('看看 `src/a.ts`'), edit('/repo/src/a.ts', 'Write')]), [{ path: '/repo/src/a.ts', edited: true }]);
  // A reply's links to local files are files of it too.
  assert.deepEqual(sessionFiles([text('见[报告](file:///home/u/report.md)与[说明](docs/how.md)')]).map((f) => f.path), ['/home/u/report.md', 'docs/how.md']);
  // Newest first; a read file is not edited; a shell command that writes marks its file.
  const got = sessionFiles([{ kind: 'tool', name: 'Read', input: { file_path: '/r/old.md' } },
    { kind: 'tool', name: 'Bash', input: { command: 'echo hi > /r/out.txt' } }, edit('/r/new.py')]);
  assert.deepEqual(got, [{ path: '/r/new.py', edited: true }, { path: '/r/out.txt', edited: true }, { path: '/r/old.md', edited: false }]);
  // At most 40.
  const many = Array.from({ length: 60 }, (_, i) => edit(`/r/f${i}.txt`));
  const list = sessionFiles(many);
  assert.equal(list.length, 40);
  assert.equal(list[0].path, '/r/f59.txt');
});

test('list views: folders of the session view, row folders, breadcrumbs, merged recent answers', () => {
  const png = (p) => /\.png$/.test(p);
  const rows = [
    { path: '/w/pics/a.png', modified: 30 }, { path: '/w/pics/b.png', modified: 10 },
    { path: '/w/src/x.ts', modified: 20, edited: true }, { path: '/w/src/y.png', modified: 5 },
    { path: 'C:\\w\\Doc\\r.txt', modified: 20 }, { path: 'c:/w/doc/s.txt', modified: 1 },
    { path: '/top.txt', modified: 99 }, { path: 'bare.txt', modified: 99 },
  ];
  const groups = groupFolders(rows, png);
  // Newest first, a tie by name; a Windows folder in two spellings is one; no folder for a top-level or bare file.
  assert.deepEqual(groups.map((g) => [g.name, g.files, g.images, g.edited, g.newest]),
    [['pics', 2, 2, false, 30], ['Doc', 2, 0, false, 20], ['src', 2, 1, true, 20]]);
  assert.deepEqual(groups.map(folderSummary), ['2 张图片', '2 个文件', '1 个文件，1 张图片']);
  assert.ok(inFolder('/w/src/x.ts', '/w/src/') && !inFolder('/w/src/deep/x.ts', '/w/src'));
  for (const [path, ws, phone, want] of [
    ['/w/src/lib/a.ts', '/w', false, 'src/lib'], ['/w/a/b/c/d.ts', '/w', false, 'b/c'], ['/w/a.ts', '/w', false, 'w'],
    ['/o/p/q/a.ts', '/w', false, 'q'], ['/o/p/q/a.ts', '', false, 'q'], ['/w/a/b/c/d.ts', '/w', true, '…/b/c'],
  ]) assert.equal(rowFolder(path, ws, phone), want, `${path} in ${ws} (phone ${phone})`);
  const host = [{ name: 'repo', rel: '' }, { name: 'src', rel: 'src' }];
  assert.deepEqual(treeCrumbs({ crumbs: host }, 'ignored', 'x'), host);
  assert.deepEqual(treeCrumbs(null, 'a/b', 'repo'), [{ name: 'repo', rel: '' }, { name: 'a', rel: 'a' }, { name: 'b', rel: 'a/b' }]);
  assert.deepEqual(treeCrumbs({ crumbs: [] }, '', ''), [{ name: '项目', rel: '' }]);
  assert.deepEqual([parentRel('a/b/c'), parentRel('a'), parentRel('')], ['a/b', '', '']);
  assert.deepEqual(sortEntries([{ name: 'b.txt' }, { name: 'z', dir: true }, { name: 'a.txt' }, { name: 'c', dir: true }]).map((e) => e.name), ['c', 'z', 'a.txt', 'b.txt']);
  const merged = mergeRecent([
    { e: { slot: 1, name: '甲' }, d: { files: [{ path: '/a', modified: 5 }], projects: [{ id: 'p1', lastAt: 1 }], authorized: [{ id: 'd1' }] } },
    { e: { slot: 2, name: '乙' }, d: { files: [{ path: '/b', modified: 9 }], projects: [{ id: 'p2', lastAt: 3 }] } },
  ]);
  assert.deepEqual(merged.files.map((f) => [f.path, f.slot, f.hostName]), [['/b', 2, '乙'], ['/a', 1, '甲']]);
  assert.deepEqual(merged.projects.map((p) => p.id), ['p2', 'p1']);
  assert.deepEqual(merged.authorized, [{ id: 'd1', slot: 1, hostName: '甲' }], 'an older host without the member adds none');
});

test('media durations and sizes', () => {
  for (const [sec, want] of [[0, '0:00'], [59.9, '0:59'], [61, '1:01'], [3599, '59:59'], [3600, '1:00:00'], [3725, '1:02:05'], [NaN, ''], [Infinity, ''], [-1, '']]) {
    assert.equal(formatDuration(sec), want, String(sec));
  }
  for (const [n, want] of [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [10 * 1024 - 1, '10.0 KB'], [10 * 1024, '10 KB'], [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'], [5.25 * 1024 * 1024, '5.3 MB'], [undefined, '']]) {
    assert.equal(formatMediaSize(n), want, String(n));
  }
});

test('tickets, download names and ticket addresses', () => {
  const now = 1_000_000_000;
  assert.equal(isTicketFresh(now - 4 * 60_000 + 1, now), true);
  assert.equal(isTicketFresh(now - (4 * 60_000 + 1000), now), false);
  assert.equal(isTicketFresh(0, now), false);
  for (const [name, mime, want] of [['图片', 'image/jpeg', '图片.jpg'], ['图片', '', '图片.png'], ['图片', 'video/quicktime; x=1', '图片.mov'],
    ['a.txt', 'image/png', 'a.txt'], ['', 'image/webp', '图片.webp']]) assert.equal(downloadName(name, mime), want);
  assert.equal(fileUrl(2, 't/1', 'docs/a b.html'), '/h/2/file/t%2F1/docs/a%20b.html');
  assert.equal(fileUrl(0, 'x'), '/h/0/file/x');
});

test('downloads by address stay on the page\'s origin; expired tickets; the system previewer\'s lines', () => {
  const here = new URL('https://desk.example:8443/#abc');
  for (const [src, want] of [
    ['/h/1/file/T?preview=1', 'https://desk.example:8443/h/1/file/T?preview=1'],
    ['https://desk.example:8443/h/2/file/T', 'https://desk.example:8443/h/2/file/T'],
    ['https://desk.example/h/2/file/T', ''], ['http://desk.example:8443/h/2/file/T', ''], ['https://evil.example:8443/x', ''],
    ['https://desk.example:8443/', ''], ['data:image/png;base64,AAAA', ''], ['blob:https://desk.example:8443/1', ''], ['', ''],
  ]) assert.equal(sameOriginAddress(src, here), want, src);
  // A phone shell's own scheme counts as the page's origin.
  const app = new URL('vesk-app://local/index.html');
  assert.equal(sameOriginAddress('/h/1/file/T', app), 'vesk-app://local/h/1/file/T');
  assert.equal(sameOriginAddress('https://local/h/1/file/T', app), '');
  for (const [e, want] of [[{ status: 404 }, true], [new Error('HTTP 404'), true], ['404', true], [new Error('磁盘已满'), false], [{ status: 500 }, false], [null, false]])
    assert.equal(isExpiredTicketFailure(e), want, JSON.stringify(e));
  const MB = 1024 * 1024;
  for (const [got, size, want] of [
    [null, 5 * MB, '正在加载…'], [0, 0, '正在加载…'], [0, 5 * MB, '正在加载 <0.1 / 5.0 MB'], [50 * 1024, 3.25 * MB, '正在加载 <0.1 / 3.3 MB'],
    [1.26 * MB, 5 * MB, '正在加载 1.3 / 5.0 MB'], [5 * MB, 5 * MB, '正在打开…'], [0.05 * MB, 0.08 * MB, '正在加载 <0.1 / <0.1 MB'],
  ]) assert.equal(previewLoadText(got, size), want, `${got} of ${size}`);
  assert.equal(previewVersionKey(2, '/a/b.docx', { mtime: 5, size: 9 }, 'T1'), previewVersionKey(2, '/a/b.docx', { mtime: 5, size: 9 }, 'T2'), 'a new ticket is the same version');
  assert.notEqual(previewVersionKey(2, '/a/b.docx', { mtime: 5, size: 9 }, 'T1'), previewVersionKey(2, '/a/b.docx', { mtime: 6, size: 9 }, 'T1'));
  assert.notEqual(previewVersionKey(2, '/a/b.docx', null, 'T1'), previewVersionKey(2, '/a/b.docx', null, 'T2'), 'without a stat, the ticket');
});

test('file and tool window addresses, keys and sizes', () => {
  const root = { rootKind: 'project', rootId: '7', rel: 'src/a.ts', slot: 1 };
  assert.equal(filePopoutKey(root), 'file:root:1:project:7:src/a.ts');
  assert.equal(filePopoutKey({ path: '/a/b.md', sid: 's', slot: 2 }), 'file:2:/a/b.md');
  assert.equal(filePopoutKey({ path: 'b.md', sid: 's' }), 'file:0:s:b.md');
  const url = buildFilePopoutUrl({ path: '/a/b c.md', sid: 's1', slot: 3, popid: 'fp_1' }, '/v/x/index.html?popout=1#z');
  assert.ok(url.startsWith('/v/x/index.html?'));
  assert.deepEqual(parseFilePopoutParams(url.slice(url.indexOf('?'))), { path: '/a/b c.md', name: 'b c.md', sid: 's1', slot: 3, rootKind: '', rootId: '', rel: '', popId: 'fp_1' });
  assert.equal(parseFilePopoutParams('?popout=files&sid=x'), null);
  const rootUrl = buildFilePopoutUrl({ ...root, sid: 'ignored' });
  assert.equal(new URLSearchParams(rootUrl.split('?')[1]).get('sid'), null);

  assert.equal(toolPopoutKey({ kind: 'browser', slot: 2 }), 'tool:browser:2');
  assert.equal(toolPopoutKey({ kind: 'files', slot: '0', sid: 'a' }), 'tool:files:0:a');
  assert.notEqual(toolPopoutKey({ kind: 'files', sid: 'a' }), toolPopoutKey({ kind: 'files', sid: 'b' }));
  const tu = buildToolPopoutUrl({ kind: 'computer', slot: 1, display: '2', popId: 'tp_x', sid: 'q' }, '/');
  assert.equal(toolPopoutKey(tu), 'tool:computer:1');
  assert.deepEqual(parseToolPopoutParams(tu.slice(1)), { kind: 'computer', slot: '1', sid: 'q', display: '2', popId: 'tp_x' });
  assert.equal(parseToolPopoutParams('?popout=files&slot=0'), null, 'files needs its session');
  assert.equal(parseToolPopoutParams('?popout=browser&display=3').display, '');
  assert.equal(parseToolPopoutParams('?popout=1'), null);
  // Titles: the host's name only with several hosts and another machine as target.
  for (const [kind, env, want] of [
    ['browser', { many: true, local: false, name: '书房' }, '远程浏览器 书房 — Vesk'],
    ['browser', { many: true, local: true, name: '本机' }, '远程浏览器 — Vesk'],
    ['computer', { many: false, local: false, name: '书房' }, '远程电脑 — Vesk'],
  ]) assert.equal(toolPopoutTitle(kind, toolHostDetail(env)), want, JSON.stringify([kind, env]));

  const cases = [
    [resolveToolPopoutWindowSize, { w: 4000, h: 3000 }, { w: 1920, h: 1040 }, { w: 1920, h: 1040, left: 0, top: 0 }],
    [resolveToolPopoutWindowSize, null, { w: 1920, h: 1080 }, { w: 1200, h: 800, left: 360, top: 140 }],
    [resolveToolPopoutWindowSize, { w: 500, h: 900 }, { w: 1920, h: 1080 }, { w: 1200, h: 800, left: 360, top: 140 }],
    [resolveFilePopoutWindowSize, null, { w: 1000, h: 700 }, { w: 960, h: 700, left: 20, top: 0 }],
    [resolveFilePopoutWindowSize, { w: 600, h: 500 }, { w: 1000, h: 700, left: 100, top: 30 }, { w: 600, h: 500, left: 300, top: 130 }],
  ];
  for (const [fn, saved, avail, want] of cases) assert.deepEqual(fn(saved, avail), want, JSON.stringify([saved, avail]));
});

test('the window book forgets silent peers and closed windows, and counts both', () => {
  const b = createWindowBook();
  b.heard('a', 'k1', 0);
  b.heard('b', 'k2', 30_000);
  b.own.set('c', { key: 'k3', win: { closed: false } });
  b.own.set('d', { key: 'k4', win: { closed: true } });
  assert.equal(b.peerFor('k2'), 'b');
  assert.equal(b.ownFor('k4'), null);
  b.prune(FORGET_MS);
  assert.deepEqual([...b.peers.keys()], ['b']);
  assert.deepEqual([...b.own.keys()], ['c']);
  assert.equal(b.count(), 2);
});

test('fitting pictures in the viewer and the file window', () => {
  const wide = computeViewerFit(3000, 300, 1440, 900);
  assert.equal(wide.tall, false);
  assert.ok(Math.abs(wide.scale - 1200 / 3000) < 1e-9);
  const tall = computeViewerFit(300, 1000, 1440, 900);
  assert.deepEqual(tall, { scale: 1, tall: true, top: true });
  assert.equal(computeViewerFit(2000, 6000, 1440, 900).scale, 960 / 2000);
  assert.equal(computeViewerFit(800, 600, 390, 844, { phone: true }).scale, 366 / 800);

  const box = computePopoutImageFit(400, 300, 960, 720);
  assert.deepEqual(box, { scale: 1, fitBoth: 1, top: false });
  const long = computePopoutImageFit(800, 4000, 960, 720);
  assert.equal(long.top, true);
  assert.ok(long.scale > long.fitBoth);

  assert.equal(doubleClickZoom(0.5, 0.5), 1);
  assert.equal(doubleClickZoom(0.9, 0.9), 2);
  assert.equal(doubleClickZoom(1, 0.5), 0.5);
  // At the first image a right swipe moves a quarter and never steps.
  assert.equal(swipeOffset(200, 0, 3), 50);
  assert.equal(swipeOffset(200, 1, 3), 200);
  assert.equal(swipeStep(200, 0, 3), 0);
  assert.equal(swipeStep(-60, 0, 3), 1);
  assert.equal(swipeStep(-40, 0, 3), 0);
  assert.equal(swipeStep(-80, 2, 3), 0);
});

// The refresh asks the host for sizes and dates and loads only what changed.
test('refresh: stats pick the changed pictures, versions bust only addresses of the host', () => {
  assert.equal(sameStat({ size: 10, mtime: 1700000000123 }, { size: 10, modified: 1700000000123.789 }), true, 'whole ms against a fraction');
  assert.equal(sameStat({ size: 10, mtime: 1700000000123 }, { size: 11, modified: 1700000000123.2 }), false);
  assert.equal(sameStat(undefined, { size: 1, modified: 1 }), false);
  const a = { path: '/w/a.png', meta: { size: 5, mtime: 100 } };
  const b = { path: '/w/b.png', meta: { size: 5, mtime: 100 } };
  const fresh = { path: '/w/c.png' };
  const gone = { path: '/w/d.png', meta: { size: 1, mtime: 1 } };
  const changed = changedByStats([a, b, fresh, gone], [
    { asked: '/w/a.png', path: '/real/a.png', size: 5, modified: 100.4 },
    { asked: '/w/b.png', path: '/w/b.png', size: 6, modified: 250.9 },
    { asked: '/w/c.png', path: '/w/c.png', size: 3, modified: 7 },
  ]);
  assert.deepEqual(changed, [b, gone], 'first sight only records; a file seen before and missing now changed');
  assert.deepEqual([b.meta, fresh.meta, gone.meta, gone.gone], [{ size: 6, mtime: 250 }, { size: 3, mtime: 7 }, { size: 1, mtime: 1 }, true]);
  assert.deepEqual(changedByStats([b], [{ asked: '/w/b.png', size: 6, modified: 250.1 }]), [], 'the next check compares with the new stat');
  assert.deepEqual(changedByStats([gone], []), [], 'a file gone is told once');
  assert.deepEqual(changedByStats([gone], [{ asked: '/w/d.png', size: 1, modified: 1 }]), [gone], 'and again when it comes back');
  assert.equal(gone.gone, false);
  for (const [url, v, want] of [
    ['/h/1/file/T/a.png', 250, '/h/1/file/T/a.png?_v=250'],
    ['/h/1/file/T/a.png?preview=1', 250, '/h/1/file/T/a.png?preview=1&_v=250'],
    ['/h/1/file/T/a.png?_v=1#x', 2, '/h/1/file/T/a.png?_v=2#x'],
    ['blob:http://x/1', 2, 'blob:http://x/1'],
    ['data:image/png;base64,AA', 2, 'data:image/png;base64,AA'],
    ['/h/1/file/T', undefined, '/h/1/file/T'],
  ]) assert.equal(withVersion(url, v), want, url);
});
