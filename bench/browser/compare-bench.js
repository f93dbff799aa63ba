#!/usr/bin/env node
'use strict';
// Compare benchmark in Chromium, through nginx and the service, with runner-sim holding whole
// outputs: two finished sessions of BENCH_COMPARE_LINES (100,000) lines each, one line in a
// hundred different (every hundredth line names its run).
//
// For each of BENCH_COMPARE_ROUNDS (3) rounds, from the navigation to #/compare/A/B:
//   - time until both outputs are read (the summary leaves "Loading"),
//   - time until the result is on screen (summary "N differences" and the rows drawn; target 2 s),
//   - the longest main-thread task from the navigation until then (target < 50 ms), and the
//     number of tasks over 50 ms;
// then the same with "Ignore numbers and times" ticked (the outputs are not read again).
// Peer: opening the session view of one of the two sessions (the same page reads one output of
// the same size into the log viewer), until its backlog is in; printed as a ratio.
//
// With BENCH_COMPARE_TRACE=1 the first round runs under a performance trace and every task over
// 50 ms is printed with what it was made of (long-tasks.js).
//
// Usage: node bench/browser/compare-bench.js   (KOVA_UI_BIN as for the browser tests)

const { Stack } = require('../../tests/browser/harness');
const { TRACE_CATEGORIES, longTasks, describeTasks } = require('./long-tasks');

