// The search view's pure parts: its route both ways, the capped list of sessions shown in the
// searched order whatever order results arrive in, and the texts of its progress and ending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseRoute } from '../../../../web/dashboard/route.js';
import {
  capNote,
  createShownList,
  problemNotes,
  progressText,
  searchParamsOf,
  searchRoute,
  summaryText,
  MAX_QUERY_CHARS,
  MAX_SHOWN_SESSIONS,
} from '../../../../web/search/results.js';

test('a search survives its route: text with every special character, and the options', () => {
  const cases = [
    [{ q: 'error', matchCase: false, regex: false }, '/search?q=error'],
    [{ q: 'a b&c=d#e?f/g+h%i', matchCase: true, regex: false }, '/search?q=a%20b%26c%3Dd%23e%3Ff%2Fg%2Bh%25i&case=1'],
    [{ q: '^err(or)?\\s+\\d{2}$', matchCase: false, regex: true }, '/search?q=%5Eerr(or)%3F%5Cs%2B%5Cd%7B2%7D%24&re=1'],
    [{ q: 'ünïcödé ✓', matchCase: true, regex: true }, '/search?q=%C3%BCn%C3%AFc%C3%B6d%C3%A9%20%E2%9C%93&case=1&re=1'],
    [{ q: '', matchCase: false, regex: false }, '/search'],
  ];
  for (const [params, route] of cases) {
    assert.equal(searchRoute(params), route);
    const parsed = parseRoute('#' + route);
    assert.equal(parsed.resource, 'search');
    assert.deepEqual(searchParamsOf(parsed.params), params, route);
  }
  // Anything but "1" leaves an option off; an overlong query is cut.
  assert.deepEqual(searchParamsOf({ q: 'x', case: 'true', re: '0' }), { q: 'x', matchCase: false, regex: false });
  assert.equal(searchParamsOf({ q: 'y'.repeat(MAX_QUERY_CHARS + 5) }).q.length, MAX_QUERY_CHARS);
});

test('the shown list keeps the earliest sessions in the searched order, however the results arrive', () => {
  const cases = [
    // cap, arrival order of indexes, expected placements, shown at the end (in order), left
    [3, [0, 2, 1], [[0, null], [1, null], [1, null]], [0, 1, 2], 0],
    [2, [1, 0, 2], [[0, null], [0, null], null], [0, 1], 1],
    [2, [3, 4, 1], [[0, null], [1, null], [0, 4]], [1, 3], 1], // 1 arrives late and evicts 4
    [1, [5, 7, 2, 9], [[0, null], null, [0, 5], null], [2], 3],
  ];
  for (const [cap, arrivals, placements, finalOrder, left] of cases) {
    const list = createShownList(cap);
    const shown = [];
    const got = arrivals.map((index) => {
      const p = list.add(index);
      if (p) {
        if (p.evicted !== null) shown.splice(shown.indexOf(p.evicted), 1);
        shown.splice(p.at, 0, index);
      }
      return p && [p.at, p.evicted];
    });
    assert.deepEqual(got, placements, JSON.stringify(arrivals));
    assert.deepEqual(shown, finalOrder);
    assert.equal(list.size(), finalOrder.length);
    assert.equal(list.left(), left);
  }
});

const summary = (over) => ({
  state: 'done', searched: 0, total: 0, matches: 0, matchedSessions: 0,
  vanished: 0, vanishedIds: [], failed: 0, failures: [], stopReason: '', ...over,
});

test('progress and ending texts', () => {
  assert.equal(progressText(3, 1000), 'Searched 3 of 1,000 sessions');
  assert.equal(progressText(0, 1), 'Searched 0 of 1 session');
  const cases = [
    [{ total: 40, searched: 40, matches: 30, matchedSessions: 5 }, 'Searched 40 sessions: 30 matches in 5 sessions.'],
    [{ total: 1, searched: 1, matches: 1, matchedSessions: 1 }, 'Searched 1 session: 1 match in 1 session.'],
    [{ total: 12, searched: 12 }, 'Searched 12 sessions: no matches.'],
    [{ total: 0 }, 'There are no sessions to search.'],
    [{ state: 'cancelled', total: 40, searched: 12, matches: 3, matchedSessions: 2 }, 'Search cancelled. Searched 12 of 40 sessions: 3 matches in 2 sessions.'],
    [{ state: 'stopped', total: 40, searched: 7, stopReason: 'no answer within 10 s' }, 'Search stopped: the runner stopped answering (no answer within 10 s). Searched 7 of 40 sessions: no matches.'],
  ];
  for (const [over, text] of cases) assert.equal(summaryText(summary(over)), text);
});

test('notes about sessions left out, and about the caps', () => {
  assert.deepEqual(problemNotes(summary({})), []);
  assert.deepEqual(problemNotes(summary({ vanished: 2, vanishedIds: [4, 5] })), ['2 sessions no longer held by the runner, skipped: #4, #5.']);
  assert.deepEqual(problemNotes(summary({ vanished: 7, vanishedIds: [1, 2, 3, 4, 5] })), ['7 sessions no longer held by the runner, skipped: #1, #2, #3, #4, #5 and 2 more.']);
  assert.deepEqual(problemNotes(summary({ failed: 1, failures: [{ id: 3, message: 'Internal error' }] })), ['1 session could not be searched: #3 (Internal error).']);
  assert.equal(capNote(0, false), '');
  assert.equal(capNote(1, false), `Showing the first ${MAX_SHOWN_SESSIONS} sessions with matches; 1 more session matches.`);
  assert.equal(capNote(0, true), 'Each session shows its first matching lines; open it to see them all.');
});
