'use strict';
// The pace of the Sessions list refresh: quick while a session is live or the page is in use,
// slowing down to every 30 s while nothing happens, and at once again on focus or an action.
// The page's clock is Playwright's, stepped a second at a time, so minutes pass in moments.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, delay } = require('./harness');

const SESSIONS = 40;

describe('sessions list refresh pace', () => {
  const stack = useStack({ sim: { sessions: SESSIONS } });

  // A page on the Sessions tab whose clock moves only when the test steps it; `calls` holds the
  // page-clock second of every session_list call. The page sends the calls itself (no worker):
  // a call is then seen within the second that made it, while a worker's call leaves from
  // another thread a moment later, which on a busy machine can be seconds of a stepped clock.
  // The pace is the same either way.
  async function idlePage() {
    const context = await stack.browser.newContext({ viewport: { width: 1400, height: 900 } });
    stack.contexts.push(context);
    const page = await context.newPage();
    await page.addInitScript(() => delete window.Worker);
    await page.clock.install();
    const clock = { now: 0, calls: [], open: 0 };
    page.on('request', (r) => {
      if (r.url() === `${stack.baseUrl}rpc` && JSON.parse(r.postData()).method === 'session_list') {
        clock.calls.push(clock.now);
        clock.open += 1;
        const done = () => (clock.open -= 1);
        r.response().then(done, done);
      }
    });
    await page.goto(`${stack.baseUrl}#/sessions`);
    await page.waitForFunction((n) => document.getElementById('stat-sessions-total').textContent === String(n), SESSIONS);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // Steps the page's clock by whole seconds, letting each call that goes out be answered
    // and taken in before the next second. A timer may fire late in its second, so the test
    // allows a second either way.
    clock.step = async () => {
      clock.now += 1; // a call made while the clock moves to a second counts as made at it
      await page.clock.runFor(1000);
      await waitFor('the list answer', () => clock.open === 0);
      await delay(50);
    };
    clock.run = async (seconds) => {
      for (let i = 0; i < seconds; i++) await clock.step();
    };
    // Steps until `cond()` holds, for `seconds` at the most.
    clock.runUntil = async (what, cond, seconds) => {
      for (let i = 0; i < seconds && !cond(); i++) await clock.step();
      assert.ok(cond(), `${what} within ${seconds} s: calls at ${clock.calls.join()}`);
    };
    // Steps until a refresh comes 30 s after the one before, and on by 2 s: the next one is
    // then about 28 s away.
    clock.runUntilIdle = async () => {
      await clock.runUntil('the idle pace', () => clock.calls.at(-1) === clock.now && clock.now - clock.calls.at(-2) >= 29, 200);
      await clock.run(2);
    };
    clock.since = (t) => clock.calls.filter((c) => c >= t);
    return { page, clock };
  }

  const gaps = (calls) => calls.slice(1).map((c, i) => c - calls[i]);

  // The calls came at the seconds expected, give or take one.
  function expectCalls(calls, expected) {
    const near = calls.length === expected.length && calls.every((c, i) => Math.abs(c - expected[i]) <= 1);
    assert.ok(near, `calls at ${calls.join()}, expected ${expected.join()}`);
  }

  test('with nothing live and nobody using the page, the refresh slows down to every 30 s', async () => {
    const { clock } = await idlePage();
    await clock.run(150);
    const timed = clock.since(1);
    const g = gaps(timed);
    // Every 5 s this would be 30 calls.
    assert.ok(timed.length >= 5 && timed.length <= 9, `calls at ${timed.join()}`);
    for (let i = 1; i < g.length; i++) assert.ok(g[i] >= g[i - 1] - 1, `gaps ${g.join()} must not shrink`);
    assert.ok(g.every((x) => x <= 31), `gaps ${g.join()}: 30 s at the most`);
    assert.ok(g.slice(-2).every((x) => x >= 29), `gaps ${g.join()}: 30 s once idle`);
  });

  test('focus, input and actions bring the refresh back at once, and live sessions keep it quick', async () => {
    const { page, clock } = await idlePage();

    // Focus: a call at once, without the clock moving, then the quick pace.
    await clock.runUntilIdle();
    let t = clock.now;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitFor('a refresh on focus', () => clock.since(t).length === 1);
    await clock.run(6);
    expectCalls(clock.since(t), [t, t + 5]);

    // Input (a key): no call of its own, but the next one within 5 s.
    await clock.runUntilIdle();
    t = clock.now;
    await page.keyboard.press('Shift');
    await clock.run(6);
    expectCalls(clock.since(t), [t + 5]);

    // An action (the toolbar's Refresh): a call at once, the next within 5 s.
    await clock.runUntilIdle();
    t = clock.now;
    await page.click('#tab-sessions button[title="Refresh"]');
    await waitFor('a refresh on the action', () => clock.since(t).length === 1);
    await clock.run(6);
    expectCalls(clock.since(t), [t, t + 5]);

    // A live session started elsewhere: once a refresh has seen it, every 5 s until it ends.
    await clock.runUntilIdle();
    const { session_id: id } = await stack.rpc('session_start', { script: 'sleep(600000)' });
    try {
      t = clock.now;
      await clock.runUntil('a refresh that sees the live session', () => clock.since(t).length === 1, 32);
      t = clock.since(t)[0];
      await clock.run(17);
      expectCalls(clock.since(t).slice(0, 4), [t, t + 5, t + 10, t + 15]);
    } finally {
      await stack.rpc('session_stop', { session_id: id });
    }
  });
});
