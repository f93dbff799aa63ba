'use strict';
// The log viewers (Logs tab and session detail) with the real stack: the whole backlog,
// follow mode under a fast stream, ANSI colours, find, line links, download, the detail
// header at a session's end, and the Run form's request limit.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useStack, waitFor, delay, toastTexts, fakeRunner } = require('./harness');

// Rows fully inside the viewer's box, as "kind| text" (time stripped), top to bottom.
function visibleRows(page, viewerId) {
  return page.evaluate((id) => {
    const viewer = document.getElementById(id);
    const box = viewer.getBoundingClientRect();
    return Array.from(viewer.querySelectorAll('.log-line'))
      .filter((l) => {
        const r = l.getBoundingClientRect();
        return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
      })
      .map((l) => l.textContent.replace(/^\[[^\]]*\]/, ''));
  }, viewerId);
}

const lastVisible = async (page, viewerId) => (await visibleRows(page, viewerId)).pop();
const heldLines = (page, viewerId) => page.evaluate((id) => window.KovaLogViewer.get(id).lines(), viewerId);

// print() lines with a pause every `every` lines, so the lines spread over many milliseconds.
function printScript(n, { every = 100, pauseMs = 2, text = (i) => `line ${i}` } = {}) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push(`print("${text(i)}");`);
    if (i % every === every - 1) out.push(`sleep(${pauseMs});`);
  }
  return out.join('\n');
}

// Every line the runner holds, through its pages.
async function runnerLines(stack, id) {
  const all = [];
  let after = 0;
  for (;;) {
    const page = await stack.rpc('session_logs', { session_id: id, after_ts_ms: after, limit: 5000 });
    if (!page.lines.length) return all;
    all.push(...page.lines);
    after = page.next_ts_ms;
  }
}

