import { useState, type ReactNode } from "react";
import {
  Badge,
  Button,
  Checkbox,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  Select,
  Spinner,
  Switch,
  Tooltip,
} from "@fluentui/react-components";
import {
  ArrowClockwiseRegular,
  ArrowDownloadRegular,
  ColorRegular,
  DocumentTableRegular,
  FolderOpenRegular,
  LockClosedRegular,
  SettingsRegular,
  ShieldCheckmarkRegular,
} from "@fluentui/react-icons";
import { chooseDirectory } from "../../bridge/client";
import { useShallow } from "zustand/react/shallow";
import { useStore } from "../../store";
import { selectWorkableProfiles } from "../../store/selectors";
import { TIMEFRAMES, toggleTimeframe, type UiPreferences } from "../../theme/preferences";
import type { Timeframe } from "../../bridge/records";
import { ProfileLibrary } from "../library/ProfileLibrary";
import { cleanErrorText, updateBadge } from "../update/format";
import { lacksUpdateService } from "../update/slice";
import { updateTexts } from "../update/texts";
import {
  densityChoices,
  errorPolicyChoices,
  fxtOverflowChoices,
  scaleChoices,
  settingsSections,
  settingsTexts as t,
  themeChoices,
  workspaceChoices,
  type SettingsSectionId,
} from "./texts";
import "./settings.css";

const sectionIcons: Record<SettingsSectionId, ReactNode> = {
  profiles: <DocumentTableRegular />,
  appearance: <ColorRegular />,
  defaults: <SettingsRegular />,
  paths: <FolderOpenRegular />,
  safety: <ShieldCheckmarkRegular />,
  updates: <ArrowDownloadRegular />,
};

// Every control changes one preference at once.
function usePreferences() {
  const preferences = useStore((s) => s.preferences);
  const change = useStore((s) => s.changePreferences);
  return { p: preferences, change };
}

// The page keeps only its section; it opens on the profile library each time it is shown.
export function SettingsPage() {
  const [sectionId, setSectionId] = useState<SettingsSectionId>("profiles");
  const section = settingsSections.find((s) => s.id === sectionId)!;

  return (
    <div className="mk-settings">
      <aside className="mk-settings-sidebar">
        <div className="mk-settings-context">{t.context}</div>
        <h1 className="mk-settings-title">{t.title}</h1>
        <div className="mk-muted mk-settings-local">{t.localOnly}</div>
        <nav className="mk-settings-nav" aria-label={t.navLabel}>
          {settingsSections.map((s) => (
            <button
              key={s.id}
              type="button"
              className={`mk-settings-nav-item${s.id === sectionId ? " is-active" : ""}`}
              aria-current={s.id === sectionId ? "page" : undefined}
              data-section={s.id}
              onClick={() => setSectionId(s.id)}
            >
              <span className="mk-settings-nav-icon">{sectionIcons[s.id]}</span>
              <span className="mk-settings-nav-text">
                <span className="mk-settings-nav-label">{s.label}</span>
                <span className="mk-settings-nav-description">{s.description}</span>
              </span>
            </button>
          ))}
        </nav>
        <div className="mk-settings-note">
          <LockClosedRegular />
          <div>
            <div className="mk-settings-note-title">{t.noteTitle}</div>
            <div className="mk-muted">{t.noteBody}</div>
          </div>
        </div>
      </aside>
      <main className="mk-settings-main">
        <header className="mk-settings-header">
          <span className="mk-settings-header-icon">{sectionIcons[section.id]}</span>
          <div>
            <h2 className="mk-settings-header-label">{section.label}</h2>
            <div className="mk-muted">{section.description}</div>
          </div>
        </header>
        <div className="mk-settings-content" data-section-content={section.id}>
          {sectionId === "profiles" && <ProfileLibrary />}
          {sectionId === "appearance" && <AppearanceSection />}
          {sectionId === "defaults" && <DefaultsSection />}
          {sectionId === "paths" && <PathsSection />}
          {sectionId === "safety" && <SafetySection />}
          {sectionId === "updates" && <UpdatesSection />}
        </div>
      </main>
    </div>
  );
}

