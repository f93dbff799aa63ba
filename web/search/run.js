// @ts-check
// One search over every run: each session's lines are paged from the runner, a few sessions
// at a time, and matched as they come; each session's result is reported as it finishes.
// A session the runner no longer holds, or one it fails to give, is noted and the search
// goes on; a runner that stops answering (or cannot be reached) ends the search with what
// was found so far.

import { stripControls } from '../log-viewer/ansi.js';
import { createMatchBudget, createSessionMatcher } from './matcher.js';
import { runBounded, SEARCH_CONCURRENCY } from './scheduler.js';
import { classifyFailure, errorMessage, withDeadline } from './calls.js';

/**
 * @typedef {import('./matcher.js').CompiledQuery} CompiledQuery
 * @typedef {import('./matcher.js').SessionMatches} SessionMatches
 * @typedef {import('./matcher.js').MatchBudget} MatchBudget
 * @typedef {import('./calls.js').FailureKind} FailureKind
 */

/**
 * A session as the sessions list gives it.
 * @typedef {{id: number, status?: unknown, started_at_ms?: unknown}} SessionRecord
 */

/**
 * @typedef {object} SessionResult
 * @property {SessionRecord} session
 * @property {number} index the session's place in the searched list
 * @property {SessionMatches} matches line numbers count from the session's first line
 * @property {number} held lines the runner gave
 */

/**
 * @typedef {object} SearchProgress
 * @property {number} searched sessions finished, failed ones included
 * @property {number} total
 * @property {number} matches
 * @property {number} matchedSessions
 */

/**
 * @typedef {object} SearchSummary
 * @property {'done' | 'cancelled' | 'stopped'} state stopped: the runner stopped answering
 * @property {number} searched
 * @property {number} total
 * @property {number} matches
 * @property {number} matchedSessions
 * @property {number} vanished sessions the runner no longer held
 * @property {number[]} vanishedIds the first few of them
 * @property {number} failed sessions that could not be searched otherwise
 * @property {{id: number, message: string}[]} failures the first few of them
 * @property {string} stopReason why a stopped search stopped ('' otherwise)
 */

/**
 * @typedef {object} SearchDeps
 * @property {(sessionId: number, afterTs: number, limit: number, signal: AbortSignal) => Promise<unknown>} fetchPage
 *   one page of a session's lines: {lines, next_ts_ms}
 * @property {(sessionId: number, heldLines: number, signal: AbortSignal) => Promise<number>} earlierLinesMissing
 *   how many of the session's earliest lines the runner no longer holds
 * @property {number} [concurrency] sessions searched at a time (default SEARCH_CONCURRENCY)
 * @property {number} [requestTimeoutMs] deadline of each call (default SEARCH_REQUEST_TIMEOUT_MS)
 * @property {number} [pageLimit] lines asked for per page (default SEARCH_PAGE_LIMIT)
 * @property {MatchBudget} [budget] line matches kept over the whole search
 * @property {(line: import('./matcher.js').SearchLine) => string} [textOf] the text searched of a line (default visibleText)
 */

/**
 * @typedef {object} SearchHandlers
 * @property {(result: SessionResult) => void} [onMatches] a session with at least one match
 * @property {(progress: SearchProgress) => void} [onProgress]
 */

/**
 * @typedef {object} SearchRun
 * @property {Promise<SearchSummary>} done
 * @property {() => void} cancel
 */

/**
 * Searches the sessions, in the order given, for a compiled (valid) query.
 * @param {readonly SessionRecord[]} sessions
 * @param {CompiledQuery} query
 * @param {SearchDeps} deps
 * @param {SearchHandlers} [handlers]
 * @returns {SearchRun}
 */
