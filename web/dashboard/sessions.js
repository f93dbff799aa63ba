// @ts-nocheck -- the windowed table's rows carry expando fields; typing them is for later.
// The sessions list: the model a worker fills (static/js/session-table.js parses and diffs
// each answer off the main thread), the windowed table drawn from it, its selection, sort
// and filter, the Stop actions and the timed refresh whose pace follows what the page is
// doing. Each list applied is handed to the listeners of core's onSessionList.

import { $, el, markStatus, notifySessionList, rpcCall, rpcRequest, sendRpc, setShown, setText, state, toast, tokenRefused, url } from './core.js';
import { extras } from './extras.js';
import { errorText, fmtDuration, fmtTs, lower, sessionDuration, statusBadgeClass } from './format.js';
import { isLiveStatus } from './pane.js';
import { navigate } from './router.js';

// The list refresh's pace: every SESSIONS_REFRESH_MS while a session is live or the page is
// in use, each quiet refresh then waiting SESSIONS_REFRESH_BACKOFF times longer, up to
// SESSIONS_IDLE_REFRESH_MS. A large list is hundreds of kilobytes per refresh.
const SESSIONS_REFRESH_MS = 5000;
const SESSIONS_IDLE_REFRESH_MS = 30000;
const SESSIONS_REFRESH_BACKOFF = 2;

// Showing the page fires both visibilitychange and focus: one refresh is enough for both.
const SESSIONS_REFRESH_MIN_GAP_MS = 1000;

// The table's library (static/js/session-table.js) and the list's model it keeps.
export const SessionTable = window.KovaSessionTable;
export const sessionModel = SessionTable.createModel();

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
// Ids of the sessions ticked in the table.
const selectedSessions = new Set();
// Order guards: a late answer never overwrites what a newer request produced (the order
// number of the list last applied is core's state.sessionsAppliedSeq).
let sessionsRequestSeq = 0;

// The list's record of a session when the list has it (no request needed).
export function listedSession(id) {
  const slot = sessionModel.idText.indexOf(String(id).toLowerCase());
  return slot >= 0 ? sessionModel.recs[slot] || null : null;
}

// The last session list received, in the runner's order (built when asked for).
export function currentSessions() {
  if (!lastSessionsCache) lastSessionsCache = sessionModel.records();
  return lastSessionsCache;
}

// A refresh the page asks for (start-up, an action, a refresh button): the list may be about
// to change, so the timed refresh goes back to its quickest pace.
export function loadSessions() {
  quickenRefresh();
  return fetchSessions();
}

export function startRefreshTimer() {
  refreshPaceMs = SESSIONS_REFRESH_MS;
  armRefreshTimer(SESSIONS_REFRESH_MS);
}

// Input on the page means someone is looking: the list keeps its quickest pace meanwhile.
export function wireRefreshPace() {
  document.addEventListener('visibilitychange', onVisibilityChange);
  window.addEventListener('focus', refreshOnReturn);
  ['pointerdown', 'keydown', 'wheel', 'touchstart'].forEach(function (type) {
    document.addEventListener(type, quickenRefresh, { capture: true, passive: true });
  });
}

export function slotId(slot) {
  const rec = sessionModel.recs[slot];
  return rec && typeof rec === 'object' ? rec.id : undefined;
}

export function filterSessions() {
  renderSessions(null);
}

export function toggleSession(id, on) {
  if (on) selectedSessions.add(Number(id));
  else selectedSessions.delete(Number(id));
  updateBulkBar();
}

// Acts on every session the filter keeps, drawn or not.
export function toggleAllSessions(on) {
  for (let i = 0; i < sessionView.length; i++) {
    const id = Number(slotId(sessionView[i]));
    if (on) selectedSessions.add(id);
    else selectedSessions.delete(id);
  }
  syncRowChecks();
  updateBulkBar();
}

export function clearSessionSelection() {
  selectedSessions.clear();
  syncRowChecks();
  const all = $('sessions-check-all');
  if (all) all.checked = false;
  updateBulkBar();
}

// The two selected sessions side by side, the earlier (lower id) on the left.
export function compareSelectedSessions() {
  const ids = Array.from(selectedSessions).sort(function (x, y) {
    return x - y;
  });
  if (ids.length === 2) navigate('/compare/' + ids[0] + '/' + ids[1]);
}

export async function stopSession(id) {
  try {
    await rpcCall('session_stop', { session_id: Number(id) });
  } catch (e) {
    toast('Stop failed: ' + errorText(e), 'error');
    return;
  }
  toast('Stop requested for #' + id, 'success');
  loadSessions();
}

export async function stopSelectedSessions() {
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

export function viewDetail(id) {
  navigate('/sessions/' + Number(id));
}

export function wireSessionTable() {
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

// Internals

function sessionTableUrl() {
  const tag = document.querySelector('script[src*="/static/js/session-table.js"]');
  return tag ? tag.src : url('/static/js/session-table.js');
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
    if (seq < state.sessionsAppliedSeq) return;
    console.warn('session_list failed', e);
    markStatus(false);
    return;
  }
  if (!change) return; // overtaken by a newer answer
  state.sessionsAppliedSeq = seq;
  refreshCount += 1;
  if (change.upserts || change.removed || change.orderChanged) lastSessionsCache = null;
  extras.notifier.listApplied();
  renderSessions(change);
  notifySessionList(sessionModel, change);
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

function searchText() {
  const search = $('sessions-search');
  return search ? lower(search.value) : '';
}

function sessionHref(id) {
  return '#/sessions/' + encodeURIComponent(String(id));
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

function syncRowChecks() {
  document.querySelectorAll('#sessions-tbody .session-check').forEach(function (box) {
    box.checked = selectedSessions.has(Number(box.getAttribute('data-id')));
  });
}

function updateBulkBar() {
  setShown('sessions-bulk-bar', selectedSessions.size > 0);
  setText('sessions-bulk-count', selectedSessions.size + ' selected');
  const compare = $('sessions-compare-btn');
  if (compare) compare.disabled = selectedSessions.size !== 2;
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
