// Kova Runner Rhai dashboard: sessions, run form, logs, statistics, admin and docs.
// Everything lives in this one function scope; only the functions that inline handlers
// and generated markup call are published on window (see "Published functions").
(function () {
  'use strict';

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
  };
  const TAB_TO_ROUTE = {
    sessions: '/sessions',
    run: '/run',
    logs: '/logs',
    stats: '/stats',
    admin: '/admin',
    docs: '/docs',
    detail: '/sessions',
  };
  const LIVE_STATUSES = ['running', 'pending'];
  const SESSIONS_REFRESH_MS = 5000;
  const BACKLOG_LIMIT = 1000;
  // Lines a log viewer keeps; older ones leave from the top so a fast tail stays cheap.
  const VIEWER_MAX_LINES = 10000;

  const BASE_PATH = readBasePath();
  let rpcId = 1;
  let lineCounter = 0;
  let totalLineCount = 0;
  let lastThroughput = 0;
  let activeSessionsHistory = new Array(HISTORY_LEN).fill(0);
  let throughputHistory = new Array(HISTORY_LEN).fill(0);
  const selectedSessions = new Set();
  let lastSessions = [];
  let currentEventSource = null;
  let detailSessionId = null;
  let detailEventSource = null;
  let detailTailing = false;
  let sidebarSessionsChart = null;
  let sidebarThroughputChart = null;
  let statsSessionsChart = null;
  let statsThroughputChart = null;

  // Order guards: a late answer never overwrites what a newer request produced.
  let sessionsRequestSeq = 0;
  let sessionsAppliedSeq = 0;
  let logsBacklogSeq = 0;
  let detailViewSeq = 0;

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
    return s == null ? '' : String(s).toLowerCase();
  }

  function isLiveStatus(status) {
    return LIVE_STATUSES.indexOf(lower(status)) >= 0;
  }

  function errorText(e) {
    return e && e.message ? e.message : String(e);
  }

  async function rpcCall(method, params) {
    const body = JSON.stringify({ jsonrpc: '2.0', id: rpcId, method: method, params: params || {} });
    rpcId += 1;
    const resp = await fetch(url('/rpc'), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: body,
    });
    if (!resp.ok) throw new Error('rpc HTTP ' + resp.status);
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
    const e = escapeHtml(s);
    return '<span class="status-badge status-' + e + '"><span class="status-indicator"></span>' + e + '</span>';
  }

  // Duration of a session: to its end, or to now while it runs.
  function sessionDuration(s) {
    if (s.started_at_ms == null) return 0;
    const end = s.ended_at_ms != null ? s.ended_at_ms : Date.now();
    return end - s.started_at_ms;
  }

  // The id as it may appear inside an inline handler: a number and nothing else.
  function idNum(id) {
    const n = Number(id);
    return isFinite(n) ? n : 'null';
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
    if (activePaneId() === 'tab-detail' && tabId !== 'detail') {
      detailStopTail();
      detailViewSeq += 1; // answers for the view being left are not applied
    }
    document.querySelectorAll('#main-tabs button').forEach(function (btn) {
      btn.classList.toggle('active', btn.getAttribute('data-tab') === tabId);
    });
    document.querySelectorAll('.tab-pane').forEach(function (pane) {
      pane.classList.toggle('active', pane.id === 'tab-' + tabId);
    });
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

  function parseRoute(input) {
    let s = input == null ? '' : String(input);
    if (s.charAt(0) === '#') s = s.slice(1);
    if (s === '') s = '/sessions';
    else if (s.charAt(0) !== '/') s = '/' + s;
    const q = s.indexOf('?');
    const raw = q >= 0 ? s.slice(0, q) : s;
    const query = q >= 0 ? s.slice(q + 1) : '';
    const parts = raw.split('/').filter(function (p) {
      return p !== '';
    });
    const params = {};
    query.split('&').forEach(function (piece) {
      if (piece === '') return;
      const eq = piece.indexOf('=');
      const key = eq >= 0 ? piece.slice(0, eq) : piece;
      const value = eq >= 0 ? piece.slice(eq + 1) : '';
      params[decodeURIComponent(key)] = decodeURIComponent(value);
    });
    return { resource: parts.length ? parts[0] : 'sessions', segments: parts.slice(1), params: params, raw: raw };
  }

  function applyRoute(route) {
    const seg = route.segments;
    switch (route.resource) {
      case 'sessions':
        if (seg.length === 0) break;
        if (seg[1] === 'logs') {
          openLogsForSession(seg[0]);
          announceRoute('logs', { session: seg[0] }, 'sessions/' + seg[0] + '/logs');
        } else {
          openSessionDetail(seg[0]);
          announceRoute('detail', { session: seg[0] }, 'sessions/' + seg[0]);
        }
        return;
      case 'run':
      case 'stats':
      case 'admin':
        switchTabOnly(route.resource);
        announceRoute(route.resource, {}, route.resource);
        return;
      case 'logs': {
        const fromQuery = route.params.session_id;
        const id = fromQuery != null && fromQuery !== '' ? fromQuery : seg[0];
        if (id != null && id !== '') {
          openLogsForSession(id);
          announceRoute('logs', { session: id }, 'logs?session_id=' + id);
        } else {
          switchTabOnly('logs');
          announceRoute('logs', {}, 'logs');
        }
        return;
      }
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
      kr.replace({ breadcrumbs: crumbs, url_segment: urlSegment });
    } catch (e) {
      // The host is optional; a failure to tell it changes nothing here.
    }
  }

  function onBreadcrumb(id) {
    if (typeof id !== 'string') return;
    if (id === 'root') navigate('/sessions');
    else if (id.indexOf('tab:') === 0) switchTab(id.slice(4));
    else if (id.indexOf('session:') === 0) navigate('/sessions/' + id.slice(8));
    else if (id.indexOf('doc:') === 0) navigate('/docs/' + id.slice(4));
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

  // toLocaleTimeString is slow enough to matter at thousands of lines; lines of the
  // same second share one string.
  let timeCacheSecond = null;
  let timeCacheText = '';
  function lineTime(ms) {
    if (ms == null) return '';
    const second = Math.floor(ms / 1000);
    if (second !== timeCacheSecond) {
      timeCacheSecond = second;
      timeCacheText = new Date(ms).toLocaleTimeString();
    }
    return timeCacheText;
  }

  function buildLogLine(line) {
    const kind = line.kind == null ? 'stdout' : String(line.kind);
    const div = document.createElement('div');
    div.className = kind === 'stderr' ? 'log-line stderr' : 'log-line stdout';
    const time = document.createElement('span');
    time.className = 'log-time';
    time.textContent = '[' + lineTime(line.timestamp_ms) + ']';
    const kindEl = document.createElement('span');
    kindEl.className = 'log-kind';
    kindEl.textContent = kind;
    div.append(time, kindEl, '| ' + (line.line == null ? '' : String(line.line)));
    return div;
  }

  // One viewer element: bulk loads insert one fragment; live lines are queued and
  // written once per animation frame, with a single scroll per write.
  function createLogView(viewerId, autoscrollId, autoscrollWhenMissing) {
    let queue = [];
    let scheduled = false;

    function trim(el) {
      let extra = el.childElementCount - VIEWER_MAX_LINES;
      while (extra-- > 0) el.removeChild(el.firstElementChild);
    }

    function write(lines) {
      const el = $(viewerId);
      if (!el || lines.length === 0) return;
      const start = Math.max(0, lines.length - VIEWER_MAX_LINES);
      const frag = document.createDocumentFragment();
      for (let i = start; i < lines.length; i++) frag.appendChild(buildLogLine(lines[i]));
      el.appendChild(frag);
      trim(el);
      if (isChecked(autoscrollId, autoscrollWhenMissing)) el.scrollTop = el.scrollHeight;
    }

    function flush() {
      scheduled = false;
      const lines = queue;
      queue = [];
      write(lines);
    }

    function schedule() {
      if (scheduled) return;
      scheduled = true;
      // Frames stop in a hidden page; the timer keeps the queue bounded there.
      const timer = setTimeout(run, 250);
      const frame = requestAnimationFrame(run);
      function run() {
        clearTimeout(timer);
        cancelAnimationFrame(frame);
        if (scheduled) flush();
      }
    }

    return {
      // Queue one live line.
      push: function (line) {
        queue.push(line);
        if (queue.length > VIEWER_MAX_LINES) queue.splice(0, queue.length - VIEWER_MAX_LINES);
        countLines(1);
        schedule();
      },
      // Write many lines now (a backlog).
      pushAll: function (lines) {
        flush();
        write(lines);
        countLines(lines.length);
      },
      clear: function () {
        queue = [];
        const el = $(viewerId);
        if (el) el.textContent = '';
      },
    };
  }

  function countLines(n) {
    lineCounter += n;
    totalLineCount += n;
  }

  // Decides which lines of a live stream are new. A reconnect replays the session's
  // earlier lines; those are dropped by remembering the highest timestamp shown and how
  // many lines at that millisecond were shown, and counting again after each (re)open.
  // Lines without a timestamp are always new and leave the mark alone.
  function createReplayFilter() {
    let mark = -Infinity;
    let shownAtMark = 0;
    let seenAtMark = 0;
    return {
      opened: function () {
        seenAtMark = 0;
      },
      // Records a line shown by other means (the detail view's backlog).
      note: function (ts) {
        if (typeof ts !== 'number') return;
        if (ts > mark) {
          mark = ts;
          shownAtMark = 1;
        } else if (ts === mark) {
          shownAtMark += 1;
        }
      },
      accept: function (ts) {
        if (typeof ts !== 'number') return true;
        if (ts < mark) return false;
        if (ts === mark) {
          seenAtMark += 1;
          if (seenAtMark <= shownAtMark) return false;
          shownAtMark += 1;
          return true;
        }
        mark = ts;
        shownAtMark = 1;
        seenAtMark = 1;
        return true;
      },
    };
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
    const es = new EventSource(url('/sse/session/' + sessionId));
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
    es.addEventListener('error', function () {
      handlers.onBreak();
      rpcCall('session_get', { session_id: Number(sessionId) }).then(
        function (info) {
          if (!handlers.isCurrent(es)) return;
          if (!isLiveStatus(info && info.status)) handlers.onEnded();
          else if (es.readyState !== EventSource.OPEN) handlers.onWaiting();
        },
        function () {
          if (handlers.isCurrent(es) && es.readyState !== EventSource.OPEN) handlers.onWaiting();
        }
      );
    });
    return es;
  }

  // ======================================================================================
  // Sessions list
  // ======================================================================================

  async function loadSessions() {
    const seq = ++sessionsRequestSeq;
    let result;
    try {
      result = await rpcCall('session_list', {});
    } catch (e) {
      if (seq < sessionsAppliedSeq) return;
      console.warn('session_list failed', e);
      markStatus(false);
      return;
    }
    if (seq < sessionsAppliedSeq) return;
    sessionsAppliedSeq = seq;
    const sessions = result && Array.isArray(result.sessions) ? result.sessions : [];
    lastSessions = sessions;
    renderSessions(sessions);
    updateSessionStats(sessions);
    populateLogsSelect(sessions);
    markStatus(true);
  }

  // Newest first by start time; a missing start time counts as 0. Stable for ties.
  function sortNewestFirst(sessions) {
    return sessions
      .map(function (s, i) {
        return { s: s, i: i };
      })
      .sort(function (a, b) {
        return (b.s.started_at_ms || 0) - (a.s.started_at_ms || 0) || a.i - b.i;
      })
      .map(function (x) {
        return x.s;
      });
  }

  function sessionRowHtml(s) {
    const n = idNum(s.id);
    const idText = escapeHtml(s.id);
    const href = '#/sessions/' + escapeHtml(encodeURIComponent(String(s.id)));
    const status = lower(s.status);
    const stop = isLiveStatus(status)
      ? '<button class="btn btn-danger-custom btn-sm" title="Stop" onclick="event.stopPropagation(); stopSession(' + n + ')"><i class="bi bi-stop-fill"></i></button>'
      : '';
    return (
      '<tr class="session-row" data-session-id="' + idText + '" style="cursor:pointer" onclick="viewDetail(' + n + ')">' +
      '<td class="col-check"><input type="checkbox" class="form-check-input session-check" data-id="' + idText + '"' +
      (selectedSessions.has(Number(s.id)) ? ' checked' : '') +
      ' onclick="event.stopPropagation()" onchange="event.stopPropagation(); toggleSession(' + n + ', this.checked)"></td>' +
      '<td class="mono"><a href="' + href + '" onclick="event.stopPropagation()">#' + idText + '</a></td>' +
      '<td>' + statusBadge(status) + '</td>' +
      '<td>' + escapeHtml(fmtTs(s.started_at_ms)) + '</td>' +
      '<td>' + escapeHtml(fmtDuration(sessionDuration(s))) + '</td>' +
      '<td class="row-actions">' + stop +
      '<a class="btn btn-ghost btn-sm" title="View detail" href="' + href + '" onclick="event.stopPropagation()"><i class="bi bi-layout-split"></i></a>' +
      '<a class="btn btn-ghost btn-sm" title="Logs" href="' + href + '/logs" onclick="event.stopPropagation()"><i class="bi bi-journal-text"></i></a>' +
      '</td></tr>'
    );
  }

  function renderSessions(sessions) {
    const tbody = $('sessions-tbody');
    if (!tbody) return;
    if (!sessions.length) {
      tbody.innerHTML = '';
      setShown('sessions-empty', true);
      return;
    }
    setShown('sessions-empty', false);
    const search = $('sessions-search');
    const filter = search ? lower(search.value) : '';
    const rows = sortNewestFirst(sessions).filter(function (s) {
      return filter === '' || lower(s.id).indexOf(filter) >= 0 || lower(s.status).indexOf(filter) >= 0;
    });
    tbody.innerHTML = rows.map(sessionRowHtml).join('');
  }

  function filterSessions() {
    renderSessions(lastSessions);
  }

  function toggleSession(id, on) {
    if (on) selectedSessions.add(Number(id));
    else selectedSessions.delete(Number(id));
    updateBulkBar();
  }

  function toggleAllSessions(on) {
    document.querySelectorAll('#sessions-tbody .session-check').forEach(function (box) {
      box.checked = !!on;
      const id = Number(box.getAttribute('data-id'));
      if (on) selectedSessions.add(id);
      else selectedSessions.delete(id);
    });
    updateBulkBar();
  }

  function clearSessionSelection() {
    selectedSessions.clear();
    document.querySelectorAll('#sessions-tbody .session-check').forEach(function (box) {
      box.checked = false;
    });
    const all = $('sessions-check-all');
    if (all) all.checked = false;
    updateBulkBar();
  }

  function updateBulkBar() {
    setShown('sessions-bulk-bar', selectedSessions.size > 0);
    setText('sessions-bulk-count', selectedSessions.size + ' selected');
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
    updateBulkBar();
    loadSessions();
  }

  function viewDetail(id) {
    navigate('/sessions/' + Number(id));
  }

  // ======================================================================================
  // Session detail
  // ======================================================================================

  const detailView = createLogView('detail-log-viewer', 'detail-autoscroll', true);
  // Lines this view has shown, so a (re)started tail skips what the runner replays.
  let detailFilter = createReplayFilter();

  function detailIsCurrent(seq) {
    return seq === detailViewSeq && activePaneId() === 'tab-detail';
  }

  async function openSessionDetail(id) {
    const n = Number(id);
    detailStopTail();
    const seq = ++detailViewSeq;
    detailSessionId = n;
    detailFilter = createReplayFilter();
    setShown('detail-tab-btn', true);
    setText('detail-tab-label', '#' + n);
    switchTabOnly('detail');
    detailView.clear();
    updateDetailLiveStatus(false, 'loading…');
    setText('detail-session-id', '#' + n);
    const badge = $('detail-status-badge');
    if (badge) badge.innerHTML = '';
    setText('detail-meta', '');
    try {
      const info = (await rpcCall('session_get', { session_id: n })) || {};
      if (!detailIsCurrent(seq)) return;
      const status = lower(info.status);
      if (badge) badge.innerHTML = statusBadge(status);
      const dur = fmtDuration(sessionDuration(info));
      setText('detail-meta', 'Started ' + fmtTs(info.started_at_ms) + (info.ended_at_ms != null ? ' · ' + dur : ' · running ' + dur));
      setShown('detail-stop-btn', isLiveStatus(status));
      showDetailScript(info.script);
      const logs = await rpcCall('session_logs', { session_id: n, limit: BACKLOG_LIMIT });
      if (!detailIsCurrent(seq)) return;
      const lines = logs && Array.isArray(logs.lines) ? logs.lines : [];
      lines.forEach(function (l) {
        detailFilter.note(l.timestamp_ms);
      });
      detailView.pushAll(lines);
      if (isLiveStatus(status)) detailStartTail();
      else updateDetailLiveStatus(false, 'idle');
    } catch (e) {
      if (!detailIsCurrent(seq)) return;
      toast('Failed to load session detail: ' + errorText(e), 'error');
      updateDetailLiveStatus(false, 'error');
    }
  }

  function showDetailScript(script) {
    const code = $('detail-script-code');
    if (!code) return;
    code.removeAttribute('data-highlighted');
    code.textContent = script ? String(script) : '// (no script source)';
    if (window.hljs && typeof window.hljs.highlightElement === 'function') {
      try {
        window.hljs.highlightElement(code);
      } catch (e) {
        // unhighlighted text is still correct
      }
    }
  }

  function closeDetail() {
    detailStopTail();
    detailViewSeq += 1;
    detailSessionId = null;
    setShown('detail-tab-btn', false);
    navigate('/sessions');
  }

  function detailClearLogs() {
    detailView.clear();
  }

  function appendDetailLogLine(line) {
    detailView.push(line);
  }

  function updateDetailLiveStatus(active, text) {
    const dot = $('detail-live-dot');
    if (dot) dot.classList.toggle('active', !!active);
    setText('detail-live-text', text || (active ? 'live' : 'idle'));
  }

  function detailStartTail() {
    detailStopTail();
    if (!detailSessionId) return;
    detailTailing = true;
    const es = openSessionStream(detailSessionId, detailFilter, {
      onOpen: function () {
        updateDetailLiveStatus(true, 'live');
      },
      onLine: appendDetailLogLine,
      onBreak: function () {
        updateDetailLiveStatus(false, 'reconnecting…');
      },
      onWaiting: function () {
        updateDetailLiveStatus(false, 'reconnecting…');
      },
      onEnded: detailStopTail,
      isCurrent: function (s) {
        return s === detailEventSource;
      },
    });
    detailEventSource = es;
    const btn = $('detail-tail-toggle');
    if (btn) btn.classList.add('btn-primary-custom');
  }

  function detailStopTail() {
    if (detailEventSource) detailEventSource.close();
    detailEventSource = null;
    detailTailing = false;
    updateDetailLiveStatus(false, 'idle');
    const btn = $('detail-tail-toggle');
    if (btn) btn.classList.remove('btn-primary-custom');
  }

  function detailToggleTail() {
    if (detailTailing) detailStopTail();
    else detailStartTail();
  }

  async function detailStop() {
    const id = detailSessionId;
    if (id == null) return;
    try {
      await rpcCall('session_stop', { session_id: id });
    } catch (e) {
      toast('Stop failed: ' + errorText(e), 'error');
      return;
    }
    toast('Stop requested for #' + id, 'success');
    if (detailSessionId === id) {
      detailStopTail();
      setShown('detail-stop-btn', false);
    }
    loadSessions();
  }

  function detailRerun() {
    const code = $('detail-script-code');
    const src = $('run-script-source');
    if (src) src.value = code ? code.textContent : '';
    setShown('run-script-result-wrap', false);
    switchTab('run');
    toast('Script copied to Run Script tab — edit and re-run', 'info');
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
      '<input type="text" class="form-control form-control-sm env-key" placeholder="KEY" value="">' +
      '<input type="text" class="form-control form-control-sm env-val" placeholder="value" value="">' +
      '<button type="button" class="btn btn-ghost btn-sm" onclick="removeEnvVarRow(this)"><i class="bi bi-x"></i></button>';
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

  async function runScriptSubmit(ev) {
    if (ev) ev.preventDefault();
    let id;
    try {
      const result = await rpcCall('session_start', buildStartRequest());
      id = result ? result.session_id : undefined;
      if (id == null) throw new Error('no session_id in response');
    } catch (e) {
      toast('session_start failed: ' + errorText(e), 'error');
      return;
    }
    toast('Session started #' + id, 'success');
    showStartResult(id);
    navigate('/sessions/' + id + '/logs');
    loadSessions();
  }

  function wireRunForm() {
    const form = $('run-script-form');
    if (form) form.addEventListener('submit', runScriptSubmit);
  }

  // ======================================================================================
  // Logs tab
  // ======================================================================================

  const logsView = createLogView('logs-viewer', 'logs-autoscroll', false);

  function populateLogsSelect(sessions) {
    const sel = $('logs-session-id');
    if (!sel) return;
    const keep = sel.value;
    const frag = document.createDocumentFragment();
    frag.appendChild(new Option('-- select session --', ''));
    sortNewestFirst(sessions).forEach(function (s) {
      frag.appendChild(new Option('#' + s.id + ' [' + s.status + ']', String(s.id)));
    });
    sel.textContent = '';
    sel.appendChild(frag);
    if (keep !== '') sel.value = keep;
  }

  function clearLogsViewer() {
    logsView.clear();
  }

  function appendLogLine(line) {
    logsView.push(line);
  }

  async function loadStaticLogs(explicitId) {
    const sel = $('logs-session-id');
    const id = explicitId != null ? explicitId : sel ? sel.value : '';
    if (id == null || id === '') {
      toast('Pick a session', 'warning');
      return;
    }
    const seq = ++logsBacklogSeq;
    let result;
    try {
      result = await rpcCall('session_logs', { session_id: Number(id), limit: BACKLOG_LIMIT });
    } catch (e) {
      if (seq === logsBacklogSeq) toast('session_logs failed: ' + errorText(e), 'error');
      return;
    }
    if (seq !== logsBacklogSeq) return; // a newer backlog request owns the viewer
    logsView.clear();
    logsView.pushAll(result && Array.isArray(result.lines) ? result.lines : []);
  }

  function setLogsLive(active, text) {
    const dot = $('logs-live-dot');
    if (dot) dot.classList.toggle('active', !!active);
    if (text != null) setText('logs-live-text', text);
  }

  function startTail() {
    stopTail();
    const sel = $('logs-session-id');
    const id = sel ? sel.value : '';
    if (!id) return;
    currentEventSource = openSessionStream(id, createReplayFilter(), {
      onOpen: function () {
        setLogsLive(true, 'live');
      },
      onLine: appendLogLine,
      onBreak: function () {
        setLogsLive(false, null);
      },
      onWaiting: function () {
        setLogsLive(false, 'reconnecting...');
      },
      onEnded: stopTail,
      isCurrent: function (s) {
        return s === currentEventSource;
      },
    });
  }

  function stopTail() {
    if (currentEventSource) currentEventSource.close();
    currentEventSource = null;
    setLogsLive(false, 'idle');
  }

  function viewLogs(id) {
    navigate('/sessions/' + Number(id) + '/logs');
  }

  function openLogsForSession(id) {
    switchTabOnly('logs');
    const sel = $('logs-session-id');
    const value = String(id);
    if (sel) {
      const known = Array.prototype.some.call(sel.options, function (o) {
        return o.value === value;
      });
      if (!known) sel.appendChild(new Option('#' + value + ' [loading]', value));
      sel.value = value;
    }
    logsView.clear();
    logsBacklogSeq += 1; // an older backlog still in flight is for another choice
    const seq = logsBacklogSeq;
    setTimeout(function () {
      if (seq === logsBacklogSeq) loadStaticLogs(id);
    }, 200);
    if (isChecked('logs-live-tail', false)) startTail();
  }

  function wireLogsControls() {
    const live = $('logs-live-tail');
    if (live) {
      live.addEventListener('change', function () {
        if (live.checked) startTail();
        else stopTail();
      });
    }
    const sel = $('logs-session-id');
    if (sel) {
      sel.addEventListener('change', function () {
        if (sel.value === '') {
          logsView.clear();
          stopTail();
          navigate('/logs');
        } else {
          navigate('/sessions/' + sel.value + '/logs');
        }
      });
    }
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

  function updateSessionStats(sessions) {
    const counts = { total: sessions.length, running: 0, pending: 0, failed: 0, succeeded: 0, cancelled: 0 };
    sessions.forEach(function (s) {
      const st = lower(s && s.status);
      if (Object.prototype.hasOwnProperty.call(counts, st) && st !== 'total') counts[st] += 1;
    });
    Object.keys(COUNTER_IDS).forEach(function (key) {
      COUNTER_IDS[key].forEach(function (id) {
        setText(id, String(counts[key]));
      });
    });
    activeSessionsHistory = shiftWindow(activeSessionsHistory, counts.running);
    throughputHistory = shiftWindow(throughputHistory, lastThroughput);
    setText('sidebar-throughput-rate', String(lastThroughput));
    setText('stats-throughput', String(lastThroughput));
    setText('sidebar-throughput-total', String(totalLineCount));
    updateCharts();
  }

  function chartDataset(color, extra) {
    return Object.assign(
      {
        data: new Array(HISTORY_LEN).fill(0),
        borderColor: color,
        backgroundColor: color + '22',
        fill: true,
        pointRadius: 0,
      },
      extra
    );
  }

  function makeChart(canvasId, dataset, scales, tooltip) {
    const canvas = $(canvasId);
    if (!canvas || !window.Chart) return null;
    try {
      return new window.Chart(canvas, {
        type: 'line',
        data: { labels: new Array(HISTORY_LEN).fill(''), datasets: [dataset] },
        options: {
          responsive: true,
          maintainAspectRatio: false,
          animation: false,
          plugins: { legend: { display: false }, tooltip: tooltip },
          scales: scales,
        },
      });
    } catch (e) {
      console.warn('chart not drawn', canvasId, e);
      return null;
    }
  }

  function makeSparkChart(canvasId, color) {
    return makeChart(
      canvasId,
      chartDataset(color, { borderWidth: 1.5, tension: 0.35 }),
      { x: { display: false }, y: { display: false, beginAtZero: true } },
      { enabled: false }
    );
  }

  function makeStatsChart(canvasId, color, label) {
    return makeChart(
      canvasId,
      chartDataset(color, { borderWidth: 2, tension: 0.3, label: label }),
      { x: { display: false }, y: { display: true, beginAtZero: true, ticks: { color: 'rgba(160,160,160,0.7)' } } },
      {}
    );
  }

  function initCharts() {
    sidebarSessionsChart = makeSparkChart('sidebar-sessions-chart', '#3fb950');
    sidebarThroughputChart = makeSparkChart('sidebar-throughput-chart', '#39c5cf');
    statsSessionsChart = makeStatsChart('stats-sessions-chart', '#3fb950', 'Active sessions');
    statsThroughputChart = makeStatsChart('stats-throughput-chart', '#39c5cf', 'Lines/s');
  }

  function redraw(chart, values) {
    if (!chart) return;
    chart.data.datasets[0].data = values.slice();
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

  function wireAdminSubtabs() {}
  function switchAdminSubtab(id) {}
  function adminRefreshHealth() {}
  function stopAllSessions() {}
  function reloadServer() {}
  function clearLocalState() {}
  function openOpenRpcSpec() {}

  // ======================================================================================
  // API reference
  // Method browser built from openrpc.json and openrpc.docs.json. Start-up calls
  // loadApidocs.
  // ======================================================================================

  function loadApidocs() {}
  function apidocsToggleGroup(gid) {}
  function apidocsSelect(name) {}
  function apidocsFilter() {}
  function apidocsCopy(btn) {}

  // ======================================================================================
  // Docs
  // The Docs tab: link wiring and document loading. Start-up calls bindDocsNav and
  // loadDoc('overview.md'); the router calls loadDoc.
  // ======================================================================================

  function bindDocsNav() {}
  function loadDoc(id) {}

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

  function startUp() {
    runStep('wireTabs', wireTabs);
    runStep('wireAdminSubtabs', wireAdminSubtabs);
    runStep('wireTheme', wireTheme);
    runStep('wireRunForm', wireRunForm);
    runStep('wireLogsControls', wireLogsControls);
    runStep('bindDocsNav', bindDocsNav);
    runStep('bindKovaRoute', bindKovaRoute);
    runStep('initCharts', initCharts);
    runStep('addEnvVarRow', addEnvVarRow);
    runStep('loadApidocs', loadApidocs);
    runStep('adminRefreshHealth', adminRefreshHealth);
    window.addEventListener('hashchange', onHashChange);
    runStep('loadDoc', function () {
      return loadDoc('overview.md');
    });
    runStep('loadSessions', loadSessions);
    setInterval(loadSessions, SESSIONS_REFRESH_MS);
    runStep('applyInitialRoute', applyInitialRoute);
  }

  setInterval(tickThroughput, 1000);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp);
  else startUp();
})();
