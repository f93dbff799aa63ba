// @ts-check
// Markdown made from the API description for the Docs tab: every text the description
// holds comes out literal (no markup, links or emphasis of its own). Pure: no page needed.

/**
 * The Docs tab's page of the API: each method's name, summary, description, parameters
 * and result schema.
 * @param {any} spec the API description (openrpc.json)
 * @returns {string}
 */
export function apiMarkdown(spec) {
  const methods = spec && Array.isArray(spec.methods) ? spec.methods : [];
  const lines = [
    '# OpenRPC API',
    '',
    'Methods exposed by `kova_runner_rhai_server`. The UI proxies `POST /rpc` from the browser to the server\'s Unix socket.',
    '',
  ];
  methods.forEach(function (/** @type {any} */ m) {
    if (!m) return;
    lines.push('## ' + mdCode(m.name == null ? '' : m.name), '');
    if (m.summary) lines.push('**' + mdText(m.summary) + '**', '');
    if (m.description) lines.push(mdText(m.description), '');
    const params = Array.isArray(m.params) ? m.params : [];
    if (params.length > 0) {
      lines.push('### Params', '', '| Name | Required | Schema |', '| ---- | -------- | ------ |');
      params.forEach(function (/** @type {any} */ p) {
        const param = p || {};
        lines.push(
          '| ' + mdCode(param.name == null ? '' : param.name, true) +
            ' | ' + (param.required ? 'yes' : 'no') +
            ' | ' + mdCode(JSON.stringify(param.schema || {}), true) + ' |'
        );
      });
      lines.push('');
    }
    if (m.result) {
      lines.push('### Result', '');
      lines.push.apply(lines, mdFence(JSON.stringify(m.result, null, 2), 'json'));
      lines.push('');
    }
  });
  return lines.join('\n');
}

// Markdown text that renders literally: every ASCII punctuation mark is escaped, so
// no markup, link or emphasis can come from the description's texts.
/**
 * @param {unknown} s
 * @returns {string}
 */
export function mdText(s) {
  return String(s).replace(/[!-/:-@[-`{-~]/g, '\\$&');
}

// An inline code span around any text: the fence is longer than any backtick run
// inside, and in table cells pipes are escaped so they do not split the row.
/**
 * @param {unknown} s
 * @param {boolean} [inTable]
 * @returns {string}
 */
export function mdCode(s, inTable) {
  let text = String(s).replace(/\r\n|\r|\n/g, ' ');
  if (inTable) text = text.replace(/\|/g, '\\|');
  const runs = text.match(/`+/g) || [];
  const longest = runs.reduce(function (/** @type {number} */ n, r) {
    return Math.max(n, r.length);
  }, 0);
  const fence = '`'.repeat(longest + 1);
  const pad = text.charAt(0) === '`' || text.charAt(text.length - 1) === '`' ? ' ' : '';
  return fence + pad + text + pad + fence;
}

// A fenced block around any text: the fence is longer than any backtick run of three or more
// inside, so the text cannot close it.
/**
 * @param {string} text
 * @param {string} lang
 * @returns {string[]} the opening fence, the text and the closing fence
 */
export function mdFence(text, lang) {
  const runs = text.match(/`{3,}/g) || [];
  const longest = runs.reduce(function (/** @type {number} */ n, r) {
    return Math.max(n, r.length);
  }, 2);
  const fence = '`'.repeat(longest + 1);
  return [fence + lang, text, fence];
}
