// Unsigned counters and sizes that stop at the largest value instead of wrapping, and
// sums that report when they would wrap.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace mirok::core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

constexpr void saturating_increment(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b != 0 && a > kMax / b ? kMax : a * b;
}

// a + b, or none when the sum does not fit: counts read back from a file that add up
// only modulo 2^64 were never written by a run.
constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// Adds `b` to `sum`; false, with `sum` unchanged, when that would wrap.
constexpr bool add_checked(std::uint64_t& sum, std::uint64_t b) noexcept {
  const std::optional<std::uint64_t> total = checked_add(sum, b);
  if (!total) return false;
  sum = *total;
  return true;
}

}  // namespace mirok::core
