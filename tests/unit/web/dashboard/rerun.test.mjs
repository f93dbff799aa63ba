// Re-run settings: what the runner recorded wins, what this tab sent fills the gaps, and the
// tab's memory of starts is bounded and safe against reused ids and a full store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MAX_REMEMBERED_CHARS,
  MAX_REMEMBERED_STARTS,
  recallStart,
  rememberStart,
  rerunSettings,
  scriptFingerprint,
  validSettings,
} from '../../../../web/dashboard/rerun.js';

function memoryStore({ quota = Infinity } = {}) {
  const data = new Map();
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => {
      if (v.length > quota) throw new Error('QuotaExceededError');
      data.set(k, v);
    },
  };
}

const KEY = 'starts';
const request = (script, extra = {}) => ({ script, working_dir: '/srv', env_vars: { A: '1' }, timeout_ms: 500, forward_logs: true, ...extra });

test('each setting comes from the runner when its record carries it, else from the browser', () => {
  const sent = { working_dir: '/from/browser', env_vars: { B: '2' }, timeout_ms: 9, forward_logs: false };
  const cases = [
    ['a record without settings', { status: 'failed', script: 's' }, sent, sent, 'browser'],
    ['a full record', { working_dir: '/w', env_vars: { A: 'x' }, timeout_ms: 0, forward_logs: true }, sent, { working_dir: '/w', env_vars: { A: 'x' }, timeout_ms: 0, forward_logs: true }, 'runner'],
    ['nothing known', { status: 'failed' }, null, {}, null],
  ];
  for (const [name, record, from, values, source] of cases) {
    const got = rerunSettings(record, from);
    assert.deepEqual(got.values, values, name);
    if (source) assert.deepEqual(new Set(Object.values(got.from)), new Set([source]), name);
  }
  // Mixed: a record with only a working directory.
  const mixed = rerunSettings({ working_dir: '' }, sent);
  assert.deepEqual(mixed.values, { ...sent, working_dir: '' });
  assert.deepEqual(mixed.from, { working_dir: 'runner', env_vars: 'browser', timeout_ms: 'browser', forward_logs: 'browser' });
});

test('settings of the wrong type are not taken', () => {
  const bad = { working_dir: 5, env_vars: { A: 1 }, timeout_ms: -1, forward_logs: 'yes' };
  assert.deepEqual(validSettings(bad), {});
  assert.deepEqual(validSettings({ env_vars: ['a'], timeout_ms: 1.5 }), {});
  assert.deepEqual(validSettings(null), {});
  assert.deepEqual(rerunSettings(bad, { timeout_ms: 7 }).values, { timeout_ms: 7 });
});

test('a remembered start is recalled for its session and script only', () => {
  const store = memoryStore();
  assert.equal(rememberStart(store, KEY, 4, request('print(1);')), true);
  assert.deepEqual(recallStart(store, KEY, 4, 'print(1);'), { working_dir: '/srv', env_vars: { A: '1' }, timeout_ms: 500, forward_logs: true });
  assert.equal(recallStart(store, KEY, 5, 'print(1);'), null, 'another session');
  assert.equal(recallStart(store, KEY, 4, 'print(2);'), null, 'same id, another script: a restarted runner');
  // Starting the same id again replaces its entry.
  rememberStart(store, KEY, 4, request('print(1);', { timeout_ms: 1 }));
  assert.equal(recallStart(store, KEY, 4, 'print(1);').timeout_ms, 1);
  assert.equal(JSON.parse(store.getItem(KEY)).length, 1);
});

test('the memory keeps the latest starts, skips huge ones and survives damage and a full store', () => {
  const store = memoryStore();
  for (let id = 1; id <= MAX_REMEMBERED_STARTS + 5; id++) rememberStart(store, KEY, id, request('s' + id));
  assert.equal(JSON.parse(store.getItem(KEY)).length, MAX_REMEMBERED_STARTS);
  assert.equal(recallStart(store, KEY, 5, 's5'), null, 'the oldest went');
  assert.ok(recallStart(store, KEY, MAX_REMEMBERED_STARTS + 5, 's' + (MAX_REMEMBERED_STARTS + 5)));

  assert.equal(rememberStart(store, KEY, 999, request('big', { env_vars: { X: 'v'.repeat(MAX_REMEMBERED_CHARS) } })), false);
  assert.equal(recallStart(store, KEY, 999, 'big'), null);

  store.setItem(KEY, '{not json');
  assert.equal(recallStart(store, KEY, 1, 's1'), null);
  assert.equal(rememberStart(store, KEY, 1, request('s1')), true, 'a damaged list starts afresh');

  // A store that cannot hold the whole list: the oldest half goes, the new start is kept.
  const tight = memoryStore();
  for (let id = 1; id <= 10; id++) rememberStart(tight, KEY, id, request('s' + id));
  const full = tight.getItem(KEY).length;
  const small = memoryStore({ quota: full - 10 });
  small.data.set(KEY, tight.getItem(KEY));
  assert.equal(rememberStart(small, KEY, 11, request('s11')), true);
  assert.ok(recallStart(small, KEY, 11, 's11'));
  assert.equal(recallStart(small, KEY, 2, 's2'), null);

  const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
  assert.equal(rememberStart(broken, KEY, 1, request('s')), false);
  assert.equal(recallStart(broken, KEY, 1, 's'), null);
});

test('fingerprints tell scripts apart by content and length', () => {
  assert.equal(scriptFingerprint('abc'), scriptFingerprint('abc'));
  assert.notEqual(scriptFingerprint('abc'), scriptFingerprint('abd'));
  assert.notEqual(scriptFingerprint(''), scriptFingerprint('\u0000'));
});
