// Reading outputs where the diff runs: paging a runner by time slices, a bounded number of calls
// at a time, the runner's errors, and the worker's read and held answers (the outputs diffed
// there, the page given only the lines the rows show).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createGate, createRpcCall, readOutput, rowExcerpts, spreadExcerpt } from '../../../../web/compare/read.js';
import { diffLines, sideBySideRows, unifiedRows } from '../../../../web/compare/diff.js';
import { answerHeld, answerRead } from '../../../../web/compare/diff-worker.js';

// A session's output as a runner holds it: `n` lines, `perMs` of them stamped with each ms.
function output(n, { perMs = 7, start = 1000, text = (i) => `line ${i}` } = {}) {
  const lines = [];
  for (let i = 0; i < n; i++) lines.push({ timestamp_ms: start + Math.floor(i / perMs), kind: i % 5 === 4 ? 'stderr' : 'stdout', line: text(i) });
  return { lines, info: { status: 'succeeded', started_at_ms: start, ended_at_ms: start + Math.floor(n / perMs) + 1 } };
}

// session_logs as the runner answers it: the lines after `after_ts_ms`, at most `limit`, never
// cutting between lines of the same ms. `ignoreAfter`: a runner that always answers from the start.
function runner(sessions, { ignoreAfter = false, fail = null } = {}) {
  const calls = [];
  let inFlight = 0;
  let most = 0;
  const call = async (method, params) => {
    calls.push(params);
    inFlight += 1;
    most = Math.max(most, inFlight);
    await new Promise((r) => setTimeout(r, 1));
    inFlight -= 1;
    assert.equal(method, 'session_logs');
    if (fail && fail(params)) throw new Error(fail(params));
    const s = sessions[params.session_id];
    if (!s) throw new Error(`Server error: unknown session_id ${params.session_id}`);
    const after = ignoreAfter ? 0 : params.after_ts_ms;
    let start = s.lines.findIndex((l) => l.timestamp_ms > after);
    if (start < 0) start = s.lines.length;
    let end = Math.min(s.lines.length, start + params.limit);
    if (end < s.lines.length) {
      let cut = end;
      while (cut > start && s.lines[cut - 1].timestamp_ms === s.lines[end].timestamp_ms) cut--;
      if (cut > start) end = cut;
    }
    const page = s.lines.slice(start, end);
    return { lines: page, next_ts_ms: page.length ? page[page.length - 1].timestamp_ms : null };
  };
  return { call, calls, most: () => most };
}

test('an ended output is read by slices at once, a live one in order, and both give every line in order', async () => {
  const cases = [
    { what: 'ended, many pages', n: 2500, info: (o) => o.info, pageLimit: 100, sliced: true },
    { what: 'ended, too short to cut', n: 40, info: (o) => o.info, pageLimit: 100, sliced: false },
    { what: 'ended, empty', n: 0, info: (o) => o.info, pageLimit: 100, sliced: false },
    { what: 'running', n: 900, info: (o) => ({ ...o.info, status: 'running' }), pageLimit: 100, sliced: false },
    { what: 'times unknown', n: 900, info: () => ({ status: 'succeeded' }), pageLimit: 100, sliced: false },
  ];
  for (const c of cases) {
    const o = output(c.n);
    const r = runner({ 3: o });
    const got = await readOutput(r.call, 3, c.info(o), { pageLimit: c.pageLimit });
    assert.deepEqual(got.lines, o.lines, c.what);
    assert.equal(got.truncated, false, c.what);
    // Slices start after their own bound: more than one call is made before any answer.
    if (c.sliced) assert.ok(r.most() > 1, `${c.what}: calls at once`);
    else assert.equal(r.most(), 1, `${c.what}: one call at a time`);
  }
});

