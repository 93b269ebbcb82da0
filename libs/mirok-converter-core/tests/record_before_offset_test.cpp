/*
 * Writes a small CSV for each table row, searches it for the record ending at a given offset, and
 * compares the start found with the expected one. Offsets in the table count from the first data
 * byte; the helper adds the header length going in and subtracts it coming out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"
#include "work_area/record_before_offset.h"

namespace mirok::core {
namespace {

using testing_support::ScratchDir;

constexpr std::string_view kHeader = "Time,Bid\n";

// The start of the record that ends at `offset` and whose first field is `time`.
std::optional<std::uint64_t> record_before(const std::string& data, std::uint64_t offset,
                                           std::string_view time, bool blank_tail = false) {
  ScratchDir dir;
  RecordBeforeOffset where;
  where.input = dir.write("input.csv", std::string(kHeader) + data);
  where.data_start = kHeader.size();
  where.offset = kHeader.size() + offset;
  where.longest = 1024;
  where.blank_tail = blank_tail;
  auto found = find_record_before_offset(
      where, [time](const CsvByteRecord& record) { return record.field(0) == time; });
  // An error and "no such record" both return nullopt, so only this expectation keeps an error
  // from passing a case that expects nullopt.
  EXPECT_TRUE(found) << found.error().message();
  if (!found || !*found) return std::nullopt;
  return **found - kHeader.size();
}

TEST(RecordBeforeOffset, FindsTheRecordThatEndsExactlyAtTheOffset) {
  // Records start at 0, 4, 8 and 16. The third spans 8 bytes, including its quoted line break, and
  // the two blank lines occupy 20 and 21, so the data ends at 22.
  const std::string data = "1,a\n2,b\n3,\"c\nd\"\n4,e\n\n\n";
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::string_view time;
    bool blank_tail;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {
      {"the first record, at the data start", 4, "1", false, 0},
      {"a later record", 8, "2", false, 4},
      {"a quoted line break: the record's own start, not the inner line", 16, "3", false, 8},
      {"one byte into the next record", 9, "2", false, std::nullopt},
      // The reader after it takes the line end as a blank line: nothing is read twice.
      {"just before its line end", 7, "2", false, 4},
      {"the right place, another record than the one sought", 8, "1", false, std::nullopt},
      {"blank lines at the end, read with the last record", 22, "4", true, 16},
      {"blank lines anywhere else", 22, "4", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_before(data, c.offset, c.time, c.blank_tail), c.start);
  }
}

}  // namespace
}  // namespace mirok::core
