/*
 * Reads small CSV files through a merge cursor and checks the record it holds, its timestamp, the
 * offset behind it and the refusals. Opening a cursor checks BOM and header but holds no record;
 * each advance then replaces the held record, returns false at the end of the input, or fails. The
 * last test runs a threaded read-ahead in step with a plain cursor over the same file, so that the
 * plain cursor defines the right answer for every record and for the final error.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "csv/csv_byte_writer.h"
#include "csv_merge/merge_cursor.h"
#include "csv_merge/merge_read_ahead.h"
#include "test_support.h"

namespace mirok::core {
namespace {

using csv_merge::advance_csv_merge_cursor;
using csv_merge::CsvMergeCursor;
using csv_merge::open_csv_merge_cursor;
using testing_support::ScratchFile;
using testing_support::tick_profile;

// Returns the fields by value, so a caller can keep one record's fields while the cursor advances
// to the next.
std::vector<std::string> held_fields(const CsvMergeCursor& cursor) { return cursor.held.fields(); }

TEST(CsvMergeCursor, ReadsRecordsWithTheirTimestampsAndOffsets) {
  const std::string text =
      "Time,Bid,Ask,Volume\r\n"
      "2024.01.02 00:00:01.000,\"1.1\",1.2,3\r\n"
      "\n"
      "2024.01.02 00:00:01.000,1.1,1.2,3\r\n";
  ScratchFile file(text);
  const CsvProfile profile = tick_profile();
  auto cursor = open_csv_merge_cursor(file.path(), profile);
  ASSERT_TRUE(cursor.ok()) << cursor.error().message();
  EXPECT_FALSE(cursor->holds);
  // The header is 19 characters plus CRLF, so the first record starts at byte 21.
  EXPECT_EQ(cursor->next_byte(), 21u);

  ASSERT_TRUE(*advance_csv_merge_cursor(*cursor, profile));
  const std::vector<std::string> first = held_fields(*cursor);
  EXPECT_EQ(cursor->heldEpochMillis, 1704153601000);
  // 23 bytes of timestamp, 6 for the quoted bid with its comma, 4 for the ask, 2 for the volume
  // and 2 for CRLF make 37. The offset counts bytes in the file, quotes included, not the length
  // of the decoded fields.
  EXPECT_EQ(cursor->next_byte(), 21u + 37u);
  ASSERT_TRUE(*advance_csv_merge_cursor(*cursor, profile));
  // Quoting is the file's business: the field bytes are equal.
  EXPECT_EQ(held_fields(*cursor), first);
  EXPECT_EQ(first, (std::vector<std::string>{"2024.01.02 00:00:01.000", "1.1", "1.2", "3"}));
  // The blank line between the records is skipped and not counted. The two equal timestamps are
  // accepted: only a step backwards breaks the order.
  EXPECT_EQ(cursor->recordsRead, 2u);
  // The end of the input is a successful false, not an error. It clears the held record, while the
  // first timestamp stays available.
  EXPECT_FALSE(*advance_csv_merge_cursor(*cursor, profile));
  EXPECT_FALSE(cursor->holds);
  EXPECT_EQ(cursor->next_byte(), text.size());
  EXPECT_EQ(cursor->firstEpochMillis, 1704153601000);
}

TEST(CsvMergeCursor, BomMustAgreeWithTheProfile) {
  CsvProfile with_bom = tick_profile();
  with_bom.bom = true;
  ScratchFile plain("Time,Bid,Ask,Volume\n");
  ScratchFile marked("\xEF\xBB\xBFTime,Bid,Ask,Volume\n");
  auto refused = open_csv_merge_cursor(plain.path(), with_bom);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid profile: BOM mismatch for " +
                                           plain.path().string() +
                                           ": profile expects true, input has false");
  auto reverse = open_csv_merge_cursor(marked.path(), tick_profile());
  ASSERT_FALSE(reverse.ok());
  EXPECT_NE(reverse.error().message().find("profile expects false, input has true"),
            std::string::npos);
  auto accepted = open_csv_merge_cursor(marked.path(), with_bom);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  // The three BOM bytes are kept apart from the header, which would otherwise not match its first
  // column name. The file has no records, so the first advance already reports the end.
  EXPECT_EQ(accepted->bomLength, 3u);
  EXPECT_FALSE(*advance_csv_merge_cursor(*accepted, with_bom));
}

// What one malformed body must produce. The code and row are compared only for errors of kind
// Data; the Csv cases fill them with an empty code and 0 as placeholders.
struct BadRecordCase {
  const char* name;
  std::string body;
  ConverterError::Kind kind;
  std::string_view code;
  std::uint64_t row;
};

// Rows count the header as row 1, so the first record is row 2. In the first case the third record
// steps back in time and is reported as row 4; the equal timestamps before it pass.
TEST(CsvMergeCursor, RefusesBadRecordsWithTheirRow) {
  const BadRecordCase cases[] = {
      {"earlier timestamp",
       "2024.01.02 00:00:02.000,1,2,3\n2024.01.02 00:00:02.000,1,2,3\n"
       "2024.01.02 00:00:01.000,1,2,3\n",
       ConverterError::Kind::Data, "time_order", 4},
      {"bad byte outside the timestamp", "2024.01.02 00:00:02.000,1,2,\xFF\n",
       ConverterError::Kind::Data, "encoding", 2},
      {"unparsable timestamp", "2024-01-02,1,2,3\n", ConverterError::Kind::Data, "bad_timestamp",
       2},
      // The reader refuses the extra field before any decoding.
      {"one field more", "2024.01.02 00:00:02.000,1,2,3,\xFF\n", ConverterError::Kind::Csv, "", 0},
      {"unterminated quote", "2024.01.02 00:00:02.000,\"1,2,3\n", ConverterError::Kind::Csv, "", 0},
  };
  const CsvProfile profile = tick_profile();
  for (const BadRecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file("Time,Bid,Ask,Volume\n" + c.body);
    auto cursor = open_csv_merge_cursor(file.path(), profile);
    ASSERT_TRUE(cursor.ok());
    // Starting from true lets the loop make its first advance. It ends on an error or at the end
    // of the input, and the assertion after it fails if the bad record was let through.
    Result<bool> advanced = true;
    while (advanced.ok() && *advanced) advanced = advance_csv_merge_cursor(*cursor, profile);
    ASSERT_FALSE(advanced.ok());
    EXPECT_EQ(advanced.error().kind(), c.kind) << advanced.error().message();
    if (const auto* data = advanced.error().get<ConverterError::Data>()) {
      EXPECT_EQ(data->code, c.code);
      EXPECT_EQ(data->row, c.row);
    }
  }
}

TEST(CsvMergeCursor, TimeOrderMessageNamesBothTimestamps) {
  ScratchFile file(
      "Time,Bid,Ask,Volume\n2024.01.02 00:00:02.000,1,2,3\n2024.01.02 00:00:01.000,1,2,3\n");
  const CsvProfile profile = tick_profile();
  auto cursor = open_csv_merge_cursor(file.path(), profile);
  ASSERT_TRUE(*advance_csv_merge_cursor(*cursor, profile));
  // The second record is on row 3, and both times appear in epoch milliseconds, 1704153601000
  // against 1704153602000.
  auto refused = advance_csv_merge_cursor(*cursor, profile);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "row 3: time_order: " + file.path().string() +
                                           " timestamp 1704153601000 is before previous "
                                           "1704153602000");
}

TEST(CsvMergeCursor, HeaderMustMatchTheProfile) {
  // The column names are all present, but Ask and Bid are swapped. Order matters, since fields are
  // merged by position.
  ScratchFile file("Time,Ask,Bid,Volume\n");
  auto cursor = open_csv_merge_cursor(file.path(), tick_profile());
  ASSERT_FALSE(cursor.ok());
  EXPECT_NE(cursor.error().message().find("CSV header mismatch"), std::string::npos);
}

// The read-ahead thread must hand over exactly what the cursor itself would read, over
// several batches, and the input's error only after every record before it.
TEST(CsvMergeReadAhead, ReplaysTheCursorRecordForRecordThenItsError) {
  std::string text = "Time,Bid,Ask,Volume\n";
  for (int i = 0; i < 9000; ++i) {
    // The 9000 records span 900 seconds, from 00:00:00 to 00:14:59, with ten equal timestamps in a
    // row. The running number in the third field makes each record distinct, so a lost, repeated
    // or swapped one shows up.
    const int second = i / 10;  // ten records a second
    char line[64];
    std::snprintf(line, sizeof line, "2024.01.02 %02d:%02d:%02d.000,1,%d,1\n", second / 3600,
                  second / 60 % 60, second % 60, i);
    text += line;
  }
  text += "2024.01.01 00:00:00.000,1,2,3\n";  // earlier than its predecessor
  ScratchFile file(text);
  const CsvProfile profile = tick_profile();
  auto direct = open_csv_merge_cursor(file.path(), profile);
  // Opened for its head only, as a run opens its inputs: the read-ahead reads on through
  // the full buffer from the same byte.
  auto replayed = open_csv_merge_cursor(file.path(), profile, csv_merge::kMergeHeadBufferBytes);
  ASSERT_TRUE(direct.ok() && replayed.ok());
  auto started = csv_merge::MergeReadAhead::start(*replayed, profile);
  ASSERT_TRUE(started.ok());
  // The reference points into the object that started owns, so started has to stay alive for the
  // whole loop.
  csv_merge::MergeReadAhead& ahead = **started;
  for (;;) {
    auto expected = advance_csv_merge_cursor(*direct, profile);
    auto got = ahead.next(*replayed);
    // Both sides must fail at the same step, so an error handed over early, ahead of records still
    // waiting in a batch, fails here.
    ASSERT_EQ(got.ok(), expected.ok());
    if (!expected.ok()) {
      EXPECT_EQ(got.error().message(), expected.error().message());
      break;
    }
    ASSERT_TRUE(*expected && *got);
    std::string line;
    // heldLine is the record already formatted for output, with CRLF although the input uses LF.
    // It is compared before settle_held_record, and the held fields, timestamp and offset after
    // it.
    CsvByteWriter(',', LineTerminator::CrLf).append_record(line, direct->held.view());
    ASSERT_EQ(replayed->heldLine, line);
    csv_merge::settle_held_record(*replayed);
    ASSERT_EQ(replayed->held, direct->held);
    ASSERT_EQ(replayed->heldEpochMillis, direct->heldEpochMillis);
    ASSERT_EQ(replayed->next_byte(), direct->next_byte());
    ASSERT_EQ(replayed->recordsRead, direct->recordsRead);
  }
  // The out-of-order record counts as read although it is refused: 9000 good records plus that
  // one.
  EXPECT_EQ(direct->recordsRead, 9001u);
}

}  // namespace
}  // namespace mirok::core
