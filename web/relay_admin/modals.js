// The dialogs that change data on the relay, in one native dialog element of
// the overlay. Changes to a binding, host, plan or organisation carry the
// administrator's password again; the relay checks it.
import { button, clear, el, tag } from './dom.js';
import { dateOnly, displayName, fullTime, PLANS, planKey, planOf } from './format.js';

export const NOTE_MAX = 40;
export const ORG_ID = /^[a-z][a-z0-9_-]{1,31}$/;

const chars = (s) => Array.from(String(s ?? '')).length;

// ---- checks run before any request ----

export function checkNote(note) {
  return chars(note) > NOTE_MAX ? '备注不能超过 40 字' : '';
}
export function checkOrgId(id) {
  const s = String(id ?? '').trim();
  if (!s) return '';
  return ORG_ID.test(s) ? '' : '组织编号需以小写字母开头，长度 2–32 位，仅含小写字母、数字、-、_';
}
export function checkHostKey(key) {
  const k = String(key ?? '').trim();
  return k.startsWith('ssh-ed25519 ') ? { key: k, error: '' } : { key: k, error: '请输入以 ssh-ed25519 开头的完整公钥' };
}

const GIFT_TIERS = [['pro', 'Pro（3 GB）'], ['ultra', 'Ultra（10 GB）']];
const ORG_PLANS = [['free', 'Free（每 30 天 1 GB）'], ['pro', 'Pro（每 30 天 3 GB）'], ['ultra', 'Ultra（每 30 天 10 GB）']];
const INVITE_GIFTS = [[0, '不赠送（默认 Free 或组织套餐）'], [30, '赠送 30 天（1 个月）'], [90, '赠送 90 天（3 个月）'], [180, '赠送 180 天（半年）']];
const MEMBER_PLAN = [[30, '延长 / 赠送 30 天'], [90, '延长 / 赠送 90 天'], [180, '延长 / 赠送 180 天'], [0, '清除个人赠送（恢复 Free 或组织套餐）']];

// A gift without a plan counts as Pro.
const giftPlanOf = (inv) => planOf(inv?.giftPlan || 'pro');

export function giftLine(inv) {
  const days = Number(inv?.giftDays) || 0;
  if (!days) return '';
  const p = giftPlanOf(inv);
  return days === 30 ? `会员权益：30 天 ${p.label} 体验，含 ${p.quotaText} 远程流量`
    : `会员权益：赠送 ${days} 天 ${p.label}（每 30 天 ${p.quotaText} 远程流量）`;
}

export function buildInviteGuideText(inv, tz) {
  const days = Number(inv?.giftDays) || 0;
  const p = giftPlanOf(inv);
  const scope = inv?.orgId ? `加入组织「${inv.orgName || inv.orgId}」并开通远程服务` : '开通远程服务';
  const gift = !days ? '' : days === 30 ? `（30 天 ${p.label} 体验，含 ${p.quotaText} 远程流量，同一网络与点对点直连免流）`
    : `（含 ${days} 天 ${p.label} 体验，每 30 天 ${p.quotaText} 远程流量，同一网络与点对点直连免流）`;
  return [`Vesk 远程服务邀请码：${inv?.code || ''}`, `有效期至：${fullTime(inv?.expiresAt, tz)}`,
    `在 Vesk 设置中打开「开通远程服务」，输入邀请码即可${scope}${gift}（7 天内单次有效）。`].join('\n');
}

// The clipboard when allowed, else a hidden text area and the copy command;
// the area goes into `box` (the open dialog: the page around it is inert).
export async function copyText(text, box = document.body) {
  try {
    if (navigator.clipboard?.writeText) { await navigator.clipboard.writeText(text); return true; }
  } catch { /* fall back below */ }
  try {
    const doc = box.ownerDocument;
    const ta = doc.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'ra-offscreen';
    box.append(ta);
    ta.select();
    const ok = doc.execCommand('copy');
    ta.remove();
    return !!ok;
  } catch { return false; }
}

