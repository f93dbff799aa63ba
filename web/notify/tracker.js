// @ts-check
// Notices sessions ending, from every place the page learns a session's status: the list
// refresh (changed records only), a live stream that closed, a detail view that re-read its
// session. Each end is reported once; the page decides whom to tell.

/**
 * @typedef {object} SessionEnd
 * @property {number} id
 * @property {string} status lower-cased
 * @property {boolean} watched someone asked to be told about this session's end
 * @property {boolean} failure the status is a failure
 */

/**
 * @typedef {object} EndTracker
 * @property {(rec: unknown, fromList?: boolean) => SessionEnd | null} observe a session
 *   record (id and status) as it was seen; returns its end when this is the first sight of it
 * @property {() => void} listApplied the end of one list answer: its ids count as known
 * @property {(id: number, on: boolean) => boolean} watch asks (or stops asking) to be told
 *   about a session's end; false when too many are watched already
 * @property {(id: number) => boolean} isWatched
 * @property {() => number} watchedCount
 */

/** Statuses a runner ends a session with when it went wrong (a user's cancel is not one). */
export const FAILURE_STATUSES = ['failed', 'timed_out', 'error'];
export const LIVE_STATUSES = ['running', 'pending'];
// Live sessions remembered at once; the oldest is forgotten past it. A runner runs a few
// workers, so thousands of live sessions only come from a flood, and each costs a map entry.
export const MAX_TRACKED_LIVE = 10000;
// Ends remembered as already reported, so the list and a stream seeing the same end tell it
// once; both see an end within seconds of each other, long before this many others end.
export const MAX_REPORTED_ENDS = 1000;
// Sessions one page may be asked to watch: each is one toggle a person pressed.
export const MAX_WATCHED = 200;

/** @param {unknown} status */
export function isFailureStatus(status) {
  return FAILURE_STATUSES.indexOf(lowerText(status)) >= 0;
}

/** @param {unknown} status */
export function isLiveStatus(status) {
  return LIVE_STATUSES.indexOf(lowerText(status)) >= 0;
}

/**
 * @param {{maxTrackedLive?: number, maxReported?: number, maxWatched?: number}} [limits]
 * @returns {EndTracker}
 */
export function createEndTracker(limits = {}) {
  const maxLive = limits.maxTrackedLive || MAX_TRACKED_LIVE;
  const maxReported = limits.maxReported || MAX_REPORTED_ENDS;
  const maxWatched = limits.maxWatched || MAX_WATCHED;
  /** @type {Set<number>} ids seen live, oldest first */
  const live = new Set();
  /** @type {Set<number>} ends already reported, oldest first */
  const reported = new Set();
  /** @type {Set<number>} */
  const watched = new Set();
  // Ids up to knownMax were in an earlier list answer: a larger one in an answer is a session
  // started since (ids only grow), and if it has already ended, it ran between two answers.
  let knownMax = 0;
  let seenMax = 0;
  let listed = false;

  /**
   * @param {Set<number>} set
   * @param {number} id
   * @param {number} cap
   */
  function addBounded(set, id, cap) {
    if (set.has(id)) return;
    set.add(id);
    if (set.size <= cap) return;
    // The oldest quarter goes at once: trimming one at a time from the front of a set that
    // has had many deletions walks over their holes each time.
    const keep = Array.from(set).slice(set.size - (cap - Math.floor(cap / 4)));
    set.clear();
    for (const k of keep) set.add(k);
  }

  return {
    observe(rec, fromList = false) {
      if (!rec || typeof rec !== 'object') return null;
      const r = /** @type {Record<string, unknown>} */ (rec);
      const id = Number(r.id);
      const status = lowerText(r.status);
      if (!Number.isInteger(id) || status === '') return null;
      if (fromList && id > seenMax) seenMax = id;
      if (isLiveStatus(status)) {
        // A live session under an id already reported is a new one (a restarted runner
        // counts from 1 again).
        reported.delete(id);
        addBounded(live, id, maxLive);
        return null;
      }
      const wasLive = live.delete(id);
      const isWatched = watched.delete(id);
      if (reported.has(id)) return null;
      const startedUnseen = fromList && listed && id > knownMax;
      if (!wasLive && !isWatched && !startedUnseen) return null;
      addBounded(reported, id, maxReported);
      return { id: id, status: status, watched: isWatched, failure: isFailureStatus(status) };
    },
    listApplied() {
      listed = true;
      knownMax = Math.max(knownMax, seenMax);
    },
    watch(id, on) {
      if (!on) {
        watched.delete(id);
        return true;
      }
      if (!watched.has(id) && watched.size >= maxWatched) return false;
      watched.add(id);
      return true;
    },
    isWatched(id) {
      return watched.has(id);
    },
    watchedCount() {
      return watched.size;
    },
  };
}

/** @param {unknown} s */
function lowerText(s) {
  return s == null ? '' : String(s).toLowerCase();
}