describe('log viewers', () => {
  // A ring larger than the runner's default, so that these sessions of up to 12,000 lines keep
  // every line (what the viewers do with lines the runner dropped is tested with a small ring).
  const stack = useStack({ sim: { ringLines: 100000 } });

  test('a finished 3,001-line session opens complete and at its end, in both viewers, after a reload', async () => {
    const id = await stack.runScript(printScript(3001));
    const page = await stack.page(`#/logs?session_id=${id}`);
    // The end shows first; the earlier lines fill in above it.
    const complete = (viewer) => waitFor(`${viewer} holds every line`, async () => (await page.evaluate((v) => window.KovaLogViewer.get(v).lineCount(), viewer)) === 3001);
    await waitFor('the Logs tab ends at the last line', async () => (await lastVisible(page, 'logs-viewer')) === 'stdout| line 3000');
    await complete('logs-viewer');
    assert.equal(await lastVisible(page, 'logs-viewer'), 'stdout| line 3000');
    const want = Array.from({ length: 3001 }, (_, i) => `stdout| line ${i}`);
    assert.deepEqual(await heldLines(page, 'logs-viewer'), want);

    await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await waitFor('the detail view ends at the last line', async () => (await lastVisible(page, 'detail-log-viewer')) === 'stdout| line 3000');
    await complete('detail-log-viewer');
    assert.equal(await lastVisible(page, 'detail-log-viewer'), 'stdout| line 3000');
    assert.deepEqual(await heldLines(page, 'detail-log-viewer'), want);
    assert.equal(await page.isHidden('#logs-viewer-notice'), true);
  });

  test('an ended session shows its end before its earlier pages arrive; they then fill in above with true numbers', async () => {
    const n = 12000;
    const id = await stack.runScript(printScript(n, { every: 100, pauseMs: 3 }));
    const info = await stack.rpc('session_get', { session_id: id });
    // Pages that start in the earliest seven eighths of the run wait until released.
    const threshold = info.ended_at_ms - (info.ended_at_ms - info.started_at_ms) / 8;
    const holdEarlyPages = (limit) => {
      const realFetch = window.fetch;
      let holding = true;
      const held = [];
      window.releasePages = () => {
        holding = false;
        held.splice(0).forEach((go) => go());
      };
      window.heldPageCount = () => held.length;
      window.fetch = async (u, init) => {
        const msg = init && typeof init.body === 'string' ? JSON.parse(init.body) : null;
        const after = msg && msg.method === 'session_logs' ? msg.params.after_ts_ms : 0;
        if (holding && after > 0 && after < limit) await new Promise((go) => held.push(go));
        return realFetch(u, init);
      };
    };
    const want = Array.from({ length: n }, (_, i) => `stdout| line ${i}`);
    const rowNumber = (page, viewer, text) =>
      page.evaluate(
        ({ v, t }) => {
          const line = Array.from(document.querySelectorAll(`#${v} .log-line`)).find((l) => l.textContent.endsWith(`| ${t}`));
          return line ? line.closest('.lv-row').dataset.line : null;
        },
        { v: viewer, t: text }
      );
    // Logs tab from a page whose session list knows the session; detail view on a fresh
    // load (the list may not be there yet), scrolled up to the top of what it shows.
    for (const [viewer, fresh, scrollUp] of [
      ['logs-viewer', false, false],
      ['detail-log-viewer', true, true],
    ]) {
      const page = await stack.page('#/stats');
      if (fresh) {
        await page.context().addInitScript(holdEarlyPages, threshold);
        await page.goto(page.url().replace(/#.*$/, `#/sessions/${id}`));
        await page.reload();
      } else {
        await page.evaluate(holdEarlyPages, threshold);
        await waitFor('the list knows the session', () => page.evaluate((s) => !!document.querySelector(`#logs-session-id option[value="${s}"]`), String(id)));
        await page.evaluate((s) => window.navigate(`/sessions/${s}/logs`), id);
      }
      await waitFor(`${viewer}: the last line on screen while earlier pages wait`, async () => (await lastVisible(page, viewer)) === `stdout| line ${n - 1}`);
      assert.ok((await page.evaluate(() => window.heldPageCount())) > 0, 'earlier pages are still held');
      let shown = await heldLines(page, viewer);
      assert.ok(shown.length < n, `only the end is held (${shown.length})`);
      assert.deepEqual(shown, want.slice(n - shown.length));
      if (scrollUp) {
        await page.focus(`#${viewer}`);
        await page.keyboard.press('Home');
        // Pages of the last eighth are not held back: one may still come in above while the
        // reader goes to the top, so the top is whatever is held once the view is there.
        await waitFor('at the top of what is held', async () => {
          shown = await heldLines(page, viewer);
          if ((await visibleRows(page, viewer))[0] === shown[0]) return true;
          await page.keyboard.press('Home'); // lines put in above keep the reader's place
          return false;
        });
        assert.deepEqual(shown, want.slice(n - shown.length));
      }
      const firstShown = shown[0].slice('stdout| '.length);
      await page.evaluate(() => window.releasePages());
      await waitFor(`${viewer}: every line held`, async () => (await page.evaluate((v) => window.KovaLogViewer.get(v).lineCount(), viewer)) === n);
      assert.deepEqual(await heldLines(page, viewer), want);
      if (scrollUp) {
        // The line under the reader stayed there, now with its true number.
        assert.equal((await visibleRows(page, viewer))[0], shown[0]);
        assert.equal(await rowNumber(page, viewer, firstShown), String(n - shown.length + 1));
      } else {
        assert.equal(await lastVisible(page, viewer), `stdout| line ${n - 1}`);
        assert.equal(await rowNumber(page, viewer, `line ${n - 1}`), String(n));
      }
      // Find covers the lines that arrived later, and numbers them in order.
      // Nothing matches below the view, so the first match of all is shown.
      await page.fill(`#${viewer}-find`, 'line 123');
      await waitFor('find counted every line', async () => (await page.textContent(`#${viewer}-find-status`)) === '1 of 11');
      assert.equal(await rowNumber(page, viewer, 'line 123'), '124');
      assert.deepEqual(page.kovaErrors, []);
    }
  });

  test('follow mode: scrolled up, the line under the reader stays put while lines stream; Jump to latest follows again', async () => {
    // About 1,000 lines a second for a minute (stopped at the end), started once the page is ready.
    const page = await stack.page('#/logs');
    const script = 'sleep(500);\nrepeat(6000) {\nrepeat(10) {\nprint("fast {#}");\n}\nsleep(10);\n}';
    const id = (await stack.rpc('session_start', { script })).session_id;
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await waitFor('lines stream', () => page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount() > 1500));
    assert.equal(await page.isChecked('#logs-autoscroll'), true);
    // The reader scrolls up with the wheel.
    await page.hover('#logs-viewer');
    await page.mouse.wheel(0, -600);
    await waitFor('follow mode off', async () => !(await page.isChecked('#logs-autoscroll')));
    const pinned = async () =>
      page.evaluate(() => {
        const viewer = document.getElementById('logs-viewer');
        const top = viewer.getBoundingClientRect().top;
        const row = Array.from(viewer.querySelectorAll('.lv-row')).find((r) => r.getBoundingClientRect().bottom > top + 40);
        return { line: row.dataset.line, y: Math.round(row.getBoundingClientRect().top - top) };
      });
    // A wheel scroll is animated: the reader's line is the one where it comes to rest.
    let before = await pinned();
    await waitFor('the wheel scroll at rest', async () => {
      await delay(150);
      const now = await pinned();
      const still = now.line === before.line && now.y === before.y;
      before = now;
      return still;
    });
    const count = await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount());
    await waitFor('3,000 more lines', () => page.evaluate((c) => window.KovaLogViewer.get('logs-viewer').lineCount() > c + 3000, count), { timeout: 40000 });
    assert.deepEqual(await pinned(), before, 'the line under the reader did not move');
    const jump = page.locator('#tab-logs .lv-jump');
    await waitFor('Jump to latest counts new lines', async () => /Jump to latest \([\d,]+ new\)/.test(await jump.textContent()));
    await jump.click();
    assert.equal(await page.isChecked('#logs-autoscroll'), true);
    await waitFor('at the end again', () => page.evaluate(() => {
      const v = document.getElementById('logs-viewer');
      return v.scrollHeight - v.scrollTop - v.clientHeight < 4;
    }));
    assert.equal(await jump.isHidden(), true);
    await stack.rpc('session_stop', { session_id: id });
  });

  test('ANSI colours and styles become classes or checked colours; broken and hostile sequences are dropped', async () => {
    const E = '\u001b';
    const cases = [
      // raw line, visible text, [styled text, class list, inline colour] of the first span (or null)
      [`${E}[31mred${E}[0m plain`, 'red plain', ['red', 'ansi-fg-1', '']],
      [`${E}[1;4mbold under`, 'bold under', ['bold under', 'ansi-bold ansi-underline', '']],
      [`${E}[2;3mdim italic${E}[m`, 'dim italic', ['dim italic', 'ansi-dim ansi-italic', '']],
      [`${E}[92;44mbright`, 'bright', ['bright', 'ansi-fg-10 ansi-bg-4', '']],
      [`${E}[38;5;196mcube`, 'cube', ['cube', '', 'rgb(255, 0, 0)']],
      [`${E}[38;5;244mgrey`, 'grey', ['grey', '', 'rgb(128, 128, 128)']],
      [`${E}[38;2;1;2;3mtrue`, 'true', ['true', '', 'rgb(1, 2, 3)']],
      [`${E}[38;2;999;0;0mtoo big`, 'too big', null],
      [`${E}[999999999999mhuge`, 'huge', null],
      [`a${E}[${'1;'.repeat(100)}mB`, 'aB', null],
      [`${E}]0;title${E}\\after osc`, 'after osc', null],
      [`${E}]8;;http://x.test${E}\\link${E}]8;;${E}\\`, 'link', null],
      [`${E}[2Jcleared${E}[K`, 'cleared', null],
      [`\u009b31mc1 csi`, 'c1 csi', ['c1 csi', 'ansi-fg-1', '']],
      [`<b>x</b>${E}[31m<img src=x onerror="window.pwned=1">`, '<b>x</b><img src=x onerror="window.pwned=1">', ['<img src=x onerror="window.pwned=1">', 'ansi-fg-1', '']],
      [`cut${E}[`, 'cut', null],
      [`cut2${E}`, 'cut2', null],
      [`bell\u0007and\u0000nul`, 'bellandnul', null],
    ];
    const script = cases.map(([raw]) => `print(${JSON.stringify(raw)});`).join('\n');
    const id = await stack.runScript(script);
    const page = await stack.page(`#/sessions/${id}`);
    await waitFor('all lines', async () => (await page.evaluate(() => window.KovaLogViewer.get('detail-log-viewer').lineCount())) === cases.length);
    const rows = await page.evaluate(() =>
      Array.from(document.querySelectorAll('#detail-log-viewer .log-line')).map((l) => {
        const text = Array.from(l.childNodes).slice(2);
        const span = l.querySelector(':scope > span:not(.log-time):not(.log-kind)');
        return {
          text: text.map((n) => n.textContent).join('').replace(/^\| /, ''),
          tags: Array.from(l.querySelectorAll('*')).map((e) => e.tagName).filter((t) => t !== 'SPAN'),
          span: span ? [span.textContent, span.className, span.style.color] : null,
        };
      })
    );
    cases.forEach(([raw, text, span], i) => {
      assert.equal(rows[i].text, text, JSON.stringify(raw));
      assert.deepEqual(rows[i].tags, [], `only spans: ${JSON.stringify(raw)}`);
      assert.deepEqual(rows[i].span, span, JSON.stringify(raw));
    });
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.ok(!(await page.textContent('#detail-log-viewer')).includes('\u001b'));
    // Find sees the visible text, not the codes.
    await page.fill('#detail-log-viewer-find', 'red plain');
    await waitFor('one match', async () => (await page.textContent('#detail-log-viewer-find-status')) === '1 of 1');
  });

  test('find: count, marks, Next/Previous, case and regular-expression options, an invalid expression, streams', async () => {
    const lines = ['alpha one', 'Alpha two', 'beta', 'ALPHA three alpha', 'gamma 42', 'delta'];
    const script = lines.map((l, i) => `${i % 2 ? 'eprint' : 'print'}("${l}");`).join('\n');
    const id = await stack.runScript(script);
    const page = await stack.page(`#/sessions/${id}/logs`);
    await waitFor('lines', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount())) === lines.length);
    const status = () => page.textContent('#logs-viewer-find-status');
    const cases = [
      // query, match case, regex, status, marks shown
      ['alpha', false, false, '1 of 4', 4],
      ['alpha', true, false, '1 of 2', 2],
      ['a.pha', false, false, 'No matches', 0],
      ['a.pha', false, true, '1 of 4', 4],
      ['\\d+', false, true, '1 of 1', 1],
      ['(', false, true, /^Invalid expression: /, 0],
      ['(', false, false, 'No matches', 0],
    ];
    for (const [query, matchCase, regex, want, marks] of cases) {
      await page.setChecked('#logs-viewer-case', matchCase);
      await page.setChecked('#logs-viewer-regex', regex);
      await page.fill('#logs-viewer-find', query);
      const label = `${query} case=${matchCase} regex=${regex}`;
      // The marks are drawn on the next frame after the count: wait for both.
      await waitFor(label, async () => (want instanceof RegExp ? want.test(await status()) : (await status()) === want) && (await page.locator('#logs-viewer mark.lv-match').count()) === marks);
      assert.equal(await page.locator('#logs-viewer-find').evaluate((e) => e.classList.contains('is-invalid')), want instanceof RegExp, label);
    }
    // Enter and Shift+Enter step through the matches and wrap around; the buttons do too.
    await page.setChecked('#logs-viewer-regex', false);
    await page.setChecked('#logs-viewer-case', false);
    await page.fill('#logs-viewer-find', 'alpha');
    await waitFor('four', async () => (await status()) === '1 of 4');
    // The current match is marked alone: [line, text, its place among the line's marks].
    const currentMarks = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#logs-viewer mark.lv-match-current')).map((m) => {
          const row = m.closest('.lv-row');
          return [row.dataset.line, m.textContent, Array.from(row.querySelectorAll('mark')).indexOf(m)];
        })
      );
    await page.press('#logs-viewer-find', 'Enter');
    assert.equal(await status(), '2 of 4');
    assert.deepEqual(await currentMarks(), [['2', 'Alpha', 0]]);
    await page.press('#logs-viewer-find', 'Shift+Enter');
    await page.press('#logs-viewer-find', 'Shift+Enter');
    assert.equal(await status(), '4 of 4');
    assert.deepEqual(await currentMarks(), [['4', 'alpha', 1]]);
    await page.click('#tab-logs [aria-label="Next match"]');
    assert.equal(await status(), '1 of 4');
    assert.deepEqual(await currentMarks(), [['1', 'alpha', 0]]);
    // The stream choice limits the lines and the search.
    await page.selectOption('#logs-viewer-streams', 'stderr');
    const stderrOnly = ['stderr| Alpha two', 'stderr| ALPHA three alpha', 'stderr| delta'];
    await waitFor('stderr only', async () => JSON.stringify(await visibleRows(page, 'logs-viewer')) === JSON.stringify(stderrOnly));
    assert.equal(await status(), '3 matches');
    // "/" in the viewer and Ctrl+F go to the find box.
    await page.focus('#logs-viewer');
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'logs-viewer-find');
    await page.focus('#logs-viewer');
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'logs-viewer-find');
    assert.equal(await page.getAttribute('#logs-viewer', 'role'), 'log');
  });

  test('line links open the output at that line in both viewers; a click on a number puts its link in the address bar', async () => {
    const id = await stack.runScript(printScript(500));
    for (const [hash, viewer] of [
      [`#/logs?session_id=${id}&line=120`, 'logs-viewer'],
      [`#/sessions/${id}?line=120`, 'detail-log-viewer'],
    ]) {
      const page = await stack.page(hash);
      await waitFor(`line 120 marked in ${viewer}`, () =>
        page.evaluate((v) => {
          const row = document.querySelector(`#${v} .lv-row.lv-target`);
          if (!row) return false;
          const box = document.getElementById(v).getBoundingClientRect();
          const r = row.getBoundingClientRect();
          return row.dataset.line === '120' && r.top >= box.top && r.bottom <= box.bottom;
        }, viewer)
      );
      assert.ok((await visibleRows(page, viewer)).includes('stdout| line 119'));
      await page.click(`#${viewer} .lv-row[data-line="118"] .lv-num`);
      const want = viewer === 'logs-viewer' ? `#/logs?session_id=${id}&line=118` : `#/sessions/${id}?line=118`;
      assert.equal(await page.evaluate(() => location.hash), want);
      assert.equal(await page.getAttribute(`#${viewer} .lv-row.lv-target`, 'data-line'), '118');
    }
  });

  test('Download log holds every line the runner holds, named after the session', async () => {
    const E = '\u001b';
    const id = await stack.runScript(`${printScript(7000, { every: 500 })}\neprint("${E}[31mlast${E}[0m");`);
    const page = await stack.page(`#/sessions/${id}/logs`);
    await waitFor('loaded', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount())) === 7001);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#tab-logs [aria-label="Download log"]')]);
    assert.equal(download.suggestedFilename(), `session-${id}.log`);
    const text = fs.readFileSync(await download.path(), 'utf8');
    const want = (await runnerLines(stack, id)).map((l) => `${new Date(l.timestamp_ms).toISOString()} ${l.kind}| ${l.line.replaceAll(`${E}[31m`, '').replaceAll(`${E}[0m`, '')}`);
    assert.equal(want.length, 7001);
    assert.equal(text, `${want.join('\n')}\n`);
  });

  test('the detail header follows the session to its end: status, times, Stop, and the reason of a failure', async () => {
    const cases = [
      // script, start params, how it ends, status, reason shown
      ['print("a");\nsleep(4000);\nprint("b");', {}, null, 'succeeded', null],
      ['print("a");\nsleep(60000);', { timeout_ms: 4000 }, null, 'failed', 'Failed: timed out after 4000 ms · exit code 124'],
      ['print("a");\nsleep(60000);', {}, 'stop', 'cancelled', 'Cancelled: cancelled by session_stop · exit code 143'],
      ['print("a");\nsleep(4000);\nthrow "disk full";', {}, null, 'failed', 'Failed: disk full · exit code 1'],
    ];
    for (const [script, params, end, status, reason] of cases) {
      const page = await stack.page('#/stats');
      const { session_id: id } = await stack.rpc('session_start', { script, ...params });
      await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
      await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
      assert.equal(await page.isVisible('#detail-stop-btn'), true);
      assert.match(await page.textContent('#detail-meta'), / · running /);
      if (end === 'stop') await page.click('#detail-stop-btn');
      await waitFor(`${status} shown`, async () => (await page.textContent('#detail-status-badge')).toLowerCase().includes(status), { timeout: 10000 });
      await waitFor('header settled', async () => (await page.isHidden('#detail-stop-btn')) && (await page.getAttribute('#detail-meta', 'title')).startsWith('Ended '));
      if (reason) await waitFor(reason, async () => (await page.textContent('#detail-result')) === reason);
      else assert.equal(await page.isHidden('#detail-result'), true);
    }
  });

  test('live tail is on by default when a link opens a live session, and the choice is remembered', async () => {
    const id = (await stack.rpc('session_start', { script: 'print("x");\nsleep(60000);' })).session_id;
    const page = await stack.page(`#/sessions/${id}/logs`);
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'live');
    assert.equal(await page.isChecked('#logs-live-tail'), true);
    await page.uncheck('#logs-live-tail');
    await page.reload();
    await page.waitForFunction(() => typeof window.navigate === 'function');
    await waitFor('backlog', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount())) === 1);
    assert.equal(await page.isChecked('#logs-live-tail'), false);
    assert.equal(await page.textContent('#logs-live-text'), 'idle');
    await stack.rpc('session_stop', { session_id: id });
  });

  test('a script over the 2 MiB request limit is refused before sending; the proxy answers 413 above the limit only', async () => {
    const page = await stack.page('#/run');
    const starts = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/rpc') && (r.postData() || '').includes('"session_start"')) starts.push(r);
    });
    await page.evaluate(() => {
      document.getElementById('run-script-source').value = `print("${'x'.repeat(2 * 1024 * 1024)}");`;
    });
    await page.click('#run-script-form [type="submit"]');
    await waitFor('refusal', async () => (await toastTexts(page)).some((t) => /^Script too large: .* the limit is 2 MiB \(2,097,152 bytes\)$/.test(t)));
    assert.equal(starts.length, 0);
    // Through the proxy: just under the limit reaches the service, just over is 413.
    const statuses = await page.evaluate(async () => {
      const post = (n) => fetch('rpc', { method: 'POST', headers: { 'content-type': 'application/json' }, body: `{"jsonrpc":"2.0","id":1,"method":"health","params":{}}${' '.repeat(n)}` }).then((r) => r.status);
      return [await post(2 * 1024 * 1024 - 100), await post(2 * 1024 * 1024 + 100)];
    });
    assert.deepEqual(statuses, [200, 413]);
  });
  test('the viewer cap: the earliest lines leave in blocks and the notice counts them; find and numbers follow', async () => {
    const id = await stack.runScript(printScript(1000, { every: 250 }));
    // The session's result is held back until the viewer's own cap has dropped lines: lines the
    // viewer dropped are not lines the runner no longer holds.
    const page = await stack.page('#/logs');
    let releaseResult;
    const resultHeld = new Promise((resolve) => (releaseResult = resolve));
    let resultAnswered = false;
    await page.route(`${stack.baseUrl}session-summary/${id}`, async (route) => {
      await resultHeld;
      await route.continue();
      resultAnswered = true;
    });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await waitFor('loaded', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount())) === 1000);
    assert.equal(await page.isHidden('#logs-viewer-notice'), true);
    await page.fill('#logs-viewer-find', 'line 1');
    await waitFor('matches before the cap', async () => (await page.textContent('#logs-viewer-find-status')).endsWith(' of 111'));
    // A cap of 400 lines: whole blocks of 100 leave from the top until 400 or fewer remain.
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').setMaxLines(400));
    const held = await heldLines(page, 'logs-viewer');
    assert.deepEqual(held, Array.from({ length: 400 }, (_, i) => `stdout| line ${i + 600}`));
    assert.equal(await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').droppedCount()), 600);
    const notice = await page.textContent('#logs-viewer-notice');
    assert.match(notice, /^600 earliest lines dropped: this viewer keeps the latest 400 lines/);
    assert.equal(await page.isVisible('#logs-viewer-notice'), true);
    // The matches were all in the dropped lines.
    await waitFor('matches after the cap', async () => (await page.textContent('#logs-viewer-find-status')) === 'No matches');
    // Lines keep their numbers. The reader was at a match in the dropped lines: the view
    // now starts at the earliest line held, number 601.
    await waitFor('the earliest held line on top', async () => (await visibleRows(page, 'logs-viewer'))[0] === 'stdout| line 600');
    assert.equal(await page.getAttribute('#logs-viewer .lv-row:first-child', 'data-line'), '601');
    // Lines arriving later push more out, counted in the same notice.
    await page.evaluate(() => {
      const lv = window.KovaLogViewer.get('logs-viewer');
      lv.pushAll(Array.from({ length: 150 }, (_, i) => ({ timestamp_ms: Date.now(), kind: 'stderr', line: `late ${i}` })));
    });
    assert.equal(await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount()), 350);
    assert.match(await page.textContent('#logs-viewer-notice'), /^800 earliest lines dropped/);
    // The runner still holds every line of this session: its result changes nothing.
    releaseResult();
    await waitFor('the result answered', () => resultAnswered);
    await delay(300);
    assert.match(await page.textContent('#logs-viewer-notice'), /^800 earliest lines dropped/);
  });

  test('find over joined lines gives what a line-by-line search gives', async () => {
    // Lines that tempt a pattern to run from one line into the next.
    const lines = ['ab', 'cd ab', '', 'x  ', '  y', 'abab', 'end a', 'b start'];
    const script = lines.map((l) => `print("${l}");`).join('\n');
    const id = await stack.runScript(script);
    const page = await stack.page(`#/sessions/${id}/logs`);
    await waitFor('lines', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount())) === lines.length);
    // Seal every line into blocks of two, so the patterns run over joined text.
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').setMaxLines(8));
    const cases = [
      // pattern, case, marks as [line, text]
      ['a\\s*b', [['1', 'ab'], ['2', 'ab'], ['6', 'ab'], ['6', 'ab']]],
      ['\\s+', [['2', ' '], ['4', '  '], ['5', '  '], ['7', ' '], ['8', ' ']]],
      ['^ab', [['1', 'ab'], ['6', 'ab']]],
      ['a$', [['7', 'a']]],
      ['[^x]+$', [['1', 'ab'], ['2', 'cd ab'], ['4', '  '], ['5', '  y'], ['6', 'abab'], ['7', 'end a'], ['8', 'b start']]],
      ['(?<=a)b', [['1', 'b'], ['2', 'b'], ['6', 'b'], ['6', 'b']]],
      ['b\\s+s', [['8', 'b s']]],
    ];
    await page.setChecked('#logs-viewer-regex', true);
    for (const [pattern, want] of cases) {
      await page.fill('#logs-viewer-find', pattern);
      const status = want.length ? `1 of ${want.length}` : 'No matches';
      await waitFor(pattern, async () => (await page.textContent('#logs-viewer-find-status')) === status && (await page.locator('#logs-viewer mark.lv-match').count()) === want.length);
      const marks = await page.$$eval('#logs-viewer mark.lv-match', (ms) => ms.map((m) => [m.closest('.lv-row').dataset.line, m.textContent]));
      assert.deepEqual(marks, want, pattern);
    }
  });

  test('a narrow detail view keeps the log toolbar on one row; the folded options work from the keyboard', async () => {
    const id = await stack.runScript('print("one");\neprint("two");');
    const page = await stack.page(`#/sessions/${id}`, { viewport: { width: 700, height: 900 } });
    await waitFor('lines', async () => (await page.evaluate(() => window.KovaLogViewer.get('detail-log-viewer').lineCount())) === 2);
    const rowsOf = (sel) =>
      page.$eval(sel, (bar) => {
        const tops = new Set();
        for (const c of bar.querySelectorAll('input, select, button')) {
          const r = c.getBoundingClientRect();
          if (r.height > 0) tops.add(Math.round(r.top + r.height / 2));
        }
        const ys = [...tops].sort((a, b) => a - b);
        return ys.length && ys[ys.length - 1] - ys[0] < 12 ? 1 : ys.length;
      });
    const bar = '#tab-detail .lv-toolbar';
    assert.equal(await rowsOf(bar), 1);
    const toggle = page.locator('#detail-log-viewer-options-toggle');
    assert.equal(await toggle.getAttribute('aria-label'), 'Log options');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.isHidden('#detail-log-viewer-streams'), true);
    // Tab from the find box reaches the button; Enter opens the options, Escape closes them.
    await page.focus('#detail-log-viewer-find');
    for (let i = 0; i < 8 && (await page.evaluate(() => document.activeElement.id)) !== 'detail-log-viewer-options-toggle'; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'detail-log-viewer-options-toggle');
    await page.keyboard.press('Enter');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'detail-log-viewer-case');
    // Each control keeps its id and label, and works.
    for (const [sel, label] of [['case', 'Match case'], ['regex', 'Regex'], ['streams', 'Streams'], ['timestamps', 'Timestamps'], ['wrap', 'Wrap lines']]) {
      const name = await page.$eval(`#detail-log-viewer-${sel}`, (e) => e.labels[0].textContent.trim());
      assert.ok(name.startsWith(label), `${sel}: ${name}`);
      assert.equal(await page.isVisible(`#detail-log-viewer-${sel}`), true);
    }
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'detail-log-viewer-streams');
    await page.keyboard.press('ArrowDown'); // stdout only
    await waitFor('stdout only', async () => JSON.stringify(await visibleRows(page, 'detail-log-viewer')) === JSON.stringify(['stdout| one']));
    await page.keyboard.press('Escape');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'detail-log-viewer-options-toggle');
    assert.equal(await page.isHidden('#detail-log-viewer-streams'), true);
    // Wide, nothing is folded: the options show in the toolbar and the button does not.
    await page.setViewportSize({ width: 1400, height: 900 });
    await waitFor('unfolded', async () => (await page.isVisible('#detail-log-viewer-streams')) && (await toggle.isHidden()));
  });
});

