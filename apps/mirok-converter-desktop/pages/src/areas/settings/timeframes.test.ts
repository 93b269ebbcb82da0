import { expect, it } from "vitest";
import { toggleTimeframe } from "./timeframes";

it.each([
  [["M1"], "H1", ["M1", "H1"]],
  [["H4", "M1"], "M5", ["M1", "M5", "H4"]],
  [["M1"], "M1", []],
  [["MN1", "X", "M1"], "D1", ["M1", "D1", "MN1"]],
] as const)("toggling %j with %s gives %j", (current, name, next) =>
  expect(toggleTimeframe(current, name)).toEqual(next));
