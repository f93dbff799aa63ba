// @ts-check
// Reading a session's output from the runner where the diff runs (the compare worker): the
// paged session_logs calls are made and their answers parsed there, so the page's thread
// never holds the outputs' lines. An ended session's time span is cut into slices read at
// once; a live one, or one whose times are unknown, is read in order.

import { BACKLOG_PAGE_LIMIT, ignoresAfter, linesWithin, planSlices } from '../dashboard/backlog.js';
import { unifiedRows } from './diff.js';

/**
 * One JSON-RPC call: its result, or a rejection with the runner's message.
 * @typedef {(method: string, params: object, signal?: AbortSignal) => Promise<any>} RpcCall
 */

/**
 * @typedef {object} ReadOptions
 * @property {number} [maxLines] lines kept from the start (default MAX_COMPARE_LINES)
 * @property {number} [pageLimit] lines asked for per page (default BACKLOG_PAGE_LIMIT)
 * @property {Gate} [gate] bounds the calls in flight, shared by the outputs read together
 * @property {AbortSignal} [signal] stops the reading
 * @property {(line: any) => any} [keep] what is kept of each line, taken as its page comes so
 *   that the rest of the runner's answer is let go at once (default: the line as it came)
 */

/**
 * @typedef {object} ReadOutput
 * @property {any[]} lines the first `maxLines` lines the runner holds, in order
 * @property {boolean} truncated the runner holds more than that
 */

/**
 * @typedef {object} Gate
 * @property {<T>(fn: () => Promise<T>) => Promise<T>} run runs fn once a place is free
 */

/** Lines of each output compared: the diff's tables and the worker's copy stay a few hundred MB at most. */
export const MAX_COMPARE_LINES = 1_000_000;

/**
 * Calls to the runner in flight for one comparison, as many as the page's own backlog reads
 * make: a browser opens six connections per host, so more would only wait in its queue.
 */
export const READ_CALLS_AT_ONCE = 6;

/**
 * At most `n` of the functions it runs are pending at a time; the rest wait their turn, in
 * the order they came.
 * @param {number} n
 * @returns {Gate}
 */
export function createGate(n) {
  const limit = Math.max(1, Math.floor(n));
  let running = 0;
  /** @type {(() => void)[]} */
  const queue = [];
  const release = function () {
    running -= 1;
    const next = queue.shift();
    if (next) next();
  };
  return {
    run: function (fn) {
      return new Promise(function (resolve, reject) {
        const start = function () {
          running += 1;
          let p;
          try {
            p = Promise.resolve(fn());
          } catch (e) {
            p = Promise.reject(e);
          }
          p.then(resolve, reject).finally(release);
        };
        if (running < limit) start();
        else queue.push(start);
      });
    },
  };
}

/**
 * A JSON-RPC caller over fetch: the page's endpoint and request headers (its access token),
 * a body per call.
 * @param {(url: string, init: RequestInit) => Promise<Response>} fetchFn
 * @param {string} url
 * @param {RequestInit} init method, headers and credentials of the page's calls
 * @returns {RpcCall}
 */
export function createRpcCall(fetchFn, url, init) {
  let id = 0;
  return async function (method, params, signal) {
    id += 1;
    const body = JSON.stringify({ jsonrpc: '2.0', id: id, method: method, params: params });
    const resp = await fetchFn(url, Object.assign({}, init, { method: 'POST', body: body, signal: signal }));
    if (!resp.ok) throw Object.assign(new Error('rpc HTTP ' + resp.status), { status: resp.status });
    const data = await resp.json();
    if (data && data.error) throw new Error(data.error.message || 'rpc error');
    return data ? data.result : undefined;
  };
}

/**
 * Every line the runner holds for a session, in order, the first `maxLines` of them kept:
 * the reading stops once it is past them.
 * @param {RpcCall} call
 * @param {number} id
 * @param {{status?: unknown, started_at_ms?: unknown, ended_at_ms?: unknown} | null} info the session's record
 * @param {ReadOptions} [opts]
 * @returns {Promise<ReadOutput>}
 */
