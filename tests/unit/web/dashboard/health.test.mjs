// Worker figures from the runner's health answer: shown only when busy and a total are
// whole numbers (the total may be summed from idle and busy), never a made-up figure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workerFigures } from '../../../../web/dashboard/health.js';

test('worker figures are read only where the health answer reports them as whole numbers', () => {
  const cases = [
    [{ workers: { idle: 3, busy: 1, total: 4 } }, { idle: '3', busy: '1', total: '4' }],
    [{ workers: { busy: 0, total: 8 } }, { idle: null, busy: '0', total: '8' }],
    // No total: idle and busy make it.
    [{ workers: { idle: 2, busy: 5 } }, { idle: '2', busy: '5', total: '7' }],
    // A total as given, even when idle + busy differ (workers starting or stopping).
    [{ workers: { idle: 1, busy: 1, total: 5 } }, { idle: '1', busy: '1', total: '5' }],
    // Not reported, or not as whole numbers: nothing is shown as a figure.
    [{ workers: { idle: 2 } }, null],
    [{ workers: { busy: 2 } }, null],
    [{ workers: { idle: 1, busy: '2', total: 3 } }, null],
    [{ workers: { idle: 1, busy: 1.5, total: 3 } }, null],
    [{ workers: { idle: 1, busy: -1, total: 3 } }, null],
    [{ workers: { busy: 1, total: NaN } }, null],
    [{ workers: { idle: '1', busy: 1 } }, null],
    [{ workers: null }, null],
    [{ status: 'ok' }, null],
    [null, null],
    ['ok', null],
  ];
  for (const [health, want] of cases) assert.deepEqual(workerFigures(health), want, JSON.stringify(health));
});
