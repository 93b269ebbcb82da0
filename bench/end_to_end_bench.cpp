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
