// @ts-check
// The Session Detail view: its log pane, the script beside it (highlighted off the page)
// and the script panel's fold, and its buttons.

import { findDetailPreviousRun } from './compare.js';
import { $, setShown, setText, url } from './core.js';
import { extras } from './extras.js';
import { createLogPane } from './pane.js';
import { activePaneId, navigate, switchTabOnly } from './router.js';
import { paneEnv } from './viewers.js';

// Scripts up to this size are highlighted; a larger one shows as plain text at once.
const HIGHLIGHT_MAX_CHARS = 100 * 1024;

// A script is highlighted in a worker, given up (it stays plain) after this long: some
// scripts of that size (many raw strings) take highlight.js seconds.
const HIGHLIGHT_BUDGET_MS = 3000;
const SCRIPT_FOLDED_KEY = 'kova-detail-script-folded';

// The detail view's log pane: its viewer, live tail and status banner.
export const detailPane = createLogPane(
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
      findDetailPreviousRun(/** @type {number} */ (detailPane.sessionId()), info, detailPane.generation());
    },
    onHeader: function (id, info) {
      extras.notifier.showSession('detail', /** @type {number | null} */ (id), info);
      if (!info && id != null && id === detailPane.sessionId() && !detailPane.info()) {
        findDetailPreviousRun(/** @type {number} */ (id), null, detailPane.generation());
      }
    },
    rerunText: function () {
      // The plain script, also after highlighting.
      const code = $('detail-script-code');
      return code ? code.textContent : '';
    },
  },
  paneEnv()
);

// Made at start-up, in a task of its own (building a viewer costs tens of milliseconds),
// or by its first use if that comes earlier.
export function detailView() {
  return detailPane.view();
}

/**
 * Opens a session's detail view (the router's /sessions/ID).
 * @param {string} id
 * @param {string | undefined} line the lines to show first ("120" or "120-180")
 */
export function openSessionDetail(id, line) {
  const n = Number(id);
  setShown('detail-tab-btn', true);
  setText('detail-tab-label', '#' + n);
  switchTabOnly('detail');
  setText('detail-session-id', '#' + n);
  detailPane.open(n, { line: line });
}

export function closeDetail() {
  detailPane.forget();
  setShown('detail-tab-btn', false);
  navigate('/sessions');
}

export function detailClearLogs() {
  detailView().clear();
}

export function detailToggleTail() {
  detailPane.toggleTail();
}

export function detailStop() {
  return detailPane.stop();
}

export function detailRerun() {
  detailPane.rerun();
  const src = $('run-script-source');
  extras.fillRerun(/** @type {number | null} */ (detailPane.sessionId()), detailPane.info(), src ? src.value : '');
}

// The detail view's script panel folds away to give the output the width; the choice is
// remembered for the next session opened.
export function wireScriptFold() {
  const button = $('detail-script-toggle');
  const split = button && button.closest('.detail-split');
  if (!split) return;
  const apply = function (/** @type {boolean} */ folded) {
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

// Internals

/** @param {unknown} script */
function showDetailScript(script) {
  const code = $('detail-script-code');
  if (!code) return;
  code.removeAttribute('data-highlighted');
  const text = script ? String(script) : '// (no script source)';
  code.textContent = text;
  // Plain text shows at once; a script up to HIGHLIGHT_MAX_CHARS is then highlighted off
  // the page (highlightInWorker), a larger one stays plain.
  if (text.length > HIGHLIGHT_MAX_CHARS || !(/** @type {any} */ (window).hljs)) return;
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
/**
 * @param {string} text
 * @param {string} language
 * @returns {Promise<string | null>}
 */
function highlightInWorker(text, language) {
  const scripts = ['highlight.min.js', 'hljs-' + language + '.min.js'].map(function (file) {
    const tag = /** @type {HTMLScriptElement | null} */ (document.querySelector('script[src*="/static/js/' + file + '"]'));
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
    const finish = function (/** @type {string | null} */ html) {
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
