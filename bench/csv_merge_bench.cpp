// End-to-end throughput of the CSV merge driver: generates a base tick CSV and three
// increments whose time ranges overlap it and each other (repeats of base records plus
// records of their own at the same timestamps), merges them with standard verification
// and reports input MB/s and the driver's peak memory.
//
//   csv_merge_bench [BASE_TICKS] [SCRATCH_DIR]     (4 million base ticks: ~420 MB in all)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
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

// One pass over a tick stream writes all four files: the base takes ticks [0, n), each
// increment a window of the stream (repeating the base) with a quarter of its ticks
// doubled by a record of its own at the same timestamp; the last runs past the base.
void generate(const fs::path& dir, std::uint64_t n) {
  struct File {
    std::ofstream out;
    std::string chunk;
    std::uint64_t from, to;
  };
  std::array<File, 4> files;
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 4> windows = {
      {{0, n}, {n / 4, n * 5 / 8}, {n / 2, n * 7 / 8}, {n * 3 / 4, n * 9 / 8}}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].out.open(dir / ("part" + std::to_string(i) + ".csv"), std::ios::binary);
    files[i].chunk = "Time,Bid,Ask,Volume\n";
    files[i].from = windows[i].first;
    files[i].to = windows[i].second;
  }
  std::mt19937_64 rng(7);
  std::mt19937_64 extra(11);
  std::int64_t millis = 1704153600000;
  std::int64_t bid = 110000;
  for (std::uint64_t t = 0; t < n * 9 / 8; ++t) {
    millis += static_cast<std::int64_t>(rng() % 600);  // equal timestamps happen
    bid += static_cast<std::int64_t>(rng() % 7) - 3;
    if (bid < 50000) bid = 50000;
    const std::int64_t ask = bid + static_cast<std::int64_t>(rng() % 20);
    const std::uint64_t volume = rng() % 5 + 1;
    for (std::size_t i = 0; i < files.size(); ++i) {
      File& f = files[i];
      if (t < f.from || t >= f.to) continue;
      append_tick_line(f.chunk, millis, bid, ask, volume);
      if (i != 0 && extra() % 4 == 0) append_tick_line(f.chunk, millis, bid + 1, ask + 1, volume);
      if (f.chunk.size() > (1u << 22)) {
        f.out.write(f.chunk.data(), static_cast<std::streamsize>(f.chunk.size()));
        f.chunk.clear();
      }
    }
  }
  for (File& f : files) f.out.write(f.chunk.data(), static_cast<std::streamsize>(f.chunk.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const auto cli = mirok::bench::parse_driver_args(argc, argv, 4'000'000,
                                                   "csv_merge_bench [TICKS] [SCRATCH_DIR]");
  if (!cli) return 2;
  const std::uint64_t ticks = cli->ticks;
  const mirok::bench::ScratchFolder scratch(cli->dir, "merge");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir);
  const fs::path marker = dir / ("parts." + std::to_string(ticks));
  if (!fs::exists(marker)) {
    std::fprintf(stderr, "generating %llu base ticks...\n", static_cast<unsigned long long>(ticks));
    generate(dir, ticks);
    std::ofstream(marker).put('\n');
  }
  const fs::path out = dir / "out";
  fs::remove_all(out);
  std::ofstream(dir / "ticks.json") << R"({"profileVersion": 1, "id": "bench", "encoding": "UTF-8",
    "bom": false, "delimiter": ",", "header": ["Time", "Bid", "Ask", "Volume"],
    "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
    "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS", "sourceTimezone": "UTC",
    "daylightSavingTime": false, "ordering": "ascending", "decimalSeparator": "."})";
  std::string inputs;
  double mb = 0;
  for (int i = 0; i < 4; ++i) {
    const fs::path part = dir / ("part" + std::to_string(i) + ".csv");
    inputs += (i == 0 ? "\"" : ", \"") + part.string() + "\"";
    mb += static_cast<double>(fs::file_size(part)) / 1e6;
  }
  std::ofstream(dir / "request.json")
      << R"({"inputs": [)" << inputs << R"(], "profile": ")" << (dir / "ticks.json").string()
      << R"(", "output": ")" << (out / "merged.csv").string() << R"("})";

  std::string binary = MIROK_MERGE_BINARY;
  std::string request = (dir / "request.json").string();
  std::string run_id = "bench";
  std::vector<char*> args = {binary.data(), request.data(), run_id.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "driver failed\n");
    return 1;
  }
  std::printf(
      "inputs %.1f MB (4 files), output %.1f MB, %.2f s: %.1f MB/s of input, peak RSS %.1f MiB\n",
      mb, static_cast<double>(fs::file_size(out / "merged.csv")) / 1e6, seconds, mb / seconds,
      static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
