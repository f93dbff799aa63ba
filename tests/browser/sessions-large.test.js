'use strict';
// The Sessions list with thousands of sessions: the rows drawn are the rows in view and
// follow sorting, the filter and refreshes; the selection and the bulk stop act on data,
// not on drawn rows; a hidden page does not refresh; the Logs picker finds any session.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor } = require('./harness');

const SESSIONS = 3000;

// Ids of the rows actually visible inside the list's scrolling panel, top to bottom.
const visibleIds = (page) =>
  page.evaluate(() => {
    const panel = document.getElementById('sessions-table').closest('.list-panel').getBoundingClientRect();
    const headBottom = document.querySelector('#sessions-table thead').getBoundingClientRect().bottom;
    const top = Math.max(panel.top, headBottom);
    return Array.from(document.querySelectorAll('#sessions-tbody tr'))
      .filter((tr) => {
        const b = tr.getBoundingClientRect();
        return b.bottom > top + 2 && b.top < panel.bottom - 2;
      })
      .map((tr) => tr.getAttribute('data-session-id'));
  });

const drawnIds = (page) => page.$$eval('#sessions-tbody tr', (trs) => trs.map((tr) => tr.getAttribute('data-session-id')));

// Scrolls the list's panel (to the end: again after a frame, once the rows there are drawn).
const scrollPanel = (page, where) =>
  page.evaluate(async (w) => {
    const panel = document.getElementById('sessions-table').closest('.list-panel');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    for (let i = 0; i < (w === 'end' ? 2 : 1); i++) {
      panel.scrollTop = w === 'end' ? panel.scrollHeight : w === 'top' ? 0 : Math.round(panel.scrollHeight * w);
      await frame();
    }
  }, where);

// Newest first by start time, ties by id the same way, then the runner's order; the filter as
// the page applies it.
function expected(list, { key = 'started', dir = -1, filter = '' } = {}) {
  const value = (s) => (key === 'id' ? s.id : s.started_at_ms || 0);
  return list
    .map((s, i) => ({ s, i }))
    .filter(({ s }) => filter === '' || String(s.id).toLowerCase().includes(filter) || String(s.status).toLowerCase().includes(filter))
    .sort((a, b) => dir * (value(a.s) - value(b.s)) || dir * (a.s.id - b.s.id) || a.i - b.i)
    .map(({ s }) => String(s.id));
}

// Waits until the visible rows are a run of `want` starting at `from` (a position, or any).
async function waitForRun(page, want, what, from) {
  let last;
  await waitFor(what, async () => {
    last = await visibleIds(page);
    if (last.length === 0) return false;
    const k = want.indexOf(last[0]);
    if (k < 0 || (from !== undefined && k !== from)) return false;
    return last.every((id, j) => want[k + j] === id);
  }).catch((e) => {
    throw new Error(`${e.message}; visible ${last && last.slice(0, 5).join(',')}…`);
  });
  return last;
}

