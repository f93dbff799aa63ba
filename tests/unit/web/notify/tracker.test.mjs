// End detection: each end of a session is reported once, from whichever source sees it first,
// and only ends that happened while the page was looking (or that someone asked for).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createEndTracker, isFailureStatus } from '../../../../web/notify/tracker.js';

const rec = (id, status) => ({ id, status });

// Feeds list answers (arrays of records, fromList) and single records (['one', id, status]);
// returns the ends reported, as "id:status" plus "!" for a watched one.
function run(steps, tracker = createEndTracker()) {
  const ends = [];
  const note = (e) => e && ends.push(e.id + ':' + e.status + (e.watched ? '!' : ''));
  for (const step of steps) {
    if (step[0] === 'one') note(tracker.observe(rec(step[1], step[2])));
    else if (step[0] === 'watch') tracker.watch(step[1], step[2]);
    else {
      for (const r of step) note(tracker.observe(r, true));
      tracker.listApplied();
    }
  }
  return ends;
}

const cases = [
  ['ended sessions of the first answer are history, not news', [[rec(1, 'failed'), rec(2, 'succeeded')]], []],
  ['a live session that ends is reported with its status, lower-cased', [[rec(1, 'running'), rec(2, 'pending')], [rec(1, 'FAILED'), rec(2, 'succeeded')]], ['1:failed', '2:succeeded']],
  ['a session started and ended between two answers is reported', [[rec(5, 'succeeded')], [rec(6, 'failed'), rec(7, 'running')]], ['6:failed']],
  ['an unchanged old record seen again is not news', [[rec(5, 'failed')], [rec(5, 'failed'), rec(3, 'cancelled')]], []],
  ['the list and a stream seeing one end report it once', [[rec(1, 'running')], ['one', 1, 'failed'], [rec(1, 'failed')], ['one', 1, 'failed']], ['1:failed']],
  ['a single record of a new ended session is not news by itself', [[rec(1, 'succeeded')], ['one', 9, 'failed']], []],
  ['a watched session is reported and marked even when first seen ended', [[rec(1, 'succeeded')], ['watch', 4, true], ['one', 4, 'cancelled']], ['4:cancelled!']],
  ['a watch taken back is not marked', [[rec(1, 'running')], ['watch', 1, true], ['watch', 1, false], [rec(1, 'succeeded')]], ['1:succeeded']],
  ['an id reused by a restarted runner is news again', [[rec(1, 'running')], [rec(1, 'failed')], [rec(1, 'running')], [rec(1, 'failed')]], ['1:failed', '1:failed']],
  ['records without an id or a status are ignored', [[rec(1, 'running'), { id: 'x', status: 'failed' }, { id: 1 }, null], [rec(1, 'failed')]], ['1:failed']],
];
for (const [name, steps, want] of cases) test(name, () => assert.deepEqual(run(steps), want));

test('the ids of one answer count as known only once it is applied, whatever their order', () => {
  const t = createEndTracker();
  run([[rec(1, 'succeeded')]], t);
  // 3 comes before 2 in the answer: 2 is still new.
  assert.deepEqual(run([[rec(3, 'failed'), rec(2, 'failed')]], t), ['3:failed', '2:failed']);
});

test('the memories are bounded: past the caps the oldest go, and watching refuses', () => {
  const t = createEndTracker({ maxTrackedLive: 2, maxReported: 1, maxWatched: 1 });
  run([[rec(1, 'running'), rec(2, 'running'), rec(3, 'running')]], t);
  // 1 was forgotten as live: its end seen through a single record is not news.
  assert.deepEqual(run([['one', 1, 'failed'], ['one', 2, 'failed'], ['one', 3, 'failed']], t), ['2:failed', '3:failed']);
  assert.equal(t.watch(10, true), true);
  assert.equal(t.watch(11, true), false);
  assert.equal(t.watch(10, true), true, 'watching again what is watched is fine');
  assert.equal(t.watchedCount(), 1);
});

test('failure statuses', () => {
  for (const s of ['failed', 'FAILED', 'timed_out', 'error']) assert.equal(isFailureStatus(s), true, s);
  for (const s of ['succeeded', 'cancelled', 'running', '', null, undefined]) assert.equal(isFailureStatus(s), false, String(s));
});
