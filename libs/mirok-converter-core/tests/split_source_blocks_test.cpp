// Reading a split source in blocks parsed side by side must give exactly what one reader
// in order gives: the same records written out, rows, offsets and the same first error,
// whatever the blocks' starts hit (quoted line ends, empty lines, CR-only sources).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "csv_split/split_source_blocks.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::generate_ticks;
using testing_support::GeneratedTick;
using testing_support::ScratchDir;
using testing_support::tick_profile;
using testing_support::ticks_csv;
using testing_support::utc_millis;

struct Reading {
  std::string bytes;
  std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint64_t>>
      records;  // time, row, next byte
  std::string error;
};

// Reads the whole source from `offset` (0: from its first record), in blocks of
// `block_bytes` with three helpers.
Reading read_all(const fs::path& input, std::uint64_t block_bytes, std::uint64_t offset = 0,
                 std::uint64_t records_before = 0,
                 std::optional<std::int64_t> previous = std::nullopt) {
  auto reader = offset == 0
                    ? open_split_source(input, tick_profile())
                    : open_split_source_at(input, tick_profile(), offset, records_before, previous);
  EXPECT_TRUE(reader) << reader.error().message();
  SplitSourceBlocks blocks(std::move(reader).value(), ',', block_bytes, 3);
  Reading reading;
  SourceBlock block;
  for (;;) {
    const Status next = blocks.next(block);
    if (!next) {
      reading.error = next.error().message();
      break;
    }
    for (std::size_t i = 0; i < block.records.size(); ++i) {
      reading.bytes += block.record_bytes(i);
      reading.records.emplace_back(block.records[i].timestamp, block.records[i].row,
                                   block.records[i].next_byte);
    }
    if (block.error) {
      reading.error = block.error->message();
      break;
    }
    if (block.last) break;
  }
  return reading;
}

constexpr std::uint64_t kInOrder = std::uint64_t{1} << 40;

void expect_same_reading(const std::string& csv, const std::string& error = "",
                         std::vector<std::uint64_t> block_sizes = {512, 4096}) {
  ScratchDir dir;
  const fs::path input = dir.write("EURUSD.csv", csv);
  const Reading in_order = read_all(input, kInOrder);
  EXPECT_THAT(in_order.error, testing::HasSubstr(error));
  EXPECT_EQ(in_order.error.empty(), error.empty()) << in_order.error;
  for (const std::uint64_t block_bytes : block_sizes) {
    const Reading blocks = read_all(input, block_bytes);
    EXPECT_EQ(blocks.error, in_order.error) << block_bytes;
    EXPECT_EQ(blocks.records, in_order.records) << block_bytes;
    EXPECT_EQ(blocks.bytes, in_order.bytes) << block_bytes;
  }
}

std::vector<GeneratedTick> ticks(std::size_t count = 240) {
  return generate_ticks(utc_millis(2024, 1, 1), 60000, count);
}

TEST(CsvSplitSourceBlocks, ReadLikeOneReaderInOrder) {
  expect_same_reading(ticks_csv(ticks()));
  expect_same_reading(ticks_csv(ticks(), "\r\n"));
  expect_same_reading(ticks_csv(ticks(), "\r"));  // no LF: every block start is distrusted
}

TEST(CsvSplitSourceBlocks, QuotedLineEndsAndEmptyLinesAtBlockStarts) {
  std::string csv = "Time,Bid,Ask,Volume\r\n";
  const std::vector<GeneratedTick> all = ticks();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i % 5 == 2) {
      // A quoted field over several lines, one of which looks like a record.
      csv += all[i].line.substr(0, 23) + ",\"1.1\n2024.01.01 00:00:00.000,1,2,3\n\"\"x\"\"\",1.2,3";
    } else {
      csv += all[i].line;
    }
    csv += i % 3 == 0 ? "\n" : "\r\n";
    if (i % 7 == 0) csv += "\n\r\n";
  }
  expect_same_reading(csv);
}

TEST(CsvSplitSourceBlocks, TheFirstFailureIsTheOneInOrder) {
  std::vector<GeneratedTick> late_regression = ticks();
  late_regression[200].line.replace(0, 23, late_regression[10].line.substr(0, 23));
  const std::string late = ticks_csv(late_regression);
  // One stride puts the older record first in its block, where only the seam shows it.
  const std::size_t header_end = late.find('\n') + 1;
  const std::size_t regressed = late.find(late_regression[200].line);
  expect_same_reading(late, "is before previous", {512, regressed - header_end - 1});

  std::vector<GeneratedTick> short_record = ticks();
  short_record[150].line.erase(short_record[150].line.rfind(','));
  expect_same_reading(ticks_csv(short_record), "found record with 3 fields");

  std::vector<GeneratedTick> bad_time = ticks();
  bad_time[173].line.replace(0, 4, "20x4");
  expect_same_reading(ticks_csv(bad_time), "row 175");
}

TEST(CsvSplitSourceBlocks, GoOnFromAResumedReader) {
  const std::vector<GeneratedTick> all = ticks();
  const std::string csv = ticks_csv(all);
  ScratchDir dir;
  const fs::path input = dir.write("EURUSD.csv", csv);
  std::size_t offset = 0;
  for (int line = 0; line < 101; ++line) offset = csv.find('\n', offset) + 1;
  const Reading in_order = read_all(input, kInOrder, offset, 100, all[99].utc_millis);
  const Reading blocks = read_all(input, 256, offset, 100, all[99].utc_millis);
  ASSERT_EQ(in_order.records.size(), 140u);
  EXPECT_EQ(std::get<1>(in_order.records.front()), 102u);
  EXPECT_EQ(blocks.records, in_order.records);
  EXPECT_EQ(blocks.bytes, in_order.bytes);
  EXPECT_EQ(blocks.error, "");
}

}  // namespace
}  // namespace mirok::core
