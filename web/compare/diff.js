// @ts-check
// Line diff of two runs' outputs. Lines are interned to small integers (equal text, equal
// id), the common prefix and suffix are cut off, and what is left is split at lines that
// occur once on each side (patience anchors); the pieces without such anchors go to Myers'
// O(ND) linear-space algorithm. Work is bounded: a piece whose edit distance is past the
// bound, or any piece left once the work budget is spent, is reported as one change and the
// result says it is approximate. The result holds indices and counts only, so a worker can
// send it back cheaply; the row models read the texts from the caller's own arrays.

/**
 * One output line: plain text, or a log line whose stream counts as part of it.
 * @typedef {string | {kind?: string, line: string}} DiffLine
 */

/**
 * @typedef {object} DiffOptions
 * @property {boolean} [ignoreNumbers] compare with numbers, times, durations and hex ids masked
 * @property {number} [leftFirstLineNumber] line number of the left side's first line (default 1)
 * @property {number} [rightFirstLineNumber] line number of the right side's first line (default 1)
 * @property {number} [maxEditDistance] edit distance past which a piece is one change
 * @property {number} [maxWork] work budget of one diff (steps of the inner loops)
 */

/**
 * One run of differing lines. Indices are 0-based into the arrays given; line numbers are
 * offset by each side's first line number. A side with no lines (pure insertion or
 * deletion) has count 0 and, as start, the number its next line would have.
 * @typedef {object} Hunk
 * @property {number} leftIndex
 * @property {number} leftCount
 * @property {number} rightIndex
 * @property {number} rightCount
 * @property {number} leftStart line number of the first left line
 * @property {number} rightStart line number of the first right line
 */

/**
 * @typedef {object} DiffResult
 * @property {Hunk[]} hunks the differences, in order
 * @property {number} differences how many hunks
 * @property {number} removed lines only on the left
 * @property {number} added lines only on the right
 * @property {number} leftLength
 * @property {number} rightLength
 * @property {number} leftFirstLineNumber
 * @property {number} rightFirstLineNumber
 * @property {boolean} ignoreNumbers
 * @property {boolean} approximate some region was too costly to align and is shown as one change
 */

/**
 * @typedef {{n: number, text: string, kind?: string}} RowSide
 * @typedef {object} DiffRow
 * @property {'same' | 'add' | 'del' | 'change' | 'skip'} type 'skip' stands for unchanged lines
 *   collapsed out of view
 * @property {RowSide} [left]
 * @property {RowSide} [right]
 * @property {number} [difference] index of the hunk the row belongs to (changed rows only)
 * @property {number} [count] 'skip' rows: how many unchanged lines are hidden
 * @property {number} [leftFrom] 'skip' rows: line number of the first hidden left line
 * @property {number} [rightFrom] 'skip' rows: line number of the first hidden right line
 */

/**
 * @typedef {object} RowOptions
 * @property {number} [context] unchanged lines kept around each difference; Infinity keeps all
 */

/**
 * Diffs two outputs.
 * @param {ArrayLike<DiffLine>} left
 * @param {ArrayLike<DiffLine>} right
 * @param {DiffOptions} [opts]
 * @returns {DiffResult}
 * @throws {TypeError} when a side is not a list
 */
