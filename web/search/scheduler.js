// @ts-check
// Runs one task per item with at most a few running at a time: the search over every run
// asks the runner for each session's lines, and the page must stay responsive meanwhile.
// A task's failure is reported as its outcome and the rest go on; cancel() starts nothing
// more, aborts the running tasks through their signal and ends the run at once.

/**
 * @template T, R
 * @typedef {{index: number, item: T, ok: true, value: R} | {index: number, item: T, ok: false, error: unknown}} Outcome
 */

/**
 * @typedef {object} Progress
 * @property {number} done tasks finished, failed ones included
 * @property {number} total
 * @property {number} failed
 * @property {number} running
 * @property {number} matches sum of the finished tasks' match counts
 */

/**
 * @template T, R
 * @typedef {object} Summary
 * @property {boolean} cancelled
 * @property {number} done
 * @property {number} total
 * @property {number} failed
 * @property {number} matches
 * @property {Outcome<T, R>[]} outcomes in the order they arrived
 */

/**
 * @template T, R
 * @typedef {object} SchedulerOptions
 * @property {number} [concurrency] tasks at a time (default SEARCH_CONCURRENCY)
 * @property {(outcome: Outcome<T, R>) => void} [onOutcome] each outcome as it arrives
 * @property {(progress: Progress) => void} [onProgress] after every start and finish
 * @property {(value: R) => number} [matchesOf] a value's match count (default: its `count`)
 */

/**
 * @template T, R
 * @typedef {object} ScheduledRun
 * @property {Promise<Summary<T, R>>} done settles once every task has finished, or at cancel()
 * @property {() => void} cancel
 * @property {AbortSignal} signal the signal handed to every task
 */

/**
 * Starts `task(item, signal, index)` for the items, in order, with at most `concurrency`
 * running. Outcomes are delivered in the order they arrive; none after cancel().
 * @template T, R
 * @param {readonly T[]} items
 * @param {(item: T, signal: AbortSignal, index: number) => Promise<R> | R} task
 * @param {SchedulerOptions<T, R>} [opts]
 * @returns {ScheduledRun<T, R>}
 */
export function runBounded(items, task, opts = {}) {
  const limit = Math.max(1, Math.floor(opts.concurrency ?? SEARCH_CONCURRENCY));
  const matchesOf = opts.matchesOf || defaultMatches;
  const controller = new AbortController();
  const total = items.length;
  /** @type {Outcome<T, R>[]} */
  const outcomes = [];
  let next = 0;
  let running = 0;
  let done = 0;
  let failed = 0;
  let matches = 0;
  let finished = false;
  /** @type {(s: Summary<T, R>) => void} */
  let resolve = function () {};
  /** @type {Promise<Summary<T, R>>} */
  const promise = new Promise(function (r) {
    resolve = r;
  });

  function summary() {
    return { cancelled: controller.signal.aborted, done: done, total: total, failed: failed, matches: matches, outcomes: outcomes };
  }

  function progress() {
    if (opts.onProgress) {
      safely(opts.onProgress, { done: done, total: total, failed: failed, running: running, matches: matches });
    }
  }

  function finish() {
    if (finished) return;
    finished = true;
    resolve(summary());
  }

  /** @param {Outcome<T, R>} outcome */
  function settle(outcome) {
    if (finished) return; // cancelled meanwhile: the page has moved on
    running -= 1;
    done += 1;
    if (outcome.ok) matches += count(matchesOf, outcome.value);
    else failed += 1;
    outcomes.push(outcome);
    if (opts.onOutcome) safely(opts.onOutcome, outcome);
    pump();
    progress();
    if (done === total) finish();
  }

  function pump() {
    while (!finished && running < limit && next < total) {
      const index = next++;
      const item = items[index];
      running += 1;
      /** @type {Promise<R>} */
      let p;
      try {
        p = Promise.resolve(task(item, controller.signal, index));
      } catch (e) {
        p = Promise.reject(e);
      }
      p.then(
        function (value) {
          settle({ index: index, item: item, ok: true, value: value });
        },
        function (error) {
          settle({ index: index, item: item, ok: false, error: error });
        },
      );
    }
  }

  if (total === 0) finish();
  else {
    pump();
    progress();
  }
  return {
    done: promise,
    signal: controller.signal,
    cancel: function () {
      if (finished) return;
      controller.abort();
      finish();
    },
  };
}

/**
 * @param {unknown} value
 * @returns {number}
 */
function defaultMatches(value) {
  const c = value != null && typeof value === 'object' ? /** @type {{count?: unknown}} */ (value).count : undefined;
  return typeof c === 'number' ? c : 0;
}

/**
 * @template R
 * @param {(value: R) => number} matchesOf
 * @param {R} value
 * @returns {number}
 */
function count(matchesOf, value) {
  try {
    const n = matchesOf(value);
    return Number.isFinite(n) && n > 0 ? n : 0;
  } catch {
    return 0;
  }
}

/**
 * A listener that throws must not stop the run: its error goes to the console and the run
 * goes on.
 * @template A
 * @param {(arg: A) => void} fn
 * @param {A} arg
 */
function safely(fn, arg) {
  try {
    fn(arg);
  } catch (e) {
    if (typeof reportError === 'function') reportError(e);
    else console.error(e);
  }
}

/**
 * Tasks at a time. Each task is a request through the page's origin (a session's pages, then
 * for a session with kept matches the call for its earlier lines, one after the other), and a
 * browser keeps at most six connections per host over HTTP/1.1: one stays free for a live log
 * stream and one for the dashboard's own calls, so the search takes four. Each call waits a
 * round trip through the proxy, the service and the runner, so a fourth in flight keeps the
 * runner busy where three left it idle between answers; four is still a few at a time for it.
 */
export const SEARCH_CONCURRENCY = 4;
