// @ts-check
// One log pane: a viewer of one session's output and the status banner above it. It opens a
// session (its record and backlog together, then the live tail), follows the tail's breaks
// and the session's end, and shows the status, the times, the reason and exit code of a
// failure and the Stop and Re-run actions. The session detail view and the Logs tab each
// make one, with their own element ids and texts.

import { createReplayFilter } from './replay.js';

/**
 * @typedef {{ timestamp_ms?: unknown, kind?: unknown, line?: unknown }} PaneLine
 * @typedef {{ status?: unknown, started_at_ms?: unknown, ended_at_ms?: unknown, script?: unknown }} SessionInfo
 * A session's result in brief, as the service sums it up (lines counts the whole output; a
 * long reason comes cut, error_cut says so).
 * @typedef {{ success?: unknown, error?: unknown, error_cut?: unknown, exit_code?: unknown, lines?: unknown }} SessionResult
 * @typedef {import('./replay.js').ReplayFilter} ReplayFilter
 *
 * The parts of a log viewer the pane drives.
 * @typedef {object} PaneView
 * @property {(line: PaneLine) => void} push
 * @property {(lines: PaneLine[]) => void} pushAll
 * @property {(lines: PaneLine[]) => void} prependAll
 * @property {() => void} clear
 * @property {() => void} follow
 * @property {() => boolean} following
 * @property {(n: number) => void} setRunnerDropped
 * @property {(on: boolean) => void} setLoaded
 * @property {(line: number | string) => boolean} revealLine a line ("120") or a range ("120-180")
 *
 * What a live stream reports to its pane.
 * @typedef {object} StreamHandlers
 * @property {() => void} onOpen
 * @property {(line: PaneLine) => void} onLine
 * @property {() => void} onBreak
 * @property {() => void} onWaiting
 * @property {() => void} onEnded
 * @property {() => void} restart
 * @property {(stream: { close(): void }) => boolean} isCurrent
 *
 * The page's services the pane uses.
 * @typedef {object} PaneEnv
 * @property {(method: string, params: object) => Promise<any>} rpcCall
 * @property {(message: string, kind: string) => void} toast
 * @property {(e: unknown) => string} errorText
 * @property {(viewerId: string, autoscrollId: string, sessionIdOf: () => unknown, lineLink: (n: number) => (string | null)) => PaneView} createView
 * @property {(id: unknown, onPage: (lines: PaneLine[], before?: boolean) => void, isCurrent: () => boolean, handOver: () => boolean, infoCall: Promise<any>, known: SessionInfo | null, inOrder: boolean) => Promise<boolean>} fetchBacklog
 * @property {(id: unknown) => Promise<SessionResult | null>} fetchResult
 * @property {(result: SessionResult | null, view: PaneView) => number} earliestLinesGone
 * @property {(id: unknown, filter: ReplayFilter, handlers: StreamHandlers) => { close(): void }} openStream
 * @property {(id: unknown) => SessionInfo | null} listedSession
 * @property {(status: string) => string} statusBadgeHtml markup of a status badge (escapes the status)
 * @property {(ms: unknown) => string} fmtTs
 * @property {(ms: unknown) => string} fmtDuration
 * @property {(n: number) => void} countLines live lines shown, for the throughput
 * @property {(id: unknown) => void} afterStop
 * @property {(script: string) => void} rerun
 *
 * The elements of one pane. The optional ones exist in only one of the views.
 * @typedef {object} PaneIds
 * @property {string} viewer
 * @property {string} autoscroll
 * @property {string} liveDot
 * @property {string} liveText
 * @property {string} badge
 * @property {string} meta
 * @property {string} result
 * @property {string} stopBtn
 * @property {string} [rerunBtn] shown once the session has ended
 * @property {string} [banner] hidden until a session is open
 * @property {string} [tailToggle] marked while the tail runs
 *
 * @typedef {object} PaneTexts
 * @property {string} reconnecting live text while the stream waits to reconnect
 * @property {string | null} breaking live text at the moment the stream breaks (null: unchanged)
 * @property {string | null} loading live text while a session opens (null: unchanged)
 * @property {string} loadFailed toast prefix when the session cannot be read
 * @property {string} backlogFailed toast prefix when its output cannot be read
 *
 * @typedef {object} PaneOptions
 * @property {PaneIds} ids
 * @property {PaneTexts} texts
 * @property {(id: unknown, n: number) => string} lineLink address of line n of session id
 * @property {() => boolean} isShown whether answers for the pane still apply
 * @property {() => boolean} tailWanted whether a live session is tailed once its backlog is in
 * @property {() => unknown} [tailTarget] the session to tail (default: the one open)
 * @property {boolean} infoRequired whether a failed session_get fails the whole load
 * @property {(info: SessionInfo) => void} [onInfo] the session's record, when a load reads it
 * @property {(id: unknown, info: SessionInfo | null) => void} [onHeader] the banner now shows this
 *   record (null: emptied for a session being opened)
 * @property {(id: unknown, status: string) => void} [onStatus] the status as the runner sent it, when the
 *   session is read again (its stream ended, it was stopped, the list saw it change)
 * @property {(info: SessionInfo | null) => string} rerunText the script Re-run copies
 */

