'use strict';
// Structural promises of static/openrpc.json and static/openrpc.docs.json that the
// API Docs browser and the generated API page rely on.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const STATIC = path.resolve(__dirname, '../../static');
const REF_PREFIX = '#/components/schemas/';

function readJson(name) {
  const text = fs.readFileSync(path.join(STATIC, name), 'utf8');
  return { text, doc: JSON.parse(text) };
}

const spec = readJson('openrpc.json');
const docs = readJson('openrpc.docs.json');
const SPEC = spec.doc;
const DOCS = docs.doc;

// name, result name, params as [name, required]
const METHODS = [
  ['health', 'HealthOut', []],
  ['session_start', 'SessionStartOut', [['script', true], ['working_dir', false], ['env_vars', false],
    ['timeout_ms', false], ['forward_logs', false]]],
  ['session_stop', 'SessionStopOut', [['session_id', true]]],
  ['session_list', 'SessionListOut', []],
  ['session_get', 'SessionGetOut', [['session_id', true]]],
  ['session_logs', 'SessionLogsOut', [['session_id', true], ['after_ts_ms', false], ['limit', false]]],
  ['session_result', 'SessionResultOut', [['session_id', true]]],
];
const METHOD_NAMES = METHODS.map(([name]) => name);
const SCHEMA_NAMES = ['SessionStatus', 'LogKind', 'SessionInfo', 'LogLine', 'ScriptResult', 'ScriptRequest'];

