/*
 * Tests the life of a job in the JobManager: admission to the registry, the worker thread, and the
 * final status written to the store. Each test builds a manager with a fake run, mostly one that
 * blocks until cancelled, and then compares three views of the same job: the list of active ids,
 * the stored record with its events, and the notifications sent to the callback. Since workers end
 * on their own threads, final states are read after wait_until_idle. Several tests make the store,
 * the thread start or the callback fail, to show that no job stays Running or in the registry
 * without a worker.
 */
#include "mirok/desktop/job_manager.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager_test_support.h"
#include "mirok/desktop/conversion_worker.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::create_test_job;
using testing_support::NotificationRecorder;
using testing_support::ScratchDir;

// Waits (bounded) until the run's cancel flag is raised, then ends as a run does.
core::Result<core::ConversionReport> run_until_cancelled(const core::ConversionRequest& request) {
  // Gives up after 2000 waits of 5 ms, about ten seconds, and answers "cancelled" even then, so a
  // missed cancellation makes a test slow but never endless.
  for (int i = 0; i < 2000 && !request.cancel->load(); ++i) std::this_thread::sleep_for(5ms);
  return core::ConverterError::cancelled();
}

// What a fake run saw, filled on the worker's thread.
struct RunRecord {
  // The record is written on the worker's thread and read on the test's, so both sides take this
  // lock.
  std::mutex mutex;
  std::string thread_name;
  core::ConversionRequest request;
  core::ConversionJobOptions options;
};

// The manager is not made in SetUp because its run and its limits are fixed when it is built; each
// test makes the one it needs.
class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<jobs::JobStore>(testing_support::open_test_store(dir_.path()));
  }
  void TearDown() override {
    // Empty when a test failed before making a manager. Otherwise the runs are cancelled before
    // the wait, since a blocking run would outlast it.
    if (manager_) {
      manager_->cancel_all_jobs();
      EXPECT_TRUE(manager_->wait_until_idle(10s));
    }
  }

  JobManager& make_manager(RunProductionFn run, std::size_t max_concurrency = 2) {
    JobManagerOptions options;
    options.max_concurrency = max_concurrency;
    options.run = std::move(run);
    // Replaces any earlier manager, which ends references handed out before.
    manager_ = std::make_unique<JobManager>(*store_, std::move(options));
    return *manager_;
  }
  JobManager& make_blocking_manager(std::size_t max_concurrency = 2) {
    return make_manager([](const core::ConversionRequest& request,
                           const core::ConversionJobOptions&, core::VerificationLevel,
                           core::JobProgressSink&) { return run_until_cancelled(request); },
                        max_concurrency);
  }

  // Jobs share the folder "out" by default. Those meant to be active together need another folder
  // or symbol, or the second start is refused as a collision.
  jobs::JobRecord add_job(const std::string& id, const std::string& out = "out",
                          const std::string& symbol = "EURUSD",
                          core::JobExecutionSettings settings = {}) {
    return create_test_job(*store_, id, dir_.path() / out, symbol, settings);
  }
  jobs::JobRecord reload(const std::string& id) {
    auto job = jobs::get_job_record(*store_, id);
    EXPECT_TRUE(job.ok()) << id;
    return job ? *job : jobs::JobRecord{};
  }
  // Until the active ids are `expected` (bounded).
  void wait_for_active(const std::vector<std::string>& expected) {
    // A cancelled job leaves the registry later, on its worker's thread, so the list is polled for
    // up to about five seconds. The check after the loop then shows the list as it stands if the
    // time ran out.
    for (int i = 0; i < 1000 && manager_->list_active_job_ids() != expected; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(manager_->list_active_job_ids(), expected);
  }

  // Destroyed from the bottom up: manager, then store, then the folder with the store's file.
  ScratchDir dir_;
  std::unique_ptr<jobs::JobStore> store_;
  std::unique_ptr<JobManager> manager_;
};

