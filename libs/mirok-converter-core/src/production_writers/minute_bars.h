// The shared one-minute bar builder: folds the run's valid ticks into one-minute bars,
// which the HST writers and the MT5 M1 CSV writer then fold into their own bars.
#pragma once

#include <cstdint>
#include <optional>

#include "mirok/core/error.h"
#include "mirok/core/json.h"

namespace mirok::core {

struct ParsedTick;

// The open time, in epoch seconds, of the minute holding `epoch_millis`:
// floor(floor(ms / 1000) / 60) * 60 == floor(ms / 60000) * 60.
constexpr std::int64_t minute_open_time(std::int64_t epoch_millis) noexcept {
  std::int64_t q = epoch_millis / 60000;
  if (epoch_millis % 60000 < 0) --q;
  return q * 60;
}

// A bar in progress. All prices are bids in price units; the spread is the source
// spread of the bar's last tick in points.
struct HstBarState {
  std::int64_t time = 0;  // bar open time, epoch seconds
  std::int64_t open_units = 0;
  std::int64_t high_units = 0;
  std::int64_t low_units = 0;
  std::int64_t close_units = 0;
  std::uint64_t tick_volume = 0;
  std::uint64_t real_volume = 0;  // sum of the ticks' volumes
  std::int32_t close_spread = 0;
  friend bool operator==(const HstBarState&, const HstBarState&) = default;
};

struct SharedM1Builder {
  std::optional<HstBarState> current;  // the minute in progress
};

// Checkpoint form of the builder: the single key `current`.
struct SharedM1State {
  std::optional<HstBarState> current;
  friend bool operator==(const SharedM1State&, const SharedM1State&) = default;
};

// Takes one valid tick (ticks arrive in non-decreasing time order). Returns the minute
// that this tick completed, if it opened a new one. Errors: Overflow "shared M1 tick
// volume" / "shared M1 real volume", and those of `source_spread_points`. A failed tick
// leaves the builder as it was.
Result<std::optional<HstBarState>> push_shared_m1_tick(SharedM1Builder& builder,
                                                       const ParsedTick& tick);
// The same from the tick's fields for the per-tick loop: `completed` receives the
// completed minute or is emptied, so that no bar is copied out for the ticks that only
// extend the current minute.
Status push_shared_m1_values(SharedM1Builder& builder, std::int64_t epoch_millis, std::int64_t bid,
                             std::int64_t ask, std::uint64_t volume, std::uint64_t source_row,
                             std::optional<HstBarState>& completed);

inline SharedM1State checkpoint_shared_m1_builder(const SharedM1Builder& builder) {
  return SharedM1State{builder.current};
}
inline SharedM1Builder restore_shared_m1_builder(const SharedM1State& state) {
  return SharedM1Builder{state.current};
}

// JSON forms; keys in checkpoint order: time, openUnits, highUnits, lowUnits,
// closeUnits, tickVolume, realVolume, closeSpread.
JsonValue hst_bar_state_to_json(const HstBarState& bar);
JsonResult<HstBarState> hst_bar_state_from_json(const JsonValue& value);
// null for no bar.
JsonValue optional_hst_bar_to_json(const std::optional<HstBarState>& bar);
JsonResult<std::optional<HstBarState>> optional_hst_bar_from_json(const JsonValue& value);
JsonValue shared_m1_state_to_json(const SharedM1State& state);
JsonResult<SharedM1State> shared_m1_state_from_json(const JsonValue& value);

}  // namespace mirok::core
