// The update check: asks the update service whether a newer version exists for this
// platform and, when one does, which checked package to fetch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/desktop/update_environment.h"
#include "mirok/desktop/update_rules.h"

namespace mirok::desktop {

inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";
inline constexpr std::string_view kDefaultUpdateChannel = "stable";
// A manifest of exactly this size is still read.
inline constexpr std::uint64_t kManifestMaxBytes = 1048576;
inline constexpr std::string_view kManifestTooLargeText =
    "UPDATE.CHECK_SIZE: manifest is too large";

struct UpdateCheckRequest {
  std::optional<std::string> manifest_url;
  std::optional<std::string> channel;
};
core::JsonResult<UpdateCheckRequest> read_update_check_request(const core::JsonValue& value);

struct ManifestPackage {
  std::optional<std::string> platform;
  std::optional<std::string> arch;
  std::optional<std::string> download_url;
  std::optional<std::string> url;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> file_size;
  std::string sha256;
  std::optional<std::string> signature;
};

// `packages`: a map from key to package (kept in key byte order) or a list.
struct UpdatePackages {
  bool is_map = false;
  std::vector<std::pair<std::string, ManifestPackage>> entries;  // key empty in a list
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> channel;
  std::optional<std::string> release_notes;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  bool mandatory = false;
  std::optional<std::string> download_url;
  std::optional<std::string> url;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> sha256;
  std::optional<std::string> signature;
  std::optional<UpdatePackages> packages;
};
core::JsonResult<UpdateManifest> read_update_manifest(const core::JsonValue& value);

struct UpdateCheckResult {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string channel;
  std::string release_notes;
  std::optional<std::string> published_at;
  bool mandatory = false;
  std::optional<UpdatePackage> package;
};
core::JsonValue update_check_result_to_json(const UpdateCheckResult& result);

// The manifest URL with version, platform, arch and channel appended to its query.
UpdateResult<ParsedUrl> build_manifest_query(std::string_view manifest_url,
                                             std::string_view running_version,
                                             std::string_view channel);

// Compares the manifest's version with the running one and, when newer, picks and
// checks this platform's package.
UpdateResult<UpdateCheckResult> resolve_manifest_package(const UpdateManifest& manifest,
                                                         std::string_view running_version,
                                                         std::string_view requested_channel,
                                                         std::string_view public_key_base64);

UpdateResult<UpdateCheckResult> check_for_update(const std::optional<UpdateCheckRequest>& request,
                                                 const UpdateEnvironment& env);

}  // namespace mirok::desktop
