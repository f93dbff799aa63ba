// @ts-nocheck -- the picker's windowed list carries expando fields; typing them is for later.
// The Logs tab: its log pane, whose tail follows the Live tail box, and the session picker
// (a select of the newest sessions and a find box over all of them).

import { $, el, isChecked, setShown, setText, toast } from './core.js';
import { extras } from './extras.js';
import { lower } from './format.js';
import { sessionEnded } from './lines.js';
import { createLogPane } from './pane.js';
import { navigate, switchTabOnly } from './router.js';
import { listedSession, sessionModel, SessionTable } from './sessions.js';
import { paneEnv } from './viewers.js';

const LIVE_TAIL_KEY = 'kova-logs-live-tail';

// The Logs tab's log pane: its viewer, live tail and status banner. Its tail follows the
// Live tail box and the picker, and keeps running when the tab is left.
export const logsPane = createLogPane(
  {
    ids: {
      viewer: 'logs-viewer',
      autoscroll: 'logs-autoscroll',
      liveDot: 'logs-live-dot',
      liveText: 'logs-live-text',
      badge: 'logs-status-badge',
      meta: 'logs-meta',
      result: 'logs-result',
      stopBtn: 'logs-stop-btn',
      rerunBtn: 'logs-rerun-btn',
      banner: 'logs-status-banner',
    },
    texts: {
      reconnecting: 'reconnecting...',
      breaking: null,
      loading: null,
      loadFailed: 'session_logs failed: ',
      backlogFailed: 'session_logs failed: ',
    },
    lineLink: function (id, n) {
      return '#/logs?session_id=' + id + '&line=' + n;
    },
    isShown: function () {
      return true;
    },
    tailWanted: function () {
      return isChecked('logs-live-tail', false) && pickedSession() === String(logsPane.sessionId());
    },
    tailTarget: pickedSession,
    infoRequired: false,
    onHeader: function (id, info) {
      extras.notifier.showSession('logs', id == null ? null : Number(id), info);
    },
    onStatus: showPickedStatus,
    rerunText: function (info) {
      return info && info.script ? String(info.script) : '// (no script source)';
    },
  },
  paneEnv()
);

// The wait before a just-started session's backlog is read: it gives the runner time to
// store the first lines.
const LOGS_FIRST_LINES_DELAY_MS = 200;

// The picker: the select keeps the newest sessions (and the chosen one) as options; the
// find box next to it searches every session by id or status in a windowed list.
const PICKER_SUGGESTION_HEIGHT = 28; // px, first guess until an option is measured
const PICKER_OVERSCAN = 6;
let pickerSignature = '';
let pickerRows = null;
let pickerMatches = new Int32Array(0);
let pickerActive = -1; // position in pickerMatches of the highlighted suggestion

// Whether the session chosen in the picker has been in a list answer since it was chosen.
// An answer to a list asked for before the choice (the first is asked for while the page
// loads) may not know a session started since, and must not take the choice away; an answer
// that no longer holds a session it held does.
let pickerChoiceListed = true;

// Made as the detail view's is.
export function logsView() {
  return logsPane.view();
}

export function populateLogsSelect() {
  const sel = $('logs-session-id');
  if (!sel) return;
  const keep = sel.value;
  const slots = Array.from(sessionModel.newest);
  const kept = keep === '' ? -1 : slotOfId(keep);
  const unlisted = keep !== '' && kept < 0 && !pickerChoiceListed;
  if (kept >= 0) pickerChoiceListed = true;
  if (kept >= 0 && slots.indexOf(kept) < 0) slots.push(kept);
  const labels = slots.map(function (slot) {
    const rec = sessionModel.recs[slot] || {};
    return [String(rec.id), sessionLabel(rec)];
  });
  const signature = JSON.stringify([keep, labels]);
  if (signature === pickerSignature && (keep === '' || kept >= 0)) return;
  pickerSignature = signature;
  const frag = document.createDocumentFragment();
  frag.appendChild(new Option('-- select session --', ''));
  labels.forEach(function (l) {
    frag.appendChild(new Option(l[1], l[0]));
  });
  sel.textContent = '';
  sel.appendChild(frag);
  if (unlisted) ensurePickerOption(sel, keep);
  if (keep !== '') sel.value = keep;
}