export function diffLines(left, right, opts = {}) {
  if (!isLineList(left) || !isLineList(right)) throw new TypeError('Compare needs two lists of lines');
  const ignoreNumbers = !!opts.ignoreNumbers;
  const leftFirst = firstNumber(opts.leftFirstLineNumber);
  const rightFirst = firstNumber(opts.rightFirstLineNumber);
  // Equal raw lines are equal however they are compared, so the common ends are cut off
  // before any line is hashed or masked: runs that part late cost little.
  let pre = 0;
  const maxPre = Math.min(left.length, right.length);
  while (pre < maxPre && sameLine(left[pre], right[pre])) pre++;
  let post = 0;
  const maxPost = maxPre - pre;
  while (post < maxPost && sameLine(left[left.length - 1 - post], right[right.length - 1 - post])) post++;
  const ids = internLines(left, right, pre, post, ignoreNumbers);
  const a = ids.a;
  const b = ids.b;
  const ctx = {
    a: a,
    b: b,
    delA: new Uint8Array(a.length),
    delB: new Uint8Array(b.length),
    countA: new Int32Array(ids.distinct),
    countB: new Int32Array(ids.distinct),
    posB: new Int32Array(ids.distinct),
    maxD: opts.maxEditDistance ?? MAX_EDIT_DISTANCE,
    work: opts.maxWork ?? MAX_DIFF_WORK,
    approximate: false,
    splitX: 0,
    splitY: 0,
  };
  alignRegions(ctx, pre, a.length - post, pre, b.length - post);

  /** @type {Hunk[]} */
  const hunks = [];
  let removed = 0;
  let added = 0;
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && !ctx.delA[i] && !ctx.delB[j]) {
      i++;
      j++;
      continue;
    }
    const i0 = i;
    const j0 = j;
    while (i < a.length && ctx.delA[i]) i++;
    while (j < b.length && ctx.delB[j]) j++;
    if (i === i0 && j === j0) {
      // Kept lines left on one side only: impossible for an alignment, but a loop would
      // hang the worker, so the rest becomes one change.
      i = a.length;
      j = b.length;
      ctx.approximate = true;
    }
    removed += i - i0;
    added += j - j0;
    hunks.push({
      leftIndex: i0,
      leftCount: i - i0,
      rightIndex: j0,
      rightCount: j - j0,
      leftStart: leftFirst + i0,
      rightStart: rightFirst + j0,
    });
  }
  return {
    hunks: hunks,
    differences: hunks.length,
    removed: removed,
    added: added,
    leftLength: a.length,
    rightLength: b.length,
    leftFirstLineNumber: leftFirst,
    rightFirstLineNumber: rightFirst,
    ignoreNumbers: ignoreNumbers,
    approximate: ctx.approximate,
  };
}

/**
 * The same diff with other first line numbers: the alignment does not depend on them, so a
 * diff made before they were known is numbered afterwards.
 * @param {DiffResult} diff
 * @param {number} [leftFirstLineNumber]
 * @param {number} [rightFirstLineNumber]
 * @returns {DiffResult}
 */
export function renumberDiff(diff, leftFirstLineNumber, rightFirstLineNumber) {
  const leftFirst = firstNumber(leftFirstLineNumber);
  const rightFirst = firstNumber(rightFirstLineNumber);
  const hunks = diff.hunks.map(function (h) {
    return Object.assign({}, h, { leftStart: leftFirst + h.leftIndex, rightStart: rightFirst + h.rightIndex });
  });
  return Object.assign({}, diff, { hunks: hunks, leftFirstLineNumber: leftFirst, rightFirstLineNumber: rightFirst });
}

/**
 * The count of differences in words.
 * @param {number} n
 * @returns {string}
 */
export function differenceSummary(n) {
  return n === 1 ? '1 difference' : n + ' differences';
}

/**
 * The text a line is compared by when numbers and times are ignored: digits, ISO and clock
 * timestamps, durations ("12ms", "1.5 s", "3m2s") and hex ids (7+ hex digits with a digit
 * among them, 0x…, UUIDs) each become one placeholder, so they compare equal whatever
 * their value or length.
 * @param {string} text
 * @returns {string}
 */
export function normalizeVolatile(text) {
  VOLATILE_RE.lastIndex = 0;
  return text.replace(VOLATILE_RE, VOLATILE_TOKEN);
}

/**
 * Rows of a unified view: each difference as its removed lines then its added lines, with
 * `context` unchanged lines around it and longer unchanged stretches collapsed into 'skip'
 * rows.
 * @param {ArrayLike<DiffLine>} left
 * @param {ArrayLike<DiffLine>} right
 * @param {DiffResult} diff
 * @param {RowOptions} [opts]
 * @returns {DiffRow[]}
 */
