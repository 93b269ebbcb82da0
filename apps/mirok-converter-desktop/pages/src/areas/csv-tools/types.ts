// The records the split and merge pages share, as the bridge types them.
export type { CsvToolRunStatus, TemplateSummary } from "../../bridge";
