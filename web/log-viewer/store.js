// @ts-check
// The lines one viewer holds: texts in blocks, times and kinds in typed arrays, colour runs
// for the lines that have them. Held lines are numbered 0..count-1 ("held index"); each also
// has an absolute number, dropped + held index, that stays with it while earlier lines leave.
import { MAX_LINE_RUNS, overwriteCR, parseAnsi, RUN_FIELDS } from './ansi.js';

/**
 * @typedef {import('./ansi.js').Runs} Runs
 * @typedef {{timestamp_ms?: unknown, kind?: unknown, line?: unknown}} LogLine
 * @typedef {{first: number, n: number, text: string, offs: Int32Array, cost: number}} Block
 *   a sealed block: its lines joined by "\n", offs[j] the start of line j (offs[n] the end + 1)
 */

/**
 * The text a line's `line` field stands for: a string as it is, nothing for a missing one,
 * anything else as its JSON text (a runner that sends an object must not stop the others).
 * @param {unknown} value
 * @returns {string}
 */
export function lineText(value) {
  if (typeof value === 'string') return value;
  if (value == null) return '';
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') return json;
  } catch (e) {
    // a cycle or a BigInt: fall through
  }
  try {
    return String(value);
  } catch (e) {
    return Object.prototype.toString.call(value);
  }
}

/**
 * A line's raw text cut to MAX_LINE_CHARS, a bound far above what a row shows (FOLD_CHARS):
 * the download fetches the runner's full text.
 * @param {unknown} value
 * @returns {string}
 */
export function clipLine(value) {
  const raw = lineText(value);
  return raw.length > MAX_LINE_CHARS ? raw.slice(0, MAX_LINE_CHARS) + ' …' : raw;
}

/**
 * What a stored line counts against the memory cap: its raw length (escape codes included,
 * so lines of codes alone are capped like any others) plus its colour runs.
 * @param {string} raw
 * @param {Runs} runs
 */
export function lineCost(raw, runs) {
  return raw.length + (runs.length / RUN_FIELDS) * RUN_COST;
}

/**
 * A line as the store keeps it: the text a row shows (escape codes gone, carriage returns
 * applied as a terminal would), its colour runs, the whole text with its returns when that
 * differs (for copy and download), and what it counts against the memory cap. Find searches
 * the shown text: every match is then one the reader sees and a mark can sit on; text a
 * carriage return overwrote is on no screen, only in Copy line and Download.
 * @param {unknown} value
 * @returns {{text: string, runs: Runs, whole: string | null, cost: number}}
 */
export function storedLine(value) {
  const raw = clipLine(value);
  const parsed = parseAnsi(raw, MAX_LINE_RUNS, true);
  const shown = overwriteCR(parsed.text, parsed.runs);
  const whole = shown.text === parsed.text ? null : parsed.text;
  const cost = lineCost(raw, shown.runs) + (whole ? whole.length : 0);
  return { text: shown.text, runs: shown.runs, whole: whole, cost: cost };
}

export class LineStore {
  /**
   * @param {{maxLines?: number, maxChars?: number, blockLines?: number, blockChars?: number}} [limits]
   */
  constructor(limits = {}) {
    this.maxLines = limits.maxLines || MAX_LINES;
    this.maxChars = limits.maxChars || MAX_CHARS;
    this.blockLines = limits.blockLines || BLOCK_LINES;
    this.blockChars = limits.blockChars || BLOCK_CHARS;
    /** Kind names; a line's kind is its index here. */
    this.kindNames = KIND_NAMES.slice();
    /** @type {Block[]} */
    this.blocks = [];
    /** @type {string[]} the newest lines, not yet sealed into a block */
    this.openTexts = [];
    this.openFirst = 0; // absolute number of openTexts[0]
    this.openCost = 0;
    /** @type {Block | null} the sealed block found last (reads are mostly sequential) */
    this.blockCache = null;
    /** @type {Map<number, Runs>} absolute number -> colour runs, for lines that have any */
    this.runs = new Map();
    /** @type {Map<number, string>} absolute number -> whole text, for lines shown otherwise (carriage returns) */
    this.wholes = new Map();
    this.times = new Float64Array(1024);
    this.kinds = new Uint8Array(1024);
    this.head = 0;
    this.count = 0;
    this.dropped = 0; // lines removed from the top since the store was made
    this.cost = 0; // what the held lines count against maxChars
  }

