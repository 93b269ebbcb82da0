// The user's own CSV profiles: the folder `profiles/custom` in the application-data
// folder, one pretty-printed profile "{id}.json" and an optional display label
// "{id}.label" each, and the profile commands of the pages. Nothing is cached: every
// command reads the folder again. A profile only enters the store after the quality
// preflight passed on a sample of a real input file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_profile.h"
#include "mirok/core/json.h"
#include "mirok/core/profile_preflight.h"
#include "mirok/core/result.h"
#include "mirok/desktop/builtin_resources.h"
#include "mirok/desktop/dispatcher.h"

namespace mirok::desktop {

inline constexpr std::string_view kCustomIdRuleText =
    "custom Profile id must use 1..=64 ASCII letters, digits, '-' or '_'";
inline constexpr std::size_t kCustomIdMaxBytes = 64;
inline constexpr std::string_view kReservedIdText =
    "Profile id is reserved by a built-in template: {}";
inline constexpr std::string_view kCustomProfileMissingText = "custom Profile does not exist: {}";
inline constexpr std::string_view kCustomProfileExistsText = "custom Profile already exists: {}";
inline constexpr std::string_view kPreflightFailedText = "Profile quality preflight failed: {}";
inline constexpr std::string_view kNoValidSampledRowsText = "no valid sampled rows";
// At most this many "code=count" entries name a failed preflight.
inline constexpr std::size_t kPreflightFailureCodes = 6;
inline constexpr std::string_view kExportExtensionText =
    "Profile export destination must use .json extension";
// An export must never overwrite the application's own files or a task's work area.
inline constexpr std::string_view kExportIntoAppDataText =
    "Profile export destination must not be inside the application data folder: {}";
inline constexpr std::string_view kExportIntoWorkAreaText =
    "Profile export destination must not be inside a .mirok-* work area: {}";
inline constexpr std::string_view kWorkAreaPrefix = ".mirok-";
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

inline constexpr std::string_view kDefaultCustomLabel = "自定义 · {}";
// Label of a profile file that does not load; its "loadError" member says why.
inline constexpr std::string_view kUnreadableProfileLabel = "无法读取 · {}";
inline constexpr std::size_t kCustomLabelMaxChars = 80;

// What save and import store. `replace` must be true to overwrite a custom profile
// that already has the id: two sources with the same id never silently swap layouts
// under a queued job that names the file.
struct SaveCustomProfileRequest {
  std::filesystem::path input;  // the sample CSV the preflight reads
  std::uint32_t digits = 0;
  core::CsvProfile profile;
  std::optional<std::string> label;
  std::optional<core::ProfilePreflightOptions> preflightOptions;
  bool replace = false;
};

struct ImportCustomProfileRequest {
  std::filesystem::path source;  // the profile file to import
  std::filesystem::path input;
  std::uint32_t digits = 0;
  std::optional<std::string> label;
  std::optional<core::ProfilePreflightOptions> preflightOptions;
  bool replace = false;
};

struct DuplicateCustomProfileRequest {
  std::string sourceId;
  std::string newId;
  std::optional<std::string> label;
};

// Object form (unknown members ignored) or array form in member order.
core::JsonResult<SaveCustomProfileRequest> save_custom_profile_request_from_json(
    const core::JsonValue& value);
core::JsonResult<ImportCustomProfileRequest> import_custom_profile_request_from_json(
    const core::JsonValue& value);
core::JsonResult<DuplicateCustomProfileRequest> duplicate_custom_profile_request_from_json(
    const core::JsonValue& value);

// The answer of save and import: the stored profile and the preflight that let it in.
struct ProfileSaveResult {
  TemplateSummary summary;
  core::ProfilePreflightReport preflight;
};
// {"template", "preflight"}.
CommandAnswer profile_save_answer_to_json(
    const core::Expected<ProfileSaveResult, std::string>& result);

// A file of the custom folder that did not load, listed beside the good ones so the
// pages can show it and delete it.
struct UnreadableCustomProfile {
  std::filesystem::path path;
  std::string error;
};

struct CustomProfileListing {
  std::vector<TemplateSummary> profiles;            // ascending by id
  std::vector<UnreadableCustomProfile> unreadable;  // ascending by path
};

// The listing as one array: every profile's summary as the built-in catalogue writes
// it, then one entry per unreadable file with its file stem as `id`, the label
// "无法读取 · {file name}", an empty `encoding`, `builtIn` false and "loadError".
core::JsonValue custom_profile_listing_to_json(const CustomProfileListing& listing);

// 1..=64 bytes of ASCII letters, digits, '-' or '_', checked untrimmed.
core::Expected<void, std::string> check_custom_profile_id(std::string_view id);
// Refuses an id equal (byte for byte) to a built-in template's id.
core::Expected<void, std::string> refuse_reserved_profile_id(const BuiltinTemplates& catalogue,
                                                             std::string_view id);

std::filesystem::path custom_profile_json_path(const std::filesystem::path& custom_dir,
                                               std::string_view id);
std::filesystem::path custom_profile_label_path(const std::filesystem::path& custom_dir,
                                                std::string_view id);
// The label file's text, or nothing when it is missing, not a regular file or not UTF-8.
std::optional<std::string> read_custom_profile_label(const std::filesystem::path& custom_dir,
                                                     std::string_view id);

// The summary of a custom profile: the label trimmed and cut to 80 characters, or
// "自定义 · {id}" when there is none or it is blank.
TemplateSummary custom_profile_summary(const core::CsvProfile& profile,
                                       const std::filesystem::path& path,
                                       const std::optional<std::string>& label);

// "code=count" of the first six issue counts joined by ", "; "no valid sampled rows"
// when there are none.
std::string preflight_failure_detail(std::span<const core::IssueCount> issue_counts);

// load_csv_profile, but a FIFO, device or socket is refused before anything opens it
// (reading one would hold the command thread forever).
core::Result<core::CsvProfile> load_profile_file(const std::filesystem::path& path);

// Validates, checks the id rule and the existing id, runs the preflight on the request's
// input and, when it passed, writes "{id}.json" (and the label when given) atomically.
core::Expected<ProfileSaveResult, std::string> store_custom_profile(
    const std::filesystem::path& custom_dir, const SaveCustomProfileRequest& request);

// Every "*.json" regular file of the folder; a missing folder lists nothing.
core::Expected<CustomProfileListing, std::string> list_custom_profiles(
    const std::filesystem::path& custom_dir);

// The commands, each answering JSON or one error text.
CommandAnswer save_custom_profile(const std::filesystem::path& custom_dir,
                                  const BuiltinTemplates& catalogue,
                                  const SaveCustomProfileRequest& request);
CommandAnswer import_custom_profile(const std::filesystem::path& custom_dir,
                                    const BuiltinTemplates& catalogue,
                                    const ImportCustomProfileRequest& request);
// {"template", "profile"}.
CommandAnswer get_custom_profile(const std::filesystem::path& custom_dir, std::string_view id);
CommandAnswer duplicate_custom_profile(const std::filesystem::path& custom_dir,
                                       const BuiltinTemplates& catalogue,
                                       const DuplicateCustomProfileRequest& request);
// null, also when there was nothing to delete.
CommandAnswer delete_custom_profile(const std::filesystem::path& custom_dir, std::string_view id);
// Writes the profile at `path` to `destination` ("*.json", outside `app_data_dir` and
// outside every ".mirok-*" work area); null.
CommandAnswer export_csv_profile(const std::filesystem::path& path,
                                 const std::filesystem::path& destination,
                                 const std::filesystem::path& app_data_dir);
// Any profile file as its JSON record.
CommandAnswer get_csv_profile(const std::filesystem::path& path);

// Registers list_custom_profiles, save_custom_profile, get_custom_profile,
// duplicate_custom_profile, delete_custom_profile, import_custom_profile,
// export_csv_profile and get_csv_profile.
void register_custom_profile_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
