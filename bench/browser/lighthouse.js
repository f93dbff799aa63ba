#!/usr/bin/env node
'use strict';
// Page quality through nginx, as a user far away would load it:
// 1. Lighthouse (desktop settings) on the Sessions, Stats and Docs routes, RUNS runs each in
//    Debian's Chromium; prints the median score of each category and the median of the main
//    load metrics.
// 2. Bytes over the wire for a first load of the page (empty cache) and for a reload, and how
//    many file bodies the reload downloaded again (Chrome DevTools Protocol, all requests).
//
// Usage: node bench/browser/lighthouse.js   (KOVA_UI_BIN as for the browser tests)
// Knobs: BENCH_LH_RUNS (3; 0 measures the transfer only), CHROME_PATH (/usr/bin/chromium).
// A loaded machine lowers the performance score (it is timed); the other scores and the byte
// counts do not depend on the load.

const { Stack, CHROMIUM_ARGS } = require('../../tests/browser/harness');

const RUNS = Number(process.env.BENCH_LH_RUNS || 3);
const CHROME_PATH = process.env.CHROME_PATH || '/usr/bin/chromium';
const ROUTES = [
  ['Sessions', '#/sessions'],
  ['Stats', '#/stats'],
  ['Docs', '#/docs'],
];
const CATEGORIES = ['performance', 'accessibility', 'best-practices', 'seo'];
const METRICS = ['first-contentful-paint', 'largest-contentful-paint', 'total-blocking-time', 'speed-index'];

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function lighthouseRuns(stack) {
  const { default: lighthouse } = await import('lighthouse');
  const { default: desktopConfig } = await import('lighthouse/core/config/desktop-config.js');
  const chromeLauncher = await import('chrome-launcher');
  const chrome = await chromeLauncher.launch({ chromePath: CHROME_PATH, chromeFlags: CHROMIUM_ARGS });
  const rows = [];
  try {
    for (const [name, hash] of ROUTES) {
      const runs = [];
      for (let i = 0; i < RUNS; i++) {
        const result = await lighthouse(`${stack.baseUrl}${hash}`, { port: chrome.port, output: 'json', logLevel: 'error' },
          desktopConfig);
        const lhr = result.lhr;
        const failing = Object.values(lhr.audits)
          .filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode === 'binary')
          .map((a) => a.id);
        runs.push({
          scores: Object.fromEntries(CATEGORIES.map((c) => [c, lhr.categories[c] ? lhr.categories[c].score : null])),
          metrics: Object.fromEntries(METRICS.map((m) => [m, lhr.audits[m].numericValue])),
          failing,
        });
      }
      rows.push({ name, runs });
    }
  } finally {
    await chrome.kill();
  }
  console.log(`Lighthouse ${require('lighthouse/package.json').version}, desktop, median of ${RUNS} runs`);
  console.log(['route', ...CATEGORIES, 'FCP ms', 'LCP ms', 'TBT ms', 'SI ms'].join('\t'));
  for (const { name, runs } of rows) {
    const scores = CATEGORIES.map((c) => median(runs.map((r) => r.scores[c])).toFixed(2));
    const metrics = METRICS.map((m) => Math.round(median(runs.map((r) => r.metrics[m]))));
    console.log([name, ...scores, ...metrics].join('\t'));
    const failing = [...new Set(runs.flatMap((r) => r.failing))];
    if (failing.length) console.log(`  failing audits (any run): ${failing.join(', ')}`);
  }
}

// Bytes received for every request of a load, as the network layer counts them (headers and
// encoded bodies), and the responses whose body came over the network.
async function transfer(stack) {
  const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
  stack.contexts.push(context);
  const page = await context.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  let requests = 0;
  let bodies = [];
  const statusOf = new Map();
  cdp.on('Network.responseReceived', ({ requestId, response }) => {
    const before = statusOf.get(requestId);
    statusOf.set(requestId, {
      status: response.status,
      url: response.url,
      cached: (before && before.cached) || response.fromDiskCache || response.fromMemoryCache,
    });
  });
  // A revalidated fetch() shows as 200 to the page; the status on the wire says 304.
  const wireStatus = new Map();
  cdp.on('Network.responseReceivedExtraInfo', ({ requestId, statusCode }) => wireStatus.set(requestId, statusCode));
  cdp.on('Network.requestServedFromCache', ({ requestId }) => {
    const r = statusOf.get(requestId);
    if (r) r.cached = true;
    else statusOf.set(requestId, { cached: true });
  });
  cdp.on('Network.loadingFinished', ({ requestId, encodedDataLength }) => {
    requests += 1;
    bytes += encodedDataLength;
    const r = statusOf.get(requestId);
    if (r && !r.cached && r.status === 200 && wireStatus.get(requestId) !== 304) bodies.push(new URL(r.url).pathname);
  });
  const settle = async () => {
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length > 0);
    await page.waitForLoadState('networkidle');
  };
  const measure = async (what, load) => {
    bytes = 0;
    requests = 0;
    bodies = [];
    await load();
    await settle();
    // Only the files: the page itself and the runner's answers (RPC) come anew each time.
    const files = bodies.filter((p) => p.includes('/static/'));
    console.log(`${what}: ${(bytes / 1024).toFixed(1)} KiB in ${requests} requests; file bodies downloaded: ${files.length}${files.length && files.length < 5 ? ` (${files.join(', ')})` : ''}`);
  };
  await measure('first load', () => page.goto(`${stack.baseUrl}#/sessions`));
  await measure('reload', () => page.reload());
}

async function main() {
  const stack = new Stack({ sim: { seed: true } });
  await stack.start();
  try {
    await transfer(stack);
    if (RUNS > 0) await lighthouseRuns(stack);
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
