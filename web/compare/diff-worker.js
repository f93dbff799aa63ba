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
// Answer: {id, ok: true, result} or {id, ok: false, error}; `id` lets the page drop an
// answer to a request it has since replaced.
import { diffLines } from './diff.js';
import { resultLineCount, unpackLines } from './pack.js';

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
    if (req.type === 'count') answerCount(req).then(scope.postMessage.bind(scope));
    else scope.postMessage(answerDiff(req));
  };
}

// Loaded as a worker (or by a test standing one in), it answers at once.
if (typeof self !== 'undefined') serveDiffs(/** @type {any} */ (self));
