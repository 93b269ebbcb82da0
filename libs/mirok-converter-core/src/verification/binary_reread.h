// The two forms of an FXT or HST content re-read. verify_fxt_output() and
// verify_hst_output() pick one; the chunked form is only trusted where it gives exactly
// what the sequential one gives.
#pragma once

#include <optional>

#include "mirok/core/error.h"
#include "verification/chunked_reread.h"
#include "verification/output_verification.h"

namespace mirok::core {

// Record by record on the calling thread: the form that defines every issue and report.
// `format` is Fxt or Hst; any other is an `Argument` error.
Result<OutputVerification> verify_binary_sequentially(OutputFormat format,
                                                      const FinishedOutput& output,
                                                      const OutputExpectation& expectation,
                                                      const VerificationOptions& options,
                                                      VerificationProgress& progress);

// The records cut into chunks of whole records, each chunk checked on a worker together
// with the record before it, so that every check one record makes of the one before
// holds across the seams; counts, first and last times and price bounds are joined in
// file order. Gives nothing, having reported no progress, where the result would not
// certainly equal the sequential one: any issue at all, a read error, hashing asked for.
// Errors: Cancelled.
Result<std::optional<OutputVerification>> verify_binary_in_chunks(
    OutputFormat format, const FinishedOutput& output, const OutputExpectation& expectation,
    const VerificationOptions& options, VerificationProgress& progress,
    const RereadChunking& chunking);

}  // namespace mirok::core
