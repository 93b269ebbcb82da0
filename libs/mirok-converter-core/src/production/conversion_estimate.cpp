#include "mirok/core/conversion_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/saturating.h"
#include "inspection/source_time_range.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/large_buffer.h"
#include "mirok/core/market_contract.h"
#include "mirok/core/platform.h"
#include "production_writers/bar_time.h"
#include "time/civil_calendar.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEstimateU64Max = std::numeric_limits<std::uint64_t>::max();

// The FxtLimit error names this placeholder in the output directory: no FXT file exists
// yet when the estimate refuses the run.
constexpr std::string_view kEstimatedFxtName = "<estimated FXT>";

// Rounded up and clamped to the u64 range. NaN counts as the largest value, so a
// broken ratio can only refuse a run, never let it through.
std::uint64_t ceil_to_u64(double value) noexcept {
  if (std::isnan(value)) return kEstimateU64Max;
  const double up = std::ceil(value);
  if (up <= 0.0) return 0;
  // 2^64 is the first double beyond the range.
  if (up >= 18446744073709551616.0) return kEstimateU64Max;
  return static_cast<std::uint64_t>(up);
}

std::uint64_t fxt_file_bytes(std::uint64_t ticks) noexcept {
  return saturating_add(kEstimateFxtHeaderBytes, saturating_mul(kEstimateFxtTickBytes, ticks));
}

// Bars of one timeframe that [first, last] can hold, capped at `ticks`.
std::uint64_t hst_bars(Timeframe timeframe, std::uint64_t ticks, std::int64_t first_millis,
                       std::int64_t last_millis) noexcept {
  const std::int64_t first_open = bar_open_time(timeframe, floor_div(first_millis, 1000));
  const std::int64_t last_open = bar_open_time(timeframe, floor_div(last_millis, 1000));
  std::int64_t span = 0;
  if (__builtin_sub_overflow(last_open, first_open, &span) || span < 0) return ticks;
  const auto bars = static_cast<std::uint64_t>(span / timeframe_nominal_seconds(timeframe)) + 1;
  return std::min(ticks, bars);
}

Result<std::uint64_t> input_size(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return ConverterError::io_errno(path, ec.value());
  return static_cast<std::uint64_t>(size);
}

struct Sample {
  std::uint64_t bytes = 0;
  std::uint64_t line_feeds = 0;
};

// Line feeds in `bytes`, eight bytes a step: a byte of `x` is zero exactly where the
// high bit of ~(((x & 0x7F..) + 0x7F..) | x) is set. Those bits, moved to the bottom of
// their bytes, are summed by one multiplication (no population count instruction is
// assumed of the processor).
std::uint64_t count_line_feeds(const char* bytes, std::size_t size) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    const std::uint64_t x = word ^ kFeeds;
    const std::uint64_t zero_bytes = (~(((x & kLow7) + kLow7) | x) & ~kLow7) >> 7;
    count += (zero_bytes * kOnes) >> 56;
  }
  for (; i < size; ++i) count += bytes[i] == '\n' ? 1 : 0;
  return count;
}

// One read from the start of the input, never a loop: the sample is what the system
// hands back at once.
Result<Sample> read_estimate_sample(const fs::path& input, std::uint64_t requested) {
  const std::uint64_t size =
      std::clamp(requested, kMinPreflightSampleBytes, kMaxPreflightSampleBytes);
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> source, FileByteSource::open(input, 0));
  // Not value-initialised: only the pages the read fills cost memory, and those come in
  // huge pages where the system has them.
  LargeBuffer<char> buffer = make_large_buffer<char>(static_cast<std::size_t>(size));
  const CsvSourceRead got = source->read(buffer.get(), static_cast<std::size_t>(size));
  if (got.os_error != 0) return ConverterError::io_errno(input, got.os_error);
  Sample sample;
  sample.bytes = got.bytes;
  sample.line_feeds = count_line_feeds(buffer.get(), got.bytes);
  return sample;
}

