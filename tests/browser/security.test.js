'use strict';
// Other web pages, host names and framing parents cannot drive the runner: forged calls from
// another origin, a rebound host name, framing by a foreign page, the access token, and
// another account listening on another port of the same host.
const { describe, test, before, after } = require('node:test');
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { useStack, waitFor, ROOT } = require('./harness');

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
// The dashboard loads 30 files: on a busy machine that takes a while.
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

// A fresh context's page on `url`, its errors collected like the harness's pages.
async function openIn(context, url) {
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  page.kovaErrors = [];
  page.on('pageerror', (e) => page.kovaErrors.push(`pageerror: ${e.message}`));
  await page.goto(url);
  await page.waitForFunction(() => typeof window.navigate === 'function');
  return page;
}

async function newContext(stack) {
  const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
  stack.contexts.push(context);
  return context;
}

const promptShown = (page) => page.waitForFunction(() => !document.getElementById('token-prompt').hidden);
const storedToken = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('kova-runner-rhai-token')).map((k) => localStorage.getItem(k)));

// What the page's own fetches get from the calls and the streams (and a file) with `headers`.
const statusesFrom = (page, base, headers = {}) =>
  page.evaluate(async ({ u, h }) => {
    const rpc = await fetch(`${u}rpc`, { method: 'POST', headers: h, body: '{"jsonrpc":"2.0","id":1,"method":"session_list"}' });
    const stream = await fetch(`${u}sse/session/1`, { headers: h });
    const file = await fetch(`${u}static/js/dashboard.js`);
    return { rpc: rpc.status, stream: stream.status, file: file.status };
  }, { u: base, h: headers });