describe('log viewers against a broken runner', () => {
  const stack = useStack();
  const E = '\u001b';
  const HOSTILE = 'Failed position-fixed top-0 start-0 vw-100 vh-100 z-3';

  // A fake session 7: its records, its lines (paged by after_ts_ms like the runner) and its
  // result; the list also holds a live session 8 whose status is in capitals.
  async function brokenRunner(page, lines, status = HOSTILE) {
    const base = Date.now() - 60000;
    const stamped = lines.map((line, i) => ({ session_id: 7, timestamp_ms: base + 1 + i, kind: 'stdout', line }));
    const rec = { id: 7, status, started_at_ms: base, ended_at_ms: /running/i.test(status) ? null : base + lines.length + 1 };
    await fakeRunner(page, `${stack.baseUrl}rpc`, {
      session_list: { sessions: [rec, { id: 8, status: 'RUNNING', started_at_ms: base, ended_at_ms: null }] },
      session_get: (p) => (p.session_id === 7 ? rec : fakeRunner.pass),
      session_logs: (p) => {
        if (p.session_id !== 7) return fakeRunner.pass;
        const page2 = stamped.filter((l) => l.timestamp_ms > (p.after_ts_ms || 0)).slice(0, p.limit || 5000);
        return { lines: page2, next_ts_ms: page2.length ? page2.at(-1).timestamp_ms : null };
      },
      session_result: null,
    });
  }

  test('a status outside the known ones shows as text in a neutral badge, never as classes', async () => {
    const page = await stack.page('#/stats');
    await brokenRunner(page, ['a line']);
    await page.evaluate(() => window.navigate('/sessions'));
    await waitFor('both fake sessions listed', async () => (await page.locator('#sessions-tbody tr[data-session-id="7"], #sessions-tbody tr[data-session-id="8"]').count()) === 2);
    const badge = (sel) => page.evaluate((s) => {
      const b = document.querySelector(s);
      return b && [b.className, b.textContent];
    }, sel);
    assert.deepEqual(await badge('#sessions-tbody tr[data-session-id="7"] .status-badge'), ['status-badge status-other', HOSTILE.toLowerCase()]);
    assert.deepEqual(await badge('#sessions-tbody tr[data-session-id="8"] .status-badge'), ['status-badge status-running', 'running']);
    await page.evaluate(() => window.navigate('/sessions/7'));
    await waitFor('the detail badge', async () => (await badge('#detail-status-badge .status-badge')) !== null);
    assert.deepEqual(await badge('#detail-status-badge .status-badge'), ['status-badge status-other', HOSTILE.toLowerCase()]);
    // The neutral badge keeps to its place: nothing covers the page.
    const box = await page.locator('#detail-status-badge .status-badge').boundingBox();
    assert.ok(box.width < 600 && box.height < 60, JSON.stringify(box));
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#detail-status-badge .status-badge')).position), 'static');
  });

  test('a line that is not text shows as its JSON text; the backlog and the live tail go on past it', async () => {
    const odd = [{ toString: 1 }, 42, ['a', 1], true, { nested: { line: `${E}[31mred` } }];
    const page = await stack.page('#/stats');
    await brokenRunner(page, ['first', ...odd, 'last']);
    const want = ['stdout| first', 'stdout| {"toString":1}', 'stdout| 42', 'stdout| ["a",1]', 'stdout| true', `stdout| {"nested":{"line":"\\u001b[31mred"}}`, 'stdout| last'];
    for (const [hash, viewer] of [['/sessions/7', 'detail-log-viewer'], ['/sessions/7/logs', 'logs-viewer']]) {
      await page.evaluate((h) => window.navigate(h), hash);
      await waitFor(`${viewer}: the whole backlog`, async () => (await page.evaluate((v) => window.KovaLogViewer.get(v).lineCount(), viewer)) === want.length);
      assert.deepEqual(await heldLines(page, viewer), want);
      await waitFor(`${viewer}: the last line on screen`, async () => (await lastVisible(page, viewer)) === 'stdout| last');
    }
    // The live tail of a running session: events whose line is not text.
    const live = await stack.page('#/stats');
    await brokenRunner(live, [], 'running');
    const events = [
      { line: 'tail start' },
      { line: { toString: 1 } },
      { line: 7 },
      { text: 'from text' },
      { line: 'tail end' },
    ].map((d, i) => `event: stdout\ndata: ${JSON.stringify({ session_id: 7, timestamp_ms: Date.now() + i, kind: 'stdout', ...d })}\n\n`);
    await live.route(/\/sse\/session\/7$/, (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: events.join('') }));
    await live.evaluate(() => window.navigate('/sessions/7'));
    await waitFor('the tail past the odd lines', async () => (await heldLines(live, 'detail-log-viewer')).includes('stdout| tail end'));
    assert.deepEqual((await heldLines(live, 'detail-log-viewer')).slice(0, 5), ['stdout| tail start', 'stdout| {"toString":1}', 'stdout| 7', 'stdout| from text', 'stdout| tail end']);
  });

  test('a long line: find marks and colour spans per row are bounded and the find status says so', async () => {
    const page = await stack.page('#/stats');
    const dense = Array.from({ length: 4000 }, (_, i) => `${E}[3${i % 8}mabcdef`).join('');
    await brokenRunner(page, ['short', 'e'.repeat(5000), dense]);
    await page.evaluate(() => window.navigate('/sessions/7/logs'));
    await waitFor('the lines', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount())) === 3);
    // The dense line shows all its text; its first runs are coloured, the rest plain.
    const row = await page.evaluate(() => {
      const line = document.querySelector('#logs-viewer .lv-row[data-line="3"] .log-line');
      const spans = line.querySelectorAll('span:not(.log-time):not(.log-kind)');
      return { text: line.textContent.split('| ').pop().length, spans: spans.length, lastClass: spans[spans.length - 1].className, plainTail: line.lastChild.nodeType === 3 ? line.lastChild.textContent.length : 0 };
    });
    assert.equal(row.text, 24000);
    assert.ok(row.spans > 100 && row.spans <= 1000, `${row.spans} spans`);
    assert.match(row.lastClass, /^ansi-fg-\d$/);
    assert.ok(row.plainTail > 10000, `${row.plainTail} plain characters at the end`);
    // 5,000 matches on one line: all counted, a bounded number marked and reachable.
    await page.fill('#logs-viewer-find', 'e');
    await waitFor('the find status', async () => /marked/.test(await page.textContent('#logs-viewer-find-status')));
    const status = await page.textContent('#logs-viewer-find-status');
    const m = /^[\d,]+ of ([\d,]+) \(([\d,]+) marked, at most ([\d,]+) per line\)$/.exec(status);
    assert.ok(m, status);
    const num = (t) => Number(t.replace(/,/g, ''));
    // 'e' in 5,000 e's, in the dense line's 4,000 "abcdef"s: every match counted.
    assert.equal(num(m[1]), 9000);
    assert.equal(num(m[2]), 2 * num(m[3]));
    assert.ok(num(m[3]) < 5000);
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').revealLine(2));
    const marks = () => page.locator('#logs-viewer .lv-row[data-line="2"] mark').count();
    await waitFor('the marks of line 2', async () => (await marks()) > 0);
    assert.equal(await marks(), num(m[3]));
  });
});

