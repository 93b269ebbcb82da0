// End-to-end throughput of the conversion driver: generates a tick CSV (10 million
// ticks unless told otherwise) and converts it twice with standard verification, first
// to FXT M1 + HST M1, then to FXT M1 + every HST timeframe + both MT5 CSVs. Each run
// reports ticks/s, input MB/s and the driver's peak memory, and beside it the time
// `dd conv=fdatasync` takes to write as many bytes as the run wrote into the same
// folder, with the ratio of the two.
//
//   end_to_end_bench [TICKS] [SCRATCH_DIR]
// MIROK_CONVERT in the environment names another driver binary to measure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Appends `value` with at least `width` digits.
void put_digits(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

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
    int y;
    unsigned mo, d;
    const std::int64_t secs = millis / 1000;
    civil_from_days(secs / 86400, y, mo, d);
    const std::int64_t sod = secs % 86400;
    put_digits(chunk, static_cast<std::uint64_t>(y), 4);
    chunk.push_back('.');
    put_digits(chunk, mo, 2);
    chunk.push_back('.');
    put_digits(chunk, d, 2);
    chunk.push_back(' ');
    put_digits(chunk, static_cast<std::uint64_t>(sod / 3600), 2);
    chunk.push_back(':');
    put_digits(chunk, static_cast<std::uint64_t>(sod / 60 % 60), 2);
    chunk.push_back(':');
    put_digits(chunk, static_cast<std::uint64_t>(sod % 60), 2);
    chunk.push_back('.');
    put_digits(chunk, static_cast<std::uint64_t>(millis % 1000), 3);
    for (std::int64_t price : {bid, ask}) {
      chunk.push_back(',');
      put_digits(chunk, static_cast<std::uint64_t>(price / 100000), 1);
      chunk.push_back('.');
      put_digits(chunk, static_cast<std::uint64_t>(price % 100000), 5);
    }
    chunk.push_back(',');
    put_digits(chunk, rng() % 5 + 1, 1);
    chunk.push_back('\n');
    if (chunk.size() > (1u << 22)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `argv` to completion with its output silenced; nullopt when it could not start
// or did not exit with 0.
std::optional<ChildRun> run_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    return std::nullopt;
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return run;
}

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
  auto run = run_child({"dd", "if=/dev/zero", "of=" + target.string(), "bs=1M",
                        "count=" + std::to_string(blocks), "conv=fdatasync", "status=none"});
  fs::remove(target);
  if (!run) return std::nullopt;
  return run->seconds;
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
    const auto run = run_child({binary, request.string()});
    if (!run) {
      std::fprintf(stderr, "driver failed: %s\n", config.name);
      ++failures;
      continue;
    }
    const std::uint64_t written = tree_bytes(out);
    fs::remove_all(out);
    const auto dd = dd_seconds(dir, written);
    std::printf("%s: ticks %llu, input %.1f MB, %.2f s: %.2f M ticks/s, %.1f MB/s, peak RSS %.1f MiB\n",
                config.name, static_cast<unsigned long long>(ticks), mb, run->seconds,
                static_cast<double>(ticks) / run->seconds / 1e6, mb / run->seconds, run->peak_mib);
    if (dd) {
      std::printf("  dd conv=fdatasync of the same %.1f MB: %.2f s; run / dd = %.2f\n",
                  static_cast<double>(written) / 1e6, *dd, run->seconds / *dd);
    } else {
      std::printf("  dd reference failed\n");
    }
  }
  return failures == 0 ? 0 : 1;
}
