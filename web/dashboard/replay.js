// @ts-check
// Which lines of a live stream are new. A reconnect replays the session's earlier lines;
// those are dropped by remembering the highest timestamp shown and how many lines at that
// millisecond were shown, and counting again after each (re)open. Lines without a
// timestamp are always new and leave the mark alone.

/**
 * @typedef {object} ReplayFilter
 * @property {() => void} opened Call on every (re)connection: the stream starts over.
 * @property {(ts: unknown) => void} note Records a line shown by other means (a backlog).
 * @property {(ts: unknown) => boolean} accept Whether a streamed line stamped `ts` is new.
 * @property {() => number} since The `after_ts_ms` (exclusive) from which a read of the
 *   runner's lines finds every line not shown yet; pass what it gives to `accept` after
 *   `opened`, as a stream's replay.
 */

/** @returns {ReplayFilter} */
export function createReplayFilter() {
  let mark = -Infinity;
  let shownAtMark = 0;
  let seenAtMark = 0;
  return {
    opened() {
      seenAtMark = 0;
    },
    note(ts) {
      if (typeof ts !== 'number') return;
      if (ts > mark) {
        mark = ts;
        shownAtMark = 1;
      } else if (ts === mark) {
        shownAtMark += 1;
      }
    },
    since() {
      return mark === -Infinity ? 0 : mark - 1;
    },
    accept(ts) {
      if (typeof ts !== 'number') return true;
      if (ts < mark) return false;
      if (ts === mark) {
        seenAtMark += 1;
        if (seenAtMark <= shownAtMark) return false;
        shownAtMark += 1;
        return true;
      }
      mark = ts;
      shownAtMark = 1;
      seenAtMark = 1;
      return true;
    },
  };
}
