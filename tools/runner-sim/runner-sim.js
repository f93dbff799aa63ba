#!/usr/bin/env node
'use strict';
// Stand-in for kova_runner_rhai_server: JSON-RPC 2.0 on POST /rpc and per-session
// Server-Sent Events on GET /sse/session/{id}, HTTP/1.1 over the Unix socket rpc.sock.
//
// Usage: runner-sim.js [--socket PATH] [--seed] [--sessions N] [--drop-stream-after N] [--sse-retry MS]
//                      [--ring-lines N]
// Without --socket the socket is <socket dir>/kova_runner_rhai/rpc.sock, the socket dir
// being KOVA_SOCKET_DIR, else $HOME/kova/var/sockets.
// Test hooks (options or environment):
//   --seed, KOVA_SIM_SEED=1                  start with one fixed session in every status
//   --sessions N, KOVA_SIM_SESSIONS=N        start with N finished sessions of mixed statuses
//                                            (after the seeded ones), for lists of realistic size
//   --drop-stream-after N, KOVA_SIM_DROP_AFTER=N
//                                            close each session's first live stream after N events
//   --sse-retry MS, KOVA_SIM_SSE_RETRY=MS    send an SSE "retry:" field so browsers reconnect sooner
//   --ring-lines N, KOVA_SIM_RING_LINES=N    lines each session's ring holds (default 4096, as the
//                                            runner's); older lines are evicted and no longer served
//   --help                                   the options and the statements a script may use

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { SessionStore, DEFAULT_RING_LINES, STATEMENTS } = require('./sessions');

const VERSION = '0.5.0';
const MAX_BODY = 2 * 1024 * 1024;
const LOGS_DEFAULT_LIMIT = 200;
const LOGS_MAX_LIMIT = 5000;
// Pre-made sessions: enough for the largest list a dashboard is measured with, and small
// enough that the stand-in's memory stays modest (about 300 bytes each).
const MAX_PREMADE = 1000000;

const INVALID_PARAMS = -32602;
const SERVER_ERROR = -32000;

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const HELP = `Usage: runner-sim [options]
A stand-in for kova_runner_rhai_server: the runner's JSON-RPC methods and live output
streams on its Unix socket, for trying and testing the dashboard without the runner.

Options (the variables named beside them set the same from the environment):
  --socket PATH             socket path (default <socket dir>/kova_runner_rhai/rpc.sock, the socket dir
                            being KOVA_SOCKET_DIR, else $HOME/kova/var/sockets)
  --seed                    KOVA_SIM_SEED=1: start with one fixed session in every status
  --sessions N              KOVA_SIM_SESSIONS=N: start with N finished sessions of mixed statuses
  --drop-stream-after N     KOVA_SIM_DROP_AFTER=N: close each session's first live stream after N events
  --sse-retry MS            KOVA_SIM_SSE_RETRY=MS: send an SSE "retry:" field
  --ring-lines N            KOVA_SIM_RING_LINES=N: lines each session keeps (default ${DEFAULT_RING_LINES}, as the runner)
  --help                    this text

It does not run Rhai. A script is read line by line and may use only these statements
(blank lines and // comments are skipped; any other line fails the session, naming it):
${STATEMENTS.map(([st, what]) => `  ${st.padEnd(22)}${what}`).join('\n')}
`;

