/*
 * Keeps the user's own CSV profiles as files in one folder and answers the commands that list,
 * save, import, copy, delete and export them. A profile is stored as {id}.json, with an optional
 * {id}.label beside it, so an id given to a command is checked before it becomes a file name.
 * Saving and importing meet in store_custom_profile, which runs its checks, including a preflight
 * against a real input, before it writes the profile and then the label. Helpers pass failures on
 * as plain texts, which become the error of the command's answer.
 */
#include "profiles/custom_profiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app_info.h"
#include "app/atomic_file_writes.h"
#include "mirok/core/error.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/desktop/app_state.h"
#include "mirok/desktop/resource_claims.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonExtension = ".json";
constexpr std::string_view kLabelExtension = ".label";
// A file name the pages could not even show cannot be loaded or listed as it is.
constexpr std::string_view kNameNotUtf8Text = "file name is not valid UTF-8";

using TextStatus = core::Expected<void, std::string>;

// An explicit null reads as false, so a page may send the key without a value; other values go to
// the strict boolean reader.
core::JsonResult<bool> read_optional_flag(const core::JsonValue& v) {
  if (v.is_null()) return false;
  return core::json_read_bool(v);
}

core::JsonResult<std::optional<core::ProfilePreflightOptions>> read_preflight_options(
    const core::JsonValue& v) {
  // Adapts parse_preflight_options, which takes a pointer, to the reference form that json_assign
  // calls.
  return core::parse_preflight_options(&v);
}

// stat() follows links, as the pages' "is a regular file" does.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  // Any stat failure gives false, so a missing file, a dangling link and a folder that may not be
  // searched look the same to the callers.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Anything at all at the path, a dangling link included.
bool anything_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string io_text(const core::IoError& error) { return error.message(); }

// The label as it was given, trimmed; none when absent or blank.
std::optional<std::string> given_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  // The trimmed view points into the caller's label, so a copy is returned. "  Broker A " gives
  // "Broker A", and a label of blanks only gives none.
  const std::string_view trimmed = core::trim_unicode_whitespace(*label);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first `max_chars` Unicode scalar values of well-formed UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character, so the text is
    // never cut inside one.
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The count is compared before it is raised, and only at a starting byte. For "aéb" and a
    // limit of 2, the count reaches 2 at "é", its second byte is passed over, and "b" at index 3
    // ends the result, leaving the three bytes of "aé".
    if (starts_char && chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

TextStatus write_profile_file(const fs::path& path, const core::CsvProfile& profile) {
  // The text is complete before the file is touched, so a profile that cannot be written as JSON
  // leaves an existing file as it was.
  auto text = core::write_csv_profile_json(profile);
  if (!text) return text.error().message();
  std::string bytes = std::move(text).value();
  bytes.push_back('\n');
  if (auto written = write_file_atomically(path, bytes); !written) return io_text(written.error());
  return {};
}

TextStatus write_label_file(const fs::path& custom_dir, std::string_view id,
                            std::string_view label) {
  // The label is stored as given, without a newline or a length limit; custom_profile_summary
  // trims and shortens it for display.
  if (auto written = write_file_atomically(custom_profile_label_path(custom_dir, id), label);
      !written) {
    return io_text(written.error());
  }
  return {};
}

// Removes a regular file (a link is removed, not its target); nothing there is fine.
TextStatus remove_regular_file(const fs::path& path) {
  if (!regular_file_at(path)) return {};
  // A failure to remove is reported with the system's own text, unlike an absent file, which
  // counts as success above.
  if (::unlink(path.c_str()) != 0) return io_text(core::IoError::from_errno(errno));
  return {};
}

// The export check compares paths ASCII-lower-cased (it only ever refuses more), both
// as written (absolute, lexically normalised) and as resolved through the links of the
// part that exists.
fs::path written_form(const fs::path& path) {
  std::error_code ec;
  // fs::absolute needs the current directory for a relative path; when that cannot be read, the
  // path is compared as given.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // Normalising works on the text alone: "/Data/x/../A.json" becomes "/data/a.json" without asking
  // whether x is a link.
  return fs::path(core::ascii_lowercase(absolute.lexically_normal().native()));
}

fs::path resolved_form(const fs::path& path) {
  // A path that cannot be resolved falls back to its written form, so the export check still has
  // something to compare.
  if (auto resolved = canonical_claim_path(path)) return std::move(resolved).value();
  return written_form(path);
}

bool inside_work_area(const fs::path& path) {
  // Only the folders above the file are tested; a file whose own name starts with the prefix is
  // not refused for that.
  for (const fs::path& part : path.parent_path()) {
    if (part.native().starts_with(kWorkAreaPrefix)) return true;
  }
  return false;
}

TextStatus check_export_destination(const fs::path& destination, const fs::path& app_data_dir) {
  // The comparison is exact, so "p.JSON" is refused just as "p.csv" or a name without an
  // extension.
  if (destination.extension() != kJsonExtension) return std::string(kExportExtensionText);
  // Messages show the destination as the user gave it, not the lower-cased form used for
  // comparing.
  const std::string shown = core::path_display(destination);
  // A link may lead into the folder; the written form is what the user sees.
  const fs::path data_written = written_form(app_data_dir);
  const fs::path data_resolved = resolved_form(app_data_dir);
  // Both forms of the destination are compared with both forms of the folder, and one hit refuses.
  // If /home/u/link leads into the data folder, the written form of /home/u/link/p.json passes but
  // the resolved form is caught.
  for (const fs::path& place : {written_form(destination), resolved_form(destination)}) {
    if (core::platform::path_is_within(place, data_written) ||
        core::platform::path_is_within(place, data_resolved)) {
      return fmt::format(kExportIntoAppDataText, shown);
    }
    if (inside_work_area(place)) return fmt::format(kExportIntoWorkAreaText, shown);
  }
  return {};
}

}  // namespace

