// @ts-nocheck -- the page and worker glue is not typed yet; the engine it imports is checked.
// Sessions list machinery for the dashboard.
//
// - The list engine: keys the runner's sessions by id, diffs each answer against the last
//   one, keeps the sorted order and the status counts. The page runs it in a worker (this
//   same file, loaded with new Worker) so that parsing and diffing a list of 100,000
//   sessions never blocks the page; without a worker it runs inline.
// - The page's model of the list (records by slot, lower-cased texts for the filter) and
//   the source that feeds it from session_list answers.
// - A windowed list: only the rows in view (plus a margin) are in the document.
//
// Bundled into the classic script js/session-table.js, which the page loads and also starts as
// its worker: in the page it publishes window.KovaSessionTable; in a worker it answers messages.

import { DEFAULT_SORT, answerSessions, createEngine, field, isLive, lower } from './engine.js';

// Records per message from the worker. A part travels as typed arrays (moved, not
// copied) and the page makes its records from them in a few milliseconds per part.
const PART_SIZE = 2000;
// Status code of a record sent whole (its shape is not the usual one).
const WHOLE = 255;

// ======================================================================================
// Parts: changed records as columns
// A record of the usual shape (a numeric id, a text status, start and end times that are
// numbers or null) travels as one entry of each column; any other record travels whole.
// The page reads only these four fields of a listed session, so columns carry no others.
// ======================================================================================

function isTime(v) {
  return v === null || (typeof v === 'number' && isFinite(v));
}

function usualShape(rec) {
  return (
    rec !== null &&
    typeof rec === 'object' &&
    typeof rec.id === 'number' &&
    isFinite(rec.id) &&
    typeof rec.status === 'string' &&
    isTime(rec.started_at_ms) &&
    isTime(rec.ended_at_ms)
  );
}

// Records recs[from..to) of slots[from..to) as one part: { slots, ids, started, ended,
// codes, statuses (code -> text), whole ([position, record] pairs), transfer (buffers) }.
function packPart(slots, recs, from, to) {
  const n = to - from;
  const part = {
    slots: new Int32Array(n),
    ids: new Float64Array(n),
    started: new Float64Array(n),
    ended: new Float64Array(n),
    codes: new Uint8Array(n),
    statuses: [],
    whole: [],
  };
  const codeOf = new Map();
  for (let i = 0; i < n; i++) {
    const rec = recs[from + i];
    part.slots[i] = slots[from + i];
    let code = usualShape(rec) ? codeOf.get(rec.status) : WHOLE;
    if (code === undefined && part.statuses.length < WHOLE) {
      code = part.statuses.length;
      part.statuses.push(rec.status);
      codeOf.set(rec.status, code);
    }
    if (code === undefined || code === WHOLE) {
      part.codes[i] = WHOLE;
      part.whole.push(i, rec);
      continue;
    }
    part.codes[i] = code;
    part.ids[i] = rec.id;
    part.started[i] = rec.started_at_ms === null ? NaN : rec.started_at_ms;
    part.ended[i] = rec.ended_at_ms === null ? NaN : rec.ended_at_ms;
  }
  part.transfer = [part.slots.buffer, part.ids.buffer, part.started.buffer, part.ended.buffer, part.codes.buffer];
  return part;
}

// The records of a part, in its order.
function unpackPart(part) {
  const n = part.slots.length;
  const recs = new Array(n);
  for (let i = 0; i < n; i++) {
    const code = part.codes[i];
    if (code === WHOLE) continue;
    const started = part.started[i];
    const ended = part.ended[i];
    recs[i] = {
      id: part.ids[i],
      status: part.statuses[code],
      started_at_ms: started === started ? started : null,
      ended_at_ms: ended === ended ? ended : null,
    };
  }
  for (let k = 0; k < part.whole.length; k += 2) recs[part.whole[k]] = part.whole[k + 1];
  return recs;
}

// ======================================================================================
// Worker: parse, diff and sort off the page's main thread
// ======================================================================================

