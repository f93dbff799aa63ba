// @ts-check
// The search view's pure parts: its route, the bounded list of sessions shown (kept in the
// searched order however the results arrive) and the texts it shows.

/**
 * @typedef {object} SearchParams
 * @property {string} q
 * @property {boolean} matchCase
 * @property {boolean} regex
 */

/**
 * The view's parameters from its route's query: q, case=1, re=1.
 * @param {Record<string, string>} params
 * @returns {SearchParams}
 */
export function searchParamsOf(params) {
  const q = typeof params.q === 'string' ? params.q : '';
  return { q: q.length > MAX_QUERY_CHARS ? q.slice(0, MAX_QUERY_CHARS) : q, matchCase: params.case === '1', regex: params.re === '1' };
}

/**
 * The route of a search: "/search?q=...&case=1&re=1" (options only when on).
 * @param {SearchParams} p
 * @returns {string}
 */
export function searchRoute(p) {
  const parts = [];
  if (p.q !== '') parts.push('q=' + encodeURIComponent(p.q));
  if (p.matchCase) parts.push('case=1');
  if (p.regex) parts.push('re=1');
  return '/search' + (parts.length ? '?' + parts.join('&') : '');
}

/**
 * @param {SearchParams} a
 * @param {SearchParams} b
 * @returns {boolean}
 */
export function sameSearch(a, b) {
  return a.q === b.q && a.matchCase === b.matchCase && a.regex === b.regex;
}

/**
 * What to do to the shown list for a new entry.
 * @typedef {{at: number, evicted: number | null} | null} Placement
 *   insert at position `at` (after removing the entry with index `evicted`, the last shown,
 *   when the list was full); null: not shown
 */

/**
 * @typedef {object} ShownList
 * @property {(index: number) => Placement} add an entry with its place in the searched order
 * @property {() => number} size
 * @property {() => number} left sessions with matches not shown (the cap)
 */

/**
 * The sessions shown: at most `cap`, the earliest in the searched order among those found.
 * @param {number} [cap]
 * @returns {ShownList}
 */
export function createShownList(cap = MAX_SHOWN_SESSIONS) {
  const max = Math.max(1, Math.floor(cap));
  /** @type {number[]} */
  const shown = [];
  let left = 0;
  return {
    add: function (index) {
      let at = shown.length;
      while (at > 0 && shown[at - 1] > index) at--;
      if (shown.length < max) {
        shown.splice(at, 0, index);
        return { at: at, evicted: null };
      }
      left += 1;
      if (at === shown.length) return null;
      const evicted = /** @type {number} */ (shown.pop());
      shown.splice(at, 0, index);
      return { at: at, evicted: evicted };
    },
    size: function () {
      return shown.length;
    },
    left: function () {
      return left;
    },
  };
}

/**
 * @param {number} n
 * @param {string} one
 * @param {string} many
 * @returns {string}
 */
export function plural(n, one, many) {
  return n.toLocaleString('en-US') + ' ' + (n === 1 ? one : many);
}

/**
 * @param {number} searched
 * @param {number} total
 * @returns {string}
 */
export function progressText(searched, total) {
  return 'Searched ' + searched.toLocaleString('en-US') + ' of ' + plural(total, 'session', 'sessions');
}

/**
 * The line that ends a search.
 * @param {import('./run.js').SearchSummary} s
 * @returns {string}
 */
export function summaryText(s) {
  const found =
    s.matches === 0 ? 'no matches' : plural(s.matches, 'match', 'matches') + ' in ' + plural(s.matchedSessions, 'session', 'sessions');
  if (s.state === 'done') {
    if (s.total === 0) return 'There are no sessions to search.';
    return 'Searched ' + plural(s.total, 'session', 'sessions') + ': ' + found + '.';
  }
  const head = s.state === 'cancelled' ? 'Search cancelled' : 'Search stopped: the runner stopped answering (' + s.stopReason + ')';
  return head + '. ' + progressText(s.searched, s.total) + ': ' + found + '.';
}

/**
 * Notes about sessions left out of a search, one line each.
 * @param {import('./run.js').SearchSummary} s
 * @returns {string[]}
 */
export function problemNotes(s) {
  const notes = [];
  if (s.vanished > 0) {
    notes.push(
      plural(s.vanished, 'session', 'sessions') + ' no longer held by the runner, skipped: ' + idList(s.vanishedIds, s.vanished) + '.'
    );
  }
  if (s.failed > 0) {
    const named = s.failures.map(function (f) {
      return '#' + f.id + ' (' + f.message + ')';
    });
    const more = s.failed - s.failures.length;
    notes.push(plural(s.failed, 'session', 'sessions') + ' could not be searched: ' + named.join(', ') + (more > 0 ? ' and ' + more + ' more' : '') + '.');
  }
  return notes;
}

/**
 * @param {number[]} ids
 * @param {number} count
 * @returns {string}
 */
function idList(ids, count) {
  const named = ids
    .map(function (id) {
      return '#' + id;
    })
    .join(', ');
  return count > ids.length ? named + ' and ' + (count - ids.length) + ' more' : named;
}

/**
 * The note shown when the caps left results out.
 * @param {number} sessionsLeft sessions with matches not shown
 * @param {boolean} linesLeft matching lines were left out of shown sessions
 * @returns {string}
 */
export function capNote(sessionsLeft, linesLeft) {
  const parts = [];
  if (sessionsLeft > 0) {
    parts.push('Showing the first ' + MAX_SHOWN_SESSIONS.toLocaleString('en-US') + ' sessions with matches; ' + plural(sessionsLeft, 'more session matches', 'more sessions match') + '.');
  }
  if (linesLeft) parts.push('Each session shows its first matching lines; open it to see them all.');
  return parts.join(' ');
}

/**
 * Sessions shown in the results: enough to scan and to narrow the query from; each is a
 * header and a few lines, so the page stays light however many sessions match.
 */
export const MAX_SHOWN_SESSIONS = 200;

/** Characters of a query taken from a route: far beyond any real query, and a bound on the work of one. */
export const MAX_QUERY_CHARS = 1000;
