// The host's command bridge as the pages see it. The host serves the transport
// (/host-bridge.js); the pages never pick one.

export interface HostEvent<T> {
  event: string;
  payload: T;
}

interface MirokHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => void>;
  createChannel<T>(handler: (message: T) => void): { channelId: number };
}

declare global {
  interface Window {
    __MIROK_HOST__?: MirokHost;
  }
}

function host(): MirokHost {
  const found = window.__MIROK_HOST__;
  if (!found) throw new Error("the command bridge is not available");
  return found;
}

// Sends one command; rejects with the command's error text unchanged. Keys whose value
// is undefined are left out of the argument object.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) clean[key] = value;
  return host().invoke(cmd, clean) as Promise<T>;
}

export function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => void> {
  return host().listen(event, handler);
}

export function createChannel<T>(handler: (message: T) => void): { channelId: number } {
  return host().createChannel(handler);
}