  /** An empty store with the same limits. */
  emptied() {
    return new LineStore({ maxLines: this.maxLines, maxChars: this.maxChars, blockLines: this.blockLines, blockChars: this.blockChars });
  }

  /**
   * Adds lines after every held one. Caps are not applied (enforceCaps).
   * @param {LogLine[]} lines
   */
  append(lines) {
    this.grow(lines.length);
    for (let j = 0; j < lines.length; j++) {
      const line = lines[j] || {};
      const abs = this.dropped + this.count;
      const p = this.head + this.count;
      const parsed = storedLine(line.line);
      if (parsed.runs.length) this.runs.set(abs, parsed.runs);
      if (parsed.whole !== null) this.wholes.set(abs, parsed.whole);
      const cost = parsed.cost;
      this.openTexts.push(parsed.text);
      this.openCost += cost;
      this.cost += cost;
      this.times[p] = typeof line.timestamp_ms === 'number' ? line.timestamp_ms : NaN;
      this.kinds[p] = this.kindCode(line.kind);
      this.count += 1;
      if (this.openTexts.length >= this.blockLines || this.openCost >= this.blockChars) this.sealOpen();
    }
  }

  /**
   * Puts lines before every held one (a backlog read from its end first); returns how far the
   * absolute numbers of the held lines moved. Caps are not applied (enforceCaps).
   * @param {LogLine[]} lines
   * @returns {number}
   */
  prepend(lines) {
    const k = lines.length;
    if (!k) return 0;
    if (this.dropped > 0) {
      // Lines older than ones this viewer already let go are not held either.
      this.dropped += k;
      this.openFirst += k;
      this.shiftAbs(k);
      return k;
    }
    const newTimes = new Float64Array(Math.max(1024, k + this.count + 1024));
    const newKinds = new Uint8Array(newTimes.length);
    newTimes.set(this.times.subarray(this.head, this.head + this.count), k);
    newKinds.set(this.kinds.subarray(this.head, this.head + this.count), k);
    /** @type {Block[]} */
    const front = [];
    /** @type {string[]} */
    let texts = [];
    let first = 0;
    let blockCost = 0;
    const seal = () => {
      if (!texts.length) return;
      front.push(makeBlock(first, texts, blockCost));
      first += texts.length;
      texts = [];
      blockCost = 0;
    };
    /** @type {[number, Runs][]} */
    const newRuns = [];
    /** @type {[number, string][]} */
    const newWholes = [];
    for (let j = 0; j < k; j++) {
      const line = lines[j] || {};
      const parsed = storedLine(line.line);
      if (parsed.runs.length) newRuns.push([j, parsed.runs]);
      if (parsed.whole !== null) newWholes.push([j, parsed.whole]);
      const cost = parsed.cost;
      texts.push(parsed.text);
      blockCost += cost;
      this.cost += cost;
      newTimes[j] = typeof line.timestamp_ms === 'number' ? line.timestamp_ms : NaN;
      newKinds[j] = this.kindCode(line.kind);
      if (texts.length >= this.blockLines || blockCost >= this.blockChars) seal();
    }
    seal();
    this.openFirst += k;
    this.shiftAbs(k);
    this.blocks = front.concat(this.blocks);
    for (const [a, r] of newRuns) this.runs.set(a, r);
    for (const [a, w] of newWholes) this.wholes.set(a, w);
    this.times = newTimes;
    this.kinds = newKinds;
    this.head = 0;
    this.count += k;
    this.blockCache = null;
    return k;
  }