TEST_F(JobManagerTest, FreshStartMarksRunningSendsStateFirstAndRunsOnItsNamedThread) {
  // Shared ownership is needed because the manager, and with it the run that holds these, outlives
  // the variables of the test body.
  auto seen = std::make_shared<RunRecord>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  JobManager& manager = make_manager(
      [seen, release](const core::ConversionRequest& request,
                      const core::ConversionJobOptions& options, core::VerificationLevel,
                      core::JobProgressSink&) -> core::Result<core::ConversionReport> {
        {
          std::lock_guard lock(seen->mutex);
          // Linux allows 15 characters and a closing zero for a thread name. "mirok-convert-j" is
          // exactly 15 long, which is why the job id is a single letter.
          char name[16] = {};
          ::pthread_getname_np(::pthread_self(), name, sizeof name);
          seen->thread_name = name;
          seen->request = request;
          seen->options = options;
        }
        // Holds the run back until the checks of the running state are done; without this the job
        // could finish before they are made.
        for (int i = 0; i < 2000 && !release->load(); ++i) std::this_thread::sleep_for(5ms);
        core::ConversionReport report;
        report.valid_ticks = 7;
        report.skipped_rows = 1;
        // The two byte counts differ so that a mix-up would show: 100 has to end up as bytes_read
        // and 200 as input_bytes.
        report.parsed_bytes_read = 100;
        report.input_identity.bytes = 200;
        return report;
      });
  add_job("j");
  NotificationRecorder recorder;

  auto started = manager.start_job_run("j", StartMode::Fresh, recorder.callback());
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(started->status, jobs::JobStatus::Running);
  EXPECT_EQ(started->attempt_count, 1u);
  // The path is named as soon as the job runs, before any checkpoint exists, so that a job
  // interrupted later can be resumed from it.
  EXPECT_EQ(started->checkpoint_path, dir_.path() / "out/.mirok-jobs/j/checkpoint.json");
  EXPECT_TRUE(started->resumable);
  EXPECT_EQ(started->last_error, std::nullopt);
  EXPECT_EQ(manager.list_active_job_ids(), std::vector<std::string>{"j"});
  // The state notification is sent before start_job_run returns, so it can be read here without
  // waiting, although the worker is still held back.
  const std::vector<JobNotification> first = recorder.all();
  ASSERT_FALSE(first.empty());
  const auto* state = std::get_if<JobNotification::State>(&first.front().kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->job.status, jobs::JobStatus::Running);

  release->store(true);
  ASSERT_TRUE(manager.wait_until_idle(10s));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->thread_name, "mirok-convert-j");
    EXPECT_EQ(seen->options.job_id, "j");
    // A fresh start sets neither flag; a restart sets its own, as a later test shows.
    EXPECT_FALSE(seen->options.resume);
    EXPECT_FALSE(seen->options.restart);
    EXPECT_TRUE(seen->options.fault.is_none());
  }
  jobs::JobRecord done = reload("j");
  EXPECT_EQ(done.status, jobs::JobStatus::Succeeded);
  EXPECT_EQ(done.report_path, dir_.path() / "out/EURUSD-conversion-report.json");
  // Success clears the checkpoint that was named at the start, as there is nothing left to resume.
  EXPECT_EQ(done.checkpoint_path, std::nullopt);
  EXPECT_FALSE(done.resumable);
  EXPECT_EQ(done.valid_ticks, 7u);
  EXPECT_EQ(done.skipped_rows, 1u);
  EXPECT_EQ(done.bytes_read, 100u);
  EXPECT_EQ(done.input_bytes, 200u);
  // Exactly two, because this fake run reports no progress.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "terminal"}));
}

TEST_F(JobManagerTest, ModeMustSuitTheStatus) {
  make_blocking_manager();
  add_job("failed");
  // Statuses are set through the store, with no run needed to reach them.
  ASSERT_TRUE(jobs::mark_job_finished(*store_, "failed", jobs::JobStatus::Failed, "x", false));
  add_job("queued", "out2");
  add_job("done", "out3");
  ASSERT_TRUE(jobs::mark_job_succeeded(*store_, "done", "/r.json", {}));
  struct Case {
    const char* id;
    StartMode mode;
    const char* message;
  };
  // Fresh is for queued jobs, while Restart is refused for a queued or a succeeded one. An unknown
  // id is reported as such before the mode is judged.
  const Case cases[] = {
      {"failed", StartMode::Fresh, "job failed cannot use Fresh from status Failed"},
      {"queued", StartMode::Restart, "job queued cannot use Restart from status Queued"},
      {"done", StartMode::Restart, "job done cannot use Restart from status Succeeded"},
      {"missing", StartMode::Fresh, "job not found: missing"},
  };
  for (const Case& c : cases) {
    auto started = manager_->start_job_run(c.id, c.mode, {});
    ASSERT_FALSE(started.ok()) << c.id;
    EXPECT_EQ(started.error().message(), c.message);
  }
  // A start refused for its mode must not leave an entry behind, which would take up a slot with
  // no worker to free it.
  EXPECT_TRUE(manager_->list_active_job_ids().empty());
}