describe('with an access token', () => {
  const token = 'k9Xv2QfT7rLm4NpW8sYd3JhB6cZa1EuG';
  const stack = useStack({
    // Each session's first stream drops after 7 events: the tail below reconnects.
    sim: { seed: true, dropAfter: 7, sseRetry: 300 },
    serviceEnv: (s) => {
      const file = path.join(s.dir, 'token');
      fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
      return { KOVA_UI_TOKEN_FILE: file };
    },
  });
  const axeSource = fs.readFileSync(path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

  test('without it: the page loads and asks for it, the calls and streams get 401, and a pasted token works', async () => {
    const page = await openIn(await newContext(stack), stack.baseUrl);
    await promptShown(page);
    assert.match(await page.textContent('#token-prompt-text'), /needs its access token/);
    assert.deepEqual(await statusesFrom(page, stack.baseUrl), { rpc: 401, stream: 401, file: 200 });
    assert.equal(await page.locator('#sessions-tbody tr[data-session-id]').count(), 0, 'no session shown');

    // The prompt is readable in both themes and usable from the keyboard alone.
    await page.addScriptTag({ content: axeSource });
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-bs-theme', t), theme);
      const found = await page.evaluate(() => window.axe.run('#token-prompt', { resultTypes: ['violations'] }));
      assert.deepEqual(found.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [], theme);
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), 'token-input', 'the field has the focus');
    await page.keyboard.type('too short');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('token-error').textContent !== '');
    assert.equal(await page.isVisible('#token-prompt'), true);
    await page.fill('#token-input', '');
    await page.keyboard.type(token);
    await page.keyboard.press('Enter');
    await listsSessions(page);
    assert.equal(await page.isVisible('#token-prompt'), false);
    assert.deepEqual(await storedToken(page), [token]);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('a stale token held by the page is refused and a new one can be pasted', async () => {
    const context = await newContext(stack);
    const first = await openIn(context, `${stack.baseUrl}#token=stale-token-0123456789`);
    await promptShown(first);
    assert.match(await first.textContent('#token-prompt-text'), /refused the access token/);
    await first.fill('#token-input', token);
    await first.click('#token-submit');
    await listsSessions(first);
  });

  test('with #token=: it moves to storage and leaves the address; calls and a reconnecting live stream carry it', async () => {
    const context = await newContext(stack);
    const streams = [];
    context.on('request', (r) => {
      if (r.url().includes('/sse/session/')) streams.push(r);
    });
    const page = await openIn(context, `${stack.baseUrl}#/sessions?token=${token}`);
    assert.equal(page.url(), `${stack.baseUrl}#/sessions`);
    assert.deepEqual(await storedToken(page), [token]);
    await listsSessions(page);
    assert.equal(await page.isVisible('#token-prompt'), false);
    // The entry of the page's history was rewritten: back and forward again shows no token.
    await page.goBack();
    await page.goForward();
    assert.equal(page.url(), `${stack.baseUrl}#/sessions`);
    await page.waitForFunction(() => typeof window.navigate === 'function');
    await listsSessions(page);

    const lines = Array.from({ length: 12 }, (_, i) => `print("line ${i}");`).join('\n');
    const { session_id: id } = await stack.rpc('session_start', { script: `sleep(1500);\n${lines}\nsleep(60000);` });
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
    const want = Array.from({ length: 12 }, (_, i) => `stdout| line ${i}`);
    await waitFor('every line once', async () => JSON.stringify(await page.evaluate(() => window.KovaLogViewer.get('detail-log-viewer').lines())) === JSON.stringify(want));
    assert.ok(streams.length >= 2, `the stream reconnected (${streams.length} streams)`);
    for (const r of streams) {
      assert.equal(r.headers().authorization, `Bearer ${token}`);
      assert.equal((await r.response()).status(), 200);
    }

    // Another page of the same origin finds the token in storage.
    const again = await openIn(context, `${stack.baseUrl}#/sessions`);
    await listsSessions(again);
    assert.equal(await again.isVisible('#token-prompt'), false);
    await stack.rpc('session_stop', { session_id: id });
  });

  test('with the token, the Logs tail says "reconnecting..." across a dropped stream and shows each line once', async () => {
    const context = await newContext(stack);
    const page = await openIn(context, `${stack.baseUrl}#/logs?token=${token}`);
    await page.check('#logs-live-tail');
    // Every text the live status shows, in order.
    await page.evaluate(() => {
      const el = document.getElementById('logs-live-text');
      window.liveTexts = [el.textContent];
      new MutationObserver(() => window.liveTexts.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    const lines = Array.from({ length: 12 }, (_, i) => `print("tail ${i}");`).join('\n');
    const { session_id: id } = await stack.rpc('session_start', { script: `sleep(1500);\n${lines}\nsleep(60000);` });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    const want = Array.from({ length: 12 }, (_, i) => `stdout| tail ${i}`);
    await waitFor('every line once', async () => JSON.stringify(await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lines())) === JSON.stringify(want));
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'live');
    const texts = (await page.evaluate(() => window.liveTexts)).filter((t, i, all) => t !== all[i - 1]);
    const back = texts.lastIndexOf('live');
    assert.ok(texts.indexOf('reconnecting...') > texts.indexOf('live') && back > texts.indexOf('reconnecting...'), `live status: ${texts.join(' > ')}`);
    await stack.rpc('session_stop', { session_id: id });
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'idle');
  });

  test('an old ?token= link lands on the fragment form, expires the old cookie, and the cookie alone opens nothing', async () => {
    const context = await newContext(stack);
    await context.addCookies([{ name: 'kova_ui_token', value: token, domain: '127.0.0.1', path: stack.prefix, httpOnly: true, sameSite: 'Strict' }]);
    const probe = await context.newPage();
    await probe.goto(`${stack.baseUrl}static/favicon.svg`);
    assert.deepEqual(await statusesFrom(probe, stack.baseUrl), { rpc: 401, stream: 401, file: 200 }, 'the cookie is no credential');

    const page = await openIn(context, `${stack.baseUrl}?token=${token}#/sessions`);
    assert.ok(page.url().startsWith(stack.baseUrl) && !page.url().includes('token'), page.url());
    assert.deepEqual(await storedToken(page), [token]);
    assert.deepEqual((await context.cookies(stack.baseUrl)).map((c) => c.name), []);
    await listsSessions(page);
  });
});

