// @ts-nocheck -- the readers' many callbacks and the viewer component's API are not typed yet.
// Reading a session's output: the log viewers, the backlog's paging (ended sessions by
// several walkers at once), the live stream, the result in brief, and what both log panes
// (Session Detail, Logs tab) are given of the page. Also the keys that go to "Find in log".

import { BACKLOG_PAGE_LIMIT, createSliceMerger, ignoresAfter, linesWithin, planSlices } from './backlog.js';
import { $, authHeaders, rpcCall, sendRpc, setShown, state, toast, Transport, url } from './core.js';
import { extras } from './extras.js';
import { errorText, fmtDuration, fmtTs, statusBadge } from './format.js';
import { earliestLinesGone, eventToLine, sessionEnded } from './lines.js';
import { isLiveStatus } from './pane.js';
import { switchTab } from './router.js';
import { listedSession, loadSessions } from './sessions.js';

// The wait before a stream that gave up (an answer that was not a stream) is opened again.
const STREAM_REOPEN_MS = 3000;

// Ctrl+F (Cmd+F) and "/" go to "Find in log" wherever a log is shown, not only from inside
// it: the browser's own find sees only the few rows drawn. "/" typed into a field stays
// a character; the viewer's own keys (handled first) are left alone.
const FIND_INPUT_IDS = ['logs-viewer-find', 'detail-log-viewer-find'];

// What a log pane (web/dashboard/pane.js) uses of the page; each pane is given its own.
/** @returns {import('./pane.js').PaneEnv} */
export function paneEnv() {
  return {
    rpcCall: rpcCall,
    toast: toast,
    errorText: errorText,
    createView: createLogView,
    fetchBacklog: fetchBacklog,
    fetchResult: fetchResult,
    earliestLinesGone: earliestLinesGone,
    openStream: openSessionStream,
    listedSession: listedSession,
    statusBadgeHtml: statusBadge,
    fmtTs: fmtTs,
    fmtDuration: fmtDuration,
    countLines: countLines,
    afterStop: function () {
      loadSessions();
    },
    rerun: rerunScript,
  };
}

// Pages through session_logs until the runner has no more, handing each page to
// onPage(lines, before): `before` says the lines come ahead of every line handed so far
// (an ended session is read from its end first, so its last lines show at once).
// Stops early (returning false) when isCurrent says the answer is stale.
// While handOver() says a live tail will follow, paging also stops once it reaches lines
// stamped after it began: the tail continues from there (its replay skips what the
// backlog showed), so a session printing faster than pages arrive cannot hold the view.
// With infoCall (the session_get asked for at the same time as the first page), an ended
// session's other pages are fetched at once (fetchEndedBacklog); `known`, a record of the
// session already at hand, lets an ended one skip the wait for that answer.
// `inOrder`: pages strictly from the first line on, for a reader who keeps a place that
// lines put in above it would move.
export async function fetchBacklog(id, onPage, isCurrent, handOver, infoCall, known, inOrder) {
  if (!inOrder && sessionEnded(known)) return fetchEndedBacklog(id, known, onPage, isCurrent, 0, null);
  const began = Date.now();
  const afterPage = function (next) {
    return handOver && next >= began && handOver() ? true : undefined;
  };
  if (!infoCall) return fetchBacklogFrom(id, onPage, isCurrent, 0, afterPage);
  const page = await rpcCall('session_logs', { session_id: Number(id), after_ts_ms: 0, limit: BACKLOG_PAGE_LIMIT });
  const info = await infoCall.catch(function () {
    return null;
  });
  if (isCurrent && !isCurrent()) return false;
  const lines = page && Array.isArray(page.lines) ? page.lines : [];
  const next = page && page.next_ts_ms;
  const more = lines.length > 0 && typeof next === 'number' && next > 0;
  // An ended session's first page waits: its end is read and shown first.
  if (more && !inOrder && sessionEnded(info)) return fetchEndedBacklog(id, info, onPage, isCurrent, next, lines);
  if (lines.length) onPage(lines, false);
  if (!more || afterPage(next)) return true;
  return fetchBacklogFrom(id, onPage, isCurrent, next, afterPage);
}

// Every line the runner holds for a session (for copy and download).
export async function fetchAllLines(id) {
  const all = [];
  await fetchBacklog(id, function (lines) {
    for (let i = 0; i < lines.length; i++) all.push(lines[i]);
  });
  return all;
}

