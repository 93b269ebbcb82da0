/*
 * Checks how the first and last timestamps of a tick CSV are found from its two ends. The fixture
 * writes bytes to a scratch file and hands the path, length and profile to scan_source_time_range,
 * which looks for the first time in rows 2 to 10 and for the last one in the final 1 MiB. An end
 * that yields nothing gives a successful result holding no range, while a wrong header, an
 * oversized head record or a missing file gives an error. The last test calls record_timestamp
 * directly on single records.
 */
#include "inspection/source_time_range.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::ScratchDir;
using testing_support::tick_profile;

// Both the tail's length and the longest record the head accepts, so the boundary tests build
// their files around it to the byte.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::string_view kRangeHeader = "Time,Bid,Ask,Volume\n";  // 20 bytes

// A 23-character time gives a row of 42 bytes, line feed included.
std::string tick(std::string_view time) { return std::string(time) + ",1.10001,1.10003,1\n"; }

// Rows whose timestamp never parses, 10 bytes each, then one row that makes the text
// exactly `size` bytes long.
void pad_with_bad_rows(std::string& text, std::uint64_t size) {
  while (size - text.size() >= 20) text += "bad,1,1,1\n";
  // The loop leaves 10 to 19 bytes, which one stretched row fills: with 15 left, 3 for "bad", 5
  // fillers and 7 for the ending. The text must start at least 10 bytes short of `size`; if it
  // were longer, the unsigned difference would wrap.
  const std::size_t rest = size - text.size();
  ASSERT_GE(rest, 10u);
  text += "bad" + std::string(rest - 10, 'x') + ",1,1,1\n";
  ASSERT_EQ(text.size(), size);
}

class SourceTimeRangeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a folder.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  fs::path write(std::string_view bytes) { return tmp_.write("EURUSD.csv", bytes); }

  // The length goes in separately from the path, so it must be the byte count of what was just
  // written, a BOM included.
  Result<std::optional<SourceTimeRange>> scan(std::string_view bytes) {
    const fs::path path = write(bytes);
    return scan_source_time_range(path, bytes.size(), profile_);
  }

  ScratchDir tmp_{"mirok-range"};
  // GoogleTest builds a new fixture for each test, so a test may change the header or `bom` here
  // without affecting the next.
  CsvProfile profile_ = tick_profile();
};

TEST_F(SourceTimeRangeTest, FirstFromHeadAndLastFromTail) {
  const std::string text = std::string(kRangeHeader) + tick("2024.01.02 10:00:30.000") +
                           tick("2024.01.02 10:01:00.000") + tick("2024.01.02 10:02:10.000");
  auto range = scan(text);
  ASSERT_TRUE(range.ok()) << range.error().message();
  ASSERT_TRUE(range->has_value());
  // 10:00:30 UTC is 1704189630000 and 10:02:10 is 100 seconds later; the middle row's time must
  // appear at neither end.
  EXPECT_EQ(**range, (SourceTimeRange{1704189630000, 1704189730000}));
}

TEST_F(SourceTimeRangeTest, Utf8BomIsSkippedWhateverTheProfileSays) {
  const std::string text = "\xEF\xBB\xBF" + std::string(kRangeHeader) +
                           tick("2024.01.02 10:00:30.000") + tick("2024.01.02 10:02:10.000");
  for (bool bom : {false, true}) {
    // A BOM left in place would become part of the first header name, which would then differ from
    // "Time". Both flag values must give the same range.
    profile_.bom = bom;
    auto range = scan(text);
    ASSERT_TRUE(range.ok()) << range.error().message();
    // Comparing the optional itself turns an absent range into a plain mismatch, where
    // dereferencing it would be undefined.
    EXPECT_EQ(*range, (SourceTimeRange{1704189630000, 1704189730000}));
  }
}

TEST_F(SourceTimeRangeTest, UnusableHeadRowsArePassedOverUpToRowTen) {
  // Rows 2 and 3 carry no usable timestamp; an empty line is no row; row 4 does.
  const std::string text = std::string(kRangeHeader) + "garbage,1,1,1\n" + "\n" + "x\n" +
                           tick("2024.01.02 10:00:30.000") + tick("2024.01.02 10:02:10.000");
  auto range = scan(text);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(*range, (SourceTimeRange{1704189630000, 1704189730000}));
}

TEST_F(SourceTimeRangeTest, NoRangeWhenEitherEndYieldsNothing) {
  // With the header as row 1, nine bad lines fill rows 2 to 10. The valid time after them is
  // within the tail's reach, but without a first time there is no range.
  std::string nine_bad = std::string(kRangeHeader);
  for (int i = 0; i < 9; ++i) nine_bad += "bad,1,1,1\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"header only", std::string(kRangeHeader)},
      // Row 11 holds the first valid timestamp: it is not looked at.
      {"rows 2 to 10 unusable", nine_bad + tick("2024.01.02 10:00:30.000")},
      {"last before first", std::string(kRangeHeader) + tick("2024.01.02 10:02:10.000") +
                                tick("2024.01.02 10:00:30.000")},
  };
  // In the last case the head gives 10:02:10 and the tail 10:00:30: such a pair is dropped, not
  // swapped.
  for (const Case& c : cases) {
    auto range = scan(c.text);
    ASSERT_TRUE(range.ok()) << c.name << ": " << range.error().message();
    EXPECT_FALSE(range->has_value()) << c.name;
  }
}

