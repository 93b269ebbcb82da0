// The date cache of the MT5 writers, on the shared civil calendar.
#pragma once

#include <cstdint>

#include "mt5_csv/mt5_csv.h"
#include "time/civil_calendar.h"

namespace mirok::core {

// Fills the cache with the ten date bytes of `day`; `Overflow` "MT5 timestamp year"
// before year 0 and "MT5 date width" after year 9999 (the cache is then unchanged).
Status refresh_mt5_date_cache(Mt5DateCache& cache, std::int64_t day);

}  // namespace mirok::core
