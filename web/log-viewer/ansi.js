// @ts-check
// ANSI escape codes of a log line: the visible text and the colour runs its SGR codes give.
// Nothing from the text becomes markup: styles are numbers that the viewer turns into
// classes or checked rgb() colours.

/**
 * Colour runs of one line, five numbers per run: start, end (in the visible text),
 * foreground, background (see colorCss) and style flags (FLAG_*).
 * @typedef {Int32Array} Runs
 */

/**
 * @typedef {object} Parsed
 * @property {string} text the visible text, every control sequence removed
 * @property {Runs} runs the styled ranges, in order, at most the cap given
 * @property {boolean} capped whether styles past the cap were left out (the rest is plain)
 */

/**
 * Splits a raw line into its visible text and its colour runs. Each line is parsed once,
 * when it is stored; past `maxRuns` runs the rest of the line is kept plain, so a line
 * whose colour changes every few characters costs a bounded number of styled pieces.
 * A carriage return is dropped like any other control unless `keepCR` asks to keep it in the
 * text (for overwriteCR, which turns it into what a terminal shows).
 * @param {string} raw
 * @param {number} [maxRuns]
 * @param {boolean} [keepCR]
 * @returns {Parsed}
 */
export function parseAnsi(raw, maxRuns = MAX_LINE_RUNS, keepCR = false) {
  if (!HAS_CONTROL_RE.test(raw)) return { text: raw, runs: NO_RUNS, capped: false };
  /** @type {string[]} */
  const pieces = [];
  let len = 0;
  /** @type {number[]} */
  const runs = [];
  const st = { fg: 0, bg: 0, flags: 0 };
  let nRuns = 0;
  let capped = false;
  // Adds a piece of visible text in the current style; past the cap, styles are no longer
  // kept (nor read from the codes).
  const emit = (/** @type {string} */ piece) => {
    if (piece === '') return;
    if (!capped && (st.fg || st.bg || st.flags)) {
      const r = nRuns * RUN_FIELDS;
      // The same style straight after the last run extends it.
      if (nRuns > 0 && runs[r - 4] === len && runs[r - 3] === st.fg && runs[r - 2] === st.bg && runs[r - 1] === st.flags) {
        runs[r - 4] = len + piece.length;
      } else if (nRuns < maxRuns) {
        runs.push(len, len + piece.length, st.fg, st.bg, st.flags);
        nRuns += 1;
      } else {
        capped = true;
      }
    }
    pieces.push(piece);
    len += piece.length;
  };
  // A hand-made scan: text between codes is found by one native search, codes are read
  // character by character, so a line of codes alone costs a few nanoseconds per character.
  const n = raw.length;
  let pos = 0;
  while (pos < n) {
    let at = pos;
    if (!isControl(raw.charCodeAt(pos))) {
      NEXT_CONTROL_RE.lastIndex = pos;
      at = NEXT_CONTROL_RE.test(raw) ? NEXT_CONTROL_RE.lastIndex - 1 : n;
      emit(raw.slice(pos, at));
      if (at >= n) break;
    }
    const c = raw.charCodeAt(at);
    const next = at + 1 < n ? raw.charCodeAt(at + 1) : -1;
    if (c === 0x9b || (c === 0x1b && next === 0x5b)) {
      // CSI: parameters, intermediates, then a final character (absent at a cut line end)
      let i = c === 0x9b ? at + 1 : at + 2;
      const params = i;
      while (i < n && inRange(raw.charCodeAt(i), 0x30, 0x3f)) i++;
      const paramsEnd = i;
      while (i < n && inRange(raw.charCodeAt(i), 0x20, 0x2f)) i++;
      if (i < n && inRange(raw.charCodeAt(i), 0x40, 0x7e)) {
        if (raw.charCodeAt(i) === 0x6d && !capped) {
          // "m": SGR; the common reset ("" or "0") without making a string
          if (paramsEnd === params || (paramsEnd === params + 1 && raw.charCodeAt(params) === 0x30)) st.fg = st.bg = st.flags = 0;
          else applySgr(st, raw.slice(params, paramsEnd));
        }
        i++;
      }
      pos = i;
    } else if (c === 0x9d || (c === 0x1b && (next === 0x5d || next === 0x50 || next === 0x58 || next === 0x5e || next === 0x5f))) {
      // OSC, DCS, SOS, PM, APC: a string up to BEL, ESC \ or ST (or the line's end)
      let i = c === 0x9d ? at + 1 : at + 2;
      while (i < n) {
        const d = raw.charCodeAt(i);
        if (d === 0x07 || d === 0x9c) {
          i++;
          break;
        }
        if (d === 0x1b) {
          if (i + 1 < n && raw.charCodeAt(i + 1) === 0x5c) i += 2;
          break;
        }
        i++;
      }
      pos = i;
    } else if (c === 0x1b) {
      // a two-character escape, or ESC alone
      pos = next >= 0x20 && next <= 0x7e ? at + 2 : at + 1;
    } else {
      if (c === 0x0d && keepCR) emit('\r');
      pos = at + 1; // any other control character
    }
  }
  return { text: pieces.join(''), runs: Int32Array.from(runs), capped: capped };
}

