'use strict';
// Loading the page through nginx: files arrive compressed and each once, and a reload of an
// unchanged build downloads no file again.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack } = require('./harness');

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
