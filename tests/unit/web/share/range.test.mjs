// Shared line ranges: reading and writing the query value, and the anchor/focus selection
// that shift-click and Shift+arrow move.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseLineRange,
  parseLinkedRange,
  formatLineRange,
  selectLine,
  extendSelection,
  moveSelection,
  collapseSelection,
  selectionRange,
  selectionFromRange,
  rangeContains,
  revealTop,
  MAX_LINE_NUMBER,
} from '../../../../web/share/range.js';

test('query values read as ranges, or null', () => {
  const cases = [
    ['120', { from: 120, to: 120 }],
    ['120-180', { from: 120, to: 180 }],
    ['180-120', { from: 120, to: 180 }],
    ['7-7', { from: 7, to: 7 }],
    ['1', { from: 1, to: 1 }],
    ['007', { from: 7, to: 7 }],
    [String(MAX_LINE_NUMBER), { from: MAX_LINE_NUMBER, to: MAX_LINE_NUMBER }],
    ['', null],
    ['abc', null],
    ['0', null],
    ['0-5', null],
    ['-5', null],
    ['1-', null],
    ['-', null],
    ['1--2', null],
    ['1-2-3', null],
    [' 12', null],
    ['12 ', null],
    ['1.5', null],
    ['1e3', null],
    ['+4', null],
    ['\u0661\u0662', null], // digits of another script
    [String(MAX_LINE_NUMBER + 1), null],
    ['1-' + String(MAX_LINE_NUMBER + 1), null],
    ['9'.repeat(400), null],
    [null, null],
    [undefined, null],
  ];
  for (const [value, want] of cases) assert.deepEqual(parseLineRange(value), want, JSON.stringify(value));
});

test('a link names its lines in order; anything else it names is no range', () => {
  const cases = [
    ['120', { from: 120, to: 120 }],
    ['120-180', { from: 120, to: 180 }],
    ['7-7', { from: 7, to: 7 }],
    ['007-010', { from: 7, to: 10 }],
    ['180-120', null],
    ['10-9', null],
    ['0', null],
    ['0-5', null],
    ['abc', null],
    ['', null],
    [null, null],
  ];
  for (const [value, want] of cases) assert.deepEqual(parseLinkedRange(value), want, JSON.stringify(value));
});

test('ranges write back as they read', () => {
  const cases = [
    [{ from: 120, to: 120 }, '120'],
    [{ from: 120, to: 180 }, '120-180'],
    [{ from: 180, to: 120 }, '120-180'],
    [{ from: 0, to: 3 }, ''],
    [{ from: 1.5, to: 3 }, ''],
    [{ from: 1, to: MAX_LINE_NUMBER + 1 }, ''],
    [null, ''],
  ];
  for (const [range, want] of cases) {
    assert.equal(formatLineRange(range), want, JSON.stringify(range));
    if (want) assert.deepEqual(parseLineRange(want), { from: Math.min(range.from, range.to), to: Math.max(range.from, range.to) });
  }
});

test('selection: click, shift-click, Shift+arrow, plain arrow, collapse', () => {
  const bounds = { min: 11, max: 50 }; // the runner dropped lines 1 to 10
  let sel = selectLine(20, bounds);
  assert.deepEqual(sel, { anchor: 20, focus: 20 });
  sel = extendSelection(sel, 15, bounds); // shift-click above: the range grows upwards
  assert.deepEqual(selectionRange(sel), { from: 15, to: 20 });
  sel = extendSelection(sel, 30, bounds); // and then below: the anchor stays
  assert.deepEqual(selectionRange(sel), { from: 20, to: 30 });

  const steps = [
    // delta, extend, expected selection
    [1, true, { anchor: 20, focus: 31 }],
    [-15, true, { anchor: 20, focus: 16 }],
    [-100, true, { anchor: 20, focus: 11 }], // stops at the first held line
    [1, false, { anchor: 12, focus: 12 }],
    [1000, false, { anchor: 50, focus: 50 }], // and at the last
  ];
  for (const [delta, extend, want] of steps) {
    sel = moveSelection(sel, delta, { extend, ...bounds });
    assert.deepEqual(sel, want, delta + ' ' + extend);
  }
  assert.deepEqual(collapseSelection({ anchor: 3, focus: 9 }), { anchor: 9, focus: 9 });
  assert.deepEqual(extendSelection(null, 5), { anchor: 5, focus: 5 });
  assert.deepEqual(selectLine(3, bounds), { anchor: 11, focus: 11 });
  assert.deepEqual(selectLine(NaN), { anchor: 1, focus: 1 });
});

test('a shared range opens clipped to the lines that exist', () => {
  const cases = [
    [{ from: 120, to: 180 }, {}, { anchor: 120, focus: 180 }],
    [{ from: 5, to: 30 }, { min: 11, max: 50 }, { anchor: 11, focus: 30 }],
    [{ from: 40, to: 90 }, { min: 11, max: 50 }, { anchor: 40, focus: 50 }],
    [{ from: 1, to: 10 }, { min: 11, max: 50 }, null],
    [{ from: 60, to: 70 }, { min: 11, max: 50 }, null],
  ];
  for (const [range, bounds, want] of cases) assert.deepEqual(selectionFromRange(range, bounds), want, JSON.stringify([range, bounds]));
  assert.deepEqual([rangeContains({ from: 2, to: 4 }, 2), rangeContains({ from: 2, to: 4 }, 5), rangeContains(null, 1)], [true, false, false]);
});

test('a revealed range sits a third down, centred, or from its top', () => {
  const cases = [
    // top, bottom, viewport height, scroll position
    [1800, 1818, 900, 1500], // one line: a third of the way down, as a linked line opens
    [1800, 2200, 900, 1550], // fits only lower: centred
    [1800, 2700, 900, 1800], // exactly the viewport: from its top
    [1800, 5000, 900, 1800], // taller: from its top
    [100, 118, 900, 0], // near the start: not above it
    [0, 0, 900, 0],
  ];
  for (const [top, bottom, height, want] of cases) assert.equal(revealTop(top, bottom, height), want, JSON.stringify([top, bottom, height]));
});
