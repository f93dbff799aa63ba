// @ts-check
// Find in the held lines: the pattern from the query, the search over sealed blocks (one
// regular-expression pass per block) and over single lines, the list of matches with its
// caps, and the walk that cuts a row into pieces by colour runs and marks in one pass.
import { RUN_FIELDS } from './ansi.js';

/**
 * @typedef {import('./store.js').LineStore} LineStore
 * @typedef {import('./store.js').Block} Block
 * @typedef {{re: RegExp | null, lineRe?: RegExp, perLine?: boolean, error?: string}} Pattern
 * @typedef {Pick<Matches, 'push' | 'undoLine'>} MatchSink where a search puts its matches
 */

/**
 * The pattern of a query: its text matched literally, or as a regular expression.
 * @param {string} query
 * @param {{matchCase?: boolean, regex?: boolean}} [opts]
 * @returns {Pattern}
 */
export function buildPattern(query, opts = {}) {
  if (query === '') return { re: null };
  // "m": over joined lines ^ and $ still mean a line's start and end.
  const flags = opts.matchCase ? 'gm' : 'gmi';
  try {
    const src = opts.regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const re = new RegExp(src, flags);
    return { re: re, lineRe: new RegExp(src, flags), perLine: !!opts.regex && PER_LINE_RE.test(query) };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    return { re: null, error: 'Invalid expression: ' + message.replace(/^Invalid regular expression: /, '') };
  }
}

/**
 * The find status line. Past a cap it says how many matches Next and Previous reach.
 * @param {{total: number, count: number, lineCapped: number}} m
 * @param {number} current index of the current match, -1 for none
 * @returns {string}
 */
export function findStatusText(m, current) {
  if (m.total === 0) return 'No matches';
  let more = '';
  if (m.total > m.count) {
    more = m.lineCapped > 0 ? ' (' + m.count.toLocaleString() + ' marked, at most ' + MAX_LINE_MATCHES.toLocaleString() + ' per line)' : ' (first ' + m.count.toLocaleString() + ' reachable)';
  }
  if (current < 0) return m.total.toLocaleString() + (m.total === 1 ? ' match' : ' matches') + more;
  return (current + 1).toLocaleString() + ' of ' + m.total.toLocaleString() + more;
}

// The matches found, in view order: view line, start and length in the line's text. Every
// match is counted (total); the first MAX_LINE_MATCHES of a line and MAX_MATCHES in all are
// kept, for marks and for Next/Previous.
export class Matches {
  /** @param {{maxMatches?: number, maxLineMatches?: number}} [limits] */
  constructor(limits = {}) {
    this.maxMatches = limits.maxMatches || MAX_MATCHES;
    this.maxLineMatches = limits.maxLineMatches || MAX_LINE_MATCHES;
    this.view = new Int32Array(0);
    this.start = new Int32Array(0);
    this.len = new Int32Array(0);
    this.count = 0; // matches kept
    this.total = 0; // matches counted
    this.lineCapped = 0; // lines with more matches than are kept
    this.lineK = -1; // the view line of the latest match, and how many of its matches were kept
    this.lineKept = 0;
    this.lineOver = false;
  }

  reset() {
    this.count = this.total = this.lineCapped = this.lineKept = 0;
    this.lineK = -1;
    this.lineOver = false;
  }

  /**
   * @param {number} k view line
   * @param {number} start
   * @param {number} len
   */
  push(k, start, len) {
    this.total += 1;
    if (k !== this.lineK) {
      this.lineK = k;
      this.lineKept = 0;
      this.lineOver = false;
    }
    if (this.lineKept >= this.maxLineMatches) {
      if (!this.lineOver) {
        this.lineOver = true;
        this.lineCapped += 1;
      }
      return;
    }
    if (this.count >= this.view.length) {
      if (this.count >= this.maxMatches) return;
      const cap = Math.min(this.maxMatches, Math.max(1024, this.view.length * 2));
      this.view = grown(this.view, cap);
      this.start = grown(this.start, cap);
      this.len = grown(this.len, cap);
    }
    this.view[this.count] = k;
    this.start[this.count] = start;
    this.len[this.count] = len;
    this.count += 1;
    this.lineKept += 1;
  }