export function unifiedRows(left, right, diff, opts = {}) {
  return buildRows(left, right, diff, opts.context ?? DIFF_CONTEXT_LINES, function (rows, h, d) {
    for (let k = 0; k < h.leftCount; k++) {
      rows.push({ type: 'del', left: side(left, h.leftIndex + k, diff.leftFirstLineNumber), difference: d });
    }
    for (let k = 0; k < h.rightCount; k++) {
      rows.push({ type: 'add', right: side(right, h.rightIndex + k, diff.rightFirstLineNumber), difference: d });
    }
  });
}

/**
 * Rows of a side-by-side view: the lines of a difference paired up as 'change' rows, the
 * longer side's rest as 'del' or 'add' rows; context and collapsing as in unifiedRows.
 * @param {ArrayLike<DiffLine>} left
 * @param {ArrayLike<DiffLine>} right
 * @param {DiffResult} diff
 * @param {RowOptions} [opts]
 * @returns {DiffRow[]}
 */
export function sideBySideRows(left, right, diff, opts = {}) {
  return buildRows(left, right, diff, opts.context ?? DIFF_CONTEXT_LINES, function (rows, h, d) {
    const n = Math.max(h.leftCount, h.rightCount);
    for (let k = 0; k < n; k++) {
      /** @type {DiffRow} */
      const row = { type: k < h.leftCount ? (k < h.rightCount ? 'change' : 'del') : 'add', difference: d };
      if (k < h.leftCount) row.left = side(left, h.leftIndex + k, diff.leftFirstLineNumber);
      if (k < h.rightCount) row.right = side(right, h.rightIndex + k, diff.rightFirstLineNumber);
      rows.push(row);
    }
  });
}

/**
 * The row index of each difference's first row, in order: index d is where difference d
 * starts in `rows`.
 * @param {DiffRow[]} rows
 * @returns {number[]}
 */
export function differenceRowIndices(rows) {
  /** @type {number[]} */
  const out = [];
  for (let r = 0; r < rows.length; r++) {
    const d = rows[r].difference;
    if (d !== undefined && d === out.length) out.push(r);
  }
  return out;
}

/**
 * The difference after `current` (-1: none chosen yet), wrapping to the first; -1 when there
 * are none.
 * @param {number} current
 * @param {number} count
 * @returns {number}
 */
export function nextDifference(current, count) {
  if (count <= 0) return -1;
  return current < 0 || current >= count - 1 ? 0 : current + 1;
}

/**
 * The difference before `current` (-1: none chosen yet), wrapping to the last; -1 when there
 * are none.
 * @param {number} current
 * @param {number} count
 * @returns {number}
 */
export function previousDifference(current, count) {
  if (count <= 0) return -1;
  return current <= 0 || current >= count ? count - 1 : current - 1;
}

/**
 * The difference at or after a row (the one the reader is looking at), -1 when none is.
 * @param {DiffRow[]} rows
 * @param {number} row
 * @returns {number}
 */
export function differenceFromRow(rows, row) {
  for (let r = Math.max(0, row); r < rows.length; r++) {
    const d = rows[r].difference;
    if (d !== undefined) return d;
  }
  return -1;
}

/**
 * @param {unknown} x
 * @returns {x is ArrayLike<DiffLine>}
 */
function isLineList(x) {
  return Array.isArray(x) || (x != null && typeof x === 'object' && typeof (/** @type {any} */ (x).length) === 'number');
}

/**
 * @param {number | undefined} n
 * @returns {number}
 */
function firstNumber(n) {
  return typeof n === 'number' && Number.isFinite(n) ? Math.floor(n) : 1;
}

/**
 * Gives every distinct line of both sides a small id: equal lines (text and stream, or the
 * masked text when numbers are ignored) get equal ids. Raw lines are interned first, so a
 * line repeated on both sides is masked once, then the masked texts of the distinct lines
 * are interned in turn.
 * The first `pre` and last `post` lines of each side are equal and left at id 0: they are
 * never compared again.
 * @param {ArrayLike<DiffLine>} left
 * @param {ArrayLike<DiffLine>} right
 * @param {number} pre
 * @param {number} post
 * @param {boolean} ignoreNumbers
 * @returns {{a: Int32Array, b: Int32Array, distinct: number}}
 */
