#!/usr/bin/env node
'use strict';
// Log viewer benchmark in Chromium, through nginx and the service, with runner-sim.
//
// 1. Backlog: a 1,000-line session_logs answer rendered by the dashboard, against the same
//    1,000 lines put into the same viewer with one bulk insertAdjacentHTML, both measured up
//    to a forced layout and the scroll to the bottom. Prints the ratio of medians (target <= 2).
// 2. Live tail: a session printing 2,000 lines/s for 10 s, followed in the Logs tab. Prints the
//    delay from the runner's timestamp to the line being in the page, per second of the run,
//    and the longest gap between animation frames (responsiveness).
//
// Usage: node bench/browser/logs-bench.js   (KOVA_UI_BIN as for the browser tests)
// Knobs: BENCH_BACKLOG_ROUNDS (15), BENCH_TAIL_SECONDS (10), BENCH_TAIL_RATE (2000).

const { Stack, waitFor } = require('../../tests/browser/harness');

const ROUNDS = Number(process.env.BENCH_BACKLOG_ROUNDS || 15);
const TAIL_SECONDS = Number(process.env.BENCH_TAIL_SECONDS || 10);
const TAIL_RATE = Number(process.env.BENCH_TAIL_RATE || 2000);

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x) => x.toFixed(2);

async function benchBacklog(stack) {
  const page = await stack.page('#/logs', { viewport: { width: 1400, height: 900 } });
  const now = Date.now();
  const lines = Array.from({ length: 1000 }, (_, i) => ({
    session_id: 1,
    timestamp_ms: now + i,
    kind: i % 7 === 0 ? 'stderr' : 'stdout',
    line: `backlog line ${i} <with> "markup" & some ordinary text to wrap ${'x'.repeat(i % 60)}`,
  }));
  const result = await page.evaluate(
    async ({ lines, rounds }) => {
      const viewer = document.getElementById('logs-viewer');
      const realFetch = window.fetch;
      // session_logs answers at once with the prepared lines: only rendering is timed.
      window.fetch = async () => ({ ok: true, status: 200, json: async () => ({ jsonrpc: '2.0', id: 1, result: { lines } }) });
      const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
      const html = lines
        .map((l) => `<div class="log-line ${l.kind === 'stderr' ? 'stderr' : 'stdout'}"><span class="log-time">[${new Date(l.timestamp_ms).toLocaleTimeString()}]</span><span class="log-kind">${esc(l.kind)}</span>| ${esc(l.line)}</div>`)
        .join('');
      const settle = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const dash = [];
      const bulk = [];
      for (let i = 0; i < rounds; i++) {
        viewer.textContent = '';
        await settle();
        let t0 = performance.now();
        await window.loadStaticLogs('1');
        void viewer.scrollHeight;
        dash.push(performance.now() - t0);
        const shown = viewer.querySelectorAll('.log-line').length;
        if (shown !== lines.length) throw new Error(`viewer has ${shown} lines`);

        viewer.textContent = '';
        await settle();
        t0 = performance.now();
        viewer.insertAdjacentHTML('beforeend', html);
        viewer.scrollTop = viewer.scrollHeight;
        void viewer.scrollHeight;
        bulk.push(performance.now() - t0);
      }
      window.fetch = realFetch;
      return { dash, bulk };
    },
    { lines, rounds: ROUNDS }
  );
  await page.context().close();
  return result;
}

function tailScript(seconds, rate) {
  // Bursts every 10 ms; runner-sim keeps the pace against a running deadline.
  const perBurst = Math.max(1, Math.round(rate / 100));
  const out = ['sleep(2500);'];
  let n = 0;
  for (let b = 0; b < seconds * 100; b++) {
    for (let i = 0; i < perBurst; i++) out.push(`print("t${n++}");`);
    out.push('sleep(10);');
  }
  return { script: out.join('\n'), total: n };
}

