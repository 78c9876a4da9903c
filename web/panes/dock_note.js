// The line under a confirmation card: what the person can do here and what
// only on the computer.
export function confirmNote({ tool, row = {}, dlg, answered = false }) {
  const name = tool?.name || '';
  // A question answered from this page waits for the agent to take the answer.
  if (name === 'AskUserQuestion') return answered ? '回答已提交，请在电脑上查看' : '此项需在电脑上操作';
  if (name === 'ExitPlanMode') return '批准即选择电脑上的第一项';
  if (tool) return '';
  if (dlg?.reading) return '正在读取电脑上的选项…';
  return row.dialog ? '选项请在电脑上查看，回车即选择电脑上当前选中的一项'
    : '未读到要确认的内容，可在电脑上查看。当前会话可能会自动拒绝，倒计时在电脑上看';
}
