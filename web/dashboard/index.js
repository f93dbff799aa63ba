// @ts-nocheck -- the page glue is not typed yet; the pure modules it imports are checked.
// Kova Runner Rhai dashboard: sessions, run form, logs, statistics, admin and docs.
// Bundled into the classic script js/dashboard.js; only the functions that inline handlers
// and generated markup call are published on window (see "Published functions").

import { BACKLOG_PAGE_LIMIT, createSliceMerger, ignoresAfter, linesWithin, planSlices } from './backlog.js';
import { createSessionExtras } from './session-extras.js';
import { createLogPane, isLiveStatus } from './pane.js';
import { parseRoute } from './route.js';
import { createSearchView } from '../search/view.js';
import { earlierIds, findPreviousRun } from '../compare/pack.js';
import { createCompareView, showPreviousRun } from '../compare/view.js';

// ======================================================================================
// Core: constants, page-wide state, requests
// ======================================================================================

const THEME_KEY = 'kova-runner-rhai-theme';
const HISTORY_LEN = 60;
const TAB_NAMES = {
  sessions: 'Sessions',
  run: 'Run Script',
  logs: 'Logs',
  stats: 'Stats',
  admin: 'Admin',
  docs: 'Docs',
  detail: 'Detail',
  search: 'Search',
  compare: 'Compare',
};
const TAB_TO_ROUTE = {
  sessions: '/sessions',
  run: '/run',
  logs: '/logs',
  stats: '/stats',
  admin: '/admin',
  docs: '/docs',
  detail: '/sessions',
  search: '/search',
  compare: '/sessions',
};
// Statuses the stylesheet colours; any other text a runner sends shows as it comes in a
// neutral badge, never as class names of its own choosing.
const STYLED_STATUSES = ['pending', 'running', 'succeeded', 'failed', 'cancelled', 'timed_out'];
// The list refresh's pace: every SESSIONS_REFRESH_MS while a session is live or the page is
// in use, each quiet refresh then waiting SESSIONS_REFRESH_BACKOFF times longer, up to
// SESSIONS_IDLE_REFRESH_MS. A large list is hundreds of kilobytes per refresh.
const SESSIONS_REFRESH_MS = 5000;
const SESSIONS_IDLE_REFRESH_MS = 30000;
const SESSIONS_REFRESH_BACKOFF = 2;
// Showing the page fires both visibilitychange and focus: one refresh is enough for both.
const SESSIONS_REFRESH_MIN_GAP_MS = 1000;
// The relay refuses request bodies over this size (413); the Run form checks first.
const MAX_REQUEST_BYTES = 2 * 1024 * 1024;
// Statements of a runner stand-in named beside the Run form: its few are all shown, a
// runaway list from a broken one is not.
const MAX_STAND_IN_STATEMENTS = 12;
// Scripts up to this size are highlighted; a larger one shows as plain text at once.
const HIGHLIGHT_MAX_CHARS = 100 * 1024;
// A script is highlighted in a worker, given up (it stays plain) after this long: some
// scripts of that size (many raw strings) take highlight.js seconds.
const HIGHLIGHT_BUDGET_MS = 3000;
const LIVE_TAIL_KEY = 'kova-logs-live-tail';
const SCRIPT_FOLDED_KEY = 'kova-detail-script-folded';
const STREAM_REOPEN_MS = 3000;

const BASE_PATH = readBasePath();
const Transport = window.KovaTransport;
// The access token lives in this origin's own storage (per scheme, host and port), never in
// a cookie, which the browser would also send to every other port of the host.
const TOKEN_KEY = 'kova-runner-rhai-token:' + BASE_PATH;
let accessToken = takeAccessToken();
let rpcId = 1;
let lineCounter = 0;
let totalLineCount = 0;
let lastThroughput = 0;
let activeSessionsHistory = new Array(HISTORY_LEN).fill(0);
let throughputHistory = new Array(HISTORY_LEN).fill(0);
const selectedSessions = new Set();
let sidebarSessionsChart = null;
let sidebarThroughputChart = null;
let statsSessionsChart = null;
let statsThroughputChart = null;

// Order guards: a late answer never overwrites what a newer request produced.
let sessionsRequestSeq = 0;
let sessionsAppliedSeq = 0;

// Notification of a session's end, its export, a re-run with its settings (session-extras.js).
const extras = createSessionExtras({
  basePath: BASE_PATH,
  toast: toast,
  navigate: navigate,
  rpcCall: rpcCall,
  fetchAllLines: fetchAllLines,
  fetchResult: fetchResult,
  addEnvVarRow: addEnvVarRow,
  detailSessionId: function () {
    return detailPane.sessionId();
  },
  errorText: errorText,
});

function sessionTableUrl() {
  const tag = document.querySelector('script[src*="/static/js/session-table.js"]');
  return tag ? tag.src : url('/static/js/session-table.js');
}

function readBasePath() {
  const meta = document.querySelector('meta[name="base-path"]');
  return (meta && meta.getAttribute('content')) || '';
}

function url(p) {
  return BASE_PATH + p;
}

function $(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function setShown(id, shown) {
  const el = $(id);
  if (el) el.style.display = shown ? '' : 'none';
}

function isChecked(id, whenMissing) {
  const el = $(id);
  return el ? !!el.checked : whenMissing;
}

function lower(s) {
  if (typeof s === 'string') return s.toLowerCase();
  try {
    return s == null ? '' : String(s).toLowerCase();
  } catch (e) {
    return ''; // an object without a usable text form (a broken runner's answer)
  }
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

// One call's request (absolute URL, fetch options); each takes the next id.
function rpcRequest(method, params) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: rpcId, method: method, params: params || {} });
  rpcId += 1;
  return {
    url: new URL(url('/rpc'), location.href).href,
    init: { method: 'POST', headers: Object.assign({ 'content-type': 'application/json' }, authHeaders()), body: body, credentials: 'same-origin' },
  };
}

// Sends one request and resolves to its 2xx response, body unread.
async function sendRpc(req) {
  const resp = await fetch(req.url, req.init);
  if (!resp.ok) {
    if (resp.status === 401) tokenRefused();
    throw Object.assign(new Error('rpc HTTP ' + resp.status), { status: resp.status });
  }
  return resp;
}

function rpcFetch(method, params) {
  return sendRpc(rpcRequest(method, params));
}

async function rpcCall(method, params) {
  const resp = await rpcFetch(method, params);
  const data = await resp.json();
  if (data && data.error) throw new Error(data.error.message || 'rpc error');
  return data ? data.result : undefined;
}

function markStatus(ok) {
  const dot = $('status-dot');
  if (dot) dot.classList.toggle('disconnected', !ok);
  setText('status-label', ok ? 'Connected' : 'Disconnected');
  setText('last-updated', new Date().toLocaleTimeString());
}

// ======================================================================================
// Access token: taken from the address, kept in this origin's storage, asked for when missing
// ======================================================================================

function readStoredToken() {
  try {
    const t = localStorage.getItem(TOKEN_KEY);
    return Transport.isToken(t) ? t : '';
  } catch (e) {
    return '';
  }
}

function storeToken(token) {
  try {
    localStorage.setItem(TOKEN_KEY, token);
  } catch (e) {
    // storage refused (a locked-down profile): the token lasts as long as the page
  }
}

// A token handed over as #token=... moves into storage and out of the address bar (and so
// out of the history), keeping the route.
function takeAccessToken() {
  const taken = Transport.takeFragmentToken(location.hash);
  if (taken.token === null) return readStoredToken();
  try {
    history.replaceState(history.state, '', location.pathname + location.search + taken.hash);
  } catch (e) {
    location.hash = taken.hash;
  }
  if (!taken.token) return readStoredToken();
  storeToken(taken.token);
  return taken.token;
}

function authHeaders() {
  return accessToken ? { Authorization: 'Bearer ' + accessToken } : {};
}

// The service refused a call for want of the token (or a stale one): say so, once, and
// offer the field to paste it into.
function tokenRefused() {
  const prompt = $('token-prompt');
  if (!prompt || !prompt.hidden) return;
  setText(
    'token-prompt-text',
    accessToken
      ? 'The service refused the access token this page holds. Paste its current token.'
      : 'This dashboard needs its access token. Open the address its run command printed (it ends in #token=...), or paste the token here.'
  );
  setText('token-error', '');
  prompt.hidden = false;
  const input = $('token-input');
  const active = document.activeElement;
  if (input && (!active || active === document.body)) input.focus();
}

function wireTokenPrompt() {
  const form = $('token-form');
  if (!form) return;
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const input = $('token-input');
    const text = input ? input.value.trim() : '';
    if (text.length < 16 || !Transport.isToken(text)) {
      setText('token-error', 'A token is at least 16 characters: letters, digits and - _ . ~ only.');
      if (input) input.focus();
      return;
    }
    accessToken = text;
    storeToken(text);
    if (input) input.value = '';
    $('token-prompt').hidden = true;
    loadSessions();
    adminRefreshHealth();
  });
}

// ======================================================================================
// Formatters
// ======================================================================================

