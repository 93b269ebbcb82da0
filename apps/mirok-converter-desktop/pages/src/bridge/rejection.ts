// A command's refusal: its text exactly as the program answered it.
export class CommandRejection extends Error {
  readonly text: string;
  constructor(text: string) {
    super(text);
    this.name = "CommandRejection";
    this.text = text;
  }
}

// The text a page shows for a failure: a command's text unchanged; a failure raised by the
// page itself as "Error: " followed by its message.
export function rejectionText(reason: unknown): string {
  if (reason instanceof CommandRejection) return reason.text;
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return `Error: ${reason.message}`;
  return `Error: ${String(reason)}`;
}
