// @ts-check
// Worker side of the search over every run (js/search-worker.js): the sessions' pages are
// fetched, parsed and matched here, so the page's thread only draws the results.
//
// In:  {type: 'start', id, rpc: {url, init}, sessions, query: {q, matchCase, regex}}
//        rpc: the page's JSON-RPC endpoint and request settings (its access token);
//      {type: 'answer', id, ask, value} or {type: 'answer', id, ask, error}: the page's
//        answer to an `ask`;
//      {type: 'cancel', id}.
// Out: {id, type: 'matches', result} a session with matches (SessionResult);
//      {id, type: 'progress', progress};
//      {id, type: 'ask', ask, session, held}: how many earlier lines of a session the runner
//        no longer holds (the page knows how to learn it);
//      {id, type: 'refused'}: a call was refused for its access token (HTTP 401);
//      {id, type: 'done', summary}.
// A new start cancels the search before it.

import { compileQuery } from './matcher.js';
import { createRunnerCall } from './calls.js';
import { startSearch, SEARCH_PAGE_LIMIT } from './run.js';

/**
 * @typedef {{onmessage: ((ev: MessageEvent) => void) | null, postMessage: (m: unknown) => void}} Scope
 */

/**
 * Answers the messages of one worker scope.
 * @param {Scope} scope
 * @param {(url: string, init: RequestInit) => Promise<Response>} [fetchFn]
 */
export function serveSearches(scope, fetchFn = fetch) {
  /** @type {{id: unknown, cancel: () => void} | null} */
  let current = null;
  /** @type {Map<number, {resolve: (n: number) => void, reject: (e: Error) => void}>} */
  const asked = new Map();
  let askSeq = 0;

  /** @param {any} req */
  function start(req) {
    if (current) current.cancel();
    const id = req.id;
    const post = (/** @type {object} */ m) => scope.postMessage(Object.assign({ id: id }, m));
    const q = req.query || {};
    const query = compileQuery(String(q.q || ''), { matchCase: !!q.matchCase, regex: !!q.regex });
    const rpc = req.rpc || {};
    if (!query.ok || typeof rpc.url !== 'string' || !Array.isArray(req.sessions)) {
      post({ type: 'done', summary: null, error: query.ok ? 'a search names the endpoint and the sessions' : query.error.message });
      return;
    }
    let callId = 0;
    let refused = false;
    const call = createRunnerCall(
      function (method, params) {
        callId += 1;
        const body = JSON.stringify({ jsonrpc: '2.0', id: callId, method: method, params: params });
        return { url: rpc.url, init: Object.assign({}, rpc.init, { method: 'POST', body: body }) };
      },
      async function (r) {
        const resp = await fetchFn(r.url, r.init);
        if (!resp.ok) {
          if (resp.status === 401 && !refused) {
            refused = true;
            post({ type: 'refused' });
          }
          throw Object.assign(new Error('rpc HTTP ' + resp.status), { status: resp.status });
        }
        return resp;
      }
    );
    const run = startSearch(
      req.sessions,
      query,
      {
        fetchPage: function (sessionId, after, limit, signal) {
          return call('session_logs', { session_id: sessionId, after_ts_ms: after, limit: limit }, signal);
        },
        earlierLinesMissing: function (sessionId, held, signal) {
          return new Promise(function (resolve, reject) {
            const ask = ++askSeq;
            asked.set(ask, { resolve: resolve, reject: reject });
            signal.addEventListener(
              'abort',
              function () {
                if (asked.delete(ask)) reject(signal.reason);
              },
              { once: true }
            );
            post({ type: 'ask', ask: ask, session: sessionId, held: held });
          });
        },
        pageLimit: SEARCH_PAGE_LIMIT,
      },
      {
        onMatches: function (result) {
          post({ type: 'matches', result: result });
        },
        onProgress: function (progress) {
          post({ type: 'progress', progress: progress });
        },
      }
    );
    const mine = { id: id, cancel: run.cancel };
    current = mine;
    run.done.then(function (summary) {
      if (current === mine) current = null;
      post({ type: 'done', summary: summary });
    });
  }

  scope.onmessage = function (ev) {
    const req = ev.data || {};
    if (req.type === 'start') start(req);
    else if (req.type === 'cancel') {
      if (current && current.id === req.id) current.cancel();
    } else if (req.type === 'answer') {
      const waiting = asked.get(req.ask);
      if (!waiting) return;
      asked.delete(req.ask);
      if (typeof req.error === 'string') waiting.reject(new Error(req.error));
      else waiting.resolve(Number(req.value));
    }
  };
}