export function SettingsGroup(props: { title: string; description: string; children: ReactNode }) {
  return (
    <section className="mk-settings-group" aria-label={props.title}>
      <div className="mk-settings-group-title">{props.title}</div>
      <div className="mk-muted mk-settings-group-description">{props.description}</div>
      <div className="mk-settings-group-body">{props.children}</div>
    </section>
  );
}

function ChoiceGrid<V extends string | number>(props: {
  choices: readonly { value: V; label: string; description: string }[];
  value: V;
  onChange(value: V): void;
  preview?: (value: V) => ReactNode;
}) {
  return (
    <div className={`mk-choice-grid mk-choice-grid-${props.choices.length}`}>
      {props.choices.map((c) => (
        <button
          key={String(c.value)}
          type="button"
          className={`mk-choice${c.value === props.value ? " is-selected" : ""}`}
          aria-pressed={c.value === props.value}
          data-value={String(c.value)}
          onClick={() => props.onChange(c.value)}
        >
          {props.preview?.(c.value)}
          <span className="mk-choice-text">
            <span className="mk-choice-label">{c.label}</span>
            <span className="mk-choice-description">{c.description}</span>
          </span>
        </button>
      ))}
    </div>
  );
}

function AppearanceSection() {
  const { p, change } = usePreferences();
  return (
    <div className="mk-settings-stack">
      <SettingsGroup title={t.themeTitle} description={t.themeDescription}>
        <ChoiceGrid
          choices={themeChoices}
          value={p.themeMode}
          onChange={(themeMode) => change({ themeMode })}
          preview={(v) => <span className={`mk-theme-preview mk-theme-preview-${v}`} aria-hidden="true" />}
        />
      </SettingsGroup>
      <SettingsGroup title={t.densityTitle} description={t.densityDescription}>
        <ChoiceGrid choices={densityChoices} value={p.density} onChange={(density) => change({ density })} />
      </SettingsGroup>
      <SettingsGroup title={t.scaleTitle} description={t.scaleDescription}>
        <ChoiceGrid choices={scaleChoices} value={p.uiScalePercent} onChange={(uiScalePercent) => change({ uiScalePercent })} />
      </SettingsGroup>
      <SettingsGroup title={t.startupTitle} description={t.startupDescription}>
        <Field label={t.startupField} className="mk-settings-field">
          <Select
            value={p.startupWorkspace}
            onChange={(_, d) => change({ startupWorkspace: d.value as UiPreferences["startupWorkspace"] })}
          >
            {workspaceChoices.map((w) => (
              <option key={w.value} value={w.value}>
                {w.label}
              </option>
            ))}
          </Select>
        </Field>
      </SettingsGroup>
    </div>
  );
}

function OutputDirField(props: { label: string; placeholder: string }) {
  const { p, change } = usePreferences();
  const showError = useStore((s) => s.showError);
  const value = p.defaultOutputDir;
  const choose = async () => {
    try {
      const dir = await chooseDirectory();
      if (dir) change({ defaultOutputDir: dir });
    } catch (reason) {
      showError(reason);
    }
  };
  return (
    <Field label={props.label} className="mk-settings-field">
      <div className="mk-path-row">
        <Input readOnly value={value} placeholder={props.placeholder} />
        <Button onClick={choose}>{t.choose}</Button>
        <Button appearance="subtle" disabled={value === ""} onClick={() => change({ defaultOutputDir: "" })}>
          {t.clear}
        </Button>
      </div>
    </Field>
  );
}