describe('log viewers with a small runner ring', () => {
  const stack = useStack({ sim: { ringLines: 100 } });

  test('the earliest lines the runner no longer holds are announced at the top, counted without fetching the whole output', async () => {
    const id = await stack.runScript(printScript(250));
    const page = await stack.page('#/stats');
    // The count comes from the service's summary of the result: the page never asks the runner
    // for the result itself, which carries every line of the output.
    const resultCalls = [];
    page.on('request', (r) => {
      if ((r.postData() || '').includes('"session_result"')) resultCalls.push(r.url());
    });
    for (const [hash, viewer] of [[`/sessions/${id}/logs`, 'logs-viewer'], [`/sessions/${id}`, 'detail-log-viewer']]) {
      await page.evaluate((h) => window.navigate(h), hash);
      await waitFor(`${viewer}: notice`, async () => (await page.textContent(`#${viewer}-notice`)) === 'The runner no longer holds the earliest 150 lines of this session.');
      assert.equal(await page.isVisible(`#${viewer}-notice`), true);
      const held = await heldLines(page, viewer);
      assert.deepEqual(held, Array.from({ length: 100 }, (_, i) => `stdout| line ${i + 150}`));
    }
    assert.deepEqual(resultCalls, []);
  });

  test('rows are numbered from the whole output, and a line link opens that line of it', async () => {
    const id = await stack.runScript(printScript(250));
    const page = await stack.page(`#/logs?session_id=${id}&line=200`);
    await waitFor('the linked line marked', async () => (await page.textContent('#logs-viewer .lv-target .lv-num').catch(() => null)) === '200');
    assert.equal((await page.textContent('#logs-viewer .lv-target .log-line')).split('| ').pop(), 'line 199');
    await page.focus('#logs-viewer');
    await page.keyboard.press('End');
    await waitFor('the end', async () => (await page.$$eval('#logs-viewer .lv-row', (rows) => rows[rows.length - 1].dataset.line)) === '250');
    assert.match(await page.getAttribute('#logs-viewer .lv-row[data-line="250"] .lv-num', 'href'), /line=250$/);
  });
});

