/*
 * Opens small CSV files on disk with the split source reader and checks what it detects in the
 * header, which sources it refuses and how it counts rows. Records are pulled with next(), which
 * has three outcomes: a record, an empty value at the end of the input, or an error. A reader's
 * byte position and previous timestamp, together with the number of records already read, are what
 * open_split_source_at needs to go on in a second reader with the same row numbers and the same
 * order check.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_split/split_source_reader.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

using testing::HasSubstr;
using testing_support::ScratchFile;
using testing_support::tick_profile;

constexpr std::string_view kSplitHeaderLine = "Time,Bid,Ask,Volume";

// The terminator follows the last line too, so source("\n", {}) is a complete header with no
// records, not a header cut short.
std::string source(std::string_view eol, std::initializer_list<std::string_view> lines) {
  std::string csv(kSplitHeaderLine);
  csv += eol;
  for (std::string_view line : lines) {
    csv += line;
    csv += eol;
  }
  return csv;
}

// A CR alone can only be told from CRLF by the byte after it. In the last case the file ends
// there, and the end of input has to settle it as Cr.
TEST(CsvSplitSourceReader, LineTerminatorComesFromTheHeader) {
  const struct {
    std::string text;
    LineTerminator expected;
  } cases[] = {
      {source("\r\n", {"2024.01.02 00:00:00.000,1,2,3"}), LineTerminator::CrLf},
      {source("\n", {"2024.01.02 00:00:00.000,1,2,3"}), LineTerminator::Lf},
      {source("\r", {"2024.01.02 00:00:00.000,1,2,3"}), LineTerminator::Cr},
      {std::string(kSplitHeaderLine) + "\r", LineTerminator::Cr},  // a final CR alone
  };
  for (const auto& c : cases) {
    ScratchFile file(c.text);
    auto reader = open_split_source(file.path(), tick_profile());
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->line_terminator(), c.expected) << testing::PrintToString(c.text);
  }
}

// The BOM must agree both ways: a profile that asks for one refuses a file without it, and the
// reverse. The last two cases both lack a line end but fail differently: the short header reaches
// the end of the file, while 5 MiB of text passes the 4 MiB search limit first.
TEST(CsvSplitSourceReader, RefusesSourcesItCannotSplitFaithfully) {
  CsvProfile with_bom = tick_profile();
  with_bom.bom = true;
  const struct {
    std::string text;
    CsvProfile profile;
    std::string message;
  } cases[] = {
      {source("\n", {}), with_bom, "invalid profile: CSV split BOM does not match Profile"},
      {"\xEF\xBB\xBF" + source("\n", {}), tick_profile(),
       "invalid profile: CSV split BOM does not match Profile"},
      {std::string(kSplitHeaderLine), tick_profile(),
       "invalid argument: unable to detect CSV line terminator from the header"},
      {std::string(5 * 1024 * 1024, 'x'), tick_profile(),
       "invalid argument: CSV header exceeds the 4 MiB line-terminator detection limit"},
  };
  for (const auto& c : cases) {
    ScratchFile file(c.text);
    auto reader = open_split_source(file.path(), c.profile);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), c.message);
  }
}

// The header is row 1, so the first record is row 2. Rows 2 and 3 share a timestamp and pass, row
// 4 is 1 ms later, and row 5 falls back by that millisecond and fails.
TEST(CsvSplitSourceReader, RowsCountFromTwoAndTimeMayRepeatButNotGoBack) {
  ScratchFile file(
      source("\n", {"2024.01.02 00:00:00.000,1,2,3", "2024.01.02 00:00:00.000,1,2,3",
                    "2024.01.02 00:00:00.001,1,2,3", "2024.01.02 00:00:00.000,1,2,3"}));
  auto reader = open_split_source(file.path(), tick_profile());
  ASSERT_TRUE(reader);
  for (std::uint64_t row = 2; row <= 4; ++row) {
    auto record = reader->next();
    // The first test rules out an error, the second rules out the end of the input.
    ASSERT_TRUE(record && *record) << row;
    EXPECT_EQ((*record)->row, row);
  }
  auto back = reader->next();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(),
            "row 5: time_order: timestamp 1704153600000 is before previous 1704153600001");
}

TEST(CsvSplitSourceReader, ResumesAtAnOffsetWithItsCounters) {
  const std::string csv =
      source("\n", {"2024.01.02 00:00:00.000,1,2,3", "2024.01.02 00:00:00.005,1,2,3",
                    "2024.01.02 00:00:00.004,1,2,3", "2024.01.02 00:00:00.009,1,2"});
  ScratchFile file(csv);
  auto fresh = open_split_source(file.path(), tick_profile());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->next());
  ASSERT_TRUE(fresh->next());
  // The header takes 20 bytes and each record 30 with its line end, so after two records the
  // offset is 80, the first byte of the third record.
  const std::uint64_t offset = fresh->next_input_byte();
  EXPECT_EQ(csv.substr(offset, 12), "2024.01.02 0");

  // The order check holds across the resume: the next record is one millisecond early.
  auto resumed =
      open_split_source_at(file.path(), tick_profile(), offset, 2, fresh->previous_timestamp());
  ASSERT_TRUE(resumed);
  auto early = resumed->next();
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().message(), HasSubstr("row 4: time_order"));

  // After a resume the first record read has no reference but the header's field count.
  const std::uint64_t last_line = csv.rfind("2024.01.02 00:00:00.009");
  auto short_row = open_split_source_at(file.path(), tick_profile(), last_line, 3, std::nullopt);
  ASSERT_TRUE(short_row);
  auto refused = short_row->next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "row 5: column_count: " + file.path().string() + " expected 4 columns, got 3");

  // An offset equal to the file size is a valid place to resume and gives the end of input at the
  // first next(). One byte more is refused when opening, before any read.
  auto at_end = open_split_source_at(file.path(), tick_profile(), csv.size(), 4, std::nullopt);
  ASSERT_TRUE(at_end);
  auto none = at_end->next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto beyond = open_split_source_at(file.path(), tick_profile(), csv.size() + 1, 4, std::nullopt);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            fmt::format("resume/checkpoint error: CSV split checkpoint is beyond end of "
                        "input: {} > {}",
                        csv.size() + 1, csv.size()));
}

// One field too many is refused like one too few: five values stand against a header of four.
TEST(CsvSplitSourceReader, FieldCountMustMatchTheHeader) {
  ScratchFile file(source("\n", {"2024.01.02 00:00:00.000,1,2,3,4"}));
  auto reader = open_split_source(file.path(), tick_profile());
  ASSERT_TRUE(reader);
  auto record = reader->next();
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().is(ConverterError::Kind::Csv)) << record.error().message();
}

}  // namespace
}  // namespace mirok::core
