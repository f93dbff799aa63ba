// A session as an export: colours read as the log viewer reads them, the session's facts and
// numbering, and the build from the runner's answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAnsiStyler, MAX_EXPORT_RGB } from '../../../../web/export/styles.js';
import { buildSessionExport, exportRunOf } from '../../../../web/export/session.js';

const E = '\u001b';

test('colour codes become classes; truecolour gets one rule per colour used', () => {
  const styler = createAnsiStyler();
  const cases = [
    ['plain', [{ text: 'plain' }]],
    [E + '[31mred' + E + '[0m rest', [{ text: 'red', cls: 'ansi-fg-1' }, { text: ' rest' }]],
    ['a ' + E + '[1;42mbold on green' + E + '[m', [{ text: 'a ' }, { text: 'bold on green', cls: 'ansi-bold ansi-bg-2' }]],
    [E + '[38;2;255;136;0morange', [{ text: 'orange', cls: 'ansi-rgb-fg-ff8800' }]],
    // A carriage return shows what a terminal shows, as in the viewer.
    ['10%\r' + E + '[32m100%', [{ text: '100%', cls: 'ansi-fg-2' }]],
  ];
  for (const [line, want] of cases) assert.deepEqual(styler.renderRuns(line), want, JSON.stringify(line));
  const css = styler.css();
  assert.match(css, /\.ansi-fg-1 \{ color: var\(--a1\); \}/);
  assert.match(css, /@media \(prefers-color-scheme: dark\)/);
  assert.ok(css.includes('.ansi-rgb-fg-ff8800 { color: #ff8800; }'));
  assert.doesNotMatch(css, /url\(|@import|</);
});

test('truecolour classes are bounded; colours past the bound show plain', () => {
  const styler = createAnsiStyler();
  for (let i = 0; i < MAX_EXPORT_RGB + 10; i++) styler.renderRuns(E + '[38;2;0;' + (i >> 8) + ';' + (i & 255) + 'mx');
  assert.equal((styler.css().match(/\.ansi-rgb-fg-/g) || []).length, MAX_EXPORT_RGB);
  assert.deepEqual(styler.renderRuns(E + '[38;2;9;9;9mlate'), [{ text: 'late' }]);
});

test('the run of a session: facts, reason, and numbers after the lines no longer held', () => {
  const info = { status: 'FAILED', script: 'throw "x";', started_at_ms: 1000, ended_at_ms: 2500 };
  const lines = [
    { timestamp_ms: 1100, kind: 'stdout', line: 'c' },
    { timestamp_ms: 1200, kind: 'stderr', line: null },
    { kind: 'other', line: 5 },
  ];
  const result = { error: 'x', stdout: 'a\nb\nc\n', stderr: 'err\n' };
  assert.deepEqual(exportRunOf(3, info, lines, result), {
    id: 3,
    script: 'throw "x";',
    status: 'failed',
    reason: 'x',
    startedAt: 1000,
    endedAt: 2500,
    droppedEarlyLines: 1,
    lines: [
      { n: 2, kind: 'stdout', line: 'c', timestamp_ms: 1100 },
      { n: 3, kind: 'stderr', line: '', timestamp_ms: 1200 },
      { n: 4, kind: 'stdout', line: '5', timestamp_ms: undefined },
    ],
  });
  // A result in brief counts the lines itself and may have its reason cut short.
  const brief = exportRunOf(3, info, lines, { error: 'long reason', error_cut: true, lines: 10 });
  assert.deepEqual([brief.reason, brief.droppedEarlyLines, brief.lines[0].n], ['long reason\u2026', 7, 8]);
  // Nothing known but the lines: a running session without a result.
  const bare = exportRunOf(4, null, [], null);
  assert.deepEqual([bare.status, bare.reason, bare.startedAt, bare.endedAt, bare.droppedEarlyLines, bare.script], ['', null, null, null, 0, '']);
});

test('the export is built from the runner\'s answers; a missing result does not stop it, a failed call does', async () => {
  const deps = {
    getSession: async () => ({ status: 'succeeded', script: 'print("<hi>");', started_at_ms: 0, ended_at_ms: 10 }),
    fetchAllLines: async () => [{ timestamp_ms: 1, kind: 'stdout', line: E + '[35m<hi>' }],
    fetchResult: async () => {
      throw new Error('Method not found');
    },
  };
  const out = await buildSessionExport(9, deps);
  assert.equal(out.name, 'session-9.html');
  assert.equal(out.lines, 1);
  assert.ok(out.html.includes('<span class="ansi-fg-5">&lt;hi&gt;</span>'));
  assert.ok(out.html.includes('print(&quot;&lt;hi&gt;&quot;);'));
  await assert.rejects(buildSessionExport(9, { ...deps, fetchAllLines: async () => Promise.reject(new Error('gone')) }), /gone/);
});
