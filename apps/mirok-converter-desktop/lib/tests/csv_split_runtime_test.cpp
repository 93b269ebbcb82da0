/*
 * Tests how the split tool's last run survives on disk: what a start recovers from the state file,
 * what finishing a run changes, and which of several competing saves stays. Most tests write a
 * state file, call recover_csv_tool_runtime() and compare the runtime's saved run with the text
 * now on disk. The file is expected to match memory byte for byte after recovery, so the fixture's
 * pretty() serves as the reference. RuntimeFileWriter is also tested directly, because the
 * racing-save test depends on its ordering by revision number.
 */
#include "mirok/desktop/csv_split_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "csv_tool_app_support.h"
#include "mirok/desktop/runtime_file.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing_support::ScratchDir;
using testing_support::json;
using testing_support::names_in;

class CsvSplitRuntimeTest : public testing_support::CsvToolRuntimeFixture<CsvSplitRun> {
 protected:
  // The base class keeps the form by reference, so csv_split_run_form() has to return one that
  // outlives the fixture.
  CsvSplitRuntimeTest()
      : CsvToolRuntimeFixture("mirok-split-runtime", kCsvSplitRuntimeFile, csv_split_run_form()) {}

  // The output folder matters most here, since recovery looks for checkpoints below it. No test
  // creates in.csv or p.json, so recovery has to manage without them.
  CsvSplitRun run(std::string id, CsvToolRunStatus status) const {
    CsvSplitRun r = timed_run(std::move(id), status);
    r.spec.input = (scratch_ / "in.csv").native();
    r.spec.profile = (scratch_ / "p.json").native();
    r.spec.outputDir = (scratch_ / "out").native();
    r.spec.mode = core::CsvSplitMode::Year;
    return r;
  }
};

// No state file exists beforehand; recovery itself writes the null.
TEST_F(CsvSplitRuntimeTest, FirstStartWritesNull) {
  auto runtime = recover_csv_tool_runtime<CsvSplitRuntime>(state_file());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  EXPECT_FALSE((*runtime)->saved_run());
  EXPECT_EQ(state_text(), "null\n");
}

TEST_F(CsvSplitRuntimeTest, ARunLeftRunningComesBackInterruptedAndResumableOnlyWithACheckpoint) {
  struct Case {
    const char* checkpoint;  // file created in the run's work folder, or none
    bool link;               // as a symbolic link to a real file instead
    bool resumable;
  };
  // A regular current or previous checkpoint makes the run resumable. A link does not, even to a
  // real file, and neither does a checkpoint.next.json on its own.
  for (const Case& c : {Case{"checkpoint.previous.json", false, true},
                        Case{"checkpoint.json", false, true}, Case{"checkpoint.json", true, false},
                        Case{"checkpoint.next.json", false, false}, Case{nullptr, false, false}}) {
    const CsvSplitRun saved = run("csv-split-a", CsvToolRunStatus::Running);
    // Clears the previous case's files. Otherwise the checkpoint.json of the second case would
    // still be there for the fourth and make it resumable.
    fs::remove_all(scratch_ / "out");
    const fs::path work_dir = scratch_ / "out" / ".mirok-split" / "csv-split-a";
    if (c.checkpoint != nullptr && c.link) {
      // The target exists, so the link is not dangling and is turned down for being a link.
      job_fixtures::write_file(scratch_ / "out" / "elsewhere.json", "{}");
      fs::create_directories(work_dir);
      fs::create_symlink(scratch_ / "out" / "elsewhere.json", work_dir / c.checkpoint);
    } else if (c.checkpoint != nullptr) {
      job_fixtures::write_file(work_dir / c.checkpoint, "{}");
    }
    write_state(pretty(saved));
    auto runtime = recover_csv_tool_runtime<CsvSplitRuntime>(state_file());
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    auto loaded = (*runtime)->saved_run();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, CsvToolRunStatus::Interrupted);
    EXPECT_EQ(loaded->error, std::string(kCsvSplitInterruptedText));
    // A running run is saved without a finish time, so recovery must have set this one.
    EXPECT_TRUE(loaded->finishedUnixMillis);
    EXPECT_EQ(loaded->resumable, c.resumable) << (c.checkpoint ? c.checkpoint : "none");
    // Recovery also writes the changed run back, so a second start would read Interrupted rather
    // than Running.
    EXPECT_EQ(state_text(), pretty(*loaded));
    EXPECT_TRUE((*runtime)->running_ids().empty());
  }
}

TEST_F(CsvSplitRuntimeTest, AFinishedRunIsKeptAsItWasAndUnknownKeysAreDropped) {
  const CsvSplitRun saved = run("csv-split-b", CsvToolRunStatus::Cancelled);
  std::string text = pretty(saved);
  // Position 1 is just behind the opening brace, so the unknown key becomes the first member.
  text.insert(1, "\n  \"future\": {\"x\": [1, 2]},");
  write_state(text);
  auto runtime = recover_csv_tool_runtime<CsvSplitRuntime>(state_file());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  // Equal to the text without the added key: recovery rewrites the file even when the run itself
  // needs no change.
  EXPECT_EQ(state_text(), pretty(saved));
  EXPECT_TRUE((*runtime)->running_ids().empty());
}

