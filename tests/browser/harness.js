'use strict';
// Browser-test stack: runner-sim, the dashboard service and nginx in a fresh temporary
// directory, driven by /usr/bin/chromium through playwright-core.
//
//   const { useStack } = require('./harness');
//   describe('...', () => {
//     const stack = useStack({ sim: { seed: true } });
//     test('...', async () => { const page = await stack.page('#/stats'); ... });
//   });
//
// useStack registers before/after hooks; start()/stop() are there for other runners.
// Options: sim (runner-sim flags), serviceEnv(stack) (extra service environment, called once
// the temporary directory exists), browserArgs (extra Chromium flags), nginxHostCheck (false:
// nginx passes every host name on to the service).
// Environment: KOVA_UI_BIN (service executable),
// KOVA_KEEP_TMP=1 (keep the temporary directory for inspection).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const PREFIX = '/kova_runner_rhai/ui';
const DEFAULT_BIN = path.join(ROOT, 'build', 'src', 'main', 'kova_runner_rhai_ui');
const SIM = path.join(ROOT, 'tools', 'runner-sim', 'runner-sim.js');
// Flags for a headless Chromium that talks to nothing but the pages it is sent to (shared with
// the benchmarks that start their own).
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

// ---- small waiting helpers ------------------------------------------------------------

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, { timeout = 15000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await delay(interval);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// ---- page helpers -----------------------------------------------------------------------

// The texts of the toasts the page shows, oldest first.
const toastTexts = (page) => page.locator('#toast-container .toast-item span').allTextContents();

// page.route for a handler that may still be answering when its test closes the page (a
// request in flight at the end, on a busy machine): with no page left, its answer is nobody's
// fault; any other failure still fails the test.
async function routeWhileOpen(page, pattern, handler) {
  await page.route(pattern, async (route) => {
    try {
      await handler(route);
    } catch (e) {
      if (!page.isClosed()) throw e;
    }
  });
}

// What a fakeRunner answer may return instead of a result: let the call through to the
// runner, answer with a JSON-RPC error, or fail the HTTP request itself.
const PASS = Symbol('pass the call on to the runner');
class RpcError {
  constructor(code, message) {
    this.code = code;
    this.message = message;
  }
}
class HttpFailure {
  constructor(status, body) {
    this.status = status;
    this.body = body;
  }
}

// Answers the page's JSON-RPC calls to `rpcUrl` for the methods named in `answers` from the
// test; every other call goes on to the runner. An answer is the call's result, or a function
// of (params, request) giving it (or a promise of it), or one of fakeRunner.pass,
// fakeRunner.error(code, message) and fakeRunner.http(status, body). page.unroute(rpcUrl)
// removes it.
async function fakeRunner(page, rpcUrl, answers) {
  if (Object.hasOwn(answers, 'session_result')) await fakeSummary(page, rpcUrl, answers.session_result);
  await routeWhileOpen(page, rpcUrl, async (route) => {
    const req = JSON.parse(route.request().postData());
    if (!Object.hasOwn(answers, req.method)) return route.continue();
    const answer = answers[req.method];
    const result = typeof answer === 'function' ? await answer(req.params, req) : answer;
    if (result === PASS) return route.continue();
    if (result instanceof HttpFailure) return route.fulfill({ status: result.status, body: result.body });
    const reply = result instanceof RpcError
      ? { jsonrpc: '2.0', id: req.id, error: { code: result.code, message: result.message } }
      : { jsonrpc: '2.0', id: req.id, result };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
  });
}
fakeRunner.pass = PASS;

// The page learns a session's result through the service's summary of session_result: a fake
// result is summed up the way the service does it.
async function fakeSummary(page, rpcUrl, answer) {
  const base = String(rpcUrl).replace(/rpc$/, 'session-summary/');
  const pattern = new RegExp(`^${base.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(\\d+)$`);
  const lines = (s) => (typeof s !== 'string' || s === '' ? 0 : s.split('\n').length - (s.endsWith('\n') ? 1 : 0));
  await routeWhileOpen(page, pattern, async (route) => {
    const id = Number(pattern.exec(route.request().url())[1]);
    const result = typeof answer === 'function' ? await answer({ session_id: id }, null) : answer;
    if (result === PASS) return route.continue();
    if (result instanceof HttpFailure) return route.fulfill({ status: result.status, body: result.body });
    if (result instanceof RpcError) {
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: { code: result.code, message: result.message } }) });
    }
    const r = result && typeof result === 'object' && 'result' in result ? result.result : result && typeof result === 'object' && 'success' in result ? result : null;
    const brief = r && typeof r === 'object'
      ? {
          success: r.success === true,
          exit_code: Number.isInteger(r.exit_code) ? r.exit_code : null,
          error: typeof r.error === 'string' ? r.error : null,
          error_cut: false,
          stdout_lines: lines(r.stdout),
          stderr_lines: lines(r.stderr),
          lines: lines(r.stdout) + lines(r.stderr),
        }
      : null;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: brief }) });
  });
}
fakeRunner.error = (code, message) => new RpcError(code, message);
fakeRunner.http = (status, body) => new HttpFailure(status, body);

