// @ts-check
// The matching half of the search over every run: a query compiled once with Find's options
// (match case, regular expression), then one matcher per session fed its lines page by page.
// Each counts every match and keeps the first few matching lines with a short excerpt;
// a budget shared by all sessions bounds how many are kept in all. Results are plain data,
// so the matching can run in a worker.

/**
 * @typedef {{matchCase?: boolean, regex?: boolean}} QueryOptions
 * @typedef {{name: 'SyntaxError', message: string}} QueryError
 * @typedef {{ok: true, re: RegExp | null} | {ok: false, error: QueryError}} CompiledQuery
 *   `re` is null for an empty query, which matches nothing
 * @typedef {string | {line: string, kind?: string, n?: number}} SearchLine
 */

/**
 * @typedef {object} LineMatch
 * @property {number} n line number
 * @property {string} excerpt part of the line around its first match
 * @property {number} start where the match starts in the excerpt
 * @property {number} end where it ends in the excerpt (cut at the excerpt's end)
 * @property {string} [kind] the line's stream, when given
 */

/**
 * @typedef {object} SessionMatches
 * @property {number} count matches counted, every one
 * @property {number} lines lines with at least one match
 * @property {LineMatch[]} first the first matching lines, in order
 * @property {boolean} truncated matching lines were left out of `first` (a cap or the budget)
 */

/**
 * @typedef {object} MatchBudget
 * @property {number} remaining line matches that may still be kept, over all sessions
 */

/**
 * @typedef {object} MatcherOptions
 * @property {number} [firstLineNumber] number of the first line added (default 1)
 * @property {number} [maxKept] matching lines kept (default MAX_KEPT_PER_SESSION)
 * @property {MatchBudget} [budget] shared with the other sessions' matchers
 * @property {(line: SearchLine) => string} [textOf] the visible text of a line (default: its text)
 */

/**
 * @typedef {object} SessionMatcher
 * @property {(lines: readonly SearchLine[]) => void} add the next lines, in order
 * @property {() => SessionMatches} result what is found so far
 */

/**
 * Compiles a query as Find does: literal text unless `regex`, case folded unless
 * `matchCase`. An invalid regular expression gives an error whose message is the browser's
 * own, starting "Invalid regular expression".
 * @param {string} query
 * @param {QueryOptions} [opts]
 * @returns {CompiledQuery}
 */
export function compileQuery(query, opts = {}) {
  if (query === '') return { ok: true, re: null };
  const flags = opts.matchCase ? 'g' : 'gi';
  const source = opts.regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  try {
    return { ok: true, re: new RegExp(source, flags) };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    return {
      ok: false,
      error: { name: 'SyntaxError', message: message.startsWith(INVALID_PREFIX) ? message : INVALID_PREFIX + ': ' + message },
    };
  }
}

/**
 * A budget of kept line matches for one search over all sessions.
 * @param {number} [max]
 * @returns {MatchBudget}
 */
export function createMatchBudget(max = MAX_KEPT_TOTAL) {
  return { remaining: Math.max(0, Math.floor(max)) };
}

/**
 * A matcher for one session's lines.
 * @param {CompiledQuery} query
 * @param {MatcherOptions} [opts]
 * @returns {SessionMatcher}
 * @throws {TypeError} for a query that did not compile
 */
