// @ts-check
// The page's core: its base path, the state its features share, the list-change hook,
// JSON-RPC requests, the access token, work for later, toasts and small DOM helpers.
// It imports no feature, so that it is ready before any of them runs.

/** The page's base path under a proxy ('' at the root), from its <meta name="base-path">. */
export const BASE_PATH = readBasePath();

/** The transport's bundle (static/js/transport.js), loaded before this script. */
export const Transport = window.KovaTransport;

/**
 * What the features share, in one place; every other variable belongs to one feature and
 * stays private to its module.
 */
export const state = {
  /** Id of the next JSON-RPC request (1, 2, 3... over the page's life). */
  rpcId: 1,
  /** Log lines received since the last throughput tick. */
  lineCounter: 0,
  /** Log lines received since the page loaded. */
  totalLineCount: 0,
  /** Order number of the session list last applied; 0 until the first one comes. */
  sessionsAppliedSeq: 0,
};

/**
 * A listener of the session list, called after each list applied with the list's model
 * and what changed.
 * @typedef {(model: any, change: any) => void} SessionListListener
 */

/**
 * Calls `fn` after every session list applied, after the listeners subscribed before it.
 * @param {SessionListListener} fn
 */
export function onSessionList(fn) {
  sessionListListeners.push(fn);
}

/**
 * Hands a newly applied list to every listener, in the order they subscribed.
 * @param {any} model
 * @param {any} change
 */
export function notifySessionList(model, change) {
  for (const fn of sessionListListeners) fn(model, change);
}

/** @param {string} p a path of the service, from its root */
export function url(p) {
  return BASE_PATH + p;
}

/**
 * The element with this id. Typed loosely: the page's ids name inputs, selects and
 * buttons alike.
 * @param {string} id
 * @returns {any}
 */
export function $(id) {
  return document.getElementById(id);
}

/**
 * @param {string} id
 * @param {string} text
 */
export function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = text;
}

/**
 * @param {string} id
 * @param {boolean} shown
 */
export function setShown(id, shown) {
  const node = $(id);
  if (node) node.style.display = shown ? '' : 'none';
}

/**
 * @param {string} id
 * @param {boolean} whenMissing
 * @returns {boolean}
 */
export function isChecked(id, whenMissing) {
  const node = $(id);
  return node ? !!node.checked : whenMissing;
}

/**
 * A new element with a class and a text, both optional.
 * @param {string} tag
 * @param {string | null} [className]
 * @param {string | null} [text]
 * @returns {any}
 */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

/**
 * @typedef {{ url: string, init: RequestInit }} RpcRequest
 */

/**
 * One call's request (absolute URL, fetch options); each takes the next id.
 * @param {string} method
 * @param {object} [params]
 * @returns {RpcRequest}
 */
export function rpcRequest(method, params) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: state.rpcId, method: method, params: params || {} });
  state.rpcId += 1;
  return {
    url: new URL(url('/rpc'), location.href).href,
    init: { method: 'POST', headers: Object.assign({ 'content-type': 'application/json' }, authHeaders()), body: body, credentials: 'same-origin' },
  };
}

/**
 * Sends one request and resolves to its 2xx response, body unread.
 * @param {RpcRequest} req
 * @returns {Promise<Response>}
 */
export async function sendRpc(req) {
  const resp = await fetch(req.url, req.init);
  if (!resp.ok) {
    if (resp.status === 401) tokenRefused();
    throw Object.assign(new Error('rpc HTTP ' + resp.status), { status: resp.status });
  }
  return resp;
}

/**
 * The result of one call; rejects with the runner's message on an error answer.
 * @param {string} method
 * @param {object} [params]
 * @returns {Promise<any>}
 */
export async function rpcCall(method, params) {
  const resp = await sendRpc(rpcRequest(method, params));
  const data = await resp.json();
  if (data && data.error) throw new Error(data.error.message || 'rpc error');
  return data ? data.result : undefined;
}

/** @param {boolean} ok whether the last list refresh reached the runner */
export function markStatus(ok) {
  const dot = $('status-dot');
  if (dot) dot.classList.toggle('disconnected', !ok);
  setText('status-label', ok ? 'Connected' : 'Disconnected');
  setText('last-updated', new Date().toLocaleTimeString());
}

/** @returns {Record<string, string>} */
export function authHeaders() {
  return accessToken ? { Authorization: 'Bearer ' + accessToken } : {};
}

// The service refused a call for want of the token (or a stale one): say so, once, and
// offer the field to paste it into.
export function tokenRefused() {
  const prompt = $('token-prompt');
  if (!prompt || !prompt.hidden) return;
  setText(
    'token-prompt-text',
    accessToken
      ? 'The service refused the access token this page holds. Paste its current token.'
      : 'This dashboard needs its access token. Open the address its run command printed (it ends in #token=...), or paste the token here.'
  );
  setText('token-error', '');
  prompt.hidden = false;
  const input = $('token-input');
  const active = document.activeElement;
  if (input && (!active || active === document.body)) input.focus();
}

/**
 * The token field: a token pasted there is kept and `onToken` asks again for what the
 * refusal left out.
 * @param {() => void} onToken
 */
