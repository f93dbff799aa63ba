// Compare's line diff: the hunks it finds (checked by replaying them), line numbers with
// dropped early lines, the bound that makes a result approximate, the masking of numbers
// and times, the row models with collapsed context, and navigation between differences.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  diffLines,
  differenceSummary,
  normalizeVolatile,
  unifiedRows,
  sideBySideRows,
  differenceRowIndices,
  nextDifference,
  previousDifference,
  differenceFromRow,
  renumberDiff,
  DIFF_CONTEXT_LINES,
} from '../../../../web/compare/diff.js';

const text = (l) => (typeof l === 'string' ? l : l.kind + ':' + l.line);

// Rebuilds the right side from the left and the hunks: any fault in the alignment shows.
function replay(left, right, d) {
  const out = [];
  let i = 0;
  for (const h of d.hunks) {
    assert.ok(h.leftIndex >= i, 'hunks in order');
    while (i < h.leftIndex) out.push(left[i++]);
    for (let k = 0; k < h.rightCount; k++) out.push(right[h.rightIndex + k]);
    i += h.leftCount;
  }
  while (i < left.length) out.push(left[i++]);
  return out.map(text);
}

function rng(seed) {
  let s = seed >>> 0;
  return () => (s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32;
}

// Shortest edit script length by dynamic programming, for small inputs.
function editDistance(a, b) {
  const dp = Array.from({ length: a.length + 1 }, () => new Int32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) dp[i][j] = a[i] === b[j] ? dp[i + 1][j + 1] + 1 : Math.max(dp[i + 1][j], dp[i][j + 1]);
  }
  return a.length + b.length - 2 * dp[0][0];
}

test('hunks of small cases', () => {
  const cases = [
    // left, right, expected hunks as [leftIndex, leftCount, rightIndex, rightCount]
    [[], [], []],
    [['a', 'b'], ['a', 'b'], []],
    [[], ['a', 'b'], [[0, 0, 0, 2]]],
    [['a', 'b'], [], [[0, 2, 0, 0]]],
    [['a', 'b', 'c'], ['a', 'x', 'c'], [[1, 1, 1, 1]]],
    [['a', 'b', 'c'], ['a', 'c'], [[1, 1, 1, 0]]],
    [['a', 'c'], ['a', 'b', 'c'], [[1, 0, 1, 1]]],
    [['a', 'b', 'c', 'd'], ['x', 'b', 'c', 'y'], [[0, 1, 0, 1], [3, 1, 3, 1]]],
    [['a', 'b'], ['c', 'd'], [[0, 2, 0, 2]]],
    // the same words on another stream are another line
    [[{ kind: 'stdout', line: 'x' }], [{ kind: 'stderr', line: 'x' }], [[0, 1, 0, 1]]],
    [[{ kind: 'stdout', line: 'x' }], ['x'], []],
  ];
  for (const [left, right, want] of cases) {
    const d = diffLines(left, right);
    assert.deepEqual(d.hunks.map((h) => [h.leftIndex, h.leftCount, h.rightIndex, h.rightCount]), want, JSON.stringify([left, right]));
    assert.equal(d.differences, want.length);
    assert.equal(d.removed, want.reduce((s, h) => s + h[1], 0));
    assert.equal(d.added, want.reduce((s, h) => s + h[3], 0));
    assert.equal(d.approximate, false);
  }
});

test('random outputs replay exactly; without unique lines the script is the shortest', () => {
  const r = rng(7);
  for (let t = 0; t < 1500; t++) {
    const alphabet = 'abcdefgh'.slice(0, 2 + Math.floor(r() * 6));
    const make = () => Array.from({ length: Math.floor(r() * 40) }, () => alphabet[Math.floor(r() * alphabet.length)]);
    const left = make();
    const right = make();
    const d = diffLines(left, right);
    assert.deepEqual(replay(left, right, d), right.map(text), JSON.stringify([left, right]));
    assert.equal(d.approximate, false, 'small inputs are aligned in full');
    // Two letters over dozens of lines leave no line unique: Myers alone, which is minimal.
    const counts = (xs) => xs.reduce((m, x) => m.set(x, (m.get(x) || 0) + 1), new Map());
    const ca = counts(left);
    const cb = counts(right);
    const unique = [...ca.keys()].some((k) => ca.get(k) === 1 && cb.get(k) === 1);
    if (!unique && left[0] !== right[0] && left.at(-1) !== right.at(-1)) {
      assert.equal(d.removed + d.added, editDistance(left, right), JSON.stringify([left, right]));
    }
  }
});

