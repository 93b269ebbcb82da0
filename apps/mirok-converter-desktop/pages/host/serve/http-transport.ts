// The test host's transport: calls are POSTed, and events and channel messages come back on
// one server-sent event stream read with fetch, in the order the program sent them. Every
// request carries the token from the page URL.
const token =
  new URLSearchParams(location.search).get("token") || sessionStorage.getItem("mirok-test-host-token") || "";
sessionStorage.setItem("mirok-test-host-token", token);
const headers = { "X-Mirok-Token": token };

async function readEvents(): Promise<void> {
  const response = await fetch("/__bridge/events", { headers, cache: "no-store" });
  if (!response.ok || !response.body) throw new Error(`event stream refused: ${response.status}`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const chunk = await reader.read();
    if (chunk.done) return;
    buffer += decoder.decode(chunk.value, { stream: true });
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const frame = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (frame.startsWith("data: ")) window.__MIROK_HOST__?.deliver(frame.slice(6));
    }
  }
}
readEvents().catch((e: unknown) => console.error(e));

window.__MIROK_HOST__?.connect({
  invoke: (body) =>
    fetch("/__bridge/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body,
    }).then((response) => response.text()),
});
