// Profile preflight: how well a CSV Profile reads a bounded sample from the start of an
// input file. Problems of the sample are issues in the report (counted per code, the
// first few kept as examples); only bad arguments and an unreadable input are errors.
// The run reads the input and nothing else, writes nothing and keeps nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"
#include "mirok/core/json.h"

namespace mirok::core {

inline constexpr std::string_view kProfilePreflightContract = "stage4-profile-preflight-v1";
inline constexpr std::uint32_t kProfilePreflightSchemaVersion = 1;

// Issue codes, in the order in which a run can raise them.
inline constexpr std::string_view kBomMismatchIssue = "bom_mismatch";
inline constexpr std::string_view kCsvParseIssue = "csv_parse";
inline constexpr std::string_view kDecodeErrorIssue = "decode_error";
inline constexpr std::string_view kHeaderMismatchIssue = "header_mismatch";
inline constexpr std::string_view kMappedColumnMissingIssue = "mapped_column_missing";
inline constexpr std::string_view kColumnCountIssue = "column_count";
inline constexpr std::string_view kBadTimestampIssue = "bad_timestamp";
inline constexpr std::string_view kPricePrecisionIssue = "price_precision";
inline constexpr std::string_view kBadPriceIssue = "bad_price";
inline constexpr std::string_view kVolumeFractionalIssue = "volume_fractional";
inline constexpr std::string_view kBadVolumeIssue = "bad_volume";
inline constexpr std::string_view kTimeOrderIssue = "time_order";
inline constexpr std::string_view kAskLessThanBidIssue = "ask_less_than_bid";
inline constexpr std::string_view kDuplicateTickIssue = "duplicate_tick";

// Bounds of the sample. Every member has a default; preflight_profile_sample checks the
// ranges member by member in this order.
struct ProfilePreflightOptions {
  std::uint64_t maxSampleBytes = 67108864;  // 128..=536870912, after the byte order mark
  std::uint64_t maxRows = 100000;           // 1..=1000000 data records, header not counted
  std::uint64_t maxIssueExamples = 30;      // 0..=1000; issues beyond are only counted

  friend bool operator==(const ProfilePreflightOptions&, const ProfilePreflightOptions&) = default;
};

inline constexpr std::uint64_t kPreflightMinSampleBytes = 128;
inline constexpr std::uint64_t kPreflightMaxSampleBytes = 536870912;
inline constexpr std::uint64_t kPreflightMinRows = 1;
inline constexpr std::uint64_t kPreflightMaxRows = 1000000;
inline constexpr std::uint64_t kPreflightMaxIssueExamples = 1000;
// Prices of a preflight are parsed with at most this many decimals.
inline constexpr std::uint32_t kPreflightMaxDigits = 10;

// The first range broken, as the Argument error "{name} must be {low}..={high}".
Status check_preflight_options(const ProfilePreflightOptions& options);

// The command argument `options`: absent (nullptr) or JSON null gives no options, which
// callers replace by the defaults. An object may hold any of the three members, an
// array at most three values in member order; missing members keep their defaults.
// Values must be non-negative integers; ranges are not checked here.
JsonResult<std::optional<ProfilePreflightOptions>> parse_preflight_options(const JsonValue* value);

struct IssueCount {
  std::string code;
  std::uint64_t count = 0;  // at least 1

  friend bool operator==(const IssueCount&, const IssueCount&) = default;
};

struct IssueExample {
  std::uint64_t row = 0;  // 1 for the header phase, n + 1 for the n-th record
  std::string code;
  std::optional<std::string> field;  // "timestamp", "bid", "ask" or "volume"
  std::string message;
  std::optional<std::string> raw;  // the offending text, cut by cut_raw_text

  friend bool operator==(const IssueExample&, const IssueExample&) = default;
};

// The working record of one run: every issue counted by code, the first ones kept.
struct PreflightIssueLog {
  std::map<std::string, std::uint64_t, std::less<>> counts;  // ordered by code, byte-wise
  std::vector<IssueExample> examples;                        // in raising order
  std::uint64_t maxIssueExamples = 0;
  std::uint64_t total = 0;  // issues recorded, saturating

