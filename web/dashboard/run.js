// @ts-check
// The Run Script form: its environment rows, the request it sends (checked against the
// relay's size limit first), the new session's link, and a runner stand-in's note.

import { $, el, isChecked, rpcCall, setShown, state, toast } from './core.js';
import { extras } from './extras.js';
import { errorText, escapeHtml } from './format.js';
import { navigate } from './router.js';
import { loadSessions } from './sessions.js';

// The relay refuses request bodies over this size (413); the Run form checks first.
const MAX_REQUEST_BYTES = 2 * 1024 * 1024;

// Statements of a runner stand-in named beside the Run form: its few are all shown, a
// runaway list from a broken one is not.
const MAX_STAND_IN_STATEMENTS = 12;

// A runner stand-in answers stand_in_info with the statements it runs (the runner itself
// has no such method): the Run form then says what a script may use here. Asked once, the
// first time the form is shown; a failed call is asked again next time.
let standInAsked = false;

export function addEnvVarRow() {
  const box = $('run-script-env-vars');
  if (!box) return;
  const row = document.createElement('div');
  row.className = 'env-var-row';
  row.innerHTML =
    '<input type="text" class="form-control form-control-sm env-key" placeholder="KEY" aria-label="Variable name" value="">' +
    '<input type="text" class="form-control form-control-sm env-val" placeholder="value" aria-label="Variable value" value="">' +
    '<button type="button" class="btn btn-ghost btn-sm" title="Remove variable" aria-label="Remove variable" onclick="removeEnvVarRow(this)"><i class="bi bi-x"></i></button>';
  box.appendChild(row);
}

/** @param {HTMLElement | null} btn the row's remove button */
export function removeEnvVarRow(btn) {
  const row = btn && btn.closest ? btn.closest('.env-var-row') : null;
  if (row && row.parentNode) row.parentNode.removeChild(row);
}

export function wireRunForm() {
  const form = $('run-script-form');
  if (!form) return;
  form.addEventListener('submit', runScriptSubmit);
  // Ctrl+Enter (Cmd+Enter) submits from any field, the script included, as in editors.
  form.addEventListener('keydown', function (/** @type {KeyboardEvent} */ ev) {
    if (ev.key !== 'Enter' || !(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.shiftKey) return;
    ev.preventDefault();
    form.requestSubmit();
  });
}

export async function describeStandIn() {
  if (standInAsked) return;
  standInAsked = true;
  let info;
  try {
    info = await rpcCall('stand_in_info', {});
  } catch (e) {
    // A runner without the method says so; anything else (no token yet, a runner not up)
    // is asked again the next time the form is shown.
    if (!/method not found/i.test(errorText(e))) standInAsked = false;
    return;
  }
  const statements = info && Array.isArray(info.statements) ? info.statements : [];
  const source = $('run-script-source');
  if (!source || !statements.length || $('run-script-stand-in')) return;
  const note = el('p', 'form-text small mb-0');
  note.id = 'run-script-stand-in';
  note.appendChild(document.createTextNode('This runner is ' + String(info.name || 'a stand-in') + ', a stand-in that does not run Rhai. A script may use only '));
  const shown = statements.slice(0, MAX_STAND_IN_STATEMENTS);
  shown.forEach(function (/** @type {any} */ st, /** @type {number} */ i) {
    if (i > 0) note.appendChild(document.createTextNode(i === shown.length - 1 ? ' and ' : ', '));
    note.appendChild(el('code', null, String(st && st.statement)));
  });
  note.appendChild(document.createTextNode('; any other line fails the session.'));
  source.insertAdjacentElement('afterend', note);
  source.setAttribute('aria-describedby', 'run-script-stand-in');
}

// Internals

/** @returns {Record<string, string>} */
function collectEnvVars() {
  /** @type {Record<string, string>} */
  const vars = {};
  document.querySelectorAll('#run-script-env-vars .env-var-row').forEach(function (row) {
    const k = /** @type {HTMLInputElement | null} */ (row.querySelector('.env-key'));
    const v = /** @type {HTMLInputElement | null} */ (row.querySelector('.env-val'));
    const name = k ? k.value.trim() : '';
    if (name === '') return;
    vars[name] = v ? v.value : '';
  });
  return vars;
}

/**
 * @param {string} id
 * @returns {string}
 */
function fieldValue(id) {
  const el = $(id);
  return el ? el.value : '';
}

function buildStartRequest() {
  const wd = fieldValue('run-script-working-dir');
  const timeout = parseInt(fieldValue('run-script-timeout-ms') || '0', 10);
  return {
    script: fieldValue('run-script-source'),
    working_dir: wd === '' ? '.' : wd,
    env_vars: collectEnvVars(),
    timeout_ms: isNaN(timeout) ? 0 : timeout,
    forward_logs: isChecked('run-script-forward-logs', false),
  };
}

/** @param {unknown} id the new session's id */
function showStartResult(id) {
  const idText = escapeHtml(id);
  const href = '#/sessions/' + escapeHtml(encodeURIComponent(String(id)));
  setShown('run-script-result-wrap', true);
  const box = $('run-script-result');
  if (!box) return;
  box.innerHTML =
    '<div class="mono">id: <a href="' + href + '">#' + idText + '</a></div>' +
    '<a class="btn btn-sm btn-primary-custom mt-2" href="' + href + '/logs"><i class="bi bi-journal-text"></i> Open in Logs</a>';
}

/**
 * Bytes of the JSON-RPC request that would carry these parameters.
 * @param {string} method
 * @param {object} params
 */
function requestBytes(method, params) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: state.rpcId, method: method, params: params });
  return new TextEncoder().encode(body).length;
}

/** @param {Event} [ev] */
async function runScriptSubmit(ev) {
  if (ev) ev.preventDefault();
  const request = buildStartRequest();
  const size = requestBytes('session_start', request);
  if (size > MAX_REQUEST_BYTES) {
    toast(
      'Script too large: the request would be ' + size.toLocaleString() + ' bytes; the limit is 2 MiB (' + MAX_REQUEST_BYTES.toLocaleString() + ' bytes)',
      'error'
    );
    return;
  }
  let id;
  try {
    const result = await rpcCall('session_start', request);
    id = result ? result.session_id : undefined;
    if (id == null) throw new Error('no session_id in response');
  } catch (e) {
    toast('session_start failed: ' + errorText(e), 'error');
    return;
  }
  toast('Session started #' + id, 'success');
  extras.rememberStart(id, request);
  showStartResult(id);
  goAndFocus('/sessions/' + id + '/logs', 'logs-viewer');
  loadSessions();
}

// Navigates and then puts focus on an element of the view shown (the new session's log,
// so that the keyboard reads and scrolls it at once instead of starting from the tab).
/**
 * @param {string} path
 * @param {string} id
 */
function goAndFocus(path, id) {
  const focus = function () {
    const target = $(id);
    if (target && target.getClientRects().length) target.focus({ preventScroll: true });
  };
  if (location.hash === '#' + path) {
    navigate(path);
    focus();
  } else {
    // Listeners run in the order they were added: the route is applied before this one.
    window.addEventListener('hashchange', focus, { once: true });
    navigate(path);
  }
}
