/*
 * Runs whole CSV merges on small inputs in a scratch directory and checks the merged bytes, the
 * report and the files left behind. A test hands its input texts to MergeScratch, gets a spec
 * back, calls run with a start mode and then reads the results from disk. The later tests run the
 * same scratch twice: the first run is cancelled through m.cancel or broken by a throwing
 * m.on_progress, and the second picks up or refuses the work area it left. Both hooks stay set
 * between runs, so they have to be reset before a second run that should get through.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "csv_merge/merge_checkpoint.h"
#include "csv_merge_fixtures.h"
#include "mirok/core/input_identity.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::kHeader;
using testing_support::MergeScratch;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::tick_lines;
using testing_support::tree_of;

// The merge writes CRLF whatever line ends the inputs use, so expected texts start from this
// constant and not from kHeader.
constexpr std::string_view kOutHeader = "Time,Bid,Ask,Volume\r\n";

// Builds the expected output record for one tick. The literal 0 before the second means that only
// values from 0 to 9 give a valid two-digit second; ask and volume are fixed, so bid is what tells
// two records of the same second apart.
std::string out_line(int second, std::string_view bid) {
  return "2024.01.02 00:00:0" + std::to_string(second) + ".000," + std::string(bid) + ",1.5,1\r\n";
}

// At second 1 the merge takes one record from each input in turn, skipping inputs that have run
// out: a1 b1 c1, then a2 c2, then c3. Only then does it move on to b2 at second 2 and a3 at second
// 3, although a3 comes from the first input.
TEST(CsvMergeRun, RoundRobinWithinOneTimestampAndOrderAcrossTimestamps) {
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({
      tick_lines({{1, "a1"}, {1, "a2"}, {3, "a3"}}),
      tick_lines({{1, "b1"}, {2, "b2"}}),
      tick_lines({{1, "c1"}, {1, "c2"}, {1, "c3"}}),
  });
  auto report = m.run(spec);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(read_file(m.output()), std::string(kOutHeader) + out_line(1, "a1") + out_line(1, "b1") +
                                       out_line(1, "c1") + out_line(1, "a2") + out_line(1, "c2") +
                                       out_line(1, "c3") + out_line(2, "b2") + out_line(3, "a3"));
  EXPECT_EQ(report->output.recordCount, 8u);
  EXPECT_EQ(report->inputRecords, 8u);
  EXPECT_EQ(report->duplicatesRemoved, 0u);
  // 1704153600 is 2024-01-02 00:00:00 UTC, so these are seconds 1 and 3. The timestamps are read
  // as UTC.
  EXPECT_EQ(report->output.firstEpochMillis, 1704153601000);
  EXPECT_EQ(report->output.lastEpochMillis, 1704153603000);
  ASSERT_EQ(report->inputs.size(), 3u);
  EXPECT_EQ(report->inputs[1].recordCount, 2u);
  EXPECT_EQ(report->inputs[1].lastEpochMillis, 1704153602000);
  // The work area is gone; output and report are the only new files.
  EXPECT_EQ(names_in(m.dir() / "out"),
            (std::vector<std::string>{"merged-merge-report.json", "merged.csv"}));
}

// Duplicates are looked for within one timestamp, across all inputs and not just between
// neighbours. The x at second 2 is therefore kept although second 1 had an x, and the second
// input's x at second 2 is the third removal. Records written plus duplicates removed give the
// records read: 5 + 3 = 8.
TEST(CsvMergeRun, DropsRecordsIdenticalToAnEarlierOneOfTheirTimestamp) {
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({
      tick_lines({{1, "x"}, {1, "y"}, {1, "x"}, {2, "x"}}),
      tick_lines({{1, "y"}, {1, "x "}, {2, "x"}, {2, "z"}}),
  });
  auto report = m.run(spec);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Second 1: x, y(dup across), y(dup), x (a later repeat), "x " differs by a space.
  EXPECT_EQ(read_file(m.output()), std::string(kOutHeader) + out_line(1, "x") + out_line(1, "y") +
                                       out_line(1, "x ") + out_line(2, "x") + out_line(2, "z"));
  EXPECT_EQ(report->duplicatesRemoved, 3u);
  EXPECT_EQ(report->inputRecords, 8u);
  EXPECT_EQ(report->output.recordCount, 5u);
}

// Quoting in the input does not count as a difference. The first input's quoted time and bid equal
// the bare ones of the second, so that record is dropped. On output a field is quoted only where
// its content needs it, here for a comma or a quote, and the last record gets a CRLF although its
// input ends without a line end.
TEST(CsvMergeRun, WritesFieldsBareOrQuotedWithCrLfWhateverTheInputDid) {
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({
      std::string(kHeader) + "\"2024.01.02 00:00:01.000\",\"1.1\",1.2,\"a,b\"\n",
      std::string(kHeader) + "2024.01.02 00:00:01.000,1.1,1.2,\"a,b\"\r\n" +
          "2024.01.02 00:00:01.000,1.1,1.2,\"say \"\"hi\"\"\"",
  });
  auto report = m.run(spec);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(read_file(m.output()), std::string(kOutHeader) +
                                       "2024.01.02 00:00:01.000,1.1,1.2,\"a,b\"\r\n"
                                       "2024.01.02 00:00:01.000,1.1,1.2,\"say \"\"hi\"\"\"\r\n");
  EXPECT_EQ(report->duplicatesRemoved, 1u);
}

TEST(CsvMergeRun, BomProfileGivesABomOutputAndHashCoversEveryByte) {
  MergeScratch m;
  std::string profile(testing_support::kTickProfileJson);
  // 12 is the length of the searched text. If the fixture's JSON stops containing it, find returns
  // npos and replace throws, so the test cannot go on silently with a profile that has no BOM.
  profile.replace(profile.find("\"bom\": false"), 12, "\"bom\": true");
  CsvMergeSpec spec =
      m.spec({"\xEF\xBB\xBF" + tick_lines({{1, "a"}}), "\xEF\xBB\xBF" + tick_lines({{2, "b"}})});
  spec.profile = m.write("bom.profile.json", profile);
  spec.hashOutput = true;
  auto report = m.run(spec);
  ASSERT_TRUE(report.ok()) << report.error().message();
  const std::string merged = read_file(m.output());
  EXPECT_EQ(merged, "\xEF\xBB\xBF" + std::string(kOutHeader) + out_line(1, "a") + out_line(2, "b"));
  // The digest and the byte count are taken over the whole file, including the three BOM bytes and
  // the header, so they match what any tool computes from the file on disk.
  EXPECT_EQ(report->output.sha256, sha256_hex(merged));
  EXPECT_EQ(report->output.bytes, merged.size());

  const std::string report_text = read_file(m.report_path());
  ASSERT_FALSE(report_text.empty());
  EXPECT_EQ(report_text.substr(report_text.size() - 2), "}\n");
  auto parsed = parse_json(report_text);
  ASSERT_TRUE(parsed.ok());
  auto read_back = csv_merge_report_from_json(*parsed);
  ASSERT_TRUE(read_back.ok()) << read_back.error().message();
  // Equality of the whole report shows that nothing run returned is lost or changed on its way
  // through the JSON file.
  EXPECT_EQ(*read_back, *report);
}

// One refused merge: message_part is only a piece of the error text, since the full message can
// also hold paths that depend on the scratch directory.
struct RefusedInputCase {
  const char* name;
  std::vector<std::string> inputs;
  std::string message_part;
};

TEST(CsvMergeRun, RefusesBadInputsAndPublishesNothing) {
  // Rows are counted with the header as row 1, so the second record of an input is row 3. The
  // first input is good in each case, which shows that one bad input is enough to refuse the
  // merge. The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte.
  const RefusedInputCase cases[] = {
      {"incremental out of order",
       {tick_lines({{1, "a"}}), tick_lines({{3, "b"}, {2, "c"}})},
       "row 3: time_order: "},
      {"bad byte in a field",
       {tick_lines({{1, "a"}}), tick_lines({{2, "b"}, {3, "\xC3"}})},
       "row 3: encoding: "},
      {"another header",
       {tick_lines({{1, "a"}}), "Time,Bid,Ask,Vol\n2024.01.02 00:00:01.000,1,2,3\n"},
       "CSV header mismatch"},
      {"header only",
       {tick_lines({{1, "a"}}), std::string(kHeader)},
       "CSV input contains no data records: "},
  };
  for (const RefusedInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch for each case keeps files of an earlier case from satisfying or breaking the
    // checks that nothing was published.
    MergeScratch m;
    auto report = m.run(m.spec(c.inputs));
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error().message().find(c.message_part), std::string::npos)
        << report.error().message();
    EXPECT_FALSE(fs::exists(m.output()));
    EXPECT_FALSE(fs::exists(m.report_path()));
  }
}

// Records alternate between the two inputs, one per second, so the merge has to switch input after
// each record and no two share a timestamp. Without that the identical prices would be removed as
// duplicates.
TEST(CsvMergeRun, ReportsProgressAtItsIntervalAndOnceAfterTheLoop) {
  MergeScratch m;
  std::string base(kHeader);
  std::string increment(kHeader);
  for (int i = 0; i < 2500; ++i) {
    std::string& target = i % 2 == 0 ? base : increment;
    // Minutes run from 10 to 51 for i up to 2499, so they need no padding; seconds below 10 do.
    target += "2024.01.02 00:" + std::to_string(10 + i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
              std::to_string(i % 60) + ".000,1,2,3\n";
  }
  CsvMergeSpec spec = m.spec({base, increment});
  spec.progressEveryRecords = 1000;
  ASSERT_TRUE(m.run(spec).ok());
  std::vector<std::uint64_t> merging;
  for (const auto& call : m.calls) {
    if (call.stage == CsvMergeStage::Merging) merging.push_back(call.counters.recordsRead);
  }
  // 2500 is no multiple of the interval, so the last entry comes from the report made after the
  // loop.
  EXPECT_EQ(merging, (std::vector<std::uint64_t>{1000, 2000, 2500}));
  ASSERT_FALSE(m.calls.empty());
  // The total is known before the first record is read: the first report already carries the
  // summed size of both inputs.
  EXPECT_EQ(m.calls.front().stage, CsvMergeStage::Preflight);
  EXPECT_EQ(m.calls.front().counters.totalBytes, base.size() + increment.size());
  EXPECT_EQ(m.calls.back().stage, CsvMergeStage::Finalizing);
  EXPECT_EQ(m.calls.back().current, m.output().string());
}

// The limit counts distinct records at one timestamp, not records read. The first run has 100000
// distinct ones, a repeat of i = 7 that does not count, and then one more distinct record that
// goes over the limit. The second run leaves that one out and stays exactly at the limit, which is
// allowed.
TEST(CsvMergeRun, DistinctRecordsAtOneTimestampAreBounded) {
  MergeScratch m;
  std::string base(kHeader);
  for (int i = 0; i < 100000; ++i)
    base += "2024.01.02 00:00:01.000,1," + std::to_string(i) + ",1\n";
  base += "2024.01.02 00:00:01.000,1,7,1\n";  // a repeat is still dropped
  const std::string last_distinct = "2024.01.02 00:00:01.000,1,x,1\n";
  auto report = m.run(m.spec({base + last_distinct, tick_lines({{2, "b"}})}));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(),
            "invalid argument: CSV merge found more than 100000 unique records at one timestamp; "
            "refusing unbounded memory growth");

  MergeScratch within;
  auto merged = within.run(within.spec({base, tick_lines({{2, "b"}})}));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // 100000 distinct records at second 1 plus the single one at second 2.
  EXPECT_EQ(merged->output.recordCount, 100001u);
  EXPECT_EQ(merged->duplicatesRemoved, 1u);
}

// Cancels the same merge after each possible number of records short of the full 12, resumes it,
// and compares the result with an uninterrupted run. The inputs hold duplicates at seconds 1 and 7
// and three distinct records at second 2, so some stops fall inside a timestamp, where the resumed
// run must still know what was already written and whose turn it is.
TEST(CsvMergeRun, StoppedRunResumesToTheSameBytes) {
  const std::vector<std::string> inputs = {
      tick_lines({{1, "a"}, {2, "a"}, {2, "b"}, {4, "a"}, {6, "a"}, {7, "a"}}),
      tick_lines({{1, "a"}, {2, "c"}, {3, "a"}, {5, "a"}, {7, "a"}, {8, "a"}}),
  };
  MergeScratch whole;
  ASSERT_TRUE(whole.run(whole.spec(inputs)).ok());
  const std::string expected = read_file(whole.output());

  for (std::uint64_t stop_after = 1; stop_after <= 11; ++stop_after) {
    SCOPED_TRACE(stop_after);
    MergeScratch m;
    CsvMergeSpec spec = m.spec(inputs);
    // A report after each record lets the callback see every count, so the run can be stopped at
    // exactly stop_after.
    spec.progressEveryRecords = 1;
    m.on_progress = [&](const testing_support::MergeProgressCall& call) {
      if (call.stage == CsvMergeStage::Merging && call.counters.recordsRead == stop_after) {
        m.cancel = true;
      }
    };
    auto stopped = m.run(spec, StartMode::Fresh, 3);
    ASSERT_FALSE(stopped.ok());
    ASSERT_TRUE(stopped.error().is(ConverterError::Kind::Cancelled));
    EXPECT_FALSE(fs::exists(m.output()));
    // The flag and the callback outlive the first run. Left in place, they would cancel the
    // resumed run too, and old calls would hide which report the resumed run made first.
    m.cancel = false;
    m.on_progress = nullptr;
    m.calls.clear();
    auto resumed = m.run(spec, StartMode::Resume, 3);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    EXPECT_EQ(read_file(m.output()), expected);
    // The total covers both parts of the run, wherever the stop fell: one duplicate at second 1
    // and one at second 7.
    EXPECT_EQ(resumed->duplicatesRemoved, 2u);
    EXPECT_EQ(m.calls.front().stage, CsvMergeStage::Preflight);
    // A resumed run goes through preflight again and reports zero records there, not the count it
    // had reached.
    EXPECT_EQ(m.calls.front().counters.recordsRead, 0u);
    EXPECT_FALSE(fs::exists(m.dir() / "out" / ".mirok-merge"));
  }
}

// The checkpoint's content is an empty object, yet the message speaks of an existing work
// directory: its presence alone makes a fresh start refuse, so that resumable work is not thrown
// away unasked.
TEST(CsvMergeRun, FreshRefusesAWorkAreaWithACheckpointAndRestartReplacesIt) {
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
  testing_support::write_file(m.work_dir() / "checkpoint.json", "{}");
  auto refused = m.run(spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "resume/checkpoint error: CSV merge work directory already "
            "exists: " +
                m.work_dir().string() + "; use resume or restart");
  auto restarted = m.run(spec, StartMode::Restart);
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_FALSE(fs::exists(m.work_dir()));
}

// What a run killed before its first checkpoint leaves is cleared by a fresh start.
TEST(CsvMergeRun, AFreshStartClearsAWorkAreaWithoutACheckpoint) {
  // A leftover part file cannot be resumed without a checkpoint, so a fresh start may drop it and
  // needs no restart mode.
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
  testing_support::write_file(m.work_dir() / "merged.csv.part", "left over");
  auto fresh = m.run(spec);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_FALSE(fs::exists(m.work_dir()));
}

TEST(CsvMergeRun, ResumeRefusesAChangedInput) {
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}, {2, "a"}}), tick_lines({{2, "b"}})});
  m.cancel = true;  // stops right after the first checkpoint
  ASSERT_FALSE(m.run(spec).ok());
  m.cancel = false;
  // The new text is still a valid, ordered input, so the refusal comes from the comparison with
  // the checkpoint and not from reading the file.
  testing_support::write_file(spec.inputs[1], tick_lines({{2, "b"}, {3, "b"}}));
  auto resumed = m.run(spec, StartMode::Resume);
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message(),
            "resume/checkpoint error: CSV merge checkpoint does not match the current inputs, "
            "Profile, output, or request");
  // A refused resume leaves the checkpoint where it is, so the stored progress is not lost by the
  // attempt.
  EXPECT_TRUE(fs::exists(m.work_dir() / "checkpoint.json"));
}

// A run that dies while publishing: the checkpoint says finalizing and the merged work
// file is still in the work area.
void crash_while_finalizing(MergeScratch& m, const CsvMergeSpec& spec) {
  // The exception leaves run in place of a result and so stands in for the death of the process.
  // It is thrown at the finalizing report, when the part file has not yet been moved to the
  // target. The callback is removed afterwards so that the following resume can get past this
  // point.
  m.on_progress = [](const testing_support::MergeProgressCall& call) {
    if (call.stage == CsvMergeStage::Finalizing) throw std::runtime_error("crash");
  };
  EXPECT_THROW((void)m.run(spec), std::runtime_error);
  m.on_progress = nullptr;
}

// A file at the target that the run did not publish must not be overwritten, even though the merge
// itself is complete. Resume fails and leaves the target's bytes as they were.
TEST(CsvMergeRun, FinalizingResumeKeepsAFileAUserPutAtTheTarget) {
  MergeScratch m;
  const CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
  crash_while_finalizing(m, spec);
  testing_support::write_file(m.output(), "mine");
  auto resumed = m.run(spec, StartMode::Resume);
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message(), "output already exists: " + m.output().string());
  EXPECT_EQ(read_file(m.output()), "mine");
  // Only the user's file is left beside the work area: no staged report.
  EXPECT_EQ(names_in(m.dir() / "out"), (std::vector<std::string>{".mirok-merge", "merged.csv"}));
}

TEST(CsvMergeRun, FinalizingResumeRepublishesWhatTheRunItselfPublished) {
  for (const bool own_report : {true, false}) {
    SCOPED_TRACE(own_report);
    MergeScratch m;
    const CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
    crash_while_finalizing(m, spec);
    auto checkpoint = csv_merge::load_csv_merge_checkpoint(checkpoint_paths(m.work_dir()));
    ASSERT_TRUE(checkpoint.ok());
    // The commit had moved both files when the process died; or the report at the target
    // is a user's file.
    const std::string merged = read_file(m.work_dir() / "merged.csv.part");
    // Moves the part file by hand, as the interrupted commit would have done. Its bytes were read
    // before the move so that both branches can compare against them.
    fs::rename(m.work_dir() / "merged.csv.part", m.output());
    CsvMergeReport published;
    // Only the start time, output path and output length are filled in, taken from the checkpoint
    // and spec. These are enough for resume to recognise the report as its own; an empty JSON
    // object is not.
    published.startedUnixMillis = checkpoint->startedUnixMillis;
    published.output.path = spec.output;
    published.output.bytes = checkpoint->outputLen;
    const std::string report_text =
        own_report ? write_json(*csv_merge_report_to_json(published)) + "\n" : "{}\n";
    testing_support::write_file(m.report_path(), report_text);

    auto resumed = m.run(spec, StartMode::Resume);
    if (own_report) {
      ASSERT_TRUE(resumed.ok()) << resumed.error().message();
      EXPECT_EQ(read_file(m.output()), merged);
      // The sparse report made above is replaced by a complete one, so the text has to differ.
      EXPECT_NE(read_file(m.report_path()), report_text);
      EXPECT_EQ(tree_of(m.dir() / "out"),
                (std::vector<std::string>{"merged-merge-report.json", "merged.csv"}));
    } else {
      ASSERT_FALSE(resumed.ok());
      // The error names the report, not the merged file, although both are at their targets: the
      // file that is not the run's own is what blocks publishing.
      EXPECT_EQ(resumed.error().message(), "output already exists: " + m.report_path().string());
      EXPECT_EQ(read_file(m.report_path()), report_text);
      // The commit was undone: the merged bytes wait in the work area for another try.
      EXPECT_FALSE(fs::exists(m.output()));
      EXPECT_EQ(read_file(m.work_dir() / "merged.csv.part"), merged);
    }
  }
}

}  // namespace
}  // namespace mirok::core
