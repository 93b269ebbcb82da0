// The recovery banner counts every resumable job in the store, while the list holds only
// the newest page of jobs: these are the counted jobs the list does not hold yet.
export function missingCandidateIds(jobs: readonly { id: string }[], candidates: readonly { jobId: string }[]): string[] {
  const held = new Set(jobs.map((job) => job.id));
  return [...new Set(candidates.map((c) => c.jobId))].filter((id) => !held.has(id));
}

// A refreshed page of the newest jobs, followed by the older jobs fetched one by one that
// the page does not contain, so that a poll does not take them out of reach again.
export function keepFetchedJobs<T extends { id: string }>(page: readonly T[], previous: readonly T[], fetchedIds: ReadonlySet<string>): T[] {
  const inPage = new Set(page.map((job) => job.id));
  return [...page, ...previous.filter((job) => fetchedIds.has(job.id) && !inPage.has(job.id))];
}
