// The cheap estimate a conversion makes before it starts: how many ticks the input
// holds, how large each selected output will become, whether one FXT file would pass
// its limit, and whether the output volume has room for all of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/timeframe.h"

namespace mirok::core {

// Sizes the estimate works with.
inline constexpr std::uint64_t kEstimateFxtHeaderBytes = 728;
inline constexpr std::uint64_t kEstimateFxtTickBytes = 56;
inline constexpr std::uint64_t kEstimateHstHeaderBytes = 148;
inline constexpr std::uint64_t kEstimateHstBarBytes = 60;
inline constexpr std::uint64_t kEstimateMt5TickCsvLineBytes = 96;
inline constexpr std::uint64_t kEstimateMt5BarCsvLineBytes = 128;
// Room kept free beyond the outputs (reports, checkpoints, reject file).
inline constexpr std::uint64_t kEstimateMarginBytes = 4194304;
inline constexpr std::uint64_t kMinPreflightSampleBytes = 4096;
inline constexpr std::uint64_t kMaxPreflightSampleBytes = 67108864;

// The estimate's counts, in the order (and under the names) of the conversion
// report's "preflight" block. Every count saturates at the largest u64.
struct PreflightEstimate {
  std::uint64_t input_bytes = 0;
  std::uint64_t sampled_bytes = 0;
  // Line feeds in the sample minus the header line; 0 when there are none.
  std::uint64_t sampled_data_rows = 0;
  std::uint64_t estimated_ticks = 0;
  // Over all FXT timeframes.
  std::uint64_t estimated_fxt_bytes = 0;
  // Over all HST timeframes.
  std::uint64_t estimated_hst_worst_case_bytes = 0;
  std::uint64_t estimated_mt5_tick_csv_bytes = 0;
  std::uint64_t estimated_mt5_bar_csv_bytes = 0;
  // The space required, the request's safety ratio included.
  std::uint64_t estimated_total_with_safety = 0;
  // Free space of the output directory's volume.
  std::uint64_t available_bytes = 0;

  friend bool operator==(const PreflightEstimate&, const PreflightEstimate&) = default;
};

// Estimates the outputs of `request` and checks the FXT limit (only under the "error"
// overflow policy: neither `fxt_split` nor the request's `fxt_limit_exempt`) and the
// free space. Creates the output directory; reads a sample of the input, the Profile,
// the market-contract sample and the head and tail of the input; writes nothing else.
// Errors: Io (output directory, input metadata/open/read, free-space query), the
// Profile loader's, the market-contract check's and the time-range scan's errors,
// FxtLimit, DiskSpace.
Result<PreflightEstimate> estimate_conversion_outputs(const ConversionRequest& request,
                                                      bool fxt_split);

// estimate_conversion_outputs without the free-space check: a resume makes that check
// once it knows what its work files already hold. `estimated_total_with_safety` is the
// requirement of a fresh run, `available_bytes` 0.
Result<PreflightEstimate> estimate_output_sizes(const ConversionRequest& request, bool fxt_split);

// The space the outputs still need: the estimated output bytes less `written_bytes`
// (what a resumed job's work files already hold; 0 for a fresh run), plus the margin,
// times `safety_ratio`, rounded up; saturating.
std::uint64_t required_disk_bytes(const PreflightEstimate& estimate, double safety_ratio,
                                  std::uint64_t written_bytes);

// Fills `estimated_total_with_safety` (required_disk_bytes) and `available_bytes`;
// DiskSpace naming `output_dir` when less is available than required.
Status require_disk_space(PreflightEstimate& estimate, const std::filesystem::path& output_dir,
                          double safety_ratio, std::uint64_t written_bytes,
                          std::uint64_t available_bytes);

// require_disk_space with the free space of the volume holding the request's outputDir
// (`Io` naming it when that cannot be read).
Status check_conversion_disk_space(PreflightEstimate& estimate, const ConversionRequest& request,
                                   std::uint64_t written_bytes);

// Worst-case HST bytes over `timeframes`: header plus one bar per estimated tick, cut
// to the bars the time range [first_millis, last_millis] can hold when it is known.
std::uint64_t estimate_hst_worst_case_bytes(std::span<const Timeframe> timeframes,
                                            std::uint64_t ticks,
                                            std::optional<std::int64_t> first_millis,
                                            std::optional<std::int64_t> last_millis);

// Number of minutes that the timestamps (Unix milliseconds) touch; none when `last`
// lies before `first`.
std::optional<std::uint64_t> minutes_span(std::int64_t first_millis, std::int64_t last_millis);

}  // namespace mirok::core
