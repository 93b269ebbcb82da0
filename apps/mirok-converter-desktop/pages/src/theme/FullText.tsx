// Text that may show less than its full text (a path, mostly): cut with an ellipsis, or
// shown shortened, such as a file name for its path. While something is hidden, the full
// text is its tooltip and the text takes keyboard focus, so the tooltip shows without a
// mouse and a screen reader reads the full text as the description. Text shown whole is
// left out of the tab order: there is nothing more to read.
import { Tooltip } from "@fluentui/react-components";
import { useLayoutEffect, useState, type ReactNode } from "react";

type Tag = "span" | "code" | "dd" | "li";

// The box that cuts the text: the element itself, or for an inline element its parent.
function clippingBox(el: HTMLElement): HTMLElement {
  return getComputedStyle(el).display === "inline" && el.parentElement ? el.parentElement : el;
}

export function hidesPartOf(el: HTMLElement, full: string): boolean {
  if ((el.textContent ?? "").trim() !== full.trim()) return true;
  const box = clippingBox(el);
  return box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1;
}

export function FullText(props: { full: string | undefined; as?: Tag; className?: string; children: ReactNode }) {
  const Tag = props.as ?? "span";
  const { full } = props;
  const [el, setEl] = useState<HTMLElement | null>(null);
  // Until measured (before the first paint) it counts as cut, so it never starts out of reach.
  const [cut, setCut] = useState(true);

  useLayoutEffect(() => {
    if (!el || !full) return;
    const measure = () => setCut(hidesPartOf(el, full));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(clippingBox(el));
    return () => observer.disconnect();
  }, [el, full, props.children]);

  if (!full || !cut) {
    return (
      <Tag ref={setEl} className={props.className}>
        {props.children}
      </Tag>
    );
  }
  return (
    <Tooltip content={full} relationship="description">
      <Tag ref={setEl} className={props.className} tabIndex={0}>
        {props.children}
      </Tag>
    </Tooltip>
  );
}
