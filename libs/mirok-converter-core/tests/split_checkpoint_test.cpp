/*
 * Takes a CSV split checkpoint through the steps of a resume: it is written and loaded with a
 * fallback to the previous file, matched against the current request and plan, and used to cut a
 * partition's work file back to the recorded length. A one-partition sample feeds the tests, each
 * of which then spoils one thing at a time and expects a specific error. Loading judges the
 * checkpoint files alone; the work files on disk come in at matching, reopening and the length
 * check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_split/split_checkpoint.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::tick_profile;
using testing_support::write_file;

// The values agree with each other: 3 and 19 stand both in the totals and in the lone partition,
// and 19 lies within the plan's 10 to 20. `work_len` is only recorded; no work file is made, so a
// test that needs one writes it.
CsvSplitCheckpoint sample(const fs::path& dir, std::uint64_t work_len) {
  CsvSplitCheckpoint c;
  c.runId = "run-1";
  c.requestFingerprint = "fp";
  c.profileSha256 = "ps";
  c.inputIdentity.canonicalPath = "/src/EURUSD.csv";
  c.nextInputByte = 120;
  c.recordsRead = 3;
  c.recordsWritten = 3;
  c.previousEpochMillis = 19;
  c.startedUnixMillis = 1700000000000;
  c.partitions.push_back(PartitionState{{"2024-01", 10, 20, dir / "EURUSD_2024-01.csv"},
                                        dir / "work" / "2024-01.csv.work",
                                        work_len,
                                        3,
                                        11,
                                        19});
  return c;
}

// Copies the hash, input identity and plans out of the checkpoint, so the two match until a test
// changes one of them.
CsvSplitPreview preview_for(const CsvSplitCheckpoint& c) {
  CsvSplitPreview p;
  p.profileSha256 = c.profileSha256;
  p.inputIdentity = c.inputIdentity;
  for (const PartitionState& partition : c.partitions) p.outputs.push_back(partition.plan);
  return p;
}

TEST(CsvSplitCheckpoint, RoundTripsAndFallsBackToThePreviousFile) {
  ScratchDir dir;
  const CheckpointPaths paths = checkpoint_paths(dir / "work");
  const CsvSplitCheckpoint older = sample(dir.path(), 40);
  CsvSplitCheckpoint newer = sample(dir.path(), 60);
  newer.previousEpochMillis = 19;
  ASSERT_TRUE(write_csv_split_checkpoint(paths, older));
  // The second write keeps the first checkpoint as the previous file. The two differ in the
  // recorded work length, 60 against 40, which tells below which one was loaded.
  ASSERT_TRUE(write_csv_split_checkpoint(paths, newer));
  auto loaded = load_csv_split_checkpoint(paths);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, newer);

  // A current file without a required member is passed over for the previous one.
  std::string text = read_file(paths.current);
  // Must be spelled just as the writer prints it, comma included: if it were not found, erase
  // would throw on the npos position. Taking the comma too leaves valid JSON, so the missing field
  // is what gets reported.
  const std::string member = "\"sourceFullyScanned\": false,";
  text.erase(text.find(member), member.size());
  write_file(paths.current, text);
  loaded = load_csv_split_checkpoint(paths);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, older);

  // With both files unusable, the error gives the reason for each one, the current file first.
  write_file(paths.previous, "{");
  auto neither = load_csv_split_checkpoint(paths);
  ASSERT_FALSE(neither);
  EXPECT_THAT(neither.error().message(),
              HasSubstr("no valid CSV split checkpoint was found: " + paths.current.string() +
                        ": resume/checkpoint error: invalid checkpoint JSON: missing field "
                        "`sourceFullyScanned`"));
  EXPECT_THAT(neither.error().message(), HasSubstr("; " + paths.previous.string() + ": "));

  CsvSplitCheckpoint other_contract = older;
  other_contract.contract = "something-else";
  // The previous file is removed before and after this write, since the write may set the damaged
  // current file aside there. Only the file with the foreign contract is then left to load.
  fs::remove(paths.previous);
  ASSERT_TRUE(write_csv_split_checkpoint(paths, other_contract));
  fs::remove(paths.previous);
  auto unsupported = load_csv_split_checkpoint(paths);
  ASSERT_FALSE(unsupported);
  EXPECT_THAT(unsupported.error().message(),
              HasSubstr("unsupported CSV split checkpoint contract"));
}

TEST(CsvSplitCheckpoint, MatchesOnlyTheSameRequestAndIntactWorkFiles) {
  ScratchDir dir;
  const CsvSplitCheckpoint c = sample(dir.path(), 40);
  // 50 bytes against 40 recorded: a longer work file is accepted, because a run can write on after
  // its last checkpoint.
  write_file(c.partitions[0].workPath, std::string(50, 'x'));
  const CsvSplitPreview preview = preview_for(c);
  EXPECT_TRUE(match_csv_split_checkpoint(c, "run-1", "fp", preview));

  auto other_request = match_csv_split_checkpoint(c, "run-1", "other", preview);
  ASSERT_FALSE(other_request);
  EXPECT_THAT(other_request.error().message(),
              HasSubstr("does not match the current input, Profile, output"));

  CsvSplitPreview moved = preview;
  // One millisecond on the partition's end, 20 to 21, is enough to refuse the resume, although the
  // run id and fingerprint still match.
  moved.outputs[0].endEpochMillis = 21;
  auto replanned = match_csv_split_checkpoint(c, "run-1", "fp", moved);
  ASSERT_FALSE(replanned);
  EXPECT_THAT(replanned.error().message(),
              HasSubstr("partition no longer matches the request: 2024-01"));

  // The 10 missing bytes were counted as written and cannot be recovered by cutting, so a shorter
  // file is refused.
  write_file(c.partitions[0].workPath, std::string(30, 'x'));
  auto shorter = match_csv_split_checkpoint(c, "run-1", "fp", preview);
  ASSERT_FALSE(shorter);
  EXPECT_THAT(shorter.error().message(),
              HasSubstr("CSV split work output is shorter than checkpoint: 30 < 40 (" +
                        c.partitions[0].workPath.string() + ")"));
  // A finalizing checkpoint's work files may already be published: not checked here.
  CsvSplitCheckpoint finalizing = c;
  // The work file still has only 30 bytes here, so it is the status alone that lets this match
  // succeed.
  finalizing.status = CsvSplitCheckpointStatus::Finalizing;
  EXPECT_TRUE(match_csv_split_checkpoint(finalizing, "run-1", "fp", preview));
}

TEST(CsvSplitCheckpoint, ReopenCutsBytesWrittenAfterTheCheckpointAndPublicationChecksLengths) {
  ScratchDir dir;
  CsvSplitCheckpoint c = sample(dir.path(), 8);
  write_file(c.partitions[0].workPath, "01234567 written after the checkpoint");
  auto writer = reopen_last_partition(c.partitions, tick_profile(), LineTerminator::Lf);
  // Two layers are checked: the call succeeded, and it returned a writer. The error is read only
  // when there is one.
  ASSERT_TRUE(writer && *writer) << (writer ? "" : writer.error().message());
  ASSERT_TRUE(close_partition_writer(*writer, c.partitions));
  // Just the 8 recorded bytes remain: the tail is cut, and neither reopening nor closing adds a
  // header or line ending.
  EXPECT_EQ(read_file(c.partitions[0].workPath), "01234567");
  EXPECT_TRUE(check_partition_work_lengths(c.partitions));

  // One byte short of the recorded 8. Before publication this is an error about a changed length,
  // while a file that is gone is reported as an Io error.
  write_file(c.partitions[0].workPath, "0123456");
  auto changed = check_partition_work_lengths(c.partitions);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("CSV split work length changed"));
  fs::remove(c.partitions[0].workPath);
  auto gone = check_partition_work_lengths(c.partitions);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ConverterError::Kind::Io));
}

}  // namespace
}  // namespace mirok::core
