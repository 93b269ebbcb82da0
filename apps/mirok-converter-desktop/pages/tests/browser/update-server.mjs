// A loopback update service for the browser tests: a manifest and packages signed with a
// key of its own (Ed25519), served over plain HTTP on 127.0.0.1.
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { createServer } from "node:http";

export function signingKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  return {
    publicBase64: raw.toString("base64"),
    sign: (version, sha256) => sign(null, Buffer.from(`${version}\n${sha256}`), privateKey).toString("base64"),
  };
}

// `release()` answers { version, body, notes, signature?, fileSize?, chunks?, chunkDelayMs? }
// for each manifest request, so a test can change the release between checks. `port`
// brings a stopped service back where the host looks for it.
export async function startUpdateServer(key, release, port = 0) {
  const server = createServer(async (request, response) => {
    const r = release();
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/latest.json") {
      const sha256 = createHash("sha256").update(r.body).digest("hex");
      const manifest = {
        version: r.version,
        channel: "stable",
        releaseNotes: r.notes ?? "",
        packages: {
          "linux-x86_64": {
            downloadUrl: `http://127.0.0.1:${server.address().port}/package/${r.version}`,
            fileName: `mirok-setup-${r.version}.run`,
            fileSize: r.fileSize ?? r.body.length,
            sha256,
            signature: r.signature ?? key.sign(r.version, sha256),
          },
        },
      };
      response.writeHead(200, { "Content-Type": "application/json" });
      return response.end(JSON.stringify(manifest));
    }
    if (url.pathname.startsWith("/package/")) {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": r.body.length });
      const chunks = r.chunks ?? 1;
      const size = Math.ceil(r.body.length / chunks);
      for (let i = 0; i < r.body.length; i += size) {
        response.write(r.body.subarray(i, i + size));
        if (r.chunkDelayMs) await new Promise((resolve) => setTimeout(resolve, r.chunkDelayMs));
      }
      return response.end();
    }
    response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(Number(port), "127.0.0.1", resolve));
  return {
    manifestUrl: `http://127.0.0.1:${server.address().port}/latest.json`,
    stop: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
