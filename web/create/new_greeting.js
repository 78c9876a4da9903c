// The greeting of the new-session canvas: the time of day, a few questions,
// weekends and festivals (lunar ones from the platform's Chinese calendar).
const QUESTIONS = ['今天做点什么？', '最近在忙什么？', '有什么可以帮你的？', '有什么新想法？', '准备聊点什么？', '手头有什么想处理的？'];
const SOLAR = { '01-01': '元旦快乐', '05-01': '五一快乐', '10-01': '国庆快乐', '12-25': '圣诞快乐' };
const LUNAR = { '1-1': '春节快乐', '1-15': '元宵快乐', '5-5': '端午安康', '8-15': '中秋快乐' };

export function timeGreeting(d) {
  const m = d.getHours() * 60 + d.getMinutes();
  if (m < 5 * 60) return '夜深了';
  if (m < 11 * 60 + 30) return '早上好';
  if (m < 13 * 60 + 30) return '中午好';
  if (m < 18 * 60) return '下午好';
  return '晚上好';
}

// Lunar month and day, or null (leap months and engines without the calendar).
export function lunarOf(d) {
  try {
    const parts = new Intl.DateTimeFormat('zh-CN-u-ca-chinese', { month: 'numeric', day: 'numeric' }).formatToParts(d);
    const month = parts.find((p) => p.type === 'month')?.value || '';
    const day = parts.find((p) => p.type === 'day')?.value || '';
    if (/闰|bis/i.test(month)) return null;
    const mm = parseInt(month, 10);
    const dd = parseInt(day, 10);
    return Number.isFinite(mm) && Number.isFinite(dd) ? { month: mm, day: dd } : null;
  } catch {
    return null;
  }
}

export function festivalsOf(d) {
  const out = [];
  const solar = SOLAR[`${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`];
  if (solar) out.push(solar);
  const l = lunarOf(d);
  if (l && LUNAR[`${l.month}-${l.day}`]) out.push(LUNAR[`${l.month}-${l.day}`]);
  const next = lunarOf(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1));
  if (next && next.month === 1 && next.day === 1) out.push('除夕快乐');
  return out;
}

export function greetingPool(d = new Date()) {
  const pool = [timeGreeting(d), ...QUESTIONS];
  if (d.getDay() === 0 || d.getDay() === 6) pool.push('周末愉快');
  return [...pool, ...festivalsOf(d)];
}

let previous = '';
// A festival of the day half of the time, never the same pick twice running.
export function pickGreeting(d = new Date(), rand = Math.random) {
  const fest = festivalsOf(d).filter((g) => g !== previous);
  const pool = greetingPool(d).filter((g) => g !== previous);
  const pick = fest.length && rand() < 0.5 ? fest[Math.floor(rand() * fest.length)] : pool[Math.floor(rand() * pool.length)] || pool[0];
  previous = pick;
  return pick;
}
export const activeGreetingTemplate = () => previous;

// A question gets the name in front ("name，…？"), others after ("…，name").
export function formatGreeting(g, name) {
  if (!name || name === '未命名') return g;
  return g.endsWith('？') ? `${name}，${g}` : `${g}，${name}`;
}
