// Pure rules of the frame.

// The CSV files among dropped paths, compared without regard to case, in the dropped order.
export const csvPaths = (paths: readonly string[]) => paths.filter((p) => p.toLowerCase().endsWith(".csv"));
