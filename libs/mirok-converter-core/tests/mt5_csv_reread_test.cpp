// The MT5 CSV re-read: line splitting, the readers' verdicts, time order and the
// comparisons with what the writer reported.
#include <gtest/gtest.h>

#include "verification/output_verification.h"
#include "verification_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::RecordingSink;
using testing_support::ScratchDir;
using testing_support::write_file;
using verification_testing::finished_output;
namespace fx = verification_testing;

// One re-read case: the text placed in the output file, what the writer is said to have reported
// about it, and the issues the re-read must return. The values in `records`, `first` and `last`
// are the writer's claim and need not agree with `text`; a case lets them differ to provoke a
// mismatch issue. Both times are epoch milliseconds.
struct Mt5Case {
  const char* name;
  bool bars;
  std::string text;
  std::uint64_t records;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  // Order matters, since the vectors are compared element by element: findings on single lines
  // come first, then those on the file as a whole. An empty list also means the result must be
  // marked as passed.
  std::vector<VerificationIssue> want;
  // Shifts the byte count the writer claims; 1 turns a true count of 120 into a claimed 121.
  std::int64_t writer_bytes_delta = 0;
};

// Records count from 1, while the offset is the byte at which the line begins. With tick lines of
// 40 bytes, record 2 begins at 40 and record 4 at 120.
VerificationIssue line_issue(std::string code, std::uint64_t record, std::uint64_t offset,
                             std::string message) {
  return {record, offset, std::move(code), std::move(message), IssueSeverity::Error};
}

// Findings on totals belong to no single line, so record and offset stay empty. Zero would not do,
// because it is the real offset of record 1.
VerificationIssue file_issue(std::string code, std::string message) {
  return {std::nullopt, std::nullopt, std::move(code), std::move(message), IssueSeverity::Error};
}

// Both constants are 40 bytes long with their line feed. A bad line placed between them therefore
// begins at offset 40, and the outer two still supply the first and last timestamps the writer
// claims.
constexpr std::string_view kLine1 = "2024.01.02 10:30:15.250,1.10000,1.10012\n";
constexpr std::string_view kLine3 = "2024.01.02 10:30:16.000,1.10002,1.10014\n";

class Mt5CsvRereadTest : public ::testing::TestWithParam<Mt5Case> {
 protected:
  // Builds a finished output whose file name and writer state match the kind of case, then runs
  // the re-read on it with five price decimals.
  Result<OutputVerification> verify(const Mt5Case& c, bool hash = false) {
    FinishedOutput out = c.bars ? finished_output(dir_, "EURUSD-MT5-M1.csv", c.text,
                                                  fx::bar_csv_state(c.records, c.first, c.last))
                                : finished_output(dir_, "EURUSD-MT5-Ticks.csv", c.text,
                                                  fx::tick_csv_state(c.records, c.first, c.last));
    // The sum is done in signed arithmetic so that a negative delta can lower the count as well.
    out.bytes =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(out.bytes) + c.writer_bytes_delta);
    VerificationOptions options;
    options.progress_interval = 1;
    options.hash = hash;
    VerificationProgress progress(sink_, {}, std::chrono::steady_clock::now(), 0, 1);
    return verify_mt5_csv_output(out, 5, options, progress);
  }

  ScratchDir dir_;
  RecordingSink sink_;
};

TEST_P(Mt5CsvRereadTest, ReportsExactlyTheExpectedIssues) {
  const Mt5Case& c = GetParam();
  auto r = verify(c);
  // Bad content is a finding inside a successful result, not a failed call, so this must hold even
  // for cases that expect issues.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->issue_examples, c.want);
  EXPECT_EQ(r->passed, c.want.empty());
}

