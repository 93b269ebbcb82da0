/*
 * Asks the update service for a JSON manifest and answers whether a newer version exists and which
 * package to download. check_for_update builds the query URL, collects the body under a size
 * limit, parses it and hands the manifest to resolve_manifest_package. That step compares the
 * versions, chooses the package for this platform and validates it before it is offered. Faults go
 * back to the caller as text, and the functions here keep no state between calls.
 */
#include "updater/update_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "mirok/core/text.h"
#include "mirok/desktop/update_download.h"

namespace mirok::desktop {
namespace {

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }

// A field reader whose faults name the field: an entry of `packages` is one of many, and
// "invalid type" alone would leave the publisher guessing which value is wrong.
template <class Read>
core::JsonStructReader::FieldFn naming(std::string_view field, Read read) {
  // The lambda holds `field` as a view, so the name must outlive the reader; the callers here pass
  // string literals. Just the description is rewritten, which keeps the position of the fault:
  // "invalid type" becomes "field `sha256`: invalid type".
  return [field, read = std::move(read)](const core::JsonValue& v) -> core::JsonResult<void> {
    auto done = read(v);
    if (done) return done;
    core::JsonError error = done.error();
    error.description = fmt::format("field `{}`: {}", field, error.description);
    return error;
  };
}

core::JsonResult<ManifestPackage> read_manifest_package(const core::JsonValue& value) {
  ManifestPackage p;
  core::JsonStructReader r("ManifestPackage");
  r.optional_field("platform", naming("platform", core::json_assign_optional(
                                                      p.platform, core::json_read_string)));
  r.optional_field("arch",
                   naming("arch", core::json_assign_optional(p.arch, core::json_read_string)));
  r.optional_field(
      "downloadUrl",
      naming("downloadUrl", core::json_assign_optional(p.download_url, core::json_read_string)));
  r.optional_field("url", naming("url", core::json_assign_optional(p.url, core::json_read_string)));
  r.optional_field("fileName", naming("fileName", core::json_assign_optional(
                                                      p.file_name, core::json_read_string)));
  r.optional_field(
      "fileSize", naming("fileSize", core::json_assign_optional(p.file_size, core::json_read_u64)));
  // The one required field of an entry. Without it the read fails, and with it the whole manifest,
  // even when the entry is meant for another platform. resolve_manifest_package therefore copies
  // the checksum of an entry without testing for it.
  r.field("sha256", naming("sha256", core::json_assign(p.sha256, core::json_read_string)));
  r.optional_field("signature", naming("signature", core::json_assign_optional(
                                                        p.signature, core::json_read_string)));
  MIROK_TRY(r.read(value));
  return p;
}

// The fault of one entry, naming the entry (its key, or its place in the list) and where
// the reader met it.
core::JsonError package_entry_error(std::string_view entry, const core::JsonError& fault,
                                    const core::JsonValue& value) {
  // A fault that carries no position of its own is reported at the start of the entry.
  return core::json_custom_error(
      fmt::format("invalid update package {} in `packages`: {}", entry, fault.description),
      fault.position ? fault.position : value.position());
}

// The map form, else the list; the first faulty entry is named.
core::JsonResult<UpdatePackages> read_update_packages(const core::JsonValue& value) {
  UpdatePackages packages;
  if (value.is_object()) {
    // Tells pick_package that the keys carry meaning; in the list form they are empty.
    packages.is_map = true;
    for (const auto& member : value.as_object()) {
      auto p = read_manifest_package(member.value);
      if (!p) return package_entry_error(fmt::format("`{}`", member.key), p.error(), member.value);
      // A repeated key keeps its last value, as a map would.
      auto same = std::find_if(packages.entries.begin(), packages.entries.end(),
                               [&](const auto& e) { return e.first == member.key; });
      // The later entry replaces the earlier one whole, so fields that just the earlier one had
      // are gone. Each occurrence is parsed first, so a faulty one fails the read even when a good
      // one follows.
      if (same != packages.entries.end()) {
        same->second = std::move(p).value();
      } else {
        packages.entries.emplace_back(member.key, std::move(p).value());
      }
    }
    // Keys that differ in letter case are separate entries here but match the same wanted key in
    // pick_package. Sorting makes that choice independent of the order in the manifest.
    std::sort(packages.entries.begin(), packages.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return packages;
  }
  if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& element : value.as_array()) {
      auto p = read_manifest_package(element);
      // Entries of a list are counted from 0, so a fault in the second one names #1.
      if (!p) return package_entry_error(fmt::format("#{}", index), p.error(), element);
      packages.entries.emplace_back(std::string(), std::move(p).value());
      ++index;
    }
    return packages;
  }
  return core::json_custom_error("`packages` must be an object or an array of update packages",
                                 value.position());
}

