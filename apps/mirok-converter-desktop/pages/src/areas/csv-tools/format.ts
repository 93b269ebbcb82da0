// Number, size and path texts shared by the split and merge pages.

const countFormat = new Intl.NumberFormat("zh-CN");

export function formatCount(value: number | null | undefined): string {
  return countFormat.format(value ?? 0);
}

export function formatPercent(fraction: number): string {
  return `${(fraction * 100).toFixed(1)}%`;
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(size: number | null | undefined): string {
  if (!size || size <= 0) return "0 B";
  const k = Math.min(4, Math.floor(Math.log(size) / Math.log(1024)));
  const value = size / 1024 ** k;
  return `${k === 0 ? value.toFixed(0) : value.toFixed(1)} ${SIZE_UNITS[k]}`;
}

// The last non-empty path segment, or the whole text when there is none.
export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

// The part after the last separator, or the whole text when that part is empty.
export function afterLastSeparator(path: string): string {
  const tail = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return tail.length > 0 ? tail : path;
}

export function clamp01(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(1, Math.max(0, value));
}
