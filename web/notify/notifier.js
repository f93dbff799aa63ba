// @ts-check
// Desktop notifications of sessions ending, on the page: the "Notify when it ends" toggles of
// the detail view and the Logs tab, the "Notify on any failure" setting, the browser's
// permission, and the count of failures (title and favicon) while the page is hidden.

import { createEndTracker, isLiveStatus } from './tracker.js';
import { badgedIcon, endNotice, titleWithCount } from './text.js';

/** @typedef {import('./tracker.js').SessionEnd} SessionEnd */
/** @typedef {import('./text.js').RunResult} RunResult */

/**
 * @typedef {object} NotifierDeps
 * @property {(text: string, kind?: string) => void} toast
 * @property {(path: string) => void} navigate
 * @property {(id: number) => Promise<RunResult | null>} fetchResult the runner's result of a session
 */

/** @typedef {'detail' | 'logs'} Place */

export const FAILURES_SETTING_KEY = 'kova-notify-failures';
// How long the reason of an end may take to arrive before the notification goes out without it.
export const REASON_WAIT_MS = 3000;

export const TEXTS = {
  unsupported: 'This browser cannot show notifications on this page: they need a secure address (HTTPS or localhost).',
  denied: "Notifications are blocked for this site: allow them in the browser's site settings, then try again.",
  dismissed: 'Notifications were not allowed, so none will be shown.',
  failuresOn: 'You will be notified when any session fails.',
  failuresOff: 'No more notifications of failures.',
  tooMany: 'Too many sessions are being watched: turn some off first.',
};

