// The two forms of an MT5 CSV content re-read. verify_mt5_csv_output() picks one; the
// chunked form is only trusted where it gives exactly what the sequential one gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mirok/core/error.h"
#include "verification/chunked_reread.h"
#include "verification/output_verification.h"

namespace mirok::core {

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
