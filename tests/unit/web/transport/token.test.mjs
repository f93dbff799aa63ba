// The access token handed over in the address's fragment: taken out of the address, the
// route and its other parameters kept.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as T from '../../../../web/transport/token.js';

const TOKEN = 'k9Xv2QfT7rLm4NpW8sYd3JhB6cZa1EuG';

describe('the token in the fragment', () => {
  test('is taken out and the route with its other parameters stays', () => {
    const cases = [
      // fragment, token, what stays in the address
      [`#token=${TOKEN}`, TOKEN, ''],
      [`token=${TOKEN}`, TOKEN, ''],
      [`#/sessions?token=${TOKEN}`, TOKEN, '#/sessions'],
      [`#/sessions/4?line=2&token=${TOKEN}&x=1`, TOKEN, '#/sessions/4?line=2&x=1'],
      [`#/logs?token=${TOKEN}&token=other-token-value`, TOKEN, '#/logs'],
      [`#token=${encodeURIComponent(TOKEN)}`, TOKEN, ''],
      // not a token: taken out of the address all the same, but not used
      ['#token=has%20a%20space', '', ''],
      ['#token=%ZZ', '', ''],
      ['#/run?token=', '', '#/run'],
      // no token: the address stays as it is
      ['#/sessions', null, '#/sessions'],
      ['#/logs?session_id=3', null, '#/logs?session_id=3'],
      ['#/docs/atoken=x', null, '#/docs/atoken=x'],
      ['#/docs?mytoken=x', null, '#/docs?mytoken=x'],
      ['', null, ''],
      [null, null, ''],
    ];
    for (const [hash, token, rest] of cases) {
      assert.deepEqual(T.takeFragmentToken(hash), { token, hash: rest }, String(hash));
    }
  });
});
