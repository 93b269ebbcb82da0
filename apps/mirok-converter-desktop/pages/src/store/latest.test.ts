import { describe, expect, it } from "vitest";
import { latestRequest } from "./latest";

describe("latest request", () => {
  // Each step: take a ticket (its name), or "drop"; then which tickets are still the latest.
  it.each([
    ["a single request", ["a"], ["a"]],
    ["a newer request overtakes an older one", ["a", "b"], ["b"]],
    ["a drop leaves no pending answer", ["a", "drop"], []],
    ["a request after a drop is the latest", ["a", "drop", "b"], ["b"]],
  ])("%s", (_, steps, expected) => {
    const kind = latestRequest();
    const tickets = new Map<string, ReturnType<typeof kind.take>>();
    for (const step of steps) {
      if (step === "drop") kind.drop();
      else tickets.set(step, kind.take());
    }
    expect([...tickets].filter(([, t]) => t.isLatest()).map(([name]) => name)).toEqual(expected);
  });

  it("keeps kinds apart", () => {
    const preview = latestRequest();
    const events = latestRequest();
    const p = preview.take();
    events.take();
    events.drop();
    expect(p.isLatest()).toBe(true);
  });
});
