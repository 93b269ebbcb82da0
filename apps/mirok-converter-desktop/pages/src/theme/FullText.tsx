// Text cut with an ellipsis whose full text (a path, mostly) shows as its tooltip. The text
// takes keyboard focus, so the tooltip shows without a mouse and a screen reader reads the
// full text as the description.
import { Tooltip } from "@fluentui/react-components";
import type { ReactNode } from "react";

export function FullText(props: { full: string | undefined; as?: "span" | "code" | "dd" | "li"; className?: string; children: ReactNode }) {
  const Tag = props.as ?? "span";
  if (!props.full) return <Tag className={props.className}>{props.children}</Tag>;
  return (
    <Tooltip content={props.full} relationship="description">
      <Tag className={props.className} tabIndex={0}>
        {props.children}
      </Tag>
    </Tooltip>
  );
}
