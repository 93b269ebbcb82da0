export const TIMEFRAMES = ["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1"] as const;
export type Timeframe = (typeof TIMEFRAMES)[number];

// Adds or removes one timeframe; the result is always in canonical order.
export function toggleTimeframe(current: readonly string[], name: Timeframe): Timeframe[] {
  const set = new Set(current);
  if (set.has(name)) set.delete(name);
  else set.add(name);
  return TIMEFRAMES.filter((tf) => set.has(tf));
}
