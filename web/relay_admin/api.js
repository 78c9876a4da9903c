// The administration pages' requests. The relay's own paths travel through
// the selected host's five console endpoints; the host holds the session and
// adds the bound account, so the page never sees a relay token.
export const LOCKED = 423;

const FALLBACK = {
  400: '参数格式不正确，请检查输入后重试', 401: '登录会话已失效，请重新登录', 403: '无权执行此操作或复核口令不正确',
  404: '目标记录不存在', 405: '请求方法不支持', 409: '数据已更新，请核对后重试', 423: '管理会话已锁定，请输入口令解锁',
  429: '操作过于频繁，请稍后再试', 502: '暂时无法连接远程管理服务，请稍后重试', 503: '远程服务暂不可用，请稍后再试',
};

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.data = data;
  }
}

// The failure's text: the answer's `error`, the failure's own message, the
// status's fallback.
export function errorText(status, data, own) {
  if (typeof data?.error === 'string' && data.error) return data.error;
  if (own) return own;
  if (FALLBACK[status]) return FALLBACK[status];
  return status ? `请求失败（状态码 ${status}）` : '请求失败，请检查网络连接';
}

export function cleanQueryParams(params) {
  if (!params || typeof params !== 'object') return undefined;
  const out = {};
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    out[k] = String(v);
  }
  return Object.keys(out).length ? out : undefined;
}

export function buildMutationBody(path, payload, session) {
  if (path === '/api/logout') return {};
  const body = { ...(payload || {}) };
  if (path !== '/api/login' && body.revision === undefined && session?.revision != null) body.revision = session.revision;
  return body;
}

// `request` is the web app's request function (path, body, slot); a body
// makes it a POST.
export function createVeskAdminTransport(request, getSlot) {
  const send = (path, body) => request(path, body, getSlot());
  return {
    lockedStatus: LOCKED,
    get(path, params) {
      if (path === '/api/session') return send('/api/relay-admin/session', undefined);
      const query = cleanQueryParams(params);
      return send('/api/relay-admin/query', query ? { path, query } : { path });
    },
    post(path, body) {
      if (path === '/api/login') return send('/api/relay-admin/login', { password: body?.password || '' });
      if (path === '/api/logout') return send('/api/relay-admin/logout', {});
      return send('/api/relay-admin/mutate', { path, body });
    },
  };
}

export function createApiClient(transport, getSession, onUnlock, onRevision) {
  const locked = transport.lockedStatus || LOCKED;
  async function run(fn, skipAuthHook) {
    let data;
    try {
      data = await fn();
    } catch (e) {
      const status = Number(e?.status) || 0;
      const own = e instanceof ApiError ? e.message : (status ? '' : String(e?.message || ''));
      const err = new ApiError(status, errorText(status, e?.data, own), e?.data ?? null);
      if (status === locked && !skipAuthHook) onUnlock?.(err);
      throw err;
    }
    if (data && typeof data.revision === 'number') {
      onRevision?.(data.revision, typeof data.statsEnabled === 'boolean' ? data.statsEnabled : undefined);
    }
    return data;
  }
  return {
    get: (path, params, { skipAuthHook = false } = {}) => run(() => transport.get(path, params), skipAuthHook),
    post: (path, payload, { skipAuthHook = false } = {}) =>
      run(() => transport.post(path, buildMutationBody(path, payload, getSession())), skipAuthHook),
  };
}
