// The Docs tab's API page, rendered by the page's own markdown library: whatever texts the
// API description holds come out as text, never as markup, links or broken code spans.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { marked } from 'marked';
import { apiMarkdown, mdCode, mdFence, mdText } from '../../../../web/dashboard/docs-markdown.js';

// The text content of rendered markup, and whether it holds any element besides the ones named.
const textOf = (html) => html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
const tagsOf = (html) => [...html.matchAll(/<([a-zA-Z][a-zA-Z0-9]*)/g)].map((m) => m[1].toLowerCase());

const HOSTILE = [
  '<img src=x onerror=alert(1)>',
  '[a link](javascript:alert(1))',
  '**bold** _em_ `code` ~~strike~~',
  '# not a heading',
  'a | pipe | in | text',
  '<script>alert(1)</script>',
  'https://example.com/autolink',
  '\\ backslash \\* star',
];

test('description text renders literally: no element, link or emphasis of its own', () => {
  for (const s of HOSTILE) {
    const html = marked.parse(mdText(s));
    assert.deepEqual(tagsOf(html), ['p'], `${s} -> ${html}`);
    assert.equal(textOf(html).trim(), s);
  }
});

test('a code span holds any text exactly, backtick runs and table pipes included', () => {
  const texts = ['plain', 'one ` tick', 'runs `` and ```', '`starts and ends`', 'a|b', '<b>tag</b>'];
  for (const s of texts) {
    const html = marked.parse(mdCode(s));
    assert.deepEqual(tagsOf(html), ['p', 'code'], `${s} -> ${html}`);
    assert.equal(textOf(html).trim(), s);
  }
  // In a table cell a pipe stays in its cell.
  const row = ['| A | B |', '| - | - |', '| ' + mdCode('x|y`z', true) + ' | second |'].join('\n');
  const cells = [...marked.parse(row).matchAll(/<td>(.*?)<\/td>/g)].map((m) => textOf(m[1]));
  assert.deepEqual(cells, ['x|y`z', 'second']);
  // Line breaks would end the span: they become spaces.
  assert.equal(textOf(marked.parse(mdCode('two\nlines'))).trim(), 'two lines');
});

test('a fenced block cannot be closed by backtick runs inside it', () => {
  const text = 'before\n```\nnot the end\n````\nstill inside';
  const html = marked.parse(mdFence(text, 'json').join('\n'));
  assert.deepEqual(tagsOf(html), ['pre', 'code']);
  assert.equal(textOf(html).replace(/\n+$/, ''), text);
});

test('the API page shows every method with its texts, parameters and result, and nothing injected', () => {
  const spec = {
    methods: [
      {
        name: 'session_start',
        summary: 'Start a **session**',
        description: HOSTILE.join(' '),
        params: [
          { name: 'script', required: true, schema: { type: 'string', description: 'a|b' } },
          { name: 'we`ird|name', schema: { type: 'integer' } },
        ],
        result: { type: 'object', description: '```\n<img src=x>' },
      },
      null,
      { name: '<b>bare</b>' },
    ],
  };
  const html = marked.parse(apiMarkdown(spec));
  const allowed = new Set(['h1', 'h2', 'h3', 'p', 'code', 'strong', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'pre']);
  const extra = tagsOf(html).filter((t) => !allowed.has(t));
  assert.deepEqual(extra, [], html);
  const headings = [...html.matchAll(/<h2[^>]*>(.*?)<\/h2>/g)].map((m) => textOf(m[1]));
  assert.deepEqual(headings, ['session_start', '<b>bare</b>']);
  assert.ok(textOf(html).includes(HOSTILE.join(' ')), 'description shown as written');
  const rows = [...html.matchAll(/<tr>\s*<td>(.*?)<\/td>\s*<td>(.*?)<\/td>/g)].map((m) => [textOf(m[1]), textOf(m[2])]);
  assert.deepEqual(rows, [['script', 'yes'], ['we`ird|name', 'no']]);
  const result = [...html.matchAll(/<pre><code[^>]*>([\s\S]*?)<\/code><\/pre>/g)].map((m) => JSON.parse(textOf(m[1])));
  assert.deepEqual(result, [spec.methods[0].result]);
});

test('an API description without methods still makes a page', () => {
  for (const spec of [{}, null, { methods: 'no' }]) assert.match(apiMarkdown(spec), /^# OpenRPC API\n/);
});
