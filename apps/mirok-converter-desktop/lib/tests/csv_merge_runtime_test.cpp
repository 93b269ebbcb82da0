/*
 * Checks how the one saved merge run is read back when the application starts and how it is
 * changed afterwards. The tests put a state file in place where they need one, and a checkpoint
 * beside the output, before recover_csv_tool_runtime reads them. They then compare the recovered
 * run with the text written back, as recovery may rewrite the file. The last test goes on to
 * change the recovered runtime, where the run id decides whether a change is taken.
 */
#include "mirok/desktop/csv_merge_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "csv_tool_app_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing_support::ScratchDir;
using testing_support::json;
using testing_support::names_in;

class CsvMergeRuntimeTest : public testing_support::CsvToolRuntimeFixture<CsvMergeRun> {
 protected:
  CsvMergeRuntimeTest()
      : CsvToolRuntimeFixture("mirok-merge-runtime", kCsvMergeRuntimeFile, csv_merge_run_form()) {}

  // Must match the output path set in run(), because recovery looks for the checkpoint beside the
  // output under the run's id.
  fs::path work_dir(const std::string& id) const { return scratch_ / "out" / ".mirok-merge" / id; }

  CsvMergeRun run(std::string id, CsvToolRunStatus status) const {
    CsvMergeRun r = timed_run(std::move(id), status);
    r.spec.inputs = {scratch_ / "base.csv", scratch_ / "inc.csv"};
    r.spec.profile = scratch_ / "p.json";
    r.spec.output = scratch_ / "out" / "merged.csv";
    // Progress gets values that differ from the defaults, so a recovery that lost or reset them
    // would be noticed.
    r.progress.stage = core::CsvMergeStage::Merging;
    r.progress.recordsRead = 7;
    r.progress.currentInput = scratch_ / "inc.csv";
    return r;
  }
};

TEST_F(CsvMergeRuntimeTest, FirstStartWritesNull) {
  auto runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  EXPECT_FALSE((*runtime)->saved_run());
  EXPECT_EQ(state_text(), "null\n");
}

TEST_F(CsvMergeRuntimeTest, ARunLeftRunningComesBackInterruptedAndResumableOnlyWithACheckpoint) {
  struct Case {
    const char* checkpoint;  // created in the run's work directory, or none
    bool as_directory;
    bool resumable;
  };
  // Either checkpoint file is enough by itself. A directory of that name is not, and neither is a
  // missing work directory.
  for (const Case& c :
       {Case{"checkpoint.previous.json", false, true}, Case{"checkpoint.json", false, true},
        Case{"checkpoint.json", true, false}, Case{nullptr, false, false}}) {
    const std::string label = c.checkpoint ? c.checkpoint : "none";
    // Clears the checkpoint of the case before, which would otherwise make a later case resumable.
    fs::remove_all(scratch_ / "out");
    if (c.checkpoint != nullptr && c.as_directory) {
      fs::create_directories(work_dir("csv-merge-1") / c.checkpoint);
    } else if (c.checkpoint != nullptr) {
      job_fixtures::write_file(work_dir("csv-merge-1") / c.checkpoint, "{}");
    }
    CsvMergeRun saved = run("csv-merge-1", CsvToolRunStatus::Running);
    // An error text already in the file must give way to the text for an interrupted run.
    saved.error = "older text";
    write_state(pretty(saved));
    auto runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file());
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    auto loaded = (*runtime)->saved_run();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, CsvToolRunStatus::Interrupted) << label;
    EXPECT_EQ(loaded->error, std::string(kCsvMergeInterruptedText));
    EXPECT_TRUE(loaded->finishedUnixMillis);
    EXPECT_EQ(loaded->progress, saved.progress);
    EXPECT_EQ(loaded->resumable, c.resumable) << label;
    // The change to interrupted is also written to disk, so the next start does not find a running
    // run again.
    EXPECT_EQ(state_text(), pretty(*loaded));
    EXPECT_TRUE((*runtime)->running_ids().empty());
  }
}

TEST_F(CsvMergeRuntimeTest, AFinishedRunIsKeptAsItWasWithItsOptionalKeysReadAsNull) {
  CsvMergeRun failed = run("csv-merge-2", CsvToolRunStatus::Failed);
  failed.error = "I/O error at x: gone";
  // No checkpoint exists for this run, yet the flag must survive. Only a run left running has it
  // worked out anew from the disk.
  failed.resumable = true;
  std::string text = pretty(failed);
  // Position 1 is just after the opening brace, so an unknown key becomes the first member. It
  // must not count as damage, and it is gone once the file is rewritten.
  text.insert(1, "\n  \"future\": {\"x\": [1, 2]},");
  write_state(text);
  auto runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  EXPECT_EQ(state_text(), pretty(failed));

  CsvMergeRun bare = run("csv-merge-3", CsvToolRunStatus::Cancelled);
  bare.finishedUnixMillis.reset();
  core::JsonValue value = csv_merge_run_to_value(bare).value();
  core::JsonValue::Object kept;
  // Drops three keys that may be missing. The text expected below comes from the full run, so
  // recovery has to put them back as null.
  for (auto& member : value.as_object()) {
    if (member.key != "finishedUnixMillis" && member.key != "report" && member.key != "error") {
      kept.push_back(member);
    }
  }
  write_state(core::write_json(core::JsonValue(std::move(kept))));
  runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  EXPECT_EQ(state_text(), pretty(bare));
}