  /**
   * Forgets the matches of view line k counted in the current pass (the last line pushed).
   * @param {number} k
   * @param {number} counted
   */
  undoLine(k, counted) {
    this.total -= counted;
    while (this.count > 0 && this.view[this.count - 1] === k) this.count -= 1;
    if (this.lineK === k && this.lineOver) this.lineCapped -= 1;
    this.lineK = -1;
    this.lineKept = 0;
    this.lineOver = false;
  }

  /**
   * The kept matches of view line k: [first, end) indices, empty when none.
   * @param {number} k
   * @returns {[number, number]}
   */
  rangeOf(k) {
    let lo = 0;
    let hi = this.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.view[mid] < k) lo = mid + 1;
      else hi = mid;
    }
    let end = lo;
    while (end < this.count && this.view[end] === k) end++;
    return [lo, end];
  }

  /**
   * The first kept match on view line k or after it; 0 when none is.
   * @param {number} k
   */
  firstFrom(k) {
    const lo = this.rangeOf(k)[0];
    return lo < this.count ? lo : 0;
  }
}

/**
 * Searches held lines [fromHeld, store.count) and adds their matches in view order.
 * viewK(i) is the view line of held index i, or -1 when the stream filter hides it.
 * @param {LineStore} store
 * @param {Pattern} pattern
 * @param {MatchSink} matches
 * @param {number} fromHeld
 * @param {(i: number) => number} viewK
 */
export function searchRange(store, pattern, matches, fromHeld, viewK) {
  if (!pattern.re) return;
  let i = fromHeld;
  while (i < store.count) {
    const a = store.dropped + i;
    if (a >= store.openFirst || pattern.perLine) {
      for (; i < store.count; i++) {
        const k = viewK(i);
        if (k >= 0) searchLine(store.textAt(i), k, /** @type {RegExp} */ (pattern.lineRe), matches);
      }
      break;
    }
    const b = store.blockOf(a);
    searchBlock(b, a - b.first, store.dropped, pattern, matches, viewK);
    i = b.first + b.n - store.dropped;
  }
}

/**
 * Matches of one line's text, as view line k.
 * @param {string} text
 * @param {number} k
 * @param {RegExp} re
 * @param {MatchSink} matches
 */
export function searchLine(text, k, re, matches) {
  re.lastIndex = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m[0] === '') {
      re.lastIndex++;
      continue; // an empty match marks nothing
    }
    matches.push(k, m.index, m[0].length);
  }
}

/**
 * Calls piece(a, b, run, mark) for each piece of a row's text [0, length), in order: `run` is
 * the offset in `runs` of the colour run covering it (or -1), `mark` the index of the match
 * covering it (or -1). Runs and matches [m0, m1) are each sorted and do not overlap, so one
 * walk over both gives every piece: the work is linear in the pieces.
 * @param {number} length
 * @param {import('./ansi.js').Runs | undefined} runs
 * @param {Matches} matches
 * @param {number} m0
 * @param {number} m1
 * @param {(a: number, b: number, run: number, mark: number) => void} piece
 */
export function rowPieces(length, runs, matches, m0, m1, piece) {
  const nr = runs ? runs.length : 0;
  let r = 0;
  let m = m0;
  let a = 0;
  while (a < length) {
    // Skip what ends at or before a.
    while (r < nr && /** @type {Int32Array} */ (runs)[r + 1] <= a) r += RUN_FIELDS;
    while (m < m1 && matches.start[m] + matches.len[m] <= a) m++;
    let b = length;
    let run = -1;
    let mark = -1;
    if (r < nr) {
      const rs = /** @type {Int32Array} */ (runs)[r];
      if (rs <= a) {
        run = r;
        b = Math.min(b, /** @type {Int32Array} */ (runs)[r + 1]);
      } else b = Math.min(b, rs);
    }
    if (m < m1) {
      const ms = matches.start[m];
      if (ms <= a) {
        mark = m;
        b = Math.min(b, ms + matches.len[m]);
      } else b = Math.min(b, ms);
    }
    if (b > length) b = length;
    piece(a, b, run, mark);
    a = b;
  }
}

