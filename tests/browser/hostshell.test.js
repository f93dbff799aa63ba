'use strict';
// What a framing parent, a route or a host message can make the page do: documents only
// from the built-in list, host messages only from a listed parent, route announcements
// only to it, and theme values that cannot load anything.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { useStack, waitFor, delay, routeWhileOpen } = require('./harness');

// A page server on another loopback address: an origin the service does not list. It
// records every request it gets, so a test can tell whether the dashboard fetched from it.
async function foreignServer(pages) {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    const body = pages[req.url];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body || 'not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.2', resolve));
  const origin = `http://127.0.0.2:${server.address().port}`;
  return { origin, hits, close: () => new Promise((r) => server.close(r)) };
}

const HOSTILE_LINE = '<img src=x onerror="window.kovaPwned=1">';

describe('documents', () => {
  const stack = useStack({ sim: { seed: true } });

  test('a document route outside the built-in list fetches nothing and renders nothing', async () => {
    const id = await stack.runScript(`print("${HOSTILE_LINE.replace(/"/g, '\\"')}");`);
    const page = await stack.page('#/docs/overview.md');
    await page.waitForSelector('#docs-content-inner h1');
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    const cases = [
      `..%2f..%2fsse%2fsession%2f${id}`,
      '..%2fopenrpc.json',
      '%2e%2e%2f%2e%2e%2fhealth',
      'overview.md%3Fv=1',
      'https:%2f%2f127.0.0.2%2fx.md',
      'nonexistent.md',
    ];
    for (const doc of cases) {
      await page.evaluate((h) => { location.hash = h; }, `#/docs/${doc}`);
      await waitFor(`refusal of ${doc}`, () =>
        page.evaluate(() => document.querySelector('#docs-content-inner').textContent.includes('Failed to load doc')));
    }
    await delay(200);
    // (Chromium asks for the icon again on every fragment change.)
    assert.deepEqual(requested.filter((u) => !['/rpc', '/favicon.svg'].some((end) => new URL(u).pathname.endsWith(end))), []);
    assert.equal(await page.evaluate(() => window.kovaPwned), undefined);
    assert.equal(await page.$$eval('#docs-content-inner img', (imgs) => imgs.length), 0);
    // The built-in documents still load.
    await page.evaluate(() => window.navigate('/docs/sessions.md'));
    await page.waitForFunction(() => (document.querySelector('#docs-content-inner h1') || {}).textContent === 'Sessions Model');
    assert.deepEqual(page.kovaErrors, []);
  });
});

describe('host shell', () => {
  const stack = useStack({ sim: { seed: true } });

  test('a listed parent gets routes and drives breadcrumbs; it cannot make the page load anything', async () => {
    const attacker = await foreignServer({});
    try {
      const { page, frame } = await stack.framedPage('#/stats', { windowId: 'w-1' });
      const post = (msg) => page.evaluate((m) => document.getElementById('frame').contentWindow.postMessage(m, '*'), msg);
      const hash = () => frame.evaluate(() => location.hash);
      await waitFor('the stats route', async () =>
        (await page.evaluate(() => window.received)).some((m) => m.type === 'kova:route' && m.url_segment === 'stats'));

      // Breadcrumbs that name no built-in document or no plain session id are ignored.
      for (const id of ['doc:..%2f..%2fsse%2fsession%2f1', 'doc:x.md', 'session:1/logs', 'session:../x']) {
        await post({ type: 'kova:breadcrumb', id });
      }
      await delay(200);
      assert.equal(await hash(), '#/stats');
      await post({ type: 'kova:breadcrumb', id: 'doc:embedding.md' });
      await waitFor('the embedding document', async () => (await hash()) === '#/docs/embedding.md');

      // Theme values: colours apply; anything that could fetch, escape or inject is refused.
      const vars = {
        '--accent-blue': 'rgb(1, 2, 3)',
        '--accent-green': 'color-mix(in srgb, red 50%, blue)',
        '--bg-primary': `url(${attacker.origin}/bg.png)`,
        '--bg-secondary': `image-set("${attacker.origin}/a.png" 1x)`,
        '--bg-tertiary': `u\\72l(${attacker.origin}/escaped.png)`,
        '--text-primary': `red;background:url(${attacker.origin}/semi.png)`,
        '--text-secondary': '@import "x.css"',
        '--border-color': 'expression(alert(1))',
      };
      await post({ type: 'kova:theme', vars });
      await frame.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--accent-blue').trim() === 'rgb(1, 2, 3)');
      const inline = await frame.evaluate((names) => names.map((n) => document.documentElement.style.getPropertyValue(n)), Object.keys(vars));
      assert.deepEqual(inline, ['rgb(1, 2, 3)', 'color-mix(in srgb, red 50%, blue)', '', '', '', '', '', '']);
      await delay(300);
      assert.deepEqual(attacker.hits, []);
      assert.deepEqual(page.kovaErrors, []);
    } finally {
      await attacker.close();
    }
  });

  test('an unlisted parent is neither heard nor told anything', async () => {
    const src = `${stack.baseUrl}?kova_window_id=w-2#/sessions/1`;
    const attacker = await foreignServer({
      '/frame.html': `<!doctype html><html><body><script>
window.received = [];
window.addEventListener('message', (ev) => { window.received.push(ev.data); });
</script><iframe id="frame" src="${src}" style="width:1200px;height:800px"></iframe></body></html>`,
    });
    try {
      const context = await stack.browser.newContext();
      stack.contexts.push(context);
      const page = await context.newPage();
      // The framing policy already keeps this parent out; take it away here so that the
      // page's own message checks are what is tested.
      await routeWhileOpen(page, `${stack.baseUrl}**`, async (route) => {
        const resp = await route.fetch();
        const headers = { ...resp.headers() };
        delete headers['content-security-policy'];
        await route.fulfill({ response: resp, headers });
      });
      await page.goto(`${attacker.origin}/frame.html`);
      const frame = await waitFor('the dashboard frame', async () => {
        const f = page.frames().find((x) => x.url().startsWith(stack.baseUrl));
        if (!f) return null;
        await f.waitForFunction(() => typeof window.navigate === 'function', null, { timeout: 10000 });
        return f;
      });
      await frame.waitForFunction(() => location.hash === '#/sessions/1');
      const post = (msg) => page.evaluate((m) => document.getElementById('frame').contentWindow.postMessage(m, '*'), msg);
      await post({ type: 'kova:breadcrumb', id: 'tab:run' });
      await post({ type: 'kova:theme', mode: 'light', vars: { '--accent-blue': 'rgb(9, 9, 9)' } });
      await frame.evaluate(() => window.KovaRoute.back());
      await delay(300);
      assert.equal(await frame.evaluate(() => location.hash), '#/sessions/1');
      assert.equal(await frame.evaluate(() => document.documentElement.style.getPropertyValue('--accent-blue')), '');
      assert.notEqual(await frame.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'light');
      assert.deepEqual(await page.evaluate(() => window.received), []);
    } finally {
      await attacker.close();
    }
  });
});
