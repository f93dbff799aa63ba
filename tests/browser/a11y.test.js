'use strict';
// Accessibility checked with axe-core in the page, in both themes: every view free of WCAG 2.x
// A and AA violations, the Admin and Docs panes also free of any serious or critical finding;
// and the main tasks done with the keyboard alone.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useStack, ROOT } = require('./harness');

const AXE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');

// Every WCAG 2.0, 2.1 and 2.2 level A and AA rule axe-core knows.
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// A log line's number is a link as tall as its line: WCAG 2.5.8 exempts targets whose size is
// set by the line height of the text they sit in, which axe-core cannot tell.
function exempt(rule, node) {
  return rule === 'target-size' && /^<a class="lv-num"/.test(node.html);
}

// axe-core's violations inside `context` (a selector; the whole document without one), one line
// per element: only the rules with one of `tags` when given, only findings of one of `impacts`
// when given.
async function axeFindings(page, { context = null, tags = null, impacts = null } = {}) {
  const result = await page.evaluate(({ ctx, only }) => window.axe.run(ctx || document, {
    ...(only ? { runOnly: { type: 'tag', values: only } } : {}),
    resultTypes: ['violations'],
  }), { ctx: context, only: tags });
  const out = [];
  for (const v of result.violations) {
    if (impacts && !impacts.includes(v.impact)) continue;
    for (const n of v.nodes) {
      if (exempt(v.id, n)) continue;
      out.push(`${v.id} (${v.impact}): ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`);
    }
  }
  return out;
}

const ADMIN_SUBTABS = ['overview', 'sessions', 'apidocs', 'settings', 'maintenance'];
const DOCUMENTS = ['overview.md', 'sessions.md', 'architecture.md', 'api.md', 'embedding.md'];

// Each view of the page: its route (and Admin sub-tab), what to open in it, and what shows it
// is complete (a function run in the page with `arg`). Views with a `pane` are also held to
// every axe-core rule inside that pane, not only the WCAG ones.
const VIEWS = [
  { name: 'sessions', route: '/sessions', ready: () => document.querySelectorAll('#sessions-tbody tr').length > 0 },
  { name: 'run', route: '/run', ready: () => document.querySelector('#tab-run.active') !== null },
  {
    name: 'logs',
    route: '/sessions/1/logs',
    ready: () => document.querySelector('#tab-logs.active') !== null && document.querySelectorAll('#logs-viewer > *').length > 0,
  },
  { name: 'stats', route: '/stats', ready: () => document.querySelector('#tab-stats.active') !== null },
  {
    name: 'detail',
    route: '/sessions/1',
    ready: () => document.querySelector('#tab-detail.active') !== null && document.getElementById('detail-script-code').textContent !== '',
  },
  ...ADMIN_SUBTABS.map((sub) => ({
    name: `admin/${sub}`,
    route: '/admin',
    subtab: sub,
    pane: '#tab-admin',
    ready: sub === 'overview' ? () => !document.getElementById('admin-overview-health').textContent.includes('—') : null,
    open: sub === 'apidocs'
      ? async (page) => {
        await page.click('[data-method="session_logs"]');
        await page.waitForSelector('#apidocs-detail h2');
      }
      : null,
  })),
  ...DOCUMENTS.map((doc) => ({
    name: `docs/${doc}`,
    route: `/docs/${doc}`,
    pane: '#tab-docs',
    arg: doc,
    ready: (d) => {
      const h = document.querySelector('#docs-content-inner h1');
      const active = document.querySelector('.docs-nav-item.active');
      return h && active && active.dataset.docId === d;
    },
  })),
];

async function showView(page, view) {
  await page.evaluate((r) => {
    if (location.hash !== `#${r}`) window.navigate(r);
  }, view.route);
  if (view.subtab) await page.click(`#admin-subtabs [data-subtab="${view.subtab}"]`);
  if (view.open) await view.open(page);
  if (view.ready) await page.waitForFunction(view.ready, view.arg);
  // Transitions (hover and focus colours) settle before colours are read.
  await page.waitForTimeout(250);
}

describe('axe-core in every view', () => {
  const stack = useStack({ sim: { seed: true } });

  for (const theme of ['dark', 'light']) {
    test(`${theme} theme: every tab, Admin sub-tab, the detail view and every document free of WCAG A and AA violations; the Admin and Docs panes free of any serious finding`, async () => {
      const page = await stack.page('#/sessions');
      await page.evaluate((t) => document.documentElement.setAttribute('data-bs-theme', t), theme);
      await page.addScriptTag({ path: AXE });
      const found = [];
      for (const view of VIEWS) {
        await showView(page, view);
        for (const f of await axeFindings(page, { tags: WCAG_TAGS })) found.push(`${view.name}: ${f}`);
        if (!view.pane) continue;
        for (const f of await axeFindings(page, { context: view.pane, impacts: ['serious', 'critical'] })) found.push(`${view.name}, any rule: ${f}`);
      }
      assert.deepEqual(found, []);
    });
  }
});

// Presses Tab until `selector` has focus; fails after `limit` presses.
async function tabTo(page, selector, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((sel) => document.activeElement && document.activeElement.matches(sel), selector)) return;
  }
  throw new Error(`${selector} not reached with ${limit} presses of Tab`);
}

const focusedPane = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const pane = el && el.closest('.tab-pane');
  return pane ? pane.id : el && el.tagName;
});

