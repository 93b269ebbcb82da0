// The theme provider around the whole interface: the resolved theme, density and scale put
// on the document before the page paints, and the library's matching token set.
import { useLayoutEffect, type ReactNode } from "react";
import { FluentProvider } from "@fluentui/react-components";
import { selectDark, useStore } from "../store";
import { applyAppearance, providerClassName } from "./appearance";
import { darkTheme, lightTheme } from "./fluentThemes";

export function ThemeRoot({ children }: { children: ReactNode }) {
  const dark = useStore(selectDark);
  const density = useStore((s) => s.preferences.density);
  const scale = useStore((s) => s.preferences.uiScalePercent);
  useLayoutEffect(() => applyAppearance(document, dark, density, scale), [dark, density, scale]);
  return (
    <FluentProvider theme={dark ? darkTheme : lightTheme} className={`mk-provider ${providerClassName(dark, density)}`}>
      {children}
    </FluentProvider>
  );
}
