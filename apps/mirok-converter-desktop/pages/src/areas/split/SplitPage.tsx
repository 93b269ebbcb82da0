// The CSV split page (stand-in).
export function SplitPage() {
  return <section className="mk-split-page" />;
}
