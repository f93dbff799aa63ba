// @ts-check
// The Compare view (#/compare/A/B): two sessions' outputs as a line diff, unified or side
// by side, with their scripts compared above. Both outputs are read through the functions
// the page hands in, diffed in a worker (js/compare-worker.js) and drawn windowed: only the
// rows in view are in the document, whatever the outputs' length.

import {
  diffLines,
  differenceRowIndices,
  differenceSummary,
  nextDifference,
  previousDifference,
  sideBySideRows,
  unifiedRows,
} from './diff.js';
import { packedBuffers, packLines, parseCompareIds, scriptLines, unpackLines, visibleRows } from './pack.js';
import { MAX_COMPARE_LINES, spreadExcerpt } from './read.js';

/**
 * What the view needs from the page.
 * @typedef {object} CompareDeps
 * @property {HTMLElement} root the pane the view draws into
 * @property {(id: number) => Promise<any>} getSession the session's record (session_get)
 * @property {(id: number, info: any) => Promise<any[][]>} fetchPages every line the runner holds, in order, as
 *   the pages it came in
 * @property {(id: number) => {url: string, init: RequestInit}} resultRequest the request for a session's
 *   result in brief (its line count), which the worker makes
 * @property {string} workerUrl where js/compare-worker.js is
 * @property {() => boolean} isShown whether the view's pane is the one on screen
 * @property {(path: string) => void} navigate
 * @property {(method: string, params: object) => {url: string, init: RequestInit}} [rpcRequest] the page's
 *   request for a JSON-RPC call: with it the worker reads the outputs itself, and only what the
 *   diff shows of them reaches the page; without it they are read with fetchPages
 */

/**
 * @typedef {object} Side
 * @property {number} id
 * @property {any} info
 * @property {any[]} lines
 * @property {number} first line number of its first line
 * @property {boolean} truncated only the first MAX_COMPARE_LINES lines are compared
 * @property {boolean} [remote] read by the worker: `lines` holds only what the diff's rows show
 */

/** Height of one diff row in px; the stylesheet gives .cmp-row the same. */
export const ROW_HEIGHT = 20;
/** Rows drawn beyond each edge of the output's viewport, so a scroll shows no gap. */
const OVERSCAN_ROWS = 20;
/** Rows kept above a difference the view moves to, so its context shows. */
const NAV_CONTEXT_ROWS = 3;
export { MAX_COMPARE_LINES };
/** Rows of the scripts' diff drawn (it is not windowed): a screenful many times over. */
const MAX_SCRIPT_ROWS = 2000;
/** A worker request that has not answered by then is given up and its worker stopped; the diff's own work bound ends a diff well before. */
const DIFF_TIMEOUT_MS = 30000;
/** The same for a read by the worker: two outputs of MAX_COMPARE_LINES lines from a busy runner, then their diff. */
const READ_TIMEOUT_MS = 180000;
/** Main-thread time spent packing before letting the page handle input and paint again. */
const PACK_SLICE_MS = 8;
/** Lines packed as one piece: a few milliseconds of work, so a slice ends soon after its time. */
const PACK_PIECE_LINES = 1000;
/** Characters of a line put in its tooltip (the row shows what fits). */
const MAX_TITLE_CHARS = 2000;
const LAYOUT_KEY = 'kova-compare-layout';

/**
 * @param {CompareDeps} deps
 */
