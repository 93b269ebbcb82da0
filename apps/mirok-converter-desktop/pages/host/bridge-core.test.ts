// The page side of the bridge, installed on a stand-in window.
import { beforeEach, describe, expect, test } from "vitest";
import { installBridgeCore, type MirokHost } from "./bridge-core";

let host: MirokHost;
let fakeWindow: Record<string, unknown>;
beforeEach(() => {
  fakeWindow = {};
  const fakeDocument = { addEventListener() {} };
  installBridgeCore(fakeWindow, fakeDocument, { href: "mirok://app/", origin: "mirok://app" });
  host = fakeWindow.__MIROK_HOST__ as MirokHost;
});

const channelMessage = (channel: number, index: number, message: unknown) => ({
  type: "channel",
  channel,
  index,
  message: JSON.stringify(message),
});

describe("bridge core", () => {
  test("a message that arrives before its predecessors waits for them", () => {
    const got: unknown[] = [];
    const { channelId } = host.createChannel((m) => got.push(m));
    host.deliver(JSON.stringify([channelMessage(channelId, 2, "c"), channelMessage(channelId, 0, "a")]));
    expect(got).toEqual(["a"]);
    host.deliver(JSON.stringify([channelMessage(channelId, 1, "b")]));
    expect(got).toEqual(["a", "b", "c"]);
  });

  test("the end mark frees the channel only once every earlier message is handed over", () => {
    const got: unknown[] = [];
    const { channelId } = host.createChannel((m) => got.push(m));
    host.deliver(JSON.stringify([channelMessage(channelId, 0, 1), { type: "channel-end", channel: channelId, count: 2 }]));
    host.deliver(JSON.stringify([channelMessage(channelId, 1, 2)]));
    host.deliver(JSON.stringify([channelMessage(channelId, 2, 3)])); // after the end: dropped
    expect(got).toEqual([1, 2]);
  });

  test("events reach every listener until it unlistens; replies resolve or reject", async () => {
    const got: unknown[] = [];
    const unlisten = await host.listen("e", (e) => void got.push(e.payload));
    host.deliver(JSON.stringify([{ type: "event", event: "e", payload: '{"n":1}' }, { type: "event", event: "other", payload: "2" }]));
    unlisten();
    host.deliver(JSON.stringify([{ type: "event", event: "e", payload: "3" }]));
    expect(got).toEqual([{ n: 1 }]);

    await expect(host.invoke("x")).rejects.toBe("command bridge is not connected");
    const sent: string[] = [];
    host.connect({
      invoke: async (body) => {
        sent.push(body);
        return JSON.parse(body).cmd === "bad" ? '{"ok":false,"error":"job not found: j"}' : '{"ok":true,"value":null}';
      },
    });
    await expect(host.invoke("cancel_job", { jobId: "j" })).resolves.toBeNull();
    await expect(host.invoke("bad")).rejects.toBe("job not found: j");
    expect(sent[0]).toBe('{"cmd":"cancel_job","args":{"jobId":"j"}}');
  });

  test("alert and confirm go to the host's message box; confirm answers a promise", async () => {
    const sent: unknown[] = [];
    host.connect({
      invoke: async (body) => {
        sent.push(JSON.parse(body));
        return '{"ok":true,"value":false}';
      },
    });
    (fakeWindow.alert as (m: string) => void)("完成");
    await expect((fakeWindow.confirm as (m: string) => Promise<boolean>)("删除？")).resolves.toBe(false);
    expect(sent).toEqual([
      { cmd: "plugin:dialog|message", args: { message: "完成" } },
      { cmd: "plugin:dialog|message", args: { message: "删除？", buttons: "OkCancel" } },
    ]);
  });
});
