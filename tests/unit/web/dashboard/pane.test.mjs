// The log pane: what its banner says of a session, and how it opens a session, follows
// its stream to the end and drops answers that arrive for a session no longer shown.
// A few fake elements stand in for the page; the page's services are fakes the test drives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { afterBacklog, createLogPane, endNotice, isLiveStatus, metaLine } from '../../../../web/dashboard/pane.js';

test('endNotice: the reason and exit code of an ended session, nothing for a success', () => {
  const cases = [
    // result, status, expected text (null: nothing shown)
    [null, 'failed', null],
    [{ success: true, exit_code: 0 }, 'succeeded', null],
    [{ success: false, error: 'timed out after 3000 ms', exit_code: 124 }, 'failed', 'Failed: timed out after 3000 ms · exit code 124'],
    [{ success: false, error: 'cancelled by session_stop', exit_code: 143 }, 'Cancelled', 'Cancelled: cancelled by session_stop · exit code 143'],
    [{ success: false, error: '', exit_code: null }, 'failed', 'Failed: the runner gave no reason · exit code unknown'],
    // A success the status contradicts still says what the runner said.
    [{ success: true, error: null, exit_code: 0 }, 'failed', 'Failed: the runner gave no reason · exit code 0'],
    [{ success: false, error: 42, exit_code: 1 }, 'timed_out', 'Failed: 42 · exit code 1'],
  ];
  for (const [result, status, want] of cases) {
    const n = endNotice(result, status);
    assert.equal(n ? n.label + n.reason + n.code : null, want, JSON.stringify([result, status]));
  }
});

test('metaLine: start, duration so far or in all, and the end as the title', () => {
  const fmtTs = (ms) => `T${ms}`;
  const fmtDuration = (ms) => `${ms}ms`;
  const cases = [
    [{ started_at_ms: 1000, ended_at_ms: 4000 }, 9000, 'Started T1000 · 3000ms', 'Ended T4000'],
    [{ started_at_ms: 1000, ended_at_ms: null }, 9000, 'Started T1000 · running 8000ms', ''],
    [{ started_at_ms: 1000 }, 1500, 'Started T1000 · running 500ms', ''],
    [{ ended_at_ms: 5 }, 9000, 'Started Tundefined · 0ms', 'Ended T5'],
  ];
  for (const [info, now, text, title] of cases) assert.deepEqual(metaLine(info, now, fmtTs, fmtDuration), { text, title }, JSON.stringify(info));
});

test('afterBacklog and isLiveStatus: a live or unknown session is tailed when wanted, an ended one goes idle', () => {
  assert.equal(afterBacklog({ status: 'Running' }, true), 'tail');
  assert.equal(afterBacklog({ status: 'pending' }, false), 'none');
  assert.equal(afterBacklog(null, true), 'tail');
  assert.equal(afterBacklog(null, false), 'none');
  assert.equal(afterBacklog({ status: 'failed' }, true), 'ended');
  assert.equal(afterBacklog({}, true), 'ended');
  const unprintable = Object.create(null); // String() of it throws
  for (const [status, live] of [['RUNNING', true], ['pending', true], ['succeeded', false], [null, false], [unprintable, false]]) assert.equal(isLiveStatus(status), live);
});

// ---- the controller against fake elements and a fake runner ------------------------------

class FakeEl {
  constructor() {
    this.ownText = '';
    this.children = [];
    this.style = { display: '' };
    this.hidden = false;
    this.title = '';
    this.innerHTML = '';
    this.className = '';
    const classes = new Set();
    this.classList = {
      toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)),
      contains: (c) => classes.has(c),
    };
  }
  get textContent() {
    return this.children.length ? this.children.map((c) => c.textContent).join('') : this.ownText;
  }
  set textContent(v) {
    this.children = [];
    this.ownText = String(v);
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  setAttribute() {}
}

const IDS = { viewer: 'v', autoscroll: 'a', liveDot: 'dot', liveText: 'live', badge: 'badge', meta: 'meta', result: 'result', stopBtn: 'stop', rerunBtn: 'rerun', banner: 'banner', tailToggle: 'toggle' };

