// @ts-check
// The reader's display choices (wrapping, timestamps), kept across pages, and the time text
// a row shows.

/** @typedef {{wrap: boolean, time: string}} Prefs */

/** @returns {Prefs} */
export function loadPrefs() {
  const prefs = { wrap: true, time: 'time' };
  try {
    const stored = JSON.parse(localStorage.getItem(PREFS_KEY) || '{}');
    if (typeof stored.wrap === 'boolean') prefs.wrap = stored.wrap;
    if (TIME_MODES.indexOf(stored.time) >= 0) prefs.time = stored.time;
  } catch (e) {
    // unreadable preferences: the defaults hold
  }
  return prefs;
}

/** @param {Prefs} prefs */
export function savePrefs(prefs) {
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch (e) {
    // storage refused: the choice lasts for this page only
  }
}

/**
 * A row's time text: '' without a timestamp (NaN) or with times off.
 * @param {number} ms
 * @param {string} mode 'off', 'time' or 'datetime'
 */
export function formatTime(ms, mode) {
  if (!(ms === ms) || mode === 'off') return '';
  if (mode === 'datetime') {
    const d = new Date(ms);
    return (
      d.getFullYear() + '-' + pad(d.getMonth() + 1, 2) + '-' + pad(d.getDate(), 2) + ' ' +
      pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' + pad(d.getMilliseconds(), 3)
    );
  }
  // toLocaleTimeString is slow at thousands of lines; lines of one second share a string.
  const second = Math.floor(ms / 1000);
  if (second !== timeCacheSecond) {
    timeCacheSecond = second;
    timeCacheText = new Date(ms).toLocaleTimeString();
  }
  return timeCacheText;
}

/**
 * Characters before a line's text in a row (time, kind, separators), for wrapping.
 * @param {string} mode
 */
export function prefixChars(mode) {
  return (mode === 'off' ? 0 : mode === 'time' ? 12 : 26) + 8;
}

export const TIME_MODES = ['off', 'time', 'datetime'];
const PREFS_KEY = 'kova-log-viewer-prefs';

/** @type {number | null} */
let timeCacheSecond = null;
let timeCacheText = '';

/**
 * @param {number} n
 * @param {number} w
 */
function pad(n, w) {
  return String(n).padStart(w, '0');
}
