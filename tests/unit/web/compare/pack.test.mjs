// Compare's plain helpers: the packed form outputs travel to the worker in (and the worker's
// answer to it), route ids, lines the runner no longer holds, script lines, the rows in view,
// and the search for a previous run of the same script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  packLines,
  unpackLines,
  parseCompareIds,
  linesGone,
  scriptLines,
  visibleRows,
  earlierIds,
  findPreviousRun,
  packedBuffers,
  resultLineCount,
  PREVIOUS_RUN_BATCH,
} from '../../../../web/compare/pack.js';
import { answerCount, answerDiff } from '../../../../web/compare/diff-worker.js';

test('a packed output unpacks to the same lines, streams and all, and survives a transfer', () => {
  const cases = [
    [],
    [''],
    ['', '', ''],
    [{ kind: 'stdout', line: 'a\nb' }, { kind: 'stderr', line: 'é ✓ 😀' }, 'plain', { kind: 'stdout', line: null }],
    [{ kind: 'stderr', line: 'x' }, { kind: 'other', line: 12 }],
  ];
  for (const lines of cases) {
    const original = packLines(lines);
    const packed = structuredClone(original, { transfer: packedBuffers([original]) });
    assert.equal(original.bytes.length, 0, 'moved, not copied');
    const want = lines.map((l) =>
      typeof l === 'string' ? { kind: 'stdout', line: l } : { kind: l.kind === 'stderr' ? 'stderr' : 'stdout', line: l.line == null ? '' : String(l.line) }
    );
    assert.deepEqual(unpackLines(packed), want, JSON.stringify(lines));
  }
});

test('packed pieces unpack one after the other', () => {
  const pages = [[{ kind: 'stdout', line: 'a' }], [], [{ kind: 'stderr', line: 'b' }, { kind: 'stdout', line: 'c' }], [{ kind: 'stdout', line: 'd' }]];
  const want = pages.flat().map((l) => ({ kind: l.kind, line: l.line }));
  assert.deepEqual(unpackLines(pages.map((p) => structuredClone(packLines(p)))), want);
  assert.throws(() => unpackLines([packLines(['x']), { ...packLines(['y']), ends: Int32Array.from([3]) }]), /damaged output \(line 2\)/);
});

test('unpacking refuses what is not a packed output or is damaged', () => {
  const good = packLines(['ab', 'c']);
  const bad = [
    [null, /packed outputs/],
    [{ bytes: good.bytes, ends: [2, 3], stderr: new Uint8Array(2) }, /packed outputs/],
    [{ text: 'abc', ends: good.ends, stderr: good.stderr }, /packed outputs/],
    [{ ...good, stderr: new Uint8Array(1) }, /packed outputs/],
    [{ ...good, ends: Int32Array.from([2, 9]) }, /damaged output \(line 2\)/],
    [{ ...good, ends: Int32Array.from([2, 1]) }, /damaged output \(line 2\)/],
  ];
  for (const [input, message] of bad) assert.throws(() => unpackLines(input), message);
});

test('the worker diffs packed outputs and answers a damaged one with its error', () => {
  const left = packLines([{ kind: 'stdout', line: 'took 12ms' }, { kind: 'stdout', line: 'same' }, { kind: 'stderr', line: 'e' }]);
  const right = packLines([{ kind: 'stdout', line: 'took 15ms' }, { kind: 'stdout', line: 'same' }, { kind: 'stdout', line: 'e' }]);
  const exact = answerDiff({ id: 1, left, right, leftFirstLineNumber: 10 });
  assert.equal(exact.ok, true);
  assert.deepEqual(
    exact.result.hunks.map((h) => [h.leftStart, h.leftCount, h.rightStart, h.rightCount]),
    [
      [10, 1, 1, 1],
      [12, 1, 3, 1], // the same text on another stream differs
    ]
  );
  const loose = answerDiff({ id: 2, left, right, ignoreNumbers: true });
  assert.equal(loose.result.differences, 1);
  assert.deepEqual(answerDiff({ id: 3, left: { ...packLines(['x']), ends: Int32Array.from([5]) }, right }), {
    id: 3,
    ok: false,
    error: 'Compare got a damaged output (line 1)',
  });
});

