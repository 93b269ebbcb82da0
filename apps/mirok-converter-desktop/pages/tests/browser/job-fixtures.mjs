// Small tick files, their profile and job requests for the job page tests.
import { writeFileSync } from "node:fs";
import { join } from "node:path";

const pad = (n, width = 2) => String(n).padStart(width, "0");

// `rows` ticks 700 ms apart from 2 January 2024, with a header row Time,Bid,Ask,Volume.
export function writeTickCsv(dir, name, rows, { badRowAt } = {}) {
  const lines = ["Time,Bid,Ask,Volume"];
  let t = Date.UTC(2024, 0, 2);
  for (let i = 0; i < rows; i++) {
    t += 700;
    const d = new Date(t);
    const stamp = `${d.getUTCFullYear()}.${pad(d.getUTCMonth() + 1)}.${pad(d.getUTCDate())} ` +
      `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}.${pad(d.getUTCMilliseconds(), 3)}`;
    const bid = 1.1 + (i % 50) / 100000;
    lines.push(i === badRowAt ? `${stamp},not-a-price,${(bid + 0.00012).toFixed(5)},1` : `${stamp},${bid.toFixed(5)},${(bid + 0.00012).toFixed(5)},1`);
  }
  const path = join(dir, name);
  writeFileSync(path, lines.join("\n") + "\n");
  return path;
}

export function writeProfile(dir) {
  const profile = {
    profileVersion: 1, id: "job-pages-test", encoding: "UTF-8", bom: false, delimiter: ",",
    header: ["Time", "Bid", "Ask", "Volume"],
    mapping: { timestamp: "Time", bid: "Bid", ask: "Ask", volume: "Volume" },
    timestampFormat: "yyyy.MM.dd HH:mm:ss.SSS", sourceTimezone: "UTC", daylightSavingTime: false,
    ordering: "ascending", decimalSeparator: ".",
  };
  const path = join(dir, "profile.json");
  writeFileSync(path, JSON.stringify(profile));
  return path;
}

export function jobRequest({ id, input, profile, outputDir, symbol = "EURUSD", settings = {} }) {
  return {
    id, input, profile, outputDir, symbol, currency: "USD", digits: 5,
    fxtTimeframes: ["M1"], hstTimeframes: ["M1", "H1"],
    settings: { hashOutputs: true, categorizedOutput: true, ...settings },
  };
}