TEST_F(SourceTimeRangeTest, WholeFileTailUpToOneMiB) {
  // Exactly 1 MiB: the tail is the whole file, its header skipped, so row 2 is seen.
  std::string text = std::string(kRangeHeader) + tick("2024.01.02 10:00:30.000");
  // The one valid row serves as both ends, so equal times still make a range, and the bad rows
  // after it do not clear the last time already found.
  pad_with_bad_rows(text, kMiB);
  auto range = scan(text);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(*range, (SourceTimeRange{1704189630000, 1704189630000}));
}

TEST_F(SourceTimeRangeTest, LargerFileTailStartsAfterFirstLineFeed) {
  // 1 MiB + 20 bytes: the last 1 MiB starts exactly at row 2, which the tail cannot tell
  // from a cut record and drops; nothing later carries a timestamp.
  std::string dropped = std::string(kRangeHeader) + tick("2024.01.02 10:00:30.000");
  // Offset 20 is both the tail's start and the first byte of row 2. Skipping through the next line
  // feed removes that row, so the head has a first time and the tail no last one.
  pad_with_bad_rows(dropped, kMiB + kRangeHeader.size());
  auto range = scan(dropped);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_FALSE(range->has_value());

  // One byte less into the header and row 2's line is whole after the cut.
  std::string kept = std::string(kRangeHeader) + tick("2024.01.02 10:00:30.000");
  // The tail now starts at offset 19, on the header's own line feed, and skipping that byte leaves
  // row 2 intact.
  pad_with_bad_rows(kept, kMiB + kRangeHeader.size() - 1);
  range = scan(kept);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(*range, (SourceTimeRange{1704189630000, 1704189630000}));
}

TEST_F(SourceTimeRangeTest, TailWithoutLineFeedHasNoLast) {
  // The filler is 10 bytes longer than the tail, so the tail lies wholly inside one unfinished
  // record. The head has its time from row 2 and must not fail on the oversized record further on.
  const std::string text = std::string(kRangeHeader) + tick("2024.01.02 10:00:30.000") +
                           tick("2024.01.02 10:02:10.000") + std::string(kMiB + 10, 'z');
  auto range = scan(text);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_FALSE(range->has_value());
}

TEST_F(SourceTimeRangeTest, TailCsvErrorEndsTheScanSilently) {
  // The opened quote never closes: the tail's reader fails there, keeping the last
  // timestamp before it.
  const std::string text = std::string(kRangeHeader) + tick("2024.01.02 10:00:30.000") +
                           tick("2024.01.02 10:02:10.000") + "\"2024.01.02 10:05:00.000,1,1,1\n";
  auto range = scan(text);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(*range, (SourceTimeRange{1704189630000, 1704189730000}));
}

TEST_F(SourceTimeRangeTest, TailUsesTheMappedColumnOfTheProfileHeader) {
  // Time is now column 3, counted from 0. A tail reading column 0 would meet 1.1, which is no
  // timestamp, and find no last time.
  profile_.header = {"Bid", "Ask", "Volume", "Time"};
  const std::string text =
      "Bid,Ask,Volume,Time\n1.1,1.2,1,2024.01.02 10:00:30.000\n"
      "1.1,1.2,1,2024.01.02 10:02:10.000\n";
  auto range = scan(text);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(*range, (SourceTimeRange{1704189630000, 1704189730000}));
}

TEST_F(SourceTimeRangeTest, HeadErrorsAreReturned) {
  auto mismatch = scan("Date,Bid,Ask,Volume\n" + tick("2024.01.02 10:00:30.000"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), ConverterError::Kind::Profile);

  // A data row beyond the head's record limit.
  auto too_long = scan(std::string(kRangeHeader) + std::string(kMiB + 1, 'y') + "\n");
  ASSERT_FALSE(too_long.ok());
  // The byte named is the 20-byte header plus the 1048576 bytes allowed: 1048596.
  EXPECT_EQ(too_long.error().message(),
            "row 0: record_too_large: CSV record exceeds 1048576 bytes near input byte 1048596");

  const fs::path missing = tmp_.path() / "missing.csv";
  // A length of 0 does not hide the missing file: an empty file that exists gives no range, an
  // absent one an Io error.
  auto absent = scan_source_time_range(missing, 0, profile_);
  ASSERT_FALSE(absent.ok());
  const auto* io = absent.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, missing);
  EXPECT_TRUE(io->source.is_not_found());
}

TEST(RecordTimestampTest, LenientFieldReading) {
  CsvProfile profile = tick_profile();
  CsvRecordArena arena;
  struct Case {
    const char* name;
    std::vector<std::string_view> fields;
    std::size_t column;
    const char* zone;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"plain", {"2024.01.02 10:00:30.000", "1"}, 0, "UTC", 1704189630000},
      {"trimmed", {" 2024.01.02 10:00:30.000\t", "1"}, 0, "UTC", 1704189630000},
      {"source zone", {"2024.01.02 10:00:30.000"}, 0, "UTC+02:00", 1704182430000},
      {"missing field", {"2024.01.02 10:00:30.000"}, 1, "UTC", std::nullopt},
      {"bad text", {"2024.13.02 10:00:30.000"}, 0, "UTC", std::nullopt},
      {"not UTF-8", {"2024.01.02 10:00:30.000\xff"}, 0, "UTC", std::nullopt},
      {"empty", {""}, 0, "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    // The zone's offset is subtracted to reach UTC: 10:00:30 at UTC+02:00 is 08:00:30 UTC, so
    // 1704189630000 - 7200000 = 1704182430000.
    profile.sourceTimezone = c.zone;
    const CsvByteRecord record = arena.append_fields(c.fields);
    EXPECT_EQ(record_timestamp(record, c.column, profile, 2), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mirok::core
