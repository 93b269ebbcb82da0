// The built pages as the program carries them: each file stored Brotli-compressed and
// served decompressed under its key, the script hashes that the content security
// policy admits, and the host's page-side bridge scripts. The table is generated at
// build time from the exact built bytes (embed-pages.mjs).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirok::desktop {

struct EmbeddedAsset {
  std::string_view key;         // request path, e.g. "/index.html"
  std::string_view media_type;  // the Content-Type it is served with
  std::span<const unsigned char> brotli;
  std::size_t served_size = 0;  // bytes once decompressed
};

// The hash source of one inline script of one page, e.g. {"/index.html", "'sha256-…'"}.
struct InlineScriptHash {
  std::string_view page;
  std::string_view hash;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> global_script_hashes;
  std::span<const InlineScriptHash> inline_script_hashes;
  // "/bridge-core.js", "/webkit-transport.js", "/http-transport.js": not pages; each host
  // serves the core with its own transport at kHostBridgeKey.
  std::span<const EmbeddedAsset> host_scripts;
};

// The generated table of the built pages (the mirok_desktop_pages library).
const EmbeddedAssetTable& embedded_pages();

// Where the pages load the host's bridge from.
inline constexpr std::string_view kHostBridgeKey = "/host-bridge.js";
inline constexpr std::string_view kHostBridgeMediaType = "text/javascript; charset=utf-8";

enum class HostTransport {
  WebKitMessageHandler,  // the window
  HttpFetch,             // the browser test host
};

struct ServedAsset {
  std::string_view key;
  std::string_view media_type;
  std::string bytes;
};

// The asset key of a request path: the query and fragment dropped, "/" read as
// "/index.html".
std::string_view page_asset_key(std::string_view request_path);

// The decompressed bytes of one stored asset, or nullopt when they do not decode to
// exactly the recorded size.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The asset for a request path, decompressed; nullopt for an unknown key.
std::optional<ServedAsset> find_page_asset(const EmbeddedAssetTable& table,
                                           std::string_view request_path);

// The page-side bridge for the given transport: the core followed by the transport.
std::string host_bridge_script(const EmbeddedAssetTable& table, HostTransport transport);

}  // namespace mirok::desktop
