'use strict';
// Logs tab and the detail view's tail: backlog, live tail through the proxies, replayed
// lines after a reconnect, lines sharing a millisecond, and the end of a session.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, toastTexts, fakeRunner } = require('./harness');
// Every line a viewer holds as "kind| text". The viewers render only the rows in view,
// so the lines are read from the viewer component rather than from the rows.
const viewerTexts = (page, id) => page.evaluate((v) => window.KovaLogViewer.get(v).lines(), id);
const lineCount = (id) => `window.KovaLogViewer.get('${id}').lineCount()`;

// A script that waits for the tail to connect, then prints bursts that share a millisecond.
function burstScript(tag, { bursts = 3, perBurst = 20, pauseMs = 150, startMs = 2000 } = {}) {
  const lines = [`sleep(${startMs});`];
  const expected = [];
  for (let b = 0; b < bursts; b++) {
    for (let i = 0; i < perBurst; i++) {
      const text = `${tag} ${b}-${i}`;
      if (i % 5 === 4) {
        lines.push(`eprint("${text}");`);
        expected.push(`stderr| ${text}`);
      } else {
        lines.push(`print("${text}");`);
        expected.push(`stdout| ${text}`);
      }
    }
    lines.push(`sleep(${pauseMs});`);
  }
  return { script: lines.join('\n'), expected };
}