test('the reading keeps the first lines only, stays within its calls at a time, and copes with a runner that ignores after_ts_ms', async () => {
  const o = output(3000);
  const r = runner({ 1: o });
  const gate = createGate(2);
  const cut = await readOutput(r.call, 1, o.info, { pageLimit: 200, maxLines: 1234, gate });
  assert.equal(cut.lines.length, 1234);
  assert.deepEqual(cut.lines, o.lines.slice(0, 1234));
  assert.equal(cut.truncated, true);
  assert.equal(r.most(), 2, 'never more calls at once than the gate allows');
  // What is kept of each line is taken as its page comes.
  const texts = await readOutput(runner({ 1: o }).call, 1, o.info, { pageLimit: 200, maxLines: 1234, keep: (l) => l.line });
  assert.deepEqual(texts.lines, o.lines.slice(0, 1234).map((l) => l.line));
  assert.equal(texts.truncated, true);

  // A runner that pages by count only: every slice gets the start again; read in order, once.
  const small = output(150);
  const dumb = runner({ 1: small }, { ignoreAfter: true });
  const got = await readOutput(dumb.call, 1, small.info, { pageLimit: 1000 });
  assert.deepEqual(got.lines, small.lines);
});

test('the reading stops once it is past the lines kept, sliced or in order, and still says the output was cut', async () => {
  const o = output(20000);
  for (const c of [
    { what: 'ended, by slices', info: o.info },
    { what: 'running, in order', info: { ...o.info, status: 'running' } },
  ]) {
    const r = runner({ 1: o });
    const got = await readOutput(r.call, 1, c.info, { pageLimit: 100, maxLines: 1000 });
    assert.deepEqual(got.lines, o.lines.slice(0, 1000), c.what);
    assert.equal(got.truncated, true, c.what);
    // A few pages past the cut at most (the slices read at once), not the 200 pages held.
    assert.ok(r.calls.length <= 40, `${c.what}: ${r.calls.length} calls`);
  }
  // Exactly the lines kept: one more page tells that nothing follows.
  const exact = output(1000);
  const r = runner({ 1: exact });
  const got = await readOutput(r.call, 1, { ...exact.info, status: 'running' }, { pageLimit: 100, maxLines: 1000 });
  assert.equal(got.lines.length, 1000);
  assert.equal(got.truncated, false);
});

test('a runner error ends the reading with its message; an aborted reading stops calling', async () => {
  const o = output(2000);
  const r = runner({ 1: o }, { fail: (p) => (p.after_ts_ms > 1100 ? 'Server error: ring unreadable' : null) });
  await assert.rejects(readOutput(r.call, 1, o.info, { pageLimit: 100 }), /ring unreadable/);

  const controller = new AbortController();
  const slow = runner({ 1: o });
  const reading = readOutput(slow.call, 1, o.info, { pageLimit: 10, signal: controller.signal, gate: createGate(1) });
  await new Promise((res) => setTimeout(res, 5));
  controller.abort(new Error('gone'));
  await assert.rejects(reading, /gone/);
  const after = slow.calls.length;
  await new Promise((res) => setTimeout(res, 20));
  assert.equal(slow.calls.length, after, 'no call after the abort');
});

test('a gate runs at most n at a time, in order, and goes on after a failure', async () => {
  const gate = createGate(2);
  const order = [];
  let running = 0;
  let most = 0;
  const job = (i, ok = true) =>
    gate.run(async () => {
      running += 1;
      most = Math.max(most, running);
      order.push(i);
      await new Promise((r) => setTimeout(r, 2));
      running -= 1;
      if (!ok) throw new Error(`job ${i}`);
      return i;
    });
  const results = await Promise.allSettled([job(0), job(1, false), job(2), job(3), job(4)]);
  assert.deepEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled', 'fulfilled', 'fulfilled']);
  assert.deepEqual(order, [0, 1, 2, 3, 4]);
  assert.equal(most, 2);
});