async function benchTail(stack) {
  const page = await stack.page('#/logs');
  await page.check('#logs-live-tail');
  // Record, per frame, the last line in the viewer and when it got there; and frame gaps.
  await page.evaluate(() => {
    window.benchSeen = [];
    window.benchGaps = [];
    const viewer = document.getElementById('logs-viewer');
    new MutationObserver(() => {
      const last = viewer.lastElementChild;
      if (last) window.benchSeen.push([last.textContent.split('| ').pop(), performance.timeOrigin + performance.now()]);
    }).observe(viewer, { childList: true });
    let prev = performance.now();
    const frame = (t) => {
      window.benchGaps.push(t - prev);
      prev = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const { script, total } = tailScript(TAIL_SECONDS, TAIL_RATE);
  const { session_id: id } = await stack.rpc('session_start', { script });
  await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
  await page.evaluate(() => (window.benchGaps.length = 0));
  await waitFor('the tail to finish', async () => (await stack.rpc('session_get', { session_id: id })).status !== 'running', {
    timeout: (TAIL_SECONDS + 30) * 1000,
    interval: 250,
  });
  await waitFor('the last line in the page', () => page.evaluate((t) => window.benchSeen.some(([text]) => text === t), `t${total - 1}`), {
    timeout: 20000,
  });
  const { seen, gaps, viewerLines } = await page.evaluate(() => ({
    seen: window.benchSeen,
    gaps: window.benchGaps,
    viewerLines: document.querySelectorAll('#logs-viewer .log-line').length,
  }));
  // Runner timestamps of every line, paged out of runner-sim.
  const stamps = new Map();
  let after = 0;
  for (;;) {
    const page2 = await stack.rpc('session_logs', { session_id: id, after_ts_ms: after, limit: 5000 });
    for (const l of page2.lines) stamps.set(l.line, l.timestamp_ms);
    if (!page2.lines.length) break;
    after = page2.next_ts_ms;
  }
  const first = stamps.get('t0');
  const perSecond = [];
  for (const [text, at] of seen) {
    const ts = stamps.get(text);
    if (ts === undefined) continue;
    const sec = Math.floor((ts - first) / 1000);
    (perSecond[sec] = perSecond[sec] || []).push(at - ts);
  }
  const runnerSpan = (stamps.get(`t${total - 1}`) - first) / 1000;
  await page.context().close();
  return { total, runnerSpan, perSecond: perSecond.map((xs) => (xs ? median(xs) : NaN)), gaps, viewerLines };
}

async function main() {
  const stack = new Stack({ sim: {} });
  await stack.start();
  try {
    const backlog = await benchBacklog(stack);
    const d = median(backlog.dash);
    const b = median(backlog.bulk);
    console.log(`backlog 1000 lines: dashboard ${fmt(d)} ms, one bulk insertion ${fmt(b)} ms (medians of ${ROUNDS})`);
    console.log(`backlog ratio dashboard/bulk: ${fmt(d / b)} (target <= 2)`);

    const tail = await benchTail(stack);
    console.log(`live tail: ${tail.total} lines, runner emitted them over ${fmt(tail.runnerSpan)} s (${Math.round(tail.total / tail.runnerSpan)} lines/s)`);
    console.log(`live tail delay, median per second of output (ms): ${tail.perSecond.map((x) => (isNaN(x) ? '-' : x.toFixed(0))).join(' ')}`);
    const firstS = tail.perSecond.slice(0, 2).filter((x) => !isNaN(x));
    const lastS = tail.perSecond.slice(-2).filter((x) => !isNaN(x));
    const early = median(firstS);
    const late = median(lastS);
    console.log(`live tail delay first 2 s ${fmt(early)} ms, last 2 s ${fmt(late)} ms (growth ratio last/first ${fmt(late / Math.max(early, 1))})`);
    const sortedGaps = tail.gaps.slice().sort((a, b2) => a - b2);
    console.log(`frame gaps during the tail: median ${fmt(median(sortedGaps))} ms, p95 ${fmt(sortedGaps[Math.floor(sortedGaps.length * 0.95)] || 0)} ms, max ${fmt(sortedGaps.at(-1) || 0)} ms; viewer holds ${tail.viewerLines} lines (cap)`);
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
