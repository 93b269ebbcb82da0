// The application configuration: the compiled-in description of the desktop program that
// the window host needs before it opens a window. Nothing of it is read at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/page_assets.h"

namespace mirok::desktop {

// The product title, version and identifier are the set-up's (app_setup.h).
inline constexpr std::string_view kPackageName = "mirok-converter-desktop";

// The origins the window uses: the pages' own (the custom scheme), and the local origins
// that the policy names for the asset protocol and the command bridge.
inline constexpr std::string_view kPageScheme = "mirok";
inline constexpr std::string_view kPageOrigin = "mirok://app";
inline constexpr std::string_view kAssetProtocolOrigin = "http://asset.localhost";
inline constexpr std::string_view kCommandBridgeOrigin = "http://ipc.localhost";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 1360;
  int height = 860;
  int min_width = 1080;
  int min_height = 700;
  bool centered = true;
  bool resizable = true;
  bool decorations = true;
  bool file_drop = true;
};

// The development server, used only by development builds.
struct DevServer {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1420;
  std::string url() const;
};

struct AppContext {
  std::string product_title;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::string package_name;
  DevServer dev_server;
  WindowConfig window;
  // The policy's four fixed directives, in order; script-src is added per page.
  std::vector<std::pair<std::string, std::string>> csp_directives;
  const EmbeddedAssetTable* assets = nullptr;
};

// Builds the context from the embedded pages; reads no file and cannot fail.
AppContext build_app_context(const EmbeddedAssetTable& assets);

// The Content-Security-Policy header for one served HTML page: the fixed directives (the
// command-bridge origin given by the host), then script-src admitting the pages' own
// origin, the global script hashes and that page's inline script hashes, then the
// directives that keep the pages out of frames and frames out of the pages, and forms and
// <base> from sending the page anywhere.
std::string content_security_policy(const AppContext& context, std::string_view page_key,
                                    std::string_view bridge_origin = kCommandBridgeOrigin);

// The opener opens only mailto:, tel:, http:// and https:// addresses.
bool opener_url_allowed(std::string_view url);

}  // namespace mirok::desktop