function parseArgs(argv, env) {
  const opts = {
    help: false,
    socket: null,
    seed: env.KOVA_SIM_SEED === '1',
    dropAfter: Number(env.KOVA_SIM_DROP_AFTER || 0),
    sseRetry: Number(env.KOVA_SIM_SSE_RETRY || 0),
    ringLines: Number(env.KOVA_SIM_RING_LINES || DEFAULT_RING_LINES),
    sessions: Number(env.KOVA_SIM_SESSIONS || 0),
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--socket') opts.socket = value();
    else if (a === '--help' || a === '-h') opts.help = true;
    else if (a === '--seed') opts.seed = true;
    else if (a === '--drop-stream-after') opts.dropAfter = Number(value());
    else if (a === '--sse-retry') opts.sseRetry = Number(value());
    else if (a === '--ring-lines') opts.ringLines = Number(value());
    else if (a === '--sessions') opts.sessions = Number(value());
    else throw new Error(`unknown option ${a} (see --help)`);
  }
  for (const k of ['dropAfter', 'sseRetry', 'sessions']) {
    if (!Number.isInteger(opts[k]) || opts[k] < 0) throw new Error(`bad value for ${k}`);
  }
  if (!Number.isInteger(opts.ringLines) || opts.ringLines < 1) throw new Error('bad value for ringLines');
  if (opts.sessions > MAX_PREMADE) throw new Error(`--sessions is at most ${MAX_PREMADE}`);
  if (!opts.socket) {
    const dir = env.KOVA_SOCKET_DIR || path.join(env.HOME || os.homedir(), 'kova', 'var', 'sockets');
    opts.socket = path.join(dir, 'kova_runner_rhai', 'rpc.sock');
  }
  return opts;
}

// ---- parameter checks ---------------------------------------------------------------

function requireObject(params) {
  if (params === undefined) return {};
  if (params === null || typeof params !== 'object' || Array.isArray(params)) {
    throw new RpcError(INVALID_PARAMS, 'Invalid params: params must be an object');
  }
  return params;
}

function sessionIdParam(params) {
  const id = params.session_id;
  if (!Number.isInteger(id) || id < 1 || id > 0xffffffff) {
    throw new RpcError(INVALID_PARAMS, 'Invalid params: session_id must be an integer >= 1');
  }
  return id;
}

function optionalInt(params, key, min) {
  const v = params[key];
  if (v === undefined || v === null) return undefined;
  if (!Number.isInteger(v) || v < min) {
    throw new RpcError(INVALID_PARAMS, `Invalid params: ${key} must be an integer >= ${min}`);
  }
  return v;
}

function startParams(params) {
  if (typeof params.script !== 'string') {
    throw new RpcError(INVALID_PARAMS, 'Invalid params: script must be a string');
  }
  const wd = params.working_dir ?? '.';
  if (typeof wd !== 'string') throw new RpcError(INVALID_PARAMS, 'Invalid params: working_dir must be a string');
  const env = params.env_vars ?? {};
  if (typeof env !== 'object' || Array.isArray(env) || Object.values(env).some((v) => typeof v !== 'string')) {
    throw new RpcError(INVALID_PARAMS, 'Invalid params: env_vars must be an object of strings');
  }
  const fwd = params.forward_logs ?? false;
  if (typeof fwd !== 'boolean') throw new RpcError(INVALID_PARAMS, 'Invalid params: forward_logs must be a boolean');
  return {
    script: params.script,
    working_dir: wd,
    env_vars: env,
    timeout_ms: optionalInt(params, 'timeout_ms', 0) ?? 0,
    forward_logs: fwd,
  };
}

// Lines after `after` (exclusive), at most `limit`. A page never ends inside a
// millisecond, so passing back next_ts_ms loses no line that shares the boundary's
// timestamp: the page stops before that millisecond, or, when the millisecond alone
// is larger than the page, takes it whole.
function pageLines(lines, after, limit, from = 0) {
  // Timestamps never decrease along the ring: the first line after `after` by bisection.
  let start = from;
  let hi = lines.length;
  while (start < hi) {
    const mid = (start + hi) >> 1;
    if (lines[mid].timestamp_ms <= after) start = mid + 1;
    else hi = mid;
  }
  let end = Math.min(lines.length, start + limit);
  if (end < lines.length && end > start) {
    const boundary = lines[end].timestamp_ms;
    let cut = end;
    while (cut > start && lines[cut - 1].timestamp_ms === boundary) cut--;
    if (cut > start) end = cut;
    else while (end < lines.length && lines[end].timestamp_ms === boundary) end++;
  }
  const page = lines.slice(start, end);
  return { lines: page, next_ts_ms: page.length ? page[page.length - 1].timestamp_ms : null };
}

// ---- methods ------------------------------------------------------------------------

