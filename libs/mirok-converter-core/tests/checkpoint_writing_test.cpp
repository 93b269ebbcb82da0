/*
 * Drives checkpoint writing and loading against real files in a scratch folder, then checks which
 * bytes end up on disk and which record a reader gets back. A record is built from the run's
 * counters and writer states, its work files are checked and synced, and the text goes to a next
 * file before current becomes previous and next becomes current. The tests interrupt that path by
 * laying out files by hand, deleting work files or breaking a writer, and expect the last complete
 * checkpoint to survive. The later tests cover checkpoints finished in the background and two
 * preparation steps: grouping finished segments and checking that work files still exist.
 */
#include "mirok/core/checkpoint_writing.h"
#include "production/background_checkpoint.h"
#include "production/checkpoint_writing_internal.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "run_checkpoint_fixtures.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using run_checkpoint_fixtures::file_bytes;
using run_checkpoint_fixtures::file_size_or_zero;
using testing_support::write_file;

// `from` must not be empty: an empty search text matches at every position, so the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a `to` that contains `from` is not replaced again:
    // "a" to "aa" turns "ba" into "baa" and stops.
    at += to.size();
  }
  return text;
}

// One fixed identity for all records built here, so that two checkpoint texts differ only in what
// the test varies.
InputIdentity handmade_identity() {
  return InputIdentity{"/data/EURUSD.csv",  20, 1, 20, std::string(64, 'a'), 20,
                       std::string(64, 'b')};
}

// A checkpoint file's text for a record that only differs in its counters.
std::string checkpoint_text(std::uint64_t valid_ticks, std::uint32_t schema = 1) {
  ConversionState state;
  state.valid_ticks = valid_ticks;
  state.checkpoints_written = 1;
  JobCheckpoint checkpoint =
      new_job_checkpoint("EURUSD-job", std::string(64, 'f'), handmade_identity(),
                         std::string(64, 'c'), JobCheckpointStatus::InProgress, state);
  // Set before the body is written, so the text carries the changed schema and stays well-formed
  // JSON: a reader must turn it down for its schema, not for its syntax.
  checkpoint.schema_version = schema;
  std::string text;
  EXPECT_TRUE(write_job_checkpoint_body(checkpoint, text));
  return text + "\n";
}

// Adds the two operations most of these tests repeat: writing a checkpoint of the fixture's
// current run, and telling which checkpoint a resume would pick.
class CheckpointWritingTest : public run_checkpoint_fixtures::RunOnDisk {
 protected:
  // Works on the fixture's own state and writers, so each call covers the rows fed so far. A
  // success raises state_.checkpoints_written by one and a failure leaves it alone, which the
  // failure tests rely on.
  Status checkpoint() {
    return write_conversion_checkpoint(paths_, "EURUSD-job", std::string(64, 'f'),
                                       handmade_identity(), std::string(64, 'c'),
                                       JobCheckpointStatus::InProgress, state_, writers_);
  }
  // Folds the outcome into one string, such as "10 from checkpoint.json", or the error message
  // when nothing loads. One comparison then checks both the record and the file it came from.
  std::string loaded() {
    auto summary = load_job_checkpoint(work_dir_);
    if (!summary) return summary.error().message();
    return std::to_string(summary->valid_ticks) + " from " +
           summary->checkpoint_path.filename().string();
  }
};

