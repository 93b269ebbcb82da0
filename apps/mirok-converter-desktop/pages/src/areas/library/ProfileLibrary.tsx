import { useEffect, useMemo, useState } from "react";
import { Badge, Button, Field, Input, SearchBox, Spinner, Tooltip } from "@fluentui/react-components";
import { ArrowDownloadRegular, DeleteRegular } from "@fluentui/react-icons";
import { chooseCsvFile, chooseProfileFile, getCsvProfile } from "../../bridge/client";
import type { CsvProfile, TemplateSummary } from "../../bridge/records";
import { rejectionText } from "../../bridge/rejection";
import { useStore } from "../../store";
import { cleanErrorText } from "../update/format";
import { delimiterLabel, matchesSearch, readDigits, resolveSelection } from "./rules";
import { libraryTexts as t } from "./texts";
import "./library.css";

type Action = "export" | "remove" | "duplicate" | "import";

// The section "格式模板" of the settings page. Its fields and selection live only while
// it is shown; the catalogue and the default profile are the store's.
export function ProfileLibrary() {
  const templates = useStore((s) => s.templates.csvProfiles);
  const defaultProfilePath = useStore((s) => s.preferences.defaultProfilePath);
  const changePreferences = useStore((s) => s.changePreferences);
  const showError = useStore((s) => s.showError);
  const setErrorText = useStore((s) => s.setErrorText);
  const exportProfile = useStore((s) => s.exportProfile);
  const deleteProfile = useStore((s) => s.deleteProfile);
  const duplicateProfile = useStore((s) => s.duplicateProfile);
  const importProfile = useStore((s) => s.importProfile);

  const [chosen, setChosen] = useState("");
  const [detail, setDetail] = useState<{ entry: TemplateSummary; profile: CsvProfile } | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [reloads, setReloads] = useState(0);
  const [action, setAction] = useState<Action | null>(null);
  const [search, setSearch] = useState("");
  const [newId, setNewId] = useState("");
  const [newLabel, setNewLabel] = useState("");
  const [importSource, setImportSource] = useState("");
  const [importInput, setImportInput] = useState("");
  // null: the box holds text that is not a number, which the browser reports as empty.
  const [importDigits, setImportDigits] = useState<string | null>("5");
  const [importLabel, setImportLabel] = useState("");

  const selectedPath = resolveSelection(templates, chosen, defaultProfilePath);
  const selected = templates.find((e) => e.path === selectedPath) ?? null;
  const selectedBroken = selected?.loadError !== undefined;
  const visible = useMemo(() => templates.filter((e) => matchesSearch(e, search)), [templates, search]);
  const busy = loading || action !== null;

  // A new selection starts with empty duplicate fields.
  const [fieldsFor, setFieldsFor] = useState(selectedPath);
  if (fieldsFor !== selectedPath) {
    setFieldsFor(selectedPath);
    setNewId("");
    setNewLabel("");
  }

  useEffect(() => {
    // A broken custom profile has nothing to read: its error is its detail.
    if (!selectedPath || selectedBroken) {
      setDetail(null);
      setLoadError(null);
      setLoading(false);
      return;
    }
    const entry = selected;
    let current = true;
    setDetail(null);
    setLoadError(null);
    setLoading(true);
    getCsvProfile(selectedPath)
      .then(
        (profile) => {
          if (current && entry) setDetail({ entry, profile });
        },
        (reason: unknown) => {
          if (!current) return;
          setLoadError(rejectionText(reason));
          showError(reason);
        },
      )
      .finally(() => {
        if (current) setLoading(false);
      });
    return () => {
      current = false;
    };
    // The entry is identified by its path; a new catalogue alone reads nothing again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedPath, selectedBroken, reloads]);

  async function run(kind: Action, body: () => Promise<void>) {
    setAction(kind);
    try {
      await body();
    } finally {
      setAction(null);
    }
  }

  const onExport = (entry: TemplateSummary) => run("export", () => exportProfile(entry));

  const onRemove = (entry: TemplateSummary) =>
    run("remove", async () => {
      if (await deleteProfile(entry)) setChosen("");
    });

  const onDuplicate = (entry: TemplateSummary) =>
    run("duplicate", async () => {
      const summary = await duplicateProfile(entry, newId, newLabel);
      if (summary) setChosen(summary.path);
    });

  const onImport = () => {
    const digits = readDigits(importDigits);
    if (!importSource || !importInput || digits === null) return setErrorText(t.importIncomplete);
    return run("import", async () => {
      const template = await importProfile({ source: importSource, input: importInput, digits, label: importLabel });
      if (!template) return;
      setChosen(template.path);
      // A replaced profile keeps its path: its detail is read again.
      setReloads((n) => n + 1);
      setImportSource("");
      setImportInput("");
      setImportLabel("");
    });
  };

  async function choose(pick: () => Promise<string | null>, set: (path: string) => void) {
    try {
      const path = await pick();
      if (path) set(path);
    } catch (reason) {
      showError(reason);
    }
  }

  return (
    <div className="mk-library">
      <section className="mk-library-panel" aria-label={t.title}>
        <div className="mk-library-toolbar">
          <div>
            <div className="mk-library-title">{t.title}</div>
            <div className="mk-muted">{t.subtitle}</div>
          </div>
          <div className="mk-library-search">
            <SearchBox
              className="mk-library-searchbox"
              placeholder={t.searchPlaceholder}
              aria-label={t.searchLabel}
              value={search}
              onChange={(_, data) => setSearch(data.value)}
            />
            <span className="mk-library-count" data-testid="library-count">
              {t.count(visible.length)}
            </span>
          </div>
        </div>
        <div className="mk-library-grid">
          {visible.map((entry) => {
            const isSelected = entry.path === selectedPath;
            return (
              <button
                key={entry.path}
                type="button"
                className={`mk-library-entry${isSelected ? " is-selected" : ""}${entry.loadError !== undefined ? " is-broken" : ""}`}
                aria-current={isSelected ? "true" : undefined}
                data-profile-id={entry.id}
                disabled={action !== null}
                onClick={() => setChosen(entry.path)}
              >
                <span className="mk-library-kind">{entry.builtIn ? t.builtIn : t.custom}</span>
                <span className="mk-library-label">{entry.label}</span>
                <span className="mk-library-encoding">{entry.loadError !== undefined ? t.unreadable : entry.encoding}</span>
                {entry.path === defaultProfilePath && (
                  <Badge className="mk-library-default" appearance="tint" size="small" color="brand">
                    {t.currentDefault}
                  </Badge>
                )}
              </button>
            );
          })}
        </div>
      </section>

      <section className="mk-library-detail" aria-label={t.detailCaption}>
        {selected && selectedBroken ? (
          <BrokenDetail entry={selected} busy={busy} removing={action === "remove"} onRemove={() => onRemove(selected)} />
        ) : loading && !detail ? (
          <Spinner size="tiny" label={t.loading} labelPosition="after" />
        ) : loadError !== null ? (
          <div className="mk-library-failed" role="alert">
            <strong>{t.loadFailed}</strong>
            <div className="mk-muted">{cleanErrorText(loadError)}</div>
            <Button appearance="secondary" disabled={busy} onClick={() => setReloads((n) => n + 1)}>
              {t.reload}
            </Button>
          </div>
        ) : detail ? (
          <Detail
            entry={detail.entry}
            profile={detail.profile}
            isDefault={detail.entry.path === defaultProfilePath}
            busy={busy}
            action={action}
            newId={newId}
            newLabel={newLabel}
            onNewId={setNewId}
            onNewLabel={setNewLabel}
            onSetDefault={() => changePreferences({ defaultProfilePath: detail.entry.path })}
            onExport={() => onExport(detail.entry)}
            onRemove={() => onRemove(detail.entry)}
            onDuplicate={() => onDuplicate(detail.entry)}
          />
        ) : (
          <div className="mk-muted">{t.nothingSelected}</div>
        )}
      </section>

      <section className="mk-library-import mk-library-group" aria-label={t.importTitle}>
        <div className="mk-library-group-head">
          <div className="mk-library-group-title">{t.importTitle}</div>
          <div className="mk-muted">{t.importDescription}</div>
        </div>
        <div className="mk-library-form">
          <Field label={t.profileJson}>
            <div className="mk-path-row">
              <Input readOnly value={importSource} />
              <Button disabled={busy} onClick={() => choose(chooseProfileFile, setImportSource)}>
                {t.choose}
              </Button>
            </div>
          </Field>
          <Field label={t.referenceCsv}>
            <div className="mk-path-row">
              <Input readOnly value={importInput} />
              <Button disabled={busy} onClick={() => choose(chooseCsvFile, setImportInput)}>
                {t.choose}
              </Button>
            </div>
          </Field>
          <Field label={t.digits}>
            <Input
              type="number"
              min={0}
              max={10}
              value={importDigits ?? ""}
              disabled={busy}
              onChange={(e, d) => setImportDigits(e.target.validity.badInput ? null : d.value)}
            />
          </Field>
          <Field label={t.displayName}>
            <Input value={importLabel} disabled={busy} onChange={(_, d) => setImportLabel(d.value)} />
          </Field>
        </div>
        <div>
          <Button appearance="primary" disabled={busy} onClick={onImport}>
            {action === "import" ? t.importing : t.importAction}
          </Button>
        </div>
      </section>
    </div>
  );
}

function Cell({ caption, value }: { caption: string; value: string }) {
  return (
    <div className="mk-library-cell">
      <div className="mk-library-cell-caption">{caption}</div>
      <Tooltip content={value} relationship="description">
        <div className="mk-library-cell-value">{value}</div>
      </Tooltip>
    </div>
  );
}

interface DetailProps {
  entry: TemplateSummary;
  profile: CsvProfile;
  isDefault: boolean;
  busy: boolean;
  action: Action | null;
  newId: string;
  newLabel: string;
  onNewId(v: string): void;
  onNewLabel(v: string): void;
  onSetDefault(): void;
  onExport(): void;
  onRemove(): void;
  onDuplicate(): void;
}

function Detail(p: DetailProps) {
  const { entry, profile } = p;
  const mapping = [profile.mapping.timestamp, profile.mapping.bid, profile.mapping.ask, profile.mapping.volume].join(" / ");
  return (
    <>
      <div className="mk-library-detail-head">
        <div className="mk-library-detail-names">
          <div className="mk-library-kind">{t.detailCaption}</div>
          <div className="mk-library-detail-label">{entry.label}</div>
          <code className="mk-library-id">{profile.id}</code>
        </div>
        <div className="mk-library-actions">
          {p.isDefault ? (
            <Button appearance="secondary" disabled>
              {t.currentDefault}
            </Button>
          ) : (
            <Button appearance="primary" disabled={p.busy} onClick={p.onSetDefault}>
              {t.setDefault}
            </Button>
          )}
          <Button appearance="secondary" icon={<ArrowDownloadRegular />} disabled={p.busy} onClick={p.onExport}>
            {p.action === "export" ? t.exporting : t.exportJson}
          </Button>
          {!entry.builtIn && (
            <Button appearance="subtle" icon={<DeleteRegular />} disabled={p.busy} onClick={p.onRemove}>
              {p.action === "remove" ? t.removing : t.remove}
            </Button>
          )}
        </div>
      </div>
      <div className="mk-library-cells">
        <Cell caption={t.encoding} value={profile.encoding + (profile.bom ? " · BOM" : "")} />
        <Cell caption={t.delimiter} value={delimiterLabel(profile.delimiter)} />
        <Cell caption={t.timestampFormat} value={profile.timestampFormat} />
        <Cell caption={t.sourceTimezone} value={profile.sourceTimezone} />
        <Cell caption={t.decimalSeparator} value={profile.decimalSeparator} />
        <Cell caption={t.mapping} value={mapping} />
      </div>
      {!entry.builtIn && (
        <div className="mk-library-group">
          <div className="mk-library-group-head">
            <div className="mk-library-group-title">{t.duplicateTitle}</div>
            <div className="mk-muted">{t.duplicateDescription}</div>
          </div>
          <div className="mk-library-duplicate">
            <Field label={t.newId}>
              <Input value={p.newId} disabled={p.busy} onChange={(_, d) => p.onNewId(d.value)} />
            </Field>
            <Field label={t.displayName}>
              <Input value={p.newLabel} disabled={p.busy} onChange={(_, d) => p.onNewLabel(d.value)} />
            </Field>
            <Button appearance="primary" disabled={p.busy} onClick={p.onDuplicate}>
              {p.action === "duplicate" ? t.duplicating : t.duplicate}
            </Button>
          </div>
        </div>
      )}
    </>
  );
}

function BrokenDetail(p: { entry: TemplateSummary; busy: boolean; removing: boolean; onRemove(): void }) {
  return (
    <>
      <div className="mk-library-detail-head">
        <div className="mk-library-detail-names">
          <div className="mk-library-kind">{t.detailCaption}</div>
          <div className="mk-library-detail-label">{p.entry.label}</div>
          <code className="mk-library-id">{p.entry.id}</code>
        </div>
        <div className="mk-library-actions">
          <Button appearance="subtle" icon={<DeleteRegular />} disabled={p.busy} onClick={p.onRemove}>
            {p.removing ? t.removing : t.remove}
          </Button>
        </div>
      </div>
      <div className="mk-library-failed" role="alert">
        <strong>{t.unreadableDetail}</strong>
        <div className="mk-muted">{cleanErrorText(p.entry.loadError ?? "")}</div>
      </div>
    </>
  );
}
