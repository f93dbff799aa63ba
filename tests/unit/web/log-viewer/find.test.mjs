// The log viewer's find engine: patterns and their options, the search over blocks and
// lines, the caps on kept matches, the status text and the one-walk cut of a row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildPattern, findStatusText, markWindow, Matches, rowPieces, searchRange, MAX_LINE_MATCHES } from '../../../../web/log-viewer/find.js';
import { parseAnsi } from '../../../../web/log-viewer/ansi.js';
import { LineStore } from '../../../../web/log-viewer/store.js';

const E = '\u001b';

// Every match of a query over the texts as [line, start, text]; blockLines decides which
// lines are in sealed blocks (searched joined) and which in the open block (one by one).
function find(texts, query, opts = {}, blockLines = 3) {
  const store = new LineStore({ blockLines });
  store.append(texts.map((line) => ({ line })));
  const matches = new Matches(opts.limits);
  const pattern = buildPattern(query, opts);
  if (pattern.error) return pattern.error;
  searchRange(store, pattern, matches, 0, opts.viewK || ((i) => i));
  const out = [];
  for (let m = 0; m < matches.count; m++) out.push([matches.view[m], matches.start[m], store.textAt(matches.view[m]).substr(matches.start[m], matches.len[m])]);
  return { out, total: matches.total, matches };
}

// What a line-by-line search gives: the reference for the joined search.
function reference(texts, re) {
  const out = [];
  texts.forEach((t, i) => {
    for (const m of t.matchAll(new RegExp(re.source, re.flags))) if (m[0] !== '') out.push([i, m.index, m[0]]);
  });
  return out;
}

const TEXTS = ['alpha beta', 'Alpha', '', 'gamma alpha', 'delta', 'alphalpha', 'end alpha', 'x'];

test('queries and options give what a line-by-line search gives', () => {
  const cases = [
    // query, options
    ['alpha', {}],
    ['ALPHA', { matchCase: true }],
    ['Alpha', { matchCase: true }],
    ['a.pha', {}],
    ['a.pha', { regex: true }],
    ['^alpha', { regex: true }],
    ['alpha$', { regex: true }],
    ['a\\s*$', { regex: true }],
    ['a[^]*?e', { regex: true }], // could run on across lines when joined
    ['\\n', { regex: true }],
    ['x*', { regex: true }], // empty matches mark nothing
    ['(?<=l)pha', { regex: true }],
    ['(a)\\1', { regex: true }],
    ['(', {}],
  ];
  for (const [query, opts] of cases) {
    const pattern = buildPattern(query, opts);
    for (const blockLines of [1, 3, 100]) {
      const got = find(TEXTS, query, opts, blockLines);
      assert.deepEqual(got.out, reference(TEXTS, pattern.re), `${query} ${JSON.stringify(opts)} blocks of ${blockLines}`);
      assert.equal(got.total, got.out.length);
    }
  }
  assert.deepEqual(buildPattern(''), { re: null });
  assert.equal(find(TEXTS, '(', { regex: true }), 'Invalid expression: /(/gim: Unterminated group');
});

test('lines the stream choice hides are not searched; matches take view line numbers', () => {
  // Every other line shows.
  const viewK = (i) => (i % 2 ? -1 : i / 2);
  const got = find(TEXTS, 'alpha', { viewK }, 3);
  assert.deepEqual(got.out.map(([k, s]) => [k, s]), [[0, 0], [3, 4]]);
});

test('matches past the per-line and total caps are counted but not kept', () => {
  const long = 'e'.repeat(MAX_LINE_MATCHES * 3);
  const got = find(['a e', long, 'e e'], 'e', {}, 100);
  assert.equal(got.total, 3 + MAX_LINE_MATCHES * 3);
  assert.equal(got.matches.count, 3 + MAX_LINE_MATCHES);
  assert.equal(got.matches.lineCapped, 1);
  assert.deepEqual(got.matches.rangeOf(2), [1 + MAX_LINE_MATCHES, 3 + MAX_LINE_MATCHES]);
  assert.equal(findStatusText(got.matches, -1), `${got.total.toLocaleString()} matches (${got.matches.count.toLocaleString()} marked, at most ${MAX_LINE_MATCHES.toLocaleString()} per line)`);
  // The same in the open block, line by line.
  assert.equal(find(['a e', long], 'e', {}, 100).matches.lineCapped, 1);
  // A match that crosses lines in a block makes them be searched again; the cap still holds once.
  assert.equal(find([long, 'x'], 'e\\nx|e', { regex: true }, 100).matches.lineCapped, 1);
  const total = find(['e e e', 'e e e'], 'e', { limits: { maxMatches: 4 } });
  assert.deepEqual([total.total, total.matches.count], [6, 4]);
  assert.equal(findStatusText(total.matches, 0), '1 of 6 (first 4 reachable)');
});