export async function readOutput(call, id, info, opts = {}) {
  const maxLines = opts.maxLines ?? MAX_COMPARE_LINES;
  const limit = opts.pageLimit ?? BACKLOG_PAGE_LIMIT;
  const gate = opts.gate || createGate(READ_CALLS_AT_ONCE);
  const signal = opts.signal;
  const keep = opts.keep;
  /** @param {number} after */
  const page = function (after) {
    return gate.run(function () {
      if (signal && signal.aborted) return Promise.reject(signal.reason);
      return call('session_logs', { session_id: id, after_ts_ms: after, limit: limit }, signal);
    });
  };
  const ended = !!info && typeof info.status === 'string' && info.status !== '' && !LIVE.test(info.status);
  const bounds = ended ? planSlices(0, info && info.started_at_ms, info && info.ended_at_ms) : null;
  /** @type {any[][][]} each slice's pages */
  let slices;
  if (bounds) {
    const cut = createCut(bounds.length, maxLines);
    const read = await Promise.all(
      bounds.map(function (lo, j) {
        return readSlice(page, lo, j < bounds.length - 1 ? bounds[j + 1] : Infinity, j, cut, keep);
      })
    );
    // A runner that ignores after_ts_ms answered every slice from its start: read in order.
    slices = read.some((r) => r === null) ? [(await readSlice(page, 0, Infinity, 0, createCut(1, maxLines), keep)) || []] : /** @type {any[][][]} */ (read);
  } else {
    slices = [(await readSlice(page, 0, Infinity, 0, createCut(1, maxLines), keep)) || []];
  }
  return gather(slices, maxLines);
}

/**
 * Where the reading stands against the cut at `maxLines`: the lines each slice has taken so
 * far. Once the slices up to one have taken more than `maxLines`, whatever that slice (or a
 * later one) would read next is past the cut, so it reads no more.
 * @typedef {object} Cut
 * @property {(j: number, n: number) => void} took slice j took n more lines
 * @property {(j: number) => boolean} reached the lines up to slice j's next page are past the cut
 */

/**
 * @param {number} sliceCount
 * @param {number} maxLines
 * @returns {Cut}
 */
function createCut(sliceCount, maxLines) {
  const taken = new Array(sliceCount).fill(0);
  return {
    took: function (j, n) {
      taken[j] += n;
    },
    reached: function (j) {
      let sum = 0;
      for (let k = 0; k <= j; k++) sum += taken[k];
      // One line past the cut tells that the output was cut.
      return sum > maxLines;
    },
  };
}

/**
 * The pages of one slice: the lines after `lo` up to `hi` (inclusive), until the cut is
 * reached; null when the runner shows it ignores `after_ts_ms` (only a slice other than the
 * first can tell).
 * @param {(after: number) => Promise<any>} page
 * @param {number} lo
 * @param {number} hi
 * @param {number} j the slice's place
 * @param {Cut} cut
 * @param {((line: any) => any) | undefined} keep
 * @returns {Promise<any[][] | null>}
 */
async function readSlice(page, lo, hi, j, cut, keep) {
  /** @type {any[][]} */
  const pages = [];
  let after = lo;
  for (let n = 0; n < MAX_PAGES_PER_SLICE && !cut.reached(j); n++) {
    const answer = await page(after);
    const given = answer && Array.isArray(answer.lines) ? answer.lines : [];
    if (after === lo && ignoresAfter(j, given, lo)) return null;
    // A runner that ignores after_ts_ms answers from the start again: those lines are not
    // taken twice.
    let from = 0;
    while (from < given.length && Number(given[from].timestamp_ms) <= after) from++;
    const lines = from > 0 ? given.slice(from) : given;
    const within = linesWithin(lines, hi);
    if (within > 0) {
      const taken = within < lines.length ? lines.slice(0, within) : lines;
      pages.push(keep ? taken.map(keep) : taken);
      cut.took(j, within);
    }
    const next = answer && answer.next_ts_ms;
    // A runner that does not page (no next_ts_ms, or one that does not advance) has given
    // everything it will give.
    if (!lines.length || within < lines.length || typeof next !== 'number' || next <= after) break;
    after = next;
  }
  return pages;
}