describe('keyboard', () => {
  const stack = useStack({ sim: { seed: true } });

  test('open a session from the list, go back, start a script: focus follows each new view', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForSelector('#sessions-tbody tr');
    await page.focus('#sessions-search');
    await tabTo(page, '#sessions-tbody a[href^="#/sessions/"]');
    const id = await page.evaluate(() => document.activeElement.closest('tr').getAttribute('data-session-id'));
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => location.hash === `#/sessions/${n}` && document.querySelector('#tab-detail.active'), id);
    assert.equal(await focusedPane(page), 'tab-detail');
    // From the view, Tab reaches "Back"; Enter returns to the list with focus in it.
    await tabTo(page, '#tab-detail .detail-bar button:first-child');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#tab-sessions.active');
    assert.equal(await focusedPane(page), 'tab-sessions');
    // "New Session" with Space opens the form; the script goes in and Enter on the button starts it.
    await tabTo(page, '#tab-sessions .btn-primary-custom');
    await page.keyboard.press(' ');
    await page.waitForSelector('#tab-run.active');
    assert.equal(await focusedPane(page), 'tab-run');
    await tabTo(page, '#run-script-source');
    await page.keyboard.type('print("typed");');
    await tabTo(page, '#run-script-form button[type="submit"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /^#\/sessions\/\d+\/logs$/.test(location.hash) && document.querySelector('#tab-logs.active'));
    // Focus lands on the view that shows the new session's output, not on the page body.
    assert.equal(await focusedPane(page), 'tab-logs');
    await page.waitForFunction(() => document.getElementById('logs-viewer').textContent.includes('typed'));
  });

  test('every main tab and every Admin maintenance action is reached with Tab and works with Enter or Space', async () => {
    const page = await stack.page('#/sessions');
    await page.waitForSelector('#sessions-tbody tr');
    for (const tab of ['run', 'logs', 'stats', 'admin', 'docs', 'sessions']) {
      await page.focus('#theme-toggle');
      await tabTo(page, `#main-tabs [data-tab="${tab}"]`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`#tab-${tab}.active`);
    }
    await page.focus('#main-tabs [data-tab="admin"]');
    await page.keyboard.press('Enter');
    await tabTo(page, '#admin-subtabs [data-subtab="maintenance"]');
    await page.keyboard.press(' ');
    await page.waitForSelector('#admin-sub-maintenance.active');
    const reached = [];
    for (let i = 0; i < 4; i++) {
      await tabTo(page, '.admin-button-card', 20);
      reached.push(await page.evaluate(() => document.activeElement.querySelector('.admin-button-title').textContent));
    }
    assert.deepEqual(reached, ['Stop all running sessions', 'Reload runner server', 'Clear local UI state', 'Open OpenRPC spec']);
    // Enter and Space both press an action.
    await page.focus('.admin-button-card:has-text("Reload runner server")');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('not wired yet'));
    await page.focus('.admin-button-card--warning');
    await page.keyboard.press(' ');
    await page.waitForFunction(() => /Stopping|No running sessions/.test(document.getElementById('toast-container').textContent));
  });

  for (const theme of ['dark', 'light']) {
    test(`${theme} theme: the focus ring is solid and stands out 3:1 from what surrounds it`, async () => {
      const page = await stack.page('#/sessions');
      await page.evaluate((t) => document.documentElement.setAttribute('data-bs-theme', t), theme);
      await page.waitForSelector('#sessions-tbody tr');
      const rings = [];
      for (const selector of ['#theme-toggle', '#main-tabs [data-tab="run"]', '#sessions-search', '#tab-sessions .btn-primary-custom', '#sessions-tbody a']) {
        await page.focus('#theme-toggle');
        await page.keyboard.press('Shift+Tab');
        await tabTo(page, selector);
        rings.push(await page.evaluate((sel) => {
          const rgb = (c) => c.match(/[\d.]+/g).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          // The first opaque background behind the control.
          let bg = null;
          for (let el = document.activeElement.parentElement; el && !bg; el = el.parentElement) {
            const c = rgb(getComputedStyle(el).backgroundColor);
            if (c.length === 3 || c[3] === 1) bg = c.slice(0, 3);
          }
          const style = getComputedStyle(document.activeElement);
          const a = lum(rgb(style.outlineColor)), b = lum(bg || [255, 255, 255]);
          return {
            sel,
            style: style.outlineStyle,
            width: parseFloat(style.outlineWidth),
            ratio: Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100,
          };
        }, selector));
      }
      for (const r of rings) {
        assert.equal(r.style, 'solid', r.sel);
        assert.ok(r.width >= 2, `${r.sel}: ${r.width}px`);
        assert.ok(r.ratio >= 3, `${r.sel}: ${r.ratio}:1`);
      }
    });
  }

  test('method rows and group headers work from the keyboard', async () => {
    const page = await stack.page('#/admin');
    await page.click('#admin-subtabs [data-subtab="apidocs"]');
    await page.waitForSelector('[data-method="session_get"]');
    await page.focus('[data-method="session_get"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#apidocs-detail h2')?.textContent === 'session_get');
    const header = '.apidocs-group[data-group="health"] .apidocs-group-header';
    await page.focus(header);
    await page.keyboard.press(' ');
    assert.equal(await page.getAttribute(header, 'aria-expanded'), 'false');
    assert.ok(await page.evaluate(() => document.querySelector('.apidocs-group[data-group="health"]').classList.contains('collapsed')));
  });
});
