// Small tick files in the built-in English template's layout, for the split and merge pages.
import { writeFileSync } from "node:fs";

export const ENGLISH_TEMPLATE_HEADER = "Timestamp,Bid,Ask,Volume";

function stamp(millis) {
  const d = new Date(millis);
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getUTCFullYear()}.${two(d.getUTCMonth() + 1)}.${two(d.getUTCDate())} ${d.toISOString().slice(11, 23)}`;
}

// `count` ticks from `fromMillis`, `stepMillis` apart; the price walks with the index so
// that every line differs.
export function tickLines(fromMillis, count, stepMillis, firstIndex = 0) {
  const lines = [];
  for (let i = 0; i < count; i++) {
    const bid = 1.1 + ((firstIndex + i) % 97) / 100000;
    lines.push(`${stamp(fromMillis + i * stepMillis)},${bid.toFixed(5)},${(bid + 0.00012).toFixed(5)},1`);
  }
  return lines;
}

export function writeTickFile(path, lines) {
  writeFileSync(path, [ENGLISH_TEMPLATE_HEADER, ...lines].join("\n") + "\n");
}
