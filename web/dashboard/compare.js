// @ts-check
// Compare: the glue to web/compare/ (two sessions' outputs and scripts as a diff) and the
// detail view's "Compare with previous run".

import { earlierIds, findPreviousRun } from '../compare/pack.js';
import { createCompareView, showPreviousRun } from '../compare/view.js';
import { $, authHeaders, rpcCall, rpcRequest, toast, url } from './core.js';
import { detailPane } from './detail.js';
import { activePaneId, navigate } from './router.js';
import { sessionModel, slotId } from './sessions.js';
import { fetchBacklog } from './viewers.js';

// Earlier sessions asked for their script while looking for a detail view's previous run:
// one session_get each, so a session whose script never ran before costs a bounded look.
const PREVIOUS_RUN_LOOKUPS = 25;
/** @type {ReturnType<typeof createCompareView> | null} */
let compareViewMade = null;

// The detail's "Compare with previous run": the latest earlier session with the same script
// (info null: the session is not known yet).
/** @type {number | null} */
let detailPreviousRun = null;

export function compareView() {
  if (!compareViewMade) {
    compareViewMade = createCompareView({
      root: $('tab-compare'),
      getSession: function (id) {
        return rpcCall('session_get', { session_id: id });
      },
      fetchPages: fetchSessionPages,
      // The worker reads the outputs itself with the page's request (URL and token).
      rpcRequest: rpcRequest,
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

/**
 * @param {number} n the session shown
 * @param {any} info its record, null while it is not known
 * @param {number} seq the detail pane's generation the look is for
 */
export function findDetailPreviousRun(n, info, seq) {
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
  const scriptOf = function (/** @type {number} */ id) {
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

export function detailComparePrevious() {
  if (detailPreviousRun != null && detailPane.sessionId() != null) {
    navigate('/compare/' + detailPreviousRun + '/' + detailPane.sessionId());
    return;
  }
  const btn = $('detail-compare-btn');
  toast(btn && btn.title ? btn.title : 'No earlier run of this script', 'info');
}

// Internals

// Every line the runner holds for a session, in order, as the pages it came in. An ended
// session (its record at hand) is read by several page walkers at once; their earlier
// slices come in ahead.
/**
 * @param {number} id
 * @param {any} info
 * @returns {Promise<any[][]>}
 */
async function fetchSessionPages(id, info) {
  /** @type {any[][]} */
  const ahead = [];
  /** @type {any[][]} */
  const after = [];
  await fetchBacklog(
    id,
    function (/** @type {any[]} */ lines, /** @type {boolean} */ before) {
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
