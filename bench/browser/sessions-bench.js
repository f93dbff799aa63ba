#!/usr/bin/env node
'use strict';
// Sessions list benchmark in Chromium, through nginx and the service, with runner-sim
// answering N finished sessions (--sessions N).
//
// For each size it loads the dashboard and prints:
//   - shown: time from the session_list answer (its responseEnd, as the browser saw it, so
//     whichever thread asked) to the list and its total on screen, and from the navigation start (target after the answer <= 1000 ms);
//   - longest main-thread task during the load and during the refreshes (target <= 50 ms);
//   - main-thread time of a refresh of the unchanged list, median of REFRESHES (CDP
//     TaskDuration around refreshAll() less the idle page's rate over the same wall time,
//     its peer measured in the same run; and script+style+layout time; target < 20 ms);
//   - JS heap of the page after a collection, and DOM nodes (target heap < 100 MB);
//   - every task over 50 ms of two more loads of the same page in new contexts, traced,
//     with what it was made of (which script evaluated, which stylesheet parsed, style and
//     layout, which of our functions), from navigation until SETTLE_MS after the list showed;
//     the second of them runs the library scripts from Chromium's code cache.
//
// Usage: node bench/browser/sessions-bench.js   (KOVA_UI_BIN as for the browser tests)
// Knobs: BENCH_SIZES (20000,100000), BENCH_REFRESHES (5), BENCH_SHOW_TIMEOUT_MS (120000),
// BENCH_SETTLE_MS (3000: the idle work after the list shows, e.g. the charts, counts to the load),
// BENCH_TRACE_DIR (keep the traced loads' traces there as sessions-N-K.json, for DevTools).

const { Stack, waitFor } = require('../../tests/browser/harness');
const { TRACE_CATEGORIES, longTasks, describeTasks } = require('./long-tasks');

const SIZES = (process.env.BENCH_SIZES || '20000,100000').split(',').map(Number);
const REFRESHES = Number(process.env.BENCH_REFRESHES || 5);
const SHOW_TIMEOUT_MS = Number(process.env.BENCH_SHOW_TIMEOUT_MS || 120000);
const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS || 3000);
const LONG_MS = 50;
let traceCount = 0;

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x) => (typeof x === 'number' ? x.toFixed(1) : String(x));

