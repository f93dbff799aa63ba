'use strict';
// Structure of the four built-in Markdown documents: titles, section headings and tables as
// the Docs tab presents them, and code blocks that the page's highlighter can colour.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { marked } = require('marked');

const ROOT = path.resolve(__dirname, '../..');
const DOCS_DIR = path.join(ROOT, 'static/docs');
const HLJS_DIR = path.join(ROOT, 'node_modules/@highlightjs/cdn-assets');

// Per document: title, second-level headings in order, tables as [header, first column],
// and the language of each fenced code block in order.
const DOCUMENTS = {
  'overview.md': {
    title: 'Kova Runner Rhai - Overview',
    sections: ['Why does this exist?', 'When should I use this?', 'What does the dashboard do?'],
    tables: [[['Package', 'Binary', 'Role'], ['`kova_runner_rhai`', '`kova_runner_rhai_server`', '`kova_runner_rhai_ui`']]],
    code: [],
  },
  'sessions.md': {
    title: 'Sessions Model',
    sections: ['SessionInfo', 'State machine', 'Log streaming'],
    tables: [[['Field', 'Notes'],
      ['`id`', '`status`', '`started_at_ms`', '`ended_at_ms`', '`child_pid`', '`forward_logs`']]],
    code: ['json', 'text'],
  },
  'architecture.md': {
    title: 'Architecture',
    sections: ['Engine warm-up + COW fork', 'WorkerFrame protocol', 'SessionManager', 'Ring buffer',
      'kova_proc forwarding', 'UI proxy'],
    tables: [[['Direction', 'Frame type', 'Payload'], ['child to parent', 'child to parent', 'parent to child']]],
    code: [],
  },
  'embedding.md': {
    title: 'Embedding',
    sections: ['Base path', 'Theme sync', 'Routing'],
    tables: [],
    code: ['html', 'json'],
  },
};

function tokensOf(name) {
  const tokens = marked.lexer(fs.readFileSync(path.join(DOCS_DIR, name), 'utf8'));
  const all = [];
  marked.walkTokens(tokens, (t) => all.push(t));
  return all;
}

// Runs highlight.js and the language packs the page template loads, in page order, the way
// the browser would, and returns the resulting highlighter.
function pageHighlighter() {
  const template = fs.readFileSync(path.join(ROOT, 'templates/index.html'), 'utf8');
  const scripts = [...template.matchAll(/<script src="[^"]*\/static\/js\/((?:highlight|hljs-[a-z]+)\.min\.js)"/g)]
    .map((m) => m[1]);
  assert.equal(scripts[0], 'highlight.min.js', 'the page loads the highlight.js core before its packs');
  const context = vm.createContext({});
  const missing = [];
  for (const file of scripts) {
    const candidates = [
      path.join(ROOT, 'static/js', file),
      file === 'highlight.min.js' ? path.join(HLJS_DIR, file)
        : path.join(HLJS_DIR, 'languages', file.replace(/^hljs-/, '')),
    ];
    const found = candidates.find((p) => fs.existsSync(p));
    if (found) vm.runInContext(fs.readFileSync(found, 'utf8'), context, { filename: file });
    else missing.push(file);
  }
  assert.ok(context.hljs, 'highlight.js core defines hljs');
  return { hljs: context.hljs, missing };
}

test('each document has its title, sections and tables', () => {
  for (const [name, want] of Object.entries(DOCUMENTS)) {
    const tokens = tokensOf(name);
    const headings = tokens.filter((t) => t.type === 'heading');
    assert.deepEqual(headings.filter((h) => h.depth === 1).map((h) => h.text), [want.title], name);
    assert.equal(headings[0].depth, 1, `${name} opens with its title`);
    assert.deepEqual(headings.filter((h) => h.depth === 2).map((h) => h.text), want.sections, name);
    const tables = tokens.filter((t) => t.type === 'table')
      .map((t) => [t.header.map((c) => c.text), t.rows.map((r) => r[0].text)]);
    assert.deepEqual(tables, want.tables, name);
    for (const t of tokens.filter((tok) => tok.type === 'table')) {
      for (const row of t.rows) {
        assert.ok(row.every((c) => c.text.trim() !== ''), `${name}: empty cell in ${row[0].text}`);
      }
    }
  }
});

test('every code block names a language the page highlights', (t) => {
  const { hljs, missing } = pageHighlighter();
  assert.ok(!hljs.getLanguage('no-such-language'));
  for (const [name, want] of Object.entries(DOCUMENTS)) {
    const blocks = tokensOf(name).filter((t) => t.type === 'code');
    assert.deepEqual(blocks.map((b) => b.lang || ''), want.code, name);
    for (const b of blocks) {
      assert.notEqual(b.codeBlockStyle, 'indented', `${name}: indented code block has no language`);
      assert.ok(hljs.getLanguage(b.lang), `${name}: no highlighter for "${b.lang}"`);
      if (b.lang === 'json') assert.doesNotThrow(() => JSON.parse(b.text), `${name}: JSON example parses`);
    }
  }
  if (missing.length) t.diagnostic(`highlighter scripts not found: ${missing.join(', ')}`);
});

test('documents carry no placeholder text and render to HTML', () => {
  for (const name of Object.keys(DOCUMENTS)) {
    const text = fs.readFileSync(path.join(DOCS_DIR, name), 'utf8');
    assert.doesNotMatch(text, /\b(TODO|TBD|FIXME|XXX)\b|lorem ipsum/i, name);
    assert.ok(text.endsWith('\n') && !text.endsWith('\n\n'), `${name} ends with one newline`);
    const html = marked.parse(text);
    assert.match(html, /^<h1[^>]*>/, name);
  }
  const served = fs.readdirSync(DOCS_DIR).filter((f) => f.endsWith('.md')).sort();
  assert.deepEqual(served, Object.keys(DOCUMENTS).sort(), 'exactly the four documents are shipped');
});