const LINES = Number(process.env.BENCH_COMPARE_LINES || 100000);
const ROUNDS = Number(process.env.BENCH_COMPARE_ROUNDS || 3);
const TRACE = process.env.BENCH_COMPARE_TRACE === '1';
const BLOCK = 100; // one line in BLOCK differs

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${Math.round(x)} ms`;

function script(tag) {
  const shared = Array.from({ length: BLOCK - 1 }, (_, k) => `print("[worker ${k % 7}] step {#}: processed batch ${k} of the nightly import, checksum ok");`);
  return `repeat(${LINES / BLOCK}) {\n${shared.join('\n')}\nprint("run ${tag}: line {#} differs");\n}`;
}

// Installs the observers that record long tasks and the summary's texts with their times.
async function watch(page) {
  await page.evaluate(() => {
    window.benchLong = [];
    window.benchSummary = [];
    if (!window.benchObserving) {
      window.benchObserving = true;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.benchLong.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask' });
    }
  });
}

async function watchSummary(page) {
  await page.evaluate(() => {
    const s = document.getElementById('compare-summary');
    window.benchSummary = [];
    new MutationObserver(() => window.benchSummary.push({ t: performance.now(), text: s.textContent })).observe(s, { childList: true, characterData: true, subtree: true });
  });
}

async function onScreen(page) {
  await page.waitForFunction(
    () => /^\d+ differences?$/.test(document.getElementById('compare-summary').textContent) && document.querySelectorAll('#compare-output .cmp-row').length > 0,
    null,
    { timeout: 300000, polling: 50 }
  );
  return page.evaluate(() => performance.now());
}

async function compareRound(stack, a, b, traced) {
  const page = await stack.page('#/sessions');
  await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length > 0);
  // The view is made by its first use: made here, its making is not counted.
  await page.evaluate(() => window.navigate('/compare/0/0'));
  await page.waitForSelector('#compare-summary', { state: 'attached' });
  await watch(page);
  await watchSummary(page);
  if (traced) await stack.browser.startTracing(page, { categories: TRACE_CATEGORIES });
  const t0 = await page.evaluate((r) => {
    const t = performance.now();
    window.navigate(r);
    return t;
  }, `/compare/${a}/${b}`);
  const shownAt = await onScreen(page);
  if (traced) {
    const trace = JSON.parse((await stack.browser.stopTracing()).toString());
    const tasks = longTasks(trace, 50);
    console.log('  traced round: tasks over 50 ms (ms of each part):');
    if (!tasks.length) console.log('    none');
    for (const line of describeTasks(tasks)) console.log(`    ${line}`);
  }
  const out = await page.evaluate((start) => {
    const read = window.benchSummary.find((s) => s.text === 'Comparing…');
    const long = window.benchLong.filter((l) => l.start >= start);
    return { read: read ? read.t - start : NaN, long: long.map((l) => l.duration), summary: document.getElementById('compare-summary').textContent, rows: document.querySelectorAll('#compare-output .cmp-row').length };
  }, t0);
  out.total = shownAt - t0;

  // The option: the same outputs diffed again with numbers masked.
  await watch(page);
  const t1 = await page.evaluate(() => {
    const t = performance.now();
    document.getElementById('compare-ignore-numbers').click();
    return t;
  });
  await page.waitForFunction(() => document.getElementById('compare-output').getAttribute('aria-busy') === 'false' && /^\d+ differences?$/.test(document.getElementById('compare-summary').textContent), null, { timeout: 300000, polling: 50 });
  const t2 = await page.evaluate(() => performance.now());
  out.option = t2 - t1;
  out.optionSummary = await page.textContent('#compare-summary');
  out.optionLong = await page.evaluate((start) => window.benchLong.filter((l) => l.start >= start).map((l) => l.duration), t1);
  await page.context().close();
  return out;
}

async function detailRound(stack, id) {
  const page = await stack.page('#/sessions');
  await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length > 0);
  await watch(page);
  const t0 = await page.evaluate((n) => {
    const t = performance.now();
    window.navigate(`/sessions/${n}`);
    return t;
  }, id);
  await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'idle', null, { timeout: 300000, polling: 50 });
  const out = await page.evaluate((start) => ({ t: performance.now() - start, long: window.benchLong.filter((l) => l.start >= start).map((l) => l.duration) }), t0);
  await page.context().close();
  return out;
}

async function main() {
  const stack = new Stack({ sim: { ringLines: LINES + 1000 } });
  await stack.start();
  try {
    console.log(`Compare: two finished sessions of ${LINES.toLocaleString('en-US')} lines, 1 line in ${BLOCK} different, ${ROUNDS} rounds`);
    const a = await stack.runScript(script('A'), { timeout: 120000 });
    const b = await stack.runScript(script('B'), { timeout: 120000 });
    const rounds = [];
    const peers = [];
    for (let r = 0; r < ROUNDS; r++) {
      const c = await compareRound(stack, a, b, TRACE && r === 0);
      const d = await detailRound(stack, a);
      rounds.push(c);
      peers.push(d);
      console.log(
        `  round ${r + 1}: read ${ms(c.read)}, on screen ${ms(c.total)} (${c.summary}, ${c.rows} rows drawn), longest task ${ms(Math.max(0, ...c.long))}, ` +
          `tasks over 50 ms: ${c.long.filter((x) => x > 50).length}; ignore numbers: ${ms(c.option)} (${c.optionSummary}), longest task ${ms(Math.max(0, ...c.optionLong))}; ` +
          `peer (session view of #${a}): ${ms(d.t)}, longest task ${ms(Math.max(0, ...d.long))}`
      );
    }
    const total = median(rounds.map((c) => c.total));
    const longest = Math.max(0, ...rounds.flatMap((c) => c.long));
    const peer = median(peers.map((d) => d.t));
    console.log(`median time to the result on screen: ${ms(total)} (target 2000 ms)`);
    console.log(`median time to read both outputs: ${ms(median(rounds.map((c) => c.read)))}`);
    console.log(`longest main-thread task over all rounds: ${ms(longest)} (target < 50 ms)`);
    console.log(`median re-diff with "Ignore numbers and times": ${ms(median(rounds.map((c) => c.option)))}`);
    console.log(`peer, opening one of the sessions: ${ms(peer)}; compare / peer: ${(total / peer).toFixed(2)}`);
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});

