// End-to-end throughput of the CSV merge driver: generates a base tick CSV and three
// increments whose time ranges overlap it and each other (repeats of base records plus
// records of their own at the same timestamps), merges them with standard verification
// and reports input MB/s and the driver's peak memory. Beside it runs what a user could
// type instead: `LC_ALL=C sort -m -u` of the same four files without their header lines,
// then `sync -f` of its output, with the ratio of the two times. The merge runs once
// unmeasured first, so that both measured runs start just after as many bytes were
// written and deleted.
//
//   csv_merge_bench [BASE_TICKS] [SCRATCH_DIR]     (4 million base ticks: ~420 MB in all)
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_ticks.h"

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

  const fs::path request = dir / "request.json";
  // The merge's run id must be fresh for a "fresh" start: each run removes its output.
  const auto merge = [&] {
    fs::remove_all(out);
    return mirok::bench::run_driver(MIROK_MERGE_BINARY, {request.string(), "bench"});
  };
  if (!merge().ok) return 1;
  const mirok::bench::DriverRun run = merge();
  if (!run.ok) return 1;
  const double out_mb = static_cast<double>(fs::file_size(out / "merged.csv")) / 1e6;
  fs::remove_all(out);
  std::printf(
      "merge: inputs %.1f MB (4 files), output %.1f MB, %.2f s: %.1f MB/s of input, peak RSS "
      "%.1f MiB\n",
      mb, out_mb, run.seconds, mb / run.seconds, run.peak_rss_mib);

  // The same bodies for sort, written once beside the inputs.
  std::string bodies;
  for (int i = 0; i < 4; ++i) {
    const fs::path part = dir / ("part" + std::to_string(i) + ".csv");
    const fs::path body = dir / ("part" + std::to_string(i) + ".body");
    if (!fs::exists(body) || fs::last_write_time(body) < fs::last_write_time(part)) {
      std::ifstream in(part, std::ios::binary);
      std::string header;
      std::getline(in, header);
      std::ofstream(body, std::ios::binary) << in.rdbuf();
    }
    bodies += " '" + body.string() + "'";
  }
  fs::create_directories(out);
  const fs::path sorted = out / "sorted.txt";
  const mirok::bench::DriverRun reference = mirok::bench::run_driver(
      "sh", {"-c", "LC_ALL=C sort -m -u" + bodies + " -o '" + sorted.string() + "' && sync -f '" +
                       sorted.string() + "'"});
  if (!reference.ok) {
    std::printf("  sort -m -u reference failed\n");
    return 1;
  }
  std::printf("  LC_ALL=C sort -m -u + sync -f: %.2f s, peak RSS %.1f MiB; merge / sort = %.2f\n",
              reference.seconds, reference.peak_rss_mib, run.seconds / reference.seconds);
  fs::remove_all(out);
  return 0;
}
