'use strict';
// Shared line ranges and "Only matching lines" in the log viewers, with the real stack:
// links that open a range marked and in view, picking lines with shift-click and
// Shift+arrows, "Copy link to lines", the match filter with the stream filter and live
// lines, and Copy/Download of the whole log or of what is shown.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useStack, waitFor } = require('./harness');

// The numbers of the rows drawn with lv-target, in order.
const targetLines = (page, viewer) => page.$$eval(`#${viewer} .lv-row.lv-target`, (rows) => rows.map((r) => Number(r.dataset.line)));

// The numbers of the rows wholly inside the viewer's box, top to bottom.
function visibleLines(page, viewer) {
  return page.evaluate((id) => {
    const v = document.getElementById(id);
    const box = v.getBoundingClientRect();
    return Array.from(v.querySelectorAll('.lv-row'))
      .filter((row) => {
        const r = row.getBoundingClientRect();
        return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
      })
      .map((row) => Number(row.dataset.line));
  }, viewer);
}

// The number of the row at the viewer's top edge (perhaps partly above it).
const topLine = (page, viewer) =>
  page.evaluate((id) => {
    const v = document.getElementById(id);
    const y = v.getBoundingClientRect().top + 1;
    const row = Array.from(v.querySelectorAll('.lv-row')).find((r) => r.getBoundingClientRect().top <= y && r.getBoundingClientRect().bottom > y);
    return row ? Number(row.dataset.line) : null;
  }, viewer);

const frames = (page, n = 4) =>
  page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  }, n);

const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

// Clipboard writes land in window.copied.
const stubClipboard = (page) =>
  page.evaluate(() => {
    window.copied = [];
    navigator.clipboard.writeText = (t) => {
      window.copied.push(t);
      return Promise.resolve();
    };
  });

function printScript(n, text = (i) => `line ${i}`) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push(`print("${text(i)}");`);
    if (i % 100 === 99) out.push('sleep(2);');
  }
  return out.join('\n');
}

