'use strict';
// Behaviour that the stylesheet carries and a regression would hide: what is visible,
// what scrolls and what wraps, checked on computed styles and boxes in Chromium.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { useStack, waitFor } = require('./harness');

const RED = 'rgb(248, 81, 73)';
const GREEN = 'rgb(63, 185, 80)';

function visible(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error(`no element ${sel}`);
    const cs = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return cs.display !== 'none' && cs.visibility !== 'hidden' && r.width > 0 && r.height > 0;
  }, selector);
}

describe('dashboard styles', () => {
  const stack = useStack({ sim: { seed: true } });

  test('the connection label shows only "Disconnected", beside the red still dot', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForFunction(() => document.getElementById('status-label').textContent === 'Connected');
    assert.equal(await visible(page, '#status-label'), false, '"Connected" must never be visible');
    const okDot = await page.evaluate(() => getComputedStyle(document.getElementById('status-dot')).backgroundColor);
    assert.equal(okDot, GREEN);

    // The proxy answers 502: the next refresh marks the link as down.
    const rpcUrl = `${stack.baseUrl}rpc`;
    await page.route(rpcUrl, (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'runner unreachable' }));
    await page.evaluate(() => window.loadSessions());
    await page.waitForFunction(() => document.getElementById('status-label').textContent === 'Disconnected');
    assert.equal(await visible(page, '#status-label'), true, '"Disconnected" must be visible');
    const down = await page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById('status-dot'));
      return { bg: cs.backgroundColor, animation: cs.animationName };
    });
    assert.deepEqual(down, { bg: RED, animation: 'none' });

    // Back up: the label hides again.
    await page.unroute(rpcUrl);
    await page.evaluate(() => window.loadSessions());
    await page.waitForFunction(() => document.getElementById('status-label').textContent === 'Connected');
    assert.equal(await visible(page, '#status-label'), false);
  });

  test('the statistics sidebar is hidden at 768 pixels and shown just above', async () => {
    for (const [width, shown] of [
      [768, false],
      [700, false],
      [769, true],
      [1400, true],
    ]) {
      const page = await stack.page('#/sessions', { viewport: { width, height: 800 } });
      assert.equal(await visible(page, '#global-stats-sidebar'), shown, `sidebar at ${width}px`);
      if (shown) {
        const w = await page.evaluate(() => document.getElementById('global-stats-sidebar').getBoundingClientRect().width);
        assert.equal(w, 260);
      }
      await page.context().close();
    }
  });

  test('exactly one pane is shown, the one marked active, and the page itself never scrolls', async () => {
    const page = await stack.page('#/sessions');
    const routes = [
      ['/run', 'tab-run'],
      ['/logs', 'tab-logs'],
      ['/stats', 'tab-stats'],
      ['/admin', 'tab-admin'],
      ['/docs', 'tab-docs'],
      ['/sessions/1', 'tab-detail'],
      ['/sessions', 'tab-sessions'],
    ];
    for (const [route, pane] of routes) {
      await page.evaluate((r) => window.navigate(r), route);
      await page.waitForFunction((id) => document.getElementById(id).classList.contains('active'), pane);
      const shown = await page.evaluate(() =>
        [...document.querySelectorAll('.tab-pane')].filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id),
      );
      assert.deepEqual(shown, [pane], `route ${route}`);
      const frame = await page.evaluate(() => ({
        scroll: document.scrollingElement.scrollHeight,
        height: window.innerHeight,
        bottom: document.querySelector('.app-body').getBoundingClientRect().bottom,
      }));
      assert.ok(frame.scroll <= frame.height, `page scrolls on ${route}`);
      assert.equal(frame.bottom, frame.height, `the application body fills the window on ${route}`);
    }

    // The Admin sub-panes follow the same rule.
    const subShown = await page.evaluate(() => {
      const panes = [...document.querySelectorAll('.admin-subpane')];
      const seen = [];
      for (const target of panes) {
        for (const p of panes) p.classList.toggle('active', p === target);
        seen.push(panes.filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id));
      }
      return seen;
    });
    assert.deepEqual(
      subShown,
      ['overview', 'sessions', 'apidocs', 'settings', 'maintenance'].map((s) => [`admin-sub-${s}`]),
    );
  });

  test('a collapsed method group hides its methods and turns its chevron', async () => {
    const page = await stack.page('#/admin');
    // The markup the method list is built from: one group header and its rows.
    const state = await page.evaluate(() => {
      const groups = document.getElementById('apidocs-groups');
      groups.innerHTML =
        '<div class="apidocs-group" data-group="g"><div class="apidocs-group-header">' +
        '<i class="bi bi-chevron-down apidocs-group-chevron"></i><span>Group</span>' +
        '<span class="apidocs-group-count">2</span></div><div class="apidocs-method-list">' +
        '<div class="apidocs-method-row" data-method="a"><span class="apidocs-method-name">a</span></div>' +
        '<div class="apidocs-method-row" data-method="b"><span class="apidocs-method-name">b</span></div>' +
        '</div></div>';
      for (const p of document.querySelectorAll('.admin-subpane')) p.classList.toggle('active', p.id === 'admin-sub-apidocs');
      const group = groups.querySelector('.apidocs-group');
      const read = () => ({
        rows: [...group.querySelectorAll('.apidocs-method-row')].filter((r) => r.getBoundingClientRect().height > 0).length,
        header: group.querySelector('.apidocs-group-header').getBoundingClientRect().height > 0,
        chevron: getComputedStyle(group.querySelector('.apidocs-group-chevron')).transform,
      });
      const open = read();
      group.classList.add('collapsed');
      // The chevron turns with a short transition: read it once that is over (reading the style
      // starts it; a fixed wait fell short on a busy machine).
      const chevron = group.querySelector('.apidocs-group-chevron');
      getComputedStyle(chevron).transform;
      return Promise.all(chevron.getAnimations().map((a) => a.finished)).then(() => ({ open, closed: read() }));
    });
    assert.deepEqual(state.open, { rows: 2, header: true, chevron: 'none' });
    assert.equal(state.closed.rows, 0);
    assert.equal(state.closed.header, true);
    // rotate(-90deg) as a matrix: cos = 0, sin = -1.
    const m = state.closed.chevron.match(/^matrix\(([^)]+)\)$/);
    assert.ok(m, `chevron transform ${state.closed.chevron}`);
    const [a, b] = m[1].split(',').map(Number);
    assert.ok(Math.abs(a) < 1e-6 && Math.abs(b + 1) < 1e-6, `chevron transform ${state.closed.chevron}`);
  });

  test('long script lines scroll sideways in the detail view while long log lines wrap', async () => {
    const long = 'x'.repeat(600);
    const script = `print("${long}");\nprint("a long line of words ${'and more words '.repeat(40)}");\n// padding ${'y'.repeat(600)}`;
    const id = await stack.runScript(script);
    const page = await stack.page(`#/sessions/${id}`, { viewport: { width: 1000, height: 800 } });
    await waitFor('the detail log lines', () =>
      page.evaluate(() => document.querySelectorAll('#detail-log-viewer .log-line').length >= 2),
    );
    await page.waitForFunction(() => document.getElementById('detail-script-code').textContent.length > 1000);

    const boxes = await page.evaluate(() => {
      const wrap = document.querySelector('.detail-script-wrap');
      const viewer = document.getElementById('detail-log-viewer');
      const line = viewer.querySelector('.log-line');
      const lineHeight = parseFloat(getComputedStyle(line).lineHeight);
      return {
        scriptOverflow: wrap.scrollWidth - wrap.clientWidth,
        scriptOverflowX: getComputedStyle(wrap).overflowX,
        scriptWhiteSpace: getComputedStyle(document.getElementById('detail-script-code')).whiteSpace,
        viewerOverflow: viewer.scrollWidth - viewer.clientWidth,
        lineRows: line.getBoundingClientRect().height / lineHeight,
        lineRight: line.getBoundingClientRect().right,
        viewerRight: viewer.getBoundingClientRect().right,
      };
    });
    assert.ok(boxes.scriptOverflow > 0, 'the script is wider than its panel');
    assert.equal(boxes.scriptOverflowX, 'auto');
    assert.equal(boxes.scriptWhiteSpace, 'pre');
    assert.ok(boxes.viewerOverflow <= 0, 'the log viewer does not scroll sideways');
    assert.ok(boxes.lineRows >= 2, `a 600-character log line wraps (${boxes.lineRows} rows)`);
    assert.ok(boxes.lineRight <= boxes.viewerRight);

    // The Logs tab's viewer wraps the same way.
    await page.evaluate((sid) => window.navigate(`/sessions/${sid}/logs`), id);
    await waitFor('the Logs tab lines', () => page.evaluate(() => document.querySelectorAll('#logs-viewer .log-line').length >= 2));
    const logs = await page.evaluate(() => {
      const viewer = document.getElementById('logs-viewer');
      return viewer.scrollWidth - viewer.clientWidth;
    });
    assert.ok(logs <= 0, 'the Logs tab viewer does not scroll sideways');
  });

  test('the Admin overview never breaks the service name or an endpoint inside a word', async () => {
    for (const width of [1400, 1000, 700]) {
      const page = await stack.page('#/admin', { viewport: { width, height: 900 } });
      await page.evaluate(() => window.switchAdminSubtab('overview'));
      const found = await page.evaluate(() => {
        // Where each line after the first starts, found from the boxes of single characters.
        const lineStarts = (el) => {
          const text = el.firstChild;
          const range = document.createRange();
          const starts = [];
          let top = null;
          for (let i = 0; i < text.length; i++) {
            range.setStart(text, i);
            range.setEnd(text, i + 1);
            const box = range.getClientRects()[0];
            if (!box || box.width === 0) continue;
            if (top !== null && box.top > top + 2) starts.push(i);
            top = box.top;
          }
          return { text: text.data, starts };
        };
        const service = lineStarts(document.getElementById('admin-overview-service'));
        const values = [...document.querySelectorAll('#admin-sub-overview .admin-kv-v')].map(lineStarts);
        return { service, values };
      });
      assert.deepEqual(found.service.starts, [], `"${found.service.text}" on one line at ${width}px`);
      for (const v of found.values) {
        const midWord = v.starts.filter((i) => !/\s/.test(v.text[i - 1]));
        assert.deepEqual(midWord, [], `"${v.text}" broken inside a word at ${width}px`);
      }
    }
  });

  test('theme variables pushed by the host shell recolour the page', async () => {
    // Unframed, the page is its own parent, so a message it posts to itself takes the host's road.
    const page = await stack.page('#/sessions');
    await page.evaluate(() =>
      window.postMessage(
        { type: 'kova:theme', mode: 'dark', vars: { '--accent-blue': '#ff00ff', '--bg-primary': '#101010', color: 'red' } },
        '*',
      ),
    );
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--accent-blue') === '#ff00ff');
    await page.waitForTimeout(400); // colour transitions of tabs and buttons
    const colours = await page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      activeTab: getComputedStyle(document.querySelector('#main-tabs .nav-link.active')).color,
      newSession: getComputedStyle(document.querySelector('.btn-primary-custom')).backgroundColor,
      inlineColor: document.documentElement.style.color,
    }));
    assert.deepEqual(colours, {
      body: 'rgb(16, 16, 16)',
      activeTab: 'rgb(255, 0, 255)',
      newSession: 'rgb(255, 0, 255)',
      inlineColor: '',
    });
  });
});
