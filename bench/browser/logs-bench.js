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
// 3. A million lines loaded into the Logs tab (session_logs pages answered in the page): time
//    to load, lines held, JS heap (target <= 150 MB), a scroll from top to bottom (frames over
//    50 ms), a search over every line (target < 300 ms), and "Only matching lines" turned on
//    and off for a query found on one line in seven and on every line, beside the find.
// 4. Live tail at BENCH_FAST_RATE (10,000) lines/s for BENCH_FAST_SECONDS (30) s, in the Logs
//    tab and in the session detail: median delay from the runner's timestamp to the line on
//    screen (target 100 ms) and the paint time of clicks made during it (target 100 ms).
// 5. Opening a finished 60,000-line session: time until its last line is on screen (target 1 s).
// 6. Heavy lines (session_logs answered in the page):
//    - one 64 KiB line and a one-letter find: main-thread time of each redraw (Enter, Next,
//      Previous; target < 50 ms each);
//    - 200 lines of 64 KiB whose colour changes every 6 characters: time to open, and the
//      frames of scroll jumps across them (target: open < 1 s, a jump < 50 ms);
//    - 4,000 lines of 64 KiB of escape codes alone: lines held and JS heap, beside 4,000
//      plain lines of the same length (target: both capped alike).
// 8. A finished 150,000-line session of which the runner holds only the last 4,000 lines
//    (session_logs and the service's result summary answered in the page): time until the last
//    line, numbered 150,000, and the notice are on screen (target 1 s).
// 7. The detail view of a session whose script is 100 KiB of r#" lines, unterminated raw strings (the
//    hardest case for the Rust grammar): the longest main-thread task over 8 s after opening
//    it (target < 50 ms), and whether the script ended highlighted or plain.
//
// Usage: node bench/browser/logs-bench.js   (KOVA_UI_BIN as for the browser tests)
// Knobs: BENCH_BACKLOG_ROUNDS (15), BENCH_TAIL_SECONDS (10), BENCH_TAIL_RATE (2000),
// BENCH_MILLION (1000000), BENCH_FAST_RATE, BENCH_FAST_SECONDS, BENCH_FAST_WATCH (1; 0: no
// on-screen watch, for the main thread's busy share of the page alone), BENCH_ONLY (comma list of
// backlog,tail,million,fast,open,longline,dense,escapes,script,dropped).

const { Stack, waitFor, fakeRunner } = require('../../tests/browser/harness');

const ROUNDS = Number(process.env.BENCH_BACKLOG_ROUNDS || 15);
const TAIL_SECONDS = Number(process.env.BENCH_TAIL_SECONDS || 10);
const TAIL_RATE = Number(process.env.BENCH_TAIL_RATE || 2000);
const MILLION = Number(process.env.BENCH_MILLION || 1000000);
const FAST_RATE = Number(process.env.BENCH_FAST_RATE || 10000);
const FAST_SECONDS = Number(process.env.BENCH_FAST_SECONDS || 30);
const FAST_WATCH = process.env.BENCH_FAST_WATCH !== '0';
const ONLY = (process.env.BENCH_ONLY || 'backlog,tail,million,fast,open,longline,dense,escapes,script,dropped').split(',');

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
        const lv = window.KovaLogViewer && window.KovaLogViewer.get('logs-viewer');
        const shown = lv ? lv.lineCount() : viewer.querySelectorAll('.log-line').length;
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

// Gives the page window.benchLastShown(viewer): the newest line on screen, the last row of the
// virtualized viewer, or the last line of the last block of a viewer that keeps every line as
// an element.
function installLastShown(page) {
  return page.evaluate(() => {
    window.benchLastShown = (viewer) => {
      const box = viewer.querySelector('.lv-rows') || viewer.lastElementChild;
      const row = box && box.lastElementChild;
      if (!row) return null;
      return row.classList.contains('log-line') ? row : row.querySelector('.log-line');
    };
  });
}

