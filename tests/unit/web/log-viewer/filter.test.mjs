// "Only matching lines": the lines the find pattern flags while it finds their matches, the
// view built from them, and the matches moved to that view's lines, whole or as lines arrive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LineFlags, flaggingSink, flagKeptLines, matchesToHeld, matchesToView } from '../../../../web/log-viewer/filter.js';
import { buildPattern, Matches, searchRange } from '../../../../web/log-viewer/find.js';
import { ViewRows } from '../../../../web/log-viewer/geometry.js';
import { LineStore } from '../../../../web/log-viewer/store.js';

// Lines as [kind, text].
const LINES = [
  ['stdout', 'alpha beta'],
  ['stderr', 'Alpha'],
  ['stdout', ''],
  ['stdout', 'gamma alpha alpha'],
  ['stderr', 'delta'],
  ['stdout', 'alphalpha'],
  ['stderr', 'end alpha'],
  ['stdout', 'x'],
];

/**
 * Filters `lines` as the viewer does: fed in batches (each batch appended, then searched from
 * its first line), flagged, the view extended with the flagged lines and the new matches
 * moved to view lines. Gives the view's held indices and the matches as [view line, start].
 */
function filter(lines, query, { opts = {}, stream = 'all', blockLines = 3, batches = [lines.length], limits } = {}) {
  const store = new LineStore({ blockLines });
  const pattern = buildPattern(query, opts);
  const matches = new Matches(limits);
  const hits = new LineFlags();
  const view = new ViewRows();
  const streamK = (i) => (stream === 'all' || store.kindAt(i) === stream ? i : -1);
  // The viewer turns the filter on with a view built from the (here no) flagged lines.
  hits.reset(0);
  view.rebuild(0, hits.test, () => 1);
  let fed = 0;
  for (const n of batches) {
    const from = store.count;
    store.append(lines.slice(fed, fed + n).map(([kind, line]) => ({ kind, line })));
    fed += n;
    const m0 = matches.count;
    const k0 = view.viewLen;
    searchRange(store, pattern, flaggingSink(matches, hits), from, streamK);
    view.extend(from, store.count, hits.test, () => 1);
    matchesToView(matches, m0, view, k0);
  }
  const shown = Array.from({ length: view.viewLen }, (_, k) => view.held(k));
  const found = Array.from({ length: matches.count }, (_, m) => [matches.view[m], matches.start[m]]);
  return { shown, found, flagged: hits.count, total: matches.total };
}

// The reference: the shown lines' matches, one line at a time.
function reference(lines, query, { opts = {}, stream = 'all' } = {}) {
  const re = buildPattern(query, opts).lineRe;
  const shown = [];
  const found = [];
  lines.forEach(([kind, text], i) => {
    if (stream !== 'all' && kind !== stream) return;
    const ms = Array.from(text.matchAll(new RegExp(re.source, re.flags))).filter((m) => m[0] !== '');
    if (!ms.length) return;
    for (const m of ms) found.push([shown.length, m.index]);
    shown.push(i);
  });
  return { shown, found };
}

test('only the matching lines of the chosen streams are shown, each with its own matches', () => {
  const cases = [
    // query, find options, stream
    ['alpha', {}, 'all'],
    ['alpha', {}, 'stdout'],
    ['alpha', {}, 'stderr'],
    ['Alpha', { matchCase: true }, 'all'],
    ['^alpha', { regex: true }, 'all'],
    ['a[^]*?e', { regex: true }, 'all'], // would run across lines when joined: those lines are searched again alone
    ['(?<=l)pha', { regex: true }, 'stdout'],
    ['x*', { regex: true }, 'all'], // empty matches: no line matches
    ['nothing', {}, 'all'],
  ];
  for (const [query, opts, stream] of cases) {
    const want = reference(LINES, query, { opts, stream });
    for (const blockLines of [1, 3, 100]) {
      for (const batches of [[8], [1, 1, 1, 1, 1, 1, 1, 1], [3, 5]]) {
        const got = filter(LINES, query, { opts, stream, blockLines, batches });
        const name = `${query} ${JSON.stringify(opts)} ${stream}, blocks of ${blockLines}, batches ${batches}`;
        assert.deepEqual(got.shown, want.shown, name);
        assert.deepEqual(got.found, want.found, name);
        assert.equal(got.flagged, want.shown.length, name);
      }
    }
  }
});

