// The search run in a worker: the worker's side fetching and matching pages over fetch, asking the
// page for earlier lines, cancel and refusal; the page's side mapping its messages to the
// search's handlers, and handing the search to the page's own thread when no worker starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serveSearches } from '../../../../web/search/worker.js';
import { cloneableInit, createSearchWorker } from '../../../../web/search/remote.js';
import { compileQuery } from '../../../../web/search/matcher.js';
import { startSearch } from '../../../../web/search/run.js';

// A runner behind fetch: session id -> line texts, a millisecond apart. `status`: an HTTP
// status for every call instead; `hold`: calls wait until released.
function fakeFetch(sessions, { status = 200, hold = false } = {}) {
  const calls = [];
  const held = [];
  const fetchFn = async (url, init) => {
    const body = JSON.parse(init.body);
    calls.push({ url, headers: init.headers, method: body.method, params: body.params });
    if (hold) await new Promise((r) => held.push(r));
    if (status !== 200) return new Response('refused', { status });
    const texts = sessions[body.params.session_id];
    if (!texts) return Response.json({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: `Server error: unknown session_id ${body.params.session_id}` } });
    const lines = texts.map((line, i) => ({ timestamp_ms: 1000 + i, kind: 'stdout', line })).filter((l) => l.timestamp_ms > body.params.after_ts_ms);
    return Response.json({ jsonrpc: '2.0', id: body.id, result: { lines, next_ts_ms: lines.length ? lines[lines.length - 1].timestamp_ms : null } });
  };
  return { fetchFn, calls, release: () => held.splice(0).forEach((r) => r()) };
}

// A worker scope in the same thread: what the worker posts, and a way to post to it.
function scope() {
  const out = [];
  const s = { onmessage: null, postMessage: (m) => out.push(structuredClone(m)) };
  return { s, out, send: (m) => s.onmessage({ data: structuredClone(m) }) };
}

const until = async (check) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 1));
  assert.ok(check(), 'in time');
};

const rpc = { url: 'http://h/p/rpc', init: { headers: { authorization: 'Bearer t', 'content-type': 'application/json' }, credentials: 'same-origin' } };
const records = [{ id: 3, status: 'succeeded', started_at_ms: 30 }, { id: 2, status: 'failed', started_at_ms: 20 }, { id: 9, status: 'succeeded', started_at_ms: 10 }];

test('the worker pages and matches every session, asks the page for earlier lines, and ends with the summary', async () => {
  const f = fakeFetch({ 3: ['ok', 'ERROR one', 'ok'], 2: ['nothing'] });
  const w = scope();
  serveSearches(w.s, f.fetchFn);
  w.send({ type: 'start', id: 1, rpc, sessions: records, query: { q: 'error', matchCase: false, regex: false } });
  await until(() => w.out.some((m) => m.type === 'ask'));
  const ask = w.out.find((m) => m.type === 'ask');
  assert.deepEqual({ session: ask.session, held: ask.held }, { session: 3, held: 3 });
  w.send({ type: 'answer', id: 1, ask: ask.ask, value: 40 });
  await until(() => w.out.some((m) => m.type === 'done'));
  const matches = w.out.filter((m) => m.type === 'matches');
  assert.equal(matches.length, 1);
  assert.equal(matches[0].result.session.id, 3);
  assert.deepEqual(matches[0].result.matches.first.map((m) => [m.n, m.excerpt]), [[42, 'ERROR one']], 'numbered after the 40 lines gone');
  const done = w.out.find((m) => m.type === 'done');
  assert.deepEqual(
    { state: done.summary.state, searched: done.summary.searched, matches: done.summary.matches, vanishedIds: done.summary.vanishedIds },
    { state: 'done', searched: 3, matches: 1, vanishedIds: [9] }
  );
  assert.ok(w.out.filter((m) => m.type === 'progress').length >= 3);
  assert.ok(w.out.every((m) => m.id === 1));
  assert.ok(f.calls.every((c) => c.url === rpc.url && c.headers.authorization === 'Bearer t' && c.method === 'session_logs'));
});

