/*
 * Exercises application start-up against a real data folder: installing the built-in files,
 * opening the job database, repairing changed files, reporting recoverable jobs and locking the
 * folder to one holder. The fixture supplies the folder, the dispatcher and the state; most tests
 * start the app through it and then query commands as a page would. Restarts are imitated by
 * running the set-up again on the same paths, so what is on disk carries over from one start to
 * the next.
 */
#include "mirok/desktop/app_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app_test_support.h"
#include "fixture_files.h"
#include "mirok/core/production_run.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::AppFixture;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using namespace std::chrono_literals;

// The third template exactly as the program must install it.
constexpr std::string_view kEnglishTemplateFixture = "english-bid-ask-tick-v1.json";

// Every installed built-in file, relative to the application-data folder.
std::vector<fs::path> builtin_files() {
  // The paths are relative so that the same list can be joined to the data folder or to the
  // checked-in resources.
  std::vector<fs::path> out;
  for (const BuiltinText& text : builtin_profile_texts())
    out.push_back(fs::path("profiles") / text.file_name);
  for (const BuiltinText& text : builtin_symbol_spec_texts()) {
    out.push_back(fs::path("profiles") / "symbol-specs" / text.file_name);
  }
  return out;
}

// Zero stands for a file that could not be examined, so two missing files would compare as equal.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class AppSetupTest : public AppFixture {};

// Checks the disk first and the commands second, so a wrong catalogue can be told apart from a
// wrong installation.
TEST_F(AppSetupTest, FirstStartCreatesTheFoldersTheExactBuiltinsAndTheDatabase) {
  start_app();
  EXPECT_TRUE(fs::is_directory(data_dir_ / "profiles" / "symbol-specs"));
  EXPECT_TRUE(fs::is_directory(data_dir_ / "profiles" / "custom"));
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "jobs.sqlite3"));
  EXPECT_FALSE(fs::exists(data_dir_ / "local"));  // the updates folder is not touched

  const std::vector<fs::path> files = builtin_files();
  // The 43 files are three CSV templates and the 40 symbol specs counted again in the catalogue
  // below.
  ASSERT_EQ(files.size(), 43u);
  // Exact byte counts catch a changed line ending or encoding that a comparison of parsed JSON
  // would miss.
  EXPECT_EQ(fs::file_size(data_dir_ / "profiles" / "chinese-bid-ask-tick-v1.json"), 664u);
  EXPECT_EQ(fs::file_size(data_dir_ / "profiles" / "chinese-bid-ask-tick-gbk-v1.json"), 591u);
  EXPECT_EQ(job_fixtures::read_file(data_dir_ / "profiles" / "english-bid-ask-tick-v1.json"),
            core::testing_support::fixture_text(kEnglishTemplateFixture));
  // The checked-in resources are the texts; the installed files are their bytes.
  for (const fs::path& file : files) {
    EXPECT_EQ(job_fixtures::read_file(data_dir_ / file),
              job_fixtures::read_file(fs::path(MIROK_BUILTIN_RESOURCES) / file))
        << file;
  }

  auto catalogue = call(*dispatcher_, "builtin_templates");
  ASSERT_TRUE(catalogue.ok()) << catalogue.error();
  const auto& members = catalogue->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "csvProfiles");
  // Comparing the compact text pins the order of the members as well as their values. The path is
  // pasted in unescaped, so the data folder's name must not contain characters that JSON escapes.
  EXPECT_EQ(compact(members[0].value.as_array()[2]),
            R"({"id":"english-bid-ask-tick-v1","label":"English Tick · UTF-8","path":")" +
                (data_dir_ / "profiles" / "english-bid-ask-tick-v1.json").native() +
                R"(","encoding":"UTF-8","builtIn":true})");
  const auto& specs = members[1].value.as_array();
  ASSERT_EQ(specs.size(), 40u);
  EXPECT_EQ(specs[0].find("id")->as_string(), "forex-audcad-5digit-v1");
  // Index 39 is the last of the 40 specs; together with the check of index 0 it pins both ends of
  // the list order.
  const core::JsonValue& gold = specs[39];
  EXPECT_EQ(gold.find("label")->as_string(), "XAUUSD · 3 位");
  // Compared as text, so a number printed with extra floating-point digits would fail.
  EXPECT_EQ(compact(*gold.find("fxtHeader")->find("tickValue")), "0.1");
  EXPECT_EQ(compact(*gold.find("defaultHstTimeframes")),
            R"(["M1","M5","M15","M30","H1","H4","D1"])");

  // A fresh database has no jobs, so the report exists but is empty.
  auto recovery = call(*dispatcher_, "startup_recovery");
  ASSERT_TRUE(recovery.ok());
  EXPECT_EQ(compact(*recovery), R"({"interruptedJobs":0,"candidates":[]})");
}

