// End-to-end throughput of the conversion driver: generates a tick CSV (10 million
// ticks unless told otherwise), converts it to FXT M1 and HST M1, H1 and D1 with
// standard verification, and reports ticks/s, input MB/s and the driver's peak memory.
//
//   end_to_end_bench [TICKS] [SCRATCH_DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ticks.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const auto cli = mirok::bench::parse_driver_args(argc, argv, 10'000'000,
                                                   "end_to_end_bench [TICKS] [SCRATCH_DIR]");
  if (!cli) return 2;
  const std::uint64_t ticks = cli->ticks;
  const mirok::bench::ScratchFolder scratch(cli->dir, "e2e");
  const fs::path& dir = scratch.path();
  const fs::path input = mirok::bench::prepare_tick_source(dir, ticks);
  const fs::path out = dir / "out";
  fs::remove_all(out);
  std::ofstream(dir / "request.json")
      << R"({"id": "bench", "input": ")" << input.string() << R"(", "profile": ")"
      << (dir / "ticks.json").string() << R"(", "outputDir": ")" << out.string()
      << R"(", "symbol": "EURUSD", "currency": "USD", "digits": 5, "fxtTimeframes": ["M1"],
      "hstTimeframes": ["M1", "H1", "D1"], "settings": {"verificationLevel": "standard"}})";

  const mirok::bench::DriverRun run =
      mirok::bench::run_driver(MIROK_CONVERT_BINARY, {(dir / "request.json").string()});
  if (!run.ok) return 1;
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;
  std::printf("ticks %llu, input %.1f MB, %.2f s: %.2f M ticks/s, %.1f MB/s, peak RSS %.1f MiB\n",
              static_cast<unsigned long long>(ticks), mb, run.seconds,
              static_cast<double>(ticks) / run.seconds / 1e6, mb / run.seconds, run.peak_rss_mib);
  return 0;
}
