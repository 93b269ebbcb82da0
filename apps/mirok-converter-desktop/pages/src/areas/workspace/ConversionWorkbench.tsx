import "./workspace.css";
import { Button, Text } from "@fluentui/react-components";
import { ChevronRight16Regular, DocumentAdd20Regular, FolderOpen16Regular } from "@fluentui/react-icons";
import { workbenchTexts as t } from "./texts";
import type { BuiltinTemplates } from "./types";
import { usableProfiles } from "./rules";
import { useShallow } from "zustand/react/shallow";
import { selectJobCounts, useStore } from "../../store";

export interface WorkbenchStats {
  all: number;
  active: number;
  recoverable: number;
  finished: number;
}

export interface ConversionWorkbenchProps {
  templates: BuiltinTemplates;
  stats: WorkbenchStats;
  onCreate: () => void;
  onChooseCsv: () => void;
  onOpenProfiles: () => void;
}

// The start page of the conversion workspace while no job is selected.
export function ConversionWorkbench() {
  const templates = useStore((s) => s.templates);
  const stats = useStore(useShallow(selectJobCounts));
  const openNewJob = useStore((s) => s.openNewJob);
  const chooseCsvForNewJob = useStore((s) => s.chooseCsvForNewJob);
  const setWorkspace = useStore((s) => s.setWorkspace);
  return (
    <ConversionWorkbenchView
      templates={templates}
      stats={stats}
      onCreate={() => openNewJob()}
      onChooseCsv={() => void chooseCsvForNewJob()}
      onOpenProfiles={() => setWorkspace("settings")}
    />
  );
}

export function ConversionWorkbenchView({ templates, stats, onCreate, onChooseCsv, onOpenProfiles }: ConversionWorkbenchProps) {
  const profiles = usableProfiles(templates);
  const figures = (["active", "recoverable", "finished", "all"] as const).map((key) => ({
    key,
    label: t.figures[key][0],
    hint: t.figures[key][1],
    value: stats[key],
  }));
  return (
    <div className="conversion-workbench-empty">
      <header className="workbench-heading">
        <div>
          <Text size={200} className="mk-muted">
            {t.context}
          </Text>
          <h1 className="workbench-title">{t.title}</h1>
          <Text className="mk-muted">{t.lead}</Text>
        </div>
        <Button appearance="primary" size="large" icon={<DocumentAdd20Regular />} onClick={onChooseCsv}>
          {t.chooseCsv}
        </Button>
      </header>

      <section className="workbench-steps" aria-label={t.flowLabel}>
        <div className="workbench-step is-primary">
          <span className="workbench-step-no">{t.step1No}</span>
          <Text weight="semibold">{t.step1Title}</Text>
          <div className="workbench-step-heading">{t.step1Heading}</div>
          <Text size={200} className="mk-muted">
            {t.step1Note}
          </Text>
          <Button icon={<FolderOpen16Regular />} onClick={onChooseCsv}>
            {t.step1Button}
          </Button>
        </div>
        <div className="workbench-step">
          <span className="workbench-step-no">{t.step2No}</span>
          <Text weight="semibold">{t.step2Title}</Text>
          <div className="workbench-step-heading">{t.step2Heading}</div>
          <div className="workbench-tags">
            {t.step2Tags.map((tag) => (
              <span className="workbench-tag" key={tag}>
                {tag}
              </span>
            ))}
          </div>
        </div>
        <div className="workbench-step">
          <span className="workbench-step-no">{t.step3No}</span>
          <Text weight="semibold">{t.step3Title}</Text>
          <div className="workbench-step-heading">{profiles[0]?.label ?? t.step3NoProfile}</div>
          <Text size={200} className="mk-muted">
            {t.step3Note}
          </Text>
          <Button appearance="subtle" onClick={onCreate}>
            {t.step3Button}
          </Button>
        </div>
      </section>

      <section className="workbench-overview" aria-label={t.overviewLabel}>
        <div className="workbench-overview-head">
          <Text weight="semibold">{t.overviewTitle}</Text>
          <Text size={200} className="mk-muted">
            {t.overviewSubtitle}
          </Text>
          <Text size={200} className="mk-muted workbench-overview-note">
            {t.overviewNote}
          </Text>
        </div>
        <div className="workbench-figures">
          {figures.map((f) => (
            <div className="workbench-figure" key={f.key} data-figure={f.key}>
              <span className="mk-muted">{f.label}</span>
              <strong>{f.value}</strong>
              <Text size={200} className="mk-muted">
                {f.hint}
              </Text>
            </div>
          ))}
        </div>
      </section>

      <div className="workbench-lower">
        <section className="workbench-panel" aria-label={t.profilesTitle}>
          <div className="workbench-panel-head">
            <div>
              <Text weight="semibold">{t.profilesTitle}</Text>
              <Text size={200} className="mk-muted">
                {t.profilesSubtitle}
              </Text>
            </div>
            <Button size="small" appearance="subtle" onClick={onOpenProfiles}>
              {t.manageProfiles}
            </Button>
          </div>
          {profiles.length === 0 ? (
            <Text className="mk-muted">{t.noProfiles}</Text>
          ) : (
            <div className="workbench-templates">
              {profiles.slice(0, 4).map((p, i) => (
                <button type="button" className="template-strip-button" key={p.path} onClick={onCreate}>
                  <span className="template-strip-no">{String(i + 1).padStart(2, "0")}</span>
                  <span className="template-strip-text">
                    <strong>{p.label}</strong>
                    <span className="mk-muted">
                      {p.encoding}
                      {p.builtIn ? t.builtInSuffix : t.customSuffix}
                    </span>
                  </span>
                  <ChevronRight16Regular />
                </button>
              ))}
            </div>
          )}
        </section>
        <section className="workbench-panel" aria-label={t.pipelineTitle}>
          <div className="workbench-panel-head">
            <div>
              <Text weight="semibold">{t.pipelineTitle}</Text>
              <Text size={200} className="mk-muted">
                {t.pipelineSubtitle}
              </Text>
            </div>
          </div>
          <ol className="workbench-pipeline">
            {t.pipeline.map(([title, note]) => (
              <li key={title}>
                <strong>{title}</strong>
                <span className="mk-muted">{note}</span>
              </li>
            ))}
          </ol>
        </section>
      </div>
    </div>
  );
}
