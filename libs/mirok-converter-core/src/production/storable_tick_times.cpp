/*
 * Narrows an unlimited time range by each requested output and remembers which output set each
 * end, so that the error for a tick outside it can name the one responsible.
 */
#include "production/storable_tick_times.h"

#include <fmt/format.h>

namespace mirok::core::production_detail {
namespace {

constexpr std::int64_t kFxtLastMillis = std::int64_t{INT32_MAX} * 1000 + 999;
// 9999-12-31 23:59:59.999 UTC.
constexpr std::int64_t kMt5LastMillis = 253402300799999;

// Strict comparisons leave a tie with the earlier output. With FXT and an MT5 CSV requested, FXT
// keeps both ends: 0 is a tie, and 2147483647999 is below 253402300799999.
void limit(StorableTickTimes& times, std::string_view output, std::int64_t first,
           std::int64_t last) {
  if (first > times.first) {
    times.first = first;
    times.first_output = output;
  }
  if (last < times.last) {
    times.last = last;
    times.last_output = output;
  }
}

}  // namespace

StorableTickTimes storable_tick_times(const ConversionRequest& request) noexcept {
  StorableTickTimes times;
  if (!request.fxt_timeframes.empty()) limit(times, "FXT", 0, kFxtLastMillis);
  if (request.mt5_tick_csv) limit(times, "MT5 Tick CSV", 0, kMt5LastMillis);
  if (request.mt5_bar_csv) limit(times, "MT5 M1 CSV", 0, kMt5LastMillis);
  return times;
}

ConverterError unstorable_tick_time(const StorableTickTimes& times, std::int64_t millis,
                                    std::uint64_t row) {
  // Expects a time outside the range: whatever is not early counts as late.
  const bool early = millis < times.first;
  return ConverterError::data(
      row, "bad_timestamp",
      fmt::format("timestamp {} cannot be stored in the {} output ({}..={})", millis,
                  early ? times.first_output : times.last_output, times.first, times.last));
}

}  // namespace mirok::core::production_detail