const giftText = (inv) => {
  const days = Number(inv?.giftDays) || 0;
  return days ? `赠 ${giftPlanOf(inv).label} ${days} 天` : '';
};

// ---- the manager ----

export function createModalManager(dialog, { api, getSession, getOrgs = () => [], onMutated, onConflict, onToast, onNavigateTraffic, tz }) {
  let busy = false;
  let current = null;

  function close() {
    current = null;
    busy = false;
    if (dialog.open) dialog.close();
    clear(dialog);
  }
  dialog.addEventListener('click', (e) => { if (e.target === dialog) close(); });
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); close(); });

  const field = (label, input, hint) => el('label', { class: 'ra-field' }, el('span', { class: 'ra-field-label' }, label), input,
    hint ? el('span', { class: 'ra-hint' }, hint) : null);
  const input = (name, attrs = {}) => el('input', { name, class: 'ra-input', autocomplete: 'off', ...attrs });
  const select = (name, options, value) => el('select', { name, class: 'ra-input' },
    options.map(([v, label, disabled]) => el('option', { value: String(v), selected: String(v) === String(value), disabled: !!disabled }, label)));
  const password = () => field('当前管理员口令（操作复核）',
    input('password', { type: 'password', placeholder: '请输入当前登录管理员口令', autocomplete: 'current-password' }));
  const note = (text, cls = '') => el('p', { class: `ra-note${cls ? ` ${cls}` : ''}` }, text);

  // spec: { title, submit, danger, wide, fields: [nodes], onSubmit(form, showError) }
  function open(spec) {
    close();
    const err = el('div', { class: 'ra-modal-error', role: 'alert', hidden: true });
    const showError = (t) => { err.textContent = t || ''; err.hidden = !t; };
    const form = el('form', { class: `ra-modal${spec.wide ? ' wide' : ''}`, method: 'dialog', novalidate: true });
    const submitBtn = spec.submit ? el('button', { class: `ra-btn ${spec.danger ? 'danger' : 'primary'}`, type: 'submit', dataset: { act: 'submit' } }, spec.submit) : null;
    form.append(
      el('div', { class: 'ra-modal-head' }, el('h2', { class: 'ra-modal-title' }, spec.title),
        el('button', { class: 'ra-icon-btn', type: 'button', 'aria-label': '关闭', title: '关闭', onclick: close }, '×')),
      err,
      el('div', { class: 'ra-modal-body' }, spec.fields),
      el('div', { class: 'ra-modal-foot' },
        submitBtn ? el('button', { class: 'ra-btn', type: 'button', onclick: close }, '取消') : null,
        submitBtn || el('button', { class: 'ra-btn primary', type: 'submit', dataset: { act: 'submit' } }, '关闭')));
    const mine = {};
    current = mine;
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!spec.onSubmit) { close(); return; }
      if (busy) return;
      busy = true;
      if (submitBtn) submitBtn.disabled = true;
      showError('');
      const data = Object.fromEntries(new FormData(form).entries());
      let stay = false;
      try {
        stay = (await spec.onSubmit(data, showError)) === true;
      } catch (ex) {
        if (current !== mine) return;
        const status = ex?.status;
        if (status === 409) { close(); onConflict?.(); return; }
        if (status === 401 || status === 423) { close(); return; }
        showError(ex?.message || '操作失败，请重试');
        stay = true;
      } finally {
        if (current === mine) { busy = false; if (submitBtn) submitBtn.disabled = false; }
      }
      if (!stay && current === mine) close();
    });
    dialog.append(form);
    if (!dialog.open) dialog.showModal?.();
    if (!dialog.open) dialog.setAttribute('open', '');
    form.querySelector('input:not([type=hidden]),textarea,select')?.focus?.();
    return form;
  }

  const mutate = async (path, body, toast, kind = 'ok', invite) => {
    const answer = await api.post(path, body);
    onMutated?.({ invite, toast: typeof toast === 'function' ? toast(answer) : toast, kind: typeof kind === 'function' ? kind(answer) : kind });
    return answer;
  };
  const pw = (data, showError) => {
    if (!data.password) { showError('请输入当前登录管理员口令'); return null; }
    return data.password;
  };
  const orgOptions = () => getOrgs().map((o) => [o.orgId, `${o.name || o.orgId}（${o.orgId}）`]);
  const orgName = (id) => getOrgs().find((o) => o.orgId === id)?.name || id || '';

  // ---- invites ----

  function openCreateInvite() {
    const s = getSession() || {};
    const global = s.role === 'admin' && !s.orgId;
    const orgs = orgOptions();
    const hint = el('span', { class: 'ra-hint' }, global ? '开通个人远程服务，不加入任何组织。' : '使用后自动加入该组织，并可按配置使用组织语音。');
    const orgField = global ? field('所属组织', orgs.length ? select('orgId', orgs, orgs[0][0])
      : select('orgId', [['', '暂无组织，请先在「语音输入」页新建组织', true]], '')) : field('所属组织', select('orgId', [[s.orgId, orgName(s.orgId) ? `${orgName(s.orgId)}（${s.orgId}）` : s.orgId]], s.orgId));
    const tier = field('赠送档位', select('giftPlan', GIFT_TIERS, 'pro'));
    const gift = field('赠送会员权益', select('giftDays', INVITE_GIFTS, 0), '自对方输入邀请码开通成功起开始计算有效期。');
    const kindSel = global ? el('div', { class: 'ra-seg', role: 'radiogroup' },
      [['personal', '个人邀请码'], ['org', '组织邀请码']].map(([v, label], i) => el('label', { class: 'ra-seg-item' },
        el('input', { type: 'radio', name: 'kind', value: v, checked: i === 0, onchange: () => sync() }), label))) : null;
    function sync() {
      const org = !global || form.querySelector('input[name=kind]:checked')?.value === 'org';
      orgField.hidden = !org;
      hint.textContent = org ? '使用后自动加入该组织，并可按配置使用组织语音。' : '开通个人远程服务，不加入任何组织。';
      if (global) tier.hidden = form.querySelector('select[name=giftDays]').value === '0';
    }
    const form = open({
      title: '生成邀请码', submit: '生成邀请码',
      fields: [kindSel, hint, orgField, global ? gift : null, global ? tier : null,
        field('备注（可选，最多 40 字）', input('note', { placeholder: '使用后自动设为成员备注名' })),
        note('邀请码自生成起 7 天内单次有效，原码仅展示一次，请妥善复制保存。')],
      async onSubmit(data, showError) {
        const org = !global || data.kind === 'org';
        const orgId = org ? (global ? data.orgId : s.orgId) || '' : '';
        if (org && !orgId) { showError('请先选择所属组织，或在「语音输入」页新建组织'); return true; }
        const bad = checkNote(data.note);
        if (bad) { showError(bad); return true; }
        const giftDays = global ? Number(data.giftDays) || 0 : 0;
        const body = { orgId: org ? orgId : null, giftDays, note: String(data.note || '').trim() };
        if (giftDays > 0) body.giftPlan = data.giftPlan || 'pro';
        const answer = await api.post('/api/invites', body);
        const invite = { id: answer.id, code: answer.code, expiresAt: answer.expiresAt, orgId: body.orgId, orgName: orgName(body.orgId),
          giftDays: answer.giftDays ?? giftDays, giftPlan: answer.giftPlan ?? body.giftPlan, note: body.note };
        onMutated?.({ invite, toast: `已生成邀请码 ${answer.code}`, kind: 'ok' });
        openInviteCodeReveal(invite);
        return true;
      },
    });
    form.querySelector('select[name=giftDays]')?.addEventListener('change', sync);
    sync();
  }

  function openInviteCodeReveal(inv) {
    open({
      title: '邀请码已生成（原码仅展示一次）', submit: '复制邀请指引',
      fields: [el('div', { class: 'ra-code-box' },
        el('div', { class: 'ra-code-head' }, 'Vesk 远程服务邀请码', tag(inv.orgId ? inv.orgName || inv.orgId : '个人'),
          giftText(inv) ? tag(giftText(inv), 'gift') : null),
        el('div', { class: 'ra-code', dataset: { code: inv.code || '' } }, inv.code || ''),
        el('div', null, `备注：${inv.note || '未填写'}`),
        el('div', null, `归属：${inv.orgId ? inv.orgName || inv.orgId : '个人'}`),
        giftLine(inv) ? el('div', null, giftLine(inv)) : null,
        el('div', null, `到期时间：${fullTime(inv.expiresAt, tz)}`)),
      note('远程服务器只保存摘要，关闭页面后无法再次查看明文邀请码。')],
      async onSubmit() {
        const ok = await copyText(buildInviteGuideText(inv, tz), dialog);
        onToast?.(ok ? '邀请指引已复制到剪贴板' : '复制受浏览器限制，请手动选中邀请码复制', ok ? 'ok' : 'warn');
        return !ok;
      },
    });
  }

  function openRevokeInvite(inv) {
    open({
      title: '撤销邀请码', submit: '确认撤销', danger: true,
      fields: [note(`撤销后台账编号 #${String(inv.id || '').slice(0, 8)}（备注：${inv.note || '无'}）立即失效，无法用于开通远程服务。`)],
      onSubmit: () => mutate('/api/invites/revoke', { id: inv.id }, '邀请码已撤销'),
    });
  }

  // ---- members ----

  function openEditRemark(g) {
    open({
      title: '修改成员备注', submit: '保存备注',
      fields: [field(`原名：${g.name || '—'}　账号：${g.account || '—'}`,
        input('remark', { value: g.remark || '', placeholder: '留空将清除备注并阻止恢复旧备注' }), '最多 40 个字符，展示优先级：备注 > 原名 > 账号。')],
      async onSubmit(data, showError) {
        const remark = String(data.remark || '').trim();
        const bad = checkNote(remark);
        if (bad) { showError(bad); return true; }
        return mutate('/api/members/remark', { groupId: g.groupId, remark }, remark ? '成员备注已更新' : '成员备注已清除');
      },
    });
  }

  function openMemberPlanModal(g) {
    const name = displayName(g);
    const p = planOf(g.plan);
    const src = { org: '组织套餐', invite: '邀请码赠送', gift: '管理员赠送' }[g.planSource] || '';
    const exp = g.planExpires;
    const tier = field('赠送档位', select('plan', GIFT_TIERS, planKey(g.plan) === 'ultra' ? 'ultra' : 'pro'));
    const form = open({
      title: `调整「${name}」会员权益`, submit: '确认调整',
      fields: [note(`当前生效：${p.label}（${p.quotaText}）${src || exp ? `（${[src, exp ? `${dateOnly(exp, tz)} 到期` : ''].filter(Boolean).join('，')}）` : ''}`),
        note(`组号 ${g.groupId}`), field('个人权益操作', select('giftDays', MEMBER_PLAN, 30)), tier,
        note('同档位续期自动顺延；个人与组织套餐按较高档位生效，清除个人赠送后恢复 Free 或组织套餐。'), password()],
      async onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        const giftDays = Number(data.giftDays) || 0;
        const body = { groupId: g.groupId, giftDays, password };
        if (giftDays > 0) body.plan = data.plan;
        return mutate('/api/members/plan', body, giftDays > 0 ? `已为「${name}」赠送 ${PLANS[planKey(data.plan)].label} ${giftDays} 天` : `已清除「${name}」的个人赠送权益`);
      },
    });
    const days = form.querySelector('select[name=giftDays]');
    days.addEventListener('change', () => { tier.hidden = days.value === '0'; });
  }

  function openToggleMember(g) {
    const name = displayName(g);
    const enable = g.enabled === false;
    open({
      title: enable ? `恢复「${name}」绑定` : `停用「${name}」绑定`, submit: enable ? '确认恢复' : '确认停用并断开连接', danger: !enable,
      fields: [note(enable ? `恢复组 ${g.groupId} 后，该绑定下的主机可重新连接远程服务。` : `停用组 ${g.groupId} 将立即踢出该绑定下的在线主机隧道，并暂停组织语音。`), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/members/toggle', { groupId: g.groupId, enabled: enable, password }, enable ? '成员绑定已恢复' : '成员绑定已停用');
      },
    });
  }

  // ---- hosts ----

  function openHostDetail(hst, ctx = {}) {
    const s = getSession() || {};
    const devs = hst.devices || [];
    const rowOf = (k, v) => el('div', { class: 'ra-kv' }, el('span', null, k), el('b', null, v));
    open({
      title: ctx.title || hst.name || hst.hostId, wide: true,
      fields: [rowOf('在线状态', hst.online ? '在线' : '离线'), rowOf('主机地址', hst.addr || '—'),
        rowOf('组号 / 主机号', `${ctx.groupId || '—'} / ${hst.hostId || '—'}`), rowOf('系统平台', ctx.platform || hst.platform || '—'),
        rowOf('最近离线时间', hst.lastOffline ? fullTime(hst.lastOffline, tz) : '未知'), rowOf('当前周期实测流量', ctx.bytes || '—'),
        el('div', { class: 'ra-sub-head' }, `已登记配对设备摘要（${devs.length}）`,
          button('查看该主机流量', () => { close(); onNavigateTraffic?.(ctx.groupId, hst.hostId, ctx.title); }, { cls: 'link' })),
        devs.length ? devs.map((d) => el('div', { class: 'ra-term' }, el('b', null, d.name || d.deviceId), ` ${d.platform || ''}`,
          el('div', { class: 'ra-mono' }, `指纹：${d.fingerprint || '—'}`)))
          : note('暂无已上报的配对设备摘要（设备授权完全由主机本地控制）。'),
        s.role === 'admin' && !s.orgId ? el('div', { class: 'ra-danger-zone' }, el('div', { class: 'ra-sub-head' }, '高危操作（需口令复核）'),
          button('更换主机公钥', () => openRotateHostKey(hst, ctx), { cls: 'danger' }),
          button('永久撤销主机', () => openRevokeHost(hst, ctx), { cls: 'danger' })) : null],
    });
  }

  function openRotateHostKey(hst, ctx = {}) {
    open({
      title: `更换主机公钥（${hst.addr || hst.hostId}）`, submit: '确认更换', danger: true,
      fields: [note('更换后保留原主机地址，立即断开旧隧道连接并收回旧语音令牌，清空已上报设备摘要。'),
        field('完整 Ed25519 SSH 公钥', el('textarea', { name: 'key', class: 'ra-input', rows: 3 })), password()],
      onSubmit(data, showError) {
        const { key, error } = checkHostKey(data.key);
        if (error) { showError(error); return true; }
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/hosts/key', { groupId: ctx.groupId, hostId: hst.hostId, key, password }, '主机公钥已更换，旧连接已撤销');
      },
    });
  }

  function openRevokeHost(hst, ctx = {}) {
    const addr = hst.addr || hst.hostId;
    open({
      title: `永久撤销主机（${addr}）`, submit: '确认永久撤销', danger: true,
      fields: [note(`警告：主机地址 ${addr} 将永久退役且不可恢复，该主机连接与语音权限将立即终止。`, 'warn'), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/hosts/revoke', { groupId: ctx.groupId, hostId: hst.hostId, password }, `主机 ${addr} 已永久撤销`);
      },
    });
  }

  // ---- organisations and voice ----

  function openCreateOrg() {
    open({
      title: '新建组织', submit: '创建组织',
      fields: [field('组织名称', input('name', { maxlength: 40, placeholder: '例如：星河设计工作室' })),
        field('组织编号（可选，留空自动生成）', input('orgId', { maxlength: 32, placeholder: '小写字母开头，含数字、- 或 _' })),
        field('组织默认套餐', select('plan', ORG_PLANS, 'free')),
        field('豆包语音密钥（可选，密钥只写不回显）', input('apiKey', { type: 'password', maxlength: 512, placeholder: '可稍后再配置', autocomplete: 'new-password' })),
        field('语音识别资源编号（可选）', input('resourceId', { maxlength: 100, placeholder: '留空使用默认值' })), password()],
      async onSubmit(data, showError) {
        const name = String(data.name || '').trim();
        if (!name) { showError('请输入组织名称'); return true; }
        if (chars(name) > 40) { showError('组织名称不能超过 40 字'); return true; }
        const orgId = String(data.orgId || '').trim();
        const bad = checkOrgId(orgId);
        if (bad) { showError(bad); return true; }
        const password = pw(data, showError);
        if (!password) return true;
        const body = { name, plan: data.plan, apiKey: data.apiKey || '', resourceId: String(data.resourceId || '').trim(), password };
        if (orgId) body.orgId = orgId;
        return mutate('/api/voice/orgs', body, (a) => `已创建组织「${name}」（${a?.orgId || orgId}）`);
      },
    });
  }

  function openOrgPlanModal(o) {
    const p = planOf(o.plan);
    open({
      title: `调整「${o.name || o.orgId}」组织套餐`, submit: '确认调整',
      fields: [note(`当前默认套餐：${p.label}（${p.quotaText}），${Number(o.members) || 0} 位成员`), field('目标默认套餐', select('plan', ORG_PLANS, planKey(o.plan))),
        note('调整后立即对组织内成员生效，个人套餐更高时自动按较高档位生效。'), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        const t = planOf(data.plan);
        return mutate('/api/orgs/plan', { orgId: o.orgId, plan: data.plan, password }, `已将「${o.name || o.orgId}」组织套餐调整为 ${t.label}（${t.quotaText}）`);
      },
    });
  }

  function openUpdateOrgKey(o) {
    open({
      title: `配置「${o.name || o.orgId}」语音密钥`, submit: '保存配置',
      fields: [field('豆包语音密钥（留空将清除现有密钥）', input('apiKey', { type: 'password', maxlength: 512, autocomplete: 'new-password',
        placeholder: o.configured ? '留空表示清除当前密钥' : '请输入语音密钥' })),
      field('语音识别资源编号', input('resourceId', { value: o.resourceId || '', maxlength: 100, placeholder: '留空使用默认资源编号' })),
      note('密钥仅保存在远程服务器本地，绝不下发给电脑或手机，保存后需重新测试连通。'), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        const apiKey = data.apiKey || '';
        return mutate('/api/voice/orgs/key', { orgId: o.orgId, apiKey, resourceId: String(data.resourceId || '').trim(), password },
          apiKey ? '组织语音密钥已更新' : '组织语音密钥已清除');
      },
    });
  }

  function openTestOrgVoice(o) {
    const name = o.name || o.orgId;
    open({
      title: `测试「${name}」语音连通`, submit: '开始测试',
      fields: [note('远程服务器将发送一段短静音音频到语音识别上游，检测密钥与网络连通状态，结果将记入审计日志。'), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/voice/orgs/test', { orgId: o.orgId, password },
          (a) => (a?.connected ? `「${name}」语音连通测试通过` : `「${name}」语音连通测试未通过，请核对密钥或网络`), (a) => (a?.connected ? 'ok' : 'warn'));
      },
    });
  }

  function openToggleOrgVoice(o) {
    const name = o.name || o.orgId;
    const enable = !o.enabled;
    open({
      title: enable ? `启用「${name}」语音` : `停用「${name}」语音`, submit: enable ? '确认启用' : '确认停用', danger: !enable,
      fields: [note(enable ? `启用后，「${name}」组织内已允许的成员可正常使用组织语音。` : `停用后，「${name}」内所有 ${Number(o.members) || 0} 位成员将停止使用组织语音，不影响远程主机连接。`), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/voice/orgs/toggle', { orgId: o.orgId, enabled: enable, password }, enable ? '组织语音已启用' : '组织语音已停用');
      },
    });
  }

  function openToggleMemberVoice(g) {
    const name = displayName(g);
    const enable = g.voiceEnabled === false;
    open({
      title: enable ? `恢复「${name}」语音权限` : `停用「${name}」语音权限`, submit: enable ? '确认恢复' : '确认停用', danger: !enable,
      fields: [note('仅切换该绑定的组织语音权限，不影响远程访问隧道连接。'), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/voice/members/toggle', { groupId: g.groupId, enabled: enable, password }, enable ? '成员语音权限已恢复' : '成员语音权限已停用');
      },
    });
  }

  function openMoveMemberOrg(g) {
    const name = displayName(g);
    const options = [];
    if (g.orgId) options.push(['', '调整为个人绑定（脱离组织）']);
    for (const o of getOrgs()) if (o.orgId !== g.orgId) options.push([o.orgId, `${o.name || o.orgId}（${o.orgId}）`]);
    if (!options.length) {
      open({ title: '调整成员归属', fields: [note('当前没有其他可切换的目标组织。请先新建组织后再调整。')] });
      return;
    }
    open({
      title: `调整「${name}」归属组织`, submit: '生成确认令牌',
      fields: [note(`当前归属：${g.orgId ? g.orgName || g.orgId : '个人绑定'}（${g.groupId}）`), field('目标归属', select('orgId', options, options[0][0])),
        note('提交后不会立即生效，将签发 5 分钟有效确认令牌，需由该组已登记主机执行确认。'), password()],
      async onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        const orgId = data.orgId || null;
        const a = await mutate('/api/voice/members/org', { groupId: g.groupId, orgId, password }, '已签发归属调整确认令牌（5 分钟内有效）');
        openMoveToken(g, orgId, a);
        return true;
      },
    });
  }

  function openMoveToken(g, orgId, a) {
    open({
      title: '归属调整待主机确认（5 分钟内有效）', submit: '复制确认令牌',
      fields: [el('div', { class: 'ra-code-box' }, el('div', null, `成员：${displayName(g)}（${g.groupId}）`),
        el('div', null, `目标归属：${orgId ? `${orgName(orgId)}（${orgId}）` : '个人绑定'}`), el('div', null, `组版本：${a?.groupRevision ?? '—'}`),
        el('div', { class: 'ra-code ra-mono', dataset: { token: a?.token || '' } }, a?.token || '')),
      note('请在 5 分钟内由该组已登记主机使用此令牌与对应组版本完成 org-confirm 确认。')],
      async onSubmit() {
        const ok = await copyText(String(a?.token || ''), dialog);
        onToast?.(ok ? '确认令牌已复制' : '复制受浏览器限制，请手动复制令牌', ok ? 'ok' : 'warn');
        return !ok;
      },
    });
  }

  function openToggleStats(enabledNow) {
    const enable = !enabledNow;
    open({
      title: enable ? '开启主机统计上报' : '关闭主机统计上报', submit: enable ? '确认开启' : '确认关闭', danger: !enable,
      fields: [note(enable ? '开启后，主机将按小时上报点对点直连与功能业务统计，服务端继续记录实测流量。' : '关闭后，远程服务器拒收新的主机上报统计，同时保留服务端实测流量与历史记录。'), password()],
      onSubmit(data, showError) {
        const password = pw(data, showError);
        if (!password) return true;
        return mutate('/api/stats/toggle', { enabled: enable, password }, enable ? '已开启主机统计上报' : '已停用主机统计上报');
      },
    });
  }

  return {
    close, isOpen: () => !!current,
    openCreateInvite, openInviteCodeReveal, openRevokeInvite, openEditRemark, openMemberPlanModal, openToggleMember,
    openHostDetail, openRotateHostKey, openRevokeHost, openCreateOrg, openOrgPlanModal, openUpdateOrgKey, openTestOrgVoice,
    openToggleOrgVoice, openToggleMemberVoice, openMoveMemberOrg, openToggleStats,
  };
}
