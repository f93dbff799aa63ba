// @ts-check
// The page's side of a search run in the search worker (worker.js): the same run and handlers
// as startSearch, with the sessions' lines fetched and matched off the page's thread. The page
// answers the worker's questions it alone can (how many earlier lines a session's ring no
// longer holds). A worker that cannot start hands the search to the page's own thread.

/**
 * @typedef {import('./run.js').SearchRun} SearchRun
 * @typedef {import('./run.js').SearchHandlers} SearchHandlers
 * @typedef {import('./run.js').SearchSummary} SearchSummary
 * @typedef {import('./run.js').SessionRecord} SessionRecord
 * @typedef {import('./results.js').SearchParams} SearchParams
 */

/**
 * @typedef {object} RemoteSearch
 * @property {SessionRecord[]} sessions
 * @property {SearchParams} query
 * @property {{url: string, init: RequestInit}} rpc the page's JSON-RPC endpoint and request settings
 * @property {(sessionId: number, heldLines: number, signal: AbortSignal) => Promise<number>} earlierLinesMissing
 * @property {() => void} onRefused a call was refused for its access token
 * @property {() => SearchRun} fallback the same search on the page's thread
 */

/**
 * @typedef {object} SearchWorker
 * @property {(search: RemoteSearch, handlers: SearchHandlers) => SearchRun} start
 * @property {() => boolean} usable false once the worker could not be started
 * @property {() => void} prepare starts the worker ahead of the first search, so that its
 *   script is loaded while the query is typed
 */

/**
 * @param {() => Worker} makeWorker
 * @returns {SearchWorker}
 */
export function createSearchWorker(makeWorker) {
  /** @type {Worker | null} */
  let worker = null;
  let broken = false;
  let seq = 0;
  /** @type {((m: any) => void) | null} */
  let onMessage = null;
  /** @type {((message: string) => void) | null} */
  let onFailure = null;

  function ensure() {
    if (worker) return worker;
    const w = makeWorker();
    w.onmessage = function (ev) {
      if (onMessage) onMessage(ev.data || {});
    };
    w.onerror = function (ev) {
      if (ev && ev.preventDefault) ev.preventDefault();
      broken = true;
      w.terminate();
      if (worker === w) worker = null;
      if (onFailure) onFailure('the search worker failed' + (ev && ev.message ? ': ' + ev.message : ''));
    };
    worker = w;
    return w;
  }

  /**
   * @param {RemoteSearch} search
   * @param {SearchHandlers} handlers
   * @returns {SearchRun}
   */
  function start(search, handlers) {
    if (broken) return search.fallback();
    /** @type {Worker} */
    let w;
    try {
      w = ensure();
    } catch (e) {
      broken = true; // a browser that refuses workers: the page searches itself
      return search.fallback();
    }
    const id = ++seq;
    const asks = new AbortController();
    let heard = false;
    let settled = false;
    /** @type {SearchRun | null} */
    let local = null;
    /** @type {(s: SearchSummary) => void} */
    let resolve = function () {};
    /** @type {Promise<SearchSummary>} */
    const done = new Promise(function (r) {
      resolve = r;
    });
    let progress = { searched: 0, total: search.sessions.length, matches: 0, matchedSessions: 0 };
    /** @param {SearchSummary} s */
    const settle = function (s) {
      if (settled) return;
      settled = true;
      asks.abort();
      resolve(s);
    };

    onMessage = function (m) {
      if (m.id !== id || settled) return;
      heard = true;
      if (m.type === 'matches') {
        if (handlers.onMatches) handlers.onMatches(m.result);
      } else if (m.type === 'progress') {
        progress = m.progress;
        if (handlers.onProgress) handlers.onProgress(m.progress);
      } else if (m.type === 'ask') {
        search.earlierLinesMissing(m.session, m.held, asks.signal).then(
          function (value) {
            w.postMessage({ type: 'answer', id: id, ask: m.ask, value: value });
          },
          function (e) {
            w.postMessage({ type: 'answer', id: id, ask: m.ask, error: e instanceof Error && e.message ? e.message : String(e) });
          }
        );
      } else if (m.type === 'refused') {
        search.onRefused();
      } else if (m.type === 'done') {
        settle(m.summary || stopped(progress, m.error || 'the search worker gave no summary'));
      }
    };
    onFailure = function (message) {
      if (settled) return;
      if (!heard) {
        // Nothing came from the worker yet: the page runs the whole search instead.
        local = search.fallback();
        local.done.then(settle);
      } else settle(stopped(progress, message));
    };
    w.postMessage({ type: 'start', id: id, rpc: search.rpc, sessions: search.sessions, query: search.query });
    return {
      done: done,
      cancel: function () {
        if (local) return local.cancel();
        // The worker's run ends at once and sends its summary, the counts so far.
        if (!settled) w.postMessage({ type: 'cancel', id: id });
      },
    };
  }

  return {
    start: start,
    usable: function () {
      return !broken;
    },
    prepare: function () {
      if (broken) return;
      try {
        ensure();
      } catch (e) {
        broken = true;
      }
    },
  };
}

/**
 * A request's settings as a message can carry them: headers as a plain object, no body.
 * @param {RequestInit | undefined} init
 * @returns {RequestInit}
 */
export function cloneableInit(init) {
  /** @type {Record<string, string>} */
  const headers = {};
  new Headers((init && init.headers) || {}).forEach(function (v, k) {
    headers[k] = v;
  });
  /** @type {RequestInit} */
  const out = { headers: headers };
  if (init && init.credentials) out.credentials = init.credentials;
  return out;
}

/**
 * The summary of a search that ended where it got to.
 * @param {{searched: number, total: number, matches: number, matchedSessions: number}} p
 * @param {string} reason
 * @returns {SearchSummary}
 */
function stopped(p, reason) {
  return {
    state: 'stopped',
    searched: p.searched,
    total: p.total,
    matches: p.matches,
    matchedSessions: p.matchedSessions,
    vanished: 0,
    vanishedIds: [],
    failed: 0,
    failures: [],
    stopReason: reason,
  };
}