function internLines(left, right, pre, post, ignoreNumbers) {
  const table = new InternTable(left.length + right.length - 2 * (pre + post));
  /** @param {ArrayLike<DiffLine>} lines */
  function intern(lines) {
    const out = new Int32Array(lines.length);
    for (let i = pre; i < lines.length - post; i++) {
      const l = lines[i];
      out[i] = table.id(lineText(l), l != null && typeof l === 'object' && l.kind === 'stderr' ? 1 : 0);
    }
    return out;
  }
  const a = intern(left);
  const b = intern(right);
  if (!ignoreNumbers) return { a: a, b: b, distinct: Math.max(1, table.texts.length) };
  const masked = new InternTable(table.texts.length);
  const remap = new Int32Array(table.texts.length);
  for (let id = 0; id < table.texts.length; id++) remap[id] = masked.id(normalizeVolatile(table.texts[id]), table.streams[id]);
  for (let i = pre; i < a.length - post; i++) a[i] = remap[a[i]];
  for (let j = pre; j < b.length - post; j++) b[j] = remap[b[j]];
  return { a: a, b: b, distinct: Math.max(1, masked.texts.length) };
}

// Distinct (text, stream) pairs and their ids: an open-addressing table over our own string
// hash, cheaper than a Map for a few hundred thousand fresh strings, and the stream is hashed
// in without building a new string per line.
class InternTable {
  /** @param {number} expected most entries the table will get */
  constructor(expected) {
    let cap = 16;
    while (cap < 2 * expected) cap *= 2;
    this.mask = cap - 1;
    this.slots = new Int32Array(cap).fill(-1);
    this.slotHash = new Int32Array(cap);
    /** @type {string[]} */
    this.texts = [];
    /** @type {number[]} */
    this.streams = [];
  }

  /**
   * @param {string} text
   * @param {number} stream 1 for stderr, else 0
   * @returns {number}
   */
  id(text, stream) {
    let h = stream === 1 ? HASH_SEED_STDERR : HASH_SEED;
    for (let c = 0; c < text.length; c++) h = Math.imul(h ^ text.charCodeAt(c), HASH_PRIME);
    const { slots, slotHash, texts, streams, mask } = this;
    let p = h & mask;
    for (;;) {
      const id = slots[p];
      if (id < 0) {
        slots[p] = texts.length;
        slotHash[p] = h;
        texts.push(text);
        streams.push(stream);
        return texts.length - 1;
      }
      if (slotHash[p] === h && streams[id] === stream && texts[id] === text) return id;
      p = (p + 1) & mask;
    }
  }
}

/**
 * @param {DiffLine} x
 * @param {DiffLine} y
 * @returns {boolean}
 */
function sameLine(x, y) {
  if (typeof x === 'string' || typeof y === 'string' || x == null || y == null) return x === y;
  return x.line === y.line && (x.kind === 'stderr') === (y.kind === 'stderr');
}

/**
 * @param {DiffLine} l
 * @returns {string}
 */
function lineText(l) {
  if (typeof l === 'string') return l;
  return l == null ? '' : String(l.line);
}

/**
 * @param {ArrayLike<DiffLine>} lines
 * @param {number} i
 * @param {number} first
 * @returns {RowSide}
 */
function side(lines, i, first) {
  const l = lines[i];
  /** @type {RowSide} */
  const s = { n: first + i, text: lineText(l) };
  if (l != null && typeof l === 'object' && typeof l.kind === 'string') s.kind = l.kind;
  return s;
}