function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function fmtTs(ms) {
  if (ms === 0 || ms == null) return '-';
  try {
    return new Date(ms).toLocaleString();
  } catch (e) {
    return String(ms);
  }
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

function fmtDuration(ms) {
  if (ms == null || typeof ms !== 'number' || isNaN(ms) || ms < 0) return '-';
  if (ms < 1000) return Math.floor(ms) + 'ms';
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + 's';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ' + pad2(s % 60) + 's';
  return Math.floor(m / 60) + 'h ' + pad2(m % 60) + 'm';
}

function statusBadge(status) {
  const s = lower(status) || 'pending';
  return '<span class="' + statusBadgeClass(s) + '"><span class="status-indicator"></span>' + escapeHtml(s) + '</span>';
}

// Classes of the badge of a lower-cased status.
function statusBadgeClass(s) {
  return 'status-badge ' + (STYLED_STATUSES.indexOf(s) >= 0 ? 'status-' + s : 'status-other');
}

// Duration of a session: to its end, or to now while it runs.
function sessionDuration(s) {
  if (!s || s.started_at_ms == null) return 0;
  const end = s.ended_at_ms != null ? s.ended_at_ms : Date.now();
  return end - s.started_at_ms;
}

// ======================================================================================
// Work for later
// What the first view does not need (the charts, a document in the hidden Docs tab, its
// highlighting) waits for idle moments and runs one piece per idle callback, so that no
// piece lengthens the page's start or a refresh; showing the tab a piece belongs to runs
// that tab's pieces at once.
// ======================================================================================

// The longest a piece waits for an idle moment on a page that is never idle.
const LATER_TIMEOUT_MS = 2000;
const laterQueue = []; // { pane, fn }, in the order they were asked for
let laterScheduled = false;

function requestIdle(fn) {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(fn, { timeout: LATER_TIMEOUT_MS });
  else setTimeout(fn, 1);
}

function runPiece(fn) {
  try {
    fn();
  } catch (e) {
    console.warn('deferred work failed', e);
  }
}

// Runs fn in an idle moment, or as soon as the pane with id `pane` is shown.
function runLater(pane, fn) {
  laterQueue.push({ pane: pane, fn: fn });
  scheduleLater();
}

// A promise settled the way runLater runs a piece.
function whenIdle(pane) {
  return new Promise(function (resolve) {
    runLater(pane, resolve);
  });
}

function scheduleLater() {
  if (laterScheduled || laterQueue.length === 0) return;
  laterScheduled = true;
  requestIdle(function () {
    laterScheduled = false;
    const piece = laterQueue.shift();
    if (piece) runPiece(piece.fn);
    scheduleLater();
  });
}

function runPaneWork(pane) {
  for (let i = 0; i < laterQueue.length; ) {
    if (laterQueue[i].pane === pane) runPiece(laterQueue.splice(i, 1)[0].fn);
    else i += 1;
  }
}

function paneShown(pane) {
  const el = $(pane);
  return el !== null && el.classList.contains('active');
}

// ======================================================================================
// Toasts
// ======================================================================================

const TOAST_ICONS = {
  success: 'bi-check-circle',
  error: 'bi-x-circle',
  warning: 'bi-exclamation-triangle',
  info: 'bi-info-circle',
};
const TOAST_MAX = 5;
const TOAST_MS = 5000;

function toast(message, kind) {
  const k = kind || 'info';
  const box = $('toast-container');
  if (!box) return;
  while (box.children.length >= TOAST_MAX) box.removeChild(box.firstElementChild);
  const item = document.createElement('div');
  item.className = 'toast-item toast-' + k;
  const icon = document.createElement('i');
  icon.className = 'bi ' + (Object.prototype.hasOwnProperty.call(TOAST_ICONS, k) ? TOAST_ICONS[k] : TOAST_ICONS.info);
  const text = document.createElement('span');
  text.textContent = message;
  item.append(icon, text);
  box.appendChild(item);
  setTimeout(function () {
    if (item.parentNode) item.parentNode.removeChild(item);
  }, TOAST_MS);
}

// ======================================================================================
// Tabs and the hash router
// ======================================================================================

function activePaneId() {
  const pane = document.querySelector('.tab-pane.active');
  return pane ? pane.id : null;
}

function switchTabOnly(tabId) {
  // Leaving the detail view stops its tail; answers for it are not applied any more.
  if (activePaneId() === 'tab-detail' && tabId !== 'detail') detailPane.leave();
  document.querySelectorAll('#main-tabs button').forEach(function (btn) {
    btn.classList.toggle('active', btn.getAttribute('data-tab') === tabId);
  });
  document.querySelectorAll('.tab-pane').forEach(function (pane) {
    pane.classList.toggle('active', pane.id === 'tab-' + tabId);
  });
  runPaneWork('tab-' + tabId);
  focusNewView($('tab-' + tabId));
}

// A navigation started from inside a view (a session link, "Back", "New Session", the run
// form) hides the control that had focus; focus then moves to the view now shown, so that
// keyboard and screen-reader users go on from there instead of from the top of the page.
// Focus on the tab bar, the docs links or anything still visible stays where it is, and a
// page just loaded keeps its focus at the top.
function focusNewView(pane) {
  if (!pane) return;
  const current = document.activeElement;
  const left = current != null && current.closest('.tab-pane') !== null && !current.closest('.tab-pane.active');
  if (!left) return;
  if (!pane.hasAttribute('tabindex')) pane.setAttribute('tabindex', '-1');
  pane.focus({ preventScroll: true });
}

function switchTab(tabId) {
  navigate(Object.prototype.hasOwnProperty.call(TAB_TO_ROUTE, tabId) ? TAB_TO_ROUTE[tabId] : '/sessions');
}

function navigate(path) {
  const target = '#' + path;
  if (location.hash === target) {
    applyRouteSafely(path);
  } else {
    location.hash = target;
  }
}

function applyRoute(route) {
  const seg = route.segments;
  switch (route.resource) {
    case 'sessions':
      if (seg.length === 0) break;
      if (seg[1] === 'logs') {
        openLogsForSession(seg[0], route.params.line);
        announceRoute('logs', { session: seg[0] }, 'sessions/' + seg[0] + '/logs');
      } else {
        openSessionDetail(seg[0], route.params.line);
        announceRoute('detail', { session: seg[0] }, 'sessions/' + seg[0]);
      }
      return;
    case 'run':
      describeStandIn();
    // falls through
    case 'stats':
    case 'admin':
      switchTabOnly(route.resource);
      announceRoute(route.resource, {}, route.resource);
      return;
    case 'logs': {
      const fromQuery = route.params.session_id;
      const id = fromQuery != null && fromQuery !== '' ? fromQuery : seg[0];
      if (id != null && id !== '') {
        openLogsForSession(id, route.params.line);
        announceRoute('logs', { session: id }, 'logs?session_id=' + id);
      } else {
        switchTabOnly('logs');
        announceRoute('logs', {}, 'logs');
      }
      return;
    }
    case 'search':
      switchTabOnly('search');
      announceRoute('search', {}, openSearch(route.params));
      return;
    case 'compare':
      switchTabOnly('compare');
      compareView().open(seg);
      announceRoute('compare', { compare: seg }, 'compare/' + seg.join('/'));
      return;
    case 'docs': {
      const doc = seg[0] || 'overview.md';
      switchTabOnly('docs');
      loadDoc(doc);
      announceRoute('docs', { doc: doc }, 'docs/' + doc);
      return;
    }
    default:
      break;
  }
  switchTabOnly('sessions');
  announceRoute('sessions', {}, 'sessions');
}

// A fragment that cannot be parsed (a malformed escape) leaves the view as it is.
function applyRouteSafely(input) {
  let route;
  try {
    route = parseRoute(input);
  } catch (e) {
    console.warn('route not applied', input, e);
    return;
  }
  applyRoute(route);
}

function onHashChange() {
  applyRouteSafely(location.hash);
}

function applyInitialRoute() {
  const h = location.hash;
  if (h === '' || h === '#' || h === '#/') navigate('/sessions');
  else applyRouteSafely(h);
}

// ======================================================================================
// Host shell: route announcements and breadcrumbs
// ======================================================================================

function announceRoute(tabId, extras, urlSegment) {
  try {
    const kr = window.KovaRoute;
    if (!kr || typeof kr.replace !== 'function') return;
    const crumbs = [
      { label: 'Kova Runner Rhai', id: 'root' },
      { label: TAB_NAMES[tabId] || tabId, id: 'tab:' + tabId },
    ];
    if (extras.session != null) crumbs.push({ label: '#' + extras.session, id: 'session:' + extras.session });
    else if (extras.doc != null) crumbs.push({ label: extras.doc, id: 'doc:' + extras.doc });
    else if (extras.compare && extras.compare.length === 2 && extras.compare.every(isDigits)) {
      crumbs.push({ label: '#' + extras.compare.join(' ↔ #'), id: 'compare:' + extras.compare.join('/') });
    }
    kr.replace({ breadcrumbs: crumbs, url_segment: urlSegment });
  } catch (e) {
    // The host is optional; a failure to tell it changes nothing here.
  }
}

function onBreadcrumb(id) {
  if (typeof id !== 'string') return;
  if (id === 'root') navigate('/sessions');
  else if (id.indexOf('tab:') === 0) switchTab(id.slice(4));
  else if (id.indexOf('session:') === 0 && /^\d+$/.test(id.slice(8))) navigate('/sessions/' + id.slice(8));
  else if (id.indexOf('doc:') === 0 && isBuiltInDoc(id.slice(4))) navigate('/docs/' + id.slice(4));
  else if (/^compare:\d+\/\d+$/.test(id)) navigate('/compare/' + id.slice(8));
}

function isDigits(s) {
  return /^\d+$/.test(s);
}

function bindKovaRoute() {
  try {
    const kr = window.KovaRoute;
    if (kr && typeof kr.onBreadcrumb === 'function') kr.onBreadcrumb(onBreadcrumb);
  } catch (e) {
    // no host integration
  }
}

// ======================================================================================
// Theme
// ======================================================================================

function applyTheme(mode) {
  document.documentElement.setAttribute('data-bs-theme', mode);
  const icon = $('theme-icon');
  if (icon) icon.className = mode === 'light' ? 'bi bi-moon-fill' : 'bi bi-sun-fill';
}

function toggleTheme() {
  const current = document.documentElement.getAttribute('data-bs-theme') || 'dark';
  const next = current === 'dark' ? 'light' : 'dark';
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch (e) {
    // storage unavailable: the choice lasts for this page only
  }
  applyTheme(next);
}

function wireTheme() {
  let stored = null;
  try {
    stored = localStorage.getItem(THEME_KEY);
  } catch (e) {
    stored = null;
  }
  applyTheme(stored || 'dark');
  const btn = $('theme-toggle');
  if (btn) btn.addEventListener('click', toggleTheme);
}

// ======================================================================================
// Log viewers (Logs tab and Session Detail) and the replay filter of live streams
// ======================================================================================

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
async function fetchBacklog(id, onPage, isCurrent, handOver, infoCall, known, inOrder) {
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

function sessionEnded(info) {
  return !!info && typeof info.status === 'string' && info.status !== '' && !isLiveStatus(info.status);
}

// The list's record of a session when the list has it (no request needed).
function listedSession(id) {
  const slot = sessionModel.idText.indexOf(String(id).toLowerCase());
  return slot >= 0 ? sessionModel.recs[slot] || null : null;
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

// Every line the runner holds for a session (for copy and download).
async function fetchAllLines(id) {
  const all = [];
  await fetchBacklog(id, function (lines) {
    for (let i = 0; i < lines.length; i++) all.push(lines[i]);
  });
  return all;
}

// The runner's final result of a session in brief, or null while it has none: success,
// exit_code, error (cut when long, error_cut says so) and the number of lines its outputs
// had. The service reads the whole result for it, so the page never downloads the outputs.
async function fetchResult(id) {
  const resp = await sendRpc({
    url: new URL(url('/session-summary/' + encodeURIComponent(String(id))), location.href).href,
    init: { headers: authHeaders(), credentials: 'same-origin', cache: 'no-store' },
  });
  const data = await resp.json();
  if (data && data.error) throw new Error(data.error.message || 'rpc error');
  return data && data.result ? data.result : null;
}

// Lines of an ended session that the runner captured but no longer holds in its ring:
// its result counts the whole captured output, the ring only the latest lines. What the
// viewer received counts, including lines its own cap has dropped since.
function earliestLinesGone(result, view) {
  if (!result || typeof result.lines !== 'number') return 0;
  const received = view.lineCount() + view.droppedCount();
  return Math.max(0, result.lines - received);
}

function countLines(n) {
  lineCounter += n;
  totalLineCount += n;
}

// The log line carried by one stream event, or null for a replayed line.
function eventToLine(ev, filter) {
  const name = ev.type === 'message' ? null : ev.type;
  let data;
  try {
    data = JSON.parse(ev.data);
  } catch (e) {
    data = undefined;
  }
  if (!data || typeof data !== 'object') {
    return { timestamp_ms: Date.now(), kind: name || 'stdout', line: String(ev.data) };
  }
  const hasTs = typeof data.timestamp_ms === 'number';
  if (hasTs && !filter.accept(data.timestamp_ms)) return null;
  let text = data.line;
  if (text == null) text = data.text;
  if (text == null) text = ev.data;
  return {
    timestamp_ms: hasTs ? data.timestamp_ms : Date.now(),
    kind: name || (data.kind == null ? 'stdout' : data.kind),
    line: text,
  };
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
      if (!isLiveStatus(info && info.status)) handlers.onEnded();
      else waiting();
    }, waiting);
  });
  return es;
}

