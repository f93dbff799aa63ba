// @ts-check
// The "Search every run" view: a search field with Find's options, then the sessions whose
// output matches, newest first, each with its first matching lines as links to them. Results
// stream in while the runner is asked a few sessions at a time; the page draws them a few at
// a time per frame, so no task of the page's thread grows long however many sessions match.

import { compileQuery, createMatchBudget } from './matcher.js';
import { createRunnerCall, errorMessage, withDeadline } from './calls.js';
import { newestFirst, startSearch, SEARCH_PAGE_LIMIT, SEARCH_REQUEST_TIMEOUT_MS } from './run.js';
import { cloneableInit, createSearchWorker } from './remote.js';
import { capNote, createShownList, plural, problemNotes, progressText, sameSearch, searchParamsOf, searchRoute, summaryText } from './results.js';

/**
 * @typedef {import('./results.js').SearchParams} SearchParams
 * @typedef {import('./run.js').SessionResult} SessionResult
 * @typedef {import('./run.js').SearchSummary} SearchSummary
 */

/**
 * What the view needs from the page.
 * @typedef {object} SearchViewDeps
 * @property {HTMLElement} pane the view's (empty) tab pane
 * @property {HTMLElement | null} [openButton] the navbar button that opens the view
 * @property {(path: string) => void} navigate goes to a route ("/search?q=...")
 * @property {import('./calls.js').MakeRequest} makeRequest the page's JSON-RPC request
 * @property {import('./calls.js').SendRequest} send
 * @property {() => Promise<readonly unknown[]>} listSessions the sessions the page knows
 * @property {(sessionId: number, heldLines: number, signal: AbortSignal) => Promise<number>} earlierLinesMissing
 * @property {(status: string) => string} statusClass classes of a status badge (status lower-cased)
 * @property {(ms: unknown) => string} formatTime
 * @property {string} [workerUrl] where js/search-worker.js is: with it the sessions' lines are
 *   fetched and matched in that worker, off the page's thread; without it on the page's
 */

/**
 * @typedef {object} SearchView
 * @property {(params: Record<string, string>) => void} open shows the view for a route's query
 * @property {() => string} route the route of the view's current search
 */

/**
 * Builds the view in its pane (when first shown) and wires its key and button.
 * @param {SearchViewDeps} deps
 * @returns {SearchView}
 */
