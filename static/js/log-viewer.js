// Log viewer component of the Kova Runner Rhai dashboard: a virtualized, searchable view
// of one session's output. Lines are kept compactly (strings plus typed arrays) and only
// the rows in view exist as elements, so a million lines stay reachable and scroll
// smoothly. Published as window.KovaLogViewer; dashboard.js creates one per viewer.
(function () {
  'use strict';

  // ======================================================================================
  // Limits (each one bounds memory or work the runner's output could otherwise grow)
  // ======================================================================================

  // Lines a viewer holds; beyond it the earliest leave and the user is told how many.
  const MAX_LINES = 1000000;
  // Characters a viewer holds, so a few huge lines cannot exhaust memory before MAX_LINES.
  const MAX_CHARS = 96 * 1024 * 1024;
  // A single line longer than this is cut for display and search (the download fetches
  // the runner's full text).
  const MAX_LINE_CHARS = 64 * 1024;
  // Lines per sealed text block; a cap removes whole blocks, so removal is batched.
  const BLOCK_LINES = 4096;
  // Characters after which the open block is sealed early (a few long lines).
  const BLOCK_CHARS = 1024 * 1024;
  // Rows rendered above and below the visible ones, so a fast wheel never shows a gap.
  const OVERSCAN_ROWS = 12;
  // Browsers stop laying out elements taller than about 33M px; past this the scroll
  // range is scaled.
  const MAX_SCROLL_PX = 15000000;
  // Matches remembered for Next/Previous; the count still covers every line.
  const MAX_MATCHES = 1000000;
  // Lines queued for the next frame before a flush is forced (a hidden page has no frames).
  const QUEUE_FLUSH_MS = 250;
  // After a press or a key, queued lines wait up to this many frames (while the input is
  // younger than INPUT_YIELD_MS), so the frame that shows the input's effect stays light.
  const INPUT_YIELD_FRAMES = 2;
  const INPUT_YIELD_MS = 40;
  // Toolbar width under which the secondary controls fold behind an options button.
  const COMPACT_TOOLBAR_PX = 480;
  // Search waits for typing to pause, so a large log is scanned once per word.
  const FIND_DELAY_MS = 120;
  // Parameters one SGR sequence may carry; longer ones are hostile and dropped.
  const MAX_SGR_PARAMS = 32;
  // Patterns that could see past a line's end when run over joined lines (look-around,
  // back-references): those are run line by line.
  const PER_LINE_RE = /\(\?<?[=!]|\\[1-9]|\\k</;

  const PREFS_KEY = 'kova-log-viewer-prefs';
  const KIND_NAMES = ['stdout', 'stderr'];
  const TIME_MODES = ['off', 'time', 'datetime'];

  // ======================================================================================
  // ANSI SGR: escape codes become styles; nothing from the text becomes markup
  // ======================================================================================

  // Escape sequences and other control characters. CSI (ESC [ or the one-byte 0x9b),
  // OSC/DCS/PM/APC strings up to their terminator (or the end of the line), two-byte
  // escapes, then single control characters other than tab.
  const CONTROL_RE =
    // eslint-disable-next-line no-control-regex
    /(?:\u001b\[|\u009b)([0-?]*)[ -/]*([@-~])?|(?:\u001b[\]PX^_]|\u009d)[^\u0007\u001b\u009c]*(?:\u0007|\u001b\\|\u009c)?|\u001b[ -~]?|[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;
  // eslint-disable-next-line no-control-regex
  const HAS_CONTROL_RE = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;

  // xterm's 256-colour cube and grey ramp, as CSS rgb() from validated numbers.
  function color256(n) {
    if (n < 16) return { cls: n };
    if (n < 232) {
      const c = n - 16;
      const level = function (v) {
        return v === 0 ? 0 : 55 + v * 40;
      };
      return { rgb: [level(Math.floor(c / 36)), level(Math.floor(c / 6) % 6), level(c % 6)] };
    }
    const g = 8 + (n - 232) * 10;
    return { rgb: [g, g, g] };
  }

  function byte(v) {
    return Number.isInteger(v) && v >= 0 && v <= 255;
  }

  // Applies one SGR parameter list to a style; unknown or malformed parts are ignored.
  function applySgr(style, paramText) {
    const parts = paramText === '' ? ['0'] : paramText.split(/[;:]/);
    if (parts.length > MAX_SGR_PARAMS) return style;
    const p = parts.map(function (s) {
      return s === '' ? 0 : /^\d{1,3}$/.test(s) ? Number(s) : -1;
    });
    const s = Object.assign({}, style);
    for (let i = 0; i < p.length; i++) {
      const v = p[i];
      if (v === 0) {
        s.fg = s.bg = null;
        s.bold = s.dim = s.italic = s.underline = false;
      } else if (v === 1) s.bold = true;
      else if (v === 2) s.dim = true;
      else if (v === 3) s.italic = true;
      else if (v === 4) s.underline = true;
      else if (v === 22) s.bold = s.dim = false;
      else if (v === 23) s.italic = false;
      else if (v === 24) s.underline = false;
      else if (v >= 30 && v <= 37) s.fg = { cls: v - 30 };
      else if (v >= 90 && v <= 97) s.fg = { cls: v - 90 + 8 };
      else if (v >= 40 && v <= 47) s.bg = { cls: v - 40 };
      else if (v >= 100 && v <= 107) s.bg = { cls: v - 100 + 8 };
      else if (v === 39) s.fg = null;
      else if (v === 49) s.bg = null;
      else if (v === 38 || v === 48) {
        let c = null;
        if (p[i + 1] === 5 && byte(p[i + 2])) {
          c = color256(p[i + 2]);
          i += 2;
        } else if (p[i + 1] === 2 && byte(p[i + 2]) && byte(p[i + 3]) && byte(p[i + 4])) {
          c = { rgb: [p[i + 2], p[i + 3], p[i + 4]] };
          i += 4;
        } else {
          break; // a colour without valid arguments ends the sequence
        }
        if (v === 38) s.fg = c;
        else s.bg = c;
      }
    }
    return s;
  }

  function plainStyle(s) {
    return !s.fg && !s.bg && !s.bold && !s.dim && !s.italic && !s.underline;
  }

  // Splits a raw line into its visible text and styled ranges [{start, end, style}].
  function parseAnsi(raw) {
    let text = '';
    const runs = [];
    let style = { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false };
    let last = 0;
    CONTROL_RE.lastIndex = 0;
    let m;
    const emit = function (piece) {
      if (piece === '') return;
      if (!plainStyle(style)) runs.push({ start: text.length, end: text.length + piece.length, style: style });
      text += piece;
    };
    while ((m = CONTROL_RE.exec(raw)) !== null) {
      emit(raw.slice(last, m.index));
      last = CONTROL_RE.lastIndex;
      if (m[2] === 'm') style = applySgr(style, m[1]);
      if (m[0] === '') CONTROL_RE.lastIndex++;
    }
    emit(raw.slice(last));
    return { text: text, runs: runs };
  }

  function stripControls(raw) {
    return HAS_CONTROL_RE.test(raw) ? parseAnsi(raw).text : raw;
  }

  function applyStyle(el, st) {
    const cls = [];
    if (st.bold) cls.push('ansi-bold');
    if (st.dim) cls.push('ansi-dim');
    if (st.italic) cls.push('ansi-italic');
    if (st.underline) cls.push('ansi-underline');
    if (st.fg && st.fg.cls != null) cls.push('ansi-fg-' + st.fg.cls);
    if (st.bg && st.bg.cls != null) cls.push('ansi-bg-' + st.bg.cls);
    if (cls.length) el.className = cls.join(' ');
    if (st.fg && st.fg.rgb) el.style.color = 'rgb(' + st.fg.rgb.join(',') + ')';
    if (st.bg && st.bg.rgb) el.style.backgroundColor = 'rgb(' + st.bg.rgb.join(',') + ')';
  }

  // ======================================================================================
  // Formatting and preferences
  // ======================================================================================

  function pad(n, w) {
    return String(n).padStart(w, '0');
  }

  let timeCacheSecond = null;
  let timeCacheText = '';
  function formatTime(ms, mode) {
    if (!(ms === ms) || mode === 'off') return ''; // NaN: the line had no timestamp
    if (mode === 'datetime') {
      const d = new Date(ms);
      return (
        d.getFullYear() + '-' + pad(d.getMonth() + 1, 2) + '-' + pad(d.getDate(), 2) + ' ' +
        pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' + pad(d.getMilliseconds(), 3)
      );
    }
    // toLocaleTimeString is slow at thousands of lines; lines of one second share a string.
    const second = Math.floor(ms / 1000);
    if (second !== timeCacheSecond) {
      timeCacheSecond = second;
      timeCacheText = new Date(ms).toLocaleTimeString();
    }
    return timeCacheText;
  }

  function loadPrefs() {
    const prefs = { wrap: true, time: 'time' };
    try {
      const stored = JSON.parse(localStorage.getItem(PREFS_KEY) || '{}');
      if (typeof stored.wrap === 'boolean') prefs.wrap = stored.wrap;
      if (TIME_MODES.indexOf(stored.time) >= 0) prefs.time = stored.time;
    } catch (e) {
      // unreadable preferences: the defaults hold
    }
    return prefs;
  }

  function savePrefs(prefs) {
    try {
      localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
    } catch (e) {
      // storage refused: the choice lasts for this page only
    }
  }

  const viewers = [];
  const registry = Object.create(null);

  // When the user last pressed or typed: queued lines yield the next frames to the response.
  let lastInputAt = -Infinity;
  ['pointerdown', 'pointerup', 'click', 'keydown'].forEach(function (type) {
    document.addEventListener(
      type,
      function () {
        lastInputAt = performance.now();
      },
      { capture: true, passive: true }
    );
  });

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      const ta = document.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      const ok = document.execCommand('copy');
      ta.remove();
      if (ok) resolve();
      else reject(new Error('the browser refused to copy'));
    });
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  function button(cls, label, icon, text) {
    const b = el('button', 'btn btn-sm btn-ghost ' + cls);
    b.type = 'button';
    b.setAttribute('aria-label', label);
    b.title = label;
    if (icon) {
      const i = el('i', 'bi ' + icon);
      i.setAttribute('aria-hidden', 'true');
      b.appendChild(i);
    }
    if (text) b.appendChild(document.createTextNode(' ' + text));
    return b;
  }

  // ======================================================================================
  // The viewer
  // ======================================================================================

  // opts: viewerId, autoscrollId, autoscrollWhenMissing, lineLink(n) -> hash or null,
  // fileName() -> download name, fetchAll() -> Promise of every line the runner holds,
  // onCount(n) for lines added, toast(message, kind).
  function create(opts) {
    const viewer = document.getElementById(opts.viewerId);
    if (!viewer) return null;
    const prefs = loadPrefs();

    // ---- storage: lines [head, head + count) of the arrays are held ----
    // Texts live in blocks: a sealed block is one string of its lines joined by "\n" with
    // the offsets of each line, so a million lines cost a few hundred strings, and find
    // scans a block with one regular-expression pass instead of one call per line. The
    // newest lines wait in an open block (an array) until it fills.
    let blocks = []; // sealed: { first: absolute number, n, text, offs: Int32Array(n + 1), chars }
    let openTexts = [];
    let openFirst = 0; // absolute number of openTexts[0]
    let openChars = 0;
    let blockCache = null; // the sealed block found last (reads are mostly sequential)
    let maxLines = MAX_LINES;
    let blockLines = BLOCK_LINES;
    const raws = new Map(); // absolute number -> raw text, only for lines with escape codes
    let times = new Float64Array(1024);
    let kinds = new Uint8Array(1024);
    let head = 0;
    let count = 0;
    let dropped = 0; // lines removed from the top since the last clear
    let chars = 0;
    let runnerDropped = 0; // lines the runner no longer held when the backlog was read
    const kindNames = KIND_NAMES.slice();

    // ---- view: which held lines show (the stream choice), with row offsets ----
    let streamFilter = 'all';
    let viewIdx = null; // Int32Array of held indices when filtered, else null
    let viewLen = 0;
    let cum = new Float64Array(1024); // cum[k] = rows above view line k (wrapped rows)
    let cols = 0; // characters per row when wrapping, 0 until measured
    let rowH = 18;

    // ---- follow mode ----
    let following = true;
    let anchorAbs = -1; // absolute number of the line at the top when not following
    let anchorOff = 0;
    let newWhilePaused = 0;
    let lastSetTop = -1;
    let pendingTop = null; // scroll position the next render() applies (Infinity: the end)
    let sizerH = -1;
    let clientH = -1; // the viewer's height, kept by the resize observer
    let targetAbs = -1; // the line a link named

    // ---- find ----
    let findRe = null; // run over sealed blocks
    let findLineRe = null; // the same pattern, run over single lines
    let findPerLine = false; // the pattern looks around or back: search line by line
    let matchView = new Int32Array(0);
    let matchStart = new Int32Array(0);
    let matchLen = new Int32Array(0);
    let matchCount = 0;
    let matchTotal = 0;
    let current = -1;
    let findTimer = null;
    let findDirty = false; // the query changed since the last search

    // ---- queue of live lines ----
    let queue = [];
    let scheduled = false;
    let renderQueued = false;

    // ---- elements ----
    viewer.classList.add('lv-viewer');
    viewer.setAttribute('role', 'log');
    viewer.setAttribute('tabindex', '0');
    viewer.setAttribute('aria-label', opts.label || 'Session output');
    viewer.textContent = '';
    const notice = el('div', 'lv-notice');
    notice.hidden = true;
    const sizer = el('div', 'lv-sizer');
    const rowsBox = el('div', 'lv-rows');
    viewer.append(sizer, rowsBox);
    viewer.classList.toggle('lv-nowrap', !prefs.wrap);

    const bar = el('div', 'lv-toolbar');
    bar.setAttribute('role', 'toolbar');
    bar.setAttribute('aria-label', 'Log tools');
    const id = function (s) {
      return opts.viewerId + '-' + s;
    };
    const findInput = el('input', 'form-control form-control-sm lv-find');
    findInput.type = 'search';
    findInput.id = id('find');
    findInput.placeholder = 'Find in log';
    findInput.setAttribute('aria-label', 'Find in log');
    const findStatus = el('span', 'lv-find-status small');
    findStatus.id = id('find-status');
    findStatus.setAttribute('aria-live', 'polite');
    const prevBtn = button('lv-prev', 'Previous match', 'bi-chevron-up');
    const nextBtn = button('lv-next', 'Next match', 'bi-chevron-down');
    const mkCheck = function (suffix, text) {
      const wrap = el('label', 'lv-check small');
      const box = el('input', 'form-check-input');
      box.type = 'checkbox';
      box.id = id(suffix);
      wrap.append(box, document.createTextNode(' ' + text));
      return { wrap: wrap, box: box };
    };
    const caseBox = mkCheck('case', 'Match case');
    const reBox = mkCheck('regex', 'Regex');
    const mkSelect = function (suffix, label, options, value) {
      const wrap = el('label', 'lv-select small');
      const sel = el('select', 'form-select form-select-sm');
      sel.id = id(suffix);
      options.forEach(function (o) {
        sel.appendChild(new Option(o[1], o[0]));
      });
      sel.value = value;
      wrap.append(document.createTextNode(label + ' '), sel);
      return { wrap: wrap, sel: sel };
    };
    const streams = mkSelect('streams', 'Streams', [['all', 'All'], ['stdout', 'stdout only'], ['stderr', 'stderr only']], 'all');
    const timeSel = mkSelect('timestamps', 'Timestamps', [['off', 'Off'], ['time', 'Time'], ['datetime', 'Date and time']], prefs.time);
    const wrapBox = mkCheck('wrap', 'Wrap lines');
    wrapBox.box.checked = prefs.wrap;
    const copyBtn = button('lv-copy-all', 'Copy log', 'bi-clipboard', 'Copy');
    const dlBtn = button('lv-download', 'Download log', 'bi-download', 'Download');
    const findGroup = el('div', 'lv-find-group');
    findGroup.append(findInput, findStatus, prevBtn, nextBtn, caseBox.wrap, reBox.wrap);
    const optGroup = el('div', 'lv-opt-group');
    optGroup.id = id('options');
    optGroup.setAttribute('role', 'group');
    optGroup.setAttribute('aria-label', 'Log options');
    optGroup.append(streams.wrap, timeSel.wrap, wrapBox.wrap, copyBtn, dlBtn);
    // Where the toolbar is narrow (see the stylesheet) the options fold behind this button.
    const moreBtn = button('lv-more', 'Log options', 'bi-sliders', 'Options');
    moreBtn.id = id('options-toggle');
    moreBtn.setAttribute('aria-expanded', 'false');
    moreBtn.setAttribute('aria-controls', optGroup.id);
    bar.append(findGroup, moreBtn, optGroup);
    const jumpBtn = button('lv-jump btn-primary-custom', 'Jump to latest', 'bi-arrow-down', 'Jump to latest');
    jumpBtn.hidden = true;
    notice.id = id('notice');
    notice.setAttribute('role', 'status');
    jumpBtn.id = id('jump');
    viewer.parentNode.insertBefore(bar, viewer);
    viewer.parentNode.insertBefore(notice, viewer);
    viewer.parentNode.insertBefore(jumpBtn, viewer.nextSibling);

    // ---- storage helpers ----
    function grow(n) {
      if (head + count + n <= times.length) return;
      if (head > 0 && count + n <= times.length) {
        compact();
        return;
      }
      let cap = times.length;
      while (cap < count + n) cap *= 2;
      const t = new Float64Array(cap);
      t.set(times.subarray(head, head + count));
      const k = new Uint8Array(cap);
      k.set(kinds.subarray(head, head + count));
      times = t;
      kinds = k;
      head = 0;
    }

    function compact() {
      times.copyWithin(0, head, head + count);
      kinds.copyWithin(0, head, head + count);
      head = 0;
    }

    function kindCode(kind) {
      const k = kind == null ? 'stdout' : String(kind);
      let i = kindNames.indexOf(k);
      if (i < 0 && kindNames.length < 255) {
        kindNames.push(k);
        i = kindNames.length - 1;
      }
      return i < 0 ? 0 : i;
    }

    function sealOpen() {
      const n = openTexts.length;
      if (n === 0) return;
      const offs = new Int32Array(n + 1);
      let o = 0;
      for (let j = 0; j < n; j++) {
        offs[j] = o;
        o += openTexts[j].length + 1;
      }
      offs[n] = o;
      blocks.push({ first: openFirst, n: n, text: openTexts.join('\n'), offs: offs, chars: openChars });
      openFirst += n;
      openTexts = [];
      openChars = 0;
    }

    function clipLine(value) {
      const raw = value == null ? '' : String(value);
      return raw.length > MAX_LINE_CHARS ? raw.slice(0, MAX_LINE_CHARS) + ' …' : raw;
    }

    function store(line) {
      const raw = clipLine(line.line);
      const abs = dropped + count;
      let text = raw;
      if (HAS_CONTROL_RE.test(raw)) {
        text = parseAnsi(raw).text;
        if (text !== raw) raws.set(abs, raw);
      }
      const p = head + count;
      openTexts.push(text);
      openChars += text.length;
      times[p] = typeof line.timestamp_ms === 'number' ? line.timestamp_ms : NaN;
      kinds[p] = kindCode(line.kind);
      count += 1;
      chars += text.length;
      if (openTexts.length >= blockLines || openChars >= BLOCK_CHARS) sealOpen();
    }

    // The sealed block holding absolute line a (which must be below openFirst).
    function blockOf(a) {
      const c = blockCache;
      if (c && a >= c.first && a < c.first + c.n) return c;
      let lo = 0;
      let hi = blocks.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (blocks[mid].first <= a) lo = mid;
        else hi = mid - 1;
      }
      blockCache = blocks[lo];
      return blockCache;
    }

    function textAt(i) {
      const a = dropped + i;
      if (a >= openFirst) return openTexts[a - openFirst];
      const b = blockOf(a);
      const j = a - b.first;
      return b.text.slice(b.offs[j], b.offs[j + 1] - 1);
    }

    function textLen(i) {
      const a = dropped + i;
      if (a >= openFirst) return openTexts[a - openFirst].length;
      const b = blockOf(a);
      const j = a - b.first;
      return b.offs[j + 1] - b.offs[j] - 1;
    }

    // Cuts the held lines into blocks of the current size (after the size changed).
    function reblock() {
      const all = new Array(count);
      for (let i = 0; i < count; i++) all[i] = textAt(i);
      blocks = [];
      blockCache = null;
      openTexts = [];
      openChars = 0;
      openFirst = dropped;
      for (let i = 0; i < count; i++) {
        openTexts.push(all[i]);
        openChars += all[i].length;
        if (openTexts.length >= blockLines || openChars >= BLOCK_CHARS) sealOpen();
      }
    }

    // Removes the earliest blocks while a cap is exceeded; returns the lines removed.
    function enforceCaps() {
      if (count <= maxLines && chars <= MAX_CHARS) return 0;
      if (blocks.length === 0) sealOpen();
      let n = 0;
      while (blocks.length > 0 && (count - n > maxLines || chars > MAX_CHARS)) {
        const b = blocks.shift();
        n += b.n;
        chars -= b.chars;
        if (raws.size) for (let a = b.first; a < b.first + b.n; a++) raws.delete(a);
      }
      blockCache = null;
      head += n;
      count -= n;
      dropped += n;
      if (head > count) compact();
      return n;
    }

    // ---- view and row geometry ----
    // Read from the controls once per change: rowsOf runs for every line.
    let wrapOn = prefs.wrap;
    let timeMode = prefs.time;

    function prefixLen() {
      return (timeMode === 'off' ? 0 : timeMode === 'time' ? 12 : 26) + 8;
    }

    function rowsOf(i) {
      if (!wrapOn || cols <= 0) return 1;
      const len = textLen(i) + prefixLen();
      return len <= cols ? 1 : Math.ceil(len / cols);
    }

    function held(k) {
      return viewIdx ? viewIdx[k] : k;
    }

    function shows(i) {
      return streamFilter === 'all' || kindNames[kinds[head + i]] === streamFilter;
    }

    function ensureCum(n) {
      if (n + 1 <= cum.length) return;
      let cap = cum.length;
      while (cap < n + 1) cap *= 2;
      const c = new Float64Array(cap);
      c.set(cum.subarray(0, viewLen + 1));
      cum = c;
    }

    function rebuildView() {
      redrawAll();
      if (streamFilter === 'all') {
        viewIdx = null;
        viewLen = count;
      } else {
        const idx = new Int32Array(Math.max(16, count));
        let n = 0;
        for (let i = 0; i < count; i++) if (shows(i)) idx[n++] = i;
        viewIdx = idx;
        viewLen = n;
      }
      ensureCum(viewLen);
      cum[0] = 0;
      for (let k = 0; k < viewLen; k++) cum[k + 1] = cum[k] + rowsOf(held(k));
    }

    function extendView(fromHeld) {
      for (let i = fromHeld; i < count; i++) {
        if (!shows(i)) continue;
        if (viewIdx) {
          if (viewLen >= viewIdx.length) {
            const g = new Int32Array(viewIdx.length * 2);
            g.set(viewIdx);
            viewIdx = g;
          }
          viewIdx[viewLen] = i;
        }
        ensureCum(viewLen + 1);
        cum[viewLen + 1] = cum[viewLen] + rowsOf(i);
        viewLen += 1;
      }
    }

    // View position of a held index, or of the first view line after it.
    function viewOf(i) {
      if (!viewIdx) return Math.min(i, viewLen);
      let lo = 0;
      let hi = viewLen;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (viewIdx[mid] < i) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    }

    function viewH() {
      if (clientH < 0) clientH = viewer.clientHeight;
      return clientH;
    }

    function virtualHeight() {
      return cum[viewLen] * rowH;
    }

    function realHeight() {
      return Math.min(virtualHeight(), MAX_SCROLL_PX);
    }

    function scale() {
      const vh = virtualHeight();
      const rh = realHeight();
      const ch = viewH();
      return vh > rh && rh > ch ? (vh - ch) / (rh - ch) : 1;
    }

    // View line whose rows cover the virtual row position y.
    function lineAtRow(y) {
      let lo = 0;
      let hi = viewLen - 1;
      if (hi < 0) return 0;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (cum[mid] <= y) lo = mid;
        else hi = mid - 1;
      }
      return lo;
    }

    function setTop(top) {
      const max = Math.max(0, viewer.scrollHeight - viewH());
      const t = Math.max(0, Math.min(max, top));
      lastSetTop = Math.round(t);
      viewer.scrollTop = t;
    }

    function atBottom() {
      return viewer.scrollHeight - viewer.scrollTop - viewer.clientHeight < 4;
    }

    function captureAnchor() {
      const vTop = viewer.scrollTop * scale();
      const k = lineAtRow(vTop / rowH);
      if (viewLen === 0) {
        anchorAbs = -1;
        return;
      }
      anchorAbs = dropped + held(k);
      anchorOff = vTop - cum[k] * rowH;
    }

    // Decides the scroll position that follow mode or the anchor says; the next render()
    // draws the rows for it and then scrolls, so a frame lays the page out once.
    function placeScroll() {
      const h = realHeight();
      if (h !== sizerH) {
        sizerH = h;
        sizer.style.height = h + 'px';
      }
      if (following) {
        pendingTop = Infinity;
        return;
      }
      if (anchorAbs < 0) return;
      const i = anchorAbs - dropped;
      const k = viewOf(Math.max(0, i));
      const off = i < 0 ? 0 : anchorOff;
      const v = (k < viewLen ? cum[k] : cum[viewLen]) * rowH + off;
      pendingTop = Math.max(0, v / scale());
    }

    // ---- rendering ----
    const TIME_CLS = 'log-time';

    function matchesOfView(k) {
      if (!matchCount) return null;
      let lo = 0;
      let hi = matchCount;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (matchView[mid] < k) lo = mid + 1;
        else hi = mid;
      }
      if (lo >= matchCount || matchView[lo] !== k) return null;
      const out = [];
      for (let m = lo; m < matchCount && matchView[m] === k; m++) out.push(m);
      return out;
    }

    // Appends the visible text with its ANSI styles and find marks as text nodes and spans.
    function appendText(parent, abs, text, k) {
      const raw = raws.get(abs);
      const runs = raw ? parseAnsi(raw).runs : [];
      const ms = matchesOfView(k);
      const cuts = new Set([0, text.length]);
      runs.forEach(function (r) {
        cuts.add(r.start);
        cuts.add(r.end);
      });
      if (ms) {
        ms.forEach(function (m) {
          cuts.add(matchStart[m]);
          cuts.add(matchStart[m] + matchLen[m]);
        });
      }
      if (!runs.length && !ms) {
        parent.appendChild(document.createTextNode(text));
        return;
      }
      const points = Array.from(cuts)
        .filter(function (c) {
          return c >= 0 && c <= text.length;
        })
        .sort(function (a, b) {
          return a - b;
        });
      let ri = 0;
      for (let p = 0; p + 1 < points.length; p++) {
        const a = points[p];
        const b = points[p + 1];
        if (a === b) continue;
        let node = document.createTextNode(text.slice(a, b));
        while (ri < runs.length && runs[ri].end <= a) ri++;
        if (ri < runs.length && runs[ri].start <= a) {
          const span = el('span');
          applyStyle(span, runs[ri].style);
          span.appendChild(node);
          node = span;
        }
        if (ms) {
          for (let j = 0; j < ms.length; j++) {
            const m = ms[j];
            if (matchStart[m] <= a && b <= matchStart[m] + matchLen[m]) {
              const mark = el('mark', m === current ? 'lv-match lv-match-current' : 'lv-match');
              mark.appendChild(node);
              node = mark;
              break;
            }
          }
        }
        parent.appendChild(node);
      }
    }

    // Rows are cloned from one built row and filled in: cheaper than building each part.
    let rowModel = null;
    function newRow() {
      if (!rowModel) {
        rowModel = el('div', 'lv-row');
        const num = el('a', 'lv-num');
        const line = el('div', 'log-line');
        rowModel.append(num, line, button('lv-copy-line', 'Copy line', 'bi-clipboard'));
      }
      return rowModel.cloneNode(true);
    }

    function buildRow(k) {
      const i = held(k);
      const abs = dropped + i;
      const n = abs + 1;
      const kind = kindNames[kinds[head + i]];
      const row = newRow();
      if (abs === targetAbs) row.className = 'lv-row lv-target';
      const ns = String(n);
      row.dataset.line = ns;
      const num = row.firstChild;
      num.textContent = ns;
      const link = opts.lineLink ? opts.lineLink(n) : null;
      num.href = link || '#';
      num.setAttribute('aria-label', 'Link to line ' + ns);
      const line = num.nextSibling;
      line.className = kind === 'stderr' ? 'log-line stderr' : 'log-line stdout';
      const mode = timeMode;
      if (mode !== 'off') line.appendChild(el('span', TIME_CLS, '[' + formatTime(times[head + i], mode) + ']'));
      line.appendChild(el('span', 'log-kind', kind));
      line.appendChild(document.createTextNode('| '));
      appendText(line, abs, textAt(i), k);
      const copy = line.nextSibling;
      copy.setAttribute('aria-label', 'Copy line ' + ns);
      copy.title = 'Copy line ' + ns;
      return row;
    }

    // Rows on the page stand for view lines [shownStart, shownEnd) drawn in epoch
    // shownEpoch; anything that changes how drawn rows look moves the epoch on.
    let shownStart = 0;
    let shownEnd = 0;
    let shownEpoch = -1;
    let epoch = 0;
    function redrawAll() {
      epoch += 1;
    }

    // Brings the rows to [start, end): rows already drawn stay, only the edges change.
    function updateRows(start, end) {
      if (shownEpoch !== epoch || end <= shownStart || start >= shownEnd) {
        const frag = document.createDocumentFragment();
        for (let k = start; k < end; k++) frag.appendChild(buildRow(k));
        rowsBox.textContent = '';
        rowsBox.appendChild(frag);
      } else {
        for (let k = shownStart; k < start; k++) rowsBox.firstChild.remove();
        for (let k = end; k < shownEnd; k++) rowsBox.lastChild.remove();
        if (start < shownStart) {
          const frag = document.createDocumentFragment();
          for (let k = start; k < shownStart; k++) frag.appendChild(buildRow(k));
          rowsBox.insertBefore(frag, rowsBox.firstChild);
        }
        if (end > shownEnd) {
          const frag = document.createDocumentFragment();
          for (let k = shownEnd; k < end; k++) frag.appendChild(buildRow(k));
          rowsBox.appendChild(frag);
        }
      }
      shownStart = start;
      shownEnd = end;
      shownEpoch = epoch;
    }

    function render() {
      renderQueued = false;
      const ch = viewH();
      if (viewLen === 0) {
        rowsBox.textContent = '';
        shownStart = shownEnd = 0;
        sizerH = 0;
        sizer.style.height = '0px';
        pendingTop = null;
        updateJump();
        return;
      }
      const s = scale();
      let top = pendingTop;
      if (top === Infinity) top = Math.max(0, realHeight() - ch);
      else if (top === null) top = viewer.scrollTop;
      const vTop = top * s;
      let start = lineAtRow(vTop / rowH);
      let end = lineAtRow((vTop + ch) / rowH) + 1;
      // Following, nothing lies below the end; above it a few rows are enough.
      start = Math.max(0, start - (pendingTop === Infinity ? 4 : OVERSCAN_ROWS));
      end = Math.min(viewLen, end + OVERSCAN_ROWS);
      updateRows(start, end);
      rowsBox.style.transform = 'translateY(' + (top + (cum[start] * rowH - vTop)) + 'px)';
      if (pendingTop !== null) {
        const want = pendingTop;
        pendingTop = null;
        setTop(want === Infinity ? viewer.scrollHeight : want);
      }
      updateJump();
    }

    function requestRender() {
      if (renderQueued) return;
      renderQueued = true;
      requestAnimationFrame(render);
    }

    // Row height from a one-character row; characters per row from a 100-character run
    // that is kept from wrapping.
    function measure() {
      const probe = el('div', 'lv-row');
      const line = el('div', 'log-line stdout', 'x');
      const run = el('span', null, 'x'.repeat(100));
      run.style.whiteSpace = 'pre';
      run.style.position = 'absolute';
      probe.append(el('a', 'lv-num', '0000000'), line, run);
      probe.style.visibility = 'hidden';
      rowsBox.appendChild(probe);
      const h = probe.getBoundingClientRect().height;
      const charW = run.getBoundingClientRect().width / 100;
      const avail = line.clientWidth;
      probe.remove();
      if (viewer.clientHeight > 0) clientH = viewer.clientHeight;
      if (h > 0) rowH = h;
      const newCols = charW > 0 && avail > 0 ? Math.max(8, Math.floor(avail / charW)) : 0;
      const changed = newCols !== cols;
      cols = newCols;
      return changed;
    }

    function relayout() {
      if (!following) captureAnchor();
      measure();
      rebuildView();
      placeScroll();
      render();
    }

    // ---- jump to latest / follow ----
    // Runs every frame: the page is only written where something changed.
    function updateJump() {
      const show = !following && viewLen > 0;
      if (jumpBtn.hidden === show) jumpBtn.hidden = !show;
      const label = newWhilePaused > 0 ? ' Jump to latest (' + newWhilePaused.toLocaleString() + ' new)' : ' Jump to latest';
      if (jumpBtn.lastChild.data !== label) jumpBtn.lastChild.data = label;
      const hide = dropped === 0 && runnerDropped === 0;
      if (notice.hidden !== hide) notice.hidden = hide;
      if (!hide) {
        const parts = [];
        if (runnerDropped > 0) parts.push('The runner no longer holds the earliest ' + runnerDropped.toLocaleString() + ' lines of this session.');
        if (dropped > 0) parts.push(dropped.toLocaleString() + ' earliest lines dropped: this viewer keeps the latest ' + maxLines.toLocaleString() + ' lines (download for the full log).');
        const text = parts.join(' ');
        if (notice.textContent !== text) notice.textContent = text;
      }
    }

    function setFollowing(on) {
      following = on;
      const box = document.getElementById(opts.autoscrollId);
      if (box && box.checked !== on) box.checked = on;
      if (on) {
        newWhilePaused = 0;
        placeScroll();
        render();
        return;
      }
      captureAnchor();
      requestRender();
    }

    function onScroll() {
      const top = Math.round(viewer.scrollTop);
      if (Math.abs(top - lastSetTop) <= 1) {
        requestRender();
        return;
      }
      lastSetTop = -1;
      const bottom = atBottom();
      if (bottom !== following) setFollowing(bottom);
      else if (!following) captureAnchor();
      if (bottom) newWhilePaused = 0;
      requestRender();
    }

    // ---- appending ----
    function addLines(lines) {
      if (!lines.length) return;
      if (!following) captureAnchor();
      const from = count;
      grow(lines.length);
      for (let j = 0; j < lines.length; j++) store(lines[j]);
      const removed = enforceCaps();
      if (removed) {
        rebuildView();
        if (findRe) runFind(true);
      } else {
        extendView(from);
        if (findRe) searchRange(from);
      }
      if (!following) newWhilePaused += lines.length;
      if (opts.onCount) opts.onCount(lines.length);
      placeScroll();
      render();
    }

    // Puts lines that come before every held line at the top (a backlog read from its end
    // first). Held lines keep their place on screen; their numbers move down by the count.
    function prependLines(lines) {
      const k = lines.length;
      if (!k) return;
      if (!following) captureAnchor();
      if (dropped > 0) {
        // Lines older than ones this viewer already let go are not held either.
        dropped += k;
        openFirst += k;
        shiftAbs(k);
      } else {
        const newTimes = new Float64Array(Math.max(1024, k + count + 1024));
        const newKinds = new Uint8Array(newTimes.length);
        newTimes.set(times.subarray(head, head + count), k);
        newKinds.set(kinds.subarray(head, head + count), k);
        const front = [];
        let texts = [];
        let first = 0;
        let blockChars = 0;
        const seal = function () {
          if (!texts.length) return;
          const offs = new Int32Array(texts.length + 1);
          let o = 0;
          for (let j = 0; j < texts.length; j++) {
            offs[j] = o;
            o += texts[j].length + 1;
          }
          offs[texts.length] = o;
          front.push({ first: first, n: texts.length, text: texts.join('\n'), offs: offs, chars: blockChars });
          first += texts.length;
          texts = [];
          blockChars = 0;
        };
        const newRaws = [];
        for (let j = 0; j < k; j++) {
          const line = lines[j];
          const raw = clipLine(line.line);
          let text = raw;
          if (HAS_CONTROL_RE.test(raw)) {
            text = parseAnsi(raw).text;
            if (text !== raw) newRaws.push([j, raw]);
          }
          texts.push(text);
          blockChars += text.length;
          chars += text.length;
          newTimes[j] = typeof line.timestamp_ms === 'number' ? line.timestamp_ms : NaN;
          newKinds[j] = kindCode(line.kind);
          if (texts.length >= blockLines || blockChars >= BLOCK_CHARS) seal();
        }
        seal();
        openFirst += k;
        shiftAbs(k);
        blocks = front.concat(blocks);
        newRaws.forEach(function (e) {
          raws.set(e[0], e[1]);
        });
        times = newTimes;
        kinds = newKinds;
        head = 0;
        count += k;
      }
      blockCache = null;
      enforceCaps();
      rebuildView();
      if (findRe) runFind(false);
      if (opts.onCount) opts.onCount(k);
      placeScroll();
      render();
    }

    // Moves every absolute line number held (blocks, escape-coded texts, marks) by k.
    function shiftAbs(k) {
      blocks.forEach(function (b) {
        b.first += k;
      });
      if (raws.size) {
        const moved = Array.from(raws);
        raws.clear();
        moved.forEach(function (e) {
          raws.set(e[0] + k, e[1]);
        });
      }
      if (anchorAbs >= 0) anchorAbs += k;
      if (targetAbs >= 0) targetAbs += k;
    }

    function flush() {
      scheduled = false;
      const lines = queue;
      queue = [];
      addLines(lines);
    }

    function schedule() {
      if (scheduled) return;
      scheduled = true;
      const timer = setTimeout(run, QUEUE_FLUSH_MS);
      let frame = requestAnimationFrame(onFrame);
      let yielded = 0;
      // The frames just after a press or a key paint its response alone; the lines wait.
      function onFrame() {
        if (yielded < INPUT_YIELD_FRAMES && performance.now() - lastInputAt < INPUT_YIELD_MS) {
          yielded += 1;
          frame = requestAnimationFrame(onFrame);
          return;
        }
        run();
      }
      function run() {
        clearTimeout(timer);
        cancelAnimationFrame(frame);
        if (scheduled) flush();
      }
    }

    // ---- find ----
    function buildFind() {
      const q = findInput.value;
      findInput.classList.remove('is-invalid');
      if (q === '') return { re: null };
      // "m": over joined lines ^ and $ still mean a line's start and end.
      const flags = caseBox.box.checked ? 'gm' : 'gmi';
      try {
        const src = reBox.box.checked ? q : q.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        return { re: new RegExp(src, flags), perLine: reBox.box.checked && PER_LINE_RE.test(q) };
      } catch (e) {
        findInput.classList.add('is-invalid');
        return { error: 'Invalid expression: ' + e.message.replace(/^Invalid regular expression: /, '') };
      }
    }

    function pushMatch(k, start, len) {
      if (matchCount >= matchView.length) {
        if (matchCount >= MAX_MATCHES) return;
        const cap = Math.min(MAX_MATCHES, Math.max(1024, matchView.length * 2));
        const grownView = new Int32Array(cap);
        grownView.set(matchView);
        const grownStart = new Int32Array(cap);
        grownStart.set(matchStart);
        const grownLen = new Int32Array(cap);
        grownLen.set(matchLen);
        matchView = grownView;
        matchStart = grownStart;
        matchLen = grownLen;
      }
      matchView[matchCount] = k;
      matchStart[matchCount] = start;
      matchLen[matchCount] = len;
      matchCount += 1;
    }

    // View position of held index i when it is shown, else -1.
    function viewK(i) {
      if (!viewIdx) return i;
      const k = viewOf(i);
      return k < viewLen && viewIdx[k] === i ? k : -1;
    }

    // Matches of one line, found with a copy of the pattern run over that line alone.
    function searchLine(i, k) {
      const re = findLineRe;
      const text = textAt(i);
      re.lastIndex = 0;
      let m;
      while ((m = re.exec(text)) !== null) {
        if (m[0] === '') {
          re.lastIndex++;
          continue; // an empty match marks nothing
        }
        matchTotal += 1;
        pushMatch(k, m.index, m[0].length);
      }
    }

    // One pass of the pattern over a sealed block from its line j0 on. A match that
    // crosses from one line into the next is not one a line alone would give: those
    // lines are searched again one by one and the pass goes on after them.
    function searchBlock(b, j0) {
      const re = findRe;
      const text = b.text;
      const offs = b.offs;
      const base = b.first - dropped;
      let j = j0;
      let k = viewK(base + j);
      let lineTotal = 0; // matches counted for line j in this pass
      re.lastIndex = offs[j0];
      let m;
      while ((m = re.exec(text)) !== null) {
        const st = m.index;
        const len = m[0].length;
        if (len === 0) {
          re.lastIndex++;
          continue;
        }
        if (offs[j + 1] <= st) {
          while (offs[j + 1] <= st) j++;
          k = viewK(base + j);
          lineTotal = 0;
        }
        if (st + len < offs[j + 1]) {
          if (k >= 0) {
            matchTotal += 1;
            lineTotal += 1;
            pushMatch(k, st - offs[j], len);
          }
          continue;
        }
        // Undo this line's matches, then search the covered lines alone.
        matchTotal -= lineTotal;
        while (matchCount > 0 && k >= 0 && matchView[matchCount - 1] === k) matchCount -= 1;
        let last = j;
        while (last + 1 < b.n && offs[last + 1] < st + len) last++;
        for (let q = j; q <= last; q++) {
          const kq = viewK(base + q);
          if (kq >= 0) searchLine(base + q, kq);
        }
        j = last + 1;
        if (j >= b.n) break;
        k = viewK(base + j);
        lineTotal = 0;
        re.lastIndex = offs[j];
      }
    }

    // Searches the held lines from fromHeld on (matches stay in view order).
    function searchRange(fromHeld) {
      let i = fromHeld;
      while (i < count) {
        const a = dropped + i;
        if (a >= openFirst || findPerLine) {
          for (; i < count; i++) {
            const k = viewK(i);
            if (k >= 0) searchLine(i, k);
          }
          break;
        }
        const b = blockOf(a);
        searchBlock(b, a - b.first);
        i = b.first + b.n - dropped;
      }
      updateFindStatus();
    }

    function updateFindStatus() {
      if (!findRe) return;
      const more = matchTotal > matchCount ? ' (first ' + matchCount.toLocaleString() + ' reachable)' : '';
      if (matchTotal === 0) findStatus.textContent = 'No matches';
      else if (current < 0) findStatus.textContent = matchTotal.toLocaleString() + (matchTotal === 1 ? ' match' : ' matches') + more;
      else findStatus.textContent = (current + 1).toLocaleString() + ' of ' + matchTotal.toLocaleString() + more;
    }

    function runFind(keepCurrent) {
      findDirty = false;
      redrawAll();
      const found = buildFind();
      const keep = keepCurrent && current >= 0 && current < matchCount ? { k: matchView[current], s: matchStart[current] } : null;
      matchCount = 0;
      matchTotal = 0;
      current = -1;
      findRe = found.re || null;
      findLineRe = findRe ? new RegExp(findRe.source, findRe.flags) : null;
      findPerLine = !!found.perLine;
      if (found.error) {
        findStatus.textContent = found.error;
        requestRender();
        return;
      }
      if (!findRe) {
        findStatus.textContent = '';
        requestRender();
        return;
      }
      searchRange(0);
      if (keep) {
        for (let m = 0; m < matchCount; m++) {
          if (matchView[m] === keep.k && matchStart[m] === keep.s) current = m;
        }
      }
      updateFindStatus();
      requestRender();
    }

    function scheduleFind() {
      findDirty = true;
      clearTimeout(findTimer);
      findTimer = setTimeout(findAndGo, FIND_DELAY_MS);
    }

    // Searches with the current query and options and shows the first match in view.
    function findAndGo() {
      clearTimeout(findTimer);
      runFind(false);
      if (matchCount) goMatch(firstMatchInView());
    }

    function firstMatchInView() {
      const k = lineAtRow((viewer.scrollTop * scale()) / rowH);
      for (let m = 0; m < matchCount; m++) if (matchView[m] >= k) return m;
      return 0;
    }

    function scrollToView(k) {
      setFollowing(false);
      const v = cum[k] * rowH - viewH() / 3;
      setTop(Math.max(0, v) / scale());
      captureAnchor();
      render();
    }

    function goMatch(m) {
      if (!matchCount) return;
      current = ((m % matchCount) + matchCount) % matchCount;
      redrawAll();
      updateFindStatus();
      scrollToView(matchView[current]);
    }

    function step(dir) {
      clearTimeout(findTimer);
      if (findDirty) runFind(false);
      if (!matchCount) return;
      goMatch(current < 0 ? (dir > 0 ? firstMatchInView() : firstMatchInView() - 1) : current + dir);
    }

    // ---- whole-log text (copy and download) ----
    function lineText(ts, kind, text) {
      const t = ts === ts && typeof ts === 'number' ? new Date(ts).toISOString() + ' ' : '';
      return t + kind + '| ' + text;
    }

    function heldText() {
      const out = new Array(count);
      for (let i = 0; i < count; i++) out[i] = lineText(times[head + i], kindNames[kinds[head + i]], textAt(i));
      return out;
    }

    async function wholeLog() {
      let lines = null;
      if (opts.fetchAll) {
        try {
          const fetched = await opts.fetchAll();
          lines = fetched.map(function (l) {
            return lineText(l.timestamp_ms, l.kind == null ? 'stdout' : String(l.kind), stripControls(l.line == null ? '' : String(l.line)));
          });
        } catch (e) {
          if (opts.toast) opts.toast('Fetching the log failed: ' + (e && e.message ? e.message : e) + '; using the lines shown', 'warning');
        }
      }
      // The runner's ring may hold fewer lines than this viewer received live.
      if (!lines || lines.length < count) lines = heldText();
      return lines.length ? lines.join('\n') + '\n' : '';
    }

    async function copyAll() {
      try {
        const text = await wholeLog();
        await copyText(text);
        if (opts.toast) opts.toast('Log copied', 'success');
      } catch (e) {
        if (opts.toast) opts.toast('Copy failed: ' + (e && e.message ? e.message : e), 'error');
      }
    }

    async function download() {
      const text = await wholeLog();
      const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = opts.fileName ? opts.fileName() : 'session.log';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () {
        URL.revokeObjectURL(a.href);
      }, 60000);
    }

    // ---- wiring ----
    viewer.addEventListener('scroll', onScroll, { passive: true });
    // Moving up stops following before the scroll lands, so a frame of new lines cannot
    // pull the reader back to the end.
    viewer.addEventListener(
      'wheel',
      function (ev) {
        if (ev.deltaY < 0 && following) setFollowing(false);
      },
      { passive: true }
    );
    viewer.addEventListener('pointerdown', function (ev) {
      // A press on the scrollbar (the viewer itself, not a row) may drag upwards.
      if (ev.target === viewer && following) setFollowing(false);
    });
    viewer.addEventListener('click', function (ev) {
      const t = ev.target;
      const row = t.closest ? t.closest('.lv-row') : null;
      if (!row) return;
      const n = Number(row.dataset.line);
      if (t.closest('.lv-num')) {
        ev.preventDefault();
        const link = opts.lineLink ? opts.lineLink(n) : null;
        if (link) history.replaceState(history.state, '', link);
        targetAbs = n - 1;
        redrawAll();
        requestRender();
      } else if (t.closest('.lv-copy-line')) {
        const i = n - 1 - dropped;
        if (i < 0 || i >= count) return;
        copyText(textAt(i)).then(
          function () {
            if (opts.toast) opts.toast('Line ' + n + ' copied', 'success');
          },
          function (e) {
            if (opts.toast) opts.toast('Copy failed: ' + e.message, 'error');
          }
        );
      }
    });
    viewer.addEventListener('keydown', function (ev) {
      if ((ev.key === 'f' && (ev.ctrlKey || ev.metaKey)) || ev.key === '/') {
        ev.preventDefault();
        findInput.focus();
        findInput.select();
      } else if ((ev.key === 'ArrowUp' || ev.key === 'PageUp') && following) {
        setFollowing(false);
      } else if (ev.key === 'End') {
        ev.preventDefault();
        setFollowing(true);
      } else if (ev.key === 'Home') {
        ev.preventDefault();
        setFollowing(false);
        setTop(0);
        captureAnchor();
      }
    });
    bar.addEventListener('keydown', function (ev) {
      if (ev.key === 'f' && (ev.ctrlKey || ev.metaKey)) {
        ev.preventDefault();
        findInput.focus();
        findInput.select();
      }
    });
    // ---- the folded options ----
    function setMenuOpen(open) {
      bar.classList.toggle('lv-options-open', open);
      moreBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
    }
    function menuOpen() {
      return bar.classList.contains('lv-options-open');
    }
    moreBtn.addEventListener('click', function () {
      const open = !menuOpen();
      setMenuOpen(open);
      if (open) {
        const first = optGroup.querySelector('select, input, button');
        if (first) first.focus();
      }
    });
    optGroup.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && menuOpen()) {
        ev.preventDefault();
        ev.stopPropagation();
        setMenuOpen(false);
        moreBtn.focus();
      }
    });
    // Focus or a press elsewhere closes the menu.
    bar.addEventListener('focusout', function (ev) {
      if (menuOpen() && ev.relatedTarget && !bar.contains(ev.relatedTarget)) setMenuOpen(false);
    });
    document.addEventListener('pointerdown', function (ev) {
      if (menuOpen() && !bar.contains(ev.target)) setMenuOpen(false);
    });
    // Below COMPACT_TOOLBAR_PX the toolbar keeps one row: the case and expression boxes
    // join the folded options (moved, so the wide layout stays exactly as it was).
    function fitToolbar() {
      const w = bar.clientWidth;
      if (w === 0) return; // hidden
      const compact = w < COMPACT_TOOLBAR_PX;
      if (compact === bar.classList.contains('lv-compact')) return;
      bar.classList.toggle('lv-compact', compact);
      if (compact) optGroup.prepend(caseBox.wrap, reBox.wrap);
      else {
        findGroup.append(caseBox.wrap, reBox.wrap);
        setMenuOpen(false);
      }
    }
    if (window.ResizeObserver) new ResizeObserver(fitToolbar).observe(bar);

    findInput.addEventListener('input', scheduleFind);
    findInput.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        step(ev.shiftKey ? -1 : 1);
      } else if (ev.key === 'Escape') {
        findInput.value = '';
        runFind(false);
      }
    });
    nextBtn.addEventListener('click', function () {
      step(1);
    });
    prevBtn.addEventListener('click', function () {
      step(-1);
    });
    caseBox.box.addEventListener('change', findAndGo);
    reBox.box.addEventListener('change', findAndGo);
    streams.sel.addEventListener('change', function () {
      if (!following) captureAnchor();
      streamFilter = streams.sel.value;
      rebuildView();
      if (findRe || findInput.value) runFind(false);
      placeScroll();
      render();
    });
    timeSel.sel.addEventListener('change', function () {
      prefs.time = timeSel.sel.value;
      savePrefs(prefs);
      viewers.forEach(function (v) {
        v.syncPrefs(prefs);
      });
    });
    wrapBox.box.addEventListener('change', function () {
      prefs.wrap = wrapBox.box.checked;
      savePrefs(prefs);
      viewers.forEach(function (v) {
        v.syncPrefs(prefs);
      });
    });
    copyBtn.addEventListener('click', copyAll);
    dlBtn.addEventListener('click', function () {
      download().catch(function (e) {
        if (opts.toast) opts.toast('Download failed: ' + e.message, 'error');
      });
    });
    jumpBtn.addEventListener('click', function () {
      setFollowing(true);
      viewer.focus();
    });
    const auto = document.getElementById(opts.autoscrollId);
    if (auto) {
      auto.addEventListener('change', function () {
        setFollowing(auto.checked);
      });
    }
    if (window.ResizeObserver) {
      let lastW = -1;
      let lastH = -1;
      new ResizeObserver(function () {
        const w = viewer.clientWidth;
        const h = viewer.clientHeight;
        if (w === lastW && h === lastH) return;
        const widthChanged = w !== lastW;
        lastW = w;
        lastH = h;
        if (w === 0) return; // hidden tab: keep the last geometry
        clientH = h;
        if (widthChanged) relayout();
        else {
          placeScroll();
          render();
        }
      }).observe(viewer);
    }

    const api = {
      element: viewer,
      // Queues one live line; lines are written once per animation frame.
      push: function (line) {
        queue.push(line);
        schedule();
      },
      // Writes many lines now (a backlog page).
      pushAll: function (lines) {
        if (queue.length) flush();
        addLines(lines);
      },
      // Writes lines that come before all held ones (a backlog read from its end first).
      prependAll: function (lines) {
        if (queue.length) flush();
        prependLines(lines);
      },
      clear: function () {
        queue = [];
        blocks = [];
        openTexts = [];
        openFirst = openChars = 0;
        blockCache = null;
        raws.clear();
        times = new Float64Array(1024);
        kinds = new Uint8Array(1024);
        head = count = dropped = chars = runnerDropped = 0;
        newWhilePaused = 0;
        targetAbs = -1;
        rebuildView();
        if (findRe) runFind(false);
        sizer.style.height = '0px';
        // The anchor (a line number) stays, so reloading the same session keeps the place.
        rowsBox.textContent = '';
        updateJump();
      },
      // Opens at the end and follows (a newly opened session).
      follow: function () {
        setFollowing(true);
      },
      following: function () {
        return following;
      },
      setRunnerDropped: function (n) {
        runnerDropped = Math.max(0, n | 0);
        updateJump();
      },
      // Scrolls to line n (1-based, as numbered) and marks it.
      revealLine: function (n) {
        if (queue.length) flush();
        const i = n - 1 - dropped;
        if (!(i >= 0 && i < count)) return false;
        targetAbs = n - 1;
        redrawAll();
        const k = viewOf(i);
        if (k >= viewLen) return false;
        scrollToView(k);
        return true;
      },
      lineCount: function () {
        if (queue.length) flush();
        return count;
      },
      droppedCount: function () {
        return dropped;
      },
      // Lowers (or restores) the number of lines held, for pages that embed a small
      // viewer; the earliest lines beyond it leave as at the full cap.
      setMaxLines: function (n) {
        maxLines = Math.max(1, Math.min(MAX_LINES, Math.floor(n) || MAX_LINES));
        blockLines = Math.max(1, Math.min(BLOCK_LINES, Math.floor(maxLines / 4)));
        reblock();
        if (enforceCaps()) {
          rebuildView();
          if (findRe) runFind(true);
          placeScroll();
          render();
        }
      },
      // Every held line as shown (without the time): "kind| text".
      lines: function () {
        if (queue.length) flush();
        const out = new Array(count);
        for (let i = 0; i < count; i++) out[i] = kindNames[kinds[head + i]] + '| ' + textAt(i);
        return out;
      },
      wholeLog: wholeLog,
      syncPrefs: function (p) {
        if (timeSel.sel.value !== p.time) timeSel.sel.value = p.time;
        if (wrapBox.box.checked !== p.wrap) wrapBox.box.checked = p.wrap;
        timeMode = p.time;
        wrapOn = p.wrap;
        viewer.classList.toggle('lv-nowrap', !p.wrap);
        relayout();
      },
    };
    viewers.push(api);
    registry[opts.viewerId] = api;
    requestAnimationFrame(relayout);
    return api;
  }

  window.KovaLogViewer = {
    create: create,
    get: function (viewerId) {
      return registry[viewerId] || null;
    },
    parseAnsi: parseAnsi,
    MAX_LINES: MAX_LINES,
  };
})();
