// Output verification throughput on a large FXT file (512 MiB, generated in the temporary
// directory on first use and removed at exit): the standard and strict re-reads, against
// the plain sequential read of the same file and the raw SHA-256 speed of the machine.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "production_writers/fxt_writer.h"
#include "verification/output_verification.h"

namespace {

namespace fs = std::filesystem;
using namespace mirok::core;

constexpr std::uint64_t kTargetBytes = 512ull * 1024 * 1024;
// This is a whole minute (1704189600 = 28403160 * 60), so the first bar starts exactly here and
// gets its full 180 ticks.
constexpr std::int64_t kStart = 1704189600;  // 2024-01-02 10:00:00 UTC

// The argument's type alone decides how many bytes are written, in host byte order, so callers
// cast or brace each value to the field's exact width. memcpy lets the target offset be unaligned.
template <class T>
void put(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Owns the file on disk: destroying any object that holds the path deletes the file, so pass this
// by reference and make no copies. The error_code overload keeps the destructor from throwing when
// the file is already gone.
struct BenchFile {
  fs::path path;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  std::uint64_t bars = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;

  ~BenchFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A valid M1 file: three ticks per second, a new bar every minute.
const BenchFile& bench_file() {
  // Built once per process, however often the library re-enters a benchmark function. Callers
  // fetch it before their timed loop, which keeps the generation out of the results.
  static const BenchFile file = [] {
    BenchFile f;
    // The process id keeps two benchmark runs at the same time from truncating or deleting each
    // other's file.
    f.path = fs::temp_directory_path() /
             ("mirok-verification-bench-" + std::to_string(::getpid()) + ".fxt");
    // Integer division drops the partial record, so the file ends on a record boundary; its real
    // size is then worked out again and may fall short of the target by less than one record.
    f.records = (kTargetBytes - kFxtHeaderBytes) / kFxtRecordBytes;
    f.bytes = kFxtHeaderBytes + f.records * kFxtRecordBytes;

    std::vector<unsigned char> chunk(kFxtRecordBytes * 65536);
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    // Zeros hold the header's place so that the records land right behind it. Header bytes that no
    // put or memcpy below sets stay zero in the finished file.
    std::vector<unsigned char> header(kFxtHeaderBytes, 0);
    // The header is filled in after the scan below counts bars and times.
    if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
      std::abort();

    // No bar time can equal -1, so record 0 takes the new-bar branch and sets the prices before
    // they are used.
    std::int64_t bar = -1;
    double open = 0, high = 0, low = 0;
    std::int32_t volume = 0;
    std::uint64_t n = 0;
    while (n < f.records) {
      const std::uint64_t in_chunk = std::min<std::uint64_t>(65536, f.records - n);
      for (std::uint64_t i = 0; i < in_chunk; ++i, ++n) {
        // Records 0, 1 and 2 share the second kStart. Record 179 still falls at kStart + 59, while
        // record 180 gives kStart + 60 and with it a new bar time.
        const std::int64_t tick = kStart + static_cast<std::int64_t>(n / 3);
        const std::int64_t bar_time = tick - tick % 60;
        // 7919 shares no factor with 200, so the bid runs through 200 distinct steps before it
        // repeats: 1.1, then 1.10119 (7919 % 200 = 119), then 1.10038.
        const double bid = 1.1 + static_cast<double>((n * 7919) % 200) * 1e-5;
        if (bar_time != bar) {
          bar = bar_time;
          open = high = low = bid;
          volume = 1;
          ++f.bars;
        } else {
          high = std::max(high, bid);
          low = std::min(low, bid);
          ++volume;
        }
        unsigned char* r = chunk.data() + i * kFxtRecordBytes;
        // Each record holds its bar as it stands after this tick: high, low and volume so far,
        // with the tick's own bid as the close.
        put(r, bar_time);
        put(r + 8, open);
        put(r + 16, high);
        put(r + 24, low);
        put(r + 32, bid);
        put(r + 40, volume);
        put(r + 44, std::int32_t{12});
        put(r + 48, static_cast<std::int32_t>(tick));
        put(r + 52, kFxtRecordFlag);
        if (n == 0) f.first = tick;
        f.last = tick;
      }
      // Signed, to compare directly with what write returns; a short write aborts just like a
      // failed one. The last chunk may hold fewer than 65536 records, so the size follows
      // in_chunk.
      const auto size = static_cast<ssize_t>(in_chunk * kFxtRecordBytes);
      if (::write(fd, chunk.data(), static_cast<std::size_t>(size)) != size) std::abort();
    }

    unsigned char* h = header.data();
    put(h + fxt_offset::kVersion, kFxtVersion);
    std::memcpy(h + fxt_offset::kSymbol, "EURUSD", 6);
    put(h + fxt_offset::kTimeframeMinutes, std::int32_t{1});
    put(h + fxt_offset::kHeaderBarCount, static_cast<std::int32_t>(f.bars));
    put(h + fxt_offset::kFromEpochSeconds, static_cast<std::uint32_t>(f.first));
    put(h + fxt_offset::kToEpochSeconds, static_cast<std::uint32_t>(f.last));
    std::memcpy(h + fxt_offset::kCurrency, "USD", 3);
    put(h + fxt_offset::kSpread, std::int32_t{12});
    put(h + fxt_offset::kDigits, std::int32_t{5});
    put(h + fxt_offset::kPoint, 0.00001);
    put(h + fxt_offset::kLotMin, std::int32_t{1});
    put(h + fxt_offset::kLotMax, std::int32_t{100000});
    put(h + fxt_offset::kLotStep, std::int32_t{1});
    put(h + fxt_offset::kContractSize, 100000.0);
    put(h + fxt_offset::kTickValue, 1.0);
    put(h + fxt_offset::kTickSize, 0.00001);
    put(h + fxt_offset::kSwapEnabled, std::int32_t{1});
    put(h + fxt_offset::kLeverage, std::int32_t{100});
    put(h + fxt_offset::kMarginRatio, 1.0);
    std::memcpy(h + fxt_offset::kMarginCurrency, "EUR", 3);
    put(h + fxt_offset::kCompatibilityMarker, std::int32_t{1});
    // Overwrites the placeholder at offset 0 with a block of the same length, leaving the records
    // behind it untouched.
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      std::abort();
    ::close(fd);
    return f;
  }();
  return file;
}

class NullSink : public JobProgressSink {
 public:
  void report_job_progress(const JobProgress& progress) override {
    benchmark::DoNotOptimize(progress.stage_completed_bytes);
  }
};

// Both levels share this body and differ only in options.hash. The expected counts and times come
// from the generator's own tallies, and symbol, currency and digits repeat what bench_file() put
// in the header, so a change there must be made here too.
void verify_fxt(benchmark::State& state, bool strict) {
  const BenchFile& f = bench_file();
  FxtSegmentState segment;
  segment.timeframe = Timeframe::M1;
  segment.record_count = f.records;
  segment.bar_count = f.bars;
  segment.first_tick_sec = f.first;
  segment.last_tick_sec = f.last;
  FinishedOutput output;
  output.final_path = "/out/EURUSD1_0.fxt";
  // The generated data is at work_path; nothing here creates final_path.
  output.work_path = f.path;
  output.bytes = f.bytes;
  output.state = std::make_shared<const FxtSegmentState>(segment);
  ConversionRequest request;
  request.symbol = "EURUSD";
  request.currency = "USD";
  request.digits = 5;
  const OutputExpectation expectation = fxt_output_expectation(output, request);
  VerificationOptions options;
  options.cancel = request.cancel.get();
  options.progress_interval = 100000;
  options.hash = strict;
  NullSink sink;
  // CPU time of all threads (the strict level hashes on a second thread): with a core
  // free for each, the pass takes about the larger of the two threads' shares.
  const auto process_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  // Taken after bench_file() has returned, so generating the file does not count as CPU time.
  const double cpu_start = process_cpu();
  for (auto _ : state) {
    VerificationProgress progress(sink, {}, std::chrono::steady_clock::now(), f.bytes, 1);
    auto result = verify_fxt_output(output, expectation, options, progress);
    if (!result.ok() || !result->passed) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["process_cpu_ms"] =
      (process_cpu() - cpu_start) / static_cast<double>(state.iterations());
}

void BM_VerifyFxtStandard(benchmark::State& state) { verify_fxt(state, false); }
// Wall time is the basis for the rate, because CPU time of the calling thread alone would miss
// work done on other threads.
BENCHMARK(BM_VerifyFxtStandard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_VerifyFxtStrict(benchmark::State& state) { verify_fxt(state, true); }
BENCHMARK(BM_VerifyFxtStrict)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor under both: reading the same file through the same 8 MiB buffer.
void BM_SequentialRead(benchmark::State& state) {
  const BenchFile& f = bench_file();
  std::vector<unsigned char> buffer(kVerificationReadBufferBytes);
  for (auto _ : state) {
    // Opening anew starts each pass at offset 0. The page cache is not dropped between passes, so
    // later ones may be served from memory.
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The machine's SHA-256 speed through EVP on 8 MiB updates from memory.
void BM_RawSha256(benchmark::State& state) {
  std::vector<unsigned char> buffer(kVerificationReadBufferBytes);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31);
  constexpr int kUpdates = 32;  // 256 MiB per iteration
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Initialising again resets the context after the previous final call, so one allocation
    // serves all iterations.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (int i = 0; i < kUpdates; ++i) EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  // Must match the bytes hashed per iteration: kUpdates times the buffer size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kUpdates *
                          static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
