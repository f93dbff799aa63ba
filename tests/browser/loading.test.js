'use strict';
// Loading the page through nginx: files arrive compressed and each once, a reload of an
// unchanged build downloads no file again, and icons come from the cut-down icon font.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, fakeRunner } = require('./harness');

// Every response of the page's own origin, as Chromium's network layer saw it.
async function recordResponses(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const seen = new Map();
  const wire304 = new Set();
  const fromCache = new Set(); // reported before the response itself
  cdp.on('Network.responseReceived', ({ requestId, response }) => {
    const h = Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    seen.set(requestId, {
      url: response.url,
      status: wire304.has(requestId) ? 304 : response.status,
      cached: fromCache.has(requestId) || response.fromDiskCache || response.fromMemoryCache || false,
      encoding: h['content-encoding'] || '',
      type: h['content-type'] || '',
    });
  });
  // A revalidated fetch() shows as 200 to the page; the status on the wire says 304.
  cdp.on('Network.responseReceivedExtraInfo', ({ requestId, statusCode }) => {
    if (statusCode === 304) wire304.add(requestId);
    if (seen.has(requestId) && statusCode === 304) seen.get(requestId).status = 304;
  });
  cdp.on('Network.requestServedFromCache', ({ requestId }) => {
    fromCache.add(requestId);
    if (seen.has(requestId)) seen.get(requestId).cached = true;
  });
  return () => [...seen.values()];
}

const isStatic = (r) => new URL(r.url).pathname.includes('/static/');

describe('loading the page', () => {
  const stack = useStack({ sim: { seed: true } });

  test('a first load gets text files compressed; a reload gets no file body', async () => {
    // A fresh context and page, recorded from before the first request.
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    stack.contexts.push(context);
    const page = await context.newPage();
    const responses = await recordResponses(page);
    await page.goto(`${stack.baseUrl}#/docs/overview.md`);
    await page.waitForFunction(() => document.querySelector('#docs-content-inner h1'));
    await page.waitForLoadState('networkidle');
    const first = responses().filter(isStatic);
    assert.ok(first.length >= 21, `only ${first.length} static files loaded`);
    for (const r of first) {
      if (/text\/|javascript|json|svg/.test(r.type)) assert.match(r.encoding, /^(br|gzip)$/, `${r.url} not compressed`);
    }
    // The document the route names is fetched once, though start-up asks for it too.
    assert.equal(first.filter((r) => r.url.includes('/static/docs/overview.md')).length, 1);

    const mark = responses().length;
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#docs-content-inner h1'));
    await page.waitForLoadState('networkidle');
    const again = responses().slice(mark).filter(isStatic);
    assert.ok(again.length >= 21, `only ${again.length} static files on reload`);
    const downloaded = again.filter((r) => !r.cached && r.status !== 304).map((r) => `${r.status} ${r.url}`);
    assert.deepEqual(downloaded, [], 'files downloaded again on reload');
  });
});

// The icon glyphs the page can show, as the cut-down font's declaration names them, and every
// icon element's glyph with the state of both icon fonts.
function iconReport() {
  const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'bootstrap-icons');
  const subset = faces.find((f) => f.unicodeRange !== 'U+0-10FFFF');
  const ranges = subset
    ? subset.unicodeRange.split(',').map((r) => {
      const [a, b] = r.trim().replace(/^U\+/i, '').split('-');
      return [parseInt(a, 16), parseInt(b || a, 16)];
    })
    : [];
  const inSubset = (cp) => ranges.some(([a, b]) => cp >= a && cp <= b);
  const icons = [];
  for (const el of document.querySelectorAll('.bi')) {
    const name = [...el.classList].find((c) => c.startsWith('bi-')) || '(none)';
    const content = getComputedStyle(el, '::before').content;
    // A log row's copy icon draws its glyph only on the row under the pointer (or focused).
    if (content === 'none' && el.closest('.lv-copy-line') && !el.closest('.lv-row:hover, .lv-copy-line:focus-visible')) continue;
    // A known icon's content is one quoted Private Use Area character.
    const m = /^"(.)"$/u.exec(content);
    const cp = m ? m[1].codePointAt(0) : null;
    icons.push({ name, content, shown: el.getClientRects().length > 0, ok: cp !== null && cp >= 0xe000 && inSubset(cp) });
  }
  return { subset: subset ? subset.status : 'missing', full: faces.filter((f) => f !== subset).map((f) => f.status), icons };
}

