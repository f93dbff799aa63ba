// The sessions list engine: sorting with its ties, the status counts, and the diff of one
// answer against the last.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createEngine,
  sortSlots,
  sortValue,
  sameRecord,
  recordKey,
  answerSessions,
  NEWEST_COUNT,
  UNKNOWN_STATUS_RANK,
} from '../../../../web/session-table/engine.js';

const s = (id, status, started, ended = null) => ({ id, status, started_at_ms: started, ended_at_ms: ended });

// The ids of records in the order of a slot list.
const idsOf = (slots, recs) => Array.from(slots, (slot) => recs[slot].id);

test('sorting by each key, ties by id in the same direction, then runner order', () => {
  const recs = [
    s(1, 'succeeded', 100, 150),
    s(2, 'running', 200),
    s(3, 'failed', 200, 260),
    s(4, 'pending', 50),
    s(5, 'weird', null, null),
  ];
  const runner = [0, 1, 2, 3, 4];
  const now = 300;
  const cases = [
    ['started', -1, [3, 2, 1, 4, 5]],
    ['started', 1, [5, 4, 1, 2, 3]],
    ['id', 1, [1, 2, 3, 4, 5]],
    ['id', -1, [5, 4, 3, 2, 1]],
    // running 0, pending 1, failed 2, cancelled 3, succeeded 4, anything else last
    ['status', 1, [2, 4, 3, 1, 5]],
    ['status', -1, [5, 1, 3, 4, 2]],
    // durations: 50, 100 (live, to now), 60, 250 (live), 0 (no start)
    ['duration', -1, [4, 2, 3, 1, 5]],
    ['unknown-key', -1, [3, 2, 1, 4, 5]],
  ];
  for (const [key, dir, expected] of cases) assert.deepEqual(idsOf(sortSlots(runner, recs, key, dir, now), recs), expected, `${key} ${dir}`);
});

test('records with equal keys and ids keep the runner order; odd values sort as numbers', () => {
  const recs = [s('x', 'failed', 5), s('y', 'failed', 5), s(NaN, 'failed', 5), s(7, 'failed', 'soon')];
  assert.deepEqual(idsOf(sortSlots([0, 1, 2], recs, 'started', -1, 0), recs), ['x', 'y', NaN]);
  assert.deepEqual(idsOf(sortSlots([1, 0, 2], recs, 'started', 1, 0), recs), ['y', 'x', NaN]);
  const values = [
    [s(1, 'RUNNING', 0), 'status', 0],
    [s(1, 'Other', 0), 'status', UNKNOWN_STATUS_RANK],
    [s(1, null, 0), 'status', UNKNOWN_STATUS_RANK],
    [s(1, 'failed', 'soon'), 'started', -Number.MAX_VALUE],
    [s(1, 'failed', null), 'started', 0],
    [s('12', 'failed', 0), 'id', 12],
    [s({}, 'failed', 0), 'id', -Number.MAX_VALUE],
    [s(1, 'failed', 10, 25), 'duration', 15],
    [s(1, 'running', 10, null), 'duration', 90],
    [null, 'duration', 0],
    ['text', 'started', 0],
  ];
  for (const [rec, key, v] of values) assert.equal(sortValue(rec, key, 100), v, `${JSON.stringify(rec)} by ${key}`);
});

