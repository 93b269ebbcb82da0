// A stand-in for window.__MIROK_HOST__: records every call and answers from a table.
import type { MirokHost } from "../../host/bridge-core";

export interface FakeHost {
  calls: { cmd: string; args: Record<string, unknown> }[];
  channels: ((message: unknown) => void)[];
  listeners: Map<string, ((e: { event: string; payload: unknown }) => void)[]>;
  emit(event: string, payload: unknown): void;
}

// `answer` gives a command's answer; throwing a string rejects like a refusing command.
export function installFakeHost(answer: (cmd: string, args: Record<string, unknown>) => unknown): FakeHost {
  const fake: FakeHost = {
    calls: [],
    channels: [],
    listeners: new Map(),
    emit(event, payload) {
      for (const handler of fake.listeners.get(event) ?? []) handler({ event, payload });
    },
  };
  const host: MirokHost = {
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args: args as Record<string, unknown> });
      return answer(cmd, args as Record<string, unknown>);
    },
    async listen(event, handler) {
      const list = fake.listeners.get(event) ?? [];
      list.push(handler as never);
      fake.listeners.set(event, list);
      return () => list.splice(list.indexOf(handler as never), 1);
    },
    createChannel(handler) {
      fake.channels.push(handler as never);
      return { channelId: fake.channels.length };
    },
    deliver() {},
    connect() {},
  };
  (globalThis as { window?: unknown }).window = { __MIROK_HOST__: host };
  return fake;
}
