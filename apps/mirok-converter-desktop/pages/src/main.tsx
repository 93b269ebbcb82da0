import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppShell } from "./areas/shell/AppShell";
import { ThemeRoot } from "./theme/ThemeRoot";
import "./theme/tokens.css";
import "./theme/document.css";
import "./areas/shell/shell.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeRoot>
      <AppShell />
    </ThemeRoot>
  </StrictMode>,
);