describe('logs viewer and live tails', () => {
  // runner-sim closes each session's first live stream after 7 events, so every tail
  // below goes through one reconnect that replays what it had already sent.
  const stack = useStack({ sim: { dropAfter: 7, sseRetry: 300 } });
  const rpcUrl = () => `${stack.baseUrl}rpc`;

  function trackStreams(page) {
    const opened = [];
    page.on('request', (r) => {
      if (r.url().includes('/sse/session/')) opened.push(r.url());
    });
    return opened;
  }

  test('the Logs viewer takes the height the window leaves it, down to a minimum', async () => {
    const id = await stack.runScript('print("tall");');
    // window size, the least height of the viewer
    for (const [width, height, least] of [
      [1400, 900, 600],
      [1920, 1080, 780],
      [700, 900, 520],
      [1400, 420, 240],
    ]) {
      const page = await stack.page(`#/sessions/${id}/logs`, { viewport: { width, height } });
      await page.waitForFunction(() => document.querySelectorAll('#logs-viewer .log-line').length === 1);
      const m = await page.evaluate(() => {
        const viewer = document.getElementById('logs-viewer').getBoundingClientRect();
        const panel = document.querySelector('#tab-logs .list-panel');
        return { height: viewer.height, below: panel.getBoundingClientRect().bottom - viewer.bottom, panelScrolls: panel.scrollHeight > panel.clientHeight };
      });
      assert.ok(m.height >= least, `${width}x${height}: ${m.height} px high`);
      // What is left below the viewer is the panel's own padding, never a blank band.
      if (!m.panelScrolls) assert.ok(m.below <= 24, `${width}x${height}: ${m.below} px below the viewer`);
      await page.context().close();
    }
  });

  test('live tail: every line once across a replaying reconnect, then idle when the session ends', async () => {
    const page = await stack.page('#/logs');
    const streams = trackStreams(page);
    await page.check('#logs-live-tail');
    assert.equal(await page.textContent('#logs-live-text'), 'idle', 'no session picked: no tail');
    const { script, expected } = burstScript('L');
    const { session_id: id } = await stack.rpc('session_start', { script });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'live');
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'idle', null, { timeout: 20000 });
    assert.equal((await stack.rpc('session_get', { session_id: id })).status, 'succeeded');
    await waitFor('all lines', async () => (await viewerTexts(page, 'logs-viewer')).length >= expected.length);
    assert.deepEqual(await viewerTexts(page, 'logs-viewer'), expected);
    assert.ok(streams.length >= 2, `a reconnect happened (${streams.length} streams)`);
    assert.equal(await page.evaluate(() => document.getElementById('logs-live-dot').classList.contains('active')), false);
    // Ended: no further reconnects.
    const count = streams.length;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1200)));
    assert.equal(streams.length, count);
    assert.deepEqual(page.kovaErrors.filter((e) => !e.includes('sse')), []);
  });

  test('a tail opened after the session ended shows the replay once and stops', async () => {
    const id = await stack.runScript('print("one");\nprint("two");\neprint("three");');
    const page = await stack.page('#/logs');
    await page.check('#logs-live-tail');
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'idle');
    await waitFor('backlog', async () => (await viewerTexts(page, 'logs-viewer')).length === 3);
    assert.deepEqual(await viewerTexts(page, 'logs-viewer'), ['stdout| one', 'stdout| two', 'stderr| three']);
  });

  test('backlog: 1000 lines load, count, and keep the scroll when auto-scroll is off', async () => {
    // A pause halfway gives the session a time span that its backlog can be read in slices of.
    const prints = Array.from({ length: 1000 }, (_, i) => `${i === 500 ? 'sleep(100);\n' : ''}print("line ${i}");`).join('\n');
    const id = await stack.runScript(prints);
    const page = await stack.page('#/logs');
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await page.waitForFunction(`${lineCount('logs-viewer')} === 1000`);
    await page.waitForFunction(() => document.getElementById('logs-session-id').selectedOptions[0].textContent.includes('[succeeded]'));
    const atBottom = await page.$eval('#logs-viewer', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2);
    assert.ok(atBottom, 'auto-scroll follows the end');
    // Reading a finished session's output is not throughput.
    await page.evaluate(() => window.refreshAll());
    assert.equal(await page.textContent('#sidebar-throughput-total'), '0');

    await page.uncheck('#logs-autoscroll');
    await page.$eval('#logs-viewer', (el) => (el.scrollTop = 0));
    // The first page answers late, so lines that come after it are there first: they must not
    // move the reader's place.
    await page.route(rpcUrl(), async (route) => {
      const body = route.request().postDataJSON();
      if (body && body.method === 'session_logs' && !body.params.after_ts_ms) await new Promise((r) => setTimeout(r, 300));
      await route.continue();
    });
    await page.evaluate(() => window.loadStaticLogs());
    await page.waitForFunction(`${lineCount('logs-viewer')} === 1000`);
    assert.equal(await page.$eval('#logs-viewer', (el) => el.scrollTop), 0);
    await page.evaluate(() => window.refreshAll());
    assert.equal(await page.textContent('#sidebar-throughput-total'), '0');
  });

  test('picker: a session the list does not know yet, the empty choice, and errors', async () => {
    const page = await stack.page('#/logs');
    // Hold session_list answers so the list cannot know the new session yet.
    let holdList = true;
    await fakeRunner(page, rpcUrl(), { session_list: () => (holdList ? { sessions: [] } : fakeRunner.pass) });
    await page.evaluate(() => window.refreshAll());
    const id = await stack.runScript('print("x");');
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    const label = () => page.$eval('#logs-session-id', (s) => (s.selectedOptions[0] ? s.selectedOptions[0].textContent : null));
    assert.equal(await label(), `#${id} [loading]`);
    // An answer that has not caught up with the choice yet leaves it chosen.
    await page.evaluate(() => window.refreshAll());
    assert.equal(await label(), `#${id} [loading]`);
    assert.equal(await page.inputValue('#logs-session-id'), String(id));
    holdList = false;
    await page.evaluate(() => window.refreshAll());
    await waitFor('real option', async () => (await label()) === `#${id} [succeeded]`);
    // Once listed, an answer without the session takes the choice away.
    holdList = true;
    await page.evaluate(() => window.refreshAll());
    assert.equal(await label(), null);
    holdList = false;

    await page.selectOption('#logs-session-id', '');
    await page.waitForFunction(() => location.hash === '#/logs');
    assert.equal(await page.locator('#logs-viewer .log-line').count(), 0);
    assert.equal(await page.evaluate(lineCount('logs-viewer')), 0);
    assert.equal(await page.textContent('#logs-live-text'), 'idle');

    await page.evaluate(() => window.loadStaticLogs());
    await waitFor('pick toast', async () => (await toastTexts(page)).includes('Pick a session'));
    await page.evaluate(() => window.loadStaticLogs('abc'));
    const want = 'session_logs failed: Invalid params: session_id must be an integer >= 1';
    await waitFor(want, async () => (await toastTexts(page)).includes(want));
  });

  test('stream data: non-JSON text, unnamed events, lines without a timestamp', async () => {
    const page = await stack.page('#/logs');
    // Replace the stream with a fixed body, as a different runner might send it.
    const id = await stack.runScript('sleep(60000);', { wait: 'running' });
    const ts = Date.now();
    const body = [
      'event: stdout\ndata: plain <text>\n\n',
      `data: {"timestamp_ms":${ts},"kind":"stderr","line":"unnamed"}\n\n`,
      'data: not json either\n\n',
      `event: stdout\ndata: {"timestamp_ms":${ts},"text":"via text"}\n\n`,
      'event: stdout\ndata: {"line":"no stamp"}\n\n',
      `event: stdout\ndata: {"timestamp_ms":${ts},"line":"same ms"}\n\n`,
    ].join('');
    await page.route(`${stack.baseUrl}sse/session/${id}`, (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body }));
    await page.check('#logs-live-tail');
    await fakeRunner(page, rpcUrl(), { session_logs: { lines: [], next_ts_ms: null } });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    const want = ['stdout| plain <text>', 'stderr| unnamed', 'stdout| not json either', 'stdout| via text', 'stdout| no stamp', 'stdout| same ms'];
    await waitFor('the six lines', async () => JSON.stringify((await viewerTexts(page, 'logs-viewer')).slice(0, 6)) === JSON.stringify(want));
    await stack.rpc('session_stop', { session_id: id });
  });

  test('stream framing: line ends, comments, fields without a space, split data, other events, an unfinished event', async () => {
    const page = await stack.page('#/logs');
    const id = await stack.runScript('sleep(60000);', { wait: 'running' });
    const ts = Date.now();
    const body = [
      // framing, and the line it should give (null: none)
      ['event: stdout\r\ndata: crlf\r\n\r\n', 'stdout| crlf'],
      [': a comment\nevent:stderr\ndata:no space\n\n', 'stderr| no space'],
      [`event: stdout\ndata: {"timestamp_ms":${ts},\ndata: "line":"split data"}\n\n`, 'stdout| split data'],
      ['event: progress\ndata: 50%\n\n', null],
      ['event: stdout\n\n', null],
      ['retry: 60000\nid: 7\nevent: stdout\ndata: after id\n\n', 'stdout| after id'],
      ['event: stdout\rdata: lone cr\r\r', 'stdout| lone cr'],
      ['event: stdout\ndata: unfinished\n', null],
    ];
    await page.route(`${stack.baseUrl}sse/session/${id}`, (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: body.map((b) => b[0]).join('') }));
    await page.check('#logs-live-tail');
    await fakeRunner(page, rpcUrl(), { session_logs: { lines: [], next_ts_ms: null } });
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    const want = body.map((b) => b[1]).filter((t) => t !== null);
    await waitFor('the framed lines', async () => (await viewerTexts(page, 'logs-viewer')).length >= want.length);
    // The stream ended: the next (after the 60 s retry) has not begun, so nothing repeats.
    assert.deepEqual(await viewerTexts(page, 'logs-viewer'), want);
    await stack.rpc('session_stop', { session_id: id });
  });

  test('a stream refused while the session is live is reopened', async () => {
    const id = (await stack.rpc('session_start', { script: 'print("before");\nsleep(60000);' })).session_id;
    const page = await stack.page('#/logs');
    let refused = 0;
    await page.route(`${stack.baseUrl}sse/session/${id}`, (route) => {
      // Both the first stream and the one restarted after the backlog are refused.
      if (refused++ < 2) return route.fulfill({ status: 502, contentType: 'text/plain', body: 'runner unreachable' });
      return route.continue();
    });
    await page.check('#logs-live-tail');
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), id);
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'live', null, { timeout: 20000 });
    assert.ok(refused >= 3);
    await waitFor('the line once', async () => JSON.stringify(await viewerTexts(page, 'logs-viewer')) === JSON.stringify(['stdout| before']));
    await stack.rpc('session_stop', { session_id: id });
    await page.waitForFunction(() => document.getElementById('logs-live-text').textContent === 'idle');
  });

  test('detail tail: backlog and live lines once each across a reconnect, then idle', async () => {
    // The bursts wait long enough for the page to open its stream first even on a busy machine:
    // a session that ends before its stream opens needs no reconnect, and this case is about one.
    const { script, expected } = burstScript('D', { startMs: 4000 });
    const full = `print("early 1");\nprint("early 2");\n${script}`;
    const page = await stack.page('#/stats');
    const streams = trackStreams(page);
    const { session_id: id } = await stack.rpc('session_start', { script: full });
    await waitFor('early lines', async () => (await stack.rpc('session_logs', { session_id: id })).lines.length === 2);
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'idle', null, { timeout: 20000 });
    const want = ['stdout| early 1', 'stdout| early 2', ...expected];
    await waitFor('all detail lines', async () => (await viewerTexts(page, 'detail-log-viewer')).length >= want.length);
    assert.deepEqual(await viewerTexts(page, 'detail-log-viewer'), want);
    assert.ok(streams.length >= 2, `a reconnect happened (${streams.length} streams)`);
    assert.equal(await page.evaluate(() => document.getElementById('detail-tail-toggle').classList.contains('btn-primary-custom')), false);

    // Toggling the tail on for the ended session replays nothing new and stops again.
    await page.click('#detail-tail-toggle');
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'idle' && !document.getElementById('detail-tail-toggle').classList.contains('btn-primary-custom'));
    assert.deepEqual(await viewerTexts(page, 'detail-log-viewer'), want);
  });

  test('a stream that breaks just before the session ends: the lines after the break are read, once each', async () => {
    // The stand-in closes the first stream at its 7th line; the session ends right after its
    // 12th, so the page learns of the end at the break and must read the last lines itself.
    const lines = Array.from({ length: 12 }, (_, i) => `print("E ${i}");`);
    const script = ['print("early 1");', 'print("early 2");', 'sleep(2500);', ...lines].join('\n');
    const want = ['stdout| early 1', 'stdout| early 2', ...Array.from({ length: 12 }, (_, i) => `stdout| E ${i}`)];
    for (const [hash, viewer, live] of [
      [(n) => `/sessions/${n}`, 'detail-log-viewer', 'detail-live-text'],
      [(n) => `/sessions/${n}/logs`, 'logs-viewer', 'logs-live-text'],
    ]) {
      const page = await stack.page('#/stats');
      const { session_id: id } = await stack.rpc('session_start', { script });
      await waitFor('early lines', async () => (await stack.rpc('session_logs', { session_id: id })).lines.length === 2);
      await page.evaluate((h) => window.navigate(h), hash(id));
      // On a busy machine the session may end before the stream opens (then nothing breaks);
      // either way every line shows once and the pane ends idle.
      await waitFor(`every line in ${viewer}`, async () => (await viewerTexts(page, viewer)).length >= want.length, { timeout: 30000 });
      await page.waitForFunction((l) => document.getElementById(l).textContent === 'idle', live, { timeout: 20000 });
      assert.deepEqual(await viewerTexts(page, viewer), want);
      await page.close();
    }
  });

  test('leaving the detail view stops its tail; opening another session closes the first stream', async () => {
    const a = (await stack.rpc('session_start', { script: 'print("a");\nsleep(60000);' })).session_id;
    const b = (await stack.rpc('session_start', { script: 'print("b");\nsleep(60000);' })).session_id;
    const page = await stack.page(`#/sessions/${a}`);
    await page.waitForFunction(`${lineCount('detail-log-viewer')} === 1`);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
    await page.evaluate((n) => window.navigate(`/sessions/${n}`), b);
    await page.waitForFunction(() => document.getElementById('detail-live-text').textContent === 'live');
    assert.deepEqual(await viewerTexts(page, 'detail-log-viewer'), ['stdout| b']);
    await page.evaluate(() => window.navigate('/stats'));
    assert.equal(await page.textContent('#detail-live-text'), 'idle');
    assert.equal(await page.isVisible('#detail-tab-btn'), true, 'the Detail button stays');
    await page.click('#detail-tab-btn');
    await page.waitForFunction(() => location.hash === '#/sessions');
    for (const id of [a, b]) await stack.rpc('session_stop', { session_id: id });
  });
});
