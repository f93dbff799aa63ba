// The API reference's method page: its curl command is what a shell runs as written, its
// types read as the schema says, and the description's texts never become markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { curlExample, formatSchemaType, renderApidocsDetail, synthesizeExampleInput } from '../../../../web/dashboard/apidocs-html.js';

// The arguments a POSIX shell passes to curl for this command line (curl replaced by a
// function that prints them).
function shellArgs(command) {
  const out = execFileSync('sh', ['-c', 'curl() { for a in "$@"; do printf "%s\\0" "$a"; done; }\n' + command], { encoding: 'utf8' });
  return out.split('\0').slice(0, -1);
}

test('the curl command is one shell command posting exactly the example, whatever it holds', () => {
  const cases = [
    ['http://127.0.0.1:8080/rpc', { session_id: 1 }],
    ['http://h/ui/rpc', { script: "print('it''s'); // \\ $HOME `id` \"q\"", env_vars: { A: "'" } }],
    ["http://h/o'brien $(id) &/rpc", { text: '\n;\nrm -rf /\n' }],
    ['/rpc', {}],
  ];
  for (const [url, params] of cases) {
    const args = shellArgs(curlExample(url, 'session_start', params));
    assert.deepEqual(args.slice(0, 3), ['-X', 'POST', url], url);
    assert.deepEqual(args.slice(3, 5), ['-H', 'Content-Type: application/json']);
    assert.equal(args[5], '-d');
    assert.deepEqual(JSON.parse(args[6]), { jsonrpc: '2.0', id: 1, method: 'session_start', params });
    assert.equal(args.length, 7);
  }
});

test('schema types read as written: references, unions, formats and arrays', () => {
  const cases = [
    [null, 'any'],
    [{}, 'object'],
    [{ type: 'string' }, 'string'],
    [{ $ref: '#/components/schemas/Session' }, 'Session'],
    [{ type: ['string', 'null'] }, 'string | null'],
    [{ type: 'integer', format: 'uint64' }, 'integer (uint64)'],
    [{ type: 'array', items: { type: 'array', items: { $ref: '#/components/schemas/Line' } } }, 'Line[][]'],
    [{ type: 'array' }, 'array'],
  ];
  for (const [schema, want] of cases) assert.equal(formatSchemaType(schema), want, JSON.stringify(schema));
});

test('an example request is made up from the parameters when the companion has none', () => {
  const m = {
    params: [
      { name: 'script', schema: { type: 'string' } },
      { name: 'session_id', schema: { type: 'integer' } },
      { name: 'forward_logs', schema: { type: 'boolean' } },
      { name: 'env_vars', schema: { type: 'object' } },
      { name: 'other' },
      null,
      { schema: { type: 'string' } },
    ],
  };
  assert.deepEqual(synthesizeExampleInput(m), { script: '<script>', session_id: 1, forward_logs: false, env_vars: {}, other: null });
  assert.deepEqual(synthesizeExampleInput({}), {});
});

test("a method's page escapes every text of the description and its companion", () => {
  const evil = '<img src=x onerror=alert(1)>';
  const m = { name: evil, summary: evil, description: evil, params: [{ name: evil, required: true, schema: { type: evil, description: evil } }] };
  const e = { side_effects: [evil], notes: [evil], errors: [{ code: evil, message: evil }], example_output: { text: evil } };
  const html = renderApidocsDetail(m, e, 'http://h/rpc');
  assert.ok(!html.includes('<img'), html);
  // The only handler is the page's own copy button.
  const handlers = [...html.matchAll(/\son\w+="([^"]*)"/g)].map((x) => x[1]);
  assert.ok(handlers.length > 0 && handlers.every((h) => h === 'apidocsCopy(this)'), handlers.join());
  for (const heading of ['Parameters', 'Example request', 'curl', 'Example response', 'Side effects', 'Notes', 'Errors']) {
    assert.ok(html.includes('</i> ' + heading + '</h3>'), heading);
  }
  // Without an example response the result schema is shown instead.
  const bare = renderApidocsDetail({ name: 'health', result: { name: 'h' } }, {}, 'http://h/rpc');
  assert.ok(bare.includes('Result schema') && !bare.includes('Example response') && !bare.includes('Parameters'));
});
