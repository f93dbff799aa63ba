// Times the export of a large run as one HTML file: the compressed form the builder picks
// for it, next to the plain form of the same lines built in the same run, then the page's
// own path (the log viewer's colour parser). The target is an export of 100,000 lines within
// two seconds.
//   node bench/browser/export-bench.mjs [lines]
import { performance } from 'node:perf_hooks';
import { argv } from 'node:process';
import { log } from 'node:console';
import { buildExportHtml } from '../../web/export/html.js';
import { createAnsiStyler } from '../../web/export/styles.js';

const LINES = Number(argv[2]) || 100_000;
// Repeats per figure; the best is shown, so a collection pause does not count.
const REPEATS = 3;

const t0 = Date.UTC(2026, 0, 1);
const run = {
  id: 1,
  script: 'for i in 0..100000 { print(`item ${i}`); }',
  status: 'succeeded',
  reason: null,
  startedAt: t0,
  endedAt: t0 + LINES * 3,
  droppedEarlyLines: 0,
  lines: Array.from({ length: LINES }, (_, i) => ({
    n: i + 1,
    kind: i % 50 ? 'stdout' : 'stderr',
    line: 'worker ' + (i % 7) + ' processed item ' + i + ' in ' + ((i * 13) % 97) + 'ms <ok> & done',
    timestamp_ms: t0 + i * 3,
  })),
};
// A colour parser's output: every line in two styled pieces.
const renderRuns = (line) => [
  { text: line.slice(0, 8), cls: 'c1' },
  { text: line.slice(8) },
];

// opts: the builder's options, or a function making them afresh for each repeat.
async function best(opts) {
  let ms = Infinity;
  let html = '';
  for (let r = 0; r < REPEATS; r++) {
    const start = performance.now();
    html = await buildExportHtml(run, typeof opts === 'function' ? opts() : opts);
    ms = Math.min(ms, performance.now() - start);
  }
  return { ms, html };
}

// The page's own path: the log viewer's colour parser reading the lines, a tenth of which
// carry colour codes.
const E = '\u001b';
run.lines.forEach((l, i) => {
  if (i % 10 === 0) l.line = E + '[32mOK' + E + '[0m ' + l.line;
});
const styled = await best(() => {
  const styler = createAnsiStyler();
  return { renderRuns: styler.renderRuns, css: styler.css };
});
const mib = (s) => (s.length / 1048576).toFixed(1) + ' MiB';
const packed = await best({ renderRuns });
const plain = await best({ renderRuns, compressAbove: Infinity });
log(
  LINES.toLocaleString('en') + ' lines: compressed ' + packed.ms.toFixed(0) + ' ms (' + mib(packed.html) + ')' +
    ' | plain ' + plain.ms.toFixed(0) + ' ms (' + mib(plain.html) + ')' +
    ' | time ratio ' + (packed.ms / plain.ms).toFixed(2) + 'x, size ratio ' + (plain.html.length / packed.html.length).toFixed(1) + 'x smaller' +
    ' | target 2000 ms: ' + (packed.ms <= 2000 ? 'met' : 'missed'),
);
log(
  'with the colour parser: compressed ' + styled.ms.toFixed(0) + ' ms (' + mib(styled.html) + ')' +
    ' | time ratio to the two-piece renderer ' + (styled.ms / packed.ms).toFixed(2) + 'x' +
    ' | target 2000 ms: ' + (styled.ms <= 2000 ? 'met' : 'missed'),
);