TEST_F(CheckpointWritingTest, FirstCheckpointOfAFreshRunIsTheFixtureText) {
  // The request is narrowed before the writers are opened, so that the checkpoint lists the same
  // outputs as the fixture text.
  request_.fxt_timeframes = {Timeframe::H1};
  request_.mt5_bar_csv = false;
  open_writers();
  {
    Status s = checkpoint();
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(state_.checkpoints_written, 1U);

  const std::string fixture = testing_support::fixture_text("checkpoint/in-progress-fresh.json");
  // The fixture's output directory is "/out"; the digest covers the real paths.
  auto without_digest = [](std::string text) {
    // `at` is the comma that ends the line before the digest and at + 1 its newline. Searching
    // from at + 2 therefore finds the end of the digest's own line, and the comma goes together
    // with that line.
    const std::size_t at = text.find(",\n  \"contentSha256\": \"");
    if (at != std::string::npos) text.erase(at, text.find('\n', at + 2) - at);
    return text;
  };
  const std::string written = *file_bytes(paths_.current);
  // The lambda returns its text unchanged when it finds no digest, so this proves that the written
  // file has one.
  EXPECT_NE(without_digest(written), written);
  // Removing the scratch root turns "<root>/out" into "/out", the form the fixture uses.
  EXPECT_EQ(without_digest(replace_all(written, root_.path().string(), "")),
            without_digest(fixture));
  // The digest left out of the comparison is checked here, by the reader, against the unmodified
  // file.
  EXPECT_TRUE(read_job_checkpoint_file(paths_.current));
  EXPECT_FALSE(fs::exists(paths_.previous));
  EXPECT_FALSE(fs::exists(paths_.next));
}

TEST_F(CheckpointWritingTest, WorkFilesAreDurableAndRereadCheckpointsWriteTheSameBytes) {
  open_writers();
  {
    Status s = checkpoint();
    ASSERT_TRUE(s) << s.error().message();
  }
  // Three valid rows, one rejected and one more valid give 4 valid ticks, 1 skipped row and 5 rows
  // consumed.
  feed_minutes(0, 3);
  feed_rejected_row();
  feed_minutes(3, 1);
  {
    Status s = checkpoint();
    ASSERT_TRUE(s) << s.error().message();
  }
  ASSERT_EQ(state_.checkpoints_written, 2U);
  const std::string second = *file_bytes(paths_.current);

  auto read = read_job_checkpoint_file(paths_.current);
  ASSERT_TRUE(read) << read.error();
  const JobCheckpoint& c = *read;
  EXPECT_EQ(c.checkpoints_written, 2U);
  EXPECT_EQ(c.valid_ticks, 4U);
  EXPECT_EQ(c.skipped_rows, 1U);
  // The position counts rejected rows too: a 20-byte header and 5 rows of 42 bytes make 230.
  // Counting only the 4 valid rows would make a resume read the last row again.
  EXPECT_EQ(c.next_input_byte, 20U + 5 * 42);
  // Every recorded length is on disk: the writers were synced before the file was written.
  ASSERT_EQ(c.fxt.size(), 2U);
  EXPECT_EQ(c.fxt[0].timeframe, Timeframe::H1);
  // A 728-byte header and one 56-byte record for each of the 4 valid ticks, 952 bytes in all; the
  // rejected row adds nothing.
  EXPECT_EQ(c.fxt[0].segments.at(0).work_len, 728U + 56 * 4);
  std::vector<std::pair<fs::path, std::uint64_t>> lengths;
  for (const auto& writer : c.fxt) {
    for (const auto& s : writer.segments) lengths.emplace_back(s.work_path, s.work_len);
  }
  lengths.emplace_back(c.hst.at(0).work_path, c.hst.at(0).work_len);
  lengths.emplace_back(c.mt5_tick->work_path, c.mt5_tick->work_len);
  lengths.emplace_back(c.mt5_bar->work_path, c.mt5_bar->work_len);
  lengths.emplace_back(c.reject->work_path, c.reject->work_len);
  for (const auto& [path, length] : lengths) {
    EXPECT_EQ(file_size_or_zero(path), length) << path;
  }
  ASSERT_TRUE(c.shared_m1 && c.shared_m1->current);
  // Minutes count from 0, so the fourth valid row opens the bar at minute 3. That bar is still
  // unfinished and must be in the record for a resume to go on with it.
  EXPECT_EQ(c.shared_m1->current->time, 1704153600 + 3 * 60);

  const CheckpointPaths copy = checkpoint_paths(root_ / "copy");
  // Only the destination changes; the work paths inside the record stay as read. Equal bytes show
  // that reading loses no field and that writing the same record twice gives the same text.
  ASSERT_TRUE(write_job_checkpoint(copy, c));
  EXPECT_EQ(file_bytes(copy.current), second);

  // The first checkpoint was demoted; nothing is left of the next file.
  auto first = read_job_checkpoint_file(paths_.previous);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->checkpoints_written, 1U);
  EXPECT_EQ(first->valid_ticks, 0U);
  EXPECT_FALSE(fs::exists(paths_.next));
}

