'use strict';
// Re-run as it ran: the Run Script form gets the session's script and its working directory,
// environment, timeout and forward-logs switch, from the runner's record when it carries them,
// else from what this tab sent.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, toastTexts, waitFor, routeWhileOpen } = require('./harness');

describe('re-run with the settings a session ran with', () => {
  const stack = useStack({ sim: {} });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  async function fillForm(page, { script, wd, env, timeout, forward }) {
    await page.evaluate(() => window.navigate('/run'));
    await page.fill('#run-script-source', script);
    await page.fill('#run-script-working-dir', wd);
    await page.evaluate((list) => {
      const box = document.getElementById('run-script-env-vars');
      box.textContent = '';
      for (const [k, v] of list) {
        window.addEnvVarRow();
        box.lastElementChild.querySelector('.env-key').value = k;
        box.lastElementChild.querySelector('.env-val').value = v;
      }
    }, env);
    await page.fill('#run-script-timeout-ms', timeout);
    await page.setChecked('#run-script-forward-logs', forward);
  }

  const formState = (page) =>
    page.evaluate(() => ({
      script: document.getElementById('run-script-source').value,
      wd: document.getElementById('run-script-working-dir').value,
      env: Array.from(document.querySelectorAll('#run-script-env-vars .env-var-row')).map((r) => [r.querySelector('.env-key').value, r.querySelector('.env-val').value]),
      timeout: document.getElementById('run-script-timeout-ms').value,
      forward: document.getElementById('run-script-forward-logs').checked,
    }));

  async function startFromForm(page) {
    await page.click('#run-script-form button[type=submit]');
    await page.waitForFunction(() => /^#\/sessions\/\d+\/logs$/.test(location.hash));
    return Number((await page.evaluate(() => location.hash)).split('/')[2]);
  }

  // Opens the session's detail and presses Re-run once the session (its script) is shown.
  async function rerun(page, id, script) {
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await page.waitForFunction(
      ([n, text]) => document.getElementById('detail-session-id').textContent === `#${n}` && document.getElementById('detail-script-code').textContent === text && document.getElementById('detail-live-text').textContent !== 'loading…',
      [id, script]
    );
    await page.click('#tab-detail .btn-success-custom');
    await page.waitForFunction(() => location.hash === '#/run');
  }

  test('what this tab sent fills the form when the runner does not keep it', async () => {
    const page = await stack.page('#/run');
    const sent = { script: 'print("again");', wd: '/srv/jobs', env: [['A', '1'], ['B', 'two words']], timeout: '5000', forward: true };
    await fillForm(page, sent);
    const id = await startFromForm(page);
    // Something else in the form meanwhile.
    await fillForm(page, { script: 'other', wd: '/tmp', env: [], timeout: '7', forward: false });
    await rerun(page, id, sent.script);
    assert.deepEqual(await formState(page), sent);
    const toasts = await toastTexts(page);
    assert.ok(toasts.includes('Script copied to Run Script tab — edit and re-run'));
    assert.ok(toasts.includes('Also copied: working directory, environment, timeout (as this browser sent them)'), toasts.join(' | '));

    // Kept for the tab: a reload still knows; a session started elsewhere leaves the fields alone.
    await page.reload();
    await page.waitForFunction(() => typeof window.navigate === 'function');
    await rerun(page, id, sent.script);
    assert.deepEqual((await formState(page)).env, sent.env);
    const elsewhere = (await stack.rpc('session_start', { script: 'print("by rpc");', working_dir: '/elsewhere' })).session_id;
    await fillForm(page, { script: 'x', wd: '/mine', env: [['K', 'v']], timeout: '9', forward: true });
    await rerun(page, elsewhere, 'print("by rpc");');
    const state = await formState(page);
    assert.deepEqual([state.script, state.wd, state.env, state.timeout], ['print("by rpc");', '/mine', [['K', 'v']], '9']);
    assert.equal(state.forward, false, 'the runner records forward_logs: its value is taken');
    assert.deepEqual(page.kovaErrors, []);
  });

  test("the runner's record of the settings comes first", async () => {
    const page = await stack.page('#/run');
    await fillForm(page, { script: 'print("rec");', wd: '/sent', env: [['SENT', '1']], timeout: '100', forward: false });
    const id = await startFromForm(page);
    // A runner that keeps the settings: its record says how the session ran.
    const recorded = { working_dir: '/recorded', env_vars: { REC: 'yes', EMPTY: '' }, timeout_ms: 0, forward_logs: true };
    await routeWhileOpen(page, rpcUrl(), async (route) => {
      const req = JSON.parse(route.request().postData());
      if (req.method !== 'session_get') return route.continue();
      const res = await route.fetch();
      const body = await res.json();
      body.result = { ...body.result, ...recorded };
      return route.fulfill({ response: res, body: JSON.stringify(body) });
    });
    await rerun(page, id, 'print("rec");');
    assert.deepEqual(await formState(page), { script: 'print("rec");', wd: '/recorded', env: [['REC', 'yes'], ['EMPTY', '']], timeout: '0', forward: true });
    await waitFor('the toast', async () => (await toastTexts(page)).includes('Also copied: working directory, environment, timeout (as the runner recorded them)'));
  });
});
