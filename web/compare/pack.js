// @ts-check
// Plain helpers of the Compare view: the compact form an output travels to the diff worker
// in, which sessions a comparison is between, what the runner no longer holds, and which
// rows of a long diff are in view. No DOM here, so node tests them without a browser.

/**
 * An output as it travels to the worker: every line's text one after the other as UTF-8,
 * where each line ends, and which lines are stderr. Three buffers are moved to the worker
 * (transferred, not copied), where a hundred thousand small objects would be copied one by
 * one on the page's thread.
 * @typedef {object} PackedLines
 * @property {Uint8Array} bytes the lines' texts, joined, as UTF-8
 * @property {Int32Array} ends ends[i]: where line i ends in the decoded text (UTF-16 units)
 * @property {Uint8Array} stderr stderr[i]: 1 when line i came on stderr
 */

const ENCODER = new TextEncoder();
const DECODER = new TextDecoder();

/**
 * @param {ArrayLike<string | {kind?: unknown, line?: unknown}>} lines
 * @returns {PackedLines}
 */
export function packLines(lines) {
  const n = lines.length;
  const ends = new Int32Array(n);
  const stderr = new Uint8Array(n);
  /** @type {string[]} */
  const texts = new Array(n);
  let end = 0;
  for (let i = 0; i < n; i++) {
    const l = lines[i];
    let t;
    if (typeof l === 'string') t = l;
    else if (l != null && typeof l === 'object') {
      t = l.line == null ? '' : String(l.line);
      if (l.kind === 'stderr') stderr[i] = 1;
    } else t = '';
    texts[i] = t;
    end += t.length;
    ends[i] = end;
  }
  // A lone surrogate (never in JSON the runner sends) would come back as U+FFFD, of the
  // same length: the offsets hold.
  return { bytes: ENCODER.encode(texts.join('')), ends: ends, stderr: stderr };
}

/**
 * The buffers of packed outputs, to transfer with the message that carries them.
 * @param {PackedLines[]} pieces
 * @returns {ArrayBuffer[]}
 */
export function packedBuffers(pieces) {
  /** @type {ArrayBuffer[]} */
  const out = [];
  for (const p of pieces) out.push(/** @type {ArrayBuffer} */ (p.bytes.buffer), /** @type {ArrayBuffer} */ (p.ends.buffer), /** @type {ArrayBuffer} */ (p.stderr.buffer));
  return out;
}

/**
 * The lines of a packed output, or of a list of packed pieces one after the other, as the
 * diff takes them.
 * @param {unknown} packed
 * @returns {{kind: string, line: string}[]}
 * @throws {TypeError} when it is not a packed output
 */
export function unpackLines(packed) {
  const pieces = Array.isArray(packed) ? packed : [packed];
  /** @type {{kind: string, line: string}[]} */
  const out = [];
  for (const piece of pieces) {
    const p = /** @type {Partial<PackedLines> | null} */ (piece);
    if (!p || !(p.bytes instanceof Uint8Array) || !(p.ends instanceof Int32Array) || !(p.stderr instanceof Uint8Array) || p.stderr.length !== p.ends.length) {
      throw new TypeError('Compare needs two packed outputs');
    }
    const text = DECODER.decode(p.bytes);
    const n = p.ends.length;
    let start = 0;
    for (let i = 0; i < n; i++) {
      const end = p.ends[i];
      if (end < start || end > text.length) throw new TypeError('Compare got a damaged output (line ' + (out.length + 1) + ')');
      out.push({ kind: p.stderr[i] ? 'stderr' : 'stdout', line: text.slice(start, end) });
      start = end;
    }
  }
  return out;
}

/**
 * How many lines a session's result says it printed (its stdout and stderr).
 * @param {unknown} result
 * @returns {number}
 */
export function resultLineCount(result) {
  if (!result || typeof result !== 'object') return 0;
  const r = /** @type {{lines?: unknown, stdout?: unknown, stderr?: unknown}} */ (result);
  // A result in brief (the service's summary) carries the count; a whole one, its outputs.
  if (typeof r.lines === 'number' && r.lines >= 0) return r.lines;
  return countLines(r.stdout) + countLines(r.stderr);
}

/**
 * The two sessions a #/compare/A/B route names, or why it names none.
 * @param {string[]} segments the route's segments after "compare"
 * @returns {{left: number, right: number} | {error: string}}
 */
