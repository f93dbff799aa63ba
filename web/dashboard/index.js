// @ts-check
// Kova Runner Rhai dashboard: sessions, run form, logs, statistics, admin and docs.
// Bundled from the modules of this directory into the classic script js/dashboard.js; only
// the functions that inline handlers and generated markup call are published on window
// (published.js). This module starts the page and does nothing else: each feature is a
// module of its own, and what they share is in core.js.

import { adminRefreshHealth, showWorkers, wireAdminSubtabs } from './admin.js';
import { loadApidocs } from './apidocs.js';
import { markStatus, onSessionList, wireTokenPrompt } from './core.js';
import { detailPane, detailView, wireScriptFold } from './detail.js';
import { bindDocsNav, loadDoc } from './docs.js';
import { extras } from './extras.js';
import { logsPane, logsView, populateLogsSelect, wireLogsControls, wireSessionPicker } from './logs.js';
import { publishWindowFunctions } from './published.js';
import { applyInitialRoute, bindKovaRoute, onHashChange, wireTabs, wireTheme } from './router.js';
import { addEnvVarRow, wireRunForm } from './run.js';
import { searchView } from './search.js';
import { loadSessions, startRefreshTimer, wireRefreshPace, wireSessionTable } from './sessions.js';
import { initCharts, tickThroughput, updateSessionStats } from './stats.js';
import { wireFindKeys } from './viewers.js';

// The throughput figure counts the lines received in each second.
const THROUGHPUT_TICK_MS = 1000;

publishWindowFunctions();
wireListConsumers();
setInterval(tickThroughput, THROUGHPUT_TICK_MS);
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp);
else startUp();

// What follows each session list applied (after the table itself), in this order: the
// figures and charts, the Logs tab's picker, the connection mark, then both log panes.
function wireListConsumers() {
  onSessionList(function (model) {
    updateSessionStats(model.counts);
  });
  onSessionList(function () {
    populateLogsSelect();
  });
  onSessionList(function () {
    markStatus(true);
  });
  onSessionList(function () {
    detailPane.syncWithList();
  });
  onSessionList(function () {
    logsPane.syncWithList();
  });
}

// A token pasted into the prompt asks again for what its refusal left out.
function onTokenGiven() {
  loadSessions();
  adminRefreshHealth();
}

// Each step is isolated so one missing piece cannot keep the rest of the page dark.
/**
 * @param {string} name
 * @param {() => unknown} fn
 */
function runStep(name, fn) {
  try {
    const r = /** @type {any} */ (fn());
    if (r && typeof r.catch === 'function') {
      r.catch(function (/** @type {unknown} */ e) {
        console.warn('start-up step failed:', name, e);
      });
    }
  } catch (e) {
    console.warn('start-up step failed:', name, e);
  }
}

// Lets the browser paint and handle input before the next piece of start-up.
/** @returns {Promise<void>} */
function nextTask() {
  const scheduler = /** @type {any} */ (window).scheduler;
  if (scheduler && typeof scheduler.yield === 'function') return scheduler.yield();
  return new Promise(function (resolve) {
    setTimeout(resolve, 0);
  });
}

// Start-up runs in three tasks, in the order of its steps: the wiring (in the
// DOMContentLoaded task, which the libraries' own start already makes long), the two log
// viewers, and the rest (whose requests go out together, in the order of their ids).
async function startUp() {
  runStep('wireTokenPrompt', function () {
    wireTokenPrompt(onTokenGiven);
  });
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
