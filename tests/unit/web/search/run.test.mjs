// The search over every run without a browser: paging each session's lines, whole-output line
// numbers, the order of sessions, the failures that are noted and the ones that stop the search,
// the per-call deadline and cancel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { compileQuery, createMatchBudget } from '../../../../web/search/matcher.js';
import { newestFirst, startSearch, visibleText } from '../../../../web/search/run.js';
import { RunnerError, StalledError, UnreachableError, classifyFailure, createRunnerCall, withDeadline } from '../../../../web/search/calls.js';

// A runner holding `sessions` (id -> array of line texts, one millisecond apart), paging as
// the real one does; `calls` records every page asked for.
function fakeRunner(sessions, { dropped = {}, ignoresAfter = false } = {}) {
  const calls = [];
  const fetchPage = async (id, after, limit) => {
    calls.push({ id, after, limit });
    if (!Object.hasOwn(sessions, id)) throw new RunnerError(-32000, `Server error: unknown session_id ${id}`);
    const lines = sessions[id].map((line, i) => ({ session_id: id, timestamp_ms: 1000 + i, kind: i % 2 ? 'stderr' : 'stdout', line }));
    const from = ignoresAfter ? lines : lines.filter((l) => l.timestamp_ms > after);
    const page = from.slice(0, limit);
    return { lines: page, next_ts_ms: page.length ? page[page.length - 1].timestamp_ms : null };
  };
  const missing = [];
  const earlierLinesMissing = async (id, held) => {
    missing.push({ id, held });
    return dropped[id] || 0;
  };
  return { fetchPage, earlierLinesMissing, calls, missing };
}

const session = (id, extra = {}) => ({ id, status: 'succeeded', started_at_ms: id * 10, ...extra });
const q = (text, opts = {}) => compileQuery(text, opts);

async function search(records, query, runner, opts = {}) {
  const found = [];
  const progress = [];
  const run = startSearch(records, query, { ...runner, ...opts }, {
    onMatches: (r) => found.push(r),
    onProgress: (p) => progress.push(p),
  });
  const summary = await run.done;
  return { found, progress, summary, run };
}

test('pages through every session, numbers lines in the whole output and asks for the earlier lines only of sessions with matches', async () => {
  const many = Array.from({ length: 12 }, (_, i) => (i % 5 === 4 ? `ERROR at ${i + 1}` : `ok ${i + 1}`));
  const runner = fakeRunner({ 1: ['ok', 'error: disk'], 2: ['nothing here'], 3: many }, { dropped: { 3: 100 } });
  const { found, summary } = await search([session(1), session(2), session(3)], q('error'), runner, { pageLimit: 5 });
  const byId = Object.fromEntries(found.map((r) => [r.session.id, r]));
  assert.deepEqual(Object.keys(byId).sort(), ['1', '3']);
  assert.deepEqual(byId[1].matches.first.map((m) => m.n), [2]);
  // Session 3's 12 lines came in pages of 5 (after_ts_ms from each page's last stamp); the
  // runner no longer holds its first 100, so its 5th line is line 105.
  assert.deepEqual(byId[3].matches.first.map((m) => m.n), [105, 110]);
  assert.equal(byId[3].held, 12);
  assert.deepEqual(runner.calls.filter((c) => c.id === 3).map((c) => c.after), [0, 1004, 1009]);
  assert.deepEqual(runner.missing.sort((a, b) => a.id - b.id), [{ id: 1, held: 2 }, { id: 3, held: 12 }]);
  assert.deepEqual(summary, {
    state: 'done', searched: 3, total: 3, matches: 3, matchedSessions: 2,
    vanished: 0, vanishedIds: [], failed: 0, failures: [], stopReason: '',
  });
});

