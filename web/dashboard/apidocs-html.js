// @ts-check
// Markup of one method of the API reference: parameters, example request and curl command,
// example response or result schema, side effects, notes and errors. Pure: no page needed.

import { escapeHtml } from './format.js';

const SCHEMA_REF_PREFIX = '#/components/schemas/';

/**
 * @param {any} obj
 * @param {string} key
 * @returns {boolean}
 */
export function hasOwn(obj, key) {
  return obj != null && Object.prototype.hasOwnProperty.call(obj, key);
}

/**
 * @param {unknown} v
 * @returns {v is Record<string, any>}
 */
export function isPlainObject(v) {
  return v != null && typeof v === 'object' && !Array.isArray(v);
}

// The markup of method `m` with its companion entry `e` ({} when it has none); its curl
// command posts to `rpcUrl`.
/**
 * @param {any} m a method of the API description
 * @param {Record<string, any>} e
 * @param {string} rpcUrl
 * @returns {string}
 */
export function renderApidocsDetail(m, e, rpcUrl) {
  const out = ['<div class="apidocs-method-doc">', '<h2>' + escapeHtml(m.name) + '</h2>'];
  if (m.summary) out.push('<div class="apidocs-summary">' + escapeHtml(m.summary) + '</div>');
  const explanation = e.explanation || m.description;
  if (explanation) out.push('<div class="apidocs-explanation">' + escapeHtml(explanation) + '</div>');

  const params = Array.isArray(m.params) ? m.params : [];
  if (params.length > 0) {
    const rows = params.map(function (/** @type {any} */ p) {
      const param = p || {};
      const schema = isPlainObject(param.schema) ? param.schema : {};
      return (
        '<tr><td><span class="apidocs-param-name">' + escapeHtml(param.name == null ? '' : param.name) + '</span></td>' +
        '<td>' + (param.required ? '<span class="apidocs-param-required">required</span>' : '<span class="apidocs-param-optional">optional</span>') + '</td>' +
        '<td><code>' + escapeHtml(formatSchemaType(schema)) + '</code></td>' +
        '<td>' + escapeHtml(schema.description == null ? '' : schema.description) + '</td></tr>'
      );
    });
    out.push(
      apidocsSectionHtml(
        'bi-input-cursor-text',
        'Parameters',
        '<table class="apidocs-params-table"><thead><tr><th>Name</th><th>Required</th><th>Type</th><th>Description</th></tr></thead>' +
          '<tbody>' + rows.join('') + '</tbody></table>'
      )
    );
  }

  const exampleParams = e.example_input !== undefined ? e.example_input : synthesizeExampleInput(m);
  const request = { jsonrpc: '2.0', id: 1, method: m.name, params: exampleParams };
  out.push(apidocsSectionHtml('bi-arrow-bar-right', 'Example request', codeBlock(JSON.stringify(request, null, 2), 'json')));
  out.push(apidocsSectionHtml('bi-terminal', 'curl', codeBlock(curlExample(rpcUrl, m.name, exampleParams), 'bash')));

  if (hasOwn(e, 'example_output')) {
    const response = { jsonrpc: '2.0', id: 1, result: e.example_output };
    out.push(apidocsSectionHtml('bi-arrow-bar-left', 'Example response', codeBlock(JSON.stringify(response, null, 2), 'json')));
  } else if (m.result) {
    out.push(apidocsSectionHtml('bi-arrow-bar-left', 'Result schema', codeBlock(JSON.stringify(m.result, null, 2), 'json')));
  }

  if (Array.isArray(e.side_effects) && e.side_effects.length > 0) {
    out.push(apidocsSectionHtml('bi-arrow-repeat', 'Side effects', apidocsListHtml('apidocs-effect-list', e.side_effects, escapeHtml)));
  }
  if (Array.isArray(e.notes) && e.notes.length > 0) {
    out.push(apidocsSectionHtml('bi-info-circle', 'Notes', apidocsListHtml('apidocs-notes-list', e.notes, escapeHtml)));
  }
  if (Array.isArray(e.errors) && e.errors.length > 0) {
    out.push(
      apidocsSectionHtml(
        'bi-exclamation-octagon',
        'Errors',
        apidocsListHtml('apidocs-error-list', e.errors, function (/** @type {any} */ err) {
          const x = err || {};
          return '<span class="apidocs-error-code">' + escapeHtml(x.code == null ? '' : x.code) + '</span> ' + escapeHtml(x.message == null ? '' : x.message);
        })
      )
    );
  }
  out.push('</div>');
  return out.join('');
}

