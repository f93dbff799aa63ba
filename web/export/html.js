// @ts-check
// Export of a run as one HTML file that needs nothing else: the run's facts, its script and
// its numbered lines, styled by inline CSS for light and dark. Every text from the run is
// escaped, and the file names no external address. A large output is embedded gzip-
// compressed and unpacked by a few lines of inline script when the file is opened.

/**
 * @typedef {object} ExportLine
 * @property {number} n line number
 * @property {string} [kind] "stdout" or "stderr"
 * @property {string} line
 * @property {number} [timestamp_ms]
 */

/**
 * @typedef {object} ExportRun
 * @property {number | string} id
 * @property {string} [script]
 * @property {string} [status]
 * @property {string | null} [reason]
 * @property {number | null} [startedAt] epoch milliseconds
 * @property {number | null} [endedAt] epoch milliseconds, null while running
 * @property {number} [droppedEarlyLines] earliest lines the runner no longer held
 * @property {readonly ExportLine[]} lines
 */

/**
 * @typedef {{text: string, cls?: string}} StyledRun
 */

/**
 * @typedef {object} ExportOptions
 * @property {(line: string) => StyledRun[]} [renderRuns] a line's visible text in styled
 *   pieces (default: the line as it is, unstyled)
 * @property {string | (() => string)} [css] style rules for the classes renderRuns gives (or a
 *   function giving them, asked once the lines are rendered); may not load anything
 * @property {number} [compressAbove] size of the lines' markup, in characters, from which they
 *   are embedded compressed (default EXPORT_COMPRESS_ABOVE_CHARS)
 * @property {number} [exportedAt] epoch milliseconds shown as the time of export (default now)
 */

/**
 * Builds the export document of a run.
 * @param {ExportRun} run
 * @param {ExportOptions} [opts]
 * @returns {Promise<string>}
 * @throws {TypeError} for a run without a list of lines, or styles that would load something
 */
export async function buildExportHtml(run, opts = {}) {
  if (!run || !Array.isArray(run.lines)) throw new TypeError('An export needs the run and its list of lines');
  const renderRuns = opts.renderRuns || plainRuns;
  const linesHtml = renderLines(run.lines, renderRuns);
  const extraCss = checkedCss((typeof opts.css === 'function' ? opts.css() : opts.css) || '');
  const compressAbove = opts.compressAbove ?? EXPORT_COMPRESS_ABOVE_CHARS;
  const packed = linesHtml.length >= compressAbove ? await gzipBase64(linesHtml) : null;

  const title = 'Run #' + run.id + (run.status ? ' \u2013 ' + run.status : '');
  const dropped = Math.max(0, Math.floor(run.droppedEarlyLines || 0));
  const facts = [
    ['Status', run.status || 'unknown'],
    ['Started', fmtTime(run.startedAt)],
    ['Ended', fmtTime(run.endedAt)],
    ['Duration', fmtDuration(run.startedAt, run.endedAt)],
    ['Lines', String(run.lines.length)],
  ];
  if (run.reason) facts.splice(1, 0, ['Reason', run.reason]);
  const out = [];
  out.push(
    '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n',
    '<meta name="viewport" content="width=device-width, initial-scale=1">\n',
    '<meta name="color-scheme" content="light dark">\n',
    '<title>', escapeHtml(title), '</title>\n<style>\n', BASE_CSS, extraCss, '\n</style>\n</head>\n<body>\n',
    '<header>\n<h1>', escapeHtml(title), '</h1>\n<dl>',
  );
  for (const [k, v] of facts) out.push('<div><dt>', k, '</dt><dd>', escapeHtml(v), '</dd></div>');
  out.push('</dl>\n');
  out.push('<p class="meta">Exported ', escapeHtml(fmtTime(opts.exportedAt ?? Date.now())), '. Times are UTC.</p>\n');
  if (run.script) {
    out.push('<details><summary>Script</summary><pre class="script">', escapeHtml(run.script), '</pre></details>\n');
  }
  out.push('</header>\n<main>\n');
  if (dropped > 0) out.push('<p class="dropped">', escapeHtml(droppedText(dropped)), '</p>\n');
  if (packed === null) {
    out.push('<div class="lines" id="log-lines">', linesHtml, '</div>\n');
  } else {
    const count = String(run.lines.length);
    out.push(
      '<div class="lines" id="log-lines"><p class="meta" id="log-unpacking">Unpacking ', count, ' lines\u2026</p></div>\n',
      '<noscript><p class="dropped">This file keeps its ', count, ' lines compressed: open it with scripts allowed to read them.</p></noscript>\n',
      '<script type="application/octet-stream" id="log-data">', packed, '</script>\n',
      '<script>', UNPACK_SCRIPT, '</script>\n',
    );
  }
  out.push('</main>\n</body>\n</html>\n');
  return out.join('');
}

