'use strict';
// API reference browser of the Admin tab: groups and counts, filter, the detail panel,
// the curl command, copying, and the fallbacks when a document is missing.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { useStack, waitFor, ROOT } = require('./harness');

const SPEC = JSON.parse(fs.readFileSync(path.join(ROOT, 'static', 'openrpc.json'), 'utf8'));
const ENRICH = JSON.parse(fs.readFileSync(path.join(ROOT, 'static', 'openrpc.docs.json'), 'utf8'));

// A description with the schema shapes the embedded one lacks, and texts carrying markup.
const FIXTURE_SPEC = {
  openrpc: '1.2.6',
  info: { title: 'Fixture Runner', version: '0.0.1' },
  methods: [
    {
      name: 'probe',
      summary: '<b>bold</b> & "quoted"',
      description: 'Spec-only <img src=x onerror="window.kovaPwned=1"> description.',
      params: [
        { name: 'info', required: true, schema: { $ref: '#/components/schemas/SessionInfo', description: 'a reference' } },
        { name: 'since', required: false, schema: { type: ['integer', 'null'], format: 'int64' } },
        { name: 'ids', schema: { type: 'array', items: { type: 'integer', format: 'uint32' } } },
        { name: 'tags', schema: { type: 'array', items: { $ref: '#/components/schemas/LogKind' } } },
        { name: 'label', required: true, schema: { type: 'string' } },
        { name: 'blob' },
      ],
      result: { name: 'ProbeOut', schema: { type: 'object' } },
    },
    { name: 'nothing', params: [], result: { name: 'NothingOut', schema: { type: 'null' } } },
  ],
};
const FIXTURE_ENRICH = {
  _meta: { groups: [{ id: "we'ird", label: 'Odd <group>', methods: ['probe', 'not_in_spec', 'nothing'] }] },
  probe: { example_input: { label: "it's a 'quoted' value", info: null } },
  nothing: { example_output: null },
};

const detailText = (page, section) =>
  page.evaluate((title) => {
    const h = [...document.querySelectorAll('#apidocs-detail .apidocs-section h3')].find((x) => x.textContent.trim() === title);
    return h ? h.parentElement.querySelector('code').textContent : null;
  }, section);
const sectionTitles = (page) => page.$$eval('#apidocs-detail .apidocs-section h3', (hs) => hs.map((h) => h.textContent.trim()));

async function serveJson(page, urlText, body) {
  await page.route(urlText, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) }));
}

async function openApidocs(page) {
  await page.click('#admin-subtabs [data-subtab="apidocs"]');
  await page.waitForSelector('#apidocs-groups .apidocs-method-row');
}