export function wireTokenPrompt(onToken) {
  const form = $('token-form');
  if (!form) return;
  form.addEventListener('submit', function (/** @type {Event} */ ev) {
    ev.preventDefault();
    const input = $('token-input');
    const text = input ? input.value.trim() : '';
    if (text.length < 16 || !Transport.isToken(text)) {
      setText('token-error', 'A token is at least 16 characters: letters, digits and - _ . ~ only.');
      if (input) input.focus();
      return;
    }
    accessToken = text;
    storeToken(text);
    if (input) input.value = '';
    $('token-prompt').hidden = true;
    onToken();
  });
}

// Work for later
// What the first view does not need (the charts, a document in the hidden Docs tab, its
// highlighting) waits for idle moments and runs one piece per idle callback, so that no
// piece lengthens the page's start or a refresh; showing the tab a piece belongs to runs
// that tab's pieces at once.

/**
 * Runs fn in an idle moment, or as soon as the pane with id `pane` is shown.
 * @param {string} pane
 * @param {() => void} fn
 */
export function runLater(pane, fn) {
  laterQueue.push({ pane: pane, fn: fn });
  scheduleLater();
}

/**
 * A promise settled the way runLater runs a piece.
 * @param {string} pane
 * @returns {Promise<void>}
 */
export function whenIdle(pane) {
  return new Promise(function (resolve) {
    runLater(pane, resolve);
  });
}

/**
 * Runs at once every piece waiting for this pane.
 * @param {string} pane
 */
export function runPaneWork(pane) {
  for (let i = 0; i < laterQueue.length; ) {
    if (laterQueue[i].pane === pane) runPiece(laterQueue.splice(i, 1)[0].fn);
    else i += 1;
  }
}

/**
 * @param {string} pane
 * @returns {boolean}
 */
export function paneShown(pane) {
  const node = $(pane);
  return node !== null && node.classList.contains('active');
}

/**
 * Shows a message for TOAST_MS in the corner.
 * @param {string} message
 * @param {string} [kind] success, error, warning or info (the default)
 */
export function toast(message, kind) {
  const k = kind || 'info';
  const box = $('toast-container');
  if (!box) return;
  while (box.children.length >= TOAST_MAX) box.removeChild(box.firstElementChild);
  const item = document.createElement('div');
  item.className = 'toast-item toast-' + k;
  const icon = document.createElement('i');
  icon.className = 'bi ' + (Object.prototype.hasOwnProperty.call(TOAST_ICONS, k) ? TOAST_ICONS[k] : TOAST_ICONS.info);
  const text = document.createElement('span');
  text.textContent = message;
  item.append(icon, text);
  box.appendChild(item);
  setTimeout(function () {
    if (item.parentNode) item.parentNode.removeChild(item);
  }, TOAST_MS);
}

// Internals

/** @type {SessionListListener[]} */
const sessionListListeners = [];

// The access token lives in this origin's own storage (per scheme, host and port), never in
// a cookie, which the browser would also send to every other port of the host.
const TOKEN_KEY = 'kova-runner-rhai-token:' + BASE_PATH;
let accessToken = takeAccessToken();

// The longest a piece waits for an idle moment on a page that is never idle.
const LATER_TIMEOUT_MS = 2000;
/** @type {{ pane: string, fn: () => void }[]} in the order they were asked for */
const laterQueue = [];
let laterScheduled = false;

/** @type {Record<string, string>} */
const TOAST_ICONS = {
  success: 'bi-check-circle',
  error: 'bi-x-circle',
  warning: 'bi-exclamation-triangle',
  info: 'bi-info-circle',
};
// Toasts shown at once; a new one pushes the oldest out.
const TOAST_MAX = 5;
const TOAST_MS = 5000;

function readBasePath() {
  const meta = document.querySelector('meta[name="base-path"]');
  return (meta && meta.getAttribute('content')) || '';
}

/** @returns {string} */
function readStoredToken() {
  try {
    const t = localStorage.getItem(TOKEN_KEY);
    return t !== null && Transport.isToken(t) ? t : '';
  } catch (e) {
    return '';
  }
}

/** @param {string} token */
function storeToken(token) {
  try {
    localStorage.setItem(TOKEN_KEY, token);
  } catch (e) {
    // storage refused (a locked-down profile): the token lasts as long as the page
  }
}

// A token handed over as #token=... moves into storage and out of the address bar (and so
// out of the history), keeping the route.
/** @returns {string} */
function takeAccessToken() {
  const taken = Transport.takeFragmentToken(location.hash);
  if (taken.token === null) return readStoredToken();
  try {
    history.replaceState(history.state, '', location.pathname + location.search + taken.hash);
  } catch (e) {
    location.hash = taken.hash;
  }
  if (!taken.token) return readStoredToken();
  storeToken(taken.token);
  return taken.token;
}

/** @param {() => void} fn */
function requestIdle(fn) {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(fn, { timeout: LATER_TIMEOUT_MS });
  else setTimeout(fn, 1);
}

/** @param {() => void} fn */
function runPiece(fn) {
  try {
    fn();
  } catch (e) {
    console.warn('deferred work failed', e);
  }
}

function scheduleLater() {
  if (laterScheduled || laterQueue.length === 0) return;
  laterScheduled = true;
  requestIdle(function () {
    laterScheduled = false;
    const piece = laterQueue.shift();
    if (piece) runPiece(piece.fn);
    scheduleLater();
  });
}