/**
 * @typedef {object} Ctx
 * @property {Int32Array} a
 * @property {Int32Array} b
 * @property {Uint8Array} delA lines of a not in the alignment
 * @property {Uint8Array} delB lines of b not in the alignment
 * @property {Int32Array} countA scratch: occurrences per id in the current region of a
 * @property {Int32Array} countB
 * @property {Int32Array} posB scratch: where in b an id was last seen
 * @property {number} maxD
 * @property {number} work what is left of the work budget
 * @property {boolean} approximate
 * @property {number} splitX the split point middleSnake found
 * @property {number} splitY
 */

/**
 * Takes the region last pushed on `stack` (a0, a1, b0, b1), trims the lines both sides share at
 * its start and end, and marks it changed when a side is then empty. The trimmed region, or
 * null when nothing of it is left to align.
 * @param {Ctx} ctx
 * @param {number[]} stack
 * @returns {[number, number, number, number] | null}
 */
function popTrimmed(ctx, stack) {
  const { a, b } = ctx;
  let b1 = /** @type {number} */ (stack.pop());
  let b0 = /** @type {number} */ (stack.pop());
  let a1 = /** @type {number} */ (stack.pop());
  let a0 = /** @type {number} */ (stack.pop());
  while (a0 < a1 && b0 < b1 && a[a0] === b[b0]) {
    a0++;
    b0++;
  }
  while (a0 < a1 && b0 < b1 && a[a1 - 1] === b[b1 - 1]) {
    a1--;
    b1--;
  }
  if (a0 === a1 || b0 === b1) {
    markChanged(ctx, a0, a1, b0, b1);
    return null;
  }
  return [a0, a1, b0, b1];
}

/**
 * Aligns a[a0,a1) with b[b0,b1), marking the lines left out. Regions wait on an explicit
 * stack, so deep splits cannot overflow the call stack.
 * @param {Ctx} ctx
 * @param {number} a0
 * @param {number} a1
 * @param {number} b0
 * @param {number} b1
 */
function alignRegions(ctx, a0, a1, b0, b1) {
  const stack = [a0, a1, b0, b1];
  while (stack.length > 0) {
    const region = popTrimmed(ctx, stack);
    if (region === null) continue;
    [a0, a1, b0, b1] = region;
    if (ctx.work <= 0) {
      ctx.approximate = true;
      markChanged(ctx, a0, a1, b0, b1);
      continue;
    }
    const anchors = uniqueAnchors(ctx, a0, a1, b0, b1);
    if (anchors === null) {
      markChanged(ctx, a0, a1, b0, b1); // nothing in common: one change, exactly
      continue;
    }
    if (anchors.length === 0) {
      myers(ctx, a0, a1, b0, b1);
      continue;
    }
    // The stretches between anchors, pushed last first so they are aligned in order.
    let ea = a1;
    let eb = b1;
    for (let k = anchors.length - 2; k >= 0; k -= 2) {
      const ai = anchors[k];
      const bi = anchors[k + 1];
      if (ai + 1 < ea || bi + 1 < eb) stack.push(ai + 1, ea, bi + 1, eb);
      ea = ai;
      eb = bi;
    }
    stack.push(a0, ea, b0, eb);
  }
}

/**
 * Lines that occur exactly once in each region, as the longest chain increasing on both
 * sides: pairs (index in a, index in b), flat. null when the regions share no line at all.
 * @param {Ctx} ctx
 * @param {number} a0
 * @param {number} a1
 * @param {number} b0
 * @param {number} b1
 * @returns {number[] | null}
 */
function uniqueAnchors(ctx, a0, a1, b0, b1) {
  const { a, b, countA, countB, posB } = ctx;
  ctx.work -= (a1 - a0) + (b1 - b0);
  for (let i = a0; i < a1; i++) countA[a[i]]++;
  for (let j = b0; j < b1; j++) {
    countB[b[j]]++;
    posB[b[j]] = j;
  }
  let shared = false;
  const most = Math.min(a1 - a0, b1 - b0);
  const candA = new Int32Array(most);
  const candB = new Int32Array(most);
  let nCand = 0;
  for (let i = a0; i < a1; i++) {
    const id = a[i];
    if (countB[id] > 0) {
      shared = true;
      if (countA[id] === 1 && countB[id] === 1) {
        candA[nCand] = i;
        candB[nCand] = posB[id];
        nCand++;
      }
    }
  }
  for (let i = a0; i < a1; i++) countA[a[i]] = 0;
  for (let j = b0; j < b1; j++) countB[b[j]] = 0;
  if (!shared) return null;
  const chain = longestIncreasing(candB.subarray(0, nCand));
  /** @type {number[]} */
  const out = [];
  for (const k of chain) out.push(candA[k], candB[k]);
  return out;
}

