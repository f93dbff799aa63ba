// The search's per-session matcher: Find's options, counts against a plain reference,
// excerpts, line numbers across pages, the caps on kept lines and the invalid-pattern error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  compileQuery,
  createMatchBudget,
  createSessionMatcher,
  matchLines,
  EXCERPT_CHARS,
  MAX_KEPT_PER_SESSION,
  MAX_SEARCHED_LINE_CHARS,
} from '../../../../web/search/matcher.js';

const ESC = '\u001b';
const LINES = ['alpha beta', 'Alpha', '', 'gamma alpha alpha', 'a.b', 'aXb', 'end'];

test('counts and matching lines follow Find\'s options', () => {
  const cases = [
    // query, options, count, matching line numbers
    ['alpha', {}, 4, [1, 2, 4]],
    ['alpha', { matchCase: true }, 3, [1, 4]],
    ['a.b', {}, 1, [5]], // literal: the dot is a dot
    ['a.b', { regex: true }, 3, [1, 5, 6]], // "a b" in "alpha beta" too
    ['^a', { regex: true }, 4, [1, 2, 5, 6]],
    ['x*', { regex: true }, 1, [6]], // empty matches count for nothing
    ['', {}, 0, []],
    ['zzz', {}, 0, []],
  ];
  for (const [query, opts, count, lines] of cases) {
    const r = matchLines(LINES, query, { ...opts, maxKept: 100 });
    assert.equal(r.count, count, query + ' ' + JSON.stringify(opts));
    assert.deepEqual(r.first.map((m) => m.n), lines, query);
    assert.equal(r.lines, lines.length);
    assert.equal(r.truncated, false);
  }
});

test('an invalid regular expression gives the browser\'s own message', () => {
  for (const [query, matchCase] of [['(', false], ['a{2,1}', true], ['[z-a]', false]]) {
    let expected;
    try {
      new RegExp(query, matchCase ? 'g' : 'gi');
    } catch (e) {
      expected = e.message;
    }
    const q = compileQuery(query, { regex: true, matchCase });
    assert.deepEqual(q, { ok: false, error: { name: 'SyntaxError', message: expected } });
    assert.ok(q.error.message.startsWith('Invalid regular expression'));
    assert.deepEqual(matchLines(LINES, query, { regex: true, matchCase }), { error: q.error });
    assert.throws(() => createSessionMatcher(q), TypeError);
  }
  assert.equal(compileQuery('(', {}).ok, true, 'literal text is never invalid');
});

test('excerpts show the first match in its place, cut with an ellipsis', () => {
  const long = 'x'.repeat(200) + 'NEEDLE' + 'y'.repeat(200);
  const cases = [
    // line, query, expected excerpt predicate
    ['a NEEDLE b NEEDLE', 'needle', { excerpt: 'a NEEDLE b NEEDLE', start: 2, end: 8 }],
    [long, 'needle', null],
    ['NEEDLE' + 'z'.repeat(300), 'needle', null],
  ];
  for (const [line, query, want] of cases) {
    const [m] = matchLines([line], query).first;
    if (want) assert.deepEqual({ excerpt: m.excerpt, start: m.start, end: m.end }, want);
    assert.equal(m.excerpt.slice(m.start, m.end), 'NEEDLE');
    const body = m.excerpt.replace(/^\u2026/, '').replace(/\u2026$/, '');
    assert.ok(body.length <= EXCERPT_CHARS);
    assert.equal(m.excerpt.startsWith('\u2026'), !line.startsWith(body), 'ellipsis where the start was cut');
    assert.equal(m.excerpt.endsWith('\u2026'), !line.endsWith(body), 'ellipsis where the end was cut');
  }
  // a match longer than the excerpt is marked to the excerpt's end
  const [m] = matchLines(['ab' + 'c'.repeat(500)], 'c+', { regex: true }).first;
  assert.equal(m.end, m.excerpt.length - 1);
});

test('pages of lines: numbers run on, given numbers and streams are kept, text can be mapped', () => {
  const q = compileQuery('err');
  const m = createSessionMatcher(q, { firstLineNumber: 41, textOf: (l) => l.line.split(ESC).map((p) => p.replace(/^\[[0-9;]*m/, '')).join('') });
  m.add([{ line: 'ok' }, { line: '\u001b[31mERR\u001b[0m one', kind: 'stderr' }]);
  m.add([{ line: 'ok' }, { line: 'err two', n: 90 }, { line: 'err three' }]);
  const r = m.result();
  assert.deepEqual(
    r.first.map((x) => [x.n, x.kind, x.excerpt]),
    [
      [42, 'stderr', 'ERR one'],
      [90, undefined, 'err two'],
      [91, undefined, 'err three'],
    ],
  );
  r.first.length = 0;
  assert.equal(m.result().first.length, 3, 'a result is a copy');
});

test('kept lines are capped per session and over all sessions; every match is still counted', () => {
  const lines = Array.from({ length: 50 }, (_, i) => 'hit ' + i + ' hit');
  const one = matchLines(lines, 'hit');
  assert.deepEqual([one.count, one.lines, one.first.length, one.truncated], [100, 50, MAX_KEPT_PER_SESSION, true]);

  const budget = createMatchBudget(12);
  const results = [0, 1, 2, 3].map(() => {
    const m = createSessionMatcher(compileQuery('hit'), { budget, maxKept: 5 });
    m.add(lines);
    return m.result();
  });
  assert.deepEqual(results.map((r) => r.first.length), [5, 5, 2, 0]);
  assert.deepEqual(results.map((r) => r.count), [100, 100, 100, 100]);
  assert.ok(results.every((r) => r.truncated));
  assert.equal(budget.remaining, 0);
});

test('only the first part of an overlong line is searched', () => {
  const line = 'a'.repeat(MAX_SEARCHED_LINE_CHARS) + 'needle';
  assert.equal(matchLines([line], 'needle').count, 0);
  assert.equal(matchLines([line.slice(6)], 'needle').count, 1);
});
