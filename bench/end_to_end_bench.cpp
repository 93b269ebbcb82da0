// End-to-end throughput of the conversion driver: generates a tick CSV (10 million
// ticks unless told otherwise) and converts it with standard verification, first to
// FXT M1 + HST M1, then to FXT M1 + every HST timeframe + both MT5 CSVs, each measured
// run after an unmeasured warm-up run of the same request. Each run reports ticks/s,
// input MB/s and the driver's peak memory, and beside it the time `dd conv=fdatasync`
// takes to write as many bytes as the run wrote into the same folder, with the ratio of
// the two.
//
//   end_to_end_bench [TICKS] [SCRATCH_DIR]
// MIROK_CONVERT in the environment names another driver binary to measure.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_ticks.h"

namespace {

namespace fs = std::filesystem;

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The disk's own time for `bytes`: dd writes them in 1 MiB blocks and syncs once.
std::optional<double> dd_seconds(const fs::path& dir, std::uint64_t bytes) {
  const fs::path target = dir / "dd-reference.bin";
  const std::uint64_t blocks = (bytes + (1u << 20) - 1) >> 20;
  const mirok::bench::DriverRun run = mirok::bench::run_driver(
      "dd", {"if=/dev/zero", "of=" + target.string(), "bs=1M", "count=" + std::to_string(blocks),
             "conv=fdatasync", "status=none"});
  fs::remove(target);
  if (!run.ok) return std::nullopt;
  return run.seconds;
}

struct Config {
  const char* name;
  const char* outputs;   // the request's timeframe keys
  const char* settings;  // the request's settings object
};

constexpr Config kConfigs[] = {
    {"FXT M1 + HST M1", R"("fxtTimeframes": ["M1"], "hstTimeframes": ["M1"])",
     R"({"verificationLevel": "standard"})"},
    {"FXT M1 + 9 HST + MT5 tick/M1 CSV",
     R"("fxtTimeframes": ["M1"],
        "hstTimeframes": ["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1"])",
     R"({"verificationLevel": "standard", "mt5TickCsv": true, "mt5BarCsv": true})"},
};

}  // namespace

int main(int argc, char** argv) {
  const auto cli = mirok::bench::parse_driver_args(argc, argv, 10'000'000,
                                                   "end_to_end_bench [TICKS] [SCRATCH_DIR]");
  if (!cli) return 2;
  const std::uint64_t ticks = cli->ticks;
  const mirok::bench::ScratchFolder scratch(cli->dir, "mirok-e2e-bench");
  const fs::path& dir = scratch.path();
  const fs::path input = mirok::bench::prepare_tick_source(dir, ticks);
  const fs::path out = dir / "out";
  fs::remove_all(out);
  const char* override_binary = std::getenv("MIROK_CONVERT");
  const std::string binary = override_binary != nullptr ? override_binary : MIROK_CONVERT_BINARY;
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;
  int failures = 0;
  for (const Config& config : kConfigs) {
    fs::remove_all(out);
    const fs::path request = dir / "request.json";
    std::ofstream(request) << R"({"id": "bench", "input": ")" << input.string()
                           << R"(", "profile": ")" << (dir / "ticks.json").string()
                           << R"(", "outputDir": ")" << out.string()
                           << R"(", "symbol": "EURUSD", "currency": "USD", "digits": 5, )"
                           << config.outputs << R"(, "settings": )" << config.settings << "}";
    // A warm-up run first, its outputs deleted: the measured run then starts where the
    // reference starts, just after as many bytes were written and deleted. On a machine
    // that hands freed memory back to its host, whichever writer comes first after a
    // quiet spell pays for fresh pages, and that would tilt the ratio either way.
    if (!mirok::bench::run_driver(binary, {request.string()}).ok) {
      std::fprintf(stderr, "driver failed: %s\n", config.name);
      ++failures;
      continue;
    }
    fs::remove_all(out);
    const mirok::bench::DriverRun run = mirok::bench::run_driver(binary, {request.string()});
    if (!run.ok) {
      std::fprintf(stderr, "driver failed: %s\n", config.name);
      ++failures;
      continue;
    }
    const std::uint64_t written = tree_bytes(out);
    fs::remove_all(out);
    const auto dd = dd_seconds(dir, written);
    std::printf(
        "%s: ticks %llu, input %.1f MB, %.2f s: %.2f M ticks/s, %.1f MB/s, peak RSS %.1f MiB\n",
        config.name, static_cast<unsigned long long>(ticks), mb, run.seconds,
        static_cast<double>(ticks) / run.seconds / 1e6, mb / run.seconds, run.peak_rss_mib);
    if (dd) {
      std::printf("  dd conv=fdatasync of the same %.1f MB: %.2f s; run / dd = %.2f\n",
                  static_cast<double>(written) / 1e6, *dd, run.seconds / *dd);
    } else {
      std::printf("  dd reference failed\n");
    }
  }
  return failures == 0 ? 0 : 1;
}
