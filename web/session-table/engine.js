// @ts-check
// The sessions list engine: keys the runner's sessions by id, diffs each answer against
// the last one, keeps the sorted order and the status counts. It runs in the page's
// worker (or inline without one), so nothing here touches the page.

/** Newest sessions handed to the page for the Logs tab's quick list, whatever the table's sort. */
export const NEWEST_COUNT = 50;
/** Statuses the list counts (the total counts every session). */
export const COUNTED = /** @type {const} */ (['running', 'pending', 'failed', 'succeeded', 'cancelled']);
export const LIVE = ['running', 'pending'];
/** Rank of a status when the table is sorted by status: live first, unknown last. */
export const STATUS_RANK = /** @type {Record<string, number>} */ ({ running: 0, pending: 1, failed: 2, cancelled: 3, succeeded: 4 });
/** Rank of a status the table does not know. */
export const UNKNOWN_STATUS_RANK = 5;
export const SORT_KEYS = ['started', 'id', 'status', 'duration'];
/** @type {Readonly<Sort>} */
export const DEFAULT_SORT = Object.freeze({ key: 'started', dir: -1 });

/** @typedef {{ key: string, dir: number }} Sort */
/** @typedef {{ total: number, running: number, pending: number, failed: number, succeeded: number, cancelled: number }} Counts */
/**
 * What one answer changed, in slots (a session's place in the engine, stable while it is listed).
 * @typedef {object} Change
 * @property {number[]} upSlots slots whose record is new or changed
 * @property {unknown[]} upRecs their records, in the same order
 * @property {Int32Array} removed slots whose session left the list (free for reuse)
 * @property {Int32Array | null} runner the slots in the runner's order, when that changed
 * @property {Int32Array | null} order the slots in the table's sort, when that changed
 * @property {Int32Array | null} newest the NEWEST_COUNT newest slots, when that changed
 * @property {Counts} counts
 */

/** @param {unknown} s */
export function lower(s) {
  return s == null ? '' : String(s).toLowerCase();
}

/**
 * @param {unknown} rec
 * @param {string} name
 * @returns {unknown}
 */
export function field(rec, name) {
  return rec && typeof rec === 'object' ? /** @type {Record<string, unknown>} */ (rec)[name] : undefined;
}

/** @param {unknown} rec */
export function isLive(rec) {
  return LIVE.indexOf(lower(field(rec, 'status'))) >= 0;
}

/**
 * @param {unknown} a
 * @param {unknown} b
 */
function sameValue(a, b) {
  if (a === b) return true;
  if (a && b && typeof a === 'object' && typeof b === 'object') return JSON.stringify(a) === JSON.stringify(b);
  return false;
}

/**
 * Whether two records have the same fields with the same values (objects compared by their JSON).
 * @param {unknown} a
 * @param {unknown} b
 */
export function sameRecord(a, b) {
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return a === b;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = /** @type {Record<string, unknown>} */ (a);
  const rb = /** @type {Record<string, unknown>} */ (b);
  for (let i = 0; i < ka.length; i++) {
    if (!sameValue(ra[ka[i]], rb[ka[i]])) return false;
  }
  return true;
}

/**
 * Numeric ids are their own key (cheapest for the map); any other id is keyed by its
 * JSON text, so 1 and "1" never share a key.
 * @param {unknown} rec
 * @returns {number | string}
 */
export function recordKey(rec) {
  const id = field(rec, 'id');
  return typeof id === 'number' ? id : 'j' + JSON.stringify(id === undefined ? null : id);
}

/**
 * A finite number for every record, so the comparison never sees NaN.
 * @param {unknown} rec
 * @param {string} key one of SORT_KEYS; anything else sorts by start
 * @param {number} now the time a live session's duration runs to
 */
export function sortValue(rec, key, now) {
  /** @type {unknown} */
  let v;
  if (key === 'id') v = Number(field(rec, 'id'));
  else if (key === 'status') {
    const st = lower(field(rec, 'status'));
    v = Object.prototype.hasOwnProperty.call(STATUS_RANK, st) ? STATUS_RANK[st] : UNKNOWN_STATUS_RANK;
  } else if (key === 'duration') {
    const start = field(rec, 'started_at_ms');
    const end = field(rec, 'ended_at_ms');
    v = start == null ? 0 : Number(end != null ? end : now) - Number(start);
  } else v = field(rec, 'started_at_ms') || 0;
  const n = Number(v);
  return isFinite(n) ? n : -Number.MAX_VALUE;
}

/**
 * Slots in runner order sorted by one key; equal keys go by id in the same direction
 * (sessions started in one millisecond list newest first like the rest), then runner order.
 * @param {ArrayLike<number>} runner slots in the runner's order
 * @param {unknown[]} recs slot -> record
 * @param {string} key
 * @param {number} dir 1 ascending, -1 descending
 * @param {number} now
 * @returns {Int32Array}
 */
export function sortSlots(runner, recs, key, dir, now) {
  const n = runner.length;
  const values = new Float64Array(n);
  const ids = new Float64Array(n);
  /** @type {number[]} */
  const idx = new Array(n);
  for (let i = 0; i < n; i++) {
    values[i] = sortValue(recs[runner[i]], key, now);
    ids[i] = key === 'id' ? 0 : sortValue(recs[runner[i]], 'id', now);
    idx[i] = i;
  }
  idx.sort((a, b) => dir * (values[a] - values[b]) || dir * (ids[a] - ids[b]) || a - b);
  const out = new Int32Array(n);
  for (let i = 0; i < n; i++) out[i] = runner[idx[i]];
  return out;
}

