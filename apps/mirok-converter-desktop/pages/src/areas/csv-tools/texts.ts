// Texts the split and merge pages share, exactly as the program shows them.
export const statusBadges: Record<string, { text: string; tone: "success" | "danger" | "warning" | "brand" }> = {
  succeeded: { text: "已完成", tone: "success" },
  failed: { text: "失败", tone: "danger" },
  cancelled: { text: "已停止", tone: "warning" },
  interrupted: { text: "可恢复", tone: "warning" },
};
export const runningBadge = { text: "进行中", tone: "brand" as const };
// How an ended run ended, in its badge's words; null while it runs.
export const endedBadgeText = (status: string) => (status === "running" ? null : (statusBadges[status] ?? runningBadge).text);

export const profileHint = {
  builtIn: "{encoding} · 内置模板",
  custom: "{encoding} · 自定义模板",
} as const;

// Fills {name} slots of a text.
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (slot, key: string) => (key in values ? String(values[key]) : slot));
}