// What the two log panes (web/dashboard/pane.js) use of the page.
const paneEnv = {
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

// Copies a script into the Run Script form and goes there (Re-run in either pane).
function rerunScript(text) {
  const src = $('run-script-source');
  if (src) src.value = text;
  setShown('run-script-result-wrap', false);
  switchTab('run');
  toast('Script copied to Run Script tab — edit and re-run', 'info');
}

// ======================================================================================
// Sessions list
// The list lives in a model fed by a worker (session-table.js): each answer is parsed and
// diffed off the main thread, and only what changed reaches the page. The table draws the
// rows in view; sorting, the filter, the selection and the check-all box act on the data.
// ======================================================================================

const SessionTable = window.KovaSessionTable;
const sessionModel = SessionTable.createModel();
sessionModel.onUpsert = function (recs) {
  extras.notifier.noteListRecords(recs);
};
// The worker runs the very file the page loaded (same versioned URL, so the browser's cache
// serves it instead of a second download).
const sessionSource = SessionTable.createSource(sessionTableUrl(), sessionModel);
// Rows drawn beyond each edge of the view, so a short scroll shows rows at once.
const SESSION_ROWS_OVERSCAN = 10;
// First guess of a row's height (px) until a drawn row is measured.
const SESSION_ROW_HEIGHT = 37;
const SORTABLE_COLUMNS = { ID: 'id', Status: 'status', Started: 'started', Duration: 'duration' };
let sessionRows = null; // the windowed table body, once wired
let sessionView = new Int32Array(0); // slots the filter keeps, in table order
let refreshCount = 0; // successful refreshes: live rows redraw their duration on each
let timedRefreshBusy = false;
let refreshTimer = null;
let refreshDueAt = 0; // when the armed timer fires (Date.now() time)
let refreshPaceMs = SESSIONS_REFRESH_MS;
// Something happened since the last timed refresh (input, an action, live sessions): the
// next one keeps the quickest pace instead of slowing down.
let keepRefreshQuick = false;
let lastRefreshStart = 0;
let lastSessionsCache = null;

// The last session list received, in the runner's order (built when asked for).
function currentSessions() {
  if (!lastSessionsCache) lastSessionsCache = sessionModel.records();
  return lastSessionsCache;
}

// A refresh the page asks for (start-up, an action, a refresh button): the list may be about
// to change, so the timed refresh goes back to its quickest pace.
function loadSessions() {
  quickenRefresh();
  return fetchSessions();
}

async function fetchSessions() {
  lastRefreshStart = Date.now();
  const seq = ++sessionsRequestSeq;
  let change;
  try {
    // With a worker, the worker sends the call and reads the answer itself, so the
    // page's thread never receives the megabytes of a large list; only changes come back.
    const req = rpcRequest('session_list', {});
    change = sessionSource.canFetch() ? await sessionSource.fetch(seq, req) : await sessionSource.submit(seq, await sendRpc(req));
  } catch (e) {
    if (e && e.retry) return fetchSessions();
    if (e && e.status === 401) tokenRefused();
    if (seq < sessionsAppliedSeq) return;
    console.warn('session_list failed', e);
    markStatus(false);
    return;
  }
  if (!change) return; // overtaken by a newer answer
  sessionsAppliedSeq = seq;
  refreshCount += 1;
  if (change.upserts || change.removed || change.orderChanged) lastSessionsCache = null;
  extras.notifier.listApplied();
  renderSessions(change);
  updateSessionStats(sessionModel.counts);
  populateLogsSelect(change);
  markStatus(true);
  detailPane.syncWithList();
  logsPane.syncWithList();
}

function liveSessionsListed() {
  const c = sessionModel.counts;
  return !!c && c.running + c.pending > 0;
}

function armRefreshTimer(delay) {
  if (refreshTimer) clearTimeout(refreshTimer);
  refreshTimer = setTimeout(timedRefresh, delay);
  refreshDueAt = Date.now() + delay;
}

function stopRefreshTimer() {
  if (refreshTimer) clearTimeout(refreshTimer);
  refreshTimer = null;
}

// The timed refresh: one at a time, none while the page is hidden (showing it starts them
// again). The next one is armed as this one starts, so the pace does not depend on how long
// answers take; a refresh that finds live sessions brings a slow next one forward.
function timedRefresh() {
  refreshTimer = null;
  // Hidden, the list is read on only for sessions someone wants to hear the end of.
  if (document.visibilityState === 'hidden' && !extras.notifier.wantsHiddenRefresh()) return;
  const quiet = !liveSessionsListed() && !keepRefreshQuick;
  refreshPaceMs = quiet ? Math.min(refreshPaceMs * SESSIONS_REFRESH_BACKOFF, SESSIONS_IDLE_REFRESH_MS) : SESSIONS_REFRESH_MS;
  keepRefreshQuick = false;
  armRefreshTimer(refreshPaceMs);
  if (timedRefreshBusy) return;
  timedRefreshBusy = true;
  fetchSessions().finally(function () {
    timedRefreshBusy = false;
    if (liveSessionsListed()) quickenRefresh();
  });
}

// Back to the quickest pace: the next timed refresh comes within SESSIONS_REFRESH_MS.
function quickenRefresh() {
  keepRefreshQuick = true;
  refreshPaceMs = SESSIONS_REFRESH_MS;
  if (document.visibilityState === 'hidden') return;
  if (!refreshTimer || refreshDueAt - Date.now() > SESSIONS_REFRESH_MS) armRefreshTimer(SESSIONS_REFRESH_MS);
}

function startRefreshTimer() {
  refreshPaceMs = SESSIONS_REFRESH_MS;
  armRefreshTimer(SESSIONS_REFRESH_MS);
}

// Coming back to the page (shown again, or focused) refreshes at once, unless a refresh has
// just begun.
function refreshOnReturn() {
  if (document.visibilityState === 'hidden') return;
  if (Date.now() - lastRefreshStart < SESSIONS_REFRESH_MIN_GAP_MS) quickenRefresh();
  else loadSessions();
}

function onVisibilityChange() {
  if (document.visibilityState === 'hidden') {
    if (!extras.notifier.wantsHiddenRefresh()) stopRefreshTimer();
  } else refreshOnReturn();
}

// Input on the page means someone is looking: the list keeps its quickest pace meanwhile.
function wireRefreshPace() {
  document.addEventListener('visibilitychange', onVisibilityChange);
  window.addEventListener('focus', refreshOnReturn);
  ['pointerdown', 'keydown', 'wheel', 'touchstart'].forEach(function (type) {
    document.addEventListener(type, quickenRefresh, { capture: true, passive: true });
  });
}

function searchText() {
  const search = $('sessions-search');
  return search ? lower(search.value) : '';
}

function slotId(slot) {
  const rec = sessionModel.recs[slot];
  return rec && typeof rec === 'object' ? rec.id : undefined;
}

function sessionHref(id) {
  return '#/sessions/' + encodeURIComponent(String(id));
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

function statusBadgeEl(status) {
  const s = lower(status) || 'pending';
  const badge = el('span', statusBadgeClass(s));
  badge.append(el('span', 'status-indicator'), document.createTextNode(s));
  return badge;
}

function iconLink(title, icon, href) {
  const a = el('a', 'btn btn-ghost btn-sm');
  a.title = title;
  a.setAttribute('aria-label', title);
  a.href = href;
  a.appendChild(el('i', 'bi ' + icon));
  return a;
}

// One row; its handlers are delegated to the table body (wireSessionTable).
function buildSessionRow(slot) {
  const rec = sessionModel.recs[slot] || {};
  const id = rec.id;
  const href = sessionHref(id);
  const status = lower(rec.status);
  const tr = el('tr', 'session-row');
  tr.setAttribute('data-session-id', String(id));
  tr.style.cursor = 'pointer';
  tr.tabIndex = 0;
  tr.kovaSlot = slot;
  tr.kovaVersion = sessionModel.version[slot];
  tr.kovaRefresh = refreshCount;
  const box = el('input', 'form-check-input session-check');
  box.type = 'checkbox';
  box.setAttribute('data-id', String(id));
  box.setAttribute('aria-label', 'Select session ' + id);
  box.checked = selectedSessions.has(Number(id));
  const check = el('td', 'col-check');
  check.appendChild(box);
  const idCell = el('td', 'mono');
  const link = el('a', null, '#' + id);
  link.href = href;
  idCell.appendChild(link);
  const badgeCell = el('td');
  badgeCell.appendChild(statusBadgeEl(status));
  const actions = el('td', 'row-actions');
  if (isLiveStatus(status)) {
    const stop = el('button', 'btn btn-danger-custom btn-sm session-stop');
    stop.type = 'button';
    stop.title = 'Stop';
    stop.setAttribute('aria-label', 'Stop session ' + id);
    stop.appendChild(el('i', 'bi bi-stop-fill'));
    actions.appendChild(stop);
  }
  actions.append(iconLink('View detail', 'bi-layout-split', href), iconLink('Logs', 'bi-journal-text', href + '/logs'));
  tr.append(check, idCell, badgeCell, el('td', null, fmtTs(rec.started_at_ms)), el('td', null, fmtDuration(sessionDuration(rec))), actions);
  return tr;
}

function sessionRowStale(tr, slot) {
  if (tr.kovaVersion !== sessionModel.version[slot]) return true;
  return tr.kovaRefresh !== refreshCount && isLiveStatus(sessionModel.statusText[slot]);
}

// Rebuilds the filtered view when asked, then draws the rows in view. `change` is what
// the last refresh changed (none when only the filter or the sort moved).
function renderSessions(change) {
  const tbody = $('sessions-tbody');
  if (!tbody || !sessionRows) return;
  if (sessionModel.counts.total === 0) {
    sessionView = new Int32Array(0);
    sessionRows.setItems(sessionView);
    setShown('sessions-empty', true);
    return;
  }
  setShown('sessions-empty', false);
  const filter = searchText();
  if (!change || change.orderChanged || (filter !== '' && change.upserts) || sessionRows.items() !== sessionView) {
    sessionView = sessionModel.filter(sessionModel.order, filter);
  }
  sessionRows.setItems(sessionView);
}

function filterSessions() {
  renderSessions(null);
}

function syncRowChecks() {
  document.querySelectorAll('#sessions-tbody .session-check').forEach(function (box) {
    box.checked = selectedSessions.has(Number(box.getAttribute('data-id')));
  });
}

function toggleSession(id, on) {
  if (on) selectedSessions.add(Number(id));
  else selectedSessions.delete(Number(id));
  updateBulkBar();
}

// Acts on every session the filter keeps, drawn or not.
function toggleAllSessions(on) {
  for (let i = 0; i < sessionView.length; i++) {
    const id = Number(slotId(sessionView[i]));
    if (on) selectedSessions.add(id);
    else selectedSessions.delete(id);
  }
  syncRowChecks();
  updateBulkBar();
}

function clearSessionSelection() {
  selectedSessions.clear();
  syncRowChecks();
  const all = $('sessions-check-all');
  if (all) all.checked = false;
  updateBulkBar();
}

function updateBulkBar() {
  setShown('sessions-bulk-bar', selectedSessions.size > 0);
  setText('sessions-bulk-count', selectedSessions.size + ' selected');
  const compare = $('sessions-compare-btn');
  if (compare) compare.disabled = selectedSessions.size !== 2;
}

// The two selected sessions side by side, the earlier (lower id) on the left.
function compareSelectedSessions() {
  const ids = Array.from(selectedSessions).sort(function (x, y) {
    return x - y;
  });
  if (ids.length === 2) navigate('/compare/' + ids[0] + '/' + ids[1]);
}

async function stopSession(id) {
  try {
    await rpcCall('session_stop', { session_id: Number(id) });
  } catch (e) {
    toast('Stop failed: ' + errorText(e), 'error');
    return;
  }
  toast('Stop requested for #' + id, 'success');
  loadSessions();
}

async function stopSelectedSessions() {
  const ids = Array.from(selectedSessions);
  if (!ids.length) return;
  toast('Stopping ' + ids.length + ' session(s)...', 'info');
  for (const id of ids) {
    try {
      await rpcCall('session_stop', { session_id: id });
    } catch (e) {
      console.warn('stop failed for', id, e);
    }
  }
  selectedSessions.clear();
  syncRowChecks();
  updateBulkBar();
  loadSessions();
}

function viewDetail(id) {
  navigate('/sessions/' + Number(id));
}

// Header sort: a click on a sortable column sorts by it, a second click reverses.
async function sortSessionsBy(key) {
  const cur = sessionModel.sort;
  const dir = cur.key === key ? -cur.dir : key === 'started' || key === 'duration' ? -1 : 1;
  showSortState(key, dir);
  if (await sessionSource.sort(key, dir)) renderSessions(null);
}

function showSortState(key, dir) {
  document.querySelectorAll('#sessions-table th[data-sort]').forEach(function (th) {
    const on = th.getAttribute('data-sort') === key;
    th.setAttribute('aria-sort', on ? (dir === 1 ? 'ascending' : 'descending') : 'none');
  });
}

function rowOf(target) {
  const tr = target && target.closest ? target.closest('tr.session-row') : null;
  return tr && tr.kovaSlot !== undefined ? tr : null;
}

// Moves focus to the row at a position of the view, scrolling it in.
function focusRowAt(index) {
  const tr = sessionRows.reveal(Math.max(0, Math.min(sessionView.length - 1, index)));
  if (tr) tr.focus();
}

function wireSessionTable() {
  const tbody = $('sessions-tbody');
  const table = $('sessions-table');
  if (!tbody || !table) return;
  const scroller = table.closest('.list-panel') || table.parentNode;
  scroller.classList.add('sessions-scroll');
  const pad = el('div', 'sessions-window');
  table.parentNode.insertBefore(pad, table);
  pad.appendChild(table);
  const thead = table.tHead;
  sessionRows = SessionTable.createWindow({
    scroller: scroller,
    pad: pad,
    body: tbody,
    rowHeight: SESSION_ROW_HEIGHT,
    overscan: SESSION_ROWS_OVERSCAN,
    build: buildSessionRow,
    stale: sessionRowStale,
    stickyTop: function () {
      return thead ? thead.offsetHeight : 0;
    },
    itemTop: function () {
      return pad.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop + (thead ? thead.offsetHeight : 0);
    },
  });
  const all = $('sessions-check-all');
  if (all) all.setAttribute('aria-label', 'Select all sessions');
  if (thead) {
    thead.querySelectorAll('th').forEach(function (th) {
      const text = th.textContent.trim();
      if (!Object.prototype.hasOwnProperty.call(SORTABLE_COLUMNS, text)) return;
      const key = SORTABLE_COLUMNS[text];
      th.setAttribute('data-sort', key);
      const btn = el('button', 'sessions-sort', text);
      btn.type = 'button';
      btn.addEventListener('click', function () {
        sortSessionsBy(key);
      });
      th.textContent = '';
      th.appendChild(btn);
    });
    showSortState(sessionModel.sort.key, sessionModel.sort.dir);
  }
  tbody.addEventListener('click', function (ev) {
    const tr = rowOf(ev.target);
    if (!tr) return;
    const id = slotId(tr.kovaSlot);
    if (ev.target.closest('.session-stop')) stopSession(id);
    else if (!ev.target.closest('input, a, button')) viewDetail(id);
  });
  tbody.addEventListener('change', function (ev) {
    const box = ev.target;
    if (!box.classList || !box.classList.contains('session-check')) return;
    const tr = rowOf(box);
    if (tr) toggleSession(slotId(tr.kovaSlot), box.checked);
  });
  tbody.addEventListener('keydown', function (ev) {
    const tr = rowOf(ev.target);
    if (!tr || ev.target !== tr) return;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      viewDetail(slotId(tr.kovaSlot));
    } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const at = sessionRows.indexOf(tr.kovaSlot);
      if (at >= 0) focusRowAt(at + (ev.key === 'ArrowDown' ? 1 : -1));
    }
  });
}

// ======================================================================================
// Session detail
// ======================================================================================

// The detail view's log pane: its viewer, live tail and status banner.
const detailPane = createLogPane(
  {
    ids: {
      viewer: 'detail-log-viewer',
      autoscroll: 'detail-autoscroll',
      liveDot: 'detail-live-dot',
      liveText: 'detail-live-text',
      badge: 'detail-status-badge',
      meta: 'detail-meta',
      result: 'detail-result',
      stopBtn: 'detail-stop-btn',
      tailToggle: 'detail-tail-toggle',
    },
    texts: {
      reconnecting: 'reconnecting…',
      breaking: 'reconnecting…',
      loading: 'loading…',
      loadFailed: 'Failed to load session detail: ',
      backlogFailed: 'Failed to load session detail: ',
    },
    lineLink: function (id, n) {
      return '#/sessions/' + id + '?line=' + n;
    },
    isShown: function () {
      return activePaneId() === 'tab-detail';
    },
    tailWanted: function () {
      return true;
    },
    infoRequired: true,
    onInfo: function (info) {
      showDetailScript(info.script);
      findDetailPreviousRun(detailPane.sessionId(), info, detailPane.generation());
    },
    onHeader: function (id, info) {
      extras.notifier.showSession('detail', id, info);
      if (!info && id != null && id === detailPane.sessionId() && !detailPane.info()) {
        findDetailPreviousRun(id, null, detailPane.generation());
      }
    },
    rerunText: function () {
      // The plain script, also after highlighting.
      const code = $('detail-script-code');
      return code ? code.textContent : '';
    },
  },
  paneEnv
);

