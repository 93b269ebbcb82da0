// The dialog's commands and choosers. Routed through the one command client.
import { invoke } from "../../bridge/host";
import type { MarketContractInference } from "./types";

async function chooseOne(options: Record<string, unknown>): Promise<string | null> {
  const answer = await invoke<{ value?: unknown } | string | null>("plugin:dialog|open", { options });
  const value = typeof answer === "object" && answer !== null ? answer.value : answer;
  return typeof value === "string" ? value : null;
}

export const workspaceOps = {
  inferMarketContract: (input: string, profile: string) =>
    invoke<MarketContractInference>("infer_market_contract", { input, profile }),
  chooseCsvFile: () => chooseOne({ multiple: false, directory: false, filters: [{ name: "CSV 行情数据", extensions: ["csv", "txt"] }] }),
  chooseProfileFile: () => chooseOne({ multiple: false, directory: false, filters: [{ name: "CSV Profile", extensions: ["json"] }] }),
  chooseDirectory: () => chooseOne({ multiple: false, directory: true }),
};
