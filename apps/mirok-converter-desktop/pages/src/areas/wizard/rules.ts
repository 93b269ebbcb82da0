import { issueLabels, roleLabels, wizardTexts } from "./texts";
import type { ColumnRole, CsvProfile, InspectionFields, PreflightFields } from "./types";

export const inspectionOptions = { maxSampleBytes: 262144, maxSampleRows: 200, previewRows: 8 } as const;
export const preflightOptions = { maxSampleBytes: 67108864, maxRows: 100000, maxIssueExamples: 30 } as const;

export const timestampFormats = [
  "yyyy.MM.dd HH:mm:ss.SSS",
  "yyyy-MM-dd HH:mm:ss.SSS",
  "yyyy/MM/dd HH:mm:ss.SSS",
  "yyyy.MM.dd HH:mm:ss",
  "yyyy-MM-dd HH:mm:ss",
  "yyyy/MM/dd HH:mm:ss",
  "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
  "unixMillis",
  "unixSeconds",
] as const;

export const columnRoles: readonly ColumnRole[] = ["timestamp", "bid", "ask", "volume"];
export { roleLabels };

// A profile id from the source file's name: lower case, runs of anything outside
// [a-z0-9_-] folded to one "_", at most 48 characters, then "_v1".
export function customProfileIdFromPath(path: string): string {
  const name = path.split(/[/\\]/).pop() ?? "";
  let stem = name.replace(/\.[^.]+$/, "");
  if (stem === "") stem = "customer";
  let id = stem
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "_")
    .replace(/^_+|_+$/g, "");
  // Slice by code points; after folding only ASCII remains, so this is plain.
  id = id.slice(0, 48);
  if (id === "") id = "customer";
  return `${id}_v1`;
}

export function proposeProfile(report: InspectionFields, input: string): CsvProfile {
  const column = (role: ColumnRole, fallback: number) =>
    report.columnSuggestions.find((s) => s.role === role && s.selected)?.columnName ??
    report.header[fallback] ??
    "";
  return {
    profileVersion: 1,
    id: customProfileIdFromPath(input),
    encoding: report.selectedEncoding ?? "UTF-8",
    bom: report.bomPresent,
    delimiter: report.selectedDelimiter ?? ",",
    header: [...report.header],
    mapping: {
      timestamp: column("timestamp", 0),
      bid: column("bid", 1),
      ask: column("ask", 2),
      volume: column("volume", 3),
    },
    timestampFormat: report.timestampFormatSuggestions[0]?.format ?? timestampFormats[0],
    sourceTimezone: "UTC",
    daylightSavingTime: false,
    ordering: "ascending",
    decimalSeparator: report.decimalSeparatorSuggestions[0]?.separator ?? ".",
    notes: [wizardTexts.proposalNote],
  };
}

export function delimiterLabel(delimiter: string | null | undefined): string {
  switch (delimiter ?? "") {
    case "\t":
      return "Tab（制表符）";
    case ",":
      return "逗号 ,";
    case ";":
      return "分号 ;";
    case "|":
      return "竖线 |";
    case "":
      return wizardTexts.needsConfirm;
    default:
      return delimiter as string;
  }
}

export function issueLabel(code: string): string {
  return issueLabels[code] ?? code;
}

function distinct(values: string[]): string[] {
  return [...new Set(values)];
}

export function encodingOptions(report: InspectionFields): string[] {
  return distinct(report.encodingCandidates.map((c) => c.encoding));
}

export function delimiterOptions(report: InspectionFields): string[] {
  return distinct(report.delimiterCandidates.filter((c) => c.modalColumnCount > 1).map((c) => c.delimiter));
}

// A drop-down shows the proposal's value even when the report did not offer it.
export function withCurrent(options: string[], current: string): string[] {
  return current === "" || options.includes(current) ? options : [current, ...options];
}

export function candidateText(c: { encoding: string; score: number; valid: boolean }): string {
  return `${c.encoding} · ${Math.round(c.score)}${wizardTexts.scoreSuffix}${c.valid ? "" : wizardTexts.decodeErrors}`;
}

export interface SummaryTile {
  title: string;
  value: string;
  note: string;
}

export function summaryTiles(
  report: InspectionFields,
  formatBytes: (n: number) => string,
): SummaryTile[] {
  const t = wizardTexts;
  return [
    { title: t.tileSource, value: formatBytes(report.inputBytes), note: report.truncated ? t.tileSampled : t.tileWholeFile },
    {
      title: t.tileEncoding,
      value: report.selectedEncoding ?? t.needsConfirm,
      note: `${Math.round(report.encodingCandidates[0]?.score ?? 0)}${t.scoreSuffix}`,
    },
    {
      title: t.tileDelimiter,
      value: delimiterLabel(report.selectedDelimiter),
      note: `${report.header.length}${t.columnsSuffix}`,
    },
    {
      title: t.tileFields,
      value: `${report.columnSuggestions.filter((s) => s.selected).length}${t.fieldsOf}`,
      note: `${report.sampledRows}${t.sampleRowsSuffix}`,
    },
  ];
}

export function preflightLine(report: PreflightFields, formatCount: (n: number) => string): string {
  const line = `检查 ${formatCount(report.sampledRows)} 行 · 有效 ${formatCount(report.validRows)} · 异常 ${formatCount(report.invalidRows)}`;
  return report.truncated ? line + wizardTexts.notFullyScanned : line;
}

export function issueTags(report: PreflightFields, formatCount: (n: number) => string): string[] {
  return report.issueCounts.map((i) => `${issueLabel(i.code)} ${formatCount(i.count)}`);
}

// Fields whose change makes an earlier preflight stale.
export type ProposalEdit =
  | { field: "encoding" | "delimiter" | "timestampFormat" | "sourceTimezone" | "decimalSeparator" | "id"; value: string }
  | { field: "mapping"; role: ColumnRole; value: string };

export function editProposal(proposal: CsvProfile, edit: ProposalEdit): CsvProfile {
  if (edit.field === "mapping") return { ...proposal, mapping: { ...proposal.mapping, [edit.role]: edit.value } };
  return { ...proposal, [edit.field]: edit.value };
}

export function defaultLabel(id: string): string {
  return wizardTexts.defaultLabelPrefix + id;
}

// The program's answer when a save would overwrite a custom profile with the same id.
export function isExistingProfileError(text: string): boolean {
  return text.startsWith("custom Profile already exists: ");
}