// Another account of this machine listens on another port of 127.0.0.1. Cookies are not kept
// apart by port, so whatever the user's browser holds for the dashboard's host and path is sent
// there when any page navigates to it. It tries every secret it receives on the runner.
const THIEF = String.raw`
const http = require('node:http');
const base = process.argv[1];
function call(how, headers, method, url, body) {
  return new Promise((resolve) => {
    const req = http.request(url, { method, headers: { Host: new URL(base).host, ...headers } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ how, status: res.statusCode, body: text.slice(0, 200) }));
    });
    req.on('error', (e) => resolve({ how, status: 0, body: e.message }));
    req.end(body);
  });
}
const server = http.createServer(async (req, res) => {
  const secrets = new Set();
  for (const pair of String(req.headers.cookie || '').split(';')) {
    const eq = pair.indexOf('=');
    if (eq > 0) secrets.add(pair.slice(eq + 1).trim());
  }
  const auth = String(req.headers.authorization || '');
  if (auth) secrets.add(auth.replace(/^Bearer\s+/i, ''));
  const start = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'session_start', params: { script: 'print("stolen");' } });
  const ways = [{ how: 'the headers as received', headers: { ...(req.headers.cookie ? { Cookie: req.headers.cookie } : {}), ...(auth ? { Authorization: auth } : {}) } }];
  for (const s of secrets) ways.push({ how: 'a received secret as bearer', headers: { Authorization: 'Bearer ' + s } });
  const tries = [];
  for (const w of ways) {
    tries.push(await call(w.how + ' (rpc)', { ...w.headers, 'Content-Type': 'application/json' }, 'POST', base + 'rpc', start));
    tries.push(await call(w.how + ' (stream)', w.headers, 'GET', base + 'sse/session/1'));
  }
  process.stdout.write(JSON.stringify({ url: req.url, uid: process.getuid(), received: req.headers, tries }) + '\n');
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end('ok');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
`;

function useThief(stack) {
  let child = null;
  const reports = [];
  let port = 0;
  before(async () => {
    const asRoot = process.getuid() === 0;
    const [cmd, args] = asRoot
      ? ['setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', THIEF, stack.baseUrl]]
      : [process.execPath, ['-e', THIEF, stack.baseUrl]];
    child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], cwd: '/' });
    let buffer = '';
    child.stdout.on('data', (d) => {
      buffer += d;
      for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
        const msg = JSON.parse(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
        if (msg.port) port = msg.port;
        else reports.push(msg);
      }
    });
    await waitFor('the other account\'s server', async () => port !== 0);
  });
  after(() => child && child.kill());
  return {
    reports,
    get origin() {
      return `http://127.0.0.1:${port}`;
    },
  };
}

describe('another account on another port of the same host', () => {
  const token = 'Zq8wLp3Nc5Rt7Yb1Hd9Fk2Mv6Gx4Js0A';
  const stack = useStack({
    sim: { seed: true },
    serviceEnv: (s) => {
      const file = path.join(s.dir, 'token');
      fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
      return { KOVA_UI_TOKEN_FILE: file };
    },
  });
  const thief = useThief(stack);

  test('receives nothing from the user\'s browser that opens the calls or the streams', async () => {
    const before = await runnerState(stack);
    const context = await newContext(stack);
    // The user opened the dashboard with its token, through an old link and as printed.
    await openIn(context, `${stack.baseUrl}?token=${token}`);
    const page = await openIn(context, `${stack.baseUrl}#token=${token}`);
    await listsSessions(page);
    // Later, some page sends the browser to the other port, under the dashboard's path.
    const away = await context.newPage();
    await away.goto(`${thief.origin}${stack.prefix}/x`);
    await waitFor('the other account\'s report', async () => thief.reports.length > 0);
    const report = thief.reports[0];
    if (process.getuid() === 0) assert.notEqual(report.uid, 0, 'the listener runs as another account');
    assert.ok(report.tries.length >= 2);
    for (const t of report.tries) assert.equal(t.status, 401, `${t.how}: ${t.status} ${t.body}`);
    assert.doesNotMatch(JSON.stringify(report.received), new RegExp(token), 'the token never left the dashboard\'s origin');
    assert.deepEqual(await runnerState(stack), before, 'the runner saw no call');
  });
});
