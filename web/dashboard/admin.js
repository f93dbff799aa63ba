// @ts-check
// The Admin tab: its sub-tabs, the runner's health and worker figures, stopping every
// running session, and the maintenance actions.

import { apidocsLoaded, loadApidocs } from './apidocs.js';
import { $, el, rpcCall, setText, toast, url } from './core.js';
import { errorText, lower } from './format.js';
import { workerFigures } from './health.js';
import { currentSessions, loadSessions } from './sessions.js';

// Time for the toast saying so to show before the page reloads.
const CLEAR_RELOAD_DELAY_MS = 400;
// Order guard of health probes: only the newest answer is shown.
let healthProbeSeq = 0;

// Worker figures, where the runner's health answer has them ({workers: {idle, busy, total}},
// whole numbers); otherwise every Workers place says that the runner does not report them,
// rather than showing a dash that reads as a figure still to come.
const WORKERS_UNREPORTED = 'Not reported by the runner';

export function wireAdminSubtabs() {
  document.querySelectorAll('#admin-subtabs .nav-link').forEach(function (btn) {
    btn.addEventListener('click', function () {
      switchAdminSubtab(btn.getAttribute('data-subtab'));
    });
  });
}

/**
 * Shows one sub-tab. The sub-tab is not part of the route: the URL stays #/admin.
 * @param {string | null} id
 */
export function switchAdminSubtab(id) {
  document.querySelectorAll('#admin-subtabs .nav-link').forEach(function (btn) {
    btn.classList.toggle('active', btn.getAttribute('data-subtab') === id);
  });
  document.querySelectorAll('.admin-subpane').forEach(function (pane) {
    pane.classList.toggle('active', pane.id === 'admin-sub-' + id);
  });
  if (id === 'apidocs' && !apidocsLoaded()) loadApidocs();
  if (id === 'overview') adminRefreshHealth();
}

/** @param {any} health the runner's health answer, null before it comes */
export function showWorkers(health) {
  const figures = workerFigures(health);
  const known = figures !== null;
  const idle = figures ? figures.idle : null;
  const busy = figures ? figures.busy : '';
  const total = figures ? figures.total : '';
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
export async function adminRefreshHealth() {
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
export async function stopAllSessions() {
  const running = currentSessions().filter(function (/** @type {any} */ s) {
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

export function reloadServer() {
  console.warn('reloadServer: not implemented (requires kova_proc)');
  toast('Reload via kova_proc is not wired yet', 'warning');
}

export function clearLocalState() {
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

export function openOpenRpcSpec() {
  window.open(url('/static/openrpc.json'), '_blank', 'noopener');
}
