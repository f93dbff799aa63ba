// @ts-nocheck -- Chart.js is a page global without types here.
// The figures of the sessions list (counters in every tab) and the four charts, built in
// idle pieces so that none lengthens the page's start; and the lines-per-second tick.

import { $, runLater, setText, state } from './core.js';

// Readings each chart keeps, one per list refresh: the charts show the latest of them.
const HISTORY_LEN = 60;
let lastThroughput = 0;
let activeSessionsHistory = new Array(HISTORY_LEN).fill(0);
let throughputHistory = new Array(HISTORY_LEN).fill(0);
// The four charts, made in idle pieces by initCharts.
let sidebarSessionsChart = null;
let sidebarThroughputChart = null;
let statsSessionsChart = null;
let statsThroughputChart = null;

const COUNTER_IDS = {
  total: ['stat-sessions-total', 'badge-sessions', 'sidebar-sessions-total', 'stats-sessions-total', 'admin-overview-sessions', 'admin-sessions-total', 'badge-admin-sessions'],
  running: ['stat-sessions-running', 'sidebar-sessions-running', 'stats-active-sessions', 'admin-overview-running', 'admin-sessions-running'],
  pending: ['sidebar-sessions-pending', 'admin-sessions-pending'],
  failed: ['stat-sessions-failed', 'sidebar-sessions-failed', 'admin-sessions-failed'],
  succeeded: ['stat-sessions-succeeded', 'admin-sessions-succeeded'],
  cancelled: ['admin-sessions-cancelled'],
};

// Chart.js builds and draws a chart in one call, and its first chart runs much of Chart.js's
// code for the first time: longer than a task of the page should take. A chart is made
// behind a gate, a plugin that cancels every update at one of Chart.js's cancellable steps
// the gate has not opened yet; opening it one step at a time (buildChartStep) builds the
// chart in pieces: its scales, its elements, its layout, its data, then its drawing. Until
// it is drawn it takes no pointer events (they need the layout).
const CHART_GATED_HOOKS = ['beforeUpdate', 'beforeLayout', 'beforeDatasetsUpdate', 'beforeRender'];

// The first chart would also run Chart.js's code for the first time at each of its steps.
// A chart on a canvas outside the page, made and built step by step in idle pieces of its
// own and then dropped, takes that first run out of the real charts' pieces.
let warmUpChart = null;

export function tickThroughput() {
  lastThroughput = state.lineCounter;
  state.lineCounter = 0;
}

// One reading from the list's status counts (computed with the list, off the page).
export function updateSessionStats(counts) {
  Object.keys(COUNTER_IDS).forEach(function (key) {
    const text = String(counts[key]);
    COUNTER_IDS[key].forEach(function (id) {
      const node = $(id);
      if (node && node.textContent !== text) node.textContent = text;
    });
  });
  activeSessionsHistory = shiftWindow(activeSessionsHistory, counts.running);
  throughputHistory = shiftWindow(throughputHistory, lastThroughput);
  setText('sidebar-throughput-rate', String(lastThroughput));
  setText('stats-throughput', String(lastThroughput));
  setText('sidebar-throughput-total', String(state.totalLineCount));
  updateCharts();
}

// Each chart is made and then built step by step, one idle moment per piece, the sidebar's
// first (after the warm-up chart); a reading taken meanwhile goes into its data and its last
// step draws it. Showing the Stats tab builds whatever is missing at once.
export function initCharts() {
  const later = function (fn) {
    runLater('tab-stats', fn);
  };
  const buildSteps = function (chartOf) {
    CHART_GATED_HOOKS.forEach(function () {
      later(function () {
        buildChartStep(chartOf());
      });
    });
  };
  for (let i = 0; i <= CHART_GATED_HOOKS.length; i++) later(warmUpChartStep);
  later(function () {
    sidebarSessionsChart = makeSparkChart('sidebar-sessions-chart', sparkDataset('#3fb950', activeSessionsHistory));
  });
  buildSteps(function () {
    return sidebarSessionsChart;
  });
  later(function () {
    sidebarThroughputChart = makeSparkChart('sidebar-throughput-chart', sparkDataset('#39c5cf', throughputHistory));
  });
  buildSteps(function () {
    return sidebarThroughputChart;
  });
  // The stats charts' axis labels are the page's first numbers formatted for the locale,
  // whose data the browser loads on first use: a piece of its own.
  later(function () {
    new Intl.NumberFormat().format(0);
  });
  later(function () {
    statsSessionsChart = makeStatsChart('stats-sessions-chart', statsDataset('#3fb950', 'Active sessions', activeSessionsHistory));
  });
  buildSteps(function () {
    return statsSessionsChart;
  });
  later(function () {
    statsThroughputChart = makeStatsChart('stats-throughput-chart', statsDataset('#39c5cf', 'Lines/s', throughputHistory));
  });
  buildSteps(function () {
    return statsThroughputChart;
  });
}

// A chart whose window did not move (a steady figure) keeps its drawing; one still being
// built takes the new values and draws them at its last step.
export function redraw(chart, values) {
  if (!chart || chart.data.datasets.length === 0) return;
  const shown = chart.data.datasets[0].data;
  if (shown.length === values.length && shown.every(function (v, i) {
    return v === values[i];
  })) return;
  chart.data.datasets[0].data = values.slice();
  if (chart.kovaGate && chart.kovaGate.open < CHART_GATED_HOOKS.length) return;
  if (chart.kovaShown === false) {
    chart.kovaStale = true;
    return;
  }
  chart.update('none');
}

