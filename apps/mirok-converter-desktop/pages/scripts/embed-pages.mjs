// Turns the built pages into the C++ table the program serves them from: each file
// Brotli-compressed, its media type, and the script hashes of the content security
// policy, computed from the exact built bytes.
//
//   node embed-pages.mjs DIST_DIR HOST_SCRIPT_DIR OUTPUT.cpp
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync } from "node:fs";
import { join, relative, extname, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [distDir, hostDir, outFile] = process.argv.slice(2);
if (!distDir || !hostDir || !outFile) {
  console.error("usage: embed-pages.mjs DIST_DIR HOST_SCRIPT_DIR OUTPUT.cpp");
  process.exit(2);
}

const mediaTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".ico": "image/vnd.microsoft.icon",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

function walk(dir) {
  return readdirSync(dir)
    .sort()
    .flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? walk(path) : [path];
    });
}

const hashSource = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

function entry(key, bytes) {
  const type = mediaTypes[extname(key)];
  if (!type) throw new Error(`no media type for ${key}`);
  const compressed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  return { key, type, compressed, size: bytes.length };
}

const assets = [];
const globalHashes = [];
const inlineHashes = [];
for (const file of walk(distDir)) {
  const key = "/" + relative(distDir, file).split(sep).join("/");
  const bytes = readFileSync(file);
  assets.push(entry(key, bytes));
  if (key.startsWith("/assets/") && key.endsWith(".js")) globalHashes.push(hashSource(bytes));
  if (key.endsWith(".html")) {
    // Inline scripts: <script> elements without a src attribute, hashed over their exact text.
    const text = bytes.toString("utf8");
    const found = [...text.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)];
    for (const match of found) inlineHashes.push({ page: key, hash: hashSource(Buffer.from(match[1], "utf8")) });
  }
}
if (!assets.some((a) => a.key === "/index.html")) throw new Error(`${distDir} has no index.html`);
if (globalHashes.length === 0) throw new Error(`${distDir} has no script asset`);

const hostScripts = ["bridge-core.js", "webkit-transport.js", "http-transport.js"].map((name) =>
  entry("/" + name, readFileSync(join(hostDir, name))),
);

const bytesOf = (name, buffer) => {
  const lines = [];
  for (let i = 0; i < buffer.length; i += 24) lines.push("  " + [...buffer.subarray(i, i + 24)].join(",") + ",");
  return `constexpr unsigned char ${name}[] = {\n${lines.join("\n")}\n};\n`;
};
const str = (s) => JSON.stringify(s);
const table = (name, list) =>
  `constexpr EmbeddedAsset ${name}[] = {\n` +
  list.map((a, i) => `  {${str(a.key)}, ${str(a.type)}, {${name}_${i}, sizeof ${name}_${i}}, ${a.size}},`).join("\n") +
  "\n};\n";

let out = `// Generated from the built pages by embed-pages.mjs; do not edit.
#include "mirok/desktop/page_assets.h"

namespace mirok::desktop {
namespace {
`;
assets.forEach((a, i) => (out += bytesOf(`kAssets_${i}`, a.compressed)));
hostScripts.forEach((a, i) => (out += bytesOf(`kHostScripts_${i}`, a.compressed)));
out += table("kAssets", assets) + table("kHostScripts", hostScripts);
out += `constexpr std::string_view kGlobalScriptHashes[] = {${globalHashes.map(str).join(", ")}};\n`;
out += `constexpr InlineScriptHash kInlineScriptHashes[] = {${inlineHashes
  .map((h) => `{${str(h.page)}, ${str(h.hash)}}`)
  .join(", ")}};\n`;
out += `}  // namespace

const EmbeddedAssetTable& embedded_pages() {
  static const EmbeddedAssetTable table{kAssets, kGlobalScriptHashes, kInlineScriptHashes, kHostScripts};
  return table;
}

}  // namespace mirok::desktop
`;
writeFileSync(outFile + ".tmp", out);
renameSync(outFile + ".tmp", outFile);