async function benchTail(stack) {
  const page = await stack.page('#/logs');
  await page.check('#logs-live-tail');
  await installLastShown(page);
  // Record, per frame, the last line in the viewer and when it got there; and frame gaps.
  await page.evaluate(() => {
    window.benchSeen = [];
    window.benchGaps = [];
    const viewer = document.getElementById('logs-viewer');
    // The newest line shown is the last .log-line, whether rows are appended or re-rendered.
    new MutationObserver(() => {
      const last = window.benchLastShown(viewer);
      if (last) window.benchSeen.push([last.textContent.split('| ').pop(), performance.timeOrigin + performance.now()]);
    }).observe(viewer, { childList: true, subtree: true });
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
    viewerLines: window.KovaLogViewer ? window.KovaLogViewer.get('logs-viewer').lineCount() : document.querySelectorAll('#logs-viewer .log-line').length,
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

// ---- a million lines ----------------------------------------------------------------------

async function heapMb(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize / 1048576;
}

async function benchMillion(stack) {
  const page = await stack.page('#/logs', { viewport: { width: 1400, height: 900 } });
  const heapBefore = await heapMb(page);
  const load = await loadGenerated(
    page,
    MILLION,
    "return { session_id: 1, timestamp_ms: base + k, kind: k % 9 === 0 ? 'stderr' : 'stdout', line: `line ${k} of the generated output ${k % 7 === 0 ? '\\u001b[32mok\\u001b[0m' : 'some ordinary text'}` };"
  );
  const heapAfter = await heapMb(page);
  const scroll = await page.evaluate(async () => {
    const v = document.getElementById('logs-viewer');
    const steps = 300;
    const max = v.scrollHeight - v.clientHeight;
    const frames = [];
    v.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(r));
    let prev = performance.now();
    for (let k = 1; k <= steps; k++) {
      v.scrollTop = (max * k) / steps;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - prev);
      prev = now;
    }
    return { over50: frames.filter((f) => f > 50).length, max: Math.max(...frames), steps };
  });
  const find = await page.evaluate(() => {
    const input = document.getElementById('logs-viewer-find');
    if (!input) return null;
    input.value = 'line 999998 ';
    input.dispatchEvent(new Event('input'));
    const t0 = performance.now();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    return { ms: performance.now() - t0, status: document.getElementById('logs-viewer-find-status').textContent };
  });
  // "Only matching lines" on and off, beside the find over the same query: one line in
  // seven (" ok"), and every line ("line").
  const filter = [];
  for (const query of ['ok', 'line']) {
    filter.push(
      await page.evaluate(async (query) => {
        const input = document.getElementById('logs-viewer-find');
        const only = document.getElementById('logs-viewer-only-matching');
        if (!input || !only) return null;
        const status = () => document.getElementById('logs-viewer-find-status').textContent;
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        input.value = query;
        input.dispatchEvent(new Event('input'));
        let t0 = performance.now();
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        const find = performance.now() - t0;
        await frame();
        only.checked = true;
        t0 = performance.now();
        only.dispatchEvent(new Event('change'));
        const on = performance.now() - t0;
        const onStatus = status();
        await frame();
        only.checked = false;
        t0 = performance.now();
        only.dispatchEvent(new Event('change'));
        const off = performance.now() - t0;
        await frame();
        return { query, find, on, off, onStatus };
      }, query)
    );
  }
  await page.context().close();
  return { load, heap: heapAfter - heapBefore, heapTotal: heapAfter, scroll, find, filter };
}

// ---- a fast live tail in both viewers --------------------------------------------------------

function fastScript(seconds, rate) {
  const perBurst = Math.max(1, Math.round(rate / 100));
  return { script: `sleep(2500);\nrepeat(${seconds * 100}) {\nrepeat(${perBurst}) {\nprint("f{#}");\n}\nsleep(10);\n}`, total: seconds * 100 * perBurst };
}

async function benchFast(stack, where) {
  const page = await stack.page('#/stats');
  const { script, total } = fastScript(FAST_SECONDS, FAST_RATE);
  const { session_id: id } = await stack.rpc('session_start', { script });
  const viewerId = where === 'logs' ? 'logs-viewer' : 'detail-log-viewer';
  await page.evaluate((n) => window.navigate(n), where === 'logs' ? `/sessions/${id}/logs` : `/sessions/${id}`);
  if (where === 'logs') await page.check('#logs-live-tail');
  await installLastShown(page);
  await page.evaluate(({ vid, watch }) => {
    window.benchSeen = [];
    window.benchClicks = [];
    const viewer = document.getElementById(vid);
    // Watching what is on screen reads the layout at every change of the viewer, which costs
    // the page's main thread more than following itself: BENCH_FAST_WATCH=0 leaves it out
    // (no delays then), for the busy share of the page alone.
    if (watch) {
      new MutationObserver(() => {
        const last = window.benchLastShown(viewer);
        if (last) window.benchSeen.push([last.textContent.split('| ').pop(), performance.timeOrigin + performance.now()]);
      }).observe(viewer, { childList: true, subtree: true });
    }
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'click') window.benchClicks.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16, buffered: false });
    window.benchClickCount = 0;
    document.addEventListener('click', () => window.benchClickCount++, true);
  }, { vid: viewerId, watch: FAST_WATCH });
  // Main-thread busy time over the stream (Chromium's TaskDuration), as a share of wall time.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const busyFrom = await taskSeconds();
  const wallFrom = Date.now();
  // A click on the tab's heading area once a second while the lines stream.
  const target = where === 'logs' ? '#tab-logs .toolbar' : '#detail-session-id';
  const deadline = Date.now() + (FAST_SECONDS + 60) * 1000;
  while ((await stack.rpc('session_get', { session_id: id })).status === 'running' && Date.now() < deadline) {
    await page.click(target, { position: { x: 2, y: 2 } }).catch(() => {});
    await new Promise((r) => setTimeout(r, 1000));
  }
  const busyPct = (100 * (await taskSeconds() - busyFrom)) / ((Date.now() - wallFrom) / 1000);
  if (FAST_WATCH) await waitFor('the last line on screen', () => page.evaluate((t) => window.benchSeen.some(([text]) => text === t), `f${total - 1}`), { timeout: 30000 }).catch(() => {});
  const { seen, clicks, clickCount } = await page.evaluate(() => ({ seen: window.benchSeen, clicks: window.benchClicks, clickCount: window.benchClickCount }));
  const stamps = new Map();
  let after = 0;
  for (;;) {
    const p2 = await stack.rpc('session_logs', { session_id: id, after_ts_ms: after, limit: 5000 });
    for (const l of p2.lines) stamps.set(l.line, l.timestamp_ms);
    if (!p2.lines.length) break;
    after = p2.next_ts_ms;
  }
  const delays = [];
  for (const [text, at] of seen) {
    const ts = stamps.get(text);
    if (ts !== undefined) delays.push(at - ts);
  }
  await page.context().close();
  const slow = clicks.slice().sort((a, b) => a - b);
  return { total, busyPct, delay: delays.length ? median(delays) : NaN, reachedEnd: seen.some(([t]) => t === `f${total - 1}`), clickCount, slowClicks: slow.length, clickMedian: slow.length ? median(slow) : 0, clickMax: slow.length ? slow.at(-1) : 0 };
}

