#!/usr/bin/env node
'use strict';
// Screenshots of every tab and the session detail view, dark and light, at three window
// sizes, for reviewing the stylesheet by eye. Uses the browser-test stack (runner-sim with
// a session in every status, the service and nginx under the prefix, headless Chromium).
//
//   node tools/screenshots/shoot.js [OUT_DIR] [--only NAME,...] [--sizes 1400x900,...]
//
// OUT_DIR defaults to /tmp/shots; files are named THEME-WxH-VIEW.png. The service binary
// is taken from KOVA_UI_BIN or the default build directory (see tests/browser/harness.js).

const fs = require('node:fs');
const path = require('node:path');
const { Stack, delay } = require('../../tests/browser/harness');

const THEME_KEY = 'kova-runner-rhai-theme';
const SIZES = [
  [1400, 900],
  [1000, 800],
  [700, 900],
];

function parseArgs(argv) {
  const opts = { out: '/tmp/shots', only: null, sizes: SIZES };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--only') opts.only = new Set(argv[++i].split(','));
    else if (a === '--sizes') opts.sizes = argv[++i].split(',').map((s) => s.split('x').map(Number));
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else opts.out = a;
  }
  return opts;
}

// Sessions that give every view something to show: long lines, stderr, a live tail.
async function seedSessions(stack) {
  const long = 'x'.repeat(320);
  const words = 'a long log line that should wrap inside the viewer '.repeat(6).trim();
  const script = [
    '// demo: prints, sleeps and keeps running',
    'print("starting up");',
    'eprint("warning: cache is cold");',
    `print("${words}");`,
    `print("${long}");`,
    ...Array.from({ length: 30 }, (_, i) => `print("step ${i + 1} of 30 done");`),
    `// a really long line for the detail view: ${'y'.repeat(260)}`,
    'sleep(600000);',
  ].join('\n');
  const live = await stack.runScript(script, { wait: 'running' });
  await stack.runScript('print("quick");\nthrow "boom";');
  return { live, colour: await colourSession(stack) };
}

// A finished session with a long, coloured log: every SGR family, stderr, long lines.
async function colourSession(stack) {
  const E = '\\u001b';
  const kinds = [
    (i) => `print("${E}[32mOK${E}[0m step ${i} passed in ${(i * 7) % 90} ms");`,
    (i) => `eprint("${E}[1;31merror${E}[0m: request ${i} failed: ${E}[4mconnection reset${E}[24m");`,
    (i) => `print("${E}[2mdebug${E}[22m cache ${E}[38;5;208mhit ratio${E}[39m ${i % 100}%");`,
    (i) => `print("${E}[33mwarn${E}[0m ${E}[3mslow query${E}[23m ${E}[38;2;120;200;255m#${i}${E}[0m took ${i * 3} ms");`,
    (i) => `print("${E}[44;97m INFO ${E}[0m a long line of output that wraps in the viewer ${'data '.repeat(30)}${i}");`,
  ];
  const lines = [];
  for (let i = 0; i < 400; i++) lines.push(kinds[i % kinds.length](i));
  return stack.runScript(lines.join('\n'));
}

// A session that prints four lines a second for about ten minutes; tailed in the Logs
// view, it gives the throughput charts a shape.
async function startTicker(stack) {
  const lines = [];
  for (let i = 0; i < 2400; i++) lines.push(`print("tick ${i}");`, 'sleep(250);');
  return stack.runScript(lines.join('\n'), { wait: 'running' });
}