// Uses inode numbers to tell a file that was replaced from one that was only read; comparing
// contents alone could not show an unnecessary rewrite.
TEST_F(AppSetupTest, ALaterStartRewritesOnlyTheFilesThatDiffer) {
  start_app();
  auto created = call(*dispatcher_, "create_job", create_request("kept-1"));
  ASSERT_TRUE(created.ok()) << created.error();

  const fs::path edited = data_dir_ / "profiles" / "english-bid-ask-tick-v1.json";
  const fs::path broken = data_dir_ / "profiles" / "symbol-specs" / "EURUSD-5digit-v1.json";
  // Two kinds of damage: this file is valid JSON with the wrong content, the next is not even
  // valid UTF-8. Both must be restored.
  job_fixtures::write_file(edited, "{\"id\": \"mine\"}\n");
  job_fixtures::write_file(broken, "\xff\xfe not text");
  std::map<fs::path, ino_t> before;
  // Recorded after the two edits, so any inode change caused by the test's own writing is not
  // mistaken for a repair.
  for (const fs::path& file : builtin_files()) before[file] = inode_of(data_dir_ / file);
  // The runtime files already hold what the start would write: they are only read.
  const fs::path runtimes[] = {"csv-merge-runtime.json", "csv-split-runtime.json"};
  for (const fs::path& file : runtimes) before[file] = inode_of(data_dir_ / file);

  auto again = setup_app_state(paths());
  ASSERT_TRUE(again.ok()) << again.error();
  for (const fs::path& file : builtin_files()) {
    // True for exactly the two damaged files. The comparison below works both ways: a damaged file
    // must change its inode and an intact one must not.
    const bool repaired = data_dir_ / file == edited || data_dir_ / file == broken;
    // A rewrite replaces the file, so only the two repaired ones get a new inode.
    EXPECT_EQ(inode_of(data_dir_ / file) != before[file], repaired) << file;
  }
  for (const fs::path& file : runtimes) {
    // Without this check a runtime file that never existed would pass, since its inode would read
    // as 0 before and after.
    EXPECT_NE(before[file], 0u) << file;
    EXPECT_EQ(inode_of(data_dir_ / file), before[file]) << file;
  }
  EXPECT_EQ(job_fixtures::read_file(edited),
            core::testing_support::fixture_text(kEnglishTemplateFixture));
  EXPECT_EQ(job_fixtures::read_file(broken),
            job_fixtures::read_file(fs::path(MIROK_BUILTIN_RESOURCES) / "profiles" /
                                    "symbol-specs" / "EURUSD-5digit-v1.json"));
  // The database keeps its rows.
  auto listed = (*again)->job_manager.list_jobs_page(10, 0);
  ASSERT_TRUE(listed.ok());
  // The job created before the second start is still the only row, so the set-up opened the
  // existing database instead of creating a new one.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "kept-1");
}

// Plants a report that cannot be written as JSON, because a start on ordinary folders would not
// produce such a path.
TEST_F(AppSetupTest, ARecoveryPathThatIsNotUtf8AnswersTheWritersErrorAndEmptiesTheSlot) {
  start_app();
  RecoveryReport report;
  report.candidates.push_back({"bad-1", "/out/\xff\xfe", "/out/\xff\xfe/checkpoint.json",
                               "in_progress", 1, 0, 10, 20, "EURUSD"});
  {
    // The inner scope releases the mutex before the command runs, as the command works on this
    // same slot and could otherwise block.
    std::lock_guard lock(state_->recovery_slot.mutex);
    state_->recovery_slot.report = report;
  }
  auto answer = call(*dispatcher_, "startup_recovery");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "path contains invalid UTF-8 characters");
  std::lock_guard lock(state_->recovery_slot.mutex);
  // The slot is emptied even though the answer failed, so the unusable report does not stay behind
  // for the next call.
  EXPECT_FALSE(state_->recovery_slot.report);
}

// Calls the set-up directly because it is expected to fail, and checks that the failure is
// reported and not skipped over.
TEST_F(AppSetupTest, AFolderInPlaceOfABuiltinFileStopsTheStart) {
  // The child "x" keeps the obstructing folder from being empty, so it cannot be cleared by a
  // plain removal of an empty directory.
  fs::create_directories(data_dir_ / "profiles" / "chinese-bid-ask-tick-gbk-v1.json" / "x");
  auto state = setup_app_state(paths());
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().find("chinese-bid-ask-tick-gbk-v1.json"), std::string::npos)
      << state.error();
  // Only the start of the system error text is matched, which leaves the error number open.
  EXPECT_NE(state.error().find("(os error "), std::string::npos) << state.error();
  // Later steps never ran.
  EXPECT_FALSE(fs::exists(data_dir_ / "jobs.sqlite3"));
}

