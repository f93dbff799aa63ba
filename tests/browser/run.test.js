'use strict';
// Run Script form: the session_start request it sends and where it leads.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');

describe('run script form', () => {
  const stack = useStack({ sim: {} });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  function captureStarts(page) {
    const starts = [];
    page.on('request', (r) => {
      if (r.url() !== rpcUrl()) return;
      const msg = JSON.parse(r.postData());
      if (msg.method === 'session_start') starts.push(msg.params);
    });
    return starts;
  }

  async function setRows(page, rows) {
    await page.evaluate((list) => {
      const box = document.getElementById('run-script-env-vars');
      box.textContent = '';
      for (const [k, v] of list) {
        window.addEnvVarRow();
        const row = box.lastElementChild;
        row.querySelector('.env-key').value = k;
        row.querySelector('.env-val').value = v;
      }
    }, rows);
  }

  test('the request body follows the fields; a start leads to the session in Logs', async () => {
    const page = await stack.page('#/run');
    const starts = captureStarts(page);
    assert.equal(await page.locator('#run-script-env-vars .env-var-row').count(), 1, 'one empty row at start-up');
    await page.fill('#run-script-source', 'print("hi");');
    await page.fill('#run-script-working-dir', '');
    await setRows(page, [
      [' A ', 'first'],
      ['A', ' second '],
      ['  ', 'dropped'],
      ['B', ''],
    ]);
    await page.fill('#run-script-timeout-ms', '');
    await page.check('#run-script-forward-logs');
    await page.click('#run-script-form button[type=submit]');
    await waitFor('session_start', () => starts.length === 1);
    const sent = starts[0];
    assert.deepEqual(Object.keys(sent), ['script', 'working_dir', 'env_vars', 'timeout_ms', 'forward_logs']);
    assert.deepEqual(sent, { script: 'print("hi");', working_dir: '.', env_vars: { A: ' second ', B: '' }, timeout_ms: 0, forward_logs: true });

    await page.waitForFunction(() => /^#\/sessions\/\d+\/logs$/.test(location.hash));
    const id = Number((await page.evaluate(() => location.hash)).split('/')[2]);
    assert.ok((await toastTexts(page)).includes(`Session started #${id}`));
    assert.equal(await page.evaluate(() => document.querySelector('.tab-pane.active').id), 'tab-logs');
    await page.waitForFunction((n) => document.getElementById('logs-session-id').value === String(n), id);
    await page.waitForFunction(() => document.querySelectorAll('#logs-viewer .log-line').length === 1);
    const links = await page.$$eval('#run-script-result a', (as) => as.map((a) => [a.getAttribute('href'), a.textContent.trim()]));
    assert.deepEqual(links, [
      [`#/sessions/${id}`, `#${id}`],
      [`#/sessions/${id}/logs`, 'Open in Logs'],
    ]);
    assert.equal(await page.textContent('#run-script-result .mono'), `id: #${id}`);

    // The form keeps its values; a removed row leaves an empty env_vars object.
    await page.evaluate(() => window.navigate('/run'));
    assert.equal(await page.inputValue('#run-script-source'), 'print("hi");');
    await page.evaluate(() => document.querySelectorAll('#run-script-env-vars .env-var-row button').forEach((b) => b.click()));
    await page.fill('#run-script-working-dir', 'work dir ');
    await page.fill('#run-script-timeout-ms', '2500');
    await page.uncheck('#run-script-forward-logs');
    await page.click('#run-script-form button[type=submit]');
    await waitFor('second session_start', () => starts.length === 2);
    assert.deepEqual(starts[1], { script: 'print("hi");', working_dir: 'work dir ', env_vars: {}, timeout_ms: 2500, forward_logs: false });
  });

  test('the browser refuses a negative timeout; an answer without session_id is a failure', async () => {
    const page = await stack.page('#/run');
    const starts = captureStarts(page);
    await page.fill('#run-script-timeout-ms', '-1');
    await page.click('#run-script-form button[type=submit]');
    assert.equal(await page.evaluate(() => document.getElementById('run-script-form').checkValidity()), false);
    assert.equal(starts.length, 0);

    await page.fill('#run-script-timeout-ms', '0');
    await fakeRunner(page, rpcUrl(), { session_start: {} });
    await page.click('#run-script-form button[type=submit]');
    const want = 'session_start failed: no session_id in response';
    await waitFor(want, async () => (await toastTexts(page)).includes(want));
    assert.equal(await page.evaluate(() => location.hash), '#/run');
    assert.equal(await page.isVisible('#run-script-result-wrap'), false);

    await page.unroute(rpcUrl());
    await page.fill('#run-script-source', '');
    await page.click('#run-script-form button[type=submit]');
    await waitFor('empty script start', () => starts.some((p) => p.script === ''));
    await page.waitForFunction(() => /^#\/sessions\/\d+\/logs$/.test(location.hash));
  });
  test('Ctrl+Enter runs the script from the editor and the log then has focus; the stand-in says what it runs', async () => {
    const page = await stack.page('#/run');
    // The stand-in names its statements beside the script, as the script's description.
    await page.waitForSelector('#run-script-stand-in');
    const note = await page.textContent('#run-script-stand-in');
    for (const st of ['print("text");', 'eprint("text");', 'sleep(ms);', 'throw "text";', 'repeat(N) { ... }']) assert.ok(note.includes(st), st);
    assert.equal(await page.getAttribute('#run-script-source', 'aria-describedby'), 'run-script-stand-in');

    await page.fill('#run-script-source', 'print("one");\nlet x = 1;');
    await page.focus('#run-script-source');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => /^#\/sessions\/\d+\/logs$/.test(location.hash));
    await waitFor('focus on the log', () => page.evaluate(() => document.activeElement && document.activeElement.id === 'logs-viewer'));
    // The line the stand-in cannot run fails the session, named in its output.
    const id = Number((await page.evaluate(() => location.hash)).split('/')[2]);
    await waitFor('failed', async () => (await stack.rpc('session_get', { session_id: id })).status === 'failed');
    await waitFor('the reason in the log', async () => /does not understand line 2: let x = 1;/.test(await page.textContent('#logs-viewer')));
  });

  test('Ctrl+F and "/" go to Find in log from anywhere in a view with a log; "/" in a field is typed', async () => {
    const id = await stack.runScript('print("findable");');
    const page = await stack.page(`#/sessions/${id}`);
    await page.waitForFunction(() => document.querySelectorAll('#detail-log-viewer .log-line').length === 1);
    for (const [view, input] of [
      [`/sessions/${id}`, '#detail-log-viewer-find'],
      [`/sessions/${id}/logs`, '#logs-viewer-find'],
    ]) {
      await page.evaluate((v) => window.navigate(v), view);
      await page.waitForSelector(input, { state: 'visible' });
      for (const key of ['Control+f', '/']) {
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        await page.keyboard.press(key);
        assert.equal(await page.evaluate(() => '#' + document.activeElement.id), input, `${key} in ${view}`);
      }
    }
    // Without a log in view, the browser keeps its own keys; a "/" in a field is a character.
    await page.evaluate(() => window.navigate('/run'));
    await page.fill('#run-script-source', '');
    await page.focus('#run-script-source');
    await page.keyboard.type('a/b');
    assert.equal(await page.inputValue('#run-script-source'), 'a/b');
  });
});
