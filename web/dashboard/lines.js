// @ts-check
// A session's lines as the page receives them: a live stream's event made into a log line,
// whether a record says the session has ended, and how many of an ended session's first
// lines the runner no longer holds. Pure: no page needed, unit-tested with node.

import { isLiveStatus } from './pane.js';

/**
 * @typedef {{ timestamp_ms: number, kind: unknown, line: unknown }} StreamLine
 * @typedef {{ type: string, data: string }} StreamEvent
 */

/**
 * Whether a session record says the session is over (a status that is not a live one).
 * @param {any} info
 * @returns {boolean}
 */
export function sessionEnded(info) {
  return !!info && typeof info.status === 'string' && info.status !== '' && !isLiveStatus(info.status);
}

// Lines of an ended session that the runner captured but no longer holds in its ring:
// its result counts the whole captured output, the ring only the latest lines. What the
// viewer received counts, including lines its own cap has dropped since.
/**
 * @param {any} result the session's result in brief (its `lines` counts the whole output)
 * @param {{ lineCount: () => number, droppedCount: () => number }} view
 * @returns {number}
 */
export function earliestLinesGone(result, view) {
  if (!result || typeof result.lines !== 'number') return 0;
  const received = view.lineCount() + view.droppedCount();
  return Math.max(0, result.lines - received);
}

/**
 * The log line carried by one stream event, or null for a replayed line (one the filter
 * has seen before a reconnection). A line is the event's JSON `line` (or `text`), or its
 * raw data when that is not a JSON object; its kind is the event's name (stdout, stderr)
 * or, for an unnamed event, the JSON `kind`.
 * @param {StreamEvent} ev
 * @param {{ accept: (ts: number) => boolean }} filter
 * @returns {StreamLine | null}
 */
export function eventToLine(ev, filter) {
  const name = ev.type === 'message' ? null : ev.type;
  let data;
  try {
    data = JSON.parse(ev.data);
  } catch (e) {
    data = undefined;
  }
  if (!data || typeof data !== 'object') {
    return { timestamp_ms: Date.now(), kind: name || 'stdout', line: String(ev.data) };
  }
  const hasTs = typeof data.timestamp_ms === 'number';
  if (hasTs && !filter.accept(data.timestamp_ms)) return null;
  let text = data.line;
  if (text == null) text = data.text;
  if (text == null) text = ev.data;
  return {
    timestamp_ms: hasTs ? data.timestamp_ms : Date.now(),
    kind: name || (data.kind == null ? 'stdout' : data.kind),
    line: text,
  };
}
