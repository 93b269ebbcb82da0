/*
 * Looks up Brotli-compressed assets embedded in the program and hands them out decompressed. A
 * request path is first reduced to a table key, then searched linearly, then unpacked; an unknown
 * key and a failed unpacking both end as an empty optional. The host bridge script is joined from
 * a second list in the same table by the same search and unpacking.
 */
#include "mirok/desktop/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace mirok::desktop {

std::string_view page_asset_key(std::string_view request_path) {
  // Cuts at whichever of ? or # comes first: "/a.js?v=2#x" becomes "/a.js", and "?v=2" becomes
  // empty and so maps to the index page.
  auto end = request_path.find_first_of("?#");
  if (end != std::string_view::npos) request_path = request_path.substr(0, end);
  if (request_path.empty() || request_path == "/") return "/index.html";
  return request_path;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.served_size, '\0');
  // Passed in as the buffer's capacity and overwritten with the number of bytes decoded; data
  // longer or shorter than served_size is therefore rejected.
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size) return std::nullopt;
  return out;
}

namespace {

const EmbeddedAsset* find_key(std::span<const EmbeddedAsset> assets, std::string_view key) {
  auto found = std::find_if(assets.begin(), assets.end(),
                            [&](const EmbeddedAsset& a) { return a.key == key; });
  return found == assets.end() ? nullptr : &*found;
}

}  // namespace

std::optional<ServedAsset> find_page_asset(const EmbeddedAssetTable& table,
                                           std::string_view request_path) {
  const EmbeddedAsset* asset = find_key(table.assets, page_asset_key(request_path));
  if (!asset) return std::nullopt;
  auto bytes = decompress_asset(*asset);
  if (!bytes) return std::nullopt;
  return ServedAsset{asset->key, asset->media_type, std::move(*bytes)};
}

std::string host_bridge_script(const EmbeddedAssetTable& table, HostTransport transport) {
  std::string_view transport_key = transport == HostTransport::WebKitMessageHandler
                                       ? "/webkit-transport.js"
                                       : "/http-transport.js";
  std::string script;
  for (std::string_view key : {std::string_view("/bridge-core.js"), transport_key}) {
    const EmbeddedAsset* asset = find_key(table.host_scripts, key);
    auto bytes = asset ? decompress_asset(*asset) : std::nullopt;
    // The core goes before the transport. A script that is missing or fails to unpack is skipped
    // without an error, and the newline keeps the two sources from running together.
    if (bytes) script.append(*bytes).push_back('\n');
  }
  return script;
}

}  // namespace mirok::desktop