test('status texts without a cap', () => {
  const m = new Matches();
  assert.equal(findStatusText(m, -1), 'No matches');
  m.push(0, 0, 1);
  assert.equal(findStatusText(m, -1), '1 match');
  m.push(1, 0, 1);
  assert.equal(findStatusText(m, -1), '2 matches');
  assert.equal(findStatusText(m, 1), '2 of 2');
});

// A row cut into pieces as [text, run colour class or '', marked].
function pieces(raw, marks) {
  const { text, runs } = parseAnsi(raw);
  const m = new Matches();
  for (const [s, l] of marks) m.push(0, s, l);
  const out = [];
  rowPieces(text.length, runs.length ? runs : undefined, m, 0, m.count, (a, b, run, mark) => out.push([text.slice(a, b), run >= 0 ? runs[run + 2] - 1 : '', mark >= 0]));
  return out;
}

test('a row is cut once by colour runs and marks', () => {
  const cases = [
    ['plain', [], [['plain', '', false]]],
    ['plain', [[1, 2]], [['p', '', false], ['la', '', true], ['in', '', false]]],
    [`ab${E}[31mcd${E}[0mef`, [], [['ab', '', false], ['cd', 1, false], ['ef', '', false]]],
    // A mark across a run's edges is split there; marks at the very start and end.
    [`ab${E}[31mcd${E}[0mef`, [[0, 1], [1, 2], [5, 1]], [['a', '', true], ['b', '', true], ['c', 1, true], ['d', 1, false], ['e', '', false], ['f', '', true]]],
    [`${E}[32mxyz`, [[0, 3]], [['xyz', 2, true]]],
  ];
  for (const [raw, marks, want] of cases) assert.deepEqual(pieces(raw, marks), want, JSON.stringify([raw, marks]));
});

test('cutting a row is linear: each mark is looked at once', () => {
  // 20,000 marks on a 40,000-character line: counting reads of the match list.
  const n = 20000;
  const m = new Matches({ maxLineMatches: n });
  for (let i = 0; i < n; i++) m.push(0, i * 2, 1);
  let reads = 0;
  const counted = new Proxy(m.start, {
    get(target, key) {
      if (typeof key === 'string' && /^\d+$/.test(key)) reads++;
      const v = target[key];
      return typeof v === 'function' ? v.bind(target) : v;
    },
  });
  const watched = Object.assign(Object.create(Matches.prototype), m, { start: counted });
  let count = 0;
  rowPieces(n * 2, undefined, watched, 0, n, () => count++);
  assert.equal(count, n * 2);
  assert.ok(reads <= n * 6, `${reads} reads of match starts for ${n} marks`);
});

test('a row marks all its kept matches, or on the row of the current match those around it', () => {
  const cases = [
    // kept [m0, m1), current, width -> marked
    [[0, 0], -1, 3, [0, 0]],
    [[10, 20], -1, 3, [10, 20]],
    [[10, 20], 5, 3, [10, 20]], // the current match on another row
    [[10, 20], 20, 3, [10, 20]],
    [[10, 20], 15, 3, [12, 19]],
    [[10, 20], 10, 3, [10, 14]], // at the row's first: nothing before it
    [[10, 20], 19, 3, [16, 20]],
    [[10, 14], 12, 3, [10, 14]], // fewer than the width on either side: all
    [[0, 1000], 999, 150, [849, 1000]],
  ];
  for (const [[m0, m1], current, width, want] of cases) assert.deepEqual(markWindow(m0, m1, current, width), want, JSON.stringify([m0, m1, current, width]));
});