export function wireSessionPicker() {
  const sel = $('logs-session-id');
  if (!sel || $('logs-session-find')) return;
  const box = el('div', 'session-picker');
  const input = el('input', 'form-control form-control-sm');
  input.id = 'logs-session-find';
  input.type = 'text';
  input.autocomplete = 'off';
  input.placeholder = 'Find session by id or status…';
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-expanded', 'false');
  input.setAttribute('aria-controls', 'logs-session-suggestions');
  input.setAttribute('aria-label', 'Find session by id or status');
  const list = el('div', 'session-suggestions');
  list.id = 'logs-session-suggestions';
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', 'Matching sessions');
  list.hidden = true;
  const pad = el('div', 'session-suggestions-window');
  const body = el('div', 'session-suggestions-body');
  pad.appendChild(body);
  const none = el('div', 'session-suggestions-none');
  none.id = 'logs-session-none';
  none.style.display = 'none';
  list.append(none, pad);
  box.append(input, list);
  sel.parentNode.insertBefore(box, sel.nextSibling);
  pickerRows = SessionTable.createWindow({
    scroller: list,
    pad: pad,
    body: body,
    rowHeight: PICKER_SUGGESTION_HEIGHT,
    overscan: PICKER_OVERSCAN,
    build: buildSuggestion,
    stale: suggestionStale,
    itemTop: function () {
      return pad.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    },
  });
  input.addEventListener('input', updateSuggestions);
  input.addEventListener('focus', function () {
    if (input.value !== '') updateSuggestions();
  });
  input.addEventListener('blur', function () {
    setPickerOpen(false);
  });
  input.addEventListener('keydown', function (ev) {
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (list.hidden) updateSuggestions();
      else setPickerActive(pickerActive + (ev.key === 'ArrowDown' ? 1 : -1));
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      if (!list.hidden && pickerActive >= 0) chooseSuggestion(pickerMatches[pickerActive]);
    } else if (ev.key === 'Escape') {
      setPickerOpen(false);
    }
  });
  // The press must not blur the box before the click chooses.
  list.addEventListener('mousedown', function (ev) {
    ev.preventDefault();
  });
  list.addEventListener('click', function (ev) {
    const opt = ev.target.closest ? ev.target.closest('.session-suggestion') : null;
    if (opt) chooseSuggestion(opt.kovaSlot);
  });
}

export function clearLogsViewer() {
  logsView().clear();
}

// Loads the whole backlog page by page, then (with Live tail ticked) continues with the
// live stream from the backlog's end, so no line is lost or shown twice.
export function loadStaticLogs(explicitId) {
  const id = explicitId != null ? explicitId : pickedSession();
  if (id == null || id === '') {
    toast('Pick a session', 'warning');
    return;
  }
  return logsPane.load(String(id));
}

export function viewLogs(id) {
  navigate('/sessions/' + Number(id) + '/logs');
}

export function openLogsForSession(id, line) {
  switchTabOnly('logs');
  const sel = $('logs-session-id');
  const value = String(id);
  if (sel) choosePickerValue(sel, value);
  // A session the list shows as ended has all its lines stored: its backlog is asked for
  // at once.
  const delay = sessionEnded(listedSession(value)) ? 0 : LOGS_FIRST_LINES_DELAY_MS;
  logsPane.open(value, { line: line, delayMs: delay });
}

export function wireLogsControls() {
  const live = $('logs-live-tail');
  if (live) {
    // On unless the user turned it off: opening a live session's output should show it
    // as it comes.
    let stored = null;
    try {
      stored = localStorage.getItem(LIVE_TAIL_KEY);
    } catch (e) {
      stored = null;
    }
    live.checked = stored !== '0';
    live.addEventListener('change', function () {
      try {
        localStorage.setItem(LIVE_TAIL_KEY, live.checked ? '1' : '0');
      } catch (e) {
        // the choice then lasts for this page only
      }
      if (live.checked) startTail();
      else stopTail();
    });
  }
  const sel = $('logs-session-id');
  if (sel) {
    sel.addEventListener('change', function () {
      if (sel.value === '') {
        logsPane.close();
        navigate('/logs');
      } else {
        navigate('/sessions/' + sel.value + '/logs');
      }
    });
  }
  const stop = $('logs-stop-btn');
  if (stop) stop.addEventListener('click', logsPane.stop);
  const rerun = $('logs-rerun-btn');
  if (rerun) rerun.addEventListener('click', logsPane.rerun);
}

