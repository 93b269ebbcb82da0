// The new-job dialog's state and every rule that changes it, apart from the widgets.
import { defaultFxtHeader, defaultFxtSpread, spreadText, type FxtTab } from "../fxt";
import { shortPath } from "../jobs/format";
import { assetClassLabels, dialogMessages, dialogTexts, policyTexts } from "./texts";
import {
  timeframes,
  type BuiltinTemplates,
  type CreateJobRequest,
  type FxtHeaderProperties,
  type FxtSpreadSettings,
  type MarketContractInference,
  type NewJobPreferences,
  type ProfilePreflightReport,
  type SymbolSpecEntry,
  type TemplateSummary,
  type Timeframe,
} from "./types";

export type { FxtTab };

export interface NewJobForm {
  input: string;
  profile: string;
  outputDir: string;
  specId: string;
  symbol: string;
  currency: string;
  digits: string;
  fxtTimeframes: Timeframe[];
  hstTimeframes: Timeframe[];
  mt5TickCsv: boolean;
  mt5BarCsv: boolean;
  fxtOverflowPolicy: "single" | "split" | "error";
  errorPolicy: "stop" | "skip";
  overwrite: boolean;
  hashOutputs: boolean;
  fxtHeader: FxtHeaderProperties;
  fxtSpread: FxtSpreadSettings;
  customized: boolean;
  fxtTab: FxtTab;
  errorText: string | null;
  wizardOpen: boolean;
  inference: MarketContractInference | null;
  detecting: boolean;
  // The chosen profile read against the file's header: in flight, and what it found wrong (null
  // when it fits or could not be checked: creation then reports any failure itself).
  headerChecking: boolean;
  headerMisfit: string | null;
  creating: boolean;
}

// Profiles a job can use: an unreadable custom profile file is listed by the program
// (so settings can delete it) but is never offered for a job.
export function usableProfiles(templates: BuiltinTemplates): TemplateSummary[] {
  return templates.csvProfiles.filter((p) => p.loadError === undefined);
}

export function initialForm(
  initialInput: string,
  templates: BuiltinTemplates,
  preferences: NewJobPreferences,
): NewJobForm {
  const profiles = usableProfiles(templates);
  const profile = profiles.some((p) => p.path === preferences.defaultProfilePath)
    ? preferences.defaultProfilePath
    : (profiles[0]?.path ?? "");
  const spec = templates.symbolSpecs.find((s) => s.symbol === "EURUSD") ?? templates.symbolSpecs[0];
  return {
    input: initialInput,
    profile,
    outputDir: preferences.defaultOutputDir,
    specId: spec?.id ?? "",
    symbol: spec?.symbol ?? "EURUSD",
    currency: spec?.currency ?? "USD",
    digits: spec ? String(spec.digits) : "5",
    fxtTimeframes: [...preferences.defaultFxtTimeframes],
    hstTimeframes: [...preferences.defaultHstTimeframes],
    mt5TickCsv: preferences.defaultMt5TickCsv,
    mt5BarCsv: preferences.defaultMt5BarCsv,
    fxtOverflowPolicy: preferences.defaultFxtOverflowPolicy,
    errorPolicy: preferences.defaultErrorPolicy,
    overwrite: preferences.defaultOverwrite,
    hashOutputs: preferences.defaultHashOutputs,
    fxtHeader: spec ? { ...spec.fxtHeader } : defaultFxtHeader("USD", 5),
    fxtSpread: { ...defaultFxtSpread },
    customized: false,
    fxtTab: "costs",
    errorText: null,
    wizardOpen: false,
    inference: null,
    detecting: false,
    headerChecking: false,
    headerMisfit: null,
    creating: false,
  };
}

// The digits text as an integer 0..=10, or null.
export function parseDigits(text: string): number | null {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return n >= 0 && n <= 10 ? n : null;
}

function digitsOrFive(text: string): number {
  const trimmed = text.trim();
  return /^-?\d+$/.test(trimmed) ? Number(trimmed) : 5;
}

// The digits the wizard checks prices against.
export function wizardDigits(text: string): number {
  return parseDigits(text) ?? 5;
}

export function selectedSpec(form: NewJobForm, specs: SymbolSpecEntry[]): SymbolSpecEntry | undefined {
  return form.specId === "" ? undefined : specs.find((s) => s.id === form.specId);
}

export function applySpec(
  form: NewJobForm,
  specs: SymbolSpecEntry[],
  id: string,
  withTimeframes: boolean,
): NewJobForm {
  const spec = specs.find((s) => s.id === id);
  if (!spec) return { ...form, specId: id };
  const next: NewJobForm = {
    ...form,
    specId: id,
    symbol: spec.symbol,
    currency: spec.currency,
    digits: String(spec.digits),
    fxtHeader: { ...spec.fxtHeader },
    fxtSpread: { ...defaultFxtSpread },
    customized: false,
  };
  if (withTimeframes) {
    next.fxtTimeframes = [...spec.defaultFxtTimeframes];
    next.hstTimeframes = [...spec.defaultHstTimeframes];
  }
  return next;
}

