// The log viewer's line store: texts, kinds and times through blocks, the caps, prepending,
// and the text of a line field that is not a string.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LineStore, lineText, clipLine, FOLD_CHARS, MAX_LINE_CHARS } from '../../../../web/log-viewer/store.js';

const E = '\u001b';
const texts = (s) => Array.from({ length: s.count }, (_, i) => s.textAt(i));
const lines = (n, make = (i) => `line ${i}`) => Array.from({ length: n }, (_, i) => ({ timestamp_ms: 1000 + i, kind: i % 3 ? 'stdout' : 'stderr', line: make(i) }));

test('a line field of any type becomes text without throwing', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const cases = [
    ['text', 'text'],
    [undefined, ''],
    [null, ''],
    [42, '42'],
    [false, 'false'],
    [{ toString: 1 }, '{"toString":1}'],
    [['a', 1], '["a",1]'],
    [{ toJSON: () => undefined, toString: () => 'own text' }, 'own text'],
    [cyclic, '[object Object]'],
    [10n, '10'],
  ];
  for (const [value, text] of cases) assert.equal(lineText(value), text, String(text));
  assert.equal(clipLine('x'.repeat(MAX_LINE_CHARS + 5)), 'x'.repeat(MAX_LINE_CHARS) + ' …');
});

test('lines go through open and sealed blocks and read back by held index', () => {
  const s = new LineStore({ blockLines: 4 });
  s.append(lines(10));
  assert.equal(s.count, 10);
  assert.equal(s.blocks.length, 2);
  assert.deepEqual(texts(s), Array.from({ length: 10 }, (_, i) => `line ${i}`));
  assert.deepEqual([s.kindAt(0), s.kindAt(1), s.timeAt(9), s.textLen(9)], ['stderr', 'stdout', 1009, 6]);
  // Odd fields: no time, no kind, a kind of its own, a line that is not text, no object at all.
  s.append([{ line: `${E}[31mred` }, { kind: 'trace', line: { toString: 1 } }, null]);
  assert.deepEqual(texts(s).slice(10), ['red', '{"toString":1}', '']);
  assert.deepEqual([s.kindAt(10), s.kindAt(11), s.kindAt(12)], ['stdout', 'trace', 'stdout']);
  assert.ok(Number.isNaN(s.timeAt(10)));
  assert.equal(s.runsAt(10).length, 5);
  assert.equal(s.runsAt(9), undefined);
});

test('the line cap removes whole blocks from the top; numbers and runs follow', () => {
  const s = new LineStore({ maxLines: 10, blockLines: 4 });
  s.append(lines(13, (i) => (i === 12 ? `${E}[32mgreen` : `line ${i}`)));
  assert.equal(s.enforceCaps(), 4);
  assert.deepEqual([s.count, s.dropped], [9, 4]);
  assert.equal(s.textAt(0), 'line 4');
  assert.equal(s.textAt(8), 'green');
  assert.ok(s.runsAt(8));
  // Lowering the cap later reblocks into blocks of a quarter of it.
  assert.equal(s.setMaxLines(4), 5);
  assert.deepEqual(texts(s), ['line 9', 'line 10', 'line 11', 'green']);
  assert.ok(s.runsAt(3));
  const fresh = s.emptied();
  assert.deepEqual([fresh.count, fresh.maxLines, fresh.dropped], [0, 4, 0]);
});

test('the memory cap counts what a line stores, escape codes included', () => {
  // Lines of 1,000 characters; the cap holds 10 of them.
  const cases = [
    ['plain', () => 'x'.repeat(1000)],
    ['escape codes alone', () => `${E}[0m`.repeat(250)],
    ['codes and text', () => `${E}[1m${'y'.repeat(96)}`.repeat(10)],
  ];
  for (const [what, make] of cases) {
    const s = new LineStore({ maxChars: 10000, blockLines: 2 });
    s.append(lines(40, make));
    s.enforceCaps();
    assert.ok(s.count <= 10 && s.count >= 8, `${what}: ${s.count} held`);
    assert.ok(s.cost <= 10000, `${what}: cost ${s.cost}`);
  }
  // Colour runs count too: a short line with many runs weighs more than its text.
  const many = new LineStore();
  many.append([{ line: `${E}[31ma${E}[32mb`.repeat(100) }]);
  assert.ok(many.cost > `${E}[31ma${E}[32mb`.repeat(100).length);
});

test('prepended lines come before the held ones, which keep their texts and runs', () => {
  const s = new LineStore({ blockLines: 3 });
  s.append([{ line: `${E}[31mlate red` }, { line: 'late' }]);
  assert.equal(s.prepend(lines(5)), 5);
  assert.deepEqual(texts(s), ['line 0', 'line 1', 'line 2', 'line 3', 'line 4', 'late red', 'late']);
  assert.ok(s.runsAt(5));
  assert.equal(s.runsAt(0), undefined);
  assert.equal(s.timeAt(0), 1000);
  // Once lines were dropped, earlier ones are not held: only the numbers move.
  const capped = new LineStore({ maxLines: 2, blockLines: 1 });
  capped.append(lines(4));
  capped.enforceCaps();
  assert.equal(capped.prepend(lines(3)), 3);
  assert.deepEqual([capped.dropped, capped.count], [5, 2]);
  assert.deepEqual(texts(capped), ['line 2', 'line 3']);
});

test('a line is kept whole past what a row shows, and a line with returns keeps its whole text', () => {
  const long = 'w '.repeat(FOLD_CHARS) + 'end';
  for (const how of ['append', 'prepend']) {
    const s = new LineStore({ blockLines: 2 });
    s[how]([{ line: long }, { line: 'a 10%\ra 100%' }, { line: `${E}[32mok${E}[0m\r` }, { line: 'plain' }]);
    assert.deepEqual(texts(s), [long, 'a 100%', 'ok', 'plain'], how);
    assert.deepEqual([0, 1, 2, 3].map((i) => s.wholeTextAt(i)), [long, 'a 10%\ra 100%', 'ok\r', 'plain'], how);
    // Earlier lines put before keep each line's whole text with it.
    s.prepend([{ line: 'x\ry' }]);
    assert.deepEqual([0, 1, 2].map((i) => s.wholeTextAt(i)), ['x\ry', long, 'a 10%\ra 100%'], how);
  }
  const capped = new LineStore({ maxLines: 2, blockLines: 1 });
  capped.append([{ line: 'a\rb' }, { line: 'c\rd' }, { line: 'e' }]);
  capped.enforceCaps();
  assert.deepEqual([0, 1].map((i) => capped.wholeTextAt(i)), ['c\rd', 'e']);
  assert.equal(capped.wholes.size, 1);
});