// Made at start-up, in a task of its own (building a viewer costs tens of milliseconds),
// or by its first use if that comes earlier.
function detailView() {
  return detailPane.view();
}

function openSessionDetail(id, line) {
  const n = Number(id);
  setShown('detail-tab-btn', true);
  setText('detail-tab-label', '#' + n);
  switchTabOnly('detail');
  setText('detail-session-id', '#' + n);
  detailPane.open(n, { line: line });
}

function showDetailScript(script) {
  const code = $('detail-script-code');
  if (!code) return;
  code.removeAttribute('data-highlighted');
  const text = script ? String(script) : '// (no script source)';
  code.textContent = text;
  // Plain text shows at once; a script up to HIGHLIGHT_MAX_CHARS is then highlighted off
  // the page (highlightInWorker), a larger one stays plain.
  if (text.length > HIGHLIGHT_MAX_CHARS || !window.hljs) return;
  const seq = detailPane.generation();
  highlightInWorker(text, 'rust').then(function (html) {
    if (html === null || seq !== detailPane.generation() || code.textContent !== text) return;
    // highlight.js escapes the source; its markup is spans of its own classes.
    code.innerHTML = html;
    code.classList.add('hljs');
    code.setAttribute('data-highlighted', 'yes');
  });
}

// The highlighted markup of `text` made by highlight.js (the page's own copy and grammar,
// from the browser's cache) in a worker; null when that fails or takes longer than
// HIGHLIGHT_BUDGET_MS, after which the worker is stopped.
function highlightInWorker(text, language) {
  const scripts = ['highlight.min.js', 'hljs-' + language + '.min.js'].map(function (file) {
    const tag = document.querySelector('script[src*="/static/js/' + file + '"]');
    return tag ? tag.src : new URL(url('/static/js/' + file), location.href).href;
  });
  const source =
    'importScripts(' + scripts.map(function (s) { return JSON.stringify(s); }).join(',') + ');' +
    'onmessage=function(e){postMessage(hljs.highlight(e.data,{language:' + JSON.stringify(language) + ',ignoreIllegals:true}).value);};';
  return new Promise(function (resolve) {
    let worker;
    const blobUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    try {
      worker = new Worker(blobUrl);
    } catch (e) {
      URL.revokeObjectURL(blobUrl);
      resolve(null);
      return;
    }
    const finish = function (html) {
      clearTimeout(timer);
      worker.terminate();
      URL.revokeObjectURL(blobUrl);
      resolve(html);
    };
    const timer = setTimeout(function () {
      finish(null);
    }, HIGHLIGHT_BUDGET_MS);
    worker.onmessage = function (e) {
      finish(typeof e.data === 'string' ? e.data : null);
    };
    worker.onerror = function (e) {
      if (e && e.preventDefault) e.preventDefault();
      finish(null);
    };
    worker.postMessage(text);
  });
}


function closeDetail() {
  detailPane.forget();
  setShown('detail-tab-btn', false);
  navigate('/sessions');
}

function detailClearLogs() {
  detailView().clear();
}

function detailToggleTail() {
  detailPane.toggleTail();
}

function detailStop() {
  return detailPane.stop();
}

function detailRerun() {
  detailPane.rerun();
  const src = $('run-script-source');
  extras.fillRerun(detailPane.sessionId(), detailPane.info(), src ? src.value : '');
}

// ======================================================================================
// Run Script form
// ======================================================================================

function addEnvVarRow() {
  const box = $('run-script-env-vars');
  if (!box) return;
  const row = document.createElement('div');
  row.className = 'env-var-row';
  row.innerHTML =
    '<input type="text" class="form-control form-control-sm env-key" placeholder="KEY" aria-label="Variable name" value="">' +
    '<input type="text" class="form-control form-control-sm env-val" placeholder="value" aria-label="Variable value" value="">' +
    '<button type="button" class="btn btn-ghost btn-sm" title="Remove variable" aria-label="Remove variable" onclick="removeEnvVarRow(this)"><i class="bi bi-x"></i></button>';
  box.appendChild(row);
}

function removeEnvVarRow(btn) {
  const row = btn && btn.closest ? btn.closest('.env-var-row') : null;
  if (row && row.parentNode) row.parentNode.removeChild(row);
}

function collectEnvVars() {
  const vars = {};
  document.querySelectorAll('#run-script-env-vars .env-var-row').forEach(function (row) {
    const k = row.querySelector('.env-key');
    const v = row.querySelector('.env-val');
    const name = k ? k.value.trim() : '';
    if (name === '') return;
    vars[name] = v ? v.value : '';
  });
  return vars;
}

function fieldValue(id) {
  const el = $(id);
  return el ? el.value : '';
}

function buildStartRequest() {
  const wd = fieldValue('run-script-working-dir');
  const timeout = parseInt(fieldValue('run-script-timeout-ms') || '0', 10);
  return {
    script: fieldValue('run-script-source'),
    working_dir: wd === '' ? '.' : wd,
    env_vars: collectEnvVars(),
    timeout_ms: isNaN(timeout) ? 0 : timeout,
    forward_logs: isChecked('run-script-forward-logs', false),
  };
}

function showStartResult(id) {
  const idText = escapeHtml(id);
  const href = '#/sessions/' + escapeHtml(encodeURIComponent(String(id)));
  setShown('run-script-result-wrap', true);
  const box = $('run-script-result');
  if (!box) return;
  box.innerHTML =
    '<div class="mono">id: <a href="' + href + '">#' + idText + '</a></div>' +
    '<a class="btn btn-sm btn-primary-custom mt-2" href="' + href + '/logs"><i class="bi bi-journal-text"></i> Open in Logs</a>';
}

// Bytes of the JSON-RPC request that would carry these parameters.
function requestBytes(method, params) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: rpcId, method: method, params: params });
  return new TextEncoder().encode(body).length;
}

async function runScriptSubmit(ev) {
  if (ev) ev.preventDefault();
  const request = buildStartRequest();
  const size = requestBytes('session_start', request);
  if (size > MAX_REQUEST_BYTES) {
    toast(
      'Script too large: the request would be ' + size.toLocaleString() + ' bytes; the limit is 2 MiB (' + MAX_REQUEST_BYTES.toLocaleString() + ' bytes)',
      'error'
    );
    return;
  }
  let id;
  try {
    const result = await rpcCall('session_start', request);
    id = result ? result.session_id : undefined;
    if (id == null) throw new Error('no session_id in response');
  } catch (e) {
    toast('session_start failed: ' + errorText(e), 'error');
    return;
  }
  toast('Session started #' + id, 'success');
  extras.rememberStart(id, request);
  showStartResult(id);
  goAndFocus('/sessions/' + id + '/logs', 'logs-viewer');
  loadSessions();
}

// Navigates and then puts focus on an element of the view shown (the new session's log,
// so that the keyboard reads and scrolls it at once instead of starting from the tab).
function goAndFocus(path, id) {
  const focus = function () {
    const target = $(id);
    if (target && target.getClientRects().length) target.focus({ preventScroll: true });
  };
  if (location.hash === '#' + path) {
    navigate(path);
    focus();
  } else {
    // Listeners run in the order they were added: the route is applied before this one.
    window.addEventListener('hashchange', focus, { once: true });
    navigate(path);
  }
}

function wireRunForm() {
  const form = $('run-script-form');
  if (!form) return;
  form.addEventListener('submit', runScriptSubmit);
  // Ctrl+Enter (Cmd+Enter) submits from any field, the script included, as in editors.
  form.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || !(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.shiftKey) return;
    ev.preventDefault();
    form.requestSubmit();
  });
}

// The detail view's script panel folds away to give the output the width; the choice is
// remembered for the next session opened.
function wireScriptFold() {
  const button = $('detail-script-toggle');
  const split = button && button.closest('.detail-split');
  if (!split) return;
  const apply = function (folded) {
    split.classList.toggle('script-folded', folded);
    button.setAttribute('aria-expanded', folded ? 'false' : 'true');
    const label = folded ? 'Show script' : 'Hide script';
    button.setAttribute('aria-label', label);
    button.title = label;
    const icon = button.querySelector('i');
    if (icon) icon.className = folded ? 'bi bi-chevron-right' : 'bi bi-chevron-left';
  };
  let stored = null;
  try {
    stored = localStorage.getItem(SCRIPT_FOLDED_KEY);
  } catch (e) {
    stored = null;
  }
  apply(stored === '1');
  button.addEventListener('click', function () {
    const folded = !split.classList.contains('script-folded');
    apply(folded);
    try {
      localStorage.setItem(SCRIPT_FOLDED_KEY, folded ? '1' : '0');
    } catch (e) {
      // the choice then lasts for this page only
    }
  });
}