/**
 * The kept matches [m0, m1) of a row that it draws as marks: all of them, except on the row of
 * the current match, which draws those at most `width` on either side of it. That row is built
 * again at each search, and a thousand marks on it made each search's redraw slow; Next and
 * Previous draw the row again around the current match once it leaves them.
 * @param {number} m0
 * @param {number} m1
 * @param {number} current index of the current match, -1 for none
 * @param {number} width
 * @returns {[number, number]}
 */
export function markWindow(m0, m1, current, width) {
  if (current < m0 || current >= m1) return [m0, m1];
  return [Math.max(m0, current - width), Math.min(m1, current + width + 1)];
}

/**
 * One pass of the pattern over a sealed block from its line j0 on. A match that crosses from
 * one line into the next is not one a line alone would give: those lines are searched again
 * one by one and the pass goes on after them.
 * @param {Block} b
 * @param {number} j0
 * @param {number} dropped
 * @param {Pattern} pattern
 * @param {MatchSink} matches
 * @param {(i: number) => number} viewK
 */
function searchBlock(b, j0, dropped, pattern, matches, viewK) {
  const re = /** @type {RegExp} */ (pattern.re);
  const lineRe = /** @type {RegExp} */ (pattern.lineRe);
  const text = b.text;
  const offs = b.offs;
  const base = b.first - dropped;
  let j = j0;
  let k = viewK(base + j);
  let lineTotal = 0; // matches counted for line j in this pass
  re.lastIndex = offs[j0];
  let m;
  while ((m = re.exec(text)) !== null) {
    const st = m.index;
    const len = m[0].length;
    if (len === 0) {
      re.lastIndex++;
      continue;
    }
    if (offs[j + 1] <= st) {
      while (offs[j + 1] <= st) j++;
      k = viewK(base + j);
      lineTotal = 0;
    }
    if (st + len < offs[j + 1]) {
      if (k >= 0) {
        lineTotal += 1;
        matches.push(k, st - offs[j], len);
      }
      continue;
    }
    // Undo this line's matches, then search the covered lines alone.
    if (k >= 0) matches.undoLine(k, lineTotal);
    let last = j;
    while (last + 1 < b.n && offs[last + 1] < st + len) last++;
    for (let q = j; q <= last; q++) {
      const kq = viewK(base + q);
      if (kq >= 0) searchLine(text.slice(offs[q], offs[q + 1] - 1), kq, lineRe, matches);
    }
    j = last + 1;
    if (j >= b.n) break;
    k = viewK(base + j);
    lineTotal = 0;
    re.lastIndex = offs[j];
  }
}

/**
 * @param {Int32Array} a
 * @param {number} cap
 */
function grown(a, cap) {
  const g = new Int32Array(cap);
  g.set(a);
  return g;
}

// Matches remembered for Next/Previous; the count still covers every line.
export const MAX_MATCHES = 1000000;
// Matches kept (and marked) per line: a one-letter query over a 64 KiB line finds tens of
// thousands, and a row of that many marks takes seconds to build and lay out.
export const MAX_LINE_MATCHES = 1000;
// Marks drawn on either side of the current match on its row (the rest of the row's kept
// matches are drawn as Next and Previous reach them): a screenful of a row whose matches are
// sparse, and a redraw well under a frame's budget when a one-letter query fills it.
export const MARK_WINDOW = 150;
// Patterns that could see past a line's end when run over joined lines (look-around,
// back-references): those are run line by line.
const PER_LINE_RE = /\(\?<?[=!]|\\[1-9]|\\k</;
