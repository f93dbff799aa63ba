// @ts-check
// Re-run as it ran: the Run Script form gets the session's working directory, environment,
// timeout and forward-logs switch where they are known. The runner's record of the session
// comes first; a runner that does not keep them leaves what this browser sent when it started
// the session, remembered per tab.

/**
 * @typedef {object} StartSettings
 * @property {string} [working_dir]
 * @property {Record<string, string>} [env_vars]
 * @property {number} [timeout_ms]
 * @property {boolean} [forward_logs]
 */

/**
 * @typedef {object} RerunSettings
 * @property {StartSettings} values the settings known, each from its best source
 * @property {Record<string, 'runner' | 'browser'>} from where each came from
 */

/**
 * @typedef {{getItem(key: string): string | null, setItem(key: string, value: string): void}} KeyValueStore
 */

/** The settings a start request carries besides the script, in the form's order. */
export const SETTING_KEYS = /** @type {const} */ (['working_dir', 'env_vars', 'timeout_ms', 'forward_logs']);
// Starts remembered per tab: re-running is done on recent sessions, and the list is read and
// written whole on every start.
export const MAX_REMEMBERED_STARTS = 50;
// Size of one remembered start, in characters of JSON; larger environments are not kept, so
// the tab's storage (about 5 MB) always has room for the list.
export const MAX_REMEMBERED_CHARS = 32 * 1024;
// Environment rows the form is given; a record with more is not copied (the re-run would
// differ without the rest), and the user is told.
export const MAX_ENV_ROWS = 500;

/**
 * A short fingerprint of a script: its length and an FNV-1a hash of its UTF-16 units. A
 * remembered start is used only for the same script, so a runner that restarted and numbers
 * its sessions from 1 again does not hand one session's settings to another.
 * @param {string} script
 * @returns {string}
 */
export function scriptFingerprint(script) {
  const s = String(script);
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return s.length + ':' + h.toString(16);
}

/**
 * The settings of a start request (or record) that have their proper type; others are left out.
 * @param {unknown} source
 * @returns {StartSettings}
 */
export function validSettings(source) {
  /** @type {StartSettings} */
  const out = {};
  if (!source || typeof source !== 'object') return out;
  const s = /** @type {Record<string, unknown>} */ (source);
  if (typeof s.working_dir === 'string') out.working_dir = s.working_dir;
  const env = s.env_vars;
  if (env && typeof env === 'object' && !Array.isArray(env) && Object.values(env).every((v) => typeof v === 'string')) {
    out.env_vars = /** @type {Record<string, string>} */ ({ ...env });
  }
  if (typeof s.timeout_ms === 'number' && Number.isInteger(s.timeout_ms) && s.timeout_ms >= 0) out.timeout_ms = s.timeout_ms;
  if (typeof s.forward_logs === 'boolean') out.forward_logs = s.forward_logs;
  return out;
}

/**
 * Remembers what a start sent, for session `id`; the oldest start beyond
 * MAX_REMEMBERED_STARTS is forgotten. Returns whether it was kept.
 * @param {KeyValueStore} store
 * @param {string} key
 * @param {number} id
 * @param {{script: string} & StartSettings} request
 * @returns {boolean}
 */
export function rememberStart(store, key, id, request) {
  const entry = { id: id, fp: scriptFingerprint(request.script), settings: validSettings(request) };
  if (JSON.stringify(entry).length > MAX_REMEMBERED_CHARS) return false;
  const list = readStarts(store, key).filter((e) => e.id !== id);
  list.push(entry);
  while (list.length > MAX_REMEMBERED_STARTS) list.shift();
  // A full store (other pages of the origin use it too) costs the oldest half, once.
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      store.setItem(key, JSON.stringify(list));
      return true;
    } catch (e) {
      list.splice(0, Math.max(1, Math.floor((list.length - 1) / 2)));
    }
  }
  return false;
}

