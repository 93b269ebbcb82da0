import { useState } from "react";
import { Spinner } from "@fluentui/react-components";
import { LOADING_LABEL } from "./texts";

export function LoadingScreen() {
  const [markFailed, setMarkFailed] = useState(false);
  return (
    <div className="mk-loading" role="status">
      {!markFailed && (
        <img className="mk-loading-mark" src="/app-mark.png" alt="" width={54} height={54} onError={() => setMarkFailed(true)} />
      )}
      <Spinner size="large" label={LOADING_LABEL} labelPosition="below" />
    </div>
  );
}