// --- Requests and answers -------------------------------------------------------------

core::JsonResult<SaveCustomProfileRequest> save_custom_profile_request_from_json(
    const core::JsonValue& value) {
  SaveCustomProfileRequest request;
  core::JsonStructReader reader("SaveCustomProfileRequest");
  // These calls only register where a value goes; request is filled when read gets the JSON below,
  // so it must not be used before that.
  reader.field("input", core::json_assign(request.input, core::json_read_path))
      .field("digits", core::json_assign(request.digits, core::json_read_u32))
      .field("profile", core::json_assign(request.profile, core::csv_profile_from_json))
      .optional_field("label", core::json_assign_optional(request.label, core::json_read_string))
      .optional_field("preflightOptions",
                      core::json_assign(request.preflightOptions, read_preflight_options))
      .optional_field("replace", core::json_assign(request.replace, read_optional_flag));
  MIROK_TRY(reader.read(value));
  return request;
}

core::JsonResult<ImportCustomProfileRequest> import_custom_profile_request_from_json(
    const core::JsonValue& value) {
  ImportCustomProfileRequest request;
  core::JsonStructReader reader("ImportCustomProfileRequest");
  // Takes the path of a profile file where the save request carries the profile itself; the other
  // keys are the same, so import_custom_profile can build a save request from it.
  reader.field("source", core::json_assign(request.source, core::json_read_path))
      .field("input", core::json_assign(request.input, core::json_read_path))
      .field("digits", core::json_assign(request.digits, core::json_read_u32))
      .optional_field("label", core::json_assign_optional(request.label, core::json_read_string))
      .optional_field("preflightOptions",
                      core::json_assign(request.preflightOptions, read_preflight_options))
      .optional_field("replace", core::json_assign(request.replace, read_optional_flag));
  MIROK_TRY(reader.read(value));
  return request;
}

core::JsonResult<DuplicateCustomProfileRequest> duplicate_custom_profile_request_from_json(
    const core::JsonValue& value) {
  DuplicateCustomProfileRequest request;
  core::JsonStructReader reader("DuplicateCustomProfileRequest");
  // The ids are accepted here as any text; duplicate_custom_profile applies the id rule.
  reader.field("sourceId", core::json_assign(request.sourceId, core::json_read_string))
      .field("newId", core::json_assign(request.newId, core::json_read_string))
      .optional_field("label", core::json_assign_optional(request.label, core::json_read_string));
  MIROK_TRY(reader.read(value));
  return request;
}

// The common answer of save and import: the stored profile's summary with the preflight report
// beside it, or the error text.
CommandAnswer profile_save_answer_to_json(
    const core::Expected<ProfileSaveResult, std::string>& result) {
  if (!result) return result.error();
  auto preflight = core::preflight_report_to_value(result->preflight);
  if (!preflight) return preflight.error().message();
  core::JsonValue out = core::JsonValue::object();
  out.add("template", template_summary_to_json(result->summary));
  out.add("preflight", std::move(preflight).value());
  return out;
}

