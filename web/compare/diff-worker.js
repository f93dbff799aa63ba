// @ts-check
// Worker side of Compare: the heavy work off the page's thread, one answer per request.
//
// Diff: {id, left, right, ignoreNumbers?, leftFirstLineNumber?, rightFirstLineNumber?, key?};
// each side a list of lines, a packed output or a list of packed pieces (pack.js), which cost
// the page less to post. With `key`, the two sides are kept (one pair at a time), so a later
// request with the same key and no sides diffs them again without their being posted anew;
// when the worker no longer holds them it answers {stale: true}.
// Count: {id, type: 'count', request: {url, init}}: fetches a session's result and answers
// how many lines the session printed.
// Read: {id, type: 'read', key, rpc: {url, init}, sides: [{id, info, count}, {id, info, count}],
// ignoreNumbers?, maxLines?}: reads both outputs from the runner here (paged session_logs
// calls with the page's endpoint and headers; `count` the request for a side's result, or
// null), keeps them under `key`, diffs them and answers {diff, left, right}, each side the
// excerpt its rows show with its first line number and whether it was cut (read.js). Once
// both are read, {id, progress: 'read'} comes ahead of the answer. A new read stops the one
// before. Held: {id, type: 'held', key, ignoreNumbers?}: the kept outputs diffed again, the
// same answer; {stale: true} when they are no longer kept.
// Answer: {id, ok: true, result} or {id, ok: false, error}; `id` lets the page drop an
// answer to a request it has since replaced. A side that could not be read answers with
// `read: true` and the message to show, and `refused: true` when a call was refused for its
// access token.
import { diffLines, renumberDiff } from './diff.js';
import { resultLineCount, unpackLines } from './pack.js';
import { createGate, createRpcCall, MAX_COMPARE_LINES, READ_CALLS_AT_ONCE, readOutput, rowExcerpts } from './read.js';

/** @type {{key: unknown, left: any, right: any} | null} */
let kept = null;

/**
 * The answer to one diff request.
 * @param {any} data
 * @returns {{id: unknown, ok: true, result: import('./diff.js').DiffResult} | {id: unknown, ok: false, error: string, stale?: boolean}}
 */