// Internals

function pickedSession() {
  const sel = $('logs-session-id');
  return sel ? sel.value : '';
}

// The picker's label of a session follows the status the pane has just read, ahead of the
// next list refresh.
function showPickedStatus(id, status) {
  const sel = $('logs-session-id');
  if (!sel) return;
  const value = String(id);
  const opt = Array.prototype.find.call(sel.options, function (o) {
    return o.value === value;
  });
  const text = sessionLabel({ id: value, status: status });
  if (opt && opt.text !== text) opt.text = text;
}

function sessionLabel(rec) {
  return '#' + rec.id + ' [' + rec.status + ']';
}

// The slot of the session whose id has this text, or -1.
function slotOfId(text) {
  const want = lower(text);
  const order = sessionModel.runner;
  for (let i = 0; i < order.length; i++) {
    if (sessionModel.idText[order[i]] === want) return order[i];
  }
  return -1;
}

function choosePickerValue(sel, value) {
  ensurePickerOption(sel, value);
  sel.value = value;
  pickerChoiceListed = slotOfId(value) >= 0;
}

// Makes sure the select can show this id: its real label when the list knows it.
function ensurePickerOption(sel, value) {
  const known = Array.prototype.some.call(sel.options, function (o) {
    return o.value === value;
  });
  if (known) return;
  const slot = slotOfId(value);
  const rec = slot >= 0 ? sessionModel.recs[slot] : null;
  sel.appendChild(new Option(rec ? sessionLabel(rec) : '#' + value + ' [loading]', value));
  pickerSignature = '';
}

function pickerText() {
  const input = $('logs-session-find');
  return input ? lower(input.value.trim()).replace(/^#/, '') : '';
}

function buildSuggestion(slot) {
  const rec = sessionModel.recs[slot] || {};
  const opt = el('div', 'session-suggestion', sessionLabel(rec));
  opt.id = 'logs-session-opt-' + slot;
  opt.setAttribute('role', 'option');
  const active = pickerActive >= 0 && pickerMatches[pickerActive] === slot;
  opt.setAttribute('aria-selected', active ? 'true' : 'false');
  if (active) opt.classList.add('active');
  opt.kovaSlot = slot;
  opt.kovaVersion = sessionModel.version[slot];
  opt.kovaActive = active;
  return opt;
}

function suggestionStale(opt, slot) {
  const active = pickerActive >= 0 && pickerMatches[pickerActive] === slot;
  return opt.kovaVersion !== sessionModel.version[slot] || opt.kovaActive !== active;
}

function setPickerOpen(open) {
  const list = $('logs-session-suggestions');
  const input = $('logs-session-find');
  if (!list || !input) return;
  list.hidden = !open;
  input.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (!open) input.removeAttribute('aria-activedescendant');
}

function setPickerActive(index) {
  pickerActive = pickerMatches.length ? Math.max(0, Math.min(pickerMatches.length - 1, index)) : -1;
  const input = $('logs-session-find');
  if (pickerActive < 0) {
    if (input) input.removeAttribute('aria-activedescendant');
    pickerRows.draw();
    return;
  }
  pickerRows.reveal(pickerActive);
  if (input) input.setAttribute('aria-activedescendant', 'logs-session-opt-' + pickerMatches[pickerActive]);
}

function updateSuggestions() {
  const text = pickerText();
  pickerMatches = sessionModel.filter(sessionModel.order, text);
  setText('logs-session-none', pickerMatches.length ? '' : 'No session matches');
  setShown('logs-session-none', pickerMatches.length === 0);
  setPickerOpen(true);
  pickerActive = -1;
  pickerRows.setItems(pickerMatches);
  const list = $('logs-session-suggestions');
  if (list) list.scrollTop = 0;
  setPickerActive(0);
}

function chooseSuggestion(slot) {
  const sel = $('logs-session-id');
  const rec = sessionModel.recs[slot];
  if (!sel || !rec) return;
  const value = String(rec.id);
  choosePickerValue(sel, value);
  const input = $('logs-session-find');
  if (input) input.value = '';
  setPickerOpen(false);
  sel.dispatchEvent(new Event('change'));
}

function startTail() {
  logsPane.startTail();
}

function stopTail() {
  logsPane.stopTail();
}