TEST_F(JobManagerTest, RestartOfCancelledJobThatIsNotResumableIsAdmitted) {
  auto restart_seen = std::make_shared<std::atomic<bool>>(false);
  make_manager([restart_seen](const core::ConversionRequest& request,
                              const core::ConversionJobOptions& options, core::VerificationLevel,
                              core::JobProgressSink&) {
    // The two flags exclude each other: a restart must not pick up the old checkpoint.
    restart_seen->store(options.restart && !options.resume);
    return run_until_cancelled(request);
  });
  add_job("c");
  ASSERT_TRUE(
      jobs::mark_job_finished(*store_, "c", jobs::JobStatus::Cancelled, std::nullopt, false));
  auto started = manager_->start_job_run("c", StartMode::Restart, {});
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The job was marked cancelled without ever being marked running, so this is its first counted
  // attempt even though the mode is Restart.
  EXPECT_EQ(started->attempt_count, 1u);
  manager_->cancel_all_jobs();
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  // Read after the wait, when the worker has certainly been through the run.
  EXPECT_TRUE(restart_seen->load());
}

TEST_F(JobManagerTest, ResumeWhoseCheckpointFailsClearsTheCheckpointAndAnswersTheCheck) {
  make_blocking_manager();
  jobs::JobRecord job = add_job("r");
  // Only the path is recorded; the test writes no checkpoint there, so the check before a resume
  // must fail.
  const fs::path checkpoint = job_checkpoint_path(job);
  // These two calls lead to a state a failed run can leave: status Failed, a checkpoint named, and
  // resumable set.
  ASSERT_TRUE(jobs::mark_job_running(*store_, "r", checkpoint));
  ASSERT_TRUE(jobs::mark_job_finished(*store_, "r", jobs::JobStatus::Failed, "x", true));
  job = reload("r");
  ASSERT_TRUE(job.resumable);

  auto settings = core::job_execution_settings_from_stored_request(job.request);
  ASSERT_TRUE(settings.ok());
  // The same check the start makes is run here first, so its message can be compared without
  // repeating the text in the test.
  auto check = check_job_resume(job, *settings);
  ASSERT_FALSE(check.ok());

  auto started = manager_->start_job_run("r", StartMode::Resume, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), check.error().message());
  job = reload("r");
  // Clearing the checkpoint keeps the job from being offered for a resume that cannot work. The
  // status stays Failed, which still allows a restart.
  EXPECT_EQ(job.checkpoint_path, std::nullopt);
  EXPECT_FALSE(job.resumable);
  EXPECT_EQ(job.status, jobs::JobStatus::Failed);
}

TEST_F(JobManagerTest, TwoStartsRaceForTheLastSlotAndExactlyOneWins) {
  // Two slots, one of them held by A throughout, leave one slot for the two starts of each round.
  make_blocking_manager(2);
  add_job("A", "out-a");
  ASSERT_TRUE(manager_->start_job_run("A", StartMode::Fresh, {}).ok());
  for (int round = 0; round < 10; ++round) {
    const std::string b = "B" + std::to_string(round);
    const std::string c = "C" + std::to_string(round);
    add_job(b, "out-" + b);
    add_job(c, "out-" + c);
    // Lets both threads go only when both have arrived, so that their starts overlap as closely as
    // possible.
    std::latch go(2);
    // The result type has to hold something, so a placeholder error stands here until the thread
    // overwrites it. Each thread writes its own result, and both are read after the joins, so no
    // lock is needed.
    JobManagerResult<jobs::JobRecord> rb = JobManagerError(JobManagerError::NotActive{""});
    JobManagerResult<jobs::JobRecord> rc = JobManagerError(JobManagerError::NotActive{""});
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = manager_->start_job_run(b, StartMode::Fresh, {});
    });
    std::thread tc([&] {
      go.arrive_and_wait();
      rc = manager_->start_job_run(c, StartMode::Fresh, {});
    });
    tb.join();
    tc.join();
    // Comparing the two flags for inequality says that exactly one start succeeded: neither both
    // nor none.
    ASSERT_NE(rb.ok(), rc.ok()) << "round " << round;
    const auto& loser = rb.ok() ? rc : rb;
    EXPECT_EQ(loser.error().message(), "maximum concurrent jobs reached: 2");
    const std::string& winner = rb.ok() ? b : c;
    EXPECT_EQ(manager_->list_active_job_ids(), (std::vector<std::string>{"A", winner}));
    // The refused job was never touched.
    EXPECT_EQ(reload(rb.ok() ? c : b).status, jobs::JobStatus::Queued);

    // With the registry full, the id check still comes first. (A start of a running
    // job through the manager is refused earlier, by its status.)
    auto again = manager_->active()->admit("A", ActiveJob{"other|key", nullptr}, 2);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "job is already active: A");

    // The slot has to be free again before the next round, and cancelling only raises a flag.
    // Without the wait, both starts of that round could be refused.
    ASSERT_TRUE(manager_->cancel_active_job(winner).ok());
    wait_for_active({"A"});
  }
}