// Ctrl+F (Cmd+F) and "/" go to "Find in log" wherever a log is shown, not only from inside
// it: the browser's own find sees only the few rows drawn. "/" typed into a field stays
// a character; the viewer's own keys (handled first) are left alone.
const FIND_INPUT_IDS = ['logs-viewer-find', 'detail-log-viewer-find'];
function wireFindKeys() {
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

function isTypingTarget(node) {
  if (!(node instanceof Element)) return false;
  if (node.closest('[contenteditable=""], [contenteditable="true"]')) return true;
  const tag = node.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (node.getAttribute('type') || 'text').toLowerCase();
  return ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'].indexOf(type) < 0;
}

// A runner stand-in answers stand_in_info with the statements it runs (the runner itself
// has no such method): the Run form then says what a script may use here. Asked once, the
// first time the form is shown; a failed call is asked again next time.
let standInAsked = false;
async function describeStandIn() {
  if (standInAsked) return;
  standInAsked = true;
  let info;
  try {
    info = await rpcCall('stand_in_info', {});
  } catch (e) {
    // A runner without the method says so; anything else (no token yet, a runner not up)
    // is asked again the next time the form is shown.
    if (!/method not found/i.test(errorText(e))) standInAsked = false;
    return;
  }
  const statements = info && Array.isArray(info.statements) ? info.statements : [];
  const source = $('run-script-source');
  if (!source || !statements.length || $('run-script-stand-in')) return;
  const note = el('p', 'form-text small mb-0');
  note.id = 'run-script-stand-in';
  note.appendChild(document.createTextNode('This runner is ' + String(info.name || 'a stand-in') + ', a stand-in that does not run Rhai. A script may use only '));
  const shown = statements.slice(0, MAX_STAND_IN_STATEMENTS);
  shown.forEach(function (st, i) {
    if (i > 0) note.appendChild(document.createTextNode(i === shown.length - 1 ? ' and ' : ', '));
    note.appendChild(el('code', null, String(st && st.statement)));
  });
  note.appendChild(document.createTextNode('; any other line fails the session.'));
  source.insertAdjacentElement('afterend', note);
  source.setAttribute('aria-describedby', 'run-script-stand-in');
}

// ======================================================================================
// Logs tab
// ======================================================================================

// The Logs tab's log pane: its viewer, live tail and status banner. Its tail follows the
// Live tail box and the picker, and keeps running when the tab is left.
const logsPane = createLogPane(
  {
    ids: {
      viewer: 'logs-viewer',
      autoscroll: 'logs-autoscroll',
      liveDot: 'logs-live-dot',
      liveText: 'logs-live-text',
      badge: 'logs-status-badge',
      meta: 'logs-meta',
      result: 'logs-result',
      stopBtn: 'logs-stop-btn',
      rerunBtn: 'logs-rerun-btn',
      banner: 'logs-status-banner',
    },
    texts: {
      reconnecting: 'reconnecting...',
      breaking: null,
      loading: null,
      loadFailed: 'session_logs failed: ',
      backlogFailed: 'session_logs failed: ',
    },
    lineLink: function (id, n) {
      return '#/logs?session_id=' + id + '&line=' + n;
    },
    isShown: function () {
      return true;
    },
    tailWanted: function () {
      return isChecked('logs-live-tail', false) && pickedSession() === String(logsPane.sessionId());
    },
    tailTarget: pickedSession,
    infoRequired: false,
    onHeader: function (id, info) {
      extras.notifier.showSession('logs', id == null ? null : Number(id), info);
    },
    onStatus: showPickedStatus,
    rerunText: function (info) {
      return info && info.script ? String(info.script) : '// (no script source)';
    },
  },
  paneEnv
);
// The wait before a just-started session's backlog is read: it gives the runner time to
// store the first lines.
const LOGS_FIRST_LINES_DELAY_MS = 200;

// Made as the detail view's is.
function logsView() {
  return logsPane.view();
}

function pickedSession() {
  const sel = $('logs-session-id');
  return sel ? sel.value : '';
}

// The picker's label of a session follows the status the pane has just read, ahead of the
// next list refresh.
function showPickedStatus(id, status) {
  const sel = $('logs-session-id');
  if (!sel) return;
  const value = String(id);
  const opt = Array.prototype.find.call(sel.options, function (o) {
    return o.value === value;
  });
  const text = sessionLabel({ id: value, status: status });
  if (opt && opt.text !== text) opt.text = text;
}

// The picker: the select keeps the newest sessions (and the chosen one) as options; the
// find box next to it searches every session by id or status in a windowed list.
const PICKER_SUGGESTION_HEIGHT = 28; // px, first guess until an option is measured
const PICKER_OVERSCAN = 6;
let pickerSignature = '';
let pickerRows = null;
let pickerMatches = new Int32Array(0);
let pickerActive = -1; // position in pickerMatches of the highlighted suggestion

function sessionLabel(rec) {
  return '#' + rec.id + ' [' + rec.status + ']';
}

// The slot of the session whose id has this text, or -1.
function slotOfId(text) {
  const want = lower(text);
  const order = sessionModel.runner;
  for (let i = 0; i < order.length; i++) {
    if (sessionModel.idText[order[i]] === want) return order[i];
  }
  return -1;
}

// Whether the session chosen in the picker has been in a list answer since it was chosen.
// An answer to a list asked for before the choice (the first is asked for while the page
// loads) may not know a session started since, and must not take the choice away; an answer
// that no longer holds a session it held does.
let pickerChoiceListed = true;

function choosePickerValue(sel, value) {
  ensurePickerOption(sel, value);
  sel.value = value;
  pickerChoiceListed = slotOfId(value) >= 0;
}

function populateLogsSelect() {
  const sel = $('logs-session-id');
  if (!sel) return;
  const keep = sel.value;
  const slots = Array.from(sessionModel.newest);
  const kept = keep === '' ? -1 : slotOfId(keep);
  const unlisted = keep !== '' && kept < 0 && !pickerChoiceListed;
  if (kept >= 0) pickerChoiceListed = true;
  if (kept >= 0 && slots.indexOf(kept) < 0) slots.push(kept);
  const labels = slots.map(function (slot) {
    const rec = sessionModel.recs[slot] || {};
    return [String(rec.id), sessionLabel(rec)];
  });
  const signature = JSON.stringify([keep, labels]);
  if (signature === pickerSignature && (keep === '' || kept >= 0)) return;
  pickerSignature = signature;
  const frag = document.createDocumentFragment();
  frag.appendChild(new Option('-- select session --', ''));
  labels.forEach(function (l) {
    frag.appendChild(new Option(l[1], l[0]));
  });
  sel.textContent = '';
  sel.appendChild(frag);
  if (unlisted) ensurePickerOption(sel, keep);
  if (keep !== '') sel.value = keep;
}

// Makes sure the select can show this id: its real label when the list knows it.
function ensurePickerOption(sel, value) {
  const known = Array.prototype.some.call(sel.options, function (o) {
    return o.value === value;
  });
  if (known) return;
  const slot = slotOfId(value);
  const rec = slot >= 0 ? sessionModel.recs[slot] : null;
  sel.appendChild(new Option(rec ? sessionLabel(rec) : '#' + value + ' [loading]', value));
  pickerSignature = '';
}

function pickerText() {
  const input = $('logs-session-find');
  return input ? lower(input.value.trim()).replace(/^#/, '') : '';
}

function buildSuggestion(slot) {
  const rec = sessionModel.recs[slot] || {};
  const opt = el('div', 'session-suggestion', sessionLabel(rec));
  opt.id = 'logs-session-opt-' + slot;
  opt.setAttribute('role', 'option');
  const active = pickerActive >= 0 && pickerMatches[pickerActive] === slot;
  opt.setAttribute('aria-selected', active ? 'true' : 'false');
  if (active) opt.classList.add('active');
  opt.kovaSlot = slot;
  opt.kovaVersion = sessionModel.version[slot];
  opt.kovaActive = active;
  return opt;
}

function suggestionStale(opt, slot) {
  const active = pickerActive >= 0 && pickerMatches[pickerActive] === slot;
  return opt.kovaVersion !== sessionModel.version[slot] || opt.kovaActive !== active;
}

function setPickerOpen(open) {
  const list = $('logs-session-suggestions');
  const input = $('logs-session-find');
  if (!list || !input) return;
  list.hidden = !open;
  input.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (!open) input.removeAttribute('aria-activedescendant');
}

function setPickerActive(index) {
  pickerActive = pickerMatches.length ? Math.max(0, Math.min(pickerMatches.length - 1, index)) : -1;
  const input = $('logs-session-find');
  if (pickerActive < 0) {
    if (input) input.removeAttribute('aria-activedescendant');
    pickerRows.draw();
    return;
  }
  pickerRows.reveal(pickerActive);
  if (input) input.setAttribute('aria-activedescendant', 'logs-session-opt-' + pickerMatches[pickerActive]);
}

function updateSuggestions() {
  const text = pickerText();
  pickerMatches = sessionModel.filter(sessionModel.order, text);
  setText('logs-session-none', pickerMatches.length ? '' : 'No session matches');
  setShown('logs-session-none', pickerMatches.length === 0);
  setPickerOpen(true);
  pickerActive = -1;
  pickerRows.setItems(pickerMatches);
  const list = $('logs-session-suggestions');
  if (list) list.scrollTop = 0;
  setPickerActive(0);
}

function chooseSuggestion(slot) {
  const sel = $('logs-session-id');
  const rec = sessionModel.recs[slot];
  if (!sel || !rec) return;
  const value = String(rec.id);
  choosePickerValue(sel, value);
  const input = $('logs-session-find');
  if (input) input.value = '';
  setPickerOpen(false);
  sel.dispatchEvent(new Event('change'));
}

function wireSessionPicker() {
  const sel = $('logs-session-id');
  if (!sel || $('logs-session-find')) return;
  const box = el('div', 'session-picker');
  const input = el('input', 'form-control form-control-sm');
  input.id = 'logs-session-find';
  input.type = 'text';
  input.autocomplete = 'off';
  input.placeholder = 'Find session by id or status…';
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-expanded', 'false');
  input.setAttribute('aria-controls', 'logs-session-suggestions');
  input.setAttribute('aria-label', 'Find session by id or status');
  const list = el('div', 'session-suggestions');
  list.id = 'logs-session-suggestions';
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', 'Matching sessions');
  list.hidden = true;
  const pad = el('div', 'session-suggestions-window');
  const body = el('div', 'session-suggestions-body');
  pad.appendChild(body);
  const none = el('div', 'session-suggestions-none');
  none.id = 'logs-session-none';
  none.style.display = 'none';
  list.append(none, pad);
  box.append(input, list);
  sel.parentNode.insertBefore(box, sel.nextSibling);
  pickerRows = SessionTable.createWindow({
    scroller: list,
    pad: pad,
    body: body,
    rowHeight: PICKER_SUGGESTION_HEIGHT,
    overscan: PICKER_OVERSCAN,
    build: buildSuggestion,
    stale: suggestionStale,
    itemTop: function () {
      return pad.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    },
  });
  input.addEventListener('input', updateSuggestions);
  input.addEventListener('focus', function () {
    if (input.value !== '') updateSuggestions();
  });
  input.addEventListener('blur', function () {
    setPickerOpen(false);
  });
  input.addEventListener('keydown', function (ev) {
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (list.hidden) updateSuggestions();
      else setPickerActive(pickerActive + (ev.key === 'ArrowDown' ? 1 : -1));
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      if (!list.hidden && pickerActive >= 0) chooseSuggestion(pickerMatches[pickerActive]);
    } else if (ev.key === 'Escape') {
      setPickerOpen(false);
    }
  });
  // The press must not blur the box before the click chooses.
  list.addEventListener('mousedown', function (ev) {
    ev.preventDefault();
  });
  list.addEventListener('click', function (ev) {
    const opt = ev.target.closest ? ev.target.closest('.session-suggestion') : null;
    if (opt) chooseSuggestion(opt.kovaSlot);
  });
}

function clearLogsViewer() {
  logsView().clear();
}

// Loads the whole backlog page by page, then (with Live tail ticked) continues with the
// live stream from the backlog's end, so no line is lost or shown twice.
function loadStaticLogs(explicitId) {
  const id = explicitId != null ? explicitId : pickedSession();
  if (id == null || id === '') {
    toast('Pick a session', 'warning');
    return;
  }
  return logsPane.load(String(id));
}

function startTail() {
  logsPane.startTail();
}

function stopTail() {
  logsPane.stopTail();
}

function viewLogs(id) {
  navigate('/sessions/' + Number(id) + '/logs');
}

function openLogsForSession(id, line) {
  switchTabOnly('logs');
  const sel = $('logs-session-id');
  const value = String(id);
  if (sel) choosePickerValue(sel, value);
  // A session the list shows as ended has all its lines stored: its backlog is asked for
  // at once.
  const delay = sessionEnded(listedSession(value)) ? 0 : LOGS_FIRST_LINES_DELAY_MS;
  logsPane.open(value, { line: line, delayMs: delay });
}

function wireLogsControls() {
  const live = $('logs-live-tail');
  if (live) {
    // On unless the user turned it off: opening a live session's output should show it
    // as it comes.
    let stored = null;
    try {
      stored = localStorage.getItem(LIVE_TAIL_KEY);
    } catch (e) {
      stored = null;
    }
    live.checked = stored !== '0';
    live.addEventListener('change', function () {
      try {
        localStorage.setItem(LIVE_TAIL_KEY, live.checked ? '1' : '0');
      } catch (e) {
        // the choice then lasts for this page only
      }
      if (live.checked) startTail();
      else stopTail();
    });
  }
  const sel = $('logs-session-id');
  if (sel) {
    sel.addEventListener('change', function () {
      if (sel.value === '') {
        logsPane.close();
        navigate('/logs');
      } else {
        navigate('/sessions/' + sel.value + '/logs');
      }
    });
  }
  const stop = $('logs-stop-btn');
  if (stop) stop.addEventListener('click', logsPane.stop);
  const rerun = $('logs-rerun-btn');
  if (rerun) rerun.addEventListener('click', logsPane.rerun);
}

// ======================================================================================
// Stats and charts
// ======================================================================================

const COUNTER_IDS = {
  total: ['stat-sessions-total', 'badge-sessions', 'sidebar-sessions-total', 'stats-sessions-total', 'admin-overview-sessions', 'admin-sessions-total', 'badge-admin-sessions'],
  running: ['stat-sessions-running', 'sidebar-sessions-running', 'stats-active-sessions', 'admin-overview-running', 'admin-sessions-running'],
  pending: ['sidebar-sessions-pending', 'admin-sessions-pending'],
  failed: ['stat-sessions-failed', 'sidebar-sessions-failed', 'admin-sessions-failed'],
  succeeded: ['stat-sessions-succeeded', 'admin-sessions-succeeded'],
  cancelled: ['admin-sessions-cancelled'],
};

function tickThroughput() {
  lastThroughput = lineCounter;
  lineCounter = 0;
}

function shiftWindow(win, value) {
  const next = win.slice(win.length - HISTORY_LEN + 1);
  next.push(value);
  return next;
}

// One reading from the list's status counts (computed with the list, off the page).
function updateSessionStats(counts) {
  Object.keys(COUNTER_IDS).forEach(function (key) {
    const text = String(counts[key]);
    COUNTER_IDS[key].forEach(function (id) {
      const node = $(id);
      if (node && node.textContent !== text) node.textContent = text;
    });
  });
  activeSessionsHistory = shiftWindow(activeSessionsHistory, counts.running);
  throughputHistory = shiftWindow(throughputHistory, lastThroughput);
  setText('sidebar-throughput-rate', String(lastThroughput));
  setText('stats-throughput', String(lastThroughput));
  setText('sidebar-throughput-total', String(totalLineCount));
  updateCharts();
}

function chartDataset(color, values, extra) {
  return Object.assign(
    {
      data: values.slice(),
      borderColor: color,
      backgroundColor: color + '22',
      fill: true,
      pointRadius: 0,
    },
    extra
  );
}

// Chart.js builds and draws a chart in one call, and its first chart runs much of Chart.js's
// code for the first time: longer than a task of the page should take. A chart is made
// behind a gate, a plugin that cancels every update at one of Chart.js's cancellable steps
// the gate has not opened yet; opening it one step at a time (buildChartStep) builds the
// chart in pieces: its scales, its elements, its layout, its data, then its drawing. Until
// it is drawn it takes no pointer events (they need the layout).
const CHART_GATED_HOOKS = ['beforeUpdate', 'beforeLayout', 'beforeDatasetsUpdate', 'beforeRender'];

function chartGate() {
  const gate = { id: 'kovaBuildSteps', open: 0 };
  CHART_GATED_HOOKS.forEach(function (hook, i) {
    gate[hook] = function () {
      return gate.open > i ? undefined : false;
    };
  });
  gate.beforeEvent = function () {
    return gate.open >= CHART_GATED_HOOKS.length ? undefined : false;
  };
  return gate;
}

function chartConfig(scales, tooltip, dataset) {
  return {
    type: 'line',
    data: { labels: new Array(HISTORY_LEN).fill(''), datasets: [dataset] },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: { legend: { display: false }, tooltip: tooltip },
      scales: scales,
    },
  };
}

// A chart on `canvas` behind a gate of its own, built no further than its scales.
function gatedChart(canvas, config) {
  const gate = chartGate();
  config.plugins = [gate];
  const chart = new window.Chart(canvas, config);
  chart.kovaGate = gate;
  return chart;
}

// A chart with its line, built no further than its scales: buildChartStep does the rest.
function makeChart(canvasId, scales, tooltip, dataset) {
  const canvas = $(canvasId);
  if (!canvas || !window.Chart) return null;
  try {
    return gatedChart(canvas, chartConfig(scales, tooltip, dataset));
  } catch (e) {
    console.warn('chart not drawn', canvasId, e);
    return null;
  }
}