// ---- opening a finished 60,000-line session --------------------------------------------------

async function benchOpen(stack) {
  const id = await stack.runScript('repeat(600) {\nrepeat(100) {\nprint("o{#}");\n}\nsleep(1);\n}', { timeout: 60000 });
  const out = {};
  for (const [where, hash, viewerId] of [['logs', `/sessions/${id}/logs`, 'logs-viewer'], ['detail', `/sessions/${id}`, 'detail-log-viewer']]) {
    const page = await stack.page('#/stats');
    out[where] = await page.evaluate(
      ({ hash, viewerId }) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          window.navigate(hash);
          const check = () => {
            const v = document.getElementById(viewerId);
            const box = v.getBoundingClientRect();
            const rows = Array.from(v.querySelectorAll('.log-line')).filter((l) => {
              const r = l.getBoundingClientRect();
              return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
            });
            const last = rows.length ? rows[rows.length - 1].textContent.split('| ').pop() : '';
            if (last === 'o59999') resolve(performance.now() - t0);
            else if (performance.now() - t0 > 20000) resolve(NaN);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      { hash, viewerId }
    );
    await page.context().close();
  }
  return out;
}

// ---- heavy lines ------------------------------------------------------------------------------

// Opens the Logs tab with session_logs answered in the page from a generated session of
// `total` lines, line k made by `makeLine` (the body of a function of k and base giving the
// line object). Resolves to { ms: until loaded, laidOut: until laid out too, held }.
async function loadGenerated(page, total, makeLine) {
  const base = Date.now() - total;
  const rec = { id: 1, status: 'succeeded', started_at_ms: base, ended_at_ms: base + total };
  // The sessions list is asked for from a worker, past the page's fetch: it must hold the
  // session too, or a refresh during a long load takes the choice away.
  await fakeRunner(page, `${page.url().split('#')[0].replace(/\/?$/, '/')}rpc`, { session_list: { sessions: [rec] } });
  return page.evaluate(
    async ({ total, makeLine, base, rec }) => {
      const line = new Function('k', 'base', makeLine);
      window.fetch = async (u, init) => {
        const msg = JSON.parse(init.body);
        let result = null;
        if (msg.method === 'session_logs') {
          const from = Math.max(0, (msg.params.after_ts_ms || 0) - base + 1);
          // Answers stay well under the longest string a page can make (the JSON of a
          // 64 KiB line of escape codes is six times as long): fewer lines when they are long.
          const perAnswer = from < total ? Math.max(1, Math.floor(64e6 / JSON.stringify(line(from, base)).length)) : 1;
          const lines = [];
          for (let k = from; k < Math.min(total, from + Math.min(perAnswer, msg.params.limit || 200)); k++) lines.push(line(k, base));
          result = { lines, next_ts_ms: lines.length ? lines[lines.length - 1].timestamp_ms : null };
        } else if (msg.method === 'session_get') result = rec;
        else if (msg.method === 'session_list') result = { sessions: [rec] };
        const text = JSON.stringify({ jsonrpc: '2.0', id: msg.id, result });
        return { ok: true, status: 200, json: async () => JSON.parse(text) };
      };
      const t0 = performance.now();
      await window.loadStaticLogs('1');
      const ms = performance.now() - t0;
      void document.getElementById('logs-viewer').offsetHeight;
      const laidOut = performance.now() - t0;
      const lv = window.KovaLogViewer && window.KovaLogViewer.get('logs-viewer');
      const held = lv ? lv.lineCount() : document.querySelectorAll('#logs-viewer .log-line').length;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return { ms, laidOut, held };
    },
    { total, makeLine, base, rec }
  );
}

// A line object of generated session 1 whose text is the expression `text` (of k and base).
const stdoutLine = (text) => `return { session_id: 1, timestamp_ms: base + k, kind: 'stdout', line: ${text} };`;

const KIB64 = 64 * 1024;

// A finished session of DROPPED_TOTAL lines whose runner holds only the last DROPPED_HELD.
const DROPPED_TOTAL = 150000;
const DROPPED_HELD = 4000;

async function benchDropped(stack) {
  const page = await stack.page('#/logs', { viewport: { width: 1400, height: 900 } });
  const total = DROPPED_TOTAL;
  const first = DROPPED_TOTAL - DROPPED_HELD;
  const base = Date.now() - total;
  const rec = { id: 1, status: 'succeeded', started_at_ms: base, ended_at_ms: base + total };
  await fakeRunner(page, `${page.url().split('#')[0].replace(/\/?$/, '/')}rpc`, { session_list: { sessions: [rec] } });
  const result = await page.evaluate(
    ({ total, first, base, rec }) =>
      new Promise((resolve) => {
        window.fetch = async (u, init) => {
          if (String(u).includes('/session-summary/')) {
            // The service's summary of the result: the whole output's line count, no lines.
            const brief = { success: true, exit_code: 0, error: null, error_cut: false, stdout_lines: total, stderr_lines: 0, lines: total };
            return { ok: true, status: 200, json: async () => ({ result: brief }) };
          }
          const msg = JSON.parse(init.body);
          let result = null;
          if (msg.method === 'session_logs') {
            // The ring: nothing before line `first`.
            const from = Math.max(first, (msg.params.after_ts_ms || 0) - base + 1);
            const lines = [];
            for (let k = from; k < Math.min(total, from + (msg.params.limit || 200)); k++) lines.push({ session_id: 1, timestamp_ms: base + k, kind: 'stdout', line: `d${k}` });
            result = { lines, next_ts_ms: lines.length ? lines[lines.length - 1].timestamp_ms : null };
          } else if (msg.method === 'session_get') result = rec;
          else if (msg.method === 'session_list') result = { sessions: [rec] };
          const text = JSON.stringify({ jsonrpc: '2.0', id: msg.id, result });
          return { ok: true, status: 200, json: async () => JSON.parse(text) };
        };
        const lv = window.KovaLogViewer.get('logs-viewer');
        const viewer = document.getElementById('logs-viewer');
        const notice = document.getElementById('logs-viewer-notice');
        const want = 'The runner no longer holds the earliest ' + first.toLocaleString() + ' lines of this session.';
        const t0 = performance.now();
        window.loadStaticLogs('1');
        const check = () => {
          const box = viewer.getBoundingClientRect();
          const rows = Array.from(viewer.querySelectorAll('.lv-row')).filter((row) => {
            const r = row.getBoundingClientRect();
            return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
          });
          const last = rows.length ? rows[rows.length - 1] : null;
          const lastOk = !!last && last.dataset.line === String(total) && last.textContent.includes(`d${total - 1}`);
          if (lastOk && !notice.hidden && notice.textContent === want) resolve({ ms: performance.now() - t0, held: lv.lineCount() });
          else if (performance.now() - t0 > 20000) resolve({ ms: NaN, held: lv.lineCount(), last: last && last.dataset.line, notice: notice.textContent });
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    { total, first, base, rec }
  );
  await page.context().close();
  return result;
}

async function benchLongLine(stack) {
  const page = await stack.page('#/logs', { viewport: { width: 1400, height: 900 } });
  // A 64 KiB line of ordinary words between two short lines; "e" matches about every third character.
  const open = (await loadGenerated(page, 3, stdoutLine(`k === 1 ? 'the needle sees three trees '.repeat(${Math.ceil(KIB64 / 28)}).slice(0, ${KIB64}) : 'short line ' + k`))).laidOut;
  const redraws = await page.evaluate(async () => {
    const input = document.getElementById('logs-viewer-find');
    const viewer = document.getElementById('logs-viewer');
    const key = (k, shift) => input.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: !!shift, bubbles: true }));
    input.value = 'e';
    input.dispatchEvent(new Event('input'));
    const out = [];
    // Each step searches or moves the current match and draws the rows again at once;
    // a forced layout closes the measure.
    for (const [what, shift] of [['Enter', false], ['Next', false], ['Next', false], ['Previous', true]]) {
      const t0 = performance.now();
      key('Enter', shift);
      void viewer.offsetHeight;
      out.push({ what, ms: performance.now() - t0 });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    }
    return { steps: out, status: document.getElementById('logs-viewer-find-status').textContent, marks: viewer.querySelectorAll('mark').length };
  });
  await page.context().close();
  return { open, ...redraws };
}

async function benchDense(stack) {
  const page = await stack.page('#/logs', { viewport: { width: 1400, height: 900 } });
  // 200 lines of 64 KiB: a colour change every 6 characters (10-character escape + 6 letters).
  const open = (await loadGenerated(page, 200, stdoutLine(`(() => { let s = ''; let c = k; while (s.length < ${KIB64}) { s += '\\u001b[3' + (c++ % 8) + 'mabcdef'; } return s.slice(0, ${KIB64}); })()`))).laidOut;
  const jumps = await page.evaluate(async () => {
    const v = document.getElementById('logs-viewer');
    const max = v.scrollHeight - v.clientHeight;
    const frames = [];
    // Jumps to spread positions; each is timed from the scroll to the end of the frame that
    // draws it (the viewer draws in that frame's animation callbacks, after this one; the
    // timeout runs once the frame is done).
    for (let j = 0; j < 12; j++) {
      await new Promise((r) => setTimeout(r, 50));
      const t0 = performance.now();
      v.scrollTop = max * (((j * 7) % 12) / 11);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      void v.offsetHeight;
      frames.push(performance.now() - t0);
    }
    return { frames, spans: v.querySelectorAll('.log-line span').length };
  });
  await page.context().close();
  return { open, ...jumps };
}

async function benchEscapes(stack) {
  const out = {};
  for (const [what, src] of [
    ['escapes', stdoutLine(`'\\u001b[0m'.repeat(${KIB64 / 4})`)],
    ['plain', stdoutLine(`'x'.repeat(${KIB64})`)],
  ]) {
    const page = await stack.page('#/logs', { viewport: { width: 1400, height: 900 } });
    const before = await heapMb(page);
    const { laidOut: open, held } = await loadGenerated(page, 4000, src);
    out[what] = { open, held, heap: (await heapMb(page)) - before };
    await page.context().close();
  }
  return out;
}

async function benchScript(stack) {
  const script = 'r#"\n'.repeat(Math.floor((100 * 1024 - 1) / 4));
  const { session_id: id } = await stack.rpc('session_start', { script });
  const page = await stack.page('#/stats');
  await page.evaluate(() => {
    window.benchLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.benchLong.push(e.duration);
    }).observe({ type: 'longtask' });
  });
  await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
  await page.waitForFunction((n) => document.getElementById('detail-script-code').textContent.length === n, script.length);
  await new Promise((r) => setTimeout(r, 8000));
  const out = await page.evaluate(() => ({ long: window.benchLong, highlighted: document.getElementById('detail-script-code').getAttribute('data-highlighted') === 'yes' }));
  await page.context().close();
  return { chars: script.length, longest: Math.max(0, ...out.long), blocked: out.long.reduce((a, b) => a + b, 0), highlighted: out.highlighted };
}