// The runner's final result of a session in brief, or null while it has none: success,
// exit_code, error (cut when long, error_cut says so) and the number of lines its outputs
// had. The service reads the whole result for it, so the page never downloads the outputs.
export async function fetchResult(id) {
  const resp = await sendRpc({
    url: new URL(url('/session-summary/' + encodeURIComponent(String(id))), location.href).href,
    init: { headers: authHeaders(), credentials: 'same-origin', cache: 'no-store' },
  });
  const data = await resp.json();
  if (data && data.error) throw new Error(data.error.message || 'rpc error');
  return data && data.result ? data.result : null;
}

export function wireFindKeys() {
  document.addEventListener('keydown', function (ev) {
    if (ev.defaultPrevented || ev.altKey) return;
    const findKey = (ev.key === 'f' || ev.key === 'F') && (ev.ctrlKey || ev.metaKey) && !ev.shiftKey;
    const slash = ev.key === '/' && !ev.ctrlKey && !ev.metaKey && !isTypingTarget(ev.target);
    if (!findKey && !slash) return;
    const input = FIND_INPUT_IDS.map($).find(function (node) {
      return node !== null && node.getClientRects().length > 0;
    });
    if (!input) return;
    ev.preventDefault();
    input.focus();
    input.select();
  });
}

// Internals

// One log viewer (static/js/log-viewer.js renders it). dashboard.js feeds it lines;
// the viewer keeps them, follows the end, searches and exports them.
function createLogView(viewerId, autoscrollId, sessionIdOf, lineLink) {
  const lib = window.KovaLogViewer;
  const view = lib
    ? lib.create({
        viewerId: viewerId,
        autoscrollId: autoscrollId,
        label: 'Output of the session',
        lineLink: lineLink,
        fileName: function () {
          return 'session-' + sessionIdOf() + '.log';
        },
        fetchAll: function () {
          return fetchAllLines(sessionIdOf());
        },
        toast: toast,
      })
    : null;
  if (view) return view;
  // Without the component (its script failed to load) the rest of the page still works.
  const noop = function () {};
  return {
    push: noop,
    pushAll: noop,
    prependAll: noop,
    clear: noop,
    follow: noop,
    setRunnerDropped: noop,
    setLoaded: noop,
    revealLine: function () {
      return false;
    },
    lineCount: function () {
      return 0;
    },
    droppedCount: function () {
      return 0;
    },
    following: function () {
      return true;
    },
  };
}

// The backlog of an ended session, read by several page walkers at once: its time span
// is cut into slices, each paged from its start. The last slice is short and handed
// over first, so the session's end shows after one answer; each earlier slice follows,
// ahead of what is shown, once it is complete and every later one has been handed over.
// Falls back to one walker when the session's times are unknown or the runner does not
// page by time. Lines up to `start` (a timestamp) are `firstLines` (not yet handed over)
// or none.
async function fetchEndedBacklog(id, info, onPage, isCurrent, start, firstLines) {
  const inOrder = function () {
    if (firstLines) onPage(firstLines, false);
    return fetchBacklogFrom(id, onPage, isCurrent, start);
  };
  const bounds = planSlices(start, info && info.started_at_ms, info && info.ended_at_ms);
  if (!bounds) return inOrder();
  const last = bounds.length - 1;
  const merger = createSliceMerger(bounds.length, onPage);
  if (firstLines) merger.add(0, firstLines);
  let stale = false;
  let unpaged = false;
  const walk = async function (j) {
    const lo = bounds[j];
    const hi = j < last ? bounds[j + 1] : Infinity;
    let after = lo;
    for (;;) {
      const page = await rpcCall('session_logs', { session_id: Number(id), after_ts_ms: after, limit: BACKLOG_PAGE_LIMIT });
      if (unpaged) return;
      if (stale || (isCurrent && !isCurrent())) {
        stale = true;
        merger.stop();
        return;
      }
      const lines = page && Array.isArray(page.lines) ? page.lines : [];
      if (after === lo && ignoresAfter(j, lines, lo)) {
        unpaged = true; // the runner answered from its start: it ignores after_ts_ms
        merger.stop();
        return;
      }
      const n = linesWithin(lines, hi);
      if (n > 0) merger.add(j, n < lines.length ? lines.slice(0, n) : lines);
      const nextTs = page && page.next_ts_ms;
      if (!lines.length || n < lines.length || typeof nextTs !== 'number' || nextTs <= after) break;
      after = nextTs;
      if (j === last) merger.flush();
    }
    merger.finish(j);
    merger.flush();
  };
  await Promise.all(
    bounds.map(function (b, j) {
      return walk(j);
    })
  );
  if (stale) return false;
  // A runner that ignores after_ts_ms gave every walker its first lines: one walker then.
  if (unpaged) return merger.handed() ? true : inOrder();
  return true;
}