// A missing value does not match; callers that accept one test for it themselves.
bool is_platform(const std::optional<std::string>& v) {
  return v && core::equal_ignoring_ascii_case(*v, kUpdatePlatform);
}
bool is_arch(const std::optional<std::string>& v) {
  return v && core::equal_ignoring_ascii_case(*v, kUpdateArch);
}

// The result points into `packages`, which must outlive it; null means that no entry fits.
const ManifestPackage* pick_package(const UpdatePackages& packages) {
  if (!packages.is_map) {
    // Two passes let an exact architecture win over an entry without one, wherever they stand. If
    // entry 0 names just the platform and entry 1 names platform and architecture, entry 1 is
    // returned. The platform must be named, since a list has no key that could supply it.
    for (const auto& [key, p] : packages.entries) {
      if (is_platform(p.platform) && is_arch(p.arch)) return &p;
    }
    for (const auto& [key, p] : packages.entries) {
      if (is_platform(p.platform) && (!p.arch || p.arch->empty())) return &p;
    }
    return nullptr;
  }
  // The whole map is searched for the first key before the second is tried, so the order of the
  // entries cannot override this preference.
  for (std::string_view wanted : {kUpdatePlatformKey, kUpdatePlatform}) {
    for (const auto& [key, p] : packages.entries) {
      if (!core::equal_ignoring_ascii_case(key, wanted)) continue;
      // The key has already selected the entry, so a missing platform or arch is accepted. One
      // that is present and contradicts this build skips the entry, and the search goes on.
      if ((!p.platform || is_platform(p.platform)) && (!p.arch || is_arch(p.arch))) return &p;
    }
  }
  return nullptr;
}

// The last non-empty path segment as written, or the name the download saves under.
std::string file_name_from_url(std::string_view url, std::string_view version) {
  if (auto parsed = parse_url(url); parsed && !parsed->opaque_path) {
    // Walking backwards passes over the empty segment that a trailing slash leaves:
    // /files/setup.bin/ gives setup.bin. A URL that does not parse is not reported here and yields
    // the fallback name.
    for (auto it = parsed->path.rbegin(); it != parsed->path.rend(); ++it) {
      if (!it->empty()) return *it;
    }
  }
  return installer_file_name(version);
}

}  // namespace

core::JsonResult<UpdateCheckRequest> read_update_check_request(const core::JsonValue& value) {
  UpdateCheckRequest request;
  core::JsonStructReader r("UpdateCheckRequest");
  // Both members may be missing; check_for_update then fills in its defaults.
  r.optional_field("manifestUrl",
                   core::json_assign_optional(request.manifest_url, core::json_read_string));
  r.optional_field("channel", core::json_assign_optional(request.channel, core::json_read_string));
  MIROK_TRY(r.read(value));
  return request;
}

core::JsonResult<UpdateManifest> read_update_manifest(const core::JsonValue& json) {
  UpdateManifest m;
  core::JsonStructReader r("UpdateManifest");
  // The one member required at this level. A missing URL or checksum is found later, in
  // resolve_manifest_package, and just when the manifest offers a newer version.
  r.field("version", core::json_assign(m.version, core::json_read_string));
  r.optional_field("channel", core::json_assign_optional(m.channel, core::json_read_string));
  r.optional_field("releaseNotes",
                   core::json_assign_optional(m.release_notes, core::json_read_string));
  r.optional_field("notes", core::json_assign_optional(m.notes, core::json_read_string));
  r.optional_field("publishedAt",
                   core::json_assign_optional(m.published_at, core::json_read_string));
  r.optional_field("mandatory", core::json_assign(m.mandatory, core::json_read_bool));
  r.optional_field("downloadUrl",
                   core::json_assign_optional(m.download_url, core::json_read_string));
  r.optional_field("url", core::json_assign_optional(m.url, core::json_read_string));
  r.optional_field("fileName", core::json_assign_optional(m.file_name, core::json_read_string));
  r.optional_field("fileSize", core::json_assign_optional(m.file_size, core::json_read_u64));
  r.optional_field("sha256", core::json_assign_optional(m.sha256, core::json_read_string));
  r.optional_field("signature", core::json_assign_optional(m.signature, core::json_read_string));
  // Whether this member is set decides later between the package list and the single package
  // described by the top-level members.
  r.optional_field("packages", core::json_assign_optional(m.packages, read_update_packages));
  MIROK_TRY(r.read(json));
  return m;
}