function page() {
  const els = new Map(Object.values(IDS).map((id) => [id, new FakeEl()]));
  globalThis.document = { getElementById: (id) => els.get(id) || null, createElement: () => new FakeEl() };
  return (id) => els.get(id);
}

// A promise and its resolvers, so a test decides when the runner answers.
function pending() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setImmediate(r));

// A fake runner: each session_get and fetchResult call waits for the test to answer it.
function fakeEnv() {
  const calls = { get: [], result: [], backlog: [], streams: [], toasts: [], stops: [] };
  const lines = [];
  const env = {
    rpcCall(method, params) {
      if (method === 'session_stop') {
        calls.stops.push(params.session_id);
        return Promise.resolve({});
      }
      const p = pending();
      calls.get.push({ id: params.session_id, ...p });
      return p.promise;
    },
    toast: (m, k) => calls.toasts.push(`${k}: ${m}`),
    errorText: (e) => e.message,
    createView: () => ({
      push: (l) => lines.push(l.line),
      pushAll: (ls) => ls.forEach((l) => lines.push(l.line)),
      prependAll: (ls) => lines.unshift(...ls.map((l) => l.line)),
      clear: () => (lines.length = 0),
      follow() {},
      following: () => true,
      setRunnerDropped() {},
      setLoaded() {},
      revealLine: () => true,
    }),
    fetchBacklog(id, onPage, isCurrent) {
      const p = pending();
      calls.backlog.push({ id, onPage, isCurrent, ...p });
      return p.promise;
    },
    fetchResult(id) {
      const p = pending();
      calls.result.push({ id, ...p });
      return p.promise;
    },
    earliestLinesGone: () => 0,
    openStream(id, filter, handlers) {
      const s = { id, handlers, closed: false, close: () => (s.closed = true) };
      calls.streams.push(s);
      return s;
    },
    listedSession: () => null,
    statusBadgeHtml: (s) => `<b>${s}</b>`,
    fmtTs: (ms) => String(ms),
    fmtDuration: (ms) => `${ms}ms`,
    countLines() {},
    afterStop() {},
    rerun: (text) => calls.toasts.push(`rerun: ${text}`),
  };
  return { env, calls, lines };
}

function makePane(env, extra = {}) {
  return createLogPane(
    {
      ids: IDS,
      texts: { reconnecting: 'reconnecting...', breaking: null, loading: 'loading…', loadFailed: 'Load failed: ', backlogFailed: 'Output failed: ' },
      lineLink: (id, n) => `#${id}:${n}`,
      isShown: () => true,
      tailWanted: () => true,
      infoRequired: false,
      rerunText: (info) => (info && info.script) || '',
      ...extra,
    },
    env
  );
}

const RUNNING = { status: 'running', started_at_ms: 1000, ended_at_ms: null, script: 'sleep(9);' };
const TIMED_OUT = { status: 'failed', started_at_ms: 1000, ended_at_ms: 4000, script: 'sleep(9);' };