// Internals

function shiftWindow(win, value) {
  const next = win.slice(win.length - HISTORY_LEN + 1);
  next.push(value);
  return next;
}

function chartDataset(color, values, extra) {
  return Object.assign(
    {
      data: values.slice(),
      borderColor: color,
      backgroundColor: color + '22',
      fill: true,
      pointRadius: 0,
    },
    extra
  );
}

function chartGate() {
  const gate = { id: 'kovaBuildSteps', open: 0 };
  CHART_GATED_HOOKS.forEach(function (hook, i) {
    gate[hook] = function () {
      return gate.open > i ? undefined : false;
    };
  });
  gate.beforeEvent = function () {
    return gate.open >= CHART_GATED_HOOKS.length ? undefined : false;
  };
  return gate;
}

function chartConfig(scales, tooltip, dataset) {
  return {
    type: 'line',
    data: { labels: new Array(HISTORY_LEN).fill(''), datasets: [dataset] },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: { legend: { display: false }, tooltip: tooltip },
      scales: scales,
    },
  };
}

// A chart on `canvas` behind a gate of its own, built no further than its scales.
function gatedChart(canvas, config) {
  const gate = chartGate();
  config.plugins = [gate];
  const chart = new window.Chart(canvas, config);
  chart.kovaGate = gate;
  return chart;
}

// A chart out of sight (another tab's, or below the fold) takes each reading without drawing
// it, and draws the latest when it comes into sight: an update (scales, ticks, drawing) is a
// long task of the page, four of them at every refresh of the list.
const chartOfCanvas = new WeakMap();
const sightObserver =
  typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(function (entries) {
        entries.forEach(function (entry) {
          const chart = chartOfCanvas.get(entry.target);
          if (!chart) return;
          chart.kovaShown = entry.isIntersecting;
          if (entry.isIntersecting && chart.kovaStale) {
            chart.kovaStale = false;
            chart.update('none');
          }
        });
      })
    : null;

// A chart with its line, built no further than its scales: buildChartStep does the rest.
function makeChart(canvasId, scales, tooltip, dataset) {
  const canvas = $(canvasId);
  if (!canvas || !window.Chart) return null;
  try {
    const chart = gatedChart(canvas, chartConfig(scales, tooltip, dataset));
    if (sightObserver) {
      chartOfCanvas.set(canvas, chart);
      sightObserver.observe(canvas);
    }
    return chart;
  } catch (e) {
    console.warn('chart not drawn', canvasId, e);
    return null;
  }
}

function warmUpChartStep() {
  if (!window.Chart) return;
  try {
    if (!warmUpChart) {
      const canvas = document.createElement('canvas');
      canvas.width = 200;
      canvas.height = 40;
      const config = chartConfig(sparkScales(), { enabled: false }, sparkDataset('#3fb950', activeSessionsHistory));
      // Outside the page a responsive chart has no size and would skip its drawing.
      config.options.responsive = false;
      warmUpChart = gatedChart(canvas, config);
      return;
    }
    buildChartStep(warmUpChart);
    if (warmUpChart.kovaGate.open >= CHART_GATED_HOOKS.length) {
      warmUpChart.destroy();
      warmUpChart = null;
    }
  } catch (e) {
    warmUpChart = null;
  }
}

// Opens the gate of a chart one step further and updates it; the last step draws it.
function buildChartStep(chart) {
  if (!chart || !chart.kovaGate) return;
  const gate = chart.kovaGate;
  if (gate.open >= CHART_GATED_HOOKS.length) return;
  gate.open += 1;
  try {
    chart.update('none');
  } catch (e) {
    console.warn('chart not drawn', chart.canvas && chart.canvas.id, e);
  }
}

// A sparkline's axes are hidden, so their tick labels are never shown: formatting them
// (Intl number formats, text measuring) would be most of the first chart's layout.
function sparkScales() {
  const noLabel = function () {
    return '';
  };
  return { x: { display: false }, y: { display: false, beginAtZero: true, ticks: { callback: noLabel } } };
}

function makeSparkChart(canvasId, dataset) {
  return makeChart(canvasId, sparkScales(), { enabled: false }, dataset);
}

function sparkDataset(color, values) {
  return chartDataset(color, values, { borderWidth: 1.5, tension: 0.35 });
}

// A colour of the current theme, read from the stylesheet each time a chart draws (Chart.js
// takes a function as a scriptable option), so the axis labels stay readable (4.5:1) after a
// theme change; a fixed grey was 2.96:1 on the dark panel and 1.83:1 on the light one.
function themeColor(name, fallback) {
  return function () {
    const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  };
}

function makeStatsChart(canvasId, dataset) {
  return makeChart(canvasId, { x: { display: false }, y: { display: true, beginAtZero: true, ticks: { color: themeColor('--text-secondary', 'rgba(160,160,160,0.7)') } } }, {}, dataset);
}

function statsDataset(color, label, values) {
  return chartDataset(color, values, { borderWidth: 2, tension: 0.3, label: label });
}

function updateCharts() {
  redraw(sidebarSessionsChart, activeSessionsHistory);
  redraw(statsSessionsChart, activeSessionsHistory);
  redraw(sidebarThroughputChart, throughputHistory);
  redraw(statsThroughputChart, throughputHistory);
}