function TimeframeBoxes(props: { name: string; value: readonly Timeframe[]; onChange(next: Timeframe[]): void }) {
  return (
    <div className="mk-timeframes" role="group" aria-label={props.name}>
      {TIMEFRAMES.map((tf) => (
        <Checkbox
          key={tf}
          label={tf}
          checked={props.value.includes(tf)}
          onChange={() => props.onChange(toggleTimeframe(props.value, tf))}
        />
      ))}
    </div>
  );
}

function DefaultsSection() {
  const { p, change } = usePreferences();
  // A broken custom profile is never offered for new jobs.
  const templates = useStore(useShallow(selectWorkableProfiles));
  // A stored default that is no longer offered would match no option and show a blank
  // choice: a broken entry shows as such (not choosable), a path gone from the catalogue shows
  // what new jobs then get, the first profile.
  const broken = useStore((s) => s.templates.csvProfiles.find((e) => e.loadError && e.path === p.defaultProfilePath));
  const shown = broken || templates.some((e) => e.path === p.defaultProfilePath) ? p.defaultProfilePath : "";
  return (
    <div className="mk-settings-stack">
      <SettingsGroup title={t.filesTitle} description={t.filesDescription}>
        <div className="mk-settings-two">
          <Field label={t.defaultProfileField} className="mk-settings-field">
            <Select value={shown} onChange={(_, d) => change({ defaultProfilePath: d.value })}>
              <option value="">{t.firstProfile}</option>
              {broken && (
                <option value={broken.path} disabled>
                  {broken.label}
                </option>
              )}
              {templates.map((e) => (
                <option key={e.path} value={e.path}>
                  {t.profileOption(e.label, e.encoding)}
                </option>
              ))}
            </Select>
          </Field>
          <OutputDirField label={t.defaultOutputField} placeholder={t.outputPlaceholder} />
        </div>
      </SettingsGroup>
      <SettingsGroup title={t.fxtTitle} description={t.fxtDescription}>
        <TimeframeBoxes name={t.fxtTitle} value={p.defaultFxtTimeframes} onChange={(v) => change({ defaultFxtTimeframes: v })} />
      </SettingsGroup>
      <SettingsGroup title={t.hstTitle} description={t.hstDescription}>
        <TimeframeBoxes name={t.hstTitle} value={p.defaultHstTimeframes} onChange={(v) => change({ defaultHstTimeframes: v })} />
      </SettingsGroup>
      <SettingsGroup title={t.mt5Title} description={t.mt5Description}>
        <div className="mk-settings-switches">
          <Switch label={t.mt5Tick} checked={p.defaultMt5TickCsv} onChange={(_, d) => change({ defaultMt5TickCsv: d.checked })} />
          <Switch label={t.mt5Bar} checked={p.defaultMt5BarCsv} onChange={(_, d) => change({ defaultMt5BarCsv: d.checked })} />
        </div>
      </SettingsGroup>
    </div>
  );
}

function PathsSection() {
  const appInfo = useStore((s) => s.appInfo);
  const revealPath = useStore((s) => s.revealPath);
  const path = appInfo?.databasePath ?? "";
  return (
    <div className="mk-settings-stack">
      <SettingsGroup title={t.outputTitle} description={t.outputDescription}>
        <OutputDirField label={t.newJobOutputField} placeholder={t.notSet} />
      </SettingsGroup>
      <SettingsGroup title={t.databaseTitle} description={t.databaseDescription}>
        <div className="mk-path-row">
          {appInfo ? (
            <Tooltip content={path} relationship="description">
              <code className="mk-settings-database" data-testid="database-path" tabIndex={0}>
                {path}
              </code>
            </Tooltip>
          ) : (
            <code className="mk-settings-database" data-testid="database-path">{t.reading}</code>
          )}
          <Button appearance="secondary" disabled={!path} onClick={() => void revealPath(path)}>
            {t.openLocation}
          </Button>
        </div>
        <div className="mk-muted mk-settings-note-line">{t.databaseNote}</div>
      </SettingsGroup>
    </div>
  );
}

