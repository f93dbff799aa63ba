// @ts-check
// Search every run (web/search/): the page lends it its requests, sessions and formats.

import { createSearchView } from '../search/view.js';
import { $, rpcRequest, sendRpc, state, url } from './core.js';
import { fmtTs, statusBadgeClass } from './format.js';
import { earliestLinesGone } from './lines.js';
import { navigate } from './router.js';
import { currentSessions, loadSessions } from './sessions.js';
import { fetchResult } from './viewers.js';

/** @type {ReturnType<typeof createSearchView> | null} */
let searchViewInstance = null;

export function searchView() {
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
      // Pages are fetched, parsed and matched off the page's thread.
      workerUrl: new URL(url('/static/js/search-worker.js'), location.href).href,
    });
  }
  return searchViewInstance;
}

/**
 * Shows the view for a route's query; the route segment to announce.
 * @param {Record<string, string>} params
 * @returns {string}
 */
export function openSearch(params) {
  const view = searchView();
  view.open(params);
  return view.route().slice(1);
}

// Internals

// The sessions the list holds; the first list is waited for when it has not come yet.
async function searchableSessions() {
  if (state.sessionsAppliedSeq === 0) await loadSessions();
  if (state.sessionsAppliedSeq === 0) throw new Error('the runner did not give the list of sessions');
  return currentSessions();
}

// Lines of an ended session's output that its ring no longer holds, as the viewers learn it.
/**
 * @param {number} id
 * @param {number} heldLines
 */
async function searchEarlierLinesMissing(id, heldLines) {
  const result = await fetchResult(id);
  return earliestLinesGone(result, { lineCount: () => heldLines, droppedCount: () => 0 });
}
