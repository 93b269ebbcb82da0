// Answers that arrive late. A request takes a ticket from its kind when it starts, and its
// answer is applied only while that ticket is still the latest of the kind: a newer request
// of the same kind, or anything that makes the pending answer wrong (an edit, a closing
// dialog), takes the kind over and the older answer is dropped when it lands.
export interface Ticket {
  // No request of this kind started, and nothing dropped this one, since it was taken.
  isLatest(): boolean;
}

export interface LatestRequest {
  take(): Ticket;
  // The pending request's answer, if any, will not be applied.
  drop(): void;
}

export function latestRequest(): LatestRequest {
  let latest = 0;
  return {
    take() {
      const number = ++latest;
      return { isLatest: () => number === latest };
    },
    drop() {
      latest++;
    },
  };
}