function SafetySection() {
  const { p, change } = usePreferences();
  return (
    <div className="mk-settings-stack">
      <SettingsGroup title={t.badRowsTitle} description={t.badRowsDescription}>
        <div className="mk-settings-two">
          <Field label={t.errorPolicyField} className="mk-settings-field">
            <Select value={p.defaultErrorPolicy} onChange={(_, d) => change({ defaultErrorPolicy: d.value as UiPreferences["defaultErrorPolicy"] })}>
              {errorPolicyChoices.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t.fxtOutputField} className="mk-settings-field">
            <Select
              value={p.defaultFxtOverflowPolicy}
              onChange={(_, d) => change({ defaultFxtOverflowPolicy: d.value as UiPreferences["defaultFxtOverflowPolicy"] })}
            >
              {fxtOverflowChoices.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </Select>
          </Field>
        </div>
      </SettingsGroup>
      <SettingsGroup title={t.outputSafetyTitle} description={t.outputSafetyDescription}>
        <div className="mk-settings-switches">
          <Switch label={t.allowOverwrite} checked={p.defaultOverwrite} onChange={(_, d) => change({ defaultOverwrite: d.checked })} />
          <Tooltip content={t.hashNote} relationship="description">
            <Switch label={t.hashOutputs} checked={p.defaultHashOutputs} onChange={(_, d) => change({ defaultHashOutputs: d.checked })} />
          </Tooltip>
        </div>
        <div className="mk-muted mk-settings-note-line">{t.hashNote}</div>
      </SettingsGroup>
    </div>
  );
}

function UpdatesSection() {
  const { p, change } = usePreferences();
  const version = useStore((s) => s.appInfo?.version);
  const status = useStore((s) => s.updateStatus);
  const error = useStore((s) => s.updateError);
  const stage = useStore((s) => s.updateErrorStage);
  const latestVersion = useStore((s) => s.updateResult?.latestVersion ?? null);
  const checkForUpdates = useStore((s) => s.checkForUpdates);
  const openUpdateDialog = useStore((s) => s.openUpdateDialog);
  // Known from the program's app info before any check, or from a check's answer.
  const serviceMissing = useStore(lacksUpdateService) || status === "unavailable";
  const badge = updateBadge(serviceMissing ? "unavailable" : status, stage, latestVersion);
  const checking = status === "checking";
  return (
    <div className="mk-settings-stack">
      <div className="mk-version-card">
        <div>
          <div className="mk-muted">{t.currentVersion}</div>
          <div className="mk-version-number" data-testid="current-version">{t.versionText(version)}</div>
          <div className="mk-muted">{t.stableChannel}</div>
        </div>
        <Badge appearance="filled" color={badge.color} data-testid="update-badge">
          {badge.text}
        </Badge>
      </div>
      <SettingsGroup title={t.autoUpdateTitle} description={t.autoUpdateDescription}>
        <Switch label={t.autoCheck} checked={p.autoCheckUpdates} onChange={(_, d) => change({ autoCheckUpdates: d.checked })} />
      </SettingsGroup>
      {serviceMissing && (
        <MessageBar intent="info">
          <MessageBarBody data-testid="update-service-missing">{updateTexts.serviceMissing}</MessageBarBody>
        </MessageBar>
      )}
      {status === "error" && error && (
        <MessageBar intent="error">
          <MessageBarBody>{cleanErrorText(error)}</MessageBarBody>
        </MessageBar>
      )}
      <div className="mk-settings-buttons">
        <Button
          appearance="primary"
          disabled={checking}
          icon={checking ? <Spinner size="tiny" /> : <ArrowClockwiseRegular />}
          onClick={() => void checkForUpdates()}
        >
          {checking ? t.checking : t.checkNow}
        </Button>
        <Button appearance="secondary" onClick={openUpdateDialog}>
          {t.openUpdateCenter}
        </Button>
      </div>
    </div>
  );
}
