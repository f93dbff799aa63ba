// A session's lines as the page receives them: stream events made into log lines (replays
// dropped), the end of a session read from its record, and the lines an ended session's
// ring no longer holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { earliestLinesGone, eventToLine, sessionEnded } from '../../../../web/dashboard/lines.js';
import { createReplayFilter } from '../../../../web/dashboard/replay.js';

const acceptAll = { accept: () => true };

test('stream events become log lines: text, kind and time from the event and its JSON', () => {
  const cases = [
    // [event type, data, expected { kind, line, timestamp_ms } (timestamp null: the time of arrival)]
    ['stdout', '{"timestamp_ms":5,"line":"hello"}', { kind: 'stdout', line: 'hello', timestamp_ms: 5 }],
    ['stderr', '{"timestamp_ms":6,"line":"oops","kind":"stdout"}', { kind: 'stderr', line: 'oops', timestamp_ms: 6 }],
    ['message', '{"timestamp_ms":7,"text":"from text","kind":"stderr"}', { kind: 'stderr', line: 'from text', timestamp_ms: 7 }],
    ['message', '{"timestamp_ms":8,"line":"no kind"}', { kind: 'stdout', line: 'no kind', timestamp_ms: 8 }],
    // Neither line nor text: the raw data is the line.
    ['stdout', '{"timestamp_ms":9}', { kind: 'stdout', line: '{"timestamp_ms":9}', timestamp_ms: 9 }],
    // An empty line stays an empty line.
    ['stdout', '{"timestamp_ms":10,"line":""}', { kind: 'stdout', line: '', timestamp_ms: 10 }],
    // Not a JSON object: shown as it came, stamped on arrival.
    ['stdout', 'plain text', { kind: 'stdout', line: 'plain text', timestamp_ms: null }],
    ['message', '42', { kind: 'stdout', line: '42', timestamp_ms: null }],
    ['stderr', '{broken', { kind: 'stderr', line: '{broken', timestamp_ms: null }],
    ['stdout', '{"line":"no time"}', { kind: 'stdout', line: 'no time', timestamp_ms: null }],
  ];
  for (const [type, data, want] of cases) {
    const before = Date.now();
    const got = eventToLine({ type, data }, acceptAll);
    assert.ok(got, data);
    assert.equal(got.kind, want.kind, data);
    assert.equal(got.line, want.line, data);
    if (want.timestamp_ms === null) assert.ok(got.timestamp_ms >= before && got.timestamp_ms <= Date.now(), data);
    else assert.equal(got.timestamp_ms, want.timestamp_ms, data);
  }
});

test('after a reconnection, lines the stream replays are dropped and new ones kept', () => {
  const filter = createReplayFilter();
  filter.opened();
  const ev = (ts, line) => ({ type: 'stdout', data: JSON.stringify({ timestamp_ms: ts, line }) });
  assert.equal(eventToLine(ev(100, 'a'), filter).line, 'a');
  assert.equal(eventToLine(ev(200, 'b'), filter).line, 'b');
  filter.opened(); // the stream came back and replays what the runner holds
  assert.equal(eventToLine(ev(100, 'a'), filter), null);
  assert.equal(eventToLine(ev(200, 'b'), filter), null);
  assert.equal(eventToLine(ev(300, 'c'), filter).line, 'c');
  // A line without a time cannot be told apart from a replay: it is kept.
  assert.equal(eventToLine({ type: 'stdout', data: 'untimed' }, filter).line, 'untimed');
});

test('a session has ended when its record has a status that is not a live one', () => {
  const cases = [
    [{ status: 'succeeded' }, true],
    [{ status: 'failed' }, true],
    [{ status: 'some_new_end' }, true],
    [{ status: 'running' }, false],
    [{ status: 'pending' }, false],
    [{ status: 'RUNNING' }, false],
    [{ status: '' }, false],
    [{ status: 3 }, false],
    [{}, false],
    [null, false],
  ];
  for (const [info, want] of cases) assert.equal(sessionEnded(info), want, JSON.stringify(info));
});

test('the first lines gone from an ended session: the whole output less what the viewer received', () => {
  const view = (held, dropped) => ({ lineCount: () => held, droppedCount: () => dropped });
  const cases = [
    [{ lines: 10_000 }, view(5000, 0), 5000],
    // Lines the viewer itself dropped were received: not gone from the runner.
    [{ lines: 10_000 }, view(3000, 2000), 5000],
    [{ lines: 100 }, view(100, 0), 0],
    // The ring never holds more than was captured; more received is no negative count.
    [{ lines: 100 }, view(150, 0), 0],
    [{ lines: '100' }, view(0, 0), 0],
    [{}, view(0, 0), 0],
    [null, view(0, 0), 0],
  ];
  for (const [result, v, want] of cases) assert.equal(earliestLinesGone(result, v), want, JSON.stringify(result));
});
