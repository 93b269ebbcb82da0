/*
 * Stops CSV merges part-way, then inspects, alters or resumes from the checkpoint they leave. Each
 * case starts from stopped_run, which cancels a merge at a chosen record count; load reads back
 * what was saved. The tests then damage the checkpoint files, the work output or the request, and
 * expect either a specific refusal or an output equal, byte for byte, to that of an uninterrupted
 * run. A checkpoint separates records already merged from records a cursor has read but still
 * holds, and the counts and offsets below depend on that difference. Loading prefers the current
 * file and falls back to the previous one.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_merge/merge_checkpoint.h"
#include "csv_merge_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using csv_merge::CsvMergeCheckpoint;
using csv_merge::CsvToolCheckpointStatus;
using csv_merge::load_csv_merge_checkpoint;
using testing_support::MergeScratch;
using testing_support::read_file;
using testing_support::tick_lines;
using testing_support::write_file;

// The two inputs cover the ways records can meet: timestamp 1 has different records in both,
// timestamp 2 has the same record in both, timestamp 3 is only in the first and 4 only in the
// second.
const std::vector<std::string> kInputs = {
    tick_lines({{1, "a"}, {2, "a"}, {3, "a"}}),
    tick_lines({{1, "b"}, {2, "a"}, {4, "b"}}),
};

// Merged inputs with real prices.
const std::vector<std::string> kPricedInputs = {
    tick_lines({{1, "1.09955"}, {2, "1.09956"}, {3, "1.09957"}, {5, "1.09958"}}),
    tick_lines({{1, "1.09960"}, {4, "1.09961"}, {6, "1.09962"}}),
};

// A run stopped after `records` merged records, checkpointing after every timestamp.
CsvMergeSpec stopped_run(MergeScratch& m, std::uint64_t records,
                         const std::vector<std::string>& inputs = kInputs) {
  CsvMergeSpec spec = m.spec(inputs);
  // Progress must be reported for each record, because the callback below compares the count for
  // equality. With an interval of 7, a stop asked for at 3 would be stepped over and the run would
  // finish.
  spec.progressEveryRecords = 1;
  // For 0 the flag is up before the run starts, so nothing is merged, yet a first checkpoint is
  // still written.
  m.cancel = records == 0;
  m.on_progress = [&m, records](const testing_support::MergeProgressCall& call) {
    if (call.stage == CsvMergeStage::Merging && call.counters.recordsRead == records)
      m.cancel = true;
  };
  EXPECT_FALSE(m.run(spec, StartMode::Fresh, 1).ok());
  // Both are cleared because callers resume with the same scratch: a flag left set, or a callback
  // that sees the same count again, would cancel the resumed run too.
  m.cancel = false;
  m.on_progress = nullptr;
  return spec;
}

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// After a failed load the caller gets an empty checkpoint, so a test that indexes cursors must
// check their number or rely on the load having worked.
CsvMergeCheckpoint load(const MergeScratch& m) {
  auto loaded = load_csv_merge_checkpoint(checkpoint_paths(m.work_dir()));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return loaded.ok() ? *loaded : CsvMergeCheckpoint{};
}

TEST(CsvMergeCheckpoint, RunStoppedAtOnceHoldsTheFirstRecordOfEveryInput) {
  MergeScratch m;
  const CsvMergeSpec spec = stopped_run(m, 0);
  const CsvMergeCheckpoint c = load(m);
  EXPECT_EQ(c.status, CsvToolCheckpointStatus::InProgress);
  EXPECT_EQ(c.checkpointsWritten, 1u);
  // No record is merged yet, although each input has already given up its first one. That one is
  // counted by the cursor (recordsRead 1 below), not here, and firstEpochMillis stays unset until
  // something is merged.
  EXPECT_EQ(c.recordsRead, 0u);
  EXPECT_FALSE(c.firstEpochMillis.has_value());
  EXPECT_EQ(c.outputLen, std::string("Time,Bid,Ask,Volume\r\n").size());
  ASSERT_EQ(c.cursors.size(), 2u);
  EXPECT_EQ(c.cursors[1].currentFields,
            (std::vector<std::string>{"2024.01.02 00:00:01.000", "b", "1.5", "1"}));
  EXPECT_EQ(c.cursors[1].currentEpochMillis, 1704153601000);
  EXPECT_EQ(c.cursors[1].recordsRead, 1u);
  // The offset lies behind the held record, not in front of it: 20 bytes of header with its LF,
  // then 32 bytes of record. A resume therefore has to take the held record from the checkpoint
  // and read on from byte 52.
  EXPECT_EQ(c.cursors[1].nextByte, 20u + 32u);
  EXPECT_EQ(c.workOutput, m.work_dir() / "merged.csv.part");

  // A second scratch runs the same inputs without a stop and serves as the reference for the
  // resumed output.
  MergeScratch whole;
  ASSERT_TRUE(whole.run(whole.spec(kInputs)).ok());
  ASSERT_TRUE(m.run(spec, StartMode::Resume).ok());
  EXPECT_EQ(read_file(m.output()), read_file(whole.output()));
}

TEST(CsvMergeCheckpoint, LoadingTakesTheCurrentFileElseThePreviousOne) {
  MergeScratch m;
  stopped_run(m, 3);
  const CheckpointPaths paths = checkpoint_paths(m.work_dir());
  const std::string current = read_file(paths.current);
  // Each checkpoint carries a running number, so one less than the newest identifies the previous
  // file without comparing contents.
  const std::uint64_t newest = load(m).checkpointsWritten;

  fs::remove(paths.current);
  EXPECT_EQ(load(m).checkpointsWritten, newest - 1);

  // A current file that does not read falls back to the previous one; alone, it gives
  // its own reason.
  write_file(paths.current, "{ not json");
  EXPECT_EQ(load(m).checkpointsWritten, newest - 1);
  fs::remove(paths.previous);
  auto invalid = load_csv_merge_checkpoint(paths);
  ASSERT_FALSE(invalid.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test. The reason after
  // the colon comes from the parser and is left open.
  EXPECT_EQ(
      invalid.error().message().rfind(
          "resume/checkpoint error: invalid CSV merge checkpoint " + paths.current.string() + ": ",
          0),
      0u)
      << invalid.error().message();

  // The previous file is gone by now, so the refusal of the current one reaches the caller. The
  // text is edited without renewing its contentSha256, and the message expected is still the one
  // about the contract.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"\"schemaVersion\": 1", "\"schemaVersion\": 2"},
        {"mirok-csv-merge-checkpoint-v1", "mirok-csv-merge-checkpoint-v9"}}) {
    std::string changed = current;
    changed.replace(changed.find(from), from.size(), to);
    write_file(paths.current, changed);
    auto refused = load_csv_merge_checkpoint(paths);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "resume/checkpoint error: unsupported CSV merge checkpoint contract in " +
                  paths.current.string());
  }

  fs::remove(paths.current);
  fs::remove(paths.previous);
  auto none = load_csv_merge_checkpoint(paths);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "resume/checkpoint error: CSV merge checkpoint not found in " + m.work_dir().string());
}

// A checkpoint is bound to the parts of the request that decide the result, here the inputs,
// overwrite and hashOutput. Settings that affect only reporting or the disk space estimate may
// change between the stop and the resume.
TEST(CsvMergeCheckpoint, ResumeMatchesTheRequestButNotItsPacing) {
  struct Change {
    const char* name;
    std::function<void(CsvMergeSpec&)> apply;
    bool resumes;
  };
  const Change changes[] = {
      {"overwrite", [](CsvMergeSpec& s) { s.overwrite = true; }, false},
      {"hashOutput", [](CsvMergeSpec& s) { s.hashOutput = true; }, false},
      {"an added input",
       [](CsvMergeSpec& s) { s.inputs.push_back(s.inputs[0].parent_path() / "in2.csv"); }, false},
      {"progress interval", [](CsvMergeSpec& s) { s.progressEveryRecords = 7; }, true},
      {"disk safety ratio", [](CsvMergeSpec& s) { s.diskSafetyRatio = 2.0; }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    MergeScratch m;
    CsvMergeSpec spec = stopped_run(m, 2);
    // Written in every round though only the added input uses it. The file has to exist, or that
    // case would be refused for a missing input before the checkpoint is compared.
    m.write("in2.csv", tick_lines({{9, "c"}}));
    change.apply(spec);
    auto resumed = m.run(spec, StartMode::Resume, 1);
    EXPECT_EQ(resumed.ok(), change.resumes);
    if (!resumed.ok()) {
      // Both checkpoint files are refused for it.
      EXPECT_THAT(resumed.error().message(),
                  testing::HasSubstr("checkpoint.previous.json: resume/checkpoint error: CSV merge "
                                     "checkpoint does not match the current inputs, "
                                     "Profile, output, or request)"));
    }
  }
}

TEST(CsvMergeCheckpoint, WorkOutputShorterThanTheCheckpointIsRefused) {
  MergeScratch m;
  const CsvMergeSpec spec = stopped_run(m, 2);
  const CsvMergeCheckpoint c = load(m);
  // One byte less than the recorded length is the smallest loss that must be noticed: the
  // checkpoint claims bytes that are no longer there, and appending after them would leave a gap
  // in the data.
  fs::resize_file(c.workOutput, c.outputLen - 1);
  // Alone: the previous checkpoint, shorter still, would be resumed from instead.
  fs::remove(checkpoint_paths(m.work_dir()).previous);
  auto resumed = m.run(spec, StartMode::Resume, 1);
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(
      resumed.error().message(),
      fmt::format("resume/checkpoint error: CSV merge work output is shorter than checkpoint: "
                  "{} < {}",
                  c.outputLen - 1, c.outputLen));
}

TEST(CsvMergeCheckpoint, FinalizingRestoreNeedsTheExactPublishedLength) {
  MergeScratch m;
  stopped_run(m, 0);
  CsvMergeCheckpoint c = load(m);
  // Nothing was merged, so outputLen is 21, the header with CRLF. The published file is made 22
  // bytes long and the work output is removed, which leaves the published file as the only
  // candidate to restore from.
  write_file(m.output(), std::string(c.outputLen + 1, 'x'));
  fs::remove(c.workOutput);
  auto mismatch = csv_merge::finalize_restore_csv_merge(c, m.output(), c.workOutput);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(
      mismatch.error().message(),
      fmt::format("resume/checkpoint error: CSV merge finalizing output length mismatch: {} != {}",
                  c.outputLen + 1, c.outputLen));
  // Only the length is compared at this step: 21 bytes of 'x' are accepted. True means the
  // published file was moved back, so it is gone from the output path and stands at the work path
  // again.
  write_file(m.output(), std::string(c.outputLen, 'x'));
  auto restored = csv_merge::finalize_restore_csv_merge(c, m.output(), c.workOutput);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(*restored);
  EXPECT_FALSE(fs::exists(m.output()));
  EXPECT_EQ(fs::file_size(c.workOutput), c.outputLen);
  fs::remove(c.workOutput);
  auto missing = csv_merge::finalize_restore_csv_merge(c, m.output(), c.workOutput);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("are both missing"), std::string::npos);
}

TEST(CsvMergeCheckpoint, HeldRecordsKeepTheirRawBytesAndMustBeComplete) {
  MergeScratch m;
  stopped_run(m, 0);
  CsvMergeCheckpoint c = load(m);
  // Bytes that are not valid UTF-8, an empty field and a lone quote must all survive the trip
  // through JSON text, since a held record is written to the output from what the checkpoint
  // stored.
  c.cursors[0].currentFields =
      std::vector<std::string>{"2024.01.02 00:00:01.000", "\x80\xFF", "", "\""};
  auto text = csv_merge::csv_merge_checkpoint_text(c);
  ASSERT_TRUE(text.ok());
  auto read_back = csv_merge::csv_merge_checkpoint_from_json(*parse_json(*text));
  ASSERT_TRUE(read_back.ok()) << read_back.error().message();
  EXPECT_EQ(*read_back, c);

  csv_merge::CsvMergeCursorCheckpoint entry = c.cursors[1];
  // The timestamp is still set while the fields are gone. A cursor has both or neither, so half a
  // record is refused rather than taken for the end of the input.
  entry.currentFields.reset();
  auto refused = csv_merge::restore_csv_merge_cursor(entry, testing_support::tick_profile());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "resume/checkpoint error: CSV merge cursor checkpoint has incomplete current record: " +
                entry.path.string());
  entry = c.cursors[1];
  // An offset equal to the file size is normal once the last record has been read; one byte more
  // cannot come from this file.
  entry.nextByte = fs::file_size(entry.path) + 1;
  auto beyond = csv_merge::restore_csv_merge_cursor(entry, testing_support::tick_profile());
  ASSERT_FALSE(beyond.ok());
  EXPECT_NE(beyond.error().message().find("is beyond end of file"), std::string::npos);
}

TEST(CsvMergeCheckpoint, AHeldRecordTheInputDoesNotHoldIsNeverMerged) {
  MergeScratch whole;
  ASSERT_TRUE(whole.run(whole.spec(kPricedInputs)).ok());
  const std::string uninterrupted = read_file(whole.output());

  using Edit = std::function<void(CsvMergeCheckpoint&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string refusal;  // with no previous checkpoint to fall back to
  };
  const Case cases[] = {
      {"a flipped bit in the held bid",
       [](CsvMergeCheckpoint& c) { (*c.cursors[1].currentFields)[1][6] ^= 1; },
       "holds a record that its input does not hold"},
      {"the held record's timestamp",
       [](CsvMergeCheckpoint& c) { *c.cursors[1].currentEpochMillis += 1000; },
       "holds a timestamp that its record does not give"},
      {"the offset two bytes back", [](CsvMergeCheckpoint& c) { c.cursors[0].nextByte -= 2; },
       "holds a record that its input does not hold"},
      {"the held record dropped, its count too",
       [](CsvMergeCheckpoint& c) {
         // Fields, timestamp and count go together, so the sums still agree: cursor counts 3 and 2
         // less two held records give 3 merged, and 2 and 2 less one held record give 3 as well.
         // Only looking at the input shows that it has not ended.
         c.cursors[0].currentFields.reset();
         c.cursors[0].currentEpochMillis.reset();
         c.cursors[0].recordsRead -= 1;
       },
       "ends an input before its end"},
      {"a record more read", [](CsvMergeCheckpoint& c) { c.recordsRead += 1; },
       "counters do not add up"},
      {"cursor counts that add up only modulo 2^64",
       [](CsvMergeCheckpoint& c) {
         // Twice 2^63 is 2^64, which wraps to 0 in 64 bits, so a plain sum of the two counts would
         // still be 5. The check has to notice the overflow itself.
         c.cursors[0].recordsRead += std::uint64_t{1} << 63;
         c.cursors[1].recordsRead += std::uint64_t{1} << 63;
       },
       "counters do not add up"},
  };
  for (const Case& edit : cases) {
    SCOPED_TRACE(edit.name);
    MergeScratch m;
    // Stopped after three records, with both checkpoint files.
    const CsvMergeSpec spec = stopped_run(m, 3, kPricedInputs);
    const CheckpointPaths paths = checkpoint_paths(m.work_dir());
    CsvMergeCheckpoint changed = load(m);
    edit.edit(changed);
    // Written with a digest of its own: only the checks against the inputs stand.
    const std::string previous = read_file(paths.previous);
    // The previous file's text was saved beforehand and is put back afterwards, so it stays the
    // genuine earlier checkpoint whatever storing does to it.
    ASSERT_TRUE(csv_merge::store_csv_merge_checkpoint(paths, changed).ok());
    write_file(paths.previous, previous);

    // A refused resume must leave the partial output as it was, because the later resume from the
    // previous checkpoint still builds on these bytes.
    const std::string work = read_file(m.work_dir() / "merged.csv.part");
    fs::remove(paths.previous);
    auto refused = m.run(spec, StartMode::Resume, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), testing::HasSubstr("CSV merge checkpoint"));
    EXPECT_THAT(refused.error().message(), testing::HasSubstr(edit.refusal));
    EXPECT_FALSE(fs::exists(m.output()));
    EXPECT_EQ(read_file(m.work_dir() / "merged.csv.part"), work);

    // With the previous checkpoint beside it, the resume goes on from that one.
    write_file(paths.previous, previous);
    auto resumed = m.run(spec, StartMode::Resume, 1);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    EXPECT_EQ(read_file(m.output()), uninterrupted);
  }
}

TEST(CsvMergeCheckpoint, ADamagedFileFallsBackAndAnUndigestedOneStillResumes) {
  MergeScratch whole;
  ASSERT_TRUE(whole.run(whole.spec(kPricedInputs)).ok());
  const std::string uninterrupted = read_file(whole.output());
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
  };
  const Case cases[] = {
      // The held bid "1.09961" of the second input read as "1.09971".
      {"a flipped bit in the held bid",
       [](std::string text) {
         // The second occurrence belongs to the second input. 54 is the decimal code of '6', and
         // flipping the lowest bit of its '4' gives 55, the code of '7', so the JSON stays well
         // formed and the bid stays a plausible number.
         const std::size_t fields = text.find("currentFields", text.find("currentFields") + 1);
         const std::size_t at = text.find("54", fields);
         EXPECT_NE(at, std::string::npos);
         text[at + 1] ^= 1;
         return text;
       }},
      {"torn", [](std::string text) { return text.substr(0, text.size() / 2); }},
      {"written before checkpoints had a digest",
       [](std::string text) {
         // The cut starts at the comma before the key and ends before the next line break, so the
         // entry above becomes the last one and the text still parses. Searching from at + 2 skips
         // the line break that is part of the match.
         const std::size_t at = text.find(",\n  \"contentSha256\"");
         EXPECT_NE(at, std::string::npos);
         return text.erase(at, text.find('\n', at + 2) - at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeScratch m;
    // Stopped after three records, with both checkpoint files.
    const CsvMergeSpec spec = stopped_run(m, 3, kPricedInputs);
    const CheckpointPaths paths = checkpoint_paths(m.work_dir());
    // Only the current file is changed; the previous one stays intact for the cases that need the
    // fallback.
    write_file(paths.current, c.change(read_file(paths.current)));
    auto resumed = m.run(spec, StartMode::Resume, 1);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    EXPECT_EQ(read_file(m.output()), uninterrupted);
  }
}

}  // namespace
}  // namespace mirok::core
