// Folding finished one-minute bars into the longer bars of the HST writers and the MT5
// M1 CSV writer: one rule, so that both formats hold the same bars.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mirok/core/error.h"
#include "production_writers/minute_bars.h"

namespace mirok::core {

// What a writer's volume overflows are called: `Overflow` with `tick_volume` or
// `real_volume` as its text.
struct BarVolumeNames {
  std::string_view tick_volume;
  std::string_view real_volume;
};

// `minute` extends the pending bar when that opened at `open_time`: the higher high,
// the lower low, the minute's close and spread, and the summed volumes; a sum that
// overflows fails and leaves the pending bar as it was. Otherwise `write_pending`
// writes out the pending bar (if any) and `minute` becomes the pending bar, opening at
// `open_time`.
template <class WritePending>
Status fold_minute_into_bar(std::optional<HstBarState>& pending, const HstBarState& minute,
                            std::int64_t open_time, const BarVolumeNames& names,
                            WritePending&& write_pending) {
  if (pending && pending->time == open_time) {
    std::uint64_t tick_volume = 0;
    std::uint64_t real_volume = 0;
    if (__builtin_add_overflow(pending->tick_volume, minute.tick_volume, &tick_volume)) {
      return ConverterError::overflow(std::string(names.tick_volume));
    }
    if (__builtin_add_overflow(pending->real_volume, minute.real_volume, &real_volume)) {
      return ConverterError::overflow(std::string(names.real_volume));
    }
    pending->high_units = std::max(pending->high_units, minute.high_units);
    pending->low_units = std::min(pending->low_units, minute.low_units);
    pending->close_units = minute.close_units;
    pending->tick_volume = tick_volume;
    pending->real_volume = real_volume;
    pending->close_spread = minute.close_spread;
    return {};
  }
  MIROK_TRY(write_pending());
  pending = minute;
  pending->time = open_time;
  return {};
}

}  // namespace mirok::core