describe('icons', () => {
  const stack = useStack({ sim: { seed: true } });

  test('every icon of every view comes from the cut-down font; the full font is never fetched', async () => {
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    stack.contexts.push(context);
    const page = await context.newPage();
    const fontRequests = [];
    page.on('request', (r) => {
      if (/\/static\/css\/fonts\//.test(r.url())) fontRequests.push(new URL(r.url()).pathname);
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    await page.waitForSelector('#sessions-tbody tr');
    const bad = new Set();
    const shown = new Set();
    const look = async (where) => {
      await page.evaluate(() => document.fonts.ready);
      const r = await page.evaluate(iconReport);
      for (const i of r.icons) {
        if (!i.ok) bad.add(`${where}: ${i.name} shows ${i.content}`);
        if (i.shown) shown.add(i.name);
      }
      return r;
    };
    // Each view through its route, each Admin sub-tab and document, both themes, every kind of
    // toast, and the Logs viewer with its toolbar.
    const views = [
      ['/sessions', () => document.querySelector('#tab-sessions.active')],
      ['/run', () => document.querySelector('#tab-run.active')],
      ['/sessions/1/logs', () => document.querySelectorAll('#logs-viewer > *').length > 0],
      ['/stats', () => document.querySelector('#tab-stats.active')],
      ['/sessions/1', () => document.getElementById('detail-script-code').textContent !== ''],
      ['/admin', () => document.querySelector('#tab-admin.active')],
    ];
    for (const [route, ready] of views) {
      await page.evaluate((r) => window.navigate(r), route);
      await page.waitForFunction(ready);
      if (route.endsWith('/logs')) {
        await page.waitForSelector('#logs-viewer .lv-row');
        await page.hover('#logs-viewer .lv-row');
      }
      await look(route);
    }
    for (const sub of ['overview', 'sessions', 'apidocs', 'settings', 'maintenance']) {
      await page.click(`#admin-subtabs [data-subtab="${sub}"]`);
      if (sub === 'apidocs') await page.waitForSelector('#apidocs-groups .apidocs-group');
      await look(`admin/${sub}`);
    }
    for (const doc of ['overview.md', 'sessions.md', 'architecture.md', 'api.md', 'embedding.md']) {
      await page.evaluate((d) => window.navigate(`/docs/${d}`), doc);
      await page.waitForFunction((d) => document.querySelector(`.docs-nav-item.active[data-doc-id="${d}"]`) && document.querySelector('#docs-content-inner h1'), doc);
      await look(`docs/${doc}`);
    }
    await page.evaluate(() => ['success', 'error', 'warning', 'info'].forEach((k) => window.toast(k, k)));
    await page.click('#theme-toggle');
    const last = await look('toasts and light theme');

    assert.deepEqual([...bad], []);
    // The views above did show icons, the navbar's and the toasts' among them.
    for (const name of ['bi-cpu', 'bi-moon-fill', 'bi-clipboard', 'bi-check-circle', 'bi-x-circle', 'bi-exclamation-triangle', 'bi-info-circle']) {
      assert.ok(shown.has(name), `${name} was not shown`);
    }
    assert.equal(last.subset, 'loaded');
    assert.deepEqual(last.full, ['unloaded'], 'the full icon font was used for some glyph');
    assert.deepEqual([...new Set(fontRequests)], [`${stack.prefix}/static/css/fonts/bootstrap-icons-subset.woff2`]);
  });
});

// Idle callbacks held until the test lets them run: a page that is never idle.
function holdIdle() {
  const held = [];
  window.requestIdleCallback = (fn) => held.push(fn);
  window.releaseIdle = () => {
    while (held.length) held.shift()({ didTimeout: false, timeRemaining: () => 50 });
  };
  window.releaseIdleOnce = () => {
    if (held.length) held.shift()({ didTimeout: false, timeRemaining: () => 50 });
  };
}

describe('start-up', () => {
  const stack = useStack({ sim: { seed: true } });

  test('charts and the hidden Docs tab wait for idle moments; showing Stats builds its charts at once', async () => {
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    stack.contexts.push(context);
    const page = await context.newPage();
    await page.addInitScript(holdIdle);
    const docFetched = page.waitForResponse((r) => r.url().includes('/static/docs/overview.md'));
    await page.goto(`${stack.baseUrl}#/sessions`);
    await docFetched;
    await page.waitForFunction(() => document.querySelector('#sessions-tbody tr') && document.getElementById('last-updated').textContent !== '');
    const ids = ['sidebar-sessions-chart', 'sidebar-throughput-chart', 'stats-sessions-chart', 'stats-throughput-chart'];
    const charts = () => page.evaluate((list) => list.map((id) => {
      const c = window.Chart.getChart(id);
      return c ? c.data.datasets[0].data.slice() : null;
    }), ids);
    // The list is on screen; what it does not need is still waiting.
    assert.deepEqual(await charts(), [null, null, null, null]);
    assert.equal(await page.$('#docs-content-inner h1'), null);

    // Stats shown: every chart at once, carrying the reading the list already gave.
    await page.click('#main-tabs [data-tab="stats"]');
    await page.waitForSelector('#tab-stats.active');
    const running = Number(await page.textContent('#stats-active-sessions'));
    const data = await charts();
    for (const [i, values] of data.entries()) {
      assert.ok(values && values.length === 60, `${ids[i]} built with its window`);
    }
    assert.equal(data[0].at(-1), running);
    assert.equal(data[2].at(-1), running);

    // Idle time renders the Overview in the hidden tab (and highlights any code in it).
    await page.evaluate(() => window.navigate('/sessions'));
    await waitFor('the Overview rendered and highlighted', () => page.evaluate(() => {
      window.releaseIdle();
      const inner = document.getElementById('docs-content-inner');
      const blocks = [...inner.querySelectorAll('pre code')];
      return inner.querySelector('h1') !== null && blocks.every((c) => c.classList.contains('hljs'));
    }));
    assert.equal(await page.evaluate(() => document.querySelector('#tab-docs.active')), null);
  });

  test('a chart built over several idle moments takes the pointer and the readings meanwhile, and draws the latest', async () => {
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    stack.contexts.push(context);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(holdIdle);
    let running = 1;
    await fakeRunner(page, `${stack.baseUrl}rpc`, {
      session_list: () => ({
        sessions: Array.from({ length: running }, (_, i) => ({ id: i + 1, status: 'running', started_at_ms: Date.now() - 1000, ended_at_ms: null })),
      }),
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    await page.waitForFunction(() => document.getElementById('sidebar-sessions-running').textContent === '1');

    // One idle moment at a time until the sidebar's sessions chart exists, before it is drawn.
    await waitFor('the chart begun', () => page.evaluate(() => {
      window.releaseIdleOnce();
      return window.Chart.getChart('sidebar-sessions-chart') !== undefined;
    }));
    await page.hover('#sidebar-sessions-chart');
    await page.mouse.move(5, 5);
    running = 3;
    await page.evaluate(() => window.refreshAll());
    assert.equal(await page.textContent('#sidebar-sessions-running'), '3');

    await page.evaluate(() => window.releaseIdle());
    // The latest reading is drawn, after the one taken before the change (a busy machine may
    // let the page's own timer take the new figure more than once).
    const chart = await page.evaluate(() => {
      const c = window.Chart.getChart('sidebar-sessions-chart');
      const d = c.data.datasets[0].data;
      let i = d.length - 1;
      while (i > 0 && d[i] === d[d.length - 1]) i--;
      return { latest: d[d.length - 1], before: d[i], points: c.getDatasetMeta(0).data.length, area: c.chartArea ? c.chartArea.width > 0 : false };
    });
    assert.deepEqual(chart, { latest: 3, before: 1, points: 60, area: true });
    await page.hover('#sidebar-sessions-chart');
    assert.deepEqual(errors, []);
  });
});
