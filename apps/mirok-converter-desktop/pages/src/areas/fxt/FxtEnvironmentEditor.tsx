import { useState, type ReactNode } from "react";
import {
  Accordion,
  AccordionHeader,
  AccordionItem,
  AccordionPanel,
  Field,
  Input,
  Select,
  Switch,
  Tab,
  TabList,
  Text,
} from "@fluentui/react-components";
import { Info16Regular } from "@fluentui/react-icons";
import { environmentFacts, environmentSourceText, plainNumber, showsNonForexWarning } from "./environment";
import { readCurrencyEntry, readNumberEntry, readPointsEntry } from "./entry";
import { FXT_TEXTS as T } from "./texts";
import type { FxtEnvironment, FxtHeaderProperties, FxtSpecSummary, FxtSpreadMode, FxtTab } from "./types";
import "./fxt.css";

export interface FxtEnvironmentEditorProps {
  // The environment the dialog owns: header, spread and whether the user changed them.
  value: FxtEnvironment;
  // Every edit answers the whole environment, marked customized.
  onChange: (next: FxtEnvironment) => void;
  // The chosen symbol specification, or null for the manual setting.
  spec: FxtSpecSummary | null;
  // The message of validateFxtEnvironment to show under the panel, when the dialog has one.
  validation?: string | null;
  // The selected tab; the editor keeps its own ("costs" first) when the dialog does not.
  tab?: FxtTab;
  onTabChange?: (tab: FxtTab) => void;
}

type NumberField = { [K in keyof FxtHeaderProperties]: FxtHeaderProperties[K] extends number ? K : never }[keyof FxtHeaderProperties];

interface NumberEntryProps {
  label: string;
  value: number;
  onValue: (value: number) => void;
  min?: number;
  max?: number;
  step?: number | "any";
  read?: (text: string | null, current: number) => number;
}

// Keeps the typed text while the entry has focus, so that "1." or an emptied entry stay
// as typed while the value behind them follows every text that reads as a number.
function NumberEntry({ label, value, onValue, min, max, step, read = readNumberEntry }: NumberEntryProps) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <Field label={label} size="small">
      <Input
        size="small"
        type="number"
        inputMode="decimal"
        min={min}
        max={max}
        step={step}
        value={draft ?? plainNumber(value)}
        onChange={(event, data) => {
          setDraft(data.value);
          // A number entry holding text such as a lone minus sign reports an empty value.
          const badInput = (event.target as HTMLInputElement).validity?.badInput ?? false;
          const next = read(badInput ? null : data.value, value);
          if (!Object.is(next, value)) onValue(next);
        }}
        onBlur={() => setDraft(null)}
      />
    </Field>
  );
}

interface ChoiceProps {
  label: string;
  value: number;
  options: readonly string[];
  onValue: (value: number) => void;
}

function Choice({ label, value, options, onValue }: ChoiceProps) {
  return (
    <Field label={label} size="small">
      <Select size="small" value={String(value)} onChange={(_, data) => onValue(Number(data.value))}>
        {options.map((text, index) => (
          <option key={index} value={String(index)}>
            {text}
          </option>
        ))}
      </Select>
    </Field>
  );
}

function TabPanel({ tab, children, footer }: { tab: FxtTab; children: ReactNode; footer?: ReactNode }) {
  const [heading, explanation] = T.headings[tab];
  return (
    <div className="fxt-tab-panel" role="tabpanel" aria-label={T.tabs[tab]}>
      <div className="fxt-tab-heading">
        <Text weight="bold">{heading}</Text>
        <Text size={200} className="fxt-muted">
          {explanation}
        </Text>
      </div>
      <div className="fxt-field-grid">{children}</div>
      {footer}
    </div>
  );
}

