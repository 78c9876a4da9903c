// The pairing page: this device makes its own key pair and registers the
// public key with a host by a one-time code (or a whole pairing string).
import * as keys from './core/keys.js';
import {
  canAutoPair, canTakePairInfo, callShellPairCode, callShellTakePairInfo, isAutoPair, isWindowsShell,
  mountWindowsChrome, notifyShellPairFailed, shellDeviceName,
} from './core/shell.js';
import { icon, veskLogo } from './ui/icons.js';

const NET = '无法连接电脑上的服务';
if (isWindowsShell()) { document.documentElement.classList.add('win'); mountWindowsChrome(); }
const form = document.getElementById('pair');
const input = document.getElementById('code');
const error = document.getElementById('error');

function show(reason) {
  error.textContent = reason || '';
  if (reason) notifyShellPairFailed(reason);
}
function block(reason) {
  form.classList.add('ready', 'blocked');
  input.disabled = true;
  form.querySelector('button[type=submit]').disabled = true;
  show(reason);
}
function ready() {
  form.classList.add('ready');
  input.focus();
}

// One POST /pair. Answers {ok, device} or {reason}; never throws.
export async function submit(via, code, pub, id) {
  const body = { code: String(code ?? '').trim(), key: pub, name: shellDeviceName() || keys.deviceName() };
  if (id) body.id = id;
  const headers = { 'Content-Type': 'application/json' };
  if (isAutoPair()) headers['X-Vesk-App'] = '1';
  let res;
  let data = null;
  try {
    res = await fetch(`${via || ''}/pair`, { method: 'POST', headers, body: JSON.stringify(body), credentials: 'same-origin' });
    data = await res.json().catch(() => null);
  } catch {
    return { reason: NET };
  }
  if (!res.ok || !data?.ok) return { reason: data?.error || '无法配对' };
  return { ok: true, device: data.device };
}

// Pairs with every entry of a shell's list; the first success fixes the id.
export async function pairAll(entries) {
  let made = null;
  let id = null;
  let first = null;
  for (const e of entries) {
    if (!made) made = await keys.create();
    const r = await submit(e.via, e.text, made.publicKey, id);
    if (r.ok) { if (!id) id = r.device; continue; }
    first ??= r.reason;
  }
  if (id) {
    await keys.keep(id, made.key, made.publicKey);
    return { ok: true };
  }
  return { reason: first || '无法配对' };
}

// A key that cannot be made or stored fails the pairing like a refusal
// (the submit button's own catch says the same).
const settled = (p) => p.catch(() => ({ reason: '无法配对' }));

async function once(code, via = '') {
  const made = await keys.create();
  const r = await submit(via, code, made.publicKey);
  if (!r.ok) return r;
  await keys.keep(r.device, made.key, made.publicKey);
  return r;
}

// On the host itself the settings that hand out pairing information are not
// open to this browser yet: its first code is the one `vesk serve` prints.
const onHost = () => ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);

async function start() {
  document.getElementById('mark')?.replaceChildren(veskLogo(44));
  document.getElementById('first').hidden = !onHost();
  document.getElementById('shield')?.replaceChildren(icon('shield'));
  if (!keys.supported()) return block('请在 Vesk 应用中打开，或在电脑上用 127.0.0.1 打开');
  if (await keys.load()) return location.replace('/');
  if (!(await keys.storable())) return block('当前浏览器无法保存设备密钥，请更新系统或更换浏览器');
  if (canTakePairInfo()) {
    form.classList.add('ready');
    let list = [];
    try { list = (await callShellTakePairInfo()) || []; } catch { list = []; }
    if (typeof list === 'string') { try { list = JSON.parse(list); } catch { list = []; } }
    if (Array.isArray(list) && list.length) {
      const r = await settled(pairAll(list));
      if (r.ok) return location.replace('/');
      show(r.reason);
    }
  }
  if (canAutoPair()) {
    let code = null;
    try { code = await callShellPairCode(); } catch { code = null; }
    if (code) {
      const r = await settled(once(code));
      if (r.ok) return location.replace('/');
      show(r.reason);
    } else {
      show('无法获取配对信息');
    }
  }
  ready();
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  if (form.classList.contains('blocked')) return;
  show('');
  const button = form.querySelector('button[type=submit]');
  button.disabled = true;
  try {
    const r = await once(input.value);
    if (r.ok) return location.replace('/');
    show(r.reason);
    input.select();
  } catch {
    show('无法配对');
  } finally {
    button.disabled = false;
  }
});

start();
