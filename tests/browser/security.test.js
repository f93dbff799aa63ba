'use strict';
// Other web pages, host names and framing parents cannot drive the runner: forged calls from
// another origin, a rebound host name, framing by a foreign page, and the access token.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { useStack, waitFor } = require('./harness');

const REBOUND = 'attacker.test';
const REBIND_ARGS = [`--host-resolver-rules=MAP ${REBOUND} 127.0.0.1`];

// A web server of another origin: 127.0.0.2 is loopback too, but not the dashboard's address.
function useAttacker() {
  const pages = new Map();
  const server = http.createServer((req, res) => {
    const body = pages.get(req.url);
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body || 'not found');
  });
  before(() => new Promise((resolve) => server.listen(0, '127.0.0.2', resolve)));
  after(() => new Promise((resolve) => server.close(resolve)));
  return {
    get origin() {
      return `http://127.0.0.2:${server.address().port}`;
    },
    page(name, html) {
      pages.set(`/${name}`, html);
      return `${this.origin}/${name}`;
    },
  };
}

// A page in a fresh context; its waits are generous, since the machine may be busy.
async function newPage(stack) {
  const context = await stack.browser.newContext();
  stack.contexts.push(context);
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  return page;
}

const startCall = (script) => JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'session_start', params: { script } });

// What the runner holds: its session ids, and whether `victim` still runs.
async function runnerState(stack, victim) {
  const { sessions } = await stack.rpc('session_list');
  return { ids: sessions.map((s) => s.id).sort(), victim: sessions.find((s) => s.id === victim)?.status };
}

// The dashboard has loaded in `frame` and shows the runner's sessions.
const listsSessions = (frame) => frame.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length > 0);

// The frame's load event fires once it has loaded or been refused.
const hostHtml = (src) =>
  `<!doctype html><html><body><iframe id="frame" src="${src}" onload="window.frameSettled = true" style="width:1300px;height:850px"></iframe></body></html>`;

// Once the iframe has settled: whether it was refused, or the frame with the dashboard in it.
// The dashboard loads 29 files: on a busy machine that takes a while.
async function frameOutcome(page, baseUrl) {
  await page.waitForFunction(() => window.frameSettled === true, null, { timeout: 120000 });
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, 'the host page has a frame');
  // A refused frame stays without the dashboard's URL.
  if (!frame.url().startsWith(baseUrl)) return { blocked: true };
  await frame.waitForFunction(() => typeof window.navigate === 'function');
  return { blocked: false, frame };
}

describe('pages of other origins and other host names', () => {
  const stack = useStack({ sim: { seed: true }, browserArgs: REBIND_ARGS });
  const attacker = useAttacker();

  test('forged calls from another origin are refused before they reach the runner', async () => {
    const { session_id: victim } = await stack.rpc('session_start', { script: 'sleep(600000);' });
    await waitFor('the victim session to run', async () => (await runnerState(stack, victim)).victim === 'running');
    const rpcUrl = `${stack.baseUrl}rpc`;
    const stopBatch = JSON.stringify([{ jsonrpc: '2.0', id: 1, method: 'session_stop', params: { session_id: victim } }]);
    // A form field name and value spelling one JSON document: name + "=" + value.
    const formName = startCall('print("form");').slice(0, -2) + ',"pad":"';
    const cases = [
      ['fetch, no-cors, text/plain', `<script>fetch(${JSON.stringify(rpcUrl)}, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(startCall('print("fetch");'))} });</script>`],
      ['form, enctype text/plain', `<form method="POST" action="${rpcUrl}" enctype="text/plain"><input type="hidden" name='${formName}' value='"}}'></form><script>document.forms[0].submit();</script>`],
      ['sendBeacon', `<script>navigator.sendBeacon(${JSON.stringify(rpcUrl)}, new Blob([${JSON.stringify(startCall('print("beacon");'))}], { type: 'text/plain' }));</script>`],
      ['batch that stops a session', `<script>fetch(${JSON.stringify(rpcUrl)}, { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(stopBatch)} });</script>`],
    ];
    const before = await runnerState(stack, victim);
    for (const [name, html] of cases) {
      const page = await newPage(stack);
      const answered = page.waitForResponse((r) => r.url() === rpcUrl);
      await page.goto(attacker.page(`${name.replace(/\W+/g, '-')}.html`, `<!doctype html><html><body>${html}</body></html>`));
      const response = await answered;
      assert.equal(response.status(), 403, name);
      assert.deepEqual(await runnerState(stack, victim), before, `${name}: the runner saw no call`);
    }
    await stack.rpc('session_stop', { session_id: victim });
  });

  test('a host name rebound to this machine gets 421 and reads nothing', async () => {
    const page = await newPage(stack);
    const url = `http://${REBOUND}:${stack.port}${stack.prefix}/`;
    const response = await page.goto(url);
    assert.equal(response.status(), 421);
    const read = await page.evaluate(async (u) => {
      const rpc = await fetch(`${u}rpc`, { method: 'POST', body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'session_list' }) });
      const stream = await fetch(`${u}sse/session/1`);
      return { rpc: rpc.status, text: await rpc.text(), stream: stream.status };
    }, url);
    assert.equal(read.rpc, 421);
    assert.doesNotMatch(read.text, /sessions/);
    assert.equal(read.stream, 421);
  });

  test('only the own origin and the listed host shell may frame the page', async () => {
    const cases = [
      ['a foreign origin', () => attacker.page('frame.html', hostHtml(stack.baseUrl)), true],
      ['the listed host shell', () => stack.hostShell(hostHtml(stack.baseUrl)), false],
      ['a shell on the own origin', () => stack.sameOriginPage('host.html', hostHtml(stack.baseUrl)), false],
    ];
    for (const [name, hostUrl, blocked] of cases) {
      const page = await newPage(stack);
      await page.goto(await hostUrl(), { waitUntil: 'domcontentloaded' });
      const outcome = await frameOutcome(page, stack.baseUrl);
      assert.equal(outcome.blocked, blocked, name);
      if (!blocked) await listsSessions(outcome.frame);
    }
  });

  test('the dashboard still works at top level', async () => {
    const page = await stack.page('#/sessions');
    await listsSessions(page);
    const { session_id: id } = await stack.rpc('session_start', { script: 'print("top");' });
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction((n) => document.querySelector(`#sessions-tbody tr[data-session-id="${n}"]`), id);
    assert.deepEqual(page.kovaErrors, []);
  });
});

