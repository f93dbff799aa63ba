// @ts-check
// The viewer's toolbar (find, its options, the display options folded behind a button when
// narrow), its notice line and the Jump to latest button, placed around the viewer.
import { button, el } from './dom.js';

/**
 * @typedef {object} Toolbar
 * @property {HTMLElement} bar
 * @property {HTMLInputElement} findInput
 * @property {HTMLElement} findStatus
 * @property {HTMLButtonElement} prevBtn
 * @property {HTMLButtonElement} nextBtn
 * @property {{wrap: HTMLElement, box: HTMLInputElement}} caseBox
 * @property {{wrap: HTMLElement, box: HTMLInputElement}} reBox
 * @property {{wrap: HTMLElement, box: HTMLInputElement}} onlyBox
 * @property {{wrap: HTMLElement, sel: HTMLSelectElement}} exportSel
 * @property {HTMLButtonElement} linkBtn
 * @property {{wrap: HTMLElement, sel: HTMLSelectElement}} streams
 * @property {{wrap: HTMLElement, sel: HTMLSelectElement}} timeSel
 * @property {{wrap: HTMLElement, box: HTMLInputElement}} wrapBox
 * @property {HTMLButtonElement} copyBtn
 * @property {HTMLButtonElement} dlBtn
 * @property {HTMLElement} findGroup
 * @property {HTMLElement} optGroup
 * @property {HTMLButtonElement} moreBtn
 * @property {HTMLButtonElement} jumpBtn
 * @property {HTMLElement} notice
 */

/**
 * Builds the toolbar of the viewer element `viewer` (ids prefixed with its id) and puts it,
 * the notice and the jump button around it.
 * @param {HTMLElement} viewer
 * @param {import('./prefs.js').Prefs} prefs
 * @returns {Toolbar}
 */
export function buildToolbar(viewer, prefs) {
  const id = (/** @type {string} */ s) => viewer.id + '-' + s;
  const bar = el('div', 'lv-toolbar');
  bar.setAttribute('role', 'toolbar');
  bar.setAttribute('aria-label', 'Log tools');
  const findInput = /** @type {HTMLInputElement} */ (el('input', 'form-control form-control-sm lv-find'));
  findInput.type = 'search';
  findInput.id = id('find');
  findInput.placeholder = 'Find in log';
  findInput.setAttribute('aria-label', 'Find in log');
  const findStatus = el('span', 'lv-find-status small');
  findStatus.id = id('find-status');
  findStatus.setAttribute('aria-live', 'polite');
  const prevBtn = button('lv-prev', 'Previous match', 'bi-chevron-up');
  const nextBtn = button('lv-next', 'Next match', 'bi-chevron-down');
  const mkCheck = (/** @type {string} */ suffix, /** @type {string} */ text) => {
    const wrap = el('label', 'lv-check small');
    const box = /** @type {HTMLInputElement} */ (el('input', 'form-check-input'));
    box.type = 'checkbox';
    box.id = id(suffix);
    wrap.append(box, document.createTextNode(' ' + text));
    return { wrap: wrap, box: box };
  };
  const caseBox = mkCheck('case', 'Match case');
  const reBox = mkCheck('regex', 'Regex');
  const onlyBox = mkCheck('only-matching', 'Only matching lines');
  const mkSelect = (/** @type {string} */ suffix, /** @type {string} */ label, /** @type {string[][]} */ options, /** @type {string} */ value) => {
    const wrap = el('label', 'lv-select small');
    const sel = /** @type {HTMLSelectElement} */ (el('select', 'form-select form-select-sm'));
    sel.id = id(suffix);
    for (const o of options) sel.appendChild(new Option(o[1], o[0]));
    sel.value = value;
    wrap.append(document.createTextNode(label + ' '), sel);
    return { wrap: wrap, sel: sel };
  };
  const streams = mkSelect('streams', 'Streams', [['all', 'All'], ['stdout', 'stdout only'], ['stderr', 'stderr only']], 'all');
  const timeSel = mkSelect('timestamps', 'Timestamps', [['off', 'Off'], ['time', 'Time'], ['datetime', 'Date and time']], prefs.time);
  const wrapBox = mkCheck('wrap', 'Wrap lines');
  wrapBox.box.checked = prefs.wrap;
  // What Copy and Download take: every line, or the lines the filters leave.
  const exportSel = mkSelect('export', 'Export', [['whole', 'Whole log'], ['shown', 'What is shown']], 'whole');
  exportSel.sel.title = 'What Copy and Download take';
  const copyBtn = button('lv-copy-all', 'Copy log', 'bi-clipboard', 'Copy');
  const dlBtn = button('lv-download', 'Download log', 'bi-download', 'Download');
  const findGroup = el('div', 'lv-find-group');
  findGroup.append(findInput, findStatus, prevBtn, nextBtn, caseBox.wrap, reBox.wrap, onlyBox.wrap);
  const optGroup = el('div', 'lv-opt-group');
  optGroup.id = id('options');
  optGroup.setAttribute('role', 'group');
  optGroup.setAttribute('aria-label', 'Log options');
  optGroup.append(streams.wrap, timeSel.wrap, wrapBox.wrap, exportSel.wrap, copyBtn, dlBtn);
  // Shown while lines are picked (a click or shift-click on their numbers).
  const linkBtn = button('lv-copy-link', 'Copy link to lines', 'bi-link-45deg', 'Copy link');
  linkBtn.id = id('copy-link');
  linkBtn.hidden = true;
  // Where the toolbar is narrow (see the stylesheet) the options fold behind this button.
  const moreBtn = button('lv-more', 'Log options', 'bi-sliders', 'Options');
  moreBtn.id = id('options-toggle');
  moreBtn.setAttribute('aria-expanded', 'false');
  moreBtn.setAttribute('aria-controls', optGroup.id);
  bar.append(findGroup, linkBtn, moreBtn, optGroup);
  const jumpBtn = button('lv-jump btn-primary-custom', 'Jump to latest', 'bi-arrow-down', 'Jump to latest');
  jumpBtn.hidden = true;
  const notice = el('div', 'lv-notice');
  notice.hidden = true;
  notice.id = id('notice');
  notice.setAttribute('role', 'status');
  jumpBtn.id = id('jump');
  const parent = /** @type {Node} */ (viewer.parentNode);
  parent.insertBefore(bar, viewer);
  parent.insertBefore(notice, viewer);
  parent.insertBefore(jumpBtn, viewer.nextSibling);
  return { bar, findInput, findStatus, prevBtn, nextBtn, caseBox, reBox, onlyBox, exportSel, linkBtn, streams, timeSel, wrapBox, copyBtn, dlBtn, findGroup, optGroup, moreBtn, jumpBtn, notice };
}

