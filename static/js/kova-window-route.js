// KovaRoute: how a page framed by the Kova host shell reports its route and hears the
// shell's breadcrumb and action clicks. Published as window.KovaRoute.
(function () {
  'use strict';

  function readWindowId() {
    try {
      const id = new URLSearchParams(window.location.search).get('kova_window_id');
      return id === null ? null : id;
    } catch (e) {
      return null;
    }
  }

  const windowId = readWindowId();
  const breadcrumbHandlers = [];
  const actionHandlers = [];

  function framed() {
    try {
      return !!window.parent && window.parent !== window;
    } catch (e) {
      return false;
    }
  }

  function post(type, extra) {
    if (typeof windowId !== 'string' || windowId === '' || !framed()) return;
    const msg = Object.assign({ type: type, window_id: windowId }, extra || {});
    try {
      window.parent.postMessage(msg, '*');
    } catch (e) {
      // A detached frame has nobody to tell.
    }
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

  window.addEventListener('message', function (ev) {
    if (ev.source !== window.parent || ev.source === window) return;
    const data = ev.data;
    if (!data || typeof data !== 'object') return;
    if (data.type === 'kova:breadcrumb') dispatch(breadcrumbHandlers, data.id);
    else if (data.type === 'kova:action') dispatch(actionHandlers, data.id);
  });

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
