import { useEffect, useState } from "react";
import { Body1, Spinner, Title2 } from "@fluentui/react-components";
import { getAppInfo, type AppInfo } from "./bridge/appInfo";
import { SettingsWorkspace } from "./areas/settings/SettingsWorkspace";

const PRODUCT_TITLE = "弥罗数据转换";
const VERSION_LABEL = "版本";
const CONNECTING_LABEL = "正在连接…";

// Until the shell page arrives the root shows the product and the version that the
// program answers through the bridge.
export function App() {
  // Until the shell carries the workspaces, the settings workspace is reached by its anchor.
  if (location.hash === "#settings") return <SettingsWorkspace />;
  return <Welcome />;
}

function Welcome() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    getAppInfo().then(
      (answer) => {
        setInfo(answer);
        document.documentElement.dataset.ready = "true";
      },
      (reason: unknown) => setError(typeof reason === "string" ? reason : `Error: ${String(reason)}`),
    );
  }, []);

  return (
    <main className="mk-welcome">
      <img className="mk-welcome-mark" src="/app-mark.png" alt="" width={96} height={96} />
      <Title2 as="h1">{info?.name ?? PRODUCT_TITLE}</Title2>
      {info && <Body1 data-testid="app-version">{`${VERSION_LABEL} ${info.version}`}</Body1>}
      {!info && !error && <Spinner size="small" label={CONNECTING_LABEL} />}
      {error && (
        <Body1 role="alert" className="mk-welcome-error">
          {error}
        </Body1>
      )}
    </main>
  );
}