test('the worker refuses a bad start, reports a refused token once, and stops a cancelled or replaced search', async () => {
  const w = scope();
  serveSearches(w.s, fakeFetch({}).fetchFn);
  w.send({ type: 'start', id: 1, rpc, sessions: records, query: { q: '(', regex: true } });
  assert.match(w.out[0].error, /^Invalid regular expression/);
  assert.equal(w.out[0].summary, null);

  const refused = scope();
  serveSearches(refused.s, fakeFetch({ 3: ['x'] }, { status: 401 }).fetchFn);
  refused.send({ type: 'start', id: 2, rpc, sessions: records, query: { q: 'x' } });
  await until(() => refused.out.some((m) => m.type === 'done'));
  assert.equal(refused.out.filter((m) => m.type === 'refused').length, 1);
  assert.equal(refused.out.find((m) => m.type === 'done').summary.state, 'stopped');

  const slow = fakeFetch({ 3: ['x'], 2: ['x'], 9: ['x'] }, { hold: true });
  const c = scope();
  serveSearches(c.s, slow.fetchFn);
  c.send({ type: 'start', id: 3, rpc, sessions: records, query: { q: 'x' } });
  c.send({ type: 'start', id: 4, rpc, sessions: records.slice(0, 1), query: { q: 'x' } });
  await until(() => c.out.some((m) => m.id === 3 && m.type === 'done'));
  assert.equal(c.out.find((m) => m.id === 3 && m.type === 'done').summary.state, 'cancelled', 'a new start replaces the search');
  c.send({ type: 'cancel', id: 4 });
  await until(() => c.out.some((m) => m.id === 4 && m.type === 'done'));
  assert.equal(c.out.find((m) => m.id === 4 && m.type === 'done').summary.state, 'cancelled');
  slow.release();
});

// A Worker running serveSearches in the same thread, as the page's side sees it.
function fakeWorker(fetchFn, { fails = false } = {}) {
  const made = [];
  const make = () => {
    const w = { onmessage: null, onerror: null, posted: [], terminated: false };
    const inside = { onmessage: null, postMessage: (m) => setTimeout(() => w.onmessage && w.onmessage({ data: structuredClone(m) })) };
    serveSearches(inside, fetchFn);
    w.postMessage = (m) => {
      w.posted.push(m);
      if (fails) setTimeout(() => w.onerror({ message: 'script 404', preventDefault() {} }));
      else setTimeout(() => inside.onmessage({ data: structuredClone(m) }));
    };
    w.terminate = () => {
      w.terminated = true;
    };
    made.push(w);
    return w;
  };
  return { make, made };
}

function remoteSearch(over = {}) {
  const asked = [];
  const local = [];
  return {
    asked,
    local,
    search: {
      sessions: records,
      query: { q: 'error', matchCase: false, regex: false },
      rpc,
      earlierLinesMissing: async (id, held) => {
        asked.push([id, held]);
        return 0;
      },
      onRefused: () => {},
      fallback: () => {
        local.push(true);
        return startSearch(records, compileQuery('error'), { fetchPage: async () => ({ lines: [{ line: 'error' }] }), earlierLinesMissing: async () => 0 });
      },
      ...over,
    },
  };
}

test('the page side hands the worker results to the handlers and answers its questions', async () => {
  const f = fakeFetch({ 3: ['ERROR a'], 2: ['error b', 'ok'], 9: ['ok'] });
  const w = fakeWorker(f.fetchFn);
  const sw = createSearchWorker(w.make);
  const r = remoteSearch();
  const found = [];
  const progress = [];
  const run = sw.start(r.search, { onMatches: (m) => found.push(m.session.id), onProgress: (p) => progress.push(p.searched) });
  const summary = await run.done;
  assert.equal(summary.state, 'done');
  assert.equal(summary.matches, 2);
  assert.deepEqual(found.sort(), [2, 3]);
  assert.equal(progress.at(-1), 3);
  assert.deepEqual(r.asked.sort(), [[2, 2], [3, 1]]);
  assert.equal(r.local.length, 0, 'searched in the worker');
  assert.equal(w.made.length, 1);
  sw.prepare();
  // The same worker serves the next search.
  await sw.start(remoteSearch().search, {}).done;
  assert.equal(w.made.length, 1);
});

test('a worker that cannot load hands the search to the page, then and afterwards', async () => {
  const w = fakeWorker(fakeFetch({}).fetchFn, { fails: true });
  const sw = createSearchWorker(w.make);
  const r = remoteSearch();
  const summary = await sw.start(r.search, {}).done;
  assert.equal(summary.state, 'done');
  assert.equal(summary.matches, 3);
  assert.equal(r.local.length, 1);
  assert.equal(w.made[0].terminated, true);
  assert.equal(sw.usable(), false);
  const again = remoteSearch();
  await sw.start(again.search, {}).done;
  assert.equal(again.local.length, 1);
  assert.equal(w.made.length, 1, 'no second try');

  const refusing = createSearchWorker(() => {
    throw new Error('workers are off');
  });
  refusing.prepare();
  assert.equal(refusing.usable(), false);
  const r3 = remoteSearch();
  assert.equal((await refusing.start(r3.search, {}).done).state, 'done');
  assert.equal(r3.local.length, 1);
});

test('request settings travel as plain data', () => {
  const cases = [
    [{ headers: new Headers({ Authorization: 'Bearer x', 'content-type': 'application/json' }), credentials: 'same-origin', body: '{}' }, { headers: { authorization: 'Bearer x', 'content-type': 'application/json' }, credentials: 'same-origin' }],
    [{ headers: [['x-a', '1']] }, { headers: { 'x-a': '1' } }],
    [undefined, { headers: {} }],
  ];
  for (const [init, want] of cases) assert.deepEqual(structuredClone(cloneableInit(init)), want);
});