/**
 * Indices of a longest strictly increasing subsequence of v (patience sorting).
 * @param {Int32Array} v
 * @returns {number[]}
 */
function longestIncreasing(v) {
  const n = v.length;
  if (n === 0) return [];
  const tails = new Int32Array(n); // index of the smallest tail of each pile
  const prev = new Int32Array(n);
  let piles = 0;
  for (let i = 0; i < n; i++) {
    let lo = 0;
    let hi = piles;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (v[tails[mid]] < v[i]) lo = mid + 1;
      else hi = mid;
    }
    prev[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
    if (lo === piles) piles++;
  }
  const out = new Array(piles);
  let k = tails[piles - 1];
  for (let p = piles - 1; p >= 0; p--) {
    out[p] = k;
    k = prev[k];
  }
  return out;
}

/**
 * @param {Ctx} ctx
 * @param {number} a0
 * @param {number} a1
 * @param {number} b0
 * @param {number} b1
 */
function markChanged(ctx, a0, a1, b0, b1) {
  ctx.delA.fill(1, a0, a1);
  ctx.delB.fill(1, b0, b1);
}

/**
 * Myers' divide and conquer: find the middle snake of the shortest edit script, align both
 * halves. The search for a middle snake stops at half the distance bound or when the work
 * budget runs out; the region is then one change.
 * @param {Ctx} ctx
 * @param {number} a0
 * @param {number} a1
 * @param {number} b0
 * @param {number} b1
 */
function myers(ctx, a0, a1, b0, b1) {
  const stack = [a0, a1, b0, b1];
  while (stack.length > 0) {
    const region = popTrimmed(ctx, stack);
    if (region === null) continue;
    [a0, a1, b0, b1] = region;
    const found = middleSnake(ctx, a0, a1, b0, b1);
    if (found !== SNAKE_FOUND) {
      if (found === SNAKE_GAVE_UP) ctx.approximate = true;
      markChanged(ctx, a0, a1, b0, b1);
      continue;
    }
    const x = a0 + ctx.splitX;
    const y = b0 + ctx.splitY;
    stack.push(x, a1, y, b1);
    stack.push(a0, x, b0, y);
  }
}

/**
 * Finds a point on the middle snake of a[a0,a1) against b[b0,b1), both non-empty and with
 * different first and last lines, and leaves it in ctx.splitX/splitY (relative to the
 * region). The point splits the region into two smaller ones that each have a shorter edit
 * script. A search that ends without the paths meeting means the regions share no line
 * (the shortest script deletes and inserts everything); one stopped by the bound or the
 * budget gives up.
 * @param {Ctx} ctx
 * @param {number} a0
 * @param {number} a1
 * @param {number} b0
 * @param {number} b1
 * @returns {number} SNAKE_FOUND, SNAKE_NONE or SNAKE_GAVE_UP
 */
