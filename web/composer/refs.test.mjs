import assert from 'node:assert/strict';
import { test } from 'node:test';

import { GAP, adopt } from './refs.js';

const tok = (label) => `[${GAP.repeat(3)}${label}]`;

test('adopting copied tokens keeps a known path\'s token and renames the rest', () => {
  const map = { [tok('图片 1')]: { path: '/h/a.png', name: 'a.png', isImage: true }, [tok('notes.txt')]: { path: '/h/x/notes.txt', name: 'notes.txt' } };
  const clip = {
    [tok('图片 1')]: { path: '/h/b.png', name: 'b.png', isImage: true },
    [tok('图片 2')]: { path: '/h/a.png', name: 'a.png', isImage: true },
    [tok('notes.txt')]: { path: '/h/y/notes.txt', name: 'notes.txt' },
    [tok('src/')]: { path: '/h/src', name: 'src', dir: true },
    [tok('半截.txt')]: { path: '', name: '半截.txt' },
  };
  const text = `看 ${tok('图片 1')} 和 ${tok('图片 2')} ${tok('notes.txt')} ${tok('src/')} ${tok('半截.txt')} ${tok('没有')}`;
  const { text: out, lost } = adopt(text, clip, map);
  assert.equal(out, `看 ${tok('图片 2')} 和 ${tok('图片 1')} ${tok('notes.txt 2')} ${tok('src/')}  `);
  assert.equal(lost, 2, 'a token still uploading and one the copy does not know');
  assert.equal(map[tok('图片 2')].path, '/h/b.png');
  assert.equal(map[tok('notes.txt 2')].path, '/h/y/notes.txt');
  assert.equal(map[tok('src/')].dir, true);
  assert.equal(Object.keys(map).length, 5);
});