// The first chart would also run Chart.js's code for the first time at each of its steps.
// A chart on a canvas outside the page, made and built step by step in idle pieces of its
// own and then dropped, takes that first run out of the real charts' pieces.
let warmUpChart = null;

function warmUpChartStep() {
  if (!window.Chart) return;
  try {
    if (!warmUpChart) {
      const canvas = document.createElement('canvas');
      canvas.width = 200;
      canvas.height = 40;
      const config = chartConfig(sparkScales(), { enabled: false }, sparkDataset('#3fb950', activeSessionsHistory));
      // Outside the page a responsive chart has no size and would skip its drawing.
      config.options.responsive = false;
      warmUpChart = gatedChart(canvas, config);
      return;
    }
    buildChartStep(warmUpChart);
    if (warmUpChart.kovaGate.open >= CHART_GATED_HOOKS.length) {
      warmUpChart.destroy();
      warmUpChart = null;
    }
  } catch (e) {
    warmUpChart = null;
  }
}

// Opens the gate of a chart one step further and updates it; the last step draws it.
function buildChartStep(chart) {
  if (!chart || !chart.kovaGate) return;
  const gate = chart.kovaGate;
  if (gate.open >= CHART_GATED_HOOKS.length) return;
  gate.open += 1;
  try {
    chart.update('none');
  } catch (e) {
    console.warn('chart not drawn', chart.canvas && chart.canvas.id, e);
  }
}

// A sparkline's axes are hidden, so their tick labels are never shown: formatting them
// (Intl number formats, text measuring) would be most of the first chart's layout.
function sparkScales() {
  const noLabel = function () {
    return '';
  };
  return { x: { display: false }, y: { display: false, beginAtZero: true, ticks: { callback: noLabel } } };
}

function makeSparkChart(canvasId, dataset) {
  return makeChart(canvasId, sparkScales(), { enabled: false }, dataset);
}

function sparkDataset(color, values) {
  return chartDataset(color, values, { borderWidth: 1.5, tension: 0.35 });
}

// A colour of the current theme, read from the stylesheet each time a chart draws (Chart.js
// takes a function as a scriptable option), so the axis labels stay readable (4.5:1) after a
// theme change; a fixed grey was 2.96:1 on the dark panel and 1.83:1 on the light one.
function themeColor(name, fallback) {
  return function () {
    const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  };
}

function makeStatsChart(canvasId, dataset) {
  return makeChart(canvasId, { x: { display: false }, y: { display: true, beginAtZero: true, ticks: { color: themeColor('--text-secondary', 'rgba(160,160,160,0.7)') } } }, {}, dataset);
}

function statsDataset(color, label, values) {
  return chartDataset(color, values, { borderWidth: 2, tension: 0.3, label: label });
}

// Each chart is made and then built step by step, one idle moment per piece, the sidebar's
// first (after the warm-up chart); a reading taken meanwhile goes into its data and its last
// step draws it. Showing the Stats tab builds whatever is missing at once.
function initCharts() {
  const later = function (fn) {
    runLater('tab-stats', fn);
  };
  const buildSteps = function (chartOf) {
    CHART_GATED_HOOKS.forEach(function () {
      later(function () {
        buildChartStep(chartOf());
      });
    });
  };
  for (let i = 0; i <= CHART_GATED_HOOKS.length; i++) later(warmUpChartStep);
  later(function () {
    sidebarSessionsChart = makeSparkChart('sidebar-sessions-chart', sparkDataset('#3fb950', activeSessionsHistory));
  });
  buildSteps(function () {
    return sidebarSessionsChart;
  });
  later(function () {
    sidebarThroughputChart = makeSparkChart('sidebar-throughput-chart', sparkDataset('#39c5cf', throughputHistory));
  });
  buildSteps(function () {
    return sidebarThroughputChart;
  });
  // The stats charts' axis labels are the page's first numbers formatted for the locale,
  // whose data the browser loads on first use: a piece of its own.
  later(function () {
    new Intl.NumberFormat().format(0);
  });
  later(function () {
    statsSessionsChart = makeStatsChart('stats-sessions-chart', statsDataset('#3fb950', 'Active sessions', activeSessionsHistory));
  });
  buildSteps(function () {
    return statsSessionsChart;
  });
  later(function () {
    statsThroughputChart = makeStatsChart('stats-throughput-chart', statsDataset('#39c5cf', 'Lines/s', throughputHistory));
  });
  buildSteps(function () {
    return statsThroughputChart;
  });
}

// A chart whose window did not move (a steady figure) keeps its drawing; one still being
// built takes the new values and draws them at its last step.
function redraw(chart, values) {
  if (!chart || chart.data.datasets.length === 0) return;
  const shown = chart.data.datasets[0].data;
  if (shown.length === values.length && shown.every(function (v, i) {
    return v === values[i];
  })) return;
  chart.data.datasets[0].data = values.slice();
  if (chart.kovaGate && chart.kovaGate.open < CHART_GATED_HOOKS.length) return;
  chart.update('none');
}

function updateCharts() {
  redraw(sidebarSessionsChart, activeSessionsHistory);
  redraw(statsSessionsChart, activeSessionsHistory);
  redraw(sidebarThroughputChart, throughputHistory);
  redraw(statsThroughputChart, throughputHistory);
}

// ======================================================================================
// Admin
// Sub-tabs, runner health, bulk stop and maintenance actions. Start-up calls
// wireAdminSubtabs and adminRefreshHealth.
// ======================================================================================

const CLEAR_RELOAD_DELAY_MS = 400;
let healthProbeSeq = 0;

function wireAdminSubtabs() {
  document.querySelectorAll('#admin-subtabs .nav-link').forEach(function (btn) {
    btn.addEventListener('click', function () {
      switchAdminSubtab(btn.getAttribute('data-subtab'));
    });
  });
}

// The sub-tab is not part of the route: the URL stays #/admin.
function switchAdminSubtab(id) {
  document.querySelectorAll('#admin-subtabs .nav-link').forEach(function (btn) {
    btn.classList.toggle('active', btn.getAttribute('data-subtab') === id);
  });
  document.querySelectorAll('.admin-subpane').forEach(function (pane) {
    pane.classList.toggle('active', pane.id === 'admin-sub-' + id);
  });
  if (id === 'apidocs' && apidocsSpec === null) loadApidocs();
  if (id === 'overview') adminRefreshHealth();
}

// Worker figures, where the runner's health answer has them ({workers: {idle, busy, total}},
// whole numbers); otherwise every Workers place says that the runner does not report them,
// rather than showing a dash that reads as a figure still to come.
const WORKERS_UNREPORTED = 'Not reported by the runner';
function showWorkers(health) {
  const w = health && typeof health === 'object' ? health.workers : null;
  const count = function (v) {
    return Number.isInteger(v) && v >= 0 ? String(v) : null;
  };
  const idle = w ? count(w.idle) : null;
  const busy = w ? count(w.busy) : null;
  let total = w ? count(w.total) : null;
  if (total === null && idle !== null && busy !== null) total = String(Number(idle) + Number(busy));
  const known = busy !== null && total !== null;
  const widget = $('sidebar-workers-idle') && $('sidebar-workers-idle').closest('.admin-stat-widget');
  if (widget) {
    widget.classList.toggle('workers-unreported', !known);
    let note = widget.querySelector('.workers-note');
    if (!note) {
      note = el('div', 'workers-note', WORKERS_UNREPORTED);
      widget.appendChild(note);
    }
  }
  setText('sidebar-workers-idle', known && idle !== null ? idle : '-');
  setText('sidebar-workers-busy', known ? busy : '-');
  setText('stats-workers-busy', known ? busy : 'n/a');
  setText('stats-workers-sub', known ? 'of ' + total + ' total' : WORKERS_UNREPORTED.toLowerCase());
  setText('admin-overview-workers-busy', known ? busy : 'n/a');
  setText('admin-overview-workers-total', known ? total : '-');
  const adminSub = $('admin-overview-workers-total') && $('admin-overview-workers-total').parentElement;
  if (adminSub) adminSub.classList.toggle('workers-unreported', !known);
  setText('admin-settings-workers-total', known ? total : WORKERS_UNREPORTED.toLowerCase());
}

// The runner's own health through the RPC proxy (not this program's /health).
async function adminRefreshHealth() {
  const pre = $('admin-overview-health');
  if (!pre) return;
  const seq = ++healthProbeSeq;
  try {
    const h = await rpcCall('health');
    if (seq !== healthProbeSeq) return;
    pre.textContent = JSON.stringify(h === undefined ? null : h, null, 2);
    showWorkers(h);
    if (h && h.version) setText('admin-overview-version', String(h.version));
    if (h && h.service) setText('admin-overview-service', String(h.service));
  } catch (e) {
    if (seq !== healthProbeSeq) return;
    pre.textContent = 'health probe failed: ' + errorText(e);
  }
}

// Stops one session at a time, waiting for each answer, so a slow runner is not flooded.
async function stopAllSessions() {
  const running = currentSessions().filter(function (s) {
    return s && lower(s.status) === 'running';
  });
  if (running.length === 0) {
    toast('No running sessions', 'info');
    return;
  }
  toast('Stopping ' + running.length + ' running sessions...', 'info');
  let stopped = 0;
  let failed = 0;
  for (const s of running) {
    try {
      await rpcCall('session_stop', { session_id: Number(s.id) });
      stopped += 1;
    } catch (e) {
      failed += 1;
    }
  }
  toast('Stopped ' + stopped + (failed ? ' (' + failed + ' failed)' : ''), failed ? 'warning' : 'success');
  loadSessions();
}

function reloadServer() {
  console.warn('reloadServer: not implemented (requires kova_proc)');
  toast('Reload via kova_proc is not wired yet', 'warning');
}

function clearLocalState() {
  try {
    localStorage.clear();
  } catch (e) {
    // storage unavailable: nothing to clear
  }
  toast('Local state cleared, reloading...', 'info');
  setTimeout(function () {
    location.reload();
  }, CLEAR_RELOAD_DELAY_MS);
}

function openOpenRpcSpec() {
  window.open(url('/static/openrpc.json'), '_blank', 'noopener');
}

// ======================================================================================
// API reference
// Method browser built from openrpc.json and openrpc.docs.json. Start-up calls
// loadApidocs.
// ======================================================================================

const SCHEMA_REF_PREFIX = '#/components/schemas/';
let apidocsSpec = null;
let apidocsEnrich = null;
let apidocsLoading = null;
let apidocsKeysWired = false;

function hasOwn(obj, key) {
  return obj != null && Object.prototype.hasOwnProperty.call(obj, key);
}

function isPlainObject(v) {
  return v != null && typeof v === 'object' && !Array.isArray(v);
}

function emptyStateHtml(icon, title, detail) {
  return (
    '<div class="empty-state"><i class="bi ' + icon + '"></i><div>' + escapeHtml(title) + '</div>' +
    (detail != null ? '<div class="text-muted small">' + escapeHtml(detail) + '</div>' : '') +
    '</div>'
  );
}

