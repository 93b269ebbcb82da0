// The profile records this section reads, as the profile commands answer them.
export interface TemplateSummary {
  id: string;
  label: string;
  path: string;
  encoding: string;
  builtIn: boolean;
  // Only on custom entries whose files could not be read.
  loadError?: string;
}

export interface CsvProfile {
  id: string;
  encoding: string;
  bom: boolean;
  delimiter: string;
  header: string[];
  mapping: { timestamp: string; bid: string; ask: string; volume: string };
  timestampFormat: string;
  sourceTimezone: string;
  decimalSeparator: string;
}

export interface ProfileSaveResult {
  template: TemplateSummary;
}
