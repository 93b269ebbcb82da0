// Ticks and scratch folders shared by the writer benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace mirok::bench {

// Appends `value` with at least `width` digits.
inline void put_digits(std::string& out, std::uint64_t value, int width) {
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
inline void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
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

// One "yyyy.MM.dd HH:mm:ss.SSS,bid,ask,volume" line of a tick CSV, prices at 5 digits.
inline void append_tick_line(std::string& out, std::int64_t millis, std::int64_t bid,
                             std::int64_t ask, std::uint64_t volume) {
  int y;
  unsigned mo, d;
  const std::int64_t secs = millis / 1000;
  civil_from_days(secs / 86400, y, mo, d);
  const std::int64_t sod = secs % 86400;
  put_digits(out, static_cast<std::uint64_t>(y), 4);
  out.push_back('.');
  put_digits(out, mo, 2);
  out.push_back('.');
  put_digits(out, d, 2);
  out.push_back(' ');
  put_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
  out.push_back('.');
  put_digits(out, static_cast<std::uint64_t>(millis % 1000), 3);
  for (std::int64_t price : {bid, ask}) {
    out.push_back(',');
    put_digits(out, static_cast<std::uint64_t>(price / 100000), 1);
    out.push_back('.');
    put_digits(out, static_cast<std::uint64_t>(price % 100000), 5);
  }
  out.push_back(',');
  put_digits(out, volume, 1);
  out.push_back('\n');
}

struct BenchTick {
  std::int64_t millis;
  std::int64_t bid;
  std::int64_t ask;
  std::uint64_t volume;
};

// A tick CSV of `ticks` records from 2024-01-02 UTC, 1 to 1500 ms apart ("Time,Bid,Ask,Volume",
// "yyyy.MM.dd HH:mm:ss.SSS", LF): about 42 bytes a tick, three months for 10 million.
inline void write_tick_csv(const std::filesystem::path& path, std::uint64_t ticks) {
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

// `dir`/EURUSD.csv with `ticks` generated ticks, generated only when that count was not
// generated there before; and the Profile of such files as `dir`/ticks.json.
inline std::filesystem::path prepare_tick_source(const std::filesystem::path& dir,
                                                 std::uint64_t ticks) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path input = dir / "EURUSD.csv";
  const std::filesystem::path marker = dir / ("EURUSD.csv." + std::to_string(ticks));
  if (!std::filesystem::exists(marker)) {
    std::fprintf(stderr, "generating %llu ticks...\n", static_cast<unsigned long long>(ticks));
    write_tick_csv(input, ticks);
    std::ofstream(marker).put('\n');
  }
  std::ofstream(dir / "ticks.json") << R"({"profileVersion": 1, "id": "bench", "encoding": "UTF-8",
    "bom": false, "delimiter": ",", "header": ["Time", "Bid", "Ask", "Volume"],
    "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
    "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS", "sourceTimezone": "UTC",
    "daylightSavingTime": false, "ordering": "ascending", "decimalSeparator": "."})";
  return input;
}

// One run of a program found on PATH, its standard output silenced: wall time and peak
// memory, or failed.
struct DriverRun {
  bool ok = false;
  double seconds = 0;
  double peak_rss_mib = 0;
};

inline DriverRun run_driver(std::string binary, std::vector<std::string> args) {
  std::vector<char*> argv = {binary.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  DriverRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return run;
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!run.ok) std::fprintf(stderr, "%s failed\n", binary.c_str());
  return run;
}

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

// The command line of a driver benchmark: [TICKS] [SCRATCH_DIR] and its own flags after them.
// TICKS must be digits; anything else (--help included) prints `usage` and answers nothing,
// so a flag is never read as 0 ticks.
struct DriverArgs {
  std::uint64_t ticks = 0;
  std::filesystem::path dir;  // empty: a fresh temporary folder, removed at the end
};

inline std::optional<DriverArgs> parse_driver_args(int argc, char** argv,
                                                   std::uint64_t default_ticks, const char* usage) {
  DriverArgs args{default_ticks, {}};
  if (argc > 1) {
    const char* text = argv[1];
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || n == 0) {
      std::fprintf(stderr, "usage: %s\n", usage);
      return std::nullopt;
    }
    args.ticks = n;
  }
  if (argc > 2) args.dir = argv[2];
  return args;
}

// The scratch folder of one benchmark run: the folder the caller named (kept, so a generated
// source is reused next time), or a fresh temporary one removed when the run ends.
class ScratchFolder {
 public:
  ScratchFolder(const std::filesystem::path& given, const std::string& name)
      : path_(given.empty() ? bench_dir(name) : given), owned_(given.empty()) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (owned_) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool owned_;
};

}  // namespace mirok::bench
