// @ts-check
// The access token handed over in the address's fragment (never sent to a server, never in
// an access log), taken out of the address so it stays out of the history.

/** The bytes a token may hold: letters, digits and - _ . ~ (what the service accepts). */
export const TOKEN_CHARS = /^[A-Za-z0-9._~-]+$/;
export const TOKEN_PARAM = 'token=';

/**
 * @param {string} s
 * @returns {string | null}
 */
function decodeOrNull(s) {
  try {
    return decodeURIComponent(s);
  } catch (e) {
    return null;
  }
}

// Splits the access token out of a location.hash. The token is either the whole fragment
// ("#token=T") or a parameter of the route ("#/sessions/4?line=2&token=T"). Gives
// { token, hash }: token is null when the fragment has none, '' when it has one that is not
// a token; hash is the fragment without it (the route and its other parameters), '' when
// nothing is left.
/**
 * @param {unknown} hash
 * @returns {{ token: string | null, hash: string }}
 */
export function takeFragmentToken(hash) {
  const whole = hash == null ? '' : String(hash);
  const body = whole.charAt(0) === '#' ? whole.slice(1) : whole;
  let route;
  let query;
  if (body.indexOf(TOKEN_PARAM) === 0) {
    route = '';
    query = body;
  } else {
    const q = body.indexOf('?');
    if (q < 0) return { token: null, hash: whole };
    route = body.slice(0, q);
    query = body.slice(q + 1);
  }
  /** @type {string | null} */
  let token = null;
  /** @type {string[]} */
  const kept = [];
  query.split('&').forEach(function (piece) {
    if (piece.indexOf(TOKEN_PARAM) === 0) {
      if (token === null) token = decodeOrNull(piece.slice(TOKEN_PARAM.length)) || '';
    } else if (piece !== '') {
      kept.push(piece);
    }
  });
  if (token === null) return { token: null, hash: whole };
  if (!TOKEN_CHARS.test(token)) token = '';
  let rest = route;
  if (kept.length) rest += '?' + kept.join('&');
  return { token: token, hash: rest === '' ? '' : '#' + rest };
}

/** @param {unknown} text */
export function isToken(text) {
  return typeof text === 'string' && TOKEN_CHARS.test(text);
}
