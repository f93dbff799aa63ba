#!/usr/bin/env node
'use strict';
// Bytes on the wire of one session_list answer through the RPC relay: runner-sim with N finished
// sessions behind the service, the call sent over the UI socket as a browser sends it with each
// Accept-Encoding below; prints the whole answer's bytes (head and body) for each, and each
// one's share of the answer a client without Accept-Encoding gets (its peer in the same run).
//
// Usage: node bench/browser/relay-bytes.js   (KOVA_UI_BIN: another build of the service)
// Knobs: BENCH_SESSIONS (2000), BENCH_ROUNDS (5: calls per line; the figure is their median
// time, the bytes are the same each time)

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Stack } = require('../../tests/browser/harness');

const SESSIONS = Number(process.env.BENCH_SESSIONS || 2000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const ACCEPTS = [null, 'gzip, deflate', 'gzip, deflate, br, zstd'];

// One call on its own connection; resolves to every byte received and the time to the close.
function call(sock, accept) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'session_list', params: {} });
  const head = [
    'POST /rpc HTTP/1.1',
    'Host: localhost',
    'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(body)}`,
    ...(accept ? [`Accept-Encoding: ${accept}`] : []),
    'Connection: close',
  ].join('\r\n');
  return new Promise((resolve, reject) => {
    const chunks = [];
    const t0 = process.hrtime.bigint();
    const s = net.connect(sock, () => s.end(`${head}\r\n\r\n${body}`));
    s.on('data', (c) => chunks.push(c));
    s.on('error', reject);
    s.on('close', () => resolve({ bytes: Buffer.concat(chunks), ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
  });
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const stack = new Stack({ sim: { sessions: SESSIONS } });
  stack.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kbw-'));
  try {
    await stack.startHostServer();
    await stack.startSim(stack.opts.sim);
    await stack.startService();
    console.log(`session_list of ${SESSIONS} sessions, ${ROUNDS} calls each`);
    console.log(`${'Accept-Encoding'.padEnd(26)} ${'coding'.padEnd(8)} ${'bytes'.padStart(9)} ${'share'.padStart(7)} ${'median ms'.padStart(10)}`);
    let plain = 0;
    for (const accept of ACCEPTS) {
      const runs = [];
      for (let i = 0; i < ROUNDS; i++) runs.push(await call(stack.uiSock, accept));
      const bytes = runs[0].bytes;
      const headText = bytes.subarray(0, bytes.indexOf('\r\n\r\n')).toString('latin1');
      const coding = (/\r\ncontent-encoding: *([^\r]*)/i.exec(headText) || [])[1] || 'none';
      if (!accept) plain = bytes.length;
      const share = ((100 * bytes.length) / plain).toFixed(1) + '%';
      console.log(`${(accept || '(none)').padEnd(26)} ${coding.padEnd(8)} ${String(bytes.length).padStart(9)} ${share.padStart(7)} ${median(runs.map((r) => r.ms)).toFixed(1).padStart(10)}`);
    }
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
