// The window's transport: the web view's script message handler, whose reply resolves the
// call's promise; the program delivers events and channel messages by calling
// window.__MIROK_HOST__.deliver.
import type { HostTransport } from "../bridge-core";

interface WebkitHandler {
  postMessage(body: string): Promise<string>;
}

const webkit = (window as unknown as { webkit?: { messageHandlers?: { mirok?: WebkitHandler } } }).webkit;
const handler = webkit?.messageHandlers?.mirok;
if (handler) {
  const transport: HostTransport = { invoke: (body) => handler.postMessage(body) };
  window.__MIROK_HOST__?.connect(transport);
}