export function createCompareView(deps) {
  const root = deps.root;
  let seq = 0;
  /** @type {{left: Side, right: Side} | null} */
  let sides = null;
  /** @type {import('./diff.js').DiffResult | null} */
  let diff = null;
  /** @type {import('./diff.js').DiffRow[]} */
  let rows = [];
  /** @type {number[]} */
  let starts = [];
  let current = -1;
  let layout = readLayout();
  let ignoreNumbers = false;
  let drawQueued = false;

  const ui = build();

  // ---- DOM -------------------------------------------------------------------------

  function build() {
    root.textContent = '';
    const bar = el('div', 'detail-bar compare-bar');
    const back = button('btn btn-sm btn-ghost', 'bi-arrow-left', 'Back');
    back.addEventListener('click', function () {
      deps.navigate('/sessions');
    });
    const title = el('h2', 'compare-title');
    title.id = 'compare-title';
    const summary = el('span', 'compare-summary');
    summary.id = 'compare-summary';
    summary.setAttribute('role', 'status');
    bar.append(back, title, summary);

    const tools = el('div', 'toolbar compare-toolbar');
    const group = el('div', 'btn-group btn-group-sm compare-layout');
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', 'Layout');
    const unified = button('btn btn-sm btn-ghost', 'bi-list', 'Unified');
    unified.id = 'compare-unified';
    const split = button('btn btn-sm btn-ghost', 'bi-layout-split', 'Side by side');
    split.id = 'compare-side-by-side';
    group.append(unified, split);
    unified.addEventListener('click', function () {
      setLayout('unified');
    });
    split.addEventListener('click', function () {
      setLayout('split');
    });

    const check = el('div', 'form-check mb-0 compare-ignore');
    const box = /** @type {HTMLInputElement} */ (el('input', 'form-check-input'));
    box.type = 'checkbox';
    box.id = 'compare-ignore-numbers';
    const label = /** @type {HTMLLabelElement} */ (el('label', 'form-check-label small', 'Ignore numbers and times'));
    label.htmlFor = box.id;
    check.append(box, label);
    box.addEventListener('change', function () {
      ignoreNumbers = box.checked;
      rediff();
    });

    const prev = button('btn btn-sm btn-ghost', 'bi-chevron-up', 'Previous', 'p');
    prev.id = 'compare-prev';
    prev.setAttribute('aria-label', 'Previous difference');
    prev.setAttribute('aria-keyshortcuts', 'p');
    prev.title = 'Previous difference (p)';
    const next = button('btn btn-sm btn-ghost', 'bi-chevron-down', 'Next', 'n');
    next.id = 'compare-next';
    next.setAttribute('aria-label', 'Next difference');
    next.setAttribute('aria-keyshortcuts', 'n');
    next.title = 'Next difference (n)';
    prev.addEventListener('click', function () {
      goTo(previousDifference(current, starts.length));
    });
    next.addEventListener('click', function () {
      goTo(nextDifference(current, starts.length));
    });
    const position = el('span', 'compare-position text-muted small');
    position.id = 'compare-position';
    position.setAttribute('aria-live', 'polite');
    tools.append(group, check, prev, next, position);

    const notes = el('div', 'compare-notes small');
    notes.id = 'compare-notes';
    const error = el('div', 'compare-error');
    error.id = 'compare-error';
    error.setAttribute('role', 'alert');
    error.hidden = true;

    const scriptPanel = el('section', 'compare-panel compare-script-panel');
    scriptPanel.setAttribute('aria-labelledby', 'compare-script-heading');
    const scriptHead = el('div', 'detail-panel-header');
    const scriptHeading = el('h3', 'compare-heading', 'Script');
    scriptHeading.id = 'compare-script-heading';
    const scriptStatus = el('span', 'compare-script-status text-muted small');
    scriptStatus.id = 'compare-script-status';
    scriptHead.append(icon('bi-code-square'), scriptHeading, scriptStatus);
    // The scripts' diff is short: always unified.
    const scriptDiff = el('div', 'compare-script-diff');
    scriptDiff.id = 'compare-script-diff';
    scriptDiff.hidden = true;
    scriptPanel.append(scriptHead, scriptDiff);

    const outputPanel = el('section', 'compare-panel compare-output-panel');
    outputPanel.setAttribute('aria-labelledby', 'compare-output-heading');
    const outputHead = el('div', 'detail-panel-header');
    const outputHeading = el('h3', 'compare-heading', 'Output');
    outputHeading.id = 'compare-output-heading';
    outputHead.append(icon('bi-terminal'), outputHeading);
    const scroller = el('div', 'compare-scroll');
    scroller.id = 'compare-output';
    scroller.tabIndex = 0;
    scroller.setAttribute('role', 'region');
    scroller.setAttribute('aria-label', 'Output differences');
    const spacer = el('div', 'compare-spacer');
    const windowEl = el('div', 'compare-window');
    spacer.appendChild(windowEl);
    scroller.appendChild(spacer);
    scroller.addEventListener('scroll', queueDraw, { passive: true });
    outputPanel.append(outputHead, scroller);

    root.append(bar, tools, notes, error, scriptPanel, outputPanel);
    if (typeof ResizeObserver === 'function') new ResizeObserver(queueDraw).observe(scroller);
    return { title, summary, unified, split, box, prev, next, position, notes, error, scriptStatus, scriptDiff, scroller, spacer, windowEl };
  }

  function showLayout() {
    ui.unified.setAttribute('aria-pressed', String(layout === 'unified'));
    ui.split.setAttribute('aria-pressed', String(layout === 'split'));
    ui.unified.classList.toggle('active', layout === 'unified');
    ui.split.classList.toggle('active', layout === 'split');
    ui.scroller.classList.toggle('compare-split', layout === 'split');
  }

  /** @param {number} a @param {number} b */
  function showTitle(a, b) {
    ui.title.textContent = '';
    ui.title.append('Compare ', sessionLink(a), ' with ', sessionLink(b));
  }

  /** @param {number} id */
  function sessionLink(id) {
    const a = /** @type {HTMLAnchorElement} */ (el('a', 'mono', '#' + id));
    a.href = '#/sessions/' + id;
    return a;
  }

  // ---- opening a comparison ----------------------------------------------------------

  /**
   * Shows the comparison a route names (its segments after "compare").
   * @param {string[]} segments
   */
  async function open(segments) {
    const mine = ++seq;
    sides = null;
    diff = null;
    rows = [];
    starts = [];
    current = -1;
    showLayout();
    ui.box.checked = ignoreNumbers;
    clearOutput();
    showError(null);
    setNotes([]);
    ui.scriptStatus.textContent = '';
    ui.scriptDiff.hidden = true;
    ui.scriptDiff.textContent = '';
    const ids = parseCompareIds(segments);
    if ('error' in ids) {
      ui.title.textContent = 'Compare';
      fail(ids.error);
      return;
    }
    showTitle(ids.left, ids.right);
    setBusy(true, 'Loading #' + ids.left + ' and #' + ids.right + '…');
    let loaded;
    try {
      loaded = await Promise.all([loadSide(ids.left), loadSide(ids.right)]);
    } catch (e) {
      if (mine === seq) fail(errorText(e));
      return;
    }
    if (mine !== seq) return;
    sides = { left: loaded[0], right: loaded[1] };
    setNotes(sideNotes(sides.left).concat(sideNotes(sides.right)));
    compareScripts(mine);
    await rediff();
  }

  /**
   * @param {number} id
   * @returns {Promise<Side>}
   */
  async function loadSide(id) {
    let info;
    try {
      info = await deps.getSession(id);
    } catch (e) {
      throw new Error('Session #' + id + ' could not be loaded: ' + errorText(e));
    }
    if (!info || typeof info !== 'object') throw new Error('Session #' + id + ' could not be loaded: the runner sent no record of it');
    // The worker reads the output with the diff (diffOutputs).
    if (deps.rpcRequest && !workerRefused) return { id: id, info: info, lines: [], first: 1, truncated: false, remote: true };
    return readSide(id, info);
  }

  /**
   * A side's output read on the page, through fetchPages.
   * @param {number} id
   * @param {any} info
   * @returns {Promise<Side>}
   */
  async function readSide(id, info) {
    /** @type {any[][]} */
    let pages;
    try {
      pages = await deps.fetchPages(id, info);
    } catch (e) {
      throw new Error('The output of #' + id + ' could not be read: ' + errorText(e));
    }
    if (!Array.isArray(pages)) pages = [];
    // Only so many lines are compared; pages past them are left out.
    let truncated = false;
    let total = 0;
    for (let p = 0; p < pages.length; p++) {
      if (total + pages[p].length > MAX_COMPARE_LINES) {
        pages = pages.slice(0, p).concat([pages[p].slice(0, MAX_COMPARE_LINES - total)]);
        truncated = true;
        total = MAX_COMPARE_LINES;
        break;
      }
      total += pages[p].length;
    }
    // The result is read only for how many lines the session printed, by the worker; without
    // it the lines are numbered from 1.
    const counted = isLive(info.status)
      ? Promise.resolve(0)
      : request({ type: 'count', request: deps.resultRequest(id) }).catch(function () {
        return 0;
      });
    const lines = await flatten(pages);
    const printed = await counted;
    return { id: id, info: info, lines: lines, first: 1 + Math.max(0, printed - total), truncated: truncated };
  }

  /**
   * The pages' lines in one array, gathered in slices of main-thread time.
   * @param {any[][]} pages
   * @returns {Promise<any[]>}
   */
  async function flatten(pages) {
    /** @type {any[]} */
    const out = [];
    let sliceStart = performance.now();
    for (const page of pages) {
      if (performance.now() - sliceStart > PACK_SLICE_MS) {
        await nextTask();
        sliceStart = performance.now();
      }
      for (let i = 0; i < page.length; i++) out.push(page[i]);
    }
    return out;
  }

  /**
   * Packs lines for the worker, piece by piece, in slices of main-thread time.
   * @param {any[]} lines
   * @returns {Promise<import('./pack.js').PackedLines[]>}
   */
  async function packPieces(lines) {
    const out = [];
    let sliceStart = performance.now();
    for (let from = 0; from < lines.length; from += PACK_PIECE_LINES) {
      if (performance.now() - sliceStart > PACK_SLICE_MS) {
        await nextTask();
        sliceStart = performance.now();
      }
      out.push(packLines(lines.slice(from, from + PACK_PIECE_LINES)));
    }
    return out;
  }

  /**
   * @param {Side} s
   * @returns {string[]}
   */
  function sideNotes(s) {
    const out = [];
    if (isLive(s.info.status)) out.push('#' + s.id + ' is still ' + lowerText(s.info.status) + ': its output so far is compared.');
    if (s.first > 1) out.push('The runner no longer holds the first ' + (s.first - 1) + ' lines of #' + s.id + '; its lines are numbered from ' + s.first + '.');
    if (s.truncated) out.push('Only the first ' + MAX_COMPARE_LINES.toLocaleString('en-US') + ' lines of #' + s.id + ' are compared.');
    return out;
  }

  // Diffs the outputs (again, after the option changed) and draws the result.
  async function rediff() {
    if (!sides) return;
    const mine = seq;
    const s = sides;
    const onRead = function () {
      if (mine === seq && sides === s) setBusy(true, 'Comparing…');
    };
    // Outputs the worker has yet to read keep "Loading" until it has.
    if (!s.left.remote || workerHolds === keys.get(s)) onRead();
    let result;
    try {
      result = await diffOutputs(s, onRead);
    } catch (e) {
      if (e instanceof Error && /** @type {any} */ (e).refused) replayRefusal(s);
      if (mine === seq && sides === s) fail(e instanceof Error && /** @type {any} */ (e).read ? e.message : 'The outputs could not be compared: ' + errorText(e));
      return;
    }
    if (mine !== seq || sides !== s) return;
    diff = result;
    setBusy(false, differenceSummary(result.differences));
    const approx = 'The outputs are too different to align everywhere: some differences are shown as larger blocks than they are.';
    const notes = sideNotes(s.left).concat(sideNotes(s.right));
    if (result.approximate) notes.push(approx);
    setNotes(notes);
    current = -1;
    relayout();
  }

  /**
   * The worker's call was refused for its access token: the refusal is met again on the
   * page's own path, where the page asks for the token.
   * @param {{left: Side, right: Side}} s
   */
  function replayRefusal(s) {
    Promise.resolve()
      .then(function () {
        return deps.getSession(s.left.id);
      })
      .catch(function () {});
  }

  // The rows of the current layout, drawn from the top.
  function relayout() {
    if (!sides || !diff) return;
    rows = layout === 'split' ? sideBySideRows(sides.left.lines, sides.right.lines, diff) : unifiedRows(sides.left.lines, sides.right.lines, diff);
    starts = differenceRowIndices(rows);
    ui.spacer.style.height = rows.length * ROW_HEIGHT + 'px';
    ui.scroller.scrollTop = 0;
    showPosition();
    draw();
  }

  /** @param {number} mine */
  async function compareScripts(mine) {
    if (!sides) return;
    const a = sides.left.info.script;
    const b = sides.right.info.script;
    if (typeof a !== 'string' || typeof b !== 'string') {
      ui.scriptStatus.textContent = 'The runner sent no script for ' + (typeof a !== 'string' ? '#' + sides.left.id : '#' + sides.right.id);
      return;
    }
    if (a === b) {
      ui.scriptStatus.textContent = 'Same script';
      return;
    }
    ui.scriptStatus.textContent = 'Comparing the scripts…';
    const left = scriptLines(a);
    const right = scriptLines(b);
    let result;
    try {
      const msg = { left: [packLines(left)], right: [packLines(right)] };
      result = await runDiff(msg, packedBuffers(msg.left.concat(msg.right)));
    } catch (e) {
      if (mine === seq) ui.scriptStatus.textContent = 'The scripts could not be compared: ' + errorText(e);
      return;
    }
    if (mine !== seq) return;
    ui.scriptStatus.textContent = 'Scripts differ: ' + differenceSummary(result.differences);
    const scriptRows = unifiedRows(left, right, result);
    const frag = document.createDocumentFragment();
    const shown = Math.min(scriptRows.length, MAX_SCRIPT_ROWS);
    for (let r = 0; r < shown; r++) frag.appendChild(buildRow(scriptRows[r], 'unified', null, null));
    if (shown < scriptRows.length) frag.appendChild(el('div', 'cmp-row cmp-skip', '⋯ ' + (scriptRows.length - shown) + ' more rows not shown'));
    ui.scriptDiff.textContent = '';
    ui.scriptDiff.appendChild(frag);
    ui.scriptDiff.hidden = false;
  }

  // ---- the worker ------------------------------------------------------------------

  /** @type {Worker | null} */
  let worker = null;
  let requestId = 0;
  /** @type {Map<number, {resolve: (r: any) => void, reject: (e: Error) => void, timer: ReturnType<typeof setTimeout>, onProgress?: (p: unknown) => void}>} */
  const waiting = new Map();
  let workerRefused = false; // the browser would not start a worker: the page does the work
  /** @type {unknown} the outputs the worker holds (posted with this key) */
  let workerHolds = null;
  let sidesKey = 0;
  /** @type {WeakMap<object, number>} */
  const keys = new WeakMap();

  /** @param {Error} e */
  function dropWorker(e) {
    if (worker) worker.terminate();
    worker = null;
    workerHolds = null;
    waiting.forEach(function (w) {
      clearTimeout(w.timer);
      w.reject(e);
    });
    waiting.clear();
  }

  function startWorker() {
    const w = new Worker(deps.workerUrl);
    w.onmessage = function (ev) {
      const m = ev.data || {};
      const entry = waiting.get(m.id);
      if (!entry) return;
      if (m.progress !== undefined) {
        if (entry.onProgress) entry.onProgress(m.progress);
        return;
      }
      waiting.delete(m.id);
      clearTimeout(entry.timer);
      if (m.ok) entry.resolve(m.result);
      else entry.reject(Object.assign(new Error(String(m.error)), { stale: !!m.stale, read: !!m.read, refused: !!m.refused }));
    };
    w.onerror = function (ev) {
      if (ev && ev.preventDefault) ev.preventDefault();
      dropWorker(new Error('the compare worker failed' + (ev && ev.message ? ': ' + ev.message : '')));
    };
    return w;
  }

  /**
   * One request to the worker; its answer's result.
   * @param {Record<string, unknown>} msg
   * @param {Transferable[]} [transfer] buffers of `msg` moved to the worker
   * @param {number} [timeoutMs]
   * @param {(p: unknown) => void} [onProgress] the worker's progress messages for it
   * @returns {Promise<any>}
   */
  function request(msg, transfer, timeoutMs = DIFF_TIMEOUT_MS, onProgress) {
    if (!worker) worker = startWorker();
    const w = worker;
    const id = ++requestId;
    return new Promise(function (resolve, reject) {
      const timer = setTimeout(function () {
        if (worker === w) dropWorker(new Error('it took longer than ' + timeoutMs / 1000 + ' s'));
      }, timeoutMs);
      waiting.set(id, { resolve: resolve, reject: reject, timer: timer, onProgress: onProgress });
      w.postMessage(Object.assign({ id: id }, msg), transfer || []);
    });
  }

  /**
   * A diff in the worker; where no worker can be started (a browser that refuses it) the
   * page does the work itself.
   * @param {Record<string, unknown>} msg
   * @param {Transferable[]} [transfer]
   * @returns {Promise<import('./diff.js').DiffResult>}
   */
  function runDiff(msg, transfer) {
    try {
      return request(msg, transfer);
    } catch (e) {
      return Promise.resolve().then(function () {
        return diffLines(unpackLines(msg.left), unpackLines(msg.right), /** @type {any} */ (msg));
      });
    }
  }

  /**
   * The outputs' diff with the options shown. The outputs are posted once; a diff with
   * other options asks the worker to use what it holds.
   * @param {{left: Side, right: Side}} s
   * @param {() => void} onRead called once outputs the worker reads are in
   * @returns {Promise<import('./diff.js').DiffResult>}
   */
  async function diffOutputs(s, onRead) {
    let key = keys.get(s);
    if (key === undefined) {
      key = ++sidesKey;
      keys.set(s, key);
    }
    if (s.left.remote) {
      if (workerHolds === key && worker) {
        try {
          return takeExcerpts(s, await request({ type: 'held', key: key, ignoreNumbers: ignoreNumbers }));
        } catch (e) {
          if (!(e instanceof Error && /** @type {any} */ (e).stale)) throw e;
        }
      }
      const msg = { type: 'read', key: key, ignoreNumbers: ignoreNumbers, maxLines: MAX_COMPARE_LINES, rpc: rpcEndpoint(), sides: [readRequest(s.left), readRequest(s.right)] };
      /** @type {Promise<any>} */
      let answer;
      try {
        answer = request(msg, [], READ_TIMEOUT_MS, onRead);
      } catch (e) {
        // No worker here: the page reads the outputs and diffs them itself.
        workerRefused = true;
        const both = await Promise.all([readSide(s.left.id, s.left.info), readSide(s.right.id, s.right.info)]);
        s.left = both[0];
        s.right = both[1];
        onRead();
        return diffLines(s.left.lines, s.right.lines, { ignoreNumbers: ignoreNumbers, leftFirstLineNumber: s.left.first, rightFirstLineNumber: s.right.first });
      }
      const result = takeExcerpts(s, await answer);
      workerHolds = key;
      return result;
    }
    const opts = { key: key, ignoreNumbers: ignoreNumbers, leftFirstLineNumber: s.left.first, rightFirstLineNumber: s.right.first };
    if (workerHolds === key && worker) {
      try {
        return await runDiff(opts);
      } catch (e) {
        if (!(e instanceof Error && /** @type {any} */ (e).stale)) throw e;
      }
    }
    // Packed afresh for each posting: the buffers move to the worker.
    const left = await packPieces(s.left.lines);
    const right = await packPieces(s.right.lines);
    workerHolds = key;
    return runDiff(Object.assign({ left: left, right: right }, opts), packedBuffers(left.concat(right)));
  }

  /**
   * The worker's answer to a read or held request: the lines the rows show go to the sides.
   * @param {{left: Side, right: Side}} s
   * @param {any} answer
   * @returns {import('./diff.js').DiffResult}
   */
  function takeExcerpts(s, answer) {
    const left = spreadExcerpt(answer.left);
    const right = spreadExcerpt(answer.right);
    s.left.lines = left;
    s.left.first = answer.left.first;
    s.left.truncated = !!answer.left.truncated;
    s.right.lines = right;
    s.right.first = answer.right.first;
    s.right.truncated = !!answer.right.truncated;
    return answer.diff;
  }

  // The page's JSON-RPC endpoint and headers (its access token), for the worker's calls.
  function rpcEndpoint() {
    const r = /** @type {NonNullable<CompareDeps['rpcRequest']>} */ (deps.rpcRequest)('session_logs', {});
    return { url: r.url, init: cloneableInit(r.init) };
  }

  /**
   * What the worker needs to read a side: its id, record and result's request.
   * @param {Side} side
   */
  function readRequest(side) {
    const info = side.info || {};
    /** @type {{url: string, init: RequestInit} | null} */
    let count = null;
    if (!isLive(info.status)) {
      const r = deps.resultRequest(side.id);
      count = { url: r.url, init: cloneableInit(r.init) };
    }
    return { id: side.id, info: { status: info.status, started_at_ms: info.started_at_ms, ended_at_ms: info.ended_at_ms }, count: count };
  }

  // ---- drawing ---------------------------------------------------------------------

  function queueDraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(function () {
      drawQueued = false;
      draw();
    });
  }

  function draw() {
    const range = visibleRows(ui.scroller.scrollTop, ui.scroller.clientHeight, ROW_HEIGHT, rows.length, OVERSCAN_ROWS);
    const frag = document.createDocumentFragment();
    const left = sides ? sides.left.id : 0;
    const right = sides ? sides.right.id : 0;
    for (let r = range.from; r < range.to; r++) {
      const row = buildRow(rows[r], layout, left, right);
      if (rows[r].difference !== undefined && rows[r].difference === current) row.classList.add('cmp-current');
      frag.appendChild(row);
    }
    ui.windowEl.style.transform = 'translateY(' + range.from * ROW_HEIGHT + 'px)';
    ui.windowEl.textContent = '';
    ui.windowEl.appendChild(frag);
  }

  function clearOutput() {
    rows = [];
    starts = [];
    ui.spacer.style.height = '0px';
    ui.windowEl.textContent = '';
    showPosition();
  }

  /**
   * One row. Line numbers link to the line in its session when the ids are given.
   * @param {import('./diff.js').DiffRow} row
   * @param {string} how 'unified' or 'split'
   * @param {number | null} leftId
   * @param {number | null} rightId
   * @returns {HTMLElement}
   */
  function buildRow(row, how, leftId, rightId) {
    const div = el('div', 'cmp-row cmp-' + row.type);
    if (row.type === 'skip') {
      const count = row.count || 0;
      div.appendChild(el('span', 'cmp-skip-text', '⋯ ' + count + (count === 1 ? ' unchanged line' : ' unchanged lines')));
      return div;
    }
    if (how === 'split') {
      div.append(num(row.left, leftId), text(row.left, row.type === 'change' || row.type === 'del' ? 'cmp-old' : ''));
      div.append(num(row.right, rightId), text(row.right, row.type === 'change' || row.type === 'add' ? 'cmp-new' : ''));
      return div;
    }
    const sign = row.type === 'del' ? '−' : row.type === 'add' ? '+' : ' ';
    const signEl = el('span', 'cmp-sign', sign);
    signEl.setAttribute('aria-hidden', 'true');
    const shown = row.type === 'add' ? row.right : row.left;
    div.append(num(row.type === 'add' ? undefined : row.left, leftId), num(row.type === 'del' ? undefined : row.right, rightId), signEl, text(shown, ''));
    if (row.type !== 'same') div.setAttribute('aria-label', (row.type === 'del' ? 'Only in #' + leftId : 'Only in #' + rightId) + ': ' + (shown ? clip(shown.text) : ''));
    return div;
  }

  /**
   * @param {import('./diff.js').RowSide | undefined} s
   * @param {number | null} id
   */
  function num(s, id) {
    if (!s) return el('span', 'cmp-num cmp-blank');
    if (id == null) return el('span', 'cmp-num', String(s.n));
    const a = /** @type {HTMLAnchorElement} */ (el('a', 'cmp-num', String(s.n)));
    a.href = '#/sessions/' + id + '?line=' + s.n;
    a.setAttribute('aria-label', 'Line ' + s.n + ' of #' + id);
    return a;
  }

  /**
   * @param {import('./diff.js').RowSide | undefined} s
   * @param {string} extra
   */
  function text(s, extra) {
    if (!s) return el('span', 'cmp-text cmp-blank');
    const span = el('span', 'cmp-text' + (extra ? ' ' + extra : '') + (s.kind === 'stderr' ? ' cmp-stderr' : ''), s.text);
    if (s.text.length > 40) span.title = clip(s.text);
    return span;
  }

  // ---- differences -----------------------------------------------------------------

  /** @param {number} d */
  function goTo(d) {
    if (d < 0 || d >= starts.length) return;
    current = d;
    showPosition(); // first: a change of its text must not move the scroller after the scroll
    ui.scroller.scrollTop = Math.max(0, (starts[d] - NAV_CONTEXT_ROWS) * ROW_HEIGHT);
    draw();
  }

  function showPosition() {
    const n = starts.length;
    ui.prev.disabled = n === 0;
    ui.next.disabled = n === 0;
    ui.position.textContent = n === 0 || current < 0 ? '' : 'Difference ' + (current + 1) + ' of ' + n;
  }

  /** @param {KeyboardEvent} ev */
  function onKey(ev) {
    if (ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey || !deps.isShown() || isTyping(ev.target)) return;
    if (ev.key === 'n') goTo(nextDifference(current, starts.length));
    else if (ev.key === 'p') goTo(previousDifference(current, starts.length));
    else return;
    ev.preventDefault();
  }
  document.addEventListener('keydown', onKey);

  // ---- state ----------------------------------------------------------------------

  /** @param {string} how */
  function setLayout(how) {
    if (how === layout) return;
    layout = how;
    try {
      localStorage.setItem(LAYOUT_KEY, how);
    } catch (e) {
      // storage refused: the choice lasts for this page
    }
    showLayout();
    const keep = current;
    relayout();
    if (keep >= 0) goTo(keep);
  }

  /**
   * @param {boolean} busy
   * @param {string} summary
   */
  function setBusy(busy, summary) {
    ui.summary.textContent = summary;
    ui.scroller.setAttribute('aria-busy', String(busy));
  }

  /** @param {string} message */
  function fail(message) {
    setBusy(false, '');
    clearOutput();
    showError(message);
  }

  /** @param {string | null} message */
  function showError(message) {
    ui.error.hidden = message == null;
    ui.error.textContent = '';
    if (message == null) return;
    ui.error.append(icon('bi-exclamation-triangle'), message);
  }

  /** @param {string[]} notes */
  function setNotes(notes) {
    ui.notes.textContent = '';
    for (const n of notes) ui.notes.appendChild(el('div', null, n));
  }

  return {
    open: open,
    /** The diff on screen, for tests and benchmarks: null until one is shown. */
    result: function () {
      return diff;
    },
  };
}

