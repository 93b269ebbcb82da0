// A cheap fingerprint of an input file (canonical path, size, modification time and
// SHA-256 of both ends), the whole-file SHA-256 of profiles, the end-of-run change
// check and the JSON forms of the fingerprint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"

namespace mirok::core {

// Bytes hashed at each end of the input: the first and the last mebibyte.
inline constexpr std::uint64_t kInputIdentitySampleBytes = 1048576;
// The read buffer of the whole-file hash, reused for every chunk.
inline constexpr std::size_t kFileHashBufferBytes = 4194304;

// Members in declaration order, which is also the JSON member order and the element
// order of the array form.
struct InputIdentity {
  std::filesystem::path canonicalPath;
  std::uint64_t bytes = 0;
  std::uint64_t modifiedUnixNanos = 0;
  std::uint64_t prefixBytes = 0;  // min(bytes, 1 MiB)
  std::string prefixSha256;       // 64 lower-case hexadecimal characters
  std::uint64_t suffixBytes = 0;  // the same value as prefixBytes
  std::string suffixSha256;

  friend bool operator==(const InputIdentity&, const InputIdentity&) = default;
};

// The expected-text of the readers' type errors.
inline constexpr std::string_view expecting_input_identity = "struct InputIdentity";

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a whole regular file, read in 4 MiB chunks; Io errors name `path`.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// The same over an open descriptor, read from its current offset to the end; Io errors
// name `path_for_errors`.
Result<std::string> descriptor_sha256_hex(int fd, const std::filesystem::path& path_for_errors);

// The identity of a regular file: Io (naming the path as given when it cannot be
// canonicalised, else the canonical path), Resume for a modification time before the
// epoch, Overflow when its nanoseconds exceed 64 bits. Reads at most 2 MiB.
Result<InputIdentity> compute_input_identity(const std::filesystem::path& path);

// Equal sizes, times, lengths and hash texts, and canonical paths equal component by
// component (doubled or trailing separators and "." components make no difference).
bool input_identity_eq(const InputIdentity& a, const InputIdentity& b);

// The end-of-run check: SourceChanged naming `input_path` (as given) with the itemised
// differences of the input, or, when the input is unchanged, SourceChanged naming
// `profile_path` when its SHA-256 differs from `recorded_profile_sha256`. Errors of
// recomputing either are returned as they are.
Status verify_source_unchanged(const std::filesystem::path& input_path,
                               const InputIdentity& recorded,
                               const std::filesystem::path& profile_path,
                               std::string_view recorded_profile_sha256);

// The "; "-joined list of differences between two identities, "input identity changed"
// when none of the itemised ones applies.
std::string input_identity_change_summary(const InputIdentity& recorded,
                                          const InputIdentity& current);

// --- JSON -----------------------------------------------------------------------------
// Writers fail with the Json error "path contains invalid UTF-8 characters" when the
// canonical path is not UTF-8. Numbers are plain decimal integers.

// The identity as a JSON object (seven members in declaration order); the enclosing
// document's writer decides pretty or compact layout.
Result<JsonValue> write_input_identity_json(const InputIdentity& identity);
// Adds the member "inputIdentity" to `object`.
Status write_input_identity_field(JsonValue& object, const InputIdentity& identity);
// Adds the identity to `object` under `key` (split and merge reports).
Status write_input_identity_report(JsonValue& object, std::string_view key,
                                   const InputIdentity& identity);
// The compact text that request fingerprints hash; it must never change for a record:
// {"canonicalPath":…,"bytes":…,"modifiedUnixNanos":…,"prefixBytes":…,
//  "prefixSha256":…,"suffixBytes":…,"suffixSha256":…}
Result<std::string> write_input_identity_compact(const InputIdentity& identity);
// The standalone pretty text (two-space indentation, no trailing line feed).
Result<std::string> write_input_identity_pretty(const InputIdentity& identity);

// Readers: an object (any order, other keys skipped, repeats refused, all seven
// required) or an array of exactly the seven values. Only types are checked.
JsonResult<InputIdentity> input_identity_from_value(const JsonValue& value);
// From a checkpoint file's text.
JsonResult<InputIdentity> input_identity_from_json(std::string_view json_text);
// From a report file's text; behaves as input_identity_from_json.
JsonResult<InputIdentity> input_identity_from_text(std::string_view json_text);

}  // namespace mirok::core
