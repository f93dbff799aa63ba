// @ts-check
// The colours of an exported run: each line's escape codes read by the log viewer's own parser
// (so the file shows what the viewer shows), turned into class names, and the style rules for
// them in light and dark. Truecolour codes get one class per colour used.

import { MAX_LINE_RUNS, RUN_FIELDS, colorCss, overwriteCR, parseAnsi, styleClasses } from '../log-viewer/ansi.js';

/** @typedef {import('./html.js').StyledRun} StyledRun */

// Distinct truecolour colours given a class of their own; further ones show in the default
// colour. Each is one style rule, and real output uses a few dozen at most.
export const MAX_EXPORT_RGB = 1024;

/**
 * A renderer of lines into styled pieces, and the style rules for the pieces it gave.
 * @returns {{renderRuns: (line: string) => StyledRun[], css: () => string}}
 */
export function createAnsiStyler() {
  /** @type {Map<number, string>} rgb colour (24 bits) -> its hex text */
  const rgbUsed = new Map();

  /**
   * @param {number} c colour number of the parser
   * @param {string} layer "fg" or "bg"
   */
  function rgbClass(c, layer) {
    const css = colorCss(c);
    if (!css || !('rgb' in css)) return '';
    const key = (css.rgb[0] << 16) | (css.rgb[1] << 8) | css.rgb[2];
    let hex = rgbUsed.get(key);
    if (hex === undefined) {
      if (rgbUsed.size >= MAX_EXPORT_RGB) return '';
      hex = (0x1000000 + key).toString(16).slice(1);
      rgbUsed.set(key, hex);
    }
    return ' ansi-rgb-' + layer + '-' + hex;
  }

  return {
    renderRuns(line) {
      const parsed = parseAnsi(line, MAX_LINE_RUNS, true);
      const shown = overwriteCR(parsed.text, parsed.runs);
      const text = shown.text;
      const runs = shown.runs;
      if (runs.length === 0) return [{ text: text }];
      /** @type {StyledRun[]} */
      const out = [];
      let at = 0;
      for (let r = 0; r < runs.length; r += RUN_FIELDS) {
        const start = runs[r];
        const end = runs[r + 1];
        if (start > at) out.push({ text: text.slice(at, start) });
        const cls = (styleClasses(runs[r + 2], runs[r + 3], runs[r + 4]) + rgbClass(runs[r + 2], 'fg') + rgbClass(runs[r + 3], 'bg')).trim();
        out.push(cls ? { text: text.slice(start, end), cls: cls } : { text: text.slice(start, end) });
        at = end;
      }
      if (at < text.length) out.push({ text: text.slice(at) });
      return out;
    },
    css() {
      const rules = [PALETTE_CSS];
      rgbUsed.forEach(function (hex) {
        rules.push('.ansi-rgb-fg-' + hex + ' { color: #' + hex + '; }', '.ansi-rgb-bg-' + hex + ' { background: #' + hex + '; }');
      });
      return rules.join('\n');
    },
  };
}

// The sixteen terminal colours, readable on the export's light and dark backgrounds.
const LIGHT = ['#57606a', '#cf222e', '#116329', '#7d4e00', '#0550ae', '#8250df', '#1b7c83', '#6e7781', '#8c959f', '#a40e26', '#1a7f37', '#9a6700', '#0969da', '#a475f9', '#3192aa', '#1f2328'];
const DARK = ['#8b949e', '#ff7b72', '#3fb950', '#d29922', '#58a6ff', '#bc8cff', '#39c5cf', '#b1bac4', '#6e7681', '#ffa198', '#56d364', '#e3b341', '#79c0ff', '#d2a8ff', '#56d4dd', '#f0f6fc'];

/**
 * @param {string[]} colours
 * @param {string} name custom property prefix
 */
function vars(colours, name) {
  return colours
    .map(function (c, i) {
      return '--' + name + i + ': ' + c + ';';
    })
    .join(' ');
}

const PALETTE_CSS = [
  ':root { ' + vars(LIGHT, 'a') + ' }',
  '@media (prefers-color-scheme: dark) { :root { ' + vars(DARK, 'a') + ' } }',
  '.ansi-bold { font-weight: 700; }',
  '.ansi-dim { opacity: 0.7; }',
  '.ansi-italic { font-style: italic; }',
  '.ansi-underline { text-decoration: underline; }',
  LIGHT.map(function (_, i) {
    return '.ansi-fg-' + i + ' { color: var(--a' + i + '); }';
  }).join('\n'),
  LIGHT.map(function (_, i) {
    return '.ansi-bg-' + i + ' { background: color-mix(in srgb, var(--a' + i + ') 30%, transparent); }';
  }).join('\n'),
].join('\n');