/**
 * The folded options: the button opens and closes them, Escape or focus or a press elsewhere
 * closes them; below COMPACT_TOOLBAR_PX the find option boxes join them (moved, so
 * the wide layout stays exactly as it was).
 * @param {Toolbar} t
 */
export function wireFolding(t) {
  const { bar, moreBtn, optGroup, findGroup, caseBox, reBox, onlyBox, streams } = t;
  const setMenuOpen = (/** @type {boolean} */ open) => {
    bar.classList.toggle('lv-options-open', open);
    moreBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  const menuOpen = () => bar.classList.contains('lv-options-open');
  moreBtn.addEventListener('click', function () {
    const open = !menuOpen();
    setMenuOpen(open);
    if (open) {
      const first = /** @type {HTMLElement | null} */ (optGroup.querySelector('select, input, button'));
      if (first) first.focus();
    }
  });
  optGroup.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' && menuOpen()) {
      ev.preventDefault();
      ev.stopPropagation();
      setMenuOpen(false);
      moreBtn.focus();
    }
  });
  bar.addEventListener('focusout', function (ev) {
    const to = /** @type {Node | null} */ (ev.relatedTarget);
    if (menuOpen() && to && !bar.contains(to)) setMenuOpen(false);
  });
  document.addEventListener('pointerdown', function (ev) {
    if (menuOpen() && !bar.contains(/** @type {Node} */ (ev.target))) setMenuOpen(false);
  });
  const fitToolbar = () => {
    const w = bar.clientWidth;
    if (w === 0) return; // hidden
    const compact = w < COMPACT_TOOLBAR_PX;
    if (compact === bar.classList.contains('lv-compact')) return;
    bar.classList.toggle('lv-compact', compact);
    if (compact) {
      optGroup.prepend(caseBox.wrap, reBox.wrap);
      // Beside the other filter, after the boxes that were there before it.
      streams.wrap.after(onlyBox.wrap);
    } else {
      findGroup.append(caseBox.wrap, reBox.wrap, onlyBox.wrap);
      setMenuOpen(false);
    }
  };
  if (window.ResizeObserver) new ResizeObserver(fitToolbar).observe(bar);
}

// Toolbar width under which the secondary controls fold behind an options button.
const COMPACT_TOOLBAR_PX = 480;
