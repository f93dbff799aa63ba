// @ts-nocheck -- typed loosely by design: it stands in for EventSource.
// Live event streams read with fetch, since an EventSource cannot send an Authorization
// header: a stream object that behaves like an EventSource (states, events, reconnection
// with Last-Event-ID and the server's retry time).
import { DEFAULT_RETRY_MS, createEventParser } from './events.js';

/** The stream's readyState values, as EventSource's. */
export const CONNECTING = 0;
export const OPEN = 1;
export const CLOSED = 2;

// A live stream read with fetch. Like an EventSource: readyState CONNECTING, OPEN or CLOSED;
// "open" on every connection; an event per dispatched event, named by its type; "error" when
// a connection drops (then it reconnects after the retry time, sending Last-Event-ID) or when
// an answer is not a stream (then it stays CLOSED; the event carries the HTTP status).
// options.headers() gives the request headers of each connection (the credential).
export function openEventStream(url, options) {
  const opts = options || {};
  const listeners = {};
  let retryMs = opts.retryMs || DEFAULT_RETRY_MS;
  let lastEventId = '';
  let controller = null;
  let timer = null;
  const stream = {
    url: url,
    readyState: CONNECTING,
    addEventListener: function (type, fn) {
      (listeners[type] = listeners[type] || []).push(fn);
    },
    removeEventListener: function (type, fn) {
      const list = listeners[type] || [];
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    },
    close: function () {
      stream.readyState = CLOSED;
      if (timer) clearTimeout(timer);
      timer = null;
      if (controller) controller.abort();
      controller = null;
    },
  };

  function emit(ev) {
    (listeners[ev.type] || []).slice().forEach(function (fn) {
      try {
        fn.call(stream, ev);
      } catch (e) {
        setTimeout(function () {
          throw e;
        }, 0);
      }
    });
  }

  function closed() {
    return stream.readyState === CLOSED;
  }

  function reconnectLater() {
    if (closed()) return;
    stream.readyState = CONNECTING;
    emit({ type: 'error', status: 0 });
    if (closed()) return;
    timer = setTimeout(connect, retryMs);
  }

  function fail(status) {
    stream.close();
    emit({ type: 'error', status: status });
  }

  async function read(body, signal) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    const parser = createEventParser(
      function (ev) {
        lastEventId = ev.lastEventId;
        if (!signal.aborted) emit(ev);
      },
      function (ms) {
        retryMs = ms;
      }
    );
    for (;;) {
      const part = await reader.read();
      if (signal.aborted) return;
      if (part.done) break;
      parser.push(decoder.decode(part.value, { stream: true }));
    }
    parser.push(decoder.decode());
    parser.end();
  }

  async function connect() {
    timer = null;
    if (closed()) return;
    const own = new AbortController();
    controller = own;
    const headers = Object.assign({ Accept: 'text/event-stream' }, opts.headers ? opts.headers() : {});
    if (lastEventId !== '') headers['Last-Event-ID'] = lastEventId;
    let resp;
    try {
      resp = await fetch(url, { headers: headers, cache: 'no-store', credentials: 'same-origin', signal: own.signal });
    } catch (e) {
      if (!own.signal.aborted) reconnectLater();
      return;
    }
    if (own.signal.aborted) return;
    const type = resp.headers.get('content-type') || '';
    if (resp.status !== 200 || !/^text\/event-stream\b/i.test(type) || !resp.body) {
      own.abort();
      fail(resp.status);
      return;
    }
    stream.readyState = OPEN;
    emit({ type: 'open' });
    try {
      await read(resp.body, own.signal);
    } catch (e) {
      // a dropped connection: reconnect below
    }
    if (!own.signal.aborted) reconnectLater();
  }

  connect();
  return stream;
}
