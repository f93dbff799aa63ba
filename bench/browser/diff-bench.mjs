// Times the line diff of two runs on large outputs, next to a plain Myers O(ND) search
// (no prefix/suffix trimming, strings compared directly, no anchors) measured in the same run.
// The target is a result within about a second in a browser worker.
//   node bench/browser/diff-bench.mjs [lines]
import { performance } from 'node:perf_hooks';
import { argv } from 'node:process';
import { log } from 'node:console';
import { diffLines, sideBySideRows, differenceSummary } from '../../web/compare/diff.js';

const LINES = Number(argv[2]) || 100_000;
// The baseline gives up past this; its time is then shown as "more than".
const BASELINE_LIMIT_MS = 30_000;
// Repeats per figure; the best is shown, so a collection pause does not count.
const REPEATS = 3;

/**
 * A log line such as a busy script prints: a time, a worker, a counter and a duration.
 * @param {number} i
 * @param {string} tag
 */
function logLine(i, tag) {
  const t = new Date(Date.UTC(2026, 0, 1) + i * 37).toISOString();
  return t + ' ' + tag + ' worker ' + (i % 7) + ' processed item ' + i + ' in ' + ((i * 13) % 97) + 'ms';
}

/** Deterministic pseudo-random numbers, so every run measures the same input. */
function rng(seed) {
  let s = seed >>> 0;
  return function () {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function cases() {
  const base = Array.from({ length: LINES }, (_, i) => logLine(i, 'INFO'));
  const changed = base.slice();
  const r = rng(42);
  // 1% of the lines differ: a third replaced, a third removed, a third with a line added.
  const edits = Math.floor(LINES / 100);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(r() * changed.length);
    const what = e % 3;
    if (what === 0) changed[at] = logLine(at, 'WARN');
    else if (what === 1) changed.splice(at, 1);
    else changed.splice(at, 0, 'inserted line ' + e);
  }
  const other = Array.from({ length: LINES }, (_, i) => logLine(i, 'ERROR'));
  // Few distinct lines leave no unique anchors: the bounded Myers search does it all.
  const repetitive = Array.from({ length: LINES }, () => 'tick ' + Math.floor(r() * 50));
  const repetitiveChanged = repetitive.slice();
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(r() * repetitiveChanged.length);
    if (e % 2) repetitiveChanged[at] = 'tock ' + e;
    else repetitiveChanged.splice(at, 1);
  }
  return [
    { name: LINES.toLocaleString('en') + ' lines, 1% changed', left: base, right: changed },
    { name: LINES.toLocaleString('en') + ' lines, all different', left: base, right: other },
    { name: '10,000 lines against none', left: base.slice(0, 10_000), right: [] },
    { name: LINES.toLocaleString('en') + ' lines, 1% changed, numbers ignored', left: base, right: changed, opts: { ignoreNumbers: true } },
    { name: LINES.toLocaleString('en') + ' lines of 50 kinds, 1% changed', left: repetitive, right: repetitiveChanged },
  ];
}

/**
 * The plain greedy Myers search for the edit distance, with strings compared as they are.
 * Returns the distance, or -1 when the time limit passed first.
 * @param {string[]} a
 * @param {string[]} b
 */
function naiveMyers(a, b) {
  const n = a.length;
  const m = b.length;
  const max = n + m;
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const deadline = performance.now() + BASELINE_LIMIT_MS;
  for (let d = 0; d <= max; d++) {
    if ((d & 63) === 0 && performance.now() > deadline) return -1;
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) return d;
    }
  }
  return max;
}

function best(fn) {
  let ms = Infinity;
  let out;
  for (let r = 0; r < REPEATS; r++) {
    const t0 = performance.now();
    out = fn();
    ms = Math.min(ms, performance.now() - t0);
  }
  return { ms, out };
}

// Each side as the page gets it: its own strings, parsed from its own answer, so equal lines
// are never the same string object.
const fresh = (lines) => JSON.parse(JSON.stringify(lines));

for (const c0 of cases()) {
  const c = { ...c0, left: fresh(c0.left), right: fresh(c0.right) };
  const ours = best(() => diffLines(c.left, c.right, c.opts));
  const rows = best(() => sideBySideRows(c.left, c.right, ours.out));
  const t0 = performance.now();
  const d = naiveMyers(c.left, c.right);
  const baseMs = performance.now() - t0;
  const base = d < 0 ? '> ' + BASELINE_LIMIT_MS.toFixed(0) + ' ms (stopped)' : baseMs.toFixed(1) + ' ms (D = ' + d + ')';
  const ratio = (d < 0 ? '> ' : '') + (baseMs / ours.ms).toFixed(1) + 'x';
  log(
    c.name.padEnd(50) +
      ' diff ' + ours.ms.toFixed(1).padStart(7) + ' ms, rows ' + rows.ms.toFixed(1).padStart(6) + ' ms  ' +
      differenceSummary(ours.out.differences) + ', -' + ours.out.removed + ' +' + ours.out.added +
      (ours.out.approximate ? ', approximate' : '') +
      ' | plain Myers ' + base + ' | ratio ' + ratio,
  );
}
