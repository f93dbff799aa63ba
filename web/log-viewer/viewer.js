// @ts-check
// One viewer on the page: a virtualized, searchable view of a session's output. Lines live in
// a LineStore and only the rows in view exist as elements, so a million lines stay reachable
// and scroll smoothly.
import { colorCss, stripControls, styleClasses } from './ansi.js';
import { copyText, el, button, errorText } from './dom.js';
import { extendSelection, formatLineRange, parseLinkedRange, revealTop, selectionFromRange, selectionRange, selectLine } from '../share/range.js';
import { LineFlags, flaggingSink, flagKeptLines, matchesToHeld, matchesToView } from './filter.js';
import { buildPattern, findStatusText, MARK_WINDOW, markWindow, Matches, rowPieces, searchRange } from './find.js';
import { rowsFor, ViewRows } from './geometry.js';
import { formatTime, loadPrefs, prefixChars, savePrefs } from './prefs.js';
import { FOLD_CHARS, LineStore, lineText, MAX_LINES, MAX_ROW_CHARS, shiftMap } from './store.js';
import { buildToolbar, wireFolding } from './toolbar.js';

/**
 * @typedef {import('./store.js').LogLine} LogLine
 * @typedef {object} ViewerOptions
 * @property {string} viewerId
 * @property {string} [autoscrollId]
 * @property {string} [label]
 * @property {(n: number | string) => (string | null)} [lineLink] hash of line n (or of a
 *   range "A-B"), or null
 * @property {() => string} [fileName] download name
 * @property {() => Promise<LogLine[]>} [fetchAll] every line the runner holds
 * @property {(n: number) => void} [onCount] lines added
 * @property {(message: string, kind: string) => void} [toast]
 */

/**
 * @typedef {object} Viewer
 * @property {HTMLElement} element
 * @property {(line: LogLine) => void} push queues one live line
 * @property {(lines: LogLine[]) => void} pushAll writes lines now
 * @property {(lines: LogLine[]) => void} prependAll writes lines before all held ones
 * @property {() => void} clear
 * @property {() => void} follow
 * @property {() => boolean} following
 * @property {(n: number) => void} setRunnerDropped the same as setEarlierLinesMissing
 * @property {(n: number) => void} setEarlierLinesMissing
 * @property {() => number} earlierLinesMissing
 * @property {(on: boolean) => void} setLoaded
 * @property {(n: number | string) => boolean} revealLine a line number, or a range "A-B"

 * @property {() => number} lineCount
 * @property {() => number} droppedCount
 * @property {(n: number) => void} setMaxLines
 * @property {() => string[]} lines
 * @property {() => Promise<string>} wholeLog
 * @property {(p: import('./prefs.js').Prefs) => void} syncPrefs
 */

/** @type {Viewer[]} */
const viewers = [];
/** @type {Record<string, Viewer>} */
const registry = Object.create(null);

/**
 * The viewer made for an element id, or null.
 * @param {string} viewerId
 */
export function getViewer(viewerId) {
  return registry[viewerId] || null;
}

/**
 * Makes the element `opts.viewerId` a viewer; null when there is no such element.
 * @param {ViewerOptions} opts
 * @returns {Viewer | null}
 */