TEST_F(JobManagerTest, ConcurrentStartsOfOneJobAdmitItOnce) {
  make_blocking_manager(2);
  add_job("same");
  std::latch go(2);
  std::atomic<int> wins{0};
  // Shared by both threads, hence the atomic counter.
  auto start = [&] {
    go.arrive_and_wait();
    if (manager_->start_job_run("same", StartMode::Fresh, {}).ok()) ++wins;
  };
  std::thread t1(start);
  std::thread t2(start);
  t1.join();
  t2.join();
  // The loser may be stopped by the registry or by the status already being Running, depending on
  // timing, so no message is compared.
  EXPECT_EQ(wins.load(), 1);
  // Counted once: the refused start must not have marked the job running a second time.
  EXPECT_EQ(reload("same").attempt_count, 1u);
}

TEST_F(JobManagerTest, SameSymbolAndOutputDirectoryCollideWhateverTheLetterCase) {
  // Five slots rule out the limit on concurrent jobs as the cause of a refusal.
  make_blocking_manager(5);
  // The folder has to exist so that "Out/../Out" can be resolved to it on disk.
  fs::create_directories(dir_.path() / "Out");
  add_job("first", "Out", "EURUSD");
  ASSERT_TRUE(manager_->start_job_run("first", StartMode::Fresh, {}).ok());

  // The key joins the output directory and the symbol with "|" and is lower-cased as a whole,
  // including the path of the scratch folder.
  std::string key = (dir_.path() / "out").string() + "|eurusd";
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string refusal =
      "another active job writes the same symbol and output directory: " + key;
  struct Case {
    const char* id;
    const char* out;
    const char* symbol;
  };
  const Case collide[] = {
      {"upper", "OUT", "eurusd"},          // missing directory: made absolute, then lower-cased
      {"dotdot", "Out/../Out", "EURUSD"},  // canonical form of the same directory
  };
  for (const Case& c : collide) {
    add_job(c.id, c.out, c.symbol);
    auto started = manager_->start_job_run(c.id, StartMode::Fresh, {});
    ASSERT_FALSE(started.ok()) << c.id;
    EXPECT_EQ(started.error().message(), refusal) << c.id;
  }
  // Same folder as the active job but another symbol: the key differs, so both may run side by
  // side.
  add_job("other-symbol", "Out", "GBPUSD");
  EXPECT_TRUE(manager_->start_job_run("other-symbol", StartMode::Fresh, {}).ok());
}

TEST_F(JobManagerTest, CancelRaisesTheFlagWritesTheEventAndTheJobEndsCancelled) {
  make_blocking_manager();
  add_job("j");
  // A queued job has no worker to stop, so the cancellation is refused and no event is written;
  // the event list below holds just one request.
  auto not_active = manager_->cancel_active_job("j");
  ASSERT_FALSE(not_active.ok());
  EXPECT_EQ(not_active.error().message(), "job is not active: j");

  NotificationRecorder recorder;
  ASSERT_TRUE(manager_->start_job_run("j", StartMode::Fresh, recorder.callback()).ok());
  ASSERT_TRUE(manager_->cancel_active_job("j").ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));

  jobs::JobRecord job = reload("j");
  EXPECT_EQ(job.status, jobs::JobStatus::Cancelled);
  // Cancelling is not a failure: the job ends without an error text.
  EXPECT_EQ(job.last_error, std::nullopt);
  auto events = jobs::list_job_events_rows(*store_, "j", 10);
  ASSERT_TRUE(events.ok());
  std::vector<std::string> kinds;
  for (const auto& e : *events) kinds.push_back(e.kind);
  // The flag is raised before the event is written, so the worker's "cancelled" may
  // come first.
  std::sort(kinds.begin(), kinds.end());
  // Sorted by name, so the list tells which events exist but nothing about their order in time.
  EXPECT_EQ(kinds, (std::vector<std::string>{"cancellation_requested", "cancelled", "created",
                                             "running"}));
  EXPECT_EQ(recorder.types().back(), "terminal");
}