function middleSnake(ctx, a0, a1, b0, b1) {
  const { a, b } = ctx;
  const n = a1 - a0;
  const m = b1 - b0;
  const natural = Math.ceil((n + m) / 2);
  const maxD = Math.min(natural, Math.ceil(ctx.maxD / 2));
  const off = maxD + 1;
  const size = 2 * maxD + 3;
  const vf = new Int32Array(size).fill(-1); // furthest x per diagonal k = x - y, forwards
  const vb = new Int32Array(size).fill(-1); // furthest x walked back from the end, per k
  vf[off + 1] = 0;
  vb[off + 1] = 0;
  const delta = n - m;
  const front = (delta & 1) !== 0;
  let kfStart = 0;
  let kfEnd = 0;
  let kbStart = 0;
  let kbEnd = 0;
  for (let d = 0; d < maxD; d++) {
    if (ctx.work <= 0) return SNAKE_GAVE_UP;
    let steps = 0;
    for (let k = -d + kfStart; k <= d - kfEnd; k += 2) {
      const ko = off + k;
      let x = k === -d || (k !== d && vf[ko - 1] < vf[ko + 1]) ? vf[ko + 1] : vf[ko - 1] + 1;
      let y = x - k;
      const x0 = x;
      while (x < n && y < m && a[a0 + x] === b[b0 + y]) {
        x++;
        y++;
      }
      steps += x - x0 + 1;
      vf[ko] = x;
      if (x > n) kfEnd += 2;
      else if (y > m) kfStart += 2;
      else if (front) {
        const kb = off + delta - k;
        if (kb >= 0 && kb < size && vb[kb] !== -1 && x >= n - vb[kb]) {
          ctx.work -= steps;
          return splitAt(ctx, x, y, n, m);
        }
      }
    }
    for (let k = -d + kbStart; k <= d - kbEnd; k += 2) {
      const ko = off + k;
      let x = k === -d || (k !== d && vb[ko - 1] < vb[ko + 1]) ? vb[ko + 1] : vb[ko - 1] + 1;
      let y = x - k;
      const x0 = x;
      while (x < n && y < m && a[a1 - 1 - x] === b[b1 - 1 - y]) {
        x++;
        y++;
      }
      steps += x - x0 + 1;
      vb[ko] = x;
      if (x > n) kbEnd += 2;
      else if (y > m) kbStart += 2;
      else if (!front) {
        const kf = off + delta - k;
        if (kf >= 0 && kf < size && vf[kf] !== -1) {
          const xf = vf[kf];
          const yf = xf - (kf - off);
          if (xf >= n - x) {
            ctx.work -= steps;
            return splitAt(ctx, xf, yf, n, m);
          }
        }
      }
    }
    ctx.work -= steps;
  }
  return maxD === natural ? SNAKE_NONE : SNAKE_GAVE_UP;
}

/**
 * @param {Ctx} ctx
 * @param {number} x
 * @param {number} y
 * @param {number} n
 * @param {number} m
 * @returns {number}
 */
function splitAt(ctx, x, y, n, m) {
  // A split at a corner would hand the whole region back unchanged; never expected, but a
  // loop is worse than a coarse answer.
  if ((x === 0 && y === 0) || (x === n && y === m)) return SNAKE_GAVE_UP;
  ctx.splitX = x;
  ctx.splitY = y;
  return SNAKE_FOUND;
}

/**
 * @callback EmitHunk
 * @param {DiffRow[]} rows
 * @param {Hunk} h
 * @param {number} d
 * @returns {void}
 */

/**
 * @param {ArrayLike<DiffLine>} left
 * @param {ArrayLike<DiffLine>} right
 * @param {DiffResult} diff
 * @param {number} context
 * @param {EmitHunk} emit
 * @returns {DiffRow[]}
 */
function buildRows(left, right, diff, context, emit) {
  const ctxLines = Math.max(0, context);
  /** @type {DiffRow[]} */
  const rows = [];
  let i = 0; // next left index not yet shown
  let j = 0;
  const hunks = diff.hunks;
  for (let d = 0; d <= hunks.length; d++) {
    const h = d < hunks.length ? hunks[d] : null;
    const runEnd = h ? h.leftIndex : diff.leftLength;
    const run = runEnd - i; // unchanged lines before this hunk (or to the end)
    const head = d === 0 ? 0 : Math.min(run, ctxLines); // after the previous hunk
    const tail = h ? Math.min(run - head, ctxLines) : 0; // before this hunk
    let hidden = run - head - tail;
    let shownHead = head;
    if (hidden < MIN_HIDDEN_LINES) {
      shownHead += hidden;
      hidden = 0;
    }
    for (let k = 0; k < shownHead; k++) pushSame(rows, left, right, diff, i + k, j + k);
    if (hidden > 0) {
      rows.push({
        type: 'skip',
        count: hidden,
        leftFrom: diff.leftFirstLineNumber + i + shownHead,
        rightFrom: diff.rightFirstLineNumber + j + shownHead,
      });
    }
    for (let k = run - tail; k < run; k++) pushSame(rows, left, right, diff, i + k, j + k);
    if (!h) break;
    emit(rows, h, d);
    i = h.leftIndex + h.leftCount;
    j = h.rightIndex + h.rightCount;
  }
  return rows;
}

