// Documents (PDF and Office files) in the file viewer: a PDF in a file
// window plays in a frame that may run nothing; other documents, and any in
// the side pane, say where they can be read, with the action that gets there.
import { blank, h } from '../ui/ui.js';

export const isPdf = (d, path = '') => /\.pdf$/i.test(d?.name || path) || d?.mime === 'application/pdf';

// `src`: the ticket address; `here`: the file is on this computer;
// `inWindow`: a file window; `open` / `download`: the two actions.
export function documentNodes(d, { path = '', src, here, inWindow, open, download }) {
  if (inWindow && src && isPdf(d, path)) {
    return [h('div', { class: 'file-frame-wrap' }, h('iframe', { class: 'file-frame file-pdf', sandbox: '', referrerpolicy: 'no-referrer', title: d.name || '', src }))];
  }
  if (!inWindow) return [blank('empty', '这类文件需在手机上的 Vesk 应用中预览', '', { small: true })];
  const note = blank('empty', d.name || '', here ? '此类文档需使用电脑上的默认应用打开' : '这类文件暂不支持网页直接预览，可下载到本地查看', { small: true });
  const [label, run] = here ? ['在电脑上打开', open] : ['下载文件', download];
  if (run && !d.environment) note.append(h('div', { class: 'blank-acts' }, h('button', { class: 'blank-act', type: 'button', onclick: run }, label)));
  return [note];
}
