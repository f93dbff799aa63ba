// The live-stream replay filter: a reconnect's replayed lines are dropped by timestamp
// mark and by the count of lines shown at that millisecond.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createReplayFilter } from '../../../../web/dashboard/replay.js';

// Each case is a script of steps: ['open'], ['note', ts] or ['accept', ts, expected].
const cases = [
  ['a first stream takes every line in order', [['open'], ['accept', 1, true], ['accept', 2, true], ['accept', 2, true], ['accept', 5, true]]],
  ['an older line than the mark is a replay', [['open'], ['accept', 10, true], ['accept', 9, false], ['accept', 10, true], ['accept', 11, true]]],
  [
    'a reconnect replays up to the mark, then new lines at the mark pass',
    [['open'], ['accept', 1, true], ['accept', 2, true], ['accept', 2, true], ['open'], ['accept', 1, false], ['accept', 2, false], ['accept', 2, false], ['accept', 2, true], ['accept', 3, true]],
  ],
  [
    'a replay that only partly reaches the mark count is still dropped, later new lines pass',
    [['open'], ['accept', 7, true], ['accept', 7, true], ['accept', 7, true], ['open'], ['accept', 7, false], ['accept', 8, true]],
  ],
  [
    'two reconnects in a row each count again from zero',
    [['open'], ['accept', 4, true], ['accept', 4, true], ['open'], ['accept', 4, false], ['open'], ['accept', 4, false], ['accept', 4, false], ['accept', 4, true]],
  ],
  ['lines without a number stamp always pass and leave the mark', [['open'], ['accept', 5, true], ['accept', undefined, true], ['accept', '3', true], ['accept', null, true], ['accept', 4, false]]],
  [
    'a noted backlog counts as shown: the stream replaying it is dropped',
    [['note', 1], ['note', 2], ['note', 2], ['open'], ['accept', 1, false], ['accept', 2, false], ['accept', 2, false], ['accept', 2, true], ['accept', 3, true]],
  ],
  ['notes below the mark or without a number change nothing', [['note', 5], ['note', 3], ['note', 'x'], ['open'], ['accept', 5, false], ['accept', 5, true]]],
  ['a fresh filter has no mark: negative and zero stamps pass', [['open'], ['accept', -5, true], ['accept', 0, true], ['accept', 0, true]]],
];

for (const [name, steps] of cases) {
  test(name, () => {
    const f = createReplayFilter();
    steps.forEach((step, i) => {
      if (step[0] === 'open') f.opened();
      else if (step[0] === 'note') f.note(step[1]);
      else assert.equal(f.accept(step[1]), step[2], `step ${i}: accept(${String(step[1])})`);
    });
  });
}

test('filters are independent of each other', () => {
  const a = createReplayFilter();
  const b = createReplayFilter();
  assert.equal(a.accept(9), true);
  assert.equal(b.accept(1), true);
  assert.equal(a.accept(1), false);
});

// A read of the runner's lines after since() (exclusive), passed through accept after
// opened, gives exactly the lines not shown yet: each case is the runner's timestamps and
// how many of them, from the first, were shown (streamed or noted).
for (const [name, ring, shown] of [
  ['nothing shown: every line', [3, 4, 4, 9], 0],
  ['a break after whole milliseconds', [3, 4, 4, 9, 12], 3],
  ['a break inside a millisecond that holds several lines', [3, 4, 4, 4, 9], 2],
  ['everything shown: nothing again', [3, 4, 4], 3],
]) {
  test(`since: ${name}`, () => {
    for (const how of ['accept', 'note']) {
      const f = createReplayFilter();
      f.opened();
      ring.slice(0, shown).forEach((ts) => (how === 'accept' ? f.accept(ts) : f.note(ts)));
      f.opened();
      const after = f.since();
      const got = ring.filter((ts) => ts > after).filter((ts) => f.accept(ts));
      assert.deepEqual(got, ring.slice(shown), how);
    }
  });
}
