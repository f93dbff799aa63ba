// The notification's words, the title's count and the badged favicon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { badgedIcon, endNotice, titleWithCount, MAX_REASON_CHARS } from '../../../../web/notify/text.js';

test('the notification names the session and its status; the body gives the reason', () => {
  const cases = [
    [{ id: 7, status: 'failed' }, { error: 'disk full', exit_code: 1 }, 'Session #7 failed', 'disk full (exit code 1)'],
    [{ id: 7, status: 'failed' }, null, 'Session #7 failed', 'The runner gave no reason.'],
    [{ id: 8, status: 'timed_out' }, { error: '', exit_code: 124 }, 'Session #8 timed out', 'The runner gave no reason (exit code 124).'],
    [{ id: 9, status: 'succeeded' }, { error: null, exit_code: 0 }, 'Session #9 succeeded', 'Finished without error.'],
    [{ id: 10, status: 'cancelled' }, undefined, 'Session #10 cancelled', 'Stopped before it finished.'],
    [{ id: 11, status: 'lost' }, { exit_code: 3 }, 'Session #11 lost', 'Ended with status lost (exit code 3).'],
    [{ id: 12, status: 'failed' }, { error: 'line one\n   line two\tend' }, 'Session #12 failed', 'line one line two end'],
    [{ id: 13, status: 'failed' }, { error: 'cut', error_cut: true, exit_code: 2 }, 'Session #13 failed', 'cut\u2026 (exit code 2)'],
  ];
  for (const [end, result, title, body] of cases) {
    const n = endNotice(end, result);
    assert.deepEqual([n.title, n.body, n.tag], [title, body, 'kova-session-' + end.id]);
  }
  const long = endNotice({ id: 1, status: 'failed' }, { error: 'x'.repeat(10000) });
  assert.equal(long.body.length, MAX_REASON_CHARS);
  assert.ok(long.body.endsWith('\u2026'));
});

test('the title carries the count in front, replaced and taken off again', () => {
  assert.equal(titleWithCount('Kova Runner Rhai', 2), '(2) Kova Runner Rhai');
  assert.equal(titleWithCount('(2) Kova Runner Rhai', 3), '(3) Kova Runner Rhai');
  assert.equal(titleWithCount('(99+) Kova Runner Rhai', 0), 'Kova Runner Rhai');
  assert.equal(titleWithCount('Kova Runner Rhai', 150), '(99+) Kova Runner Rhai');
  assert.equal(titleWithCount('(draft) notes', 0), '(draft) notes', 'only a count is taken off');
});

test('the badged icon holds the page icon fitted into the square, and the count', () => {
  const icon = '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" width="32" height="32"><rect width="32" height="32"/></svg>';
  const svg = badgedIcon(icon, 3);
  assert.ok(!svg.includes('<?xml'), 'no prolog inside');
  assert.match(svg, /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" viewBox="0 0 64 64"/);
  // The inner root keeps its view box; its own size attributes gave way to the frame's.
  const inner = svg.match(/<svg x="0"[^>]*>/)[0];
  assert.equal(inner, '<svg x="0" y="0" width="64" height="64" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">');
  assert.ok(svg.includes('<rect width="32" height="32"/>'), 'the drawing itself is untouched');
  assert.match(svg, />3<\/text><\/svg>$/);
  assert.match(badgedIcon(icon, 1000), />99\+<\/text>/);
  // Without the icon (or with something that is not SVG) a plain square stands in.
  for (const missing of [null, 'not found']) assert.match(badgedIcon(missing, 1), /<rect width="64" height="64" rx="14" fill="#0d6efd"\/>/);
});
