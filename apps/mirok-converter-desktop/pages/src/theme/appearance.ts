// Puts the resolved appearance on the document, as the start-up script in index.html does
// before the first paint; both follow the same rules, so a restart shows no flash.
import type { Density, UiScalePercent } from "./preferences";

export const THEME_COLOR = { light: "#f5f7fa", dark: "#11161c" } as const;

export function applyAppearance(doc: Document, dark: boolean, density: Density, uiScalePercent: UiScalePercent): void {
  const root = doc.documentElement;
  root.setAttribute("data-theme", dark ? "dark" : "light");
  root.setAttribute("data-density", density);
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.setProperty("zoom", String(uiScalePercent / 100));
  doc.querySelector('meta[name="theme-color"]')?.setAttribute("content", dark ? THEME_COLOR.dark : THEME_COLOR.light);
}

// The class list of the theme provider.
export const providerClassName = (dark: boolean, density: Density) =>
  `app-provider ${dark ? "theme-dark" : "theme-light"} density-${density}`;

// Whether the system prefers a dark colour scheme now; the store starts from it, so its first
// paint agrees with the start-up script's.
export const systemPrefersDark = (): boolean => globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;

// Follows the system's colour scheme live; answers the current value and an unsubscribe.
export function followSystemDark(onChange: (dark: boolean) => void): { dark: boolean; stop: () => void } {
  const query = globalThis.matchMedia?.("(prefers-color-scheme: dark)");
  if (!query) return { dark: false, stop: () => {} };
  const listener = (e: MediaQueryListEvent) => onChange(e.matches);
  query.addEventListener("change", listener);
  return { dark: query.matches, stop: () => query.removeEventListener("change", listener) };
}
