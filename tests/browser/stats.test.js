'use strict';
// Statistics: counters by status everywhere on the page, the 60-reading windows and charts.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, delay, fakeRunner } = require('./harness');

const COUNTERS = {
  total: ['stat-sessions-total', 'badge-sessions', 'sidebar-sessions-total', 'stats-sessions-total', 'admin-overview-sessions', 'admin-sessions-total', 'badge-admin-sessions'],
  running: ['stat-sessions-running', 'sidebar-sessions-running', 'stats-active-sessions', 'admin-overview-running', 'admin-sessions-running'],
  pending: ['sidebar-sessions-pending', 'admin-sessions-pending'],
  failed: ['stat-sessions-failed', 'sidebar-sessions-failed', 'admin-sessions-failed'],
  succeeded: ['stat-sessions-succeeded', 'admin-sessions-succeeded'],
  cancelled: ['admin-sessions-cancelled'],
};

const chartData = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      ['sidebar-sessions-chart', 'sidebar-throughput-chart', 'stats-sessions-chart', 'stats-throughput-chart'].map((id) => {
        const c = window.Chart.getChart(id);
        return [id, c ? c.data.datasets[0].data.slice() : null];
      })
    )
  );

describe('stats and charts', () => {
  const stack = useStack({ sim: {} });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  test('counters by status, windows of exactly 60 readings, a failed refresh adds none', async () => {
    const page = await stack.page('#/stats');
    // Before any answer the charts are flat.
    let listCalls = 0;
    let sessions = [
      { id: 1, status: 'Running', started_at_ms: 1 },
      { id: 2, status: 'running', started_at_ms: 2 },
      { id: 3, status: 'pending', started_at_ms: 3 },
      { id: 4, status: 'failed', started_at_ms: 4 },
      { id: 5, status: 'succeeded', started_at_ms: 5 },
      { id: 6, status: 'cancelled', started_at_ms: 6 },
      { id: 7, status: 'timed_out', started_at_ms: 7 },
    ];
    let fail = false;
    const served = []; // running count of every list answered, in order: one reading each
    await fakeRunner(page, rpcUrl(), {
      session_list: () => {
        listCalls++;
        if (fail) return fakeRunner.http(502, 'down');
        served.push(sessions.filter((x) => x.status.toLowerCase() === 'running').length);
        return { sessions };
      },
    });
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.getElementById('stats-sessions-total').textContent === '7');
    const want = { total: '7', running: '2', pending: '1', failed: '1', succeeded: '1', cancelled: '1' };
    for (const [key, ids] of Object.entries(COUNTERS)) {
      for (const id of ids) {
        const el = await page.$(`#${id}`);
        if (el) assert.equal(await el.textContent(), want[key], `${id}`);
      }
    }

    // Take readings until the window has seen more than 60 of them: running goes 0..69
    // (the page's own 5-second refresh adds readings of its own; `served` has them all).
    for (let n = 0; n < 70; n++) {
      sessions = Array.from({ length: n }, (_, i) => ({ id: i + 1, status: 'running', started_at_ms: i }));
      await page.evaluate(() => window.refreshAll());
      await page.waitForFunction((k) => document.getElementById('stats-active-sessions').textContent === String(k), n);
    }
    const data = await chartData(page);
    const expected = served.slice(-60);
    assert.equal(expected.at(-1), 69);
    assert.deepEqual(data['stats-sessions-chart'], expected);
    assert.deepEqual(data['sidebar-sessions-chart'], expected);
    assert.equal(data['stats-throughput-chart'].length, 60);
    assert.equal(data['sidebar-throughput-chart'].length, 60);

    fail = true;
    const before = listCalls;
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.getElementById('status-label').textContent === 'Disconnected');
    assert.ok(listCalls > before);
    assert.deepEqual((await chartData(page))['stats-sessions-chart'], expected);
    assert.equal(await page.textContent('#stats-active-sessions'), '69');
  });

  test('charts start flat; lines that arrive live feed the throughput reading and total, a backlog read does not', async () => {
    const prints = Array.from({ length: 300 }, (_, i) => `print("n${i}");${i % 50 === 49 ? '\nsleep(100);' : ''}`).join('\n');
    const finished = await stack.runScript(prints);
    const page = await stack.page('#/stats');
    const flat = await chartData(page);
    for (const [name, values] of Object.entries(flat)) {
      assert.ok(values, `${name} exists`);
      assert.equal(values.length, 60);
    }
    assert.ok(flat['stats-throughput-chart'].every((v) => v === 0));
    const cfg = await page.evaluate(() => {
      const c = window.Chart.getChart('stats-throughput-chart');
      const s = window.Chart.getChart('sidebar-sessions-chart');
      return [c.data.datasets[0].label, c.data.datasets[0].borderColor, c.data.datasets[0].backgroundColor, s.data.datasets[0].borderColor, s.options.plugins.tooltip.enabled];
    });
    assert.deepEqual(cfg, ['Lines/s', '#39c5cf', '#39c5cf22', '#3fb950', false]);

    // Lines that arrive live are counted per second, and may be counted on both sides of a
    // second's end. The page's one-second timer is taken over (through a wrapper installed
    // before its scripts run) and run by the test, one reading after each of its ends, so a
    // slow refresh never lets two ends share a reading; the readings add up.
    await page.context().addInitScript(() => {
      const every = window.setInterval;
      window.setInterval = function (fn, ms, ...rest) {
        // The throughput's tick is the page's first one-second timer (the panes' clocks come later).
        if (ms !== 1000 || window.testSecondEnds) return every.call(window, fn, ms, ...rest);
        window.testSecondEnds = fn;
        return 0;
      };
    });
    await page.reload();
    await page.waitForFunction(() => typeof window.navigate === 'function' && window.Chart.getChart('stats-throughput-chart'));
    // Reading a finished session's 300 lines is not throughput: nothing is counted.
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), finished);
    await page.waitForFunction(() => window.KovaLogViewer.get('logs-viewer').lineCount() === 300);
    await delay(1200);
    assert.equal(await page.textContent('#sidebar-throughput-total'), '0', 'a backlog read counted as throughput');
    // The same lines printed while the Logs tail follows the session are.
    const id = (await stack.rpc('session_start', { script: `sleep(1500);\n${prints}` })).session_id;
    const readings = [];
    const secondEnds = () =>
      page.evaluate(async () => {
        window.testSecondEnds();
        await window.refreshAll();
        const text = (id) => Number(document.getElementById(id).textContent);
        const data = window.Chart.getChart('stats-throughput-chart').data.datasets[0].data;
        return [text('sidebar-throughput-rate'), text('stats-throughput'), data[data.length - 1], text('sidebar-throughput-total')];
      });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    // The viewer renders only the rows in view: its line count says every line is in.
    await page.waitForFunction(() => window.KovaLogViewer.get('logs-viewer').lineCount() === 300);
    // Until a second in which nothing more was shown, with all 300 in the total.
    await waitFor(
      'a quiet second after the backlog was counted',
      async () => {
        readings.push(await secondEnds());
        const last = readings[readings.length - 1];
        return last[0] === 0 && last[3] === 300;
      },
      { timeout: 8000, interval: 250 }
    );
    for (const [sidebar, stats, chart] of readings) assert.deepEqual([stats, chart], [sidebar, sidebar]);
    assert.equal(readings.reduce((sum, r) => sum + r[0], 0), 300);
  });

  test('readings taken while a chart is out of sight are drawn when it comes into sight', async () => {
    // A short window: the Stats tab's charts lie below the fold.
    const page = await stack.page('#/stats', { viewport: { width: 1400, height: 200 } });
    let running = 0;
    await fakeRunner(page, rpcUrl(), {
      session_list: () => ({ sessions: Array.from({ length: running }, (_, i) => ({ id: i + 1, status: 'running', started_at_ms: i })) }),
    });
    await page.waitForFunction(() => window.Chart && window.Chart.getChart('stats-sessions-chart') && window.Chart.getChart('stats-sessions-chart').kovaGate.open === 4);
    const below = await page.$eval('#stats-sessions-chart', (c) => c.getBoundingClientRect().top > window.innerHeight);
    assert.equal(below, true, 'the chart starts out of sight');
    for (running = 1; running <= 4; running++) {
      await page.evaluate(() => window.refreshAll());
      await page.waitForFunction((k) => document.getElementById('stats-active-sessions').textContent === String(k), running);
    }
    // What the chart drew (its parsed points), not only the data it holds.
    const drawnLast = () => page.evaluate(() => window.Chart.getChart('stats-sessions-chart').getDatasetMeta(0)._parsed.at(-1).y);
    await page.$eval('#stats-sessions-chart', (c) => c.scrollIntoView());
    await waitFor('the latest reading drawn', async () => (await drawnLast()) === 4);
    // Another tab, then back: the same.
    await page.evaluate(() => window.navigate('/sessions'));
    running = 2;
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.getElementById('stats-active-sessions').textContent === '2');
    await page.evaluate(() => window.navigate('/stats'));
    await page.$eval('#stats-sessions-chart', (c) => c.scrollIntoView());
    await waitFor('the reading taken on another tab drawn', async () => (await drawnLast()) === 2);
  });
});
