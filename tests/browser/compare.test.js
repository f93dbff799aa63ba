'use strict';
// Compare two runs (#/compare/A/B): reached from the route, the session view and the Sessions
// list's selection; summary counts on known outputs, layouts, "Ignore numbers and times",
// moving between differences, line links, the scripts' comparison, and the errors it shows.
const path = require('node:path');
const { before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner, ROOT } = require('./harness');

const AXE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');

// Two scripts whose outputs differ in three places: a changed line (only by its number and
// duration), a line only in the first, and a line only in the second.
const FIRST = ['alpha', 'run 1 took 12ms at 10:42:07', 'beta', 'gamma', 'delta', 'only in first', 'omega'];
const SECOND = ['alpha', 'run 2 took 315ms at 10:43:59', 'beta', 'gamma', 'delta', 'omega', 'extra'];
const script = (lines) => lines.map((l) => `print("${l}");`).join('\n');

// A long output: `blocks` blocks of 19 shared numbered lines and one that names the side.
const blocks = (n, tag) => `repeat(${n}) {\n${'print("row {#}");\n'.repeat(19)}print("${tag} {#}");\n}`;

async function shown(page) {
  await page.waitForFunction(() => {
    const s = document.getElementById('compare-summary');
    const busy = document.getElementById('compare-output').getAttribute('aria-busy');
    return s && /^\d+ differences?$/.test(s.textContent) && busy === 'false';
  });
  return page.textContent('#compare-summary');
}

// The drawn rows of the output: type, left and right numbers, text.
function drawnRows(page) {
  return page.$$eval('#compare-output .cmp-row', (rows) =>
    rows.map((r) => {
      const type = Array.from(r.classList).find((c) => c !== 'cmp-row' && c !== 'cmp-current').slice(4);
      if (type === 'skip') return [type, r.textContent];
      const cells = Array.from(r.children);
      if (document.getElementById('compare-output').classList.contains('compare-split')) {
        return [type, cells[0].textContent, cells[1].textContent, cells[2].textContent, cells[3].textContent];
      }
      return [type, cells[0].textContent, cells[1].textContent, cells[3].textContent];
    })
  );
}

