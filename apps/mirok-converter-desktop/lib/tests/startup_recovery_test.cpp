#include "mirok/desktop/startup_recovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "commands/job_start.h"
#include "job_command_fixtures.h"
#include "mirok/core/platform.h"
#include "mirok/core/production_run.h"
#include "mirok/desktop/conversion_worker.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using jobs::JobStatus;

TEST(RecoveryReportJson, MembersInTheirOrderCompact) {
  RecoveryReport report;
  report.interruptedJobs = 3;
  report.candidates.push_back({"A-9", "/out/a", "/out/a/.mirok-jobs/A-9/checkpoint.previous.json",
                               "finalizing", 1200, 2, 50420, 50420, "EURUSD"});
  EXPECT_EQ(serialize_recovery_report(report),
            R"({"interruptedJobs":3,"candidates":[{"jobId":"A-9","outputDir":"/out/a",)"
            R"("checkpointPath":"/out/a/.mirok-jobs/A-9/checkpoint.previous.json",)"
            R"("status":"finalizing","validTicks":1200,"skippedRows":2,"nextInputByte":50420,)"
            R"("inputBytes":50420,"symbol":"EURUSD"}]})");
  EXPECT_EQ(serialize_recovery_report({}), R"({"interruptedJobs":0,"candidates":[]})");
}

class StartupRecoveryTest : public job_fixtures::JobStoreFixture {
 protected:
  void SetUp() override {
    JobStoreFixture::SetUp();
    manager_.emplace(*store_);
  }

  // Marks the job running as a start would, with the manager's checkpoint path.
  void mark_running(const jobs::JobRecord& job, bool with_checkpoint = true) {
    std::optional<fs::path> checkpoint;
    if (with_checkpoint) checkpoint = job_checkpoint_path(job);
    ASSERT_TRUE(jobs::mark_job_running(*store_, job.id, checkpoint).ok());
  }

  void admit(const std::string& id) {
    ActiveJob entry{id, std::make_shared<std::atomic<bool>>(false)};
    ASSERT_TRUE(manager_->active()->admit(id, std::move(entry), 8).ok());
  }

  std::optional<JobManager> manager_;
};

TEST_F(StartupRecoveryTest, EmptyStoreAnswersNothing) {
  auto report = recover_jobs_at_startup(*manager_);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, RecoveryReport{});
}

TEST_F(StartupRecoveryTest, LeftoversBecomeInterruptedAndFailingCheckpointsAreCleared) {
  const jobs::JobRecord with_path = add_job("with-path", "a");
  mark_running(with_path);
  const jobs::JobRecord without_path = add_job("without-path", "b");
  mark_running(without_path, false);
  // A cancelled job whose work area was deleted.
  const jobs::JobRecord cancelled = add_job("cancelled", "c");
  mark_running(cancelled);
  ASSERT_TRUE(jobs::mark_job_finished(*store_, cancelled.id, JobStatus::Cancelled, {}, true).ok());
  const jobs::JobRecord queued = add_job("queued", "d");
  const jobs::JobRecord succeeded = add_job("succeeded", "e");
  mark_running(succeeded);
  ASSERT_TRUE(jobs::mark_job_succeeded(*store_, succeeded.id, "/r.json", {1, 2, 3, 4}).ok());
  const jobs::JobRecord queued_before = reload(queued.id);
  const jobs::JobRecord succeeded_before = reload(succeeded.id);

  auto report = recover_jobs_at_startup(*manager_);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->interruptedJobs, 2u);
  EXPECT_TRUE(report->candidates.empty());

  for (const std::string id : {"with-path", "without-path"}) {
    const jobs::JobRecord job = reload(id);
    EXPECT_EQ(job.status, JobStatus::Interrupted) << id;
    EXPECT_EQ(job.last_error,
              std::optional<std::string>("application stopped before conversion completed"));
    EXPECT_EQ(job.checkpoint_path, std::nullopt) << id;
    EXPECT_FALSE(job.resumable) << id;
  }
  const jobs::JobRecord cancelled_after = reload(cancelled.id);
  EXPECT_EQ(cancelled_after.status, JobStatus::Cancelled);
  EXPECT_EQ(cancelled_after.checkpoint_path, std::nullopt);
  EXPECT_FALSE(cancelled_after.resumable);

  const jobs::JobRecord queued_after = reload(queued.id);
  EXPECT_EQ(queued_after.updated_ms, queued_before.updated_ms);
  EXPECT_EQ(queued_after.status, JobStatus::Queued);
  const jobs::JobRecord succeeded_after = reload(succeeded.id);
  EXPECT_EQ(succeeded_after.updated_ms, succeeded_before.updated_ms);
  EXPECT_EQ(succeeded_after.status, JobStatus::Succeeded);
}