export function manualReset(form: NewJobForm, currency: string, digits: string): NewJobForm {
  return {
    ...form,
    specId: "",
    fxtHeader: defaultFxtHeader(currency === "" ? "USD" : currency, digitsOrFive(digits)),
    fxtSpread: { ...defaultFxtSpread },
    customized: false,
  };
}

export function editSymbol(form: NewJobForm, symbol: string): NewJobForm {
  return manualReset({ ...form, symbol }, form.currency, form.digits);
}

export function editCurrency(form: NewJobForm, currency: string): NewJobForm {
  return manualReset({ ...form, currency }, currency, form.digits);
}

export function editDigits(form: NewJobForm, digits: string): NewJobForm {
  return manualReset({ ...form, digits }, form.currency, digits);
}

// The 品种模板 drop-down: "" is 手动设置, any other value a spec id.
export function chooseSpec(form: NewJobForm, specs: SymbolSpecEntry[], id: string): NewJobForm {
  return id === "" ? manualReset(form, form.currency, form.digits) : applySpec(form, specs, id, true);
}

export function applyInference(
  form: NewJobForm,
  specs: SymbolSpecEntry[],
  answer: MarketContractInference,
): NewJobForm {
  let next: NewJobForm = { ...form, inference: answer, errorText: null };
  if (answer.symbol != null) next.symbol = answer.symbol;
  if (answer.currency != null) next.currency = answer.currency;
  if (answer.inferredDigits != null) next.digits = String(answer.inferredDigits);
  if (answer.symbolSpecId != null) {
    next = applySpec(next, specs, answer.symbolSpecId, false);
  } else {
    next.specId = "";
    next.fxtHeader = defaultFxtHeader(answer.currency ?? "USD", answer.inferredDigits ?? 5);
    next.fxtSpread = { ...defaultFxtSpread };
    next.customized = false;
  }
  return next;
}

// Why the profile cannot read the file's header, from a preflight of its first lines: the BOM
// and the header must match exactly or every run stops at once. Null when they match.
export function headerMisfit(report: ProfilePreflightReport): string | null {
  const codes = ["bom_mismatch", "header_mismatch"];
  const found = report.issueCounts.some((c) => codes.includes(c.code));
  if (report.headerMatch && !found) return null;
  const details = report.issueExamples.filter((e) => codes.includes(e.code)).map((e) => e.message);
  return dialogMessages.headerMisfit(details.join("; "));
}

// Reading the file's sample for the contract or the header: the create buttons wait for both.
export const isChecking = (form: NewJobForm) => form.detecting || form.headerChecking;

export function inferenceFailed(form: NewJobForm, text: string): NewJobForm {
  return { ...form, inference: null, errorText: dialogMessages.inferenceFailed + text };
}

// Ticking keeps the list in canonical order.
export function toggleTimeframe(list: Timeframe[], timeframe: Timeframe, on: boolean): Timeframe[] {
  return timeframes.filter((t) => (t === timeframe ? on : list.includes(t)));
}

export function validateSubmission(
  form: NewJobForm,
  validateFxtEnvironment: (header: FxtHeaderProperties, spread: FxtSpreadSettings) => string | null | undefined,
): string | null {
  if (form.input === "" || form.profile === "" || form.outputDir === "" || form.symbol.trim() === "") {
    return dialogMessages.incomplete;
  }
  if (form.headerMisfit !== null) return form.headerMisfit;
  if (form.fxtTimeframes.length === 0 && form.hstTimeframes.length === 0 && !form.mt5TickCsv && !form.mt5BarCsv) {
    return dialogMessages.noOutputs;
  }
  if (parseDigits(form.digits) === null) return dialogMessages.badDigits;
  return validateFxtEnvironment(form.fxtHeader, form.fxtSpread) ?? null;
}

export function buildRequest(form: NewJobForm, specs: SymbolSpecEntry[]): CreateJobRequest {
  const symbol = form.symbol.trim().toUpperCase();
  const currency = form.currency.trim().toUpperCase() || "USD";
  const digits = parseDigits(form.digits) ?? 0;
  const spec = selectedSpec(form, specs);
  const matches = spec !== undefined && spec.symbol === symbol && spec.currency === currency && spec.digits === digits;
  return {
    input: form.input,
    profile: form.profile,
    outputDir: form.outputDir,
    symbol,
    currency,
    digits,
    symbolSpec: matches ? spec.path : null,
    fxtTimeframes: [...form.fxtTimeframes],
    hstTimeframes: [...form.hstTimeframes],
    settings: {
      fxtHeader: { ...form.fxtHeader },
      fxtSpread: { ...form.fxtSpread },
      fxtProfileId: spec?.id ?? null,
      fxtProfileLabel: spec?.label ?? dialogTexts.manualSpec,
      fxtCustomized: form.customized,
      errorPolicy: form.errorPolicy,
      rejectPath: null,
      overwrite: form.overwrite,
      fxtOverflowPolicy: form.fxtOverflowPolicy,
      categorizedOutput: true,
      fxtLimitBytes: 9007199254740991,
      maxTicks: null,
      mt5TickCsv: form.mt5TickCsv,
      mt5BarCsv: form.mt5BarCsv,
      hashOutputs: form.hashOutputs,
      verificationLevel: form.hashOutputs ? "strict" : "standard",
      progressEveryRecords: 100000,
      checkpointEveryRecords: 1000000,
      preflightSampleBytes: 4194304,
      diskSafetyRatio: 1.15,
    },
  };
}