export function create(opts) {
  const found = document.getElementById(opts.viewerId);
  if (!found) return null;
  const viewer = found;
  const prefs = loadPrefs();
  let store = new LineStore();
  const view = new ViewRows();
  const matches = new Matches();
  // Earliest lines of the session's whole output this viewer never received (the runner no
  // longer held them): row numbers, links and the notice count from the whole output.
  let earlier = 0;
  let loaded = false; // the page said loading is over: an empty viewer then says so
  // Rows each drawn line really took (the estimate from its length misses word breaks,
  // wide characters and tabs), by absolute number, for the current layout.
  /** @type {Map<number, number>} */
  const measured = new Map();
  // Characters shown of the lines whose fold was opened, by absolute number.
  /** @type {Map<number, number>} */
  const unfolded = new Map();
  /** @type {import('../share/range.js').LineRange | null} the lines a link asked for, until the reader moves */
  let revealWant = null;

  // ---- view ----
  let streamFilter = 'all';
  let cols = 0; // characters per row when wrapping, 0 until measured
  let prefix = prefixChars(prefs.time); // characters the time and kind take before a line's text
  let rowH = 18;
  // Read from the controls once per change: rowsOf runs for every line.
  let wrapOn = prefs.wrap;
  let timeMode = prefs.time;

  // ---- follow mode ----
  let following = true;
  let anchorAbs = -1; // absolute number of the line at the top when not following
  let anchorOff = 0;
  let newWhilePaused = 0;
  let lastSetTop = -1;
  /** @type {number | null} scroll position the next render() applies (Infinity: the end) */
  let pendingTop = null;
  let sizerH = -1;
  let clientH = -1; // the viewer's height, kept by the resize observer
  // The lines a link named or the reader picked: anchor and focus as numbers among the lines
  // received (absolute number + 1), so they stay with their lines when earlier ones leave or
  // the count of lines the runner no longer held changes.
  /** @type {import('../share/range.js').LineSelection | null} */
  let sel = null;

  // ---- find ----
  /** @type {import('./find.js').Pattern} */
  let pattern = { re: null };
  // "Only matching lines": the view then holds the lines flagged in `hits` alone (while
  // `filtered`, kept matches are found with held indices and then moved to view lines).
  let filtered = false;
  const hits = new LineFlags();
  let current = -1;
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let findTimer;
  let findDirty = false; // the query changed since the last search

  // ---- queue of live lines ----
  /** @type {LogLine[]} */
  let queue = [];
  let scheduled = false;
  let lastFlushAt = -Infinity;
  let renderQueued = false;

  // ---- elements ----
  viewer.classList.add('lv-viewer');
  viewer.setAttribute('role', 'log');
  viewer.setAttribute('tabindex', '0');
  viewer.setAttribute('aria-label', opts.label || 'Session output');
  viewer.textContent = '';
  const sizer = el('div', 'lv-sizer');
  const rowsBox = el('div', 'lv-rows');
  // Shown while the viewer holds no line after the page said loading is over.
  const emptyBox = el('div', 'lv-empty', 'No output yet');
  emptyBox.hidden = true;
  viewer.append(sizer, rowsBox, emptyBox);
  viewer.classList.toggle('lv-nowrap', !prefs.wrap);
  const tb = buildToolbar(viewer, prefs);
  const { bar, findInput, findStatus, notice, jumpBtn } = tb;

  // ---- geometry ----
  const shows = (/** @type {number} */ i) => store.kindAt(i) === streamFilter;
  // Which held lines the view holds: those of the chosen streams, or while filtered the
  // matching ones among them (null: every line).
  const viewShows = () => (filtered ? hits.test : streamFilter === 'all' ? null : shows);
  // A held line as itself when its stream shows, else -1 (the search of a filtered view).
  const streamK = (/** @type {number} */ i) => (streamFilter === 'all' || shows(i) ? i : -1);
  const rowsOf = (/** @type {number} */ i) => {
    if (measured.size) {
      const m = measured.get(store.dropped + i);
      if (m !== undefined) return m;
    }
    if (!wrapOn) return 1;
    const len = store.textLen(i);
    if (len <= FOLD_CHARS) return rowsFor(len, prefix, cols);
    return rowsFor(shownChars(i) + FOLD_LABEL_CHARS, prefix, cols);
  };

  /**
   * Characters a row shows of held line i: a long line folds at FOLD_CHARS until opened.
   * @param {number} i
   */
  function shownChars(i) {
    const len = store.textLen(i);
    if (len <= FOLD_CHARS) return len;
    return Math.min(len, unfolded.get(store.dropped + i) || FOLD_CHARS);
  }

  /**
   * Keeps a bounded map's newest entries: past `max` the oldest leave.
   * @param {Map<number, number>} map
   * @param {number} key
   * @param {number} value
   * @param {number} max
   */
  function remember(map, key, value, max) {
    map.delete(key);
    map.set(key, value);
    if (map.size > max) map.delete(/** @type {number} */ (map.keys().next().value));
  }

  const viewK = (/** @type {number} */ i) => view.viewK(i);

  function rebuildView() {
    redrawAll();
    view.rebuild(store.count, viewShows(), rowsOf);
  }

  function viewH() {
    if (clientH < 0) clientH = viewer.clientHeight;
    return clientH;
  }

  function virtualHeight() {
    return view.rows() * rowH;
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

  /** @param {number} top */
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
    const k = view.lineAtRow(vTop / rowH);
    if (view.viewLen === 0) {
      anchorAbs = -1;
      return;
    }
    anchorAbs = store.dropped + view.held(k);
    anchorOff = vTop - view.cum[k] * rowH;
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
    const i = anchorAbs - store.dropped;
    const k = view.viewOf(Math.max(0, i));
    const off = i < 0 ? 0 : anchorOff;
    const v = (k < view.viewLen ? view.cum[k] : view.rows()) * rowH + off;
    pendingTop = Math.max(0, v / scale());
  }

  // ---- rendering ----
  /**
   * Appends a line's visible text with its colour runs and find marks as text nodes, spans
   * and marks; one walk over both (rowPieces). Says which of the line's kept matches it marked
   * when that is not all of them (markWindow), else null.
   * @param {HTMLElement} parent
   * @param {number} i held index
   * @param {number} k view line
   * @returns {[number, number] | null}
   */
  function appendText(parent, i, k) {
    const text = store.textAt(i);
    const shown = shownChars(i);
    const runs = store.runsAt(i);
    const kept = matches.count ? matches.rangeOf(k) : [0, 0];
    const [m0, m1] = markWindow(kept[0], kept[1], current, MARK_WINDOW);
    if (!runs && m0 === m1) {
      parent.appendChild(document.createTextNode(shown < text.length ? text.slice(0, shown) : text));
    } else appendPieces(parent, text, shown, runs, m0, m1);
    if (shown < text.length) parent.appendChild(foldNote(text.length, shown));
    return m0 === kept[0] && m1 === kept[1] ? null : [m0, m1];
  }

  /**
   * What a folded row says after its text: how much is shown and a button that shows the
   * rest (up to MAX_ROW_CHARS; past that, where the rest is).
   * @param {number} len
   * @param {number} shown
   */
  function foldNote(len, shown) {
    const note = el('span', 'lv-fold');
    const gap = el('span', 'lv-fold-gap', '… ');
    gap.setAttribute('aria-hidden', 'true');
    note.appendChild(gap);
    if (shown < Math.min(len, MAX_ROW_CHARS)) {
      const label = len <= MAX_ROW_CHARS ? 'Show all ' + len.toLocaleString() + ' characters' : 'Show the first ' + MAX_ROW_CHARS.toLocaleString() + ' of ' + len.toLocaleString() + ' characters';
      note.appendChild(button('lv-unfold', label, 'bi-arrows-expand', label));
    } else {
      note.appendChild(el('span', 'lv-fold-rest', shown.toLocaleString() + ' of ' + len.toLocaleString() + ' characters shown; Copy line or Download holds the whole line'));
    }
    return note;
  }

  /**
   * @param {HTMLElement} parent
   * @param {string} text
   * @param {number} shown
   * @param {import('./ansi.js').Runs | undefined} runs
   * @param {number} m0
   * @param {number} m1
   */
  function appendPieces(parent, text, shown, runs, m0, m1) {
    rowPieces(shown, runs, matches, m0, m1, function (a, b, run, mark) {
      /** @type {Node} */
      let node = document.createTextNode(text.slice(a, b));
      if (run >= 0 && runs) {
        const span = el('span');
        const cls = styleClasses(runs[run + 2], runs[run + 3], runs[run + 4]);
        if (cls) span.className = cls;
        const fg = colorCss(runs[run + 2]);
        const bg = colorCss(runs[run + 3]);
        if (fg && 'rgb' in fg) span.style.color = 'rgb(' + fg.rgb.join(',') + ')';
        if (bg && 'rgb' in bg) span.style.backgroundColor = 'rgb(' + bg.rgb.join(',') + ')';
        span.appendChild(node);
        node = span;
      }
      if (mark >= 0) {
        const m = el('mark', mark === current ? 'lv-match lv-match-current' : 'lv-match');
        markOf.set(m, mark);
        m.appendChild(node);
        node = m;
      }
      parent.appendChild(node);
    });
  }

  // The match a drawn mark element stands for (a match cut by colour runs has several).
  /** @type {WeakMap<Element, number>} */
  const markOf = new WeakMap();

  // The matches a drawn row marked, where it marked only some of its kept ones (markWindow).
  /** @type {WeakMap<Element, [number, number]>} */
  const markedOf = new WeakMap();

  // Moves the current-match look to the marks of `current` among the drawn rows; a row that
  // did not mark it (it lies past the marks drawn around the previous one) is drawn again.
  function markCurrent() {
    for (const mk of Array.from(rowsBox.querySelectorAll('mark.lv-match-current'))) mk.className = 'lv-match';
    if (current < 0) return;
    const k = matches.view[current];
    const row = rowsBox.querySelector('.lv-row[data-line="' + (earlier + store.dropped + view.held(k) + 1) + '"]');
    if (!row) return;
    const marked = markedOf.get(row);
    if (marked && (current < marked[0] || current >= marked[1])) {
      redrawRow(row, k);
      return;
    }
    for (const mk of Array.from(row.getElementsByTagName('mark'))) if (markOf.get(mk) === current) mk.className = 'lv-match lv-match-current';
  }

  /**
   * Puts a new row for view line k in place of a drawn one (measured at the next draw); the
   * focus stays on the same part of the line.
   * @param {Element} row
   * @param {number} k
   */
  function redrawRow(row, k) {
    const active = document.activeElement;
    const part = active && active !== row && row.contains(active) ? ['lv-num', 'lv-copy-line', 'lv-unfold'].find((c) => active.classList.contains(c)) : undefined;
    const next = built(k);
    row.replaceWith(next);
    const same = part ? /** @type {HTMLElement | undefined} */ (next.getElementsByClassName(part)[0]) : undefined;
    if (same) same.focus({ preventScroll: true });
    replaceCopy();
  }

  // Rows are cloned from one built row and filled in: cheaper than building each part.
  /** @type {HTMLElement | null} */
  let rowModel = null;
  function newRow() {
    if (!rowModel) {
      rowModel = el('div', 'lv-row');
      rowModel.append(el('a', 'lv-num'), el('div', 'log-line'));
    }
    return /** @type {HTMLElement} */ (rowModel.cloneNode(true));
  }

  // One Copy line button, put on the row under the pointer or whose number has the focus (it
  // follows the number in the tab order). A button on every row made each batch of a fast
  // stream style and lay out a button and its icon per visible row, to show one at a time.
  const copyBtn = button('lv-copy-line', 'Copy line', 'bi-clipboard');

  /**
   * Puts the Copy line button on a row.
   * @param {HTMLElement} row
   */
  function placeCopy(row) {
    if (copyBtn.parentNode === row) return;
    const label = 'Copy line ' + row.dataset.line;
    copyBtn.setAttribute('aria-label', label);
    copyBtn.title = label;
    row.appendChild(copyBtn);
  }

  // After rows were drawn anew: the button goes back on the row under the pointer, if any.
  function replaceCopy() {
    if (copyBtn.isConnected) return;
    const row = /** @type {HTMLElement | null} */ (rowsBox.querySelector('.lv-row:hover'));
    if (row) placeCopy(row);
  }

  /** @param {number} k view line */
  function buildRow(k) {
    const i = view.held(k);
    const abs = store.dropped + i;
    const n = earlier + abs + 1;
    const kind = store.kindAt(i);
    const row = newRow();
    if (targeted(abs)) row.className = 'lv-row lv-target';
    const ns = String(n);
    row.dataset.line = ns;
    const num = /** @type {HTMLAnchorElement} */ (row.firstChild);
    num.textContent = ns;
    const link = opts.lineLink ? opts.lineLink(n) : null;
    num.href = link || '#';
    num.setAttribute('aria-label', 'Link to line ' + ns);
    const line = /** @type {HTMLElement} */ (num.nextSibling);
    line.className = kind === 'stderr' ? 'log-line stderr' : 'log-line stdout';
    const mode = timeMode;
    if (mode !== 'off') line.appendChild(el('span', 'log-time', '[' + formatTime(store.timeAt(i), mode) + ']'));
    line.appendChild(el('span', 'log-kind', kind));
    line.appendChild(document.createTextNode('| '));
    const marked = appendText(line, i, k);
    if (marked) markedOf.set(row, marked);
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

  // Rows built since the last measurement, with their view lines.
  /** @type {HTMLElement[]} */
  const fresh = [];
  /** @type {number[]} */
  const freshK = [];
  /** @param {number} k */
  function built(k) {
    const row = buildRow(k);
    fresh.push(row);
    freshK.push(k);
    return row;
  }

  // Reads the heights of the rows just built and corrects the rows of their lines where the
  // estimate was wrong; says whether anything changed.
  function measureFresh() {
    let first = -1;
    for (let f = 0; f < fresh.length; f++) {
      const row = fresh[f];
      const k = freshK[f];
      if (!row.isConnected || k >= view.viewLen) continue;
      const h = row.getBoundingClientRect().height;
      if (!(h > 0)) continue; // hidden: nothing to learn
      const est = view.cum[k + 1] - view.cum[k];
      if (Math.abs(h - est * rowH) < 0.5) continue;
      remember(measured, store.dropped + view.held(k), h / rowH, MAX_MEASURED_LINES);
      if (first < 0 || k < first) first = k;
    }
    fresh.length = 0;
    freshK.length = 0;
    if (first < 0) return false;
    view.recount(first, rowsOf);
    return true;
  }

  /**
   * Brings the rows to [start, end): rows already drawn stay, only the edges change.
   * @param {number} start
   * @param {number} end
   */
  function updateRows(start, end) {
    if (shownEpoch !== epoch || end <= shownStart || start >= shownEnd) {
      const frag = document.createDocumentFragment();
      for (let k = start; k < end; k++) frag.appendChild(built(k));
      rowsBox.textContent = '';
      rowsBox.appendChild(frag);
    } else {
      for (let k = shownStart; k < start; k++) /** @type {ChildNode} */ (rowsBox.firstChild).remove();
      for (let k = end; k < shownEnd; k++) /** @type {ChildNode} */ (rowsBox.lastChild).remove();
      if (start < shownStart) {
        const frag = document.createDocumentFragment();
        for (let k = start; k < shownStart; k++) frag.appendChild(built(k));
        rowsBox.insertBefore(frag, rowsBox.firstChild);
      }
      if (end > shownEnd) {
        const frag = document.createDocumentFragment();
        for (let k = shownEnd; k < end; k++) frag.appendChild(built(k));
        rowsBox.appendChild(frag);
      }
    }
    shownStart = start;
    shownEnd = end;
    shownEpoch = epoch;
    replaceCopy();
  }

  function render() {
    renderQueued = false;
    // Rows whose height differs from their estimate move the lines below them: the end
    // (following) or the anchored line is put back and the rows for it drawn again.
    for (let pass = 0; draw() && pass < MAX_MEASURE_PASSES; pass++) placeScroll();
    updateJump();
  }

  // Draws the rows for the scroll position and applies it; says whether drawing them
  // corrected the heights of lines.
  function draw() {
    const ch = viewH();
    if (view.viewLen === 0) {
      rowsBox.textContent = '';
      shownStart = shownEnd = 0;
      sizerH = 0;
      sizer.style.height = '0px';
      pendingTop = null;
      fresh.length = freshK.length = 0;
      return false;
    }
    const s = scale();
    let top = pendingTop;
    if (top === Infinity) top = Math.max(0, realHeight() - ch);
    else if (top === null) top = viewer.scrollTop;
    const vTop = top * s;
    // Overscan counts rows, not lines: a wrapped line of thousands of rows is drawn once,
    // not along with a dozen neighbours just as long. Following, nothing lies below the end;
    // above it a few rows are enough.
    const above = pendingTop === Infinity ? FOLLOW_OVERSCAN_ROWS : OVERSCAN_ROWS;
    const start = view.lineAtRow(Math.max(0, vTop / rowH - above));
    const end = Math.min(view.viewLen, view.lineAtRow((vTop + ch) / rowH + OVERSCAN_ROWS) + 1);
    updateRows(start, end);
    rowsBox.style.transform = 'translateY(' + (top + (view.cum[start] * rowH - vTop)) + 'px)';
    if (pendingTop !== null) {
      const want = pendingTop;
      pendingTop = null;
      setTop(want === Infinity ? viewer.scrollHeight : want);
      if (Math.abs(lastSetTop - top) > 1) requestRender();
    }
    return measureFresh();
  }

  function requestRender() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(render);
  }

  // Row height from a one-character row; characters per row from a 100-character run
  // that is kept from wrapping.
  // The time and kind before a line's text are measured as drawn, so that a line without
  // spaces (which wraps at any character) is estimated exactly and needs no correction.
  function measure() {
    const probe = el('div', 'lv-row');
    const line = el('div', 'log-line stdout', 'x');
    const run = el('span', null, 'x'.repeat(100));
    run.style.whiteSpace = 'pre';
    run.style.position = 'absolute';
    const head = el('span', null);
    head.style.whiteSpace = 'pre';
    head.style.position = 'absolute';
    if (timeMode !== 'off') head.appendChild(el('span', 'log-time', '[' + formatTime(Date.now(), timeMode) + ']'));
    head.append(el('span', 'log-kind', 'stdout'), document.createTextNode('| '));
    probe.append(el('a', 'lv-num', '0000000'), line, run, head);
    probe.style.visibility = 'hidden';
    rowsBox.appendChild(probe);
    const h = probe.getBoundingClientRect().height;
    const charW = run.getBoundingClientRect().width / 100;
    const avail = line.clientWidth;
    const headW = head.getBoundingClientRect().width;
    probe.remove();
    prefix = charW > 0 && headW > 0 ? Math.ceil(headW / charW - 0.01) : prefixChars(timeMode);
    if (viewer.clientHeight > 0) clientH = viewer.clientHeight;
    if (h > 0) rowH = h;
    cols = charW > 0 && avail > 0 ? Math.max(8, Math.floor(avail / charW)) : 0;
  }

  function relayout() {
    if (!following) captureAnchor();
    measured.clear();
    measure();
    rebuildView();
    placeScroll();
    render();
  }

  // ---- jump to latest / follow ----
  // Runs every frame: the page is only written where something changed.
  function updateJump() {
    const show = !following && view.viewLen > 0;
    if (jumpBtn.hidden === show) jumpBtn.hidden = !show;
    const label = newWhilePaused > 0 ? ' Jump to latest (' + newWhilePaused.toLocaleString() + ' new)' : ' Jump to latest';
    const labelNode = /** @type {Text} */ (jumpBtn.lastChild);
    if (labelNode.data !== label) labelNode.data = label;
    const empty = loaded && store.count === 0 && queue.length === 0;
    if (emptyBox.hidden === empty) emptyBox.hidden = !empty;
    const dropped = store.dropped;
    const hide = dropped === 0 && earlier === 0;
    if (notice.hidden !== hide) notice.hidden = hide;
    if (!hide) {
      const parts = [];
      if (earlier > 0) parts.push('The runner no longer holds the earliest ' + earlier.toLocaleString() + ' lines of this session.');
      if (dropped > 0) parts.push(dropped.toLocaleString() + ' earliest lines dropped: this viewer keeps the latest ' + store.maxLines.toLocaleString() + ' lines (download for the full log).');
      const text = parts.join(' ');
      if (notice.textContent !== text) notice.textContent = text;
    }
  }

  /** @param {boolean} on */
  function setFollowing(on) {
    following = on;
    const box = /** @type {HTMLInputElement | null} */ (opts.autoscrollId ? document.getElementById(opts.autoscrollId) : null);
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
    // The page's own scroll: draw() drew the rows for it (or asked for a frame where the
    // browser placed it elsewhere).
    if (Math.abs(top - lastSetTop) <= 1) return;
    lastSetTop = -1;
    revealWant = null; // the reader moved: a later renumbering leaves the place alone
    const bottom = atBottom();
    if (bottom !== following) setFollowing(bottom);
    else if (!following) captureAnchor();
    if (bottom) newWhilePaused = 0;
    requestRender();
  }

  // ---- appending ----
  /** @param {LogLine[]} lines */
  function addLines(lines) {
    if (!lines.length) return;
    if (!following) captureAnchor();
    const from = store.count;
    store.append(lines);
    const removed = store.enforceCaps();
    if (removed) {
      rebuildView();
      if (pattern.re) runFind(true);
    } else if (filtered) {
      // The new lines' matches decide which of them join the view.
      const m0 = matches.count;
      const k0 = view.viewLen;
      searchRange(store, pattern, flaggingSink(matches, hits), from, streamK);
      view.extend(from, store.count, viewShows(), rowsOf);
      matchesToView(matches, m0, view, k0);
      updateFindStatus();
    } else {
      view.extend(from, store.count, viewShows(), rowsOf);
      if (pattern.re) {
        searchRange(store, pattern, matches, from, viewK);
        updateFindStatus();
      }
    }
    if (!following) newWhilePaused += lines.length;
    if (opts.onCount) opts.onCount(lines.length);
    placeScroll();
    render();
  }

  // Puts lines that come before every held line at the top (a backlog read from its end
  // first). Held lines keep their place on screen; their numbers move down by the count.
  /** @param {LogLine[]} lines */
  function prependLines(lines) {
    const k = lines.length;
    if (!k) return;
    if (!following) captureAnchor();
    store.prepend(lines);
    if (anchorAbs >= 0) anchorAbs += k;
    if (sel) sel = { anchor: sel.anchor + k, focus: sel.focus + k };
    shiftMap(measured, k);
    shiftMap(unfolded, k);
    store.enforceCaps();
    rebuildView();
    if (pattern.re) runFind(false);
    if (opts.onCount) opts.onCount(k);
    placeScroll();
    render();
  }

  function flush() {
    scheduled = false;
    lastFlushAt = performance.now();
    const lines = queue;
    queue = [];
    addLines(lines);
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    const timer = setTimeout(run, QUEUE_FLUSH_MS);
    let frame = 0;
    let yielded = 0;
    // A fast stream is drawn in batches at most every FLUSH_GAP_MS: the lines wait for the
    // first frame after the gap.
    const wait = lastFlushAt + FLUSH_GAP_MS - performance.now();
    const gap = wait > 0 ? setTimeout(nextFrame, wait) : 0;
    if (!gap) nextFrame();
    function nextFrame() {
      frame = requestAnimationFrame(onFrame);
    }
    // The frames just after a press or a key paint its response alone; the lines wait.
    function onFrame() {
      if (yielded < INPUT_YIELD_FRAMES && performance.now() - lastInputAt < INPUT_YIELD_MS) {
        yielded += 1;
        nextFrame();
        return;
      }
      run();
    }
    function run() {
      clearTimeout(timer);
      clearTimeout(gap);
      cancelAnimationFrame(frame);
      if (scheduled) flush();
    }
  }

  // ---- find ----
  function updateFindStatus() {
    if (!pattern.re) return;
    let text = findStatusText(matches, current);
    if (current >= 0 && current < matches.count) {
      const i = view.held(matches.view[current]);
      const st = matches.start[current];
      // A match past what its row can show: say where it is.
      if (st >= shownChars(i)) text += ', at character ' + (st + 1).toLocaleString() + ' of line ' + (earlier + store.dropped + i + 1).toLocaleString() + ', past what its row shows (Copy line or Download holds it)';
    }
    if (filtered) text += '; ' + view.viewLen.toLocaleString() + (view.viewLen === 1 ? ' line shown' : ' lines shown');
    findStatus.textContent = text;
  }

  /** @param {boolean} keepCurrent */
  function runFind(keepCurrent) {
    findDirty = false;
    redrawAll();
    findInput.classList.remove('is-invalid');
    const found = buildPattern(findInput.value, { matchCase: tb.caseBox.box.checked, regex: tb.reBox.box.checked });
    const keep = keepCurrent && current >= 0 && current < matches.count ? { i: view.held(matches.view[current]), s: matches.start[current] } : null;
    matches.reset();
    current = -1;
    pattern = found.error ? { re: null } : found;
    const filter = tb.onlyBox.box.checked && !!pattern.re;
    if (filter || filtered) {
      // Turning the filter on or off keeps the line at the top where it is (or the end).
      if (filter !== filtered && !following) captureAnchor();
      filtered = filter;
      if (filter) {
        hits.reset(store.count);
        searchRange(store, pattern, flaggingSink(matches, hits), 0, streamK);
      }
      rebuildView();
      if (filter) matchesToView(matches, 0, view);
      placeScroll();
    }
    if (found.error) {
      findInput.classList.add('is-invalid');
      findStatus.textContent = found.error;
      requestRender();
      return;
    }
    if (!pattern.re) {
      findStatus.textContent = '';
      requestRender();
      return;
    }
    if (!filter) searchRange(store, pattern, matches, 0, viewK);
    if (keep) {
      const [m0, m1] = matches.rangeOf(view.viewK(keep.i));
      for (let m = m0; m < m1; m++) if (matches.start[m] === keep.s) current = m;
    }
    updateFindStatus();
    requestRender();
  }

  // "Only matching lines" turned on or off. The matches found are moved to the new view
  // rather than searched for again (a million lines are searched once per query), unless
  // the query changed since or they stopped at the cap on kept matches.
  function setOnlyMatching() {
    const on = tb.onlyBox.box.checked && !!pattern.re;
    if (findDirty || on === filtered) {
      clearTimeout(findTimer);
      runFind(true);
      return;
    }
    if (!following) captureAnchor();
    matchesToHeld(matches, view);
    if (on && !flagKeptLines(matches, hits, store.count)) {
      matches.reset();
      current = -1;
      runFind(false);
      return;
    }
    filtered = on;
    redrawAll();
    rebuildView();
    matchesToView(matches, 0, view);
    updateFindStatus();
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
    if (matches.count) goMatch(firstMatchInView());
  }

  function firstMatchInView() {
    return matches.firstFrom(view.lineAtRow((viewer.scrollTop * scale()) / rowH));
  }

  /** @param {number} k view line */
  function scrollToView(k) {
    setFollowing(false);
    const v = view.cum[k] * rowH - viewH() / 3;
    setTop(Math.max(0, v) / scale());
    captureAnchor();
    render();
  }

  /** @param {number} m */
  function goMatch(m) {
    const n = matches.count;
    if (!n) return;
    current = ((m % n) + n) % n;
    const k = matches.view[current];
    const i = view.held(k);
    // A match in the folded part of a long line opens the fold (as far as a row can show).
    if (matches.start[current] + matches.len[current] > shownChars(i) && matches.start[current] < MAX_ROW_CHARS) openFold(i);
    // Drawn rows keep their text: only the marks of the old and new current match change
    // (a row of a 64 KiB line is not built and laid out again for each step).
    if (shownEpoch === epoch) markCurrent();
    updateFindStatus();
    scrollToView(k);
    revealMark();
  }

  // Scrolls the current match's mark into view when its row is taller than the viewer.
  function revealMark() {
    const mk = rowsBox.querySelector('mark.lv-match-current');
    if (!mk) return;
    const r = mk.getBoundingClientRect();
    const box = viewer.getBoundingClientRect();
    if (r.top >= box.top && r.bottom <= box.bottom) return;
    setTop(viewer.scrollTop + (r.top - box.top - viewH() / 3) / scale());
    captureAnchor();
    render();
  }

  /**
   * Shows all of held line i (up to MAX_ROW_CHARS); the lines around it keep their place.
   * @param {number} i
   */
  function openFold(i) {
    const abs = store.dropped + i;
    remember(unfolded, abs, Math.min(store.textLen(i), MAX_ROW_CHARS), MAX_UNFOLDED_LINES);
    measured.delete(abs);
    if (following) setFollowing(false);
    else captureAnchor();
    redrawAll();
    const k = view.viewK(i);
    if (k >= 0) view.recount(k, rowsOf);
    placeScroll();
    render();
  }

  /** @param {number} dir */
  function step(dir) {
    clearTimeout(findTimer);
    if (findDirty) runFind(false);
    if (!matches.count) return;
    goMatch(current < 0 ? (dir > 0 ? firstMatchInView() : firstMatchInView() - 1) : current + dir);
  }

  // ---- whole-log text (copy and download) ----
  /**
   * @param {unknown} ts
   * @param {string} kind
   * @param {string} text
   */
  function exportLine(ts, kind, text) {
    const t = typeof ts === 'number' && ts === ts ? new Date(ts).toISOString() + ' ' : '';
    return t + kind + '| ' + text;
  }

  function heldText() {
    const out = new Array(store.count);
    for (let i = 0; i < store.count; i++) out[i] = exportLine(store.timeAt(i), store.kindAt(i), store.wholeTextAt(i));
    return out;
  }

  async function wholeLog() {
    /** @type {string[] | null} */
    let lines = null;
    if (opts.fetchAll) {
      try {
        const fetched = await opts.fetchAll();
        lines = fetched.map(function (l) {
          const line = l || {};
          return exportLine(line.timestamp_ms, line.kind == null ? 'stdout' : lineText(line.kind), stripControls(lineText(line.line), true));
        });
      } catch (e) {
        if (opts.toast) opts.toast('Fetching the log failed: ' + errorText(e) + '; using the lines shown', 'warning');
      }
    }
    // The runner's ring may hold fewer lines than this viewer received live.
    const received = earlier + store.dropped + store.count;
    if (!lines || lines.length < store.count) lines = heldText();
    // The earliest lines neither the runner nor this viewer holds are said on the first line.
    const missing = Math.max(0, received - lines.length);
    if (missing > 0) lines.unshift(missingText(missing));
    return lines.length ? lines.join('\n') + '\n' : '';
  }

  /** @param {number} n */
  function missingText(n) {
    return '[The earliest ' + n.toLocaleString() + ' lines of this session are not in this log: the runner no longer holds them. It starts at line ' + (n + 1).toLocaleString() + '.]';
  }

  // The lines the view holds now (the stream and match filters applied), as exported.
  function shownLog() {
    const out = new Array(view.viewLen);
    for (let k = 0; k < view.viewLen; k++) {
      const i = view.held(k);
      out[k] = exportLine(store.timeAt(i), store.kindAt(i), store.wholeTextAt(i));
    }
    return out.length ? out.join('\n') + '\n' : '';
  }

  // What Copy and Download take: the whole log, or what is shown.
  const exportsShown = () => tb.exportSel.sel.value === 'shown';

  async function copyAll() {
    try {
      const shown = exportsShown();
      const text = shown ? shownLog() : await wholeLog();
      await copyText(text);
      if (opts.toast) opts.toast(shown ? 'Lines shown copied' : 'Log copied', 'success');
    } catch (e) {
      if (opts.toast) opts.toast('Copy failed: ' + errorText(e), 'error');
    }
  }

  async function download() {
    const text = exportsShown() ? shownLog() : await wholeLog();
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
    const t = /** @type {HTMLElement} */ (ev.target);
    const row = t.closest ? /** @type {HTMLElement | null} */ (t.closest('.lv-row')) : null;
    if (!row) return;
    const n = Number(row.dataset.line);
    const i = n - 1 - earlier - store.dropped;
    if (t.closest('.lv-num')) {
      // A click picks one line, a shift-click the lines from the picked one to it.
      ev.preventDefault();
      const r = n - earlier;
      setSelection(ev.shiftKey ? extendSelection(sel, r, receivedBounds()) : selectLine(r, receivedBounds()));
    } else if (t.closest('.lv-unfold')) {
      if (i < 0 || i >= store.count) return;
      openFold(i);
      viewer.focus();
    } else if (t.closest('.lv-copy-line')) {
      if (i < 0 || i >= store.count) return;
      copyText(store.wholeTextAt(i)).then(
        function () {
          if (opts.toast) opts.toast('Line ' + n + ' copied', 'success');
        },
        function (e) {
          if (opts.toast) opts.toast('Copy failed: ' + errorText(e), 'error');
        }
      );
    }
  });
  rowsBox.addEventListener('pointerover', function (ev) {
    const t = /** @type {HTMLElement} */ (ev.target);
    const row = t.closest ? /** @type {HTMLElement | null} */ (t.closest('.lv-row')) : null;
    if (row) placeCopy(row);
  });
  rowsBox.addEventListener('focusin', function (ev) {
    const t = /** @type {HTMLElement} */ (ev.target);
    if (t.classList.contains('lv-num') && t.parentElement) placeCopy(t.parentElement);
  });
  viewer.addEventListener('mousedown', function (ev) {
    // Shift-click on a number extends the picked lines, not the page's text selection.
    const t = /** @type {HTMLElement} */ (ev.target);
    if (ev.shiftKey && t.closest && t.closest('.lv-num')) ev.preventDefault();
  });
  viewer.addEventListener('keydown', function (ev) {
    if (ev.shiftKey && (ev.key === 'ArrowUp' || ev.key === 'ArrowDown') && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
      const num = /** @type {HTMLElement} */ (ev.target);
      if (num.classList && num.classList.contains('lv-num')) {
        ev.preventDefault();
        extendFrom(num, ev.key === 'ArrowUp' ? -1 : 1);
        return;
      }
    }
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
  wireFolding(tb);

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
  tb.nextBtn.addEventListener('click', function () {
    step(1);
  });
  tb.prevBtn.addEventListener('click', function () {
    step(-1);
  });
  tb.caseBox.box.addEventListener('change', findAndGo);
  tb.reBox.box.addEventListener('change', findAndGo);
  tb.onlyBox.box.addEventListener('change', function () {
    setOnlyMatching();
    placeScroll();
    render();
  });
  tb.linkBtn.addEventListener('click', function () {
    const link = pickedLink();
    const range = pickedRange();
    if (!link || !range) return;
    const what = range.from === range.to ? 'line ' + range.from : 'lines ' + range.from + '–' + range.to;
    copyText(new URL(link, location.href).href).then(
      function () {
        if (opts.toast) opts.toast('Link to ' + what + ' copied', 'success');
      },
      function (e) {
        if (opts.toast) opts.toast('Copy failed: ' + errorText(e), 'error');
      }
    );
  });
  tb.streams.sel.addEventListener('change', function () {
    if (!following) captureAnchor();
    streamFilter = tb.streams.sel.value;
    if (filtered) runFind(true); // builds the view again from the chosen streams' matches
    else {
      rebuildView();
      if (pattern.re || findInput.value) runFind(false);
    }
    placeScroll();
    render();
  });
  const shareChoice = () => {
    savePrefs(prefs);
    for (const v of viewers) v.syncPrefs(prefs);
  };
  tb.timeSel.sel.addEventListener('change', function () {
    prefs.time = tb.timeSel.sel.value;
    shareChoice();
  });
  tb.wrapBox.box.addEventListener('change', function () {
    prefs.wrap = tb.wrapBox.box.checked;
    shareChoice();
  });
  tb.copyBtn.addEventListener('click', copyAll);
  tb.dlBtn.addEventListener('click', function () {
    download().catch(function (e) {
      if (opts.toast) opts.toast('Download failed: ' + errorText(e), 'error');
    });
  });
  jumpBtn.addEventListener('click', function () {
    setFollowing(true);
    viewer.focus();
  });
  const auto = /** @type {HTMLInputElement | null} */ (opts.autoscrollId ? document.getElementById(opts.autoscrollId) : null);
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

  // ---- picked lines (a linked line or range) ----
  // The lines held, as numbers among the lines received.
  function receivedBounds() {
    return { min: store.dropped + 1, max: store.dropped + Math.max(1, store.count) };
  }

  /**
   * Whether the line of absolute number abs is one of the picked lines.
   * @param {number} abs
   */
  function targeted(abs) {
    if (!sel) return false;
    const r = abs + 1;
    return (r >= sel.anchor && r <= sel.focus) || (r >= sel.focus && r <= sel.anchor);
  }

  // The picked lines as numbers of the whole output, or null.
  function pickedRange() {
    if (!sel) return null;
    const r = selectionRange(sel);
    return { from: r.from + earlier, to: r.to + earlier };
  }

  function pickedLink() {
    const range = pickedRange();
    return range && opts.lineLink ? opts.lineLink(formatLineRange(range)) : null;
  }

  // Marks the drawn rows of the picked lines (rows drawn later are marked as they are built).
  function markTargets() {
    for (const row of Array.from(rowsBox.children)) {
      const n = Number(/** @type {HTMLElement} */ (row).dataset.line);
      if (n > 0) row.classList.toggle('lv-target', targeted(n - 1 - earlier));
    }
    const none = !sel || !opts.lineLink;
    if (tb.linkBtn.hidden !== none) tb.linkBtn.hidden = none;
  }

  /**
   * The reader picked lines: they are marked and the address names them.
   * @param {import('../share/range.js').LineSelection} next
   */
  function setSelection(next) {
    sel = next;
    revealWant = null;
    markTargets();
    const link = pickedLink();
    if (link) history.replaceState(history.state, '', link);
  }

  /**
   * Shift+arrow on a focused line number: the picked lines grow or shrink to the next shown
   * line above or below, which takes the focus.
   * @param {HTMLElement} num
   * @param {number} delta
   */
  function extendFrom(num, delta) {
    const row = /** @type {HTMLElement | null} */ (num.closest('.lv-row'));
    if (!row) return;
    const r = Number(row.dataset.line) - earlier;
    const k = view.viewK(r - 1 - store.dropped);
    if (k < 0) return;
    const k2 = Math.max(0, Math.min(view.viewLen - 1, k + delta));
    const r2 = store.dropped + view.held(k2) + 1;
    // The picked lines grow from their focus; from any other line a new pick starts there.
    const from = sel && sel.focus === r ? sel : selectLine(r, receivedBounds());
    setSelection(extendSelection(from, r2, receivedBounds()));
    showViewLine(k2);
    const next = /** @type {HTMLElement | null} */ (rowsBox.querySelector('.lv-row[data-line="' + (r2 + earlier) + '"] .lv-num'));
    if (next) next.focus({ preventScroll: true });
  }

  /**
   * Scrolls as little as brings view line k wholly into view.
   * @param {number} k
   */
  function showViewLine(k) {
    const s = scale();
    const vTop = viewer.scrollTop * s;
    const top = view.cum[k] * rowH;
    const bottom = view.cum[k + 1] * rowH;
    const h = viewH();
    if (top >= vTop && bottom <= vTop + h) return;
    setFollowing(false);
    setTop((top < vTop ? top : bottom - h) / s);
    captureAnchor();
    render();
  }

  /**
   * Scrolls to a line or range of lines of the whole output (a number, or a query value
   * such as "120-180") and marks the lines held of it; false when none is held, or when
   * the value names no lines (which is then ignored). The lines are remembered until the
   * reader moves, so a renumbering that comes later still lands there.
   * @param {number | string} value
   */
  function revealLine(value) {
    if (queue.length) flush();
    const range = value == null ? null : parseLinkedRange(String(value));
    revealWant = range;
    if (!range) return false;
    const base = earlier + store.dropped + 1; // the number of held line 0
    const held = store.count ? selectionFromRange(range, { min: base, max: base + store.count - 1 }) : null;
    if (!held) return false;
    sel = { anchor: held.anchor - earlier, focus: held.focus - earlier };
    markTargets();
    const k0 = view.viewOf(held.anchor - base);
    const k1 = view.viewOf(held.focus - base + 1);
    if (k0 >= view.viewLen) return false;
    setFollowing(false);
    setTop(revealTop(view.cum[k0] * rowH, view.cum[Math.max(k0 + 1, k1)] * rowH, viewH()) / scale());
    captureAnchor();
    render();
    revealWant = range; // this scroll does not count as the reader moving
    return true;
  }

  /**
   * How many earliest lines of the session's whole output this viewer does not hold because
   * the runner no longer held them when they were asked for: the first line received is line
   * n + 1. May be called again whenever the page learns more (n may grow or shrink); every
   * row, link, find position and the notice follow at once.
   * @param {number} n
   */
  function setEarlierLinesMissing(n) {
    const v = Math.max(0, Math.min(Number.MAX_SAFE_INTEGER, Math.floor(Number(n)) || 0));
    if (v === earlier) return;
    earlier = v;
    redrawAll();
    updateFindStatus();
    if (revealWant) {
      const want = revealWant;
      if (revealLine(formatLineRange(want))) return;
      // The lines the link named are not held after all: no other line stands marked for them.
      sel = null;
      markTargets();
      revealWant = want;
    }
    requestRender();
    updateJump();
  }

  /** @type {Viewer} */
  const api = {
    element: viewer,
    // Queues one live line; lines are written once per animation frame.
    push: function (/** @type {LogLine} */ line) {
      queue.push(line);
      schedule();
    },
    // Writes many lines now (a backlog page).
    pushAll: function (/** @type {LogLine[]} */ lines) {
      if (queue.length) flush();
      addLines(lines);
    },
    // Writes lines that come before all held ones (a backlog read from its end first).
    prependAll: function (/** @type {LogLine[]} */ lines) {
      if (queue.length) flush();
      prependLines(lines);
    },
    clear: function () {
      queue = [];
      store = store.emptied();
      earlier = 0;
      loaded = false;
      revealWant = null;
      measured.clear();
      unfolded.clear();
      newWhilePaused = 0;
      sel = null;
      markTargets();
      rebuildView();
      if (pattern.re) runFind(false);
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
    setRunnerDropped: setEarlierLinesMissing,
    setEarlierLinesMissing: setEarlierLinesMissing,
    earlierLinesMissing: function () {
      return earlier;
    },
    // The page says whether loading is over; an empty viewer then says "No output yet".
    setLoaded: function (/** @type {boolean} */ on) {
      loaded = !!on;
      updateJump();
    },
    // Scrolls to line n of the whole output (1-based, as numbered), or to a range "A-B",
    // and marks it.
    revealLine: revealLine,
    lineCount: function () {
      if (queue.length) flush();
      return store.count;
    },
    droppedCount: function () {
      return store.dropped;
    },
    // Lowers (or restores) the number of lines held, for pages that embed a small
    // viewer; the earliest lines beyond it leave as at the full cap.
    setMaxLines: function (/** @type {number} */ n) {
      if (store.setMaxLines(n)) {
        rebuildView();
        if (pattern.re) runFind(true);
        placeScroll();
        render();
      }
    },
    // Every held line as shown (without the time): "kind| text".
    lines: function () {
      if (queue.length) flush();
      const out = new Array(store.count);
      for (let i = 0; i < store.count; i++) out[i] = store.kindAt(i) + '| ' + store.textAt(i);
      return out;
    },
    wholeLog: wholeLog,
    syncPrefs: function (/** @type {import('./prefs.js').Prefs} */ p) {
      if (tb.timeSel.sel.value !== p.time) tb.timeSel.sel.value = p.time;
      if (tb.wrapBox.box.checked !== p.wrap) tb.wrapBox.box.checked = p.wrap;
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

export { MAX_LINES };

// When the user last pressed or typed: queued lines yield the next frames to the response.
let lastInputAt = -Infinity;
for (const type of ['pointerdown', 'pointerup', 'click', 'keydown']) {
  document.addEventListener(
    type,
    function () {
      lastInputAt = performance.now();
    },
    { capture: true, passive: true }
  );
}

// Times a frame draws again after rows measured taller or shorter than estimated (each pass
// measures only the rows it newly drew, so this settles in one or two).
const MAX_MEASURE_PASSES = 4;
// Lines whose measured height is remembered (a map entry each); the oldest are forgotten
// and estimated again, well past any screenful.
const MAX_MEASURED_LINES = 200000;
// Long lines whose fold stays open (each may draw up to MAX_ROW_CHARS when in view).
const MAX_UNFOLDED_LINES = 1000;
// Characters a folded row's note takes, for its estimated height.
const FOLD_LABEL_CHARS = 40;
// Rows drawn above and below the visible ones, so a fast wheel never shows a gap.
const OVERSCAN_ROWS = 12;
// Rows drawn above the visible ones while following the end.
const FOLLOW_OVERSCAN_ROWS = 4;
// Browsers stop laying out elements taller than about 33M px; past this the scroll range
// is scaled.
const MAX_SCROLL_PX = 15000000;
// Lines queued for the next frame before a flush is forced (a hidden page has no frames).
const QUEUE_FLUSH_MS = 250;
// Least time between two batches of new lines. Each batch of a fast stream draws every
// visible row anew (style, layout and paint of ~50 rows), so drawing it at 20 rather than 60
// frames a second keeps following cheap; the eye reads no faster, and a line still reaches
// the screen well within a tenth of a second.
const FLUSH_GAP_MS = 50;
// After a press or a key, queued lines wait up to this many frames (while the input is
// younger than INPUT_YIELD_MS), so the frame that shows the input's effect stays light.
const INPUT_YIELD_FRAMES = 2;
const INPUT_YIELD_MS = 40;
// Search waits for typing to pause, so a large log is scanned once per word.
const FIND_DELAY_MS = 120;