/**
 * @param {DiffRow[]} rows
 * @param {ArrayLike<DiffLine>} left
 * @param {ArrayLike<DiffLine>} right
 * @param {DiffResult} diff
 * @param {number} i
 * @param {number} j
 */
function pushSame(rows, left, right, diff, i, j) {
  rows.push({ type: 'same', left: side(left, i, diff.leftFirstLineNumber), right: side(right, j, diff.rightFirstLineNumber) });
}

/** Unchanged lines shown before and after each difference: enough to recognise the place. */
export const DIFF_CONTEXT_LINES = 3;

/** A collapsed stretch hides at least this many lines; a shorter one is cheaper to show. */
export const MIN_HIDDEN_LINES = 3;

/**
 * Edit distance past which a region without unique anchor lines is reported as one change.
 * The middle-snake search costs about D² steps plus the snakes: 20,000 keeps a worst piece
 * well under a second in a browser worker.
 */
export const MAX_EDIT_DISTANCE = 20000;

/**
 * Work budget of one diff, in inner-loop steps (line comparisons and diagonal visits):
 * about a second of a browser worker's time; whatever is still unaligned when it runs out
 * is reported as one change per region.
 */
export const MAX_DIFF_WORK = 200_000_000;

/** The placeholder every volatile token is compared as; a private-use character no log holds. */
export const VOLATILE_TOKEN = '\uE000';

// What a middle-snake search ends with.
const SNAKE_FOUND = 0;
const SNAKE_NONE = 1;
const SNAKE_GAVE_UP = 2;

// FNV-1a: a fast, well-spread 32-bit string hash; stderr lines start from another seed so
// the same words on the two streams rarely share a slot.
const HASH_SEED = 0x811c9dc5 | 0;
const HASH_SEED_STDERR = 0x050c5d1f;
const HASH_PRIME = 0x01000193;

// The volatile tokens, longest forms first so a timestamp is not eaten digit by digit.
const VOLATILE_RE = new RegExp(
  [
    // UUIDs
    '\\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b',
    // ISO dates with an optional time and zone
    '\\d{4}-\\d{2}-\\d{2}(?:[T ]\\d{2}:\\d{2}(?::\\d{2}(?:[.,]\\d+)?)?(?:Z|[+-]\\d{2}:?\\d{2})?)?',
    // clock times
    '\\d{1,2}:\\d{2}(?::\\d{2})?(?:[.,]\\d+)?',
    // 0x-prefixed hex
    '\\b0[xX][0-9a-fA-F]+\\b',
    // hex ids: seven or more hex digits, at least one a digit and one a letter
    '\\b(?=[0-9a-fA-F]*\\d)(?=[0-9a-fA-F]*[a-fA-F])[0-9a-fA-F]{7,}\\b',
    // compact durations, possibly compound: 12ms, 3m2s, 1h2m3.5s
    '\\d+(?:\\.\\d+)?(?:ns|us|µs|ms|h|m|s)(?:\\d+(?:\\.\\d+)?(?:ns|us|µs|ms|h|m|s))*(?![A-Za-z])',
    // spaced durations: 1.5 s, 2 hours
    '\\d+(?:\\.\\d+)?\\s(?:ns|us|µs|ms|s|secs?|seconds?|mins?|minutes?|h|hrs?|hours?|days?)(?![A-Za-z])',
    // any other number
    '\\d+(?:\\.\\d+)?',
  ].join('|'),
  'g',
);
