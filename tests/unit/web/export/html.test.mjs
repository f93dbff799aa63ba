// Export of a run as one HTML file: facts and lines, escaping of everything the run holds,
// no external address anywhere, styled pieces and caller styles, the note about dropped
// early lines, and the compressed form unpacked by the file's own inline script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildExportHtml, droppedText, escapeHtml, exportFileName } from '../../../../web/export/html.js';

const T0 = Date.UTC(2026, 11, 16, 16, 43, 34, 123);

function run(over = {}) {
  return {
    id: 12,
    script: 'print("hello");',
    status: 'succeeded',
    reason: null,
    startedAt: T0,
    endedAt: T0 + 2500,
    droppedEarlyLines: 0,
    lines: [
      { n: 1, kind: 'stdout', line: 'hello', timestamp_ms: T0 + 1 },
      { n: 2, kind: 'stderr', line: 'oops', timestamp_ms: T0 + 2 },
    ],
    ...over,
  };
}

// What a reader of the file sees as lines: [number, text, stderr?], from the markup.
function shownLines(html) {
  const out = [];
  const re = /<div class="l( e)?"><span class="n">(\d*)<\/span><span class="t">[^<]*<\/span><span class="x">(.*?)<\/span><\/div>/g;
  for (const m of html.matchAll(re)) out.push([Number(m[2]), m[3].replace(/<[^>]*>/g, ''), !!m[1]]);
  return out;
}

// Runs the file's inline unpacking script against a stand-in page and returns the markup
// it puts in place.
async function unpack(html) {
  const data = /<script type="application\/octet-stream" id="log-data">([^<]*)<\/script>/.exec(html)[1];
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
  const target = { innerHTML: '', textContent: '' };
  const elements = { 'log-data': { textContent: data }, 'log-lines': target };
  const document = { getElementById: (id) => elements[id] };
  new Function('document', script)(document);
  for (let i = 0; i < 200 && !target.innerHTML && !target.textContent; i++) await new Promise((r) => setTimeout(r, 5));
  assert.equal(target.textContent, '', 'no unpacking error');
  return target.innerHTML;
}

test('a small run is plain HTML with its facts, script and numbered lines', async () => {
  const html = await buildExportHtml(run({ reason: 'exit 0' }), { exportedAt: T0 + 9000 });
  assert.ok(html.startsWith('<!DOCTYPE html>'));
  assert.ok(!html.includes('<script'), 'no script in a plain export');
  assert.ok(html.includes('<title>Run #12 \u2013 succeeded</title>'));
  for (const fact of ['<dt>Status</dt><dd>succeeded</dd>', '<dt>Reason</dt><dd>exit 0</dd>', '<dt>Started</dt><dd>2026-12-16 16:43:34.123</dd>', '<dt>Duration</dt><dd>2.5 s</dd>', '<dt>Lines</dt><dd>2</dd>']) {
    assert.ok(html.includes(fact), fact);
  }
  assert.ok(html.includes('print(&quot;hello&quot;);'));
  assert.deepEqual(shownLines(html), [
    [1, 'hello', false],
    [2, 'oops', true],
  ]);
  assert.ok(html.includes('<span class="t">16:43:34.124</span>'));
  assert.ok(html.includes('prefers-color-scheme: dark'));
  assert.ok(!html.includes('class="dropped"'));
});

test('line times are UTC clock times to the millisecond', async () => {
  const times = [0, 7, 999, 86399999, T0, -1, 1e12 + 7, 59999, 3600000];
  const html = await buildExportHtml(run({ lines: times.map((t, i) => ({ n: i + 1, line: 'x', timestamp_ms: t })) }));
  const shown = [...html.matchAll(/<span class="t">([^<]*)<\/span>/g)].map((m) => m[1]);
  assert.deepEqual(shown, times.map((t) => new Date(t).toISOString().slice(11, 23)));
  const none = await buildExportHtml(run({ lines: [{ n: 1, line: 'x' }] }));
  assert.ok(none.includes('<span class="t"></span>'), 'no time, no text');
});

test('nothing from the run becomes markup, and the file names no address', async () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror="alert(2)">',
    'see http://example.invalid/x and HTTPS://Example.invalid',
    "background: url('//example.invalid/a.png')",
    '</div></span><a href="http://example.invalid">',
    '&amp; \' "',
  ];
  const html = await buildExportHtml(
    run({
      id: '<b>7</b>',
      script: hostile.join('\n'),
      status: hostile[1],
      reason: hostile[0],
      lines: hostile.map((line, i) => ({ n: i + 1, kind: 'stdout', line, timestamp_ms: T0 })),
    }),
  );
  assert.deepEqual(shownLines(html).map((l) => l[1]), hostile.map(escapeHtml));
  // Take out the user's texts, escaped as the file holds them: nothing addressable is left.
  let rest = html;
  for (const t of [...hostile, hostile.join('\n'), '<b>7</b>']) rest = rest.split(escapeHtml(t)).join('');
  for (const bad of ['http', 'src=', 'url(', '<img', '<a ', '<b>', 'alert(']) assert.ok(!rest.toLowerCase().includes(bad), bad);
  assert.ok(!/<script/i.test(html));
});

