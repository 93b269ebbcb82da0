// The FXT and HST re-reads cut into chunks: each must give exactly the sequential
// re-read's record and progress where it proves the file, and give way to it everywhere
// else.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "verification/binary_reread.h"
#include "verification_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::RecordingSink;
using testing_support::ScratchDir;
using verification_testing::finished_output;
using verification_testing::kT0;
using verification_testing::put;
namespace fx = verification_testing;

// Record n starts at byte 728 + (n - 1) * 56, so record 1 is at 728 and a whole file of twelve
// records is 1400 bytes long.
constexpr std::size_t kFxtHeader = 728;
constexpr std::size_t kFxtRecord = 56;

// Twelve ticks in four M1 bars: bars open at records 1, 4, 8 and 9 and run across the
// seams before records 3, 5 and 7 when chunks hold two records.
constexpr int kTickSeconds[] = {0, 10, 20, 61, 70, 75, 80, 130, 185, 186, 190, 200};
// Read by the same index as kTickSeconds, so both arrays must keep twelve entries in step.
constexpr double kTickBids[] = {1.1,    1.1003, 1.0998, 1.1001, 1.1004, 1.0998,
                                1.1004, 1.1002, 1.0998, 1.1006, 1.1006, 1.1};

// An FXT M1 file of those ticks as the writer builds it, with `seconds` overriding the
// times of chosen records (1-based), and the writer's state for it.
struct FxtFile {
  std::string bytes;
  FxtSegmentState state;
};

// Replays the ticks one by one; each record carries its bar's state after that tick. In bar 2
// (records 4 to 7) the open stays 1.1001 while the volume counts 1, 2, 3, 4. The map is taken by
// value because its operator[] does not work on a const map.
FxtFile fxt_file(std::map<int, int> seconds = {}) {
  std::string records;
  // No tick time rounds down to -1, so the first tick opens a bar.
  std::int64_t bar = -1;
  double open = 0;
  double high = 0;
  double low = 0;
  std::int32_t volume = 0;
  std::uint64_t bars = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (int n = 1; n <= 12; ++n) {
    const std::int64_t t = kT0 + (seconds.contains(n) ? seconds[n] : kTickSeconds[n - 1]);
    const double bid = kTickBids[n - 1];
    // Integer division rounds down to the minute: second 61 belongs to the bar at 60. An override
    // that stays inside its minute, such as record 5 at second 60, breaks the time order but
    // leaves the bars as they were.
    if (t / 60 * 60 != bar) {
      bar = t / 60 * 60;
      open = high = low = bid;
      volume = 0;
      ++bars;
    }
    high = std::max(high, bid);
    low = std::min(low, bid);
    records +=
        fx::fxt_record(bar, open, high, low, bid, ++volume, 12, static_cast<std::int32_t>(t));
    if (n == 1) first = t;
    last = t;
  }
  // The header comes last because it needs the bar count and the first and last tick times, which
  // the loop has to find.
  FxtFile file;
  file.bytes = fx::fxt_header(static_cast<std::int32_t>(bars), static_cast<std::uint32_t>(first),
                              static_cast<std::uint32_t>(last)) +
               records;
  // The state repeats what the header and records say, so a file left undamaged agrees with its
  // writer's state.
  file.state.timeframe = Timeframe::M1;
  file.state.record_count = 12;
  file.state.bar_count = bars;
  file.state.first_tick_sec = first;
  file.state.last_tick_sec = last;
  file.state.first_tick_epoch_millis = first * 1000;
  file.state.last_tick_epoch_millis = last * 1000;
  return file;
}

// An HST H1 file of eight bars an hour apart, with `hours` overriding chosen bars' times.
std::string hst_bytes(std::map<int, int> hours = {}) {
  std::string bytes = fx::hst_header();
  // Bar n opens n - 1 hours after kT0 unless overridden, so {5, 3} gives bar 5 the time of bar 4.
  for (int n = 1; n <= 8; ++n) {
    const double bid = 1.1 + 0.0001 * (n % 3);
    bytes += fx::hst_record(kT0 + 3600 * (hours.contains(n) ? hours[n] : n - 1), bid, bid + 0.0002,
                            bid - 0.0002, bid, n, 10, 0);
  }
  return bytes;
}

HstWriterState hst_state() {
  HstWriterState s;
  s.timeframe = Timeframe::H1;
  // Must stay equal to the number of bars hst_bytes() writes.
  s.record_count = 8;
  return s;
}