test('large outputs: scattered changes, a block moved, nothing in common', () => {
  const base = Array.from({ length: 20000 }, (_, i) => 'line ' + i + (i % 5 === 0 ? '' : ' tick'));
  const right = base.slice();
  const r = rng(3);
  for (let e = 0; e < 200; e++) right[Math.floor(r() * right.length)] = 'changed ' + e;
  right.splice(100, 0, ...right.splice(15000, 50)); // moved
  const d = diffLines(base, right);
  assert.equal(d.approximate, false);
  assert.deepEqual(replay(base, right, d), right);

  const other = base.map((l) => l + '!');
  const all = diffLines(base, other);
  assert.deepEqual([all.differences, all.removed, all.added, all.approximate], [1, 20000, 20000, false]);
});

test('past the distance bound or the work budget the result is coarse, correct and marked', () => {
  // Repeated lines give no anchors, so the whole middle goes to the bounded search.
  const left = Array.from({ length: 400 }, (_, i) => (i % 2 ? 'a' : 'b'));
  const right = Array.from({ length: 400 }, (_, i) => (i % 3 ? 'a' : 'b'));
  for (const opts of [{ maxEditDistance: 10 }, { maxWork: 50 }]) {
    const d = diffLines(left, right, opts);
    assert.equal(d.approximate, true, JSON.stringify(opts));
    assert.deepEqual(replay(left, right, d), right);
  }
  assert.equal(diffLines(left, right).approximate, false);
});

test('line numbers start at each side\'s first held line', () => {
  const d = diffLines(['a', 'b', 'c'], ['a', 'c', 'd'], { leftFirstLineNumber: 101, rightFirstLineNumber: 7 });
  assert.deepEqual(
    d.hunks.map((h) => [h.leftStart, h.leftCount, h.rightStart, h.rightCount]),
    [
      [102, 1, 8, 0], // b removed; on the right it would have come before line 8
      [104, 0, 9, 1], // d added after the left's last line (103)
    ],
  );
  const rows = unifiedRows(['a', 'b', 'c'], ['a', 'c', 'd'], d);
  assert.deepEqual(
    rows.map((r) => [r.type, r.left?.n, r.right?.n]),
    [
      ['same', 101, 7],
      ['del', 102, undefined],
      ['same', 103, 8],
      ['add', undefined, 9],
    ],
  );
});

test('a diff numbered afterwards is the diff made with those numbers', () => {
  const left = ['a', 'b', 'c', 'x', 'e'];
  const right = ['a', 'c', 'd', 'e', 'f'];
  for (const [l, r] of [[101, 7], [1, 1], [5, undefined]]) {
    const later = renumberDiff(diffLines(left, right), l, r);
    assert.deepEqual(later, diffLines(left, right, { leftFirstLineNumber: l, rightFirstLineNumber: r }), `${l}/${r}`);
  }
  const d = diffLines(left, right);
  renumberDiff(d, 50, 60);
  assert.deepEqual(d, diffLines(left, right), 'the diff given is left as it was');
});

test('ignoring numbers and times: volatile parts compare equal, the text shown is the original', () => {
  const equal = [
    ['took 12ms', 'took 1.5 s'],
    ['took 3m2s', 'took 250ms'],
    ['at 2026-12-16T16:43:34.123Z done', 'at 2025-01-02T03:04:05Z done'],
    ['at 2026-12-16 16:43 done', 'at 1999-01-01 00:00 done'],
    ['clock 09:15:02.5', 'clock 23:59:59'],
    ['commit a3f9c21 ok', 'commit 0be77d1f2 ok'],
    ['ptr 0xdeadbeef', 'ptr 0x1'],
    ['req 123e4567-e89b-12d3-a456-426614174000', 'req 00000000-0000-0000-0000-00000000000a'],
    ['item 7 of 12', 'item 1234 of 99'],
    ['v1.2.3', 'v10.0.11'],
  ];
  const differ = [
    ['took 12ms', 'took 12 items'],
    ['word deadbeef', 'word cafebabe'], // hex letters only: a word, not an id
    ['abc', 'abd'],
  ];
  for (const [x, y] of equal) assert.equal(normalizeVolatile(x), normalizeVolatile(y), x + ' vs ' + y);
  for (const [x, y] of differ) assert.notEqual(normalizeVolatile(x), normalizeVolatile(y), x + ' vs ' + y);

  const left = ['start 10:00:00', 'took 12ms', 'end'];
  const right = ['start 11:30:07', 'took 9ms', 'END'];
  assert.equal(diffLines(left, right).differences, 1);
  const d = diffLines(left, right, { ignoreNumbers: true });
  assert.deepEqual(d.hunks.map((h) => [h.leftIndex, h.rightIndex]), [[2, 2]]);
  assert.equal(d.ignoreNumbers, true);
  // masking keeps the stream apart, and repeated lines are masked alike
  const streams = diffLines(
    [{ kind: 'stderr', line: 'a 1' }, { kind: 'stdout', line: 'b 1' }, { kind: 'stdout', line: 'b 1' }],
    [{ kind: 'stdout', line: 'a 2' }, { kind: 'stdout', line: 'b 2' }, { kind: 'stdout', line: 'b 3' }],
    { ignoreNumbers: true },
  );
  assert.deepEqual(streams.hunks.map((h) => [h.leftIndex, h.leftCount, h.rightIndex, h.rightCount]), [[0, 1, 0, 1]]);
  const rows = sideBySideRows(left, right, d, { context: Infinity });
  assert.deepEqual(rows[0], { type: 'same', left: { n: 1, text: 'start 10:00:00' }, right: { n: 1, text: 'start 11:30:07' } });
});

