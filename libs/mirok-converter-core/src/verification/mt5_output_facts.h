// What the verification takes from an MT5 CSV writer's final state.
#pragma once

#include <cstdint>
#include <optional>

#include "mirok/core/error.h"
#include "production_writers/finished_output.h"

namespace mirok::core {

struct Mt5OutputFacts {
  bool bars = false;  // the M1 bar CSV, else the tick CSV
  std::uint64_t record_count = 0;
  std::optional<std::int64_t> first_epoch_millis;
  std::optional<std::int64_t> last_epoch_millis;
};

// `Argument` when the output carries neither MT5 writer state.
Result<Mt5OutputFacts> mt5_output_facts(const FinishedOutput& output);

// Epoch milliseconds to seconds, rounded towards minus infinity.
constexpr std::int64_t epoch_seconds_of_millis(std::int64_t millis) noexcept {
  const std::int64_t q = millis / 1000;
  return millis % 1000 < 0 ? q - 1 : q;
}

inline std::optional<std::int64_t> epoch_seconds_of_millis(
    const std::optional<std::int64_t>& millis) noexcept {
  if (!millis) return std::nullopt;
  return epoch_seconds_of_millis(*millis);
}

}  // namespace mirok::core
