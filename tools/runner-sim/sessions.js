'use strict';
// Session store and the tiny script interpreter of the runner stand-in.
//
// A script is read line by line; only these statements do anything:
//   print("text");   one stdout line
//   eprint("text");  one stderr line
//   sleep(ms);       pause
//   throw "text";    fail the session with that message
//   repeat(N) {      run the statements up to the matching "}" N times (a stand-in
//   }                convenience so a long, fast output fits in a small script)
// In printed text, "{#}" stands for the number of lines the session printed before.
// Blank lines and "//" comments are skipped. Any other line is not run but refused: the
// session fails at once, naming the line, instead of "succeeding" with nothing done.
// The statements run in the runner's own process, so `child_pid` is this process's pid
// once the session has started.

const { EventEmitter } = require('node:events');

const LIVE = new Set(['pending', 'running']);
// Lines kept per session unless --ring-lines says otherwise; older ones are evicted as
// from the real runner's bounded ring buffer, which holds this many by default.
const DEFAULT_RING_LINES = 4096;
// The statements, as --help and the stand-in's description list them.
const STATEMENTS = Object.freeze([
  ['print("text");', 'one stdout line ("{#}" in the text: the number of lines printed before)'],
  ['eprint("text");', 'one stderr line'],
  ['sleep(ms);', 'pause'],
  ['throw "text";', 'fail the session with that message'],
  ['repeat(N) { ... }', 'run the statements up to the matching "}" N times'],
]);