test('difference summary wording', () => {
  assert.deepEqual([0, 1, 2, 1000].map(differenceSummary), ['0 differences', '1 difference', '2 differences', '1000 differences']);
});

test('row models: pairing, context and collapsed stretches', () => {
  const left = Array.from({ length: 30 }, (_, i) => 'l' + i);
  const right = left.slice();
  right[10] = 'X';
  right.splice(20, 2, 'Y'); // two lines become one
  const d = diffLines(left, right);
  const shape = (rows) => rows.map((r) => (r.type === 'skip' ? 'skip' + r.count + '@' + r.leftFrom + '/' + r.rightFrom : r.type + (r.left ? r.left.n : '-') + (r.right ? ':' + r.right.n : '')));

  assert.deepEqual(shape(sideBySideRows(left, right, d, { context: 2 })), [
    'skip8@1/1', // before the first difference only the context is shown
    'same9:9', 'same10:10', 'change11:11', 'same12:12', 'same13:13',
    'skip5@14/14',
    'same19:19', 'same20:20', 'change21:21', 'del22', 'same23:22', 'same24:23',
    'skip6@25/24',
  ]);

  assert.deepEqual(shape(unifiedRows(left, right, d, { context: 2 })).slice(1, 6), ['same9:9', 'same10:10', 'del11', 'add-:11', 'same12:12']);

  // a stretch shorter than the collapse minimum is shown, not hidden
  // (six lines of context leave two at the end: shown, not hidden)
  assert.deepEqual(shape(sideBySideRows(left, right, d, { context: 6 })).filter((s) => s.startsWith('skip')), ['skip4@1/1']);
  // everything shown with unlimited context; identical outputs collapse to one stretch
  assert.equal(sideBySideRows(left, right, d, { context: Infinity }).length, 30);
  assert.deepEqual(shape(unifiedRows(left, left, diffLines(left, left))), ['skip30@1/1']);
  assert.equal(DIFF_CONTEXT_LINES > 0, true);
});

test('navigation between differences', () => {
  const left = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'];
  const right = ['a', 'B', 'c', 'd', 'e', 'f', 'g', 'h', 'I', 'j'];
  const rows = sideBySideRows(left, right, diffLines(left, right), { context: 1 });
  const starts = differenceRowIndices(rows);
  assert.equal(starts.length, 2);
  assert.deepEqual(starts.map((r) => rows[r].right.text), ['B', 'I']);
  assert.equal(differenceFromRow(rows, 0), 0);
  assert.equal(differenceFromRow(rows, starts[0] + 1), 1);
  assert.equal(differenceFromRow(rows, rows.length - 1), -1);

  const steps = [
    // current, count, next, previous
    [-1, 3, 0, 2],
    [0, 3, 1, 2],
    [2, 3, 0, 1],
    [1, 1, 0, 0], // a stale index past the end restarts
    [-1, 0, -1, -1],
  ];
  for (const [current, count, next, prev] of steps) {
    assert.equal(nextDifference(current, count), next, 'next ' + current + '/' + count);
    assert.equal(previousDifference(current, count), prev, 'previous ' + current + '/' + count);
  }
});

test('the worker answers one message with the result or the error', async () => {
  const sent = [];
  globalThis.self = { postMessage: (m) => sent.push(m) };
  try {
    await import('../../../../web/compare/diff-worker.js');
    const onmessage = globalThis.self.onmessage;
    onmessage({ data: { id: 4, left: ['1 a', 'b'], right: ['2 a', 'c'], ignoreNumbers: true, rightFirstLineNumber: 5 } });
    onmessage({ data: { id: 5, left: 42, right: [] } });
    assert.equal(sent.length, 2);
    assert.equal(sent[0].id, 4);
    assert.equal(sent[0].ok, true);
    assert.deepEqual(sent[0].result.hunks, [{ leftIndex: 1, leftCount: 1, rightIndex: 1, rightCount: 1, leftStart: 2, rightStart: 6 }]);
    assert.deepEqual(JSON.parse(JSON.stringify(sent[0].result)), sent[0].result, 'plain data, clonable');
    assert.equal(sent[1].id, 5);
    assert.deepEqual(sent[1], { id: 5, ok: false, error: 'Compare needs two lists of lines' });
  } finally {
    delete globalThis.self;
  }
});
