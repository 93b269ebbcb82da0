/*
 * Checks what becomes of running jobs and CSV tool runs when the window or the application closes.
 * Most tests start the application on scratch data and plant tasks directly: jobs in the active
 * registry, merge and split runs as runtime entries. They then raise a window event, send a
 * command through the dispatcher or call shutdown_pass, and read what the shell recorded. One test
 * works on a bare registry to pin down the order of admission and closing.
 */
#include "mirok/desktop/close_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_test_support.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

using testing_support::AppFixture;
using testing_support::blocking_runs;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CloseGuardTest : public AppFixture {
 protected:
  // Replaces the whole entry with a new one instead of editing the old, so a stop flag taken from
  // an earlier entry is no longer reachable through the runtime. No worker stands behind the run;
  // its status is whatever the test last set.
  void set_split_run(std::string id, CsvToolRunStatus status) {
    state_->csv_split_runtime->update([&](std::optional<CsvSplitEntry>& entry) {
      CsvSplitRun run;
      run.id = std::move(id);
      run.status = status;
      entry = CsvSplitEntry{std::move(run)};
    });
  }
  void set_merge_run(std::string id, CsvToolRunStatus status) {
    state_->csv_merge_runtime->update([&](std::optional<CsvMergeEntry>& entry) {
      CsvMergeRun run;
      run.id = std::move(id);
      run.status = status;
      entry = CsvMergeEntry{std::move(run)};
    });
  }
  // Registers the job without starting a worker, so nothing takes the id out again. Tests on the
  // fixture remove it themselves before TearDown waits for the job manager to become idle.
  void admit(const std::string& id) {
    ASSERT_TRUE(
        state_->job_manager.active()
            ->admit(id, ActiveJob{"key-" + id, std::make_shared<std::atomic<bool>>(false)}, 2)
            .ok());
  }
};

TEST_F(CloseGuardTest, CloseIsRefusedWhileTasksRunAndThePagesGetTheirIdsInOrder) {
  start_app();
  EXPECT_EQ(on_window_event(*state_, *shell_, WindowEvent::CloseRequested),
            WindowEventResponse::Proceed);
  // A saved split that no longer runs does not hold the window.
  set_split_run("csv-split-old", CsvToolRunStatus::Interrupted);
  EXPECT_EQ(on_window_event(*state_, *shell_, WindowEvent::CloseRequested),
            WindowEventResponse::Proceed);
  EXPECT_TRUE(shell_->events().empty());

  // Admitted in reverse order on purpose: the payload below lists job-a first, so the ids are not
  // simply reported in order of admission.
  admit("job-b");
  admit("job-a");
  set_merge_run("csv-merge-1700000000000", CsvToolRunStatus::Running);
  set_split_run("csv-split-9", CsvToolRunStatus::Running);
  // An unrelated window event proceeds even with tasks running. The single recorded event below
  // shows that it also sent the pages nothing.
  EXPECT_EQ(on_window_event(*state_, *shell_, WindowEvent::Other), WindowEventResponse::Proceed);
  EXPECT_EQ(on_window_event(*state_, *shell_, WindowEvent::CloseRequested),
            WindowEventResponse::KeepOpen);
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "active-jobs-close-requested");
  EXPECT_EQ(events[0].payload, R"(["job-a","job-b","csv-merge-1700000000000","csv-split-9"])");

  state_->job_manager.active()->remove("job-a");
  state_->job_manager.active()->remove("job-b");
}

