#!/usr/bin/env node
'use strict';
// Soak run of the relays: the service in front of a runner stand-in that serves seeded byte
// streams and echoes RPC bodies. Streams and RPC callers run for a fixed time; every relayed byte
// is compared with what the stand-in sent. Not a test: a bounded run that prints its figures.
//
// Usage: tools/soak/soak.js [--minutes N] [--streams N] [--callers N] [--binary PATH]
//   --minutes  run time, default 10 (fractions allowed)
//   --streams  streams held open at all times, default 500
//   --callers  concurrent POST /rpc callers, default 64
//   --binary   the service, default build/src/main/kova_runner_rhai_ui
// Exit status 0 when no error was seen and the service's descriptors are back to the start's.
// The service and this script each hold about two descriptors per stream: run it with
// `ulimit -n` of at least 2048.

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const root = path.resolve(__dirname, '..', '..');
const minutes = Number(option('minutes', '10'));
const streamCount = Number(option('streams', '500'));
const callerCount = Number(option('callers', '64'));
const binary = path.resolve(option('binary', path.join(root, 'build/src/main/kova_runner_rhai_ui')));

// ---- Seeded content: stream bytes are a window on one fixed random pattern.
const PATTERN_LEN = 1000003; // prime, so windows start anywhere
const pattern = Buffer.alloc(PATTERN_LEN);
{
  let x = 2463534242;
  for (let i = 0; i < PATTERN_LEN; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    pattern[i] = x & 0xff;
  }
}
function patternSlice(offset, length) {
  const out = Buffer.allocUnsafe(length);
  let done = 0;
  let at = offset % PATTERN_LEN;
  while (done < length) {
    const n = Math.min(length - done, PATTERN_LEN - at);
    pattern.copy(out, done, at, at + n);
    done += n;
    at = 0;
  }
  return out;
}
// A stream id says where its bytes start and how many there are: "<start>-<total>".
function parseId(id) {
  const m = /^(\d+)-(\d+)$/.exec(id);
  return m ? { start: Number(m[1]), total: Number(m[2]) } : null;
}
const rand = (lo, hi) => lo + Math.floor(Math.random() * (hi - lo + 1));

// ---- Runner stand-in.
function startRunner(socketPath) {
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/rpc') {
      const parts = [];
      req.on('data', (d) => parts.push(d));
      req.on('end', () => {
        const body = Buffer.concat(parts);
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
        res.end(body);
      });
      return;
    }
    const m = /^\/sse\/session\/(.*)$/.exec(req.url);
    const spec = m && parseId(decodeURIComponent(m[1]));
    if (!spec) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('no such session');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    let sent = 0;
    let stopped = false;
    res.on('close', () => { stopped = true; });
    const step = () => {
      if (stopped) return;
      if (sent >= spec.total) {
        res.end();
        return;
      }
      const n = Math.min(spec.total - sent, rand(1, 8192));
      const more = res.write(patternSlice(spec.start + sent, n)); // one chunk per write
      sent += n;
      if (more) setTimeout(step, rand(0, 200));
      else res.once('drain', step);
    };
    step();
  });
  // The service half-closes its side once the request is written; the answer must go on.
  server.httpAllowHalfOpen = true;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ path: socketPath, backlog: 4096 }, () => resolve(server));
  });
}

// ---- Process figures from /proc.
function rssKib(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : -1;
}
const openFiles = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- The run.
const stats = { streams: 0, streamBytes: 0, rpcCalls: 0, rpcBytes: 0, errors: 0 };
const shownErrors = [];
function error(text) {
  stats.errors++;
  if (shownErrors.length < 20) shownErrors.push(text);
}

function oneStream(uiSocket) {
  const spec = { start: rand(0, PATTERN_LEN - 1), total: rand(1024, 2 * 1024 * 1024) };
  const id = `${spec.start}-${spec.total}`;
  return new Promise((resolve) => {
    let got = 0;
    let bad = false;
    const req = http.get({ socketPath: uiSocket, path: `/sse/session/${id}`, agent: false }, (res) => {
      if (res.statusCode !== 200) {
        error(`stream ${id}: status ${res.statusCode}`);
        res.resume();
        res.on('end', resolve);
        return;
      }
      res.on('data', (d) => {
        if (!bad && !d.equals(patternSlice(spec.start + got, d.length))) {
          bad = true;
          error(`stream ${id}: bytes differ at offset ${got}`);
        }
        got += d.length;
        stats.streamBytes += d.length;
      });
      res.on('close', () => {
        if (!res.complete) error(`stream ${id}: aborted after ${got} bytes`);
        else if (got !== spec.total && !bad) error(`stream ${id}: ${got} of ${spec.total} bytes`);
        else stats.streams++;
        resolve();
      });
    });
    req.on('error', (e) => {
      error(`stream ${id}: ${e.message}`);
      resolve();
    });
  });
}