std::uint64_t estimated_ticks(std::uint64_t input_bytes, const Sample& sample,
                              std::uint64_t data_rows, std::optional<std::uint64_t> max_ticks) {
  std::uint64_t ticks = 0;
  if (sample.bytes > 0 && sample.line_feeds >= 2) {
    const double bytes_per_row = static_cast<double>(sample.bytes) / static_cast<double>(data_rows);
    ticks = ceil_to_u64(static_cast<double>(input_bytes) / bytes_per_row);
  }
  if (max_ticks) {
    if (*max_ticks > 0) ticks = std::max<std::uint64_t>(ticks, 1);
    ticks = std::min(ticks, *max_ticks);
  }
  return ticks;
}

// The market contract check, run beside the estimate's own reads: it reads a sample of
// its own and takes the longest of them. Its answer is taken by wait(), which keeps it
// in its place among the estimate's errors; dropping it waits too.
class MarketCheckBeside {
 public:
  MarketCheckBeside(const ConversionRequest& request, const CsvProfile& profile) {
    auto body = [this, &request, &profile] {
      Result<MarketContractCheck> check = check_market_contract(
          request.input, profile, request.symbol, request.currency, request.digits);
      outcome_ = check ? Status() : Status(std::move(check).error());
    };
    auto thread = platform::NamedThread::spawn("mirok-market-check", 0, body,
                                               [this](std::string what) { panic_ = what; });
    if (thread) {
      thread_ = std::move(thread).value();
    } else {
      body();  // no thread to be had: here, then
    }
  }
  MarketCheckBeside(const MarketCheckBeside&) = delete;
  MarketCheckBeside& operator=(const MarketCheckBeside&) = delete;
  ~MarketCheckBeside() {
    if (thread_.joinable()) thread_.join();
  }

  Status wait() {
    if (thread_.joinable()) thread_.join();
    if (!outcome_) {
      return ConverterError::batch(fmt::format("market contract check panicked: {}", panic_));
    }
    return std::move(*outcome_);
  }

 private:
  std::optional<Status> outcome_;
  std::string panic_;
  platform::NamedThread thread_;
};

}  // namespace

Result<PreflightEstimate> estimate_conversion_outputs(const ConversionRequest& request,
                                                      bool fxt_split) {
  MIROK_TRY_ASSIGN(PreflightEstimate estimate, estimate_output_sizes(request, fxt_split));
  MIROK_TRY(check_conversion_disk_space(estimate, request, 0));
  return estimate;
}

Result<PreflightEstimate> estimate_output_sizes(const ConversionRequest& request, bool fxt_split) {
  {
    std::error_code ec;
    fs::create_directories(request.output_dir, ec);
    if (ec) return ConverterError::io_errno(request.output_dir, ec.value());
  }

  PreflightEstimate estimate;
  MIROK_TRY_ASSIGN(estimate.input_bytes, input_size(request.input));
  const Result<CsvProfile> profile = load_csv_profile(request.profile);
  std::optional<MarketCheckBeside> market;
  if (profile) market.emplace(request, *profile);
  MIROK_TRY_ASSIGN(const Sample sample,
                   read_estimate_sample(request.input, request.preflight_sample_bytes));
  estimate.sampled_bytes = sample.bytes;
  estimate.sampled_data_rows = sample.line_feeds > 0 ? sample.line_feeds - 1 : 0;
  estimate.estimated_ticks =
      estimated_ticks(estimate.input_bytes, sample, estimate.sampled_data_rows, request.max_ticks);
  const std::uint64_t ticks = estimate.estimated_ticks;
  estimate.estimated_fxt_bytes =
      saturating_mul(request.fxt_timeframes.size(), fxt_file_bytes(ticks));

  if (!profile) return profile.error();
  // The time range is read while the market check runs; the check's answer comes first.
  Result<std::optional<SourceTimeRange>> scanned =
      scan_source_time_range(request.input, estimate.input_bytes, *profile);
  MIROK_TRY(market->wait());
  MIROK_TRY_ASSIGN(const std::optional<SourceTimeRange> range, std::move(scanned));

  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  if (range) {
    first = range->first_millis;
    last = range->last_millis;
  }
  estimate.estimated_hst_worst_case_bytes =
      estimate_hst_worst_case_bytes(request.hst_timeframes, ticks, first, last);
  estimate.estimated_mt5_tick_csv_bytes =
      request.mt5_tick_csv ? saturating_mul(kEstimateMt5TickCsvLineBytes, ticks) : 0;
  std::uint64_t m1_bars = ticks;
  if (range) {
    if (const auto minutes = minutes_span(range->first_millis, range->last_millis)) {
      m1_bars = std::min(m1_bars, *minutes);
    }
  }
  estimate.estimated_mt5_bar_csv_bytes =
      request.mt5_bar_csv ? saturating_mul(kEstimateMt5BarCsvLineBytes, m1_bars) : 0;

  // Only the "error" policy refuses a large file up front: "single" has no limit and
  // "split" rolls over to a new segment.
  const bool limit_enforced = !fxt_split && !request.fxt_limit_exempt;
  if (limit_enforced && !request.fxt_timeframes.empty()) {
    const std::uint64_t one_file = fxt_file_bytes(ticks);
    if (one_file > request.fxt_limit_bytes) {
      return ConverterError::fxt_limit(request.output_dir / kEstimatedFxtName, one_file,
                                       request.fxt_limit_bytes);
    }
  }

  estimate.estimated_total_with_safety =
      required_disk_bytes(estimate, request.disk_safety_ratio, 0);
  return estimate;
}