/** @param {Sort} sort */
export function isDefault(sort) {
  return sort.key === DEFAULT_SORT.key && sort.dir === DEFAULT_SORT.dir;
}

/**
 * The sessions of a JSON-RPC answer, or an Error as the page's RPC call would raise it.
 * @param {any} data
 * @returns {unknown[] | Error}
 */
export function answerSessions(data) {
  if (data && data.error) return new Error(data.error.message || 'rpc error');
  const result = data ? data.result : undefined;
  return result && Array.isArray(result.sessions) ? result.sessions : [];
}

/**
 * @typedef {object} Engine
 * @property {(sessions: unknown[], now: number) => Change} apply Applies one answer's sessions.
 * @property {(key: string, dir: number, now: number) => Int32Array} setSort Sorts anew; returns the order.
 */

/** @returns {Engine} */
export function createEngine() {
  /** @type {unknown[]} slot -> record */
  const recs = [];
  /** @type {(number | string | undefined)[]} slot -> key */
  const slotKey = [];
  /** @type {number[]} slot -> pass in which it was last seen */
  const mark = [];
  /** @type {Map<number | string, number>} */
  const byKey = new Map();
  /** @type {number[]} */
  const free = [];
  let pass = 0;
  /** @type {Int32Array} */
  let runner = new Int32Array(0);
  /** @type {Sort} */
  let sort = { key: DEFAULT_SORT.key, dir: DEFAULT_SORT.dir };
  /** @type {Int32Array} */
  let order = runner;
  /** @type {Int32Array} */
  let newest = runner;

  /** @param {number | string} key */
  function allocate(key) {
    const slot = free.length ? /** @type {number} */ (free.pop()) : recs.length;
    byKey.set(key, slot);
    slotKey[slot] = key;
    return slot;
  }

  /**
   * @param {unknown[]} sessions
   * @param {number} now
   * @returns {Change}
   */
  function apply(sessions, now) {
    pass += 1;
    const n = sessions.length;
    const next = new Int32Array(n);
    /** @type {number[]} */
    const upSlots = [];
    /** @type {unknown[]} */
    const upRecs = [];
    /** @type {Counts} */
    const counts = { total: n, running: 0, pending: 0, failed: 0, succeeded: 0, cancelled: 0 };
    let sortFieldChanged = false;
    let anyLive = false;
    for (let i = 0; i < n; i++) {
      const rec = sessions[i];
      let key = recordKey(rec);
      let slot = byKey.get(key);
      // A repeated id gets its own key per copy.
      if (slot !== undefined && mark[slot] === pass) {
        key = 'd' + String(key) + '#' + i;
        slot = byKey.get(key);
      }
      if (slot === undefined) {
        slot = allocate(key);
        recs[slot] = rec;
        upSlots.push(slot);
        upRecs.push(rec);
      } else if (!sameRecord(recs[slot], rec)) {
        const old = recs[slot];
        if (
          field(old, 'started_at_ms') !== field(rec, 'started_at_ms') ||
          field(old, 'ended_at_ms') !== field(rec, 'ended_at_ms') ||
          field(old, 'status') !== field(rec, 'status') ||
          field(old, 'id') !== field(rec, 'id')
        ) {
          sortFieldChanged = true;
        }
        recs[slot] = rec;
        upSlots.push(slot);
        upRecs.push(rec);
      }
      mark[slot] = pass;
      next[i] = slot;
      const st = lower(field(rec, 'status'));
      if (/** @type {readonly string[]} */ (COUNTED).indexOf(st) >= 0) counts[/** @type {keyof Counts} */ (st)] += 1;
      if (st === 'running' || st === 'pending') anyLive = true;
    }
    /** @type {number[]} */
    const removed = [];
    for (let i = 0; i < runner.length; i++) {
      const slot = runner[i];
      if (mark[slot] !== pass && recs[slot] !== undefined) {
        byKey.delete(/** @type {number | string} */ (slotKey[slot]));
        recs[slot] = undefined;
        slotKey[slot] = undefined;
        removed.push(slot);
        free.push(slot);
      }
    }
    let runnerChanged = n !== runner.length;
    for (let i = 0; !runnerChanged && i < n; i++) runnerChanged = next[i] !== runner[i];
    runner = next;
    let newOrder = null;
    let newNewest = null;
    if (runnerChanged || sortFieldChanged) {
      const byStart = sortSlots(runner, recs, DEFAULT_SORT.key, DEFAULT_SORT.dir, now);
      newNewest = byStart.slice(0, NEWEST_COUNT);
      newOrder = isDefault(sort) ? byStart : sortSlots(runner, recs, sort.key, sort.dir, now);
    } else if (sort.key === 'duration' && anyLive) {
      newOrder = sortSlots(runner, recs, sort.key, sort.dir, now);
    }
    if (newOrder) order = newOrder;
    if (newNewest) newest = newNewest;
    return {
      upSlots,
      upRecs,
      removed: Int32Array.from(removed),
      runner: runnerChanged ? runner.slice() : null,
      order: newOrder ? order.slice() : null,
      newest: newNewest ? newest.slice() : null,
      counts,
    };
  }

  /**
   * @param {string} key
   * @param {number} dir
   * @param {number} now
   */
  function setSort(key, dir, now) {
    sort = { key: SORT_KEYS.indexOf(key) >= 0 ? key : DEFAULT_SORT.key, dir: dir === 1 ? 1 : -1 };
    order = sortSlots(runner, recs, sort.key, sort.dir, now);
    return order.slice();
  }

  return { apply, setSort };
}
