// Bundles one feature's ES modules into the classic script the page loads.
// Usage: node web/bundle.mjs FEATURE OUTFILE   (entry web/FEATURE/index.js)
// Readable output (not minified, like the page's other scripts of our own); no source map.
import { build } from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [feature, outfile] = process.argv.slice(2);
if (!feature || !outfile || !/^[a-z][a-z0-9-]*$/.test(feature)) {
  console.error('usage: node web/bundle.mjs FEATURE OUTFILE');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
await build({
  entryPoints: [path.join(here, feature, 'index.js')],
  outfile: path.resolve(outfile),
  bundle: true,
  format: 'iife',
  target: 'es2020',
  charset: 'utf8',
  legalComments: 'none',
  logLevel: 'warning',
  // Paths in the bundle's comments are the sources' paths in the repository.
  absWorkingDir: path.dirname(here),
  banner: { js: `// Built from web/${feature}/ by esbuild: edit the sources there.` },
});
