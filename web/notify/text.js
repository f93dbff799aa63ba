// @ts-check
// What the page says about an ended session: the desktop notification's title and body, the
// page title's count of failures and the favicon with that count on a badge.

/**
 * @typedef {object} RunResult
 * @property {unknown} [error] why the session ended, as the runner put it
 * @property {unknown} [error_cut] the error was cut short
 * @property {unknown} [exit_code]
 */

// Characters of a reason shown in a notification: the desktop shows two or three lines, and a
// runner's error may be a whole stack trace.
export const MAX_REASON_CHARS = 300;
// Counts above this show as "99+", which still fits the badge and the tab.
export const MAX_SHOWN_COUNT = 99;

/**
 * The desktop notification for the end of a session.
 * @param {{id: number, status: string}} end
 * @param {RunResult | null | undefined} result the runner's result of the session, if known
 * @returns {{title: string, body: string, tag: string}}
 */
export function endNotice(end, result) {
  const status = String(end.status || 'ended');
  const title = 'Session #' + end.id + ' ' + status.replace(/_/g, ' ');
  const error = result && result.error != null ? String(result.error).trim() : '';
  const code = result && typeof result.exit_code === 'number' ? ' (exit code ' + result.exit_code + ')' : '';
  let body;
  if (error !== '') body = clip(error.replace(/\s+/g, ' ') + (result && result.error_cut ? '\u2026' : ''), MAX_REASON_CHARS) + code;
  else if (status === 'succeeded') body = 'Finished without error.';
  else if (status === 'cancelled') body = 'Stopped before it finished.';
  else if (/fail|error|timed/.test(status)) body = 'The runner gave no reason' + code + '.';
  else body = 'Ended with status ' + status + code + '.';
  // One notification per session: a second end of the same id replaces the first.
  return { title: title, body: body, tag: 'kova-session-' + end.id };
}

/**
 * The page title with a count in front ("(2) Kova Runner Rhai"); a count already there is
 * replaced, and none is shown for 0.
 * @param {string} title
 * @param {number} count
 * @returns {string}
 */
export function titleWithCount(title, count) {
  const bare = String(title).replace(COUNT_PREFIX_RE, '');
  return count > 0 ? '(' + shownCount(count) + ') ' + bare : bare;
}

/**
 * A favicon: the page's own icon (SVG text, or a plain square when it is not at hand) with
 * the count on a red badge in its lower right corner.
 * @param {string | null} iconSvg
 * @param {number} count
 * @returns {string} SVG text
 */
export function badgedIcon(iconSvg, count) {
  const text = shownCount(count);
  const inner = iconSvg && SVG_ROOT_RE.test(iconSvg) ? iconSvg.replace(PROLOG_RE, '').trim() : PLAIN_ICON;
  const fontSize = text.length > 2 ? 17 : 24;
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">' +
    // The icon keeps its own view box and is fitted into the square.
    inner.replace(SVG_START_TAG_RE, function (tag) {
      return '<svg x="0" y="0" width="64" height="64"' + tag.slice(4).replace(SIZE_ATTR_RE, '');
    }) +
    '<circle cx="44" cy="44" r="19" fill="#dc3545" stroke="#ffffff" stroke-width="3"/>' +
    '<text x="44" y="44" dy="0.35em" text-anchor="middle" font-family="Arial, Helvetica, sans-serif" font-weight="700" font-size="' +
    fontSize +
    '" fill="#ffffff">' +
    text +
    '</text></svg>'
  );
}

/** @param {number} count */
function shownCount(count) {
  const n = Math.max(0, Math.floor(count));
  return n > MAX_SHOWN_COUNT ? MAX_SHOWN_COUNT + '+' : String(n);
}

/**
 * @param {string} s
 * @param {number} max
 */
function clip(s, max) {
  return s.length > max ? s.slice(0, max - 1) + '\u2026' : s;
}

const COUNT_PREFIX_RE = /^\(\d+\+?\) /;
const PROLOG_RE = /^\s*(?:<\?xml[^>]*\?>\s*)?(?:<!DOCTYPE[^>]*>\s*)?/i;
const SVG_ROOT_RE = /<svg\s/;
const SVG_START_TAG_RE = /<svg\s[^>]*>/;
// Placement attributes of the icon's own root, replaced by the badge's frame.
const SIZE_ATTR_RE = /\s(?:width|height|x|y)\s*=\s*(?:"[^"]*"|'[^']*')/g;
const PLAIN_ICON = '<svg viewBox="0 0 64 64"><rect width="64" height="64" rx="14" fill="#0d6efd"/></svg>';
