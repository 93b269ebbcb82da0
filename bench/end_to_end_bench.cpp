// End-to-end throughput of the conversion driver: generates a tick CSV (10 million
// ticks unless told otherwise), converts it to FXT M1 and HST M1, H1 and D1 with
// standard verification, and reports ticks/s, input MB/s and the driver's peak memory.
//
//   end_to_end_bench [TICKS] [SCRATCH_DIR]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_ticks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mirok::bench::append_tick_line;

void generate(const fs::path& path, std::uint64_t ticks) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk = "Time,Bid,Ask,Volume\n";
  std::mt19937_64 rng(7);
  std::int64_t millis = 1704153600000;  // 2024-01-02
  std::int64_t bid = 110000;
  for (std::uint64_t i = 0; i < ticks; ++i) {
    millis += static_cast<std::int64_t>(rng() % 1500) + 1;
    bid += static_cast<std::int64_t>(rng() % 7) - 3;
    if (bid < 50000) bid = 50000;
    const std::int64_t ask = bid + static_cast<std::int64_t>(rng() % 20);
    append_tick_line(chunk, millis, bid, ask, rng() % 5 + 1);
    if (chunk.size() > (1u << 22)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "mirok-e2e-bench";
  fs::create_directories(dir);
  const fs::path input = dir / "EURUSD.csv";
  const fs::path marker = dir / ("EURUSD.csv." + std::to_string(ticks));
  if (!fs::exists(marker)) {
    std::fprintf(stderr, "generating %llu ticks...\n", static_cast<unsigned long long>(ticks));
    generate(input, ticks);
    std::ofstream(marker).put('\n');
  }
  const fs::path out = dir / "out";
  fs::remove_all(out);
  std::ofstream(dir / "ticks.json") << R"({"profileVersion": 1, "id": "bench", "encoding": "UTF-8",
    "bom": false, "delimiter": ",", "header": ["Time", "Bid", "Ask", "Volume"],
    "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
    "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS", "sourceTimezone": "UTC",
    "daylightSavingTime": false, "ordering": "ascending", "decimalSeparator": "."})";
  std::ofstream(dir / "request.json")
      << R"({"id": "bench", "input": ")" << input.string() << R"(", "profile": ")"
      << (dir / "ticks.json").string() << R"(", "outputDir": ")" << out.string()
      << R"(", "symbol": "EURUSD", "currency": "USD", "digits": 5, "fxtTimeframes": ["M1"],
      "hstTimeframes": ["M1", "H1", "D1"], "settings": {"verificationLevel": "standard"}})";

  std::string binary = MIROK_CONVERT_BINARY;
  std::string request = (dir / "request.json").string();
  std::vector<char*> args = {binary.data(), request.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "driver failed\n");
    return 1;
  }
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;
  std::printf("ticks %llu, input %.1f MB, %.2f s: %.2f M ticks/s, %.1f MB/s, peak RSS %.1f MiB\n",
              static_cast<unsigned long long>(ticks), mb, seconds,
              static_cast<double>(ticks) / seconds / 1e6, mb / seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
