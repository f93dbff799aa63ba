// @ts-check
// "Only matching lines": which held lines the find pattern matches, gathered while the
// matches themselves are found (one pass of the pattern) or from the matches already found,
// and the matches moved between held indices and the view lines of the view built from them.

/**
 * @typedef {import('./find.js').Matches} Matches
 * @typedef {import('./find.js').MatchSink} MatchSink
 */

// One flag per held line: 1 when the pattern matched it.
export class LineFlags {
  constructor() {
    this.flags = new Uint8Array(0);
    /** Lines flagged. */
    this.count = 0;
    /** @param {number} i */
    this.test = (i) => this.flags[i] === 1;
  }

  /**
   * Clears every flag, with room for `n` lines.
   * @param {number} n
   */
  reset(n) {
    if (this.flags.length < n) this.flags = new Uint8Array(roomFor(n, 0));
    else this.flags.fill(0);
    this.count = 0;
  }

  /** @param {number} i */
  set(i) {
    if (i >= this.flags.length) {
      const g = new Uint8Array(roomFor(i + 1, this.flags.length));
      g.set(this.flags);
      this.flags = g;
    }
    if (this.flags[i] === 0) {
      this.flags[i] = 1;
      this.count += 1;
    }
  }

  /** @param {number} i */
  unset(i) {
    if (this.flags[i] === 1) {
      this.flags[i] = 0;
      this.count -= 1;
    }
  }
}

/**
 * A sink for searchRange that flags each held line with a match and passes the match on
 * (its line given as the held index). A line whose matches are undone is unflagged; the
 * search then gives it its own matches again, if it has any. The flags cover every match,
 * including those past the kept matches' cap.
 * @param {Matches} matches
 * @param {LineFlags} hits
 * @returns {MatchSink}
 */
export function flaggingSink(matches, hits) {
  return {
    push: function (i, start, len) {
      hits.set(i);
      matches.push(i, start, len);
    },
    undoLine: function (i, counted) {
      hits.unset(i);
      matches.undoLine(i, counted);
    },
  };
}

/**
 * Moves kept matches [from, matches.count) from held indices to view lines. Every line
 * with a kept match is in the view, and both orders agree, so one forward walk does it.
 * @param {Matches} matches
 * @param {number} from
 * @param {{viewLen: number, held: (k: number) => number}} view
 * @param {number} [k0] the view line to start the walk at (the first of the lines added)
 */
export function matchesToView(matches, from, view, k0 = 0) {
  let k = k0;
  for (let m = from; m < matches.count; m++) {
    const i = matches.view[m];
    while (k < view.viewLen && view.held(k) < i) k++;
    matches.view[m] = k;
  }
}

/**
 * Moves kept matches from view lines to held indices (before the view is built again).
 * @param {Matches} matches
 * @param {{held: (k: number) => number}} view
 */
export function matchesToHeld(matches, view) {
  for (let m = 0; m < matches.count; m++) matches.view[m] = view.held(matches.view[m]);
}

/**
 * Flags the held lines of kept matches given as held indices, for `count` held lines; false
 * (nothing flagged) when the cap on kept matches may have left matches out, as lines past
 * it would be missed: they must then be searched again.
 * @param {Matches} matches
 * @param {LineFlags} hits
 * @param {number} count
 */
export function flagKeptLines(matches, hits, count) {
  if (matches.count >= matches.maxMatches && matches.total > matches.count) return false;
  hits.reset(count);
  for (let m = 0; m < matches.count; m++) hits.set(matches.view[m]);
  return true;
}

/**
 * A typed array's next size: doubled from `have`, at least `n`.
 * @param {number} n
 * @param {number} have
 */
function roomFor(n, have) {
  return Math.max(n, have * 2, 1024);
}