TEST_F(CloseGuardTest, ShutdownStopsEveryTaskAndExitsOnlyOnceAllHaveStopped) {
  start_app(blocking_runs());
  ASSERT_TRUE(call(*dispatcher_, "create_job", create_request("long-1")).ok());
  ASSERT_TRUE(call(*dispatcher_, "start_job", start_args("long-1", "fresh", 2)).ok());
  set_merge_run("csv-merge-1", CsvToolRunStatus::Running);
  // The flag is fetched before the worker starts, because the worker later replaces the entry
  // through set_merge_run. Holding this copy keeps it polling the flag of the run that shutdown
  // cancels.
  const auto stop = state_->csv_merge_runtime->inspect(
      [](const std::optional<CsvMergeEntry>& entry) { return entry->cancel; });
  // The merge takes a while to honour its stop flag.
  std::thread merge_worker([&, stop] {
    // At most 2000 waits of 5 ms, about 10 s, so the thread ends even if the flag is never raised.
    for (int i = 0; i < 2000 && !stop->load(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(400ms);
    set_merge_run("csv-merge-1", CsvToolRunStatus::Cancelled);
  });

  auto answer = call(*dispatcher_, "shutdown_and_exit");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The command's answer does not mean the exit was requested, hence the bounded wait. The checks
  // after it do not wait: if the exit came during the worker's extra 400 ms, the merge would still
  // be listed as running.
  ASSERT_TRUE(shell_->wait_for_exit());
  EXPECT_TRUE(state_->csv_merge_runtime->running_ids().empty());
  EXPECT_TRUE(state_->job_manager.list_active_job_ids().empty());
  EXPECT_EQ(shell_->exits(), std::vector<int>{0});
  auto job = call(*dispatcher_, "get_job", json(R"({"jobId":"long-1"})"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->find("status")->as_string(), "cancelled");
  merge_worker.join();
}

// A worker records its run's outcome in memory before it saves the state file and sends
// "terminal": until it has done both, a shutdown must not count the run as stopped.
TEST_F(CloseGuardTest, ShutdownWaitsForAStoppedRunsFinalSaveAndTerminal) {
  start_app();
  for (bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "merge");
    if (split) {
      set_split_run("csv-split-1", CsvToolRunStatus::Running);
      state_->csv_split_runtime->worker_installed();
      set_split_run("csv-split-1", CsvToolRunStatus::Cancelled);  // in memory only
    } else {
      set_merge_run("csv-merge-1", CsvToolRunStatus::Running);
      state_->csv_merge_runtime->worker_installed();
      set_merge_run("csv-merge-1", CsvToolRunStatus::Cancelled);
    }
    // The run's status is already Cancelled here, so only the installed worker can keep it
    // counted. On the second round the split has settled, which is why one id is expected both
    // times.
    EXPECT_FALSE(shutdown_pass(*state_));
    EXPECT_EQ(active_task_ids(*state_).size(), 1u);
    if (split) {
      state_->csv_split_runtime->worker_settled();
    } else {
      state_->csv_merge_runtime->worker_settled();
    }
    EXPECT_TRUE(shutdown_pass(*state_));
  }
}

TEST_F(CloseGuardTest, AfterShutdownBeganEveryStartIsRefusedAndChangesNothing) {
  start_app();
  // The job is created before the shutdown, so that the refusal below concerns the start and not a
  // missing job.
  ASSERT_TRUE(call(*dispatcher_, "create_job", create_request("late-1")).ok());
  ASSERT_TRUE(call(*dispatcher_, "shutdown_and_exit").ok());
  auto late = call(*dispatcher_, "start_job", start_args("late-1", "fresh", 4));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "application is shutting down; job late-1 was not started");
  EXPECT_TRUE(shell_->channel_messages(4).empty());
  // A refused start must leave no trace: no channel message, no resource claim held, the job still
  // queued and no output folder. A claim left behind would have no run to release it.
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
  auto job = call(*dispatcher_, "get_job", json(R"({"jobId":"late-1"})"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->find("status")->as_string(), "queued");
  EXPECT_FALSE(fs::exists(scratch_ / "out"));
  ASSERT_TRUE(shell_->wait_for_exit());
}

// The race the lock closes: a start admitted just before the shutdown is cancelled by
// it, and one that comes after is refused, both decided under the registry lock.
TEST(ActiveJobRegistryClosing, AnAdmittedJobIsCancelledAndALaterOneRefused) {
  ActiveJobRegistry registry;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(registry.admit("early", ActiveJob{"k1", flag}, 2).ok());
  // Closing returns the number of jobs it cancelled. It raises their flags but leaves their
  // entries in place, so "early" is still listed at the end and a shutdown can see that it has not
  // stopped yet.
  EXPECT_EQ(registry.close_and_cancel_all(), 1u);
  EXPECT_TRUE(flag->load());
  auto late =
      registry.admit("late", ActiveJob{"k2", std::make_shared<std::atomic<bool>>(false)}, 2);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), JobManagerError::Kind::ShuttingDown);
  EXPECT_EQ(registry.ids(), std::vector<std::string>{"early"});
}

TEST_F(CloseGuardTest, ForceExitAsksForExitWithoutCancelling) {
  start_app();
  admit("busy");
  // Taken before the command, so the flag can still be read afterwards whatever happens to the
  // entry.
  const auto flag = state_->job_manager.active()->cancel_flag("busy");
  auto answer = call(*dispatcher_, "force_exit");
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->is_null());
  // Read without waiting: unlike shutdown_and_exit, this command has requested the exit by the
  // time it answers.
  EXPECT_EQ(shell_->exits(), std::vector<int>{0});
  EXPECT_FALSE(flag->load());
  state_->job_manager.active()->remove("busy");
}

}  // namespace
}  // namespace mirok::desktop
