// @ts-check
// A shared range of log lines: its form in a route's query ("120" or "120-180"), and the
// selection that makes one, an anchor line where it started and a focus line that
// shift-click and Shift+arrow move while the anchor stays.

/**
 * @typedef {{from: number, to: number}} LineRange from <= to, both line numbers (from 1)
 * @typedef {{anchor: number, focus: number}} LineSelection
 * @typedef {{min?: number, max?: number}} LineBounds the lines that exist: the first one the
 *   runner still holds and the last one
 */

/**
 * Reads a range from a query value: "120", "120-180" or "180-120" (put in order). Anything
 * else, a line 0, or a number past MAX_LINE_NUMBER, is null.
 * @param {string | null | undefined} value
 * @returns {LineRange | null}
 */
export function parseLineRange(value) {
  if (typeof value !== 'string') return null;
  const m = RANGE_RE.exec(value);
  if (!m) return null;
  const a = Number(m[1]);
  const b = m[2] === undefined ? a : Number(m[2]);
  if (!validLine(a) || !validLine(b)) return null;
  return { from: Math.min(a, b), to: Math.max(a, b) };
}

/**
 * Reads the range a link names: as parseLineRange, except that a reversed range ("180-120")
 * is null too. Links this page makes are always in order, so a reversed one was written by
 * hand or cut, and opening some other lines for it would mislead.
 * @param {string | null | undefined} value
 * @returns {LineRange | null}
 */
export function parseLinkedRange(value) {
  const range = parseLineRange(value);
  if (!range || range.from === range.to) return range;
  const m = /** @type {RegExpExecArray} */ (RANGE_RE.exec(/** @type {string} */ (value)));
  return Number(m[1]) <= Number(m[2]) ? range : null;
}

/**
 * The query value of a range: "120" for one line, "120-180" for several; '' when it is not
 * a valid range. A reversed range is written in order.
 * @param {LineRange | null | undefined} range
 * @returns {string}
 */
export function formatLineRange(range) {
  if (!range || !validLine(range.from) || !validLine(range.to)) return '';
  const from = Math.min(range.from, range.to);
  const to = Math.max(range.from, range.to);
  return from === to ? String(from) : from + '-' + to;
}

/**
 * A selection of one line (a plain click).
 * @param {number} line
 * @param {LineBounds} [bounds]
 * @returns {LineSelection}
 */
export function selectLine(line, bounds) {
  const n = clamp(line, bounds);
  return { anchor: n, focus: n };
}

/**
 * Moves the focus to a line and keeps the anchor (shift-click). Without a selection it
 * starts one at the line.
 * @param {LineSelection | null} sel
 * @param {number} line
 * @param {LineBounds} [bounds]
 * @returns {LineSelection}
 */
export function extendSelection(sel, line, bounds) {
  if (!sel) return selectLine(line, bounds);
  return { anchor: clamp(sel.anchor, bounds), focus: clamp(line, bounds) };
}

/**
 * An arrow key: with `extend` (Shift held) the focus moves by `delta` lines and the anchor
 * stays; without, the selection becomes the one line `delta` away from the focus.
 * @param {LineSelection} sel
 * @param {number} delta
 * @param {{extend?: boolean} & LineBounds} [opts]
 * @returns {LineSelection}
 */
export function moveSelection(sel, delta, opts = {}) {
  const focus = clamp(sel.focus + delta, opts);
  return opts.extend ? { anchor: clamp(sel.anchor, opts), focus: focus } : { anchor: focus, focus: focus };
}

/**
 * The selection shrunk to its focus line.
 * @param {LineSelection} sel
 * @returns {LineSelection}
 */
export function collapseSelection(sel) {
  return { anchor: sel.focus, focus: sel.focus };
}

/**
 * The lines a selection covers, in order.
 * @param {LineSelection} sel
 * @returns {LineRange}
 */
export function selectionRange(sel) {
  return { from: Math.min(sel.anchor, sel.focus), to: Math.max(sel.anchor, sel.focus) };
}

/**
 * The selection a shared range opens with: anchored at its first line, focused on its last,
 * clipped to the lines that exist; null when none of it does.
 * @param {LineRange} range
 * @param {LineBounds} [bounds]
 * @returns {LineSelection | null}
 */
export function selectionFromRange(range, bounds = {}) {
  const min = bounds.min ?? 1;
  const max = bounds.max ?? MAX_LINE_NUMBER;
  if (range.to < min || range.from > max) return null;
  return { anchor: Math.max(range.from, min), focus: Math.min(range.to, max) };
}

/**
 * @param {LineRange | null} range
 * @param {number} line
 * @returns {boolean}
 */
export function rangeContains(range, line) {
  return !!range && line >= range.from && line <= range.to;
}

/**
 * The scroll position that shows content [top, bottom) in a viewport `height` tall: a
 * third of the way down when it fits there (as one linked line opens), centred when it fits
 * only lower, and from its top when it is taller than the viewport.
 * @param {number} top
 * @param {number} bottom
 * @param {number} height
 * @returns {number}
 */
export function revealTop(top, bottom, height) {
  const span = Math.max(0, bottom - top);
  const lead = span >= height ? 0 : Math.min(height / 3, (height - span) / 2);
  return Math.max(0, top - lead);
}

/**
 * @param {number} n
 * @returns {boolean}
 */
function validLine(n) {
  return Number.isInteger(n) && n >= 1 && n <= MAX_LINE_NUMBER;
}

/**
 * @param {number} n
 * @param {LineBounds} [bounds]
 * @returns {number}
 */
function clamp(n, bounds = {}) {
  const min = Math.max(1, bounds.min ?? 1);
  const max = Math.min(MAX_LINE_NUMBER, bounds.max ?? MAX_LINE_NUMBER);
  const v = Number.isFinite(n) ? Math.trunc(n) : min;
  return Math.min(Math.max(v, min), Math.max(min, max));
}

/**
 * The largest line number a range may name: far past any run's output (a run held in full
 * is at most a million lines), and short enough to be read exactly and to keep the address
 * short.
 */
export const MAX_LINE_NUMBER = 999_999_999;

// Digits only, one number or two joined by a hyphen; at most ten digits each, so a
// pathological value is refused before it is turned into a number.
const RANGE_RE = /^(\d{1,10})(?:-(\d{1,10}))?$/;
