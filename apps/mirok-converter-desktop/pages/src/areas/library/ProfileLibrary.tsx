import { useEffect, useMemo, useRef, useState } from "react";
import { Badge, Button, Field, Input, SearchBox, Spinner, Tooltip } from "@fluentui/react-components";
import { ArrowDownloadRegular, DeleteRegular } from "@fluentui/react-icons";
import { cleanErrorText } from "../update/format";
import type { LibraryOperations } from "./operations";
import { delimiterLabel, existingProfileId, matchesSearch, optionalLabel, readDigits, resolveSelection } from "./rules";
import { libraryTexts as t } from "./texts";
import type { CsvProfile, TemplateSummary } from "./types";
import "./library.css";

export interface ProfileLibraryProps {
  templates: TemplateSummary[];
  defaultProfilePath: string;
  onSetDefault(path: string): void;
  onProfileUpsert(summary: TemplateSummary): void;
  onProfileDeleted(id: string): void;
  onNotice(text: string): void;
  onError(text: string): void;
  operations: LibraryOperations;
}

type Action = "export" | "remove" | "duplicate" | "import";

function errorText(reason: unknown): string {
  return typeof reason === "string" ? reason : `Error: ${reason instanceof Error ? reason.message : String(reason)}`;
}

export function ProfileLibrary(props: ProfileLibraryProps) {
  const { templates, defaultProfilePath, operations: ops } = props;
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
  const [importDigits, setImportDigits] = useState("5");
  const [importLabel, setImportLabel] = useState("");

  const selectedPath = resolveSelection(templates, chosen, defaultProfilePath);
  const selected = templates.find((e) => e.path === selectedPath) ?? null;
  const visible = useMemo(() => templates.filter((e) => matchesSearch(e, search)), [templates, search]);
  const busy = loading || action !== null;

  // The latest props for callbacks of answers that arrive later.
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    setNewId("");
    setNewLabel("");
  }, [selectedPath]);

  useEffect(() => {
    setDetail(null);
    setLoadError(null);
    // A broken custom profile has nothing to read: its error is its detail.
    if (!selected || selected.loadError !== undefined) {
      setLoading(false);
      return;
    }
    let current = true;
    setLoading(true);
    ops.getCsvProfile(selected.path).then(
      (profile) => {
        if (current) setDetail({ entry: selected, profile });
      },
      (reason: unknown) => {
        if (!current) return;
        const text = errorText(reason);
        setLoadError(text);
        latest.current.onError(text);
      },
    ).finally(() => {
      if (current) setLoading(false);
    });
    return () => {
      current = false;
    };
    // The entry is identified by its path; a new catalogue object alone reloads nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedPath, selected?.loadError, reloads]);

  async function run(kind: Action, body: () => Promise<void>) {
    setAction(kind);
    try {
      await body();
    } catch (reason) {
      latest.current.onError(errorText(reason));
    } finally {
      setAction(null);
    }
  }

  const exportProfile = (entry: TemplateSummary) =>
    run("export", async () => {
      const destination = await ops.chooseProfileExportPath(`${entry.id}.json`);
      if (!destination) return;
      await ops.exportCsvProfile(entry.path, destination);
      latest.current.onNotice(t.exported(destination));
    });

  const removeProfile = (entry: TemplateSummary) =>
    run("remove", async () => {
      if (!(await ops.confirm(t.confirmDelete(entry.label)))) return;
      await ops.deleteCustomProfile(entry.id);
      if (entry.path === latest.current.defaultProfilePath) latest.current.onSetDefault("");
      latest.current.onProfileDeleted(entry.id);
      setChosen("");
      latest.current.onNotice(t.deleted(entry.label));
    });

  const duplicateProfile = (entry: TemplateSummary) => {
    const id = newId.trim();
    if (!id) return props.onError(t.newIdMissing);
    return run("duplicate", async () => {
      const summary = await ops.duplicateCustomProfile({ sourceId: entry.id, newId: id, label: optionalLabel(newLabel) });
      latest.current.onProfileUpsert(summary);
      setChosen(summary.path);
      latest.current.onNotice(t.duplicated(summary.label));
    });
  };

  const importProfile = () => {
    const digits = readDigits(importDigits);
    if (!importSource || !importInput || digits === null) return props.onError(t.importIncomplete);
    return run("import", async () => {
      const request = { source: importSource, input: importInput, digits, label: optionalLabel(importLabel), preflightOptions: null };
      let answer;
      try {
        answer = await ops.importCustomProfile(request);
      } catch (reason) {
        // An existing custom profile is replaced only when the user says so.
        const id = typeof reason === "string" ? existingProfileId(reason) : null;
        if (id === null) throw reason;
        if (!(await ops.confirm(t.confirmReplace(id)))) return;
        answer = await ops.importCustomProfile({ ...request, replace: true });
      }
      latest.current.onProfileUpsert(answer.template);
      setChosen(answer.template.path);
      // A replaced profile keeps its path: its detail is read again.
      setReloads((n) => n + 1);
      setImportSource("");
      setImportInput("");
      setImportLabel("");
      latest.current.onNotice(t.imported(answer.template.label));
    });
  };

  async function choose(pick: () => Promise<string | null>, set: (path: string) => void) {
    try {
      const path = await pick();
      if (path) set(path);
    } catch (reason) {
      props.onError(errorText(reason));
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
            <span className="mk-library-count" data-testid="library-count">{t.count(visible.length)}</span>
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
        {selected?.loadError !== undefined && selected ? (
          <BrokenDetail entry={selected} busy={busy} removing={action === "remove"} onRemove={() => removeProfile(selected)} />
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
            onSetDefault={() => props.onSetDefault(detail.entry.path)}
            onExport={() => exportProfile(detail.entry)}
            onRemove={() => removeProfile(detail.entry)}
            onDuplicate={() => duplicateProfile(detail.entry)}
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
              <Button disabled={busy} onClick={() => choose(ops.chooseProfileFile, setImportSource)}>
                {t.choose}
              </Button>
            </div>
          </Field>
          <Field label={t.referenceCsv}>
            <div className="mk-path-row">
              <Input readOnly value={importInput} />
              <Button disabled={busy} onClick={() => choose(ops.chooseCsvFile, setImportInput)}>
                {t.choose}
              </Button>
            </div>
          </Field>
          <Field label={t.digits}>
            <Input type="number" min={0} max={10} value={importDigits} onChange={(_, d) => setImportDigits(d.value)} />
          </Field>
          <Field label={t.displayName}>
            <Input value={importLabel} onChange={(_, d) => setImportLabel(d.value)} />
          </Field>
        </div>
        <div>
          <Button appearance="primary" disabled={busy} onClick={importProfile}>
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