  /**
   * Removes the earliest blocks while a cap is exceeded; returns the number of lines removed.
   * @returns {number}
   */
  enforceCaps() {
    if (this.count <= this.maxLines && this.cost <= this.maxChars) return 0;
    if (this.blocks.length === 0) this.sealOpen();
    let n = 0;
    while (this.blocks.length > 0 && (this.count - n > this.maxLines || this.cost > this.maxChars)) {
      const b = /** @type {Block} */ (this.blocks.shift());
      n += b.n;
      this.cost -= b.cost;
      if (this.runs.size) for (let a = b.first; a < b.first + b.n; a++) this.runs.delete(a);
      if (this.wholes.size) for (let a = b.first; a < b.first + b.n; a++) this.wholes.delete(a);
    }
    this.blockCache = null;
    this.head += n;
    this.count -= n;
    this.dropped += n;
    if (this.head > this.count) this.compact();
    return n;
  }

  /**
   * Lowers (or restores) the number of lines held; blocks shrink with it so that a small cap
   * still removes lines in batches. Returns the lines removed.
   * @param {number} n
   */
  setMaxLines(n) {
    this.maxLines = Math.max(1, Math.min(MAX_LINES, Math.floor(n) || MAX_LINES));
    this.blockLines = Math.max(1, Math.min(BLOCK_LINES, Math.floor(this.maxLines / 4)));
    this.reblock();
    return this.enforceCaps();
  }

  /** @param {number} i held index */
  textAt(i) {
    const a = this.dropped + i;
    if (a >= this.openFirst) return this.openTexts[a - this.openFirst];
    const b = this.blockOf(a);
    const j = a - b.first;
    return b.text.slice(b.offs[j], b.offs[j + 1] - 1);
  }

  /**
   * The whole text of a line, as received (carriage returns kept), for copy and download.
   * @param {number} i held index
   */
  wholeTextAt(i) {
    const w = this.wholes.size ? this.wholes.get(this.dropped + i) : undefined;
    return w === undefined ? this.textAt(i) : w;
  }

  /** @param {number} i held index */
  textLen(i) {
    const a = this.dropped + i;
    if (a >= this.openFirst) return this.openTexts[a - this.openFirst].length;
    const b = this.blockOf(a);
    const j = a - b.first;
    return b.offs[j + 1] - b.offs[j] - 1;
  }

  /**
   * The colour runs of a line, parsed when it was stored.
   * @param {number} i held index
   * @returns {Runs | undefined}
   */
  runsAt(i) {
    return this.runs.size ? this.runs.get(this.dropped + i) : undefined;
  }

  /** @param {number} i held index */
  timeAt(i) {
    return this.times[this.head + i];
  }

  /** @param {number} i held index */
  kindAt(i) {
    return this.kindNames[this.kinds[this.head + i]];
  }