// Each case lays out the three files as a crash at that step would leave them. A complete next
// file is never picked, even when it holds the newest record: until it is renamed, current or
// previous is the answer.
TEST_F(CheckpointWritingTest, ACrashAtEveryRotationStepLoadsTheNewestCompleteCheckpoint) {
  const std::string older = checkpoint_text(5);
  const std::string last = checkpoint_text(10);
  const std::string fresh = checkpoint_text(20);
  // Cut off after 100 bytes, as a write that was interrupted would leave it.
  const std::string partial = fresh.substr(0, 100);
  struct Case {
    const char* step;
    // An empty optional means that the file does not exist at that step.
    std::optional<std::string> current, previous, next;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"writing the next file", last, older, partial, "10 from checkpoint.json"},
      {"invalid current deleted", std::nullopt, older, fresh, "5 from checkpoint.previous.json"},
      {"previous deleted", last, std::nullopt, fresh, "10 from checkpoint.json"},
      {"current demoted", std::nullopt, last, fresh, "10 from checkpoint.previous.json"},
      {"rotation done", fresh, last, std::nullopt, "20 from checkpoint.json"},
      {"unusable current", "{\"schemaVersion\": 1", last, std::nullopt,
       "10 from checkpoint.previous.json"},
      {"older schema current", checkpoint_text(30, 2), last, std::nullopt,
       "10 from checkpoint.previous.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Files of the case before would otherwise stand in for ones this case leaves out.
    fs::remove_all(work_dir_);
    fs::create_directories(work_dir_);
    if (c.current) write_file(paths_.current, *c.current);
    if (c.previous) write_file(paths_.previous, *c.previous);
    if (c.next) write_file(paths_.next, *c.next);
    EXPECT_EQ(loaded(), c.expected);
  }

  fs::remove_all(work_dir_);
  // With only a complete next file on disk, loading fails and the message explains both files it
  // tried.
  write_file(paths_.next, fresh);
  EXPECT_EQ(loaded(), "resume/checkpoint error: no usable checkpoint in " + work_dir_.string() +
                          " (current: " + paths_.current.string() +
                          " is missing; previous: " + paths_.previous.string() + " is missing)");
}

