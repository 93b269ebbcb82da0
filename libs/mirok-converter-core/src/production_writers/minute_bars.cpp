/*
 * Builds one-minute bars from ticks and converts them, and the builder's saved state, to and from
 * checkpoint JSON. Each tick either updates the builder's current bar or, when its minute differs,
 * replaces that bar and hands the old one to the caller. Prices follow the bid, while the ask
 * serves only to work out the spread. The last bar stays in the builder, as only a tick of another
 * minute releases it.
 */
#include "production_writers/minute_bars.h"

#include <limits>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/json.h"
#include "production_writers/bar_time.h"

namespace mirok::core {
// Bids 100 and 98 in one minute followed by 103 in the next hand out a bar with open 100, high
// 100, low 98, close 98 and tick volume 2; the new bar starts with all four prices at 103.
Status push_shared_m1_values(SharedM1Builder& builder, std::int64_t epoch_millis, std::int64_t bid,
                             std::int64_t ask, std::uint64_t volume, std::uint64_t source_row,
                             std::optional<HstBarState>& completed) {
  // Cleared first, so a bar left over from an earlier call cannot be taken for a new one, even
  // when this call fails.
  completed.reset();
  const std::int64_t minute = minute_open_time(epoch_millis);
  // Every check runs before the builder changes, so a failed tick leaves it intact.
  if (builder.current && builder.current->time == minute) [[likely]] {
    HstBarState& bar = *builder.current;
    if (bar.tick_volume == std::numeric_limits<std::uint64_t>::max()) {
      return ConverterError::overflow("shared M1 tick volume");
    }
    std::uint64_t real_volume = 0;
    // The sum goes into a local, so an overflow leaves the bar's own volume untouched.
    if (__builtin_add_overflow(bar.real_volume, volume, &real_volume)) {
      return ConverterError::overflow("shared M1 real volume");
    }
    MIROK_TRY_ASSIGN(const std::int32_t spread, source_spread_points(bid, ask, source_row));
    if (bid > bar.high_units) bar.high_units = bid;
    if (bid < bar.low_units) bar.low_units = bid;
    bar.close_units = bid;
    bar.tick_volume += 1;
    bar.real_volume = real_volume;
    // Overwritten by every tick, so the bar ends up with the spread of its last one.
    bar.close_spread = spread;
    return {};
  }
  // Worked out before the old bar is handed over: if it fails, `completed` stays empty and the
  // builder keeps its bar.
  MIROK_TRY_ASSIGN(const std::int32_t spread, source_spread_points(bid, ask, source_row));
  // Copied before the next line overwrites it; for the builder's very first tick this is none. The
  // values there are positional and must follow the member order of HstBarState.
  completed = builder.current;
  builder.current = HstBarState{minute, bid, bid, bid, bid, 1, volume, spread};
  return {};
}

Result<std::optional<HstBarState>> push_shared_m1_tick(SharedM1Builder& builder,
                                                       const ParsedTick& tick) {
  std::optional<HstBarState> completed;
  MIROK_TRY(push_shared_m1_values(builder, tick.timestamp, tick.bid, tick.ask, tick.volume,
                                  tick.source_row, completed));
  return completed;
}

JsonValue hst_bar_state_to_json(const HstBarState& bar) {
  JsonValue v = JsonValue::object();
  v.add("time", bar.time);
  v.add("openUnits", bar.open_units);
  v.add("highUnits", bar.high_units);
  v.add("lowUnits", bar.low_units);
  v.add("closeUnits", bar.close_units);
  v.add("tickVolume", bar.tick_volume);
  v.add("realVolume", bar.real_volume);
  v.add("closeSpread", bar.close_spread);
  return v;
}

// Volumes are read as u64 and the spread as i32, matching the bar's fields. The keys must stay
// equal to those written above.
JsonResult<HstBarState> hst_bar_state_from_json(const JsonValue& value) {
  HstBarState bar;
  JsonStructReader r("HstBarState");
  r.field("time", json_assign(bar.time, json_read_i64));
  r.field("openUnits", json_assign(bar.open_units, json_read_i64));
  r.field("highUnits", json_assign(bar.high_units, json_read_i64));
  r.field("lowUnits", json_assign(bar.low_units, json_read_i64));
  r.field("closeUnits", json_assign(bar.close_units, json_read_i64));
  r.field("tickVolume", json_assign(bar.tick_volume, json_read_u64));
  r.field("realVolume", json_assign(bar.real_volume, json_read_u64));
  r.field("closeSpread", json_assign(bar.close_spread, json_read_i32));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return bar;
}

JsonValue optional_hst_bar_to_json(const std::optional<HstBarState>& bar) {
  return optional_to_json(bar, hst_bar_state_to_json);
}

// Null is a valid value meaning no bar, whereas a malformed bar is an error and is not treated as
// absent.
JsonResult<std::optional<HstBarState>> optional_hst_bar_from_json(const JsonValue& value) {
  if (value.is_null()) return std::optional<HstBarState>{};
  auto bar = hst_bar_state_from_json(value);
  if (!bar) return std::move(bar).error();
  return std::optional<HstBarState>{bar.value()};
}

JsonValue shared_m1_state_to_json(const SharedM1State& state) {
  JsonValue v = JsonValue::object();
  v.add("current", optional_hst_bar_to_json(state.current));
  return v;
}

// A state without a current bar is accepted, as a builder that has seen no tick has none.
JsonResult<SharedM1State> shared_m1_state_from_json(const JsonValue& value) {
  SharedM1State state;
  JsonStructReader r("SharedM1State");
  r.optional_field("current", json_assign(state.current, optional_hst_bar_from_json));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return state;
}

}  // namespace mirok::core
