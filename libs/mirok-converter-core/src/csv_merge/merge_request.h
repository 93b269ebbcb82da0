// The merge request check: the rules every request passes before a merged byte is
// written, the derived paths, the free-space rule and the source-change check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mirok/core/csv_merge.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/input_identity.h"

namespace mirok::core::csv_merge {

struct PreparedCsvMergeInput {
  std::filesystem::path path;  // as written in the request
  InputIdentity identity;
};

struct PreparedCsvMerge {
  std::string profileSha256;
  std::vector<PreparedCsvMergeInput> inputs;
  std::filesystem::path output;      // as written in the request
  std::filesystem::path reportPath;  // derived from the output as written
  std::uint64_t inputBytes = 0;
};

// An existing path canonical, a missing one absolute (joined to the current folder).
Result<std::filesystem::path> resolve_merge_path(const std::filesystem::path& path);

// Creates the output's folder and requires ceil(inputBytes x ratio) bytes free there.
Status check_csv_merge_disk_space(const std::filesystem::path& output, std::uint64_t input_bytes,
                                  double disk_safety_ratio);

// The free-space arithmetic alone: required bytes, or `Overflow`.
Result<std::uint64_t> csv_merge_required_bytes(std::uint64_t input_bytes, double disk_safety_ratio);

Result<PreparedCsvMerge> prepare_csv_merge_request(const CsvMergeSpec& spec,
                                                   bool ensure_outputs_absent);
// The same, also giving the Profile it read.
Result<PreparedCsvMerge> prepare_csv_merge_request(const CsvMergeSpec& spec,
                                                   bool ensure_outputs_absent, CsvProfile& profile);

Status verify_csv_merge_sources_unchanged(const std::vector<PreparedCsvMergeInput>& inputs,
                                          const std::filesystem::path& profile_path,
                                          std::string_view profile_sha256);

}  // namespace mirok::core::csv_merge

namespace mirok::core {

struct CsvMergePreparedStart {
  csv_merge::PreparedCsvMerge request;
  CsvProfile profile;
  // Made for a resume of a finalizing checkpoint, which skips the output-absence check.
  bool finalizing = false;
  // Made for a resume that found the run's own published report at its place, which
  // that check then spares.
  bool ownReport = false;
};

}  // namespace mirok::core
