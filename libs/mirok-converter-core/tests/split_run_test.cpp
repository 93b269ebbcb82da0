/*
 * Runs whole splits on generated sources and compares the published files byte for byte with files
 * built independently from the same ticks. The progress sink doubles as the way in: its callbacks
 * cancel a run, alter files or copy the work area at a chosen stage, which stands in for
 * interruptions and outside changes at known moments. Resumed runs must publish the same
 * partitions as an uninterrupted one. Where a run fails, the tests also check what it leaves
 * behind: a work area to resume from, an untouched user file, or nothing at all.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "csv_split/split_checkpoint.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::generate_ticks;
using testing_support::GeneratedTick;
using testing_support::read_file;
using testing_support::split_options;
using testing_support::SplitFixture;
using testing_support::tick_profile_json;
using testing_support::ticks_csv;
using testing_support::tree_of;
using testing_support::utc_millis;
using testing_support::write_file;

using Files = std::map<std::string, std::string>;

// Every regular file below the output folder, relative name to content.
Files published(const fs::path& out) {
  // Names of folders in the tree are skipped, so an empty directory left behind does not show up
  // in the result.
  Files files;
  for (const std::string& name : tree_of(out)) {
    if (fs::is_regular_file(out / name)) files[name] = read_file(out / name);
  }
  return files;
}

// Groups the ticks by `key` into files "EURUSD_{key}.csv" (under `dir`) holding the
// header and their lines.
template <class Key>
Files expected_files(const std::vector<GeneratedTick>& ticks, Key key,
                     const std::string& dir = "") {
  Files files;
  for (const GeneratedTick& tick : ticks) {
    const std::string k = key(tick);
    // An empty key leaves the tick out, which is how the time range case drops the records outside
    // its range.
    if (k.empty()) continue;
    // With a folder prefix the first four characters of the key name the year folder: "2022-03"
    // under "/" becomes "/2022/EURUSD_2022-03.csv". The lookup creates a missing entry as an empty
    // string, and that emptiness tells the next line to write the header once.
    std::string& content = files[dir.empty() ? "EURUSD_" + k + ".csv"
                                             : dir + k.substr(0, 4) + "/EURUSD_" + k + ".csv"];
    if (content.empty()) content = "Time,Bid,Ask,Volume\n";
    content += tick.line + "\n";
  }
  return files;
}

// The default checkpoint interval is larger than any source used here, so a test that wants
// checkpoints at intervals has to pass a smaller one.
Result<CsvSplitReport> run(const SplitFixture& f, CsvSplitStartMode mode = CsvSplitStartMode::Fresh,
                           const CsvSplitProgressSink& sink = {},
                           std::uint64_t checkpoint_every = 1000000,
                           const std::atomic<bool>* cancel_flag = nullptr) {
  static const std::atomic<bool> never{false};
  return run_csv_split(f.spec, split_options(mode, checkpoint_every),
                       cancel_flag ? *cancel_flag : never, sink);
}

// Three calendar years of ticks about six hours apart, written at UTC+02:00.
const std::vector<GeneratedTick>& multi_year_ticks() {
  // Built once and shared by the tests, which take a copy or a constant reference. The last
  // argument is the offset in minutes: a tick at 22:30 UTC on 31 December belongs to the next year
  // at +02:00, so a split that used UTC boundaries would put it into the wrong file.
  static const auto ticks =
      generate_ticks(utc_millis(2021, 11, 3, 5), 6 * 3600000 + 17 * 60000 + 123, 3200, 120);
  return ticks;
}

TEST(CsvSplitRun, SplitsByYearMonthAndRangeAtLocalBoundaries) {
  const auto& ticks = multi_year_ticks();
  const std::string csv = ticks_csv(ticks);
  // Starting one millisecond after tick 500 and ending exactly on tick 900 leaves both out, since
  // the start is inclusive and the end is not. That selects ticks 501 to 899, which is 399
  // records.
  const std::int64_t range_start = ticks[500].utc_millis + 1;
  const std::int64_t range_end = ticks[900].utc_millis;
  std::string first_day;
  std::string last_day;
  {
    // The range's name: its first and last local dates.
    std::string start_text = testing_support::local_time_text(range_start, 120);
    // The end is exclusive, so the name takes its last date from the millisecond before it. A
    // range ending exactly at local midnight would otherwise be named after a day it does not
    // contain.
    std::string end_text = testing_support::local_time_text(range_end - 1, 120);
    first_day = start_text.substr(0, 10);
    last_day = end_text.substr(0, 10);
    std::replace(first_day.begin(), first_day.end(), '.', '-');
    std::replace(last_day.begin(), last_day.end(), '.', '-');
  }
  const std::string range_name = "EURUSD_" + first_day + "_to_" + last_day;

  const struct {
    CsvSplitMode mode;
    bool year_dirs;
    Files expected;
  } cases[] = {
      {CsvSplitMode::Year, true,
       expected_files(ticks, [](const GeneratedTick& t) { return t.year; })},
      {CsvSplitMode::Month, false,
       expected_files(ticks, [](const GeneratedTick& t) { return t.month; })},
      {CsvSplitMode::Month, true,
       expected_files(
           ticks, [](const GeneratedTick& t) { return t.month; }, "/")},
      {CsvSplitMode::TimeRange, false,
       expected_files(ticks,
                      [&](const GeneratedTick& t) {
                        // The first seven characters, "EURUSD_", are cut off because the helper
                        // puts them in front of every key again.
                        return t.utc_millis >= range_start && t.utc_millis < range_end
                                   ? range_name.substr(7)
                                   : std::string();
                      })},
  };
  for (const auto& c : cases) {
    SplitFixture f(csv, tick_profile_json("UTC+02:00"), c.mode);
    f.spec.createYearDirectories = c.year_dirs;
    if (c.mode == CsvSplitMode::TimeRange) {
      f.spec.rangeStartEpochMillis = range_start;
      f.spec.rangeEndEpochMillis = range_end;
    }
    // An interval of 700 makes the full scans of 3200 records pass several checkpoints, so the
    // comparison also shows that taking one does not disturb the output.
    auto report = run(f, CsvSplitStartMode::Fresh, {}, 700);
    ASSERT_TRUE(report) << report.error().message();
    Files files = published(f.spec.outputDir);
    ASSERT_EQ(files.count("EURUSD-split-report.json"), 1u);
    // The report holds facts about the single run and has no counterpart among the expected files,
    // so it is checked for presence and then removed from the comparison.
    files.erase("EURUSD-split-report.json");
    // The leading slash was only the helper's prefix for year folders. It has to go, because the
    // published names are relative to the output folder.
    Files expected;
    for (const auto& [name, content] : c.expected)
      expected[name[0] == '/' ? name.substr(1) : name] = content;
    EXPECT_EQ(files, expected) << csv_split_mode_name(c.mode);
    EXPECT_FALSE(fs::exists(f.spec.outputDir / ".mirok-split"));

    // Each line ends in a newline and each file has one header, so the newlines less one per file
    // give the records.
    std::uint64_t selected = 0;
    for (const auto& [name, content] : expected)
      selected += std::count(content.begin(), content.end(), '\n') - 1;
    EXPECT_EQ(report->selectedRecords, selected);
    EXPECT_EQ(report->outputs.size(), expected.size());
    EXPECT_EQ(report->sourceFullyScanned, c.mode != CsvSplitMode::TimeRange);
    // Ticks 0 to 500 lie before the range and tick 900 ends it, so 901 records are read, 399
    // selected and 502 skipped.
    if (c.mode == CsvSplitMode::TimeRange) {
      // Reading stops at the first record at or after the end; it is counted as skipped.
      EXPECT_EQ(report->skippedRecords, report->inputRecordsRead - selected);
      EXPECT_LT(report->inputRecordsRead, ticks.size());
    }
  }
}

// The report file is parsed back and compared with the value the run returned, so a field that is
// lost or altered on its way through JSON makes the two differ.
TEST(CsvSplitRun, ReportIsPublishedWithTheOutputsAndReadsBack) {
  SplitFixture f(ticks_csv(multi_year_ticks()), tick_profile_json("UTC+02:00"), CsvSplitMode::Year);
  f.spec.hashOutputs = true;
  auto report = run(f);
  ASSERT_TRUE(report) << report.error().message();
  const std::string text = read_file(f.spec.outputDir / "EURUSD-split-report.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LT(text.find("\"outputs\""), text.find("\"reportPath\""));
  EXPECT_EQ(text.find("\"engine\""), std::string::npos);
  auto value = parse_json(text);
  ASSERT_TRUE(value);
  auto read_back = csv_split_report_from_json(*value);
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(*read_back, *report);
  EXPECT_FALSE(report->resumed);
  // Digest and size are taken anew from the published files, so they must describe the final
  // content, not an earlier state of it.
  for (const CsvSplitOutputReport& output : report->outputs) {
    EXPECT_EQ(output.sha256, sha256_hex(read_file(output.path))) << output.partitionKey;
    EXPECT_EQ(output.bytes, fs::file_size(output.path));
  }
}

TEST(CsvSplitRun, RecordPastTheSelectionBeforeTheSourceEndsFailsAndPublishesNothing) {
  // One record far in the future in the middle; the tail of the source looks normal.
  auto ticks = generate_ticks(utc_millis(2024, 1, 1), 3600000, 200);
  // Only the text of the line changes. Index 120 is the 121st record, and with the header as row 1
  // that gives the row 122 in the expected error.
  ticks[120].line = "2031.05.05 00:00:00.000,1.1,1.2,1";
  for (const CsvSplitMode mode : {CsvSplitMode::Year, CsvSplitMode::Month}) {
    SplitFixture f(ticks_csv(ticks), testing_support::kTickProfileJson, mode);
    auto report = run(f);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message(), HasSubstr("row 122: time_order"));
    // Work files may stay after the failure, but each name left below the output folder has to
    // belong to the work area.
    EXPECT_THAT(tree_of(f.spec.outputDir), testing::Each(HasSubstr(".mirok-split")));
  }
}

// The partitions an uninterrupted split of `csv` at UTC+02:00 publishes.
Files uninterrupted_partitions(const std::string& csv) {
  SplitFixture whole(csv, tick_profile_json("UTC+02:00"));
  // An empty result means that the run failed. It cannot be mistaken for a success, because a
  // split whose selection holds no records is itself an error.
  if (!run(whole)) return {};
  Files files = published(whole.spec.outputDir);
  files.erase("EURUSD-split-report.json");
  return files;
}

TEST(CsvSplitRun, CancelLeavesACheckpointAndResumeEndsAsAnUninterruptedRun) {
  const std::string csv = ticks_csv(multi_year_ticks());
  const Files expected = uninterrupted_partitions(csv);
  ASSERT_FALSE(expected.empty());

  SplitFixture f(csv, tick_profile_json("UTC+02:00"));
  f.spec.progressEveryRecords = 100;
  std::atomic<bool> cancel{false};
  std::vector<CsvSplitProgress> seen;
  auto stop_midway = [&](const CsvSplitProgress& p) {
    seen.push_back(p);
    // The count 1700 is a multiple of the progress interval of 100, so the sink sees it, but not
    // of the checkpoint interval of 500. A checkpoint at 1700 therefore comes from the
    // cancellation, not from the regular interval, whose last one would be at 1500.
    if (p.stage == CsvSplitStage::Splitting && p.recordsRead == 1700) cancel = true;
  };
  auto cancelled = run(f, CsvSplitStartMode::Fresh, stop_midway, 500, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ConverterError::Kind::Cancelled));

  auto checkpoint = load_csv_split_checkpoint(checkpoint_paths(f.work_dir()));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_EQ(checkpoint->status, CsvSplitCheckpointStatus::InProgress);
  EXPECT_EQ(checkpoint->recordsRead, 1700u);
  // The next unread byte starts record 1701 (row 1702), the line after 1700 data lines.
  std::size_t offset = 0;
  // Steps over 1701 line ends, the header's and those of 1700 records. This works because no field
  // in the source contains a line break.
  for (int line = 0; line < 1701; ++line) offset = csv.find('\n', offset) + 1;
  EXPECT_EQ(checkpoint->nextInputByte, offset);
  // The recorded length must match what is on disk; if bytes were still held in a buffer at the
  // checkpoint, a resume would continue from a length the file does not have.
  for (const PartitionState& partition : checkpoint->partitions) {
    EXPECT_EQ(partition.workLen, fs::file_size(partition.workPath)) << partition.plan.partitionKey;
  }
  EXPECT_FALSE(fs::exists(f.spec.outputDir / "EURUSD-split-report.json"));

  cancel = false;
  auto resumed = run(f, CsvSplitStartMode::Resume);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(resumed->resumed);
  // A resumed run keeps the start time of the first attempt, and its record count covers both
  // attempts, not just what was read after the resume.
  EXPECT_EQ(resumed->startedUnixMillis, checkpoint->startedUnixMillis);
  EXPECT_EQ(resumed->inputRecordsRead, multi_year_ticks().size());
  Files files = published(f.spec.outputDir);
  files.erase("EURUSD-split-report.json");
  EXPECT_EQ(files, expected);
}

// Each case damages or alters only the current checkpoint and leaves the previous one intact. A
// copy that fails its checks must send the resume to the previous one, while a copy that merely
// lacks its digest is still usable. Either way the partitions must match the uninterrupted run, so
// records written after the older checkpoint may not appear twice.
TEST(CsvSplitRun, ADamagedOrMismatchedCheckpointFallsBackAndAnUndigestedOneStillResumes) {
  const std::string csv = ticks_csv(multi_year_ticks());
  const Files expected = uninterrupted_partitions(csv);
  ASSERT_FALSE(expected.empty());

  const auto drop_digest = [](std::string text) {
    // Erases from the comma before the digest up to the end of the digest's own line. Taking that
    // comma along keeps the remaining JSON well formed, so the text is not rejected as a syntax
    // error.
    const std::size_t at = text.find(",\n  \"contentSha256\"");
    EXPECT_NE(at, std::string::npos);
    return text.erase(at, text.find('\n', at + 2) - at);
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;
  };
  const Case cases[] = {
      // One flipped bit of a digit of the source offset: still a number, still parses.
      {"a flipped bit",
       [](std::string text) {
         // The key with its quotes, colon and space is 17 characters long, which puts the position
         // on the first digit. Flipping the lowest bit swaps neighbouring digits, such as 4 and 5,
         // so the result stays a number and the digest has to reveal the change.
         const std::size_t at = text.find("\"nextInputByte\": ") + 17;
         text[at] ^= 1;
         return text;
       }},
      {"torn", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
      // Reads, digest and all, but its counters cannot be those of any run.
      {"records read not those copied and skipped",
       [drop_digest](const std::string& text) {
         std::string changed = drop_digest(text);
         // The key and its separator take 18 characters, and a 1 in front of the digits turns a
         // count of 0 into 10. The digest is dropped first, so that the counters themselves must
         // give the change away.
         const std::size_t at = changed.find("\"recordsSkipped\": ") + 18;
         changed.insert(at, "1");
         return changed;
       }},
      {"written before checkpoints had a digest", drop_digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f(csv, tick_profile_json("UTC+02:00"));
    f.spec.progressEveryRecords = 100;
    std::atomic<bool> cancel{false};
    auto stop_midway = [&](const CsvSplitProgress& p) {
      if (p.stage == CsvSplitStage::Splitting && p.recordsRead == 1700) cancel = true;
    };
    ASSERT_FALSE(run(f, CsvSplitStartMode::Fresh, stop_midway, 500, &cancel));
    const CheckpointPaths paths = checkpoint_paths(f.work_dir());
    // The fallback needs a second checkpoint. Stopping at 1700 with an interval of 500 guarantees
    // that several were written before the last one.
    ASSERT_TRUE(fs::exists(paths.previous));
    write_file(paths.current, c.change(read_file(paths.current)));

    cancel = false;
    auto resumed = run(f, CsvSplitStartMode::Resume);
    ASSERT_TRUE(resumed) << resumed.error().message();
    Files files = published(f.spec.outputDir);
    files.erase("EURUSD-split-report.json");
    EXPECT_EQ(files, expected);
  }
}

// Checkpoints that read, digest and all, but that no run could have written: each is
// refused (alone, naming it), and with the previous checkpoint beside it the resume goes
// on from that one.
TEST(CsvSplitRun, AResealedCheckpointItsRunCouldNotHaveWrittenIsRefused) {
  const std::string csv = ticks_csv(multi_year_ticks());
  const Files expected = uninterrupted_partitions(csv);
  // Adding 2^63 to two counts raises their sum by 2^64, which is zero in 64-bit arithmetic. A
  // plain sum would still match the total, so the check has to notice the overflow.
  constexpr std::uint64_t kHalfWrap = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::function<void(CsvSplitCheckpoint&, const std::string&)> edit;
    const char* refusal;
  };
  const Case cases[] = {
      {"the offset one byte on",
       [](CsvSplitCheckpoint& c, const std::string&) { c.nextInputByte += 1; },
       "does not follow the record it took last"},
      {"the offset one record back",
       [](CsvSplitCheckpoint& c, const std::string& source) {
         // The offset points just past a line end, so searching from two bytes before it skips
         // that line end and finds the one before. The result is the start of the last record
         // taken, which a resume would then copy a second time.
         c.nextInputByte = source.rfind('\n', c.nextInputByte - 2) + 1;
       },
       "does not follow the record it took last"},
      {"partition counts that add up only modulo 2^64",
       [](CsvSplitCheckpoint& c, const std::string&) {
         ASSERT_GE(c.partitions.size(), 2u);
         c.partitions[0].recordCount += kHalfWrap;
         c.partitions[1].recordCount += kHalfWrap;
       },
       "CSV split checkpoint counters do not add up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f(csv, tick_profile_json("UTC+02:00"));
    f.spec.progressEveryRecords = 100;
    std::atomic<bool> cancel{false};
    auto stop_midway = [&](const CsvSplitProgress& p) {
      if (p.stage == CsvSplitStage::Splitting && p.recordsRead == 1700) cancel = true;
    };
    ASSERT_FALSE(run(f, CsvSplitStartMode::Fresh, stop_midway, 500, &cancel));
    const CheckpointPaths paths = checkpoint_paths(f.work_dir());
    auto checkpoint = csv_split_checkpoint_from_text(read_file(paths.current));
    ASSERT_TRUE(checkpoint) << checkpoint.error().message();
    c.edit(*checkpoint, csv);
    // Writing the text anew gives the edited values a matching digest, so the refusal has to come
    // from what the checkpoint says, not from damage to it.
    auto resealed = csv_split_checkpoint_text(*checkpoint);
    ASSERT_TRUE(resealed);
    write_file(paths.current, *resealed);
    const std::string previous = read_file(paths.previous);
    // With the previous checkpoint still there the resume would quietly fall back to it and the
    // refusal would not be seen. Its content is kept in memory and put back for the second half.
    fs::remove(paths.previous);

    cancel = false;
    auto refused = run(f, CsvSplitStartMode::Resume);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(c.refusal));
    // The two offset refusals must also name the checkpoint's path; for the counters only the
    // message is compared.
    if (std::string_view(c.refusal).starts_with("does not follow")) {
      EXPECT_THAT(refused.error().message(), HasSubstr(paths.current.string()));
    }

    write_file(paths.previous, previous);
    auto resumed = run(f, CsvSplitStartMode::Resume);
    ASSERT_TRUE(resumed) << resumed.error().message();
    Files files = published(f.spec.outputDir);
    files.erase("EURUSD-split-report.json");
    EXPECT_EQ(files, expected);
  }
}

// The checks at the end report the same stage: a report that would move the stage's
// bytes or partitions backwards is not passed on.
TEST(CsvSplitRun, VerifyingProgressNeverGoesBackwards) {
  // Steps of three hours for 2000 ticks cover 250 days, so the monthly split has nine partitions
  // to verify and the progress has several steps in which it could go backwards.
  SplitFixture f(ticks_csv(generate_ticks(utc_millis(2024, 1, 1), 3 * 3600000, 2000)));
  std::vector<CsvSplitProgress> verifying;
  auto keep = [&verifying](const CsvSplitProgress& p) {
    if (p.stage == CsvSplitStage::Verifying) verifying.push_back(p);
  };
  auto report = run(f, CsvSplitStartMode::Fresh, keep);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_FALSE(verifying.empty());
  for (std::size_t i = 1; i < verifying.size(); ++i) {
    EXPECT_GE(verifying[i].bytesRead, verifying[i - 1].bytesRead) << i;
    EXPECT_GE(verifying[i].completedPartitions, verifying[i - 1].completedPartitions) << i;
  }
  // The last report of the stage must count every partition as done, so holding back backward
  // reports may not swallow the final one.
  EXPECT_EQ(verifying.back().completedPartitions, report->outputs.size());
}

TEST(CsvSplitRun, ATimeRangeResumedAfterItsEndReadsNothingMore) {
  const auto& ticks = multi_year_ticks();
  SplitFixture f(ticks_csv(ticks), tick_profile_json("UTC+02:00"), CsvSplitMode::TimeRange);
  f.spec.rangeStartEpochMillis = ticks[100].utc_millis;
  // The end lies one millisecond past tick 300, which includes it: ticks 100 to 300 are selected,
  // 201 records.
  f.spec.rangeEndEpochMillis = ticks[300].utc_millis + 1;
  // The work area as it stood while the partition was checked, after reading had ended
  // at the range's end: what a run interrupted there leaves behind.
  const fs::path saved = f.dir / "saved-work";
  auto keep_work_area = [&](const CsvSplitProgress& p) {
    // The stage is reported more than once, and the first report is the one wanted. Copying again
    // would also fail on files that already exist.
    if (p.stage == CsvSplitStage::Verifying && !fs::exists(saved)) {
      fs::copy(f.work_dir(), saved, fs::copy_options::recursive);
    }
  };
  auto whole = run(f, CsvSplitStartMode::Fresh, keep_work_area);
  ASSERT_TRUE(whole) << whole.error().message();
  // Removing the whole output folder takes the published report with it; left in place, that
  // report could answer the resume by itself. The work folder is created before the copy because a
  // recursive copy makes the last directory but not its missing parents.
  fs::remove_all(f.spec.outputDir);
  fs::create_directories(f.work_dir());
  fs::copy(saved, f.work_dir(), fs::copy_options::recursive);

  auto resumed = run(f, CsvSplitStartMode::Resume);
  ASSERT_TRUE(resumed) << resumed.error().message();
  // These counts can match only if the resume recognises that reading had ended: taking even one
  // more record would raise the number read and skipped.
  EXPECT_EQ(resumed->inputRecordsRead, whole->inputRecordsRead);
  EXPECT_EQ(resumed->skippedRecords, whole->skippedRecords);
  EXPECT_EQ(resumed->selectedRecords, whole->selectedRecords);
  // The resumed run must still know that it stopped at the end of the range and not at the end of
  // the source.
  EXPECT_FALSE(resumed->sourceFullyScanned);
}

TEST(CsvSplitRun, ProgressAtItsIntervalAndOnlyFilledMonthsGetFiles) {
  // January and March 2024, nothing in February.
  auto ticks = generate_ticks(utc_millis(2024, 1, 1), 600000, 1250);
  auto march = generate_ticks(utc_millis(2024, 3, 1), 600000, 1250);
  ticks.insert(ticks.end(), march.begin(), march.end());
  SplitFixture f(ticks_csv(ticks));
  std::vector<CsvSplitProgress> seen;
  auto report =
      run(f, CsvSplitStartMode::Fresh, [&](const CsvSplitProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(report) << report.error().message();

  std::vector<std::uint64_t> splitting;
  for (const CsvSplitProgress& p : seen) {
    if (p.stage != CsvSplitStage::Splitting) continue;
    splitting.push_back(p.recordsRead);
    EXPECT_EQ(p.totalPartitions, 3u);  // February stays planned
  }
  // The reports come at multiples of 1000. The 2500 records end between two of them, and no extra
  // report is made for the remainder.
  EXPECT_EQ(splitting, (std::vector<std::uint64_t>{1000, 2000}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().stage, CsvSplitStage::Preflight);
  const auto finalizing = std::find_if(seen.begin(), seen.end(), [](const CsvSplitProgress& p) {
    return p.stage == CsvSplitStage::Finalizing;
  });
  ASSERT_NE(finalizing, seen.end());
  // The empty month is dropped before publication, so the total goes from the three planned
  // partitions to the two that received records.
  EXPECT_EQ(finalizing->totalPartitions, 2u);
  EXPECT_EQ(finalizing->completedPartitions, 2u);
  EXPECT_EQ(testing_support::names_in(f.spec.outputDir),
            (std::vector<std::string>{"EURUSD-split-report.json", "EURUSD_2024-01.csv",
                                      "EURUSD_2024-03.csv"}));
}

// The quotes around 1.2 are dropped because the value needs none, while the field with a comma and
// the one with inner quotes keep theirs. The second record passes through unchanged.
TEST(CsvSplitRun, OutputsKeepTheBomAndLineEndsAndQuoteOnlyWhatNeedsIt) {
  const std::string csv =
      "\xEF\xBB\xBF"
      "Time,Bid,Ask,Volume\r\n"
      "2024.01.02 00:00:00.000,\"1,1\",\"1.2\",\"say \"\"hi\"\"\"\r\n"
      "2024.01.02 00:00:01.000,1.1,1.2,3\r\n";
  SplitFixture f(csv, tick_profile_json("UTC", true));
  f.spec.outputDir = f.dir / "new" / "folder";
  auto report = run(f);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(read_file(f.spec.outputDir / "EURUSD_2024-01.csv"),
            "\xEF\xBB\xBF"
            "Time,Bid,Ask,Volume\r\n"
            "2024.01.02 00:00:00.000,\"1,1\",1.2,\"say \"\"hi\"\"\"\r\n"
            "2024.01.02 00:00:01.000,1.1,1.2,3\r\n");
}

// The range from 10:30 to 11:30 lies inside the source, so the preflight cannot refuse it for
// missing overlap. That it holds no record shows only after reading, when a work area already
// exists and has to be removed.
TEST(CsvSplitRun, ASelectionWithoutRecordsFailsAndLeavesNoWorkArea) {
  const std::string csv =
      "Time,Bid,Ask,Volume\n2024.01.02 10:00:00.000,1,2,3\n2024.01.02 12:00:00.000,1,2,3\n";
  SplitFixture f(csv, testing_support::kTickProfileJson, CsvSplitMode::TimeRange);
  f.spec.rangeStartEpochMillis = utc_millis(2024, 1, 2, 10, 30);
  f.spec.rangeEndEpochMillis = utc_millis(2024, 1, 2, 11, 30);
  auto report = run(f);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "invalid argument: CSV split selected range contains zero records");
  EXPECT_FALSE(fs::exists(f.work_dir()));
}

TEST(CsvSplitRun, FreshStartsRefuseAWorkAreaWithACheckpointWhichRestartClears) {
  SplitFixture f(ticks_csv(generate_ticks(utc_millis(2024, 1, 1), 60000, 50)));
  // The content is no usable checkpoint, yet the fresh start refuses: the file's presence is
  // enough, and the user has to choose between resume and restart.
  write_file(f.work_dir() / "checkpoint.json", "{}");
  auto fresh = run(f);
  ASSERT_FALSE(fresh);
  EXPECT_THAT(fresh.error().message(), HasSubstr("use resume or restart"));
  // A work file that belongs to no planned partition must go as well, since the work folder has to
  // be gone after the restart.
  write_file(f.work_dir() / "stale.csv.work", "left over");
  auto restarted = run(f, CsvSplitStartMode::Restart);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_FALSE(fs::exists(f.work_dir()));
  // Its published report answers a resume, as for a run killed in its clean-up; without
  // it there is nothing to resume.
  auto resume_done = run(f, CsvSplitStartMode::Resume);
  ASSERT_TRUE(resume_done) << resume_done.error().message();
  EXPECT_EQ(resume_done->outputs, restarted->outputs);
  // The report is the last trace of the finished run. The partitions stay in place but do not
  // count as something to resume.
  fs::remove(f.out("EURUSD-split-report.json"));
  auto resume_nothing = run(f, CsvSplitStartMode::Resume);
  ASSERT_FALSE(resume_nothing);
  EXPECT_THAT(resume_nothing.error().message(), HasSubstr("CSV split checkpoint not found in"));
}

// What a run killed before its first checkpoint leaves is cleared by a fresh start.
TEST(CsvSplitRun, AFreshStartClearsAWorkAreaWithoutACheckpoint) {
  SplitFixture f(ticks_csv(generate_ticks(utc_millis(2024, 1, 1), 60000, 50)));
  write_file(f.work_dir() / "2024-01.csv.work", "left over");
  // Unlike a checkpoint, leftover work files hold nothing a run could continue from, so no choice
  // is asked of the user.
  auto fresh = run(f);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fs::exists(f.work_dir()));
}

// Changes are made from inside the progress callback, after the preflight has measured the source.
// Each must be noticed before anything is published, whether it hits the source while records are
// copied, the source during verification, or a work file that is already complete.
TEST(CsvSplitRun, ChangesToSourceOrWorkFilesBeforePublicationFailTheRun) {
  const std::string csv = ticks_csv(multi_year_ticks());
  const struct {
    CsvSplitStage stage;
    bool tamper_work_file;  // else the source is touched
    std::string message;
  } cases[] = {
      {CsvSplitStage::Splitting, false, "CSV split source changed"},
      {CsvSplitStage::Verifying, false, "CSV split source changed"},
      {CsvSplitStage::Splitting, true, "CSV split verification counts or bounds mismatch"},
  };
  for (const auto& c : cases) {
    SplitFixture f(csv, tick_profile_json("UTC+02:00"), CsvSplitMode::Year);
    bool done = false;
    auto tamper = [&](const CsvSplitProgress& p) {
      if (done || p.stage != c.stage) return;
      // Waits until 2023 is being written, because by then the work file for 2022 is finished and
      // no later write by the run can cover up the change.
      if (c.tamper_work_file && p.currentPartition != "2023") return;
      done = true;
      if (c.tamper_work_file) {
        // A finished year's work file repeats its last record while the next one is written.
        const fs::path work = f.work_dir() / "2022.csv.work";
        const std::string content = read_file(work);
        // The search starts before the final newline and so finds the one that ends the line
        // before; one further is the start of the last record. Its copy has the same time and
        // keeps the order intact, so the record count has to expose it.
        const std::size_t last_line = content.rfind('\n', content.size() - 2) + 1;
        std::ofstream(work, std::ios::app) << content.substr(last_line);
      } else {
        // The bytes and the size stay the same and only the modification time moves, which must
        // already count as a change. Five seconds is enough to show on file systems with coarse
        // timestamps.
        fs::last_write_time(f.spec.input,
                            fs::last_write_time(f.spec.input) + std::chrono::seconds(5));
      }
    };
    auto report = run(f, CsvSplitStartMode::Fresh, tamper);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message(), HasSubstr(c.message));
    EXPECT_THAT(tree_of(f.spec.outputDir), testing::Each(HasSubstr(".mirok-split")));
  }
}

// The file appears after the preflight found the target free, so the check at the start cannot
// catch it; the move itself must refuse to replace an existing file unless overwriting was
// requested.
TEST(CsvSplitRun, ATargetThatAppearsBeforeTheCommitIsKeptUnlessOverwriteIsSet) {
  const std::string csv = ticks_csv(multi_year_ticks());
  for (const bool overwrite : {false, true}) {
    SplitFixture f(csv, tick_profile_json("UTC+02:00"), CsvSplitMode::Year);
    f.spec.overwrite = overwrite;
    const fs::path target = f.out("EURUSD_2023.csv");
    auto user_file = [&](const CsvSplitProgress& p) {
      // Finalizing is reported before the moves begin, which makes this the last moment to place a
      // file in their way.
      if (p.stage == CsvSplitStage::Finalizing) write_file(target, "mine");
    };
    auto report = run(f, CsvSplitStartMode::Fresh, user_file);
    if (!overwrite) {
      ASSERT_FALSE(report);
      EXPECT_TRUE(report.error().is(ConverterError::Kind::OutputExists));
      EXPECT_EQ(read_file(target), "mine");
      // The earlier partition's move was rolled back; nothing else is published.
      EXPECT_EQ(testing_support::names_in(f.spec.outputDir),
                (std::vector<std::string>{".mirok-split", "EURUSD_2023.csv"}));
    } else {
      ASSERT_TRUE(report) << report.error().message();
      EXPECT_NE(read_file(target), "mine");
      EXPECT_EQ(testing_support::names_in(f.spec.outputDir),
                (std::vector<std::string>{"EURUSD-split-report.json", "EURUSD_2021.csv",
                                          "EURUSD_2022.csv", "EURUSD_2023.csv"}));
    }
  }
}

// Takes one run through three resumes. The first finds a user's report at the target and must
// refuse, the second finishes once that file is gone, and the third starts from a state as if the
// process had stopped after its commit. A finalizing checkpoint therefore lets a run take back its
// own files, but not a stranger's.
TEST(CsvSplitRun, FinalizingResumeReplacesOnlyWhatThisRunPublished) {
  const std::string csv = ticks_csv(multi_year_ticks());
  SplitFixture f(csv, tick_profile_json("UTC+02:00"), CsvSplitMode::Year);
  const fs::path report_path = f.out("EURUSD-split-report.json");

  // A user's file at the report's target stops the commit after the finalizing checkpoint.
  auto user_file = [&](const CsvSplitProgress& p) {
    if (p.stage == CsvSplitStage::Finalizing) write_file(report_path, "user report");
  };
  ASSERT_FALSE(run(f, CsvSplitStartMode::Fresh, user_file));
  auto checkpoint = load_csv_split_checkpoint(checkpoint_paths(f.work_dir()));
  ASSERT_TRUE(checkpoint);
  ASSERT_EQ(checkpoint->status, CsvSplitCheckpointStatus::Finalizing);

  // The resume does not take the user's file for one of its own.
  auto resumed = run(f, CsvSplitStartMode::Resume);
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().is(ConverterError::Kind::OutputExists)) << resumed.error().message();
  EXPECT_EQ(read_file(report_path), "user report");

  fs::remove(report_path);
  // Interrupted after its commit, before the work area was removed: the partitions and
  // the report at the targets are this run's own and are published again.
  const fs::path saved = f.dir / "saved-work";
  auto keep_work_area = [&](const CsvSplitProgress& p) {
    if (p.stage == CsvSplitStage::Finalizing)
      fs::copy(f.work_dir(), saved, fs::copy_options::recursive);
  };
  auto finished = run(f, CsvSplitStartMode::Resume, keep_work_area);
  ASSERT_TRUE(finished) << finished.error().message();
  // Remembers what the finished run published, as the measure for publishing it again.
  const Files first = published(f.spec.outputDir);
  fs::create_directories(f.work_dir());
  fs::copy(saved, f.work_dir(), fs::copy_options::recursive);
  // The saved copy dates from before the moves and still holds the work files. A commit would have
  // moved them away, so they are removed to leave each partition at its target only, from where
  // the resume has to fetch it.
  for (const PartitionState& partition : checkpoint->partitions) fs::remove(partition.workPath);
  auto again = run(f, CsvSplitStartMode::Resume);
  ASSERT_TRUE(again) << again.error().message();
  Files second = published(f.spec.outputDir);
  Files first_outputs = first;
  // The report belongs to the single run, so the comparison covers the partitions.
  first_outputs.erase("EURUSD-split-report.json");
  second.erase("EURUSD-split-report.json");
  EXPECT_EQ(second, first_outputs);
  EXPECT_FALSE(fs::exists(f.spec.outputDir / ".mirok-split"));
}

// The start's own check is taken only when it was made for the state the run finds: one
// made for a finalizing resume skipped the output-absence check, which a fresh run needs.
TEST(CsvSplitRun, AStartCheckMadeForAnotherCheckpointStateIsCheckedAgain) {
  const std::string csv = ticks_csv(generate_ticks(utc_millis(2024, 1, 1), 60000, 50));
  SplitFixture f(csv);
  static const std::atomic<bool> never{false};
  CsvSplitRunOptions options = split_options();
  auto prepared = prepare_csv_split_start(f.spec, options.runId, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // No checkpoint exists yet, so the prepared start must not be marked as finalizing. That matches
  // what the run finds, and it can use the preparation.
  EXPECT_FALSE(prepared->finalizing);
  options.prepared = std::make_shared<const CsvSplitPreparedStart>(*prepared);
  auto first = run_csv_split(f.spec, options, never, {});
  ASSERT_TRUE(first) << first.error().message();

  SplitFixture g(csv);
  write_file(g.out("EURUSD_2024-01.csv"), "mine");
  // With the check for existing outputs off, the preview succeeds although the target is occupied,
  // just as it would for a finalizing resume.
  auto preview = preflight_csv_split(g.spec, false);
  ASSERT_TRUE(preview) << preview.error().message();
  auto profile = load_csv_profile(g.spec.profile);
  ASSERT_TRUE(profile);
  // The true marks the preparation as made for a finalizing checkpoint, while the new fixture has
  // no checkpoint. The run must see that the two disagree and check the outputs itself; trusting
  // the preparation would let it split the whole source first.
  options.prepared = std::make_shared<const CsvSplitPreparedStart>(
      CsvSplitPreparedStart{*preview, *profile, true});
  auto refused = run_csv_split(g.spec, options, never, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ConverterError::Kind::OutputExists));
  EXPECT_EQ(read_file(g.out("EURUSD_2024-01.csv")), "mine");
  // Refused before the work area was touched, not at the commit after a whole split.
  EXPECT_FALSE(fs::exists(g.work_dir()));
}

}  // namespace
}  // namespace mirok::core