// A single-quoted JavaScript string literal, safe inside an HTML-escaped onclick value.
function jsString(s) {
  return (
    "'" +
    String(s)
      .replace(/\\/g, '\\\\')
      .replace(/'/g, "\\'")
      .replace(/\n/g, '\\n')
      .replace(/\r/g, '\\r')
      .replace(/\u2028/g, '\\u2028')
      .replace(/\u2029/g, '\\u2029') +
    "'"
  );
}

function highlightCode(code) {
  try {
    window.hljs.highlightElement(code);
  } catch (e) {
    // unhighlighted text is still correct
  }
}

// In a pane that is not shown (given its id), each block is highlighted in an idle moment
// of its own, or when the pane is shown.
function highlightCodeIn(root, hiddenPane) {
  if (!root || !window.hljs || typeof window.hljs.highlightElement !== 'function') return;
  root.querySelectorAll('pre code').forEach(function (code) {
    if (!hiddenPane) highlightCode(code);
    else {
      runLater(hiddenPane, function () {
        if (code.isConnected && !code.hasAttribute('data-highlighted')) highlightCode(code);
      });
    }
  });
}

function apidocsMethods() {
  return apidocsSpec && Array.isArray(apidocsSpec.methods) ? apidocsSpec.methods : [];
}

// The companion's groups, or one catch-all group of every method in spec order.
function apidocsGroups() {
  const meta = apidocsEnrich && apidocsEnrich._meta;
  const groups = meta && Array.isArray(meta.groups) ? meta.groups : [];
  if (groups.length > 0) return groups;
  const info = apidocsSpec && apidocsSpec.info;
  return [
    {
      id: 'all',
      label: (info && info.title) || 'Methods',
      methods: apidocsMethods().map(function (m) {
        return m && m.name;
      }),
    },
  ];
}

async function fetchJsonOrNull(path) {
  try {
    const resp = await fetch(url(path));
    if (!resp.ok) return null;
    return await resp.json();
  } catch (e) {
    return null;
  }
}

// Both documents load together; without the companion the browser still works with
// the API description alone. A load already under way is shared rather than repeated.
function loadApidocs() {
  if (!$('apidocs-groups')) return Promise.resolve();
  if (!apidocsLoading) {
    apidocsLoading = fetchApidocs().finally(function () {
      apidocsLoading = null;
    });
  }
  return apidocsLoading;
}

async function fetchApidocs() {
  try {
    const results = await Promise.all([fetch(url('/static/openrpc.json')), fetchJsonOrNull('/static/openrpc.docs.json')]);
    const specResp = results[0];
    if (!specResp.ok) throw new Error('openrpc.json HTTP ' + specResp.status);
    const spec = await specResp.json();
    if (!isPlainObject(spec)) throw new Error('openrpc.json is not a JSON object');
    apidocsSpec = spec;
    apidocsEnrich = isPlainObject(results[1]) ? results[1] : { _meta: { groups: [] } };
    renderApidocsSidebar();
    const total = String(apidocsMethods().length);
    setText('apidocs-method-count', total);
    setText('badge-admin-methods', total);
    setText('admin-overview-methods', total);
    setText('admin-overview-groups', String(apidocsGroups().length));
  } catch (e) {
    const groups = $('apidocs-groups');
    if (groups) groups.innerHTML = emptyStateHtml('bi-exclamation-triangle', 'Failed to load API spec', errorText(e));
  }
}

function renderApidocsSidebar() {
  const box = $('apidocs-groups');
  if (!box) return;
  const byName = new Map();
  apidocsMethods().forEach(function (m) {
    if (m && typeof m.name === 'string' && !byName.has(m.name)) byName.set(m.name, m);
  });
  const html = [];
  apidocsGroups().forEach(function (g) {
    if (!g) return;
    const names = Array.isArray(g.methods) ? g.methods : [];
    const methods = names
      .filter(function (n) {
        return byName.has(n);
      })
      .map(function (n) {
        return byName.get(n);
      });
    if (methods.length === 0) return;
    const gid = String(g.id);
    html.push(
      '<div class="apidocs-group" data-group="' + escapeHtml(gid) + '">',
      '<div class="apidocs-group-header" role="button" tabindex="0" aria-expanded="true" onclick="' +
        escapeHtml('apidocsToggleGroup(' + jsString(gid) + ')') + '">',
      '<i class="bi bi-chevron-down apidocs-group-chevron"></i>',
      g.icon ? '<i class="bi ' + escapeHtml(g.icon) + '"></i>' : '',
      '<span>' + escapeHtml(g.label || gid) + '</span>',
      '<span class="apidocs-group-count">' + methods.length + '</span>',
      '</div>',
      '<div class="apidocs-method-list">'
    );
    methods.forEach(function (m) {
      html.push(
        '<div class="apidocs-method-row" role="button" tabindex="0" data-method="' + escapeHtml(m.name) + '" onclick="' +
          escapeHtml('apidocsSelect(' + jsString(m.name) + ')') + '">',
        '<span class="apidocs-method-name">' + escapeHtml(m.name) + '</span>',
        m.summary ? '<span class="apidocs-method-summary">' + escapeHtml(m.summary) + '</span>' : '',
        '</div>'
      );
    });
    html.push('</div></div>');
  });
  box.innerHTML = html.join('');
  if (!apidocsKeysWired) {
    box.addEventListener('keydown', activateOnKey);
    apidocsKeysWired = true;
  }
}

// Rows and group headers act as buttons: Enter or Space does what a click does.
function activateOnKey(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  const target = ev.target;
  if (!target || target.getAttribute('role') !== 'button') return;
  ev.preventDefault();
  target.click();
}

function apidocsToggleGroup(gid) {
  document.querySelectorAll('#apidocs-groups .apidocs-group').forEach(function (g) {
    if (g.getAttribute('data-group') !== String(gid)) return;
    const collapsed = g.classList.toggle('collapsed');
    const header = g.querySelector('.apidocs-group-header');
    if (header) header.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  });
}

function apidocsSelect(name) {
  document.querySelectorAll('#apidocs-groups .apidocs-method-row').forEach(function (row) {
    row.classList.toggle('active', row.getAttribute('data-method') === name);
  });
  const m = apidocsMethods().find(function (x) {
    return x && x.name === name;
  });
  const entry = hasOwn(apidocsEnrich, name) && isPlainObject(apidocsEnrich[name]) ? apidocsEnrich[name] : {};
  const panel = $('apidocs-detail');
  if (!m || !panel) return;
  panel.innerHTML = renderApidocsDetail(m, entry);
  panel.scrollTop = 0;
  highlightCodeIn(panel);
}

function apidocsFilter() {
  const input = $('apidocs-search');
  const q = input ? lower(input.value).trim() : '';
  document.querySelectorAll('#apidocs-groups .apidocs-method-row').forEach(function (row) {
    const name = lower(row.getAttribute('data-method'));
    row.style.display = q === '' || name.indexOf(q) >= 0 ? '' : 'none';
  });
}

function apidocsSectionHtml(icon, title, body) {
  return '<div class="apidocs-section"><h3><i class="bi ' + icon + '"></i> ' + escapeHtml(title) + '</h3>' + body + '</div>';
}

function apidocsListHtml(cls, items, itemHtml) {
  return '<ul class="' + cls + '">' + items.map(function (x) {
    return '<li>' + itemHtml(x) + '</li>';
  }).join('') + '</ul>';
}

function renderApidocsDetail(m, e) {
  const out = ['<div class="apidocs-method-doc">', '<h2>' + escapeHtml(m.name) + '</h2>'];
  if (m.summary) out.push('<div class="apidocs-summary">' + escapeHtml(m.summary) + '</div>');
  const explanation = e.explanation || m.description;
  if (explanation) out.push('<div class="apidocs-explanation">' + escapeHtml(explanation) + '</div>');

  const params = Array.isArray(m.params) ? m.params : [];
  if (params.length > 0) {
    const rows = params.map(function (p) {
      const param = p || {};
      const schema = isPlainObject(param.schema) ? param.schema : {};
      return (
        '<tr><td><span class="apidocs-param-name">' + escapeHtml(param.name == null ? '' : param.name) + '</span></td>' +
        '<td>' + (param.required ? '<span class="apidocs-param-required">required</span>' : '<span class="apidocs-param-optional">optional</span>') + '</td>' +
        '<td><code>' + escapeHtml(formatSchemaType(schema)) + '</code></td>' +
        '<td>' + escapeHtml(schema.description == null ? '' : schema.description) + '</td></tr>'
      );
    });
    out.push(
      apidocsSectionHtml(
        'bi-input-cursor-text',
        'Parameters',
        '<table class="apidocs-params-table"><thead><tr><th>Name</th><th>Required</th><th>Type</th><th>Description</th></tr></thead>' +
          '<tbody>' + rows.join('') + '</tbody></table>'
      )
    );
  }

  const exampleParams = e.example_input !== undefined ? e.example_input : synthesizeExampleInput(m);
  const request = { jsonrpc: '2.0', id: 1, method: m.name, params: exampleParams };
  out.push(apidocsSectionHtml('bi-arrow-bar-right', 'Example request', codeBlock(JSON.stringify(request, null, 2), 'json')));
  out.push(apidocsSectionHtml('bi-terminal', 'curl', codeBlock(curlExample(m.name, exampleParams), 'bash')));

  if (hasOwn(e, 'example_output')) {
    const response = { jsonrpc: '2.0', id: 1, result: e.example_output };
    out.push(apidocsSectionHtml('bi-arrow-bar-left', 'Example response', codeBlock(JSON.stringify(response, null, 2), 'json')));
  } else if (m.result) {
    out.push(apidocsSectionHtml('bi-arrow-bar-left', 'Result schema', codeBlock(JSON.stringify(m.result, null, 2), 'json')));
  }

  if (Array.isArray(e.side_effects) && e.side_effects.length > 0) {
    out.push(apidocsSectionHtml('bi-arrow-repeat', 'Side effects', apidocsListHtml('apidocs-effect-list', e.side_effects, escapeHtml)));
  }
  if (Array.isArray(e.notes) && e.notes.length > 0) {
    out.push(apidocsSectionHtml('bi-info-circle', 'Notes', apidocsListHtml('apidocs-notes-list', e.notes, escapeHtml)));
  }
  if (Array.isArray(e.errors) && e.errors.length > 0) {
    out.push(
      apidocsSectionHtml(
        'bi-exclamation-octagon',
        'Errors',
        apidocsListHtml('apidocs-error-list', e.errors, function (err) {
          const x = err || {};
          return '<span class="apidocs-error-code">' + escapeHtml(x.code == null ? '' : x.code) + '</span> ' + escapeHtml(x.message == null ? '' : x.message);
        })
      )
    );
  }
  out.push('</div>');
  return out.join('');
}

function formatSchemaType(s) {
  if (s == null) return 'any';
  if (s.$ref) return String(s.$ref).replace(SCHEMA_REF_PREFIX, '');
  if (Array.isArray(s.type)) return s.type.join(' | ');
  if (s.type === 'integer' && s.format) return 'integer (' + s.format + ')';
  if (s.type === 'array' && s.items) return formatSchemaType(s.items) + '[]';
  return s.type ? String(s.type) : 'object';
}

function synthesizeExampleInput(m) {
  const out = {};
  (Array.isArray(m.params) ? m.params : []).forEach(function (p) {
    if (!p || p.name == null) return;
    const type = p.schema ? p.schema.type : undefined;
    let v = null;
    if (type === 'string') v = '<' + p.name + '>';
    else if (type === 'integer') v = 1;
    else if (type === 'boolean') v = false;
    else if (type === 'object') v = {};
    out[p.name] = v;
  });
  return out;
}

// Single quotes in the body close, escape and reopen the quoted argument, so the
// command stays one valid POSIX shell word whatever the parameter values hold. The
// URL is quoted too when the base path carries characters the shell would read.
function curlExample(method, params) {
  const origin = location.origin && location.origin !== 'null' ? location.origin : '';
  let target = origin + BASE_PATH + '/rpc';
  if (!/^[A-Za-z0-9_@%+=:,./~-]+$/.test(target)) target = "'" + target.replace(/'/g, "'\\''") + "'";
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: method, params: params }, null, 2).replace(/'/g, "'\\''");
  return ['curl -X POST ' + target + ' \\', "  -H 'Content-Type: application/json' \\", "  -d '" + body + "'"].join('\n');
}

function codeBlock(text, lang) {
  return (
    '<div class="apidocs-codeblock-wrap">' +
    '<button type="button" class="apidocs-copy-btn" onclick="apidocsCopy(this)"><i class="bi bi-clipboard"></i> Copy</button>' +
    '<pre class="apidocs-codeblock"><code tabindex="0" class="' + (lang ? 'language-' + escapeHtml(lang) : '') + '">' + escapeHtml(text) + '</code></pre>' +
    '</div>'
  );
}

// The asynchronous clipboard where the browser offers it (secure contexts), else the
// selection and the copy command.
function apidocsCopy(btn) {
  const code = btn && btn.parentNode ? btn.parentNode.querySelector('code') : null;
  if (!code) return undefined;
  const text = code.textContent;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(text).then(
      function () {
        toast('Copied', 'success');
      },
      function () {
        toast('Copy failed', 'warning');
      }
    );
  }
  let ok = false;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  try {
    document.body.appendChild(area);
    area.select();
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  } finally {
    if (area.parentNode) area.parentNode.removeChild(area);
  }
  if (ok) toast('Copied', 'success');
  else toast('Copy failed', 'warning');
  return undefined;
}

// ======================================================================================
// Docs
// The Docs tab: link wiring and document loading. Start-up calls bindDocsNav and
// loadDoc('overview.md'); the router calls loadDoc.
// ======================================================================================

const API_DOC_ID = 'api.md';
let docLoadSeq = 0;

// Links carry the canonical route; a click goes through the router like any navigation.
function bindDocsNav() {
  document.querySelectorAll('.docs-nav-item').forEach(function (link) {
    const id = link.getAttribute('data-doc-id');
    if (id) link.setAttribute('href', '#/docs/' + id);
    link.addEventListener('click', function (ev) {
      ev.preventDefault();
      if (id) navigate('/docs/' + id);
    });
  });
}

// The built-in documents are the ones the Docs navigation links to. Nothing else is ever
// fetched: a route or a host message could otherwise point loadDoc at any URL of the
// service (a session's output, say) and have it rendered as markup.
function builtInDocIds() {
  const ids = [];
  document.querySelectorAll('.docs-nav-item').forEach(function (link) {
    const id = link.getAttribute('data-doc-id');
    if (id) ids.push(id);
  });
  return ids;
}

function isBuiltInDoc(id) {
  return typeof id === 'string' && builtInDocIds().indexOf(id) >= 0;
}

function setActiveDocLink(id) {
  document.querySelectorAll('.docs-nav-item').forEach(function (link) {
    link.classList.toggle('active', link.getAttribute('data-doc-id') === id);
  });
}

// Calls for a document whose fetch is still under way share it (the start-up call and the
// route's for the same document would otherwise fetch it twice); later calls fetch anew.
const docFetches = new Map();

function fetchDocText(id) {
  if (!docFetches.has(id)) {
    const pending = fetch(url('/static/docs/' + id))
      .then(function (resp) {
        if (!resp.ok) throw new Error('HTTP ' + resp.status);
        return resp.text();
      })
      .finally(function () {
        docFetches.delete(id);
      });
    docFetches.set(id, pending);
  }
  return docFetches.get(id);
}

