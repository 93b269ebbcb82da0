// The words a job and its report use for output verification: the output formats and
// the verification levels, with their names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirok::core {

enum class OutputFormat : std::uint8_t { Fxt, Hst, Mt5TickCsv, Mt5M1Csv };

inline constexpr std::array<std::string_view, 4> OUTPUT_FORMAT_NAMES = {
    "FXT", "HST", "MT5_TICK_CSV", "MT5_M1_CSV"};

constexpr std::string_view output_format_name(OutputFormat format) noexcept {
  return OUTPUT_FORMAT_NAMES[static_cast<std::size_t>(format)];
}

enum class VerificationLevel : std::uint8_t { Fast, Standard, Strict };

inline constexpr std::array<std::string_view, 3> VERIFICATION_LEVEL_NAMES = {"fast", "standard",
                                                                             "strict"};

constexpr std::string_view verification_level_name(VerificationLevel level) noexcept {
  return VERIFICATION_LEVEL_NAMES[static_cast<std::size_t>(level)];
}

// Byte-for-byte match against the names.
std::optional<VerificationLevel> parse_verification_level(std::string_view text) noexcept;

}  // namespace mirok::core