test('styled pieces keep their classes; caller styles that could load anything are refused', async () => {
  const renderRuns = (line) => [
    { text: line.slice(0, 3), cls: 'ansi-fg-1 bold' },
    { text: line.slice(3), cls: 'ok x" onclick="y bad<' }, // only plain names are kept
  ];
  const html = await buildExportHtml(run({ lines: [{ n: 5, line: 'red<rest>' }] }), { renderRuns, css: '.ansi-fg-1 { color: #c00; }' });
  assert.ok(html.includes('<span class="x"><span class="ansi-fg-1 bold">red</span><span class="ok">&lt;rest&gt;</span></span>'));
  assert.ok(html.includes('.ansi-fg-1 { color: #c00; }'));
  for (const css of ['.a { background: url(x.png) }', '@import "a.css";', '</style><script>', '.a { background: u\\72l(x) }', '.a{background:image-set("x.png" 1x)}']) {
    await assert.rejects(buildExportHtml(run(), { css }), TypeError, css);
  }
  await assert.rejects(buildExportHtml({ id: 1 }), TypeError);
});

test('without a colour parser, escape sequences and control characters are left out', async () => {
  const E = '\u001b';
  const cases = [
    [E + '[31mred' + E + '[0m plain', 'red plain'],
    [E + ']0;title\u0007text', 'text'],
    ['a\tb\u0000c\rd', 'a\tbcd'],
  ];
  const html = await buildExportHtml(run({ lines: cases.map(([line], i) => ({ n: i + 1, line })) }));
  assert.deepEqual(shownLines(html).map((l) => l[1]), cases.map((c) => c[1]));
});

test('earliest lines the runner no longer held are said so', async () => {
  assert.equal(droppedText(1), 'The runner no longer held the earliest line of this run.');
  assert.equal(droppedText(1500), 'The runner no longer held the earliest 1500 lines of this run.');
  const html = await buildExportHtml(run({ droppedEarlyLines: 1500, lines: [{ n: 1501, line: 'later' }] }));
  assert.ok(html.includes('<p class="dropped">The runner no longer held the earliest 1500 lines of this run.</p>'));
  assert.deepEqual(shownLines(html), [[1501, 'later', false]]);
});

test('a large output is embedded compressed and the file\'s own script unpacks it', async () => {
  const lines = Array.from({ length: 3000 }, (_, i) => ({
    n: i + 1,
    kind: i % 10 ? 'stdout' : 'stderr',
    line: 'line ' + i + ' <tag> http://example.invalid/' + ((i * 7919) % 10007).toString(36),
    timestamp_ms: T0 + i,
  }));
  const plain = await buildExportHtml(run({ lines }), { compressAbove: Infinity, exportedAt: T0 });
  const packed = await buildExportHtml(run({ lines }), { compressAbove: 1000, exportedAt: T0 });
  assert.ok(packed.length * 4 < plain.length, 'compressed well');
  assert.ok(packed.includes('Unpacking 3000 lines'));
  for (const bad of ['http', 'src=', 'url(']) assert.ok(!packed.toLowerCase().includes(bad), bad);
  // base64 without "h", "H" and "=", so no packed file can spell those by chance
  assert.match(/id="log-data">([^<]*)</.exec(packed)[1], /^[A-GI-Za-gi-z0-9+/_.-]+$/);
  const linesMarkup = /<div class="lines" id="log-lines">([\s\S]*?)<\/div>\n<\/main>/.exec(plain)[1];
  assert.equal(await unpack(packed), linesMarkup);
  assert.equal(shownLines(linesMarkup).length, 3000);
});

test('file names keep only safe characters of the id', () => {
  assert.equal(exportFileName({ id: 12 }), 'run-12.html');
  assert.equal(exportFileName({ id: '../a b' }), 'run-___a_b.html');
  assert.equal(exportFileName({ id: 7 }, 'session'), 'session-7.html');
});

test('styles given as a function are asked for after the lines are rendered, and checked', async () => {
  const seen = [];
  const renderRuns = (line) => {
    seen.push(line);
    return [{ text: line, cls: 'c-' + seen.length }];
  };
  const css = () => seen.map((_, i) => '.c-' + (i + 1) + ' { color: #00' + i + '; }').join('\n');
  const html = await buildExportHtml(run(), { renderRuns, css });
  assert.ok(html.includes('.c-1 { color: #000; }\n.c-2 { color: #001; }'), 'rules for every line rendered');
  await assert.rejects(buildExportHtml(run(), { css: () => '.a { background: url(x) }' }), TypeError);
});
