// The typed road to the program: invoke by command name, subscribe to events, create the
// channel of a start call. The program serves the transport (/host-bridge.js); the pages
// never pick one.
import type { MirokHost } from "../../host/bridge-core";
import type { CommandAnswer, CommandArgs, CommandName, EventName, Events } from "./contract";
import { CommandRejection } from "./rejection";

function host(): MirokHost {
  const found = window.__MIROK_HOST__;
  if (!found) throw new Error("the command bridge is not available");
  return found;
}

// Keys whose value is undefined are left out of the argument object.
function withoutUndefined(args: object): Record<string, unknown> {
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) clean[key] = value;
  return clean;
}

// Sends one command. A refusal rejects with a CommandRejection carrying the command's text
// unchanged; a failure of the page itself (no bridge) rejects with an Error.
export async function invoke<K extends CommandName>(cmd: K, args: CommandArgs<K>): Promise<CommandAnswer<K>> {
  try {
    return (await host().invoke(cmd, withoutUndefined(args))) as CommandAnswer<K>;
  } catch (reason) {
    if (typeof reason === "string") throw new CommandRejection(reason);
    throw reason;
  }
}

export type Unsubscribe = () => void;

export function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unsubscribe> {
  try {
    return host().listen<Events[E]>(event, (e) => handler(e.payload));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function createChannel<T>(handler: (message: T) => void): { channelId: number } {
  return host().createChannel<T>(handler);
}
