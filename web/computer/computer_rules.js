// When the computer view goes full screen, opens by itself, or gives way to
// the page's own host being watched from elsewhere.

// Full screen in pop-out windows, short landscape windows and when asked;
// never on phones, which have their own full-screen layout.
export const computerFullscreenFor = ({ narrow, forceFull, popout, shortLandscape, was }) =>
  !narrow && !!(forceFull || popout || shortLandscape || was);

// The view opens by itself only on a wide window, for the active pane's
// session that an agent controls on another host, not dismissed, and not
// while this machine's own screen is being watched from elsewhere.
export function shouldAutoOpenComputer({ open, wide, sid, dismissed = [], slot, own, summary, ownWatched }) {
  if (open || !wide || !sid || dismissed.includes(sid) || !slot || own || ownWatched) return false;
  return !!(summary?.controlled && summary.sessionId === sid);
}

// This machine's own screen started streaming out: an open view of another
// host closes (two pictures would pull each other).
export const ownStreamStarted = (before, now) => !before && !!now;

// The side pane's width: a saved one counts within 360..1400 pixels, a
// dragged one is held to 384..1200 (the style sheet still keeps 24rem beside
// the side bar).
export const COMPUTER_WIDTH_KEY = 'vesk.computer.width';
export function savedComputerWidth(text) {
  const n = Number(text);
  return Number.isFinite(n) && n >= 360 && n <= 1400 ? Math.round(n) : 0;
}
export const dragComputerWidth = (px) => Math.round(Math.max(384, Math.min(1200, px)));