describe('sessions list with thousands of sessions', () => {
  const stack = useStack({ sim: { sessions: SESSIONS } });

  test('rows in view follow sorting, the filter, scrolling and a refresh that changes a few sessions', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForFunction((n) => document.getElementById('stat-sessions-total').textContent === String(n), SESSIONS);
    let list = (await stack.rpc('session_list')).sessions;
    await waitForRun(page, expected(list), 'newest first', 0);
    // Only about a screenful of rows is in the document.
    assert.ok((await drawnIds(page)).length < 200, `drawn ${(await drawnIds(page)).length}`);

    const cases = [
      ['ID ascending', () => page.click('#sessions-table th[data-sort="id"] button'), { key: 'id', dir: 1 }],
      ['ID descending', () => page.click('#sessions-table th[data-sort="id"] button'), { key: 'id', dir: -1 }],
      ['Started, newest first', () => page.click('#sessions-table th[data-sort="started"] button'), { key: 'started', dir: -1 }],
      ['filter "fail"', () => page.fill('#sessions-search', 'fail'), { filter: 'fail' }],
      ['filter "29"', () => page.fill('#sessions-search', '29'), { filter: '29' }],
      ['no filter', () => page.fill('#sessions-search', ''), {}],
    ];
    for (const [what, act, order] of cases) {
      await act();
      await waitForRun(page, expected(list, order), what, 0);
      await scrollPanel(page, 0.5);
      const mid = await waitForRun(page, expected(list, order), `${what}, scrolled half way`);
      assert.ok(expected(list, order).indexOf(mid[0]) > 0, what);
      await scrollPanel(page, 'end');
      const end = await waitForRun(page, expected(list, order), `${what}, scrolled to the end`);
      assert.equal(end.at(-1), expected(list, order).at(-1), what);
      await scrollPanel(page, 'top');
    }
    const sorted = await page.$$eval('#sessions-table th[aria-sort]', (ths) => ths.map((th) => [th.getAttribute('data-sort'), th.getAttribute('aria-sort')]));
    assert.deepEqual(sorted.filter(([, s]) => s !== 'none'), [['started', 'descending']]);

    // A few sessions change: two start, one of them is stopped.
    const a = await stack.runScript('sleep(120000);', { wait: 'running' });
    const b = await stack.runScript('sleep(120000);', { wait: 'running' });
    await stack.rpc('session_stop', { session_id: a });
    await page.evaluate(() => window.refreshAll());
    list = (await stack.rpc('session_list')).sessions;
    await waitForRun(page, expected(list), 'the refreshed list', 0);
    const badges = await page.$$eval('#sessions-tbody tr', (trs) => trs.slice(0, 2).map((tr) => [tr.getAttribute('data-session-id'), tr.querySelector('.status-badge').textContent]));
    assert.deepEqual(badges, [[String(b), 'running'], [String(a), 'cancelled']]);
    assert.equal(await page.textContent('#stat-sessions-total'), String(SESSIONS + 2));
    await stack.rpc('session_stop', { session_id: b });
  });

  test('the selection survives scrolling and refreshes; bulk stop stops exactly the selected ids', async () => {
    const live = [];
    for (let i = 0; i < 3; i++) live.push(await stack.runScript('sleep(120000);', { wait: 'running' }));
    const page = await stack.page('#/sessions');
    const row = (id) => `#sessions-tbody tr[data-session-id="${id}"]`;
    await page.waitForSelector(row(live[2]));
    await page.check(`${row(live[2])} .session-check`);
    await page.check(`${row(live[0])} .session-check`);
    // Far down, out of the first rows' reach, tick an old finished session.
    await scrollPanel(page, 'end');
    await page.waitForSelector(row(1));
    assert.equal(await page.locator(row(live[0])).count(), 0, 'rows out of view are not in the document');
    await page.check(`${row(1)} .session-check`);
    await page.evaluate(() => window.refreshAll());
    await scrollPanel(page, 'top');
    await page.waitForSelector(row(live[0]));
    const ticks = await page.$$eval('#sessions-tbody .session-check', (els) => els.filter((e) => e.checked).map((e) => e.getAttribute('data-id')));
    assert.deepEqual(ticks.sort(), [String(live[0]), String(live[2])].sort());
    assert.equal(await page.textContent('#sessions-bulk-count'), '3 selected');

    const stops = [];
    page.on('request', (r) => {
      if (r.url() === `${stack.baseUrl}rpc` && JSON.parse(r.postData()).method === 'session_stop') stops.push(JSON.parse(r.postData()).params.session_id);
    });
    await page.click('#sessions-bulk-bar .btn-danger-custom');
    await waitFor('bulk bar hidden', async () => !(await page.isVisible('#sessions-bulk-bar')));
    assert.deepEqual(stops, [live[2], live[0], 1]);
    const states = await Promise.all(live.map(async (id) => (await stack.rpc('session_get', { session_id: id })).status));
    assert.deepEqual(states, ['cancelled', 'running', 'cancelled']);

    // The header box takes every session the filter keeps, drawn or not.
    const list = (await stack.rpc('session_list')).sessions;
    const failed = list.filter((s) => s.status === 'failed').length;
    await page.fill('#sessions-search', 'failed');
    await page.check('#sessions-check-all');
    assert.equal(await page.textContent('#sessions-bulk-count'), `${failed} selected`);
    await page.click('#sessions-bulk-bar .btn-ghost');
    await stack.rpc('session_stop', { session_id: live[1] });
  });

  test('rows are labelled and open from the keyboard', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForSelector('#sessions-tbody tr');
    const [first, second] = await drawnIds(page);
    const labels = await page.evaluate(() => [
      document.getElementById('sessions-check-all').getAttribute('aria-label'),
      document.querySelector('#sessions-tbody tr .session-check').getAttribute('aria-label'),
    ]);
    assert.deepEqual(labels, ['Select all sessions', `Select session ${first}`]);
    await page.focus(`#sessions-tbody tr[data-session-id="${first}"]`);
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-session-id')), second);
    await page.keyboard.press('Enter');
    await page.waitForFunction((id) => location.hash === `#/sessions/${id}`, second);
  });

  test('a hidden page does not refresh; shown again it refreshes at once', async () => {
    const context = await stack.browser.newContext();
    stack.contexts.push(context);
    const page = await context.newPage();
    await page.clock.install();
    let lists = 0;
    page.on('request', (r) => {
      if (r.url() === `${stack.baseUrl}rpc` && JSON.parse(r.postData()).method === 'session_list') lists++;
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    await page.waitForFunction(() => document.getElementById('stat-sessions-total').textContent !== '0');
    const setVisibility = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await page.clock.runFor(5000);
    await waitFor('the timed refresh', () => lists >= 2);
    await setVisibility('hidden');
    const before = lists;
    await page.clock.runFor(30000);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(lists, before, 'no refresh while hidden');
    await setVisibility('visible');
    await waitFor('a refresh on showing', () => lists === before + 1);
    await page.clock.runFor(5000);
    await waitFor('the timer running again', () => lists === before + 2);
  });

  test('the Logs picker finds any session by id or by status without an option per session', async () => {
    const page = await stack.page('#/logs');
    const list = (await stack.rpc('session_list')).sessions;
    await page.waitForFunction((n) => document.getElementById('stat-sessions-total').textContent === String(n), list.length);
    const options = await page.$eval('#logs-session-id', (s) => s.options.length);
    assert.ok(options < 100, `${options} options`);
    const suggestions = () => page.$$eval('#logs-session-suggestions .session-suggestion', (els) => els.map((e) => e.textContent));

    const cases = [
      ['1234', [`#1234 [${list[1233].status}]`]],
      ['#1234', [`#1234 [${list[1233].status}]`]],
      ['CANCEL', expected(list, { filter: 'cancel' }).map((id) => `#${id} [cancelled]`)],
    ];
    for (const [text, want] of cases) {
      await page.fill('#logs-session-find', text);
      await waitFor(`suggestions for ${text}`, async () => (await suggestions())[0] === want[0]);
      const shown = await suggestions();
      assert.deepEqual(shown, want.slice(0, shown.length), text);
      // Scrolling the suggestions reaches the last match.
      await page.$eval('#logs-session-suggestions', (el) => (el.scrollTop = el.scrollHeight));
      await waitFor(`last suggestion for ${text}`, async () => (await suggestions()).at(-1) === want.at(-1));
    }
    await page.fill('#logs-session-find', 'cancel');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const second = expected(list, { filter: 'cancel' })[1];
    await page.waitForFunction((id) => location.hash === `#/sessions/${id}/logs`, second);
    assert.equal(await page.inputValue('#logs-session-id'), second);
    assert.equal(await page.isVisible('#logs-session-suggestions'), false);
  });
});