test('a live session: banner, backlog, then the tail; its end is read at once and shows the failure', async () => {
  const el = page();
  const { env, calls, lines } = fakeEnv();
  const headers = [];
  const pane = makePane(env, { onHeader: (id, info) => headers.push([id, info && info.status]) });
  pane.open(7);
  assert.equal(el('live').textContent, 'loading…');
  assert.equal(el('banner').hidden, false);
  calls.get[0].resolve(RUNNING);
  await settle();
  assert.equal(el('badge').innerHTML, '<b>running</b>');
  assert.equal(el('stop').style.display, '');
  assert.equal(el('rerun').style.display, 'none');
  assert.equal(calls.streams.length, 0, 'no tail before the backlog is in');
  calls.backlog[0].onPage([{ line: 'waiting for lock', timestamp_ms: 1 }]);
  calls.backlog[0].resolve(true);
  await settle();
  assert.equal(calls.streams.length, 1);
  assert.equal(el('toggle').classList.contains('btn-primary-custom'), true);
  const s = calls.streams[0];
  s.handlers.onOpen();
  assert.equal(el('live').textContent, 'live');
  s.handlers.onLine({ line: 'still waiting' });
  assert.deepEqual(lines, ['waiting for lock', 'still waiting']);

  s.handlers.onEnded();
  assert.equal(s.closed, true);
  assert.equal(el('live').textContent, 'idle');
  assert.equal(calls.get.length, 2, 'the session is read again at once');
  calls.get[1].resolve(TIMED_OUT);
  await settle();
  assert.equal(el('badge').innerHTML, '<b>failed</b>');
  assert.equal(el('stop').style.display, 'none');
  assert.equal(el('rerun').style.display, '');
  assert.equal(el('meta').title, 'Ended 4000');
  assert.equal(calls.result.length, 1);
  calls.result[0].resolve({ success: false, error: 'timed out after 3000 ms', exit_code: 124 });
  await settle();
  assert.equal(el('result').hidden, false);
  assert.equal(el('result').textContent, 'Failed: timed out after 3000 ms · exit code 124');
  assert.deepEqual(headers, [[7, null], [7, 'running'], [7, 'failed']]);
  assert.equal(pane.info(), TIMED_OUT);
  pane.rerun();
  assert.deepEqual(calls.toasts, ['rerun: sleep(9);']);
  pane.close();
});

test('answers for a session no longer shown are dropped; an ended session reads its result and starts no tail', async () => {
  const el = page();
  const { env, calls } = fakeEnv();
  const pane = makePane(env);
  pane.open(1);
  pane.open(2);
  calls.get[1].resolve(TIMED_OUT);
  calls.backlog[1].resolve(true);
  await settle();
  calls.get[0].resolve(RUNNING);
  calls.backlog[0].resolve(true);
  await settle();
  assert.equal(el('badge').innerHTML, '<b>failed</b>', 'the older answer changed nothing');
  assert.equal(calls.streams.length, 0);
  assert.equal(el('live').textContent, 'idle');
  assert.deepEqual(calls.result.map((r) => r.id), [2]);
  // The view is left before the result comes: it is not shown.
  pane.leave();
  calls.result[0].resolve({ success: false, error: 'x', exit_code: 1 });
  await settle();
  assert.equal(el('result').hidden, true);
});

test('a failed session read: an error where it is required, else the output and the tail go on', async () => {
  for (const [required, toasts, live, streams] of [
    [true, ['error: Load failed: busy'], 'error', 0],
    [false, [], 'loading…', 1],
  ]) {
    const el = page();
    const { env, calls } = fakeEnv();
    const pane = makePane(env, { infoRequired: required });
    pane.open(3);
    calls.get[0].reject(new Error('busy'));
    calls.backlog[0].resolve(true);
    await settle();
    assert.deepEqual(calls.toasts, toasts);
    assert.equal(el('live').textContent, live);
    assert.equal(calls.streams.length, streams);
    assert.equal(el('badge').innerHTML, '');
    pane.close();
  }
});

test('Stop asks the runner, stops the tail and reads the session again; a failed output read is reported', async () => {
  const el = page();
  const { env, calls } = fakeEnv();
  const pane = makePane(env);
  pane.open(5);
  calls.get[0].resolve(RUNNING);
  calls.backlog[0].resolve(true);
  await settle();
  await pane.stop();
  assert.deepEqual(calls.stops, [5]);
  assert.equal(calls.streams[0].closed, true);
  assert.equal(el('stop').style.display, 'none');
  assert.ok(calls.toasts.includes('success: Stop requested for #5'));
  assert.equal(calls.get.length, 2);

  pane.load(5);
  calls.backlog[1].reject(new Error('ring gone'));
  calls.get[2].resolve(RUNNING);
  await settle();
  assert.ok(calls.toasts.includes('error: Output failed: ring gone'));
  assert.equal(calls.streams.length, 2, 'the tail resumes after a failed output read');
  pane.close();
  assert.equal(el('banner').hidden, true);
});
