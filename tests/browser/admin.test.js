'use strict';
// Admin tab: sub-tabs, the runner health probe, bulk stop and the maintenance actions.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');

// Resolves to the class list of the first toast reading `text`.
function waitToast(page, text) {
  return waitFor(`toast "${text}"`, () =>
    page.evaluate((t) => {
      const item = [...document.querySelectorAll('#toast-container .toast-item')].find((el) => el.textContent === t);
      return item ? item.className : null;
    }, text)
  );
}

// Calls of one JSON-RPC method the page sends, in order of sending.
function recordCalls(page, rpcUrl, method) {
  const calls = [];
  page.on('request', (r) => {
    if (r.url() !== rpcUrl || r.method() !== 'POST') return;
    const msg = JSON.parse(r.postData());
    if (msg.method === method) calls.push(msg.params);
  });
  return calls;
}

describe('admin tab', () => {
  const stack = useStack({ sim: { seed: true } });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  test('sub-tabs show one sub-pane each and leave the route at #/admin', async () => {
    const page = await stack.page('#/admin');
    const active = () =>
      page.evaluate(() => ({
        tabs: [...document.querySelectorAll('#admin-subtabs .nav-link.active')].map((b) => b.dataset.subtab),
        panes: [...document.querySelectorAll('.admin-subpane.active')].map((p) => p.id),
      }));
    assert.deepEqual(await active(), { tabs: ['overview'], panes: ['admin-sub-overview'] });
    for (const id of ['sessions', 'apidocs', 'settings', 'maintenance', 'overview']) {
      await page.click(`#admin-subtabs [data-subtab="${id}"]`);
      assert.deepEqual(await active(), { tabs: [id], panes: [`admin-sub-${id}`] });
      assert.equal(await page.evaluate(() => location.hash), '#/admin');
    }
  });

  test('worker figures: said to be unreported unless the runner health answer carries them', async () => {
    const page = await stack.page('#/admin');
    const shown = () =>
      page.evaluate(() => {
        const text = (id) => document.getElementById(id).textContent;
        const visible = (id) => document.getElementById(id).getClientRects().length > 0;
        const note = document.querySelector('#global-stats-sidebar .workers-note');
        return {
          note: note && note.getClientRects().length > 0 ? note.textContent : null,
          rows: visible('sidebar-workers-idle'),
          idle: text('sidebar-workers-idle'),
          busy: text('sidebar-workers-busy'),
          stats: [text('stats-workers-busy'), text('stats-workers-sub')],
          admin: [text('admin-overview-workers-busy'), text('admin-overview-workers-total')],
          settings: text('admin-settings-workers-total'),
        };
      });
    // The runner stand-in, like the runner, reports no workers.
    await waitFor('health answer', async () => (await page.textContent('#admin-overview-health')).includes('"status"'));
    assert.deepEqual(await shown(), {
      note: 'Not reported by the runner',
      rows: false,
      idle: '-',
      busy: '-',
      stats: ['n/a', 'not reported by the runner'],
      admin: ['n/a', '-'],
      settings: 'not reported by the runner',
    });
    // Figures in the answer fill every place; broken ones count as none.
    const cases = [
      [{ idle: 3, busy: 1, total: 4 }, ['3', '1', '1', 'of 4 total', '4']],
      [{ idle: 2, busy: 2 }, ['2', '2', '2', 'of 4 total', '4']],
      [{ idle: 'x', busy: -1 }, null],
    ];
    for (const [workers, want] of cases) {
      await fakeRunner(page, rpcUrl(), { health: { status: 'ok', service: 'kova_runner_rhai', version: '9', workers } });
      await page.click('#admin-subtabs [data-subtab="settings"]');
      await page.click('#admin-subtabs [data-subtab="overview"]');
      await waitFor('the answer shown', async () => (await page.textContent('#admin-overview-version')) === '9');
      const s = await shown();
      if (want) {
        assert.deepEqual([s.idle, s.busy, s.stats[0], s.stats[1], s.admin[1]], want, JSON.stringify(workers));
        assert.equal(s.rows, true);
        assert.equal(s.note, null);
      } else {
        assert.equal(s.note, 'Not reported by the runner', JSON.stringify(workers));
      }
      await page.unroute(rpcUrl());
      await page.evaluate(() => { document.getElementById('admin-overview-version').textContent = ''; });
    }
  });

  test('health probe: the runner answer fills the card; a failure keeps name and version', async () => {
    const page = await stack.page('#/admin');
    const health = () => page.textContent('#admin-overview-health');
    await waitFor('health answer', async () => (await health()).includes('"status"') && !(await health()).includes('—'));
    assert.deepEqual(JSON.parse(await health()), { status: 'ok', service: 'kova_runner_rhai', version: '0.5.0' });
    assert.equal(await health(), JSON.stringify({ status: 'ok', service: 'kova_runner_rhai', version: '0.5.0' }, null, 2));
    assert.equal(await page.textContent('#admin-overview-version'), '0.5.0');
    assert.equal(await page.textContent('#admin-overview-service'), 'kova_runner_rhai');

    const cases = [
      [{ status: 502, body: 'runner unreachable' }, 'health probe failed: rpc HTTP 502'],
      [{ status: 200, body: '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"engine cold"}}' }, 'health probe failed: engine cold'],
    ];
    for (const [reply, want] of cases) {
      await page.route(rpcUrl(), (route) => route.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body }));
      await page.click('#admin-sub-overview button:has-text("Re-probe")');
      await waitFor(want, async () => (await health()) === want);
      await page.unroute(rpcUrl());
    }
    assert.equal(await page.textContent('#admin-overview-version'), '0.5.0');
    assert.equal(await page.textContent('#admin-overview-service'), 'kova_runner_rhai');

    // Coming back to Overview probes again.
    await page.click('#admin-subtabs [data-subtab="settings"]');
    await page.click('#admin-subtabs [data-subtab="overview"]');
    await waitFor('re-probe on switch', async () => (await health()).startsWith('{'));
  });

  test('stop all: no running session only says so', async () => {
    const page = await stack.page('#/admin');
    const stops = recordCalls(page, rpcUrl(), 'session_stop');
    const sessions = [{ id: 1, status: 'succeeded', started_at_ms: 1, ended_at_ms: 2 }, { id: 2, status: 'pending', started_at_ms: 3, ended_at_ms: null }];
    await fakeRunner(page, rpcUrl(), { session_list: { sessions } });
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length === 2);
    await page.click('#admin-subtabs [data-subtab="sessions"]');
    await page.click('#admin-sub-sessions button:has-text("Stop all running")');
    assert.match(await waitToast(page, 'No running sessions'), /toast-info/);
    await page.waitForTimeout(300);
    assert.deepEqual(stops, []);
    assert.ok(!(await toastTexts(page)).some((t) => t.startsWith('Stopping')));
  });

  test('stop all: three running, one stop fails, gives the warning "Stopped 2 (1 failed)"', async () => {
    const extra = [];
    for (let i = 0; i < 2; i++) extra.push(await stack.runScript('print("busy");\nsleep(600000);', { wait: 'running' }));
    const running = (await stack.rpc('session_list')).sessions.filter((s) => s.status === 'running').map((s) => s.id);
    assert.equal(running.length, 3);
    const failing = extra[0];

    const page = await stack.page('#/admin');
    const stops = [];
    let inFlight = 0;
    let overlapped = false;
    await fakeRunner(page, rpcUrl(), {
      session_stop: async (params) => {
        stops.push(params);
        inFlight += 1;
        if (inFlight > 1) overlapped = true;
        // Slow answers show whether the next stop waits for the previous one.
        await new Promise((r) => setTimeout(r, 150));
        inFlight -= 1;
        if (params.session_id === failing) return fakeRunner.error(-32000, 'Server error: pool reported a stop failure');
        return fakeRunner.pass;
      },
    });
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length === 7);
    await page.click('#admin-subtabs [data-subtab="maintenance"]');
    await page.click('.admin-button-card--warning');
    assert.match(await waitToast(page, 'Stopping 3 running sessions...'), /toast-info/);
    assert.match(await waitToast(page, 'Stopped 2 (1 failed)'), /toast-warning/);
    assert.equal(overlapped, false);
    assert.deepEqual(stops.map((p) => p.session_id).sort((a, b) => a - b), running.sort((a, b) => a - b));
    for (const p of stops) assert.equal(typeof p.session_id, 'number');

    const after = (await stack.rpc('session_list')).sessions;
    const statusOf = (id) => after.find((s) => s.id === id).status;
    assert.equal(statusOf(failing), 'running');
    for (const id of running.filter((x) => x !== failing)) assert.equal(statusOf(id), 'cancelled');
    // The list is refreshed afterwards.
    await page.waitForFunction(
      (id) => document.querySelector(`#sessions-tbody tr[data-session-id="${id}"] .status-cancelled`) !== null,
      running.find((x) => x !== failing)
    );

    // With nothing failing the summary is a success; the leftover session is stopped.
    await page.unroute(rpcUrl());
    await page.click('.admin-button-card--warning');
    assert.match(await waitToast(page, 'Stopped 1'), /toast-success/);
    assert.equal(await stack.rpc('session_get', { session_id: failing }).then((s) => s.status), 'cancelled');
  });

  test('maintenance: reload only warns, clearing storage reloads, the OpenRPC document opens in a new page', async () => {
    const page = await stack.page('#/admin');
    const warnings = [];
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text());
    });
    await page.click('#admin-subtabs [data-subtab="maintenance"]');

    await page.click('.admin-button-card:has-text("Reload runner server")');
    assert.match(await waitToast(page, 'Reload via kova_proc is not wired yet'), /toast-warning/);
    assert.ok(warnings.includes('reloadServer: not implemented (requires kova_proc)'), warnings.join('\n'));

    await page.evaluate(() => localStorage.setItem('kova-runner-rhai-theme', 'light'));
    // The page reloads 400 ms after its toast: watch for the toast from inside the page.
    const seen = [];
    await page.exposeFunction('kovaSawToast', (cls, text) => seen.push({ cls, text }));
    await page.evaluate(() => {
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.kovaSawToast(n.className, n.textContent);
      }).observe(document.getElementById('toast-container'), { childList: true });
    });
    const reloaded = page.waitForEvent('load');
    await page.click('.admin-button-card--danger');
    await reloaded;
    assert.deepEqual(seen, [{ cls: 'toast-item toast-info', text: 'Local state cleared, reloading...' }]);
    await page.waitForFunction(() => typeof window.navigate === 'function');
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');

    await page.click('#admin-subtabs [data-subtab="maintenance"]');
    const popupPromise = page.context().waitForEvent('page');
    await page.click('.admin-button-card--info');
    const popup = await popupPromise;
    await popup.waitForLoadState();
    assert.equal(popup.url(), `${stack.baseUrl}static/openrpc.json`);
    // noopener: the new page has no handle back to the dashboard.
    assert.equal(await popup.evaluate(() => window.opener), null);
    assert.equal(JSON.parse(await popup.evaluate(() => document.body.innerText)).openrpc, '1.2.6');
    assert.deepEqual(page.kovaErrors, []);
  });
});
