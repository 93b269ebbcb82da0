// The conversion workbench shown without a selected job (stand-in).
export function ConversionWorkbench() {
  return <section className="mk-workbench" />;
}