describe('the service refuses other host names itself', () => {
  // nginx passes every name through here: what the browser sees is the service's answer.
  const stack = useStack({ sim: { seed: true }, browserArgs: REBIND_ARGS, nginxHostCheck: false });

  test('a rebound host name gets the service\'s 421 for the page, the calls and the streams', async () => {
    const page = await newPage(stack);
    const url = `http://${REBOUND}:${stack.port}${stack.prefix}/`;
    const response = await page.goto(url);
    assert.equal(response.status(), 421);
    assert.match(await response.text(), /KOVA_UI_ALLOWED_HOSTS/);
    const read = await page.evaluate(async (u) => {
      const rpc = await fetch(`${u}rpc`, { method: 'POST', body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'session_list' }) });
      const stream = await fetch(`${u}sse/session/1`);
      return { rpc: rpc.status, text: await rpc.text(), stream: stream.status };
    }, url);
    assert.deepEqual([read.rpc, read.stream], [421, 421]);
    assert.doesNotMatch(read.text, /sessions/);
    // The right name still works.
    await listsSessions(await stack.page('#/sessions'));
  });
});

describe('with an access token', () => {
  const token = 'k9Xv2QfT7rLm4NpW8sYd3JhB6cZa1EuG';
  const stack = useStack({
    sim: { seed: true },
    serviceEnv: (s) => {
      const file = path.join(s.dir, 'token');
      fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
      return { KOVA_UI_TOKEN_FILE: file };
    },
  });

  test('without it: 401 for the page, the calls and the files', async () => {
    const page = await newPage(stack);
    const response = await page.goto(stack.baseUrl);
    assert.equal(response.status(), 401);
    const statuses = await page.evaluate(async (u) => {
      const rpc = await fetch(`${u}rpc`, { method: 'POST', body: '{"jsonrpc":"2.0","id":1,"method":"session_list"}' });
      const file = await fetch(`${u}static/js/dashboard.js`);
      const wrong = await fetch(`${u}?token=wrong-token-of-some-length`);
      return [rpc.status, file.status, wrong.status];
    }, stack.baseUrl);
    assert.deepEqual(statuses, [401, 401, 401]);
  });

  test('with ?token=: the URL loses the token, the list loads and a live stream opens', async () => {
    const page = await newPage(stack);
    const streams = [];
    page.on('response', (r) => {
      if (r.url().includes('/sse/session/')) streams.push(r.status());
    });
    await page.goto(`${stack.baseUrl}?token=${token}#/sessions`, { waitUntil: 'domcontentloaded' });
    assert.equal(page.url(), `${stack.baseUrl}#/sessions`);
    await listsSessions(page);
    const { session_id: id } = await stack.rpc('session_start', { script: 'sleep(1500);\nprint("through the stream");\nsleep(60000);' });
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
    await page.waitForFunction(() => document.getElementById('detail-log-viewer').textContent.includes('through the stream'));
    assert.ok(streams.length > 0 && streams.every((s) => s === 200), `streams: ${streams}`);
    await stack.rpc('session_stop', { session_id: id });
  });
});
