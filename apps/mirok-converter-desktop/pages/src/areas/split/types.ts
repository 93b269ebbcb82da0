// The split records the page works with, as the bridge types them.
export type {
  CsvSplitMode,
  CsvSplitPreview,
  CsvSplitProgress,
  CsvSplitReport,
  CsvSplitRun,
  CsvSplitSpec,
} from "../../bridge";