/** @param {NotifierDeps} deps */
export function createNotifier(deps) {
  const tracker = createEndTracker();
  /** @type {Record<Place, {id: number | null, live: boolean}>} */
  const places = { detail: { id: null, live: false }, logs: { id: null, live: false } };
  const buttonIds = { detail: 'detail-notify-toggle', logs: 'logs-notify-toggle' };
  let failuresOn = readSetting();
  let hiddenFailures = 0;
  /** @type {string | null} the icon's address as the page wrote it (restored as it was) */
  let iconHref = null;
  /** @type {Promise<string | null> | null} */
  let iconText = null;

  function readSetting() {
    try {
      return localStorage.getItem(FAILURES_SETTING_KEY) === '1';
    } catch (e) {
      return false;
    }
  }

  /** @param {boolean} on */
  function writeSetting(on) {
    try {
      localStorage.setItem(FAILURES_SETTING_KEY, on ? '1' : '0');
    } catch (e) {
      // the choice then lasts for this page only
    }
  }

  /** @param {string} id */
  function $(id) {
    return document.getElementById(id);
  }

  // Asks for the permission when it has not been given or refused yet; says why when none can
  // be shown. Resolves to whether notifications can be shown.
  async function ensurePermission() {
    if (typeof window.Notification !== 'function' || !window.isSecureContext) {
      deps.toast(TEXTS.unsupported, 'error');
      return false;
    }
    let state = Notification.permission;
    if (state === 'default') {
      try {
        state = await Notification.requestPermission();
      } catch (e) {
        state = 'denied';
      }
    }
    if (state === 'granted') return true;
    deps.toast(state === 'denied' ? TEXTS.denied : TEXTS.dismissed, 'error');
    return false;
  }

  /** @param {Place} place */
  function renderPlace(place) {
    const btn = $(buttonIds[place]);
    if (!btn) return;
    const p = places[place];
    const shown = p.id != null && p.live;
    btn.hidden = !shown;
    const on = shown && tracker.isWatched(/** @type {number} */ (p.id));
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    btn.classList.toggle('btn-primary-custom', on);
    btn.title = on ? 'You will be notified when this session ends' : 'Get a desktop notification when this session ends';
    const icon = btn.querySelector('i');
    if (icon) icon.className = on ? 'bi bi-bell-fill' : 'bi bi-bell';
  }

  function renderSetting() {
    const btn = $('notify-failures-toggle');
    if (!btn) return;
    btn.setAttribute('aria-pressed', failuresOn ? 'true' : 'false');
    btn.classList.toggle('active', failuresOn);
    btn.title = failuresOn ? 'Notify on any failure: on' : 'Notify on any failure: off';
    const icon = btn.querySelector('i');
    if (icon) icon.className = failuresOn ? 'bi bi-bell-fill' : 'bi bi-bell-slash';
  }

  /** @param {Place} place */
  async function toggleWatch(place) {
    const id = places[place].id;
    if (id == null) return;
    if (tracker.isWatched(id)) {
      tracker.watch(id, false);
      renderAll();
      return;
    }
    if (!(await ensurePermission())) return;
    if (!tracker.watch(id, true)) {
      deps.toast(TEXTS.tooMany, 'warning');
      return;
    }
    renderAll();
    deps.toast('You will be notified when #' + id + ' ends.', 'info');
  }

  async function toggleFailures() {
    if (failuresOn) {
      failuresOn = false;
      writeSetting(false);
      renderSetting();
      deps.toast(TEXTS.failuresOff, 'info');
      return;
    }
    if (!(await ensurePermission())) return;
    failuresOn = true;
    writeSetting(true);
    renderSetting();
    deps.toast(TEXTS.failuresOn, 'info');
  }

  function renderAll() {
    renderPlace('detail');
    renderPlace('logs');
  }

  /** @param {SessionEnd} end */
  async function onEnd(end) {
    for (const place of /** @type {Place[]} */ (['detail', 'logs'])) {
      if (places[place].id === end.id) places[place].live = false;
    }
    renderAll();
    if (end.failure && document.visibilityState === 'hidden') {
      hiddenFailures += 1;
      showCount();
    }
    if (!end.watched && !(end.failure && failuresOn)) return;
    const result = await withinTime(deps.fetchResult(end.id), REASON_WAIT_MS);
    notify(end, result);
  }

  /**
   * @param {SessionEnd} end
   * @param {RunResult | null} result
   */
  function notify(end, result) {
    const notice = endNotice(end, result);
    const canShow = typeof window.Notification === 'function' && Notification.permission === 'granted';
    if (!canShow) {
      // Permission taken back since: say it on the page at least.
      deps.toast(notice.title + ': ' + notice.body, end.failure ? 'error' : 'info');
      return;
    }
    /** @type {Notification} */
    let n;
    try {
      n = new Notification(notice.title, { body: notice.body, tag: notice.tag, icon: iconUrl() || undefined });
    } catch (e) {
      // Some browsers show notifications only from a service worker.
      deps.toast(notice.title + ': ' + notice.body, end.failure ? 'error' : 'info');
      return;
    }
    n.onclick = function () {
      window.focus();
      deps.navigate('/sessions/' + end.id);
      n.close();
    };
  }

  function iconLink() {
    return /** @type {HTMLLinkElement | null} */ (document.querySelector('link[rel~="icon"]'));
  }

  function originalIconHref() {
    if (iconHref === null) {
      const link = iconLink();
      iconHref = (link && link.getAttribute('href')) || '';
    }
    return iconHref;
  }

  // The same, absolute (for a fetch and for the notification's icon).
  function iconUrl() {
    const href = originalIconHref();
    return href ? new URL(href, document.baseURI).href : '';
  }

  // The page's own icon as SVG text (read once, from the browser's cache), or null.
  function loadIconText() {
    if (!iconText) {
      const href = iconUrl();
      iconText = href
        ? fetch(href).then(
            function (r) {
              return r.ok ? r.text() : null;
            },
            function () {
              return null;
            }
          )
        : Promise.resolve(null);
    }
    return iconText;
  }

  function showCount() {
    document.title = titleWithCount(document.title, hiddenFailures);
    const link = iconLink();
    if (!link) return;
    const href = originalIconHref();
    if (hiddenFailures === 0) {
      link.setAttribute('href', href);
      return;
    }
    const count = hiddenFailures;
    loadIconText().then(function (svg) {
      if (hiddenFailures !== count) return; // a newer count (or a return) is shown instead
      link.href = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(badgedIcon(svg, count));
    });
  }

  function onVisibility() {
    if (document.visibilityState === 'hidden' || hiddenFailures === 0) return;
    hiddenFailures = 0;
    showCount();
  }

  return {
    /** Wires the toggles and the return to the page; call once the page's markup is there. */
    wire() {
      originalIconHref();
      const setting = $('notify-failures-toggle');
      if (setting) setting.addEventListener('click', toggleFailures);
      for (const place of /** @type {Place[]} */ (['detail', 'logs'])) {
        const btn = $(buttonIds[place]);
        if (btn)
          btn.addEventListener('click', function () {
            toggleWatch(place);
          });
      }
      document.addEventListener('visibilitychange', onVisibility);
      renderSetting();
      renderAll();
    },
    /**
     * A session record the page received (the list's changed records with fromList).
     * @param {number} id
     * @param {unknown} rec
     * @param {boolean} [fromList]
     */
    noteRecord(id, rec, fromList) {
      const status = rec && typeof rec === 'object' ? /** @type {Record<string, unknown>} */ (rec).status : undefined;
      const end = tracker.observe({ id: id, status: status }, fromList);
      if (end) onEnd(end);
    },
    /**
     * Records of one list answer, as they changed.
     * @param {ArrayLike<unknown>} recs
     */
    noteListRecords(recs) {
      // A first answer may hold a hundred thousand records: each goes straight to the tracker.
      for (let i = 0; i < recs.length; i++) {
        const end = tracker.observe(recs[i], true);
        if (end) onEnd(end);
      }
    },
    /** One list answer is applied. */
    listApplied() {
      tracker.listApplied();
    },
    /**
     * The session a view shows, with its record when known: its toggle shows while it is live.
     * @param {Place} place
     * @param {number | null} id
     * @param {unknown} [rec]
     */
    showSession(place, id, rec) {
      const status = rec && typeof rec === 'object' ? /** @type {Record<string, unknown>} */ (rec).status : undefined;
      places[place] = { id: id, live: id != null && isLiveStatus(status) };
      if (id != null && rec) this.noteRecord(id, rec);
      renderPlace(place);
    },
    /** Whether the list should still be read while the page is hidden. */
    wantsHiddenRefresh() {
      return failuresOn || tracker.watchedCount() > 0;
    },
  };
}

/**
 * The promise's value, or null when it fails or takes longer than `ms`.
 * @template T
 * @param {Promise<T>} promise
 * @param {number} ms
 * @returns {Promise<T | null>}
 */
function withinTime(promise, ms) {
  return new Promise(function (resolve) {
    const timer = setTimeout(function () {
      resolve(null);
    }, ms);
    promise.then(
      function (v) {
        clearTimeout(timer);
        resolve(v);
      },
      function () {
        clearTimeout(timer);
        resolve(null);
      }
    );
  });
}
