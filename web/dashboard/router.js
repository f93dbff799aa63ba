// @ts-check
// Tabs and the hash router: every view is reached through the address fragment, which
// this module reads and applies. Also the host shell's breadcrumbs and the theme.

import { compareView } from './compare.js';
import { $, runPaneWork } from './core.js';
import { detailPane, openSessionDetail } from './detail.js';
import { isBuiltInDoc, loadDoc } from './docs.js';
import { openLogsForSession } from './logs.js';
import { crumbTarget, parseRoute, routeCrumbs, tabRoute } from './route.js';
import { describeStandIn } from './run.js';
import { openSearch } from './search.js';

/** @returns {string | null} the id of the tab pane shown */
export function activePaneId() {
  const pane = document.querySelector('.tab-pane.active');
  return pane ? pane.id : null;
}

/**
 * Shows one tab's pane without touching the address.
 * @param {string} tabId
 */
export function switchTabOnly(tabId) {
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

/** @param {unknown} tabId */
export function switchTab(tabId) {
  navigate(tabRoute(tabId));
}

/**
 * Goes to a route ("/sessions/12"); the same route again is applied again.
 * @param {string} path
 */
export function navigate(path) {
  const target = '#' + path;
  if (location.hash === target) {
    applyRouteSafely(path);
  } else {
    location.hash = target;
  }
}

export function onHashChange() {
  applyRouteSafely(location.hash);
}

export function applyInitialRoute() {
  const h = location.hash;
  if (h === '' || h === '#' || h === '#/') navigate('/sessions');
  else applyRouteSafely(h);
}

export function bindKovaRoute() {
  try {
    const kr = hostShell();
    if (kr && typeof kr.onBreadcrumb === 'function') kr.onBreadcrumb(onBreadcrumb);
  } catch (e) {
    // no host integration
  }
}

export function wireTheme() {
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

export function wireTabs() {
  document.querySelectorAll('#main-tabs button').forEach(function (btn) {
    btn.addEventListener('click', function () {
      switchTab(btn.getAttribute('data-tab'));
    });
  });
}

// Internals

const THEME_KEY = 'kova-runner-rhai-theme';

// A navigation started from inside a view (a session link, "Back", "New Session", the run
// form) hides the control that had focus; focus then moves to the view now shown, so that
// keyboard and screen-reader users go on from there instead of from the top of the page.
// Focus on the tab bar, the docs links or anything still visible stays where it is, and a
// page just loaded keeps its focus at the top.
/** @param {HTMLElement | null} pane */
function focusNewView(pane) {
  if (!pane) return;
  const current = document.activeElement;
  const left = current != null && current.closest('.tab-pane') !== null && !current.closest('.tab-pane.active');
  if (!left) return;
  if (!pane.hasAttribute('tabindex')) pane.setAttribute('tabindex', '-1');
  pane.focus({ preventScroll: true });
}

/** @param {import('./route.js').Route} route */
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
/** @param {unknown} input */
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

/**
 * The host shell's bridge (static/js/kova-window-route.js) when the page runs in one.
 * @returns {any}
 */
function hostShell() {
  return /** @type {any} */ (window).KovaRoute;
}

// Host shell: tells it the route and breadcrumbs of the view shown.
/**
 * @param {string} tabId
 * @param {import('./route.js').CrumbExtras} extras
 * @param {string} urlSegment
 */
function announceRoute(tabId, extras, urlSegment) {
  try {
    const kr = hostShell();
    if (!kr || typeof kr.replace !== 'function') return;
    kr.replace({ breadcrumbs: routeCrumbs(tabId, extras), url_segment: urlSegment });
  } catch (e) {
    // The host is optional; a failure to tell it changes nothing here.
  }
}

/** @param {unknown} id */
function onBreadcrumb(id) {
  const target = crumbTarget(id, isBuiltInDoc);
  if (!target) return;
  if ('tab' in target) switchTab(target.tab);
  else navigate(target.path);
}

/** @param {string} mode */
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
