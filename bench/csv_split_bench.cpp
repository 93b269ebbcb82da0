// End-to-end throughput of the CSV split driver: generates a tick CSV (10 million ticks,
// about 420 MB, unless told otherwise), splits it by month with verification and parity
// (and SHA-256 of every output with --hash), and reports source MB/s and peak memory.
// Beside it runs a one-pass `mawk` split of the same source by month (each month's lines
// under the header in a file of their own), then `sync -f` of its folder, with the ratio
// of the two times.
//
//   csv_split_bench [TICKS] [SCRATCH_DIR] [--hash]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ticks.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const auto cli = mirok::bench::parse_driver_args(
      argc, argv, 10'000'000, "csv_split_bench [TICKS] [SCRATCH_DIR] [--hash]");
  if (!cli) return 2;
  const std::uint64_t ticks = cli->ticks;
  const mirok::bench::ScratchFolder scratch(cli->dir, "split");
  const fs::path& dir = scratch.path();
  const bool hash = argc > 3 && std::strcmp(argv[3], "--hash") == 0;
  const fs::path input = mirok::bench::prepare_tick_source(dir, ticks);
  const fs::path out = dir / "out";
  fs::remove_all(out);
  std::ofstream(dir / "spec.json")
      << R"({"input": ")" << input.string() << R"(", "profile": ")" << (dir / "ticks.json").string()
      << R"(", "outputDir": ")" << out.string()
      << R"(", "mode": "month", "rangeStartEpochMillis": null,
      "rangeEndEpochMillis": null, "createYearDirectories": false, "overwrite": false, "hashOutputs": )"
      << (hash ? "true" : "false") << R"(, "progressEveryRecords": 100000,
      "diskSafetyRatio": 1.0})";

  const mirok::bench::DriverRun run =
      mirok::bench::run_driver(MIROK_SPLIT_BINARY, {(dir / "spec.json").string()});
  if (!run.ok) return 1;
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;
  std::printf(
      "split by month%s: ticks %llu, source %.1f MB, %.2f s: %.1f MB/s, peak RSS %.1f MiB\n",
      hash ? " with hashes" : "", static_cast<unsigned long long>(ticks), mb, run.seconds,
      mb / run.seconds, run.peak_rss_mib);
  fs::remove_all(out);

  const fs::path awk_out = dir / "awk-out";
  fs::remove_all(awk_out);
  fs::create_directories(awk_out);
  const std::string program = R"(NR == 1 { h = $0; next } { f = d "/" substr($1, 1, 7) ".csv"; )"
                              R"(if (!(f in seen)) { seen[f] = 1; print h > f } print > f })";
  const mirok::bench::DriverRun reference = mirok::bench::run_driver(
      "sh", {"-c", "mawk -F, -v d=\"$1\" '" + program + "' \"$2\" && sync -f \"$1\"", "sh",
             awk_out.string(), input.string()});
  fs::remove_all(awk_out);
  if (!reference.ok) {
    std::printf("  mawk reference failed\n");
    return 1;
  }
  std::printf("  mawk split by month + sync -f: %.2f s, peak RSS %.1f MiB; split / mawk = %.2f\n",
              reference.seconds, reference.peak_rss_mib, run.seconds / reference.seconds);
  return 0;
}