// A later computation of the report while jobs run in this process: their rows are
// "running" (or, for a job just restarted, still "failed" when the list was read) and
// must be left as they are.
TEST_F(StartupRecoveryTest, JobsActiveInThisProcessAreLeftAlone) {
  const jobs::JobRecord live = add_job("live", "a");
  admit(live.id);
  mark_running(live);
  // A job being restarted: admitted, its row not yet marked running.
  const jobs::JobRecord restarting = add_job("restarting", "b");
  mark_running(restarting);
  ASSERT_TRUE(
      jobs::mark_job_finished(*store_, restarting.id, JobStatus::Failed, "boom", true).ok());
  admit(restarting.id);
  // A leftover of a run whose final write failed: running, but not active.
  const jobs::JobRecord orphan = add_job("orphan", "c");
  mark_running(orphan);

  auto report = recover_jobs_at_startup(*manager_);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->interruptedJobs, 1u);  // the orphan only
  EXPECT_TRUE(report->candidates.empty());

  const jobs::JobRecord live_after = reload(live.id);
  EXPECT_EQ(live_after.status, JobStatus::Running);
  EXPECT_EQ(live_after.checkpoint_path, std::optional<fs::path>(job_checkpoint_path(live)));
  EXPECT_TRUE(live_after.resumable);
  const jobs::JobRecord restarting_after = reload(restarting.id);
  EXPECT_EQ(restarting_after.status, JobStatus::Failed);
  EXPECT_EQ(restarting_after.checkpoint_path,
            std::optional<fs::path>(job_checkpoint_path(restarting)));
  EXPECT_TRUE(restarting_after.resumable);
  EXPECT_EQ(reload(orphan.id).status, JobStatus::Interrupted);

  // Once the live job has left the registry, its row is a leftover too.
  manager_->active()->remove(live.id);
  manager_->active()->remove(restarting.id);
  auto later = recover_jobs_at_startup(*manager_);
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->interruptedJobs, 1u);
  EXPECT_EQ(reload(live.id).status, JobStatus::Interrupted);
}

class NullProgress final : public core::JobProgressSink {
 public:
  void report_job_progress(const core::JobProgress&) override {}
};

class QuietPages final : public JobNotificationShell {
 public:
  core::Expected<void, std::string> emit_global_event(std::string_view,
                                                      const std::string&) override {
    return {};
  }
};

// Runs the job's fresh conversion until `fault` stops it, leaving its checkpoint, and
// leaves the row "running" as a process that died then would.
void run_until_fault(const jobs::JobStore& store, const jobs::JobRecord& job,
                     core::FaultInjection fault) {
  auto settings = core::job_execution_settings_from_stored_request(job.request);
  ASSERT_TRUE(settings.ok());
  JobConversion conversion = build_conversion_request(job, *settings, StartMode::Fresh);
  conversion.options.fault = std::move(fault);
  NullProgress progress;
  auto run =
      core::run_production(conversion.request, conversion.options, conversion.level, progress);
  ASSERT_FALSE(run.ok());
  ASSERT_EQ(run.error().kind(), core::ConverterError::Kind::InjectedFault) << run.error().message();
  ASSERT_TRUE(jobs::mark_job_running(store, job.id, job_checkpoint_path(job)).ok());
}

