// Bar periods of the FXT and HST outputs: names, minutes and JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirok/core/json.h"

namespace mirok::core {

// The ordinal is the declaration order and is stored as one byte.
enum class Timeframe : std::uint8_t { M1, M5, M15, M30, H1, H4, D1, W1, MN1 };

inline constexpr std::array<Timeframe, 9> ALL_TIMEFRAMES = {
    Timeframe::M1, Timeframe::M5, Timeframe::M15, Timeframe::M30, Timeframe::H1,
    Timeframe::H4, Timeframe::D1, Timeframe::W1,  Timeframe::MN1,
};

// The names in declaration order; the text form of a timeframe everywhere.
inline constexpr std::array<std::string_view, 9> TIMEFRAME_NAMES = {
    "M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1",
};

constexpr std::string_view timeframe_name(Timeframe tf) noexcept {
  return TIMEFRAME_NAMES[static_cast<std::size_t>(tf)];
}

// What FXT and HST headers and output file names carry (MN1 counts 30 days).
constexpr std::int32_t timeframe_minutes(Timeframe tf) noexcept {
  constexpr std::int32_t kMinutes[9] = {1, 5, 15, 30, 60, 240, 1440, 10080, 43200};
  return kMinutes[static_cast<std::size_t>(tf)];
}

// The shortest length of one bar (MN1 counts 28 days); an upper bound on bar counts.
constexpr std::int64_t timeframe_nominal_seconds(Timeframe tf) noexcept {
  constexpr std::int64_t kSeconds[9] = {60, 300, 900, 1800, 3600, 14400, 86400, 604800, 2419200};
  return kSeconds[static_cast<std::size_t>(tf)];
}

// "unknown variant `{text}`, expected one of `M1`, ..., `MN1`", without a position.
JsonError unknown_timeframe_variant(std::string_view text);

// Byte-for-byte match against the nine names: no trimming, no aliases, case matters.
JsonResult<Timeframe> parse_timeframe_name(std::string_view text);

// One timeframe from a JSON value: its name as a string, or an object with exactly one
// member whose key is the name and whose value is null.
JsonResult<Timeframe> timeframe_from_value(const JsonValue& value);

// One timeframe from JSON text, in either form (the `timeframe` member of checkpoints).
JsonResult<Timeframe> read_timeframe_value(std::string_view json_text);

// A JSON array of timeframe forms; the first bad element ends the read. Neither sorts
// nor removes repeats.
JsonResult<std::vector<Timeframe>> deserialize_timeframe_list(std::string_view json_text);
JsonResult<std::vector<Timeframe>> timeframe_list_from_value(const JsonValue& value);

// A JSON array of the names in list order.
JsonValue timeframe_list_to_json(std::span<const Timeframe> list);

// Appends the member `key`: [names...] to `object` (a JSON object being built for a
// compact write).
void write_timeframe_list_field(JsonValue& object, std::string_view key,
                                std::span<const Timeframe> list);

}  // namespace mirok::core