function runWorker(scope) {
  const engine = createEngine();
  let lastSeq = 0;
  const decoder = new TextDecoder();
  scope.onmessage = function (ev) {
    const m = ev.data || {};
    if (m.type === 'sort') {
      const order = engine.setSort(m.key, m.dir, Date.now());
      scope.postMessage({ type: 'order', seq: m.seq, order: order }, [order.buffer]);
      return;
    }
    if (m.type === 'fetch') {
      fetchList(m.seq, m.req);
      return;
    }
    if (m.type !== 'list') return;
    let sessions;
    try {
      sessions = m.seq < lastSeq ? null : answerSessions(m.buf ? JSON.parse(decoder.decode(m.buf)) : m.data);
    } catch (e) {
      sessions = e;
    }
    applyList(m.seq, sessions);
  };

  // The browser loads the locale's date and number formats on their first use in the
  // process, tens of milliseconds; done here while the first answer is on its way, it
  // spares the page's thread that cost at its first formatted time or number.
  let localeLoaded = false;
  function loadLocaleFormats() {
    if (localeLoaded) return;
    localeLoaded = true;
    try {
      new Date(0).toLocaleString();
      new Intl.NumberFormat().format(0);
    } catch (e) {
      // the page formats without this head start
    }
  }

  // Sends the page's session_list request from here, so the answer's bytes are received
  // and read on this thread; answers are taken in the order they complete.
  function fetchList(seq, req) {
    const sent = fetch(req.url, req.init);
    loadLocaleFormats();
    sent
      .then(function (resp) {
        // The status travels with the error: a 401 tells the page to ask for the token.
        if (!resp.ok) throw Object.assign(new Error('rpc HTTP ' + resp.status), { status: resp.status });
        return resp.arrayBuffer();
      })
      .then(function (buf) {
        return seq < lastSeq ? null : answerSessions(JSON.parse(decoder.decode(buf)));
      })
      .catch(function (e) {
        return e instanceof Error ? e : new Error(String(e));
      })
      .then(function (sessions) {
        applyList(seq, sessions);
      });
  }

  // sessions: the answer's list, an Error, or null for an answer overtaken by a newer one.
  function applyList(seq, sessions) {
    if (sessions === null || seq < lastSeq) {
      scope.postMessage({ type: 'stale', seq: seq });
      return;
    }
    if (sessions instanceof Error) {
      scope.postMessage({ type: 'error', seq: seq, message: sessions.message, status: sessions.status || 0 });
      return;
    }
    lastSeq = seq;
    const out = engine.apply(sessions, Date.now());
    for (let i = 0; i < out.upSlots.length; i += PART_SIZE) {
      const part = packPart(out.upSlots, out.upRecs, i, Math.min(i + PART_SIZE, out.upSlots.length));
      const transfer = part.transfer;
      delete part.transfer;
      part.type = 'part';
      part.seq = seq;
      scope.postMessage(part, transfer);
    }
    const transfer = [out.removed.buffer];
    ['runner', 'order', 'newest'].forEach(function (k) {
      if (out[k]) transfer.push(out[k].buffer);
    });
    scope.postMessage(
      { type: 'done', seq: seq, removed: out.removed, runner: out.runner, order: out.order, newest: out.newest, counts: out.counts, upserts: out.upSlots.length },
      transfer
    );
  }
}

const host = typeof self !== 'undefined' ? self : globalThis;
const inWorker = typeof window === 'undefined' && typeof host.postMessage === 'function' && typeof host.importScripts === 'function';
if (inWorker) runWorker(host);

// ======================================================================================
// Page side: the model of the list
// ======================================================================================