test('lines past the kept matches cap still show; only their marks are left out', () => {
  const lines = Array.from({ length: 20 }, (_, i) => ['stdout', i % 2 ? 'odd odd odd' : 'even']);
  const got = filter(lines, 'odd', { limits: { maxMatches: 5, maxLineMatches: 2 } });
  assert.deepEqual(got.shown, [1, 3, 5, 7, 9, 11, 13, 15, 17, 19]);
  assert.equal(got.total, 30);
  // The five kept: two on each of the first lines, all on view lines, in order.
  assert.deepEqual(got.found, [[0, 0], [0, 4], [1, 0], [1, 4], [2, 0]]);
});

test('line flags grow as lines come and count each line once', () => {
  const hits = new LineFlags();
  hits.reset(2);
  for (const i of [0, 5000, 5000, 7]) hits.set(i);
  assert.equal(hits.count, 3);
  assert.deepEqual([hits.test(0), hits.test(1), hits.test(5000), hits.test(7), hits.test(99999)], [true, false, true, true, false]);
  hits.unset(7);
  hits.unset(7);
  hits.unset(8);
  assert.equal(hits.count, 2);
  hits.reset(3);
  assert.deepEqual([hits.count, hits.test(0), hits.test(5000)], [0, false, false]);
});

test('turning the filter on and off moves the matches found between the views, unless they stopped at the cap', () => {
  const store = new LineStore({ blockLines: 3 });
  store.append(LINES.map(([kind, line]) => ({ kind, line })));
  const pattern = buildPattern('alpha');
  const shows = (i) => store.kindAt(i) === 'stdout';
  const kept = (matches) => Array.from({ length: matches.count }, (_, m) => [matches.view[m], matches.start[m]]);
  for (const stream of ['all', 'stdout']) {
    const streamShows = stream === 'all' ? null : shows;
    const view = new ViewRows();
    view.rebuild(store.count, streamShows, () => 1);
    const matches = new Matches();
    searchRange(store, pattern, matches, 0, (i) => view.viewK(i));
    const unfiltered = kept(matches);
    // On: the filtered view and its matches, as a search with the filter on gives them.
    const hits = new LineFlags();
    matchesToHeld(matches, view);
    assert.equal(flagKeptLines(matches, hits, store.count), true);
    view.rebuild(store.count, hits.test, () => 1);
    matchesToView(matches, 0, view);
    const want = reference(LINES, 'alpha', { stream });
    assert.deepEqual(Array.from({ length: view.viewLen }, (_, k) => view.held(k)), want.shown, stream);
    assert.deepEqual(kept(matches), want.found, stream);
    // Off: back to the matches of the whole view.
    matchesToHeld(matches, view);
    view.rebuild(store.count, streamShows, () => 1);
    matchesToView(matches, 0, view);
    assert.deepEqual(kept(matches), unfiltered, stream);
  }
  // At the cap, lines past it have no kept match: they are not flagged from the matches.
  const capped = new Matches({ maxMatches: 2 });
  searchRange(store, pattern, capped, 0, (i) => i);
  assert.equal(capped.count, 2);
  const hits = new LineFlags();
  assert.equal(flagKeptLines(capped, hits, store.count), false);
  assert.equal(hits.count, 0);
  // Exactly at the cap with nothing left out, the matches are all there is.
  const full = new Matches({ maxMatches: 2 });
  searchRange(store, buildPattern('beta'), full, 0, (i) => i);
  searchRange(store, buildPattern('delta'), full, 0, (i) => i);
  assert.deepEqual([full.count, full.total], [2, 2]);
  assert.equal(flagKeptLines(full, hits, store.count), true);
  assert.deepEqual([hits.count, hits.test(0), hits.test(4)], [2, true, true]);
});
