// Ticks and scratch folders shared by the writer benchmarks.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace mirok::bench {

struct BenchTick {
  std::int64_t millis;
  std::int64_t bid;
  std::int64_t ask;
  std::uint64_t volume;
};

// A random walk around 1.10000 at 5 digits, 1 to 1500 ms apart: dozens of ticks per
// minute, as in real tick data.
inline const std::vector<BenchTick>& bench_ticks() {
  static const std::vector<BenchTick> ticks = [] {
    std::vector<BenchTick> out;
    constexpr std::size_t kCount = 1'000'000;
    out.reserve(kCount);
    std::mt19937_64 rng(11);
    std::int64_t millis = 1704153600000;
    std::int64_t bid = 110000;
    for (std::size_t i = 0; i < kCount; ++i) {
      millis += static_cast<std::int64_t>(rng() % 1500) + 1;
      bid += static_cast<std::int64_t>(rng() % 7) - 3;
      out.push_back({millis, bid, bid + static_cast<std::int64_t>(rng() % 20), rng() % 5});
    }
    return out;
  }();
  return ticks;
}

// A fresh folder under the temporary directory; the caller removes it.
inline std::filesystem::path bench_dir(const std::string& name) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / ("mirok-bench-" + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path() / name;
  return pattern;
}

}  // namespace mirok::bench