core::JsonValue custom_profile_listing_to_json(const CustomProfileListing& listing) {
  core::JsonValue out = core::JsonValue::array();
  for (const TemplateSummary& summary : listing.profiles) {
    out.push(template_summary_to_json(summary));
  }
  // Files that failed to load follow the readable profiles and carry "loadError". Their id is the
  // file name without its extension, "old" for old.json, since no id could be taken from the
  // content. path_display is used because a name that is not valid UTF-8 is one reason to end up
  // here.
  for (const UnreadableCustomProfile& file : listing.unreadable) {
    core::JsonValue entry = core::JsonValue::object();
    entry.add("id", core::path_display(file.path.stem()));
    entry.add("label",
              fmt::format(kUnreadableProfileLabel, core::path_display(file.path.filename())));
    entry.add("path", core::path_display(file.path));
    entry.add("encoding", "");
    entry.add("builtIn", false);
    entry.add("loadError", file.error);
    out.push(std::move(entry));
  }
  return out;
}

// --- Ids, paths, labels ---------------------------------------------------------------

core::Expected<void, std::string> check_custom_profile_id(std::string_view id) {
  // The id becomes a file name, so separators and dots are excluded: "my_eu-1" passes, while "",
  // "a.b" and "../x" are refused. Explicit ranges keep the test independent of the locale, and as
  // only ASCII passes, the byte limit is also a character limit.
  const bool allowed = !id.empty() && id.size() <= kCustomIdMaxBytes &&
                       std::all_of(id.begin(), id.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_';
                       });
  if (!allowed) return std::string(kCustomIdRuleText);
  return {};
}

core::Expected<void, std::string> refuse_reserved_profile_id(const BuiltinTemplates& catalogue,
                                                             std::string_view id) {
  // Compared byte for byte with the ids of the built-in CSV profiles; the error names the id that
  // was asked for.
  for (const TemplateSummary& builtin : catalogue.csvProfiles) {
    if (builtin.id == id) return fmt::format(kReservedIdText, id);
  }
  return {};
}

fs::path custom_profile_json_path(const fs::path& custom_dir, std::string_view id) {
  // Expects an id that passed check_custom_profile_id. The path operator would drop custom_dir
  // altogether for a text starting with "/".
  return custom_dir / fmt::format("{}{}", id, kJsonExtension);
}

fs::path custom_profile_label_path(const fs::path& custom_dir, std::string_view id) {
  return custom_dir / fmt::format("{}{}", id, kLabelExtension);
}

std::optional<std::string> read_custom_profile_label(const fs::path& custom_dir,
                                                     std::string_view id) {
  const fs::path path = custom_profile_label_path(custom_dir, id);
  // A label is optional, so a missing or unreadable one is no error; the summary then falls back
  // to the default label.
  if (!regular_file_at(path)) return std::nullopt;
  auto text = core::platform::read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

TemplateSummary custom_profile_summary(const core::CsvProfile& profile, const fs::path& path,
                                       const std::optional<std::string>& label) {
  TemplateSummary summary;
  summary.id = profile.id;
  const std::string_view trimmed = label ? core::trim_unicode_whitespace(*label) : "";
  // A blank label counts as none and gives the default label made from the id. A long one is cut
  // for the summary only; the label file keeps its full text.
  summary.label = trimmed.empty() ? fmt::format(kDefaultCustomLabel, profile.id)
                                  : first_chars(trimmed, kCustomLabelMaxChars);
  summary.path = path;
  summary.encoding = profile.encoding;
  summary.builtIn = false;
  return summary;
}

std::string preflight_failure_detail(std::span<const core::IssueCount> issue_counts) {
  // A preflight can fail without a single counted issue, and then the text about missing valid
  // rows is the only explanation to give.
  if (issue_counts.empty()) return std::string(kNoValidSampledRowsText);
  std::string detail;
  // Takes the first counts in the order of the report, up to the limit, and joins them in the form
  // "code=3, other=1".
  for (std::size_t i = 0; i < issue_counts.size() && i < kPreflightFailureCodes; ++i) {
    if (i > 0) detail += ", ";
    detail += fmt::format("{}={}", issue_counts[i].code, issue_counts[i].count);
  }
  return detail;
}

core::Result<core::CsvProfile> load_profile_file(const fs::path& path) {
  struct stat info {};
  // Refuses pipes, sockets and devices before opening them, since opening a pipe for reading can
  // block until a writer appears. A missing path or a folder goes on to the loader, which reports
  // its own error.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return core::ConverterError::io(path, core::IoError::custom(std::string(kNotRegularFileText)));
  }
  return core::load_csv_profile(path);
}