// A refused line still counts as a record: with a bad second line, three claimed records raise no
// count mismatch. It gives no timestamp, though, so a file holding just "a,b" reports None for its
// first time. Bars need a strictly later time than the bar before, hence the issue for a repeated
// minute. A missing final line feed loses no record, while a lone carriage return after the last
// line feed adds a fourth one with a single column. An empty file yields one issue of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mt5CsvRereadTest,
    ::testing::Values(
        Mt5Case{"CleanTicks",
                false,
                std::string(fx::kGoodTickCsv),
                3,
                fx::kTickCsvFirstMillis,
                fx::kTickCsvLastMillis,
                {}},
        Mt5Case{"CleanBars",
                true,
                std::string(fx::kGoodBarCsv),
                2,
                fx::kBarCsvFirstMillis,
                fx::kBarCsvLastMillis,
                {}},
        // The third line is compared with the second, not with the larger first.
        Mt5Case{"TickEarlierThanPrevious",
                false,
                "2024.01.02 10:30:15.250,1.10000,1.10012\n"
                "2024.01.02 10:30:15.100,1.10000,1.10012\n"
                "2024.01.02 10:30:15.200,1.10000,1.10012\n",
                3,
                1704191415250,
                1704191415200,
                {line_issue("time_order", 2, 40, "record 2 timestamp is out of order")}},
        Mt5Case{"SameBarTimeTwice",
                true,
                "2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,12\n"
                "2024.01.02,10:30,1.10010,1.10010,1.10010,1.10010,1,0,0\n",
                2,
                fx::kBarCsvFirstMillis,
                fx::kBarCsvFirstMillis,
                {line_issue("time_order", 2, 60, "record 2 timestamp is out of order")}},
        Mt5Case{
            "InvalidUtf8",
            false,
            std::string(kLine1) + "\xFF\xFE\n" + std::string(kLine3),
            3,
            fx::kTickCsvFirstMillis,
            fx::kTickCsvLastMillis,
            {line_issue("invalid_utf8", 2, 40,
                        "record 2 is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0")}},
        Mt5Case{"IncompleteUtf8",
                false,
                std::string(kLine1) + "2024\xE2\x82\n" + std::string(kLine3),
                3,
                fx::kTickCsvFirstMillis,
                fx::kTickCsvLastMillis,
                {line_issue("invalid_utf8", 2, 40,
                            "record 2 is not UTF-8: incomplete utf-8 byte sequence from index 4")}},
        Mt5Case{"ReaderRefusesALine",
                false,
                std::string(kLine1) + "a,b\n" + std::string(kLine3),
                3,
                fx::kTickCsvFirstMillis,
                fx::kTickCsvLastMillis,
                {line_issue("column_count", 2, 40, "record 2: expected 3 columns, got 2")}},
        Mt5Case{"LastLineWithoutLineFeed",
                false,
                std::string(fx::kGoodTickCsv.substr(0, fx::kGoodTickCsv.size() - 1)),
                3,
                fx::kTickCsvFirstMillis,
                fx::kTickCsvLastMillis,
                {}},
        Mt5Case{"CrLfLineEnds",
                false,
                "2024.01.02 10:30:15.250,1.10000,1.10012\r\n"
                "2024.01.02 10:30:16.000,1.10002,1.10014\r\n",
                2,
                fx::kTickCsvFirstMillis,
                fx::kTickCsvLastMillis,
                {}},
        Mt5Case{"CarriageReturnAloneIsAnEmptyRecord",
                false,
                std::string(fx::kGoodTickCsv) + "\r",
                3,
                fx::kTickCsvFirstMillis,
                fx::kTickCsvLastMillis,
                {line_issue("column_count", 4, 120, "record 4: expected 3 columns, got 1"),
                 file_issue("record_count_mismatch", "expected 3 records, got 4")}},
        Mt5Case{"WriterReportedOtherwise",
                false,
                std::string(fx::kGoodTickCsv),
                4,
                1,
                2,
                {file_issue("byte_count_mismatch", "expected 121 bytes, got 120"),
                 file_issue("record_count_mismatch", "expected 4 records, got 3"),
                 file_issue("first_timestamp_mismatch",
                            "expected first timestamp Some(1), got Some(1704191415250)"),
                 file_issue("last_timestamp_mismatch",
                            "expected last timestamp Some(2), got Some(1704191416000)")},
                1},
        Mt5Case{"RefusedLinesGiveNoTimestamps",
                false,
                "a,b\n",
                1,
                fx::kTickCsvFirstMillis,
                std::nullopt,
                {line_issue("column_count", 1, 0, "record 1: expected 3 columns, got 2"),
                 file_issue("first_timestamp_mismatch",
                            "expected first timestamp Some(1704191415250), got None")}},
        Mt5Case{"EmptyOutput",
                false,
                "",
                0,
                std::nullopt,
                std::nullopt,
                {file_issue("empty_output", "MT5 CSV contains no records")}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Mt5CsvRereadTest, CleanBarFileGivesItsRecord) {
  // The case name is left blank because it serves just to label the parameterized tests.
  auto r = verify(Mt5Case{"",
                          true,
                          std::string(fx::kGoodBarCsv),
                          2,
                          fx::kBarCsvFirstMillis,
                          fx::kBarCsvLastMillis,
                          {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->schema_version, 3u);
  EXPECT_EQ(r->contract, "phase6-mt5-csv-verification-v1");
  EXPECT_EQ(r->format, OutputFormat::Mt5M1Csv);
  EXPECT_EQ(r->path, dir_ / "out" / "EURUSD-MT5-M1.csv");
  EXPECT_EQ(r->bytes, fx::kGoodBarCsv.size());
  // The CSV has no heading line, so the first record begins at byte 0.
  EXPECT_EQ(r->header_bytes, 0u);
  EXPECT_EQ(r->record_count, 2u);
  EXPECT_EQ(r->bar_count, 2u);
  // The writer state holds milliseconds but the result holds seconds: 10:30 is 1704191400000 in
  // the state and 1704191400 here, and the second bar is 60 later.
  EXPECT_EQ(r->first_epoch_seconds, 1704191400);
  EXPECT_EQ(r->last_epoch_seconds, 1704191460);
  EXPECT_EQ(r->header, VerifiedHeader{});
  EXPECT_EQ(r->min_price, std::nullopt);
  // Hashing was not requested, so the digest must be absent rather than empty.
  EXPECT_EQ(r->sha256, std::nullopt);
}

TEST_F(Mt5CsvRereadTest, StrictHashCoversEveryByteRead) {
  // The text is one malformed record without a line feed, while the writer claims none. The digest
  // must still cover its three bytes, which shows that hashing does not depend on a line being
  // accepted.
  auto r = verify(Mt5Case{"", false, "abc", 0, std::nullopt, std::nullopt, {}}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // For a tick file the bar count stays at zero, even though a record was read.
  EXPECT_EQ(r->bar_count, 0u);
  EXPECT_FALSE(r->passed);
}

TEST_F(Mt5CsvRereadTest, EveryBadLineIsCountedButOnlyFiftyKept) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "x\n";
  // The claimed count of 70 is right and both times are absent, so no mismatch issue can join the
  // column errors.
  auto r = verify(Mt5Case{"", false, text, 70, std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->issue_counts,
            (std::vector<IssueCountRow>{{IssueSeverity::Error, "column_count", 70}}));
  EXPECT_EQ(r->error_count, 70u);
  ASSERT_EQ(r->issue_examples.size(), 50u);
  // Examples are kept from the front of the file: with 70 bad lines the last one kept is record
  // 50, while the counters still reach 70.
  EXPECT_EQ(r->issue_examples.back().message, "record 50: expected 3 columns, got 1");
}

// A line longer than the read buffer is gathered whole before the reader sees it, and
// every byte is hashed once however the lines fall on the buffer.
TEST_F(Mt5CsvRereadTest, LineCrossingReadBuffersIsOneRecord) {
  // The middle line is 9 MiB of "x" without a comma, so it must come out as one record with one
  // column. Were it cut at a buffer edge, the record count would exceed 3.
  const std::string text =
      std::string(kLine1) + std::string(9 * 1024 * 1024, 'x') + "\n" + std::string(kLine3);
  auto r = verify(Mt5Case{"", false, text, 3, fx::kTickCsvFirstMillis, fx::kTickCsvLastMillis, {}},
                  true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->record_count, 3u);
  // The expected digest is computed separately over the whole text, so a byte skipped or hashed
  // twice at a buffer edge would show up.
  EXPECT_EQ(r->sha256, fx::openssl_sha256_hex(text));
  EXPECT_EQ(r->issue_examples, std::vector<VerificationIssue>{line_issue(
                                   "column_count", 2, 40, "record 2: expected 3 columns, got 1")});
}

// Progress skips a line that is not UTF-8 but not the points after it.
TEST_F(Mt5CsvRereadTest, ProgressGoesOutEveryIntervalOfLinesAndAtTheEnd) {
  // The lines end at bytes 40, 42, 82, 122, 162 and 202. With an interval of 2, reports fall due
  // at records 2, 4 and 6.
  const std::string text = std::string(kLine1) + "\xFF\n" + std::string(kLine1) +
                           std::string(kLine1) + std::string(kLine1) + std::string(kLine3);
  FinishedOutput out =
      finished_output(dir_, "EURUSD-MT5-Ticks.csv", text,
                      fx::tick_csv_state(6, fx::kTickCsvFirstMillis, fx::kTickCsvLastMillis));
  VerificationOptions options;
  options.progress_interval = 2;
  VerificationProgress progress(sink_, {}, std::chrono::steady_clock::now(), 0, 1);
  // This base is added to the bytes read in the file, so the point at byte 122 is reported as
  // 1122. The end of the file sends its own report, which repeats 1202 because record 6 was also a
  // reporting point.
  progress.set_completed(1000, 0);
  ASSERT_TRUE(verify_mt5_csv_output(out, 5, options, progress).ok());
  std::vector<std::uint64_t> completed;
  for (const JobProgress& p : sink_.reports) completed.push_back(p.stage_completed_bytes);
  // Line 2 (2 bytes) is not UTF-8; lines 4 and 6 end at 122 and 202 bytes.
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{1122, 1202, 1202}));
}

TEST_F(Mt5CsvRereadTest, OutputWithoutMt5WriterStateIsRefused) {
  FinishedOutput out;
  out.final_path = dir_ / "out.csv";
  out.work_path = dir_ / "out.work";
  // The work file exists and holds good lines, so the refusal has to come from the absent writer
  // state and not from the content.
  write_file(out.work_path, fx::kGoodTickCsv);
  VerificationProgress progress(sink_, {}, std::chrono::steady_clock::now(), 0, 1);
  auto r = verify_mt5_csv_output(out, 5, VerificationOptions{}, progress);
  ASSERT_FALSE(r.ok());
  // This is a failed call rather than an issue in a result: without the writer's claim there is
  // nothing to compare the file with.
  EXPECT_EQ(r.error().kind(), ConverterError::Kind::Argument);
}

}  // namespace
}  // namespace mirok::core