test('record identity: keys keep 1 and "1" apart, equality compares fields deeply', () => {
  assert.notEqual(recordKey({ id: 1 }), recordKey({ id: '1' }));
  assert.equal(recordKey({}), recordKey({ id: null }));
  const eq = [
    [{ a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: { x: 1 } }, { a: { x: 2 } }, false],
    [{ a: 1 }, { a: '1' }, false],
    [null, null, true],
    [null, {}, false],
  ];
  for (const [a, b, same] of eq) assert.equal(sameRecord(a, b), same, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
});

test('answers: the sessions, none, or the error', () => {
  assert.deepEqual(answerSessions({ result: { sessions: [s(1, 'failed', 0)] } }), [s(1, 'failed', 0)]);
  for (const data of [null, {}, { result: {} }, { result: { sessions: 'no' } }]) assert.deepEqual(answerSessions(data), []);
  const err = answerSessions({ error: { code: -1, message: 'runner away' } });
  assert.ok(err instanceof Error);
  assert.equal(err.message, 'runner away');
});

// Applies answers in turn, keeping the page's copy of slot -> record as the page does.
function feed(engine, answers, now = 1000) {
  const recs = [];
  return answers.map((sessions) => {
    const out = engine.apply(sessions, now);
    out.upSlots.forEach((slot, i) => (recs[slot] = out.upRecs[i]));
    out.removed.forEach((slot) => (recs[slot] = undefined));
    return { out, recs: recs.slice() };
  });
}

test('status counts of an answer', () => {
  const cases = [
    [[], { total: 0, running: 0, pending: 0, failed: 0, succeeded: 0, cancelled: 0 }],
    [
      [s(1, 'running', 1), s(2, 'Running', 2), s(3, 'pending', 3), s(4, 'failed', 4), s(5, 'succeeded', 5), s(6, 'cancelled', 6), s(7, 'timed_out', 7), s(8, null, 8), 'junk'],
      { total: 9, running: 2, pending: 1, failed: 1, succeeded: 1, cancelled: 1 },
    ],
  ];
  for (const [sessions, counts] of cases) assert.deepEqual(createEngine().apply(sessions, 0).counts, counts);
});

test('diff of two answers: new, changed and removed records, and the orders', () => {
  const engine = createEngine();
  const a = [s(1, 'running', 10), s(2, 'succeeded', 20, 30), s(3, 'failed', 30, 40)];
  const [first, second, third, fourth, fifth] = feed(engine, [
    a,
    // unchanged (new objects with the same fields)
    a.map((r) => ({ ...r })),
    // 1 ended, 2 left, 4 is new
    [s(1, 'succeeded', 10, 50), s(3, 'failed', 30, 40), s(4, 'pending', 60)],
    // only a field the sort does not read changed
    [{ ...s(1, 'succeeded', 10, 50), note: 'x' }, s(3, 'failed', 30, 40), s(4, 'pending', 60)],
    // 5 is new
    [{ ...s(1, 'succeeded', 10, 50), note: 'x' }, s(3, 'failed', 30, 40), s(4, 'pending', 60), s(5, 'running', 70)],
  ]);

  assert.deepEqual(first.out.upRecs, a);
  assert.equal(first.out.removed.length, 0);
  assert.deepEqual(idsOf(first.out.order, first.recs), [3, 2, 1]);
  assert.deepEqual(idsOf(first.out.runner, first.recs), [1, 2, 3]);
  assert.deepEqual(idsOf(first.out.newest, first.recs), [3, 2, 1]);

  assert.deepEqual(second.out.upSlots, []);
  assert.equal(second.out.runner, null);
  assert.equal(second.out.order, null);
  assert.equal(second.out.newest, null);

  assert.deepEqual(third.out.upRecs.map((r) => r.id), [1, 4]);
  assert.equal(third.out.removed.length, 1);
  assert.equal(first.recs[third.out.removed[0]].id, 2);
  assert.deepEqual(idsOf(third.out.order, third.recs), [4, 3, 1]);
  // The slot of a session stays its own while it is listed; a freed one is reused later.
  assert.equal(third.out.upSlots[0], first.out.upSlots[0]);
  assert.deepEqual(fifth.out.upSlots, [third.out.removed[0]]);
  assert.deepEqual(idsOf(fifth.out.order, fifth.recs), [5, 4, 3, 1]);

  assert.deepEqual(fourth.out.upRecs.map((r) => r.id), [1]);
  assert.equal(fourth.out.order, null, 'a field outside the sort leaves the order');
});

test('repeated ids are listed once per copy', () => {
  const engine = createEngine();
  const [one, two] = feed(engine, [
    [s(1, 'failed', 1), s(1, 'failed', 2), s(1, 'failed', 3), s('1', 'failed', 4)],
    [s(1, 'failed', 1), s(1, 'failed', 2), s(1, 'failed', 3), s('1', 'failed', 4)],
  ]);
  assert.equal(new Set(one.out.upSlots).size, 4);
  assert.deepEqual(two.out.upSlots, []);
  assert.equal(two.out.runner, null);
});

test('a new sort orders the list now, and the next answers keep that sort', () => {
  const engine = createEngine();
  const sessions = [s(2, 'failed', 10, 20), s(1, 'running', 20), s(3, 'succeeded', 5, 100)];
  const [{ recs }] = feed(engine, [sessions]);
  assert.deepEqual(idsOf(engine.setSort('id', 1, 1000), recs), [1, 2, 3]);
  assert.deepEqual(idsOf(engine.setSort('status', 1, 1000), recs), [1, 2, 3]);
  // An unknown key or direction falls back to the default key, descending.
  assert.deepEqual(idsOf(engine.setSort('nope', 7, 1000), recs), [1, 2, 3]);
  assert.deepEqual(idsOf(engine.setSort('duration', -1, 1000), recs), [1, 3, 2]);
  // A live session's duration grows: the same answer sorts anew by duration.
  const later = engine.apply(sessions.map((r) => ({ ...r })), 1000);
  assert.notEqual(later.order, null);
  engine.setSort('id', -1, 1000);
  const moved = engine.apply([...sessions, s(9, 'failed', 1, 2)], 1000);
  assert.deepEqual(Array.from(moved.order, (slot) => (slot < 3 ? recs[slot].id : 9)), [9, 3, 2, 1]);
  // A change of status alone reorders a list sorted by status.
  engine.setSort('status', 1, 1000);
  const restarted = engine.apply([s(2, 'running', 10, 20), s(1, 'running', 20), s(3, 'succeeded', 5, 100), s(9, 'failed', 1, 2)], 1000);
  assert.deepEqual(Array.from(restarted.order, (slot) => (slot < 3 ? recs[slot].id : 9)), [1, 2, 9, 3]);
});

test('the newest list holds at most NEWEST_COUNT, newest first', () => {
  const many = [];
  for (let i = 0; i < NEWEST_COUNT + 20; i++) many.push(s(i, 'succeeded', i * 10, i * 10 + 5));
  const [{ out, recs }] = feed(createEngine(), [many]);
  assert.equal(out.newest.length, NEWEST_COUNT);
  assert.equal(recs[out.newest[0]].id, NEWEST_COUNT + 19);
  assert.equal(out.order.length, many.length);
});