test('a session whose matching lines were all left out of the kept ones is not asked for its earlier lines', async () => {
  const runner = fakeRunner({ 1: ['hit 1', 'hit 2'], 2: ['hit 3'], 3: ['hit 4'], 4: ['miss'] }, { dropped: { 1: 10, 2: 10, 3: 10 } });
  // Room for two kept lines in all: session 3 (searched first) takes them.
  const { found } = await search([session(3), session(1), session(2), session(4)], q('hit'), runner, { budget: createMatchBudget(2), concurrency: 1 });
  assert.deepEqual(found.map((r) => [r.session.id, r.matches.count, r.matches.first.map((m) => m.n)]), [[3, 1, [11]], [1, 2, [11]], [2, 1, []]]);
  assert.deepEqual(runner.missing.map((m) => m.id), [3, 1]);
});

test('a session shorter than a page costs one call; a runner that ignores after_ts_ms gives no line twice', async () => {
  const lines = Array.from({ length: 8 }, (_, i) => `x ${i}`);
  const short = fakeRunner({ 1: lines });
  await search([session(1)], q('x'), short, { pageLimit: 10 });
  assert.equal(short.calls.length, 1);
  const deaf = fakeRunner({ 1: lines }, { ignoresAfter: true });
  const { found } = await search([session(1)], q('x'), deaf, { pageLimit: 4 });
  assert.equal(found[0].matches.count, 4, 'only the first page counts');
  assert.equal(deaf.calls.length, 2);
});

test('vanished and failing sessions are noted and the search goes on; a stalled or unreachable runner stops it', async () => {
  const base = { 1: ['hit'], 3: ['hit'], 4: ['hit'] };
  const cases = [
    // name, how session 2 fails, expected summary fields
    ['vanished', null, { state: 'done', vanished: 1, vanishedIds: [2], failed: 0, searched: 4 }],
    ['failed', new RunnerError(-32603, 'Internal error'), { state: 'done', vanished: 0, failed: 1, failures: [{ id: 2, message: 'Internal error' }], searched: 4 }],
    ['stalled', new StalledError(10000), { state: 'stopped', stopReason: 'no answer within 10 s' }],
    ['unreachable', new UnreachableError('rpc HTTP 502', 502), { state: 'stopped', stopReason: 'rpc HTTP 502' }],
  ];
  for (const [name, error, want] of cases) {
    const runner = fakeRunner(base);
    const fetchPage = error ? (id, ...rest) => (id === 2 ? Promise.reject(error) : runner.fetchPage(id, ...rest)) : runner.fetchPage;
    const { summary, found } = await search([1, 2, 3, 4].map((id) => session(id)), q('hit'), { ...runner, fetchPage }, { concurrency: 1 });
    for (const [k, v] of Object.entries(want)) assert.deepEqual(summary[k], v, `${name}: ${k}`);
    if (want.state === 'stopped') {
      assert.deepEqual(found.map((r) => r.session.id), [1], `${name}: sessions after the stall are not searched`);
      assert.equal(summary.searched, 1, `${name}: the session that stopped it was not searched`);
    }
  }
});

test('the notes name only the first few sessions and count the rest', async () => {
  const records = Array.from({ length: 9 }, (_, i) => session(i + 1));
  const { summary } = await search(records, q('a'), fakeRunner({}));
  assert.equal(summary.vanished, 9);
  assert.equal(summary.vanishedIds.length, 5);
});

test('cancel ends the search at once and aborts the calls in flight', async () => {
  const signals = [];
  const fetchPage = (id, after, limit, signal) => {
    signals.push(signal);
    return new Promise(() => {}); // the runner holds every call
  };
  const run = startSearch([session(1), session(2), session(3), session(4)], q('x'), { fetchPage, earlierLinesMissing: async () => 0, concurrency: 2 });
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(signals.length, 2, 'two calls at a time');
  run.cancel();
  const summary = await run.done;
  assert.equal(summary.state, 'cancelled');
  assert.equal(summary.searched, 0);
  assert.ok(signals.every((s) => s.aborted));
});

test('a call without an answer fails at its deadline even when it ignores its signal', async () => {
  const outer = new AbortController();
  const t0 = Date.now();
  await assert.rejects(withDeadline(outer.signal, 30, () => new Promise(() => {})), (e) => e instanceof StalledError && classifyFailure(e) === 'stalled');
  assert.ok(Date.now() - t0 < 1000);
  let inner;
  const pending = withDeadline(outer.signal, 10000, (s) => {
    inner = s;
    return new Promise((_, reject) => s.addEventListener('abort', () => reject(s.reason)));
  });
  outer.abort();
  await assert.rejects(pending, (e) => e.name === 'AbortError');
  assert.equal(inner.aborted, true);
  assert.equal(await withDeadline(new AbortController().signal, 1000, async () => 7), 7);
});

