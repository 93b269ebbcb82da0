import "./workspace.css";
import { useEffect, useMemo, useState } from "react";
import {
  Badge,
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  Select,
  Spinner,
  Switch,
  Text,
  Tooltip,
} from "@fluentui/react-components";
import {
  CheckmarkCircle16Regular,
  Folder16Regular,
  Info16Regular,
  Play16Regular,
  Search16Regular,
  ShieldCheckmark20Regular,
  Warning16Regular,
} from "@fluentui/react-icons";
import { ProfileWizard } from "../wizard/ProfileWizard";
import { FxtEnvironmentEditor, validateFxtEnvironment } from "../fxt";
import {
  actionSummaryTooltip,
  applyInference,
  buildRequest,
  chooseSpec,
  contractSummary,
  createButtonText,
  detectionLine,
  editCurrency,
  editDigits,
  editSymbol,
  headerMisfit,
  inferenceFailed,
  initialForm,
  inspectorRows,
  isChecking,
  isReady,
  outputsSummary,
  profileOptions,
  selectedSpec,
  specGroups,
  validateSubmission,
  wizardDigits,
  type NewJobForm,
} from "./rules";
import { chooseCsvFile, chooseDirectory, chooseProfileFile } from "../../bridge/client";
import { rejectionText } from "../../bridge/rejection";
import { latestRequest, useStore } from "../../store";
import { FullText } from "../../theme/FullText";
import { dialogMessages, dialogTexts as t } from "./texts";
import { TimeframePicker } from "./TimeframePicker";
import type { BuiltinTemplates, CreateJobRequest, NewJobPreferences, TemplateSummary } from "./types";

// The dialog as the shell shows it: open while the store says so, with the catalogue and
// the preferences as they are when it opens.
export function NewJobDialog() {
  const open = useStore((s) => s.newJobOpen);
  const initialInput = useStore((s) => s.newJobInput);
  const templates = useStore((s) => s.templates);
  const preferences = useStore((s) => s.preferences);
  const closeNewJob = useStore((s) => s.closeNewJob);
  const createJob = useStore((s) => s.createJob);
  const upsertProfile = useStore((s) => s.upsertProfile);
  return (
    <NewJobDialogView
      open={open}
      initialInput={initialInput}
      templates={templates}
      preferences={preferences}
      onOpenChange={(next) => (next ? undefined : closeNewJob())}
      onCreate={async (request, start) => {
        await createJob(request, start);
      }}
      onProfileSaved={upsertProfile}
    />
  );
}

export interface NewJobDialogProps {
  open: boolean;
  initialInput: string;
  templates: BuiltinTemplates;
  preferences: NewJobPreferences;
  onOpenChange: (open: boolean) => void;
  onCreate: (request: CreateJobRequest, start: boolean) => Promise<void>;
  onProfileSaved: (template: TemplateSummary) => void;
}

// Kept across openings: an answer to an earlier opening's request is never applied.
const inferences = latestRequest();
const headerChecks = latestRequest();

