'use strict';
// The log pane's status banner: the Logs tab says how its session is doing and why it ended,
// as the detail view does, as soon as the session's stream ends; Stop and Re-run act from it.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');

const hidden = (page, sel) => page.isHidden(sel);
const liveText = (page, id) => page.textContent(`#${id}-live-text`);

describe('log pane status banner', () => {
  const stack = useStack({ sim: {} });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  test('a timed-out job started from the Run form: the Logs tab shows its failure, reason and exit code without a list refresh', async () => {
    const page = await stack.page('#/run');
    // The list keeps saying nothing ran: what the Logs tab shows comes from the pane itself.
    await fakeRunner(page, rpcUrl(), { session_list: { sessions: [] } });
    const script = 'print("waiting for lock");\nsleep(60000);';
    await page.fill('#run-script-source', script);
    // Long enough to see it running on a busy machine.
    await page.fill('#run-script-timeout-ms', '5000');
    await page.click('#run-script-form button[type=submit]');
    await page.waitForFunction(() => /^#\/sessions\/\d+\/logs$/.test(location.hash));
    const id = Number((await page.evaluate(() => location.hash)).split('/')[2]);
    assert.equal(await page.evaluate(() => document.querySelector('.tab-pane.active').id), 'tab-logs');

    // While it runs: the status, a running duration and Stop; no reason, no Re-run.
    await waitFor('running shown', async () => /running/.test(await page.textContent('#logs-status-badge')));
    assert.equal(await page.isVisible('#logs-status-banner'), true);
    assert.match(await page.textContent('#logs-meta'), /^Started .+ · running /);
    assert.equal(await page.isVisible('#logs-stop-btn'), true);
    assert.equal(await hidden(page, '#logs-rerun-btn'), true);
    assert.equal(await hidden(page, '#logs-result'), true);

    const want = 'Failed: timed out after 5000 ms · exit code 124';
    await waitFor('the failure in the Logs tab', async () => (await page.textContent('#logs-result')) === want, { timeout: 12000 });
    assert.match(await page.textContent('#logs-status-badge'), /failed/);
    assert.equal(await hidden(page, '#logs-stop-btn'), true);
    assert.equal(await page.isVisible('#logs-rerun-btn'), true);
    assert.match(await page.getAttribute('#logs-meta', 'title'), /^Ended /);
    assert.equal(await liveText(page, 'logs'), 'idle');
    assert.deepEqual(await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lines()), ['stdout| waiting for lock']);

    // The detail view says the same.
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await waitFor('the failure in the detail view', async () => (await page.textContent('#detail-result')) === want);

    // Re-run from the Logs tab copies the script into the form.
    await page.evaluate(() => (document.getElementById('run-script-source').value = ''));
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await page.waitForSelector('#logs-rerun-btn', { state: 'visible' });
    await page.click('#logs-rerun-btn');
    await page.waitForFunction(() => location.hash === '#/run');
    assert.equal(await page.inputValue('#run-script-source'), script);
    assert.ok((await toastTexts(page)).includes('Script copied to Run Script tab — edit and re-run'));
    assert.deepEqual(page.kovaErrors.filter((e) => !e.includes('sse')), []);
  });

  test('the Logs banner follows a session to its end: status, times, Stop, Re-run and the reason of a failure', async () => {
    const cases = [
      // script, start params, how it ends, status, reason shown
      ['print("a");\nsleep(3000);\nprint("b");', {}, null, 'succeeded', null],
      ['print("a");\nsleep(60000);', {}, 'stop', 'cancelled', 'Cancelled: cancelled by session_stop · exit code 143'],
      ['print("a");\nsleep(3000);\nthrow "disk full";', {}, null, 'failed', 'Failed: disk full · exit code 1'],
    ];
    const page = await stack.page('#/logs');
    assert.equal(await hidden(page, '#logs-status-banner'), true, 'no session: no banner');
    for (const [script, params, end, status, reason] of cases) {
      const { session_id: id } = await stack.rpc('session_start', { script, ...params });
      await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
      await waitFor('running shown', async () => /running/.test(await page.textContent('#logs-status-badge')));
      assert.equal(await page.isVisible('#logs-stop-btn'), true);
      if (end === 'stop') {
        await page.click('#logs-stop-btn');
        await waitFor('stop toast', async () => (await toastTexts(page)).includes(`Stop requested for #${id}`));
      }
      await waitFor(`${status} shown`, async () => (await page.textContent('#logs-status-badge')).includes(status), { timeout: 10000 });
      await waitFor('banner settled', async () => (await hidden(page, '#logs-stop-btn')) && (await page.isVisible('#logs-rerun-btn')) && /^Ended /.test(await page.getAttribute('#logs-meta', 'title')));
      assert.match(await page.textContent('#logs-meta'), /^Started .+ · \d/);
      if (reason) await waitFor(reason, async () => (await page.textContent('#logs-result')) === reason);
      else assert.equal(await hidden(page, '#logs-result'), true);
      const label = () => page.$eval('#logs-session-id', (sel) => sel.options[sel.selectedIndex].text);
      await waitFor('the picker label', async () => (await label()) === `#${id} [${status}]`);
    }
    // The empty choice leaves no session: the banner goes.
    await page.selectOption('#logs-session-id', '');
    await page.waitForFunction(() => location.hash === '#/logs');
    assert.equal(await hidden(page, '#logs-status-banner'), true);
    assert.equal(await hidden(page, '#logs-result'), true);
  });

  test('a session that cannot be read still shows its output in the Logs tab; the banner waits for it', async () => {
    const id = await stack.runScript('print("kept");');
    const page = await stack.page('#/logs');
    await fakeRunner(page, rpcUrl(), { session_get: fakeRunner.error(-32000, 'runner busy') });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await waitFor('the output', async () => (await page.evaluate(() => window.KovaLogViewer.get('logs-viewer').lines())).length === 1);
    assert.equal(await page.textContent('#logs-status-badge'), '');
    assert.equal(await hidden(page, '#logs-stop-btn'), true);
    assert.equal(await hidden(page, '#logs-result'), true);
    assert.deepEqual(await toastTexts(page), []);
  });
});
