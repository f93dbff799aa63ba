// @ts-check
// What the session views offer besides reading a session: notification of its end, export
// as one file, and a re-run with the settings it ran with. The page hands in its calls.

import { buildSessionExport, downloadText } from '../export/session.js';
import { createNotifier } from '../notify/notifier.js';
import { fillRunForm, recallStart, rememberStart, rerunSettings } from './rerun.js';

/**
 * @typedef {object} ExtrasDeps
 * @property {string} basePath the page's base path: one tab may hold dashboards of several
 * @property {(text: string, kind?: string) => void} toast
 * @property {(path: string) => void} navigate
 * @property {(method: string, params: object) => Promise<any>} rpcCall
 * @property {(id: number) => Promise<any[]>} fetchAllLines
 * @property {(id: number) => Promise<any>} fetchResult
 * @property {() => void} addEnvVarRow
 * @property {() => number | null} detailSessionId the session the detail view shows
 * @property {(e: unknown) => string} errorText
 */

const STARTS_KEY_PREFIX = 'kova-rerun-starts:';

/** @param {ExtrasDeps} deps */
export function createSessionExtras(deps) {
  const notifier = createNotifier({ toast: deps.toast, navigate: deps.navigate, fetchResult: deps.fetchResult });
  const startsKey = STARTS_KEY_PREFIX + deps.basePath;
  let exporting = false;

  // The tab's own storage: it goes with the tab, and environments often hold secrets.
  function tabStore() {
    try {
      return window.sessionStorage;
    } catch (e) {
      return null;
    }
  }

  async function exportShown() {
    const id = deps.detailSessionId();
    const btn = /** @type {HTMLButtonElement | null} */ (document.getElementById('detail-export-btn'));
    if (id == null || exporting) return;
    exporting = true;
    if (btn) btn.disabled = true;
    try {
      const out = await buildSessionExport(id, {
        getSession: function (n) {
          return deps.rpcCall('session_get', { session_id: n });
        },
        fetchAllLines: deps.fetchAllLines,
        fetchResult: deps.fetchResult,
      });
      downloadText(out.name, out.html, 'text/html;charset=utf-8');
      deps.toast('Exported #' + id + ': ' + out.lines.toLocaleString('en') + ' lines in ' + out.name, 'success');
    } catch (e) {
      deps.toast('Export failed: ' + deps.errorText(e), 'error');
    } finally {
      exporting = false;
      if (btn) btn.disabled = false;
    }
  }

  return {
    notifier: notifier,
    wire() {
      notifier.wire();
      const btn = document.getElementById('detail-export-btn');
      if (btn) btn.addEventListener('click', exportShown);
    },
    /**
     * What a start sent, kept for re-running its session.
     * @param {number} id
     * @param {{script: string}} request
     */
    rememberStart(id, request) {
      const store = tabStore();
      if (store) rememberStart(store, startsKey, Number(id), request);
    },
    /**
     * Fills the Run Script form's settings for a re-run of session `id` (its script is in
     * the form already) and says which were filled.
     * @param {number | null} id
     * @param {unknown} record the runner's record of the session
     * @param {string} script
     */
    fillRerun(id, record, script) {
      const store = tabStore();
      const sent = store && id != null ? recallStart(store, startsKey, Number(id), script) : null;
      const settings = rerunSettings(record, sent);
      const result = fillRunForm(settings.values, deps.addEnvVarRow);
      if (result.envTooLarge) deps.toast('The environment of #' + id + ' has too many variables to copy: it was left as it was', 'warning');
      // The runner's own record says how a session ran; what this browser sent is named.
      const named = result.filled.filter(function (f) {
        return f !== 'forward logs';
      });
      if (named.length === 0) return;
      const fromBrowser = Object.values(settings.from).indexOf('browser') >= 0;
      deps.toast(
        'Also copied: ' + named.join(', ') + (fromBrowser ? ' (as this browser sent them)' : ' (as the runner recorded them)'),
        'info'
      );
    },
  };
}
