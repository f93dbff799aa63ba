'use strict';
// The example deployment as written in deploy/: the systemd unit (checked by systemd-analyze and
// run with its own Environment lines) turns the access token on, and the nginx site (checked by
// nginx -t, then run in front of a stand-in upstream) keeps query strings out of its access log.
const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { ROOT, waitFor, unixRequest } = require('./harness');

const UNIT = path.join(ROOT, 'deploy', 'kova-runner-rhai-ui.service');
const SITE = path.join(ROOT, 'deploy', 'nginx-site.conf');
const BIN = process.env.KOVA_UI_BIN || path.join(ROOT, 'build', 'src', 'main', 'kova_runner_rhai_ui');

const dirs = [];
function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kdp-'));
  fs.chmodSync(d, 0o755);
  dirs.push(d);
  return d;
}
after(() => {
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

// The unit's Environment= lines as name -> value.
function unitEnvironment(text) {
  const env = {};
  for (const line of text.split('\n')) {
    const m = /^Environment=([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  }
  return env;
}

function startProcess(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.err += d));
  child.exited = new Promise((r) => child.on('exit', r));
  return child;
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await child.exited;
}

describe('the systemd unit', () => {
  const text = fs.readFileSync(UNIT, 'utf8');

  test('passes systemd-analyze verify without a warning', { skip: !fs.existsSync('/usr/bin/systemd-analyze') && 'no systemd-analyze' }, () => {
    // The binary is not installed here: point ExecStart at one that exists, change nothing else.
    const dir = tempDir();
    const unit = path.join(dir, path.basename(UNIT));
    fs.writeFileSync(unit, text.replace(/^ExecStart=\S+/m, 'ExecStart=/bin/true'));
    const r = spawnSync('/usr/bin/systemd-analyze', ['verify', unit], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(`${r.stdout}${r.stderr}`.trim(), '');
  });

  test('runs the service with the token on: a missing file is made, calls need it as a bearer', async () => {
    const env = unitEnvironment(text);
    assert.ok(env.KOVA_UI_TOKEN_FILE, 'the unit sets KOVA_UI_TOKEN_FILE');
    assert.ok(env.KOVA_UI_TOKEN_FILE.startsWith(`${env.HOME}/`), 'the token file lies in the account\'s home');
    // The unit's paths, moved under a temporary home.
    const home = tempDir();
    const moved = {};
    for (const [k, v] of Object.entries(env)) moved[k] = v.split(env.HOME).join(home);
    const service = startProcess(BIN, [], { PATH: process.env.PATH, USER: 'kova', ...moved });
    try {
      const sock = path.join(home, 'kova', 'var', 'sockets', 'kova_runner_rhai', 'ui.sock');
      await waitFor('the service', async () => fs.existsSync(sock));
      const token = fs.readFileSync(moved.KOVA_UI_TOKEN_FILE, 'utf8').trim();
      assert.match(token, /^[0-9a-f]{64}$/);
      assert.equal(fs.statSync(moved.KOVA_UI_TOKEN_FILE).mode & 0o777, 0o600);
      // The notice may reach this process's pipe after the socket shows.
      await waitFor('the notice of the new token', async () => /made a new access token in /.test(service.err));
      assert.ok(!service.err.includes(token), 'the secret stays out of the journal');
      const call = (headers) => unixRequest(sock, { method: 'POST', urlPath: '/rpc', body: '{"jsonrpc":"2.0","id":1,"method":"health"}', headers: { 'content-type': 'application/json', ...headers } });
      assert.equal((await call({})).status, 401);
      assert.equal((await call({ cookie: `kova_ui_token=${token}` })).status, 401);
      // No runner listens here: getting past the token reaches the relay, which answers 502.
      assert.equal((await call({ authorization: `Bearer ${token}` })).status, 502);
    } finally {
      await stop(service);
    }
  });
});

describe('the nginx site', () => {
  const text = fs.readFileSync(SITE, 'utf8');

  // The site inside a minimal nginx configuration, with its socket, port and log directory moved
  // into `dir`.
  function siteConfig(dir, port, sock) {
    const site = text
      .replace(/unix:\S+ui\.sock/, `unix:${sock}`)
      .replace(/127\.0\.0\.1:8080/g, `127.0.0.1:${port}`)
      .replace(/\/var\/log\/nginx\//g, `${dir}/`);
    assert.notEqual(site, text);
    fs.writeFileSync(path.join(dir, 'site.conf'), site);
    const conf = path.join(dir, 'nginx.conf');
    const tmp = (n) => path.join(dir, n);
    fs.writeFileSync(conf, `master_process off;
daemon off;
pid ${tmp('nginx.pid')};
error_log ${tmp('error.log')} warn;
events { worker_connections 64; }
http {
  access_log ${tmp('default-access.log')};
  client_body_temp_path ${tmp('client_body')};
  proxy_temp_path ${tmp('proxy')};
  fastcgi_temp_path ${tmp('fastcgi')};
  uwsgi_temp_path ${tmp('uwsgi')};
  scgi_temp_path ${tmp('scgi')};
  include ${path.join(dir, 'site.conf')};
}
`);
    return conf;
  }

  test('passes nginx -t, forwards under the prefix, and logs no query string', async () => {
    const dir = tempDir();
    const sock = path.join(dir, 'ui.sock');
    const seen = [];
    const upstream = http.createServer((req, res) => {
      seen.push({ url: req.url, prefix: req.headers['x-forwarded-prefix'] });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('upstream');
    });
    await new Promise((r) => upstream.listen(sock, r));
    const port = await new Promise((r) => {
      const s = http.createServer().listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => r(p));
      });
    });
    const conf = siteConfig(dir, port, sock);
    const check = spawnSync('/usr/sbin/nginx', ['-t', '-p', dir, '-c', conf], { encoding: 'utf8' });
    assert.equal(check.status, 0, check.stderr);
    const nginx = startProcess('/usr/sbin/nginx', ['-p', dir, '-c', conf], process.env);
    try {
      const get = (target, host = `127.0.0.1:${port}`) =>
        new Promise((resolve, reject) => {
          http.get({ host: '127.0.0.1', port, path: target, headers: { Host: host } }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
          }).on('error', reject);
        });
      await waitFor('nginx', async () => (await get('/kova_runner_rhai/ui/').catch(() => 0)) === 200);
      const secret = 'SeCrEt0123456789abcdef';
      assert.equal(await get(`/kova_runner_rhai/ui/?token=${secret}&x=1`), 200);
      assert.equal(await get(`/kova_runner_rhai/ui/?token=${secret}`, 'attacker.test'), 421);
      assert.deepEqual(seen.at(-1), { url: `/?token=${secret}&x=1`, prefix: '/kova_runner_rhai/ui' });
      await waitFor('the log lines', async () => fs.readFileSync(path.join(dir, 'kova-runner-rhai-ui.access.log'), 'utf8').split('\n').length > 3);
      const log = fs.readFileSync(path.join(dir, 'kova-runner-rhai-ui.access.log'), 'utf8');
      assert.match(log, /"GET \/kova_runner_rhai\/ui\/ HTTP\/1\.1" 421/);
      assert.ok(!log.includes(secret), log);
      assert.ok(!fs.readFileSync(path.join(dir, 'default-access.log'), 'utf8').includes(secret), 'nothing in the default log either');
    } finally {
      await stop(nginx);
      await new Promise((r) => upstream.close(r));
    }
  });
});