/**
 * What this browser sent for session `id`, when it was this script.
 * @param {KeyValueStore} store
 * @param {string} key
 * @param {number} id
 * @param {string} script
 * @returns {StartSettings | null}
 */
export function recallStart(store, key, id, script) {
  const fp = scriptFingerprint(script);
  const hit = readStarts(store, key).find((e) => e.id === id && e.fp === fp);
  return hit ? validSettings(hit.settings) : null;
}

/**
 * Each setting from the runner's record when it carries it, else from what the browser sent.
 * @param {unknown} record
 * @param {StartSettings | null} sent
 * @returns {RerunSettings}
 */
export function rerunSettings(record, sent) {
  const fromRunner = validSettings(record);
  const fromBrowser = sent || {};
  /** @type {Record<string, unknown>} */
  const values = {};
  /** @type {Record<string, 'runner' | 'browser'>} */
  const from = {};
  for (const k of SETTING_KEYS) {
    if (fromRunner[k] !== undefined) {
      values[k] = fromRunner[k];
      from[k] = 'runner';
    } else if (fromBrowser[k] !== undefined) {
      values[k] = fromBrowser[k];
      from[k] = 'browser';
    }
  }
  return { values: /** @type {StartSettings} */ (values), from: from };
}

/**
 * @param {KeyValueStore} store
 * @param {string} key
 * @returns {{id: number, fp: string, settings: unknown}[]}
 */
function readStarts(store, key) {
  let raw = null;
  try {
    raw = store.getItem(key);
  } catch (e) {
    return [];
  }
  if (!raw) return [];
  try {
    const list = JSON.parse(raw);
    return Array.isArray(list) ? list.filter((e) => e && typeof e === 'object' && typeof e.id === 'number' && typeof e.fp === 'string') : [];
  } catch (e) {
    return []; // a damaged list is started afresh
  }
}

/**
 * Fills the Run Script form's settings fields with the values given (fields not given keep
 * theirs). Returns the names of the fields filled, and whether the environment was too large.
 * @param {StartSettings} values
 * @param {() => void} addEnvRow appends one empty environment row to the form
 * @returns {{filled: string[], envTooLarge: boolean}}
 */
export function fillRunForm(values, addEnvRow) {
  /** @type {string[]} */
  const filled = [];
  let envTooLarge = false;
  const wd = /** @type {HTMLInputElement | null} */ (document.getElementById('run-script-working-dir'));
  if (wd && values.working_dir !== undefined) {
    wd.value = values.working_dir;
    filled.push('working directory');
  }
  const box = document.getElementById('run-script-env-vars');
  if (box && values.env_vars !== undefined) {
    const vars = Object.entries(values.env_vars);
    if (vars.length > MAX_ENV_ROWS) {
      envTooLarge = true;
    } else {
      box.querySelectorAll('.env-var-row').forEach((row) => row.remove());
      for (const [name, value] of vars) {
        addEnvRow();
        const row = box.lastElementChild;
        const k = row && /** @type {HTMLInputElement | null} */ (row.querySelector('.env-key'));
        const v = row && /** @type {HTMLInputElement | null} */ (row.querySelector('.env-val'));
        if (k) k.value = name;
        if (v) v.value = value;
      }
      if (vars.length === 0) addEnvRow(); // the form's usual empty row
      filled.push('environment');
    }
  }
  const timeout = /** @type {HTMLInputElement | null} */ (document.getElementById('run-script-timeout-ms'));
  if (timeout && values.timeout_ms !== undefined) {
    timeout.value = String(values.timeout_ms);
    filled.push('timeout');
  }
  const fwd = /** @type {HTMLInputElement | null} */ (document.getElementById('run-script-forward-logs'));
  if (fwd && values.forward_logs !== undefined) {
    fwd.checked = values.forward_logs;
    filled.push('forward logs');
  }
  return { filled: filled, envTooLarge: envTooLarge };
}
