'use strict';
// Search every run with the real stack: the view from its button, its key and its route; results
// grouped by session, newest first, with links to their lines in the whole output; Find's
// options; and the errors: an invalid expression, a session the runner no longer holds, a runner
// that stops answering, Cancel.
const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useStack, waitFor, fakeRunner, ROOT } = require('./harness');

const AXE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// Only the last RING lines of a session stay with the runner, so the long session below has
// lost its first lines: its matches must still carry their numbers in the whole output.
const RING = 50;

const script = (lines) => lines.map((l) => `print("${l}");`).join('\n');

// The results as [session id, status, count text, [[line number, marked text, link], ...]].
function groups(page) {
  return page.$$eval('#search-results .search-group', (els) =>
    els.map((g) => [
      Number(g.dataset.sessionId),
      g.querySelector('.status-badge').textContent,
      g.querySelector('.search-count').textContent,
      Array.from(g.querySelectorAll('.search-line-link')).map((a) => [
        Number(a.querySelector('.search-line-no').textContent),
        a.querySelector('mark').textContent,
        a.getAttribute('href'),
      ]),
    ])
  );
}

const statusText = (page) => page.textContent('#search-status-text');
const waitStatus = (page, re, opts) => waitFor(`search status ${re}`, async () => re.test(await statusText(page)), opts);

// Every session_logs call the page sends, by session id.
function countLogCalls(page) {
  const ids = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/rpc') || req.method() !== 'POST') return;
    const body = JSON.parse(req.postData() || '{}');
    if (body.method === 'session_logs') ids.push(body.params.session_id);
  });
  return ids;
}

