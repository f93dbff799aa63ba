// @ts-check
// Log viewer component of the Kova Runner Rhai dashboard, published as window.KovaLogViewer;
// dashboard.js creates one per viewer element. Bundled into js/log-viewer.js at build time.
import { parseAnsi as parseLine, runObjects } from './ansi.js';
import { create, getViewer, MAX_LINES } from './viewer.js';

/**
 * A raw line's visible text and its styled ranges [{start, end, style}].
 * @param {string} raw
 */
function parseAnsi(raw) {
  const parsed = parseLine(String(raw));
  return { text: parsed.text, runs: runObjects(parsed.runs) };
}

window.KovaLogViewer = {
  create: create,
  get: getViewer,
  parseAnsi: parseAnsi,
  MAX_LINES: MAX_LINES,
};
