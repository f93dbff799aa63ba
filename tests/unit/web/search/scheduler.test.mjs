// The search's task scheduler: the bound on tasks at a time, outcomes in arrival order,
// a failing task among good ones, progress counts, and cancel() with its abort signal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runBounded, SEARCH_CONCURRENCY } from '../../../../web/search/scheduler.js';

// A task whose finish the test controls: gate(i).resolve(v) / .reject(e).
function gated() {
  const gates = new Map();
  let running = 0;
  let peak = 0;
  const started = [];
  const signals = [];
  const task = (item, signal, index) => {
    running++;
    peak = Math.max(peak, running);
    started.push(index);
    signals.push(signal);
    return new Promise((resolve, reject) => {
      gates.set(index, {
        resolve: (v) => {
          running--;
          resolve(v);
        },
        reject: (e) => {
          running--;
          reject(e);
        },
      });
    });
  };
  return { task, gate: (i) => gates.get(i), started, signals, peak: () => peak };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

test('at most K tasks at a time, outcomes in arrival order, failures do not stop the rest', async () => {
  const g = gated();
  const progress = [];
  const outcomes = [];
  const run = runBounded(['a', 'b', 'c', 'd', 'e'], g.task, {
    concurrency: 3,
    onProgress: (p) => progress.push({ ...p }),
    onOutcome: (o) => outcomes.push(o.index),
  });
  await tick();
  assert.deepEqual(g.started, [0, 1, 2], 'the bound');

  g.gate(2).resolve({ count: 4 });
  await tick();
  assert.deepEqual(g.started, [0, 1, 2, 3], 'a finished task makes room for the next');
  g.gate(0).reject(new Error('session gone'));
  await tick();
  g.gate(3).resolve({ count: 1 });
  g.gate(1).resolve({ count: 0 });
  await tick();
  g.gate(4).resolve(null); // no count: no matches
  const s = await run.done;

  assert.equal(g.peak(), 3);
  assert.deepEqual(outcomes, [2, 0, 3, 1, 4]);
  assert.deepEqual(s.outcomes.map((o) => o.index), [2, 0, 3, 1, 4]);
  assert.deepEqual([s.cancelled, s.done, s.total, s.failed, s.matches], [false, 5, 5, 1, 5]);
  const failure = s.outcomes[1];
  assert.equal(failure.ok, false);
  assert.equal(failure.item, 'a');
  assert.equal(failure.error.message, 'session gone');
  assert.deepEqual(progress.at(-1), { done: 5, total: 5, failed: 1, running: 0, matches: 5 });
  assert.deepEqual(progress[0], { done: 0, total: 5, failed: 0, running: 3, matches: 0 });
});

test('without the option, SEARCH_CONCURRENCY (4) tasks run at a time', async () => {
  const g = gated();
  const run = runBounded([0, 1, 2, 3, 4, 5], g.task);
  await tick();
  assert.equal(SEARCH_CONCURRENCY, 4);
  assert.deepEqual(g.started, [0, 1, 2, 3]);
  g.gate(1).resolve({ count: 0 });
  await tick();
  assert.deepEqual(g.started, [0, 1, 2, 3, 4]);
  for (const i of [0, 2, 3, 4, 5]) {
    await tick();
    g.gate(i).resolve({ count: 0 });
  }
  assert.equal((await run.done).done, 6);
  assert.equal(g.peak(), 4);
});

test('concurrency option, synchronous throws and plain values', async () => {
  const order = [];
  const run = runBounded(
    [1, 2, 3, 4],
    (n) => {
      order.push(n);
      if (n === 2) throw new TypeError('bad item');
      return { count: n };
    },
    { concurrency: 1, matchesOf: (v) => v.count * 10 },
  );
  const s = await run.done;
  assert.deepEqual(order, [1, 2, 3, 4]);
  assert.deepEqual(s.outcomes.map((o) => o.ok), [true, false, true, true]);
  assert.equal(s.matches, 80);
  assert.equal(s.failed, 1);

  const empty = await runBounded([], () => 1).done;
  assert.deepEqual([empty.done, empty.total, empty.cancelled], [0, 0, false]);
});

test('cancel starts nothing more, aborts running tasks and ends the run at once', async () => {
  const g = gated();
  const outcomes = [];
  const run = runBounded([0, 1, 2, 3, 4, 5], g.task, { concurrency: 2, onOutcome: (o) => outcomes.push(o.index) });
  await tick();
  g.gate(0).resolve({ count: 2 });
  await tick();
  assert.deepEqual(g.started, [0, 1, 2]);
  run.cancel();
  const s = await run.done; // settles though tasks 1 and 2 never finish
  assert.deepEqual([s.cancelled, s.done, s.matches], [true, 1, 2]);
  assert.ok(g.signals.every((sig) => sig.aborted));
  assert.equal(run.signal.aborted, true);

  g.gate(1).resolve({ count: 9 }); // late answers are dropped
  g.gate(2).reject(new DOMException('aborted', 'AbortError'));
  await tick();
  assert.deepEqual(g.started, [0, 1, 2]);
  assert.deepEqual(outcomes, [0]);
  run.cancel(); // harmless twice
});

test('a listener that throws does not stop the run', async () => {
  const reported = [];
  const saved = globalThis.reportError;
  globalThis.reportError = (e) => reported.push(e.message);
  try {
    const s = await runBounded([1, 2], async (n) => ({ count: n }), {
      onOutcome: () => {
        throw new Error('listener broke');
      },
    }).done;
    assert.equal(s.done, 2);
    assert.deepEqual(reported, ['listener broke', 'listener broke']);
  } finally {
    globalThis.reportError = saved;
  }
});
