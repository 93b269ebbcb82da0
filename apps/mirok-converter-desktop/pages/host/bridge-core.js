// The page side of the command bridge, served by the host at /host-bridge.js together
// with the host's transport. The pages only see window.__MIROK_HOST__; which transport
// carries the calls is the host's choice.
(function () {
  "use strict";
  if (window.__MIROK_HOST__) return;

  var listeners = new Map();
  var channels = new Map();
  // Channel ids start at a random point so that a reloaded page never reuses the id of a
  // channel that an earlier page load still receives messages on.
  var nextChannelId = 1 + Math.floor(Math.random() * 0x7fffffff);
  var transport = null;

  function parseReply(text) {
    var reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  function invoke(cmd, args) {
    if (!transport) return Promise.reject("command bridge is not connected");
    var body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return transport.invoke(body).then(parseReply);
  }

  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = { handler: handler };
    set.add(entry);
    return Promise.resolve(function unlisten() {
      set.delete(entry);
    });
  }

  // A per-call channel: messages reach the handler in the order the program sent them,
  // whatever order they arrive in; the end mark frees the channel once all are handed over.
  function createChannel(handler) {
    var id = nextChannelId++;
    channels.set(id, { handler: handler, next: 0, held: new Map(), end: -1 });
    return { channelId: id };
  }

  function releaseIfEnded(id, channel) {
    if (channel.end >= 0 && channel.next >= channel.end) channels.delete(id);
  }

  function deliverChannel(id, index, message) {
    var channel = channels.get(id);
    if (!channel) return;
    channel.held.set(index, message);
    while (channel.held.has(channel.next)) {
      var text = channel.held.get(channel.next);
      channel.held.delete(channel.next);
      channel.next++;
      try {
        channel.handler(JSON.parse(text));
      } catch (e) {
        console.error(e);
      }
    }
    releaseIfEnded(id, channel);
  }

  function deliverEvent(event, payloadText) {
    var set = listeners.get(event);
    if (!set) return;
    var payload = JSON.parse(payloadText);
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  // One batch of messages from the program, as JSON text, in the order sent.
  function deliver(batchText) {
    var batch = JSON.parse(batchText);
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m.type === "event") deliverEvent(m.event, m.payload);
      else if (m.type === "channel") deliverChannel(m.channel, m.index, m.message);
      else if (m.type === "channel-end") {
        var channel = channels.get(m.channel);
        if (channel) {
          channel.end = m.count;
          releaseIfEnded(m.channel, channel);
        }
      }
    }
  }

  function isExternal(url) {
    return /^(https?:|mailto:|tel:)/i.test(url) && new URL(url, location.href).origin !== location.origin;
  }

  // Links to the web, mail or telephone go to the desktop's handler; the page itself never
  // leaves the application's origin.
  document.addEventListener(
    "click",
    function (event) {
      if (event.defaultPrevented || event.button !== 0) return;
      var target = event.target;
      var link = target && target.closest ? target.closest("a[href]") : null;
      if (!link || !isExternal(link.href)) return;
      event.preventDefault();
      invoke("plugin:opener|open_url", { url: link.href }).catch(function (e) {
        console.error(e);
      });
    },
    true
  );

  // alert goes to the host's message box; confirm asks the host's confirmation dialog and
  // answers a promise of the choice, so the page never blocks.
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) }).catch(function (e) {
      console.error(e);
    });
  };
  window.confirm = function (message) {
    return invoke("plugin:dialog|message", {
      message: String(message === undefined ? "" : message),
      buttons: "OkCancel",
    }).then(function (answer) {
      return answer === true;
    });
  };

  window.__MIROK_HOST__ = Object.freeze({
    invoke: invoke,
    listen: listen,
    createChannel: createChannel,
    deliver: deliver,
    connect: function (t) {
      if (!transport) transport = t;
    },
  });
})();
