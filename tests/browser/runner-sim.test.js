'use strict';
// runner-sim on its own socket: script statements, JSON-RPC shapes and errors, paging, and the
// live stream as the service reads it (request written, sending direction shut down).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { compile, SessionStore } = require('../../tools/runner-sim/sessions');
const { createServer, pageLines, makeMethods, parseArgs, HELP } = require('../../tools/runner-sim/runner-sim');
const { unixRequest, waitFor } = require('./harness');

// Raw HTTP exchange the way the service does it: write, shut down writing, read to the end.
function rawExchange(socketPath, request) {
  return new Promise((resolve, reject) => {
    const s = net.connect(socketPath, () => s.end(request));
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    s.on('error', reject);
  });
}

describe('runner-sim', () => {
  let dir;
  let sock;
  let server;
  let id = 0;
  const call = async (method, params) => {
    const res = await unixRequest(sock, {
      method: 'POST',
      urlPath: '/rpc',
      body: JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }),
      headers: { 'content-type': 'application/json' },
    });
    return JSON.parse(res.body);
  };

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ksim-'));
    sock = path.join(dir, 'rpc.sock');
    server = createServer(new SessionStore(), { dropAfter: 0, sseRetry: 0 });
    await new Promise((r) => server.listen(sock, r));
  });
  after(async () => {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('script statements', () => {
    const steps = compile(['print("a \\"q\\"");', '  eprint( "e" )', 'sleep(25);', 'throw "bad";'].join('\n'));
    assert.deepEqual(steps, [
      { op: 'stdout', text: 'a "q"' },
      { op: 'stderr', text: 'e' },
      { op: 'sleep', ms: 25 },
      { op: 'throw', text: 'bad' },
    ]);
  });

  test('paging never splits a millisecond and passes back next_ts_ms without gaps', () => {
    const lines = [1, 2, 2, 2, 3, 4].map((ts, i) => ({ timestamp_ms: ts, line: String(i) }));
    const cases = [
      [0, 2, ['0'], 1],
      [1, 2, ['1', '2', '3'], 2], // a millisecond larger than the page comes whole
      [2, 5, ['4', '5'], 4],
      [4, 5, [], null],
    ];
    for (const [afterTs, limit, want, next] of cases) {
      const page = pageLines(lines, afterTs, limit);
      assert.deepEqual(page.lines.map((l) => l.line), want, `after ${afterTs} limit ${limit}`);
      assert.equal(page.next_ts_ms, next);
    }
  });

  test('a session runs, fails on throw, and keeps its record, logs and result', async () => {
    const start = await call('session_start', { script: 'print("one");\neprint("two");\nthrow "boom";\nprint("never");', working_dir: '.', env_vars: { A: 'b' }, timeout_ms: 0, forward_logs: true });
    const sid = start.result.session_id;
    await waitFor('end', async () => (await call('session_get', { session_id: sid })).result.status === 'failed');
    const info = (await call('session_get', { session_id: sid })).result;
    assert.deepEqual(Object.keys(info), ['id', 'status', 'started_at_ms', 'ended_at_ms', 'child_pid', 'forward_logs', 'script']);
    assert.equal(info.forward_logs, true);
    assert.ok(info.ended_at_ms >= info.started_at_ms);
    const logs = (await call('session_logs', { session_id: sid, limit: 1000 })).result;
    assert.deepEqual(logs.lines.map((l) => [l.session_id, l.kind, l.line]), [
      [sid, 'stdout', 'one'],
      [sid, 'stderr', 'two'],
      [sid, 'stderr', 'Runtime error: boom'],
    ]);
    assert.equal(logs.next_ts_ms, logs.lines[2].timestamp_ms);
    const res = (await call('session_result', { session_id: sid })).result.result;
    assert.deepEqual(res, { success: false, exit_code: 1, stdout: 'one\n', stderr: 'two\nRuntime error: boom\n', error: 'boom' });
    assert.deepEqual((await call('session_stop', { session_id: sid })).result, { ok: false });
    assert.deepEqual((await call('session_list', {})).result.sessions.map((s) => s.id), [sid]);
  });

  test('timeout and stop end live sessions', async () => {
    const t = (await call('session_start', { script: 'sleep(5000);', timeout_ms: 50 })).result.session_id;
    const s = (await call('session_start', { script: 'sleep(5000);' })).result.session_id;
    await waitFor('running', async () => (await call('session_get', { session_id: s })).result.status === 'running');
    assert.deepEqual((await call('session_stop', { session_id: s })).result, { ok: true });
    assert.equal((await call('session_get', { session_id: s })).result.status, 'cancelled');
    await waitFor('timeout', async () => (await call('session_get', { session_id: t })).result.status === 'failed');
    assert.match((await call('session_result', { session_id: t })).result.result.error, /timed out/);
  });

  test('errors: bad params -32602, unknown session -32000, unknown method, bad JSON', async () => {
    const cases = [
      ['session_get', { session_id: '1' }, -32602],
      ['session_get', { session_id: 0 }, -32602],
      ['session_get', {}, -32602],
      ['session_get', { session_id: 4242 }, -32000],
      ['session_logs', { session_id: 4242 }, -32000],
      ['session_logs', { session_id: 1, limit: 0 }, -32602],
      ['session_start', { script: 5 }, -32602],
      ['session_start', { script: '', env_vars: { A: 1 } }, -32602],
      ['session_start', { script: '', timeout_ms: -1 }, -32602],
      ['session_stop', { session_id: 1.5 }, -32602],
      ['no_such_method', {}, -32601],
    ];
    for (const [method, params, code] of cases) {
      const res = await call(method, params);
      assert.equal(res.error && res.error.code, code, `${method} ${JSON.stringify(params)}`);
      assert.equal(typeof res.error.message, 'string');
    }
    assert.equal((await call('session_get', { session_id: 4242 })).error.message, 'Server error: unknown session_id 4242');
    const bad = await unixRequest(sock, { method: 'POST', urlPath: '/rpc', body: '{', headers: { 'content-type': 'application/json' } });
    assert.deepEqual(JSON.parse(bad.body), { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
    assert.equal((await call('session_result', { session_id: 4242 })).result.result, null);
  });

  test('the stream is chunked SSE, replays earlier lines and ends with the session', async () => {
    const sid = (await call('session_start', { script: 'print("first");\nsleep(300);\neprint("second");' })).result.session_id;
    await waitFor('first line', async () => (await call('session_logs', { session_id: sid })).result.lines.length === 1);
    const raw = await rawExchange(sock, `GET /sse/session/${sid} HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n`);
    const [head, body] = raw.split('\r\n\r\n', 2).length === 2 ? [raw.slice(0, raw.indexOf('\r\n\r\n')), raw.slice(raw.indexOf('\r\n\r\n') + 4)] : [raw, ''];
    assert.match(head, /^HTTP\/1\.1 200 OK/);
    assert.match(head, /\r\nContent-Type: text\/event-stream/i);
    assert.match(head, /\r\nTransfer-Encoding: chunked/i);
    assert.match(head, /\r\nConnection: close/i);
    assert.ok(body.endsWith('0\r\n\r\n'), 'terminating chunk');
    const events = [...body.matchAll(/event: (\w+)\ndata: (.*)\n\n/g)].map((m) => [m[1], JSON.parse(m[2]).line]);
    assert.deepEqual(events, [
      ['stdout', 'first'],
      ['stderr', 'second'],
    ]);
    // An ended session's stream replays everything and closes at once.
    const again = await rawExchange(sock, `GET /sse/session/${sid} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
    assert.equal([...again.matchAll(/event: /g)].length, 2);
    const missing = await rawExchange(sock, 'GET /sse/session/4242 HTTP/1.1\r\nHost: localhost\r\n\r\n');
    assert.match(missing, /^HTTP\/1\.1 404/);
  });

  test('a bounded ring: only the latest lines are served, paged without gap, and replayed', () => {
    const store = new SessionStore({ ringLines: 5 });
    const methods = makeMethods(store);
    const s = store.insert('succeeded', { script: '', working_dir: '.', env_vars: {}, timeout_ms: 0, forward_logs: false }, 1000, 2000,
      Array.from({ length: 12 }, (_, i) => [i, 'stdout', `l${i}`]));
    const texts = [];
    let after = 0;
    for (let page; (page = methods.session_logs({ session_id: s.id, after_ts_ms: after, limit: 2 })).lines.length; after = page.next_ts_ms) {
      texts.push(...page.lines.map((l) => l.line));
    }
    assert.deepEqual(texts, ['l7', 'l8', 'l9', 'l10', 'l11']);
    assert.deepEqual(s.held().map((l) => l.line), texts);
    // The result still carries the whole captured output, as the real runner's does.
    assert.equal(methods.session_result({ session_id: s.id }).result.stdout.split('\n').length - 1, 12);
  });

  test('repeat blocks unroll, nest, number lines and are bounded', () => {
    const steps = compile('print("a");\nrepeat(2) {\n  repeat(2) {\n    print("x{#}");\n  }\n  sleep(5);\n}\nprint("z");');
    assert.deepEqual(steps.map((s) => s.op + (s.text ?? s.ms)), ['stdouta', 'stdoutx{#}', 'stdoutx{#}', 'sleep5', 'stdoutx{#}', 'stdoutx{#}', 'sleep5', 'stdoutz']);
    assert.throws(() => compile('repeat(99999999) {\nprint("x");\n}'), /more than 5000000 statements/);
    const store = new SessionStore();
    const s = store.insert('running', { script: '', working_dir: '.', env_vars: {}, timeout_ms: 0, forward_logs: false }, 1, null, []);
    store.run(s, compile('repeat(3) {\nprint("n{#}");\n}'));
    assert.deepEqual(s.held().map((l) => l.line), ['n0', 'n1', 'n2']);
  });

  test('a line that is no statement fails the session at once, naming it; blanks and comments are skipped', () => {
    const cases = [
      // script, the session's status, its error (null: none), its lines
      ['// a comment\n\nprint("a");\n  // indented comment', 'succeeded', null, ['a']],
      ['print("a");\nlet x = 1;\nprint("b");', 'failed', /line 2: let x = 1;/, null],
      ['for i in 0..3 {\nprint("x");\n}', 'failed', /line 1: for i in 0\.\.3 \{/, null],
      ['print("a");\n}', 'failed', /line 2: \}/, null],
      [`x${'y'.repeat(200)}`, 'failed', /line 1: xy{79}… \(it runs only print, eprint, sleep, throw and repeat/, null],
    ];
    for (const [script, status, error, lines] of cases) {
      const store = new SessionStore();
      const s = store.insert('running', { script, working_dir: '.', env_vars: {}, timeout_ms: 0, forward_logs: false }, 1, null, []);
      store.run(s, compile(script));
      assert.equal(s.status, status, script);
      if (error) {
        assert.match(s.result.error, error, script);
        // Nothing before the refused line ran: the script is refused whole, as a compile error is.
        assert.deepEqual(s.held().map((l) => [l.kind, l.line]), [['stderr', s.result.error]], script);
      } else {
        assert.deepEqual(s.held().map((l) => l.line), lines, script);
      }
    }
  });

  test('--help lists the options and the statements; an unknown option points to it', () => {
    assert.equal(parseArgs(['--help'], {}).help, true);
    for (const word of ['--socket', '--seed', '--sessions', '--drop-stream-after', '--sse-retry', '--ring-lines', 'print("text");', 'eprint("text");', 'sleep(ms);', 'throw "text";', 'repeat(N)']) {
      assert.ok(HELP.includes(word), word);
    }
    assert.throws(() => parseArgs(['--bogus'], {}), /unknown option --bogus \(see --help\)/);
    // The same list is what the stand-in tells a dashboard that asks.
    const info = makeMethods(new SessionStore({ ringLines: 12 })).stand_in_info();
    assert.equal(info.ring_lines, 12);
    for (const { statement } of info.statements) assert.ok(HELP.includes(statement), statement);
  });

  test('--ring-lines is read and checked', () => {
    assert.equal(parseArgs(['--ring-lines', '7'], {}).ringLines, 7);
    assert.equal(parseArgs([], { KOVA_SIM_RING_LINES: '9' }).ringLines, 9);
    assert.equal(parseArgs([], {}).ringLines, 4096, "the runner's own default");
    for (const bad of ['0', '-1', 'x', '1.5']) assert.throws(() => parseArgs(['--ring-lines', bad], {}), /ringLines/);
  });
});

describe('runner-sim socket directory', () => {
  test('made like the dashboard makes it, whatever the umask', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ksim-'));
    const sock = path.join(dir, 'a', 'b', 'kova_runner_rhai', 'rpc.sock');
    fs.mkdirSync(path.join(dir, 'a'), { mode: 0o755 });
    fs.chmodSync(path.join(dir, 'a'), 0o755);
    const sim = path.join(__dirname, '../../tools/runner-sim/runner-sim.js');
    const child = spawn('/bin/sh', ['-c', 'umask 000 && exec "$0" "$@"', process.execPath, sim, '--socket', sock], {
      stdio: 'ignore',
    });
    try {
      await waitFor('runner-sim', async () => fs.existsSync(sock));
      const mode = (p) => (fs.statSync(path.join(dir, p)).mode & 0o7777).toString(8);
      assert.equal(mode('a'), '755', 'an existing directory keeps its mode');
      assert.equal(mode('a/b'), '700');
      assert.equal(mode('a/b/kova_runner_rhai'), '750');
    } finally {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode === null ? child.once('exit', r) : r()));
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
