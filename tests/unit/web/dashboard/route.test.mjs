// Route parsing of the address fragment: resource, segments, query params and the errors
// a malformed escape raises.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { crumbTarget, DEFAULT_RESOURCE, parseRoute, routeCrumbs, tabRoute } from '../../../../web/dashboard/route.js';

test('fragments parse into resource, segments, params and raw path', () => {
  const cases = [
    ['', { resource: DEFAULT_RESOURCE, segments: [], params: {}, raw: '/sessions' }],
    ['#', { resource: 'sessions', segments: [], params: {}, raw: '/sessions' }],
    ['#/', { resource: 'sessions', segments: [], params: {}, raw: '/' }],
    [null, { resource: 'sessions', segments: [], params: {}, raw: '/sessions' }],
    [undefined, { resource: 'sessions', segments: [], params: {}, raw: '/sessions' }],
    ['#/run', { resource: 'run', segments: [], params: {}, raw: '/run' }],
    ['run', { resource: 'run', segments: [], params: {}, raw: '/run' }],
    ['#/sessions/42', { resource: 'sessions', segments: ['42'], params: {}, raw: '/sessions/42' }],
    ['#/sessions/42/logs?line=120-180', { resource: 'sessions', segments: ['42', 'logs'], params: { line: '120-180' }, raw: '/sessions/42/logs' }],
    ['#//sessions///7//', { resource: 'sessions', segments: ['7'], params: {}, raw: '//sessions///7//' }],
    ['#/logs?session_id=9&line=3', { resource: 'logs', segments: [], params: { session_id: '9', line: '3' }, raw: '/logs' }],
    ['#/docs/sessions.md', { resource: 'docs', segments: ['sessions.md'], params: {}, raw: '/docs/sessions.md' }],
    // Path segments stay as written; query keys and values are decoded.
    ['#/sessions/a%20b?k%20y=v%26w', { resource: 'sessions', segments: ['a%20b'], params: { 'k y': 'v&w' }, raw: '/sessions/a%20b' }],
    ['#/logs?flag&=x&&a=1=2&a=3', { resource: 'logs', segments: [], params: { flag: '', '': 'x', a: '3' }, raw: '/logs' }],
    ['#/logs?', { resource: 'logs', segments: [], params: {}, raw: '/logs' }],
    ['#/logs?q=%E2%9C%93', { resource: 'logs', segments: [], params: { q: '\u2713' }, raw: '/logs' }],
    ['#/unknown/x', { resource: 'unknown', segments: ['x'], params: {}, raw: '/unknown/x' }],
    [42, { resource: '42', segments: [], params: {}, raw: '/42' }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual({ ...parseRoute(input), params: { ...parseRoute(input).params } }, expected, `parseRoute(${JSON.stringify(input)})`);
  }
});

test('a malformed escape in the query throws a URIError', () => {
  for (const input of ['#/logs?line=%', '#/logs?line=%zz', '#/logs?%E2%9C=1', '#/sessions/1?a=%E0%A4%A']) {
    assert.throws(() => parseRoute(input), URIError, input);
  }
});

test('a malformed escape in the path does not throw: segments are not decoded', () => {
  assert.deepEqual(parseRoute('#/sessions/%zz').segments, ['%zz']);
});

test('each tab button goes to its route; an unknown tab, inherited names included, to the list', () => {
  const cases = [
    ['sessions', '/sessions'],
    ['run', '/run'],
    ['logs', '/logs'],
    ['stats', '/stats'],
    ['admin', '/admin'],
    ['docs', '/docs'],
    ['search', '/search'],
    // The views of one session have no route of their own without it: back to the list.
    ['detail', '/sessions'],
    ['compare', '/sessions'],
    ['nope', '/sessions'],
    ['constructor', '/sessions'],
    ['__proto__', '/sessions'],
    ['toString', '/sessions'],
    [null, '/sessions'],
    [undefined, '/sessions'],
  ];
  for (const [tab, want] of cases) assert.equal(tabRoute(tab), want, String(tab));
});

test('breadcrumbs name the tab, then the session, the document or the two compared sessions', () => {
  const root = { label: 'Kova Runner Rhai', id: 'root' };
  assert.deepEqual(routeCrumbs('sessions', {}), [root, { label: 'Sessions', id: 'tab:sessions' }]);
  assert.deepEqual(routeCrumbs('detail', { session: '12' }), [root, { label: 'Detail', id: 'tab:detail' }, { label: '#12', id: 'session:12' }]);
  assert.deepEqual(routeCrumbs('docs', { doc: 'api.md' }), [root, { label: 'Docs', id: 'tab:docs' }, { label: 'api.md', id: 'doc:api.md' }]);
  assert.deepEqual(routeCrumbs('compare', { compare: ['3', '7'] }), [
    root,
    { label: 'Compare', id: 'tab:compare' },
    { label: '#3 ↔ #7', id: 'compare:3/7' },
  ]);
  // A compare route that is not two plain ids names no sessions.
  for (const compare of [['3'], ['3', '7', '9'], ['3', 'x'], []]) {
    assert.deepEqual(routeCrumbs('compare', { compare }), [root, { label: 'Compare', id: 'tab:compare' }], compare.join('/'));
  }
});

test('a breadcrumb the host reports leads back to its view; ids this page never gave lead nowhere', () => {
  const docs = new Set(['overview.md', 'api.md']);
  const isDoc = (d) => docs.has(d);
  const cases = [
    ['root', { path: '/sessions' }],
    ['tab:logs', { tab: 'logs' }],
    ['session:42', { path: '/sessions/42' }],
    ['doc:api.md', { path: '/docs/api.md' }],
    ['compare:3/7', { path: '/compare/3/7' }],
    // Built from a host message, these would reach views or fetches they must not.
    ['session:42/logs', null],
    ['session:../admin', null],
    ['session:', null],
    ['doc:../../session-summary/1', null],
    ['doc:', null],
    ['compare:3/7/9', null],
    ['compare:3', null],
    ['compare:a/b', null],
    ['Root', null],
    ['', null],
    [42, null],
    [null, null],
    [{ id: 'root' }, null],
  ];
  for (const [id, want] of cases) assert.deepEqual(crumbTarget(id, isDoc), want, JSON.stringify(id));
});
