'use strict';
// What each long main-thread task of a page was made of, from a Chromium performance trace
// (the devtools timeline categories that DevTools' own Performance panel records).
//
//   await browser.startTracing(page, { categories: TRACE_CATEGORIES });
//   ... load the page ...
//   const tasks = longTasks(JSON.parse(await browser.stopTracing()), 50);
//   for (const line of describeTasks(tasks)) console.log(line);
//
// Each task's time goes to the innermost event that names a kind of work (evaluating which
// script file, parsing which stylesheet, style, layout, paint, which function or callback,
// garbage collection); what no such event covers is "other" (the task's own bookkeeping,
// HTML parsing outside a script).

const TRACE_CATEGORIES = [
  'toplevel',
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'v8',
  'v8.execute',
  'blink',
  'loading',
];

const TASK_NAMES = new Set(['RunTask', 'ThreadControllerImpl::RunTask']);

function fileOf(url) {
  if (!url) return '?';
  try {
    const u = new URL(url);
    return u.pathname.split('/').pop() || u.pathname;
  } catch {
    return String(url).split('/').pop();
  }
}

// The label of an event that names a kind of work, or null for one that does not.
function label(e) {
  const d = (e.args && (e.args.data || e.args.beginData)) || {};
  switch (e.name) {
    case 'EvaluateScript':
    case 'v8.evaluateModule':
      return `evaluate ${fileOf(d.url)}`;
    case 'v8.compile':
    case 'V8.CompileCode':
    case 'v8.compileModule':
      return `compile ${fileOf(d.url || (e.args && e.args.fileName))}`;
    case 'v8.produceCache':
    case 'v8.produceModuleCache':
      return 'code cache: write';
    case 'v8.deserializeCodeCache':
    case 'V8.CodeCacheDeserialize':
      return 'code cache: read';
    case 'ParseAuthorStyleSheet':
      return `parse ${fileOf(d.styleSheetUrl)}`;
    case 'ParseHTML':
      return 'parse HTML';
    case 'UpdateLayoutTree':
    case 'RecalculateStyles':
      return 'style';
    case 'Layout':
      return 'layout';
    case 'PrePaint':
    case 'Paint':
    case 'PaintImage':
    case 'Layerize':
    case 'UpdateLayer':
    case 'Commit':
    case 'CompositeLayers':
      return 'paint';
    case 'FunctionCall':
      return `function ${d.functionName || '(anonymous)'} (${fileOf(d.url)}:${(d.lineNumber || 0) + 1})`;
    case 'TimerFire':
      return 'timer';
    case 'FireAnimationFrame':
      return 'animation frame';
    case 'FireIdleCallback':
      return 'idle callback';
    case 'EventDispatch':
      return `event ${d.type || '?'}`;
    case 'RunMicrotasks':
      return 'microtasks';
    case 'MinorGC':
    case 'MajorGC':
    case 'V8.GC_SCAVENGER':
    case 'V8.GC_MC_FINALIZE':
    case 'BlinkGC.AtomicPhase':
      return `gc (${e.name})`;
    case 'HandlePostMessage':
      return 'message from a worker';
    case 'SerializedScriptValueFactory::deserialize':
      return 'message: copying its data in';
    case 'TextResourceDecoder::Decode':
      return 'decode text';
    case 'ResourceReceivedData':
    case 'ResourceFinish':
      return 'network';
    case 'HitTest':
      return 'hit test';
    // Blink's own work that no script or style event covers (otherwise "other").
    case 'DocumentLoader::CommitNavigation':
    case 'LocalWindowProxy::Initialize':
    case 'LocalWindowProxy::CreateContext':
    case 'V8.DeserializeContext':
      return 'navigation: new document and script context';
    case 'ResourceFetcher::requestResource':
      return 'starting requests';
    case 'HTMLDocumentParser::MaybeFetchQueuedPreloads':
    case 'HTMLDocumentParser::ScanAndPreload':
    case 'HTMLPreloadScanner::scan':
      return 'preload scanner';
    case 'Document::FinishedParsing':
    case 'HTMLDocumentParser::PrepareToStopParsing':
      return 'end of parsing';
    case 'RuleSet::addRulesFromSheet':
    case 'StyleEngine::updateActiveStyleSheets':
      return 'style rules';
    case 'CookieJar::Cookies':
      return 'document.cookie';
    case 'FrameLoader::updateForSameDocumentNavigation':
      return 'history update';
    default:
      return null;
  }
}

// Threads named CrRendererMain (the pages' main threads), as "pid:tid" keys.
function mainThreads(events) {
  const out = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') out.add(`${e.pid}:${e.tid}`);
  }
  return out;
}

// Tasks of the renderers' main threads (of process `pid` when given: the page's; headless
// Chromium runs its own WebUI pages in other renderers) longer than `minMs`:
// { start (ms, trace clock), ms, parts: [[label, ms], ...] largest first }.
function longTasks(trace, minMs, pid) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const threads = new Set([...mainThreads(events)].filter((k) => pid === undefined || k.startsWith(`${pid}:`)));
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!threads.has(key)) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  const tasks = [];
  for (const list of byThread.values()) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    for (let i = 0; i < list.length; i++) {
      const t = list[i];
      if (!TASK_NAMES.has(t.name) || t.dur < minMs * 1000) continue;
      const end = t.ts + t.dur;
      // Self time of each event inside the task goes to its innermost labelled ancestor.
      const parts = new Map();
      const stack = [{ end, label: 'other', child: 0, dur: t.dur }];
      const close = (upTo) => {
        while (stack.length > 1 && stack[stack.length - 1].end <= upTo) {
          const top = stack.pop();
          const self = top.dur - top.child;
          parts.set(top.label, (parts.get(top.label) || 0) + self);
        }
      };
      let j = i + 1;
      for (; j < list.length && list[j].ts < end; j++) {
        const e = list[j];
        close(e.ts);
        const parent = stack[stack.length - 1];
        const dur = Math.min(e.dur, parent.end - e.ts);
        parent.child += dur;
        stack.push({ end: e.ts + dur, label: label(e) || parent.label, child: 0, dur });
      }
      close(Infinity);
      const root = stack[0];
      parts.set(root.label, (parts.get(root.label) || 0) + root.dur - root.child);
      tasks.push({
        start: t.ts / 1000,
        ms: t.dur / 1000,
        parts: [...parts].map(([k, v]) => [k, v / 1000]).sort((a, b) => b[1] - a[1]),
      });
      // Events inside this task are done with (a nested task is part of this one).
      i = j - 1;
    }
  }
  return tasks.sort((a, b) => a.start - b.start);
}

// One line per task: its length and its parts of at least `minPartMs` (the rest summed).
function describeTasks(tasks, { origin = tasks.length ? tasks[0].start : 0, minPartMs = 3 } = {}) {
  return tasks.map((t) => {
    const big = t.parts.filter((p) => p[1] >= minPartMs);
    const rest = t.parts.filter((p) => p[1] < minPartMs).reduce((s, p) => s + p[1], 0);
    const shown = big.map(([k, v]) => `${k} ${v.toFixed(0)}`);
    if (rest >= 0.5) shown.push(`smaller parts ${rest.toFixed(0)}`);
    return `${t.ms.toFixed(0)} ms at +${(t.start - origin).toFixed(0)} ms: ${shown.join(', ')}`;
  });
}

module.exports = { TRACE_CATEGORIES, longTasks, describeTasks };
