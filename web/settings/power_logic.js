// A host's power rules without the page: the sleep policy of old and new
// states, the error texts of unlock and authorisation, which errors ask for
// the helper's authorisation, the time texts, and the signed request that
// carries a password with a fresh one-time challenge.

export const SLEEP_POLICIES = [
  { key: 'always', label: '持续防止睡眠' },
  { key: 'idle_1h', label: '空闲 1 小时后睡眠' },
  { key: 'off', label: '关闭' },
];
export const policyLabel = (key) => SLEEP_POLICIES.find((p) => p.key === key)?.label || '关闭';

export function resolveSleepPolicy(state) {
  const p = state?.policy;
  if (SLEEP_POLICIES.some((x) => x.key === p)) return p;
  if (state?.mode === 'manual') return 'always';
  if (state?.mode === 'auto') return 'idle_1h';
  return 'off';
}

export const UNLOCK_METHODS = [{ key: 'biometric', label: '指纹解锁' }, { key: 'password', label: '密码解锁' }];
export const biometricLabel = (types) => {
  const t = Array.isArray(types) ? types : [];
  return t.length === 1 && t[0] === 'face' ? '面容' : '指纹';
};

const HAN = /[\u3400-\u9fff]/;
const TECHNICAL = /\b[1-5]\d\d\b|Error:|Exception|\b[A-Z][a-zA-Z]*Error\b|ECONN|EPIPE|ETIMEDOUT|ENOTFOUND|socket|\bat\s+\S+\s*\(|\n\s+at\s/;
const NETWORK = /无法连接到|请求超时|无网络连接|电脑未响应|failed to fetch|load failed|network ?error|timed? ?out|ECONNREFUSED|ECONNRESET/i;

const codeOf = (err) => String(err?.data?.code ?? err?.code ?? '');
const textOf = (err) => String(err?.data?.error ?? err?.message ?? (typeof err === 'string' ? err : ''));

// {message, fieldInvalid}
export function normalizeUnlockErrorMessage(err, authorizing = false) {
  const code = codeOf(err);
  const text = textOf(err);
  const status = Number(err?.status ?? 0);
  if (code === 'invalid_credential' || status === 401 || /密码不正确|密码错误/.test(text))
    return { message: authorizing ? '管理员密码不正确' : '密码不正确', fieldInvalid: true };
  if (code === 'not_admin' || /管理员权限/.test(text)) return { message: '当前电脑账号无管理员权限', fieldInvalid: true };
  if (code === 'accessibility_denied' || /辅助功能/.test(text))
    return { message: '请在 Mac「系统设置 › 隐私与安全性 › 辅助功能」中开启 Vesk', fieldInvalid: false };
  if (code === 'unlock_input_blocked' || /锁屏刚唤醒|响应超时/.test(text)) return { message: '未能完成解锁，请重试', fieldInvalid: false };
  if (code === 'host_unreachable' || err?.network || err?.timeout || err?.offline || NETWORK.test(text))
    return { message: '电脑未响应，请稍后重试', fieldInvalid: false };
  if (HAN.test(text) && !TECHNICAL.test(text)) return { message: text, fieldInvalid: false };
  return { message: authorizing ? '授权失败，请稍后重试' : '解锁失败，请稍后重试', fieldInvalid: false };
}

const AUTH_CODES = new Set(['need_helper', 'helper_unavailable', 'need_install']);
export function needsPowerAuthorization(err) {
  const status = Number(err?.status ?? 0);
  const d = err?.data || {};
  const code = codeOf(err);
  if (status === 429 || code === 'rate_limited' || code === 'invalid_credential') return false;
  return d.needHelper === true || d.needInstall === true || AUTH_CODES.has(code);
}

// The end of a lockout a 429 reports, in Unix ms.
export function cooldownEnd(err, now = Date.now()) {
  const d = err?.data || {};
  const until = Number(d.lockedUntil);
  if (Number.isFinite(until) && until > 0) return until;
  const s = Number(d.retryAfterSec);
  return Number.isFinite(s) && s > 0 ? now + s * 1000 : 0;
}

// `until`: Unix ms, or a power state with `unlockLockedUntil`.
export function unlockCooldownSeconds(until, now = Date.now()) {
  const end = Number(until && typeof until === 'object' ? until.unlockLockedUntil : until) || 0;
  return end > now ? Math.max(1, Math.ceil((end - now) / 1000)) : 0;
}

export function formatRemainingTime(ms) {
  const m = Math.max(1, Math.ceil((Number(ms) || 0) / 60000));
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h && r) return `${h} 小时 ${r} 分钟`;
  return h ? `${h} 小时` : `${r} 分钟`;
}

export function formatCooldownLeft(sec) {
  const s = Math.max(0, Math.ceil(Number(sec) || 0));
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r ? `${m} 分 ${r} 秒` : `${m} 分钟`;
}

function isReplay(err) {
  const code = codeOf(err);
  const status = Number(err?.status ?? 0);
  if (code === 'replay') return true;
  if (status && status !== 403) return false;
  return /过期|无效的解锁验证|replay/i.test(textOf(err));
}

const fail = (message) => Object.assign(new Error(message), { data: { error: message } });

// POST `path` with `fields` and a fresh challenge's nonce; at most two
// attempts, a nonce never reused. `client`: {post(path, body, slot) that
// does not retry on its own, renew(slot) → whether the login was renewed}.
export async function postWithChallenge(client, slot, path, fields = {}) {
  const { nonce: _dropped, ...rest } = fields;
  let last = '';
  for (let attempt = 0; attempt < 2; attempt++) {
    const ch = await client.post('/api/power/unlock/challenge', {}, slot);
    const nonce = String(ch?.nonce ?? '');
    if (!nonce) throw fail('未能获取一次性授权凭证，请重试');
    if (nonce === last) throw fail('解锁验证已过期，请重试');
    last = nonce;
    try {
      return await client.post(path, { ...rest, nonce }, slot);
    } catch (err) {
      if (attempt) throw err;
      const status = Number(err?.status ?? 0);
      const retry = (status === 401 && codeOf(err) !== 'invalid_credential' && (await client.renew?.(slot)))
        || (status === 403 && !!err?.data?.boot) || isReplay(err);
      if (!retry) throw err;
    }
  }
  throw fail('解锁验证已过期，请重试');
}