  bool wants_example() const noexcept { return examples.size() < maxIssueExamples; }
};

// Counts the issue under `code` and keeps it as an example (raw cut by cut_raw_text)
// while fewer than maxIssueExamples are kept.
void record_preflight_issue(PreflightIssueLog& log, std::string_view code, std::uint64_t row,
                            std::optional<std::string_view> field, std::string message,
                            std::optional<std::string_view> raw);

struct ProfilePreflightReport {
  std::uint32_t schemaVersion = kProfilePreflightSchemaVersion;
  std::string contract{kProfilePreflightContract};
  std::filesystem::path input;  // as the caller gave it
  std::string profileId;
  std::uint64_t inputBytes = 0;    // from the metadata, taken before reading
  std::uint64_t sampledBytes = 0;  // byte order mark + bytes the CSV reader consumed
  std::uint64_t sampledRows = 0;   // data records, those the reader failed on included
  std::uint64_t validRows = 0;
  std::uint64_t invalidRows = 0;
  bool truncated = false;
  bool bomPresent = false;
  bool headerMatch = false;
  bool passed = false;
  std::optional<std::int64_t> earliestEpochMillis;
  std::optional<std::int64_t> latestEpochMillis;
  std::optional<std::uint32_t> inferredPriceDigits;
  std::vector<IssueCount> issueCounts;      // by code, byte-wise ascending
  std::vector<IssueExample> issueExamples;  // in raising order

  friend bool operator==(const ProfilePreflightReport&, const ProfilePreflightReport&) = default;
};

// Tries `profile` on a bounded sample from the start of `input`, prices parsed with
// `digits` decimals. Errors, in the order checked: the options' ranges (Argument), the
// profile rules (Profile), "digits must be 0..=10" (Argument), the input's metadata
// (Io), "input is not a regular file: {path}" (Argument), opening and the first read of
// the input (Io). Everything found after that is an issue in the report.
Result<ProfilePreflightReport> preflight_profile_sample(const std::filesystem::path& input,
                                                        const CsvProfile& profile,
                                                        std::uint32_t digits,
                                                        const ProfilePreflightOptions& options);

// The same run over an input that is already open at its first byte and whose length
// the caller took from its metadata. The argument checks are made here as well.
Result<ProfilePreflightReport> preflight_profile_source(
    const std::filesystem::path& input, const CsvProfile& profile, std::uint32_t digits,
    const ProfilePreflightOptions& options, std::uint64_t input_bytes, CsvByteSource& source);

// True when the first bytes read from a file are exactly EF BB BF.
bool detect_utf8_bom(std::string_view first_bytes) noexcept;

// At most 256 characters kept as they are; a longer text is cut after its 256th
// character and "…" is appended.
std::string cut_raw_text(std::string_view text);

// The record's fields as UTF-8 (ill-formed sequences as U+FFFD; the profile's encoding
// is not applied) joined with the profile's delimiter; quotes are not restored.
std::string raw_record_text(const CsvByteRecord& record, const CsvProfile& profile);

// The decimals written in a price text: trimmed, commas made points under a ","
// profile, then the bytes after the first '.' when they are all ASCII digits. A text
// without a point or with anything else after it does not count.
std::optional<std::uint32_t> count_price_decimals(std::string_view text, const CsvProfile& profile);

// JSON forms, members in declaration order; absent values are null.
JsonValue issue_counts_to_json(std::span<const IssueCount> counts);
JsonValue issue_examples_to_json(std::span<const IssueExample> examples);
// Json error "path contains invalid UTF-8 characters" for an input path that is not UTF-8.
Result<JsonValue> preflight_report_to_value(const ProfilePreflightReport& report);
// The report as compact JSON text (no white space).
Result<std::string> preflight_report_to_json(const ProfilePreflightReport& report);

}  // namespace mirok::core