// --- The store ------------------------------------------------------------------------

core::Expected<ProfileSaveResult, std::string> store_custom_profile(
    const fs::path& custom_dir, const SaveCustomProfileRequest& request) {
  // The checks run from here to the preflight, ahead of the first change on disk, so a refused
  // request creates neither the folder nor a file.
  const core::CsvProfile& profile = request.profile;
  if (auto valid = core::validate_csv_profile(profile); !valid) return valid.error().message();
  if (auto id = check_custom_profile_id(profile.id); !id) return std::move(id).error();
  const fs::path json_path = custom_profile_json_path(custom_dir, profile.id);
  // A dangling link at the path also counts as taken. With replace set, this test is skipped and
  // an existing profile may be overwritten.
  if (!request.replace && anything_exists(json_path)) {
    return fmt::format(kCustomProfileExistsText, profile.id);
  }

  auto report = core::preflight_profile_sample(
      request.input, profile, request.digits,
      request.preflightOptions.value_or(core::ProfilePreflightOptions{}));
  // Two outcomes are kept apart: a preflight that could not be carried out returns its own error,
  // while one that ran and did not pass returns the issue counts below.
  if (!report) return report.error().message();
  if (!report->passed) {
    return fmt::format(kPreflightFailedText, preflight_failure_detail(report->issueCounts));
  }

  std::error_code ec;
  // An existing folder is no error here, so this works for the first save and for later ones.
  fs::create_directories(custom_dir, ec);
  if (ec) return io_text(core::IoError::from_errno(ec.value()));
  // The profile goes first, so a failure here does not leave a new label without its profile.
  if (auto written = write_profile_file(json_path, profile); !written) return written.error();

  std::optional<std::string> label = given_label(request.label);
  if (label) {
    if (auto written = write_label_file(custom_dir, profile.id, *label); !written) {
      return written.error();
    }
  } else {
    // Replacing a profile without giving a label, or with a blank one, keeps the label stored
    // earlier, and the summary shows that one.
    label = read_custom_profile_label(custom_dir, profile.id);
  }
  return ProfileSaveResult{custom_profile_summary(profile, json_path, label),
                           std::move(report).value()};
}

core::Expected<CustomProfileListing, std::string> list_custom_profiles(const fs::path& custom_dir) {
  CustomProfileListing listing;
  struct stat folder {};
  // No folder means no custom profiles yet, since store_custom_profile creates it on demand; the
  // listing is then empty rather than an error.
  if (::stat(custom_dir.c_str(), &folder) != 0) return listing;

  std::error_code ec;
  fs::directory_iterator entries(custom_dir, ec);
  if (ec) return io_text(core::IoError::from_errno(ec.value()));
  // A failed increment sets ec and turns the iterator into the end iterator. The loop then stops
  // as if finished, which is why ec is tested again after it.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::directory_entry& entry = *entries;
    std::error_code status_ec;
    // Describes the entry itself and not what it points to, so a link is skipped even when it
    // leads to a regular file.
    const fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec || !fs::is_regular_file(status)) continue;
    // ".json" alone has no extension: the name starts with its only dot.
    const fs::path& path = entry.path();
    if (path.extension() != kJsonExtension) continue;
    // Checked before loading. A bad name, like bad content below, moves one file to the unreadable
    // list and does not fail the whole listing.
    if (!core::is_valid_utf8(path.filename().native())) {
      listing.unreadable.push_back({path, std::string(kNameNotUtf8Text)});
      continue;
    }
    auto profile = core::load_csv_profile(path);
    if (!profile) {
      listing.unreadable.push_back({path, profile.error().message()});
      continue;
    }
    listing.profiles.push_back(
        custom_profile_summary(*profile, path, read_custom_profile_label(custom_dir, profile->id)));
  }
  if (ec) return io_text(core::IoError::from_errno(ec.value()));

  // Directory order is unspecified, so both lists are sorted to give a repeatable answer. Two
  // files may hold the same id, and the stable sort keeps such profiles in the order they were
  // read; paths within one folder differ, so a plain sort is enough for them.
  std::stable_sort(listing.profiles.begin(), listing.profiles.end(),
                   [](const TemplateSummary& a, const TemplateSummary& b) { return a.id < b.id; });
  std::sort(listing.unreadable.begin(), listing.unreadable.end(),
            [](const auto& a, const auto& b) { return a.path.native() < b.path.native(); });
  return listing;
}

