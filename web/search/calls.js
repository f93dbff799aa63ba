// @ts-check
// The search's calls to the runner: the page's own request helpers with an abort signal and
// a deadline, and the failures sorted by what the search does about them.

/**
 * @typedef {{url: string, init: RequestInit}} RpcRequest
 * @typedef {(method: string, params: object) => RpcRequest} MakeRequest
 *   the page's request for one JSON-RPC call (it carries the access token)
 * @typedef {(req: RpcRequest) => Promise<Response>} SendRequest
 *   sends it; resolves to a 2xx response, rejects with an error whose `status` is the HTTP
 *   status otherwise
 * @typedef {(method: string, params: object, signal: AbortSignal) => Promise<unknown>} RunnerCall
 */

/**
 * What the search does about a failed call:
 * - 'vanished': the runner no longer knows the session: noted, the search goes on;
 * - 'failed': this session could not be searched: noted, the search goes on;
 * - 'stalled': no answer in time: the runner stopped answering, the search stops;
 * - 'unreachable': no answer at all (network, HTTP error): the search stops;
 * - 'aborted': the search was cancelled.
 * @typedef {'vanished' | 'failed' | 'stalled' | 'unreachable' | 'aborted'} FailureKind
 */

/** An error the runner answered with (a JSON-RPC error object). */
export class RunnerError extends Error {
  /**
   * @param {number | null} code
   * @param {string} message
   */
  constructor(code, message) {
    super(message);
    this.name = 'RunnerError';
    this.code = code;
  }
}

/** A call that got no usable answer from the service or the runner behind it. */
export class UnreachableError extends Error {
  /**
   * @param {string} message
   * @param {number} [status] the HTTP status, when there was one
   */
  constructor(message, status) {
    super(message);
    this.name = 'UnreachableError';
    this.status = status;
  }
}

/** A call that got no answer before its deadline. */
export class StalledError extends Error {
  /** @param {number} ms */
  constructor(ms) {
    super('no answer within ' + formatSeconds(ms));
    this.name = 'StalledError';
    this.ms = ms;
  }
}

/**
 * A JSON-RPC caller on the page's helpers: `signal` aborts the request (and the reading of
 * its answer).
 * @param {MakeRequest} makeRequest
 * @param {SendRequest} send
 * @returns {RunnerCall}
 */
export function createRunnerCall(makeRequest, send) {
  return async function (method, params, signal) {
    const req = makeRequest(method, params);
    const withSignal = { url: req.url, init: Object.assign({}, req.init, { signal: signal }) };
    /** @type {Response} */
    let resp;
    try {
      resp = await send(withSignal);
    } catch (e) {
      if (signal.aborted) throw signal.reason;
      const status = e != null && typeof e === 'object' && typeof (/** @type {{status?: unknown}} */ (e).status) === 'number' ? /** @type {{status: number}} */ (e).status : undefined;
      throw new UnreachableError(errorMessage(e), status);
    }
    /** @type {unknown} */
    let data;
    try {
      data = await resp.json();
    } catch (e) {
      if (signal.aborted) throw signal.reason;
      throw new RunnerError(null, 'the answer to ' + method + ' is not JSON');
    }
    if (data != null && typeof data === 'object') {
      const d = /** @type {{error?: unknown, result?: unknown}} */ (data);
      if (d.error != null) {
        const err = /** @type {{code?: unknown, message?: unknown}} */ (d.error);
        throw new RunnerError(typeof err.code === 'number' ? err.code : null, typeof err.message === 'string' && err.message !== '' ? err.message : 'rpc error');
      }
      return d.result;
    }
    return undefined;
  };
}

/**
 * Runs `fn` with a signal that aborts when `signal` does or after `ms`; rejects with a
 * StalledError at the deadline even if `fn` does not heed its signal.
 * @template T
 * @param {AbortSignal} signal
 * @param {number} ms
 * @param {(signal: AbortSignal) => Promise<T>} fn
 * @returns {Promise<T>}
 */
export function withDeadline(signal, ms, fn) {
  const controller = new AbortController();
  const onAbort = function () {
    controller.abort(signal.reason);
  };
  if (signal.aborted) controller.abort(signal.reason);
  else signal.addEventListener('abort', onAbort, { once: true });
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  /** @type {Promise<never>} */
  const deadline = new Promise(function (_resolve, reject) {
    timer = setTimeout(function () {
      const e = new StalledError(ms);
      controller.abort(e);
      reject(e);
    }, ms);
  });
  /** @type {Promise<T>} */
  let call;
  try {
    call = Promise.resolve(fn(controller.signal));
  } catch (e) {
    call = Promise.reject(e);
  }
  return Promise.race([call, deadline]).finally(function () {
    clearTimeout(timer);
    signal.removeEventListener('abort', onAbort);
    call.catch(function () {}); // the loser of the race is not reported
  });
}

/**
 * @param {unknown} e
 * @returns {FailureKind}
 */
export function classifyFailure(e) {
  if (e instanceof StalledError) return 'stalled';
  if (e instanceof UnreachableError) return 'unreachable';
  if (e != null && typeof e === 'object' && /** @type {{name?: unknown}} */ (e).name === 'AbortError') return 'aborted';
  if (e instanceof RunnerError && UNKNOWN_SESSION.test(e.message)) return 'vanished';
  return 'failed';
}

/**
 * @param {unknown} e
 * @returns {string}
 */
export function errorMessage(e) {
  if (e instanceof Error && e.message) return e.message;
  return String(e);
}

/**
 * "10 s", "2.5 s"
 * @param {number} ms
 * @returns {string}
 */
export function formatSeconds(ms) {
  return String(Math.round(ms / 100) / 10) + ' s';
}

// The runner's answer for a session id it does not hold ("Server error: unknown session_id 7").
const UNKNOWN_SESSION = /unknown session/i;
