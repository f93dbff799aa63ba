'use strict';
// Docs tab: link wiring, the four documents with highlighted code, the generated API
// page, and failures.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useStack, waitFor, ROOT } = require('./harness');

const SPEC = JSON.parse(fs.readFileSync(path.join(ROOT, 'static', 'openrpc.json'), 'utf8'));

const DOCS = [
  { id: 'overview.md', title: 'Kova Runner Rhai - Overview' },
  { id: 'sessions.md', title: 'Sessions Model' },
  { id: 'architecture.md', title: 'Architecture' },
  { id: 'embedding.md', title: 'Embedding' },
];

const heading = (page) => page.evaluate(() => {
  const h = document.querySelector('#docs-content-inner h1');
  return h ? h.textContent : null;
});
const activeLinks = (page) => page.$$eval('.docs-nav-item.active', (as) => as.map((a) => a.dataset.docId));

// Code blocks of the shown document: how many there are and how many highlight.js coloured.
const codeBlocks = (page) =>
  page.$$eval('#docs-content-inner pre code', (cs) => ({
    total: cs.length,
    highlighted: cs.filter((c) => c.classList.contains('hljs')).length,
    coloured: cs.filter((c) => c.querySelector('[class^="hljs-"]')).length,
  }));

// Fenced blocks in a Markdown source that name a language with tokens to colour.
function colouredFences(id) {
  const text = fs.readFileSync(path.join(ROOT, 'static', 'docs', id), 'utf8');
  return (text.match(/^```(json|html|bash|rust|yaml|toml|ini|shell)\s*$/gm) || []).length;
}

async function showDoc(page, id, title) {
  await page.evaluate((p) => window.navigate(p), `/docs/${id}`);
  await waitFor(`document ${id}`, async () => (await heading(page)) === title);
}

describe('docs tab', () => {
  const stack = useStack({ sim: { seed: true } });

  test('at load: Overview shown, its link active, links carry canonical routes', async () => {
    const page = await stack.page('#/sessions');
    await waitFor('overview', async () => (await heading(page)) === DOCS[0].title);
    assert.deepEqual(await activeLinks(page), ['overview.md']);
    const hrefs = await page.$$eval('.docs-nav-item', (as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['overview.md', 'sessions.md', 'architecture.md', 'api.md', 'embedding.md'].map((d) => `#/docs/${d}`));

    // A click routes through the fragment and moves the highlight.
    await page.click('#main-tabs [data-tab="docs"]');
    await page.click('.docs-nav-item[data-doc-id="sessions.md"]');
    await waitFor('sessions doc', async () => (await heading(page)) === 'Sessions Model');
    assert.equal(await page.evaluate(() => location.hash), '#/docs/sessions.md');
    assert.deepEqual(await activeLinks(page), ['sessions.md']);
    // The older fragment form still opens a document.
    await page.evaluate(() => {
      location.hash = '#docs/architecture.md';
    });
    await waitFor('architecture doc', async () => (await heading(page)) === 'Architecture');
  });

  test('each document renders with its code blocks highlighted', async () => {
    const page = await stack.page('#/docs');
    for (const d of DOCS) {
      await showDoc(page, d.id, d.title);
      assert.deepEqual(await activeLinks(page), [d.id]);
      assert.equal(await page.isVisible('#tab-docs'), true);
      const blocks = await codeBlocks(page);
      assert.equal(blocks.highlighted, blocks.total, d.id);
      assert.equal(blocks.coloured, colouredFences(d.id), d.id);
      assert.ok(await page.$('#docs-content-inner h2'), `${d.id} has sections`);
    }
    // The two documents with examples do colour them.
    const withCode = DOCS.filter((d) => colouredFences(d.id) > 0).map((d) => d.id);
    assert.deepEqual(withCode, ['sessions.md', 'embedding.md']);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('the generated API page: one second-level heading per method, params and results', async () => {
    const page = await stack.page('#/docs/api.md');
    await waitFor('API page', async () => (await heading(page)) === 'OpenRPC API');
    assert.deepEqual(await activeLinks(page), ['api.md']);
    const h2 = await page.$$eval('#docs-content-inner h2', (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(h2, SPEC.methods.map((m) => m.name));
    assert.equal(h2.length, 7);
    const sections = await page.$$eval('#docs-content-inner h2', (hs) =>
      hs.map((h) => {
        const out = { name: h.textContent, h3: [], params: [], result: null, summary: null };
        for (let el = h.nextElementSibling; el && el.tagName !== 'H2'; el = el.nextElementSibling) {
          if (el.tagName === 'H3') out.h3.push(el.textContent);
          if (el.tagName === 'P' && el.querySelector('strong')) out.summary = el.textContent;
          if (el.tagName === 'TABLE') out.params = [...el.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));
          if (el.tagName === 'PRE') out.result = { text: el.textContent, hl: el.querySelector('code.hljs.language-json') !== null };
        }
        return out;
      })
    );
    for (const [i, m] of SPEC.methods.entries()) {
      const s = sections[i];
      assert.equal(s.summary, m.summary);
      assert.deepEqual(s.h3, m.params.length ? ['Params', 'Result'] : ['Result'], m.name);
      assert.deepEqual(s.params, m.params.map((p) => [p.name, p.required ? 'yes' : 'no', JSON.stringify(p.schema)]));
      assert.deepEqual(JSON.parse(s.result.text), m.result);
      assert.ok(s.result.hl, `${m.name} result highlighted`);
    }
  });

  test('description texts with markup and links render as plain text on the API page', async () => {
    const context = await stack.browser.newContext();
    stack.contexts.push(context);
    const page = await context.newPage();
    const spec = {
      methods: [
        {
          name: 'x<img src=q onerror="window.kovaPwned=1">',
          summary: '[click](javascript:window.kovaPwned=2) <script>window.kovaPwned=3</script>',
          description: '<b>not bold</b> *not emphasised* & `not code`',
          params: [{ name: 'a|b`c', required: true, schema: { type: 'string', description: 'pipe | and ``` fence' } }],
          result: { name: 'R', schema: { description: '```\n<img src=r onerror="window.kovaPwned=4">' } },
        },
      ],
    };
    await page.route(`${stack.baseUrl}static/openrpc.json`, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(spec) }));
    await page.goto(`${stack.baseUrl}#/docs/api.md`);
    await waitFor('API page', async () => (await page.$$('#docs-content-inner h2')).length === 1);
    const m = spec.methods[0];
    assert.equal(await page.textContent('#docs-content-inner h2'), m.name);
    assert.equal(await page.$('#docs-content-inner img, #docs-content-inner script, #docs-content-inner a, #docs-content-inner b, #docs-content-inner em'), null);
    const paras = await page.$$eval('#docs-content-inner p', (ps) => ps.map((p) => p.textContent));
    assert.ok(paras.includes(m.summary), paras.join('\n'));
    assert.ok(paras.includes(m.description), paras.join('\n'));
    const cells = await page.$$eval('#docs-content-inner tbody td', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(cells, [m.params[0].name, 'yes', JSON.stringify(m.params[0].schema)]);
    assert.deepEqual(JSON.parse(await page.textContent('#docs-content-inner pre')), m.result);
    assert.equal(await page.evaluate(() => window.kovaPwned), undefined);
  });

  test('failures: an unknown document and a missing openrpc.json', async () => {
    const page = await stack.page('#/docs/missing.md');
    const failure = () => page.$$eval('#docs-content-inner .empty-state div', (ds) => ds.map((d) => d.textContent));
    await waitFor('failure', async () => (await failure()).length === 2);
    assert.deepEqual(await failure(), ['Failed to load doc', 'HTTP 404']);
    assert.deepEqual(await activeLinks(page), []);

    await page.route(`${stack.baseUrl}static/openrpc.json`, (route) => route.fulfill({ status: 404, body: 'gone' }));
    await page.evaluate(() => window.navigate('/docs/api.md'));
    await waitFor('api failure', async () => (await failure())[1] === 'openrpc.json HTTP 404');
    assert.deepEqual(await failure(), ['Failed to load doc', 'openrpc.json HTTP 404']);
    assert.deepEqual(await activeLinks(page), ['api.md']);
  });

  test('a slow earlier document does not replace the one the route names', async () => {
    const context = await stack.browser.newContext();
    stack.contexts.push(context);
    const page = await context.newPage();
    // Start-up asks for overview.md before the route asks for sessions.md; hold the first.
    await page.route(`${stack.baseUrl}static/docs/overview.md`, async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await page.goto(`${stack.baseUrl}#/docs/sessions.md`);
    await waitFor('sessions doc', async () => (await heading(page)) === 'Sessions Model');
    await page.waitForTimeout(2500);
    assert.equal(await heading(page), 'Sessions Model');
    assert.deepEqual(await activeLinks(page), ['sessions.md']);
  });
});
