// End-to-end throughput of the CSV split driver: generates a tick CSV (10 million ticks,
// about 420 MB, unless told otherwise), splits it by month with verification and parity
// (and SHA-256 of every output with --hash), and reports source MB/s and peak memory.
//
//   csv_split_bench [TICKS] [SCRATCH_DIR] [--hash]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ticks.h"

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::uint64_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "mirok-split-bench";
  const bool hash = argc > 3 && std::strcmp(argv[3], "--hash") == 0;
  fs::create_directories(dir);
  const fs::path input = dir / "EURUSD.csv";
  const fs::path marker = dir / ("EURUSD.csv." + std::to_string(ticks));
  if (!fs::exists(marker)) {
    std::fprintf(stderr, "generating %llu ticks...\n", static_cast<unsigned long long>(ticks));
    mirok::bench::write_tick_csv(input, ticks);
    std::ofstream(marker).put('\n');
  }
  const fs::path out = dir / "out";
  fs::remove_all(out);
  std::ofstream(dir / "ticks.json") << R"({"profileVersion": 1, "id": "bench", "encoding": "UTF-8",
    "bom": false, "delimiter": ",", "header": ["Time", "Bid", "Ask", "Volume"],
    "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
    "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS", "sourceTimezone": "UTC",
    "daylightSavingTime": false, "ordering": "ascending", "decimalSeparator": "."})";
  std::ofstream(dir / "spec.json") << R"({"input": ")" << input.string() << R"(", "profile": ")"
                                   << (dir / "ticks.json").string() << R"(", "outputDir": ")" << out.string()
                                   << R"(", "mode": "month", "rangeStartEpochMillis": null,
      "rangeEndEpochMillis": null, "createYearDirectories": false, "overwrite": false, "hashOutputs": )"
                                   << (hash ? "true" : "false") << R"(, "progressEveryRecords": 100000,
      "diskSafetyRatio": 1.0})";

  std::string binary = MIROK_SPLIT_BINARY;
  std::string spec = (dir / "spec.json").string();
  std::vector<char*> args = {binary.data(), spec.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "driver failed\n");
    return 1;
  }
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;
  std::printf("split by month%s: ticks %llu, source %.1f MB, %.2f s: %.1f MB/s, peak RSS %.1f MiB\n",
              hash ? " with hashes" : "", static_cast<unsigned long long>(ticks), mb, seconds, mb / seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