// Pages on, one at a time, from the lines after `after`. afterPage(next), when given, is
// asked after each page and ends the paging with its answer unless that is undefined.
async function fetchBacklogFrom(id, onPage, isCurrent, after, afterPage) {
  for (;;) {
    const page = await rpcCall('session_logs', { session_id: Number(id), after_ts_ms: after, limit: BACKLOG_PAGE_LIMIT });
    if (isCurrent && !isCurrent()) return false;
    const lines = page && Array.isArray(page.lines) ? page.lines : [];
    if (lines.length === 0) return true;
    onPage(lines);
    const next = page.next_ts_ms;
    // A runner that does not page (no next_ts_ms, or one that does not advance) has
    // given everything it will give.
    if (typeof next !== 'number' || next <= after) return true;
    after = next;
    if (afterPage) {
      const verdict = await afterPage(next);
      if (verdict !== undefined) return verdict;
    }
  }
}

function countLines(n) {
  state.lineCounter += n;
  state.totalLineCount += n;
}

// Opens a live stream of one session. Calls onLine for each new line, onOpen on every
// (re)connection and onEnded once the runner says the session is over after a break.
function openSessionStream(sessionId, filter, handlers) {
  // An id that is not a plain number stays one escaped path segment.
  const segment = /^\d+$/.test(String(sessionId)) ? String(sessionId) : encodeURIComponent(String(sessionId));
  const es = Transport.openEventStream(url('/sse/session/' + segment), { headers: authHeaders });
  const onEvent = function (ev) {
    const line = eventToLine(ev, filter);
    if (line) handlers.onLine(line);
  };
  es.addEventListener('open', function () {
    filter.opened();
    handlers.onOpen();
  });
  es.addEventListener('stdout', onEvent);
  es.addEventListener('stderr', onEvent);
  es.addEventListener('message', onEvent);
  // The stream reconnects by itself after a drop, but gives up for good when an answer is
  // not a stream (a 502 while the runner is away): then reopen here.
  const waiting = function () {
    if (!handlers.isCurrent(es) || es.readyState === Transport.OPEN) return;
    handlers.onWaiting();
    if (es.readyState === Transport.CLOSED) {
      setTimeout(function () {
        if (handlers.isCurrent(es)) handlers.restart();
      }, STREAM_REOPEN_MS);
    }
  };
  es.addEventListener('error', function () {
    handlers.onBreak();
    rpcCall('session_get', { session_id: Number(sessionId) }).then(function (info) {
      extras.notifier.noteRecord(Number(sessionId), info);
      if (!handlers.isCurrent(es)) return;
      if (isLiveStatus(info && info.status)) return waiting();
      // The stream may have broken before the session's last lines (a drop just before the
      // end): those are read from the runner, then the end is reported.
      readMissedLines(sessionId, filter, handlers, es).then(function () {
        if (handlers.isCurrent(es)) handlers.onEnded();
      });
    }, waiting);
  });
  return es;
}

// The lines the runner holds that a broken stream did not deliver, handed to onLine as the
// stream would have, each once.
async function readMissedLines(sessionId, filter, handlers, es) {
  filter.opened();
  const onPage = function (lines) {
    for (let i = 0; i < lines.length; i++) {
      if (filter.accept(lines[i].timestamp_ms)) handlers.onLine(lines[i]);
    }
  };
  try {
    await fetchBacklogFrom(sessionId, onPage, function () {
      return handlers.isCurrent(es);
    }, filter.since());
  } catch (e) {
    console.warn('reading the lines after a broken stream failed', e);
  }
}

// Copies a script into the Run Script form and goes there (Re-run in either pane).
function rerunScript(text) {
  const src = $('run-script-source');
  if (src) src.value = text;
  setShown('run-script-result-wrap', false);
  switchTab('run');
  toast('Script copied to Run Script tab — edit and re-run', 'info');
}

function isTypingTarget(node) {
  if (!(node instanceof Element)) return false;
  if (node.closest('[contenteditable=""], [contenteditable="true"]')) return true;
  const tag = node.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (node.getAttribute('type') || 'text').toLowerCase();
  return ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'].indexOf(type) < 0;
}
