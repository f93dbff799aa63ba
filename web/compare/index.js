// @ts-check
// Entry of js/compare-worker.js, the worker the Compare view diffs outputs in: the module
// answers its scope's messages once loaded.
import './diff-worker.js';