/**
 * A "Compare with previous run" button: leads to the comparison with run `previous`, or,
 * when there is none, stays in place (focusable, so the reason is read out) and says why.
 * @param {HTMLElement | null} btn
 * @param {number | null} previous
 * @param {string} reason why there is none
 */
export function showPreviousRun(btn, previous, reason) {
  if (!btn) return;
  const none = previous == null;
  btn.setAttribute('aria-disabled', String(none));
  btn.classList.toggle('is-unavailable', none);
  btn.title = none ? reason : 'Compare with #' + previous;
  btn.dataset.previous = none ? '' : String(previous);
}

// Lets the page handle input and paint before going on.
function nextTask() {
  return new Promise(function (resolve) {
    setTimeout(resolve, 0);
  });
}

/**
 * A request's settings as a message can carry them: headers as a plain object, no body.
 * @param {RequestInit | undefined} init
 * @returns {RequestInit}
 */
function cloneableInit(init) {
  /** @type {Record<string, string>} */
  const headers = {};
  new Headers((init && init.headers) || {}).forEach(function (v, k) {
    headers[k] = v;
  });
  /** @type {RequestInit} */
  const out = { headers: headers };
  if (init && init.credentials) out.credentials = init.credentials;
  if (init && init.cache) out.cache = init.cache;
  return out;
}