describe('search every run', () => {
  const stack = useStack({ sim: { ringLines: RING } });
  const ids = {};

  before(async () => {
    // Oldest first; the view lists them newest first.
    ids.disk = await stack.runScript(script(['boot ok', 'ERROR disk full', 'retrying', 'error: disk still full', 'done']));
    ids.quiet = await stack.runScript(script(['all good', 'nothing to see']));
    ids.many = await stack.runScript(script(Array.from({ length: 9 }, (_, i) => `Error ${i + 1} of 9`)));
    ids.failed = await stack.runScript('print("starting");\nthrow "Timeout error in step 2";');
    // 80 lines of which the runner keeps the last 50: the needle is line 70 of the output.
    ids.long = await stack.runScript(script(Array.from({ length: 80 }, (_, i) => (i === 69 ? 'the needle is here' : `hay ${i + 1}`))));
  }, { timeout: 60000 });

  test('from the navbar button: results stream in grouped by session, newest first, each line a link to it in the whole output', async () => {
    const page = await stack.page('#/sessions', { viewport: { width: 1400, height: 900 } });
    const button = page.getByRole('button', { name: 'Search every run', exact: true });
    assert.equal(await button.getAttribute('title'), 'Search every run (Ctrl+Shift+F)');
    await button.click();
    await waitFor('the search view', () => page.isVisible('#tab-search'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search-query');
    await page.keyboard.type('error');
    await page.keyboard.press('Enter');
    await waitStatus(page, /^Searched 5 sessions: /);
    assert.equal(await page.evaluate(() => location.hash), '#/search?q=error');
    const got = await groups(page);
    const link = (id, n) => `#/sessions/${id}?line=${n}`;
    assert.deepEqual(got, [
      [ids.failed, 'failed', '2 matches', [[2, 'error', link(ids.failed, 2)]]],
      [ids.many, 'succeeded', '9 matches', [1, 2, 3, 4, 5].map((n) => [n, 'Error', link(ids.many, n)])],
      [ids.disk, 'succeeded', '2 matches', [[2, 'ERROR', link(ids.disk, 2)], [4, 'error', link(ids.disk, 4)]]],
    ]);
    assert.equal(await statusText(page), 'Searched 5 sessions: 13 matches in 3 sessions.');
    // Lines beyond the first few are one click away, and the page says so.
    assert.equal(await page.textContent(`#search-results [data-session-id="${ids.many}"] .search-more`), `4 more matching lines in #${ids.many}`);
    assert.match(await page.textContent('#search-notes'), /Each session shows its first matching lines/);
    assert.equal(await page.isHidden('#search-cancel'), true);
    assert.equal(await page.getAttribute(`#search-results [data-session-id="${ids.disk}"] .search-session-link`, 'href'), `#/sessions/${ids.disk}`);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('a line the runner no longer holds keeps its number in the whole output, and its link opens the session there', async () => {
    const page = await stack.page('#/search?q=needle');
    await waitStatus(page, /^Searched 5 sessions: 1 match in 1 session\.$/);
    const href = `#/sessions/${ids.long}?line=70`;
    assert.deepEqual(await groups(page), [[ids.long, 'succeeded', '1 match', [[70, 'needle', href]]]]);
    await page.click(`a[href="${href}"]`);
    await waitFor('line 70 marked in the detail view', async () => {
      const row = await page.$('#detail-log-viewer .lv-row.lv-target');
      return row && (await row.getAttribute('data-line')) === '70' && /the needle is here/.test(await row.textContent());
    });
    // Back comes to the same results without searching again.
    const calls = countLogCalls(page);
    await page.goBack();
    await waitFor('the search view again', () => page.isVisible(`#search-results a[href="${href}"]`));
    assert.deepEqual(calls, []);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('Find\'s options, from the route and from the boxes; the key opens the view from any tab', async () => {
    const page = await stack.page('#/search?q=ERROR&case=1');
    await waitStatus(page, /^Searched 5 sessions: 1 match in 1 session\.$/);
    assert.equal(await page.isChecked('#search-case'), true);
    assert.deepEqual((await groups(page)).map((g) => g[0]), [ids.disk]);
    // Ticking "Regular expression" searches again at once.
    await page.fill('#search-query', 'err(or)?\\s+(disk|\\d)');
    await page.uncheck('#search-case');
    await waitStatus(page, /^Searched 5 sessions: no matches\.$/); // as plain text
    await page.check('#search-regex');
    await waitFor('the regex route', async () => (await page.evaluate(() => location.hash)) === '#/search?q=err(or)%3F%5Cs%2B(disk%7C%5Cd)&re=1');
    await waitStatus(page, /^Searched 5 sessions: 10 matches in 2 sessions\.$/);
    assert.deepEqual((await groups(page)).map((g) => [g[0], g[2]]), [[ids.many, '9 matches'], [ids.disk, '1 match']]);

    await page.evaluate(() => window.navigate('/stats'));
    await waitFor('the stats tab', () => page.isVisible('#tab-stats'));
    await page.keyboard.press('Control+Shift+F');
    await waitFor('the search view from the key', () => page.isVisible('#tab-search'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search-query');
    assert.equal(await page.inputValue('#search-query'), 'err(or)?\\s+(disk|\\d)', 'the last search stays');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('an invalid regular expression says so and sends nothing', async () => {
    const page = await stack.page('#/sessions');
    const calls = countLogCalls(page);
    await page.evaluate(() => window.navigate('/search?q=(disk&re=1'));
    await waitFor('the error', () => page.isVisible('#search-error'));
    assert.equal(await page.textContent('#search-error'), 'Invalid regular expression: /(disk/gi: Unterminated group');
    assert.equal(await page.getAttribute('#search-query', 'aria-invalid'), 'true');
    assert.equal(await page.locator('#search-results .search-group').count(), 0);
    // The same text as plain text is fine.
    await page.uncheck('#search-regex');
    await waitStatus(page, /^Searched 5 sessions: no matches\.$/);
    assert.equal(await page.isHidden('#search-error'), true);
    assert.equal(await page.getAttribute('#search-query', 'aria-invalid'), null);
    assert.equal(calls.length, 5, 'one call per session, none for the invalid pattern');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('a session the runner no longer holds is noted and the search goes on', async () => {
    const page = await stack.page('#/sessions');
    await fakeRunner(page, '**/rpc', {
      session_logs: (p) => (p.session_id === ids.disk ? fakeRunner.error(-32000, `Server error: unknown session_id ${ids.disk}`) : fakeRunner.pass),
    });
    await page.evaluate(() => window.navigate('/search?q=error'));
    await waitStatus(page, /^Searched 5 sessions: 11 matches in 2 sessions\.$/);
    assert.deepEqual((await groups(page)).map((g) => g[0]), [ids.failed, ids.many]);
    assert.match(await page.textContent('#search-notes'), new RegExp(`^1 session no longer held by the runner, skipped: #${ids.disk}\\.`));
    assert.deepEqual(page.kovaErrors, []);
  });

  test('a search worker script that cannot be loaded leaves the search to the page, with the same results', async () => {
    const page = await stack.page('#/sessions');
    await page.route(/search-worker\.js/, (route) => route.fulfill({ status: 404, body: 'gone' }));
    await page.evaluate(() => window.navigate('/search?q=error'));
    await waitStatus(page, /^Searched 5 sessions: /);
    assert.equal(await statusText(page), 'Searched 5 sessions: 13 matches in 3 sessions.');
    assert.deepEqual((await groups(page)).map((g) => [g[0], g[2]]), [[ids.failed, '2 matches'], [ids.many, '9 matches'], [ids.disk, '2 matches']]);
    // The next search too.
    await page.evaluate(() => window.navigate('/search?q=needle'));
    await waitStatus(page, /^Searched 5 sessions: 1 match in 1 session\.$/);
    assert.deepEqual(page.kovaErrors.filter((e) => !/search-worker\.js|404/.test(e)), []);
  });

  test('Cancel stops a search the runner holds up, at once', async () => {
    const page = await stack.page('#/sessions');
    await fakeRunner(page, '**/rpc', { session_logs: () => new Promise(() => {}) });
    await page.evaluate(() => window.navigate('/search?q=error'));
    await waitFor('Cancel', () => page.isVisible('#search-cancel'));
    // Cancel shows while the list of sessions is still being read; the count follows it.
    await waitStatus(page, /^Searched 0 of 5 sessions$/);
    await page.click('#search-cancel');
    // The search runs in a worker: its end comes back in a message, then a frame draws it.
    await waitStatus(page, /^Search cancelled/, { timeout: 2000 });
    assert.equal(await statusText(page), 'Search cancelled. Searched 0 of 5 sessions: no matches.');
    assert.equal(await page.isHidden('#search-cancel'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search-query');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('a runner that stops answering mid-search: each call has a deadline, then the search stops with what it found', async () => {
    const page = await stack.page('#/sessions');
    await fakeRunner(page, '**/rpc', {
      // The newest session is answered, the runner is quiet about every other.
      session_logs: (p) => (p.session_id === ids.long ? fakeRunner.pass : new Promise(() => {})),
    });
    const t0 = Date.now();
    await page.evaluate(() => window.navigate('/search?q=hay'));
    await waitFor('the first result', () => page.isVisible(`#search-results [data-session-id="${ids.long}"]`));
    assert.equal(await page.isVisible('#search-cancel'), true);
    await waitStatus(page, /^Search stopped/, { timeout: 20000 });
    assert.ok(Date.now() - t0 >= 9000, 'stopped at the deadline, not before');
    assert.equal(await statusText(page), 'Search stopped: the runner stopped answering (no answer within 10 s). Searched 1 of 5 sessions: 49 matches in 1 session.');
    assert.deepEqual((await groups(page)).map((g) => g[0]), [ids.long]);
    assert.equal(await page.isHidden('#search-cancel'), true);
    assert.deepEqual(page.kovaErrors, []);
  });

  for (const theme of ['dark', 'light']) {
    test(`${theme} theme, 700 and 1400 px wide: the view with results, notes and an error is free of WCAG A and AA violations, fits, and works from the keyboard`, async () => {
      for (const width of [700, 1400]) {
        const page = await stack.page('#/sessions', { viewport: { width, height: 800 } });
        await page.evaluate((t) => document.documentElement.setAttribute('data-bs-theme', t), theme);
        await page.addScriptTag({ path: AXE });
        await page.evaluate(() => window.navigate('/search?q=error'));
        await waitStatus(page, /^Searched 5 sessions: /);
        await page.waitForTimeout(250); // hover and focus colours settle
        const check = async (what) => {
          const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }), WCAG_TAGS);
          const found = result.violations.flatMap((v) => v.nodes.map((n) => `${what}: ${v.id}: ${n.target.join(' ')}`));
          assert.deepEqual(found, [], `${width} px`);
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${what} fits ${width} px`);
        };
        await check('results');
        // From the field, Tab reaches the options, Search and then the results; Enter follows a link.
        await page.focus('#search-query');
        const order = [];
        for (let i = 0; i < 5; i++) {
          await page.keyboard.press('Tab');
          order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('href')));
        }
        assert.deepEqual(order, ['search-case', 'search-regex', 'search-submit', `#/sessions/${ids.failed}`, `#/sessions/${ids.failed}?line=2`]);
        await page.keyboard.press('Enter');
        await waitFor('the session opened from the keyboard', async () => (await page.evaluate(() => location.hash)) === `#/sessions/${ids.failed}?line=2`);
        await page.evaluate(() => window.navigate('/search?q=(&re=1'));
        await waitFor('the error', () => page.isVisible('#search-error'));
        await check('invalid expression');
        assert.deepEqual(page.kovaErrors, []);
        await page.context().close();
      }
    });
  }
});