// --- Summaries of the inspector and the action bar ---------------------------------

export function contractSummary(form: NewJobForm): string {
  const symbol = form.symbol.trim().toUpperCase() || "未填写品种";
  return `${symbol} · ${form.digits || "-"}${dialogTexts.digitsSuffix}`;
}

export function outputsSummary(form: NewJobForm): string {
  const parts = [
    form.fxtTimeframes.length > 0 ? `FXT ${form.fxtTimeframes.length}周期` : "FXT未启用",
    form.hstTimeframes.length > 0 ? `HST ${form.hstTimeframes.length}周期` : "HST未启用",
  ];
  if (form.mt5TickCsv) parts.push("MT5 Tick");
  if (form.mt5BarCsv) parts.push("MT5 M1");
  return parts.join(" · ");
}

export function fileCount(form: NewJobForm): number {
  return form.fxtTimeframes.length + form.hstTimeframes.length + (form.mt5TickCsv ? 1 : 0) + (form.mt5BarCsv ? 1 : 0);
}

export function environmentSummary(form: NewJobForm): string {
  const h = form.fxtHeader;
  return `${spreadText(form.fxtSpread)} · 佣金 ${h.commissionBase} · Swap ${h.swapLong} / ${h.swapShort} · 1:${h.leverage}`;
}

export function isReady(form: NewJobForm): boolean {
  return (
    form.input !== "" &&
    form.profile !== "" &&
    form.outputDir !== "" &&
    form.symbol.trim() !== "" &&
    fileCount(form) > 0 &&
    form.headerMisfit === null
  );
}

export interface InspectorRow {
  label: string;
  value: string;
  tooltip?: string;
}

export function inspectorRows(form: NewJobForm): InspectorRow[] {
  const t = dialogTexts;
  const count = fileCount(form);
  return [
    { label: t.rowContract, value: contractSummary(form) },
    { label: t.rowOutputs, value: count === 0 ? t.noOutputs : outputsSummary(form) + t.aboutFiles(count) },
    {
      label: t.rowPolicy,
      value: `${policyTexts[form.fxtOverflowPolicy]} · ${form.errorPolicy === "stop" ? t.stopOnBad : t.skipBad}`,
    },
    { label: t.rowVerify, value: form.hashOutputs ? t.verifyHash : t.verifyStandard },
    form.outputDir === ""
      ? { label: t.rowOutputDir, value: t.notSet }
      : { label: t.rowOutputDir, value: shortPath(form.outputDir), tooltip: form.outputDir },
  ];
}

export function actionSummaryTooltip(form: NewJobForm): string {
  const base = `${contractSummary(form)} · ${outputsSummary(form)}`;
  return form.fxtTimeframes.length > 0 ? `${base} · ${environmentSummary(form)}` : base;
}

// The line under the profile choice: detecting, a profile that cannot read the file, recognised,
// or the hint.
export function detectionLine(form: NewJobForm): { kind: "busy" | "misfit" | "done" | "hint"; text: string } {
  const t = dialogTexts;
  if (isChecking(form)) return { kind: "busy", text: t.detecting };
  if (form.headerMisfit !== null) return { kind: "misfit", text: form.headerMisfit };
  const a = form.inference;
  if (!a) return { kind: "hint", text: t.detectHint };
  let text = t.recognisedPrefix + (a.symbol ?? t.unrecognisedSymbol);
  if (a.currency != null) text += ` · ${a.currency}`;
  if (a.inferredDigits != null) text += ` · ${a.inferredDigits}${t.digitsSuffix}`;
  text += a.symbolSpecId != null ? t.matchedSpec : t.genericSpec;
  return { kind: "done", text };
}

export function createButtonText(form: NewJobForm): string {
  if (isChecking(form)) return dialogTexts.detectingLabel;
  if (form.creating) return dialogTexts.creatingLabel;
  return dialogTexts.createAndStart;
}

// The 品种模板 groups in their fixed order; other asset classes are not offered.
export function specGroups(specs: SymbolSpecEntry[]): { label: string; specs: SymbolSpecEntry[] }[] {
  return assetClassLabels
    .map(([assetClass, label]) => ({ label, specs: specs.filter((s) => s.assetClass === assetClass) }))
    .filter((g) => g.specs.length > 0);
}

export interface ProfileOption {
  value: string;
  text: string;
}

export function profileOptions(templates: BuiltinTemplates, profile: string): ProfileOption[] {
  const profiles = usableProfiles(templates);
  const options: ProfileOption[] = [];
  if (profile === "") options.push({ value: "", text: dialogTexts.profilePlaceholder });
  for (const p of profiles) options.push({ value: p.path, text: p.label });
  if (profile !== "" && !profiles.some((p) => p.path === profile)) {
    options.push({ value: profile, text: dialogTexts.customProfilePrefix + shortPath(profile) });
  }
  return options;
}