/**
 * The slices' pages as one list of at most `maxLines` lines.
 * @param {any[][][]} slices
 * @param {number} maxLines
 * @returns {ReadOutput}
 */
function gather(slices, maxLines) {
  /** @type {any[]} */
  const lines = [];
  let truncated = false;
  for (const pages of slices) {
    for (const p of pages) {
      const room = maxLines - lines.length;
      if (p.length > room) {
        for (let i = 0; i < room; i++) lines.push(p[i]);
        truncated = true;
        return { lines: lines, truncated: truncated };
      }
      for (let i = 0; i < p.length; i++) lines.push(p[i]);
    }
  }
  return { lines: lines, truncated: truncated };
}

/**
 * The lines of an output its diff's rows show (the differences and the unchanged lines around
 * them), which is all the page needs of it to draw either layout.
 * @typedef {object} Excerpt
 * @property {number} length lines in the whole output
 * @property {Int32Array} at the indices of the lines given, ascending
 * @property {any[]} lines the lines at those indices
 */

/**
 * The excerpts of both outputs that the rows of their diff show.
 * @param {ArrayLike<any>} left
 * @param {ArrayLike<any>} right
 * @param {import('./diff.js').DiffResult} diff
 * @returns {{left: Excerpt, right: Excerpt}}
 */
export function rowExcerpts(left, right, diff) {
  /** @type {number[]} */
  const atLeft = [];
  /** @type {number[]} */
  const atRight = [];
  // Both layouts show the same lines: the unified rows name them.
  for (const row of unifiedRows(left, right, diff)) {
    if (row.left) atLeft.push(row.left.n - diff.leftFirstLineNumber);
    if (row.right) atRight.push(row.right.n - diff.rightFirstLineNumber);
  }
  return { left: excerptOf(left, atLeft), right: excerptOf(right, atRight) };
}

/**
 * @param {ArrayLike<any>} lines
 * @param {number[]} at
 * @returns {Excerpt}
 */
function excerptOf(lines, at) {
  at.sort((a, b) => a - b);
  /** @type {number[]} */
  const kept = [];
  for (let k = 0; k < at.length; k++) if (k === 0 || at[k] !== at[k - 1]) kept.push(at[k]);
  return { length: lines.length, at: Int32Array.from(kept), lines: kept.map((i) => lines[i]) };
}

/**
 * An excerpt as a list of the output's length holding only the excerpt's lines, which the
 * rows of the diff read by index.
 * @param {unknown} excerpt
 * @returns {any[]}
 * @throws {TypeError} when it is not an excerpt
 */
export function spreadExcerpt(excerpt) {
  const e = /** @type {Partial<Excerpt> | null} */ (excerpt);
  if (!e || typeof e.length !== 'number' || !(e.length >= 0) || !(e.at instanceof Int32Array) || !Array.isArray(e.lines) || e.lines.length !== e.at.length) {
    throw new TypeError('Compare got a damaged excerpt of an output');
  }
  const out = new Array(e.length);
  for (let k = 0; k < e.at.length; k++) {
    const i = e.at[k];
    if (!(i >= 0 && i < e.length)) throw new TypeError('Compare got a damaged excerpt of an output');
    out[i] = e.lines[k];
  }
  return out;
}

/**
 * Pages read per slice: a runner whose paging never ends must not keep the reading going
 * forever; a million lines at the runner's 5,000 a page is 200 pages.
 */
export const MAX_PAGES_PER_SLICE = 1000;

// Statuses of a session whose output may still grow: read in order.
const LIVE = /^(pending|running)$/i;