describe('line ranges and only matching lines', () => {
  const stack = useStack({ sim: { ringLines: 100000 } });

  test('a link to lines A-B opens them marked and in view in both viewers; a bad range is ignored', async () => {
    const id = await stack.runScript(printScript(500));
    for (const [hash, viewer] of [
      [`#/logs?session_id=${id}&line=120-180`, 'logs-viewer'],
      [`#/sessions/${id}?line=120-180`, 'detail-log-viewer'],
    ]) {
      const page = await stack.page(hash);
      await waitFor(`lines 120-180 marked in ${viewer}`, async () => (await targetLines(page, viewer)).includes(120));
      await frames(page);
      const marked = await targetLines(page, viewer);
      const drawn = await page.$$eval(`#${viewer} .lv-row`, (rows) => rows.map((r) => Number(r.dataset.line)));
      // Every drawn row of the range is marked and no other.
      assert.deepEqual(marked, drawn.filter((n) => n >= 120 && n <= 180));
      assert.equal(await page.textContent(`#${viewer} .lv-row[data-line="120"] .log-line`).then((t) => t.split('| ').pop()), 'line 119');
      const seen = await visibleLines(page, viewer);
      assert.ok(seen.includes(120), `line 120 in view in ${viewer}: ${seen}`);
      assert.equal(await page.isVisible(`#${viewer}-copy-link`), true);
      assert.deepEqual(page.kovaErrors, []);
    }

    // Reversed, zero, text: nothing is marked, the output opens at its end as without a line.
    for (const bad of ['180-120', '0-5', '0', 'abc', '12-x', '5-']) {
      const page = await stack.page(`#/logs?session_id=${id}&line=${bad}`);
      await waitFor(`the output at its end (${bad})`, async () => (await visibleLines(page, 'logs-viewer')).includes(500));
      await frames(page);
      assert.deepEqual(await targetLines(page, 'logs-viewer'), [], bad);
      assert.equal(await page.isHidden('#logs-viewer-copy-link'), true, bad);
      assert.deepEqual(page.kovaErrors, [], bad);
    }
  });

  test('click, shift-click and Shift+arrows pick lines; the address and Copy link to lines name them', async () => {
    const id = await stack.runScript(printScript(300));
    const page = await stack.page(`#/logs?session_id=${id}&line=120`);
    await waitFor('line 120 marked', async () => (await targetLines(page, 'logs-viewer')).join() === '120');
    await stubClipboard(page);
    const num = (n) => `#logs-viewer .lv-row[data-line="${n}"] .lv-num`;
    const hash = () => page.evaluate(() => location.hash);

    await page.click(num(118));
    assert.equal(await hash(), `#/logs?session_id=${id}&line=118`);
    await page.click(num(125), { modifiers: ['Shift'] });
    assert.equal(await hash(), `#/logs?session_id=${id}&line=118-125`);
    assert.deepEqual(await targetLines(page, 'logs-viewer'), range(118, 125));
    // The anchor stays: a shift-click above it picks from there up.
    await page.click(num(112), { modifiers: ['Shift'] });
    assert.equal(await hash(), `#/logs?session_id=${id}&line=112-118`);
    assert.deepEqual(await targetLines(page, 'logs-viewer'), range(112, 118));
    // No text of the page was selected by the shift-clicks.
    assert.equal(await page.evaluate(() => String(window.getSelection())), '');

    await page.click('#logs-viewer-copy-link');
    await waitFor('the link copied', () => page.evaluate(() => window.copied.length === 1));
    assert.equal(await page.evaluate(() => window.copied[0]), `${stack.baseUrl}#/logs?session_id=${id}&line=112-118`);

    // From the keyboard: a focused number, then Shift+arrows, which keep going past the
    // rows in view (the viewer scrolls and the focus follows).
    await page.click(num(130));
    await page.focus(num(130));
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+ArrowDown');
    assert.equal(await hash(), `#/logs?session_id=${id}&line=130-133`);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.lv-row').dataset.line), '133');
    await page.keyboard.press('Shift+ArrowUp');
    assert.equal(await hash(), `#/logs?session_id=${id}&line=130-132`);
    for (let i = 0; i < 60; i++) await page.keyboard.press('Shift+ArrowDown');
    assert.equal(await hash(), `#/logs?session_id=${id}&line=130-192`);
    await frames(page);
    assert.ok((await visibleLines(page, 'logs-viewer')).includes(192));
    assert.equal(await page.evaluate(() => document.activeElement.closest('.lv-row').dataset.line), '192');

    // The address opens the same lines in another page.
    const other = await stack.page(await hash());
    await waitFor('the range opened', async () => (await targetLines(other, 'logs-viewer')).includes(130));
    const marked = await targetLines(other, 'logs-viewer');
    assert.deepEqual(marked, range(marked[0], marked[marked.length - 1]));
    assert.ok(marked[0] === 130 && marked[marked.length - 1] <= 192);
    assert.deepEqual([...page.kovaErrors, ...other.kovaErrors], []);
  });

  test('a range counts from the whole output when the runner no longer holds the earliest lines', async () => {
    const page = await stack.page('#/logs', { viewport: { width: 1200, height: 900 } });
    const view = (fn, arg) => page.evaluate(([fn, arg]) => window.KovaLogViewer.get('logs-viewer')[fn](arg), [fn, arg]);
    await page.evaluate(() => {
      const v = window.KovaLogViewer.get('logs-viewer');
      v.clear();
      v.pushAll(Array.from({ length: 50 }, (_, i) => ({ timestamp_ms: 1700000000000, kind: 'stdout', line: `line ${i + 1000}` })));
    });
    // Named before the page knows how many lines came first; it lands once it does.
    assert.equal(await view('revealLine', '1010-1012'), false);
    await view('setEarlierLinesMissing', 1000);
    await frames(page);
    assert.deepEqual(await targetLines(page, 'logs-viewer'), [1010, 1011, 1012]);
    assert.equal((await page.textContent('#logs-viewer .lv-target .log-line')).split('| ').pop(), 'line 1009');
    // Partly held: the held part is marked; not held at all: nothing.
    assert.equal(await view('revealLine', '1040-1090'), true);
    await frames(page);
    assert.deepEqual(await targetLines(page, 'logs-viewer'), range(1040, 1050));
    assert.equal(await view('revealLine', '1-900'), false);
    assert.equal(await view('revealLine', 1045), true);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('Only matching lines shows the matches with their own numbers, with the stream filter and live lines; off restores the place', async () => {
    const page = await stack.page('#/logs', { viewport: { width: 1200, height: 900 } });
    await page.evaluate(() => {
      const v = window.KovaLogViewer.get('logs-viewer');
      v.clear();
      v.pushAll(
        Array.from({ length: 3000 }, (_, i) => ({
          timestamp_ms: 1700000000000,
          kind: i % 2 ? 'stderr' : 'stdout',
          line: `line ${i}` + (i % 10 === 3 || i % 10 === 6 ? ' hit' : ''),
        }))
      );
    });
    await frames(page);
    const rows = () =>
      page.$$eval('#logs-viewer .lv-row', (rs) =>
        rs.map((r) => [Number(r.dataset.line), r.querySelector('.log-line').textContent.replace(/^\[[^\]]*\]/, '')])
      );
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').revealLine(1500));
    await frames(page);

    await page.fill('#logs-viewer-find', 'hit');
    await page.check('#logs-viewer-only-matching');
    await frames(page);
    let drawn = await rows();
    assert.ok(drawn.length > 10);
    for (const [n, text] of drawn) {
      assert.match(text, / hit$/);
      assert.equal(text.replace(/^std(out|err)\| /, '').replace(/ hit$/, ''), `line ${n - 1}`);
    }
    // "k of 600" once a match is current, "600 matches" before.
    assert.match(await page.textContent('#logs-viewer-find-status'), /(?:^| )600(?: matches)?; 600 lines shown$/);

    // With the stream filter: the matching stderr lines alone.
    await page.selectOption('#logs-viewer-streams', 'stderr');
    await frames(page);
    drawn = await rows();
    assert.ok(drawn.length > 5);
    for (const [n, text] of drawn) assert.ok(text.startsWith('stderr| ') && text.endsWith(' hit') && n % 2 === 0, `${n} ${text}`);
    assert.match(await page.textContent('#logs-viewer-find-status'), /(?:^| )300(?: matches)?; 300 lines shown$/);

    // Live lines that match join the view; the others do not.
    await page.evaluate(() => {
      const v = window.KovaLogViewer.get('logs-viewer');
      v.follow();
      for (const [kind, line] of [['stderr', 'late hit'], ['stderr', 'late miss'], ['stdout', 'late stdout hit']]) v.push({ timestamp_ms: 1700000000000, kind, line });
    });
    await frames(page, 8);
    drawn = await rows();
    assert.deepEqual(drawn[drawn.length - 1], [3001, 'stderr| late hit']);
    assert.equal(drawn.some(([, t]) => t.includes('late miss') || t.includes('late stdout')), false);

    // Off: every line again, at the place the filtered view was (its top line stays on top).
    await page.selectOption('#logs-viewer-streams', 'all');
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').revealLine(1504));
    await frames(page);
    const filteredTop = await topLine(page, 'logs-viewer');
    assert.ok(filteredTop < 1504 && filteredTop % 10 === 4, String(filteredTop)); // a matching line
    await page.uncheck('#logs-viewer-only-matching');
    await frames(page);
    assert.equal(await topLine(page, 'logs-viewer'), filteredTop);
    drawn = await rows();
    assert.ok(drawn.some(([, t]) => !t.endsWith('hit')));
    // The status no longer counts lines shown ("k of 602" once a match is current, which a
    // busy machine may not have reached yet).
    await waitFor('the status without lines shown', async () => /^(?:\d+ of 602|602 matches)$/.test(await page.textContent('#logs-viewer-find-status')));

    // On with no query shows every line; an invalid expression says so and shows every line.
    await page.check('#logs-viewer-only-matching');
    await page.fill('#logs-viewer-find', '');
    await page.press('#logs-viewer-find', 'Escape');
    await frames(page);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#logs-viewer .lv-row').length > 20), true);
    await page.check('#logs-viewer-regex');
    await page.fill('#logs-viewer-find', '(');
    await waitFor('the error said', async () => (await page.textContent('#logs-viewer-find-status')).startsWith('Invalid expression'));
    await frames(page);
    drawn = await rows();
    assert.ok(drawn.some(([, t]) => !t.endsWith('hit')));
    assert.deepEqual(page.kovaErrors, []);
  });

  test('Copy and Download take the whole log (with the missing-lines line) or what is shown', async () => {
    const page = await stack.page('#/logs', { viewport: { width: 1200, height: 900 } });
    await page.evaluate(() => {
      const v = window.KovaLogViewer.get('logs-viewer');
      v.clear();
      v.pushAll(Array.from({ length: 40 }, (_, i) => ({ timestamp_ms: 1700000000000, kind: i % 3 ? 'stdout' : 'stderr', line: `line ${i}` + (i % 4 ? '' : ' hit') })));
      v.setEarlierLinesMissing(100);
    });
    await stubClipboard(page);
    const t = new Date(1700000000000).toISOString();
    const download = async () => {
      const [d] = await Promise.all([page.waitForEvent('download'), page.click('#tab-logs [aria-label="Download log"]')]);
      return fs.readFileSync(await d.path(), 'utf8');
    };
    const copy = async () => {
      const n = await page.evaluate(() => window.copied.length);
      await page.click('#tab-logs [aria-label="Copy log"]');
      await waitFor('copied', () => page.evaluate((n) => window.copied.length > n, n));
      return page.evaluate(() => window.copied[window.copied.length - 1]);
    };
    const all = Array.from({ length: 40 }, (_, i) => `${t} ${i % 3 ? 'stdout' : 'stderr'}| line ${i}` + (i % 4 ? '' : ' hit'));
    const whole = '[The earliest 100 lines of this session are not in this log: the runner no longer holds them. It starts at line 101.]\n' + all.join('\n') + '\n';

    assert.equal(await page.inputValue('#logs-viewer-export'), 'whole');
    assert.equal(await download(), whole);
    assert.equal(await copy(), whole);

    await page.selectOption('#logs-viewer-streams', 'stderr');
    await page.fill('#logs-viewer-find', 'hit');
    await page.check('#logs-viewer-only-matching');
    await page.selectOption('#logs-viewer-export', 'shown');
    await frames(page);
    const shown = all.filter((l) => l.includes('stderr|') && l.endsWith(' hit')).join('\n') + '\n';
    assert.equal(shown.split('\n').length - 1, 4); // lines 0, 12, 24 and 36
    assert.equal(await download(), shown);
    assert.equal(await copy(), shown);
    // What is shown, without the match filter: the stream filter alone.
    await page.uncheck('#logs-viewer-only-matching');
    assert.equal(await download(), all.filter((l) => l.includes('stderr|')).join('\n') + '\n');
    await page.selectOption('#logs-viewer-export', 'whole');
    assert.equal(await download(), whole);
  });
});