// --- Commands -------------------------------------------------------------------------

CommandAnswer save_custom_profile(const fs::path& custom_dir, const BuiltinTemplates& catalogue,
                                  const SaveCustomProfileRequest& request) {
  // Before any other check: a built-in id is never a custom one, valid or not.
  if (auto free = refuse_reserved_profile_id(catalogue, request.profile.id); !free) {
    return std::move(free).error();
  }
  return profile_save_answer_to_json(store_custom_profile(custom_dir, request));
}

CommandAnswer import_custom_profile(const fs::path& custom_dir, const BuiltinTemplates& catalogue,
                                    const ImportCustomProfileRequest& request) {
  // The source may lie anywhere, so it is loaded with the check for pipes and devices.
  auto profile = load_profile_file(request.source);
  if (!profile) return profile.error().message();
  // The id comes from the file's content, not its name: a.json holding the id "b" is checked, and
  // later stored, as "b".
  if (auto free = refuse_reserved_profile_id(catalogue, profile->id); !free) {
    return std::move(free).error();
  }
  // From here an import is a save, with the same id rule, replace rule and preflight.
  SaveCustomProfileRequest save;
  save.input = request.input;
  save.digits = request.digits;
  save.profile = std::move(profile).value();
  save.label = request.label;
  save.preflightOptions = request.preflightOptions;
  save.replace = request.replace;
  return profile_save_answer_to_json(store_custom_profile(custom_dir, save));
}

CommandAnswer get_custom_profile(const fs::path& custom_dir, std::string_view id) {
  if (auto valid = check_custom_profile_id(id); !valid) return std::move(valid).error();
  const fs::path path = custom_profile_json_path(custom_dir, id);
  // Tested before loading so that an unknown id is answered with its own message instead of a file
  // error.
  if (!regular_file_at(path)) return fmt::format(kCustomProfileMissingText, id);
  auto profile = core::load_csv_profile(path);
  if (!profile) return profile.error().message();
  core::JsonValue out = core::JsonValue::object();
  out.add("template", template_summary_to_json(custom_profile_summary(
                          *profile, path, read_custom_profile_label(custom_dir, id))));
  out.add("profile", core::csv_profile_to_json(*profile));
  return out;
}

CommandAnswer duplicate_custom_profile(const fs::path& custom_dir,
                                       const BuiltinTemplates& catalogue,
                                       const DuplicateCustomProfileRequest& request) {
  // Checks run from the cheapest to those that need the disk: reserved id, form of both ids,
  // existing source, free target. There is no preflight because the request names no input file.
  if (auto free = refuse_reserved_profile_id(catalogue, request.newId); !free) {
    return std::move(free).error();
  }
  if (auto valid = check_custom_profile_id(request.sourceId); !valid) {
    return std::move(valid).error();
  }
  if (auto valid = check_custom_profile_id(request.newId); !valid) return std::move(valid).error();
  const fs::path source = custom_profile_json_path(custom_dir, request.sourceId);
  if (!regular_file_at(source)) return fmt::format(kCustomProfileMissingText, request.sourceId);
  const fs::path target = custom_profile_json_path(custom_dir, request.newId);
  // Copying has no replace option. This also refuses a copy onto itself, since the source was just
  // found at that path.
  if (anything_exists(target)) return fmt::format(kCustomProfileExistsText, request.newId);

  auto profile = core::load_csv_profile(source);
  if (!profile) return profile.error().message();
  profile->id = request.newId;
  // Validated again after the id was changed, because the profile with the new id is what gets
  // written.
  if (auto valid = core::validate_csv_profile(*profile); !valid) return valid.error().message();
  if (auto written = write_profile_file(target, *profile); !written) return written.error();

  // The source's label is not carried over: without a given one, the copy gets the default label
  // made from its new id. That default is written to a label file too, unlike in
  // store_custom_profile.
  const std::string label =
      given_label(request.label).value_or(fmt::format(kDefaultCustomLabel, request.newId));
  if (auto written = write_label_file(custom_dir, request.newId, label); !written) {
    return written.error();
  }
  return template_summary_to_json(custom_profile_summary(*profile, target, label));
}

