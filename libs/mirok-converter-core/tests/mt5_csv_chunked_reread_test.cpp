// The MT5 CSV re-read cut into chunks: it must give exactly the sequential re-read's
// record and progress where it proves the file, and give way to it everywhere else.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "verification/mt5_csv_reread.h"
#include "verification_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::RecordingSink;
using testing_support::ScratchDir;
using verification_testing::finished_output;
namespace fx = verification_testing;

constexpr std::int64_t kBaseMillis = 1704191415000;  // 2024.01.02 10:30:15.000

// A 40-byte tick line `millis` after the base time.
std::string tick_line(int millis) {
  // The seconds are not carried into the minutes, so millis has to stay below 45000 for a valid
  // time.
  return fmt::format("2024.01.02 10:30:{:02}.{:03},1.10000,1.10012\n", 15 + millis / 1000,
                     millis % 1000);
}

// Lines 100 ms apart, with `times` overriding the offsets of chosen lines (1-based).
std::string tick_lines(int count, std::map<int, int> times = {}) {
  std::string text;
  for (int n = 1; n <= count; ++n) {
    text += tick_line(times.contains(n) ? times[n] : n * 100);
  }
  return text;
}

// The last two flags are independent. Proven with passes false is a file whose chunks are sound
// but whose totals are wrong; not proven with passes true is a file that the chunks cannot settle
// and the sequential re-read accepts.
struct ChunkedCase {
  const char* name;
  std::string text;
  std::uint64_t records;  // what the writer reported
  std::size_t chunk_bytes;
  bool proven;  // the chunks alone settle the file
  bool passes;
};

// Only the byte positions are compared, since other parts of a report, such as timing, may differ
// between two runs.
std::vector<std::uint64_t> progress_bytes(const RecordingSink& sink) {
  std::vector<std::uint64_t> bytes;
  for (const JobProgress& p : sink.reports) bytes.push_back(p.stage_completed_bytes);
  return bytes;
}

class Mt5CsvChunkedRereadTest : public ::testing::TestWithParam<ChunkedCase> {};

// 80-byte chunks hold two lines each, so every second line feed is a seam.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mt5CsvChunkedRereadTest,
    ::testing::Values(
        ChunkedCase{"Clean", tick_lines(20), 20, 80, true, true},
        ChunkedCase{"ChunksOfUnevenLines", tick_lines(20), 20, 100, true, true},
        ChunkedCase{"EqualTimesAtASeam", tick_lines(20, {{5, 400}}), 20, 80, true, true},
        ChunkedCase{"NoLineFeedAfterTheLastLine", tick_lines(20).substr(0, 799), 20, 80, true,
                    true},
        ChunkedCase{"WriterCountDiffers", tick_lines(20), 21, 80, true, false},
        ChunkedCase{"EmptyFile", "", 0, 80, true, false},
        ChunkedCase{"OutOfOrderAtASeam", tick_lines(20, {{5, 350}}), 20, 80, false, false},
        ChunkedCase{"OutOfOrderWithinAChunk", tick_lines(20, {{6, 450}}), 20, 80, false, false},
        ChunkedCase{"BadField",
                    tick_lines(6) + "2024.01.02 10:30:15.700,1.1000x,1.10012\n" +
                        tick_lines(20).substr(7 * 40),
                    20, 80, false, false},
        ChunkedCase{"TruncatedLastLine", tick_lines(20).substr(0, 790), 20, 80, false, false},
        ChunkedCase{"LineLongerThanAChunk", tick_lines(20), 20, 30, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Mt5CsvChunkedRereadTest, GivesTheSequentialRecordOrGivesWay) {
  const ChunkedCase& c = GetParam();
  ScratchDir dir;
  const FinishedOutput out =
      finished_output(dir, "EURUSD-MT5-Ticks.csv", c.text,
                      fx::tick_csv_state(c.records, kBaseMillis + 100, kBaseMillis + 2000));
  // An interval of 3 does not line up with chunks of two lines, so reports fall inside chunks as
  // well as at their ends.
  VerificationOptions options;
  options.progress_interval = 3;

  RecordingSink sequential_sink;
  VerificationProgress sequential_progress(sequential_sink, {}, std::chrono::steady_clock::now(), 0,
                                           1);
  // This run supplies the reference record and progress. It must succeed as a call even for bad
  // files: a refused file is a record with passed set to false, not an error.
  auto sequential = verify_mt5_csv_sequentially(out, 5, options, sequential_progress);
  ASSERT_TRUE(sequential.ok()) << sequential.error().message();
  EXPECT_EQ(sequential->passed, c.passes);

  RecordingSink chunked_sink;
  VerificationProgress chunked_progress(chunked_sink, {}, std::chrono::steady_clock::now(), 0, 1);
  auto chunked =
      verify_mt5_csv_in_chunks(out, 5, options, chunked_progress, Mt5CsvChunking{c.chunk_bytes, 3});
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  // The outer result tells whether the call failed, the inner optional whether the chunks settled
  // the file. An empty optional means that the sequential re-read has to decide.
  ASSERT_EQ(chunked->has_value(), c.proven);
  if (c.proven) {
    EXPECT_EQ(**chunked, *sequential);
    EXPECT_EQ(progress_bytes(chunked_sink), progress_bytes(sequential_sink));
  } else {
    // Giving way must leave no reports behind, as the sequential re-read that follows makes its
    // own from the start of the file.
    EXPECT_TRUE(chunked_sink.reports.empty());
  }
}

// A SHA-256 digest takes the bytes in file order, which separate chunks do not give. The file is a
// good one that fills two chunks, so the hash option alone makes the call return no record.
TEST(Mt5CsvChunkedReread, GivesWayToTheSequentialReReadWhenHashing) {
  ScratchDir dir;
  const FinishedOutput out =
      finished_output(dir, "EURUSD-MT5-Ticks.csv", tick_lines(4),
                      fx::tick_csv_state(4, kBaseMillis + 100, kBaseMillis + 400));
  VerificationOptions options;
  options.hash = true;
  RecordingSink sink;
  VerificationProgress progress(sink, {}, std::chrono::steady_clock::now(), 0, 1);
  auto chunked = verify_mt5_csv_in_chunks(out, 5, options, progress, Mt5CsvChunking{80, 2});
  ASSERT_TRUE(chunked.ok());
  EXPECT_FALSE(chunked->has_value());
}

TEST(Mt5CsvChunkedReread, ACancelledRunIsCancelled) {
  ScratchDir dir;
  const FinishedOutput out =
      finished_output(dir, "EURUSD-MT5-Ticks.csv", tick_lines(4),
                      fx::tick_csv_state(4, kBaseMillis + 100, kBaseMillis + 400));
  // The options hold only a pointer to the flag, so it has to outlive the call.
  std::atomic<bool> cancel{true};
  VerificationOptions options;
  options.cancel = &cancel;
  RecordingSink sink;
  VerificationProgress progress(sink, {}, std::chrono::steady_clock::now(), 0, 1);
  auto chunked = verify_mt5_csv_in_chunks(out, 5, options, progress, Mt5CsvChunking{80, 2});
  // Cancellation is an error and not an empty optional; otherwise it would read as giving way, and
  // a caller would start the sequential re-read.
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().kind(), ConverterError::Kind::Cancelled);
}

}  // namespace
}  // namespace mirok::core