// Statuses of a session that may still print and end.
const LIVE = ['running', 'pending'];

/**
 * A status as lower-case text; '' for nothing or a value without a usable text form (a
 * broken runner's answer).
 * @param {unknown} s
 */
export function lowerText(s) {
  try {
    return s == null ? '' : String(s).toLowerCase();
  } catch (e) {
    return '';
  }
}

/**
 * Whether a session with this status is still live.
 * @param {unknown} status
 */
export function isLiveStatus(status) {
  return LIVE.indexOf(lowerText(status)) >= 0;
}

/**
 * What the banner says about an ended session's result: why it failed or was cancelled,
 * and its exit code. Null when there is nothing to explain (no result, or a success).
 * @param {SessionResult | null | undefined} result
 * @param {unknown} status
 * @returns {{ label: string, reason: string, code: string } | null}
 */
export function endNotice(result, status) {
  const s = lowerText(status);
  if (!result || (result.success && s === 'succeeded')) return null;
  return {
    label: (s === 'cancelled' ? 'Cancelled' : 'Failed') + ': ',
    reason:
      result.error != null && result.error !== ''
        ? String(result.error) + (result.error_cut ? '…' : '')
        : 'the runner gave no reason',
    code: ' · exit code ' + (result.exit_code != null ? String(result.exit_code) : 'unknown'),
  };
}

/**
 * The banner's timing line: when the session started and how long it ran (or has been
 * running, at `now`), with the end time as its title.
 * @param {SessionInfo} info
 * @param {number} now
 * @param {(ms: unknown) => string} fmtTs
 * @param {(ms: unknown) => string} fmtDuration
 */
export function metaLine(info, now, fmtTs, fmtDuration) {
  const started = typeof info.started_at_ms === 'number' ? info.started_at_ms : null;
  const ended = info.ended_at_ms != null;
  const end = ended && typeof info.ended_at_ms === 'number' ? info.ended_at_ms : now;
  const dur = fmtDuration(started == null ? 0 : end - started);
  return {
    text: 'Started ' + fmtTs(info.started_at_ms) + (ended ? ' · ' + dur : ' · running ' + dur),
    title: ended ? 'Ended ' + fmtTs(info.ended_at_ms) : '',
  };
}

/**
 * What follows a complete backlog: the tail for a live session (or one whose state is
 * unknown) that the view wants tailed, the idle state for an ended one, else nothing.
 * @param {SessionInfo | null} info null when the session could not be read
 * @param {boolean} wanted
 * @returns {'tail' | 'ended' | 'none'}
 */
export function afterBacklog(info, wanted) {
  if (info && !isLiveStatus(info.status)) return 'ended';
  return wanted ? 'tail' : 'none';
}

// The live duration in the banner advances once a second.
const CLOCK_MS = 1000;

/** @param {string | undefined} id */
function byId(id) {
  return id ? document.getElementById(id) : null;
}

/**
 * @param {string | undefined} id
 * @param {boolean} shown
 */