// A file, the way it is cut and the answers expected of both re-reads. In the rows below `proven`
// and `passes` agree: the chunks settle the sound files and leave the damaged ones to the
// sequential re-read, which fails them.
struct ChunkedCase {
  const char* name;
  OutputFormat format;
  std::function<std::string()> bytes;
  // Need not be a multiple of the record size: 3 * 56 + 20 is 188 bytes, three whole records and
  // 20 bytes over. At 1 << 20 the chunk is larger than the 1400-byte file, so there is no seam at
  // all.
  std::size_t chunk_bytes;
  bool proven;  // the chunks alone settle the file
  bool passes;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

// Changes the finished bytes only; the state that output_of() passes along with them still
// describes the clean file.
std::string fxt_bytes_with(const std::function<void(std::string&)>& damage) {
  std::string bytes = fxt_file().bytes;
  damage(bytes);
  return bytes;
}

// Record 5 starts at 728 + 4 * 56 = 952; callers add a field's offset within the record to this.
constexpr std::size_t fxt_record_at(int n) { return kFxtHeader + (n - 1) * kFxtRecord; }

// Two rows below need their numbers: the truncated file loses 20 of its 1400 bytes, which leaves
// 36 bytes of record 12, and the wrong bar count claims 5 where the ticks make 4 bars.
class BinaryChunkedRereadTest : public ::testing::TestWithParam<ChunkedCase> {};

// Chunks of 112 bytes hold two FXT records, so every odd record from the third opens a
// chunk; 120 bytes hold two HST records.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryChunkedRereadTest,
    ::testing::Values(
        ChunkedCase{"Clean", OutputFormat::Fxt, [] { return fxt_file().bytes; }, 112, true, true},
        ChunkedCase{"ChunksOfThreeRecords", OutputFormat::Fxt, [] { return fxt_file().bytes; },
                    3 * kFxtRecord + 20, true, true},
        ChunkedCase{"OneChunk", OutputFormat::Fxt, [] { return fxt_file().bytes; }, 1 << 20, true,
                    true},
        ChunkedCase{"OutOfTimeOrderAtASeam", OutputFormat::Fxt,
                    [] {
                      // Record 4 is at second 61, so 60 steps back by one second exactly where
                      // record 5 opens the third chunk. Both seconds lie in the same minute, so
                      // bar 2 is otherwise unchanged.
                      return fxt_file({{5, 60}}).bytes;
                    },
                    112, false, false},
        ChunkedCase{"OutOfTimeOrderWithinAChunk", OutputFormat::Fxt,
                    [] {
                      // Record 6 shares its chunk with record 5, which is at second 70; 65 is
                      // therefore out of order without any seam being involved.
                      return fxt_file({{6, 65}}).bytes;
                    },
                    112, false, false},
        ChunkedCase{"BarOpenChangedAtASeam", OutputFormat::Fxt,
                    [] {
                      return fxt_bytes_with([](std::string& b) {
                        // 1.1002 still lies between this record's low of 1.1001 and high of
                        // 1.1004, so the record looks sound by itself and must be compared with
                        // its neighbours.
                        put<double>(b, fxt_record_at(5) + 8, 1.1002);  // open of bar 2 is 1.1001
                      });
                    },
                    112, false, false},
        ChunkedCase{"NonFinitePriceAtASeam", OutputFormat::Fxt,
                    [] {
                      return fxt_bytes_with([](std::string& b) {
                        // Offset 32 is three doubles past the open at 8, which makes it the close.
                        put<double>(b, fxt_record_at(3) + 32,
                                    std::numeric_limits<double>::quiet_NaN());
                      });
                    },
                    112, false, false},
        ChunkedCase{"TickVolumeRestartedAtASeam", OutputFormat::Fxt,
                    [] {
                      // Record 7 should carry volume 4. It is the last tick of bar 2, so the
                      // record that contradicts the 1 is record 6 with volume 3, on the other side
                      // of the seam.
                      return fxt_bytes_with(
                          [](std::string& b) { put<std::int32_t>(b, fxt_record_at(7) + 40, 1); });
                    },
                    112, false, false},
        ChunkedCase{"TruncatedLastRecord", OutputFormat::Fxt,
                    [] { return fxt_file().bytes.substr(0, kFxtHeader + 12 * kFxtRecord - 20); },
                    112, false, false},
        ChunkedCase{
            "WrongHeaderBarCount", OutputFormat::Fxt,
            [] { return fxt_bytes_with([](std::string& b) { put<std::int32_t>(b, 216, 5); }); },
            112, false, false},
        ChunkedCase{"HstClean", OutputFormat::Hst, [] { return hst_bytes(); }, 120, true, true},
        ChunkedCase{"HstRepeatedTimeAtASeam", OutputFormat::Hst,
                    [] {
                      // Bar 4 is already at hour 3, and bar 5 is the first bar of the third chunk.
                      return hst_bytes({{5, 3}});
                    },
                    120, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the number, order and byte counts of the reports; the other members of JobProgress are not
// compared.
std::vector<std::uint64_t> progress_bytes(const RecordingSink& sink) {
  std::vector<std::uint64_t> bytes;
  for (const JobProgress& p : sink.reports) bytes.push_back(p.stage_completed_bytes);
  return bytes;
}

// `progress` is built from `sink`, and members are initialised in declaration order, so `sink` has
// to stay first. Giving each run its own pair keeps the reports of the two re-reads apart.
struct Reported {
  RecordingSink sink;
  VerificationProgress progress{sink, {}, std::chrono::steady_clock::now(), 0, 1};
};

// Damaged cases also get the clean file's state, so a file is judged against what its writer meant
// to leave.
FinishedOutput output_of(const ScratchDir& dir, const ChunkedCase& c) {
  if (c.format == OutputFormat::Hst)
    return finished_output(dir, "EURUSD60.hst", c.bytes(), hst_state());
  return finished_output(dir, "EURUSD1_0.fxt", c.bytes(), fxt_file().state);
}

OutputExpectation expectation_of(const FinishedOutput& out, OutputFormat format) {
  ConversionRequest request;
  request.symbol = "EURUSD";
  request.currency = "USD";
  request.digits = 5;
  return format == OutputFormat::Hst ? hst_output_expectation(out, request)
                                     : fxt_output_expectation(out, request);
}

// Runs the sequential re-read first as the reference, then the chunked one on the same file,
// expectation and options. The chunked answer has three forms: an error, an empty optional when it
// gives way, or a record that must equal the reference.
TEST_P(BinaryChunkedRereadTest, GivesTheSequentialRecordOrGivesWay) {
  const ChunkedCase& c = GetParam();
  ScratchDir dir;
  const FinishedOutput out = output_of(dir, c);
  const OutputExpectation expectation = expectation_of(out, c.format);
  VerificationOptions options;
  options.progress_interval = 3;

  Reported sequential_run;
  auto sequential =
      verify_binary_sequentially(c.format, out, expectation, options, sequential_run.progress);
  ASSERT_TRUE(sequential.ok()) << sequential.error().message();
  // A damaged file is not an error: the re-read succeeds and its record says that the file did not
  // pass.
  EXPECT_EQ(sequential->passed, c.passes);

  Reported chunked_run;
  auto chunked = verify_binary_in_chunks(c.format, out, expectation, options, chunked_run.progress,
                                         RereadChunking{c.chunk_bytes, 3});
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  ASSERT_EQ(chunked->has_value(), c.proven);
  if (c.proven) {
    // The first * opens the result and the second the optional, which the assertion on has_value()
    // has shown to be filled.
    EXPECT_EQ(**chunked, *sequential);
    EXPECT_EQ(progress_bytes(chunked_run.sink), progress_bytes(sequential_run.sink));
  } else {
    // Giving way must leave no report behind, or the sequential re-read that follows would seem to
    // send progress back to the start.
    EXPECT_TRUE(chunked_run.sink.reports.empty());
  }
}

// The same bytes in chunks of the same size are proven in the Clean case, so here it is the hash
// option that makes the chunks give way.
TEST(BinaryChunkedReread, GivesWayToTheSequentialReReadWhenHashing) {
  ScratchDir dir;
  const FxtFile file = fxt_file();
  const FinishedOutput out = finished_output(dir, "EURUSD1_0.fxt", file.bytes, file.state);
  VerificationOptions options;
  options.hash = true;
  Reported run;
  auto chunked =
      verify_binary_in_chunks(OutputFormat::Fxt, out, expectation_of(out, OutputFormat::Fxt),
                              options, run.progress, RereadChunking{112, 2});
  ASSERT_TRUE(chunked.ok());
  EXPECT_FALSE(chunked->has_value());
}

// Cancellation comes back as an error, not as an empty optional, so a caller cannot mistake it for
// a request to go on sequentially.
TEST(BinaryChunkedReread, ACancelledRunIsCancelled) {
  ScratchDir dir;
  const FxtFile file = fxt_file();
  const FinishedOutput out = finished_output(dir, "EURUSD1_0.fxt", file.bytes, file.state);
  // Set before the call, so the outcome does not depend on timing; the options hold a pointer to
  // it, so it must outlive the call.
  std::atomic<bool> cancel{true};
  VerificationOptions options;
  options.cancel = &cancel;
  Reported run;
  auto chunked =
      verify_binary_in_chunks(OutputFormat::Fxt, out, expectation_of(out, OutputFormat::Fxt),
                              options, run.progress, RereadChunking{112, 2});
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().kind(), ConverterError::Kind::Cancelled);
}

}  // namespace
}  // namespace mirok::core
