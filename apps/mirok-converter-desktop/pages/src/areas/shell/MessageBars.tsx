import { Button, MessageBar, MessageBarActions, MessageBarBody, MessageBarTitle } from "@fluentui/react-components";
import { DismissRegular } from "@fluentui/react-icons";
import { useStore } from "../../store";
import * as T from "./texts";

// The error bar "操作未完成" and the notice bar; each holds one text until closed or replaced.
export function MessageBars() {
  const errorText = useStore((s) => s.errorText);
  const noticeText = useStore((s) => s.noticeText);
  const warning = useStore((s) => s.noticeText !== null && s.noticeText === s.warningNotice);
  const setErrorText = useStore((s) => s.setErrorText);
  const setNoticeText = useStore((s) => s.setNoticeText);
  if (errorText === null && noticeText === null) return null;
  return (
    <div className="mk-bars">
      {errorText !== null && (
        <MessageBar intent="error" className="mk-error-bar" layout="multiline">
          <MessageBarBody>
            <MessageBarTitle>{T.ERROR_TITLE}</MessageBarTitle>
            <span className="mk-bar-text">{errorText}</span>
          </MessageBarBody>
          <MessageBarActions
            containerAction={
              <Button appearance="transparent" icon={<DismissRegular />} aria-label={T.CLOSE_ERROR} onClick={() => setErrorText(null)} />
            }
          />
        </MessageBar>
      )}
      {noticeText !== null && (
        <MessageBar intent={warning ? "warning" : "success"} className={warning ? "mk-notice-bar is-warning" : "mk-notice-bar"}>
          <MessageBarBody>
            <span className="mk-bar-text">{noticeText}</span>
          </MessageBarBody>
          <MessageBarActions
            containerAction={
              <Button appearance="transparent" icon={<DismissRegular />} aria-label={T.CLOSE_NOTICE} onClick={() => setNoticeText(null)} />
            }
          />
        </MessageBar>
      )}
    </div>
  );
}
