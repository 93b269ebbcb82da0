// The FXT environment as the new-job dialog uses it: the editor, its check and the
// generic defaults it starts from.
export { FxtEnvironmentEditor, type FxtEnvironmentEditorProps } from "./FxtEnvironmentEditor";
export { validateFxtEnvironment } from "./validate";
export { defaultFxtHeader, defaultFxtSpread, spreadText, plainNumber, environmentSourceText } from "./environment";
export type { FxtEnvironment, FxtHeaderProperties, FxtSpecSummary, FxtSpreadMode, FxtSpreadSettings, FxtTab } from "./types";