/**
 * A file name for the export of a run: "run-12.html" (or PREFIX-12.html); characters other
 * than letters, digits, "-" and "_" in the id become "_".
 * @param {{id: number | string}} run
 * @param {string} [prefix]
 * @returns {string}
 */
export function exportFileName(run, prefix = 'run') {
  return prefix + '-' + String(run.id).replace(/[^A-Za-z0-9_-]/g, '_').slice(0, MAX_FILE_ID_CHARS) + '.html';
}

/**
 * The line about lines the runner no longer held.
 * @param {number} n
 * @returns {string}
 */
export function droppedText(n) {
  return n === 1
    ? 'The runner no longer held the earliest line of this run.'
    : 'The runner no longer held the earliest ' + n + ' lines of this run.';
}

/**
 * Escapes text for HTML content and quoted attribute values.
 * @param {string} s
 * @returns {string}
 */
export function escapeHtml(s) {
  const t = String(s);
  if (!NEEDS_ESCAPE_RE.test(t)) return t; // most log text: no new string
  return t.replace(ESCAPE_RE, function (c) {
    return ESCAPES[c];
  });
}

/**
 * @param {readonly ExportLine[]} lines
 * @param {(line: string) => StyledRun[]} renderRuns
 * @returns {string}
 */
function renderLines(lines, renderRuns) {
  const out = new Array(lines.length);
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    const runs = renderRuns(String(l.line ?? ''));
    let body = '';
    for (const r of runs) {
      const cls = safeClasses(r.cls);
      body += cls ? '<span class="' + cls + '">' + escapeHtml(r.text) + '</span>' : escapeHtml(r.text);
    }
    const n = Number.isFinite(l.n) ? String(l.n) : '';
    out[i] =
      '<div class="l' + (l.kind === 'stderr' ? ' e' : '') + '"><span class="n">' + n + '</span><span class="t">' +
      fmtClock(l.timestamp_ms) + '</span><span class="x">' + body + '</span></div>';
  }
  return out.join('\n');
}

/**
 * A line without colours: its escape sequences and other control characters (tabs aside)
 * taken out, so they do not show as stray symbols.
 * @param {string} line
 * @returns {StyledRun[]}
 */
function plainRuns(line) {
  return [{ text: line.replace(CONTROL_RE, '') }];
}

/**
 * The class names of a styled piece that are plain identifiers; anything else is dropped.
 * @param {string | undefined} cls
 * @returns {string}
 */
function safeClasses(cls) {
  if (!cls) return '';
  return String(cls)
    .split(/\s+/)
    .filter(function (c) {
      return CLASS_RE.test(c);
    })
    .join(' ');
}

/**
 * Style rules given by the caller, refused when they could load anything or leave the
 * style element.
 * @param {string} css
 * @returns {string}
 */
function checkedCss(css) {
  if (UNSAFE_CSS_RE.test(css)) throw new TypeError('Export styles may not load resources or contain markup');
  return css ? '\n' + css : '';
}

/**
 * @param {number | null | undefined} ms
 * @returns {string}
 */
function fmtTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '\u2014';
  return new Date(ms).toISOString().replace('T', ' ').replace('Z', '');
}

/**
 * @param {number | undefined} ms
 * @returns {string}
 */
function fmtClock(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  // Arithmetic rather than a Date per line: an export formats up to a million of these.
  const day = ((Math.floor(ms) % DAY_MS) + DAY_MS) % DAY_MS;
  const h = Math.floor(day / 3600000);
  const m = Math.floor(day / 60000) % 60;
  const sec = Math.floor(day / 1000) % 60;
  const milli = day % 1000;
  return (h < 10 ? '0' : '') + h + (m < 10 ? ':0' : ':') + m + (sec < 10 ? ':0' : ':') + sec + '.' + (milli < 10 ? '00' : milli < 100 ? '0' : '') + milli;
}

/**
 * @param {number | null | undefined} from
 * @param {number | null | undefined} to
 * @returns {string}
 */
