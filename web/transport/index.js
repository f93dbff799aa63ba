// How the page reaches the service with its access token:
// - the token handed over in the address's fragment (never sent to a server, never in an
//   access log), taken out of the address so it stays out of the history;
// - live event streams read with fetch, since an EventSource cannot send an Authorization
//   header: an incremental event-stream parser and a stream object that behaves like an
//   EventSource (states, events, reconnection with Last-Event-ID and the server's retry time).
// Published as window.KovaTransport; under node it is a CommonJS module for the unit tests.
(function (global) {
  'use strict';

  // The bytes a token may hold: letters, digits and - _ . ~ (what the service accepts).
  const TOKEN_CHARS = /^[A-Za-z0-9._~-]+$/;
  const TOKEN_PARAM = 'token=';
  // What browsers wait before reconnecting a dropped stream when the server names no time.
  const DEFAULT_RETRY_MS = 3000;

  function decodeOrNull(s) {
    try {
      return decodeURIComponent(s);
    } catch (e) {
      return null;
    }
  }

  // Splits the access token out of a location.hash. The token is either the whole fragment
  // ("#token=T") or a parameter of the route ("#/sessions/4?line=2&token=T"). Gives
  // { token, hash }: token is null when the fragment has none, '' when it has one that is not
  // a token; hash is the fragment without it (the route and its other parameters), '' when
  // nothing is left.
  function takeFragmentToken(hash) {
    const whole = hash == null ? '' : String(hash);
    const body = whole.charAt(0) === '#' ? whole.slice(1) : whole;
    let route;
    let query;
    if (body.indexOf(TOKEN_PARAM) === 0) {
      route = '';
      query = body;
    } else {
      const q = body.indexOf('?');
      if (q < 0) return { token: null, hash: whole };
      route = body.slice(0, q);
      query = body.slice(q + 1);
    }
    let token = null;
    const kept = [];
    query.split('&').forEach(function (piece) {
      if (piece.indexOf(TOKEN_PARAM) === 0) {
        if (token === null) token = decodeOrNull(piece.slice(TOKEN_PARAM.length)) || '';
      } else if (piece !== '') {
        kept.push(piece);
      }
    });
    if (token === null) return { token: null, hash: whole };
    if (!TOKEN_CHARS.test(token)) token = '';
    let rest = route;
    if (kept.length) rest += '?' + kept.join('&');
    return { token: token, hash: rest === '' ? '' : '#' + rest };
  }

  function isToken(text) {
    return typeof text === 'string' && TOKEN_CHARS.test(text);
  }

  // An incremental parser of a text/event-stream body, as browsers parse one: lines end in
  // CR LF, LF or CR; a blank line dispatches the event (when it has data); ":" starts a
  // comment; "event", "data", "id" and "retry" are the fields, others are ignored; an event
  // the stream ends in the middle of is dropped. push() takes decoded text in pieces of any
  // size; onEvent gets { type, data, lastEventId }, onRetry the milliseconds of a retry field.
  function createEventParser(onEvent, onRetry) {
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

  // A live stream read with fetch. Like an EventSource: readyState CONNECTING, OPEN or CLOSED;
  // "open" on every connection; an event per dispatched event, named by its type; "error" when
  // a connection drops (then it reconnects after the retry time, sending Last-Event-ID) or when
  // an answer is not a stream (then it stays CLOSED; the event carries the HTTP status).
  // options.headers() gives the request headers of each connection (the credential).
  function openEventStream(url, options) {
    const opts = options || {};
    const listeners = {};
    let retryMs = opts.retryMs || DEFAULT_RETRY_MS;
    let lastEventId = '';
    let controller = null;
    let timer = null;
    const stream = {
      url: url,
      readyState: 0,
      addEventListener: function (type, fn) {
        (listeners[type] = listeners[type] || []).push(fn);
      },
      removeEventListener: function (type, fn) {
        const list = listeners[type] || [];
        const i = list.indexOf(fn);
        if (i >= 0) list.splice(i, 1);
      },
      close: function () {
        stream.readyState = 2;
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
      return stream.readyState === 2;
    }

    function reconnectLater() {
      if (closed()) return;
      stream.readyState = 0;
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
      stream.readyState = 1;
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

  const api = {
    CONNECTING: 0,
    OPEN: 1,
    CLOSED: 2,
    DEFAULT_RETRY_MS: DEFAULT_RETRY_MS,
    takeFragmentToken: takeFragmentToken,
    isToken: isToken,
    createEventParser: createEventParser,
    openEventStream: openEventStream,
  };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else global.KovaTransport = api;
})(typeof self !== 'undefined' ? self : this);
