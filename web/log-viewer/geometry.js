// @ts-check
// Which held lines show (the stream choice) and how many rows each takes when wrapped: the
// numbers that turn a scroll position into the lines to draw, without touching the page.

/**
 * Rows a line of `len` characters takes after a prefix of `prefix` characters, `cols`
 * characters to a row (0: not measured yet, or not wrapping).
 * @param {number} len
 * @param {number} prefix
 * @param {number} cols
 */
export function rowsFor(len, prefix, cols) {
  if (cols <= 0) return 1;
  const n = len + prefix;
  return n <= cols ? 1 : Math.ceil(n / cols);
}

export class ViewRows {
  constructor() {
    /** @type {Int32Array | null} held indices of the view lines when filtered, else null */
    this.viewIdx = null;
    this.viewLen = 0;
    /** cum[k] = rows above view line k */
    this.cum = new Float64Array(1024);
  }

  /**
   * Builds the view of `count` held lines from scratch.
   * @param {number} count
   * @param {((i: number) => boolean) | null} shows null: every line shows
   * @param {(i: number) => number} rowsOf
   */
  rebuild(count, shows, rowsOf) {
    if (!shows) {
      this.viewIdx = null;
      this.viewLen = count;
    } else {
      const idx = new Int32Array(Math.max(16, count));
      let n = 0;
      for (let i = 0; i < count; i++) if (shows(i)) idx[n++] = i;
      this.viewIdx = idx;
      this.viewLen = n;
    }
    this.ensureCum(this.viewLen);
    const cum = this.cum;
    cum[0] = 0;
    for (let k = 0; k < this.viewLen; k++) cum[k + 1] = cum[k] + rowsOf(this.held(k));
  }

  /**
   * Adds held lines [fromHeld, count) at the end of the view.
   * @param {number} fromHeld
   * @param {number} count
   * @param {((i: number) => boolean) | null} shows
   * @param {(i: number) => number} rowsOf
   */
  extend(fromHeld, count, shows, rowsOf) {
    for (let i = fromHeld; i < count; i++) {
      if (shows && !shows(i)) continue;
      if (this.viewIdx) {
        if (this.viewLen >= this.viewIdx.length) {
          const g = new Int32Array(this.viewIdx.length * 2);
          g.set(this.viewIdx);
          this.viewIdx = g;
        }
        this.viewIdx[this.viewLen] = i;
      }
      this.ensureCum(this.viewLen + 1);
      this.cum[this.viewLen + 1] = this.cum[this.viewLen] + rowsOf(i);
      this.viewLen += 1;
    }
  }

  /**
   * Counts the rows again from view line k on (after lines' heights were measured).
   * @param {number} k
   * @param {(i: number) => number} rowsOf
   */
  recount(k, rowsOf) {
    const cum = this.cum;
    for (let q = Math.max(0, k); q < this.viewLen; q++) cum[q + 1] = cum[q] + rowsOf(this.held(q));
  }

  /** Rows of the whole view. */
  rows() {
    return this.cum[this.viewLen];
  }

  /**
   * Held index of view line k.
   * @param {number} k
   */
  held(k) {
    return this.viewIdx ? this.viewIdx[k] : k;
  }

  /**
   * View line of held index i, or of the first view line after it.
   * @param {number} i
   */
  viewOf(i) {
    const idx = this.viewIdx;
    if (!idx) return Math.min(i, this.viewLen);
    let lo = 0;
    let hi = this.viewLen;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (idx[mid] < i) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  /**
   * View line of held index i when it shows, else -1.
   * @param {number} i
   */
  viewK(i) {
    if (!this.viewIdx) return i;
    const k = this.viewOf(i);
    return k < this.viewLen && this.viewIdx[k] === i ? k : -1;
  }

  /**
   * View line whose rows cover row position y (0 when the view is empty).
   * @param {number} y
   */
  lineAtRow(y) {
    const cum = this.cum;
    let lo = 0;
    let hi = this.viewLen - 1;
    if (hi < 0) return 0;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (cum[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** @param {number} n view lines to make room for */
  ensureCum(n) {
    if (n + 1 <= this.cum.length) return;
    let cap = this.cum.length;
    while (cap < n + 1) cap *= 2;
    const c = new Float64Array(cap);
    c.set(this.cum.subarray(0, this.viewLen + 1));
    this.cum = c;
  }
}
