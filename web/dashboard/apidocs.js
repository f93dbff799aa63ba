// @ts-nocheck -- the API description's documents are read loosely; typing them is for later.
// The API reference under Admin: a method browser built from openrpc.json and its
// companion openrpc.docs.json (groups, examples, notes); the markup is apidocs-html.js's.

import { hasOwn, isPlainObject, renderApidocsDetail } from './apidocs-html.js';
import { $, BASE_PATH, setText, toast, url } from './core.js';
import { highlightCodeIn } from './docs.js';
import { emptyStateHtml, errorText, escapeHtml, jsString, lower } from './format.js';

// The API description and its companion once loaded, the load under way, and whether the
// list's keys are wired.
let apidocsSpec = null;
let apidocsEnrich = null;
let apidocsLoading = null;
let apidocsKeysWired = false;

// Both documents load together; without the companion the browser still works with
// the API description alone. A load already under way is shared rather than repeated.
// Whether the API description has been loaded (the sub-tab loads it when not).
export function apidocsLoaded() {
  return apidocsSpec !== null;
}

export function loadApidocs() {
  if (!$('apidocs-groups')) return Promise.resolve();
  if (!apidocsLoading) {
    apidocsLoading = fetchApidocs().finally(function () {
      apidocsLoading = null;
    });
  }
  return apidocsLoading;
}

export function apidocsToggleGroup(gid) {
  document.querySelectorAll('#apidocs-groups .apidocs-group').forEach(function (g) {
    if (g.getAttribute('data-group') !== String(gid)) return;
    const collapsed = g.classList.toggle('collapsed');
    const header = g.querySelector('.apidocs-group-header');
    if (header) header.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  });
}

export function apidocsSelect(name) {
  document.querySelectorAll('#apidocs-groups .apidocs-method-row').forEach(function (row) {
    row.classList.toggle('active', row.getAttribute('data-method') === name);
  });
  const m = apidocsMethods().find(function (x) {
    return x && x.name === name;
  });
  const entry = hasOwn(apidocsEnrich, name) && isPlainObject(apidocsEnrich[name]) ? apidocsEnrich[name] : {};
  const panel = $('apidocs-detail');
  if (!m || !panel) return;
  const origin = location.origin && location.origin !== 'null' ? location.origin : '';
  panel.innerHTML = renderApidocsDetail(m, entry, origin + BASE_PATH + '/rpc');
  panel.scrollTop = 0;
  highlightCodeIn(panel);
}

export function apidocsFilter() {
  const input = $('apidocs-search');
  const q = input ? lower(input.value).trim() : '';
  document.querySelectorAll('#apidocs-groups .apidocs-method-row').forEach(function (row) {
    const name = lower(row.getAttribute('data-method'));
    row.style.display = q === '' || name.indexOf(q) >= 0 ? '' : 'none';
  });
}

// The asynchronous clipboard where the browser offers it (secure contexts), else the
// selection and the copy command.
export function apidocsCopy(btn) {
  const code = btn && btn.parentNode ? btn.parentNode.querySelector('code') : null;
  if (!code) return undefined;
  const text = code.textContent;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(text).then(
      function () {
        toast('Copied', 'success');
      },
      function () {
        toast('Copy failed', 'warning');
      }
    );
  }
  let ok = false;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  try {
    document.body.appendChild(area);
    area.select();
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  } finally {
    if (area.parentNode) area.parentNode.removeChild(area);
  }
  if (ok) toast('Copied', 'success');
  else toast('Copy failed', 'warning');
  return undefined;
}

// Internals

function apidocsMethods() {
  return apidocsSpec && Array.isArray(apidocsSpec.methods) ? apidocsSpec.methods : [];
}

// The companion's groups, or one catch-all group of every method in spec order.
function apidocsGroups() {
  const meta = apidocsEnrich && apidocsEnrich._meta;
  const groups = meta && Array.isArray(meta.groups) ? meta.groups : [];
  if (groups.length > 0) return groups;
  const info = apidocsSpec && apidocsSpec.info;
  return [
    {
      id: 'all',
      label: (info && info.title) || 'Methods',
      methods: apidocsMethods().map(function (m) {
        return m && m.name;
      }),
    },
  ];
}

async function fetchJsonOrNull(path) {
  try {
    const resp = await fetch(url(path));
    if (!resp.ok) return null;
    return await resp.json();
  } catch (e) {
    return null;
  }
}

async function fetchApidocs() {
  try {
    const results = await Promise.all([fetch(url('/static/openrpc.json')), fetchJsonOrNull('/static/openrpc.docs.json')]);
    const specResp = results[0];
    if (!specResp.ok) throw new Error('openrpc.json HTTP ' + specResp.status);
    const spec = await specResp.json();
    if (!isPlainObject(spec)) throw new Error('openrpc.json is not a JSON object');
    apidocsSpec = spec;
    apidocsEnrich = isPlainObject(results[1]) ? results[1] : { _meta: { groups: [] } };
    renderApidocsSidebar();
    const total = String(apidocsMethods().length);
    setText('apidocs-method-count', total);
    setText('badge-admin-methods', total);
    setText('admin-overview-methods', total);
    setText('admin-overview-groups', String(apidocsGroups().length));
  } catch (e) {
    const groups = $('apidocs-groups');
    if (groups) groups.innerHTML = emptyStateHtml('bi-exclamation-triangle', 'Failed to load API spec', errorText(e));
  }
}

function renderApidocsSidebar() {
  const box = $('apidocs-groups');
  if (!box) return;
  const byName = new Map();
  apidocsMethods().forEach(function (m) {
    if (m && typeof m.name === 'string' && !byName.has(m.name)) byName.set(m.name, m);
  });
  const html = [];
  apidocsGroups().forEach(function (g) {
    if (!g) return;
    const names = Array.isArray(g.methods) ? g.methods : [];
    const methods = names
      .filter(function (n) {
        return byName.has(n);
      })
      .map(function (n) {
        return byName.get(n);
      });
    if (methods.length === 0) return;
    const gid = String(g.id);
    html.push(
      '<div class="apidocs-group" data-group="' + escapeHtml(gid) + '">',
      '<div class="apidocs-group-header" role="button" tabindex="0" aria-expanded="true" onclick="' +
        escapeHtml('apidocsToggleGroup(' + jsString(gid) + ')') + '">',
      '<i class="bi bi-chevron-down apidocs-group-chevron"></i>',
      g.icon ? '<i class="bi ' + escapeHtml(g.icon) + '"></i>' : '',
      '<span>' + escapeHtml(g.label || gid) + '</span>',
      '<span class="apidocs-group-count">' + methods.length + '</span>',
      '</div>',
      '<div class="apidocs-method-list">'
    );
    methods.forEach(function (m) {
      html.push(
        '<div class="apidocs-method-row" role="button" tabindex="0" data-method="' + escapeHtml(m.name) + '" onclick="' +
          escapeHtml('apidocsSelect(' + jsString(m.name) + ')') + '">',
        '<span class="apidocs-method-name">' + escapeHtml(m.name) + '</span>',
        m.summary ? '<span class="apidocs-method-summary">' + escapeHtml(m.summary) + '</span>' : '',
        '</div>'
      );
    });
    html.push('</div></div>');
  });
  box.innerHTML = html.join('');
  if (!apidocsKeysWired) {
    box.addEventListener('keydown', activateOnKey);
    apidocsKeysWired = true;
  }
}

// Rows and group headers act as buttons: Enter or Space does what a click does.
function activateOnKey(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  const target = ev.target;
  if (!target || target.getAttribute('role') !== 'button') return;
  ev.preventDefault();
  target.click();
}
