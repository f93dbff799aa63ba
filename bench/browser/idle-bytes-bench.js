#!/usr/bin/env node
'use strict';
// What a page left alone on the Sessions tab receives: runner-sim with N finished sessions (none
// live), the dashboard through nginx in Chromium, nobody touching it. The page's clock is
// Playwright's, stepped a second at a time, so the minutes pass in moments; every session_list
// answer is counted with its bytes as Chromium received them (head and encoded body).
// Prints, per minute after the page has shown the list: the calls and the bytes received, and
// the bytes against the page's first load of the list (its peer in the same run). Target: at
// most 200 KiB per idle minute with 2,000 sessions.
//
// Usage: node bench/browser/idle-bytes-bench.js   (KOVA_UI_BIN as for the browser tests: run it
// with another build for the figure before a change)
// Knobs: BENCH_SESSIONS (2000), BENCH_MINUTES (3)

const { Stack, waitFor, delay } = require('../../tests/browser/harness');

const SESSIONS = Number(process.env.BENCH_SESSIONS || 2000);
const MINUTES = Number(process.env.BENCH_MINUTES || 3);

async function main() {
  const stack = new Stack({ sim: { sessions: SESSIONS } });
  await stack.start();
  try {
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    await page.clock.install();
    let second = 0;
    let open = 0;
    const answers = []; // { second, bytes }
    const pending = [];
    page.on('request', (r) => {
      if (r.url() !== `${stack.baseUrl}rpc` || JSON.parse(r.postData()).method !== 'session_list') return;
      const at = second;
      open += 1;
      pending.push(
        r
          .response()
          .then((res) => res && res.finished())
          .then(() => r.sizes())
          .then((s) => answers.push({ second: at, bytes: s.responseHeadersSize + s.responseBodySize }))
          .finally(() => (open -= 1))
      );
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    await page.waitForFunction((n) => document.getElementById('stat-sessions-total').textContent === String(n), SESSIONS, { timeout: 120000 });
    await waitFor('the first list', () => open === 0);
    await Promise.all(pending);
    const first = answers.reduce((sum, a) => sum + a.bytes, 0);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    for (let i = 0; i < MINUTES * 60; i++) {
      await page.clock.runFor(1000);
      second += 1;
      await waitFor('the list answer', () => open === 0, { timeout: 60000 });
      await delay(50);
    }
    await Promise.all(pending);
    console.log(`Sessions tab left idle with ${SESSIONS} finished sessions; the first list took ${first} bytes`);
    console.log(`${'minute'.padEnd(7)} ${'calls'.padStart(5)} ${'bytes'.padStart(10)} ${'KiB'.padStart(8)} ${'x first list'.padStart(13)}`);
    for (let m = 0; m < MINUTES; m++) {
      const inMinute = answers.filter((a) => a.second >= 1 + m * 60 && a.second < 1 + (m + 1) * 60);
      const bytes = inMinute.reduce((sum, a) => sum + a.bytes, 0);
      console.log(`${String(m + 1).padEnd(7)} ${String(inMinute.length).padStart(5)} ${String(bytes).padStart(10)} ${(bytes / 1024).toFixed(1).padStart(8)} ${(bytes / first).toFixed(2).padStart(13)}`);
    }
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