// The live views come last: they open event streams, which the others do not need.
const VIEWS = [
  { name: 'sessions', hash: '#/sessions' },
  { name: 'sessions-toasts', hash: '#/sessions', prepare: (p) => p.evaluate(() => {
    window.toast('Stop requested for #1', 'success');
    window.toast('Stop failed: rpc HTTP 502', 'error');
    window.toast('Pick a session', 'warning');
    window.toast('Script copied to Run Script tab — edit and re-run', 'info');
  }), cleanup: (p) => p.evaluate(() => document.getElementById('toast-container').replaceChildren()) },
  { name: 'run', hash: '#/run' },
  { name: 'admin-overview', hash: '#/admin', sub: 'overview' },
  { name: 'admin-sessions', hash: '#/admin', sub: 'sessions' },
  { name: 'admin-apidocs', hash: '#/admin', sub: 'apidocs', prepare: (p) => p.evaluate(() => window.apidocsSelect('session_logs')) },
  { name: 'admin-settings', hash: '#/admin', sub: 'settings' },
  { name: 'admin-maintenance', hash: '#/admin', sub: 'maintenance' },
  { name: 'docs', hash: '#/docs/sessions.md' },
  { name: 'docs-api', hash: '#/docs/api.md' },
  { name: 'logs', hash: (ids) => `#/sessions/${ids.ticker}/logs`, prepare: (p) => p.check('#logs-live-tail'), settle: 2500 },
  { name: 'stats', hash: '#/stats', settle: 1500 },
  { name: 'detail', hash: (ids) => `#/sessions/${ids.live}`, settle: 1200 },
  // A long, coloured log searched for a word, in both viewers.
  { name: 'logs-colour-find', hash: (ids) => `#/sessions/${ids.colour}/logs`, prepare: (p) => findIn(p, 'logs-viewer', 'error'), settle: 800 },
  { name: 'detail-colour-find', hash: (ids) => `#/sessions/${ids.colour}`, prepare: (p) => findIn(p, 'detail-log-viewer', 'slow'), settle: 800 },
];

async function findIn(page, viewerId, word) {
  await page.waitForFunction((id) => window.KovaLogViewer.get(id).lineCount() === 400, viewerId);
  await page.fill(`#${viewerId}-find`, word);
  await page.waitForFunction((id) => /of/.test(document.getElementById(`${id}-find-status`).textContent), viewerId);
}

// A service that died under the previous page is reported and started again, so one
// fault does not cost the rest of the pictures.
async function ensureService(stack) {
  const svc = stack.service;
  if (svc && svc.exitCode === null && svc.signalCode === null) return;
  process.stderr.write(`warning: the service had exited (${svc ? svc.exitCode ?? svc.signalCode : 'never started'}); see its log; restarting it\n`);
  await stack.startService();
}

async function shoot(stack, ids, opts) {
  let count = 0;
  for (const theme of ['dark', 'light']) {
    for (const [width, height] of opts.sizes) {
      await ensureService(stack);
      const page = await stack.page('#/sessions', { viewport: { width, height } });
      await page.evaluate(([k, v]) => localStorage.setItem(k, v), [THEME_KEY, theme]);
      await page.reload();
      await page.waitForFunction(() => typeof window.navigate === 'function');
      // Let the first refreshes land so the charts carry a few readings.
      await delay(2500);
      for (const view of VIEWS) {
        if (opts.only && !opts.only.has(view.name)) continue;
        const hash = typeof view.hash === 'function' ? view.hash(ids) : view.hash;
        await page.evaluate((h) => window.navigate(h.slice(1)), hash);
        if (view.sub) await page.evaluate((s) => window.switchAdminSubtab(s), view.sub);
        if (view.prepare) await view.prepare(page);
        await page.mouse.move(0, 0); // no hover effects in the pictures
        await delay(view.settle || 500);
        const file = path.join(opts.out, `${theme}-${width}x${height}-${view.name}.png`);
        await page.screenshot({ path: file });
        if (view.cleanup) await view.cleanup(page);
        count++;
      }
      if (page.kovaErrors.length) process.stderr.write(`${theme} ${width}x${height}: ${page.kovaErrors.join('\n')}\n`);
      await page.context().close();
    }
  }
  return count;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.out, { recursive: true });
  const stack = new Stack({ sim: { seed: true } });
  await stack.start();
  try {
    const ids = await seedSessions(stack);
    ids.ticker = await startTicker(stack);
    const n = await shoot(stack, ids, opts);
    process.stdout.write(`${n} screenshots in ${opts.out}\n`);
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
