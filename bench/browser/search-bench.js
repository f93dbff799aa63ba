#!/usr/bin/env node
'use strict';
// "Search every run" benchmark in Chromium, through nginx and the service, with runner-sim
// holding SESSIONS finished sessions of LINES lines each.
//
// For each query (rare: a line in one session of a hundred; dense: every line of every
// session; a regular expression matching one line in ten) it prints:
//   - first: time from the search's start to its first results on screen (target <= 500 ms);
//   - all: time to its summary on screen (target <= 5000 ms);
//   - longest main-thread task meanwhile, and how many took over 50 ms (target: none), from a
//     Chromium trace of the same search run again (the timings come from an untraced run);
//   - the peer: the same session_logs calls sent from Node through nginx, as many at a time as
//     the page sends (SEARCH_CONCURRENCY), without a page; the ratio of the page's "all" to it is
//     what the page adds (matching, the calls for sessions with matches, drawing). The peer at
//     BENCH_PEER_ALSO (3, the page's earlier figure) calls at a time is printed beside it.
//
// Usage: node bench/browser/search-bench.js   (KOVA_UI_BIN as for the browser tests)
// Knobs: BENCH_SESSIONS (1000), BENCH_LINES (1000), BENCH_QUERIES (rare,dense,regex).

const http = require('node:http');
const os = require('node:os');
const { Stack, waitFor } = require('../../tests/browser/harness');
const { TRACE_CATEGORIES, longTasks, describeTasks } = require('./long-tasks');

const SESSIONS = Number(process.env.BENCH_SESSIONS || 1000);
const LINES = Number(process.env.BENCH_LINES || 1000);
const PAGE_LIMIT = 5000; // the page's SEARCH_PAGE_LIMIT
const PEER_ALSO = Number(process.env.BENCH_PEER_ALSO || 3);
// The page's SEARCH_CONCURRENCY, read from its module (an ES module) in main().
let CONCURRENCY = 0;
const LONG_MS = 50;
// A search far slower than its target still ends within this, on a loaded machine too.
const SUMMARY_TIMEOUT_MS = 600000;
const QUERIES = {
  rare: { route: 'q=checksum%20mismatch', what: 'one line in 1 session of 100' },
  dense: { route: 'q=batch', what: 'every line of every session' },
  regex: { route: 'q=line%20%5Cd*7%3A&re=1', what: 'a regular expression, 1 line in 10' },
};
const chosen = (process.env.BENCH_QUERIES || 'rare,dense,regex').split(',');

const fmt = (x) => (typeof x === 'number' ? x.toFixed(0) : String(x));

// Session i prints LINES lines; every hundredth also says "checksum mismatch" once.
function script(i) {
  const rare = i % 100 === 0 ? `print("FATAL: checksum mismatch in block ${i}");\n` : '';
  return `repeat(${LINES}) {\nprint("job ${i} line {#}: batch processed ok");\n}\n${rare}`;
}

async function seed(stack) {
  for (let i = 1; i <= SESSIONS; i++) await stack.rpc('session_start', { script: script(i) });
  await waitFor('every session ended', async () => {
    const { sessions } = await stack.rpc('session_list', {});
    return sessions.length >= SESSIONS && sessions.every((s) => s.status === 'succeeded');
  }, { timeout: 120000, interval: 500 });
}

