// Calendar bar open times and the spread of a tick: the two rules that the FXT writer,
// the one-minute bar builder and the output verification must agree on.
#pragma once

#include <cstdint>

#include "mirok/core/error.h"
#include "mirok/core/timeframe.h"

namespace mirok::core {

// Open time (epoch seconds) of the `timeframe` bar that contains `epoch_seconds`.
// Every division rounds towards minus infinity, so times before 1970 fall into the bar
// that opened before them. W1 bars open on Monday 00:00 UTC, MN1 bars on the first day
// of the calendar month (proleptic Gregorian, UTC); the others are multiples of their
// length counted from the epoch.
std::int64_t bar_open_time(Timeframe timeframe, std::int64_t epoch_seconds) noexcept;

// Spread of a tick in points (one point is one price unit): ask - bid.
// Errors: Overflow "spread subtraction" when ask - bid overflows; Data at `source_row`
// with code "ask_less_than_bid" when ask < bid; Overflow "spread {}" when the
// difference does not fit an i32.
Result<std::int32_t> source_spread_points(std::int64_t bid_units, std::int64_t ask_units,
                                          std::uint64_t source_row);

}  // namespace mirok::core
