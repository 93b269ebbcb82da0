// The tick times that every output of a request can store. A tick outside them is a bad
// row of its own, handled by the error policy before any writer sees it: otherwise an
// FXT header rewrite or the verification of an MT5 CSV would fail the whole run late.
#pragma once

#include <cstdint>
#include <string_view>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"

namespace mirok::core::production_detail {

struct StorableTickTimes {
  // UTC epoch milliseconds, both ends included.
  std::int64_t first = INT64_MIN;
  std::int64_t last = INT64_MAX;
  // The output that sets each end (empty while nothing limits it).
  std::string_view first_output;
  std::string_view last_output;

  bool contains(std::int64_t millis) const noexcept { return millis >= first && millis <= last; }
};

// FXT keeps a tick's second in a signed 32-bit field and the header's span as unsigned
// seconds; an MT5 CSV line's date runs from 1970 (its reader refuses earlier years) to
// 9999 (four digits). HST bar times are 64-bit and limit nothing.
StorableTickTimes storable_tick_times(const ConversionRequest& request) noexcept;

// The `Data` error "bad_timestamp" of a row whose time lies outside `times`.
ConverterError unstorable_tick_time(const StorableTickTimes& times, std::int64_t millis,
                                    std::uint64_t row);

}  // namespace mirok::core::production_detail
