const NUMBER_TEXT = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// A typed number entry: an emptied entry reads as 0, a finite number replaces the value,
// anything else (a lone minus sign while typing) leaves it as it was. `null` is an entry whose
// text the browser could not read as a number at all (it then reports an empty value).
export function readNumberEntry(text: string | null, current: number): number {
  if (text === null) return current;
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  if (!NUMBER_TEXT.test(trimmed)) return current;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : current;
}

// The spread's points entries: whatever is not a number gives 0.
export function readPointsEntry(text: string | null): number {
  return readNumberEntry(text, 0);
}

// Margin currency as stored: capitals, at most 11 characters.
export function readCurrencyEntry(text: string): string {
  return text.toUpperCase().slice(0, 11);
}
