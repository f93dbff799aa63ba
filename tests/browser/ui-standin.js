'use strict';
// Development aid only: a rough Node stand-in for the dashboard service on ui.sock, so the
// client can be tried before a service binary exists (KOVA_UI_STANDIN=1 in the harness).
// The real tests run against the service binary.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const NM = path.join(ROOT, 'node_modules');
const dir = path.join(process.env.KOVA_SOCKET_DIR, 'kova_runner_rhai');
const uiSock = path.join(dir, 'ui.sock');
const rpcSock = path.join(dir, 'rpc.sock');

const LIBS = {
  'css/bootstrap.min.css': 'bootstrap/dist/css/bootstrap.min.css',
  'js/bootstrap.bundle.min.js': 'bootstrap/dist/js/bootstrap.bundle.min.js',
  'css/bootstrap-icons.min.css': 'bootstrap-icons/font/bootstrap-icons.min.css',
  'css/fonts/bootstrap-icons.woff': 'bootstrap-icons/font/fonts/bootstrap-icons.woff',
  'css/fonts/bootstrap-icons.woff2': 'bootstrap-icons/font/fonts/bootstrap-icons.woff2',
  'css/unpoly.min.css': 'unpoly/unpoly.min.css',
  'js/unpoly.min.js': 'unpoly/unpoly.min.js',
  'js/chart.umd.min.js': 'chart.js/dist/chart.umd.js',
  'js/marked.min.js': 'marked/marked.min.js',
  'js/highlight.min.js': '@highlightjs/cdn-assets/highlight.min.js',
  'css/highlight-github-dark.min.css': '@highlightjs/cdn-assets/styles/github-dark.min.css',
};
for (const l of ['rust', 'bash', 'shell', 'yaml', 'json', 'ini', 'dockerfile']) {
  LIBS[`js/hljs-${l}.min.js`] = `@highlightjs/cdn-assets/languages/${l}.min.js`;
}
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.md': 'text/markdown', '.woff': 'font/woff', '.woff2': 'font/woff2' };

const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function relay(req, res, urlPath) {
  const up = http.request({ socketPath: rpcSock, method: req.method, path: urlPath, headers: { 'content-type': 'application/json' } }, (r) => {
    const headers = urlPath.startsWith('/sse/') ? { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' } : { 'Content-Type': r.headers['content-type'] || 'application/json' };
    res.writeHead(r.statusCode, headers);
    r.pipe(res);
  });
  up.on('error', (e) => {
    res.writeHead(502, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(`runner unreachable at ${rpcSock}: ${e.message}`);
  });
  req.pipe(up);
}

const server = http.createServer((req, res) => {
  const url = req.url.split('?')[0];
  if (url === '/') {
    const base = req.headers['x-forwarded-prefix'] || '';
    const html = fs.readFileSync(path.join(ROOT, 'templates', 'index.html'), 'utf8').replaceAll('{{base_path}}', esc(base)).replaceAll('{{user}}', esc(process.env.USER || ''));
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end(html);
  }
  if (url === '/health') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end('{"status":"ok"}');
  }
  if (url === '/rpc' && req.method === 'POST') return relay(req, res, '/rpc');
  if (url.startsWith('/sse/session/')) return relay(req, res, url);
  if (url.startsWith('/static/')) {
    const name = decodeURIComponent(url.slice(8));
    const file = LIBS[name] ? path.join(NM, LIBS[name]) : path.join(ROOT, 'static', name);
    if (!name.includes('..') && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      return res.end(fs.readFileSync(file));
    }
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  return res.end('Not Found');
});

fs.mkdirSync(dir, { recursive: true });
try {
  fs.unlinkSync(uiSock);
} catch {
  // no stale socket
}
server.listen(uiSock);
process.on('SIGTERM', () => process.exit(0));