function fmtDuration(from, to) {
  if (typeof from !== 'number' || typeof to !== 'number' || !(to >= from)) return '\u2014';
  const ms = to - from;
  if (ms < 1000) return ms + ' ms';
  if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
  const s = Math.floor(ms / 1000);
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

/**
 * Gzip, then base64 with "h", "H" and "=" swapped for "-", "_" and ".": the packed text can
 * then never spell out an address or an attribute by chance.
 * @param {string} text
 * @returns {Promise<string>}
 */
async function gzipBase64(text) {
  const stream = new Blob([text]).stream().pipeThrough(new CompressionStream('gzip'));
  const bytes = new Uint8Array(await new Response(stream).arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
    bin += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + BASE64_CHUNK)));
  }
  return btoa(bin).replace(/[hH=]/g, function (c) {
    return c === 'h' ? '-' : c === 'H' ? '_' : '.';
  });
}

/**
 * Size of the lines' markup, in characters, from which they are embedded compressed. Below
 * it the file is plain HTML, readable without scripts and opened at once; log markup above
 * it shrinks about tenfold under gzip.
 */
export const EXPORT_COMPRESS_ABOVE_CHARS = 1024 * 1024;

// Bytes turned into characters per call: well under the engines' argument limits.
const BASE64_CHUNK = 0x8000;

// Characters of a run id kept in a file name.
const MAX_FILE_ID_CHARS = 64;

const DAY_MS = 86400000;

const NEEDS_ESCAPE_RE = /[&<>"']/;
const ESCAPE_RE = /[&<>"']/g;
/** @type {Record<string, string>} */
const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// ANSI CSI and OSC sequences, then any other C0/C1 control character but the tab.
// eslint-disable-next-line no-control-regex
const CONTROL_RE = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)?|[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/g;

const CLASS_RE = /^[A-Za-z_][A-Za-z0-9_-]*$/;

// Anything that loads (url(), image-set(), @import), runs (expression) or ends the style
// element; backslash escapes too, since they could spell any of these.
const UNSAFE_CSS_RE = /url\s*\(|image-set|@import|expression\s*\(|<|\\/i;

// Unpacks the embedded lines: undo the character swap, base64, gunzip, and put the markup
// (escaped when the file was made) in its place.
const UNPACK_SCRIPT =
  '(function () {' +
  "var data = document.getElementById('log-data');" +
  "var target = document.getElementById('log-lines');" +
  'function fail(m) { target.textContent = m; }' +
  "if (typeof DecompressionStream !== 'function') { fail('This browser cannot unpack the lines of this file.'); return; }" +
  "var b = atob(data.textContent.replace(/[-_.]/g, function (c) { return c === '-' ? 'h' : c === '_' ? 'H' : '='; }));" +
  'var bytes = new Uint8Array(b.length);' +
  'for (var i = 0; i < b.length; i++) bytes[i] = b.charCodeAt(i);' +
  "var s = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));" +
  'new Response(s).text().then(function (html) { target.innerHTML = html; },' +
  " function (e) { fail('The lines of this file could not be unpacked: ' + e.message); });" +
  '})();';

const BASE_CSS = `:root { color-scheme: light dark; --bg: #ffffff; --fg: #1f2328; --muted: #656d76; --line: #d0d7de; --err: #cf222e; --code: #f6f8fa; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #0d1117; --fg: #e6edf3; --muted: #8b949e; --line: #30363d; --err: #ff7b72; --code: #161b22; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg); font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { padding: 1rem 1.25rem; border-bottom: 1px solid var(--line); }
h1 { margin: 0 0 .5rem; font-size: 1.25rem; }
dl { display: flex; flex-wrap: wrap; gap: .25rem 1.5rem; margin: 0; }
dl div { display: flex; gap: .4rem; }
dt { color: var(--muted); }
dd { margin: 0; }
.meta { color: var(--muted); margin: .5rem 0 0; font-size: .85rem; }
details { margin-top: .5rem; }
pre.script { background: var(--code); border: 1px solid var(--line); border-radius: 6px; padding: .75rem; overflow: auto; max-height: 40vh; }
main { padding: .5rem 0 2rem; }
.dropped { margin: .5rem 1.25rem; color: var(--muted); font-style: italic; }
.lines { font: 12.5px/1.5 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.lines > .meta { margin: .5rem 1.25rem; }
.l { display: flex; padding: 0 1.25rem; }
.l:hover { background: var(--code); }
.n { flex: none; min-width: 4.5em; padding-right: 1em; text-align: right; color: var(--muted); user-select: none; }
.t { flex: none; padding-right: 1em; color: var(--muted); user-select: none; }
.t:empty { display: none; }
.x { white-space: pre-wrap; overflow-wrap: anywhere; min-width: 0; }
.e .x { color: var(--err); }`;
