import assert from 'node:assert/strict';
import test from 'node:test';

import { confirmNote } from './dock_note.js';

test('dock: the confirmation card says what is left to do on the computer', () => {
  const ask = { name: 'AskUserQuestion', id: 't1' };
  const cases = [
    [{ tool: ask }, '此项需在电脑上操作'],
    [{ tool: ask, answered: true }, '回答已提交，请在电脑上查看'],
    [{ tool: { name: 'ExitPlanMode' }, answered: true }, '批准即选择电脑上的第一项'],
    [{ tool: { name: 'Bash' }, answered: true }, ''],
    [{ dlg: { reading: true }, row: { dialog: '是否继续？' } }, '正在读取电脑上的选项…'],
    [{ row: { dialog: '是否继续？' } }, '选项请在电脑上查看，回车即选择电脑上当前选中的一项'],
    [{}, '未读到要确认的内容，可在电脑上查看。当前会话可能会自动拒绝，倒计时在电脑上看'],
  ];
  for (const [input, want] of cases) assert.equal(confirmNote(input), want, JSON.stringify(input));
});
