// The window's transport: the web view's script message handler, whose reply resolves
// the call's promise; the program delivers events and channel messages by calling
// window.__MIROK_HOST__.deliver.
(function () {
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirok;
  if (!handler) return;
  window.__MIROK_HOST__.connect({
    invoke: function (body) {
      return handler.postMessage(body);
    },
  });
})();