/**
 * @param {string} icon
 * @param {string} title
 * @param {string} body
 */
// Internals

function apidocsSectionHtml(icon, title, body) {
  return '<div class="apidocs-section"><h3><i class="bi ' + icon + '"></i> ' + escapeHtml(title) + '</h3>' + body + '</div>';
}

/**
 * @param {string} cls
 * @param {unknown[]} items
 * @param {(item: any) => string} itemHtml
 */
function apidocsListHtml(cls, items, itemHtml) {
  return '<ul class="' + cls + '">' + items.map(function (x) {
    return '<li>' + itemHtml(x) + '</li>';
  }).join('') + '</ul>';
}

/**
 * A schema's type as the reference shows it ("integer (uint64)", "Line[]").
 * @param {any} s
 * @returns {string}
 */
export function formatSchemaType(s) {
  if (s == null) return 'any';
  if (s.$ref) return String(s.$ref).replace(SCHEMA_REF_PREFIX, '');
  if (Array.isArray(s.type)) return s.type.join(' | ');
  if (s.type === 'integer' && s.format) return 'integer (' + s.format + ')';
  if (s.type === 'array' && s.items) return formatSchemaType(s.items) + '[]';
  return s.type ? String(s.type) : 'object';
}

/**
 * Example parameters made up from a method's parameter types.
 * @param {any} m
 * @returns {Record<string, unknown>}
 */
export function synthesizeExampleInput(m) {
  /** @type {Record<string, unknown>} */
  const out = {};
  (Array.isArray(m.params) ? m.params : []).forEach(function (/** @type {any} */ p) {
    if (!p || p.name == null) return;
    const type = p.schema ? p.schema.type : undefined;
    let v = null;
    if (type === 'string') v = '<' + p.name + '>';
    else if (type === 'integer') v = 1;
    else if (type === 'boolean') v = false;
    else if (type === 'object') v = {};
    out[p.name] = v;
  });
  return out;
}

// Single quotes in the body close, escape and reopen the quoted argument, so the
// command stays one valid POSIX shell word whatever the parameter values hold. The
// URL is quoted too when the base path carries characters the shell would read.
/**
 * @param {string} rpcUrl
 * @param {string} method
 * @param {unknown} params
 * @returns {string}
 */
export function curlExample(rpcUrl, method, params) {
  let target = rpcUrl;
  if (!/^[A-Za-z0-9_@%+=:,./~-]+$/.test(target)) target = "'" + target.replace(/'/g, "'\\''") + "'";
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: method, params: params }, null, 2).replace(/'/g, "'\\''");
  return ['curl -X POST ' + target + ' \\', "  -H 'Content-Type: application/json' \\", "  -d '" + body + "'"].join('\n');
}

/**
 * @param {string} text
 * @param {string} lang
 */
function codeBlock(text, lang) {
  return (
    '<div class="apidocs-codeblock-wrap">' +
    '<button type="button" class="apidocs-copy-btn" onclick="apidocsCopy(this)"><i class="bi bi-clipboard"></i> Copy</button>' +
    '<pre class="apidocs-codeblock"><code tabindex="0" class="' + (lang ? 'language-' + escapeHtml(lang) : '') + '">' + escapeHtml(text) + '</code></pre>' +
    '</div>'
  );
}
