// The update dialog (stand-in): open while the store's updateDialogOpen is set.
export function UpdateDialog() {
  return null;
}