describe('API reference browser', () => {
  const stack = useStack({ sim: { seed: true } });
  const specUrl = () => `${stack.baseUrl}static/openrpc.json`;
  const enrichUrl = () => `${stack.baseUrl}static/openrpc.docs.json`;

  test('after start-up: 7 methods in 2 groups, counted in every counter', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForFunction(() => document.getElementById('badge-admin-methods').textContent === '7');
    const counters = await page.evaluate(() =>
      ['apidocs-method-count', 'badge-admin-methods', 'admin-overview-methods', 'admin-overview-groups'].map((id) => document.getElementById(id).textContent)
    );
    assert.deepEqual(counters, ['7', '7', '7', '2']);
    const groups = await page.$$eval('#apidocs-groups .apidocs-group', (gs) =>
      gs.map((g) => ({
        id: g.dataset.group,
        label: g.querySelector('.apidocs-group-header span').textContent,
        count: g.querySelector('.apidocs-group-count').textContent,
        methods: [...g.querySelectorAll('.apidocs-method-row')].map((r) => r.dataset.method),
      }))
    );
    assert.deepEqual(groups, [
      { id: 'health', label: 'Health', count: '1', methods: ['health'] },
      { id: 'sessions', label: 'Sessions', count: '6', methods: ['session_start', 'session_stop', 'session_list', 'session_get', 'session_logs', 'session_result'] },
    ]);
    assert.equal(await page.textContent('[data-method="health"] .apidocs-method-summary'), SPEC.methods[0].summary);
  });

  test('filter "LOGS" keeps only session_logs; groups and headers stay; folding a group', async () => {
    const page = await stack.page('#/admin');
    await openApidocs(page);
    const visibleRows = () => page.$$eval('.apidocs-method-row', (rs) => rs.filter((r) => r.offsetParent !== null).map((r) => r.dataset.method));
    await page.fill('#apidocs-search', 'LOGS');
    assert.deepEqual(await visibleRows(), ['session_logs']);
    assert.ok(await page.isVisible('.apidocs-group[data-group="health"] .apidocs-group-header'));
    // Summaries are not searched ("Liveness" is only in health's summary).
    await page.fill('#apidocs-search', 'liveness');
    assert.deepEqual(await visibleRows(), []);
    await page.fill('#apidocs-search', '  Session_  ');
    assert.equal((await visibleRows()).length, 6);
    await page.fill('#apidocs-search', '');
    assert.equal((await visibleRows()).length, 7);

    await page.click('.apidocs-group[data-group="sessions"] .apidocs-group-header');
    assert.ok(await page.evaluate(() => document.querySelector('.apidocs-group[data-group="sessions"]').classList.contains('collapsed')));
    await page.click('.apidocs-group[data-group="sessions"] .apidocs-group-header');
    assert.ok(!(await page.evaluate(() => document.querySelector('.apidocs-group[data-group="sessions"]').classList.contains('collapsed'))));
  });

  test('detail panel: parameters, example request, curl under the prefix, example response over schema', async () => {
    const page = await stack.page('#/admin');
    await openApidocs(page);
    await page.click('[data-method="session_logs"]');
    await page.waitForSelector('#apidocs-detail h2');
    assert.equal(await page.textContent('#apidocs-detail h2'), 'session_logs');
    assert.deepEqual(await page.$$eval('.apidocs-method-row.active', (rs) => rs.map((r) => r.dataset.method)), ['session_logs']);
    assert.equal(await page.textContent('#apidocs-detail .apidocs-explanation'), ENRICH.session_logs.explanation);
    assert.deepEqual(await sectionTitles(page), ['Parameters', 'Example request', 'curl', 'Example response', 'Notes', 'Errors']);
    const rows = await page.$$eval('.apidocs-params-table tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(rows, [
      ['session_id', 'required', 'integer (uint32)', ''],
      ['after_ts_ms', 'optional', 'integer (int64)', SPEC.methods[5].params[1].schema.description],
      ['limit', 'optional', 'integer (int64)', 'Page size. Defaults to 200, capped at 5000.'],
    ]);
    const request = await detailText(page, 'Example request');
    assert.equal(request, JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'session_logs', params: ENRICH.session_logs.example_input }, null, 2));
    const curl = (await detailText(page, 'curl')).split('\n');
    assert.equal(curl[0], `curl -X POST ${stack.origin}${stack.prefix}/rpc \\`);
    assert.equal(curl[1], "  -H 'Content-Type: application/json' \\");
    assert.equal(curl[2], "  -d '{");
    // Highlighted by highlight.js, text unchanged.
    assert.ok(await page.$('#apidocs-detail pre code.language-json.hljs .hljs-attr'));
    const errors = await page.$$eval('.apidocs-error-list li', (lis) => lis.map((li) => [li.querySelector('.apidocs-error-code').textContent, li.textContent]));
    assert.deepEqual(errors, ENRICH.session_logs.errors.map((e) => [String(e.code), `${e.code} ${e.message}`]));

    // session_result: the example (a bare ScriptResult) wins over the wrapping schema.
    await page.click('[data-method="session_result"]');
    await page.waitForFunction(() => document.querySelector('#apidocs-detail h2').textContent === 'session_result');
    assert.ok(!(await sectionTitles(page)).includes('Result schema'));
    assert.deepEqual(JSON.parse(await detailText(page, 'Example response')), { jsonrpc: '2.0', id: 1, result: ENRICH.session_result.example_output });

    // health: no parameters, side effects none.
    await page.click('[data-method="health"]');
    await page.waitForFunction(() => document.querySelector('#apidocs-detail h2').textContent === 'health');
    assert.deepEqual(await sectionTitles(page), ['Example request', 'curl', 'Example response']);
    assert.deepEqual(page.kovaErrors, []);
  });

  test('type texts, escaped runner texts, and a curl body with single quotes that a shell reads back', async () => {
    const page = await stack.browser.newContext().then((c) => (stack.contexts.push(c), c.newPage()));
    await serveJson(page, specUrl(), FIXTURE_SPEC);
    await serveJson(page, enrichUrl(), FIXTURE_ENRICH);
    await page.goto(`${stack.baseUrl}#/admin`);
    await openApidocs(page);
    assert.equal(await page.textContent('.apidocs-group-header span'), 'Odd <group>');
    assert.equal(await page.textContent('.apidocs-group-count'), '2');
    assert.equal(await page.textContent('#admin-overview-groups'), '1');
    assert.equal(await page.textContent('#apidocs-method-count'), '2');
    assert.equal(await page.textContent('.apidocs-method-summary'), '<b>bold</b> & "quoted"');

    // The group id with a quote still folds its group.
    await page.click('.apidocs-group-header');
    assert.ok(await page.evaluate(() => document.querySelector('.apidocs-group').classList.contains('collapsed')));
    await page.click('.apidocs-group-header');

    await page.click('[data-method="probe"]');
    await page.waitForSelector('#apidocs-detail h2');
    assert.equal(await page.$('#apidocs-groups b, #apidocs-detail b, #apidocs-detail img'), null);
    assert.equal(await page.evaluate(() => window.kovaPwned), undefined);
    assert.equal(await page.textContent('#apidocs-detail .apidocs-explanation'), FIXTURE_SPEC.methods[0].description);
    const types = await page.$$eval('.apidocs-params-table tbody tr', (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[2].textContent]));
    assert.deepEqual(types, [
      ['info', 'SessionInfo'],
      ['since', 'integer | null'],
      ['ids', 'integer (uint32)[]'],
      ['tags', 'LogKind[]'],
      ['label', 'string'],
      ['blob', 'object'],
    ]);

    const curl = await detailText(page, 'curl');
    assert.ok(curl.includes(`"label": "it'\\''s a '\\''quoted'\\'' value"`), curl);
    // A POSIX shell gives curl the exact request body as one argument.
    const argv = execFileSync('/bin/sh', ['-c', `curl() { printf '%s\\n' "$@"; }\n${curl}`], { encoding: 'utf8' });
    const body = argv.slice(argv.indexOf('-d\n') + 3, -1);
    assert.deepEqual(JSON.parse(body), { jsonrpc: '2.0', id: 1, method: 'probe', params: FIXTURE_ENRICH.probe.example_input });
    // No example output: the result schema is shown instead.
    assert.deepEqual(JSON.parse(await detailText(page, 'Result schema')), FIXTURE_SPEC.methods[0].result);

    // An example output of null is still an example; no parameters give empty params.
    await page.click('[data-method="nothing"]');
    await page.waitForFunction(() => document.querySelector('#apidocs-detail h2').textContent === 'nothing');
    assert.deepEqual(await sectionTitles(page), ['Example request', 'curl', 'Example response']);
    assert.deepEqual(JSON.parse(await detailText(page, 'Example response')), { jsonrpc: '2.0', id: 1, result: null });
    assert.deepEqual(JSON.parse(await detailText(page, 'Example request')).params, {});
  });

  test('without openrpc.docs.json: one catch-all group, synthesized params, result schemas', async () => {
    const context = await stack.browser.newContext();
    stack.contexts.push(context);
    const page = await context.newPage();
    await page.route(enrichUrl(), (route) => route.fulfill({ status: 404, body: 'not found' }));
    await page.goto(`${stack.baseUrl}#/admin`);
    await page.waitForFunction(() => document.getElementById('admin-overview-methods').textContent === '7');
    assert.equal(await page.textContent('#admin-overview-groups'), '1');
    const groups = await page.$$eval('.apidocs-group', (gs) => gs.map((g) => [g.dataset.group, g.querySelector('.apidocs-group-header span').textContent, g.querySelectorAll('.apidocs-method-row').length]));
    assert.deepEqual(groups, [['all', 'Kova Runner Rhai Server', 7]]);

    await openApidocs(page);
    await page.click('[data-method="session_start"]');
    await page.waitForSelector('#apidocs-detail h2');
    assert.equal(await page.$('#apidocs-detail .apidocs-explanation'), null);
    assert.deepEqual(await sectionTitles(page), ['Parameters', 'Example request', 'curl', 'Result schema']);
    assert.deepEqual(JSON.parse(await detailText(page, 'Example request')).params, {
      script: '<script>',
      working_dir: '<working_dir>',
      env_vars: {},
      timeout_ms: 1,
      forward_logs: false,
    });
    assert.deepEqual(JSON.parse(await detailText(page, 'Result schema')), SPEC.methods[1].result);
  });

  test('a missing openrpc.json shows the failure, keeps the counts, and opening the sub-tab retries', async () => {
    const context = await stack.browser.newContext();
    stack.contexts.push(context);
    const page = await context.newPage();
    await page.route(specUrl(), (route) => route.fulfill({ status: 404, body: 'not found' }));
    await page.goto(`${stack.baseUrl}#/admin`);
    await page.waitForFunction(() => document.getElementById('apidocs-groups').textContent.includes('Failed to load API spec'));
    assert.equal(await page.textContent('#apidocs-groups .text-muted'), 'openrpc.json HTTP 404');
    assert.equal(await page.textContent('#badge-admin-methods'), '0');
    assert.equal(await page.textContent('#admin-overview-groups'), '0');
    await page.unroute(specUrl());
    await openApidocs(page);
    assert.equal(await page.textContent('#badge-admin-methods'), '7');
  });

  test('copy puts the code on the clipboard, or goes through the copy command without one', async () => {
    const context = await stack.browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
    stack.contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${stack.baseUrl}#/admin`);
    await openApidocs(page);
    await page.click('[data-method="session_stop"]');
    await page.waitForSelector('#apidocs-detail h2');
    const toasts = () => page.$$eval('#toast-container .toast-item', (ts) => ts.map((t) => [t.className, t.textContent]));

    await page.click('.apidocs-section:has(h3:text-is("curl")) .apidocs-copy-btn');
    await waitFor('Copied', async () => (await toasts()).length === 1);
    assert.deepEqual(await toasts(), [['toast-item toast-success', 'Copied']]);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await detailText(page, 'curl'));

    // A browser without the asynchronous clipboard (a page over plain HTTP elsewhere).
    const fallback = await context.newPage();
    await fallback.addInitScript(() => {
      window.kovaClipboard = navigator.clipboard;
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
    });
    await fallback.goto(`${stack.baseUrl}#/admin`);
    await openApidocs(fallback);
    await fallback.click('[data-method="session_get"]');
    await fallback.waitForSelector('#apidocs-detail h2');
    await fallback.click('.apidocs-section:has(h3:text-is("Example request")) .apidocs-copy-btn');
    await waitFor('Copied', () => fallback.$('#toast-container .toast-success'));
    assert.equal(await fallback.textContent('#toast-container .toast-item'), 'Copied');
    assert.equal(await fallback.evaluate(() => window.kovaClipboard.readText()), await detailText(fallback, 'Example request'));
    assert.equal(await fallback.$('body > textarea'), null);

    // A refused write says so.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    });
    await page.click('.apidocs-section:has(h3:text-is("Example request")) .apidocs-copy-btn');
    await waitFor('Copy failed', async () => (await toasts()).some(([c, t]) => t === 'Copy failed' && c.includes('toast-warning')));
  });
});