TEST_F(StartupRecoveryTest, PassingCheckpointsBecomeCandidatesSortedById) {
  const jobs::JobRecord b = add_job("B-2", "b");
  const jobs::JobRecord a = add_job("A-9", "a");
  const jobs::JobRecord c = add_job("C-1", "c");
  run_until_fault(*store_, b, {core::FaultInjection::AfterCheckpoint{400}});
  run_until_fault(*store_, a, {core::FaultInjection::AfterCheckpoint{400}});
  // Stopped at publication, after the final checkpoint; then recorded as failed.
  run_until_fault(*store_, c, {core::FaultInjection::PartialCommit{0}});
  ASSERT_TRUE(jobs::mark_job_finished(*store_, c.id, JobStatus::Failed, "x", true).ok());

  auto report = recover_jobs_at_startup(*manager_);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->interruptedJobs, 2u);
  ASSERT_EQ(report->candidates.size(), 3u);
  const fs::path a_checkpoint = root_ / "out" / "a" / ".mirok-jobs" / "A-9" / "checkpoint.json";
  EXPECT_EQ(report->candidates[0],
            (RecoveryCandidate{"A-9", root_ / "out" / "a", a_checkpoint, "in_progress", 400, 0,
                               report->candidates[0].nextInputByte, 50420, "EURUSD"}));
  EXPECT_GT(report->candidates[0].nextInputByte, 0u);
  EXPECT_LT(report->candidates[0].nextInputByte, 50420u);
  EXPECT_EQ(report->candidates[1].jobId, "B-2");
  EXPECT_EQ(report->candidates[2].jobId, "C-1");
  EXPECT_EQ(report->candidates[2].status, "finalizing");
  EXPECT_EQ(report->candidates[2].validTicks, 1200u);

  const jobs::JobRecord a_after = reload("A-9");
  EXPECT_EQ(a_after.status, JobStatus::Interrupted);
  EXPECT_TRUE(a_after.resumable);
  EXPECT_EQ(a_after.checkpoint_path, std::optional<fs::path>(a_checkpoint));
  const jobs::JobRecord c_after = reload("C-1");
  EXPECT_EQ(c_after.status, JobStatus::Failed);
  EXPECT_EQ(c_after.last_error, std::optional<std::string>("x"));
  EXPECT_TRUE(c_after.resumable);
}

// A process killed after a progress write that went past its last checkpoint: the
// job must show the checkpoint's position, where its resume starts, not where it was
// killed.
TEST_F(StartupRecoveryTest, AnInterruptedCandidateShowsItsCheckpointsPosition) {
  const jobs::JobRecord job = add_job("killed", "k");
  run_until_fault(*store_, job, {core::FaultInjection::AfterCheckpoint{400}});
  ASSERT_TRUE(jobs::update_job_progress(*store_, job.id, {1000, 3, 40000, 50420}).ok());

  auto report = recover_jobs_at_startup(*manager_);
  ASSERT_TRUE(report.ok()) << report.error().message();
  ASSERT_EQ(report->candidates.size(), 1u);
  const RecoveryCandidate& candidate = report->candidates[0];
  const jobs::JobRecord after = reload(job.id);
  EXPECT_EQ(after.status, JobStatus::Interrupted);
  EXPECT_EQ(after.valid_ticks, 400u);
  EXPECT_EQ(after.skipped_rows, 0u);
  EXPECT_EQ(after.bytes_read, candidate.nextInputByte);
  EXPECT_LT(after.bytes_read, 40000u);
  EXPECT_EQ(after.input_bytes, 50420u);
}

