// @ts-check
// The page's address fragment as a route: "#/RESOURCE/SEGMENT...?KEY=VALUE&...".

/** The view an empty fragment shows. */
export const DEFAULT_RESOURCE = 'sessions';

/**
 * @typedef {object} Route
 * @property {string} resource The first path segment ("sessions" when there is none).
 * @property {string[]} segments The path segments after it, empty ones left out.
 * @property {Record<string, string>} params The query's pairs, percent-decoded (the last of a repeated key wins).
 * @property {string} raw The path part, with its leading "/".
 */

/**
 * Parses a fragment, with or without its "#" and leading "/". Path segments are kept as
 * written; query keys and values are decoded.
 * @param {unknown} input
 * @returns {Route}
 * @throws {URIError} on a malformed percent escape in the query
 */
export function parseRoute(input) {
  let s = input == null ? '' : String(input);
  if (s.charAt(0) === '#') s = s.slice(1);
  if (s === '') s = '/' + DEFAULT_RESOURCE;
  else if (s.charAt(0) !== '/') s = '/' + s;
  const q = s.indexOf('?');
  const raw = q >= 0 ? s.slice(0, q) : s;
  const query = q >= 0 ? s.slice(q + 1) : '';
  const parts = raw.split('/').filter((p) => p !== '');
  /** @type {Record<string, string>} */
  const params = {};
  for (const piece of query.split('&')) {
    if (piece === '') continue;
    const eq = piece.indexOf('=');
    const key = eq >= 0 ? piece.slice(0, eq) : piece;
    const value = eq >= 0 ? piece.slice(eq + 1) : '';
    params[decodeURIComponent(key)] = decodeURIComponent(value);
  }
  return { resource: parts.length ? parts[0] : DEFAULT_RESOURCE, segments: parts.slice(1), params, raw };
}

/** Names of the tabs, as the host shell's breadcrumbs show them. */
export const TAB_NAMES = Object.freeze({
  sessions: 'Sessions',
  run: 'Run Script',
  logs: 'Logs',
  stats: 'Stats',
  admin: 'Admin',
  docs: 'Docs',
  detail: 'Detail',
  search: 'Search',
  compare: 'Compare',
});

/** The route each tab button goes to; the views of one session come back to the list. */
const TAB_TO_ROUTE = Object.freeze({
  sessions: '/sessions',
  run: '/run',
  logs: '/logs',
  stats: '/stats',
  admin: '/admin',
  docs: '/docs',
  detail: '/sessions',
  search: '/search',
  compare: '/sessions',
});

/**
 * The route a tab's button goes to; an unknown tab goes to the list.
 * @param {unknown} tabId
 * @returns {string}
 */
export function tabRoute(tabId) {
  return typeof tabId === 'string' && Object.prototype.hasOwnProperty.call(TAB_TO_ROUTE, tabId)
    ? TAB_TO_ROUTE[/** @type {keyof typeof TAB_TO_ROUTE} */ (tabId)]
    : '/sessions';
}

/**
 * @typedef {{ label: string, id: string }} Crumb
 * @typedef {{ session?: string, doc?: string, compare?: string[] }} CrumbExtras
 */

/**
 * The breadcrumbs of a view: the dashboard, the tab, then the session, the document or
 * the two compared sessions (only when both are plain ids).
 * @param {string} tabId
 * @param {CrumbExtras} extras
 * @returns {Crumb[]}
 */
export function routeCrumbs(tabId, extras) {
  /** @type {Record<string, string>} */
  const names = TAB_NAMES;
  const crumbs = [
    { label: 'Kova Runner Rhai', id: 'root' },
    { label: names[tabId] || tabId, id: 'tab:' + tabId },
  ];
  if (extras.session != null) crumbs.push({ label: '#' + extras.session, id: 'session:' + extras.session });
  else if (extras.doc != null) crumbs.push({ label: extras.doc, id: 'doc:' + extras.doc });
  else if (extras.compare && extras.compare.length === 2 && extras.compare.every(isDigits)) {
    crumbs.push({ label: '#' + extras.compare.join(' ↔ #'), id: 'compare:' + extras.compare.join('/') });
  }
  return crumbs;
}

/**
 * Where a breadcrumb the host shell reports as clicked leads: a route to navigate to, a
 * tab to switch to, or null for an id this page never gave out (a host may send anything;
 * a document must be one of the page's own).
 * @param {unknown} id
 * @param {(doc: string) => boolean} isBuiltInDoc
 * @returns {{ path: string } | { tab: string } | null}
 */
export function crumbTarget(id, isBuiltInDoc) {
  if (typeof id !== 'string') return null;
  if (id === 'root') return { path: '/sessions' };
  if (id.indexOf('tab:') === 0) return { tab: id.slice(4) };
  if (id.indexOf('session:') === 0 && isDigits(id.slice(8))) return { path: '/sessions/' + id.slice(8) };
  if (id.indexOf('doc:') === 0 && isBuiltInDoc(id.slice(4))) return { path: '/docs/' + id.slice(4) };
  if (/^compare:\d+\/\d+$/.test(id)) return { path: '/compare/' + id.slice(8) };
  return null;
}

/** @param {string} s */
function isDigits(s) {
  return /^\d+$/.test(s);
}
