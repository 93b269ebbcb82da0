// The test host's transport: calls are POSTed, and events and channel messages come back
// on one server-sent event stream read with fetch, in the order the program sent them.
// Every request carries the token from the page URL.
(function () {
  "use strict";
  var token = new URLSearchParams(location.search).get("token") || sessionStorage.getItem("mirok-test-host-token") || "";
  sessionStorage.setItem("mirok-test-host-token", token);
  var headers = { "X-Mirok-Token": token };

  function readEvents() {
    fetch("/__bridge/events", { headers: headers, cache: "no-store" })
      .then(function (response) {
        if (!response.ok || !response.body) throw new Error("event stream refused: " + response.status);
        var reader = response.body.getReader();
        var decoder = new TextDecoder();
        var buffer = "";
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) return;
            buffer += decoder.decode(chunk.value, { stream: true });
            var end;
            while ((end = buffer.indexOf("\n\n")) >= 0) {
              var frame = buffer.slice(0, end);
              buffer = buffer.slice(end + 2);
              if (frame.indexOf("data: ") === 0) window.__MIROK_HOST__.deliver(frame.slice(6));
            }
            return pump();
          });
        }
        return pump();
      })
      .catch(function (e) {
        console.error(e);
      });
  }
  readEvents();

  window.__MIROK_HOST__.connect({
    invoke: function (body) {
      return fetch("/__bridge/invoke", {
        method: "POST",
        headers: Object.assign({ "Content-Type": "application/json" }, headers),
        body: body,
      }).then(function (response) {
        return response.text();
      });
    },
  });
})();
