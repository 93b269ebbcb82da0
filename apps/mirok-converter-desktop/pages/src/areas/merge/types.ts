// The merge records the page works with, as the bridge types them.
export type { CsvMergeProgress, CsvMergeReport, CsvMergeRun, CsvMergeSpec } from "../../bridge";
