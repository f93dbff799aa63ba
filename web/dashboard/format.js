// @ts-check
// Text and markup the views share: lower-cased runner texts, times, durations, status
// badges, escaping. Pure: no page needed, unit-tested with node.

// Statuses the stylesheet colours; any other text a runner sends shows as it comes in a
// neutral badge, never as class names of its own choosing.
const STYLED_STATUSES = ['pending', 'running', 'succeeded', 'failed', 'cancelled', 'timed_out'];

/**
 * Lower-cased text of any runner value ('' for none).
 * @param {unknown} s
 * @returns {string}
 */
export function lower(s) {
  if (typeof s === 'string') return s.toLowerCase();
  try {
    return s == null ? '' : String(s).toLowerCase();
  } catch (e) {
    return ''; // an object without a usable text form (a broken runner's answer)
  }
}

/**
 * @param {any} e
 * @returns {string}
 */
export function errorText(e) {
  return e && e.message ? e.message : String(e);
}

/**
 * Text made safe inside HTML, attribute values included.
 * @param {unknown} s
 * @returns {string}
 */
export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

/**
 * A time in the reader's locale, '-' for none.
 * @param {any} ms a time (ms since the epoch) as the runner sent it
 * @returns {string}
 */
export function fmtTs(ms) {
  if (ms === 0 || ms == null) return '-';
  try {
    return new Date(ms).toLocaleString();
  } catch (e) {
    return String(ms);
  }
}

/**
 * A duration in its two largest units ("2m 05s", "1h 03m"), '-' for none.
 * @param {unknown} ms
 * @returns {string}
 */
export function fmtDuration(ms) {
  if (ms == null || typeof ms !== 'number' || isNaN(ms) || ms < 0) return '-';
  if (ms < 1000) return Math.floor(ms) + 'ms';
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + 's';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ' + pad2(s % 60) + 's';
  return Math.floor(m / 60) + 'h ' + pad2(m % 60) + 'm';
}

/**
 * A status badge's markup.
 * @param {unknown} status
 * @returns {string}
 */
export function statusBadge(status) {
  const s = lower(status) || 'pending';
  return '<span class="' + statusBadgeClass(s) + '"><span class="status-indicator"></span>' + escapeHtml(s) + '</span>';
}

/**
 * Classes of the badge of a lower-cased status.
 * @param {string} s
 * @returns {string}
 */
export function statusBadgeClass(s) {
  return 'status-badge ' + (STYLED_STATUSES.indexOf(s) >= 0 ? 'status-' + s : 'status-other');
}

/**
 * Duration of a session: to its end, or to now while it runs.
 * @param {any} s
 * @returns {number}
 */
export function sessionDuration(s) {
  if (!s || s.started_at_ms == null) return 0;
  const end = s.ended_at_ms != null ? s.ended_at_ms : Date.now();
  return end - s.started_at_ms;
}

/**
 * The markup of an empty or failed view: an icon, a title and a detail line.
 * @param {string} icon
 * @param {string} title
 * @param {string | null} [detail]
 * @returns {string}
 */
export function emptyStateHtml(icon, title, detail) {
  return (
    '<div class="empty-state"><i class="bi ' + icon + '"></i><div>' + escapeHtml(title) + '</div>' +
    (detail != null ? '<div class="text-muted small">' + escapeHtml(detail) + '</div>' : '') +
    '</div>'
  );
}

/**
 * A single-quoted JavaScript string literal, safe inside an HTML-escaped onclick value.
 * @param {unknown} s
 * @returns {string}
 */
export function jsString(s) {
  return (
    "'" +
    String(s)
      .replace(/\\/g, '\\\\')
      .replace(/'/g, "\\'")
      .replace(/\n/g, '\\n')
      .replace(/\r/g, '\\r')
      .replace(/\u2028/g, '\\u2028')
      .replace(/\u2029/g, '\\u2029') +
    "'"
  );
}

/** @param {number} n */
function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}