export function answerDiff(data) {
  const req = data || {};
  try {
    let left;
    let right;
    if (req.key != null && req.left === undefined && req.right === undefined) {
      if (!kept || kept.key !== req.key) return { id: req.id, ok: false, error: 'the outputs are no longer held', stale: true };
      left = kept.left;
      right = kept.right;
    } else {
      left = side(req.left);
      right = side(req.right);
      kept = req.key != null ? { key: req.key, left: left, right: right } : kept;
    }
    const result = diffLines(left, right, {
      ignoreNumbers: !!req.ignoreNumbers,
      leftFirstLineNumber: req.leftFirstLineNumber,
      rightFirstLineNumber: req.rightFirstLineNumber,
    });
    return { id: req.id, ok: true, result: result };
  } catch (e) {
    return { id: req.id, ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

/**
 * Outputs read from the runner, kept for diffs with other options.
 * @type {{key: unknown, sides: {lines: any[], first: number, truncated: boolean}[]} | null}
 */
let held = null;
/** @type {AbortController | null} the read in progress */
let reading = null;

/**
 * The answer to one read request: both outputs read, kept and diffed.
 * @param {any} data
 * @param {(m: unknown) => void} post sends the progress message
 * @param {(url: string, init: RequestInit) => Promise<Response>} [fetchFn]
 * @returns {Promise<{id: unknown, ok: true, result: any} | {id: unknown, ok: false, error: string, read?: boolean, refused?: boolean}>}
 */
export async function answerRead(data, post, fetchFn = fetch) {
  const req = data || {};
  if (reading) reading.abort(new Error('another comparison was opened'));
  const controller = new AbortController();
  reading = controller;
  const signal = controller.signal;
  try {
    const rpc = req.rpc || {};
    if (typeof rpc.url !== 'string' || !Array.isArray(req.sides) || req.sides.length !== 2) throw new Error('a read names the endpoint and two sessions');
    const call = createRpcCall(fetchFn, rpc.url, rpc.init || {});
    const gate = createGate(READ_CALLS_AT_ONCE);
    const maxLines = typeof req.maxLines === 'number' && req.maxLines > 0 ? req.maxLines : MAX_COMPARE_LINES;
    /** @type {Promise<number>[]} */
    const counts = [];
    const sides = await Promise.all(
      req.sides.map(async function (/** @type {any} */ s, /** @type {number} */ k) {
        let out;
        try {
          out = await readOutput(call, s.id, s.info, { gate: gate, signal: signal, maxLines: maxLines, keep: compactLine });
        } catch (e) {
          if (signal.aborted) throw e;
          // A call refused for its access token (401) is told apart: the page asks for the token.
          const refused = !!e && typeof e === 'object' && /** @type {any} */ (e).status === 401;
          throw Object.assign(new Error('The output of #' + s.id + ' could not be read: ' + messageOf(e)), { read: true, refused: refused });
        }
        // The result is asked for once the output is read: at the runner it is the whole
        // output again, so it would slow the reading; it comes while the other output is read
        // or the diff is made, which does not depend on the line numbers.
        const taken = out.lines.length;
        counts[k] = s.count
          ? countOf(fetchFn, s.count, signal).then(
            function (printed) {
              return 1 + Math.max(0, printed - taken);
            },
            function () {
              return 1; // without it the lines are numbered from 1
            }
          )
          : Promise.resolve(1);
        return { lines: out.lines, truncated: out.truncated, first: 1 };
      })
    );
    if (signal.aborted) throw signal.reason;
    post({ id: req.id, progress: 'read' });
    const h = { key: req.key, sides: sides };
    const ignoreNumbers = !!req.ignoreNumbers;
    const [l, r] = sides;
    const diff = diffLines(l.lines, r.lines, { ignoreNumbers: ignoreNumbers });
    const firsts = await Promise.all(counts);
    if (signal.aborted) throw signal.reason;
    l.first = firsts[0];
    r.first = firsts[1];
    held = h;
    return { id: req.id, ok: true, result: excerptsOf(h, renumberDiff(diff, l.first, r.first)) };
  } catch (e) {
    /** @type {{id: unknown, ok: false, error: string, read?: boolean, refused?: boolean}} */
    const answer = { id: req.id, ok: false, error: messageOf(e) };
    if (e && typeof e === 'object' && /** @type {any} */ (e).read) answer.read = true;
    if (e && typeof e === 'object' && /** @type {any} */ (e).refused) answer.refused = true;
    return answer;
  } finally {
    if (reading === controller) reading = null;
  }
}

/**
 * The answer to one held request: the kept outputs diffed again.
 * @param {any} data
 * @returns {{id: unknown, ok: true, result: any} | {id: unknown, ok: false, error: string, stale?: boolean}}
 */
export function answerHeld(data) {
  const req = data || {};
  if (!held || held.key !== req.key) return { id: req.id, ok: false, error: 'the outputs are no longer held', stale: true };
  try {
    return { id: req.id, ok: true, result: diffHeld(held, !!req.ignoreNumbers) };
  } catch (e) {
    return { id: req.id, ok: false, error: messageOf(e) };
  }
}

/**
 * @param {{sides: {lines: any[], first: number, truncated: boolean}[]}} h
 * @param {boolean} ignoreNumbers
 */
function diffHeld(h, ignoreNumbers) {
  const [l, r] = h.sides;
  return excerptsOf(h, diffLines(l.lines, r.lines, { ignoreNumbers: ignoreNumbers, leftFirstLineNumber: l.first, rightFirstLineNumber: r.first }));
}

/**
 * The answer for a diff of the held outputs: the diff and the excerpts its rows show.
 * @param {{sides: {lines: any[], first: number, truncated: boolean}[]}} h
 * @param {import('./diff.js').DiffResult} diff
 */
function excerptsOf(h, diff) {
  const [l, r] = h.sides;
  const ex = rowExcerpts(l.lines, r.lines, diff);
  return {
    diff: diff,
    left: Object.assign(ex.left, { first: l.first, truncated: l.truncated }),
    right: Object.assign(ex.right, { first: r.first, truncated: r.truncated }),
  };
}

/**
 * How many lines a session printed, from its result.
 * @param {(url: string, init: RequestInit) => Promise<Response>} fetchFn
 * @param {{url: string, init?: RequestInit}} r
 * @param {AbortSignal} signal
 * @returns {Promise<number>}
 */
async function countOf(fetchFn, r, signal) {
  const resp = await fetchFn(r.url, Object.assign({}, r.init, { signal: signal }));
  if (!resp.ok) throw new Error('rpc HTTP ' + resp.status);
  const data = await resp.json();
  if (data && data.error) throw new Error(data.error.message || 'rpc error');
  const answer = data ? data.result : null;
  return resultLineCount(answer && typeof answer === 'object' && 'result' in answer ? answer.result : answer);
}

/**
 * A line as the diff and the rows use it, stream and text: what else the runner sent of it is
 * not kept, so the worker holds less while the outputs are read and diffed again.
 * @param {any} l
 * @returns {{kind: string, line: string}}
 */
function compactLine(l) {
  const text = l == null || typeof l !== 'object' ? l : l.line;
  return { kind: l != null && l.kind === 'stderr' ? 'stderr' : 'stdout', line: text == null ? '' : String(text) };
}

/** @param {unknown} e */
function messageOf(e) {
  return e instanceof Error ? e.message : String(e);
}

/**
 * The answer to one count request.
 * @param {any} req
 * @returns {Promise<{id: unknown, ok: true, result: number} | {id: unknown, ok: false, error: string}>}
 */
export async function answerCount(req) {
  try {
    const r = req.request || {};
    const resp = await fetch(r.url, r.init);
    if (!resp.ok) throw new Error('rpc HTTP ' + resp.status);
    const data = await resp.json();
    if (data && data.error) throw new Error(data.error.message || 'rpc error');
    const answer = data ? data.result : null;
    // The result may come bare or wrapped in {result}.
    const result = answer && typeof answer === 'object' && 'result' in answer ? answer.result : answer;
    return { id: req.id, ok: true, result: resultLineCount(result) };
  } catch (e) {
    return { id: req.id, ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

/**
 * @param {unknown} s
 * @returns {any}
 */
function side(s) {
  if (s == null) return [];
  if (Array.isArray(s) ? s.length > 0 && s[0] != null && typeof s[0] === 'object' && 'ends' in s[0] : typeof s === 'object' && 'ends' in s) {
    return unpackLines(s);
  }
  return s; // a list of lines, or what diffLines refuses with its own message
}

/**
 * Answers the messages of one worker scope.
 * @param {{onmessage: ((ev: MessageEvent) => void) | null, postMessage: (m: unknown) => void}} scope
 */
export function serveDiffs(scope) {
  scope.onmessage = function (ev) {
    const req = ev.data || {};
    const post = scope.postMessage.bind(scope);
    if (req.type === 'count') answerCount(req).then(post);
    else if (req.type === 'read') answerRead(req, post).then(post);
    else if (req.type === 'held') post(answerHeld(req));
    else post(answerDiff(req));
  };
}

// Loaded as a worker (or by a test standing one in), it answers at once.
if (typeof self !== 'undefined') serveDiffs(/** @type {any} */ (self));