  /**
   * The sealed block holding absolute line a (which must be below openFirst).
   * @param {number} a
   * @returns {Block}
   */
  blockOf(a) {
    const c = this.blockCache;
    if (c && a >= c.first && a < c.first + c.n) return c;
    const blocks = this.blocks;
    let lo = 0;
    let hi = blocks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (blocks[mid].first <= a) lo = mid;
      else hi = mid - 1;
    }
    this.blockCache = blocks[lo];
    return blocks[lo];
  }

  // ---- internals ----

  /** @param {unknown} kind */
  kindCode(kind) {
    const k = kind == null ? 'stdout' : lineText(kind);
    let i = this.kindNames.indexOf(k);
    if (i < 0 && this.kindNames.length < MAX_KINDS) {
      this.kindNames.push(k);
      i = this.kindNames.length - 1;
    }
    return i < 0 ? 0 : i;
  }

  /** @param {number} n lines about to be added */
  grow(n) {
    const { head, count } = this;
    if (head + count + n <= this.times.length) return;
    if (head > 0 && count + n <= this.times.length) {
      this.compact();
      return;
    }
    let cap = this.times.length;
    while (cap < count + n) cap *= 2;
    const t = new Float64Array(cap);
    t.set(this.times.subarray(head, head + count));
    const k = new Uint8Array(cap);
    k.set(this.kinds.subarray(head, head + count));
    this.times = t;
    this.kinds = k;
    this.head = 0;
  }

  compact() {
    this.times.copyWithin(0, this.head, this.head + this.count);
    this.kinds.copyWithin(0, this.head, this.head + this.count);
    this.head = 0;
  }

  sealOpen() {
    if (this.openTexts.length === 0) return;
    const b = makeBlock(this.openFirst, this.openTexts, this.openCost);
    this.blocks.push(b);
    this.openFirst += b.n;
    this.openTexts = [];
    this.openCost = 0;
  }

  // Cuts the held lines into blocks of the current size (after the size changed). A block's
  // cost is shared out by length, close enough for a cap that removes whole blocks.
  reblock() {
    const n = this.count;
    const all = new Array(n);
    const costs = new Float64Array(n);
    for (let i = 0; i < n; i++) all[i] = this.textAt(i);
    for (const b of this.blocks) {
      const per = b.cost / Math.max(1, b.n);
      for (let j = 0; j < b.n; j++) if (b.first + j - this.dropped >= 0) costs[b.first + j - this.dropped] = per;
    }
    const openPer = this.openCost / Math.max(1, this.openTexts.length);
    for (let i = 0; i < this.openTexts.length; i++) costs[this.openFirst - this.dropped + i] = openPer;
    this.blocks = [];
    this.blockCache = null;
    this.openTexts = [];
    this.openCost = 0;
    this.openFirst = this.dropped;
    for (let i = 0; i < n; i++) {
      this.openTexts.push(all[i]);
      this.openCost += costs[i];
      if (this.openTexts.length >= this.blockLines || this.openCost >= this.blockChars) this.sealOpen();
    }
  }

  // Moves every absolute number held (blocks, runs, whole texts) by k.
  /** @param {number} k */
  shiftAbs(k) {
    for (const b of this.blocks) b.first += k;
    shiftMap(this.runs, k);
    shiftMap(this.wholes, k);
  }
}

/**
 * Moves a map's absolute numbers by k (lines put before every held one).
 * @template T
 * @param {Map<number, T>} map
 * @param {number} k
 */
export function shiftMap(map, k) {
  if (!map.size) return;
  const moved = Array.from(map);
  map.clear();
  for (const [a, v] of moved) map.set(a + k, v);
}

/**
 * @param {number} first
 * @param {string[]} texts
 * @param {number} cost
 * @returns {Block}
 */
function makeBlock(first, texts, cost) {
  const n = texts.length;
  const offs = new Int32Array(n + 1);
  let o = 0;
  for (let j = 0; j < n; j++) {
    offs[j] = o;
    o += texts[j].length + 1;
  }
  offs[n] = o;
  return { first: first, n: n, text: texts.join('\n'), offs: offs, cost: cost };
}

// Lines a viewer holds; beyond it the earliest leave and the user is told how many.
export const MAX_LINES = 1000000;
// Characters a viewer holds (what each line costs: lineCost), so a few huge lines cannot
// exhaust memory before MAX_LINES.
export const MAX_CHARS = 96 * 1024 * 1024;
// A single line longer than this is cut when stored (16 MiB of memory; the download fetches
// the runner's whole text). Find, copy and download see everything below it.
export const MAX_LINE_CHARS = 8 * 1024 * 1024;
// A row shows this much of a longer line, and says so with a control to show the rest: a
// row of 64 K characters lays out in a few milliseconds, one of megabytes takes seconds.
export const FOLD_CHARS = 64 * 1024;
// What "show all" draws at most in one row; beyond it the row says where the rest is.
export const MAX_ROW_CHARS = 1024 * 1024;
// Lines per sealed text block; a cap removes whole blocks, so removal is batched.
export const BLOCK_LINES = 4096;
// Cost after which the open block is sealed early (a few long lines).
export const BLOCK_CHARS = 1024 * 1024;
// What one colour run counts against MAX_CHARS: its five 32-bit numbers, in UTF-16 units.
export const RUN_COST = 10;
// Kind names a viewer tells apart (a byte per line); further kinds show as the first.
const MAX_KINDS = 255;
const KIND_NAMES = ['stdout', 'stderr'];