export function createSessionMatcher(query, opts = {}) {
  if (!query.ok) throw new TypeError(query.error.message);
  const re = query.re ? new RegExp(query.re.source, query.re.flags) : null; // own lastIndex
  const maxKept = Math.max(0, Math.floor(opts.maxKept ?? MAX_KEPT_PER_SESSION));
  const budget = opts.budget || createMatchBudget();
  const textOf = opts.textOf || plainText;
  let nextNumber = opts.firstLineNumber ?? 1;
  /** @type {SessionMatches} */
  const found = { count: 0, lines: 0, first: [], truncated: false };
  return {
    add: function (lines) {
      for (let i = 0; i < lines.length; i++) {
        const l = lines[i];
        const n = l != null && typeof l === 'object' && typeof l.n === 'number' ? l.n : nextNumber;
        nextNumber = n + 1;
        if (!re) continue;
        let text = textOf(l);
        if (text.length > MAX_SEARCHED_LINE_CHARS) text = text.slice(0, MAX_SEARCHED_LINE_CHARS);
        const first = countMatches(re, text);
        if (first.count === 0) continue;
        found.count += first.count;
        found.lines += 1;
        if (found.first.length < maxKept && budget.remaining > 0) {
          budget.remaining -= 1;
          /** @type {LineMatch} */
          const m = excerpt(text, first.start, first.end);
          m.n = n;
          if (l != null && typeof l === 'object' && typeof l.kind === 'string') m.kind = l.kind;
          found.first.push(m);
        } else {
          found.truncated = true;
        }
      }
    },
    result: function () {
      return { count: found.count, lines: found.lines, first: found.first.slice(), truncated: found.truncated };
    },
  };
}

/**
 * Matches a whole list of lines at once; the error for an invalid query.
 * @param {readonly SearchLine[]} lines
 * @param {string} query
 * @param {QueryOptions & MatcherOptions} [opts]
 * @returns {SessionMatches | {error: QueryError}}
 */
export function matchLines(lines, query, opts = {}) {
  const q = compileQuery(query, opts);
  if (!q.ok) return { error: q.error };
  const m = createSessionMatcher(q, opts);
  m.add(lines);
  return m.result();
}

/**
 * @param {SearchLine} l
 * @returns {string}
 */
function plainText(l) {
  if (typeof l === 'string') return l;
  return l == null ? '' : String(l.line);
}

/**
 * Every non-empty match of a line (an empty match marks nothing, as in Find), and where the
 * first one is.
 * @param {RegExp} re
 * @param {string} text
 * @returns {{count: number, start: number, end: number}}
 */
function countMatches(re, text) {
  re.lastIndex = 0;
  let count = 0;
  let start = -1;
  let end = -1;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m[0] === '') {
      re.lastIndex++;
      continue;
    }
    if (count === 0) {
      start = m.index;
      end = m.index + m[0].length;
    }
    count += 1;
  }
  return { count: count, start: start, end: end };
}

/**
 * The part of a line shown for its match: a little before it and as much after as fits,
 * with an ellipsis where the line was cut.
 * @param {string} text
 * @param {number} start
 * @param {number} end
 * @returns {LineMatch}
 */
function excerpt(text, start, end) {
  const from = Math.max(0, start - EXCERPT_LEAD_CHARS);
  const to = Math.min(text.length, from + EXCERPT_CHARS);
  const head = from > 0 ? ELLIPSIS : '';
  const tail = to < text.length ? ELLIPSIS : '';
  const shift = head.length - from;
  return {
    n: 0,
    excerpt: head + text.slice(from, to) + tail,
    start: start + shift,
    end: Math.min(end, to) + shift,
  };
}

/** Matching lines kept per session: enough to show where a run matched, a click opens it. */
export const MAX_KEPT_PER_SESSION = 5;

/**
 * Matching lines kept over all sessions of one search: a search over hundreds of runs keeps
 * a bounded list to draw, however many lines match.
 */
export const MAX_KEPT_TOTAL = 500;

/** Characters of an excerpt, the line's own only: about one line of the results list. */
export const EXCERPT_CHARS = 120;

/** Characters shown before the match, so it is seen in its place. */
export const EXCERPT_LEAD_CHARS = 30;

/**
 * Characters of a line searched: the log viewer holds no more of a line than this, and a
 * pattern's cost grows with the text it runs over.
 */
export const MAX_SEARCHED_LINE_CHARS = 64 * 1024;

const INVALID_PREFIX = 'Invalid regular expression';
const ELLIPSIS = '\u2026';
