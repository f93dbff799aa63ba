// @ts-check
// The text/event-stream format, read incrementally as browsers read it.

/** What browsers wait before reconnecting a dropped stream when the server names no time. */
export const DEFAULT_RETRY_MS = 3000;

/**
 * @typedef {{ type: string, data: string, lastEventId: string }} StreamEvent
 */

/**
 * An incremental parser of a text/event-stream body, as browsers parse one: lines end in
 * CR LF, LF or CR; a blank line dispatches the event (when it has data); ":" starts a
 * comment; "event", "data", "id" and "retry" are the fields, others are ignored; an event
 * the stream ends in the middle of is dropped. push() takes decoded text in pieces of any
 * size; onEvent gets { type, data, lastEventId }, onRetry the milliseconds of a retry field.
 * @param {(ev: StreamEvent) => void} onEvent
 * @param {(ms: number) => void} [onRetry]
 */
export function createEventParser(onEvent, onRetry) {
  let pending = '';
  let started = false;
  let data = '';
  let hasData = false;
  let type = '';
  let lastEventId = '';

  function dispatch() {
    if (hasData) {
      onEvent({ type: type || 'message', data: data, lastEventId: lastEventId });
    }
    data = '';
    hasData = false;
    type = '';
  }

  /** @param {string} text */
  function line(text) {
    if (text === '') return dispatch();
    if (text.charAt(0) === ':') return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.charAt(0) === ' ') value = value.slice(1);
    if (field === 'event') type = value;
    else if (field === 'data') {
      data = hasData ? data + '\n' + value : value;
      hasData = true;
    } else if (field === 'id') {
      if (value.indexOf('\0') < 0) lastEventId = value;
    } else if (field === 'retry') {
      if (/^[0-9]+$/.test(value) && onRetry) onRetry(Number(value));
    }
  }

  return {
    /** @param {string} text */
    push: function (text) {
      pending += text;
      if (!started && pending !== '') {
        started = true;
        if (pending.charCodeAt(0) === 0xfeff) pending = pending.slice(1);
      }
      // Line ends are found from where the last line ended: a piece holding thousands of
      // lines is read once, not once per line.
      const lineEnd = /[\r\n]/g;
      let from = 0;
      for (;;) {
        lineEnd.lastIndex = from;
        const found = lineEnd.exec(pending);
        if (!found) break;
        const at = found.index;
        // A CR at the very end may be the first half of a CR LF still on its way.
        if (pending.charAt(at) === '\r' && at + 1 === pending.length) break;
        line(pending.slice(from, at));
        from = at + (pending.charAt(at) === '\r' && pending.charAt(at + 1) === '\n' ? 2 : 1);
      }
      pending = pending.slice(from);
    },
    // The stream is over: a line cut short by a lone CR is complete, an unfinished event is
    // dropped.
    end: function () {
      if (pending.charAt(pending.length - 1) === '\r') line(pending.slice(0, -1));
      pending = '';
      data = '';
      hasData = false;
      type = '';
    },
    get lastEventId() {
      return lastEventId;
    },
  };
}