// A state file that cannot be used must not keep the application from starting.
TEST_F(CsvMergeRuntimeTest, ADamagedFileIsSetAsideWithOneLineAndTheStartGoesOn) {
  const std::string pretty_failed = pretty(run("csv-merge-4", CsvToolRunStatus::Failed));
  std::string bad_status = pretty_failed;
  bad_status.replace(bad_status.find("\"failed\""), 8, "\"paused\"");
  std::string no_resumable = pretty_failed;
  // The removed piece is 22 characters long, from the comma to the end of false, so the rest
  // remains valid JSON. Unlike the optional keys above, a missing resumable counts as damage.
  no_resumable.replace(no_resumable.find(",\n  \"resumable\": false"), 22, "");
  for (const std::string& damaged : {std::string(""), std::string("  \n"), std::string("null x"),
                                     std::string("{"), bad_status, no_resumable}) {
    // Each case starts with an empty data directory, as the count of two names below would be
    // wrong with an earlier quarantined file still there.
    fs::remove_all(scratch_ / "data");
    write_state(damaged);
    ::testing::internal::CaptureStderr();
    auto runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    EXPECT_FALSE((*runtime)->saved_run());
    EXPECT_EQ(state_text(), "null\n");
    EXPECT_EQ(err.rfind("CSV 合并状态文件损坏: ", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("; corrupt CSV merge runtime state was quarantined\n")) << err;
    // Together with the check that the text ends in a line break, one break means exactly one
    // line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    const auto names = names_in(scratch_ / "data");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "csv-merge-runtime.json");
    EXPECT_EQ(names[1].rfind("csv-merge-runtime.json.corrupt-", 0), 0u);
    // The damaged text is kept byte for byte under the new name, and a null state file takes its
    // place.
    EXPECT_EQ(job_fixtures::read_file(scratch_ / "data" / names[1]), damaged);
  }
}

// The state file is the application's own: a link in its place is not followed, and the
// first save puts a file of its own there, leaving the link's target as it was.
TEST_F(CsvMergeRuntimeTest, AStateFileThatIsALinkIsNotRead) {
  // A complete, valid run, so it would be loaded if the link were followed. An empty saved run
  // therefore shows that it was not.
  const std::string elsewhere = pretty(run("csv-merge-6", CsvToolRunStatus::Cancelled));
  job_fixtures::write_file(scratch_ / "elsewhere.json", elsewhere);
  fs::create_directories(state_file().parent_path());
  fs::create_symlink(scratch_ / "elsewhere.json", state_file());
  auto runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  EXPECT_FALSE((*runtime)->saved_run());
  EXPECT_FALSE(fs::is_symlink(state_file()));
  EXPECT_EQ(state_text(), "null\n");
  EXPECT_EQ(job_fixtures::read_file(scratch_ / "elsewhere.json"), elsewhere);
}

TEST_F(CsvMergeRuntimeTest, FinishingRecordsOnlyTheSavedRunAndASuccessIsNeverResumable) {
  auto runtime = recover_csv_tool_runtime<CsvMergeRuntime>(state_file()).value();
  runtime->update([&](std::optional<CsvMergeEntry>& entry) {
    entry = CsvMergeEntry{run("csv-merge-5", CsvToolRunStatus::Running)};
  });
  // With a checkpoint present, the false resumable flag at the end must come from the success and
  // not from a missing file.
  job_fixtures::write_file(work_dir("csv-merge-5") / "checkpoint.json", "{}");

  // The id does not match the saved run, so the answer is empty and the run goes on as running.
  EXPECT_FALSE(finish_csv_tool_run(*runtime, "csv-merge-x", CsvToolRunStatus::Failed, std::nullopt,
                                   std::string("boom"), true));
  EXPECT_EQ(runtime->saved_run()->status, CsvToolRunStatus::Running);

  // Progress of another run changes nothing but still rewrites the file.
  CsvMergeProgress other;
  other.recordsRead = 99;
  // Removed first, so that finding the file again proves it was written. The count stays at the 7
  // set by run(), not 99.
  fs::remove(state_file());
  record_csv_tool_progress(*runtime, "csv-merge-x", other);
  EXPECT_EQ(runtime->saved_run()->progress.recordsRead, 7u);
  EXPECT_EQ(state_text(), pretty(*runtime->saved_run()));

  auto done = finish_csv_tool_run(*runtime, "csv-merge-5", CsvToolRunStatus::Succeeded,
                                  std::nullopt, std::nullopt, true);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->resumable);
  EXPECT_EQ(state_text(), pretty(*done));
}

}  // namespace
}  // namespace mirok::desktop