export function FxtEnvironmentEditor({ value, onChange, spec, validation, tab, onTabChange }: FxtEnvironmentEditorProps) {
  const [ownTab, setOwnTab] = useState<FxtTab>("costs");
  const current = tab ?? ownTab;
  const selectTab = (next: FxtTab) => {
    setOwnTab(next);
    onTabChange?.(next);
  };
  const { header, spread } = value;
  const patch = (fields: Partial<FxtHeaderProperties>) =>
    onChange({ header: { ...header, ...fields }, spread, customized: true });
  const number = (field: NumberField, label: string, hints: Omit<NumberEntryProps, "label" | "value" | "onValue"> = {}) => (
    <NumberEntry key={field} label={label} value={header[field]} onValue={(v) => patch({ [field]: v })} {...hints} />
  );
  const choice = (field: NumberField, label: string, options: readonly string[]) => (
    <Choice key={field} label={label} value={header[field]} options={options} onValue={(v) => patch({ [field]: v })} />
  );

  return (
    <section className="fxt-environment" aria-label={T.panelLabel}>
      <div className="fxt-summary">
        <div className="fxt-source">
          <Text size={200} className="fxt-muted">
            {T.panelLabel}
          </Text>
          <Text weight="bold" data-testid="fxt-source">
            {environmentSourceText(spec, value.customized)}
          </Text>
        </div>
        <ul className="fxt-facts">
          {environmentFacts(header, spread).map((fact) => (
            <li key={fact}>{fact}</li>
          ))}
        </ul>
      </div>

      <TabList
        className="fxt-settings-tabs"
        size="small"
        selectedValue={current}
        onTabSelect={(_, data) => selectTab(data.value as FxtTab)}
      >
        {(Object.keys(T.tabs) as FxtTab[]).map((key) => (
          <Tab key={key} value={key}>
            {T.tabs[key]}
          </Tab>
        ))}
      </TabList>

      {current === "costs" && (
        <TabPanel tab="costs">
          <Field label={T.fields.spreadMode} size="small">
            <Select
              size="small"
              value={spread.mode}
              onChange={(_, data) =>
                onChange({ header, spread: { ...spread, mode: data.value as FxtSpreadMode }, customized: true })
              }
            >
              {T.options.spreadMode.map(([mode, text]) => (
                <option key={mode} value={mode}>
                  {text}
                </option>
              ))}
            </Select>
          </Field>
          {spread.mode === "fixed" && (
            <NumberEntry
              label={T.fields.fixedPoints}
              value={spread.fixedPoints}
              min={0}
              read={readPointsEntry}
              onValue={(v) => onChange({ header, spread: { ...spread, fixedPoints: v }, customized: true })}
            />
          )}
          {spread.mode === "source_plus_markup" && (
            <NumberEntry
              label={T.fields.markupPoints}
              value={spread.markupPoints}
              min={0}
              read={readPointsEntry}
              onValue={(v) => onChange({ header, spread: { ...spread, markupPoints: v }, customized: true })}
            />
          )}
          {spread.mode === "source_bid_ask" && (
            <Text size={200} className="fxt-note">
              {T.dynamicSpreadNote}
            </Text>
          )}
          {number("commissionBase", T.fields.commissionBase)}
          {number("swapRollover3Days", T.fields.swapRollover3Days, { min: 0, max: 6 })}
          {number("swapLong", T.fields.swapLong, { step: "any" })}
          {number("swapShort", T.fields.swapShort, { step: "any" })}
        </TabPanel>
      )}

      {current === "contract" && (
        <TabPanel tab="contract">
          {number("contractSize", T.fields.contractSize, { min: 0 })}
          {number("leverage", T.fields.leverage, { min: 1 })}
          {number("tickSize", T.fields.tickSize, { min: 0, step: "any" })}
          {number("tickValue", T.fields.tickValue, { min: 0, step: "any" })}
        </TabPanel>
      )}

      {current === "lots" && (
        <TabPanel
          tab="lots"
          footer={
            <Text size={200} className="fxt-muted" data-testid="fxt-lot-range">
              {T.lotRange(plainNumber(header.lotMin), plainNumber(header.lotMax), plainNumber(header.lotStep))}
            </Text>
          }
        >
          {number("lotMin", T.fields.lotMin, { min: 0.01, step: 0.01 })}
          {number("lotMax", T.fields.lotMax, { min: 0.01, step: 0.01 })}
          {number("lotStep", T.fields.lotStep, { min: 0.01, step: 0.01 })}
        </TabPanel>
      )}

      {current === "margin" && (
        <TabPanel
          tab="margin"
          footer={
            <Accordion collapsible className="fxt-advanced-settings">
              <AccordionItem value="advanced">
                <AccordionHeader size="small">{T.advancedTitle}</AccordionHeader>
                <AccordionPanel>
                  <div className="fxt-field-grid fxt-advanced-grid">
                    {choice("commissionType", T.fields.commissionType, T.options.commissionType)}
                    {number("stopsLevel", T.fields.stopsLevel, { min: 0 })}
                    {number("freezeLevel", T.fields.freezeLevel, { min: 0 })}
                    {number("marginStopout", T.fields.marginStopout, { min: 0 })}
                    {number("marginRatio", T.fields.marginRatio, { min: 0, step: "any" })}
                    {choice("marginStopoutMode", T.fields.marginStopoutMode, T.options.marginStopoutMode)}
                    {number("marginInitial", T.fields.marginInitial, { min: 0, step: "any" })}
                    {number("marginMaintenance", T.fields.marginMaintenance, { min: 0, step: "any" })}
                    {number("marginHedged", T.fields.marginHedged, { min: 0, step: "any" })}
                  </div>
                </AccordionPanel>
              </AccordionItem>
            </Accordion>
          }
        >
          <Field label={T.fields.marginCurrency} size="small">
            <Input
              size="small"
              maxLength={11}
              value={header.marginCurrency}
              onChange={(_, data) => patch({ marginCurrency: readCurrencyEntry(data.value) })}
            />
          </Field>
          <Choice
            label={T.fields.marginMode}
            value={header.marginMode}
            options={T.options.marginMode}
            // The FXT header has one margin mode; both fields follow the choice.
            onValue={(v) => patch({ marginMode: v, marginCalcMode: v })}
          />
          {choice("profitMode", T.fields.profitMode, T.options.profitMode)}
          {choice("freeMarginMode", T.fields.freeMarginMode, T.options.freeMarginMode)}
          <Field label={T.fields.swapEnabled} size="small">
            <Switch
              checked={header.swapEnabled}
              label={header.swapEnabled ? T.swapOn : T.swapOff}
              onChange={(_, data) => patch({ swapEnabled: data.checked })}
            />
          </Field>
          {choice("swapType", T.fields.swapType, T.options.swapType)}
        </TabPanel>
      )}

      {showsNonForexWarning(spec) && (
        <div className="fxt-warning" role="note">
          <Info16Regular aria-hidden />
          <Text size={200}>{T.nonForexWarning}</Text>
        </div>
      )}
      {validation && (
        <Text role="alert" size={200} className="fxt-validation">
          {validation}
        </Text>
      )}
    </section>
  );
}