export function createSearchView(deps) {
  const call = createRunnerCall(deps.makeRequest, deps.send);
  const workerUrl = deps.workerUrl;
  const searchWorker = workerUrl
    ? createSearchWorker(function () {
      return new Worker(workerUrl);
    })
    : null;
  /** @type {Parts | null} */
  let parts = null;
  /** @type {SearchParams} */
  let current = { q: '', matchCase: false, regex: false };
  let started = false; // a search (or its refusal) stands for `current`
  let rerunNext = false;
  let focusNext = false; // opened by its button or key: the field takes focus once shown
  let seq = 0;
  /** @type {(() => void) | null} */
  let cancelCurrent = null;

  // What the next frame draws.
  /** @type {SessionResult[]} */
  let shown = [];
  /** @type {Map<number, HTMLElement>} */
  let drawn = new Map();
  /** @type {Set<number>} */
  let evicted = new Set();
  let progress = { searched: 0, total: 0 };
  /** @type {SearchSummary | null} */
  let summary = null;
  let linesLeft = false;
  /** @type {ReturnType<typeof createShownList>} */
  let list = createShownList();
  let frameAsked = false;

  function build() {
    if (parts) return parts;
    parts = buildParts(deps.pane);
    if (searchWorker) searchWorker.prepare();
    const p = parts;
    p.form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      submit();
    });
    const onOption = function () {
      if (p.input.value !== '') submit();
    };
    p.caseBox.addEventListener('change', onOption);
    p.regexBox.addEventListener('change', onOption);
    p.cancel.addEventListener('click', function () {
      if (cancelCurrent) cancelCurrent();
      p.input.focus();
    });
    p.input.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && cancelCurrent) {
        ev.preventDefault();
        cancelCurrent();
      }
    });
    return p;
  }

  function submit() {
    const p = build();
    rerunNext = true;
    deps.navigate(searchRoute({ q: p.input.value, matchCase: p.caseBox.checked, regex: p.regexBox.checked }));
  }

  /** @param {Record<string, string>} routeParams */
  function open(routeParams) {
    const p = build();
    const want = searchParamsOf(routeParams);
    const rerun = rerunNext;
    rerunNext = false;
    if (!started || rerun || !sameSearch(want, current)) {
      current = want;
      started = true;
      p.input.value = want.q;
      p.caseBox.checked = want.matchCase;
      p.regexBox.checked = want.regex;
      begin(p, want);
    }
    if (focusNext) {
      focusNext = false;
      p.input.focus();
      p.input.select();
    }
  }

  /**
   * @param {Parts} p
   * @param {SearchParams} want
   */
  function begin(p, want) {
    if (cancelCurrent) cancelCurrent();
    cancelCurrent = null;
    const mine = ++seq;
    resetResults(p);
    showError(p, '');
    if (want.q === '') {
      setStatus(p, 'Type text to find in the output of every session.', false);
      return;
    }
    const query = compileQuery(want.q, { matchCase: want.matchCase, regex: want.regex });
    if (!query.ok) {
      showError(p, query.error.message);
      setStatus(p, '', false);
      return;
    }
    const listing = new AbortController();
    cancelCurrent = function () {
      listing.abort();
    };
    setStatus(p, 'Reading the list of sessions…', true);
    withDeadline(listing.signal, SEARCH_REQUEST_TIMEOUT_MS, function () {
      return deps.listSessions();
    }).then(
      function (records) {
        if (mine !== seq) return;
        run(p, mine, query, want, newestFirst(records));
      },
      function (e) {
        if (mine !== seq) return;
        cancelCurrent = null;
        setStatus(p, listing.signal.aborted && !(e && e.name === 'StalledError') ? 'Search cancelled.' : 'The session list could not be read: ' + errorMessage(e) + '.', false);
      }
    );
  }

  /**
   * @param {Parts} p
   * @param {number} mine
   * @param {import('./matcher.js').CompiledQuery} query
   * @param {SearchParams} want
   * @param {import('./run.js').SessionRecord[]} sessions
   */
  function run(p, mine, query, want, sessions) {
    progress = { searched: 0, total: sessions.length };
    /** @type {import('./run.js').SearchHandlers} */
    const handlers = {
      onMatches: function (r) {
        if (mine !== seq) return;
        if (r.matches.truncated) linesLeft = true;
        const placed = list.add(r.index);
        if (!placed) return;
        if (placed.evicted !== null) {
          const gone = placed.evicted;
          shown = shown.filter(function (x) {
            return x.index !== gone;
          });
          evicted.add(gone);
        }
        shown.splice(placed.at, 0, r);
        askFrame();
      },
      onProgress: function (pr) {
        if (mine !== seq) return;
        progress = { searched: pr.searched, total: pr.total };
        askStatus();
      },
    };
    const onPage = function () {
      return startSearch(
        sessions,
        query,
        {
          fetchPage: function (id, after, limit, signal) {
            return call('session_logs', { session_id: id, after_ts_ms: after, limit: limit }, signal);
          },
          earlierLinesMissing: deps.earlierLinesMissing,
          pageLimit: SEARCH_PAGE_LIMIT,
          budget: createMatchBudget(),
        },
        handlers
      );
    };
    const search = searchWorker && searchWorker.usable() ? inWorker(searchWorker, want, sessions, handlers, onPage) : onPage();
    cancelCurrent = search.cancel;
    setStatus(p, progressText(0, sessions.length), true);
    search.done.then(function (s) {
      if (mine !== seq) return;
      cancelCurrent = null;
      summary = s;
      askFrame();
    });
  }

  /**
   * The search run in the worker; the page's own run should the worker not start.
   * @param {import('./remote.js').SearchWorker} w
   * @param {SearchParams} want
   * @param {import('./run.js').SessionRecord[]} sessions
   * @param {import('./run.js').SearchHandlers} handlers
   * @param {() => import('./run.js').SearchRun} onPage
   */
  function inWorker(w, want, sessions, handlers, onPage) {
    const r = deps.makeRequest('session_logs', {});
    return w.start(
      {
        // What a result shows of its session: the rest of the record stays on the page.
        sessions: sessions.map(function (x) {
          return { id: x.id, status: x.status, started_at_ms: x.started_at_ms };
        }),
        query: want,
        rpc: { url: r.url, init: cloneableInit(r.init) },
        earlierLinesMissing: deps.earlierLinesMissing,
        // The refusal is met again on the page's own path, where the page asks for the token.
        onRefused: function () {
          deps.send(deps.makeRequest('session_list', {})).catch(function () {});
        },
        fallback: onPage,
      },
      handlers
    );
  }

  /** @param {Parts} p */
  function resetResults(p) {
    shown = [];
    drawn = new Map();
    evicted = new Set();
    summary = null;
    linesLeft = false;
    list = createShownList();
    progress = { searched: 0, total: 0 };
    p.results.textContent = '';
    p.notes.textContent = '';
    p.notes.hidden = true;
  }

  // The progress line is redrawn every PROGRESS_MS at most: each redraw costs a layout and a
  // paint, and a fast search settles many sessions per frame.
  /** @type {ReturnType<typeof setTimeout> | null} */
  let statusTimer = null;
  function askStatus() {
    if (statusTimer !== null) return;
    statusTimer = setTimeout(function () {
      statusTimer = null;
      askFrame();
    }, PROGRESS_MS);
  }

  function askFrame() {
    if (frameAsked) return;
    frameAsked = true;
    requestAnimationFrame(frame);
  }

  // Draws what arrived, at most RENDER_BATCH sessions or RENDER_BUDGET_MS per frame.
  function frame() {
    frameAsked = false;
    const p = parts;
    if (!p) return;
    const t0 = performance.now();
    for (const idx of evicted) {
      const el = drawn.get(idx);
      if (el) el.remove();
      drawn.delete(idx);
    }
    evicted.clear();
    let made = 0;
    /** @type {Element | null} */
    let prev = null;
    let pending = false;
    for (const r of shown) {
      let el = drawn.get(r.index);
      if (!el) {
        if (made >= RENDER_BATCH || performance.now() - t0 > RENDER_BUDGET_MS) {
          pending = true;
          break;
        }
        el = renderGroup(r, deps);
        drawn.set(r.index, el);
        if (prev) prev.after(el);
        else p.results.prepend(el);
        made += 1;
      }
      prev = el;
    }
    if (pending) {
      askFrame();
      setStatus(p, progressText(progress.searched, progress.total), true, progress);
      return;
    }
    if (summary) finish(p, summary);
    else setStatus(p, progressText(progress.searched, progress.total), true, progress);
  }

  /**
   * @param {Parts} p
   * @param {SearchSummary} s
   */
  function finish(p, s) {
    // A finished search needs no bar; a cancelled or stopped one shows how far it got.
    setStatus(p, summaryText(s), false, s.state === 'done' ? undefined : { searched: s.searched, total: s.total });
    const notes = problemNotes(s);
    const cap = capNote(list.left(), linesLeft);
    if (cap) notes.push(cap);
    p.notes.textContent = '';
    for (const n of notes) {
      const li = document.createElement('li');
      li.textContent = n;
      p.notes.appendChild(li);
    }
    p.notes.hidden = notes.length === 0;
    p.status.classList.toggle('search-stopped', s.state === 'stopped');
  }

  /**
   * @param {Parts} p
   * @param {string} text
   * @param {boolean} running
   * @param {{searched: number, total: number}} [counts]
   */
  function setStatus(p, text, running, counts) {
    // Called every frame of a search: only what changed is written.
    if (p.statusText.textContent !== text) p.statusText.textContent = text;
    if (p.cancel.hidden === running) p.cancel.hidden = !running;
    if (p.status.classList.contains('search-stopped')) p.status.classList.remove('search-stopped');
    const bar = p.bar;
    const showBar = !!counts && counts.total > 0;
    if (bar.hidden === showBar) bar.hidden = !showBar;
    if (counts && showBar) {
      if (bar.max !== counts.total) bar.max = counts.total;
      if (bar.value !== counts.searched) bar.value = counts.searched;
    }
    const busy = running ? 'true' : 'false';
    if (p.pane.getAttribute('aria-busy') !== busy) p.pane.setAttribute('aria-busy', busy);
  }

  /**
   * @param {Parts} p
   * @param {string} message
   */
  function showError(p, message) {
    p.error.textContent = message;
    p.error.hidden = message === '';
    p.input.classList.toggle('is-invalid', message !== '');
    if (message !== '') p.input.setAttribute('aria-invalid', 'true');
    else p.input.removeAttribute('aria-invalid');
  }

  // Ctrl+Shift+F (Cmd+Shift+F) opens the view from anywhere, its field focused.
  document.addEventListener('keydown', function (ev) {
    if (ev.defaultPrevented || ev.altKey || !ev.shiftKey || !(ev.ctrlKey || ev.metaKey)) return;
    if (ev.key !== 'F' && ev.key !== 'f') return;
    ev.preventDefault();
    openFromPage();
  });
  if (deps.openButton) deps.openButton.addEventListener('click', openFromPage);

  function openFromPage() {
    focusNext = true;
    deps.navigate(searchRoute(current));
  }

  return {
    open: open,
    route: function () {
      return searchRoute(current);
    },
  };
}