function createModel() {
  const model = {
    recs: [], // slot -> record
    idText: [], // slot -> id as lower-cased text
    statusText: [], // slot -> status, lower-cased
    version: [], // slot -> changes seen, so rows know when to rebuild
    runner: new Int32Array(0),
    order: new Int32Array(0),
    newest: new Int32Array(0),
    counts: { total: 0, running: 0, pending: 0, failed: 0, succeeded: 0, cancelled: 0 },
    sort: { key: DEFAULT_SORT.key, dir: DEFAULT_SORT.dir },
    // Called with the records of each upsert (new or changed sessions), when set.
    onUpsert: null,
    upsert: function (slots, recs) {
      for (let i = 0; i < slots.length; i++) {
        const s = slots[i];
        const r = recs[i];
        model.recs[s] = r;
        model.idText[s] = lower(field(r, 'id'));
        model.statusText[s] = lower(field(r, 'status'));
        model.version[s] = (model.version[s] || 0) + 1;
      }
      if (model.onUpsert) model.onUpsert(recs);
    },
    remove: function (slots) {
      for (let i = 0; i < slots.length; i++) {
        const s = slots[i];
        model.recs[s] = undefined;
        model.idText[s] = '';
        model.statusText[s] = '';
        model.version[s] = (model.version[s] || 0) + 1;
      }
    },
    reset: function () {
      model.recs.length = 0;
      model.idText.length = 0;
      model.statusText.length = 0;
      model.version.length = 0;
      model.runner = new Int32Array(0);
      model.order = new Int32Array(0);
      model.newest = new Int32Array(0);
    },
    // The records in the runner's order (a new array).
    records: function () {
      const out = new Array(model.runner.length);
      for (let i = 0; i < out.length; i++) out[i] = model.recs[model.runner[i]];
      return out;
    },
    // Slots of `order` whose id or status text contains `text` (lower-case); all when empty.
    filter: function (order, text) {
      if (text === '') return order;
      const out = new Int32Array(order.length);
      let k = 0;
      for (let i = 0; i < order.length; i++) {
        const s = order[i];
        if (model.idText[s].indexOf(text) >= 0 || model.statusText[s].indexOf(text) >= 0) out[k++] = s;
      }
      return out.subarray(0, k);
    },
  };
  return model;
}

// Feeds the model from session_list answers. submit() resolves, in the order of the
// answers, to a change summary, or to null for an answer overtaken by a newer one.
function createSource(workerUrl, model) {
  let worker = null;
  let engine = null;
  const waiting = new Map(); // seq -> { resolve, reject, upserts }
  let sortWaiter = null;
  let sortSeq = 0;

  function useInline(reason) {
    if (worker) worker.terminate();
    worker = null;
    engine = createEngine();
    model.reset();
    // Answers in flight went with the worker: their callers ask again, now inline.
    waiting.forEach(function (w) {
      w.reject(Object.assign(new Error('sessions worker stopped: ' + reason), { retry: true }));
    });
    waiting.clear();
    if (sortWaiter) sortWaiter(null);
    sortWaiter = null;
  }

  try {
    worker = new Worker(workerUrl);
    worker.onmessage = onMessage;
    worker.onerror = function (e) {
      if (e && e.preventDefault) e.preventDefault();
      console.warn('sessions worker failed; the list is processed on the page', e && e.message);
      useInline((e && e.message) || 'error');
    };
  } catch (e) {
    engine = createEngine();
  }

  function finish(seq, out) {
    model.remove(out.removed);
    if (out.runner) model.runner = out.runner;
    if (out.order) model.order = out.order;
    if (out.newest) model.newest = out.newest;
    model.counts = out.counts;
    return { upserts: out.upserts, removed: out.removed.length, orderChanged: !!out.order, newestChanged: !!out.newest };
  }

  function onMessage(ev) {
    const m = ev.data || {};
    if (m.type === 'order') {
      if (m.seq !== sortSeq || !sortWaiter) return;
      model.order = m.order;
      const done = sortWaiter;
      sortWaiter = null;
      done(true);
      return;
    }
    const w = waiting.get(m.seq);
    if (!w) return;
    if (m.type === 'part') {
      model.upsert(m.slots, unpackPart(m));
      return;
    }
    waiting.delete(m.seq);
    if (m.type === 'stale') w.resolve(null);
    else if (m.type === 'error') w.reject(Object.assign(new Error(m.message), { status: m.status }));
    else if (m.type === 'done') w.resolve(finish(m.seq, m));
  }

  function applyInline(sessions) {
    if (sessions instanceof Error) throw sessions;
    const out = engine.apply(sessions, Date.now());
    model.upsert(out.upSlots, out.upRecs);
    out.upserts = out.upSlots.length;
    return finish(0, out);
  }

  function post(seq, msg, transfer) {
    return new Promise(function (resolve, reject) {
      waiting.set(seq, { resolve: resolve, reject: reject });
      worker.postMessage(msg, transfer || []);
    });
  }

  return {
    // True while a worker runs: it can send session_list itself (fetch below).
    canFetch: function () {
      return !!worker && typeof fetch === 'function';
    },
    // The worker sends `req` ({ url, init } for fetch) and applies its answer; resolves
    // as submit does, or rejects with the call's error (e.g. "rpc HTTP 502").
    fetch: function (seq, req) {
      return post(seq, { type: 'fetch', seq: seq, req: req });
    },
    // `resp` is a fetch Response of a session_list call that answered 2xx.
    submit: async function (seq, resp) {
      if (worker && typeof resp.arrayBuffer === 'function') {
        const buf = await resp.arrayBuffer();
        if (worker) {
          return new Promise(function (resolve, reject) {
            waiting.set(seq, { resolve: resolve, reject: reject });
            worker.postMessage({ type: 'list', seq: seq, buf: buf }, [buf]);
          });
        }
        return applyInline(answerSessions(JSON.parse(new TextDecoder().decode(buf))));
      }
      const data = await resp.json();
      if (worker) {
        return new Promise(function (resolve, reject) {
          waiting.set(seq, { resolve: resolve, reject: reject });
          worker.postMessage({ type: 'list', seq: seq, data: data });
        });
      }
      return applyInline(answerSessions(data));
    },
    // Sorts the whole list; resolves to true once the model's order follows it.
    sort: function (key, dir) {
      model.sort = { key: key, dir: dir };
      if (!worker) {
        model.order = engine.setSort(key, dir, Date.now());
        return Promise.resolve(true);
      }
      sortSeq += 1;
      if (sortWaiter) sortWaiter(false);
      return new Promise(function (resolve) {
        sortWaiter = resolve;
        worker.postMessage({ type: 'sort', seq: sortSeq, key: key, dir: dir });
      });
    },
  };
}

