// What the store's actions reach outside themselves: the command client, the clock, the
// system confirmation box and the document. Tests hand in fakes.
import * as client from "../bridge/client";

export type Client = typeof client;

export interface StoreDeps {
  client: Client;
  now: () => number;
  // Marks a job's list entry as leaving (the entry is found by its data-job-id attribute; the
  // job's detail carries the same attribute and must stay as it is).
  markRemoving: (jobId: string) => void;
}

function markRemovingInDocument(jobId: string): void {
  if (typeof document === "undefined") return;
  document.querySelector(`.job-list-item[data-job-id="${CSS.escape(jobId)}"]`)?.classList.add("is-removing");
}

export const defaultDeps = (): StoreDeps => ({ client, now: () => Date.now(), markRemoving: markRemovingInDocument });
