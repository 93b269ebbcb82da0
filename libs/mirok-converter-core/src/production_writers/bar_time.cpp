#include "production_writers/bar_time.h"

#include <fmt/format.h>

#include <limits>

#include "time/civil_calendar.h"

namespace mirok::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// q * step, saturating at the smallest i64: only a damaged file read back by the
// verification holds times that close to the end of the range.
constexpr std::int64_t scale_down_saturating(std::int64_t q, std::int64_t step) noexcept {
  std::int64_t out = 0;
  return __builtin_mul_overflow(q, step, &out) ? std::numeric_limits<std::int64_t>::min() : out;
}

constexpr std::int64_t floor_to_multiple(std::int64_t s, std::int64_t step) noexcept {
  return scale_down_saturating(floor_div(s, step), step);
}

// Day number (days since 1970-01-01) of the first day of the month holding `day`.
constexpr std::int64_t first_day_of_month(std::int64_t day) noexcept {
  return day - (civil_from_days(day).day - 1);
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
      const std::int64_t d = floor_div(epoch_seconds, kSecondsPerDay);
      const std::int64_t since_monday = d + 3 - floor_div(d + 3, 7) * 7;
      return scale_down_saturating(d - since_monday, kSecondsPerDay);
    }
    case Timeframe::MN1:
      return scale_down_saturating(first_day_of_month(floor_div(epoch_seconds, kSecondsPerDay)),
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
