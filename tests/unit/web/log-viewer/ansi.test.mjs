// The SGR parser of the log viewer: visible text, colour runs, the per-line cap.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseAnsi, stripControls, runObjects, styleClasses, colorCss, overwriteCR, MAX_LINE_RUNS, RUN_FIELDS } from '../../../../web/log-viewer/ansi.js';

const E = '\u001b';
// [start, end, classes, rgb foreground or null] of each run.
const runsOf = (raw, maxRuns) => {
  const { runs } = parseAnsi(raw, maxRuns);
  const out = [];
  for (let r = 0; r < runs.length; r += RUN_FIELDS) {
    const fg = colorCss(runs[r + 2]);
    out.push([runs[r], runs[r + 1], styleClasses(runs[r + 2], runs[r + 3], runs[r + 4]), fg && fg.rgb ? fg.rgb.join(',') : null]);
  }
  return out;
};

test('text and runs of ordinary, broken and hostile sequences', () => {
  const cases = [
    // raw, visible text, runs
    ['plain', 'plain', []],
    [`${E}[31mred${E}[0m plain`, 'red plain', [[0, 3, 'ansi-fg-1', null]]],
    [`${E}[1;4mbold under`, 'bold under', [[0, 10, 'ansi-bold ansi-underline', null]]],
    [`${E}[2;3mdim italic${E}[m`, 'dim italic', [[0, 10, 'ansi-dim ansi-italic', null]]],
    [`${E}[92;44mbright`, 'bright', [[0, 6, 'ansi-fg-10 ansi-bg-4', null]]],
    [`${E}[38;5;196mcube`, 'cube', [[0, 4, '', '255,0,0']]],
    [`${E}[38;5;244mgrey`, 'grey', [[0, 4, '', '128,128,128']]],
    [`${E}[38;5;3mpalette`, 'palette', [[0, 7, 'ansi-fg-3', null]]],
    [`${E}[38;2;1;2;3mtrue`, 'true', [[0, 4, '', '1,2,3']]],
    [`${E}[38:2:1:2:3mcolons`, 'colons', [[0, 6, '', '1,2,3']]],
    [`${E}[38;2;999;0;0mtoo big`, 'too big', []],
    [`${E}[1;38;5mbold then broken`, 'bold then broken', [[0, 16, 'ansi-bold', null]]],
    [`${E}[999999999999mhuge`, 'huge', []],
    [`a${E}[${'1;'.repeat(100)}mB`, 'aB', []],
    [`${E}[31m${E}[1mx${E}[22my`, 'xy', [[0, 1, 'ansi-bold ansi-fg-1', null], [1, 2, 'ansi-fg-1', null]]],
    [`${E}[31ma${E}[31mb${E}[39mc`, 'abc', [[0, 2, 'ansi-fg-1', null]]],
    [`${E}]0;title${E}\\after osc`, 'after osc', []],
    [`${E}]8;;http://x.test${E}\\link${E}]8;;${E}\\`, 'link', []],
    [`${E}[2Jcleared${E}[K`, 'cleared', []],
    [`\u009b31mc1 csi`, 'c1 csi', [[0, 6, 'ansi-fg-1', null]]],
    [`<b>x</b>${E}[31m<i>`, '<b>x</b><i>', [[8, 11, 'ansi-fg-1', null]]],
    [`cut${E}[`, 'cut', []],
    [`cut2${E}`, 'cut2', []],
    [`bell\u0007and\u0000nul\ttab`, 'bellandnul\ttab', []],
    [`${E}[0m`.repeat(1000), '', []],
  ];
  for (const [raw, text, runs] of cases) {
    assert.equal(parseAnsi(raw).text, text, JSON.stringify(raw));
    assert.equal(stripControls(raw), text, JSON.stringify(raw));
    assert.deepEqual(runsOf(raw), runs, JSON.stringify(raw));
  }
});

test('runs past the cap are left out and the rest of the line is plain', () => {
  // A colour change every 6 characters: one run per piece.
  let raw = '';
  for (let i = 0; i < 3000; i++) raw += `${E}[3${i % 8}mabcdef`;
  const parsed = parseAnsi(raw);
  assert.equal(parsed.text, 'abcdef'.repeat(3000));
  assert.equal(parsed.capped, true);
  assert.equal(parsed.runs.length / RUN_FIELDS, MAX_LINE_RUNS);
  const last = runObjects(parsed.runs).at(-1);
  assert.equal(last.end, MAX_LINE_RUNS * 6);
  // A smaller cap given by the caller, and a line under it.
  assert.deepEqual(runsOf(`${E}[31ma${E}[32mb${E}[33mc`, 2), [[0, 1, 'ansi-fg-1', null], [1, 2, 'ansi-fg-2', null]]);
  assert.equal(parseAnsi(`${E}[31ma${E}[32mb`, 2).capped, false);
});

test('run objects carry the style as the published parser gave it', () => {
  const [run] = runObjects(parseAnsi(`${E}[1;3;38;2;10;20;30;41mx`).runs);
  assert.deepEqual(run, { start: 0, end: 1, style: { fg: { rgb: [10, 20, 30] }, bg: { cls: 1 }, bold: true, dim: false, italic: true, underline: false } });
});

test('carriage returns: the text a terminal shows, colours following their characters', () => {
  // [raw, shown, [start, end, classes] of each run]
  const cases = [
    ['progress 10%\rprogress 100%', 'progress 100%', []],
    ['abcdef\rXY', 'XYcdef', []],
    ['kept\r', 'kept', []],
    ['\r\rlead', 'lead', []],
    ['a\rbb\rc', 'cb', []],
    ['long line\rshort\rtiny\r', 'tinytline', []],
    [`${E}[31mred${E}[0m text\rok`, 'okd text', [[2, 3, 'ansi-fg-1']]],
    [`plain\r${E}[1mBO${E}[0m`, 'BOain', [[0, 2, 'ansi-bold']]],
    ['no return', 'no return', []],
  ];
  for (const [raw, shown, runs] of cases) {
    const parsed = parseAnsi(raw, MAX_LINE_RUNS, true);
    const out = overwriteCR(parsed.text, parsed.runs);
    assert.equal(out.text, shown, JSON.stringify(raw));
    const got = [];
    for (let r = 0; r < out.runs.length; r += RUN_FIELDS) got.push([out.runs[r], out.runs[r + 1], styleClasses(out.runs[r + 2], out.runs[r + 3], out.runs[r + 4])]);
    assert.deepEqual(got, runs, JSON.stringify(raw));
  }
  // Without asking, a return is dropped like any control character (the published parser).
  assert.equal(parseAnsi('a\rb').text, 'ab');
  assert.equal(stripControls(`a\r${E}[31mb`, true), 'a\rb');
});

// Linear work takes milliseconds here; rewriting the whole line at each return (2 * 10^10
// character copies) would take minutes, far past the deadline, which is thousands of times the
// linear time so that a busy machine never trips it.
test('carriage returns: many short rewrites of a long line take linear time', { timeout: 30000 }, () => {
  const raw = 'x'.repeat(200000) + '\ry'.repeat(100000);
  const out = overwriteCR(raw, new Int32Array(0));
  assert.equal(out.text, 'y' + 'x'.repeat(199999));
});
