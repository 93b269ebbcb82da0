// The CSV merge page (stand-in).
export function MergePage() {
  return <section className="mk-merge-page" />;
}