std::uint64_t required_disk_bytes(const PreflightEstimate& estimate, double safety_ratio,
                                  std::uint64_t written_bytes) {
  std::uint64_t outputs = estimate.estimated_fxt_bytes;
  outputs = saturating_add(outputs, estimate.estimated_hst_worst_case_bytes);
  outputs = saturating_add(outputs, estimate.estimated_mt5_tick_csv_bytes);
  outputs = saturating_add(outputs, estimate.estimated_mt5_bar_csv_bytes);
  // What the work files hold stays where it is: a resume only writes the rest.
  outputs = outputs > written_bytes ? outputs - written_bytes : 0;
  return ceil_to_u64(static_cast<double>(saturating_add(outputs, kEstimateMarginBytes)) *
                     safety_ratio);
}

Status require_disk_space(PreflightEstimate& estimate, const fs::path& output_dir,
                          double safety_ratio, std::uint64_t written_bytes,
                          std::uint64_t available_bytes) {
  estimate.estimated_total_with_safety = required_disk_bytes(estimate, safety_ratio, written_bytes);
  estimate.available_bytes = available_bytes;
  if (available_bytes < estimate.estimated_total_with_safety) {
    return ConverterError::disk_space(output_dir, estimate.estimated_total_with_safety,
                                      available_bytes);
  }
  return {};
}

Status check_conversion_disk_space(PreflightEstimate& estimate, const ConversionRequest& request,
                                   std::uint64_t written_bytes) {
  MIROK_TRY_ASSIGN(const std::uint64_t available, platform::free_disk_space(request.output_dir));
  return require_disk_space(estimate, request.output_dir, request.disk_safety_ratio, written_bytes,
                            available);
}

std::uint64_t estimate_hst_worst_case_bytes(std::span<const Timeframe> timeframes,
                                            std::uint64_t ticks,
                                            std::optional<std::int64_t> first_millis,
                                            std::optional<std::int64_t> last_millis) {
  const bool known = first_millis && last_millis && *last_millis >= *first_millis;
  std::uint64_t total = 0;
  for (const Timeframe timeframe : timeframes) {
    const std::uint64_t bars =
        known ? hst_bars(timeframe, ticks, *first_millis, *last_millis) : ticks;
    total = saturating_add(
        total, saturating_add(kEstimateHstHeaderBytes, saturating_mul(kEstimateHstBarBytes, bars)));
  }
  return total;
}

std::optional<std::uint64_t> minutes_span(std::int64_t first_millis, std::int64_t last_millis) {
  if (last_millis < first_millis) return std::nullopt;
  const std::int64_t first_minute = floor_div(floor_div(first_millis, 1000), 60);
  const std::int64_t last_minute = floor_div(floor_div(last_millis, 1000), 60);
  return static_cast<std::uint64_t>(last_minute - first_minute) + 1;
}

}  // namespace mirok::core
