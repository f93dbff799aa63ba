'use strict';
// Accessibility of the Admin (with its API Docs browser) and Docs panes, checked with
// axe-core in the page, in both themes: no serious or critical findings.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useStack, ROOT } = require('./harness');

const AXE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');

async function seriousFindings(page, selector) {
  const result = await page.evaluate((sel) => window.axe.run(sel, { resultTypes: ['violations'] }), selector);
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

describe('accessibility of the admin and docs panes', () => {
  const stack = useStack({ sim: { seed: true } });

  for (const theme of ['dark', 'light']) {
    test(`${theme} theme: admin sub-panes, API docs with a method open, and documents`, async () => {
      const page = await stack.page('#/admin');
      await page.evaluate((t) => document.documentElement.setAttribute('data-bs-theme', t), theme);
      await page.addScriptTag({ path: AXE });
      await page.waitForFunction(() => !document.getElementById('admin-overview-health').textContent.includes('—'));
      const found = [];
      for (const sub of ['overview', 'sessions', 'apidocs', 'settings', 'maintenance']) {
        await page.click(`#admin-subtabs [data-subtab="${sub}"]`);
        if (sub === 'apidocs') {
          await page.click('[data-method="session_logs"]');
          await page.waitForSelector('#apidocs-detail h2');
        }
        for (const f of await seriousFindings(page, '#tab-admin')) found.push(`admin/${sub}: ${f}`);
      }
      for (const doc of ['overview.md', 'sessions.md', 'architecture.md', 'api.md', 'embedding.md']) {
        await page.evaluate((d) => window.navigate(`/docs/${d}`), doc);
        await page.waitForFunction((d) => {
          const h = document.querySelector('#docs-content-inner h1');
          const active = document.querySelector('.docs-nav-item.active');
          return h && active && active.dataset.docId === d;
        }, doc);
        await page.waitForTimeout(100);
        for (const f of await seriousFindings(page, '#tab-docs')) found.push(`docs/${doc}: ${f}`);
      }
      assert.deepEqual(found, []);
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