test('the JSON-RPC caller sends the page headers, and turns HTTP and runner errors into messages', async () => {
  const sent = [];
  const answers = [
    new Response(JSON.stringify({ jsonrpc: '2.0', id: 1, result: { lines: [] } })),
    new Response('nope', { status: 502 }),
    new Response(JSON.stringify({ jsonrpc: '2.0', id: 3, error: { code: -32000, message: 'Server error: unknown session_id 9' } })),
  ];
  const call = createRpcCall(async (url, init) => {
    sent.push({ url, init });
    return answers.shift();
  }, 'http://h/p/rpc', { headers: { authorization: 'Bearer t' }, credentials: 'same-origin' });
  assert.deepEqual(await call('session_logs', { session_id: 9 }), { lines: [] });
  await assert.rejects(call('session_logs', {}), /^Error: rpc HTTP 502$/);
  await assert.rejects(call('session_logs', {}), /unknown session_id 9/);
  assert.equal(sent[0].url, 'http://h/p/rpc');
  assert.equal(sent[0].init.method, 'POST');
  assert.equal(sent[0].init.headers.authorization, 'Bearer t');
  assert.deepEqual(JSON.parse(sent[0].init.body), { jsonrpc: '2.0', id: 1, method: 'session_logs', params: { session_id: 9 } });
});

test('the excerpts hold exactly the lines both layouts show', () => {
  const left = output(3000, { text: (i) => (i % 100 === 99 ? `left ${i}` : `same ${i}`) }).lines;
  const right = output(3010, { text: (i) => (i % 100 === 99 ? `right ${i}` : `same ${i}`) }).lines;
  for (const opts of [{}, { leftFirstLineNumber: 50, rightFirstLineNumber: 7 }, { ignoreNumbers: true }]) {
    const diff = diffLines(left, right, opts);
    const ex = structuredClone(rowExcerpts(left, right, diff));
    assert.ok(ex.left.lines.length < left.length / 4, 'only a part of the output travels');
    const l = spreadExcerpt(ex.left);
    const r = spreadExcerpt(ex.right);
    assert.equal(l.length, left.length);
    assert.deepEqual(unifiedRows(l, r, diff), unifiedRows(left, right, diff), JSON.stringify(opts));
    assert.deepEqual(sideBySideRows(l, r, diff), sideBySideRows(left, right, diff), JSON.stringify(opts));
  }
  for (const bad of [null, {}, { length: 3, at: Int32Array.from([5]), lines: ['x'] }, { length: 3, at: Int32Array.from([1]), lines: [] }]) {
    assert.throws(() => spreadExcerpt(bad), /damaged excerpt/);
  }
});

// fetch as the worker sees it, over a fake runner: session_logs and the result in brief.
function fakeFetch(sessions, printed = {}) {
  const r = runner(sessions);
  const fetchFn = async (url, init) => {
    if (url.includes('/session-summary/')) {
      const id = Number(url.split('/').pop());
      return new Response(JSON.stringify({ result: { lines: printed[id] ?? sessions[id].lines.length } }));
    }
    const body = JSON.parse(init.body);
    try {
      return new Response(JSON.stringify({ jsonrpc: '2.0', id: body.id, result: await r.call(body.method, body.params) }));
    } catch (e) {
      return new Response(JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: e.message } }));
    }
  };
  return { fetchFn, calls: r.calls };
}

const side = (id, o) => ({ id, info: o.info, count: { url: `http://h/session-summary/${id}`, init: {} } });

test('the worker reads both outputs, says so, diffs them and answers with their excerpts; held ones are diffed again', async () => {
  const a = output(2000, { text: (i) => (i === 500 ? 'took 12ms' : `same ${i}`) });
  const b = output(2000, { text: (i) => (i === 500 ? 'took 99ms' : i === 1500 ? 'extra' : `same ${i}`) });
  const { fetchFn } = fakeFetch({ 1: a, 2: b }, { 1: 2100 });
  const posted = [];
  const answer = await answerRead({ id: 4, type: 'read', key: 'k', rpc: { url: 'http://h/rpc', init: {} }, sides: [side(1, a), side(2, b)] }, (m) => posted.push(m), fetchFn);
  assert.deepEqual(posted, [{ id: 4, progress: 'read' }]);
  assert.equal(answer.ok, true, answer.error);
  const { diff, left, right } = answer.result;
  assert.equal(diff.differences, 2);
  assert.equal(left.first, 101, 'the first 100 lines the runner no longer holds');
  assert.equal(right.first, 1);
  assert.equal(diff.hunks[0].leftStart, 601);
  const want = unifiedRows(a.lines, b.lines, diff);
  assert.deepEqual(unifiedRows(spreadExcerpt(left), spreadExcerpt(right), diff), want);

  const again = answerHeld({ id: 5, key: 'k', ignoreNumbers: true });
  assert.equal(again.ok, true);
  assert.equal(again.result.diff.differences, 1, 'the changed number no longer counts');
  assert.deepEqual(answerHeld({ id: 6, key: 'other' }), { id: 6, ok: false, error: 'the outputs are no longer held', stale: true });
});

