// The settings page (stand-in).
export function SettingsPage() {
  return <section className="mk-settings-page" />;
}