function oneCall(uiSocket, agent) {
  // JSON text with multi-byte characters, so the relay's UTF-8 handling is on the path.
  const words = ['run', 'ß', 'session', '東京', 'script', '🙂', 'log', 'x'];
  const parts = [];
  const n = rand(1, 3000);
  for (let i = 0; i < n; i++) parts.push(words[rand(0, words.length - 1)]);
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: rand(1, 1e9), method: 'echo', params: parts }));
  return new Promise((resolve) => {
    const req = http.request({
      socketPath: uiSocket, path: '/rpc', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': body.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const answer = Buffer.concat(chunks);
        if (res.statusCode !== 200) error(`rpc: status ${res.statusCode}: ${answer.toString().slice(0, 200)}`);
        else if (!answer.equals(body)) error(`rpc: answer of ${answer.length} bytes differs from the ${body.length} sent`);
        stats.rpcCalls++;
        stats.rpcBytes += answer.length;
        resolve();
      });
    });
    req.on('error', (e) => {
      error(`rpc: ${e.message}`);
      resolve();
    });
    req.end(body);
  });
}

async function waitFor(cond, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (cond()) return true;
    await sleep(50);
  }
  return cond();
}

async function main() {
  if (!fs.existsSync(binary)) throw new Error(`no service binary at ${binary} (build it or pass --binary)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-soak-'));
  const socketDir = path.join(dir, 'sock');
  fs.mkdirSync(path.join(socketDir, 'kova_runner_rhai'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'home'));
  const uiSocket = path.join(socketDir, 'kova_runner_rhai', 'ui.sock');
  const runner = await startRunner(path.join(socketDir, 'kova_runner_rhai', 'rpc.sock'));

  const service = spawn(binary, [], {
    env: { HOME: path.join(dir, 'home'), KOVA_SOCKET_DIR: socketDir, PATH: process.env.PATH },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let exited = null;
  service.on('exit', (code, signal) => { exited = signal || code; });
  try {
    if (!(await waitFor(() => fs.existsSync(uiSocket), 15000))) throw new Error('the service did not start');
    await sleep(200);
    const pid = service.pid;
    const rssStart = rssKib(pid);
    const fdsStart = openFiles(pid);
    const deadline = Date.now() + minutes * 60000;
    const agent = new http.Agent({ keepAlive: true, maxSockets: callerCount });

    console.log(`soak: ${streamCount} streams, ${callerCount} RPC callers, ${minutes} min; ` +
                `RSS ${rssStart} KiB, ${fdsStart} descriptors at start`);
    const loops = [];
    for (let i = 0; i < streamCount; i++) {
      loops.push((async () => { while (Date.now() < deadline && exited === null) await oneStream(uiSocket); })());
    }
    for (let i = 0; i < callerCount; i++) {
      loops.push((async () => { while (Date.now() < deadline && exited === null) await oneCall(uiSocket, agent); })());
    }
    let rssPeak = rssStart;
    const progress = setInterval(() => {
      if (exited !== null) return;
      const rss = rssKib(pid);
      rssPeak = Math.max(rssPeak, rss);
      console.log(`  ${new Date().toISOString().slice(11, 19)} streams ${stats.streams}, ` +
                  `${(stats.streamBytes / 1048576).toFixed(1)} MiB streamed, rpc ${stats.rpcCalls}, ` +
                  `errors ${stats.errors}, RSS ${rss} KiB, fds ${openFiles(pid)}`);
    }, 15000);
    await Promise.all(loops);
    clearInterval(progress);
    agent.destroy();
    if (exited !== null) error(`the service ended (${exited})`);
    const rssEnd = exited === null ? rssKib(pid) : -1;
    // Descriptors once every client has gone: back to the start's count.
    await waitFor(() => exited === null && openFiles(pid) <= fdsStart, 10000);
    const fdsEnd = exited === null ? openFiles(pid) : -1;

    console.log('soak result');
    console.log(`  streams completed  ${stats.streams}`);
    console.log(`  stream bytes       ${stats.streamBytes} (${(stats.streamBytes / 1048576).toFixed(1)} MiB)`);
    console.log(`  rpc calls          ${stats.rpcCalls}`);
    console.log(`  rpc answer bytes   ${stats.rpcBytes} (${(stats.rpcBytes / 1048576).toFixed(1)} MiB)`);
    console.log(`  bytes relayed      ${stats.streamBytes + stats.rpcBytes}`);
    console.log(`  errors             ${stats.errors}`);
    console.log(`  RSS start / peak / end  ${rssStart} / ${rssPeak} / ${rssEnd} KiB`);
    console.log(`  descriptors start / end ${fdsStart} / ${fdsEnd}`);
    for (const e of shownErrors) console.log(`  error: ${e}`);
    process.exitCode = stats.errors === 0 && fdsEnd === fdsStart ? 0 : 1;
  } finally {
    service.kill('SIGKILL');
    runner.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(process.exitCode ?? 0), (e) => {
  console.error(`soak: ${e.message}`);
  process.exit(1);
});