/**
 * @typedef {object} Parts
 * @property {HTMLElement} pane
 * @property {HTMLFormElement} form
 * @property {HTMLInputElement} input
 * @property {HTMLInputElement} caseBox
 * @property {HTMLInputElement} regexBox
 * @property {HTMLButtonElement} cancel
 * @property {HTMLElement} error
 * @property {HTMLElement} status
 * @property {HTMLElement} statusText
 * @property {HTMLProgressElement} bar
 * @property {HTMLElement} notes
 * @property {HTMLElement} results
 */

/**
 * @param {HTMLElement} pane
 * @returns {Parts}
 */
function buildParts(pane) {
  pane.textContent = '';
  const form = /** @type {HTMLFormElement} */ (el('form', 'toolbar search-toolbar'));
  form.id = 'search-form';
  form.setAttribute('role', 'search');
  form.setAttribute('aria-label', 'Search every run');
  const input = /** @type {HTMLInputElement} */ (el('input', 'form-control form-control-sm search-query'));
  input.type = 'search';
  input.id = 'search-query';
  input.placeholder = 'Search the output of every session';
  input.setAttribute('aria-label', 'Search text');
  input.setAttribute('aria-describedby', 'search-error');
  input.autocomplete = 'off';
  input.spellcheck = false;
  const check = (/** @type {string} */ id, /** @type {string} */ text) => {
    const label = el('label', 'search-check small');
    const box = /** @type {HTMLInputElement} */ (el('input', 'form-check-input'));
    box.type = 'checkbox';
    box.id = id;
    label.append(box, document.createTextNode(' ' + text));
    return { label: label, box: box };
  };
  const caseBox = check('search-case', 'Match case');
  const regexBox = check('search-regex', 'Regular expression');
  const go = /** @type {HTMLButtonElement} */ (el('button', 'btn btn-sm btn-primary-custom'));
  go.type = 'submit';
  go.id = 'search-submit';
  go.append(icon('bi-search'), document.createTextNode(' Search'));
  const cancel = /** @type {HTMLButtonElement} */ (el('button', 'btn btn-sm btn-ghost'));
  cancel.type = 'button';
  cancel.id = 'search-cancel';
  cancel.append(icon('bi-x-circle'), document.createTextNode(' Cancel'));
  cancel.hidden = true;
  form.append(input, caseBox.label, regexBox.label, go, cancel);

  const error = el('div', 'search-error small');
  error.id = 'search-error';
  error.setAttribute('role', 'alert');
  error.hidden = true;

  const status = el('div', 'search-status small');
  status.id = 'search-status';
  const statusText = el('span', 'search-status-text');
  statusText.id = 'search-status-text';
  statusText.setAttribute('role', 'status');
  const bar = /** @type {HTMLProgressElement} */ (el('progress', 'search-progress'));
  bar.id = 'search-progress';
  bar.setAttribute('aria-label', 'Sessions searched');
  bar.hidden = true;
  status.append(statusText, bar);

  const notes = el('ul', 'search-notes small');
  notes.id = 'search-notes';
  notes.hidden = true;

  const results = el('div', 'search-results');
  results.id = 'search-results';
  results.setAttribute('aria-label', 'Sessions with matches');
  results.setAttribute('role', 'list');

  const panel = el('div', 'list-panel search-panel');
  panel.append(status, notes, results);
  pane.append(form, error, panel);
  return { pane, form, input, caseBox: caseBox.box, regexBox: regexBox.box, cancel, error, status, statusText, bar, notes, results };
}