describe('the log pane at its edges', () => {
  const stack = useStack();

  // Puts lines straight into the Logs tab's viewer (following), lets frames pass, and returns
  // the page; `before` runs on the viewer first (e.g. a count of lines the runner dropped).
  async function fed(texts, { page = null, missing = 0 } = {}) {
    page = page || (await stack.page('#/logs', { viewport: { width: 1200, height: 900 } }));
    await page.evaluate(
      async ({ texts, missing }) => {
        const v = window.KovaLogViewer.get('logs-viewer');
        v.clear();
        v.follow();
        v.pushAll(texts.map((t) => ({ timestamp_ms: 1700000000000, kind: 'stdout', line: t })));
        if (missing) v.setEarlierLinesMissing(missing);
        for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      },
      { texts, missing }
    );
    return page;
  }

  // How far the last drawn row's bottom is above the viewer's inner bottom (0: exactly on it).
  const endGap = (page) =>
    page.evaluate(() => {
      const el = document.getElementById('logs-viewer');
      const rows = el.querySelectorAll('.lv-row');
      const last = rows[rows.length - 1];
      const box = el.getBoundingClientRect();
      return { line: last.dataset.line, gap: box.top + el.clientTop + el.clientHeight - last.getBoundingClientRect().bottom };
    });

  const frames = (page, n = 4) => page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  }, n);

  test('following and End put the last line on the viewer bottom, whatever the wrapped lines hold', async () => {
    const cases = [
      ['40 lines of 300 characters', Array.from({ length: 40 }, (_, i) => `w${i} ` + 'lorem ipsum dolor sit amet '.repeat(11))],
      ['lines of 5,000 characters', Array.from({ length: 10 }, (_, i) => `f${i} ` + 'word '.repeat(1000))],
      ['wide characters', Array.from({ length: 40 }, (_, i) => `c${i} ` + '漢字かな交じり文'.repeat(40))],
      ['tabs', Array.from({ length: 40 }, (_, i) => `t${i}\t` + 'a\tb\tc\t'.repeat(60))],
      ['one 200,000-character line', ['first', 'x '.repeat(100000)]],
    ];
    let page = null;
    for (const [name, texts] of cases) {
      page = await fed(texts, { page });
      const opened = await endGap(page);
      assert.equal(opened.line, String(texts.length), name);
      assert.ok(Math.abs(opened.gap) < 2, `${name}: following, the last line ends ${opened.gap} px above the bottom`);
      await page.evaluate(() => {
        const el = document.getElementById('logs-viewer');
        el.scrollTop = 0;
      });
      await frames(page);
      await page.focus('#logs-viewer');
      await page.keyboard.press('End');
      await frames(page);
      const ended = await endGap(page);
      assert.equal(ended.line, String(texts.length), name);
      assert.ok(Math.abs(ended.gap) < 2, `${name}: after End the last line ends ${ended.gap} px above the bottom`);
    }
  });

  test('a row with more matches than it marks at once: marks around the current match, drawn again as Next and Previous pass them; the status counts them all', async () => {
    const page = await fed(['short', 'e'.repeat(3000), 'tail']);
    await page.fill('#logs-viewer-find', 'e');
    const status = () => page.textContent('#logs-viewer-find-status');
    const cap = ' of 3,000 (1,000 marked, at most 1,000 per line)';
    await waitFor('the first match', async () => (await status()) === `1${cap}`);
    // The row's marks, where the current one is among them, and whether it is in view.
    const marks = () =>
      page.evaluate(() => {
        const row = document.querySelector('#logs-viewer .lv-row[data-line="2"]');
        const ms = Array.from(row.querySelectorAll('mark.lv-match'));
        const cur = ms.findIndex((m) => m.classList.contains('lv-match-current'));
        const box = document.getElementById('logs-viewer').getBoundingClientRect();
        const r = cur >= 0 ? ms[cur].getBoundingClientRect() : null;
        return { n: ms.length, cur, shown: !!r && r.top >= box.top && r.bottom <= box.bottom, same: row.dataset.probe === 'kept' };
      });
    const first = await marks();
    assert.ok(first.n > 10 && first.n < 1000, `${first.n} marks`);
    assert.deepEqual([first.cur, first.shown], [0, true]);
    // Next inside the marks drawn moves the current look alone: the row stays.
    await page.$eval('#logs-viewer .lv-row[data-line="2"]', (row) => (row.dataset.probe = 'kept'));
    await page.keyboard.press('Enter');
    await waitFor('the second match', async () => (await status()) === `2${cap}`);
    assert.deepEqual(await marks(), { ...first, cur: 1, same: true });
    // Previous twice wraps to the last kept match, past the marks drawn: the row is drawn
    // again around it, as many marks as before, the current one last.
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.press('Shift+Enter');
    await waitFor('the last kept match', async () => (await status()) === `1,000${cap}`);
    await frames(page);
    assert.deepEqual(await marks(), { n: first.n, cur: first.n - 1, shown: true, same: false });
    // And Next wraps back to the first.
    await page.keyboard.press('Enter');
    await waitFor('the first match again', async () => (await status()) === `1${cap}`);
    await frames(page);
    assert.deepEqual(await marks(), { ...first, same: false });
  });

  test('Copy line: on the row under the pointer, even as rows are drawn anew, and next to the line number from the keyboard', async () => {
    const page = await fed(Array.from({ length: 30 }, (_, i) => `row ${i + 1}`));
    await page.evaluate(() => {
      navigator.clipboard.writeText = (t) => {
        window.copiedText = t;
        return Promise.resolve();
      };
    });
    const copied = async (want) => {
      await waitFor(`"${want}" copied`, () => page.evaluate((w) => window.copiedText === w, want));
      await page.evaluate(() => (window.copiedText = undefined));
    };
    const button = (n) => `#logs-viewer .lv-row[data-line="${n}"] .lv-copy-line`;
    await page.hover('#logs-viewer .lv-row[data-line="10"]');
    assert.equal(await page.getAttribute(button(10), 'aria-label'), 'Copy line 10');
    assert.equal(await page.$eval(button(10), (b) => getComputedStyle(b).opacity), '1');
    await page.click(button(10));
    await copied('row 10');
    // Lines arrive under a still pointer: the row now under it shows the button.
    await page.hover('#logs-viewer .lv-row[data-line="25"]');
    await page.evaluate(async () => {
      const v = window.KovaLogViewer.get('logs-viewer');
      for (let i = 0; i < 5; i++) {
        v.push({ timestamp_ms: 1700000000000, kind: 'stdout', line: `more ${i}` });
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 60)));
      }
    });
    await waitFor('the button on the row under the pointer', () =>
      page.evaluate(() => {
        const row = document.querySelector('#logs-viewer .lv-row:hover');
        const b = row && row.querySelector('.lv-copy-line');
        return !!b && b.getAttribute('aria-label') === `Copy line ${row.dataset.line}` && getComputedStyle(b).opacity === '1';
      })
    );
    // From the keyboard: Tab from a line's number reaches its Copy line, Enter copies, and
    // the next Tab goes on to the next line's number.
    await page.mouse.move(0, 0);
    await page.focus('#logs-viewer .lv-row[data-line="20"] .lv-num');
    await page.keyboard.press('Tab');
    const active = () => page.evaluate(() => [document.activeElement.getAttribute('aria-label'), getComputedStyle(document.activeElement).opacity]);
    assert.deepEqual(await active(), ['Copy line 20', '1']);
    await page.keyboard.press('Enter');
    await copied('row 20');
    await page.keyboard.press('Tab');
    assert.deepEqual(await active(), ['Link to line 21', '1']);
    await page.keyboard.press('Tab');
    assert.deepEqual(await active(), ['Copy line 21', '1']);
  });

  test('a line past the fold: find counts all of it, Next opens the fold, Copy line and Download hold it whole', async () => {
    const long = 'x '.repeat(100000) + 'lastword';
    const page = await fed(['before', long, 'after']);
    const row = '#logs-viewer .lv-row[data-line="2"]';
    const unfold = `${row} .lv-unfold`;
    assert.equal(await page.getAttribute(unfold, 'aria-label'), 'Show all 200,008 characters');
    assert.ok((await page.textContent(`${row} .log-line`)).length < 70000);

    await page.fill('#logs-viewer-find', 'lastword');
    await page.keyboard.press('Enter');
    await waitFor('the match', async () => (await page.textContent('#logs-viewer-find-status')) === '1 of 1');
    await frames(page);
    // The fold opened and the mark is on screen.
    assert.equal(await page.$(unfold), null);
    const onScreen = await page.evaluate(() => {
      const mk = document.querySelector('#logs-viewer mark.lv-match-current');
      const box = document.getElementById('logs-viewer').getBoundingClientRect();
      const r = mk.getBoundingClientRect();
      return mk.textContent === 'lastword' && r.top >= box.top && r.bottom <= box.bottom;
    });
    assert.equal(onScreen, true);

    await page.evaluate(() => {
      navigator.clipboard.writeText = (t) => {
        window.copiedText = t;
        return Promise.resolve();
      };
    });
    await page.hover(row);
    // The button shows its icon where it shows at all: on the row under the pointer.
    const glyph = (sel) => page.$eval(`${sel} .lv-copy-line .bi`, (i) => getComputedStyle(i, '::before').content);
    assert.notEqual(await glyph(row), 'none');
    await page.click(`${row} .lv-copy-line`);
    await waitFor('copied', () => page.evaluate(() => window.copiedText !== undefined));
    assert.equal(await page.evaluate(() => window.copiedText), long);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#tab-logs [aria-label="Download log"]')]);
    const lines = fs.readFileSync(await download.path(), 'utf8').split('\n');
    assert.equal(lines[1].endsWith(`stdout| ${long}`), true);

    // The fold button works from the keyboard.
    await fed(['before', long, 'after'], { page });
    await page.focus(unfold);
    await page.keyboard.press('Enter');
    await frames(page);
    assert.equal(await page.$(unfold), null);
    assert.ok((await page.textContent(`${row} .log-line`)).includes('lastword'));
  });

  test('carriage returns show what a terminal shows; copy and download keep the whole text', async () => {
    const E = '\u001b';
    const texts = ['progress 10%\rprogress 100%', 'abcdef\rXY', 'kept\r', `${E}[31mred${E}[0m text\rok`];
    const page = await fed(texts);
    const shown = await page.$$eval('#logs-viewer .lv-row .log-line', (ls) => ls.map((l) => l.textContent.replace(/^\[[^\]]*\]stdout\| /, '')));
    assert.deepEqual(shown, ['progress 100%', 'XYcdef', 'kept', 'okd text']);
    assert.equal(await page.textContent('#logs-viewer .lv-row[data-line="4"] .ansi-fg-1'), 'd');
    // Find searches what is shown.
    await page.fill('#logs-viewer-find', 'progress 10%');
    await waitFor('no match', async () => (await page.textContent('#logs-viewer-find-status')) === 'No matches');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#tab-logs [aria-label="Download log"]')]);
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.deepEqual(text.split('\n').slice(0, 4).map((l) => l.replace(/^\S+ stdout\| /, '')), ['progress 10%\rprogress 100%', 'abcdef\rXY', 'kept\r', 'red text\rok']);
  });

  test('an empty viewer says "No output yet" once loading is over, never as a line', async () => {
    const page = await stack.page('#/logs', { viewport: { width: 1200, height: 900 } });
    const empty = '#logs-viewer .lv-empty';
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').clear());
    assert.equal(await page.isVisible(empty), false);
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').setLoaded(true));
    await frames(page);
    assert.equal(await page.isVisible(empty), true);
    assert.equal(await page.textContent(empty), 'No output yet');
    assert.equal(await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lineCount()), 0);
    assert.equal(await page.$$eval('#logs-viewer .log-line', (l) => l.length), 0);
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').pushAll([{ kind: 'stdout', line: 'one' }]));
    await frames(page);
    assert.equal(await page.isVisible(empty), false);
    // clear() starts loading again: nothing is said until the page says it is over.
    await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').clear());
    await frames(page);
    assert.equal(await page.isVisible(empty), false);
  });

  test('lines the runner no longer holds: numbers, links, the notice and the download count from the whole output', async () => {
    const texts = Array.from({ length: 50 }, (_, i) => `line ${i + 1000}`);
    const page = await fed(texts);
    const view = (fn, arg) => page.evaluate(([fn, arg]) => window.KovaLogViewer.get('logs-viewer')[fn](arg), [fn, arg]);
    const time = await page.evaluate(() => new Date(1700000000000).toLocaleTimeString());
    // A link names a line of the whole output before the page knows how many lines came first.
    assert.equal(await view('revealLine', 1010), false);
    await view('setEarlierLinesMissing', 1000);
    await frames(page);
    assert.equal(await page.textContent('#logs-viewer .lv-target .log-line'), `[${time}]stdout| line 1009`);
    assert.equal(await page.textContent('#logs-viewer .lv-target .lv-num'), '1010');
    assert.equal(await page.textContent('#logs-viewer-notice'), 'The runner no longer holds the earliest 1,000 lines of this session.');
    assert.equal(await view('revealLine', 5), false);
    assert.equal(await view('revealLine', 1050), true);
    await page.keyboard.press('End');
    await frames(page);
    assert.equal((await endGap(page)).line, '1050');

    // The count grows (the page learnt more): every number moves with it, and a line a link
    // named that is no longer held stays unmarked.
    await view('revealLine', 1010);
    await view('setEarlierLinesMissing', 1200);
    await frames(page);
    assert.equal(await page.$('#logs-viewer .lv-target'), null);
    await page.focus('#logs-viewer');
    await page.keyboard.press('End');
    await frames(page);
    assert.equal((await endGap(page)).line, '1250');
    assert.equal(await page.textContent('#logs-viewer .lv-row[data-line="1250"] .lv-num'), '1250');
    assert.equal(await page.textContent('#logs-viewer-notice'), 'The runner no longer holds the earliest 1,200 lines of this session.');
    assert.equal(await view('earlierLinesMissing'), 1200);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#tab-logs [aria-label="Download log"]')]);
    const lines = fs.readFileSync(await download.path(), 'utf8').split('\n');
    assert.equal(lines[0], '[The earliest 1,200 lines of this session are not in this log: the runner no longer holds them. It starts at line 1,201.]');
    assert.equal(lines[1].endsWith('stdout| line 1000'), true);
    assert.equal(lines.length, 52);
  });
});
