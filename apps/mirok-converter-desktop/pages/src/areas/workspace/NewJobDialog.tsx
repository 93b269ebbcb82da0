// The new-job dialog (stand-in): open while the store's newJobOpen is set.
export function NewJobDialog() {
  return null;
}
