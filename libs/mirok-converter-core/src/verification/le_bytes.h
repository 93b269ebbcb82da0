// Little-endian loads from output bytes (FXT and HST files are little-endian).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mirok::core::le {

// Copies with memcpy because `p` may be unaligned for T, which a pointer cast would not allow. The
// caller provides sizeof(T) readable bytes.
template <class T>
inline T load(const unsigned char* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);
  // Swaps from the ends inwards: 01 02 03 04 becomes 04 03 02 01. A single byte has no order to
  // turn.
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    std::memcpy(&value, bytes, sizeof value);
  }
  return value;
}

inline std::int32_t i32(const unsigned char* p) noexcept { return load<std::int32_t>(p); }
inline std::uint32_t u32(const unsigned char* p) noexcept { return load<std::uint32_t>(p); }
inline std::int64_t i64(const unsigned char* p) noexcept { return load<std::int64_t>(p); }
inline double f64(const unsigned char* p) noexcept { return load<double>(p); }

}  // namespace mirok::core::le
