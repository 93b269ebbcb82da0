// The settings workspace with what the shell gives it: preferences held and saved, the
// profile catalogue, the program's info, the update controller and its dialog, notices
// and errors. Stands in for the shell until the settings page is mounted there.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { MessageBar, MessageBarBody, MessageBarTitle } from "@fluentui/react-components";
import { UpdateController } from "../update/controller";
import { UpdateDialog } from "../update/UpdateDialog";
import type { TemplateSummary } from "../library/types";
import { SettingsPage } from "./SettingsPage";
import {
  countRunningTasks,
  libraryOperations,
  loadProfileCatalogue,
  onUpdateProgress,
  settingsOperations,
  updateOperations,
} from "./client";
import { invoke } from "../../bridge/host";
import { applyAppearance, loadUiPreferences, saveUiPreferences } from "./preferences";
import type { AppInfo, UiPreferences } from "./types";

function useSystemDark(): boolean {
  const query = useMemo(() => matchMedia("(prefers-color-scheme: dark)"), []);
  return useSyncExternalStore(
    (cb) => {
      query.addEventListener("change", cb);
      return () => query.removeEventListener("change", cb);
    },
    () => query.matches,
  );
}

export function SettingsWorkspace() {
  const [preferences, setPreferences] = useState<UiPreferences>(loadUiPreferences);
  const [templates, setTemplates] = useState<TemplateSummary[]>([]);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const controller = useMemo(() => new UpdateController(updateOperations), []);
  const update = useSyncExternalStore(controller.subscribe, controller.getState);
  const systemDark = useSystemDark();
  const dark = preferences.themeMode === "dark" || (preferences.themeMode === "system" && systemDark);

  useEffect(() => applyAppearance(dark, preferences), [dark, preferences.density, preferences.uiScalePercent]);
  useEffect(() => controller.setAutoCheck(preferences.autoCheckUpdates), [controller, preferences.autoCheckUpdates]);
  useEffect(() => {
    const stop = onUpdateProgress((p) => controller.onProgress(p));
    return () => {
      void stop.then((f) => f());
      controller.dispose();
    };
  }, [controller]);
  useEffect(() => {
    invoke<AppInfo>("app_info").then(setAppInfo, (e: unknown) => setError(String(e)));
    loadProfileCatalogue().then(setTemplates, (e: unknown) => setError(String(e)));
    const poll = () => countRunningTasks().then((n) => controller.setActiveJobCount(n), () => undefined);
    poll();
    const timer = setInterval(poll, 1000);
    return () => clearInterval(timer);
  }, [controller]);

  const change = (patch: Partial<UiPreferences>) =>
    setPreferences((current) => {
      const next = { ...current, ...patch };
      saveUiPreferences(next);
      return next;
    });

  return (
    <div className="mk-settings-workspace" style={{ display: "flex", flexDirection: "column", height: "100%" }}>
      {error && (
        <MessageBar intent="error" data-testid="shell-error">
          <MessageBarBody>
            <MessageBarTitle>操作未完成</MessageBarTitle>
            {error}
          </MessageBarBody>
        </MessageBar>
      )}
      {notice && (
        <MessageBar intent="success" data-testid="shell-notice">
          <MessageBarBody>{notice}</MessageBarBody>
        </MessageBar>
      )}
      <div style={{ flex: 1, minHeight: 0 }}>
        <SettingsPage
          templates={templates}
          preferences={preferences}
          appInfo={appInfo}
          latestVersion={update.result?.latestVersion ?? null}
          updateStatus={update.status}
          updateError={update.error}
          updateErrorStage={update.errorStage}
          onPreferencesChange={change}
          onOpenUpdate={controller.open}
          onCheckUpdate={() => void controller.check(false)}
          onProfileUpsert={(s) => setTemplates((list) => [...list.filter((e) => e.builtIn || e.id !== s.id), s])}
          onProfileDeleted={(id) => setTemplates((list) => list.filter((e) => e.id !== id))}
          onNotice={(text) => {
            setError(null);
            setNotice(text);
          }}
          onError={(text) => {
            setNotice(null);
            setError(text);
          }}
          operations={settingsOperations}
          libraryOperations={libraryOperations}
        />
      </div>
      <UpdateDialog
        state={update}
        onCheck={() => void controller.check(true)}
        onDownload={() => void controller.download()}
        onInstall={() => void controller.install()}
        onDismiss={controller.dismiss}
      />
    </div>
  );
}