core::JsonValue update_check_result_to_json(const UpdateCheckResult& result) {
  core::JsonValue o = core::JsonValue::object();
  o.add("currentVersion", result.current_version);
  o.add("latestVersion", result.latest_version);
  o.add("updateAvailable", result.update_available);
  o.add("channel", result.channel);
  o.add("releaseNotes", result.release_notes);
  o.add("publishedAt", core::optional_to_json(result.published_at));
  o.add("mandatory", result.mandatory);
  o.add("package", core::optional_to_json(result.package, update_package_to_json));
  return o;
}

UpdateResult<ParsedUrl> build_manifest_query(std::string_view manifest_url,
                                             std::string_view running_version,
                                             std::string_view channel) {
  // The URL is checked before anything is added to it, and its fault is returned unchanged.
  MIROK_TRY_ASSIGN(ParsedUrl url, require_https_update_url(manifest_url));
  url.append_query_pair("version", running_version);
  url.append_query_pair("platform", kUpdatePlatform);
  url.append_query_pair("arch", kUpdateArch);
  url.append_query_pair("channel", channel);
  return url;
}

UpdateResult<UpdateCheckResult> resolve_manifest_package(const UpdateManifest& manifest,
                                                         std::string_view running_version,
                                                         std::string_view requested_channel,
                                                         std::string_view public_key_base64) {
  // The trimmed text serves the comparison and the answer, while the package and the fallback file
  // name take the version as the manifest wrote it.
  const std::string latest = trimmed(manifest.version);
  if (latest.empty()) return std::string("UPDATE.MANIFEST_INVALID: version is required");
  MIROK_TRY_ASSIGN(const auto order, compare_update_versions(latest, running_version));

  UpdateCheckResult result;
  result.current_version = std::string(running_version);
  result.latest_version = latest;
  // The channel named by the manifest wins over the requested one in the answer.
  result.channel = trimmed(manifest.channel ? *manifest.channel : requested_channel);
  // `notes` is a fallback for a missing `releaseNotes`; one that is present but blank still counts
  // and gives empty notes.
  result.release_notes = trimmed(manifest.release_notes ? *manifest.release_notes
                                                        : manifest.notes.value_or(std::string()));
  result.published_at = manifest.published_at;
  result.mandatory = manifest.mandatory;
  // An equal or older version ends here, before the package members are looked at. A manifest for
  // the running version is thus accepted without a URL or checksum.
  if (order <= 0) return result;

  UpdatePackage package;
  package.version = manifest.version;
  // Once `packages` is present, the top-level URL, checksum and file members are ignored, even
  // when no entry fits.
  if (!manifest.packages) {
    const auto& url = manifest.download_url ? manifest.download_url : manifest.url;
    if (!url) return std::string("UPDATE.MANIFEST_INVALID: downloadUrl is required");
    if (!manifest.sha256) return std::string("UPDATE.MANIFEST_INVALID: sha256 is required");
    package.download_url = *url;
    package.file_name =
        manifest.file_name ? *manifest.file_name : file_name_from_url(*url, manifest.version);
    package.file_size = manifest.file_size;
    package.sha256 = *manifest.sha256;
    package.signature = manifest.signature;
  } else {
    const ManifestPackage* entry = pick_package(*manifest.packages);
    // A newer version without a fitting entry is an error, so the caller can tell it from being up
    // to date.
    if (entry == nullptr) {
      return fmt::format("UPDATE.PLATFORM_UNAVAILABLE: no update package for {}",
                         kUpdatePlatformKey);
    }
    const auto& url = entry->download_url ? entry->download_url : entry->url;
    if (!url) return std::string("UPDATE.MANIFEST_INVALID: package downloadUrl is required");
    package.download_url = *url;
    package.file_name =
        entry->file_name ? *entry->file_name : file_name_from_url(*url, manifest.version);
    package.file_size = entry->file_size;
    package.sha256 = entry->sha256;
    package.signature = entry->signature;
  }
  // Must stay ahead of the two assignments below: an answer that offers an update then carries a
  // package that passed validation.
  MIROK_TRY(validate_update_package(package, public_key_base64));
  result.update_available = true;
  result.package = std::move(package);
  return result;
}