export function NewJobDialogView(props: NewJobDialogProps) {
  const { open, initialInput, templates, preferences, onOpenChange, onCreate, onProfileSaved } = props;
  const inferMarketContract = useStore((s) => s.inferMarketContract);
  const checkProfileHeader = useStore((s) => s.checkProfileHeader);
  const [form, setForm] = useState<NewJobForm | null>(null);
  const [initialised, setInitialised] = useState(false);

  // Each opening starts from the inputs as they are now; later changes of the inputs
  // while open do not reset the form.
  if (open && !initialised) {
    setInitialised(true);
    setForm(initialForm(initialInput, templates, preferences));
  } else if (!open && initialised) {
    setInitialised(false);
  }

  const input = form?.input ?? "";
  const profile = form?.profile ?? "";
  // A closed dialog drops the inference it was waiting for.
  useEffect(() => {
    if (!open) {
      inferences.drop();
      headerChecks.drop();
    }
  }, [open]);
  // Before anything is created, the chosen profile must be able to read the file at all.
  useEffect(() => {
    if (!open || input === "" || profile === "") return;
    const request = headerChecks.take();
    setForm((f) => f && { ...f, headerChecking: true, headerMisfit: null });
    checkProfileHeader(input, profile)
      .then(
        (report) => {
          if (request.isLatest()) setForm((f) => f && { ...f, headerMisfit: headerMisfit(report) });
        },
        () => {
          // Unchecked: the contract inference and the creation answer with the failure's text.
        },
      )
      .finally(() => {
        if (request.isLatest()) setForm((f) => f && { ...f, headerChecking: false });
      });
  }, [open, input, profile, checkProfileHeader]);
  useEffect(() => {
    if (!open || input === "" || profile === "") return;
    const request = inferences.take();
    setForm((f) => f && { ...f, detecting: true });
    inferMarketContract(input, profile).then(
      (answer) => {
        if (!request.isLatest()) return;
        setForm((f) => f && applyInference(f, templates.symbolSpecs, answer));
      },
      (e: unknown) => {
        if (!request.isLatest()) return;
        setForm((f) => f && inferenceFailed(f, rejectionText(e)));
      },
    ).finally(() => {
      if (request.isLatest()) setForm((f) => f && { ...f, detecting: false });
    });
    // The catalogue is read when the answer arrives, not a reason to ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, input, profile]);

  const close = () => {
    if (form?.creating) return;
    onOpenChange(false);
  };

  return (
    <Dialog open={open} modalType="modal" onOpenChange={(_, d) => (d.open ? undefined : close())}>
      <DialogSurface className="new-job-dialog" aria-describedby={undefined}>
        {form && (
          <DialogBody>
            <DialogBodyContent
              form={form}
              setForm={setForm}
              templates={templates}
              onCreate={onCreate}
              onProfileSaved={onProfileSaved}
              onCancel={close}
            />
          </DialogBody>
        )}
      </DialogSurface>
    </Dialog>
  );
}

interface ContentProps {
  form: NewJobForm;
  setForm: React.Dispatch<React.SetStateAction<NewJobForm | null>>;
  templates: BuiltinTemplates;
  onCreate: (request: CreateJobRequest, start: boolean) => Promise<void>;
  onProfileSaved: (template: TemplateSummary) => void;
  onCancel: () => void;
}

function DialogBodyContent({ form, setForm, templates, onCreate, onProfileSaved, onCancel }: ContentProps) {
  const specs = templates.symbolSpecs;
  const update = (change: (f: NewJobForm) => NewJobForm) => setForm((f) => f && change(f));
  const set = (patch: Partial<NewJobForm>) => update((f) => ({ ...f, ...patch }));
  const groups = useMemo(() => specGroups(specs), [specs]);
  const ready = isReady(form);
  const spec = selectedSpec(form, specs);

  const choose = async (pick: () => Promise<string | null>, apply: (path: string) => Partial<NewJobForm>) => {
    try {
      const path = await pick();
      if (path !== null) set(apply(path));
    } catch (e) {
      set({ errorText: rejectionText(e) });
    }
  };

  const submit = async (start: boolean) => {
    const message = validateSubmission(form, validateFxtEnvironment);
    if (message !== null) {
      set({ errorText: message });
      return;
    }
    set({ creating: true, errorText: null });
    try {
      await onCreate(buildRequest(form, specs), start);
    } catch (e) {
      set({ errorText: rejectionText(e) });
    } finally {
      set({ creating: false });
    }
  };

  const openWizard = () =>
    set(form.input === "" ? { errorText: dialogMessages.noInputForWizard } : { wizardOpen: true, errorText: null });

  const detection = detectionLine(form);
  const createBlocked = form.creating || isChecking(form) || form.wizardOpen;

  return (
    <>
      <DialogTitle className="new-job-title">
        <div>
          <Text size={200} className="mk-muted">
            {t.title}
          </Text>
          <div className="new-job-heading">{t.heading}</div>
          <Text size={200} className="mk-muted">
            {t.subtitle}
          </Text>
        </div>
        <div className="new-job-safety">
          <ShieldCheckmark20Regular />
          <div>
            <div>{t.readOnly}</div>
            <Text size={200} className="mk-muted">
              {t.writesOnly}
            </Text>
          </div>
        </div>
      </DialogTitle>
      <DialogContent className={form.wizardOpen ? "new-job-content wizard-expanded" : "new-job-content"}>
        {form.errorText !== null && (
          <MessageBar intent="error" className="new-job-error">
            <MessageBarBody>{form.errorText}</MessageBarBody>
          </MessageBar>
        )}
        <div className="new-job-columns">
          <div className="new-job-column">
            <Section no={t.section1No} title={t.section1Title} note={t.section1Note}>
              <Field label={t.input} required>
                <div className="new-job-path-row">
                  <Tooltip content={form.input || t.inputPlaceholder} relationship="description">
                    <Input readOnly value={form.input} placeholder={t.inputPlaceholder} className="new-job-path" />
                  </Tooltip>
                  <Button
                    icon={<Folder16Regular />}
                    aria-label={`${t.input}${t.choose}`}
                    onClick={() =>
                      void choose(chooseCsvFile, (input) => ({ input, inference: null, errorText: null }))
                    }
                  >
                    {t.choose}
                  </Button>
                </div>
              </Field>
              <Field label={t.profile} required>
                <div className="new-job-path-row">
                  <Select
                    className="new-job-path"
                    value={form.profile}
                    onChange={(_, d) => set({ profile: d.value, inference: null })}
                  >
                    {profileOptions(templates, form.profile).map((o) => (
                      <option key={o.value} value={o.value}>
                        {o.text}
                      </option>
                    ))}
                  </Select>
                  <Button
                    icon={<Folder16Regular />}
                    onClick={() =>
                      void choose(chooseProfileFile, (profile) => ({ profile, inference: null }))
                    }
                  >
                    {t.browseProfile}
                  </Button>
                  <Button appearance="primary" icon={<Search16Regular />} onClick={openWizard}>
                    {t.smartAdapt}
                  </Button>
                </div>
              </Field>
              <div className="new-job-detection" role="status" data-state={detection.kind}>
                {detection.kind === "busy" ? (
                  <Spinner size="extra-tiny" />
                ) : detection.kind === "misfit" ? (
                  <Warning16Regular />
                ) : detection.kind === "done" ? (
                  <CheckmarkCircle16Regular />
                ) : (
                  <Info16Regular />
                )}
                <span>{detection.text}</span>
              </div>
              {form.wizardOpen && (
                <ProfileWizard
                  input={form.input}
                  digits={wizardDigits(form.digits)}
                  onCancel={() => set({ wizardOpen: false })}
                  onSaved={(template) => {
                    onProfileSaved(template);
                    set({ profile: template.path, inference: null, wizardOpen: false });
                  }}
                />
              )}
              <Field label={t.outputDir} required>
                <div className="new-job-path-row">
                  <Tooltip content={form.outputDir || t.outputDirPlaceholder} relationship="description">
                    <Input readOnly value={form.outputDir} placeholder={t.outputDirPlaceholder} className="new-job-path" />
                  </Tooltip>
                  <Button
                    icon={<Folder16Regular />}
                    aria-label={`${t.outputDir}${t.choose}`}
                    onClick={() => void choose(chooseDirectory, (outputDir) => ({ outputDir }))}
                  >
                    {t.choose}
                  </Button>
                </div>
              </Field>
            </Section>

            <Section no={t.section2No} title={t.section2Title} note={t.section2Note}>
              <div className="new-job-grid four">
                <Field label={t.symbolSpec}>
                  <Select value={form.specId} onChange={(_, d) => update((f) => chooseSpec(f, specs, d.value))}>
                    <option value="">{t.manualSpec}</option>
                    {form.specId !== "" && !spec && <option value={form.specId}>{form.specId}</option>}
                    {groups.map((g) => (
                      <optgroup key={g.label} label={g.label}>
                        {g.specs.map((s) => (
                          <option key={s.id} value={s.id}>
                            {s.label}
                          </option>
                        ))}
                      </optgroup>
                    ))}
                  </Select>
                </Field>
                <Field label={t.symbol} required>
                  <Input value={form.symbol} maxLength={11} onChange={(_, d) => update((f) => editSymbol(f, d.value))} />
                </Field>
                <Field label={t.currency}>
                  <Input value={form.currency} maxLength={11} onChange={(_, d) => update((f) => editCurrency(f, d.value))} />
                </Field>
                <Field label={t.digits} required>
                  <Input
                    type="number"
                    min={0}
                    max={10}
                    value={form.digits}
                    onChange={(_, d) => update((f) => editDigits(f, d.value))}
                  />
                </Field>
              </div>
              <FxtEnvironmentEditor
                value={{ header: form.fxtHeader, spread: form.fxtSpread, customized: form.customized }}
                onChange={(next) => set({ fxtHeader: next.header, fxtSpread: next.spread, customized: next.customized })}
                spec={spec ? { label: spec.label, assetClass: spec.assetClass } : null}
                tab={form.fxtTab}
                onTabChange={(fxtTab) => set({ fxtTab })}
              />
            </Section>
          </div>

          <div className="new-job-column">
            <Section no={t.section3No} title={t.section3Title} note={t.section3Note}>
              <TimeframePicker
                label="FXT"
                explanation={t.fxtExplain}
                value={form.fxtTimeframes}
                onChange={(fxtTimeframes) => set({ fxtTimeframes })}
              />
              <TimeframePicker
                label="HST"
                explanation={t.hstExplain}
                value={form.hstTimeframes}
                onChange={(hstTimeframes) => set({ hstTimeframes })}
              />
              <div className="new-job-grid two">
                <Mt5Option
                  label={t.mt5Tick}
                  note={t.mt5TickNote}
                  tip={t.mt5TickTip}
                  checked={form.mt5TickCsv}
                  onChange={(mt5TickCsv) => set({ mt5TickCsv })}
                />
                <Mt5Option
                  label={t.mt5Bar}
                  note={t.mt5BarNote}
                  tip={t.mt5BarTip}
                  checked={form.mt5BarCsv}
                  onChange={(mt5BarCsv) => set({ mt5BarCsv })}
                />
              </div>
            </Section>

            <Section no={t.section4No} title={t.section4Title} note={t.section4Note}>
              <div className="new-job-grid two">
                <Field label={t.overflowPolicy}>
                  <Select
                    value={form.fxtOverflowPolicy}
                    onChange={(_, d) => set({ fxtOverflowPolicy: d.value as NewJobForm["fxtOverflowPolicy"] })}
                  >
                    {t.overflowOptions.map(([value, text]) => (
                      <option key={value} value={value}>
                        {text}
                      </option>
                    ))}
                  </Select>
                </Field>
                <Field label={t.errorPolicy}>
                  <Select
                    value={form.errorPolicy}
                    onChange={(_, d) => set({ errorPolicy: d.value as NewJobForm["errorPolicy"] })}
                  >
                    {t.errorOptions.map(([value, text]) => (
                      <option key={value} value={value}>
                        {text}
                      </option>
                    ))}
                  </Select>
                </Field>
              </div>
              <div className="new-job-switches">
                <Switch label={t.overwrite} checked={form.overwrite} onChange={(_, d) => set({ overwrite: d.checked })} />
                <Tooltip content={t.hashTip} relationship="description">
                  <Switch
                    label={t.hashOutputs}
                    checked={form.hashOutputs}
                    onChange={(_, d) => set({ hashOutputs: d.checked })}
                  />
                </Tooltip>
              </div>
            </Section>

            <section className="new-job-inspector" aria-label={t.inspectorLabel}>
              <div className="new-job-inspector-head">
                <div>
                  <Text weight="semibold">{t.inspectorTitle}</Text>
                  <Text size={200} className="mk-muted">
                    {t.inspectorSubtitle}
                  </Text>
                </div>
                <Badge appearance="tint" color={ready ? "success" : "warning"}>
                  {ready ? t.ready : t.waiting}
                </Badge>
              </div>
              <dl>
                {inspectorRows(form).map((row) => (
                  <div key={row.label} className="new-job-inspector-row">
                    <dt>{row.label}</dt>
                    <FullText as="dd" full={row.tooltip}>
                      {row.value}
                    </FullText>
                  </div>
                ))}
              </dl>
              <div className="new-job-inspector-note" data-ready={ready}>
                {ready ? <CheckmarkCircle16Regular /> : <Info16Regular />}
                <span>{ready ? t.readyNote : t.waitingNote}</span>
              </div>
            </section>
          </div>
        </div>
      </DialogContent>
      <DialogActions fluid className="new-job-actions">
        <div className="new-job-action-summary" aria-live="polite" title={actionSummaryTooltip(form)}>
          {contractSummary(form)} · {outputsSummary(form)}
        </div>
        <Button disabled={form.creating} onClick={onCancel}>
          {t.cancel}
        </Button>
        <Button disabled={createBlocked} onClick={() => void submit(false)}>
          {t.createOnly}
        </Button>
        <Button
          appearance="primary"
          disabled={createBlocked}
          icon={form.creating || isChecking(form) ? <Spinner size="extra-tiny" /> : <Play16Regular />}
          onClick={() => void submit(true)}
        >
          {createButtonText(form)}
        </Button>
      </DialogActions>
    </>
  );
}

function Section({ no, title, note, children }: { no: string; title: string; note: string; children: React.ReactNode }) {
  return (
    <section className="new-job-section" aria-label={title}>
      <header className="new-job-section-head">
        <span className="new-job-step-no">{no}</span>
        <div>
          <Text weight="semibold">{title}</Text>
          <Text size={200} className="mk-muted">
            {note}
          </Text>
        </div>
      </header>
      {children}
    </section>
  );
}

function Mt5Option(props: { label: string; note: string; tip: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <div className={props.checked ? "mt5-output-option selected" : "mt5-output-option"}>
      {/* On the switch, so that its keyboard focus shows the tip and names it as its description. */}
      <Tooltip content={props.tip} relationship="description">
        <Switch label={props.label} checked={props.checked} onChange={(_, d) => props.onChange(d.checked)} />
      </Tooltip>
      <Text size={200} className="mk-muted">
        {props.note}
      </Text>
    </div>
  );
}
