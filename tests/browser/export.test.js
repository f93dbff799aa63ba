'use strict';
// "Export session": the downloaded file holds the session's script, facts and every line with
// its number and colours, and opens offline in a fresh browser, loading nothing.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');

const E = '\u001b';

describe('export a session', () => {
  // Room for the large session below, whose earliest lines the runner still drops.
  const stack = useStack({ sim: { ringLines: 20000 } });

  async function exportFrom(page, id) {
    await page.waitForSelector('#detail-export-btn:not([disabled])');
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export session' }).click()]);
    assert.equal(download.suggestedFilename(), `session-${id}.html`);
    return fs.readFileSync(await download.path(), 'utf8');
  }

  // Opens the file in a new browser context that cannot reach any network, and reports every
  // request the page still tries.
  async function openOffline(html) {
    const context = await stack.browser.newContext({ viewport: { width: 1000, height: 700 } });
    stack.contexts.push(context);
    const tried = [];
    await context.route('**/*', (route) => {
      tried.push(route.request().url());
      return route.abort();
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.setContent(html);
    return { page, tried, errors };
  }

  const rows = (page) =>
    page.$$eval('#log-lines .l', (ls) =>
      ls.map((l) => ({
        n: l.querySelector('.n').textContent,
        text: l.querySelector('.x').textContent,
        err: l.classList.contains('e'),
        styled: Array.from(l.querySelectorAll('.x span')).map((s) => [s.textContent, s.className, getComputedStyle(s).color]),
      }))
    );

  test('a finished session: script, status, reason and coloured, numbered lines, offline', async () => {
    const script = [
      `print(${JSON.stringify(`${E}[31mred${E}[0m plain`)});`,
      'print("<b>not bold</b> & so on");',
      'eprint("warning");',
      'throw "disk full";',
    ].join('\n');
    const id = await stack.runScript(script);
    const page = await stack.page(`#/sessions/${id}`);
    await page.waitForFunction(() => document.querySelectorAll('#detail-log-viewer .log-line').length === 4);
    const html = await exportFrom(page, id);
    assert.ok((await toastTexts(page)).includes(`Exported #${id}: 4 lines in session-${id}.html`));

    const { page: file, tried, errors } = await openOffline(html);
    const shown = await rows(file);
    assert.deepEqual(
      shown.map((r) => [r.n, r.text, r.err]),
      [
        ['1', 'red plain', false],
        ['2', '<b>not bold</b> & so on', false],
        ['3', 'warning', true],
        ['4', 'Runtime error: disk full', true],
      ]
    );
    const [red] = shown[0].styled;
    assert.deepEqual(red.slice(0, 2), ['red', 'ansi-fg-1']);
    const plainColour = await file.$eval('#log-lines .l .x', (x) => getComputedStyle(x).color);
    assert.notEqual(red[2], plainColour, 'red is shown in a colour of its own');
    assert.equal(await file.textContent('pre.script'), script);
    const facts = await file.$$eval('dl div', (ds) => ds.map((d) => d.textContent));
    assert.ok(facts.includes('Statusfailed'), facts.join(' | '));
    assert.ok(facts.includes('Reasondisk full'), facts.join(' | '));
    assert.equal(await file.title(), `Run #${id} \u2013 failed`);
    assert.deepEqual(tried, [], 'the file loads nothing');
    assert.deepEqual(errors, []);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('a large session is packed and unpacked offline, after the lines the runner no longer holds', async () => {
    const total = 25000;
    const pad = 'x'.repeat(60);
    const id = await stack.runScript(`repeat(${total}) {\nprint("line {#} ${pad}");\n}`, { timeout: 60000 });
    const page = await stack.page(`#/sessions/${id}`);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'idle');
    const html = await exportFrom(page, id);
    assert.ok(html.includes('id="log-data"'), 'the lines are packed');
    assert.ok(html.length < 2 * 1024 * 1024, `small enough to mail: ${html.length} bytes`);

    const { page: file, tried, errors } = await openOffline(html);
    // Unpacked, or failed with a message (a busy machine may take a while either way).
    await file.waitForFunction(() => !document.getElementById('log-unpacking'), null, { timeout: 90000 });
    assert.equal(await file.locator('#log-lines .l').count(), 20000, await file.evaluate(() => document.getElementById('log-lines').textContent.slice(0, 200)));
    assert.equal(await file.textContent('.dropped'), 'The runner no longer held the earliest 5000 lines of this run.');
    const ends = await file.$$eval('#log-lines .l', (ls) => [ls[0], ls[ls.length - 1]].map((l) => [l.querySelector('.n').textContent, l.querySelector('.x').textContent]));
    assert.deepEqual(ends, [
      ['5001', `line 5000 ${pad}`],
      ['25000', `line 24999 ${pad}`],
    ]);
    assert.deepEqual(tried, []);
    assert.deepEqual(errors, []);
  });

  test('a failed read says so and the button can be used again', async () => {
    const id = await stack.runScript('print("one");');
    const page = await stack.page(`#/sessions/${id}`);
    await page.waitForFunction(() => document.querySelectorAll('#detail-log-viewer .log-line').length === 1);
    await fakeRunner(page, `${stack.baseUrl}rpc`, { session_logs: fakeRunner.error(-32000, 'Server error: the disk is gone') });
    await page.click('#detail-export-btn');
    await waitFor('the failure', async () => (await toastTexts(page)).some((t) => t.startsWith('Export failed: ') && t.includes('the disk is gone')));
    await page.waitForSelector('#detail-export-btn:not([disabled])');
    await page.unroute(`${stack.baseUrl}rpc`);
    const html = await exportFrom(page, id);
    assert.ok(html.includes('>one</span>'));
  });
});
