// @ts-check
// The worker figures of the runner's health answer ({workers: {idle, busy, total}}), where it
// has them as whole numbers. Pure: no page needed, unit-tested with node.

/**
 * @typedef {{ idle: string | null, busy: string, total: string }} WorkerFigures
 */

/**
 * The figures to show, as text, or null when the answer does not report them: busy and
 * total are needed (total, when missing, is idle + busy); idle may be missing on its own.
 * @param {unknown} health
 * @returns {WorkerFigures | null}
 */
export function workerFigures(health) {
  const w = health && typeof health === 'object' ? /** @type {any} */ (health).workers : null;
  const idle = w ? count(w.idle) : null;
  const busy = w ? count(w.busy) : null;
  let total = w ? count(w.total) : null;
  if (total === null && idle !== null && busy !== null) total = String(Number(idle) + Number(busy));
  return busy !== null && total !== null ? { idle: idle, busy: busy, total: total } : null;
}

/**
 * @param {unknown} v
 * @returns {string | null}
 */
function count(v) {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? String(v) : null;
}
