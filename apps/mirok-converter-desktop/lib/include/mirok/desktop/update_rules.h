// The rules every step of the updater shares: the form of its error texts, the URL
// rule, version texts and their order, the checks of an offered package and of its
// Ed25519 signature. Everything here is a pure function of its arguments.
//
// Every failure of the updater is one text "UPDATE.<CODE>: <detail>"; the commands
// answer it unchanged and the pages show it as it stands.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/update_url.h"

namespace mirok::desktop {

template <class T>
using UpdateResult = core::Expected<T, std::string>;

// The version of this program, which an update must exceed.
inline constexpr std::string_view kRunningVersion = "0.11.9";
// The largest installer the updater accepts (256 MiB).
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 268435456;

inline constexpr std::string_view kUrlForbiddenText =
    "UPDATE.URL_FORBIDDEN: update URLs must use HTTPS";
inline constexpr std::string_view kSha256InvalidText =
    "UPDATE.SHA256_INVALID: sha256 must be 64 hex characters";

// A SemVer 2.0.0 version.
struct UpdateVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers, empty when none
  std::string build;                     // ignored by the order
};

// Trims white space, drops one leading lower-case "v", parses the rest strictly.
UpdateResult<UpdateVersion> parse_update_version(std::string_view text);
// SemVer precedence; the error of the first text that does not parse (a first).
UpdateResult<std::strong_ordering> compare_update_versions(std::string_view a, std::string_view b);

// An absolute https URL, or http to localhost, 127.0.0.1 or [::1]; never with user
// information, not even an empty one before an '@'.
UpdateResult<ParsedUrl> require_https_update_url(std::string_view text);

// The installer offered by the update service.
struct UpdatePackage {
  std::string version;
  std::string download_url;
  std::string file_name;
  std::optional<std::uint64_t> file_size;
  std::string sha256;
  std::optional<std::string> signature;
};

core::JsonValue update_package_to_json(const UpdatePackage& package);
// `version`, `downloadUrl`, `fileName` and `sha256` required; errors name
// "struct UpdatePackage".
core::JsonResult<UpdatePackage> read_update_package(const core::JsonValue& value);

// Whether `text`, trimmed, is 64 hexadecimal characters of either case.
bool is_sha256_text(std::string_view text);

// The checks of an offered package, in order; the first failure is the result.
UpdateResult<void> validate_update_package(const UpdatePackage& package,
                                           std::string_view public_key_base64);

// Checks the Base64 Ed25519 `signature` over "version\nsha256" (both trimmed, the digest
// in lower case) with the trusted key. The signature is checked before the key.
UpdateResult<void> verify_update_signature(std::string_view version, std::string_view sha256,
                                           const std::optional<std::string>& signature,
                                           std::string_view public_key_base64);

// How a request of the updater failed.
struct UpdateRequestFailure {
  enum class Kind : std::uint8_t { Timeout, Status, Other };
  Kind kind = Kind::Other;
  std::string description;  // the client's one-line text, naming the URL
};

// "{code}: timeout while contacting {host}", "{code}: unexpected response from {host}:
// {description}" or "{code}: {host}: {description}"; the host "unknown-host" when the URL
// does not parse or has none.
std::string describe_update_network_error(std::string_view code, std::string_view url,
                                          const UpdateRequestFailure& failure);

// Wall-clock Unix milliseconds, 0 before 1970.
std::uint64_t update_unix_millis_now() noexcept;

}  // namespace mirok::desktop