// The session_logs calls of a search, from Node through nginx: the peer.
function post(stack, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request(`${stack.baseUrl}rpc`, { method: 'POST', headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function peer(stack, concurrency = CONCURRENCY) {
  const ids = Array.from({ length: SESSIONS }, (_, i) => SESSIONS - i);
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  http.globalAgent = agent;
  const t0 = performance.now();
  let next = 0;
  const worker = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      const r = await post(stack, { jsonrpc: '2.0', id: 1, method: 'session_logs', params: { session_id: id, after_ts_ms: 0, limit: PAGE_LIMIT } });
      if (!r.result || r.result.lines.length < LINES) throw new Error(`session ${id}: short answer`);
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  const ms = performance.now() - t0;
  agent.destroy();
  return ms;
}

// Watches the view: when the first session's results and the summary show (page clock).
function probe() {
  window.benchSearch = { start: performance.now(), first: 0, all: 0 };
  const pane = document.getElementById('tab-search');
  const check = () => {
    const b = window.benchSearch;
    if (!b.first && pane.querySelector('.search-group')) b.first = performance.now();
    const status = document.getElementById('search-status-text');
    if (!b.all && status && /^Searched [\d,]+ sessions?:/.test(status.textContent)) b.all = performance.now();
    if (b.all) observer.disconnect();
  };
  const observer = new MutationObserver(check);
  observer.observe(pane, { childList: true, subtree: true, characterData: true });
}

// One search from its start to its summary; traced, its main-thread tasks too.
async function searchOnce(stack, page, name, traced) {
  const q = QUERIES[name];
  // The view is built, and the previous search's results cleared, before the clock starts.
  await page.evaluate(() => window.navigate('/search'));
  await waitFor('the empty search view', () => page.isVisible('#search-query'));
  if (traced) await stack.browser.startTracing(page, { categories: TRACE_CATEGORIES });
  await page.evaluate(probe);
  await page.evaluate((route) => window.navigate('/search?' + route), q.route);
  await waitFor(`the ${name} search's summary`, () => page.evaluate(() => window.benchSearch.all > 0), { timeout: SUMMARY_TIMEOUT_MS, interval: 100 });
  const b = await page.evaluate(() => window.benchSearch);
  const status = await page.textContent('#search-status-text');
  const out = { first: b.first - b.start, all: b.all - b.start, status, tasks: [] };
  // The trace spans the search, from just before its start to just after its summary.
  if (traced) out.tasks = longTasks(JSON.parse((await stack.browser.stopTracing()).toString('utf8')), 0);
  return out;
}

// Timings from an untraced search (tracing slows the page), tasks from a traced one.
async function measure(stack, page, name) {
  const timed = await searchOnce(stack, page, name, false);
  const traced = await searchOnce(stack, page, name, true);
  const longest = traced.tasks.reduce((m, task) => Math.max(m, task.ms), 0);
  const long = traced.tasks.filter((task) => task.ms > LONG_MS);
  return { first: timed.first, all: timed.all, status: timed.status, longest, long };
}

async function main() {
  CONCURRENCY = (await import('../../web/search/scheduler.js')).SEARCH_CONCURRENCY;
  const stack = new Stack();
  await stack.start();
  try {
    const t0 = Date.now();
    await seed(stack);
    console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} processors`);
    console.log(`search-bench: ${SESSIONS} sessions of ${LINES} lines in runner-sim (seeded in ${((Date.now() - t0) / 1000).toFixed(1)} s), through nginx, ${CONCURRENCY} calls at a time`);
    const page = await stack.page('#/sessions');
    await waitFor('the sessions list', async () => (await page.textContent('#stat-sessions-total')) === String(SESSIONS), { timeout: 60000 });
    // One pass unmeasured first: the stand-in's first answers after seeding are slow (its
    // code warming up, the seeding's garbage), which would count against whichever peer ran first.
    await peer(stack);
    const peerMs = await peer(stack);
    console.log(`peer: ${SESSIONS} session_logs calls from Node through nginx, ${CONCURRENCY} at a time: ${fmt(peerMs)} ms`);
    if (PEER_ALSO !== CONCURRENCY) console.log(`peer, ${PEER_ALSO} at a time: ${fmt(await peer(stack, PEER_ALSO))} ms`);
    for (const name of chosen) {
      const r = await measure(stack, page, name);
      console.log(
        `${name} (${QUERIES[name].what}): first ${fmt(r.first)} ms (target <= 500), all ${fmt(r.all)} ms (target <= 5000; ${(r.all / peerMs).toFixed(2)}x the peer), ` +
          `longest task ${r.longest.toFixed(1)} ms, ${r.long.length} over ${LONG_MS} ms; "${r.status}"`
      );
      for (const line of describeTasks(r.long)) console.log(`  long task: ${line}`);
    }
    if (page.kovaErrors.length) console.log(`page errors: ${page.kovaErrors.join('; ')}`);
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