export function parseCompareIds(segments) {
  if (segments.length !== 2) return { error: 'A comparison names two sessions: #/compare/A/B' };
  const ids = [];
  for (const s of segments) {
    if (!/^\d{1,10}$/.test(s) || Number(s) < 1 || Number(s) > MAX_SESSION_ID) {
      return { error: 'Not a session id: ' + (s.length > 40 ? s.slice(0, 40) + '…' : s) };
    }
    ids.push(Number(s));
  }
  if (ids[0] === ids[1]) return { error: 'Session #' + ids[0] + ' cannot be compared with itself: choose two different sessions' };
  return { left: ids[0], right: ids[1] };
}

/**
 * How many earliest lines of a session's output the runner no longer held when it was read:
 * its result counts every line it captured, its log ring only the latest. The first line
 * read is then line gone + 1, as the session's own view numbers it.
 * @param {unknown} result the session's result ({stdout, stderr}) or null
 * @param {number} received lines read
 * @returns {number}
 */
export function linesGone(result, received) {
  return Math.max(0, resultLineCount(result) - received);
}

/**
 * @param {unknown} s
 * @returns {number}
 */
function countLines(s) {
  if (typeof s !== 'string' || s === '') return 0;
  let n = 0;
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n += 1;
  return s.charAt(s.length - 1) === '\n' ? n : n + 1;
}

/**
 * A script as lines for the diff; a trailing newline adds no empty line.
 * @param {unknown} script
 * @returns {string[]}
 */
export function scriptLines(script) {
  if (typeof script !== 'string' || script === '') return [];
  const lines = script.split(/\r?\n/);
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

/**
 * Rows [from, to) to draw for a scroll position, with `overscan` rows either side.
 * @param {number} scrollTop
 * @param {number} viewHeight
 * @param {number} rowHeight
 * @param {number} rowCount
 * @param {number} overscan
 * @returns {{from: number, to: number}}
 */
export function visibleRows(scrollTop, viewHeight, rowHeight, rowCount, overscan) {
  if (rowCount <= 0 || rowHeight <= 0) return { from: 0, to: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const last = Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / rowHeight);
  const from = Math.max(0, Math.min(rowCount - 1, first - overscan));
  const to = Math.min(rowCount, Math.max(from + 1, last + overscan));
  return { from: from, to: to };
}

/**
 * Earlier sessions to look at for a previous run of session `id`, newest first: the listed
 * ids below it, or, before the list has loaded, the ids just below it.
 * @param {number} id
 * @param {ArrayLike<unknown>} listed ids of the listed sessions, any order (may be empty)
 * @param {number} limit
 * @returns {number[]}
 */
export function earlierIds(id, listed, limit) {
  /** @type {number[]} */
  const out = [];
  if (listed.length === 0) {
    for (let k = id - 1; k >= 1 && out.length < limit; k--) out.push(k);
    return out;
  }
  for (let i = 0; i < listed.length; i++) {
    const v = Number(listed[i]);
    if (Number.isInteger(v) && v >= 1 && v < id) out.push(v);
  }
  out.sort(function (x, y) {
    return y - x;
  });
  return out.length > limit ? out.slice(0, limit) : out;
}

/**
 * The latest earlier run of the same script among `candidates` (newest first), asking
 * `scriptOf` for a few at a time; a candidate whose script cannot be read is passed over.
 * `isCurrent` false stops the search (its answer is then ignored).
 * @param {string} script
 * @param {number[]} candidates
 * @param {(id: number) => Promise<unknown>} scriptOf
 * @param {() => boolean} [isCurrent]
 * @returns {Promise<number | null>}
 */
export async function findPreviousRun(script, candidates, scriptOf, isCurrent) {
  for (let i = 0; i < candidates.length; i += PREVIOUS_RUN_BATCH) {
    const batch = candidates.slice(i, i + PREVIOUS_RUN_BATCH);
    const scripts = await Promise.all(
      batch.map(function (id) {
        return scriptOf(id).catch(function () {
          return null;
        });
      })
    );
    if (isCurrent && !isCurrent()) return null;
    for (let k = 0; k < batch.length; k++) if (scripts[k] === script) return batch[k];
  }
  return null;
}

/** Earlier sessions asked for their script at once while looking for a previous run. */
export const PREVIOUS_RUN_BATCH = 5;

/** The largest session id the runner gives (its ids are unsigned 32-bit numbers). */
export const MAX_SESSION_ID = 0xffffffff;