// Current is demoted only when it is usable. Demoting the schema 2 file here would replace the one
// good checkpoint, with 5 ticks, by one that no reader accepts.
TEST_F(CheckpointWritingTest, AnUnusableCurrentFileIsDeletedAndThePreviousKept) {
  const std::string previous = checkpoint_text(5);
  write_file(paths_.previous, previous);
  write_file(paths_.current, checkpoint_text(7, 2));
  open_writers();
  {
    Status s = checkpoint();
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(file_bytes(paths_.previous), previous);
  // No rows were fed, so the new current file records 0 ticks.
  EXPECT_EQ(loaded(), "0 from checkpoint.json");

  // A folder in place of the current file cannot be deleted as an invalid checkpoint.
  fs::remove(paths_.current);
  fs::create_directories(paths_.current);
  Status written = checkpoint();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "I/O error at " + paths_.current.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(file_bytes(paths_.previous), previous);
}

// The cases also pin the order of the checks: syntax and fields, then schema and contract, then
// the digest. The changed contract name breaks the digest as well, yet the contract is what gets
// reported.
TEST_F(CheckpointWritingTest, ReadingOneFileGivesOneOfItsMessages) {
  const fs::path file = root_ / "checkpoint.json";
  const std::string valid = checkpoint_text(3);
  const std::string p = file.string();
  struct Case {
    std::optional<std::string> bytes;  // none: a folder
    std::string expected;              // empty: accepted
  };
  const std::vector<Case> cases = {
      {valid, ""},
      {valid + "\n  \t\r\n", ""},
      {valid + "x", "invalid JSON in " + p + ": trailing characters at line 34 column 1"},
      // A value changed in place that still parses.
      {replace_all(valid, "\"skippedRows\": 0", "\"skippedRows\": 1"),
       "checkpoint digest does not match its content in " + p},
      {replace_all(valid, "\"contentSha256\"", "\"writtenBy\": 1, \"contentSha256\""),
       "checkpoint digest does not match its content in " + p},
      {"{\"schemaVersion\": 1}",
       "invalid JSON in " + p + ": missing field `contract` at line 1 column 20"},
      {checkpoint_text(3, 2),
       "unsupported checkpoint contract in " + p + ": schema=2 contract=phase2-production-v1"},
      {replace_all(valid, "phase2-production-v1", "phase3-production-v1"),
       "unsupported checkpoint contract in " + p + ": schema=1 contract=phase3-production-v1"},
      {std::nullopt, p + " is missing"},
  };
  for (const Case& c : cases) {
    // Clears a file or a folder alike, since a case may leave either at this path.
    fs::remove_all(file);
    if (c.bytes) {
      write_file(file, *c.bytes);
    } else {
      // A folder at the path is reported as missing, just like no file at all.
      fs::create_directories(file);
    }
    auto read = read_job_checkpoint_file(file);
    EXPECT_EQ(read ? std::string() : read.error(), c.expected);
  }
  fs::remove_all(file);
  EXPECT_EQ(read_job_checkpoint_file(file).error(), p + " is missing");
}

TEST_F(CheckpointWritingTest, ADeletedWorkAreaStopsTheCheckpointBeforeAnyFileChanges) {
  open_writers();
  feed_minutes(0, 2);
  {
    Status s = checkpoint();
    ASSERT_TRUE(s) << s.error().message();
  }
  const std::string current = *file_bytes(paths_.current);
  feed_minutes(2, 1);

  // One work file gone: the checkpoint would describe bytes nobody can publish.
  fs::remove(work_dir_ / "mt5-ticks.work");
  Status written = checkpoint();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "I/O error at " + (work_dir_ / "mt5-ticks.work").string() +
                                           ": No such file or directory (os error 2)");
  EXPECT_EQ(state_.checkpoints_written, 1U);
  EXPECT_EQ(file_bytes(paths_.current), current);
  EXPECT_FALSE(fs::exists(paths_.previous));
  EXPECT_FALSE(fs::exists(paths_.next));

  // The whole work area gone: it is not recreated around the open files.
  fs::remove_all(work_dir_);
  // The error now names the H1 segment instead of the tick file, because that segment is checked
  // first and is gone too.
  written = checkpoint();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "I/O error at " +
                                           (work_dir_ / "fxt-H1-seg-00001.work").string() +
                                           ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(work_dir_));
  EXPECT_EQ(state_.checkpoints_written, 1U);
}

TEST_F(CheckpointWritingTest, AFailingWriterLeavesTheCheckpointFilesUnchanged) {
  open_writers();
  feed_minutes(0, 2);
  {
    Status s = checkpoint();
    ASSERT_TRUE(s) << s.error().message();
  }
  const std::string current = *file_bytes(paths_.current);
  writers_.hst.at(0).file = WorkFile();  // its checkpoint can no longer sync

  Status written = checkpoint();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(state_.checkpoints_written, 1U);
  EXPECT_EQ(file_bytes(paths_.current), current);
  // No next file is left either, so the failed sync ended the checkpoint before the rotation
  // touched anything.
  EXPECT_FALSE(fs::exists(paths_.next));
  EXPECT_FALSE(fs::exists(paths_.previous));
}