// ---- HTTP over Unix sockets -------------------------------------------------------------

function unixRequest(socketPath, { method = 'GET', urlPath = '/', body, headers = {}, timeout = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, method, path: urlPath, headers, timeout }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`request to ${socketPath} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function socketAnswers(socketPath, urlPath) {
  return unixRequest(socketPath, { urlPath, timeout: 2000 }).then(() => true, () => false);
}

function tcpAnswers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// ---- child processes --------------------------------------------------------------------

function launch(name, cmd, args, { env, cwd, logDir }) {
  const out = fs.openSync(path.join(logDir, `${name}.log`), 'a');
  const child = spawn(cmd, args, { env, cwd, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  child.kovaName = name;
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      live.delete(child);
      resolve({ code, signal });
    });
    child.once('error', (e) => {
      live.delete(child);
      resolve({ code: null, signal: null, error: e });
    });
  });
  live.add(child);
  return child;
}

async function terminate(child, { timeout = 5000 } = {}) {
  if (!child || !live.has(child)) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.exited, delay(timeout).then(() => null)]);
  if (!done) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

function logTail(file, lines = 20) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

// nginx as a site would run it: it answers only to localhost and the loopback addresses
// (anything else gets 421 from the default server), passes the browser's Host with its port,
// and serves the files in <dir>/shell/ under /shell/ (a host shell on the dashboard's origin).
// With `hostCheck` false it answers to any name, leaving the check to the service.
function nginxConfig({ dir, port, uiSock, hostCheck = true }) {
  const tmp = (n) => path.join(dir, 'nginx', n);
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return `${asRoot ? 'user root;\n' : ''}master_process off;
daemon off;
error_log ${path.join(dir, 'nginx', 'error.log')} warn;
pid ${path.join(dir, 'nginx', 'nginx.pid')};
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path ${tmp('client_body')};
  proxy_temp_path ${tmp('proxy')};
  fastcgi_temp_path ${tmp('fastcgi')};
  uwsgi_temp_path ${tmp('uwsgi')};
  scgi_temp_path ${tmp('scgi')};
${hostCheck ? `  server {
    listen 127.0.0.1:${port} default_server;
    return 421 "unknown host name";
  }
` : ''}  server {
    listen 127.0.0.1:${port};
    server_name localhost 127.0.0.1 [::1];
    location /shell/ { alias ${path.join(dir, 'shell')}/; }
    location = ${PREFIX} { return 301 ${PREFIX}/; }
    location ${PREFIX}/ {
      proxy_pass http://unix:${uiSock}:/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-Prefix ${PREFIX};
      proxy_buffering off;
      proxy_cache off;
      proxy_read_timeout 1h;
      proxy_send_timeout 1h;
      client_max_body_size 2m;
    }
  }
}
`;
}

// ---- the stack --------------------------------------------------------------------------

class Stack {
  constructor(opts = {}) {
    this.opts = opts;
    this.dir = null;
    this.sim = null;
    this.service = null;
    this.nginx = null;
    this.browser = null;
    this.contexts = [];
    this.port = 0;
    this.hostServer = null;
  }

  get socketDir() {
    return path.join(this.dir, 'kova_runner_rhai');
  }

  get rpcSock() {
    return path.join(this.socketDir, 'rpc.sock');
  }

  get uiSock() {
    return path.join(this.socketDir, 'ui.sock');
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The page's URL under the proxy prefix (with a trailing slash).
  get baseUrl() {
    return `${this.origin}${PREFIX}/`;
  }

  get prefix() {
    return PREFIX;
  }

  env(extra = {}) {
    return { ...process.env, KOVA_SOCKET_DIR: this.dir, HOME: this.dir, USER: process.env.USER || 'tester', ...extra };
  }

  // The origin of the host shell that hostShell() serves (listed as a framing parent).
  get hostOrigin() {
    return `http://127.0.0.1:${this.hostServer.address().port}`;
  }

  async start() {
    // A short directory name keeps socket paths well under the 108-byte limit.
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kbt-'));
    try {
      await this.startHostServer();
      await this.startSim(this.opts.sim);
      await this.startService();
      await this.startNginx();
      await this.startBrowser();
    } catch (e) {
      await this.stop();
      throw e;
    }
    return this;
  }

  async startSim(simOpts = {}) {
    const args = [SIM, '--socket', this.rpcSock];
    if (simOpts.seed) args.push('--seed');
    if (simOpts.sessions) args.push('--sessions', String(simOpts.sessions));
    if (simOpts.dropAfter) args.push('--drop-stream-after', String(simOpts.dropAfter));
    if (simOpts.sseRetry) args.push('--sse-retry', String(simOpts.sseRetry));
    if (simOpts.ringLines) args.push('--ring-lines', String(simOpts.ringLines));
    this.sim = launch('runner-sim', process.execPath, args, { env: this.env(), cwd: this.dir, logDir: this.dir });
    await waitFor('runner-sim', async () => {
      if (!live.has(this.sim)) throw new Error(`runner-sim exited:\n${logTail(path.join(this.dir, 'runner-sim.log'))}`);
      return socketAnswers(this.rpcSock, '/');
    });
  }

  async stopSim() {
    await terminate(this.sim);
    this.sim = null;
  }

  async startService() {
    const cmd = process.env.KOVA_UI_BIN || DEFAULT_BIN;
    if (!fs.existsSync(cmd)) throw new Error(`service executable not found: ${cmd} (build kova_runner_rhai_ui or set KOVA_UI_BIN)`);
    const extra = { KOVA_UI_FRAME_ANCESTORS: this.hostOrigin, ...(this.opts.serviceEnv ? this.opts.serviceEnv(this) : {}) };
    this.service = launch('service', cmd, [], { env: this.env(extra), cwd: this.dir, logDir: this.dir });
    await waitFor('the dashboard service', async () => {
      if (!live.has(this.service)) throw new Error(`service exited:\n${logTail(path.join(this.dir, 'service.log'))}`);
      return socketAnswers(this.uiSock, '/health');
    });
  }

  async startNginx() {
    for (const d of ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) {
      fs.mkdirSync(path.join(this.dir, 'nginx', d), { recursive: true });
    }
    const conf = path.join(this.dir, 'nginx', 'nginx.conf');
    // A port picked free can be taken before nginx binds it: try a few.
    for (let attempt = 0; ; attempt++) {
      this.port = await freePort();
      fs.writeFileSync(conf, nginxConfig({ dir: this.dir, port: this.port, uiSock: this.uiSock, hostCheck: this.opts.nginxHostCheck !== false }));
      this.nginx = launch('nginx', '/usr/sbin/nginx', ['-p', path.join(this.dir, 'nginx'), '-c', conf], {
        env: this.env(),
        cwd: this.dir,
        logDir: this.dir,
      });
      try {
        await waitFor('nginx', async () => {
          if (!live.has(this.nginx)) throw new Error(`nginx exited:\n${logTail(path.join(this.dir, 'nginx', 'error.log'))}`);
          return tcpAnswers(this.port);
        });
        return;
      } catch (e) {
        await terminate(this.nginx);
        if (attempt >= 3) throw e;
      }
    }
  }

  async startBrowser() {
    const { chromium } = require('playwright-core');
    this.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...(this.opts.browserArgs || [])] });
  }

  // A fresh browser context (own storage) and page; `hash` is appended to the base URL.
  // Page errors and console errors are collected in page.kovaErrors.
  async page(hash = '', { viewport = { width: 1400, height: 900 }, query = '', waitReady = true } = {}) {
    const context = await this.browser.newContext({ viewport });
    this.contexts.push(context);
    const page = await context.newPage();
    page.kovaErrors = [];
    page.on('pageerror', (e) => page.kovaErrors.push(`pageerror: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') page.kovaErrors.push(`console: ${m.text()}`);
    });
    await page.goto(`${this.baseUrl}${query}${hash}`);
    if (waitReady) await page.waitForFunction(() => typeof window.navigate === 'function');
    return page;
  }

  // A host shell on another origin framing the dashboard; messages the frame posts
  // to it are collected in window.received of the host page.
  async framedPage(hash = '', { windowId = 'w-test', viewport = { width: 1400, height: 900 } } = {}) {
    const context = await this.browser.newContext({ viewport });
    this.contexts.push(context);
    const page = await context.newPage();
    page.kovaErrors = [];
    page.on('pageerror', (e) => page.kovaErrors.push(`pageerror: ${e.message}`));
    const src = `${this.baseUrl}?kova_window_id=${encodeURIComponent(windowId)}${hash}`;
    const hostHtml = `<!doctype html><html><body>
<script>
window.received = [];
window.addEventListener('message', (ev) => { window.received.push(ev.data); });
</script>
<iframe id="frame" src="${src}" style="width:1300px;height:850px"></iframe>
</body></html>`;
    const hostUrl = await this.hostShell(hostHtml);
    await page.goto(hostUrl);
    const frame = await waitFor('the dashboard frame', async () => {
      const f = page.frames().find((x) => x.url().startsWith(this.baseUrl));
      if (!f) return null;
      await f.waitForFunction(() => typeof window.navigate === 'function', null, { timeout: 10000 });
      return f;
    });
    return { page, frame };
  }

  // Serves a host page from its own loopback origin (another port): cross-origin to the
  // dashboard as under a real shell, and a real local server, as Chromium's local-network
  // checks refuse framing a loopback page from an address it cannot place.
  async hostShell(html) {
    const name = `/shell-${this.hostPages.size + 1}.html`;
    this.hostPages.set(name, html);
    return `${this.hostOrigin}${name}`;
  }

  // Started before the service, which is told that this origin may frame the dashboard.
  async startHostServer() {
    this.hostPages = new Map();
    this.hostServer = http.createServer((req, res) => {
      const body = this.hostPages.get(req.url);
      res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body || 'not found');
    });
    await new Promise((resolve) => this.hostServer.listen(0, '127.0.0.1', resolve));
  }

  // A page on the dashboard's own origin, served by nginx under /shell/; returns its URL.
  sameOriginPage(name, html) {
    fs.mkdirSync(path.join(this.dir, 'shell'), { recursive: true });
    fs.writeFileSync(path.join(this.dir, 'shell', name), html);
    return `${this.origin}/shell/${name}`;
  }

  // A JSON-RPC call straight to runner-sim; resolves to `result`, throws on `error`.
  async rpc(method, params = {}) {
    const res = await this.rpcRaw({ jsonrpc: '2.0', id: 1, method, params });
    if (res.error) throw Object.assign(new Error(res.error.message), { code: res.error.code });
    return res.result;
  }

  async rpcRaw(message) {
    const res = await unixRequest(this.rpcSock, {
      method: 'POST',
      urlPath: '/rpc',
      body: JSON.stringify(message),
      headers: { 'content-type': 'application/json' },
    });
    return JSON.parse(res.body);
  }

  // Starts a script and waits until the runner reports the wanted status (default: ended).
  async runScript(script, { wait = 'ended', timeout = 15000, ...params } = {}) {
    const { session_id: id } = await this.rpc('session_start', { script, ...params });
    if (wait) {
      await waitFor(`session ${id} ${wait}`, async () => {
        const s = await this.rpc('session_get', { session_id: id });
        return wait === 'ended' ? !['pending', 'running'].includes(s.status) : s.status === wait;
      }, { timeout });
    }
    return id;
  }

  async stop() {
    for (const c of this.contexts.splice(0)) await c.close().catch(() => {});
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    if (this.hostServer) await new Promise((r) => this.hostServer.close(r));
    this.hostServer = null;
    await terminate(this.nginx);
    await terminate(this.service);
    await terminate(this.sim);
    this.nginx = this.service = this.sim = null;
    if (this.dir && process.env.KOVA_KEEP_TMP !== '1') fs.rmSync(this.dir, { recursive: true, force: true });
    else if (this.dir) process.stderr.write(`kept ${this.dir}\n`);
    this.dir = null;
  }
}

// Registers node:test hooks that start one stack for the enclosing suite and always stop it.
function useStack(opts = {}) {
  const { before, after, afterEach } = require('node:test');
  const stack = new Stack(opts);
  before(() => stack.start(), { timeout: 60000 });
  afterEach(async () => {
    for (const c of stack.contexts.splice(0)) {
      // Route handlers still answering when the pages close would fail after the test ended.
      for (const p of c.pages()) await p.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
      await c.close().catch(() => {});
    }
  });
  after(() => stack.stop(), { timeout: 30000 });
  return stack;
}

module.exports = { Stack, useStack, waitFor, delay, unixRequest, toastTexts, fakeRunner, routeWhileOpen, CHROMIUM_ARGS, PREFIX, ROOT };