// ======================================================================================
// Windowed list: only the items in view are in the document
// ======================================================================================

// opts: scroller (the scrolling element), pad (gets the padding that stands for the
// items not drawn), body (holds the drawn elements), itemTop() (offset of the first
// item inside the scroller's content), build(key) -> element, stale(el, key) -> bool,
// rowHeight (first guess, measured afterwards), overscan (items drawn beyond the view),
// stickyTop() (height covered by a sticky header, optional).
//
// Drawing for new items reads no layout: it uses the geometry measured last, and the
// next animation frame (whose layout the browser does anyway) measures the view and the
// drawn rows and draws again if they moved. So a refresh's task never forces a layout of
// the page; scrolling and resizing redraw in that frame as well.
function createWindow(opts) {
  let items = new Int32Array(0);
  let rowHeight = opts.rowHeight;
  let frame = 0;
  let drawn = new Map(); // key -> element
  let first = 0;
  let shownRange = [0, 0];
  // Until the first measurement: the view at the top of the list, as high as the screen.
  const geo = { scrollTop: 0, view: 0, itemTop: 0 };

  function measure() {
    const s = opts.scroller;
    geo.scrollTop = s.scrollTop;
    geo.view = s.clientHeight || window.innerHeight;
    geo.itemTop = opts.itemTop();
  }

  function range() {
    const view = geo.view || (window.screen && window.screen.height) || 1000;
    // Before the first measurement the view is a guess as high as the screen, more than
    // the list's part of it: no rows beyond it, so the page's first frame of rows stays
    // small; the frame that measures adds the rows around the view.
    const over = geo.view ? opts.overscan : 0;
    const top = geo.scrollTop - geo.itemTop;
    const start = Math.max(0, Math.floor(top / rowHeight) - over);
    const end = Math.min(items.length, Math.ceil((top + view) / rowHeight) + over);
    return [Math.min(start, end), end];
  }

  // Puts the items of the range in the body; reads no layout.
  function render() {
    const [start, end] = range();
    const next = new Map();
    const els = [];
    for (let i = start; i < end; i++) {
      const key = items[i];
      let el = drawn.get(key);
      if (el && opts.stale(el, key)) {
        const fresh = opts.build(key);
        const focused = document.activeElement === el;
        if (el.parentNode) el.parentNode.replaceChild(fresh, el);
        if (focused) fresh.focus();
        el = fresh;
      } else if (!el) el = opts.build(key);
      next.set(key, el);
      els.push(el);
    }
    drawn.forEach(function (el, key) {
      if (!next.has(key) && el.parentNode) el.parentNode.removeChild(el);
    });
    // Elements kept from the last draw keep their places (and focus); new ones go in between.
    const body = opts.body;
    let cursor = body.firstChild;
    for (let i = 0; i < els.length; i++) {
      const el = els[i];
      if (cursor === el) cursor = cursor.nextSibling;
      else body.insertBefore(el, cursor);
    }
    while (cursor) {
      const nextSibling = cursor.nextSibling;
      body.removeChild(cursor);
      cursor = nextSibling;
    }
    drawn = next;
    first = start;
    shownRange = [start, end];
    opts.pad.style.paddingTop = start * rowHeight + 'px';
    opts.pad.style.paddingBottom = (items.length - end) * rowHeight + 'px';
  }

  // Rows may be a fraction of a pixel high; the mean over the drawn ones is exact enough
  // for positions 100,000 rows down. True when it differs from the one in use.
  function measureRows() {
    if (drawn.size === 0) return false;
    const from = drawn.get(items[shownRange[0]]);
    const to = drawn.get(items[shownRange[1] - 1]);
    if (!from || !to) return false;
    const h = (to.getBoundingClientRect().bottom - from.getBoundingClientRect().top) / drawn.size;
    if (h > 0 && Math.abs(h - rowHeight) > 0.001) {
      rowHeight = h;
      return true;
    }
    return false;
  }

  function onFrame() {
    frame = 0;
    measure();
    const [start, end] = range();
    if (start !== shownRange[0] || end !== shownRange[1]) render();
    if (measureRows()) {
      render();
      schedule();
    }
  }

  function schedule() {
    if (!frame) frame = requestAnimationFrame(onFrame);
  }

  // Measures now (a layout when one is pending) and draws.
  function draw() {
    measure();
    render();
    schedule();
  }

  opts.scroller.addEventListener('scroll', schedule, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(schedule).observe(opts.scroller);

  return {
    // Shows these keys (in order) at once, from the last measured geometry.
    setItems: function (keys) {
      items = keys;
      render();
      schedule();
    },
    items: function () {
      return items;
    },
    draw: draw,
    drawn: function () {
      return drawn;
    },
    // Scrolls so that the item at this position is in view, draws, returns its element.
    reveal: function (index) {
      if (index < 0 || index >= items.length) return null;
      measure();
      const s = opts.scroller;
      const top = geo.itemTop + index * rowHeight;
      const covered = opts.stickyTop ? opts.stickyTop() : 0;
      if (top < geo.scrollTop + covered) s.scrollTop = top - covered;
      else if (top + rowHeight > geo.scrollTop + geo.view) s.scrollTop = top + rowHeight - geo.view;
      draw();
      return drawn.get(items[index]) || null;
    },
    indexOf: function (key) {
      for (let i = first; i < items.length; i++) if (items[i] === key) return i;
      for (let i = 0; i < first && i < items.length; i++) if (items[i] === key) return i;
      return -1;
    },
  };
}

if (!inWorker) {
  host.KovaSessionTable = {
    createModel: createModel,
    createSource: createSource,
    createWindow: createWindow,
    createEngine: createEngine,
    packPart: packPart,
    unpackPart: unpackPart,
    isLive: isLive,
    DEFAULT_SORT: DEFAULT_SORT,
  };
}