test('the runner call turns the page\'s answers and failures into the errors the search sorts', async () => {
  const makeRequest = (method, params) => ({ url: 'http://x/rpc', init: { method: 'POST', body: JSON.stringify({ method, params }) } });
  const json = (body) => async () => new Response(typeof body === 'string' ? body : JSON.stringify(body));
  const cases = [
    // name, send, expected result or [error class, classification, message]
    ['result', json({ jsonrpc: '2.0', id: 1, result: { lines: [] } }), { lines: [] }],
    ['vanished', json({ jsonrpc: '2.0', id: 1, error: { code: -32000, message: 'Server error: unknown session_id 9' } }), [RunnerError, 'vanished', 'Server error: unknown session_id 9']],
    ['other error', json({ jsonrpc: '2.0', id: 1, error: { code: -32602, message: 'Invalid params' } }), [RunnerError, 'failed', 'Invalid params']],
    ['not JSON', json('<html>'), [RunnerError, 'failed', 'the answer to session_logs is not JSON']],
    ['HTTP error', async () => { throw Object.assign(new Error('rpc HTTP 502'), { status: 502 }); }, [UnreachableError, 'unreachable', 'rpc HTTP 502']],
    ['network', async () => { throw new TypeError('Failed to fetch'); }, [UnreachableError, 'unreachable', 'Failed to fetch']],
  ];
  for (const [name, send, want] of cases) {
    const call = createRunnerCall(makeRequest, send);
    const p = call('session_logs', { session_id: 9 }, new AbortController().signal);
    if (!Array.isArray(want)) {
      assert.deepEqual(await p, want, name);
      continue;
    }
    await assert.rejects(p, (e) => e instanceof want[0] && classifyFailure(e) === want[1] && e.message === want[2], name);
  }
  // The signal reaches the request, and an aborted call is reported as aborted.
  const ctl = new AbortController();
  const seen = [];
  const call = createRunnerCall(makeRequest, async (req) => {
    seen.push(req.init.signal);
    ctl.abort();
    throw new TypeError('Failed to fetch');
  });
  await assert.rejects(call('session_logs', {}, ctl.signal), (e) => classifyFailure(e) === 'aborted');
  assert.equal(seen[0], ctl.signal);
});

test('sessions are searched newest first; records without an id are left out', () => {
  const records = [
    { id: 1, started_at_ms: 100 },
    { id: 3, started_at_ms: 300 },
    { id: 2, started_at_ms: 300 },
    { id: 4, started_at_ms: null }, // not started yet
    { id: 'x', started_at_ms: 1 },
    null,
    { id: 5, started_at_ms: 50 },
  ];
  assert.deepEqual(newestFirst(records).map((r) => r.id), [4, 3, 2, 1, 5]);
});

test('the text searched is the text shown: escape codes and controls are left out', () => {
  const cases = [
    ['plain text', 'plain text'],
    ['\u001b[31mred\u001b[0m alert', 'red alert'],
    [{ line: '\u001b[1mbold\u001b[22m' }, 'bold'],
    [{ line: 42 }, '42'],
    [{ line: null }, ''],
  ];
  for (const [line, want] of cases) assert.equal(visibleText(line), want);
});

test('the kept-lines budget is shared by every session of one search', async () => {
  const runner = fakeRunner({ 1: ['a', 'a', 'a'], 2: ['a', 'a', 'a'] });
  const { found } = await search([session(1), session(2)], q('a'), runner, { budget: createMatchBudget(4), concurrency: 1 });
  assert.deepEqual(found.map((r) => r.matches.first.length), [3, 1]);
  assert.equal(found[1].matches.truncated, true);
  assert.equal(found[1].matches.count, 3, 'every match is still counted');
});