// Our own documents are rendered as marked produces them; the generated API page
// escapes every text it takes from the description (see buildApiDocs). Only the
// newest request is shown, so a slow earlier one cannot replace the document the
// active link names.
async function loadDoc(id) {
  const inner = $('docs-content-inner');
  if (!inner) return;
  setActiveDocLink(id);
  const seq = ++docLoadSeq;
  if (!isBuiltInDoc(id)) {
    // Said as the service would answer a document it does not serve.
    inner.innerHTML = emptyStateHtml('bi-exclamation-triangle', 'Failed to load doc', 'HTTP 404');
    return;
  }
  try {
    let markdown;
    if (id === API_DOC_ID) {
      markdown = await buildApiDocs();
    } else {
      markdown = await fetchDocText(id);
    }
    if (seq !== docLoadSeq) return;
    // For the hidden tab (at start-up) the document is read, turned into markup and put in
    // place in three idle moments of their own, or at once when the tab shows.
    const stillWanted = async function () {
      if (!paneShown('tab-docs')) await whenIdle('tab-docs');
      return seq === docLoadSeq;
    };
    if (!(await stillWanted())) return;
    const md = window.marked;
    let tokens = null;
    if (md && typeof md.lexer === 'function' && typeof md.parser === 'function') {
      tokens = md.lexer(markdown);
      if (!(await stillWanted())) return;
    }
    let html;
    if (tokens) html = md.parser(tokens);
    else if (md && typeof md.parse === 'function') html = md.parse(markdown);
    else html = '<pre>' + escapeHtml(markdown) + '</pre>';
    if (!(await stillWanted())) return;
    inner.innerHTML = html;
    // Wide code scrolls sideways: keyboard users reach it by focus.
    inner.querySelectorAll('pre code').forEach(function (code) {
      code.setAttribute('tabindex', '0');
    });
    highlightCodeIn(inner, paneShown('tab-docs') ? null : 'tab-docs');
  } catch (e) {
    if (seq !== docLoadSeq) return;
    inner.innerHTML = emptyStateHtml('bi-exclamation-triangle', 'Failed to load doc', errorText(e));
  }
}

// Markdown text that renders literally: every ASCII punctuation mark is escaped, so
// no markup, link or emphasis can come from the description's texts.
function mdText(s) {
  return String(s).replace(/[!-/:-@[-`{-~]/g, '\\$&');
}

// An inline code span around any text: the fence is longer than any backtick run
// inside, and in table cells pipes are escaped so they do not split the row.
function mdCode(s, inTable) {
  let text = String(s).replace(/\r\n|\r|\n/g, ' ');
  if (inTable) text = text.replace(/\|/g, '\\|');
  const runs = text.match(/`+/g) || [];
  const longest = runs.reduce(function (n, r) {
    return Math.max(n, r.length);
  }, 0);
  const fence = '`'.repeat(longest + 1);
  const pad = text.charAt(0) === '`' || text.charAt(text.length - 1) === '`' ? ' ' : '';
  return fence + pad + text + pad + fence;
}

function mdFence(text, lang) {
  const runs = text.match(/`{3,}/g) || [];
  const longest = runs.reduce(function (n, r) {
    return Math.max(n, r.length);
  }, 2);
  const fence = '`'.repeat(longest + 1);
  return [fence + lang, text, fence];
}

async function buildApiDocs() {
  const resp = await fetch(url('/static/openrpc.json'));
  if (!resp.ok) throw new Error('openrpc.json HTTP ' + resp.status);
  const spec = await resp.json();
  const methods = spec && Array.isArray(spec.methods) ? spec.methods : [];
  const lines = [
    '# OpenRPC API',
    '',
    'Methods exposed by `kova_runner_rhai_server`. The UI proxies `POST /rpc` from the browser to the server\'s Unix socket.',
    '',
  ];
  methods.forEach(function (m) {
    if (!m) return;
    lines.push('## ' + mdCode(m.name == null ? '' : m.name), '');
    if (m.summary) lines.push('**' + mdText(m.summary) + '**', '');
    if (m.description) lines.push(mdText(m.description), '');
    const params = Array.isArray(m.params) ? m.params : [];
    if (params.length > 0) {
      lines.push('### Params', '', '| Name | Required | Schema |', '| ---- | -------- | ------ |');
      params.forEach(function (p) {
        const param = p || {};
        lines.push(
          '| ' + mdCode(param.name == null ? '' : param.name, true) +
            ' | ' + (param.required ? 'yes' : 'no') +
            ' | ' + mdCode(JSON.stringify(param.schema || {}), true) + ' |'
        );
      });
      lines.push('');
    }
    if (m.result) {
      lines.push('### Result', '');
      lines.push.apply(lines, mdFence(JSON.stringify(m.result, null, 2), 'json'));
      lines.push('');
    }
  });
  return lines.join('\n');
}

// ======================================================================================
// Compare: two sessions' outputs and scripts as a diff (web/compare/)
// ======================================================================================

// Earlier sessions asked for their script while looking for a detail view's previous run:
// one session_get each, so a session whose script never ran before costs a bounded look.
const PREVIOUS_RUN_LOOKUPS = 25;

let compareViewMade = null;
function compareView() {
  if (!compareViewMade) {
    compareViewMade = createCompareView({
      root: $('tab-compare'),
      getSession: function (id) {
        return rpcCall('session_get', { session_id: id });
      },
      fetchPages: fetchSessionPages,
      resultRequest: function (id) {
        return {
          url: new URL(url('/session-summary/' + id), location.href).href,
          init: { headers: authHeaders(), credentials: 'same-origin', cache: 'no-store' },
        };
      },
      workerUrl: new URL(url('/static/js/compare-worker.js'), location.href).href,
      isShown: function () {
        return activePaneId() === 'tab-compare';
      },
      navigate: navigate,
    });
  }
  return compareViewMade;
}

// Every line the runner holds for a session, in order, as the pages it came in. An ended
// session (its record at hand) is read by several page walkers at once; their earlier
// slices come in ahead.
async function fetchSessionPages(id, info) {
  const ahead = [];
  const after = [];
  await fetchBacklog(
    id,
    function (lines, before) {
      if (before) ahead.unshift(lines);
      else after.push(lines);
    },
    null,
    null,
    null,
    info
  );
  return ahead.concat(after);
}

// The detail's "Compare with previous run": the latest earlier session with the same script
// (info null: the session is not known yet).
let detailPreviousRun = null;
function findDetailPreviousRun(n, info, seq) {
  const btn = $('detail-compare-btn');
  detailPreviousRun = null;
  if (!info || typeof info.script !== 'string') {
    showPreviousRun(btn, null, info ? 'The runner sent no script for this session' : 'Looking for an earlier run of this script…');
    return;
  }
  const script = info.script;
  const listed = Array.from(sessionModel.runner, slotId);
  const candidates = earlierIds(n, listed, PREVIOUS_RUN_LOOKUPS);
  showPreviousRun(btn, null, 'Looking for an earlier run of this script…');
  const scriptOf = function (id) {
    return rpcCall('session_get', { session_id: id }).then(function (info) {
      return info ? info.script : null;
    });
  };
  findPreviousRun(script, candidates, scriptOf, function () {
    return seq === detailPane.generation();
  }).then(function (found) {
    if (seq !== detailPane.generation()) return;
    detailPreviousRun = found;
    const reason = candidates.length < PREVIOUS_RUN_LOOKUPS
      ? 'No earlier run of this script'
      : 'No earlier run of this script among the ' + PREVIOUS_RUN_LOOKUPS + ' sessions before it';
    showPreviousRun(btn, found, reason);
  });
}

function detailComparePrevious() {
  if (detailPreviousRun != null && detailPane.sessionId() != null) {
    navigate('/compare/' + detailPreviousRun + '/' + detailPane.sessionId());
    return;
  }
  const btn = $('detail-compare-btn');
  toast(btn && btn.title ? btn.title : 'No earlier run of this script', 'info');
}

// ======================================================================================
// Published functions (inline handlers and generated markup call these)
// ======================================================================================

Object.assign(window, {
  switchTab: switchTab,
  navigate: navigate,
  toast: toast,
  loadSessions: loadSessions,
  refreshAll: loadSessions,
  filterSessions: filterSessions,
  toggleSession: toggleSession,
  toggleAllSessions: toggleAllSessions,
  clearSessionSelection: clearSessionSelection,
  stopSession: stopSession,
  stopSelectedSessions: stopSelectedSessions,
  compareSelectedSessions: compareSelectedSessions,
  detailComparePrevious: detailComparePrevious,
  viewDetail: viewDetail,
  closeDetail: closeDetail,
  detailClearLogs: detailClearLogs,
  detailToggleTail: detailToggleTail,
  detailStop: detailStop,
  detailRerun: detailRerun,
  addEnvVarRow: addEnvVarRow,
  removeEnvVarRow: removeEnvVarRow,
  clearLogsViewer: clearLogsViewer,
  loadStaticLogs: loadStaticLogs,
  viewLogs: viewLogs,
  openLogsForSession: openLogsForSession,
  stopAllSessions: stopAllSessions,
  reloadServer: reloadServer,
  clearLocalState: clearLocalState,
  openOpenRpcSpec: openOpenRpcSpec,
  switchAdminSubtab: switchAdminSubtab,
  adminRefreshHealth: adminRefreshHealth,
  apidocsToggleGroup: apidocsToggleGroup,
  apidocsSelect: apidocsSelect,
  apidocsFilter: apidocsFilter,
  apidocsCopy: apidocsCopy,
});

// ======================================================================================
// Search every run (web/search/): the page lends it its requests, sessions and formats
// ======================================================================================

let searchViewInstance = null;

function searchView() {
  if (!searchViewInstance) {
    searchViewInstance = createSearchView({
      pane: $('tab-search'),
      openButton: $('search-open-btn'),
      navigate: navigate,
      makeRequest: rpcRequest,
      send: sendRpc,
      listSessions: searchableSessions,
      earlierLinesMissing: searchEarlierLinesMissing,
      statusClass: statusBadgeClass,
      formatTime: fmtTs,
    });
  }
  return searchViewInstance;
}

// Shows the view for a route's query; the route segment to announce.
function openSearch(params) {
  const view = searchView();
  view.open(params);
  return view.route().slice(1);
}

// The sessions the list holds; the first list is waited for when it has not come yet.
async function searchableSessions() {
  if (sessionsAppliedSeq === 0) await loadSessions();
  if (sessionsAppliedSeq === 0) throw new Error('the runner did not give the list of sessions');
  return currentSessions();
}

// Lines of an ended session's output that its ring no longer holds, as the viewers learn it.
async function searchEarlierLinesMissing(id, heldLines) {
  const result = await fetchResult(id);
  return earliestLinesGone(result, { lineCount: () => heldLines, droppedCount: () => 0 });
}

// ======================================================================================
// Start-up
// ======================================================================================

function wireTabs() {
  document.querySelectorAll('#main-tabs button').forEach(function (btn) {
    btn.addEventListener('click', function () {
      switchTab(btn.getAttribute('data-tab'));
    });
  });
}

// Each step is isolated so one missing piece cannot keep the rest of the page dark.
function runStep(name, fn) {
  try {
    const r = fn();
    if (r && typeof r.catch === 'function') {
      r.catch(function (e) {
        console.warn('start-up step failed:', name, e);
      });
    }
  } catch (e) {
    console.warn('start-up step failed:', name, e);
  }
}

// Lets the browser paint and handle input before the next piece of start-up.
function nextTask() {
  if (window.scheduler && typeof window.scheduler.yield === 'function') return window.scheduler.yield();
  return new Promise(function (resolve) {
    setTimeout(resolve, 0);
  });
}

// Start-up runs in three tasks, in the order of its steps: the wiring (in the
// DOMContentLoaded task, which the libraries' own start already makes long), the two log
// viewers, and the rest (whose requests go out together, in the order of their ids).
async function startUp() {
  runStep('wireTokenPrompt', wireTokenPrompt);
  runStep('wireTabs', wireTabs);
  runStep('wireAdminSubtabs', wireAdminSubtabs);
  runStep('wireTheme', wireTheme);
  runStep('wireRunForm', wireRunForm);
  runStep('wireFindKeys', wireFindKeys);
  runStep('searchView', searchView);
  runStep('wireScriptFold', wireScriptFold);
  runStep('wireSessionExtras', extras.wire);
  runStep('showWorkers', function () {
    showWorkers(null);
  });
  runStep('wireLogsControls', wireLogsControls);
  runStep('bindDocsNav', bindDocsNav);
  runStep('bindKovaRoute', bindKovaRoute);
  runStep('wireSessionTable', wireSessionTable);
  runStep('wireSessionPicker', wireSessionPicker);
  await nextTask();
  runStep('logViews', function () {
    detailView();
    logsView();
  });
  await nextTask();
  runStep('initCharts', initCharts);
  runStep('addEnvVarRow', addEnvVarRow);
  runStep('loadApidocs', loadApidocs);
  runStep('adminRefreshHealth', adminRefreshHealth);
  window.addEventListener('hashchange', onHashChange);
  runStep('loadDoc', function () {
    return loadDoc('overview.md');
  });
  runStep('loadSessions', loadSessions);
  startRefreshTimer();
  wireRefreshPace();
  runStep('applyInitialRoute', applyInitialRoute);
}

setInterval(tickThroughput, 1000);
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp);
else startUp();