// Runs in the page before its scripts: long tasks, and the moment the list and total show.
function probe(n) {
  window.benchLong = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.benchLong.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  const check = () => {
    const total = document.getElementById('stat-sessions-total');
    const row = document.querySelector('#sessions-tbody tr');
    if (total && row && total.textContent === String(n)) {
      window.benchShown = performance.now();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

// Main-thread figures (ms) over one action run in the page: busy time, script+style+layout
// time, wall time and the longest task that started meanwhile.
async function sample(page, cdp, action) {
  const names = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'];
  const read = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return names.map((n) => (metrics.find((m) => m.name === n) || { value: NaN }).value * 1000);
  };
  const k = await page.evaluate(() => window.benchLong.length);
  const before = await read();
  const t0 = Date.now();
  await page.evaluate(action);
  const wall = Date.now() - t0;
  const after = await read();
  const longest = await page.evaluate((from) => Math.max(0, ...window.benchLong.slice(from).map((e) => e[1])), k);
  return { busy: after[0] - before[0], work: after[1] + after[2] + after[3] - before[1] - before[2] - before[3], wall, longest };
}

async function benchSize(n) {
  const stack = new Stack({ sim: { sessions: n } });
  await stack.start();
  try {
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(probe, n);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    // session_list answers as the browser saw them, whether the page or its worker asked.
    const answers = [];
    page.on('requestfinished', async (req) => {
      if (!req.url().endsWith('/rpc') || !/"session_list"/.test(req.postData() || '')) return;
      const t = req.timing();
      const sizes = await req.sizes().catch(() => ({ responseBodySize: NaN }));
      answers.push({ end: t.startTime + t.responseEnd, bytes: sizes.responseBodySize });
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    try {
      // Polled from here, not with waitForFunction: that evaluates Playwright's large injected
      // script in the page while it loads, a long task of the bench's own.
      await waitFor('the list shown', () => page.evaluate(() => window.benchShown !== undefined), { timeout: SHOW_TIMEOUT_MS, interval: 200 });
    } catch {
      console.log(`${n} sessions: list not shown within ${SHOW_TIMEOUT_MS} ms`);
      return;
    }
    const page0 = await page.evaluate(() => ({ origin: performance.timeOrigin, shown: window.benchShown, longest: Math.max(0, ...window.benchLong.map((e) => e[1])) }));
    // The answer that put the list on screen: the last one that ended before it showed
    // (times in the page's clock, from its navigation).
    await waitFor('the session_list answer', () => answers.length > 0);
    const shownAt = page0.origin + page0.shown;
    const rpc = answers.filter((a) => a.end <= shownAt).pop() || answers[0];
    const load = { shown: page0.shown, answer: rpc.end - page0.origin, bytes: rpc.bytes, longest: page0.longest };
    console.log(`${n} sessions (${(load.bytes / 1e6).toFixed(1)} MB answer):`);
    console.log(`  shown ${fmt(load.shown - load.answer)} ms after the answer (target <= 1000), ${fmt(load.shown)} ms after navigation`);
    console.log(`  longest task during the load ${fmt(load.longest)} ms (target <= 50)`);
    // The work the page leaves for idle moments after the list shows (charts and the like).
    await page.waitForTimeout(SETTLE_MS);
    const settled = await page.evaluate((from) => Math.max(0, ...window.benchLong.filter((e) => e[0] >= from).map((e) => e[1])), page0.shown);
    console.log(`  longest task in the ${SETTLE_MS} ms after the list showed ${fmt(settled)} ms (target <= 50)`);
    // Let the load settle (a timer refresh may be in flight), then refresh by hand.
    await waitFor('a quiet page', () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 200)))));
    // Peer: the same page left idle for a second (its animations and timers), so a refresh's
    // own cost is the difference.
    const idle = await sample(page, cdp, () => new Promise((r) => setTimeout(r, 1000)));
    const runs = [];
    for (let i = 0; i < REFRESHES; i++) runs.push(await sample(page, cdp, () => window.refreshAll()));
    const cost = median(runs.map((r) => r.busy - (idle.busy / idle.wall) * r.wall));
    const work = median(runs.map((r) => r.work));
    const refreshLongest = Math.max(...runs.map((r) => r.longest));
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    const dom = await cdp.send('Memory.getDOMCounters');
    console.log(`  longest task during the refreshes ${fmt(refreshLongest)} ms, during an idle second ${fmt(idle.longest)} ms (target <= 50)`);
    console.log(`  refresh of the unchanged list: main thread ${fmt(cost)} ms beyond the idle page's rate (target < 20); script+style+layout ${fmt(work)} ms; wall ${fmt(median(runs.map((r) => r.wall)))} ms`);
    console.log(`  idle page: main thread busy ${fmt((100 * idle.busy) / idle.wall)} % of the time (the machine's load shows here)`);
    console.log(`  JS heap ${fmt(heap.usedSize / 1048576)} MB (target < 100), DOM nodes ${dom.nodes}`);
    await context.close();
    // Chromium keeps compiled code of a script it has run twice (its code cache): the first
    // traced load is the browser's second of these files and writes that cache, the next
    // one starts from it, as a returning visitor's load does.
    await tracedLoad(stack, n, 'traced load (second of the page: writes the code cache)');
    await tracedLoad(stack, n, 'traced load (third: scripts from the code cache)');
  } finally {
    await stack.stop();
  }
}

// A load of the page in a fresh context under the performance trace: every task over
// LONG_MS from navigation until SETTLE_MS after the list showed, and what it was made of.
async function tracedLoad(stack, n, title) {
  const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(probe, n);
    await stack.browser.startTracing(page, { categories: TRACE_CATEGORIES.concat(['blink.user_timing']) });
    let trace;
    try {
      await page.goto(`${stack.baseUrl}#/sessions`);
      // Polled, as above.
      await waitFor('the list shown', () => page.evaluate(() => window.benchShown !== undefined), { timeout: SHOW_TIMEOUT_MS, interval: 200 });
      await page.waitForTimeout(SETTLE_MS);
    } finally {
      const buf = await stack.browser.stopTracing();
      if (process.env.BENCH_TRACE_DIR) require('node:fs').writeFileSync(require('node:path').join(process.env.BENCH_TRACE_DIR, `sessions-${n}-${++traceCount}.json`), buf);
      trace = JSON.parse(buf.toString());
    }
    const shown = await page.evaluate(() => window.benchShown);
    // The navigation's start in the trace's clock: the page's performance.now() counts from it.
    const nav = trace.traceEvents
      .filter((e) => e.name === 'navigationStart' && e.args && e.args.data && String(e.args.data.documentLoaderURL || '').startsWith(stack.baseUrl))
      .pop();
    const origin = nav ? nav.ts / 1000 : undefined;
    const tasks = longTasks(trace, LONG_MS, nav && nav.pid).filter((t) => origin === undefined || t.start >= origin);
    console.log(`  ${title}: list shown ${fmt(shown)} ms after navigation; tasks over ${LONG_MS} ms (ms of each part; "+" is from navigation):`);
    if (!tasks.length) console.log('    none');
    for (const line of describeTasks(tasks, { origin })) console.log(`    ${line}`);
  } finally {
    await context.close();
  }
}

async function main() {
  for (const n of SIZES) await benchSize(n);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
