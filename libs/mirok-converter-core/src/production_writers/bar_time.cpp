#include "production_writers/bar_time.h"

#include <fmt/format.h>

#include <limits>

namespace mirok::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t bar_floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// q * step, saturating at the smallest i64: only a damaged file read back by the
// verification holds times that close to the end of the range.
constexpr std::int64_t scale_down_saturating(std::int64_t q, std::int64_t step) noexcept {
  std::int64_t out = 0;
  return __builtin_mul_overflow(q, step, &out) ? std::numeric_limits<std::int64_t>::min() : out;
}

constexpr std::int64_t floor_to_multiple(std::int64_t s, std::int64_t step) noexcept {
  return scale_down_saturating(bar_floor_div(s, step), step);
}

// Day number (days since 1970-01-01) of the first day of the month holding `day`, by
// the proleptic Gregorian calendar in 400-year eras.
constexpr std::int64_t first_day_of_month(std::int64_t day) noexcept {
  const std::int64_t z = day + 719468;  // shift the epoch to 0000-03-01
  const std::int64_t era = bar_floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // 0..=146096
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..=399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // 0..=365, from March
  const std::int64_t mp = (5 * doy + 2) / 153;                       // 0 = March
  const std::int64_t month_start_doy = (153 * mp + 2) / 5;
  return day - (doy - month_start_doy);
}

}  // namespace

std::int64_t bar_open_time(Timeframe timeframe, std::int64_t epoch_seconds) noexcept {
  switch (timeframe) {
    case Timeframe::M1:
    case Timeframe::M5:
    case Timeframe::M15:
    case Timeframe::M30:
    case Timeframe::H1:
    case Timeframe::H4:
      return floor_to_multiple(epoch_seconds, timeframe_nominal_seconds(timeframe));
    case Timeframe::D1:
      return floor_to_multiple(epoch_seconds, kSecondsPerDay);
    case Timeframe::W1: {
      // 1970-01-01 was a Thursday: (d + 3) mod 7 counts the days since Monday.
      const std::int64_t d = bar_floor_div(epoch_seconds, kSecondsPerDay);
      const std::int64_t since_monday = d + 3 - bar_floor_div(d + 3, 7) * 7;
      return scale_down_saturating(d - since_monday, kSecondsPerDay);
    }
    case Timeframe::MN1:
      return scale_down_saturating(first_day_of_month(bar_floor_div(epoch_seconds, kSecondsPerDay)),
                                   kSecondsPerDay);
  }
  return epoch_seconds;
}

Result<std::int32_t> source_spread_points(std::int64_t bid_units, std::int64_t ask_units,
                                          std::uint64_t source_row) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(ask_units, bid_units, &diff)) {
    return ConverterError::overflow("spread subtraction");
  }
  if (diff < 0) {
    return ConverterError::data(source_row, "ask_less_than_bid",
                                fmt::format("ask {} < bid {}", ask_units, bid_units));
  }
  if (diff > std::numeric_limits<std::int32_t>::max()) {
    return ConverterError::overflow(fmt::format("spread {}", diff));
  }
  return static_cast<std::int32_t>(diff);
}

}  // namespace mirok::core