TEST_F(CsvSplitRuntimeTest, ADamagedFileIsSetAsideWithOneLineAndTheStartGoesOn) {
  // Well-formed JSON that the record reader refuses. Both quoted words are 8 characters long, so
  // the replacement leaves the rest of the text where it was.
  const std::string bad_status = [&] {
    std::string t = pretty(run("csv-split-c", CsvToolRunStatus::Failed));
    t.replace(t.find("\"failed\""), 8, "\"paused\"");
    return t;
  }();
  for (const std::string& damaged : {std::string("{"), bad_status}) {
    // Removes the file set aside by the previous case, which would upset the count of two names
    // below.
    fs::remove_all(scratch_ / "data");
    write_state(damaged);
    ::testing::internal::CaptureStderr();
    auto runtime = recover_csv_tool_runtime<CsvSplitRuntime>(state_file());
    // Ends the capture before the first assertion, so a failure cannot leave standard error
    // redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    EXPECT_FALSE((*runtime)->saved_run());
    EXPECT_EQ(state_text(), "null\n");
    EXPECT_EQ(err.rfind("CSV 拆分状态文件损坏: ", 0), 0u) << err;
    EXPECT_NE(err.find(" at line "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("; corrupt CSV split runtime state was quarantined\n")) << err;
    const auto names = names_in(scratch_ / "data");
    ASSERT_EQ(names.size(), 2u);
    // The plain name is a prefix of the other one and therefore sorts first.
    EXPECT_EQ(names[0], "csv-split-runtime.json");
    EXPECT_EQ(names[1].rfind("csv-split-runtime.json.corrupt-", 0), 0u);
    // The damaged text is kept unchanged under the new name.
    EXPECT_EQ(job_fixtures::read_file(scratch_ / "data" / names[1]), damaged);
  }
}

TEST_F(CsvSplitRuntimeTest, FinishingAnotherRunChangesNothing) {
  auto runtime = recover_csv_tool_runtime<CsvSplitRuntime>(state_file()).value();
  runtime->update([&](std::optional<CsvSplitEntry>& entry) {
    entry = CsvSplitEntry{run("csv-split-d", CsvToolRunStatus::Running)};
  });
  // The id does not match the current run, so the result is empty and the run stays as it was.
  EXPECT_FALSE(finish_csv_tool_run(*runtime, "csv-split-x", CsvToolRunStatus::Failed, std::nullopt,
                                   std::string("boom"), false));
  EXPECT_EQ(runtime->saved_run()->status, CsvToolRunStatus::Running);

  // Passes true as the last argument, yet the result is not resumable, because a checkpoint must
  // also exist in the work folder.
  auto finished = finish_csv_tool_run(*runtime, "csv-split-d", CsvToolRunStatus::Failed,
                                      std::nullopt, std::string("boom"), true);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->error, "boom");
  EXPECT_FALSE(finished->resumable);  // no checkpoint
  // Finishing saves as well; no separate save() is called here.
  EXPECT_EQ(state_text(), pretty(*finished));
}

TEST(RuntimeFileWriter, AnOlderStateNeverReplacesANewerOne) {
  ScratchDir dir("mirok-runtime-file");
  RuntimeFileWriter writer(dir / "state.json",
                           {"no parent", "mkdir {}", "write {}", "sync {}", "publish {}"});
  ASSERT_TRUE(writer.write(2, "\"second\"").ok());
  // Revision 1 arrives after 2: the call reports success but leaves the file alone. A late save is
  // therefore not an error for its caller.
  ASSERT_TRUE(writer.write(1, "\"first\"").ok());
  EXPECT_EQ(job_fixtures::read_file(dir / "state.json"), "\"second\"\n");
  ASSERT_TRUE(writer.write(3, "\"third\"").ok());
  EXPECT_EQ(job_fixtures::read_file(dir / "state.json"), "\"third\"\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  // The parent of this path is a regular file, so creating the folder fails and the error takes
  // the "mkdir" wording from the texts passed in.
  RuntimeFileWriter orphan(dir / "state.json" / "below-a-file.json",
                           {"no parent", "mkdir {}", "write {}", "sync {}", "publish {}"});
  auto failed = orphan.write(1, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("mkdir ", 0), 0u) << failed.error();
}

// Saves from the worker and a command thread racing each other end with the newest state
// on disk, whole, and no temporary file left.
TEST_F(CsvSplitRuntimeTest, RacingSavesPublishTheNewestStateWhole) {
  auto runtime = recover_csv_tool_runtime<CsvSplitRuntime>(state_file()).value();
  // The entry must exist before the worker starts, because its updates dereference it.
  runtime->update([&](std::optional<CsvSplitEntry>& entry) {
    entry = CsvSplitEntry{run("csv-split-e", CsvToolRunStatus::Running)};
  });
  constexpr int kReports = 60;
  std::thread worker([&] {
    for (int i = 1; i <= kReports; ++i) {
      runtime->update([&](std::optional<CsvSplitEntry>& entry) {
        entry->run.progress.recordsRead = static_cast<std::uint64_t>(i);
      });
      ASSERT_TRUE(runtime->save().ok());
    }
  });
  // These saves compete with the worker's and may carry an older count; the writer has to drop
  // them if a newer state is already published.
  for (int i = 0; i < kReports; ++i) ASSERT_TRUE(runtime->save().ok());
  // The file is read after both threads are done, so the last publication has happened.
  worker.join();
  auto on_disk = csv_split_run_from_value(json(state_text()));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().message();
  // The worker sets 60 before its last save, so a smaller number would mean that an older state
  // had replaced it.
  EXPECT_EQ(on_disk->progress.recordsRead, static_cast<std::uint64_t>(kReports));
  EXPECT_EQ(names_in(scratch_ / "data"), std::vector<std::string>{"csv-split-runtime.json"});
}

}  // namespace
}  // namespace mirok::desktop
