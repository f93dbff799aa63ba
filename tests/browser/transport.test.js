'use strict';
// The page's transport module without a browser: the token taken from the address's fragment,
// the event-stream parser fed in pieces split at every position, and the fetch-read stream's
// reconnection against a real HTTP server.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { ROOT } = require('./harness');

const T = require(path.join(ROOT, 'static', 'js', 'transport.js'));

const TOKEN = 'k9Xv2QfT7rLm4NpW8sYd3JhB6cZa1EuG';

describe('the token in the fragment', () => {
  test('is taken out and the route with its other parameters stays', () => {
    const cases = [
      // fragment, token, what stays in the address
      [`#token=${TOKEN}`, TOKEN, ''],
      [`token=${TOKEN}`, TOKEN, ''],
      [`#/sessions?token=${TOKEN}`, TOKEN, '#/sessions'],
      [`#/sessions/4?line=2&token=${TOKEN}&x=1`, TOKEN, '#/sessions/4?line=2&x=1'],
      [`#/logs?token=${TOKEN}&token=other-token-value`, TOKEN, '#/logs'],
      [`#token=${encodeURIComponent(TOKEN)}`, TOKEN, ''],
      // not a token: taken out of the address all the same, but not used
      ['#token=has%20a%20space', '', ''],
      ['#token=%ZZ', '', ''],
      ['#/run?token=', '', '#/run'],
      // no token: the address stays as it is
      ['#/sessions', null, '#/sessions'],
      ['#/logs?session_id=3', null, '#/logs?session_id=3'],
      ['#/docs/atoken=x', null, '#/docs/atoken=x'],
      ['#/docs?mytoken=x', null, '#/docs?mytoken=x'],
      ['', null, ''],
      [null, null, ''],
    ];
    for (const [hash, token, rest] of cases) {
      assert.deepEqual(T.takeFragmentToken(hash), { token, hash: rest }, String(hash));
    }
  });
});

// Every event a parser gives for `text` pushed in the given pieces, then ended.
function parse(pieces) {
  const out = [];
  const p = T.createEventParser((ev) => out.push(ev), (ms) => out.push({ retry: ms }));
  for (const piece of pieces) p.push(piece);
  p.end();
  return out;
}

describe('the event-stream parser', () => {
  const ev = (type, data, lastEventId = '') => ({ type, data, lastEventId });
  const cases = [
    ['line ends: LF, CR LF, CR', 'event: stdout\ndata: a\n\nevent: stderr\r\ndata: b\r\n\r\ndata: c\r\r', [ev('stdout', 'a'), ev('stderr', 'b'), ev('message', 'c')]],
    ['comments and fields without a space', ': note\nevent:stderr\ndata:no space\n\n', [ev('stderr', 'no space')]],
    ['only one leading space is removed', 'data:  two\n\n', [ev('message', ' two')]],
    ['data lines join with LF', 'data: {"a":\ndata: 1}\n\n', [ev('message', '{"a":\n1}')]],
    ['an event without data is not dispatched', 'event: stdout\n\ndata: x\n\n', [ev('message', 'x')]],
    ['an empty data field is an event', 'data:\n\n', [ev('message', '')]],
    ['a line without a colon is a field without value', 'data\n\n', [ev('message', '')]],
    ['unknown fields are ignored', 'foo: bar\ndata: y\n\n', [ev('message', 'y')]],
    ['id stays for later events', 'id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n', [ev('message', 'a', '7'), ev('message', 'b', '7'), ev('message', 'c', '')]],
    ['an id with NUL is ignored', 'id: 1\n\nid: x\0y\ndata: a\n\n', [ev('message', 'a', '1')]],
    ['retry in digits only', 'retry: 250\nretry: 1x\nretry:\ndata: a\n\n', [{ retry: 250 }, ev('message', 'a')]],
    ['a leading byte order mark', '\ufeffdata: bom\n\n', [ev('message', 'bom')]],
    ['an unfinished event is dropped', 'data: done\n\ndata: cut\n', [ev('message', 'done')]],
    ['a stream ending in a blank line made of CRs', 'data: end\r\r', [ev('message', 'end')]],
    ['text after the last line end', 'data: a\n\ndata: b', [ev('message', 'a')]],
  ];

  test('gives the same events however the text is split', () => {
    for (const [name, text, want] of cases) {
      assert.deepEqual(parse([text]), want, `${name} (whole)`);
      for (let i = 0; i <= text.length; i++) {
        assert.deepEqual(parse([text.slice(0, i), text.slice(i)]), want, `${name} (split at ${i})`);
      }
      assert.deepEqual(parse([...text]), want, `${name} (one character at a time)`);
    }
  });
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
