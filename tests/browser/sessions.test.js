'use strict';
// Sessions list (sorting, filter, selection, stopping) and the Session Detail view.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');

const rowIds = (page) => page.$$eval('#sessions-tbody tr', (trs) => trs.map((tr) => tr.getAttribute('data-session-id')));

describe('sessions list and detail', () => {
  const stack = useStack({ sim: { seed: true } });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  test('rows are newest first (one millisecond: higher id first); the filter matches id or status text, case-insensitive, untrimmed', async () => {
    const page = await stack.page('#/sessions');
    const base = 1730000000000;
    const sessions = [
      { id: 1, status: 'succeeded', started_at_ms: base + 1, ended_at_ms: base + 2 },
      { id: 10, status: 'Running', started_at_ms: base + 50, ended_at_ms: null },
      { id: 21, status: 'failed', started_at_ms: base + 50, ended_at_ms: base + 60 },
      { id: 3, status: 'pending', ended_at_ms: null },
      { id: 4, status: 'cancelled', started_at_ms: base + 100, ended_at_ms: base + 200 },
    ];
    await fakeRunner(page, rpcUrl(), { session_list: { sessions } });
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length === 5);
    assert.deepEqual(await rowIds(page), ['4', '21', '10', '1', '3']);
    const cases = [
      ['run', ['10']],
      ['RUN', ['10']],
      ['1', ['21', '10', '1']],
      [' 1', []],
      ['', ['4', '21', '10', '1', '3']],
    ];
    for (const [text, want] of cases) {
      await page.fill('#sessions-search', text);
      assert.deepEqual(await rowIds(page), want, `filter ${JSON.stringify(text)}`);
    }
    // All hidden by the filter: empty table, no empty state.
    await page.fill('#sessions-search', 'zzz');
    assert.equal(await page.isVisible('#sessions-empty'), false);
    // Only live rows have a stop button.
    await page.fill('#sessions-search', '');
    const stops = await page.$$eval('#sessions-tbody tr', (trs) => trs.filter((tr) => tr.querySelector('.btn-danger-custom')).map((tr) => tr.getAttribute('data-session-id')));
    assert.deepEqual(stops, ['10', '3']);

    await page.unroute(rpcUrl());
    await fakeRunner(page, rpcUrl(), { session_list: { sessions: [] } });
    await page.evaluate(() => window.refreshAll());
    await page.waitForSelector('#sessions-empty', { state: 'visible' });
    assert.equal(await page.locator('#sessions-tbody tr').count(), 0);
  });

  test('runner-supplied values never become markup or script', async () => {
    const page = await stack.page('#/sessions');
    const evil = '<img src=x onerror="window.pwned=1">';
    await fakeRunner(page, rpcUrl(), {
      session_list: { sessions: [{ id: `1');window.pwned=2;('`, status: evil, started_at_ms: 5, ended_at_ms: null }, { id: evil, status: 'running', started_at_ms: 6 }] },
    });
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.querySelectorAll('#sessions-tbody tr').length === 2);
    const probe = await page.evaluate(() => ({
      imgs: document.querySelectorAll('#sessions-tbody img, #logs-session-id img').length,
      texts: Array.from(document.querySelectorAll('#sessions-tbody tr')).map((tr) => tr.cells[1].textContent),
      options: Array.from(document.getElementById('logs-session-id').options).map((o) => o.textContent),
      handlers: Array.from(document.querySelectorAll('#sessions-tbody [onclick]')).map((el) => el.getAttribute('onclick')),
    }));
    assert.equal(probe.imgs, 0);
    assert.deepEqual(probe.texts, [`#${evil}`, `#1');window.pwned=2;('`]);
    assert.ok(probe.options.includes(`#${evil} [running]`));
    for (const h of probe.handlers) assert.match(h, /^(event\.stopPropagation\(\)(; (stopSession|toggleSession)\((null|-?\d+)(, this\.checked)?\))?|viewDetail\((null|-?\d+)\))$/);
    await page.click('#sessions-tbody tr:first-child td:nth-child(4)');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    // A log line with markup shows as text in the detail view.
    await page.unroute(rpcUrl());
    await page.evaluate(() => window.navigate('/sessions/5'));
    await page.waitForFunction(() => document.querySelectorAll('#detail-log-viewer .log-line').length === 2);
    const line = await page.$eval('#detail-log-viewer .log-line.stderr', (el) => [el.textContent, el.querySelectorAll('b').length]);
    assert.ok(line[0].endsWith('stderr| warn: <b>not bold</b> & "quoted"'), line[0]);
    assert.equal(line[1], 0);
  });

  test('sessions of any shape show the same whether a worker reads the list or the page does', async () => {
    const base = 1730000000000;
    const shapes = [
      { id: 7, status: 'running', started_at_ms: base, ended_at_ms: null },
      { id: '8', status: 'failed', started_at_ms: base + 1, ended_at_ms: base + 3000 },
      { id: 9, status: 'succeeded', started_at_ms: null, ended_at_ms: null },
      { id: 10, status: 'cancelled' },
      { id: 11, status: 42, started_at_ms: base + 4, ended_at_ms: base + 5 },
      { id: 12.5, status: 'Pending', started_at_ms: base + 2, ended_at_ms: null },
      { id: 0, status: '', started_at_ms: 0, ended_at_ms: 0 },
      { id: 13, status: 'failed', started_at_ms: String(base), ended_at_ms: base },
      { id: null, status: 'succeeded', started_at_ms: base + 6, ended_at_ms: base + 7 },
      { id: 14, status: 'succeeded', started_at_ms: base + 8, ended_at_ms: base + 9, script: 'print("x");', child_pid: 5 },
      null,
      'not a session',
    ];
    // More distinct statuses than one batch of the worker's answer can name.
    const many = Array.from({ length: 300 }, (_, i) => ({ id: 100 + i, status: `s${i}`, started_at_ms: base - 1000 * i, ended_at_ms: base }));
    const sessions = shapes.concat(many);
    const filters = ['', 's29', 'succeeded', '1', 'pending', '42'];
    const seen = async (withWorker) => {
      const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
      stack.contexts.push(context);
      const page = await context.newPage();
      await page.clock.setFixedTime(new Date(base + 60000));
      if (!withWorker) await page.addInitScript(() => delete window.Worker);
      await fakeRunner(page, rpcUrl(), { session_list: { sessions } });
      await page.goto(`${stack.baseUrl}#/sessions`);
      await page.waitForFunction((n) => document.getElementById('stat-sessions-total').textContent === String(n), sessions.length);
      const out = {};
      for (const f of filters) {
        await page.fill('#sessions-search', f);
        out[f] = await page.$$eval('#sessions-tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim()).join(' | ')));
      }
      out.counters = await page.$$eval('#sidebar-sessions-total, #sidebar-sessions-running, #sidebar-sessions-pending, #sidebar-sessions-failed', (els) => els.map((e) => e.textContent));
      out.picker = await page.$$eval('#logs-session-id option', (os) => os.map((o) => o.textContent).slice(0, 20));
      return out;
    };
    const inline = await seen(false);
    const worker = await seen(true);
    for (const key of Object.keys(inline)) assert.deepEqual(worker[key], inline[key], key);
    // The odd shapes are there at all (ids as the runner sent them).
    assert.ok(inline[''].some((r) => r.includes('| #8 | failed |')), inline[''].slice(0, 12).join('\n'));
    assert.ok(inline['s29'].length === 11, inline['s29'].join('\n'));
  });

  test('a refresh puts its rows in at once without reading the layout in its own task', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForSelector('#sessions-tbody tr');
    const base = Date.now();
    const sessions = Array.from({ length: 500 }, (_, i) => ({ id: 5000 + i, status: i % 7 ? 'succeeded' : 'running', started_at_ms: base - 1000 * i, ended_at_ms: i % 7 ? base : null }));
    await fakeRunner(page, rpcUrl(), { session_list: { sessions } });
    // Layout reads by the list's code outside animation-frame callbacks (where the frame
    // lays out anyway); other work of the page meanwhile (charts built when idle) is not
    // the list's.
    const result = await page.evaluate(async () => {
      const reads = [];
      let inFrame = 0;
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) =>
        raf((t) => {
          inFrame += 1;
          try {
            cb(t);
          } finally {
            inFrame -= 1;
          }
        });
      const note = (name) => {
        const stack = new Error().stack;
        if (!inFrame && /session-table\.js|loadSessions|renderSessions/.test(stack)) reads.push(name);
      };
      for (const [proto, names] of [
        [Element.prototype, ['clientHeight', 'clientWidth', 'scrollTop', 'scrollHeight']],
        [HTMLElement.prototype, ['offsetHeight', 'offsetWidth', 'offsetTop']],
      ]) {
        for (const name of names) {
          const d = Object.getOwnPropertyDescriptor(proto, name);
          Object.defineProperty(proto, name, { ...d, get() { note(name); return d.get.call(this); } });
        }
      }
      const rect = Element.prototype.getBoundingClientRect;
      Element.prototype.getBoundingClientRect = function () {
        note('getBoundingClientRect');
        return rect.call(this);
      };
      await window.refreshAll();
      const first = document.querySelector('#sessions-tbody tr');
      return { reads, first: first && first.getAttribute('data-session-id') };
    });
    assert.equal(result.first, '5000');
    assert.deepEqual(result.reads, []);
    // The frame after it measures, and the rows fill the view.
    await page.waitForFunction(() => {
      const panel = document.getElementById('sessions-table').closest('.list-panel').getBoundingClientRect();
      const rows = document.querySelectorAll('#sessions-tbody tr');
      return rows.length > 0 && rows[rows.length - 1].getBoundingClientRect().bottom >= panel.bottom;
    });
    await page.unroute(rpcUrl());
  });

  test('selection survives refreshes; bulk stop stops one at a time, then clears', async () => {
    const ids = [];
    for (let i = 0; i < 3; i++) ids.push((await stack.rpc('session_start', { script: 'sleep(120000);' })).session_id);
    const page = await stack.page('#/sessions');
    await page.waitForFunction((n) => document.querySelectorAll(`#sessions-tbody tr[data-session-id="${n}"]`).length === 1, ids[2]);
    for (const id of [ids[2], ids[0]]) await page.check(`#sessions-tbody tr[data-session-id="${id}"] .session-check`);
    assert.equal(await page.textContent('#sessions-bulk-count'), '2 selected');
    assert.equal(page.url().endsWith('#/sessions'), true, 'ticking a box does not open the row');
    await page.evaluate(() => window.refreshAll());
    await page.evaluate(() => window.refreshAll());
    await page.waitForFunction(() => document.getElementById('last-updated').textContent !== '');
    const ticked = await page.$$eval('#sessions-tbody .session-check:checked', (els) => els.map((e) => e.getAttribute('data-id')));
    assert.deepEqual(ticked.sort(), [String(ids[0]), String(ids[2])].sort());

    // Count overlapping stop calls while the bulk stop runs.
    let inFlight = 0;
    let maxInFlight = 0;
    const order = [];
    await fakeRunner(page, rpcUrl(), {
      session_stop: async (params) => {
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        order.push(params.session_id);
        await new Promise((r) => setTimeout(r, 150));
        inFlight--;
        return fakeRunner.pass;
      },
    });
    await page.click('#sessions-bulk-bar .btn-danger-custom');
    await waitFor('bulk bar hidden', async () => !(await page.isVisible('#sessions-bulk-bar')));
    assert.deepEqual(order, [ids[2], ids[0]]);
    assert.equal(maxInFlight, 1);
    assert.ok((await toastTexts(page)).includes('Stopping 2 session(s)...'));
    for (const [id, want] of [[ids[0], 'cancelled'], [ids[1], 'running'], [ids[2], 'cancelled']]) {
      assert.equal((await stack.rpc('session_get', { session_id: id })).status, want);
    }
    await page.waitForFunction((n) => document.querySelector(`#sessions-tbody tr[data-session-id="${n}"] .status-badge`).textContent === 'cancelled', ids[0]);
    assert.equal(await page.locator('#sessions-tbody .session-check:checked').count(), 0);

    // The header box ticks only the rows the filter shows.
    await page.fill('#sessions-search', 'running');
    await page.check('#sessions-check-all');
    await page.fill('#sessions-search', '');
    const afterAll = await page.$$eval('#sessions-tbody .session-check:checked', (els) => els.map((e) => e.getAttribute('data-id')));
    assert.ok(afterAll.includes(String(ids[1])) && !afterAll.includes(String(ids[0])), afterAll.join());
    await page.click('#sessions-bulk-bar .btn-ghost');
    assert.equal(await page.isVisible('#sessions-bulk-bar'), false);
    assert.equal(await page.locator('#sessions-tbody .session-check:checked').count(), 0);
    await stack.rpc('session_stop', { session_id: ids[1] });
  });

  test('row clicks open the detail; the row stop button and links do not go through the row', async () => {
    const id = (await stack.rpc('session_start', { script: 'sleep(120000);' })).session_id;
    const page = await stack.page('#/sessions');
    const row = `#sessions-tbody tr[data-session-id="${id}"]`;
    await page.waitForSelector(row);
    await page.click(`${row} .btn-danger-custom`);
    await waitFor('stop toast', async () => (await toastTexts(page)).includes(`Stop requested for #${id}`));
    assert.ok(page.url().endsWith('#/sessions'));
    await page.waitForFunction((sel) => document.querySelector(`${sel} .status-badge`).textContent === 'cancelled', row);
    await page.click(`${row} a[title="Logs"]`);
    await page.waitForFunction((n) => location.hash === `#/sessions/${n}/logs`, id);
    await page.evaluate(() => window.navigate('/sessions'));
    await page.click(`${row} td:nth-child(5)`);
    await page.waitForFunction((n) => location.hash === `#/sessions/${n}`, id);
    await page.waitForFunction(() => document.querySelector('.tab-pane.active').id === 'tab-detail');
  });

  test('detail of an ended session: badge, timing, script, output, no stop, no tail', async () => {
    const page = await stack.page('#/sessions/1');
    await page.waitForFunction(() => document.querySelectorAll('#detail-log-viewer .log-line').length === 2);
    // A small script is highlighted once the page is idle.
    await page.waitForFunction(() => document.getElementById('detail-script-code').getAttribute('data-highlighted') === 'yes');
    const view = await page.evaluate(() => ({
      tab: document.getElementById('detail-tab-label').textContent,
      tabShown: document.getElementById('detail-tab-btn').style.display !== 'none',
      id: document.getElementById('detail-session-id').textContent,
      badge: document.querySelector('#detail-status-badge .status-badge').className,
      meta: document.getElementById('detail-meta').textContent,
      stopShown: document.getElementById('detail-stop-btn').style.display !== 'none',
      live: document.getElementById('detail-live-text').textContent,
      script: document.getElementById('detail-script-code').textContent,
      highlighted: document.getElementById('detail-script-code').getAttribute('data-highlighted'),
      lines: Array.from(document.querySelectorAll('#detail-log-viewer .log-line')).map((l) => l.className + ' ' + l.textContent.replace(/^\[[^\]]*\]/, '')),
    }));
    assert.equal(view.tab, '#1');
    assert.equal(view.tabShown, true);
    assert.equal(view.id, '#1');
    assert.equal(view.badge, 'status-badge status-succeeded');
    assert.match(view.meta, /^Started .+ · 1s$/);
    assert.equal(view.stopShown, false);
    assert.equal(view.live, 'idle');
    assert.equal(view.script, 'print("hello from rhai");\nprint("done");');
    assert.equal(view.highlighted, 'yes');
    assert.deepEqual(view.lines, ['log-line stdout stdout| hello from rhai', 'log-line stdout stdout| done']);

    // Back hides the Detail tab button and shows the list.
    await page.click('#tab-detail .detail-bar button');
    await page.waitForFunction(() => location.hash === '#/sessions');
    assert.equal(await page.isVisible('#detail-tab-btn'), false);
  });

  test('detail of a live session: stop from the view; re-run copies the script', async () => {
    const id = (await stack.rpc('session_start', { script: 'print("up");\nsleep(120000);' })).session_id;
    const page = await stack.page(`#/sessions/${id}`);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
    assert.equal(await page.isVisible('#detail-stop-btn'), true);
    assert.match(await page.textContent('#detail-meta'), / · running \d+/);
    await page.click('#detail-stop-btn');
    await waitFor('stop toast', async () => (await toastTexts(page)).includes(`Stop requested for #${id}`));
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'idle');
    assert.equal(await page.isVisible('#detail-stop-btn'), false);
    assert.equal((await stack.rpc('session_get', { session_id: id })).status, 'cancelled');

    await page.evaluate(() => (document.getElementById('run-script-working-dir').value = '/srv'));
    await page.click('#tab-detail .btn-success-custom');
    await page.waitForFunction(() => location.hash === '#/run');
    assert.equal(await page.inputValue('#run-script-source'), 'print("up");\nsleep(120000);');
    assert.equal(await page.inputValue('#run-script-working-dir'), '/srv');
    assert.ok((await toastTexts(page)).includes('Script copied to Run Script tab — edit and re-run'));
  });

  test('a session without output says "No output yet" in both viewers once its output is read', async () => {
    const id = await stack.runScript('sleep(10);');
    const page = await stack.page(`#/sessions/${id}`);
    const empty = (viewer) => page.evaluate((v) => {
      const box = document.querySelector(`#${v} .lv-empty`) || document.getElementById(v).parentElement.querySelector('.lv-empty');
      return box && box.getClientRects().length > 0 ? box.textContent : null;
    }, viewer);
    await waitFor('detail: No output yet', async () => (await empty('detail-log-viewer')) === 'No output yet');
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await waitFor('Logs: No output yet', async () => (await empty('logs-viewer')) === 'No output yet');
  });

  test('the script panel folds away and back from its button, and stays as chosen', async () => {
    const id = await stack.runScript('print("wide");');
    const page = await stack.page(`#/sessions/${id}`);
    await page.waitForFunction(() => document.querySelectorAll('#detail-log-viewer .log-line').length === 1);
    const state = () =>
      page.evaluate(() => {
        const b = document.getElementById('detail-script-toggle');
        return {
          expanded: b.getAttribute('aria-expanded'),
          label: b.getAttribute('aria-label'),
          scriptShown: document.getElementById('detail-script-wrap').getClientRects().length > 0,
          logWidth: Math.round(document.querySelector('.detail-log-panel').getBoundingClientRect().width),
        };
      });
    const open = await state();
    assert.deepEqual([open.expanded, open.label, open.scriptShown], ['true', 'Hide script', true]);
    await page.focus('#detail-script-toggle');
    await page.keyboard.press('Enter');
    const folded = await state();
    assert.deepEqual([folded.expanded, folded.label, folded.scriptShown], ['false', 'Show script', false]);
    assert.ok(folded.logWidth > open.logWidth * 1.6, `the output widened from ${open.logWidth} to ${folded.logWidth} px`);
    // Remembered for the next view.
    await page.reload();
    await page.waitForSelector('#detail-script-toggle[aria-expanded="false"]');
    await page.click('#detail-script-toggle');
    assert.deepEqual((await state()).expanded, 'true');
  });

  test('a session without a script shows a placeholder that re-run copies', async () => {
    const page = await stack.page('#/sessions');
    await fakeRunner(page, rpcUrl(), {
      session_get: { id: 7, status: 'succeeded', started_at_ms: 1730000000000, ended_at_ms: 1730000000500 },
      session_logs: { lines: [], next_ts_ms: null },
    });
    await page.evaluate(() => window.navigate('/sessions/7'));
    await page.waitForFunction(() => document.getElementById('detail-script-code').textContent === '// (no script source)');
    await page.evaluate(() => window.detailRerun());
    assert.equal(await page.inputValue('#run-script-source'), '// (no script source)');
  });

  test('answers for a detail view the user has left are not applied and start no tail', async () => {
    const page = await stack.page('#/stats');
    const sse = [];
    const logsCalls = [];
    page.on('request', (r) => {
      if (r.url().includes('/sse/session/')) sse.push(r.url());
      if (r.url() === rpcUrl() && JSON.parse(r.postData()).method === 'session_logs') logsCalls.push(r.url());
    });
    let release;
    const held = new Promise((r) => (release = r));
    // Both the session and its first page of output wait until the user has left, so the
    // page cannot go on paging before the answers arrive.
    const afterRelease = async () => {
      await held;
      return fakeRunner.pass;
    };
    await fakeRunner(page, rpcUrl(), { session_get: afterRelease, session_logs: afterRelease });
    await page.evaluate(() => window.navigate('/sessions/5'));
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'loading…');
    // The output is asked for together with the session; what counts is what follows.
    await waitFor('the output asked for with the session', () => logsCalls.length === 1);
    await page.evaluate(() => window.navigate('/stats'));
    logsCalls.length = 0;
    const answered = page.waitForResponse((r) => r.url() === rpcUrl() && JSON.parse(r.request().postData()).method === 'session_get');
    release();
    await answered;
    // Let the page run the answer's continuation before looking.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    assert.equal(await page.textContent('#detail-script-code'), '');
    assert.equal(await page.textContent('#detail-meta'), '');
    assert.deepEqual(logsCalls, []);
    assert.deepEqual(sse, []);
    assert.equal(await page.evaluate(() => document.querySelector('.tab-pane.active').id), 'tab-stats');
  });

  // The list's call goes out from the worker when one runs, else from the page; either way
  // it is the same JSON-RPC request, its answer fills the list and a failure shows.
  for (const mode of ['worker', 'no worker']) {
    test(`session_list with ${mode}: one JSON-RPC POST per refresh with a fresh id; answers and failures reach the page`, async () => {
      const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
      stack.contexts.push(context);
      const page = await context.newPage();
      if (mode === 'no worker') await page.addInitScript(() => delete window.Worker);
      const calls = [];
      page.on('request', (r) => {
        if (r.url() === rpcUrl()) calls.push({ body: JSON.parse(r.postData()), type: r.headers()['content-type'], method: r.method() });
      });
      let reply = { sessions: [{ id: 7, status: 'failed', started_at_ms: 1730000000000, ended_at_ms: 1730000000500 }] };
      await fakeRunner(page, rpcUrl(), { session_list: () => (reply === 502 ? fakeRunner.http(502, 'down') : reply) });
      await page.goto(`${stack.baseUrl}#/sessions`);
      await page.waitForFunction(() => document.getElementById('stat-sessions-total').textContent === '1');
      assert.deepEqual(await rowIds(page), ['7']);
      reply = { sessions: [{ id: 8, status: 'running', started_at_ms: 1730000001000, ended_at_ms: null }, ...reply.sessions] };
      await page.evaluate(() => window.refreshAll());
      assert.deepEqual(await rowIds(page), ['8', '7']);
      assert.equal(await page.textContent('#status-label'), 'Connected');
      reply = 502;
      await page.evaluate(() => window.refreshAll());
      assert.equal(await page.textContent('#status-label'), 'Disconnected');
      const lists = calls.filter((c) => c.body.method === 'session_list');
      assert.ok(lists.length >= 3, `${lists.length} session_list calls`);
      for (const c of lists) {
        assert.equal(c.method, 'POST');
        assert.equal(c.type, 'application/json');
        assert.equal(c.body.jsonrpc, '2.0');
        assert.deepEqual(c.body.params, {});
      }
      const ids = calls.map((c) => c.body.id);
      assert.equal(new Set(ids).size, ids.length, `ids ${ids.join()}`);
      if (mode === 'no worker') assert.equal(await page.evaluate(() => typeof window.Worker), 'undefined');
    });
  }
});