// Checkpoints made durable off the run's thread: two may be under way, their records
// land in the order they were started, and a failed one keeps every later record off
// the disk, since those would claim progress past a point that never became durable.
TEST_F(CheckpointWritingTest, CheckpointsUnderWayLandInOrderAndAFailureStopsTheLaterOnes) {
  using production_detail::BackgroundCheckpoint;
  fs::create_directories(work_dir_);
  // Both counters get the same number, so each record can be recognised by its tick count once it
  // is on disk.
  auto record = [](std::uint64_t valid_ticks) {
    ConversionState state;
    state.valid_ticks = valid_ticks;
    state.checkpoints_written = valid_ticks;
    return new_job_checkpoint("EURUSD-job", std::string(64, 'f'), handmade_identity(),
                              std::string(64, 'c'), JobCheckpointStatus::InProgress, state);
  };
  {
    BackgroundCheckpoint background;
    for (std::uint64_t ticks = 1; ticks <= 5; ++ticks) {
      // With two checkpoints already under way, start waits for the oldest and returns its result,
      // so a failure seen here may belong to an earlier record.
      Status started = background.start(paths_, record(ticks), DeferredSyncs());
      ASSERT_TRUE(started) << started.error().message();
    }
    background.follow(paths_, record(6), DeferredSyncs());
    // The files may be read only after this wait; before it, records could still be on their way
    // to disk.
    Status all = background.wait();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(loaded(), "6 from checkpoint.json");
    auto previous = read_job_checkpoint_file(paths_.previous);
    ASSERT_TRUE(previous) << previous.error();
    // Current holds 6 and previous 5, which shows that the last two records landed one after the
    // other, in order.
    EXPECT_EQ(previous->valid_ticks, 5U);
  }

  const std::string current = *file_bytes(paths_.current);
  // A folder under a plain file can be neither created nor written.
  write_file(root_ / "not-a-folder", "x");
  const CheckpointPaths unwritable = checkpoint_paths(root_ / "not-a-folder" / "job");
  BackgroundCheckpoint background;
  // The failure of record 7 does not show here; it comes out at a later start or wait.
  background.follow(unwritable, record(7), DeferredSyncs());
  background.follow(paths_, record(8), DeferredSyncs());
  // Two under way: the third waits for the oldest and answers its failure.
  Status third = background.start(paths_, record(9), DeferredSyncs());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), ConverterError::Kind::Io);
  EXPECT_NE(third.error().message().find("not-a-folder"), std::string::npos)
      << third.error().message();
  EXPECT_TRUE(background.wait());  // reported once
  // Current still holds record 6: neither 8, already queued behind the failure, nor 9, refused by
  // start, reached the disk although their own paths are writable.
  EXPECT_EQ(file_bytes(paths_.current), current);
  EXPECT_FALSE(fs::exists(paths_.next));
}

TEST(CheckpointPreparationTest, FinishedSegmentsAreGroupedByTimeframeInEnumerationOrder) {
  // The record count follows from the index, 10 for segment 1 and 20 for segment 2, so the checks
  // below can tell that a whole state moved and not just its index.
  auto segment = [](Timeframe timeframe, std::uint32_t index) {
    FxtSegmentState state;
    state.timeframe = timeframe;
    state.segment_index = index;
    state.record_count = 10 * index;
    FinishedOutput output;
    output.state = std::make_shared<const FxtSegmentState>(state);
    return output;
  };
  // Finished in request order H1, M1; H1's segments out of order on purpose.
  const std::vector<FinishedOutput> outputs = {segment(Timeframe::H1, 2), segment(Timeframe::H1, 1),
                                               segment(Timeframe::M1, 1), FinishedOutput{}};

  // The last output has no segment state and must add no group. M1 comes first although H1 was
  // requested first, and H1's segments are put in index order.
  std::vector<FxtWriterCheckpoint> groups = group_finished_fxt_segments(outputs);
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups[0].timeframe, Timeframe::M1);
  ASSERT_EQ(groups[0].segments.size(), 1U);
  EXPECT_EQ(groups[0].segments[0].segment_index, 1U);
  EXPECT_EQ(groups[1].timeframe, Timeframe::H1);
  ASSERT_EQ(groups[1].segments.size(), 2U);
  EXPECT_EQ(groups[1].segments[0].segment_index, 1U);
  EXPECT_EQ(groups[1].segments[0].record_count, 10U);
  EXPECT_EQ(groups[1].segments[1].segment_index, 2U);
  EXPECT_EQ(groups[1].segments[1].record_count, 20U);
}

TEST(CheckpointPreparationTest, WorkFilesWhoseWorkAreaWasDeletedStopTheCheckpoint) {
  const testing_support::ScratchDir scratch("mirok-checkpoint-writing");
  const fs::path& root = scratch.path();
  auto kept = create_work_file(root / "out" / "a.hst", root / "job" / "hst-H1.work");
  auto removed = create_work_file(root / "out" / "b.csv", root / "job" / "mt5-ticks.work");
  ASSERT_TRUE(kept && removed);
  const WorkFile* files[] = {&*kept, &*removed};
  // Passing while both files exist shows that the later failure comes from the removal alone.
  EXPECT_TRUE(require_work_files_linked(files));

  fs::remove(root / "job" / "mt5-ticks.work");
  // The first file is still in place, so the check has to go on past it to find the missing second
  // one, and its error names that path.
  Status checked = require_work_files_linked(files);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "I/O error at " +
                                           (root / "job" / "mt5-ticks.work").string() +
                                           ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mirok::core