function makeMethods(store) {
  const known = (params) => {
    const id = sessionIdParam(params);
    const s = store.get(id);
    if (!s) throw new RpcError(SERVER_ERROR, `Server error: unknown session_id ${id}`);
    return s;
  };
  return {
    health: () => ({ status: 'ok', service: 'kova_runner_rhai', version: VERSION }),
    session_start: (p) => ({ session_id: store.start(startParams(p)).id }),
    session_stop: (p) => ({ ok: store.stop(sessionIdParam(p)) }),
    session_list: () => ({ sessions: store.list() }),
    session_get: (p) => known(p).info(),
    session_logs: (p) => {
      const s = known(p);
      const after = optionalInt(p, 'after_ts_ms', 0) ?? 0;
      const limit = Math.min(optionalInt(p, 'limit', 1) ?? LOGS_DEFAULT_LIMIT, LOGS_MAX_LIMIT);
      return pageLines(s.lines, after, limit, s.head);
    },
    // Only the stand-in answers this (a runner says "Method not found"): what a script may use
    // here, so that the dashboard can say so beside its Run form.
    stand_in_info: () => ({
      name: 'runner-sim',
      statements: STATEMENTS.map(([statement, meaning]) => ({ statement, meaning })),
      ring_lines: store.ringLines,
    }),
    session_result: (p) => {
      const s = store.get(sessionIdParam(p));
      return { result: s ? s.result : null };
    },
  };
}

function handleOne(methods, req) {
  const id = req && typeof req === 'object' && 'id' in req ? req.id : null;
  const fail = (code, message) => ({ jsonrpc: '2.0', id, error: { code, message } });
  if (!req || typeof req !== 'object' || Array.isArray(req) || req.jsonrpc !== '2.0' || typeof req.method !== 'string') {
    return fail(-32600, 'Invalid Request');
  }
  const fn = Object.hasOwn(methods, req.method) ? methods[req.method] : null;
  if (!fn) return fail(-32601, `Method not found: ${req.method}`);
  try {
    const result = fn(requireObject(req.params));
    return { jsonrpc: '2.0', id, result };
  } catch (e) {
    if (e instanceof RpcError) return fail(e.code, e.message);
    return fail(-32603, `Internal error: ${e.message}`);
  }
}

function handleRpc(methods, body) {
  let req;
  try {
    req = JSON.parse(body);
  } catch {
    return { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } };
  }
  if (Array.isArray(req)) {
    if (req.length === 0) return { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid Request' } };
    return req.map((r) => handleOne(methods, r));
  }
  return handleOne(methods, req);
}

// ---- HTTP ---------------------------------------------------------------------------

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text), Connection: 'close' });
  res.end(text);
}

function sseEvent(line) {
  return `event: ${line.kind}\ndata: ${JSON.stringify(line)}\n\n`;
}

function serveStream(store, opts, dropped, res, id) {
  const s = store.get(id);
  if (!s) return sendText(res, 404, `unknown session_id ${id}`);
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'close' });
  if (opts.sseRetry > 0) res.write(`retry: ${opts.sseRetry}\n\n`);

  const dropAfter = opts.dropAfter > 0 && s.live && !dropped.has(id) ? opts.dropAfter : 0;
  if (dropAfter) dropped.add(id);
  let sent = 0;
  let done = false;
  const close = () => {
    if (done) return;
    done = true;
    s.off('line', onLine);
    s.off('end', close);
    res.end();
  };
  // Lines printed in one burst leave in one write, as from a runner's buffered stream.
  let corked = false;
  const uncork = () => {
    corked = false;
    if (!done) res.uncork();
  };
  const send = (line) => {
    if (done) return;
    if (!corked) {
      corked = true;
      res.cork();
      process.nextTick(uncork);
    }
    res.write(sseEvent(line));
    sent++;
    if (dropAfter && sent >= dropAfter) close();
  };
  const onLine = (line) => send(line);

  // A client that leaves releases the stream at once, even in the middle of the replay.
  res.on('close', close);
  // Replay what the ring holds, then follow the session until it ends.
  for (const line of s.held()) {
    if (done) return;
    send(line);
  }
  if (done) return;
  if (!s.live) return close();
  s.on('line', onLine);
  s.on('end', close);
}

