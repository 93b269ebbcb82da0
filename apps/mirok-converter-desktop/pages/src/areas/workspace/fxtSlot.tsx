// Where the FXT environment editor sits in section 02. Until the editor is wired in,
// this shows the environment's summary and lets every header pass.
import { Text } from "@fluentui/react-components";
import { environmentSummary, type NewJobForm } from "./newJobForm";
import { dialogTexts } from "./texts";
import type { FxtHeaderProperties, FxtSpreadSettings, SymbolSpecEntry } from "./types";

export function FxtEnvironmentSlot({ form }: { form: NewJobForm; spec?: SymbolSpecEntry; update: (change: (f: NewJobForm) => NewJobForm) => void }) {
  return (
    <div className="fxt-environment" data-slot="fxt-environment-editor">
      <Text weight="semibold">{dialogTexts.fxtSlot}</Text>
      <Text size={200}>{environmentSummary(form)}</Text>
    </div>
  );
}

export function validateFxtEnvironmentSlot(_header: FxtHeaderProperties, _spread: FxtSpreadSettings): string | null {
  return null;
}
