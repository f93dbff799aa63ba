// Backlog reading of an ended session: the slices planned over its time span, the lines
// that fall in a slice, and the merger that hands slices over end first yet in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  planSlices,
  linesWithin,
  ignoresAfter,
  createSliceMerger,
  BACKLOG_WALKERS,
  BACKLOG_TAIL_SHARE,
} from '../../../../web/dashboard/backlog.js';

test('slices are planned over the span, the last one the tail', () => {
  const cases = [
    // [start, startedAt, endedAt, bounds or null]
    [0, 0, 3200, [0, 620, 1240, 1860, 2480, 3100]],
    [0, 1000, 4200, [0, 1620, 2240, 2860, 3480, 4100]],
    // Reading starts after a first page: the span is measured from there.
    [2000, 1000, 4200, [2000, 2426, 2852, 3278, 3704, 4131]],
    [0, 0, BACKLOG_WALKERS * 2, [0, 2, 4, 6, 8, 11]],
    // Too short, or the times are unknown: one walker in order.
    [0, 0, BACKLOG_WALKERS * 2 - 1, null],
    [0, 5000, 4000, null],
    [0, undefined, 3200, null],
    [0, 0, undefined, null],
    [0, 0, '3200', null],
    [0, 0, NaN, null],
    [0, -50, 3200, [0, 620, 1240, 1860, 2480, 3100]],
  ];
  for (const [start, startedAt, endedAt, expected] of cases) {
    const got = planSlices(start, startedAt, endedAt);
    assert.deepEqual(got, expected, `planSlices(${start}, ${startedAt}, ${endedAt})`);
    if (got) {
      assert.equal(got.length, BACKLOG_WALKERS);
      for (let i = 1; i < got.length; i++) assert.ok(got[i] >= got[i - 1], 'bounds never go back');
      assert.equal(got[got.length - 1], Math.floor(endedAt - (endedAt - Math.max(startedAt, start)) / BACKLOG_TAIL_SHARE));
    }
  }
});

const stamped = (...ts) => ts.map((t) => ({ timestamp_ms: t }));

test('a page keeps the lines up to the end of its slice', () => {
  const cases = [
    [stamped(1, 2, 3), 3, 3],
    [stamped(1, 2, 3), 2, 2],
    [stamped(1, 2, 2, 3), 2, 3],
    [stamped(5, 6), 4, 0],
    [stamped(), 10, 0],
    [stamped(1, 2, 3), Infinity, 3],
  ];
  for (const [lines, hi, n] of cases) assert.equal(linesWithin(lines, hi), n, `hi ${hi}`);
});

test('a runner that ignores after_ts_ms shows in a later slice starting at or before its bound', () => {
  const cases = [
    [1, stamped(100), 100, true],
    [1, stamped(0, 1), 100, true],
    [1, stamped(101), 100, false],
    [0, stamped(0), 100, false], // the first slice may start anywhere
    [3, stamped(), 100, false],
  ];
  for (const [slice, lines, bound, expected] of cases) assert.equal(ignoresAfter(slice, lines, bound), expected, `slice ${slice}`);
});

// Runs a script of merger steps and returns the onPage calls as [lines, before].
function run(sliceCount, steps) {
  const calls = [];
  const m = createSliceMerger(sliceCount, (lines, before) => calls.push([lines, before]));
  for (const [op, j, lines] of steps) {
    if (op === 'add') m.add(j, lines);
    else if (op === 'finish') m.finish(j);
    else if (op === 'stop') m.stop();
    m.flush();
  }
  return { calls, handed: m.handed() };
}

test('the merger hands the tail as it comes, then whole earlier slices, end first', () => {
  const cases = [
    ['the tail pages show at once, before the tail is finished', 3, [['add', 2, ['t1']], ['add', 2, ['t2']]], [[['t1'], false], [['t2'], false]]],
    [
      'an earlier slice waits for the later ones',
      3,
      [['add', 0, ['a']], ['finish', 0], ['add', 1, ['b']], ['finish', 1], ['add', 2, ['c']], ['finish', 2]],
      [[['c'], false], [['b'], true], [['a'], true]],
    ],
    [
      'a slice of several pages goes over as one, in page order',
      2,
      [['add', 1, ['z']], ['finish', 1], ['add', 0, ['a']], ['add', 0, ['b', 'c']], ['finish', 0]],
      [[['z'], false], [['a', 'b', 'c'], true]],
    ],
    [
      'empty slices hand nothing; the first lines handed are not "before"',
      3,
      [['finish', 2], ['finish', 1], ['add', 0, ['a']], ['finish', 0]],
      [[['a'], false]],
    ],
    ['after stop nothing more is handed', 2, [['add', 1, ['t']], ['stop'], ['add', 1, ['u']], ['finish', 1]], [[['t'], false]]],
    ['one slice: its pages show as they come', 1, [['add', 0, ['a']], ['add', 0, ['b']], ['finish', 0]], [[['a'], false], [['b'], false]]],
  ];
  for (const [name, count, steps, expected] of cases) {
    const { calls, handed } = run(count, steps);
    assert.deepEqual(calls, expected, name);
    assert.equal(handed, expected.length, name);
  }
});

test('the merger refuses a bad slice count or index', () => {
  for (const n of [0, -1, 1.5, NaN]) assert.throws(() => createSliceMerger(n, () => {}), RangeError, String(n));
  const m = createSliceMerger(2, () => {});
  assert.throws(() => m.add(2, []), RangeError);
  assert.throws(() => m.finish(-1), RangeError);
});

// Walkers finishing in any order still give the view every line exactly once, in order,
// when the view prepends "before" pages and appends the others.
test('walkers in any order rebuild the whole output in order', () => {
  const all = [];
  for (let t = 0; t < 3200; t += 7) all.push({ timestamp_ms: t }, { timestamp_ms: t });
  const bounds = planSlices(0, 0, 3200);
  let seed = 7;
  const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let round = 0; round < 20; round++) {
    let shown = [];
    const m = createSliceMerger(bounds.length, (lines, before) => {
      shown = before ? lines.concat(shown) : shown.concat(lines);
    });
    // Each slice's pages of at most 50 lines, stepped through in a random interleaving.
    const queues = bounds.map((lo, j) => {
      const hi = j < bounds.length - 1 ? bounds[j + 1] : Infinity;
      const mine = all.filter((l) => (j === 0 ? l.timestamp_ms >= lo : l.timestamp_ms > lo));
      const n = linesWithin(mine, hi);
      const pages = [];
      for (let i = 0; i < n; i += 50) pages.push(mine.slice(i, Math.min(n, i + 50)));
      return pages;
    });
    const open = queues.map((_, j) => j);
    while (open.length) {
      const k = Math.floor(rand() * open.length);
      const j = open[k];
      if (queues[j].length) m.add(j, queues[j].shift());
      else {
        m.finish(j);
        open.splice(k, 1);
      }
      m.flush();
    }
    assert.deepEqual(shown, all, `round ${round}`);
  }
});
