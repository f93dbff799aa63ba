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