UpdateResult<UpdateCheckResult> check_for_update(const std::optional<UpdateCheckRequest>& request,
                                                 const UpdateEnvironment& env) {
  // Nothing it offered could be verified, so nothing is asked (a build without a key).
  if (env.public_key_base64.empty()) return std::string(kUpdateServiceMissingText);
  // No request and a request without a channel are treated alike. A channel that is present but
  // blank does not fall back to the default.
  const std::string channel =
      trimmed(request && request->channel ? *request->channel : kDefaultUpdateChannel);
  const std::string manifest_url =
      request && request->manifest_url ? *request->manifest_url : env.manifest_url;
  // An empty URL in the request is not replaced by the one of the environment, so it ends here
  // too.
  if (manifest_url.empty()) return std::string(kUpdateServiceMissingText);
  MIROK_TRY_ASSIGN(const ParsedUrl url,
                   build_manifest_query(manifest_url, kRunningVersion, channel));
  MIROK_TRY_ASSIGN(const auto client, env.http_client());

  // Both callbacks write to `body` by reference, so it has to live until the request has ended.
  std::string body;
  UpdateHttpHandler handler;
  handler.on_response = [&](long,
                            std::optional<std::uint64_t> length) -> std::optional<std::string> {
    // A declared length above the limit is refused before any of the body is stored. The length
    // may be missing, which reserves nothing, so on_body counts the bytes again.
    if (length && *length > kManifestMaxBytes) return std::string(kManifestTooLargeText);
    body.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), kManifestMaxBytes)));
    return std::nullopt;
  };
  handler.on_body = [&](std::string_view chunk) -> std::optional<std::string> {
    // Tested before appending, so `body` never grows past the limit; exactly kManifestMaxBytes is
    // still accepted.
    if (body.size() + chunk.size() > kManifestMaxBytes) return std::string(kManifestTooLargeText);
    body.append(chunk);
    return std::nullopt;
  };
  const UpdateHttpOutcome outcome =
      client->get(url, UpdateHttpClient::Bound::WholeRequest, handler);
  // Looked at before the failure, so the text a callback stopped with wins if both are set.
  if (outcome.stopped_by) return *outcome.stopped_by;
  if (outcome.failure) {
    // A refused status is told apart first. Otherwise a connection lost in the middle of the body
    // gives UPDATE.CHECK_READ, and one that never brought a response gives UPDATE.CHECK_NETWORK.
    const std::string_view code = outcome.failure->kind == UpdateRequestFailure::Kind::Status
                                      ? "UPDATE.CHECK_HTTP"
                                  : outcome.response_arrived ? "UPDATE.CHECK_READ"
                                                             : "UPDATE.CHECK_NETWORK";
    return describe_update_network_error(code, outcome.final_url, *outcome.failure);
  }

  std::string_view text = body;
  // Skips a UTF-8 byte order mark, which is not part of the JSON text. `text` is a view, so `body`
  // must stay unchanged while it is parsed.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto parsed = core::parse_json(text);
  if (!parsed) return "UPDATE.CHECK_PARSE: " + parsed.error().message();
  auto manifest = read_update_manifest(*parsed);
  if (!manifest) return "UPDATE.CHECK_PARSE: " + manifest.error().message();
  return resolve_manifest_package(*manifest, kRunningVersion, channel, env.public_key_base64);
}

}  // namespace mirok::desktop
