/*
 * Checks the re-read of a finished merge output, which compares record count, first and last time,
 * order, encoding and BOM with what the merge expects and can return a digest. Most tests go
 * through verify, which writes the bytes to a scratch file, runs one pass and hands back the
 * result with the recorded progress. The last two tests pass a MergeOutputFollow, through which
 * the writing side publishes how many bytes may be read and then either finishes with the
 * expectation and counters or stops. One test in between covers the merge report's JSON form.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "csv_merge/merge_verification.h"
#include "csv_merge_fixtures.h"

namespace mirok::core {
namespace {

using csv_merge::MergeOutputFollow;
using csv_merge::MergeVerifyExpectation;
using csv_merge::verify_csv_merge_output;
using testing_support::MergeProgressCall;
using testing_support::ScratchFile;
using testing_support::tick_profile;

// Seconds 1 and 2 after 2024-01-02 00:00:00 UTC, the times used in kGood.
constexpr std::int64_t kSecond1 = 1704153601000;
constexpr std::int64_t kSecond2 = 1704153602000;

// The result has three outcomes: an error when the file is refused, a digest when it passed with
// hashing, and an empty optional when it passed without.
struct Verified {
  Result<std::optional<std::string>> result;
  std::vector<MergeProgressCall> calls;
};

// The returned function keeps a reference to calls, so the vector must outlive it and must not be
// touched by another thread while a pass runs. A null path is recorded as an empty string.
CsvMergeProgressFn recording_progress(std::vector<MergeProgressCall>& calls) {
  return [&calls](CsvMergeStage stage, const MergeCounters& c, const std::filesystem::path* current,
                  std::chrono::steady_clock::time_point) {
    calls.push_back({stage, c, current ? current->string() : std::string()});
  };
}

// Runs one pass over the given bytes. The scratch file lives until the pass has returned, and
// calls is moved out only then, because the progress function writes to it by reference.
// Expectation and counters are passed directly here, without a follow object.
Verified verify(const std::string& bytes, MergeVerifyExpectation expected, bool hash = false,
                std::uint64_t every = 100, bool cancel_flag = false,
                CsvProfile profile = tick_profile()) {
  ScratchFile file(bytes);
  std::atomic<bool> cancel{cancel_flag};
  std::vector<MergeProgressCall> calls;
  CsvMergeProgressFn progress = recording_progress(calls);
  auto result =
      verify_csv_merge_output(file.path(), profile, expected, hash, every, cancel, progress,
                              std::chrono::steady_clock::now(), MergeCounters{});
  return {std::move(result), std::move(calls)};
}

// The header is 21 bytes and each record 31, which gives 114 in all; the byte counts in the tests
// below rest on these lengths. Two records share a timestamp, so equal times must pass the order
// check.
const std::string kGood =
    "Time,Bid,Ask,Volume\r\n"
    "2024.01.02 00:00:01.000,1,2,3\r\n"
    "2024.01.02 00:00:01.000,1,2,4\r\n"
    "2024.01.02 00:00:02.000,1,2,3\r\n";

TEST(CsvMergeVerification, PassesAndHashesEveryByte) {
  Verified v = verify(kGood, {3, kSecond1, kSecond2}, true, 1);
  ASSERT_TRUE(v.result.ok()) << v.result.error().message();
  EXPECT_EQ(*v.result, sha256_hex(kGood));
  // After every record and once at the end, which reaches the file size.
  ASSERT_EQ(v.calls.size(), 4u);
  // The first report comes after the header and one record, at byte 52.
  EXPECT_EQ(v.calls[0].counters.bytesRead, 21u + 31u);
  EXPECT_EQ(v.calls.back().counters.bytesRead, kGood.size());
  EXPECT_EQ(v.calls.back().counters.totalBytes, kGood.size());
  EXPECT_EQ(v.calls.back().stage, CsvMergeStage::Verifying);

  // The interval is larger than the number of records, so only the report at the end is left.
  Verified unhashed = verify(kGood, {3, kSecond1, kSecond2}, false, 1000);
  ASSERT_TRUE(unhashed.result.ok());
  EXPECT_FALSE(unhashed.result->has_value());
  EXPECT_EQ(unhashed.calls.size(), 1u);
}

// One refused output. The summary is compared only when the error is a Verification; the Csv case
// leaves it empty and is checked by its kind alone.
struct FailureCase {
  const char* name;
  std::string bytes;
  MergeVerifyExpectation expected;
  ConverterError::Kind kind;
  std::string summary;  // the Verification summary, when that is the kind
};

TEST(CsvMergeVerification, RefusesWhatTheMergeDidNotWrite) {
  const std::string header = "Time,Bid,Ask,Volume\r\n";
  // Each expectation is chosen so that the named fault is what stops the pass. In the time order
  // case, for instance, first and last match the file as written, so only the step back at row 3
  // is wrong. Rows count the header as row 1. The index in the encoding error is counted within
  // the field: the bad byte is fourth or later in its row but first in its field.
  const FailureCase cases[] = {
      {"BOM the profile does not have",
       "\xEF\xBB\xBF" + kGood,
       {3, kSecond1, kSecond2},
       ConverterError::Kind::Verification,
       "CSV merge output BOM mismatch: profile expects false, output has true"},
      {"time order",
       header + "2024.01.02 00:00:02.000,1,2,3\r\n2024.01.02 00:00:01.000,1,2,3\r\n",
       {2, kSecond2, kSecond1},
       ConverterError::Kind::Verification,
       "CSV merge output time order regressed at row 3"},
      {"field count",
       header + "2024.01.02 00:00:02.000,1,2\r\n",
       {1, kSecond2, kSecond2},
       ConverterError::Kind::Csv,
       ""},
      {"encoding outside the timestamp",
       header + "2024.01.02 00:00:02.000,1,\xFF,3\r\n",
       {1, kSecond2, kSecond2},
       ConverterError::Kind::Verification,
       "CSV merge output row 2 encoding error: invalid profile: invalid UTF-8 input: invalid "
       "utf-8 sequence of 1 bytes from index 0"},
      {"two records too many",
       kGood,
       {1, kSecond1, kSecond1},
       ConverterError::Kind::Verification,
       "CSV merge verification mismatch: records 3/1, first "
       "Some(1704153601000)/Some(1704153601000), "
       "last Some(1704153602000)/Some(1704153601000)"},
      {"no records",
       header,
       {1, kSecond1, kSecond1},
       ConverterError::Kind::Verification,
       "CSV merge verification mismatch: records 0/1, first None/Some(1704153601000), last "
       "None/Some(1704153601000)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Verified v = verify(c.bytes, c.expected);
    ASSERT_FALSE(v.result.ok());
    EXPECT_EQ(v.result.error().kind(), c.kind) << v.result.error().message();
    if (const auto* detail = v.result.error().get<ConverterError::Verification>()) {
      EXPECT_EQ(detail->summary, c.summary);
    }
  }
  CsvProfile with_bom = tick_profile();
  with_bom.bom = true;
  // Two bytes are fewer than a BOM has. The pass reports this as a missing BOM and not as a failed
  // read.
  Verified short_file = verify("ab", {0, std::nullopt, std::nullopt}, false, 1, false, with_bom);
  ASSERT_FALSE(short_file.result.ok());
  EXPECT_EQ(short_file.result.error().get<ConverterError::Verification>()->summary,
            "CSV merge output BOM mismatch: profile expects true, output has false");
}

// The flag is set before the pass starts. Even with a report due after each record none is made,
// so cancellation is noticed before the first record is reported.
TEST(CsvMergeVerification, CancelStopsThePass) {
  Verified v = verify(kGood, {3, kSecond1, kSecond2}, true, 1, true);
  ASSERT_FALSE(v.result.ok());
  EXPECT_TRUE(v.result.error().is(ConverterError::Kind::Cancelled));
  EXPECT_TRUE(v.calls.empty());
}

// Optional members without a value are written as null, not left out, and come back as empty. A
// removed required member, in contrast, makes reading fail with its name.
TEST(CsvMergeReport, WritesEveryMemberAndReadsBackWhatIsRequired) {
  CsvMergeReport report;
  report.profile = "/p.json";
  report.inputs.push_back({"/a.csv", 10, InputIdentity{"/a.csv", 10, 1, 10, "aa", 10, "bb"}, 0,
                           std::nullopt, std::nullopt});
  report.output.path = "/m.csv";
  report.reportPath = "/m-merge-report.json";
  auto json = csv_merge_report_to_json(report);
  ASSERT_TRUE(json.ok());
  const std::string text = write_json(*json);
  EXPECT_NE(text.find("\"sha256\": null"), std::string::npos);
  EXPECT_NE(text.find("\"firstEpochMillis\": null"), std::string::npos);
  auto read_back = csv_merge_report_from_json(*parse_json(text));
  ASSERT_TRUE(read_back.ok()) << read_back.error().message();
  EXPECT_EQ(*read_back, report);

  // The edit is made on a copy, so the JSON written from the report stays as it was.
  JsonValue without_status = *json;
  auto& members = without_status.as_object();
  std::erase_if(members, [](const JsonValue::Member& m) { return m.key == "status"; });
  auto missing = csv_merge_report_from_json(without_status);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing field `status`"), std::string::npos);

  auto bad_path = report;
  // JSON text is UTF-8, and FF cannot occur in UTF-8, so such a path is refused rather than
  // written in altered form.
  bad_path.output.path = std::string("/m\xFF.csv");
  auto refused = csv_merge_report_to_json(bad_path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "JSON error: path contains invalid UTF-8 characters");
}

// Checked in chunks side by side (followed, no digest), the re-read gives what the
// record-by-record one gives: the same result or error and the same progress, whether a
// chunk ends inside a quoted line break, a record is longer than a chunk, or the failing
// record lies in a later chunk.
TEST(CsvMergeVerification, ChunksGiveTheRecordByRecordResult) {
  const std::string header = "Time,Bid,Ask,Volume\r\n";
  std::string body;
  // Three records share each second: i / 3 runs from 0 to 13, so times go from second 10 to 23,
  // the values of first and last below. The repeated times let chunk ends fall between records of
  // equal time.
  for (int i = 0; i < 40; ++i) {
    body +=
        "2024.01.02 00:00:" + std::to_string(10 + i / 3) + ".000,1," + std::to_string(i) + ",3\r\n";
  }
  const std::int64_t first = 1704153610000;
  const std::int64_t last = 1704153623000;
  // Has the time of the body's last record, so appended records keep the order and leave the
  // expected last time unchanged.
  const std::string late = "2024.01.02 00:00:23.000,";
  struct Case {
    const char* name;
    std::string bytes;
    MergeVerifyExpectation expected;
  };
  // Where a case is to fail, count, first and last are set to fit the text apart from the named
  // fault. The record at second 11, for example, is also given as the expected last time, so that
  // the order is what is refused.
  const Case cases[] = {
      {"good", header + body, {40, first, last}},
      {"quoted line breaks and delimiters",
       header + body + late + "\"a\r\nb\",\"x,\"\"y\"\"\",3\r\n" + late + "\"\n\",2,3\r\n",
       {42, first, last}},
      {"a record longer than a chunk",
       header + body + late + std::string(700, '7') + ",2,3\r\n" + late + "1,2,3\r\n",
       {42, first, last}},
      {"time order in a later chunk",
       header + body + "2024.01.02 00:00:11.000,1,2,3\r\n",
       {41, first, 1704153611000}},
      {"encoding in a later chunk", header + body + late + "1,\xFF,3\r\n", {41, first, last}},
      {"field count in a later chunk", header + body + late + "1,2\r\n", {41, first, last}},
      {"a timestamp that does not parse",
       header + body + "2024.13.02 00:00:23.000,1,2,3\r\n",
       {41, first, last}},
      {"count mismatch", header + body, {39, first, last}},
      {"no line end after the last record", header + body + late + "1,2,3", {41, first, last}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(c.bytes);
    std::atomic<bool> cancel{false};
    std::vector<MergeProgressCall> expected_calls;
    // The record-by-record pass is the reference. Reporting after each record makes its progress
    // list detailed enough to show a record that chunking lost or counted twice.
    const auto plain = verify_csv_merge_output(file.path(), tick_profile(), c.expected, false, 1,
                                               cancel, recording_progress(expected_calls),
                                               std::chrono::steady_clock::now(), MergeCounters{});
    // 57 bytes hold less than two records, 300 hold several but not the 700-digit field, and 4096
    // is more than any of these files, so everything lies in one chunk.
    for (const std::size_t chunk_bytes : {57u, 300u, 4096u}) {
      SCOPED_TRACE(chunk_bytes);
      MergeOutputFollow follow;
      // Finishing before the pass starts means that it never has to wait. The expectation travels
      // through the follow object, which is why the call below passes an empty one.
      follow.finish(c.bytes.size(), c.expected, MergeCounters{});
      std::vector<MergeProgressCall> calls;
      const auto chunked = verify_csv_merge_output(
          file.path(), tick_profile(), {}, false, 1, cancel, recording_progress(calls),
          std::chrono::steady_clock::now(), {}, &follow, {chunk_bytes, 2});
      ASSERT_EQ(chunked.ok(), plain.ok());
      if (!plain.ok()) {
        // The messages name row numbers, so equality also shows that a record in a later chunk is
        // numbered from the start of the file.
        EXPECT_EQ(chunked.error().message(), plain.error().message());
      }
      ASSERT_EQ(calls.size(), expected_calls.size());
      for (std::size_t i = 0; i < calls.size(); ++i) {
        // A refused file has to give the same reports too: those made before the failing record,
        // and no more.
        EXPECT_EQ(calls[i].counters.bytesRead, expected_calls[i].counters.bytesRead) << i;
        EXPECT_EQ(calls[i].counters.totalBytes, expected_calls[i].counters.totalBytes) << i;
      }
    }
  }
}

// The re-read running behind the merge: it reads only what was published, waits for
// the rest, and reports progress with the finished counters only once the merge is done.
TEST(CsvMergeVerification, FollowsTheOutputWhileItIsWritten) {
  const std::size_t first_part = 21 + 31 + 10;  // ends inside the second record
  ScratchFile file(kGood.substr(0, first_part));
  MergeOutputFollow follow;
  // Allows the reader the first 62 bytes, that is the header, the first record and 10 bytes of the
  // second, which it must not take for a short last record.
  follow.publish(first_part);
  std::atomic<bool> cancel{false};
  std::vector<MergeProgressCall> calls;
  CsvMergeProgressFn progress = recording_progress(calls);
  // Built in place by the reader thread. The main thread looks at it, and at calls, only after
  // join, so neither needs a lock.
  std::optional<Result<std::optional<std::string>>> result;
  std::thread reader([&] {
    result.emplace(verify_csv_merge_output(file.path(), tick_profile(), {}, true, 1, cancel,
                                           progress, std::chrono::steady_clock::now(), {},
                                           &follow));
  });
  // The temporary stream is closed at the end of this statement, which flushes it. The bytes are
  // therefore in the file before finish tells the reader that it may read them.
  std::ofstream(file.path(), std::ios::binary | std::ios::app) << kGood.substr(first_part);
  MergeCounters finished{5, 3, 2, 0, kGood.size()};
  follow.finish(kGood.size(), {3, kSecond1, kSecond2}, finished);
  reader.join();
  ASSERT_TRUE(result && result->ok()) << result->error().message();
  EXPECT_EQ(**result, sha256_hex(kGood));
  ASSERT_FALSE(calls.empty());
  // The first record can be read before finish is called, yet its report also carries the final
  // count of 5. Reports are held back until the finished counters are known.
  for (const MergeProgressCall& call : calls) EXPECT_EQ(call.counters.recordsRead, 5u);
  EXPECT_EQ(calls.back().counters.bytesRead, kGood.size());
  EXPECT_EQ(calls.back().counters.totalBytes, kGood.size());

  // A merge that fails stops the reader at what was published, with no progress.
  ScratchFile partial(kGood.substr(0, first_part));
  MergeOutputFollow stopped;
  stopped.publish(first_part);
  // The progress function still refers to this vector, so it is emptied rather than replaced.
  calls.clear();
  // The stop may come before the pass starts or while it waits. Both orders have to end in a
  // refusal, and since cancel stays false, it is the stop that causes it.
  std::thread stopper([&] { stopped.stop(); });
  auto refused = verify_csv_merge_output(partial.path(), tick_profile(), {}, false, 1, cancel,
                                         progress, std::chrono::steady_clock::now(), {}, &stopped);
  stopper.join();
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace mirok::core
