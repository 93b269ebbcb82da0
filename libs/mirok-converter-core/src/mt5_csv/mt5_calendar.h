// Floor division, the proleptic Gregorian date of a day number and the date cache of
// the MT5 writers.
#pragma once

#include <cstdint>

#include "mt5_csv/mt5_csv.h"

namespace mirok::core {

inline constexpr std::int64_t kMillisPerDay = 86'400'000;

// a / b rounded towards minus infinity (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

// a mod b in 0..b-1 (b > 0).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Day 0 is 1970-01-01. Counts years from March so that the leap day ends its year;
// valid for every day number that an i64 millisecond timestamp can reach.
constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t day_of_era = z - era * 146097;  // 0..146096
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return CivilDate{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Fills the cache with the ten date bytes of `day`; `Overflow` "MT5 timestamp year"
// before year 0 and "MT5 date width" after year 9999 (the cache is then unchanged).
Status refresh_mt5_date_cache(Mt5DateCache& cache, std::int64_t day);

}  // namespace mirok::core
