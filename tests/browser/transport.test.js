'use strict';
// The page's fetch-read event stream without a browser: its reconnection against a real HTTP
// server. (The fragment token and the event-stream parser have their unit tests in
// tests/unit/web/transport/.)
const { before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { ROOT } = require('./harness');

// The stream's ES module, as the page's bundle publishes it in window.KovaTransport.
let T;
before(async () => {
  T = await import(pathToFileURL(path.join(ROOT, 'web', 'transport', 'stream.js')).href);
});

// An HTTP server that answers the n-th request with answers[n] (a function of the request and
// response); it records each request's headers.
function useServer(answers) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.headers);
    const answer = answers[seen.length - 1] || ((_, r) => r.writeHead(500).end());
    answer(req, res);
  });
  return {
    seen,
    start: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(`http://127.0.0.1:${server.address().port}/sse/session/1`))),
    stop: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

const sse = (body, end = true) => (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  res.write(body);
  if (end) res.end();
};

// Collects what a stream reports, as "open", "TYPE:DATA" and "error STATE STATUS".
function watch(stream) {
  const log = [];
  stream.addEventListener('open', () => log.push('open'));
  stream.addEventListener('stdout', (e) => log.push(`stdout:${e.data}`));
  stream.addEventListener('error', (e) => log.push(`error ${stream.readyState} ${e.status}`));
  return log;
}

async function until(what, check, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe('the fetch-read stream', () => {
  test('carries the credential, reconnects after a drop with Last-Event-ID and the retry time, and stops on a refusal', async () => {
    const server = useServer([
      sse('retry: 200\nid: 7\nevent: stdout\ndata: one\n\n'),
      sse('event: stdout\ndata: two\n\n'),
      (req, res) => res.writeHead(401, { 'Content-Type': 'text/plain' }).end('Unauthorized'),
    ]);
    const url = await server.start();
    try {
      let token = 'first-token-0123456789';
      const stream = T.openEventStream(url, { headers: () => ({ Authorization: `Bearer ${token}` }) });
      const log = watch(stream);
      assert.equal(stream.readyState, T.CONNECTING);
      await until('the first drop', () => log.includes('error 0 0'));
      token = 'second-token-0123456789';
      await until('the refusal', () => log.length >= 6);
      assert.deepEqual(log, ['open', 'stdout:one', 'error 0 0', 'open', 'stdout:two', 'error 0 0']);
      await until('the refusal', () => log.length >= 7);
      assert.equal(log[6], 'error 2 401');
      assert.equal(stream.readyState, T.CLOSED);
      assert.equal(server.seen[0].authorization, 'Bearer first-token-0123456789');
      assert.equal(server.seen[0]['last-event-id'], undefined);
      assert.equal(server.seen[0].accept, 'text/event-stream');
      assert.equal(server.seen[1].authorization, 'Bearer second-token-0123456789', 'each connection asks for the current token');
      assert.equal(server.seen[1]['last-event-id'], '7');
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(server.seen.length, 3, 'no reconnect after a refusal');
    } finally {
      await server.stop();
    }
  });

  test('an answer that is not a stream closes it; close() ends a live one for good', async () => {
    const server = useServer([
      (req, res) => res.writeHead(200, { 'Content-Type': 'text/plain' }).end('data: not a stream\n\n'),
      sse('retry: 20\nevent: stdout\ndata: live\n\n', false),
    ]);
    const url = await server.start();
    try {
      const refused = T.openEventStream(url);
      const log = watch(refused);
      await until('the refusal', () => log.length > 0);
      assert.deepEqual(log, ['error 2 200']);

      const live = T.openEventStream(url);
      const liveLog = watch(live);
      await until('the live event', () => liveLog.includes('stdout:live'));
      live.close();
      assert.equal(live.readyState, T.CLOSED);
      await new Promise((r) => setTimeout(r, 150));
      assert.deepEqual(liveLog, ['open', 'stdout:live']);
      assert.equal(server.seen.length, 2);
    } finally {
      await server.stop();
    }
  });
});