function resolveRef(ref) {
  if (typeof ref !== 'string' || !ref.startsWith('#/')) return undefined;
  let node = SPEC;
  for (const part of ref.slice(2).split('/')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return node;
}

function collectRefs(node, where, out) {
  if (Array.isArray(node)) {
    node.forEach((v, i) => collectRefs(v, `${where}[${i}]`, out));
  } else if (node !== null && typeof node === 'object') {
    for (const [k, v] of Object.entries(node)) {
      if (k === '$ref') out.push({ where, ref: v });
      else collectRefs(v, `${where}.${k}`, out);
    }
  }
  return out;
}

// The subset of JSON Schema the documents use: $ref, oneOf, type (single or list), enum,
// minimum, integer formats, required, properties, additionalProperties, items.
const INT_RANGES = {
  uint32: [0, 2 ** 32 - 1],
  int32: [-(2 ** 31), 2 ** 31 - 1],
  int64: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
};

function typeOf(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (Number.isInteger(v)) return 'integer';
  return typeof v;
}

function validate(schema, value, where = '$') {
  if (schema.$ref !== undefined) {
    const target = resolveRef(schema.$ref);
    if (target === undefined) return [`${where}: unresolved ${schema.$ref}`];
    return validate(target, value, where);
  }
  if (schema.oneOf) {
    const matching = schema.oneOf.filter((s) => validate(s, value, where).length === 0).length;
    return matching === 1 ? [] : [`${where}: matches ${matching} of oneOf`];
  }
  const errors = [];
  if (schema.type !== undefined) {
    const types = [].concat(schema.type);
    const actual = typeOf(value);
    const ok = types.some((t) => t === actual || (t === 'number' && actual === 'integer'));
    if (!ok) return [`${where}: ${actual} is not ${types.join(' | ')}`];
  }
  if (schema.enum && !schema.enum.includes(value)) errors.push(`${where}: ${JSON.stringify(value)} not in enum`);
  if (typeof value === 'number') {
    if (schema.minimum !== undefined && value < schema.minimum) errors.push(`${where}: below ${schema.minimum}`);
    const range = INT_RANGES[schema.format];
    if (range && (value < range[0] || value > range[1])) errors.push(`${where}: outside ${schema.format}`);
  }
  if (typeOf(value) === 'object') {
    const props = schema.properties || {};
    for (const key of schema.required || []) {
      if (!Object.hasOwn(value, key)) errors.push(`${where}: missing ${key}`);
    }
    for (const [key, v] of Object.entries(value)) {
      if (Object.hasOwn(props, key)) errors.push(...validate(props[key], v, `${where}.${key}`));
      else if (schema.additionalProperties === false) errors.push(`${where}: unexpected ${key}`);
      else if (typeof schema.additionalProperties === 'object') {
        errors.push(...validate(schema.additionalProperties, v, `${where}.${key}`));
      }
    }
  }
  if (Array.isArray(value) && schema.items) {
    value.forEach((v, i) => errors.push(...validate(schema.items, v, `${where}[${i}]`)));
  }
  return errors;
}

// Checks an example call against the method's parameter list: only declared names, every
// required one present, each value valid for its schema.
function validateParams(method, params) {
  if (typeOf(params) !== 'object') return ['params: not an object'];
  const errors = [];
  const declared = new Map(method.params.map((p) => [p.name, p]));
  for (const p of method.params) {
    if (p.required && !Object.hasOwn(params, p.name)) errors.push(`params: missing ${p.name}`);
  }
  for (const [key, v] of Object.entries(params)) {
    const p = declared.get(key);
    if (!p) errors.push(`params: unknown ${key}`);
    else errors.push(...validate(p.schema || {}, v, `params.${key}`));
  }
  return errors;
}

// session_result's example is the bare ScriptResult rather than the wrapping SessionResultOut;
// the browser shows the example in preference to the schema.
const EXAMPLE_OUTPUT_SCHEMA = { session_result: { $ref: REF_PREFIX + 'ScriptResult' } };

function specMethod(name) {
  return SPEC.methods.find((m) => m.name === name);
}

test('both documents are JSON indented by two spaces with a final newline', () => {
  for (const { text, doc } of [spec, docs]) {
    assert.ok(!text.startsWith('\uFEFF'), 'no byte order mark');
    assert.equal(text, JSON.stringify(doc, null, 2) + '\n');
  }
});

test('openrpc.json has its members in order and names the service', () => {
  assert.deepEqual(Object.keys(SPEC), ['openrpc', 'info', 'servers', 'methods', 'components']);
  assert.equal(SPEC.openrpc, '1.2.6');
  assert.deepEqual(Object.keys(SPEC.info), ['title', 'description', 'version']);
  // The title labels the catch-all group when the companion file is missing.
  assert.equal(SPEC.info.title, 'Kova Runner Rhai Server');
  assert.equal(SPEC.info.version, '0.5.0');
  assert.deepEqual(SPEC.servers, [{ name: 'uds', url: 'unix:///var/sockets/kova_runner_rhai/rpc.sock' }]);
  assert.deepEqual(Object.keys(SPEC.components), ['schemas']);
  assert.deepEqual(Object.keys(SPEC.components.schemas), SCHEMA_NAMES);
});

test('the seven methods come in order with their parameters and results', () => {
  assert.deepEqual(SPEC.methods.map((m) => m.name), METHOD_NAMES);
  for (const [name, resultName, params] of METHODS) {
    const m = specMethod(name);
    assert.deepEqual(Object.keys(m), ['name', 'summary', 'params', 'result'], name);
    assert.equal(typeof m.summary, 'string', name);
    assert.notEqual(m.summary.trim(), '', name);
    assert.deepEqual(m.params.map((p) => [p.name, p.required]), params, name);
    for (const p of m.params) {
      assert.deepEqual(Object.keys(p), ['name', 'required', 'schema'], `${name}.${p.name}`);
    }
    assert.deepEqual(Object.keys(m.result), ['name', 'schema'], name);
    assert.equal(m.result.name, resultName);
  }
});

test('every $ref points into the component schemas and resolves', () => {
  const refs = collectRefs(SPEC, '$', []);
  assert.ok(refs.length > 0);
  for (const { where, ref } of refs) {
    assert.ok(typeof ref === 'string' && ref.startsWith(REF_PREFIX), `${where}: ${ref}`);
    assert.ok(SCHEMA_NAMES.includes(ref.slice(REF_PREFIX.length)), `${where}: ${ref}`);
    assert.notEqual(resolveRef(ref), undefined, `${where}: ${ref}`);
  }
  assert.deepEqual(collectRefs(DOCS, '$', []), [], 'the companion file holds no references');
});

test('openrpc.docs.json has _meta first and one entry per method, in method order', () => {
  assert.deepEqual(Object.keys(DOCS), ['_meta', ...METHOD_NAMES]);
  assert.deepEqual(Object.keys(DOCS._meta), ['service', 'description', 'groups']);
  assert.equal(DOCS._meta.service, 'kova_runner_rhai');
  for (const name of METHOD_NAMES) {
    const e = DOCS[name];
    const members = ['explanation', 'side_effects', 'errors'];
    if (Object.hasOwn(e, 'notes')) members.push('notes');
    members.push('example_input', 'example_output');
    assert.deepEqual(Object.keys(e), members, name);
    assert.equal(typeof e.explanation, 'string', name);
    assert.notEqual(e.explanation.trim(), '', name);
    for (const list of ['side_effects', 'notes']) {
      if (e[list] === undefined) continue;
      assert.ok(Array.isArray(e[list]), `${name}.${list}`);
      for (const item of e[list]) assert.ok(typeof item === 'string' && item.trim() !== '', `${name}.${list}`);
    }
    for (const err of e.errors) {
      assert.deepEqual(Object.keys(err), ['code', 'message'], name);
      assert.ok(Number.isInteger(err.code) && err.code >= -32768 && err.code <= -32000, `${name}: ${err.code}`);
      assert.ok(typeof err.message === 'string' && err.message !== '', name);
    }
  }
  // Notes exist where there is something a caller could misread.
  assert.deepEqual(METHOD_NAMES.filter((n) => Object.hasOwn(DOCS[n], 'notes')), ['session_stop', 'session_logs']);
});

test('every method is in exactly one group, and groups name only known methods', () => {
  const groups = DOCS._meta.groups;
  assert.deepEqual(groups.map((g) => [g.id, g.label, g.icon]), [
    ['health', 'Health', 'bi-heart-pulse'],
    ['sessions', 'Sessions', 'bi-list-task'],
  ]);
  const seen = new Map();
  for (const g of groups) {
    assert.deepEqual(Object.keys(g), ['id', 'label', 'icon', 'methods'], g.id);
    for (const name of g.methods) {
      assert.ok(METHOD_NAMES.includes(name), `group ${g.id} names unknown method ${name}`);
      seen.set(name, (seen.get(name) || 0) + 1);
    }
  }
  for (const name of METHOD_NAMES) assert.equal(seen.get(name), 1, `${name} is in ${seen.get(name) || 0} groups`);
  assert.deepEqual(groups.flatMap((g) => g.methods), METHOD_NAMES, 'groups keep the methods in spec order');
});

test('examples match the parameter and result schemas', () => {
  for (const name of METHOD_NAMES) {
    const m = specMethod(name);
    const e = DOCS[name];
    assert.deepEqual(validateParams(m, e.example_input), [], `${name} example_input`);
    const schema = EXAMPLE_OUTPUT_SCHEMA[name] || m.result.schema;
    assert.deepEqual(validate(schema, e.example_output), [], `${name} example_output`);
  }
  // The one deliberate mismatch: the example is not wrapped in a `result` member.
  assert.ok(!Object.hasOwn(DOCS.session_result.example_output, 'result'));
  assert.deepEqual(Object.keys(specMethod('session_result').result.schema.properties), ['result']);
});

test('the example checks reject broken examples', () => {
  const start = specMethod('session_start');
  const get = specMethod('session_get');
  const cases = [
    ['wrong-typed param', () => validateParams(get, { session_id: '42' })],
    ['id below minimum', () => validateParams(get, { session_id: 0 })],
    ['unknown param', () => validateParams(get, { session_id: 1, sesion: 2 })],
    ['missing required param', () => validateParams(start, { working_dir: '.' })],
    ['non-string env value', () => validateParams(start, { script: '', env_vars: { A: 1 } })],
    ['status outside the enum', () => validate(get.result.schema, { ...DOCS.session_get.example_output, status: 'done' })],
    ['extra member of a closed record', () => validate({ $ref: REF_PREFIX + 'LogLine' },
      { session_id: 1, timestamp_ms: 1, kind: 'stdout', line: '', extra: true })],
    ['null where no null is allowed', () => validate({ $ref: REF_PREFIX + 'SessionInfo' },
      { id: 1, status: 'running', started_at_ms: null, forward_logs: false })],
  ];
  for (const [label, run] of cases) assert.notDeepEqual(run(), [], label);
});
