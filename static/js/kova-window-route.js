// KovaRoute: how a page framed by the Kova host shell reports its route and hears the
// shell's breadcrumb, action and theme messages. Published as window.KovaRoute.
//
// Only a parent window whose origin is the page's own, or one the service lists in the
// body's data-frame-ancestors (the same list it sends in the page's frame-ancestors
// policy), is a host: messages from any other window are ignored, and nothing is ever
// posted to an origin outside that list.
(function () {
  'use strict';

  // A theme value longer than this is not a colour or a length: refused.
  const MAX_THEME_VALUE = 200;
  // CSS functions a theme value may use; anything else (url(), image-set(), src(), ...)
  // could make the page fetch from elsewhere.
  const THEME_FUNCTIONS = [
    'rgb', 'rgba', 'hsl', 'hsla', 'hwb', 'lab', 'lch', 'oklab', 'oklch', 'color',
    'color-mix', 'light-dark', 'calc', 'min', 'max', 'clamp', 'var',
  ];
  const THEME_NAME = /^--[A-Za-z0-9_-]{1,64}$/;

  function readWindowId() {
    try {
      const id = new URLSearchParams(window.location.search).get('kova_window_id');
      return id === null ? null : id;
    } catch (e) {
      return null;
    }
  }

  // The page's own origin plus the listed ones; entries that are not plain origins are dropped.
  function readTrustedOrigins() {
    const out = [window.location.origin];
    const listed = (document.body && document.body.getAttribute('data-frame-ancestors')) || '';
    listed.split(/[\s,]+/).forEach(function (entry) {
      if (entry === '') return;
      try {
        const origin = new URL(entry).origin;
        if (origin === entry.replace(/\/$/, '') && out.indexOf(origin) < 0) out.push(origin);
      } catch (e) {
        // not an origin
      }
    });
    return out;
  }

  const windowId = readWindowId();
  const trustedOrigins = readTrustedOrigins();
  const breadcrumbHandlers = [];
  const actionHandlers = [];

  function framed() {
    try {
      return !!window.parent && window.parent !== window;
    } catch (e) {
      return false;
    }
  }

  function isTrustedOrigin(origin) {
    return trustedOrigins.indexOf(origin) >= 0;
  }

  // The parent's origin when the browser tells it (Chromium and WebKit do); else null.
  function knownParentOrigin() {
    try {
      const ancestors = window.location.ancestorOrigins;
      if (ancestors && ancestors.length > 0) return ancestors[0];
    } catch (e) {
      // not offered
    }
    return null;
  }

  // Posts to the parent under each trusted origin it may have: the browser delivers a
  // message only when the target origin matches the parent's, so at most one copy arrives
  // and an untrusted parent gets none.
  function postToHost(msg) {
    if (!framed()) return;
    const known = knownParentOrigin();
    const targets = known !== null ? (isTrustedOrigin(known) ? [known] : []) : trustedOrigins;
    targets.forEach(function (origin) {
      try {
        window.parent.postMessage(msg, origin);
      } catch (e) {
        // A detached frame has nobody to tell.
      }
    });
  }

  function post(type, extra) {
    if (typeof windowId !== 'string' || windowId === '' || !framed()) return;
    postToHost(Object.assign({ type: type, window_id: windowId }, extra || {}));
  }

  function dispatch(handlers, id) {
    handlers.forEach(function (fn) {
      try {
        fn(id);
      } catch (e) {
        console.warn('KovaRoute handler failed', e);
      }
    });
  }

  // A theme value that can only describe a colour, length or similar: no escapes, no
  // at-rules, no markup, and no function outside THEME_FUNCTIONS.
  function safeThemeValue(value) {
    if (typeof value !== 'string' && typeof value !== 'number') return false;
    const text = String(value);
    if (text.length > MAX_THEME_VALUE || /[\\@<>{};]/.test(text)) return false;
    const calls = text.match(/[A-Za-z0-9_-]*\s*\(/g) || [];
    return calls.every(function (call) {
      const name = call.replace(/\s*\($/, '').toLowerCase();
      return name === '' || THEME_FUNCTIONS.indexOf(name) >= 0;
    });
  }

  function applyHostTheme(msg) {
    const root = document.documentElement;
    const vars = msg.vars;
    if (vars && typeof vars === 'object') {
      Object.keys(vars).forEach(function (name) {
        if (name.indexOf('--') !== 0) return;
        if (!THEME_NAME.test(name) || !safeThemeValue(vars[name])) {
          console.warn('kova:theme value refused', name);
          return;
        }
        root.style.setProperty(name, String(vars[name]));
      });
    }
    if (msg.mode) root.setAttribute('data-bs-theme', String(msg.mode));
  }

  window.addEventListener('message', function (ev) {
    if (ev.source !== window.parent || !isTrustedOrigin(ev.origin)) return;
    const data = ev.data;
    if (!data || typeof data !== 'object') return;
    // Unframed, the page is its own parent: its own theme messages apply, but breadcrumbs
    // and actions come only from a real host.
    if (data.type === 'kova:theme') applyHostTheme(data);
    else if (ev.source === window) return;
    else if (data.type === 'kova:breadcrumb') dispatch(breadcrumbHandlers, data.id);
    else if (data.type === 'kova:action') dispatch(actionHandlers, data.id);
  });

  // The host pushes its current theme once it hears that the page is ready.
  if (framed()) postToHost({ type: 'kova:theme-ready' });

  window.KovaRoute = {
    windowId: windowId,
    push: function (route) {
      post('kova:route', Object.assign({ mode: 'push' }, route || {}));
    },
    replace: function (route) {
      post('kova:route', Object.assign({ mode: 'replace' }, route || {}));
    },
    back: function () {
      post('kova:back');
    },
    forward: function () {
      post('kova:forward');
    },
    onBreadcrumb: function (fn) {
      if (typeof fn === 'function') breadcrumbHandlers.push(fn);
    },
    onAction: function (fn) {
      if (typeof fn === 'function') actionHandlers.push(fn);
    },
  };
})();
