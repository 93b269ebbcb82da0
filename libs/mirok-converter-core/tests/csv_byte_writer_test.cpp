#include "csv/csv_byte_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirok::core {
namespace {

// A byte record over `fields`, as the record reader delivers one.
struct Fields {
  explicit Fields(std::vector<std::string> fields) {
    for (const std::string& f : fields) {
      bytes += f;
      ends.push_back(bytes.size());
    }
  }
  CsvByteRecord record() const { return {bytes.data(), ends.data(), ends.size()}; }
  std::string bytes;
  std::vector<std::uint64_t> ends;
};

// Bare records take a whole-record path, the others quote field by field: both must
// give the bytes a field-by-field writer gives.
TEST(CsvByteWriterTest, QuotesOnlyFieldsThatNeedItAndEndsEveryRecord) {
  struct Case {
    std::vector<std::string> fields;
    char delimiter;
    LineTerminator terminator;
    std::string expected;
  };
  const Case cases[] = {
      {{"2024.01.02 00:00:00.000", "1.1", "1.2", "3"},
       ',',
       LineTerminator::CrLf,
       "2024.01.02 00:00:00.000,1.1,1.2,3\r\n"},
      {{"a", "", "c"}, ',', LineTerminator::Lf, "a,,c\n"},
      {{""}, ',', LineTerminator::Cr, "\r"},
      {{}, ',', LineTerminator::CrLf, "\r\n"},
      {{"a,b", "c"}, ',', LineTerminator::Lf, "\"a,b\",c\n"},
      {{"a,b", "c"}, ';', LineTerminator::Lf, "a,b;c\n"},
      {{"x", "say \"hi\""}, ';', LineTerminator::CrLf, "x;\"say \"\"hi\"\"\"\r\n"},
      {{"line\nbreak", "cr\r"}, '\t', LineTerminator::Lf, "\"line\nbreak\"\t\"cr\r\"\n"},
      // Long records, scanned many bytes at a time: a byte to quote past the first
      // sixteen, in the last one, or none at all.
      {{"2024.01.02 00:00:00.000", "1.10000", "1.1\"0002", "3"},
       ',',
       LineTerminator::CrLf,
       "2024.01.02 00:00:00.000,1.10000,\"1.1\"\"0002\",3\r\n"},
      {{"2024.01.02 00:00:00.000", "1.10000", "1.10002", "3;"},
       ';',
       LineTerminator::Lf,
       "2024.01.02 00:00:00.000;1.10000;1.10002;\"3;\"\n"},
      {{"2024.01.02 00:00:00.000", "1.10000", "1.10002", "3,"},
       ';',
       LineTerminator::Lf,
       "2024.01.02 00:00:00.000;1.10000;1.10002;3,\n"},
  };
  for (const Case& c : cases) {
    const Fields fields(c.fields);
    std::string out = "kept|";
    CsvByteWriter(c.delimiter, c.terminator).append_record(out, fields.record());
    EXPECT_EQ(out, "kept|" + c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace mirok::core
