// The shared formatters: durations at their unit boundaries, escaping, status badges that
// never take a class from the runner, and JavaScript literals that survive an onclick.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml, fmtDuration, fmtTs, jsString, lower, sessionDuration, statusBadge, statusBadgeClass } from '../../../../web/dashboard/format.js';

test('durations show their two largest units, and "-" for anything not a duration', () => {
  const cases = [
    [0, '0ms'],
    [999.9, '999ms'],
    [1000, '1s'],
    [59_999, '59s'],
    [60_000, '1m 00s'],
    [61_000, '1m 01s'],
    [3_599_999, '59m 59s'],
    [3_600_000, '1h 00m'],
    [36_000_000 + 9 * 60_000, '10h 09m'],
    [-1, '-'],
    [NaN, '-'],
    [null, '-'],
    [undefined, '-'],
    ['5000', '-'],
  ];
  for (const [ms, want] of cases) assert.equal(fmtDuration(ms), want, `fmtDuration(${String(ms)})`);
});

test('a session lasts to its end, or to now while it runs; one not started has no duration', () => {
  assert.equal(sessionDuration({ started_at_ms: 1000, ended_at_ms: 4500 }), 3500);
  assert.equal(sessionDuration({ started_at_ms: null }), 0);
  assert.equal(sessionDuration(null), 0);
  const before = Date.now();
  const running = sessionDuration({ started_at_ms: before - 2000 });
  assert.ok(running >= 2000 && running <= Date.now() - before + 2000, String(running));
});

test('times: none shows "-", the epoch is none too', () => {
  assert.equal(fmtTs(0), '-');
  assert.equal(fmtTs(null), '-');
  assert.equal(fmtTs(undefined), '-');
  assert.notEqual(fmtTs(1_700_000_000_000), '-');
});

test('escaping covers text and both kinds of attribute quotes, for any value', () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&amp;</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
  assert.equal(escapeHtml(42), '42');
  assert.equal(escapeHtml(null), 'null');
});

test('lower-cases any runner value, and gives "" for one without a text form', () => {
  const cases = [
    ['RUNNING', 'running'],
    [null, ''],
    [undefined, ''],
    [12, '12'],
    [Object.create(null), ''],
    [{ toString() { throw new Error('no'); } }, ''],
  ];
  for (const [value, want] of cases) assert.equal(lower(value), want);
});

test('a status badge styles known statuses and shows any other text, escaped, in a neutral one', () => {
  assert.equal(statusBadgeClass('failed'), 'status-badge status-failed');
  assert.equal(statusBadgeClass('timed_out'), 'status-badge status-timed_out');
  // A runner's own status never becomes a class name of its choosing.
  for (const s of ['paused', 'x status-failed', 'constructor', '']) assert.equal(statusBadgeClass(s), 'status-badge status-other', s);
  assert.equal(statusBadge('Succeeded'), '<span class="status-badge status-succeeded"><span class="status-indicator"></span>succeeded</span>');
  assert.equal(statusBadge(null), '<span class="status-badge status-pending"><span class="status-indicator"></span>pending</span>');
  assert.equal(
    statusBadge('"><img src=x>'),
    '<span class="status-badge status-other"><span class="status-indicator"></span>&quot;&gt;&lt;img src=x&gt;</span>'
  );
});

test('a JavaScript literal reads back as the same text, also after HTML unescaping', () => {
  const texts = ["it's", 'back\\slash', 'two\nlines\r', 'sep\u2028arators\u2029', '</script>', '"double"', ''];
  for (const text of texts) {
    const literal = jsString(text);
    assert.equal(new Function('return ' + literal)(), text, literal);
    assert.ok(!/[\n\r\u2028\u2029]/.test(literal), 'one line: ' + JSON.stringify(literal));
    // In an onclick attribute the browser unescapes the HTML first.
    const attr = escapeHtml(literal);
    const unescaped = attr.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
    assert.equal(new Function('return ' + unescaped)(), text);
  }
});