function setShown(id, shown) {
  const node = byId(id);
  if (node) node.style.display = shown ? '' : 'none';
}

/**
 * @param {PaneOptions} opts
 * @param {PaneEnv} env
 */
export function createLogPane(opts, env) {
  const ids = opts.ids;
  const texts = opts.texts;
  /** @type {unknown} */
  let sessionId = null;
  let seq = 0; // a newer open or load makes older answers stale
  /** @type {PaneView | null} */
  let made = null;
  let filter = createReplayFilter(); // lines shown, so a (re)started tail skips the replay
  /** @type {{ close(): void } | null} */
  let stream = null;
  let tailing = false;
  /** @type {SessionInfo | null} */
  let info = null; // the last record shown in the banner
  /** @type {ReturnType<typeof setInterval> | null} */
  let clock = null;
  /** @type {string | null} */
  let pendingLine = null; // a line or range a link named, revealed once the backlog is in

  function view() {
    if (!made) {
      made = env.createView(
        ids.viewer,
        ids.autoscroll,
        function () {
          return sessionId;
        },
        function (n) {
          return sessionId == null ? null : opts.lineLink(sessionId, n);
        }
      );
    }
    return made;
  }

  /**
   * @param {boolean} active
   * @param {string | null} text null leaves the text as it is
   */
  function setLive(active, text) {
    const dot = byId(ids.liveDot);
    if (dot) dot.classList.toggle('active', active);
    const node = byId(ids.liveText);
    if (node && text != null) node.textContent = text;
  }

  /** @param {ReturnType<typeof setInterval> | null} timer */
  function setClock(timer) {
    if (clock) clearInterval(clock);
    clock = timer;
  }

  function showMeta() {
    const node = byId(ids.meta);
    if (!info || !node) return;
    const m = metaLine(info, Date.now(), env.fmtTs, env.fmtDuration);
    node.textContent = m.text;
    // The end time is one hover away; the line itself keeps its familiar form.
    node.title = m.title;
  }

  /** @param {SessionInfo} record */
  function showHeader(record) {
    info = record;
    const live = isLiveStatus(record.status);
    const badge = byId(ids.badge);
    if (badge) badge.innerHTML = env.statusBadgeHtml(lowerText(record.status));
    showMeta();
    setShown(ids.stopBtn, live);
    if (ids.rerunBtn) setShown(ids.rerunBtn, !live);
    setClock(live ? setInterval(showMeta, CLOCK_MS) : null);
    if (opts.onHeader) opts.onHeader(sessionId, record);
  }

  /**
   * @param {SessionResult | null} result
   * @param {unknown} status
   */
  function showResult(result, status) {
    const box = byId(ids.result);
    if (!box) return;
    box.textContent = '';
    const notice = endNotice(result, status);
    box.hidden = !notice;
    if (!notice) return;
    const icon = document.createElement('i');
    icon.className = 'bi bi-exclamation-triangle';
    icon.setAttribute('aria-hidden', 'true');
    const label = document.createElement('strong');
    label.textContent = notice.label;
    const reason = document.createElement('span');
    reason.className = 'detail-result-reason';
    reason.textContent = notice.reason;
    const code = document.createElement('span');
    code.className = 'detail-result-code';
    code.textContent = notice.code;
    box.append(icon, label, reason, code);
  }

  function clearHeader() {
    info = null;
    setClock(null);
    const badge = byId(ids.badge);
    if (badge) badge.innerHTML = '';
    const meta = byId(ids.meta);
    if (meta) {
      meta.textContent = '';
      meta.title = '';
    }
    showResult(null, null);
    setShown(ids.stopBtn, false);
    if (ids.rerunBtn) setShown(ids.rerunBtn, false);
    if (opts.onHeader) opts.onHeader(sessionId, null);
  }

  /** @param {boolean} shown */
  function showBanner(shown) {
    const banner = byId(ids.banner);
    if (banner) banner.hidden = !shown;
  }

  /** @param {number} mine */
  function isCurrent(mine) {
    return mine === seq && opts.isShown();
  }

  /**
   * The runner's result of the ended session: the reason in the banner, and how many early
   * lines the runner captured but no longer holds.
   * @param {unknown} id
   * @param {number} mine
   */
  async function loadResult(id, mine) {
    let result;
    try {
      result = await env.fetchResult(id);
    } catch (e) {
      console.warn('session_result failed', e);
      return;
    }
    if (!isCurrent(mine)) return;
    showResult(result, info && info.status);
    view().setRunnerDropped(env.earliestLinesGone(result, view()));
  }

  // Reads the session again (after its stream ended or it was stopped) and updates the banner.
  async function refreshHeader() {
    const id = sessionId;
    const mine = seq;
    if (id == null) return;
    /** @type {SessionInfo} */
    let record;
    try {
      record = (await env.rpcCall('session_get', { session_id: Number(id) })) || {};
    } catch (e) {
      console.warn('session_get failed', e);
      return;
    }
    if (mine !== seq || sessionId !== id) return;
    showHeader(record);
    if (opts.onStatus && typeof record.status === 'string') opts.onStatus(id, record.status);
    if (!isLiveStatus(record.status)) loadResult(id, mine);
  }

  function closeStream() {
    if (stream) stream.close();
    stream = null;
  }

  /** @param {boolean} on */
  function markTailing(on) {
    tailing = on;
    const btn = byId(ids.tailToggle);
    if (btn) btn.classList.toggle('btn-primary-custom', on);
  }

  function stopTail() {
    closeStream();
    markTailing(false);
    setLive(false, 'idle');
  }

  // A restart keeps the indicator as it is until the new stream opens.
  function startTail() {
    closeStream();
    const target = opts.tailTarget ? opts.tailTarget() : sessionId;
    if (target == null || target === '' || target === 0) {
      markTailing(false);
      setLive(false, 'idle');
      return;
    }
    /** @type {{ close(): void }} */
    const es = env.openStream(target, filter, {
      onOpen: function () {
        setLive(true, 'live');
      },
      onLine: function (line) {
        // Lines that arrive live are what the throughput counts (a backlog read is not output).
        env.countLines(1);
        view().push(line);
      },
      onBreak: function () {
        setLive(false, texts.breaking);
      },
      onWaiting: function () {
        setLive(false, texts.reconnecting);
      },
      onEnded: function () {
        stopTail();
        refreshHeader();
      },
      restart: startTail,
      isCurrent: function (s) {
        return s === stream;
      },
    });
    stream = es;
    markTailing(true);
  }

  /**
   * Loads the session's record and whole backlog (page by page), shows the banner as soon as
   * the record is in, then continues with the live tail from the backlog's end, so no line
   * is lost or shown twice. A reader who does not follow the end keeps the place: the lines
   * then come in order.
   * @param {unknown} id
   */
  async function load(id) {
    const mine = ++seq;
    const current = function () {
      return isCurrent(mine);
    };
    // The backlog owns the viewer while it loads; the tail resumes from its end.
    closeStream();
    sessionId = id;
    showBanner(true);
    const inOrder = !view().following();
    const infoCall = env.rpcCall('session_get', { session_id: Number(id) });
    /** @type {SessionInfo | null} */
    let record = null;
    infoCall.then(
      function (r) {
        record = r || {};
      },
      function () {}
    );
    /** @type {ReplayFilter | null} */
    let fresh = null;
    const begin = function () {
      if (fresh) return;
      fresh = createReplayFilter();
      filter = fresh;
      view().clear();
    };
    /**
     * @param {PaneLine[]} lines
     * @param {boolean} [before]
     */
    const onPage = function (lines, before) {
      begin();
      const f = /** @type {ReplayFilter} */ (fresh);
      lines.forEach(function (l) {
        f.note(l.timestamp_ms);
      });
      if (before) view().prependAll(lines);
      else view().pushAll(lines);
    };
    // The first page goes out with the session; an ended session's other pages are then
    // fetched at once, a live one's in order up to the tail.
    const backlog = env.fetchBacklog(
      id,
      onPage,
      current,
      function () {
        return !!record && isLiveStatus(record.status) && opts.tailWanted();
      },
      infoCall,
      env.listedSession(id),
      inOrder
    );
    backlog.catch(function () {}); // reported below, once the session itself is known
    /** @type {SessionInfo | null} */
    let known = null;
    try {
      known = (await infoCall) || {};
    } catch (e) {
      if (!current()) return;
      if (opts.infoRequired) {
        env.toast(texts.loadFailed + env.errorText(e), 'error');
        setLive(false, 'error');
        return;
      }
    }
    if (!current()) return;
    if (known) {
      showHeader(known);
      if (opts.onInfo) opts.onInfo(known);
    }
    let complete;
    try {
      complete = await backlog;
    } catch (e) {
      if (!current()) return;
      env.toast(texts.backlogFailed + env.errorText(e), 'error');
      if (opts.infoRequired) setLive(false, 'error');
      else if (opts.tailWanted()) startTail();
      return;
    }
    if (!complete || !current()) return; // a newer load owns the viewer
    begin();
    view().setLoaded(true);
    if (pendingLine != null && pendingLine !== '') view().revealLine(pendingLine);
    pendingLine = null;
    const next = afterBacklog(known, opts.tailWanted());
    if (next === 'tail') startTail();
    else if (next === 'ended') {
      setLive(false, 'idle');
      loadResult(id, mine);
    }
  }

  return {
    view: view,
    load: load,
    startTail: startTail,
    stopTail: stopTail,
    closeStream: closeStream,
    refreshHeader: refreshHeader,

    /**
     * Shows a session: an empty viewer following its end and an empty banner, then (at
     * once, or after `delayMs`) its record and output.
     * @param {unknown} id
     * @param {{ line?: unknown, delayMs?: number }} [how]
     */
    open: function (id, how) {
      const o = how || {};
      closeStream();
      markTailing(false);
      if (texts.loading != null) setLive(false, texts.loading);
      sessionId = id;
      pendingLine = o.line != null && o.line !== '' ? String(o.line) : null;
      filter = createReplayFilter();
      seq += 1; // an older load still in flight is for another choice
      view().clear();
      view().follow(); // a session opens at its end
      clearHeader();
      showBanner(true);
      if (!o.delayMs) {
        load(id);
        return;
      }
      const mine = seq;
      setTimeout(function () {
        if (mine === seq) load(id);
      }, o.delayMs);
    },

    // The view is left: its tail stops and answers still in flight are dropped.
    leave: function () {
      stopTail();
      seq += 1;
    },

    // No session any more: the view, the banner and the tail are emptied.
    close: function () {
      stopTail();
      seq += 1;
      setClock(null);
      sessionId = null;
      view().clear();
      clearHeader();
      showBanner(false);
    },

    // The session is dropped (the detail view is closed) but the view keeps what it shows.
    forget: function () {
      stopTail();
      setClock(null);
      seq += 1;
      sessionId = null;
    },

    toggleTail: function () {
      if (tailing) stopTail();
      else startTail();
    },

    sessionId: function () {
      return sessionId;
    },

    // The record the banner shows, or null.
    info: function () {
      return info;
    },

    generation: function () {
      return seq;
    },

    // The list refresh saw the shown session change status: read it again.
    syncWithList: function () {
      if (sessionId == null || !info || !opts.isShown()) return;
      const rec = env.listedSession(sessionId);
      if (rec && lowerText(rec.status) !== lowerText(info.status)) refreshHeader();
    },

    stop: async function () {
      const id = sessionId;
      if (id == null) return;
      try {
        await env.rpcCall('session_stop', { session_id: Number(id) });
      } catch (e) {
        env.toast('Stop failed: ' + env.errorText(e), 'error');
        return;
      }
      env.toast('Stop requested for #' + id, 'success');
      if (sessionId === id) {
        stopTail();
        const btn = byId(ids.stopBtn);
        // Focus on the button it hides goes on to the session's output.
        const focused = !!btn && document.activeElement === btn;
        setShown(ids.stopBtn, false);
        const viewer = byId(ids.viewer);
        if (focused && viewer) viewer.focus({ preventScroll: true });
        refreshHeader();
      }
      env.afterStop(id);
    },

    rerun: function () {
      env.rerun(opts.rerunText(info));
    },
  };
}