describe('compare two runs', () => {
  const stack = useStack({ sim: { seed: true } });
  let first;
  let second;
  let sameA;
  let other;
  let sameB;
  let longA;
  let longB;

  before(async () => {
    first = await stack.runScript(script(FIRST));
    second = await stack.runScript(script(SECOND));
    sameA = await stack.runScript('print("same");\nprint("again");');
    other = await stack.runScript('print("between");');
    sameB = await stack.runScript('print("same");\nprint("again");');
    longA = await stack.runScript(blocks(40, 'A'));
    longB = await stack.runScript(blocks(40, 'B'));
  });

  test('opened by its route: the summary, both layouts, the option, the scripts and the line links', async () => {
    const page = await stack.page(`#/compare/${first}/${second}`);
    assert.equal(await shown(page), '3 differences');
    assert.equal(await page.evaluate(() => document.querySelector('.tab-pane.active').id), 'tab-compare');
    assert.equal(await page.textContent('#compare-title'), `Compare #${first} with #${second}`);
    assert.equal(await page.getAttribute('#compare-unified', 'aria-pressed'), 'true');
    assert.deepEqual(await drawnRows(page), [
      ['same', '1', '1', 'alpha'],
      ['del', '2', '', 'run 1 took 12ms at 10:42:07'],
      ['add', '', '2', 'run 2 took 315ms at 10:43:59'],
      ['same', '3', '3', 'beta'],
      ['same', '4', '4', 'gamma'],
      ['same', '5', '5', 'delta'],
      ['del', '6', '', 'only in first'],
      ['same', '7', '6', 'omega'],
      ['add', '', '7', 'extra'],
    ]);
    const links = await page.$$eval('#compare-output .cmp-del a.cmp-num, #compare-output .cmp-add a.cmp-num', (as) =>
      as.map((a) => [a.getAttribute('href'), a.getAttribute('aria-label')])
    );
    assert.deepEqual(links, [
      [`#/sessions/${first}?line=2`, `Line 2 of #${first}`],
      [`#/sessions/${second}?line=2`, `Line 2 of #${second}`],
      [`#/sessions/${first}?line=6`, `Line 6 of #${first}`],
      [`#/sessions/${second}?line=7`, `Line 7 of #${second}`],
    ]);

    // The scripts differ: their diff is shown (without links), with its own count.
    assert.equal(await page.textContent('#compare-script-status'), 'Scripts differ: 3 differences');
    assert.equal(await page.locator('#compare-script-diff .cmp-del').count(), 2);
    assert.equal(await page.locator('#compare-script-diff a').count(), 0);

    // Side by side pairs the changed lines.
    await page.click('#compare-side-by-side');
    assert.equal(await page.getAttribute('#compare-side-by-side', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#compare-unified', 'aria-pressed'), 'false');
    assert.deepEqual((await drawnRows(page)).slice(0, 3), [
      ['same', '1', 'alpha', '1', 'alpha'],
      ['change', '2', 'run 1 took 12ms at 10:42:07', '2', 'run 2 took 315ms at 10:43:59'],
      ['same', '3', 'beta', '3', 'beta'],
    ]);

    // Numbers, durations and clock times compare equal: one difference fewer.
    await page.check('#compare-ignore-numbers');
    assert.equal(await shown(page), '2 differences');
    assert.deepEqual((await drawnRows(page)).slice(0, 2), [
      ['same', '1', 'alpha', '1', 'alpha'],
      ['same', '2', 'run 1 took 12ms at 10:42:07', '2', 'run 2 took 315ms at 10:43:59'],
    ]);
    await page.uncheck('#compare-ignore-numbers');
    assert.equal(await shown(page), '3 differences');

    // The layout is remembered; a line number leads to that line of its session.
    await page.reload();
    assert.equal(await shown(page), '3 differences');
    assert.equal(await page.getAttribute('#compare-side-by-side', 'aria-pressed'), 'true');
    await page.click(`#compare-output a[href="#/sessions/${second}?line=7"]`);
    await page.waitForFunction((n) => location.hash === `#/sessions/${n}?line=7` && document.querySelector('#tab-detail.active'), second);
    await page.waitForSelector('#detail-log-viewer .lv-target[data-line="7"]');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('"Compare with previous run" leads from a session to the last earlier run of its script, or says why not', async () => {
    const page = await stack.page(`#/sessions/${sameB}`);
    const btn = '#detail-compare-btn';
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-disabled') === 'false', btn);
    assert.equal(await page.getAttribute(btn, 'title'), `Compare with #${sameA}`);
    await page.click(btn);
    await page.waitForFunction((h) => location.hash === h, `#/compare/${sameA}/${sameB}`);
    assert.equal(await shown(page), '0 differences');
    assert.equal(await page.textContent('#compare-script-status'), 'Same script');
    assert.equal(await page.isVisible('#compare-script-diff'), false);
    assert.equal(await page.isDisabled('#compare-next'), true);

    // The first run of a script has none: the button stays reachable and says so.
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), other);
    await page.waitForFunction((s) => document.querySelector(s).title === 'No earlier run of this script', btn);
    assert.equal(await page.getAttribute(btn, 'aria-disabled'), 'true');
    await page.focus(btn);
    await page.keyboard.press('Enter');
    await waitFor('the reason as a toast', async () => (await toastTexts(page)).includes('No earlier run of this script'));
    assert.equal(await page.evaluate(() => location.hash), `#/sessions/${other}`);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('"Compare" in the Sessions list works with exactly two selected, the lower id on the left', async () => {
    const page = await stack.page('#/sessions');
    const check = (id) => page.check(`#sessions-tbody tr[data-session-id="${id}"] .session-check`);
    await page.waitForSelector(`#sessions-tbody tr[data-session-id="${second}"]`);
    await check(second);
    assert.equal(await page.isDisabled('#sessions-compare-btn'), true);
    await check(1);
    assert.equal(await page.isDisabled('#sessions-compare-btn'), false);
    await check(2);
    assert.equal(await page.isDisabled('#sessions-compare-btn'), true);
    await page.uncheck(`#sessions-tbody tr[data-session-id="1"] .session-check`);
    await page.click('#sessions-compare-btn');
    await page.waitForFunction((h) => location.hash === h, `#/compare/2/${second}`);
    // Seeded #2 printed "working" and an error; the second printed seven other lines.
    assert.equal(await shown(page), '1 difference');
    const types = (await drawnRows(page)).map((r) => r[0]);
    assert.deepEqual(types.filter((t) => t === 'del').length, 2);
    assert.deepEqual(types.filter((t) => t === 'add').length, 7);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('next and previous difference, by button and by key, keep the current one in view with few rows drawn', async () => {
    const page = await stack.page(`#/compare/${longA}/${longB}`, { viewport: { width: 700, height: 800 } });
    assert.equal(await shown(page), '40 differences');
    const total = await page.evaluate(() => document.querySelector('#compare-output .compare-spacer').offsetHeight / 20);
    const drawn = await page.locator('#compare-output .cmp-row').count();
    assert.ok(total > 300 && drawn < total / 2, `${drawn} of ${total} rows drawn`);

    const current = () =>
      page.evaluate(() => {
        const rows = Array.from(document.querySelectorAll('#compare-output .cmp-current'));
        const box = document.getElementById('compare-output').getBoundingClientRect();
        const inView = rows.length > 0 && rows.every((r) => {
          const b = r.getBoundingClientRect();
          return b.top >= box.top - 1 && b.bottom <= box.bottom + 1; // within a pixel: the pane sits at a fractional offset
        });
        return [document.getElementById('compare-position').textContent, rows.map((r) => r.lastChild.textContent), inView];
      });
    await page.click('#compare-next');
    assert.deepEqual(await current(), ['Difference 1 of 40', ['A 19', 'B 19'], true]);
    await page.focus('#compare-output');
    await page.keyboard.press('n');
    assert.deepEqual(await current(), ['Difference 2 of 40', ['A 39', 'B 39'], true]);
    await page.keyboard.press('p');
    await page.keyboard.press('p');
    assert.deepEqual(await current(), ['Difference 40 of 40', ['A 799', 'B 799'], true], 'wraps to the last');
    await page.click('#compare-prev');
    assert.deepEqual(await current(), ['Difference 39 of 40', ['A 779', 'B 779'], true]);

    // Unchanged stretches between differences are collapsed.
    assert.ok((await drawnRows(page)).some((r) => r[0] === 'skip' && r[1] === '⋯ 13 unchanged lines'));

    // The keys belong to the view only while it is shown.
    await page.evaluate(() => window.navigate('/sessions'));
    await page.waitForSelector('#tab-sessions.active');
    await page.focus('#sessions-search');
    await page.keyboard.press('n');
    assert.equal(await page.inputValue('#sessions-search'), 'n');
    await page.evaluate(() => window.history.back());
    await page.waitForSelector('#tab-compare.active');
    assert.equal(await shown(page), '40 differences');
    assert.equal(await page.textContent('#compare-position'), '');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('bad routes, a vanished session, a runner error and a failed worker each end in a clear message', async () => {
    const page = await stack.page('#/sessions');
    const cases = [
      [`/compare/${first}/99999`, 'Session #99999 could not be loaded: Server error: unknown session_id 99999'],
      [`/compare/${first}/${first}`, `Session #${first} cannot be compared with itself: choose two different sessions`],
      ['/compare/abc/2', 'Not a session id: abc'],
      [`/compare/${first}`, 'A comparison names two sessions: #/compare/A/B'],
    ];
    for (const [route, message] of cases) {
      await page.evaluate((r) => window.navigate(r), route);
      await page.waitForFunction((m) => document.getElementById('compare-error').textContent === m, message);
      assert.equal(await page.isVisible('#compare-error'), true, route);
      assert.equal(await page.textContent('#compare-summary'), '', route);
      assert.equal(await page.getAttribute('#compare-output', 'aria-busy'), 'false', route);
      assert.equal(await page.locator('#compare-output .cmp-row').count(), 0, route);
    }

    // A runner that fails the output read.
    await fakeRunner(page, `${stack.baseUrl}rpc`, {
      session_logs: (params) => (params.session_id === second ? fakeRunner.error(-32000, 'Server error: ring unreadable') : fakeRunner.pass),
    });
    await page.evaluate((r) => window.navigate(r), `/compare/${first}/${second}`);
    await page.waitForFunction(
      (m) => document.getElementById('compare-error').textContent === m,
      `The output of #${second} could not be read: Server error: ring unreadable`
    );
    await page.unroute(`${stack.baseUrl}rpc`);
    assert.equal(await page.isVisible('#token-prompt'), false);

    // A service that refuses the page's token in the middle of the read: the message, and the
    // page asks for the token.
    let refusing = false;
    await fakeRunner(page, `${stack.baseUrl}rpc`, {
      // Only one side is refused, so that the message names it whichever answer comes first.
      session_logs: (params) => {
        if (params.session_id !== second) return fakeRunner.pass;
        refusing = true;
        return fakeRunner.http(401, 'Unauthorized');
      },
      session_get: () => (refusing ? fakeRunner.http(401, 'Unauthorized') : fakeRunner.pass),
    });
    await page.evaluate((r) => window.navigate(r), `/compare/${second}/${first}`);
    await page.waitForFunction((m) => document.getElementById('compare-error').textContent === m, `The output of #${second} could not be read: rpc HTTP 401`);
    await page.waitForFunction(() => !document.getElementById('token-prompt').hidden);
    await page.unroute(`${stack.baseUrl}rpc`);

    // A worker script that cannot be loaded.
    const fresh = await stack.page('#/sessions');
    await fresh.route(/compare-worker\.js/, (route) => route.fulfill({ status: 404, body: 'gone' }));
    await fresh.evaluate((r) => window.navigate(r), `/compare/${first}/${second}`);
    await fresh.waitForFunction(() => /^The outputs could not be compared: the compare worker failed/.test(document.getElementById('compare-error').textContent));
    assert.equal(await fresh.getAttribute('#compare-output', 'aria-busy'), 'false');
    // Back to a working comparison once the worker loads.
    await fresh.unroute(/compare-worker\.js/);
    await fresh.evaluate((r) => window.navigate(r), `/compare/${second}/${first}`);
    assert.equal(await shown(fresh), '3 differences');
    assert.equal(await fresh.isVisible('#compare-error'), false);
  });

  for (const theme of ['dark', 'light']) {
    test(`${theme} theme: the view is free of WCAG A and AA violations`, async () => {
      const page = await stack.page(`#/compare/${first}/${second}`);
      await page.evaluate((t) => document.documentElement.setAttribute('data-bs-theme', t), theme);
      await shown(page);
      await page.waitForSelector('#compare-script-diff .cmp-row');
      await page.click('#compare-next');
      await page.addScriptTag({ path: AXE });
      const result = await page.evaluate(() =>
        window.axe.run('#tab-compare', { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] }, resultTypes: ['violations'] })
      );
      // A line number is a link as tall as its line, which WCAG 2.5.8 exempts.
      const found = result.violations.flatMap((v) =>
        v.nodes.filter((n) => !(v.id === 'target-size' && /^<a class="cmp-num"/.test(n.html))).map((n) => `${v.id}: ${n.target.join(' ')}: ${n.failureSummary}`)
      );
      assert.deepEqual(found, []);
    });
  }
});
