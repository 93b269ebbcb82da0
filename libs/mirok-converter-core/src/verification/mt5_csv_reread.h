// The two forms of an MT5 CSV content re-read. verify_mt5_csv_output() picks one; the
// chunked form is only trusted where it gives exactly what the sequential one gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "verification/chunked_reread.h"
#include "verification/output_verification.h"
#include "verification/verification_issue.h"

namespace mirok::core {

// The re-read's issues, tallied.
struct Mt5IssueCount {
  IssueSeverity severity = IssueSeverity::Error;  // fixed by the code's first issue
  std::uint64_t count = 0;                        // saturates
  friend bool operator==(const Mt5IssueCount&, const Mt5IssueCount&) = default;
};

// Issue counts by code, ordered byte by byte (a shorter prefix first).
using Mt5IssueTally = std::map<std::string, Mt5IssueCount, std::less<>>;

// Counts one issue; it is kept as an example while the list holds fewer than
// `example_limit` entries, otherwise its message is dropped.
void record_mt5_issue(Mt5IssueTally& tally, std::vector<VerificationIssue>& examples,
                      std::size_t example_limit, IssueSeverity severity, std::string_view code,
                      std::string message, std::optional<std::uint64_t> record_index,
                      std::optional<std::uint64_t> byte_offset);

// Lines are cut whole at the last line feed within a chunk's bytes.
using Mt5CsvChunking = RereadChunking;

// Line by line on the calling thread: the form that defines every issue and report.
Result<OutputVerification> verify_mt5_csv_sequentially(const FinishedOutput& output,
                                                       std::uint32_t digits,
                                                       const VerificationOptions& options,
                                                       VerificationProgress& progress);

// The file cut into chunks at line starts, each chunk's lines checked on a worker and
// the seams (time order, counts, first and last times) checked as the chunks join in
// order. Gives nothing, having reported no progress, where the result would not
// certainly equal the sequential one: any line issue, a read error, a line longer than
// a chunk, hashing asked for. Errors: Cancelled.
Result<std::optional<OutputVerification>> verify_mt5_csv_in_chunks(
    const FinishedOutput& output, std::uint32_t digits, const VerificationOptions& options,
    VerificationProgress& progress, const Mt5CsvChunking& chunking);

}  // namespace mirok::core
