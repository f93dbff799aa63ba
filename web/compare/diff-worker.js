// @ts-check
// Worker side of Compare: diffs two outputs off the page's thread and answers once.
// Request: {id?, left, right, ignoreNumbers?, leftFirstLineNumber?, rightFirstLineNumber?};
// each side a list of lines or a packed output (pack.js), which costs the page less to post.
// Answer: {id, ok: true, result} or {id, ok: false, error}; `id` lets the page drop an
// answer to a request it has since replaced.
import { diffLines } from './diff.js';
import { unpackLines } from './pack.js';

/**
 * The answer to one request.
 * @param {any} data
 * @returns {{id: unknown, ok: true, result: import('./diff.js').DiffResult} | {id: unknown, ok: false, error: string}}
 */
export function answerDiff(data) {
  const req = data || {};
  try {
    const result = diffLines(side(req.left), side(req.right), {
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
 * @param {unknown} s
 * @returns {any}
 */
function side(s) {
  if (s == null) return [];
  if (typeof s === 'object' && 'ends' in s) return unpackLines(s);
  return s; // a list of lines, or what diffLines refuses with its own message
}

/**
 * Answers the messages of one worker scope.
 * @param {{onmessage: ((ev: MessageEvent) => void) | null, postMessage: (m: unknown) => void}} scope
 */
export function serveDiffs(scope) {
  scope.onmessage = function (ev) {
    scope.postMessage(answerDiff(ev.data));
  };
}

// Loaded as a worker (or by a test standing one in), it answers at once.
if (typeof self !== 'undefined') serveDiffs(/** @type {any} */ (self));