test('each side\'s line count is asked for once that side is read, and the diff is numbered with it', async () => {
  const a = output(3000, { text: (i) => (i === 2500 ? 'left only' : `same ${i}`) });
  const b = output(3000, { text: (i) => `same ${i}` });
  const { fetchFn } = fakeFetch({ 1: a, 2: b }, { 1: 3200, 2: 3000 });
  const order = [];
  const logged = async (url, init) => {
    order.push(url.includes('/session-summary/') ? `count ${url.split('/').pop()}` : `page ${JSON.parse(init.body).params.session_id}`);
    return fetchFn(url, init);
  };
  const answer = await answerRead({ id: 1, key: 'n', rpc: { url: 'http://h/rpc', init: {} }, sides: [side(1, a), side(2, b)] }, () => {}, logged);
  assert.equal(answer.ok, true, answer.error);
  for (const id of [1, 2]) {
    assert.ok(order.indexOf(`count ${id}`) > order.lastIndexOf(`page ${id}`), `#${id}: ${order.join(', ')}`);
  }
  assert.equal(answer.result.left.first, 201);
  assert.equal(answer.result.diff.hunks[0].leftStart, 201 + 2500);
  assert.equal(answer.result.diff.leftFirstLineNumber, 201);
  assert.equal(answer.result.diff.rightFirstLineNumber, 1);
});

test('a side that cannot be read answers with the message to show; a newer read stops the older', async () => {
  const a = output(300);
  const { fetchFn } = fakeFetch({ 1: a });
  const missing = await answerRead({ id: 1, key: 1, rpc: { url: 'http://h/rpc', init: {} }, sides: [side(1, a), side(77, a)] }, () => {}, fetchFn);
  assert.deepEqual(missing, { id: 1, ok: false, error: 'The output of #77 could not be read: Server error: unknown session_id 77', read: true });
  assert.equal((await answerRead({ id: 2, sides: [] }, () => {}, fetchFn)).ok, false);
  // A call refused for its token says so, for the page to ask for the token.
  const refusing = async (url) => new Response('no token', { status: url.includes('/session-summary/') ? 200 : 401 });
  const refused = await answerRead({ id: 9, key: 9, rpc: { url: 'http://h/rpc', init: {} }, sides: [side(1, a), side(1, a)] }, () => {}, refusing);
  assert.deepEqual(refused, { id: 9, ok: false, error: 'The output of #1 could not be read: rpc HTTP 401', read: true, refused: true });

  const big = output(5000);
  const slow = fakeFetch({ 1: big, 2: big });
  const first = answerRead({ id: 3, key: 3, rpc: { url: 'http://h/rpc', init: {} }, sides: [side(1, big), side(2, big)] }, () => {}, slow.fetchFn);
  const second = answerRead({ id: 4, key: 4, rpc: { url: 'http://h/rpc', init: {} }, sides: [side(1, a), side(1, a)] }, () => {}, fakeFetch({ 1: a }).fetchFn);
  const [one, two] = await Promise.all([first, second]);
  assert.equal(one.ok, false);
  assert.equal(one.read, undefined, 'stopped, not a failed side');
  assert.equal(two.ok, true);
  assert.equal(answerHeld({ id: 5, key: 3 }).ok, false, 'the stopped read keeps nothing');
});