/**
 * The visible text alone (carriage returns kept when `keepCR` says so).
 * @param {string} raw
 * @param {boolean} [keepCR]
 * @returns {string}
 */
export function stripControls(raw, keepCR = false) {
  return parseAnsi(raw, 0, keepCR).text;
}

/**
 * What a terminal shows of a line holding carriage returns: each one sends the cursor back to
 * the line's start and the text after it overwrites what was there ("10%\r100%" shows
 * "100%"; a return at the very end changes nothing). Colour runs follow their characters.
 * Linear in the text: each shown position comes from the last piece long enough to reach it,
 * so the pieces are taken from the end back, each adding the columns beyond the ones before.
 * @param {string} text visible text with its carriage returns
 * @param {Runs} runs colour runs over `text`
 * @returns {{text: string, runs: Runs}}
 */
export function overwriteCR(text, runs) {
  if (text.indexOf('\r') < 0) return { text: text, runs: runs };
  /** @type {number[]} */
  const bounds = []; // start and end of each piece between returns
  let s = 0;
  for (;;) {
    const e = text.indexOf('\r', s);
    bounds.push(s, e < 0 ? text.length : e);
    if (e < 0) break;
    s = e + 1;
  }
  /** @type {number[]} */
  const shown = []; // [from, to) ranges of `text`, in the order they are shown
  let covered = 0;
  for (let q = bounds.length - 2; q >= 0; q -= 2) {
    const len = bounds[q + 1] - bounds[q];
    if (len > covered) {
      shown.push(bounds[q] + covered, bounds[q] + len);
      covered = len;
    }
  }
  /** @type {string[]} */
  const parts = [];
  /** @type {number[]} */
  const out = [];
  let at = 0; // shown position of the current range
  for (let p = 0; p < shown.length; p += 2) {
    const a = shown[p];
    const b = shown[p + 1];
    parts.push(text.slice(a, b));
    for (let r = 0; r < runs.length; r += RUN_FIELDS) {
      const rs = Math.max(runs[r], a);
      const re = Math.min(runs[r + 1], b);
      if (rs >= re) continue;
      const from = rs - a + at;
      const n = out.length;
      // A run that goes on where the last one ended, in the same style, extends it.
      if (n && out[n - 4] === from && out[n - 3] === runs[r + 2] && out[n - 2] === runs[r + 3] && out[n - 1] === runs[r + 4]) out[n - 4] = re - a + at;
      else if (n / RUN_FIELDS < MAX_LINE_RUNS) out.push(from, re - a + at, runs[r + 2], runs[r + 3], runs[r + 4]);
    }
    at += b - a;
  }
  return { text: parts.join(''), runs: Int32Array.from(out) };
}

/**
 * Applies one SGR parameter list ("1;31", "38;5;196", ...) to a style in place; unknown or
 * malformed parts are ignored, a list longer than MAX_SGR_PARAMS is dropped whole.
 * @param {{fg: number, bg: number, flags: number}} st
 * @param {string} paramText
 */
export function applySgr(st, paramText) {
  if (paramText === '' || paramText === '0') {
    st.fg = st.bg = st.flags = 0; // the common reset, without a list
    return;
  }
  const p = sgrParams(paramText);
  if (p === null) return;
  for (let i = 0; i < p.length; i++) {
    const v = p[i];
    if (v === 0) {
      st.fg = st.bg = st.flags = 0;
    } else if (v === 1) st.flags |= FLAG_BOLD;
    else if (v === 2) st.flags |= FLAG_DIM;
    else if (v === 3) st.flags |= FLAG_ITALIC;
    else if (v === 4) st.flags |= FLAG_UNDERLINE;
    else if (v === 22) st.flags &= ~(FLAG_BOLD | FLAG_DIM);
    else if (v === 23) st.flags &= ~FLAG_ITALIC;
    else if (v === 24) st.flags &= ~FLAG_UNDERLINE;
    else if (v >= 30 && v <= 37) st.fg = classColor(v - 30);
    else if (v >= 90 && v <= 97) st.fg = classColor(v - 90 + 8);
    else if (v >= 40 && v <= 47) st.bg = classColor(v - 40);
    else if (v >= 100 && v <= 107) st.bg = classColor(v - 100 + 8);
    else if (v === 39) st.fg = 0;
    else if (v === 49) st.bg = 0;
    else if (v === 38 || v === 48) {
      let c;
      if (p[i + 1] === 5 && isByte(p[i + 2])) {
        c = color256(p[i + 2]);
        i += 2;
      } else if (p[i + 1] === 2 && isByte(p[i + 2]) && isByte(p[i + 3]) && isByte(p[i + 4])) {
        c = RGB_BIT | (p[i + 2] << 16) | (p[i + 3] << 8) | p[i + 4];
        i += 4;
      } else {
        break; // a colour without valid arguments ends the sequence
      }
      if (v === 38) st.fg = c;
      else st.bg = c;
    }
  }
}

