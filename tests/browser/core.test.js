'use strict';
// Client core: JSON-RPC requests and errors, the route table, host-shell messages,
// theme, toasts and the shared formatters.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');

describe('client core', () => {
  const stack = useStack({ sim: { seed: true } });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  test('JSON-RPC requests carry ids 1, 2, 3... across methods, in key order', async () => {
    const bodies = [];
    const context = await stack.browser.newContext();
    stack.contexts.push(context);
    const page = await context.newPage();
    page.on('request', (r) => {
      if (r.url() === rpcUrl()) bodies.push({ raw: r.postData(), type: r.headers()['content-type'] });
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length === 5);
    await page.evaluate(() => window.refreshAll());
    await page.evaluate(() => window.stopSession(4));
    await waitFor('three requests', () => bodies.length >= 3);
    bodies.forEach((b, i) => {
      const msg = JSON.parse(b.raw);
      assert.deepEqual(Object.keys(msg), ['jsonrpc', 'id', 'method', 'params']);
      assert.equal(msg.jsonrpc, '2.0');
      assert.equal(msg.id, i + 1);
      assert.equal(b.type, 'application/json');
    });
    const methods = bodies.map((b) => JSON.parse(b.raw).method);
    assert.ok(methods.includes('session_list') && methods.includes('session_stop'), methods.join());
  });

  test('failed calls surface "rpc HTTP <status>", the runner message, or "rpc error"', async () => {
    const page = await stack.page('#/sessions');
    const cases = [
      { reply: { status: 502, body: 'runner unreachable' }, toast: 'Stop failed: rpc HTTP 502' },
      { reply: { status: 200, body: '{"jsonrpc":"2.0","id":1,"error":{}}' }, toast: 'Stop failed: rpc error' },
      { reply: { status: 200, body: '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"pool busy"}}' }, toast: 'Stop failed: pool busy' },
    ];
    for (const c of cases) {
      await page.route(rpcUrl(), (route) => route.fulfill({ status: c.reply.status, contentType: 'application/json', body: c.reply.body }));
      await page.evaluate(() => window.stopSession(5));
      await waitFor(c.toast, async () => (await toastTexts(page)).includes(c.toast));
      await page.unroute(rpcUrl());
    }
    // A real runner error passes its message through the proxy unchanged.
    await page.evaluate(() => window.navigate('/sessions/999'));
    const want = 'Failed to load session detail: Server error: unknown session_id 999';
    await waitFor(want, async () => (await toastTexts(page)).includes(want));
    assert.equal(await page.textContent('#detail-live-text'), 'error');
  });

  test('a failed list refresh marks the navbar disconnected and keeps the table', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForFunction(() => document.getElementById('status-label').textContent === 'Connected');
    await page.route(rpcUrl(), (route) => route.fulfill({ status: 502, body: 'down' }));
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.getElementById('status-label').textContent === 'Disconnected');
    assert.ok(await page.evaluate(() => document.getElementById('status-dot').classList.contains('disconnected')));
    assert.equal(await page.locator('#sessions-tbody tr').count(), 5);
    await page.unroute(rpcUrl());
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => !document.getElementById('status-dot').classList.contains('disconnected'));
  });

  test('routes: fragments map to tabs, sessions and documents', async () => {
    const page = await stack.page('#/sessions');
    await page.evaluate(() => {
      window.kovaAnnounced = [];
      window.KovaRoute.replace = (r) => window.kovaAnnounced.push(r);
    });
    const activeTab = () => page.evaluate(() => document.querySelector('.tab-pane.active').id);
    const cases = [
      ['#/run', 'tab-run', 'run'],
      ['#/stats', 'tab-stats', 'stats'],
      ['#/admin', 'tab-admin', 'admin'],
      ['#/logs', 'tab-logs', 'logs'],
      ['#/logs?session_id=', 'tab-logs', 'logs'],
      ['#/logs?session_id=2', 'tab-logs', 'logs?session_id=2'],
      ['#/logs/3', 'tab-logs', 'logs?session_id=3'],
      ['#/logs/3?session_id=1', 'tab-logs', 'logs?session_id=1'],
      ['#/sessions/1', 'tab-detail', 'sessions/1'],
      ['#/sessions/2/whatever', 'tab-detail', 'sessions/2'],
      ['#/sessions/1/logs', 'tab-logs', 'sessions/1/logs'],
      ['#/docs', 'tab-docs', 'docs/overview.md'],
      ['#docs/api.md', 'tab-docs', 'docs/api.md'],
      ['#/docs/sessions.md/extra', 'tab-docs', 'docs/sessions.md'],
      ['#/Stats', 'tab-sessions', 'sessions'],
      ['#/nowhere', 'tab-sessions', 'sessions'],
      ['#/sessions', 'tab-sessions', 'sessions'],
    ];
    for (const [hash, tab, segment] of cases) {
      await page.evaluate((h) => {
        window.kovaAnnounced.length = 0;
        location.hash = h;
      }, hash);
      await page.waitForFunction(() => window.kovaAnnounced.length > 0);
      assert.equal(await activeTab(), tab, hash);
      const last = await page.evaluate(() => window.kovaAnnounced[window.kovaAnnounced.length - 1]);
      assert.equal(last.url_segment, segment, hash);
    }
    // The logs route selects its session in the picker.
    await page.evaluate(() => (location.hash = '#/logs?session_id=2'));
    await page.waitForFunction(() => document.getElementById('logs-session-id').value === '2');

    // A malformed escape is not applied: the view stays where it was.
    await page.evaluate(() => (location.hash = '#/stats'));
    await page.waitForFunction(() => document.querySelector('.tab-pane.active').id === 'tab-stats');
    await page.evaluate(() => {
      window.kovaAnnounced.length = 0;
      location.hash = '#/logs?session_id=%E0%A4%A';
    });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await activeTab(), 'tab-stats');
    assert.equal(await page.evaluate(() => window.kovaAnnounced.length), 0);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('empty fragments become #/sessions; navigating to the current route re-applies it', async () => {
    for (const hash of ['', '#', '#/']) {
      const page = await stack.page(hash);
      await page.waitForFunction(() => location.hash === '#/sessions');
    }
    const page = await stack.page('#/stats');
    const before = await page.evaluate(() => history.length);
    await page.evaluate(() => {
      window.kovaAnnounced = [];
      window.KovaRoute.replace = (r) => window.kovaAnnounced.push(r);
      window.navigate('/stats');
    });
    assert.equal(await page.evaluate(() => window.kovaAnnounced.length), 1);
    assert.equal(await page.evaluate(() => history.length), before);
  });

  test('a framing host gets route breadcrumbs and drives breadcrumbs and theme', async () => {
    const { page, frame } = await stack.framedPage('#/sessions/1', { windowId: 'win-7' });
    const received = () => page.evaluate(() => window.received);
    await waitFor('theme-ready and a route', async () => {
      const msgs = await received();
      return msgs.some((m) => m.type === 'kova:theme-ready') && msgs.some((m) => m.type === 'kova:route' && m.url_segment === 'sessions/1');
    });
    const route = (await received()).find((m) => m.type === 'kova:route' && m.url_segment === 'sessions/1');
    assert.deepEqual(route, {
      type: 'kova:route',
      window_id: 'win-7',
      mode: 'replace',
      breadcrumbs: [
        { label: 'Kova Runner Rhai', id: 'root' },
        { label: 'Detail', id: 'tab:detail' },
        { label: '#1', id: 'session:1' },
      ],
      url_segment: 'sessions/1',
    });

    const post = (msg) => page.evaluate((m) => document.getElementById('frame').contentWindow.postMessage(m, '*'), msg);
    const hash = () => frame.evaluate(() => location.hash);
    const crumbs = [
      [{ type: 'kova:breadcrumb', id: 'tab:stats' }, '#/stats'],
      [{ type: 'kova:breadcrumb', id: 'session:2' }, '#/sessions/2'],
      [{ type: 'kova:breadcrumb', id: 'doc:api.md' }, '#/docs/api.md'],
      [{ type: 'kova:breadcrumb', id: 'root' }, '#/sessions'],
    ];
    for (const [msg, want] of crumbs) {
      await post(msg);
      await waitFor(want, async () => (await hash()) === want);
    }
    // Unknown ids and non-string ids are ignored.
    await post({ type: 'kova:breadcrumb', id: 'bogus:1' });
    await post({ type: 'kova:breadcrumb', id: 42 });

    // Theme: custom properties with "--" apply, others are ignored; mode sets the attribute.
    await post({ type: 'kova:theme', mode: 'light', vars: { '--accent-blue': 'rgb(1, 2, 3)', color: 'red' } });
    await frame.waitForFunction(() => document.documentElement.getAttribute('data-bs-theme') === 'light');
    const style = await frame.evaluate(() => ({
      blue: getComputedStyle(document.documentElement).getPropertyValue('--accent-blue').trim(),
      color: document.documentElement.style.color,
    }));
    assert.deepEqual(style, { blue: 'rgb(1, 2, 3)', color: '' });
    // A message from a window other than the parent changes nothing.
    await frame.evaluate(() => window.postMessage({ type: 'kova:theme', mode: 'sepia' }, '*'));
    await frame.evaluate(() => window.postMessage({ type: 'kova:breadcrumb', id: 'tab:run' }, '*'));
    await frame.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await frame.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'light');
    assert.equal(await hash(), '#/sessions');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('unframed or without a window id, no host message is posted', async () => {
    const page = await stack.page('#/stats', { query: '?kova_window_id=abc' });
    const posted = await page.evaluate(() => {
      const sent = [];
      const orig = window.parent.postMessage.bind(window.parent);
      window.parent.postMessage = (m, o) => {
        sent.push(m);
        orig(m, o);
      };
      window.KovaRoute.replace({ url_segment: 'x' });
      return sent.length;
    });
    assert.equal(await page.evaluate(() => window.KovaRoute.windowId), 'abc');
    assert.equal(posted, 0);
  });

  test('theme toggle stores the choice and goes to dark from any other value', async () => {
    const page = await stack.page('#/sessions');
    const theme = () => page.evaluate(() => [document.documentElement.getAttribute('data-bs-theme'), document.getElementById('theme-icon').className]);
    assert.deepEqual(await theme(), ['dark', 'bi bi-sun-fill']);
    await page.click('#theme-toggle');
    assert.deepEqual(await theme(), ['light', 'bi bi-moon-fill']);
    assert.equal(await page.evaluate(() => localStorage.getItem('kova-runner-rhai-theme')), 'light');
    await page.reload();
    await page.waitForFunction(() => typeof window.navigate === 'function');
    assert.deepEqual(await theme(), ['light', 'bi bi-moon-fill']);
    await page.evaluate(() => document.documentElement.setAttribute('data-bs-theme', 'sepia'));
    await page.click('#theme-toggle');
    assert.deepEqual(await theme(), ['dark', 'bi bi-sun-fill']);
  });

  test('toasts: at most five, text never parsed as markup, each gone after 5 s', async () => {
    const page = await stack.page('#/sessions');
    await page.evaluate(() => {
      for (let i = 1; i <= 6; i++) window.toast(`<b>t${i}</b>`, i === 6 ? 'odd-kind' : 'success');
    });
    assert.deepEqual(await toastTexts(page), ['<b>t2</b>', '<b>t3</b>', '<b>t4</b>', '<b>t5</b>', '<b>t6</b>']);
    const last = await page.evaluate(() => {
      const el = document.querySelector('#toast-container .toast-item:last-child');
      return [el.className, el.querySelector('i').className, el.querySelectorAll('b').length];
    });
    assert.deepEqual(last, ['toast-item toast-odd-kind', 'bi bi-info-circle', 0]);
    await page.waitForFunction(() => document.querySelectorAll('#toast-container .toast-item').length === 0, null, { timeout: 12000 });
  });

  test('formatters: durations, timestamps and status badges in the session table', async () => {
    const page = await stack.page('#/sessions');
    const t0 = 1730000000000;
    const durations = [
      [0, '0ms'],
      [999, '999ms'],
      [1000, '1s'],
      [59999, '59s'],
      [60000, '1m 00s'],
      [65000, '1m 05s'],
      [3599999, '59m 59s'],
      [3600000, '1h 00m'],
      [25 * 3600000 + 60000, '25h 01m'],
      [-5, '-'],
    ];
    const sessions = durations.map(([d], i) => ({ id: i + 1, status: 'Succeeded', started_at_ms: t0 + i, ended_at_ms: t0 + i + d }));
    sessions.push({ id: 99, status: '', started_at_ms: 0, ended_at_ms: 0 });
    sessions.push({ id: 98, status: 'Running', started_at_ms: null, ended_at_ms: null });
    await fakeRunner(page, rpcUrl(), { session_list: { sessions } });
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length === 12);
    const rows = await page.evaluate(() =>
      Array.from(document.querySelectorAll('#sessions-tbody tr')).map((tr) => ({
        id: tr.getAttribute('data-session-id'),
        badge: tr.cells[2].querySelector('.status-badge').className,
        status: tr.cells[2].textContent,
        started: tr.cells[3].textContent,
        duration: tr.cells[4].textContent,
      }))
    );
    const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
    durations.forEach(([, want], i) => assert.equal(byId[String(i + 1)].duration, want, `duration case ${i + 1}`));
    assert.equal(byId['1'].status, 'succeeded');
    assert.equal(byId['99'].started, '-');
    assert.deepEqual([byId['99'].badge, byId['99'].status], ['status-badge status-pending', 'pending']);
    assert.deepEqual([byId['98'].badge, byId['98'].status, byId['98'].duration], ['status-badge status-running', 'running', '0ms']);
    const expectedTs = await page.evaluate((ms) => new Date(ms).toLocaleString(), t0);
    assert.equal(byId['1'].started, expectedTs);
  });
});