CommandAnswer delete_custom_profile(const fs::path& custom_dir, std::string_view id) {
  if (auto valid = check_custom_profile_id(id); !valid) return std::move(valid).error();
  // The JSON file goes first, so when it cannot be removed, the label is still there beside it.
  // Removing an absent file succeeds, which makes deleting an unknown but well-formed id a
  // success.
  if (auto removed = remove_regular_file(custom_profile_json_path(custom_dir, id)); !removed) {
    return std::move(removed).error();
  }
  if (auto removed = remove_regular_file(custom_profile_label_path(custom_dir, id)); !removed) {
    return std::move(removed).error();
  }
  // A null value is the answer of a command that succeeds with nothing to return.
  return core::JsonValue();
}

CommandAnswer export_csv_profile(const fs::path& path, const fs::path& destination,
                                 const fs::path& app_data_dir) {
  auto profile = load_profile_file(path);
  if (!profile) return profile.error().message();
  // Profile problems are reported ahead of destination problems, and a profile that fails
  // validation is not exported.
  if (auto valid = core::validate_csv_profile(*profile); !valid) return valid.error().message();
  if (auto allowed = check_export_destination(destination, app_data_dir); !allowed) {
    return std::move(allowed).error();
  }
  // Writes the loaded profile anew and does not copy the source's bytes, so the layout may differ
  // from the original file.
  if (auto written = write_profile_file(destination, *profile); !written) return written.error();
  return core::JsonValue();
}

CommandAnswer get_csv_profile(const fs::path& path) {
  // Works on a path from the page and not on a custom id, so neither the id rule nor the custom
  // folder plays a part here.
  auto profile = load_profile_file(path);
  if (!profile) return profile.error().message();
  return core::csv_profile_to_json(*profile);
}

void register_custom_profile_commands(Dispatcher& dispatcher) {
  // Captured by copy below, so a handler does not refer to this function's local variable when it
  // is called later.
  auto app_state = [](const CommandCall& call) { return call.state<AppState>(kAppStateName); };
  dispatcher.add_command("list_custom_profiles", CommandRuns::Serial,
                         [app_state](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, app_state(call));
                           auto listing = list_custom_profiles(state->custom_profile_dir);
                           if (!listing) return std::move(listing).error();
                           return custom_profile_listing_to_json(*listing);
                         });
  dispatcher.add_command(
      "save_custom_profile", CommandRuns::Serial, [app_state](CommandCall& call) -> CommandAnswer {
        // The request is read before the state is fetched, so a malformed request is reported
        // first; the other handlers keep the same order.
        MIROK_ARG(auto request, call.record<SaveCustomProfileRequest>(
                                    "request", save_custom_profile_request_from_json));
        MIROK_ARG(auto state, app_state(call));
        return save_custom_profile(state->custom_profile_dir, state->builtin_catalogue, request);
      });
  dispatcher.add_command("get_custom_profile", CommandRuns::Serial,
                         [app_state](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto id, call.text("profileId"));
                           MIROK_ARG(auto state, app_state(call));
                           return get_custom_profile(state->custom_profile_dir, id);
                         });
  dispatcher.add_command("duplicate_custom_profile", CommandRuns::Serial,
                         [app_state](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto request,
                                     call.record<DuplicateCustomProfileRequest>(
                                         "request", duplicate_custom_profile_request_from_json));
                           MIROK_ARG(auto state, app_state(call));
                           return duplicate_custom_profile(state->custom_profile_dir,
                                                           state->builtin_catalogue, request);
                         });
  dispatcher.add_command("delete_custom_profile", CommandRuns::Serial,
                         [app_state](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto id, call.text("profileId"));
                           MIROK_ARG(auto state, app_state(call));
                           return delete_custom_profile(state->custom_profile_dir, id);
                         });
  dispatcher.add_command(
      "import_custom_profile", CommandRuns::Serial,
      [app_state](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto request, call.record<ImportCustomProfileRequest>(
                                    "request", import_custom_profile_request_from_json));
        MIROK_ARG(auto state, app_state(call));
        return import_custom_profile(state->custom_profile_dir, state->builtin_catalogue, request);
      });
  // Takes AppState too: the destination is checked against the application-data folder.
  dispatcher.add_command("export_csv_profile", CommandRuns::Serial,
                         [app_state](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto path, call.path("path"));
                           MIROK_ARG(auto destination, call.path("destination"));
                           MIROK_ARG(auto state, app_state(call));
                           // Passes the whole data folder and not just the custom profile folder,
                           // so an export into any part of it is refused.
                           return export_csv_profile(path, destination, state->paths.data_dir);
                         });
  dispatcher.add_command("get_csv_profile", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto path, call.path("path"));
                           return get_csv_profile(path);
                         });
}

}  // namespace mirok::desktop
