// @ts-check
// The Docs tab: its links, loading one built-in document at a time (the newest request
// wins), rendering it in idle pieces while hidden, and the page built from the API
// description. Also the code highlighting the API reference shares.

import { $, paneShown, runLater, url, whenIdle } from './core.js';
import { apiMarkdown } from './docs-markdown.js';
import { emptyStateHtml, errorText, escapeHtml } from './format.js';
import { navigate } from './router.js';

// The document made from the API description rather than fetched.
const API_DOC_ID = 'api.md';
// Order guard of documents: only the newest request is shown.
let docLoadSeq = 0;

// Calls for a document whose fetch is still under way share it (the start-up call and the
// route's for the same document would otherwise fetch it twice); later calls fetch anew.
/** @type {Map<string, Promise<string>>} */
const docFetches = new Map();

// In a pane that is not shown (given its id), each block is highlighted in an idle moment
// of its own, or when the pane is shown.
/**
 * @param {Element | null} root
 * @param {string | null} [hiddenPane]
 */
export function highlightCodeIn(root, hiddenPane) {
  const hl = page().hljs;
  if (!root || !hl || typeof hl.highlightElement !== 'function') return;
  root.querySelectorAll('pre code').forEach(function (code) {
    if (!hiddenPane) highlightCode(code);
    else {
      runLater(hiddenPane, function () {
        if (code.isConnected && !code.hasAttribute('data-highlighted')) highlightCode(code);
      });
    }
  });
}

// Links carry the canonical route; a click goes through the router like any navigation.
export function bindDocsNav() {
  document.querySelectorAll('.docs-nav-item').forEach(function (link) {
    const id = link.getAttribute('data-doc-id');
    if (id) link.setAttribute('href', '#/docs/' + id);
    link.addEventListener('click', function (ev) {
      ev.preventDefault();
      if (id) navigate('/docs/' + id);
    });
  });
}

/**
 * @param {unknown} id
 * @returns {boolean}
 */
export function isBuiltInDoc(id) {
  return typeof id === 'string' && builtInDocIds().indexOf(id) >= 0;
}

// Our own documents are rendered as marked produces them; the generated API page
// escapes every text it takes from the description (see buildApiDocs). Only the
// newest request is shown, so a slow earlier one cannot replace the document the
// active link names.
/** @param {string} id */
export async function loadDoc(id) {
  const inner = $('docs-content-inner');
  if (!inner) return;
  setActiveDocLink(id);
  const seq = ++docLoadSeq;
  if (!isBuiltInDoc(id)) {
    // Said as the service would answer a document it does not serve.
    inner.innerHTML = emptyStateHtml('bi-exclamation-triangle', 'Failed to load doc', 'HTTP 404');
    return;
  }
  try {
    let markdown;
    if (id === API_DOC_ID) {
      markdown = await buildApiDocs();
    } else {
      markdown = await fetchDocText(id);
    }
    if (seq !== docLoadSeq) return;
    // For the hidden tab (at start-up) the document is read, turned into markup and put in
    // place in three idle moments of their own, or at once when the tab shows.
    const stillWanted = async function () {
      if (!paneShown('tab-docs')) await whenIdle('tab-docs');
      return seq === docLoadSeq;
    };
    if (!(await stillWanted())) return;
    const md = page().marked;
    let tokens = null;
    if (md && typeof md.lexer === 'function' && typeof md.parser === 'function') {
      tokens = md.lexer(markdown);
      if (!(await stillWanted())) return;
    }
    let html;
    if (tokens) html = md.parser(tokens);
    else if (md && typeof md.parse === 'function') html = md.parse(markdown);
    else html = '<pre>' + escapeHtml(markdown) + '</pre>';
    if (!(await stillWanted())) return;
    inner.innerHTML = html;
    // Wide code scrolls sideways: keyboard users reach it by focus.
    inner.querySelectorAll('pre code').forEach(function (/** @type {Element} */ code) {
      code.setAttribute('tabindex', '0');
    });
    highlightCodeIn(inner, paneShown('tab-docs') ? null : 'tab-docs');
  } catch (e) {
    if (seq !== docLoadSeq) return;
    inner.innerHTML = emptyStateHtml('bi-exclamation-triangle', 'Failed to load doc', errorText(e));
  }
}

// Internals

/**
 * The libraries the page loads before this script (highlight.js, marked).
 * @returns {any}
 */
function page() {
  return window;
}

/** @param {Element} code */
function highlightCode(code) {
  try {
    page().hljs.highlightElement(code);
  } catch (e) {
    // unhighlighted text is still correct
  }
}

// The built-in documents are the ones the Docs navigation links to. Nothing else is ever
// fetched: a route or a host message could otherwise point loadDoc at any URL of the
// service (a session's output, say) and have it rendered as markup.
/** @returns {string[]} */
function builtInDocIds() {
  /** @type {string[]} */
  const ids = [];
  document.querySelectorAll('.docs-nav-item').forEach(function (link) {
    const id = link.getAttribute('data-doc-id');
    if (id) ids.push(id);
  });
  return ids;
}

/** @param {string} id */
function setActiveDocLink(id) {
  document.querySelectorAll('.docs-nav-item').forEach(function (link) {
    link.classList.toggle('active', link.getAttribute('data-doc-id') === id);
  });
}

/**
 * @param {string} id
 * @returns {Promise<string>}
 */
function fetchDocText(id) {
  if (!docFetches.has(id)) {
    const pending = fetch(url('/static/docs/' + id))
      .then(function (resp) {
        if (!resp.ok) throw new Error('HTTP ' + resp.status);
        return resp.text();
      })
      .finally(function () {
        docFetches.delete(id);
      });
    docFetches.set(id, pending);
  }
  return /** @type {Promise<string>} */ (docFetches.get(id));
}

async function buildApiDocs() {
  const resp = await fetch(url('/static/openrpc.json'));
  if (!resp.ok) throw new Error('openrpc.json HTTP ' + resp.status);
  const spec = await resp.json();
  return apiMarkdown(spec);
}