test('the worker keeps the outputs posted with a key, for a diff with other options, and says when it has lost them', () => {
  const left = [packLines(['took 1 s', 'x'])];
  const right = [packLines(['took 2 s', 'x'])];
  assert.equal(answerDiff({ id: 1, key: 7, left, right }).result.differences, 1);
  // A scripts' diff without a key in between leaves the kept outputs alone.
  assert.equal(answerDiff({ id: 2, left: ['a'], right: ['b'] }).result.differences, 1);
  const again = answerDiff({ id: 3, key: 7, ignoreNumbers: true, leftFirstLineNumber: 4 });
  assert.equal(again.ok, true);
  assert.equal(again.result.differences, 0);
  assert.equal(again.result.leftFirstLineNumber, 4);
  assert.deepEqual(answerDiff({ id: 4, key: 8 }), { id: 4, ok: false, error: 'the outputs are no longer held', stale: true });
});

test('the worker counts the lines of a session result it fetches, and reports a failed fetch', async () => {
  const realFetch = globalThis.fetch;
  const answers = [
    [{ ok: true, json: async () => ({ result: { result: { stdout: 'a\nb\n', stderr: 'c' } } }) }, { ok: true, result: 3 }],
    [{ ok: true, json: async () => ({ result: { stdout: 'a\n', stderr: '' } }) }, { ok: true, result: 1 }], // bare
    [{ ok: true, json: async () => ({ result: { result: null } }) }, { ok: true, result: 0 }],
    [{ ok: true, json: async () => ({ error: { message: 'Server error: unknown session_id 9' } }) }, { ok: false, error: 'Server error: unknown session_id 9' }],
    [{ ok: false, status: 502 }, { ok: false, error: 'rpc HTTP 502' }],
  ];
  try {
    for (const [resp, want] of answers) {
      let asked;
      globalThis.fetch = async (url, init) => {
        asked = [url, init];
        return resp;
      };
      const request = { url: 'http://h/p/rpc', init: { method: 'POST', body: '{}' } };
      assert.deepEqual(await answerCount({ id: 5, type: 'count', request }), { id: 5, ...want });
      assert.deepEqual(asked, [request.url, request.init]);
    }
  } finally {
    globalThis.fetch = realFetch;
  }
});

test('a compare route names two different session ids', () => {
  const cases = [
    [['3', '7'], { left: 3, right: 7 }],
    [['7', '3'], { left: 7, right: 3 }], // the order the route gives is kept
    [['4294967295', '1'], { left: 4294967295, right: 1 }],
    [['5', '5'], { error: 'Session #5 cannot be compared with itself: choose two different sessions' }],
    [['5'], { error: 'A comparison names two sessions: #/compare/A/B' }],
    [[], { error: 'A comparison names two sessions: #/compare/A/B' }],
    [['1', '2', '3'], { error: 'A comparison names two sessions: #/compare/A/B' }],
    [['0', '2'], { error: 'Not a session id: 0' }],
    [['1', '4294967296'], { error: 'Not a session id: 4294967296' }],
    [['1', '-2'], { error: 'Not a session id: -2' }],
    [['1', '2.5'], { error: 'Not a session id: 2.5' }],
    [['<b>x</b>', '2'], { error: 'Not a session id: <b>x</b>' }],
    [['9'.repeat(60), '2'], { error: 'Not a session id: ' + '9'.repeat(40) + '…' }],
  ];
  for (const [segments, want] of cases) assert.deepEqual(parseCompareIds(segments), want, segments.join('/'));
});