// Every start runs the recovery; a job it finds as it left it keeps the time of its
// last change, so that an old failure does not read as new.
TEST_F(StartupRecoveryTest, ALaterRecoveryLeavesTheTimeOfJobsItDoesNotChange) {
  // Resumable: stopped after a checkpoint, recorded as cancelled.
  const jobs::JobRecord cancelled = add_job("cancelled", "a");
  run_until_fault(*store_, cancelled, {core::FaultInjection::AfterCheckpoint{400}});
  ASSERT_TRUE(jobs::mark_job_finished(*store_, cancelled.id, JobStatus::Cancelled, {}, true).ok());
  // Not resumable, naming a checkpoint that does not pass: dropping the name is no news.
  const jobs::JobRecord failed = add_job("failed", "b");
  mark_running(failed);
  ASSERT_TRUE(
      jobs::mark_job_finished(*store_, failed.id, JobStatus::Failed, "bad row", false).ok());
  const std::int64_t failed_at = reload(failed.id).updated_ms;
  // Killed after a checkpoint.
  const jobs::JobRecord killed = add_job("killed", "c");
  run_until_fault(*store_, killed, {core::FaultInjection::AfterCheckpoint{400}});

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(recover_jobs_at_startup(*manager_).ok());
  EXPECT_EQ(reload(failed.id).checkpoint_path, std::nullopt);
  EXPECT_EQ(reload(failed.id).updated_ms, failed_at);
  std::map<std::string, jobs::JobRecord> first;
  for (const char* id : {"cancelled", "failed", "killed"}) first[id] = reload(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  JobManager next(*store_);
  auto again = recover_jobs_at_startup(next);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->candidates.size(), 2u);
  for (const auto& [id, before] : first) {
    const jobs::JobRecord after = reload(id);
    EXPECT_EQ(after.updated_ms, before.updated_ms) << id;
    EXPECT_EQ(after.resumable, before.resumable) << id;
    EXPECT_EQ(after.checkpoint_path, before.checkpoint_path) << id;
  }
  EXPECT_TRUE(first["cancelled"].resumable);
  EXPECT_FALSE(first["failed"].resumable);
}

// Every file below `dir` with its bytes, by relative name.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = job_fixtures::read_file(entry.path());
    }
  }
  return files;
}

// A process killed in the clean-up after its commit leaves every output and the job's
// conversion report published, and its work area partly removed (or removed, the empty
// jobs root left). The next process offers the job for resume, and the resume finishes
// the clean-up as succeeded without writing an output again.
TEST_F(StartupRecoveryTest, AJobKilledInItsCleanUpAfterPublicationResumesToSucceeded) {
  struct Case {
    const char* id;
    bool work_file_left;
  };
  for (const Case& c : {Case{"left-work-file", true}, Case{"empty-jobs-root", false}}) {
    SCOPED_TRACE(c.id);
    const jobs::JobRecord job = add_job(c.id, c.id);
    const fs::path out = root_ / "out" / c.id;
    auto settings = core::job_execution_settings_from_stored_request(job.request);
    ASSERT_TRUE(settings.ok());
    JobConversion conversion = build_conversion_request(job, *settings, StartMode::Fresh);
    NullProgress progress;
    ASSERT_TRUE(
        core::run_production(conversion.request, conversion.options, conversion.level, progress));
    ASSERT_TRUE(jobs::mark_job_running(*store_, job.id, job_checkpoint_path(job)).ok());
    if (c.work_file_left) {
      job_fixtures::write_file(out / ".mirok-jobs" / c.id / "hst-M1.work", "left over");
    } else {
      fs::create_directories(out / ".mirok-jobs");
    }
    const auto published = files_below(out);

    JobManager next(*store_);
    auto report = recover_jobs_at_startup(next);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->interruptedJobs, 1u);
    const fs::path report_file = out / "EURUSD-conversion-report.json";
    ASSERT_EQ(report->candidates.size(), 1u);
    EXPECT_EQ(report->candidates[0], (RecoveryCandidate{c.id, out, report_file, "finalizing", 1200,
                                                        0, 50420, 50420, "EURUSD"}));
    const jobs::JobRecord interrupted = reload(c.id);
    EXPECT_EQ(interrupted.status, JobStatus::Interrupted);
    EXPECT_TRUE(interrupted.resumable);
    EXPECT_EQ(interrupted.checkpoint_path, std::optional<fs::path>(report_file));

    ResourceClaims claims;
    auto resumed =
        start_job(next, claims, c.id, StartMode::Resume, std::make_shared<QuietPages>(),
                  [](const std::string&) -> core::Expected<void, std::string> { return {}; });
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    ASSERT_TRUE(next.wait_until_idle(std::chrono::seconds(30)));
    const jobs::JobRecord finished = reload(c.id);
    EXPECT_EQ(finished.status, JobStatus::Succeeded) << finished.last_error.value_or("");
    EXPECT_EQ(finished.valid_ticks, 1200u);
    EXPECT_EQ(finished.report_path, std::optional<fs::path>(report_file));
    EXPECT_FALSE(fs::exists(out / ".mirok-jobs"));
    auto expected = published;
    std::erase_if(expected, [](const auto& file) { return file.first.starts_with(".mirok-jobs"); });
    EXPECT_EQ(files_below(out), expected);
  }
}

