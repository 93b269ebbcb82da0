// The stored execution settings of a job, read defensively: records from older versions
// may lack members or hold the settings as JSON text.
import { defaultFxtHeader, defaultFxtSpread, plainNumber, spreadText } from "../fxt/environment";
import type { FxtHeaderProperties, FxtSpreadSettings } from "../fxt/types";
import { JOB_TEXTS as T } from "./texts";
import type { JobRecord } from "./types";

export interface StoredSettings {
  fxtOverflowPolicy: string;
  errorPolicy: string;
  mt5TickCsv: boolean;
  mt5BarCsv: boolean;
  categorizedOutput: boolean;
  fxtHeader: FxtHeaderProperties | null;
  fxtSpread: FxtSpreadSettings | null;
  fxtProfileLabel: string | null;
  fxtCustomized: boolean;
}

function settingsObject(job: Pick<JobRecord, "requestJson">): Record<string, unknown> {
  let value: unknown = job.requestJson;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      value = null;
    }
  }
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export function storedSettings(job: Pick<JobRecord, "requestJson">): StoredSettings {
  const s = settingsObject(job);
  return {
    fxtOverflowPolicy: typeof s.fxtOverflowPolicy === "string" ? s.fxtOverflowPolicy : "single",
    errorPolicy: typeof s.errorPolicy === "string" ? s.errorPolicy : "",
    mt5TickCsv: s.mt5TickCsv === true,
    mt5BarCsv: s.mt5BarCsv === true,
    categorizedOutput: s.categorizedOutput === true,
    fxtHeader: isObject(s.fxtHeader) ? (s.fxtHeader as unknown as FxtHeaderProperties) : null,
    fxtSpread: isObject(s.fxtSpread) ? (s.fxtSpread as unknown as FxtSpreadSettings) : null,
    fxtProfileLabel: typeof s.fxtProfileLabel === "string" && s.fxtProfileLabel !== "" ? s.fxtProfileLabel : null,
    fxtCustomized: s.fxtCustomized === true,
  };
}

// The body of the warning shown for a job stored with a segmented or stopping FXT output;
// null for a single standard FXT file.
export function legacyFxtWarning(settings: StoredSettings): string | null {
  if (settings.fxtOverflowPolicy === "single") return null;
  return T.legacyBody(settings.fxtOverflowPolicy === "split" ? T.legacySplit : T.legacyStop);
}

export interface InfoRow {
  label: string;
  value: string;
}

const periods = (list: string[] | null | undefined) => (list && list.length ? list.join(" · ") : T.notGenerated);

export function contractRows(job: Pick<JobRecord, "fxtTimeframes" | "hstTimeframes">, s: StoredSettings): InfoRow[] {
  return [
    { label: T.fxtPeriods, value: periods(job.fxtTimeframes) },
    { label: T.hstPeriods, value: periods(job.hstTimeframes) },
    { label: T.mt5Tick, value: s.mt5TickCsv ? T.mt5TickOn : T.notGenerated },
    { label: T.mt5Bar, value: s.mt5BarCsv ? T.mt5BarOn : T.notGenerated },
    { label: T.layout, value: s.categorizedOutput ? T.layoutCategorized : T.layoutFlat },
    {
      label: T.fxtOutput,
      value: s.fxtOverflowPolicy === "single" ? T.fxtSingle : s.fxtOverflowPolicy === "split" ? T.fxtSplit : T.fxtStop,
    },
    { label: T.errorPolicy, value: s.errorPolicy === "skip" ? T.errorSkip : T.errorStop },
  ];
}

// The FXT environment the job writes, falling back to the generic one where the stored
// request has none.
export function fxtRows(job: Pick<JobRecord, "currency" | "digits">, s: StoredSettings): InfoRow[] {
  const h = { ...defaultFxtHeader(job.currency ?? "", job.digits ?? 0), ...(s.fxtHeader ?? {}) };
  const spread = s.fxtSpread ? { ...defaultFxtSpread, ...s.fxtSpread } : defaultFxtSpread;
  const n = plainNumber;
  return [
    { label: T.fxtSource, value: (s.fxtProfileLabel ?? T.fxtGenericSource) + (s.fxtCustomized ? T.fxtCustomized : "") },
    { label: T.spread, value: spreadText(spread) },
    { label: T.costs, value: T.costsValue(n(h.commissionBase), n(h.swapLong), n(h.swapShort)) },
    { label: T.contract, value: T.contractValue(n(h.contractSize), n(h.tickSize), n(h.tickValue)) },
    { label: T.lots, value: T.lotsValue(n(h.lotMin), n(h.lotMax), n(h.lotStep), n(h.leverage)) },
    { label: T.protection, value: T.protectionValue(n(h.stopsLevel), n(h.freezeLevel)) },
  ];
}