/** @param {unknown} status */
function isLive(status) {
  const s = lowerText(status);
  return s === 'running' || s === 'pending';
}

/** @param {unknown} s */
function lowerText(s) {
  return typeof s === 'string' ? s.toLowerCase() : '';
}

/** @param {string} s */
function clip(s) {
  return s.length > MAX_TITLE_CHARS ? s.slice(0, MAX_TITLE_CHARS) + '…' : s;
}

/** @param {unknown} e */
function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}

/** @param {EventTarget | null} node */
function isTyping(node) {
  if (!(node instanceof HTMLElement)) return false;
  if (node.isContentEditable || node.tagName === 'TEXTAREA' || node.tagName === 'SELECT') return true;
  if (node.tagName !== 'INPUT') return false;
  const type = /** @type {HTMLInputElement} */ (node).type;
  return type !== 'checkbox' && type !== 'radio' && type !== 'button' && type !== 'submit';
}

function readLayout() {
  try {
    return localStorage.getItem(LAYOUT_KEY) === 'split' ? 'split' : 'unified';
  } catch (e) {
    return 'unified';
  }
}

/**
 * @param {string} tag
 * @param {string | null} className
 * @param {string} [textContent]
 * @returns {HTMLElement}
 */
function el(tag, className, textContent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textContent != null) node.textContent = textContent;
  return node;
}

/** @param {string} name */
function icon(name) {
  const i = el('i', 'bi ' + name);
  i.setAttribute('aria-hidden', 'true');
  return i;
}

/**
 * @param {string} className
 * @param {string} iconName
 * @param {string} label
 * @param {string} [key] a key that does the same, shown beside the label
 * @returns {HTMLButtonElement}
 */
function button(className, iconName, label, key) {
  const b = /** @type {HTMLButtonElement} */ (el('button', className));
  b.type = 'button';
  b.append(icon(iconName), ' ' + label);
  if (key) {
    const k = el('kbd', 'compare-key', key);
    k.setAttribute('aria-hidden', 'true');
    b.append(' ', k);
  }
  return b;
}