TEST_F(JobManagerTest, CancelAllAndWaitUntilIdle) {
  make_blocking_manager();
  // A timeout of zero just looks: true with an empty registry, and false below while the two jobs
  // run.
  EXPECT_TRUE(manager_->wait_until_idle(0ms));
  add_job("a", "out-a");
  add_job("b", "out-b");
  ASSERT_TRUE(manager_->start_job_run("a", StartMode::Fresh, {}).ok());
  ASSERT_TRUE(manager_->start_job_run("b", StartMode::Fresh, {}).ok());
  EXPECT_FALSE(manager_->wait_until_idle(0ms));
  // The count is the number of jobs told to stop, not of jobs that have stopped; for that the wait
  // below is needed.
  EXPECT_EQ(manager_->cancel_all_jobs(), 2u);
  EXPECT_TRUE(manager_->wait_until_idle(10s));
  EXPECT_EQ(reload("a").status, jobs::JobStatus::Cancelled);
  EXPECT_EQ(reload("b").status, jobs::JobStatus::Cancelled);
}

TEST(ActiveJobRegistryTest, IdsComeInByteOrder) {
  ActiveJobRegistry registry;
  for (const char* id : {"b", "a", "ab"}) {
    // The id doubles as the collision key, so the keys differ, and the limit of 5 is never
    // reached.
    ASSERT_TRUE(registry.admit(id, ActiveJob{id, nullptr}, 5).ok());
  }
  // A shorter id comes before a longer one that begins with it, so "ab" stands between "a" and
  // "b".
  EXPECT_EQ(registry.ids(), (std::vector<std::string>{"a", "ab", "b"}));
  registry.remove("ab");
  registry.remove("ab");  // absent: nothing
  EXPECT_EQ(registry.ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobManagerTest, FailedSpawnRecordsTheJobFailedAndLeavesTheRegistry) {
  JobManagerOptions options;
  // The spawn function answers with an error number, as pthread_create does. EAGAIN is what a
  // system short of threads gives.
  options.spawn = [](std::string, std::size_t, std::function<void()>) { return EAGAIN; };
  manager_ = std::make_unique<JobManager>(*store_, std::move(options));
  add_job("j");
  auto started = manager_->start_job_run("j", StartMode::Fresh, {});
  ASSERT_FALSE(started.ok());
  // The answer to the caller has the prefix of its error kind; the text stored with the job below
  // goes without it.
  EXPECT_EQ(started.error().message(),
            "invalid argument: failed to spawn conversion worker: Resource temporarily "
            "unavailable (os error 11)");
  jobs::JobRecord job = reload("j");
  // The job was already admitted when the spawn failed. With no worker to finish it, the start
  // itself has to record the failure and free the slot.
  EXPECT_EQ(job.status, jobs::JobStatus::Failed);
  EXPECT_EQ(job.last_error,
            "failed to spawn conversion worker: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(job.resumable);
  EXPECT_TRUE(manager_->list_active_job_ids().empty());
}

TEST_F(JobManagerTest, AThrowingSpawnOrNotificationNeverStrandsTheJob) {
  // A spawn that throws: the job is recorded failed and leaves the registry.
  JobManagerOptions options;
  // An exception has to end the same way as an error number: its text is stored after the same
  // opening words.
  options.spawn = [](std::string, std::size_t, std::function<void()>) -> int {
    throw std::runtime_error("no memory for the thread");
  };
  manager_ = std::make_unique<JobManager>(*store_, std::move(options));
  add_job("j");
  auto started = manager_->start_job_run("j", StartMode::Fresh, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(reload("j").last_error, "failed to spawn conversion worker: no memory for the thread");
  EXPECT_TRUE(manager_->list_active_job_ids().empty());

  // A callback that throws on the state notification does not fail the start.
  manager_ = std::make_unique<JobManager>(*store_, JobManagerOptions{});
  add_job("k", "out-k");
  // It throws on each call, so notifications sent later from the worker's thread meet the same
  // failure; the wait below shows that the worker still ends.
  auto second = manager_->start_job_run(
      "k", StartMode::Fresh, [](const JobNotification&) { throw std::runtime_error("page gone"); });
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->status, jobs::JobStatus::Running);
  ASSERT_TRUE(manager_->wait_until_idle(10s));  // the worker ran and left the registry
}

// A deletion that waits (here on the store, which another process is writing) holds no lock
// the window's close guard needs: the active jobs are listed while it still waits.
TEST_F(JobManagerTest, ADeletionInProgressDoesNotHoldUpTheListOfActiveJobs) {
  make_blocking_manager();
  add_job("j");
  const fs::path area = dir_.path() / "out" / ".mirok-jobs" / "j";
  core::testing_support::write_file(area / "hst-M1.work", "work bytes");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store_->path().c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without changing anything. Other
  // connections cannot write until it is released.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Atomic because it is read while the deletion is still under way. `deleted` is read only after
  // the join and needs no protection.
  std::atomic<bool> finished{false};
  std::optional<bool> deleted;
  std::thread deletion([&] {
    deleted = manager_->delete_job("j").ok();
    finished = true;
  });
  // The work area goes first; the record's removal then waits for the store.
  for (int i = 0; i < 2000 && fs::exists(area); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(area));
  // The call under test: it must return now, while the deletion is stuck at the store.
  EXPECT_TRUE(manager_->list_active_job_ids().empty());
  // Still false, so the list was answered during the deletion and not after it.
  EXPECT_FALSE(finished.load()) << "the list waited for the deletion to end";

  // Gives the write lock back so that the waiting deletion can remove the record and the join can
  // return.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  deletion.join();
  EXPECT_EQ(deleted, std::optional<bool>(true));
}

TEST_F(JobManagerTest, FailedRunningEventNeverLeavesARunningRowWithoutAWorker) {
  make_blocking_manager();
  add_job("j");
  // The trigger rejects the "running" event, so the start fails before a worker exists.
  testing_support::run_sql_on_store(*store_, testing_support::refuse_events_sql("running"));
  auto started = manager_->start_job_run("j", StartMode::Fresh, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "SQLite error: events refused");
  EXPECT_TRUE(manager_->list_active_job_ids().empty());
  jobs::JobRecord job = reload("j");
  EXPECT_EQ(job.status, jobs::JobStatus::Failed);
  // The stored text says which step failed, while the answer to the caller above is the store's
  // error alone.
  EXPECT_EQ(job.last_error, "failed to mark job running: SQLite error: events refused");

  // The job is not stranded: it can be restarted once the store accepts events again,
  // or deleted.
  testing_support::run_sql_on_store(*store_, "DROP TRIGGER refuse_running;");
  // Restart and not Fresh, because the failed start left the job with status Failed.
  auto restarted = manager_->start_job_run("j", StartMode::Restart, {});
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  // An active job cannot be deleted, so it has to be cancelled and gone from the registry first.
  ASSERT_TRUE(manager_->cancel_active_job("j").ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  EXPECT_TRUE(manager_->delete_job("j").ok());
}

// --- The worker's outcomes -------------------------------------------------------

struct OutcomeCase {
  const char* name;
  // The run's result; "{out}" and "{id}" in a path stand for the job's stored output
  // directory and its id.
  std::function<core::Result<core::ConversionReport>(const fs::path& out, const std::string& id)>
      run;
  jobs::JobStatus status;
  // The expected last error, with the same placeholders.
  std::optional<std::string> last_error;
};

// Replaces every occurrence, searching from the beginning each time. A value must therefore not
// contain its own marker, or the loop would never end.
std::string expand(std::string text, const fs::path& out, const std::string& id) {
  for (auto [marker, value] : {std::pair<std::string, std::string>{"{out}", out.string()},
                               std::pair<std::string, std::string>{"{id}", id}}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

TEST_F(JobManagerTest, OutcomesBecomeTheFinalStatus) {
  // Shown when the work files vanish under a running job. It says that the conversion cannot go
  // on, and that the job can be started again or its record deleted without losing published
  // output.
  constexpr std::string_view kWorkAreaGone =
      "任务工作文件已被删除，转换无法继续。请不要在任务运行时删除输出目录中的 .mirok-jobs "
      "临时工作区。你可以重新开始转换，或仅删除这条任务记录；删除任务记录不会删除已发布的输出文件"
      "。";
  const auto io_error = [](int code, std::string path) {
    // Captures by copy, since the returned function runs long after the arguments are gone. The
    // path is expanded only then, when the job's folder and id are known.
    return [code, path](const fs::path& out,
                        const std::string& id) -> core::Result<core::ConversionReport> {
      return core::ConverterError::io_errno(expand(path, out, id), code);
    };
  };
  // A missing file or folder gets the special text only if its path is the work area or lies below
  // it. Letter case, doubled slashes and "." make no difference, but "{id}-2" merely begins with
  // the same characters and does not count. Permission denied inside the area keeps its ordinary
  // text.
  const OutcomeCase cases[] = {
      {"cancelled",
       [](const fs::path&, const std::string&) -> core::Result<core::ConversionReport> {
         return core::ConverterError::cancelled();
       },
       jobs::JobStatus::Cancelled, std::nullopt},
      {"error",
       [](const fs::path&, const std::string&) -> core::Result<core::ConversionReport> {
         return core::ConverterError::argument("bad row");
       },
       jobs::JobStatus::Failed, "invalid argument: bad row"},
      {"work file gone", io_error(ENOENT, "{out}/.mirok-jobs/{id}/EURUSD.fxt.work"),
       jobs::JobStatus::Failed, std::string(kWorkAreaGone)},
      {"work area itself gone", io_error(ENOENT, "{out}/.mirok-jobs/{id}"), jobs::JobStatus::Failed,
       std::string(kWorkAreaGone)},
      {"written differently", io_error(ENOTDIR, "{out}//.MIROK-JOBS/./{id}/x/"),
       jobs::JobStatus::Failed, std::string(kWorkAreaGone)},
      {"sibling of the work area", io_error(ENOENT, "{out}/.mirok-jobs/{id}-2/x"),
       jobs::JobStatus::Failed,
       "I/O error at {out}/.mirok-jobs/{id}-2/x: No such file or directory (os error 2)"},
      {"input gone", io_error(ENOENT, "{out}/EURUSD.csv"), jobs::JobStatus::Failed,
       "I/O error at {out}/EURUSD.csv: No such file or directory (os error 2)"},
      {"other error in the work area", io_error(EACCES, "{out}/.mirok-jobs/{id}/x"),
       jobs::JobStatus::Failed,
       "I/O error at {out}/.mirok-jobs/{id}/x: Permission denied (os error 13)"},
      {"exception",
       [](const fs::path&, const std::string&) -> core::Result<core::ConversionReport> {
         // An exception leaving a thread's function would end the whole process, so the worker has
         // to catch it and turn it into a failed job.
         throw std::runtime_error("boom");
       },
       jobs::JobStatus::Failed, "background worker panicked: boom"},
      {"exception without text",
       [](const fs::path&, const std::string&) -> core::Result<core::ConversionReport> {
         // Not derived from std::exception, so there is no text to take over and a fixed one is
         // stored.
         throw 42;
       },
       jobs::JobStatus::Failed, "background worker panicked: unknown panic payload"},
  };
  using RunFn =
      std::function<core::Result<core::ConversionReport>(const fs::path&, const std::string&)>;
  // One manager serves all cases, and its run calls whatever is stored here. The content is
  // exchanged only while no job is active, so it needs no lock.
  auto current = std::make_shared<RunFn>();
  make_manager([current](const core::ConversionRequest& request,
                         const core::ConversionJobOptions& options, core::VerificationLevel,
                         core::JobProgressSink&) {
    return (*current)(request.output_dir, *options.job_id);
  });
  int n = 0;
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job" + std::to_string(++n);
    // A new folder for each case keeps the expected paths apart and leaves nothing from the case
    // before.
    const std::string out = "out-" + std::to_string(n);
    *current = c.run;
    add_job(id, out);
    NotificationRecorder recorder;
    ASSERT_TRUE(manager_->start_job_run(id, StartMode::Fresh, recorder.callback()).ok());
    ASSERT_TRUE(manager_->wait_until_idle(10s));
    jobs::JobRecord job = reload(id);
    EXPECT_EQ(job.status, c.status);
    // The placeholders are filled with the same folder and id the run used, so the full text can
    // be compared.
    EXPECT_EQ(job.last_error, c.last_error
                                  ? std::optional(expand(*c.last_error, dir_.path() / out, id))
                                  : std::nullopt);
    // No checkpoint was ever written: none is named either.
    EXPECT_FALSE(job.resumable);
    EXPECT_EQ(job.checkpoint_path, std::nullopt);
    EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "terminal"}));
  }
}

TEST_F(JobManagerTest, SuccessWithCategorizedOutputStoresTheReportBelowItsFolder) {
  make_manager([](const core::ConversionRequest&, const core::ConversionJobOptions&,
                  core::VerificationLevel, core::JobProgressSink&) {
    return core::Result<core::ConversionReport>(core::ConversionReport{});
  });
  core::JobExecutionSettings settings;
  // With this setting the report goes into a subfolder named "报告" (reports) instead of directly
  // into the output folder, and the stored path has to follow.
  settings.categorized_output = true;
  add_job("j", "out", "EURUSD", settings);
  ASSERT_TRUE(manager_->start_job_run("j", StartMode::Fresh, {}).ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  EXPECT_EQ(reload("j").report_path,
            dir_.path() / "out" / "报告" / "EURUSD-conversion-report.json");
}

TEST_F(JobManagerTest, APublishedRunWithAWarningSucceedsAndKeepsTheWarning) {
  make_manager([](const core::ConversionRequest&, const core::ConversionJobOptions&,
                  core::VerificationLevel, core::JobProgressSink&) {
    core::ConversionReport report;
    // The conversion itself succeeded; the warning must not turn the job into a failed one.
    report.warnings = {"work area left behind"};
    return core::Result<core::ConversionReport>(report);
  });
  add_job("j");
  ASSERT_TRUE(manager_->start_job_run("j", StartMode::Fresh, {}).ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  EXPECT_EQ(reload("j").status, jobs::JobStatus::Succeeded);
  auto events = jobs::list_job_events_rows(*store_, "j", 10);
  ASSERT_TRUE(events.ok());
  // Stops the test here if events are lacking, as the two lines below index the list without a
  // check.
  ASSERT_GE(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, "warning");  // newest first
  EXPECT_EQ(core::write_json((*events)[0].payload, {core::JsonStyle::Compact}),
            R"({"message":"work area left behind"})");
  // Older than the warning, so the success was written first and the warning after it.
  EXPECT_EQ((*events)[1].kind, "succeeded");
}

TEST_F(JobManagerTest, FailedProgressWriteStopsTheRunAndFailsTheJobWithTheStoreText) {
  make_manager([](const core::ConversionRequest& request, const core::ConversionJobOptions&,
                  core::VerificationLevel, core::JobProgressSink& sink) {
    core::JobProgress progress;
    // 2^63 is 9223372036854775808, one more than the largest signed 64-bit number, which is the
    // most the store can hold.
    progress.valid_ticks = std::uint64_t{1} << 63;  // the store refuses this counter
    sink.report_job_progress(progress);
    // Reported twice to show that the trouble is announced once: two calls, but a single warning.
    sink.report_job_progress(progress);
    // Ends early only if the failed write raised the cancel flag; otherwise it waits its full ten
    // seconds.
    return run_until_cancelled(request);
  });
  add_job("j");
  NotificationRecorder recorder;
  ASSERT_TRUE(manager_->start_job_run("j", StartMode::Fresh, recorder.callback()).ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  jobs::JobRecord job = reload("j");
  // The run itself answered "cancelled", yet nobody asked for that, so the store's error decides
  // the status and the text.
  EXPECT_EQ(job.status, jobs::JobStatus::Failed);
  EXPECT_EQ(job.last_error, "invalid job: valid ticks exceeds i64");
  EXPECT_EQ(recorder.warnings(), std::vector<std::string>{"invalid job: valid ticks exceeds i64"});
  // The progress notification still goes out although it could not be stored; the second report
  // adds nothing more.
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{"state", "persistence_warning", "progress", "terminal"}));
}

TEST_F(JobManagerTest, FailedFinalWriteWarnsAndWithoutTheRowNoTerminalIsSent) {
  // A copy, captured by value, so the worker's thread has a store object of its own to delete the
  // row with.
  auto store = *store_;
  make_manager([store](const core::ConversionRequest&, const core::ConversionJobOptions& options,
                       core::VerificationLevel, core::JobProgressSink&) {
    // The row disappears under the running job.
    (void)jobs::mark_job_finished(store, *options.job_id, jobs::JobStatus::Failed, "x", false);
    (void)jobs::delete_terminal_job(store, *options.job_id);
    // The run reports success, but there is no row left to record it in. It had to be marked
    // failed before, as a running record cannot be deleted.
    return core::Result<core::ConversionReport>(core::ConversionReport{});
  });
  add_job("j");
  NotificationRecorder recorder;
  ASSERT_TRUE(manager_->start_job_run("j", StartMode::Fresh, recorder.callback()).ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  // With the row gone there is no final record to send, so the warning is the last the callback
  // hears. The manager still becomes idle, as the wait above shows.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "persistence_warning"}));
  EXPECT_EQ(recorder.warnings(), std::vector<std::string>{"job not found: j"});
}

}  // namespace
}  // namespace mirok::desktop
