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
});