// --- A process killed while its job runs ------------------------------------------

constexpr const char* kCrashDbEnv = "MIROK_CRASH_TEST_DB";
constexpr const char* kCrashJobEnv = "MIROK_CRASH_TEST_JOB";
constexpr const char* kCrashMarkerEnv = "MIROK_CRASH_TEST_MARKER";
constexpr const char* kCrashChildFilter = "StartupRecoveryCrashChild.DISABLED_RunsJobUntilKilled";

// Holds the run inside a progress report once it is two thirds through the input (the
// job has checkpoints on disk by then), and tells the parent so by creating the marker
// file.
class HoldAfterCheckpoint final : public core::JobProgressSink {
 public:
  HoldAfterCheckpoint(core::JobProgressSink& inner, fs::path checkpoint, fs::path marker)
      : inner_(inner), checkpoint_(std::move(checkpoint)), marker_(std::move(marker)) {}
  void report_job_progress(const core::JobProgress& progress) override {
    inner_.report_job_progress(progress);
    if (progress.stage != core::ConversionStage::Converting || progress.valid_ticks < 800 ||
        !fs::exists(checkpoint_)) {
      return;
    }
    job_fixtures::write_file(marker_, "checkpointed");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

 private:
  core::JobProgressSink& inner_;
  fs::path checkpoint_;
  fs::path marker_;
};

// The child process of the crash test; it never ends by itself. Runs only when the
// parent starts it with the environment below.
TEST(StartupRecoveryCrashChild, DISABLED_RunsJobUntilKilled) {
  const char* db = ::getenv(kCrashDbEnv);
  const char* job_id = ::getenv(kCrashJobEnv);
  const char* marker = ::getenv(kCrashMarkerEnv);
  if (db == nullptr || job_id == nullptr || marker == nullptr) GTEST_SKIP();

  JobManagerOptions options;
  options.run = [marker = fs::path(marker)](const core::ConversionRequest& request,
                                            const core::ConversionJobOptions& run_options,
                                            core::VerificationLevel level,
                                            core::JobProgressSink& sink) {
    HoldAfterCheckpoint hold(
        sink,
        request.output_dir / ".mirok-jobs" / run_options.job_id.value_or("") / "checkpoint.json",
        marker);
    return core::run_production(request, run_options, level, hold);
  };
  JobManager manager(jobs::JobStore(db), options);
  ResourceClaims claims;
  auto started =
      start_job(manager, claims, job_id, StartMode::Fresh, std::make_shared<QuietPages>(),
                [](const std::string&) -> core::Expected<void, std::string> { return {}; });
  ASSERT_TRUE(started.ok()) << started.error();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class StartupRecoveryCrash : public StartupRecoveryTest {
 protected:
  // Starts this test program again as the child above, its output going to a log.
  core::testing_support::ChildProcess spawn_child(const std::string& job_id,
                                                  const fs::path& marker) {
    return core::testing_support::spawn_test_child(
        kCrashChildFilter,
        {std::string(kCrashDbEnv) + "=" + store_->path().string(),
         std::string(kCrashJobEnv) + "=" + job_id,
         std::string(kCrashMarkerEnv) + "=" + marker.string()},
        child_log());
  }

  fs::path child_log() const { return root_ / "child.log"; }
};

// The run of a job is cut off by SIGKILL with a checkpoint on disk; the next process
// finds the job interrupted and resumable, and the resumed job publishes exactly what
// an uninterrupted run of the same input publishes.
TEST_F(StartupRecoveryCrash, KilledRunIsInterruptedAndResumesToIdenticalOutputs) {
  const jobs::JobRecord crashed = add_job("crashed", "crashed");
  const jobs::JobRecord clean = add_job("clean", "clean");
  const fs::path marker = root_ / "checkpointed";

  auto child = spawn_child(crashed.id, marker);
  ASSERT_TRUE(child.started());
  const bool ended = child.wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(120),
                                      std::chrono::milliseconds(20));
  ASSERT_FALSE(ended) << "child ended early:\n" << job_fixtures::read_file(child_log());
  const bool checkpointed = fs::exists(marker);
  child.kill();
  ASSERT_TRUE(checkpointed) << job_fixtures::read_file(child_log());
  ASSERT_NE(child.term_signal(), 0);
  ASSERT_EQ(reload(crashed.id).status, JobStatus::Running);

  // The next process: a new manager over the same database.
  JobManager next(*store_);
  auto report = recover_jobs_at_startup(next);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->interruptedJobs, 1u);
  ASSERT_EQ(report->candidates.size(), 1u);
  const RecoveryCandidate& candidate = report->candidates[0];
  EXPECT_EQ(candidate.jobId, "crashed");
  EXPECT_EQ(candidate.status, "in_progress");
  // The checkpoints still being made durable when the run was killed (two may be under
  // way) may not be on disk, so the one found can be two cadence steps behind the
  // progress the child saw.
  EXPECT_GE(candidate.validTicks, 200u) << candidate.validTicks;
  EXPECT_LT(candidate.validTicks, 1200u);
  const jobs::JobRecord interrupted = reload(crashed.id);
  EXPECT_EQ(interrupted.status, JobStatus::Interrupted);
  EXPECT_EQ(interrupted.last_error,
            std::optional<std::string>("application stopped before conversion completed"));
  EXPECT_TRUE(interrupted.resumable);
  EXPECT_EQ(interrupted.checkpoint_path, std::optional<fs::path>(candidate.checkpointPath));