const STRING_LIT = '"((?:[^"\\\\]|\\\\.)*)"';
const PRINT_RE = new RegExp(`^(e?print)\\s*\\(\\s*${STRING_LIT}\\s*\\)\\s*;?$`);
const SLEEP_RE = /^sleep\s*\(\s*(\d+)\s*\)\s*;?$/;
const THROW_RE = new RegExp(`^throw\\s+${STRING_LIT}\\s*;?$`);
const REPEAT_RE = /^repeat\s*\(\s*(\d+)\s*\)\s*\{$/;
// Statements a script may expand to, so a repeat cannot make the runner's memory explode.
const MAX_STEPS = 5000000;

// What a refused line makes the session fail with.
function refusal(number, text) {
  const shown = text.length > 80 ? `${text.slice(0, 80)}…` : text;
  return `runner-sim does not understand line ${number}: ${shown} (it runs only print, eprint, sleep, throw and repeat; see runner-sim --help)`;
}

function unquote(body) {
  try {
    return JSON.parse(`"${body}"`);
  } catch {
    return body;
  }
}

// One parsed statement per meaningful script line; repeat blocks are unrolled. A line that
// is none of the statements makes the whole script one step that fails the session.
function compile(script) {
  const stack = [{ steps: [], count: 1 }];
  let total = 0;
  let number = 0;
  for (const raw of String(script).split(/\r?\n/)) {
    number += 1;
    const text = raw.trim();
    if (text === '' || text.startsWith('//')) continue;
    const steps = stack[stack.length - 1].steps;
    const rep = REPEAT_RE.exec(text);
    if (rep) {
      stack.push({ steps: [], count: Number(rep[1]) });
      continue;
    }
    if (text === '}' && stack.length > 1) {
      const block = stack.pop();
      total += block.steps.length * block.count;
      if (total > MAX_STEPS) throw new Error(`script expands to more than ${MAX_STEPS} statements`);
      const outer = stack[stack.length - 1].steps;
      for (let i = 0; i < block.count; i++) for (const st of block.steps) outer.push(st);
      continue;
    }
    let m = PRINT_RE.exec(text);
    if (m) {
      steps.push({ op: m[1] === 'print' ? 'stdout' : 'stderr', text: unquote(m[2]) });
      continue;
    }
    m = SLEEP_RE.exec(text);
    if (m) {
      steps.push({ op: 'sleep', ms: Number(m[1]) });
      continue;
    }
    m = THROW_RE.exec(text);
    if (m) {
      steps.push({ op: 'throw', text: unquote(m[1]) });
      continue;
    }
    return [{ op: 'refuse', text: refusal(number, text) }];
  }
  // An unclosed repeat runs what it holds.
  while (stack.length > 1) {
    const block = stack.pop();
    const outer = stack[stack.length - 1].steps;
    for (let i = 0; i < block.count; i++) for (const st of block.steps) outer.push(st);
  }
  return stack[0].steps;
}

class Session extends EventEmitter {
  constructor(id, params, now, ringLines = DEFAULT_RING_LINES) {
    super();
    this.ringLines = ringLines;
    this.setMaxListeners(0);
    this.id = id;
    this.status = 'pending';
    this.started_at_ms = now;
    this.ended_at_ms = null;
    this.child_pid = null;
    this.forward_logs = params.forward_logs;
    this.script = params.script;
    this.working_dir = params.working_dir;
    this.env_vars = params.env_vars;
    this.timeout_ms = params.timeout_ms;
    // The ring: lines[head..] are held; evicted ones are cut off in batches so that
    // eviction stays cheap per line.
    this.lines = [];
    this.head = 0;
    this.evicted = 0;
    this.printed = 0;
    this.stdout = '';
    this.stderr = '';
    this.result = null;
    this.timer = null;
  }

  // The lines the ring holds now, oldest first (a copy).
  held() {
    return this.lines.slice(this.head);
  }

  get live() {
    return LIVE.has(this.status);
  }

  info() {
    return {
      id: this.id,
      status: this.status,
      started_at_ms: this.started_at_ms,
      ended_at_ms: this.ended_at_ms,
      child_pid: this.child_pid,
      forward_logs: this.forward_logs,
      script: this.script,
    };
  }

  push(kind, text, ts = Date.now()) {
    const line = { session_id: this.id, timestamp_ms: ts, kind, line: text };
    this.printed += 1;
    this.lines.push(line);
    if (this.lines.length - this.head > this.ringLines) {
      this.head += 1;
      this.evicted += 1;
      if (this.head >= Math.max(1024, this.ringLines)) {
        this.lines.splice(0, this.head);
        this.head = 0;
      }
    }
    if (kind === 'stdout') this.stdout += `${text}\n`;
    else this.stderr += `${text}\n`;
    this.emit('line', line);
  }

  finish(status, error, exitCode) {
    if (!this.live) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.status = status;
    this.ended_at_ms = Date.now();
    this.result = {
      success: status === 'succeeded',
      exit_code: exitCode,
      stdout: this.stdout,
      stderr: this.stderr,
      error: error ?? null,
    };
    this.emit('end');
  }
}

// Statuses of the pre-made finished sessions, in a fixed repeating mix.
const FINISHED_MIX = ['succeeded', 'succeeded', 'failed', 'succeeded', 'cancelled', 'succeeded', 'failed', 'succeeded'];
// Stands in a session_list answer for the block of pre-made sessions, whose JSON is
// written once and spliced into every answer: a list of 100,000 costs no more than a copy.
const FINISHED_MARK = '\u0000kova-sim-finished\u0000';
const FINISHED_MARK_JSON = JSON.stringify(FINISHED_MARK);
const NO_LINES = Object.freeze([]);

// A session that ended before the stand-in started: fixed, without output, cheap to keep.
class FinishedSession {
  constructor(id, status, startedAt, endedAt) {
    this.id = id;
    this.status = status;
    this.started_at_ms = startedAt;
    this.ended_at_ms = endedAt;
    this.lines = NO_LINES;
    this.result = { success: status === 'succeeded', exit_code: status === 'succeeded' ? 0 : 1, stdout: '', stderr: '', error: null };
  }

  get live() {
    return false;
  }

  info() {
    return {
      id: this.id,
      status: this.status,
      started_at_ms: this.started_at_ms,
      ended_at_ms: this.ended_at_ms,
      child_pid: null,
      forward_logs: false,
      script: `print("job ${this.id}");`,
    };
  }
}

class SessionStore {
  constructor({ ringLines = DEFAULT_RING_LINES } = {}) {
    this.ringLines = ringLines;
    this.sessions = new Map();
    this.finished = new Map();
    this.finishedJson = '';
    this.nextId = 1;
  }

  get(id) {
    return this.sessions.get(id) || this.finished.get(id);
  }

  // Runner order: by id, the pre-made block standing where its ids are.
  list() {
    const out = [];
    let marked = this.finished.size === 0;
    for (const s of this.sessions.values()) {
      if (!marked && s.id > this.finishedLast) {
        out.push(FINISHED_MARK);
        marked = true;
      }
      out.push(s.info());
    }
    if (!marked) out.push(FINISHED_MARK);
    return out;
  }

  // Adds n finished sessions of mixed statuses, one a second up to an hour ago, each
  // lasting between 0.1 and 5 s.
  addFinished(n) {
    const base = Date.now() - 3600000 - n * 1000;
    const parts = [];
    for (let i = 0; i < n; i++) {
      const id = this.nextId++;
      const start = base + i * 1000;
      const s = new FinishedSession(id, FINISHED_MIX[i % FINISHED_MIX.length], start, start + 100 + ((i * 37) % 4900));
      this.finished.set(id, s);
      parts.push(JSON.stringify(s.info()));
    }
    this.finishedLast = this.nextId - 1;
    this.finishedJson = parts.join(',');
  }

  // Puts the pre-made sessions' JSON where list() left its mark in a serialized answer.
  spliceFinished(text) {
    if (this.finished.size === 0 || text.indexOf(FINISHED_MARK_JSON) < 0) return text;
    return text.split(FINISHED_MARK_JSON).join(this.finishedJson);
  }

  // Registers the session before any of its output exists, then runs it.
  start(params) {
    const steps = compile(params.script); // a script too large to run is refused here
    const s = new Session(this.nextId++, params, Date.now(), this.ringLines);
    this.sessions.set(s.id, s);
    setImmediate(() => this.run(s, steps));
    return s;
  }

  // A session that stays in the given state; used for seeded demo data.
  insert(status, params, startedAt, endedAt, lines) {
    const s = new Session(this.nextId++, params, startedAt, this.ringLines);
    s.status = status;
    s.ended_at_ms = endedAt;
    if (status !== 'pending') s.child_pid = process.pid;
    for (const [offset, kind, text] of lines) s.push(kind, text, startedAt + offset);
    if (!s.live) {
      s.result = {
        success: status === 'succeeded',
        exit_code: status === 'succeeded' ? 0 : 1,
        stdout: s.stdout,
        stderr: s.stderr,
        error: status === 'failed' ? 'seeded failure' : null,
      };
    }
    this.sessions.set(s.id, s);
    return s;
  }

  // Cancels a live session; false when there is nothing to stop.
  stop(id) {
    const s = this.sessions.get(id);
    if (!s || !s.live) return false;
    s.finish('cancelled', 'cancelled by session_stop', 143);
    return true;
  }

  run(s, steps) {
    if (!s.live) return;
    s.status = 'running';
    s.child_pid = process.pid;
    if (s.timeout_ms > 0) {
      s.timer = setTimeout(() => s.finish('failed', `timed out after ${s.timeout_ms} ms`, 124), s.timeout_ms);
    }
    // Sleeps are scheduled against a running deadline so a long script keeps its rate.
    let deadline = Date.now();
    let i = 0;
    const step = () => {
      while (s.live && i < steps.length) {
        const st = steps[i++];
        if (st.op === 'sleep') {
          deadline = Math.max(deadline, Date.now() - 1000) + st.ms;
          setTimeout(step, Math.max(0, deadline - Date.now()));
          return;
        }
        if (st.op === 'throw') {
          s.push('stderr', `Runtime error: ${st.text}`);
          s.finish('failed', st.text, 1);
          return;
        }
        if (st.op === 'refuse') {
          s.push('stderr', st.text);
          s.finish('failed', st.text, 1);
          return;
        }
        s.push(st.op, st.text.includes('{#}') ? st.text.replaceAll('{#}', String(s.printed)) : st.text);
      }
      if (s.live) s.finish('succeeded', null, 0);
    };
    step();
  }
}

module.exports = { SessionStore, compile, LIVE, DEFAULT_RING_LINES, STATEMENTS };