/**
 * A colour number as the viewer shows it: a palette class index or an rgb() value.
 * 0 is no colour.
 * @param {number} c
 * @returns {{cls: number} | {rgb: number[]} | null}
 */
export function colorCss(c) {
  if (c === 0) return null;
  if (c & RGB_BIT) return { rgb: [(c >> 16) & 255, (c >> 8) & 255, c & 255] };
  return { cls: c - 1 };
}

/**
 * The class names of a run's style ("ansi-bold ansi-fg-1 ..."), '' for none.
 * @param {number} fg
 * @param {number} bg
 * @param {number} flags
 * @returns {string}
 */
export function styleClasses(fg, bg, flags) {
  let cls = '';
  if (flags & FLAG_BOLD) cls += ' ansi-bold';
  if (flags & FLAG_DIM) cls += ' ansi-dim';
  if (flags & FLAG_ITALIC) cls += ' ansi-italic';
  if (flags & FLAG_UNDERLINE) cls += ' ansi-underline';
  if (fg !== 0 && !(fg & RGB_BIT)) cls += ' ansi-fg-' + (fg - 1);
  if (bg !== 0 && !(bg & RGB_BIT)) cls += ' ansi-bg-' + (bg - 1);
  return cls.slice(1);
}

/**
 * Runs as objects, the form the viewer's published parseAnsi gives.
 * @param {Runs} runs
 */
export function runObjects(runs) {
  const out = [];
  for (let r = 0; r < runs.length; r += RUN_FIELDS) {
    const fg = colorCss(runs[r + 2]);
    const bg = colorCss(runs[r + 3]);
    const f = runs[r + 4];
    out.push({
      start: runs[r],
      end: runs[r + 1],
      style: {
        fg: fg,
        bg: bg,
        bold: !!(f & FLAG_BOLD),
        dim: !!(f & FLAG_DIM),
        italic: !!(f & FLAG_ITALIC),
        underline: !!(f & FLAG_UNDERLINE),
      },
    });
  }
  return out;
}

// Styled runs kept per line; past it the line shows plain. A row of that many spans still
// builds in well under a millisecond, and 200 lines of 64 KiB that change colour every few
// characters stay within a few megabytes.
export const MAX_LINE_RUNS = 512;
// Parameters one SGR sequence may carry; longer ones are hostile and dropped.
export const MAX_SGR_PARAMS = 32;
// Numbers per run in a Runs array.
export const RUN_FIELDS = 5;
export const FLAG_BOLD = 1;
export const FLAG_DIM = 2;
export const FLAG_ITALIC = 4;
export const FLAG_UNDERLINE = 8;
// Marks an rgb colour (24 bits below it); smaller non-zero numbers are palette index + 1.
const RGB_BIT = 1 << 24;
const NO_RUNS = new Int32Array(0);

// Control characters other than tab: each starts an escape sequence or stands alone.
// eslint-disable-next-line no-control-regex
const HAS_CONTROL_RE = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;
// eslint-disable-next-line no-control-regex
const NEXT_CONTROL_RE = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;

/** @param {number} c */
function isControl(c) {
  return (c <= 0x1f && c !== 0x09 && c !== 0x0a) || (c >= 0x7f && c <= 0x9f);
}

/**
 * @param {number} c
 * @param {number} lo
 * @param {number} hi
 */
function inRange(c, lo, hi) {
  return c >= lo && c <= hi;
}

/**
 * The numbers of an SGR list: '' counts as 0, a part that is not 1 to 3 digits as -1;
 * null when the list is too long to be honest.
 * @param {string} text
 * @returns {number[] | null}
 */
function sgrParams(text) {
  if (text === '') return [0];
  /** @type {number[]} */
  const out = [];
  let v = 0;
  let digits = 0;
  let bad = false;
  for (let i = 0; i <= text.length; i++) {
    const c = i < text.length ? text.charCodeAt(i) : 59;
    if (c === 59 || c === 58) {
      // ';' or ':' ends a part
      if (out.length >= MAX_SGR_PARAMS) return null;
      out.push(bad || digits > 3 ? -1 : v);
      v = digits = 0;
      bad = false;
    } else if (c >= 48 && c <= 57) {
      v = v * 10 + (c - 48);
      digits += 1;
    } else {
      bad = true;
    }
  }
  return out;
}

/** @param {number} n */
function classColor(n) {
  return n + 1;
}

/** @param {number | undefined} v */
function isByte(v) {
  return v !== undefined && v >= 0 && v <= 255;
}

/**
 * xterm's 256 colours: the first 16 are the palette, then a 6x6x6 cube and a grey ramp.
 * @param {number} n
 */
function color256(n) {
  if (n < 16) return classColor(n);
  if (n < 232) {
    const c = n - 16;
    /** @param {number} v */
    const level = (v) => (v === 0 ? 0 : 55 + v * 40);
    return RGB_BIT | (level(Math.floor(c / 36)) << 16) | (level(Math.floor(c / 6) % 6) << 8) | level(c % 6);
  }
  const g = 8 + (n - 232) * 10;
  return RGB_BIT | (g << 16) | (g << 8) | g;
}
