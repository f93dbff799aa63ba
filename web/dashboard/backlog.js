// @ts-check
// Planning of a session's backlog reads: an ended session's time span is cut into slices
// read by several page walkers at once, the last (short) slice first so that the end of
// the output shows after one answer; the slices are then handed over from the end
// backwards, each once it is complete, so the lines always stay in order.

/** Lines asked for per session_logs page: the most the runner gives in one answer. */
export const BACKLOG_PAGE_LIMIT = 5000;
/** Pages of an ended session asked for at once (browsers open six connections per host). */
export const BACKLOG_WALKERS = 6;
/**
 * An ended session's backlog is read from its end first: the last 1/BACKLOG_TAIL_SHARE of
 * its time span, short enough to come in one answer for most sessions.
 */
export const BACKLOG_TAIL_SHARE = 32;

/** @typedef {{ timestamp_ms?: unknown }} StampedLine */

/**
 * The slices' lower bounds (each slice reads the lines after its bound), or null when the
 * span is unknown or too short to cut: then one walker reads in order from `start`.
 * The first bound is always `start`, the last the tail's; the ones between share the rest
 * of the span evenly.
 * @param {number} start timestamp the reading starts after (0, or where a first page ended)
 * @param {unknown} startedAt the session's start (ms), when known
 * @param {unknown} endedAt the session's end (ms), when known
 * @returns {number[] | null}
 */
export function planSlices(start, startedAt, endedAt) {
  const from = Math.max(Number(startedAt), start);
  if (!(from >= 0) || typeof endedAt !== 'number' || !(endedAt - from >= BACKLOG_WALKERS * 2)) return null;
  const tailFrom = Math.floor(endedAt - (endedAt - from) / BACKLOG_TAIL_SHARE);
  const bounds = [start];
  for (let j = 1; j < BACKLOG_WALKERS - 1; j++) bounds.push(Math.floor(from + ((tailFrom - from) * j) / (BACKLOG_WALKERS - 1)));
  bounds.push(tailFrom);
  return bounds;
}

/**
 * How many of a page's lines belong to a slice that ends at `hi` (inclusive): the page is
 * sorted by time, so these are a prefix of it.
 * @param {StampedLine[]} lines
 * @param {number} hi
 * @returns {number}
 */
export function linesWithin(lines, hi) {
  let n = lines.length;
  while (n > 0 && Number(lines[n - 1].timestamp_ms) > hi) n--;
  return n;
}

/**
 * Whether a slice's first page shows that the runner ignored `after_ts_ms` (it answered
 * from the session's start): true when a slice other than the first got a line not after
 * its bound.
 * @param {number} slice
 * @param {StampedLine[]} lines
 * @param {number} bound
 */
export function ignoresAfter(slice, lines, bound) {
  return lines.length > 0 && slice > 0 && !(Number(lines[0].timestamp_ms) > bound);
}

/**
 * @template T
 * @typedef {object} SliceMerger
 * @property {(slice: number, lines: T[]) => void} add A page of a slice, in its order.
 * @property {(slice: number) => void} finish The slice has no more pages.
 * @property {() => void} flush Hands over what can be: the last slice's pages as they come,
 *   then each earlier slice, whole, once it is finished and every later one is handed.
 * @property {() => void} stop Nothing more is handed over.
 * @property {() => number} handed How many times onPage was called.
 */

/**
 * Collects the slices' pages and hands them to onPage(lines, before) in the order the view
 * needs: `before` is true when the lines go ahead of everything handed so far.
 * @template T
 * @param {number} sliceCount
 * @param {(lines: T[], before: boolean) => void} onPage
 * @returns {SliceMerger<T>}
 */
export function createSliceMerger(sliceCount, onPage) {
  if (!(Number.isInteger(sliceCount) && sliceCount > 0)) throw new RangeError('slice count must be a positive integer');
  const last = sliceCount - 1;
  /** @type {{ pages: T[][], done: boolean }[]} */
  const slices = [];
  for (let j = 0; j < sliceCount; j++) slices.push({ pages: [], done: false });
  let next = last; // the slice handed over next, from the end backwards
  let stopped = false;
  let handed = 0;
  /** @param {number} j */
  const slice = (j) => {
    if (!(Number.isInteger(j) && j >= 0 && j <= last)) throw new RangeError(`no slice ${j}`);
    return slices[j];
  };
  return {
    add(j, lines) {
      slice(j).pages.push(lines);
    },
    finish(j) {
      slice(j).done = true;
    },
    flush() {
      if (stopped) return;
      const tail = slices[last];
      while (next === last && tail.pages.length) {
        handed += 1;
        onPage(/** @type {T[]} */ (tail.pages.shift()), false);
      }
      if (next === last) {
        if (!tail.done) return;
        next -= 1;
      }
      while (next >= 0 && slices[next].done) {
        const pages = slices[next].pages;
        const lines = pages.length === 1 ? pages[0] : pages.flat();
        slices[next].pages = [];
        if (lines.length) {
          handed += 1;
          onPage(lines, handed > 1);
        }
        next -= 1;
      }
    },
    stop() {
      stopped = true;
    },
    handed: () => handed,
  };
}
