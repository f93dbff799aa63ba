// @ts-check
// Worker entry of Compare: diffs two outputs off the page's thread and answers once.
// Request: {id?, left, right, ignoreNumbers?, leftFirstLineNumber?, rightFirstLineNumber?}.
// Answer: {id, ok: true, result} or {id, ok: false, error}; `id` lets the page drop an
// answer to a request it has since replaced.
import { diffLines } from './diff.js';

self.onmessage = function (ev) {
  const req = ev.data || {};
  try {
    const result = diffLines(req.left || [], req.right || [], {
      ignoreNumbers: !!req.ignoreNumbers,
      leftFirstLineNumber: req.leftFirstLineNumber,
      rightFirstLineNumber: req.rightFirstLineNumber,
    });
    self.postMessage({ id: req.id, ok: true, result: result });
  } catch (e) {
    self.postMessage({ id: req.id, ok: false, error: e instanceof Error ? e.message : String(e) });
  }
};
