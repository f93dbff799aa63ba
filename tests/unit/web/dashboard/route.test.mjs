// Route parsing of the address fragment: resource, segments, query params and the errors
// a malformed escape raises.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseRoute, DEFAULT_RESOURCE } from '../../../../web/dashboard/route.js';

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
