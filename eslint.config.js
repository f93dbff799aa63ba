'use strict';
// Lint rules for the browser script and the Node tooling around it.
const js = require('@eslint/js');
const globals = require('globals');

const shared = {
  'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
  eqeqeq: ['error', 'always', { null: 'ignore' }],
  'no-var': 'error',
  'prefer-const': 'error',
  'no-implicit-globals': 'error',
};

module.exports = [
  js.configs.recommended,
  {
    files: ['static/js/kova-window-route.js'],
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    rules: { ...shared, strict: ['error', 'function'] },
  },
  {
    // The browser code's ES modules (bundled into the page's scripts) and their unit tests.
    files: ['web/**/*.js', 'web/**/*.mjs', 'tests/unit/web/**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.browser } },
    rules: shared,
  },
  {
    // The dashboard uses the libraries the page loads before it.
    files: ['web/dashboard/**/*.js'],
    languageOptions: { globals: { Chart: 'readonly', hljs: 'readonly', marked: 'readonly' } },
  },
  {
    files: ['web/bundle.mjs', 'tests/unit/web/**/*.mjs'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    files: ['tools/**/*.js', 'tests/browser/**/*.js', 'tests/docs/**/*.js', 'bench/browser/**/*.js', 'eslint.config.js'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'commonjs', globals: { ...globals.node } },
    rules: shared,
  },
  {
    // Functions handed to page.evaluate run in the browser.
    files: ['tests/browser/**/*.js', 'bench/browser/**/*.js', 'tools/screenshots/**/*.js'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
];