/**
 * One session's block: its link, status, start time, match count and first matching lines.
 * Everything the runner sent is set as text.
 * @param {SessionResult} r
 * @param {SearchViewDeps} deps
 * @returns {HTMLElement}
 */
function renderGroup(r, deps) {
  const id = r.session.id;
  const m = r.matches;
  const group = el('section', 'search-group');
  group.setAttribute('role', 'listitem');
  group.dataset.sessionId = String(id);
  const head = el('div', 'search-group-head');
  const link = /** @type {HTMLAnchorElement} */ (el('a', 'search-session-link', '#' + id));
  link.href = '#/sessions/' + id;
  link.setAttribute('aria-label', 'Session ' + id);
  const status = lowerText(r.session.status) || 'pending';
  const badge = el('span', deps.statusClass(status));
  badge.append(el('span', 'status-indicator'), document.createTextNode(status));
  const time = el('span', 'search-started', deps.formatTime(r.session.started_at_ms));
  const count = el('span', 'search-count', plural(m.count, 'match', 'matches'));
  head.append(link, badge, time, count);
  group.append(head);
  const lines = el('ol', 'search-lines');
  for (const line of m.first) {
    const li = el('li', 'search-line');
    const a = /** @type {HTMLAnchorElement} */ (el('a', 'search-line-link' + (line.kind === 'stderr' ? ' search-line-stderr' : '')));
    a.href = '#/sessions/' + id + '?line=' + line.n;
    a.setAttribute('aria-label', 'Session ' + id + ', line ' + line.n + ': ' + line.excerpt);
    const no = el('span', 'search-line-no', String(line.n));
    const text = el('span', 'search-line-text');
    text.append(
      document.createTextNode(line.excerpt.slice(0, line.start)),
      el('mark', '', line.excerpt.slice(line.start, line.end)),
      document.createTextNode(line.excerpt.slice(line.end))
    );
    a.append(no, text);
    li.append(a);
    lines.append(li);
  }
  group.append(lines);
  const more = m.lines - m.first.length;
  if (more > 0) {
    const a = /** @type {HTMLAnchorElement} */ (el('a', 'search-more small', plural(more, 'more matching line', 'more matching lines') + ' in #' + id));
    a.href = '#/sessions/' + id;
    group.append(a);
  }
  return group;
}

/**
 * @param {unknown} s
 * @returns {string}
 */
function lowerText(s) {
  if (typeof s === 'string') return s.toLowerCase();
  if (s == null) return '';
  try {
    return String(s).toLowerCase();
  } catch {
    return '';
  }
}

/**
 * @param {string} tag
 * @param {string} cls
 * @param {string} [text]
 * @returns {HTMLElement}
 */
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text != null) node.textContent = text;
  return node;
}

/**
 * @param {string} name
 * @returns {HTMLElement}
 */
function icon(name) {
  const i = el('i', 'bi ' + name);
  i.setAttribute('aria-hidden', 'true');
  return i;
}

/** How often the progress line is redrawn while a search runs: smooth to the eye. */
export const PROGRESS_MS = 100;

/** Sessions drawn per frame at most: a session's block is a few elements. */
export const RENDER_BATCH = 25;

/** Time a frame may spend drawing results, well inside one frame at 60 Hz. */
export const RENDER_BUDGET_MS = 8;