  ResourceClaims claims;
  auto resumed =
      start_job(next, claims, crashed.id, StartMode::Resume, std::make_shared<QuietPages>(),
                [](const std::string&) -> core::Expected<void, std::string> { return {}; });
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  auto fresh =
      start_job(next, claims, clean.id, StartMode::Fresh, std::make_shared<QuietPages>(),
                [](const std::string&) -> core::Expected<void, std::string> { return {}; });
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  ASSERT_TRUE(next.wait_until_idle(std::chrono::minutes(2)));

  const jobs::JobRecord resumed_after = reload(crashed.id);
  ASSERT_EQ(resumed_after.status, JobStatus::Succeeded) << resumed_after.last_error.value_or("");
  ASSERT_EQ(reload(clean.id).status, JobStatus::Succeeded);
  EXPECT_EQ(resumed_after.attempt_count, 2u);
  EXPECT_EQ(resumed_after.valid_ticks, 1200u);
  for (const char* name : {"EURUSD1.hst", "EURUSD60.hst", "EURUSD60_0.fxt"}) {
    const std::string resumed_bytes = job_fixtures::read_file(root_ / "out" / "crashed" / name);
    ASSERT_FALSE(resumed_bytes.empty()) << name;
    EXPECT_TRUE(resumed_bytes == job_fixtures::read_file(root_ / "out" / "clean" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "out" / "crashed" / ".mirok-jobs"));
}

}  // namespace
}  // namespace mirok::desktop
