// @ts-check
// "Export session": the whole output of a session, its record and its script in one HTML file
// that opens anywhere without a network, downloaded as session-N.html.

import { buildExportHtml, exportFileName } from './html.js';
import { createAnsiStyler } from './styles.js';

/**
 * @typedef {object} SessionRecord
 * @property {unknown} [status]
 * @property {unknown} [script]
 * @property {unknown} [started_at_ms]
 * @property {unknown} [ended_at_ms]
 */

/**
 * The runner's result of a session: its whole outputs, or a summary that counts their lines.
 * @typedef {object} SessionResult
 * @property {unknown} [error]
 * @property {unknown} [error_cut] the error was cut short
 * @property {unknown} [stdout]
 * @property {unknown} [stderr]
 * @property {unknown} [lines] lines the outputs had (a summary's count)
 */

/**
 * @typedef {object} LogLine
 * @property {unknown} [timestamp_ms]
 * @property {unknown} [kind]
 * @property {unknown} [line]
 */

/**
 * @typedef {object} ExportDeps
 * @property {(id: number) => Promise<SessionRecord | null>} getSession
 * @property {(id: number) => Promise<LogLine[]>} fetchAllLines every line the runner holds
 * @property {(id: number) => Promise<SessionResult | null>} fetchResult
 */

/**
 * The export's view of a session: its facts, and its lines numbered as the log viewer
 * numbers them (after the earliest lines the runner no longer holds).
 * @param {number} id
 * @param {SessionRecord | null} info
 * @param {readonly LogLine[]} lines
 * @param {SessionResult | null} result
 * @returns {import('./html.js').ExportRun}
 */
export function exportRunOf(id, info, lines, result) {
  const rec = info || {};
  let captured = 0;
  if (result) captured = typeof result.lines === 'number' ? result.lines : countLines(result.stdout) + countLines(result.stderr);
  const dropped = Math.max(0, captured - lines.length);
  const status = rec.status == null ? '' : String(rec.status).toLowerCase();
  const error = result && result.error != null && result.error !== '' ? String(result.error) + (result.error_cut ? '\u2026' : '') : null;
  return {
    id: id,
    script: typeof rec.script === 'string' ? rec.script : '',
    status: status,
    reason: error,
    startedAt: finite(rec.started_at_ms),
    endedAt: finite(rec.ended_at_ms),
    droppedEarlyLines: dropped,
    lines: lines.map(function (l, i) {
      return {
        n: dropped + i + 1,
        kind: l.kind === 'stderr' ? 'stderr' : 'stdout',
        line: l.line == null ? '' : String(l.line),
        timestamp_ms: typeof l.timestamp_ms === 'number' ? l.timestamp_ms : undefined,
      };
    }),
  };
}

/**
 * Builds the export file of a session.
 * @param {number} id
 * @param {ExportDeps} deps
 * @returns {Promise<{name: string, html: string, lines: number}>}
 */
export async function buildSessionExport(id, deps) {
  const [info, lines, result] = await Promise.all([
    deps.getSession(id),
    deps.fetchAllLines(id),
    // The reason and the count of lines no longer held are extras: the export goes on without.
    deps.fetchResult(id).catch(function () {
      return null;
    }),
  ]);
  const run = exportRunOf(id, info, lines, result);
  const styler = createAnsiStyler();
  const html = await buildExportHtml(run, { renderRuns: styler.renderRuns, css: styler.css });
  return { name: exportFileName(run, 'session'), html: html, lines: run.lines.length };
}

/**
 * Hands a file to the browser as a download.
 * @param {string} name
 * @param {string} text
 * @param {string} type
 */
export function downloadText(name, text, type) {
  const href = URL.createObjectURL(new Blob([text], { type: type }));
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The download has taken the data by the next task.
  setTimeout(function () {
    URL.revokeObjectURL(href);
  }, 0);
}

/** @param {unknown} v */
function finite(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/** @param {unknown} s */
function countLines(s) {
  if (typeof s !== 'string' || s === '') return 0;
  let n = 0;
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n += 1;
  return s.charAt(s.length - 1) === '\n' ? n : n + 1;
}