function createServer(store, opts) {
  const methods = makeMethods(store);
  const dropped = new Set();
  const server = http.createServer((req, res) => {
    res.shouldKeepAlive = false;
    const url = req.url.split('?')[0];
    if (url === '/rpc') {
      if (req.method !== 'POST') return sendText(res, 405, 'method not allowed');
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_BODY) {
          sendText(res, 413, 'request body too large');
          req.destroy();
        } else chunks.push(c);
      });
      req.on('end', () => {
        if (res.headersSent) return;
        const out = store.spliceFinished(JSON.stringify(handleRpc(methods, Buffer.concat(chunks).toString('utf8'))));
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(out), Connection: 'close' });
        res.end(out);
      });
      return undefined;
    }
    const m = /^\/sse\/session\/([^/]+)$/.exec(url);
    if (m) {
      if (req.method !== 'GET') return sendText(res, 405, 'method not allowed');
      const id = /^\d+$/.test(m[1]) ? Number(m[1]) : NaN;
      if (!Number.isInteger(id)) return sendText(res, 400, 'session id must be an integer');
      return serveStream(store, opts, dropped, res, id);
    }
    return sendText(res, 404, 'not found');
  });
  // The service shuts down its sending direction after the request; the answer
  // (a stream in particular) must still go out.
  server.httpAllowHalfOpen = true;
  server.keepAliveTimeout = 0;
  return server;
}

// ---- seeded data --------------------------------------------------------------------

function seed(store) {
  const base = Date.now() - 3600000;
  const p = (script) => ({ script, working_dir: '.', env_vars: {}, timeout_ms: 0, forward_logs: false });
  store.insert('succeeded', p('print("hello from rhai");\nprint("done");'), base, base + 1234, [
    [100, 'stdout', 'hello from rhai'],
    [200, 'stdout', 'done'],
  ]);
  store.insert('failed', p('print("working");\nthrow "disk full";'), base + 60000, base + 60500, [
    [100, 'stdout', 'working'],
    [400, 'stderr', 'Runtime error: disk full'],
  ]);
  store.insert('cancelled', p('print("long job");\nsleep(600000);'), base + 120000, base + 185000, [
    [50, 'stdout', 'long job'],
  ]);
  store.insert('pending', p('print("queued");'), base + 3500000, null, []);
  store.insert('running', p('print("serving");\nsleep(3600000);'), base + 3550000, null, [
    [10, 'stdout', 'serving'],
    [20, 'stderr', 'warn: <b>not bold</b> & "quoted"'],
  ]);
}

// ---- main ---------------------------------------------------------------------------

// Makes the socket's directory as the dashboard does, whatever the umask: the service directory
// itself 0750 (a proxy in the group reaches the sockets), missing ancestors 0700. Directories
// that exist already keep their modes.
function makeSocketDir(dir) {
  const leaf = path.resolve(dir);
  const missing = [];
  for (let d = leaf; !fs.existsSync(d); d = path.dirname(d)) missing.unshift(d);
  for (const d of missing) {
    const mode = d === leaf ? 0o750 : 0o700;
    try {
      fs.mkdirSync(d, { mode });
    } catch (e) {
      if (e.code === 'EEXIST') continue;
      throw e;
    }
    fs.chmodSync(d, mode);
  }
}

function listen(server, socketPath) {
  makeSocketDir(path.dirname(socketPath));
  try {
    fs.unlinkSync(socketPath);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2), process.env);
  } catch (e) {
    process.stderr.write(`runner-sim: ${e.message}\n`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(HELP);
    process.exit(0);
  }
  const store = new SessionStore({ ringLines: opts.ringLines });
  if (opts.seed) seed(store);
  if (opts.sessions) store.addFinished(opts.sessions);
  const server = createServer(store, opts);
  await listen(server, opts.socket);
  process.stdout.write(`runner-sim listening on ${opts.socket}\n`);
  const stop = () => {
    server.close();
    server.closeAllConnections();
    try {
      fs.unlinkSync(opts.socket);
    } catch {
      // already gone
    }
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`runner-sim: ${e.message}\n`);
    process.exit(1);
  });
}

module.exports = { createServer, parseArgs, pageLines, handleRpc, makeMethods, seed, HELP };