async function main() {
  const stack = new Stack({ sim: {} });
  await stack.start();
  console.log(`machine: ${require('node:os').cpus().length} cores, load average ${require('node:os').loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  try {
    if (ONLY.includes('backlog')) await printBacklog(stack);
    if (ONLY.includes('tail')) await printTail(stack);
    if (ONLY.includes('million')) {
      const m = await benchMillion(stack);
      console.log(`million: ${MILLION} lines offered, viewer holds ${m.load.held}, loaded in ${fmt(m.load.ms)} ms`);
      console.log(`million: JS heap ${fmt(m.heap)} MB for the lines (${fmt(m.heapTotal)} MB in all; target <= 150 MB)`);
      console.log(`million: scroll top to bottom in ${m.scroll.steps} jumps: ${m.scroll.over50} frames over 50 ms, longest ${fmt(m.scroll.max)} ms`);
      console.log(m.find ? `million: find over every line ${fmt(m.find.ms)} ms ("${m.find.status}"; target < 300 ms)` : 'million: find: none in this viewer');
      for (const f of m.filter) {
        if (f) console.log(`million: "${f.query}": find ${fmt(f.find)} ms; Only matching lines on ${fmt(f.on)} ms (${fmt(f.on / f.find)}x the find; "${f.onStatus}"), off ${fmt(f.off)} ms`);
        else console.log('million: Only matching lines: none in this viewer');
      }
    }
    if (ONLY.includes('fast')) {
      for (const where of ['logs', 'detail']) {
        const f = await benchFast(stack, where);
        console.log(`fast tail (${where}): ${f.total} lines at ${FAST_RATE}/s; median delay runner -> on screen ${fmt(f.delay)} ms (target 100); last line reached: ${f.reachedEnd}`);
        console.log(`fast tail (${where}): main thread busy ${fmt(f.busyPct)} % of the time while the lines streamed (target <= 25 at 5,000 lines/s)`);
        console.log(`fast tail (${where}): ${f.clickCount} clicks, ${f.slowClicks} took over 16 ms to paint (median of those ${fmt(f.clickMedian)} ms, max ${fmt(f.clickMax)} ms; target 100)`);
      }
    }
    if (ONLY.includes('open')) {
      const o = await benchOpen(stack);
      console.log(`open finished 60,000-line session: last line on screen after ${fmt(o.logs)} ms (Logs tab), ${fmt(o.detail)} ms (detail); NaN = never within 20 s; target 1000`);
    }
    if (ONLY.includes('longline')) {
      const l = await benchLongLine(stack);
      console.log(`64 KiB line + find "e": opened in ${fmt(l.open)} ms; redraws ${l.steps.map((s) => `${s.what} ${fmt(s.ms)} ms`).join(', ')} (target < 50 ms each); "${l.status}", ${l.marks} marks`);
    }
    if (ONLY.includes('dense')) {
      const d = await benchDense(stack);
      const sorted = d.frames.slice().sort((a, b) => a - b);
      console.log(`200 dense-colour 64 KiB lines: opened in ${fmt(d.open)} ms (target < 1000); ${d.frames.length} scroll jumps median ${fmt(median(sorted))} ms, max ${fmt(sorted.at(-1))} ms (target < 50); ${d.spans} spans on the page`);
    }
    if (ONLY.includes('script')) {
      const sc = await benchScript(stack);
      console.log(`${sc.chars}-character script of raw strings in the detail view: longest main-thread task ${fmt(sc.longest)} ms, ${fmt(sc.blocked)} ms in long tasks over 8 s (target < 50 ms); ${sc.highlighted ? 'highlighted' : 'left plain'}`);
    }
    if (ONLY.includes('dropped')) {
      const d = await benchDropped(stack);
      if (isNaN(d.ms)) console.log(JSON.stringify(d));
      console.log(`finished ${DROPPED_TOTAL.toLocaleString()}-line session, runner holds the last ${DROPPED_HELD.toLocaleString()}: last line ${DROPPED_TOTAL.toLocaleString()} and the notice on screen after ${fmt(d.ms)} ms (target 1000; NaN = never within 20 s); viewer holds ${d.held}`);
    }
    if (ONLY.includes('escapes')) {
      const e = await benchEscapes(stack);
      console.log(`4,000 x 64 KiB escape-only lines: held ${e.escapes.held}, JS heap +${fmt(e.escapes.heap)} MB, loaded in ${fmt(e.escapes.open)} ms`);
      console.log(`4,000 x 64 KiB plain lines:       held ${e.plain.held}, JS heap +${fmt(e.plain.heap)} MB, loaded in ${fmt(e.plain.open)} ms; ratio of heaps escapes/plain ${fmt(e.escapes.heap / Math.max(1, e.plain.heap))} (target <= 1.2)`);
    }
  } finally {
    await stack.stop();
  }
}

async function printBacklog(stack) {
  {
    const backlog = await benchBacklog(stack);
    const d = median(backlog.dash);
    const b = median(backlog.bulk);
    console.log(`backlog 1000 lines: dashboard ${fmt(d)} ms, one bulk insertion ${fmt(b)} ms (medians of ${ROUNDS})`);
    console.log(`backlog ratio dashboard/bulk: ${fmt(d / b)} (target <= 2)`);
  }
}

async function printTail(stack) {
  {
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
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
