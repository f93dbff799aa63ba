'use strict';
// Notification of a session's end: the "Notify when it ends" toggles of the detail view and
// the Logs tab, the "Notify on any failure" setting, the browser's permission, and the count
// of failures in the title and favicon while the page is hidden.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor, delay, toastTexts } = require('./harness');

// Records each notification the page makes (the real one is still made) and each request
// for the permission.
const RECORD_NOTIFICATIONS = `(() => {
  const Real = window.Notification;
  if (typeof Real !== 'function') return;
  window.__made = [];
  window.__asked = 0;
  class Recorded extends Real {
    constructor(title, options) {
      super(title, options);
      window.__made.push({ title, body: options && options.body, tag: options && options.tag, at: Date.now() });
      window.__last = this;
    }
  }
  Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
  Recorded.requestPermission = (...args) => {
    window.__asked += 1;
    return Real.requestPermission(...args);
  };
  window.Notification = Recorded;
})();`;

// Makes the page believe it is hidden or shown, as switching tabs would.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

const made = (page) => page.evaluate(() => window.__made.map(({ title, body, tag }) => ({ title, body, tag })));

describe('notify on the end of a session', () => {
  const stack = useStack({ sim: {} });

  // A page whose notifications are recorded, with the permission given (or not) by the browser.
  async function notifyPage(hash, { grant = true, init = RECORD_NOTIFICATIONS } = {}) {
    const page = await stack.page('', { waitReady: false });
    if (grant) await page.context().grantPermissions(['notifications'], { origin: stack.origin });
    await page.addInitScript(init);
    // A new document (not a jump within the first one), so the recording is in place.
    await page.goto(`${stack.baseUrl}?notify=1${hash}`);
    await page.waitForFunction(() => typeof window.navigate === 'function');
    return page;
  }

  test('detail view: the toggle shows on a live session; its end while hidden notifies, counts and leads back', async () => {
    const id = (await stack.rpc('session_start', { script: 'print("working");\nsleep(120000);' })).session_id;
    const page = await notifyPage(`#/sessions/${id}`);
    const toggle = page.getByRole('button', { name: 'Notify when it ends' }).first();
    await page.waitForSelector('#detail-notify-toggle:not([hidden])');
    assert.equal(await page.getAttribute('#detail-notify-toggle', 'aria-pressed'), 'false');
    await toggle.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#detail-notify-toggle[aria-pressed="true"]');
    assert.ok((await toastTexts(page)).includes(`You will be notified when #${id} ends.`));
    assert.equal(await page.evaluate(() => window.__asked), 0, 'a permission already given is not asked for');

    const title = await page.title();
    const icon = await page.getAttribute('link[rel="icon"]', 'href');
    await page.evaluate(() => window.navigate('/stats'));
    await setHidden(page, true);
    // The end of a session that was not asked for is not notified, but a failure is counted.
    const other = (await stack.rpc('session_start', { script: 'sleep(200);\nthrow "disk on fire";' })).session_id;
    await stack.rpc('session_stop', { session_id: id });
    await waitFor('the notification', async () => (await made(page)).length === 1, { timeout: 20000 });
    assert.deepEqual(await made(page), [{ title: `Session #${id} cancelled`, body: 'cancelled by session_stop (exit code 143)', tag: `kova-session-${id}` }]);
    await waitFor('the failure counted while hidden', async () => (await page.title()) === `(1) ${title}`, { timeout: 20000 });
    const badge = await page.getAttribute('link[rel="icon"]', 'href');
    assert.match(badge, /^data:image\/svg\+xml/);
    // The badged icon is a picture the browser can draw.
    const size = await page.evaluate(
      (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = src;
      }),
      badge
    );
    assert.ok(size > 0, 'the badged favicon loads');
    assert.ok(decodeURIComponent(badge).includes('>1</text>'));
    assert.equal((await made(page)).length, 1, `#${other} failed without anyone asking: counted, not notified`);

    // Clicking the notification opens its session; coming back clears the count.
    await page.evaluate(() => window.__last.dispatchEvent(new Event('click')));
    await page.waitForFunction((n) => location.hash === `#/sessions/${n}`, id);
    await setHidden(page, false);
    assert.equal(await page.title(), title);
    assert.equal(await page.getAttribute('link[rel="icon"]', 'href'), icon);
    // An ended session has no toggle.
    await page.waitForSelector('#detail-notify-toggle[hidden]', { state: 'attached' });
    assert.deepEqual(page.kovaErrors, []);
  });

  test('"Notify on any failure": remembered, read on while hidden, failures only, with the reason', async () => {
    const page = await notifyPage('#/sessions');
    const setting = page.getByRole('button', { name: 'Notify on any failure' });
    assert.equal(await setting.getAttribute('aria-pressed'), 'false');
    await setting.click();
    await page.waitForSelector('#notify-failures-toggle[aria-pressed="true"]');
    await page.reload();
    await page.waitForSelector('#notify-failures-toggle[aria-pressed="true"]');

    await setHidden(page, true);
    const ok = (await stack.rpc('session_start', { script: 'sleep(100);\nprint("fine");' })).session_id;
    const bad = (await stack.rpc('session_start', { script: 'sleep(100);\nthrow "out of paper";' })).session_id;
    // Nothing streams here: only the list, read on while hidden, can notice these.
    await waitFor('the failure notification', async () => (await made(page)).length > 0, { timeout: 30000 });
    // The success was read too (it ended first) and told nobody.
    await page.waitForFunction((n) => /succeeded/.test((document.querySelector(`tr[data-session-id="${n}"]`) || {}).textContent), ok, { timeout: 15000 });
    assert.deepEqual(await made(page), [{ title: `Session #${bad} failed`, body: 'out of paper (exit code 1)', tag: `kova-session-${bad}` }]);
    assert.match(await page.title(), /^\(1\) /);

    // Turned off, a hidden page stops reading the list.
    await setHidden(page, false);
    await setting.click();
    await page.waitForSelector('#notify-failures-toggle[aria-pressed="false"]');
    const lists = [];
    page.on('request', (r) => {
      if (r.url() === `${stack.baseUrl}rpc` && /"session_list"/.test(r.postData() || '')) lists.push(Date.now());
    });
    await delay(300); // a refresh the click started may still go out
    await setHidden(page, true);
    const since = Date.now();
    await delay(7000);
    assert.deepEqual(lists.filter((t) => t > since), [], 'no session_list while hidden with nothing to notify');
    assert.deepEqual(page.kovaErrors, []);
  });

  test('Logs tab: the toggle follows the session shown; its end notifies', async () => {
    const id = (await stack.rpc('session_start', { script: 'print("a");\nsleep(120000);' })).session_id;
    const page = await notifyPage(`#/sessions/${id}/logs`);
    await page.waitForSelector('#logs-notify-toggle:not([hidden])');
    await page.click('#logs-notify-toggle');
    await page.waitForSelector('#logs-notify-toggle[aria-pressed="true"]');
    await stack.rpc('session_stop', { session_id: id });
    await waitFor('the notification', async () => (await made(page)).length === 1);
    assert.equal((await made(page))[0].title, `Session #${id} cancelled`);
    await page.waitForSelector('#logs-notify-toggle[hidden]', { state: 'attached' });
    // An ended session picked in the Logs tab shows no toggle.
    const ended = await stack.runScript('print("done");');
    await page.evaluate((n) => window.navigate(`/sessions/${n}/logs`), ended);
    await page.waitForFunction(() => document.querySelectorAll('#logs-viewer .log-line').length === 1);
    assert.equal(await page.isVisible('#logs-notify-toggle'), false);
  });

  test('a refused or missing permission says why and leaves the toggles off', async () => {
    // No permission given: headless Chromium answers the request with a refusal.
    const page = await notifyPage('#/sessions', { grant: false });
    await page.click('#notify-failures-toggle');
    await waitFor('the refusal', async () => (await toastTexts(page)).some((t) => /^Notifications (are blocked|were not allowed)/.test(t)));
    assert.equal(await page.evaluate(() => window.__asked), 1);
    assert.equal(await page.getAttribute('#notify-failures-toggle', 'aria-pressed'), 'false');

    const none = await notifyPage('#/sessions', { init: 'delete window.Notification;' });
    const id = (await stack.rpc('session_start', { script: 'sleep(120000);' })).session_id;
    await none.evaluate((n) => window.navigate(`/sessions/${n}`), id);
    await none.waitForSelector('#detail-notify-toggle:not([hidden])');
    await none.click('#detail-notify-toggle');
    await waitFor('unsupported', async () => (await toastTexts(none)).some((t) => t.startsWith('This browser cannot show notifications')));
    assert.equal(await none.getAttribute('#detail-notify-toggle', 'aria-pressed'), 'false');
    await stack.rpc('session_stop', { session_id: id });
  });
});