export function startSearch(sessions, query, deps, handlers = {}) {
  if (!query.ok) throw new TypeError(query.error.message);
  const timeoutMs = deps.requestTimeoutMs ?? SEARCH_REQUEST_TIMEOUT_MS;
  const pageLimit = deps.pageLimit ?? SEARCH_PAGE_LIMIT;
  const budget = deps.budget || createMatchBudget();
  const textOf = deps.textOf || visibleText;
  let matchedSessions = 0;
  let vanished = 0;
  let failed = 0;
  /** @type {number[]} */
  const vanishedIds = [];
  /** @type {{id: number, message: string}[]} */
  const failures = [];
  let stopReason = '';

  /**
   * @param {SessionRecord} session
   * @param {AbortSignal} signal
   * @param {number} index
   * @returns {Promise<SessionResult>}
   */
  async function searchOne(session, signal, index) {
    const id = session.id;
    const matcher = createSessionMatcher(query, { budget: budget, textOf: textOf });
    let after = 0;
    let held = 0;
    for (let page = 0; page < MAX_PAGES_PER_SESSION; page++) {
      const answer = await withDeadline(signal, timeoutMs, function (s) {
        return deps.fetchPage(id, after, pageLimit, s);
      });
      const given = linesOf(answer);
      // A runner that ignores after_ts_ms answers from the start again: those lines are
      // not counted twice.
      const lines = after > 0 ? linesAfter(given, after) : given;
      if (lines.length === 0) break;
      matcher.add(lines);
      held += lines.length;
      const next = nextOf(answer);
      if (given.length < pageLimit || next === null || next <= after) break;
      after = next;
    }
    const matches = matcher.result();
    // Only the kept lines carry numbers: a session whose matches were all left out (the
    // search's budget is spent) costs no further call.
    if (matches.first.length > 0) {
      const missing = await withDeadline(signal, timeoutMs, function (s) {
        return deps.earlierLinesMissing(id, held, s);
      });
      const shift = Number.isFinite(missing) && missing > 0 ? Math.floor(missing) : 0;
      for (const m of matches.first) m.n += shift;
    }
    return { session: session, index: index, matches: matches, held: held };
  }

  const run = runBounded(sessions, searchOne, {
    concurrency: deps.concurrency ?? SEARCH_CONCURRENCY,
    matchesOf: function (r) {
      return r.matches.count;
    },
    onOutcome: function (outcome) {
      if (outcome.ok) {
        if (outcome.value.matches.count > 0) {
          matchedSessions += 1;
          if (handlers.onMatches) handlers.onMatches(outcome.value);
        }
        return;
      }
      const kind = classifyFailure(outcome.error);
      const id = outcome.item.id;
      if (kind === 'vanished') {
        vanished += 1;
        if (vanishedIds.length < MAX_NOTED_SESSIONS) vanishedIds.push(id);
      } else if (kind === 'failed') {
        failed += 1;
        if (failures.length < MAX_NOTED_SESSIONS) failures.push({ id: id, message: errorMessage(outcome.error) });
      } else if (kind === 'stalled' || kind === 'unreachable') {
        stopReason = errorMessage(outcome.error);
        run.cancel();
      }
    },
    onProgress: function (p) {
      if (handlers.onProgress) handlers.onProgress({ searched: p.done, total: p.total, matches: p.matches, matchedSessions: matchedSessions });
    },
  });

  const done = run.done.then(function (s) {
    /** @type {SearchSummary} */
    const summary = {
      state: stopReason !== '' ? 'stopped' : s.cancelled ? 'cancelled' : 'done',
      searched: stopReason !== '' ? s.done - 1 : s.done, // the call that stopped it searched nothing
      total: s.total,
      matches: s.matches,
      matchedSessions: matchedSessions,
      vanished: vanished,
      vanishedIds: vanishedIds,
      failed: failed,
      failures: failures,
      stopReason: stopReason,
    };
    return summary;
  });
  return { done: done, cancel: run.cancel };
}

/**
 * @param {unknown} answer
 * @returns {unknown[]}
 */
function linesOf(answer) {
  if (answer == null || typeof answer !== 'object') return [];
  const lines = /** @type {{lines?: unknown}} */ (answer).lines;
  return Array.isArray(lines) ? lines : [];
}

/**
 * @param {unknown} answer
 * @returns {number | null}
 */
function nextOf(answer) {
  if (answer == null || typeof answer !== 'object') return null;
  const next = /** @type {{next_ts_ms?: unknown}} */ (answer).next_ts_ms;
  return typeof next === 'number' && Number.isFinite(next) ? next : null;
}

/**
 * The lines stamped after `after` (a line without a stamp is kept).
 * @param {unknown[]} lines
 * @param {number} after
 * @returns {any[]}
 */
function linesAfter(lines, after) {
  let i = 0;
  while (i < lines.length && stampOf(lines[i]) <= after) i++;
  return i === 0 ? lines : lines.slice(i);
}

/**
 * @param {unknown} line
 * @returns {number}
 */
function stampOf(line) {
  const ts = line != null && typeof line === 'object' ? /** @type {{timestamp_ms?: unknown}} */ (line).timestamp_ms : undefined;
  return typeof ts === 'number' ? ts : Infinity;
}

/**
 * The sessions to search, newest first: by start time, then by id (a session not started
 * yet counts as the newest). Records without a numeric id are left out.
 * @param {readonly unknown[]} records
 * @returns {SessionRecord[]}
 */
export function newestFirst(records) {
  /** @type {SessionRecord[]} */
  const out = [];
  for (const r of records) {
    if (r == null || typeof r !== 'object') continue;
    const id = /** @type {{id?: unknown}} */ (r).id;
    if (typeof id === 'number' && Number.isInteger(id) && id > 0) out.push(/** @type {SessionRecord} */ (r));
  }
  const started = (/** @type {SessionRecord} */ s) => (typeof s.started_at_ms === 'number' ? s.started_at_ms : Infinity);
  return out.sort(function (a, b) {
    const d = started(b) - started(a);
    return d > 0 ? 1 : d < 0 ? -1 : b.id - a.id;
  });
}

/**
 * The text a reader sees of a log line, as the log viewer shows it and finds in it: escape
 * codes and other controls left out.
 * @param {import('./matcher.js').SearchLine} l
 * @returns {string}
 */
export function visibleText(l) {
  const raw = typeof l === 'string' ? l : l == null || l.line == null ? '' : String(l.line);
  return CONTROLS.test(raw) ? stripControls(raw) : raw;
}

// Any control character: only a line holding one needs the escape-code parser.
// eslint-disable-next-line no-control-regex
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/;

/** Sessions searched at a time: the scheduler's bound on requests through the page's origin. */
export { SEARCH_CONCURRENCY };

/**
 * How long one call may take. A page of 5,000 lines comes back within a second even from a
 * busy runner; a call still unanswered after this long means the runner stopped answering.
 */
export const SEARCH_REQUEST_TIMEOUT_MS = 10000;

/** Lines asked for per page: the most the runner gives in one answer. */
export const SEARCH_PAGE_LIMIT = 5000;

/**
 * Pages read per session: a ring holds a few thousand lines, so this is only reached by a
 * runner whose paging never ends, which must not keep the search going forever.
 */
export const MAX_PAGES_PER_SESSION = 200;

/** Sessions named in a note about vanished or failed ones: the rest are counted. */
export const MAX_NOTED_SESSIONS = 5;
