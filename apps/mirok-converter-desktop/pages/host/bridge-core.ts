// The page side of the command bridge, served by the program at /host-bridge.js together
// with the program's transport (built from these sources into classic scripts). The pages
// only see window.__MIROK_HOST__; which transport carries the calls is the program's choice.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface HostTransport {
  invoke(body: string): Promise<string>;
}

export interface MirokHost {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen<T = unknown>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => void>;
  createChannel<T = unknown>(handler: (message: T) => void): { channelId: number };
  deliver(batchText: string): void;
  connect(transport: HostTransport): void;
}

declare global {
  interface Window {
    __MIROK_HOST__?: MirokHost;
  }
}

interface Channel {
  handler: (message: unknown) => void;
  next: number;
  held: Map<number, string>;
  end: number;
}

type Delivered =
  | { type: "event"; event: string; payload: string }
  | { type: "channel"; channel: number; index: number; message: string }
  | { type: "channel-end"; channel: number; count: number };

interface BridgeWindow {
  __MIROK_HOST__?: MirokHost;
  alert?: (message?: unknown) => void;
  confirm?: (message?: unknown) => unknown;
}

interface BridgeDocument {
  addEventListener(type: "click", listener: (event: MouseEvent) => void, capture: boolean): void;
}

// Installs window.__MIROK_HOST__ once; a second install keeps the first.
export function installBridgeCore(win: BridgeWindow, doc: BridgeDocument, loc: { href: string; origin: string }): void {
  if (win.__MIROK_HOST__) return;

  const listeners = new Map<string, Set<{ handler: (event: HostEvent) => void }>>();
  const channels = new Map<number, Channel>();
  // Channel ids start at a random point so that a reloaded page never reuses the id of a
  // channel that an earlier page load still receives messages on.
  let nextChannelId = 1 + Math.floor(Math.random() * 0x7fffffff);
  let transport: HostTransport | null = null;

  function parseReply(text: string): unknown {
    const reply = JSON.parse(text) as { ok: boolean; value?: unknown; error?: unknown };
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  function invoke(cmd: string, args?: unknown): Promise<unknown> {
    if (!transport) return Promise.reject("command bridge is not connected");
    const body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return transport.invoke(body).then(parseReply);
  }

  function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => void> {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler: handler as (event: HostEvent) => void };
    set.add(entry);
    const owner = set;
    return Promise.resolve(() => {
      owner.delete(entry);
    });
  }

  // A per-call channel: messages reach the handler in the order the program sent them,
  // whatever order they arrive in; the end mark frees the channel once all are handed over.
  function createChannel<T>(handler: (message: T) => void): { channelId: number } {
    const id = nextChannelId++;
    channels.set(id, { handler: handler as (message: unknown) => void, next: 0, held: new Map(), end: -1 });
    return { channelId: id };
  }

  function releaseIfEnded(id: number, channel: Channel): void {
    if (channel.end >= 0 && channel.next >= channel.end) channels.delete(id);
  }

  function deliverChannel(id: number, index: number, message: string): void {
    const channel = channels.get(id);
    if (!channel) return;
    channel.held.set(index, message);
    while (channel.held.has(channel.next)) {
      const text = channel.held.get(channel.next) as string;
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

  function deliverEvent(event: string, payloadText: string): void {
    const set = listeners.get(event);
    if (!set) return;
    const payload: unknown = JSON.parse(payloadText);
    for (const entry of Array.from(set)) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // One batch of messages from the program, as JSON text, in the order sent.
  function deliver(batchText: string): void {
    const batch = JSON.parse(batchText) as Delivered[];
    for (const m of batch) {
      if (m.type === "event") deliverEvent(m.event, m.payload);
      else if (m.type === "channel") deliverChannel(m.channel, m.index, m.message);
      else if (m.type === "channel-end") {
        const channel = channels.get(m.channel);
        if (channel) {
          channel.end = m.count;
          releaseIfEnded(m.channel, channel);
        }
      }
    }
  }

  function isExternal(url: string): boolean {
    return /^(https?:|mailto:|tel:)/i.test(url) && new URL(url, loc.href).origin !== loc.origin;
  }

  // Links to the web, mail or telephone go to the desktop's handler when the user clicks
  // them; a script's click() opens nothing. The page itself never leaves the application's
  // origin.
  doc.addEventListener(
    "click",
    (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      const target = event.target as Element | null;
      const link = target && target.closest ? (target.closest("a[href]") as HTMLAnchorElement | null) : null;
      if (!link || !isExternal(link.href)) return;
      event.preventDefault();
      if (!event.isTrusted) return;
      invoke("plugin:opener|open_url", { url: link.href }).catch((e: unknown) => console.error(e));
    },
    true,
  );

  // alert goes to the program's message box; confirm asks its confirmation dialog and
  // answers a promise of the choice, so the page never blocks.
  win.alert = (message?: unknown) => {
    invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) }).catch((e: unknown) =>
      console.error(e),
    );
  };
  win.confirm = (message?: unknown) =>
    invoke("plugin:dialog|message", {
      message: String(message === undefined ? "" : message),
      buttons: "OkCancel",
    }).then((answer) => answer === true);

  win.__MIROK_HOST__ = Object.freeze({
    invoke,
    listen,
    createChannel,
    deliver,
    connect(t: HostTransport) {
      if (!transport) transport = t;
    },
  });
}
