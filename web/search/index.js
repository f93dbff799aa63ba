// @ts-check
// Entry of js/search-worker.js, the worker the search over every run fetches and matches the
// sessions' lines in: the module answers its scope's messages once loaded.
import { serveSearches } from './worker.js';

if (typeof self !== 'undefined') serveSearches(/** @type {any} */ (self));