TEST_F(AppSetupTest, OneProcessHoldsTheFolderAtATime) {
  SingleInstanceLock::Outcome first_outcome{};
  auto first = SingleInstanceLock::acquire(data_dir_, first_outcome);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first_outcome, SingleInstanceLock::Outcome::Acquired);

  // A second holder (another open file description, as in another process) is refused.
  SingleInstanceLock::Outcome second_outcome{};
  auto second = SingleInstanceLock::acquire(data_dir_, second_outcome);
  // A folder held elsewhere is not an error: acquire still returns a value, and only the outcome
  // or held() shows that the lock was not obtained. A caller that checks ok() alone would carry on
  // without the lock.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second_outcome, SingleInstanceLock::Outcome::HeldElsewhere);
  EXPECT_FALSE(second->held());

  *first = SingleInstanceLock();  // the first process ends
  // The variable first still exists but now holds nothing, so the folder is free again. The reused
  // second_outcome held HeldElsewhere until now, so reading Acquired proves that this call wrote
  // it.
  auto third = SingleInstanceLock::acquire(data_dir_, second_outcome);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(second_outcome, SingleInstanceLock::Outcome::Acquired);
}

// A process that dies while its job runs leaves the row "running" with checkpoints on
// disk; the next start turns it into an interrupted, resumable job and offers it.
TEST_F(AppSetupTest, AJobLeftRunningByADeadProcessComesBackInterruptedAndResumable) {
  // Shared with the run function by value, so the flag stays valid for the worker even if the test
  // body returns early.
  auto release = std::make_shared<std::atomic<bool>>(false);
  JobManagerOptions dying;
  dying.run = [release](const core::ConversionRequest& request,
                        const core::ConversionJobOptions& options, core::VerificationLevel level,
                        core::JobProgressSink& sink) {
    core::ConversionJobOptions stopped = options;
    // The injected fault ends the conversion after a checkpoint, leaving its files on disk as an
    // abrupt stop would.
    stopped.fault = {core::FaultInjection::AfterCheckpoint{400}};
    auto run = core::run_production(request, stopped, level, sink);
    // The process is "dead" from here on: nothing more reaches the store.
    for (int i = 0; i < 4000 && !release->load(); ++i) std::this_thread::sleep_for(5ms);
    return run;
  };
  start_app(dying);
  ASSERT_TRUE(call(*dispatcher_, "create_job", create_request("crashed-1")).ok());
  auto started = call(*dispatcher_, "start_job", start_args("crashed-1", "fresh", 1));
  ASSERT_TRUE(started.ok()) << started.error();
  const fs::path checkpoint = scratch_ / "out" / ".mirok-jobs" / "crashed-1" / "checkpoint.json";
  // The second start must not begin earlier: without a checkpoint on disk there would be nothing
  // to resume from.
  ASSERT_TRUE(shell_->wait_until([&] { return fs::exists(checkpoint); }));

  // The next process: its own set-up on the same folder.
  auto next_shell = std::make_shared<testing_support::RecordingShell>();
  // A separate shell and registry keep the second application apart from the first, which is still
  // alive here; the two share only the folder given by paths().
  Dispatcher next(next_shell, std::make_shared<StateRegistry>());
  auto next_state = setup_application(next, paths());
  ASSERT_TRUE(next_state.ok()) << next_state.error();
  auto job = call(next, "get_job", json(R"({"jobId":"crashed-1"})"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->find("status")->as_string(), "interrupted");
  EXPECT_EQ(job->find("lastError")->as_string(), "application stopped before conversion completed");
  EXPECT_TRUE(job->find("resumable")->as_bool());
  auto recovery = call(next, "startup_recovery");
  ASSERT_TRUE(recovery.ok());
  // Counts the jobs this start changed from running to interrupted, while the candidates list the
  // jobs that can be resumed.
  EXPECT_EQ(recovery->find("interruptedJobs")->as_uint(), 1u);
  ASSERT_EQ(recovery->find("candidates")->as_array().size(), 1u);
  EXPECT_EQ(compact(*recovery->find("candidates")->as_array()[0].find("jobId")), R"("crashed-1")");
  // A second call rebuilds the report: nothing is left to interrupt.
  auto rebuilt = call(next, "startup_recovery");
  ASSERT_TRUE(rebuilt.ok());
  // The job is already marked interrupted, so the count falls from 1 to 0, yet it remains a
  // candidate because it can still be resumed.
  EXPECT_EQ(rebuilt->find("interruptedJobs")->as_uint(), 0u);
  EXPECT_EQ(rebuilt->find("candidates")->as_array().size(), 1u);

  // Lets the first application's worker leave its waiting loop now instead of using up the full 20
  // seconds.
  release->store(true);
}

}  // namespace
}  // namespace mirok::desktop