test('lines the runner no longer holds come from the result against the lines read', () => {
  assert.equal(resultLineCount({ stdout: 'a\nb', stderr: 'c\n' }), 3);
  // The service's result in brief carries the count itself.
  assert.equal(resultLineCount({ success: true, stdout_lines: 2, stderr_lines: 1, lines: 3 }), 3);
  const cases = [
    [null, 5, 0],
    ['not a result', 5, 0],
    [{ stdout: 'a\nb\nc\n', stderr: '' }, 3, 0],
    [{ stdout: 'a\nb\nc\n', stderr: 'e\n' }, 2, 2],
    [{ stdout: 'a\nb\nc', stderr: null }, 1, 2], // a last line without its newline counts
    [{ stdout: 'a\n', stderr: '' }, 4, 0], // never below zero
  ];
  for (const [result, received, want] of cases) assert.equal(linesGone(result, received), want, JSON.stringify([result, received]));
});

test('a script splits into lines without an empty last one', () => {
  const cases = [
    ['', []],
    [null, []],
    ['one', ['one']],
    ['one\n', ['one']],
    ['one\r\ntwo\n\n', ['one', 'two', '']],
    ['\n', ['']],
  ];
  for (const [script, want] of cases) assert.deepEqual(scriptLines(script), want, JSON.stringify(script));
});

test('the rows in view, with their margin, stay within the rows there are', () => {
  const cases = [
    // scrollTop, height, rowHeight, rows, overscan -> from, to
    [0, 200, 20, 1000, 5, 0, 15],
    [2000, 200, 20, 1000, 5, 95, 115],
    [19990, 200, 20, 1000, 5, 994, 1000],
    [50000, 200, 20, 1000, 5, 999, 1000], // scrolled past the end (rows just shrank)
    [-40, 200, 20, 1000, 0, 0, 10],
    [0, 0, 20, 3, 0, 0, 1],
    [0, 200, 20, 0, 5, 0, 0],
  ];
  for (const [top, height, rh, count, over, from, to] of cases) {
    assert.deepEqual(visibleRows(top, height, rh, count, over), { from, to }, JSON.stringify([top, height, count]));
  }
});

test('earlier sessions are the listed ids below, newest first, or the ids just below before the list is in', () => {
  const cases = [
    [10, [1, 12, 9, 3, 10, 'x', 7.5, 4], 3, [9, 4, 3]],
    [10, [11, 12], 3, []],
    [4, [], 10, [3, 2, 1]],
    [100, [], 3, [99, 98, 97]],
    [1, [], 5, []],
  ];
  for (const [id, listed, limit, want] of cases) assert.deepEqual(earlierIds(id, listed, limit), want, JSON.stringify([id, listed]));
});

test('the previous run is the newest candidate with the same script, asked for a few at a time', async () => {
  const scripts = { 9: 'other', 8: null, 7: 'print("a");', 6: 'print("a");', 2: 'print("a");' };
  const asked = [];
  const scriptOf = async (id) => {
    asked.push(id);
    if (id === 8) throw new Error('unknown session_id 8');
    return scripts[id] ?? 'x';
  };
  assert.equal(await findPreviousRun('print("a");', [9, 8, 7, 6], scriptOf), 7, 'a failed lookup is passed over');
  assert.equal(await findPreviousRun('nowhere', [9, 8, 7, 6, 5, 4, 3, 2], scriptOf), null);
  assert.ok(asked.length <= 4 + 8);

  // Batches: the second is asked for only when the first has no match.
  asked.length = 0;
  const ids = Array.from({ length: 2 * PREVIOUS_RUN_BATCH + 1 }, (_, k) => 100 - k);
  const hit = ids[PREVIOUS_RUN_BATCH + 1];
  assert.equal(await findPreviousRun('s', ids, async (id) => (id === hit ? 's' : 't')), hit);
  let stale = false;
  const stopped = await findPreviousRun('s', ids, async (id) => {
    stale = true;
    return id === hit ? 's' : 't';
  }, () => !stale);
  assert.equal(stopped, null, 'a search the page no longer wants ends without an answer');
});
