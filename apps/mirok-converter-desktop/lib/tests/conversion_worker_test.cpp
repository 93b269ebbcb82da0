/*
 * Tests how a stored job becomes a conversion request and how whole runs behave when they are
 * cancelled and resumed. The run tests write a generated tick file and a profile to a scratch
 * folder, store a job record and start it through JobManager. Notification callbacks both record
 * progress and trigger the cancel, so the stop depends on tick counts and not on timing. The
 * results are then read back from the job store and the output folder. A resume needs the
 * checkpoint left by an earlier run of the same job id and output folder.
 */
#include "mirok/desktop/conversion_worker.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manager_test_support.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing_support::kTickProfileJson;
using core::testing_support::read_file;
using core::testing_support::write_file;
using testing_support::NotificationRecorder;
using testing_support::ScratchDir;

// Fresh sets neither flag, while Resume and Restart set one each and never both. The remaining
// expectations are the same in the three modes, so the mode must not leak into the other options.
TEST(ConversionWorker, RequestOfAJobFollowsTheStartMode) {
  jobs::JobRecord job;
  job.id = "job-1";
  job.output_dir = "/out";
  job.symbol = "EURUSD";
  job.currency = "USD";
  job.digits = 5;
  core::JobExecutionSettings settings;
  settings.verification_level = core::VerificationLevel::Strict;
  settings.checkpoint_every_records = 77;
  struct Case {
    StartMode mode;
    bool resume, restart;
  };
  for (const Case& c : {Case{StartMode::Fresh, false, false}, Case{StartMode::Resume, true, false},
                        Case{StartMode::Restart, false, true}}) {
    JobConversion run = build_conversion_request(job, settings, c.mode);
    EXPECT_EQ(run.options.resume, c.resume);
    EXPECT_EQ(run.options.restart, c.restart);
    EXPECT_EQ(run.options.job_id, "job-1");
    EXPECT_EQ(run.options.checkpoint_interval, 77u);
    EXPECT_TRUE(run.options.fault.is_none());
    EXPECT_EQ(run.level, core::VerificationLevel::Strict);
    ASSERT_NE(run.request.cancel, nullptr);
    EXPECT_FALSE(run.request.cancel->load());
    // With 5 digits the tick size is derived as 10 to the power -5, that is 0.00001.
    EXPECT_EQ(run.request.fxt_header.tickSize, 0.00001);  // no header in the settings
    EXPECT_EQ(run.request.fxt_header.marginCurrency, "USD");
  }
}

TEST(ConversionWorker, NormalizedPathText) {
  struct Case {
    const char* path;
    const char* text;
  };
  // The cases cover lower-casing, dropping "." segments, repeated and trailing slashes, leaving a
  // relative path relative, and keeping the root, which must not lose its only slash.
  const Case cases[] = {
      {"/Out/.Mirok-Jobs/J1/", "/out/.mirok-jobs/j1"},
      {"/out//./.mirok-jobs///j1", "/out/.mirok-jobs/j1"},
      {"out/a", "out/a"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalized_path_text(c.path), c.text) << c.path;
}

// --- Whole runs ---------------------------------------------------------------------

// 1200 ticks, one every 0.75 s from 2024.01.02 10:00, prices wandering a little.
std::string tick_csv() {
  std::string csv = "Time,Bid,Ask,Volume\n";
  // For i = 3, ms is 2250 and bid is 110016, giving 10:00:02.250, bid 1.10016, ask 1.10027 and
  // volume 4. The lowest bid, 109995, needs the zero padding to come out as 1.09995. The last tick
  // is at 10:14:59.250, so the data spans 15 one-minute bars and several bars of the longer
  // timeframe too.
  for (int i = 0; i < 1200; ++i) {
    const int ms = i * 750;
    const int bid = 109995 + (i * 7) % 40;
    csv += fmt::format("2024.01.02 {:02}:{:02}:{:02}.{:03},1.{:05},1.{:05},{}\n", 10 + ms / 3600000,
                       ms / 60000 % 60, ms / 1000 % 60, ms % 1000, bid - 100000,
                       bid - 100000 + 8 + i % 5, 1 + i % 9);
  }
  return csv;
}

// The published data files of an output directory (reports, which carry times and
// paths, left out), by name.
std::map<std::string, std::string> published_data(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".json") continue;
    // Keys are relative to the given folder, so the results of two different output folders can be
    // compared directly.
    files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

class ConversionWorkerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<jobs::JobStore>(testing_support::open_test_store(dir_.path()));
    input_ = dir_.path() / "src" / "EURUSD.csv";
    profile_ = dir_.path() / "src" / "ticks.json";
    write_file(input_, tick_csv());
    write_file(profile_, kTickProfileJson);
    JobManagerOptions options;
    // Every progress report is a second after the previous one, so every report passes
    // the notification throttle and the test can act on exact counts.
    options.clock = [ticks = std::make_shared<std::atomic<std::int64_t>>(0)] {
      // The counter sits behind a shared pointer, so copies of this clock continue one sequence,
      // and it is atomic so that calls from different threads still get distinct times. The first
      // call gives 1 s, the next 2 s.
      return core::platform::MonotonicClock::time_point(std::chrono::seconds(++*ticks));
    };
    manager_ = std::make_unique<JobManager>(*store_, std::move(options));
  }
  void TearDown() override {
    // Runs left over from a failed test are stopped first, while the store and the scratch folder
    // still exist.
    manager_->cancel_all_jobs();
    EXPECT_TRUE(manager_->wait_until_idle(30s));
  }

  void add_job(const std::string& id, const fs::path& out) {
    core::JobExecutionSettings settings;
    // Progress comes every 50 records and checkpoints every 200, so tick 600 falls on both: the
    // twelfth report and the third checkpoint. Changing either number can move the point at which
    // the tests below cancel.
    settings.progress_every_records = 50;
    settings.checkpoint_every_records = 200;
    settings.mt5_tick_csv = true;
    settings.mt5_bar_csv = true;
    jobs::NewJobRecord job;
    job.id = id;
    job.input = input_;
    job.profile = profile_;
    job.output_dir = out;
    job.symbol = "EURUSD";
    job.currency = "USD";
    job.digits = 5;
    job.fxt_timeframes = {core::Timeframe::M1};
    job.hst_timeframes = {core::Timeframe::M1, core::Timeframe::M5};
    job.request = *core::job_execution_settings_to_value(settings);
    ASSERT_TRUE(jobs::create_job_record(*store_, job).ok());
  }
  // Reads the record from the store again, since an earlier copy does not follow the run. The job
  // must exist, as the result is dereferenced unchecked.
  jobs::JobRecord reload(const std::string& id) { return *jobs::get_job_record(*store_, id); }

  ScratchDir dir_;
  std::unique_ptr<jobs::JobStore> store_;
  std::unique_ptr<JobManager> manager_;
  fs::path input_, profile_;
};

// An uninterrupted run supplies the reference output. A second job on the same input is cancelled
// halfway, resumed from its older checkpoint and must end with identical data files.
TEST_F(ConversionWorkerRunTest, CancelledMidRunThenResumedPublishesTheSameBytes) {
  const fs::path full_out = dir_.path() / "full";
  add_job("full", full_out);
  NotificationRecorder full_notes;
  auto full = manager_->start_job_run("full", StartMode::Fresh, full_notes.callback());
  ASSERT_TRUE(full.ok()) << full.error().message();
  ASSERT_TRUE(manager_->wait_until_idle(30s));
  jobs::JobRecord done = reload("full");
  ASSERT_EQ(done.status, jobs::JobStatus::Succeeded) << done.last_error.value_or("");
  EXPECT_EQ(done.valid_ticks, 1200u);
  EXPECT_EQ(done.report_path, full_out / "EURUSD-conversion-report.json");
  EXPECT_TRUE(fs::exists(*done.report_path));
  EXPECT_EQ(full_notes.types().front(), "state");
  EXPECT_EQ(full_notes.types().back(), "terminal");

  // The same job, cancelled through the command once 600 ticks were reported.
  const fs::path cut_out = dir_.path() / "cut";
  add_job("cut", cut_out);
  NotificationRecorder notes;
  JobManager* manager = manager_.get();
  auto cancel_requested = std::make_shared<std::atomic<bool>>(false);
  JobNotificationCallback record = notes.callback();
  auto callback = [record, manager, cancel_requested](const JobNotification& n) {
    record(n);
    const auto* p = std::get_if<JobNotification::Progress>(&n.kind);
    // exchange returns the old value, so just the first report at 600 ticks or more cancels. The
    // cancel is issued from inside the callback, so it has to work while a notification is being
    // delivered.
    if (p != nullptr && p->progress.stage == core::ConversionStage::Converting &&
        p->progress.valid_ticks >= 600 && !cancel_requested->exchange(true)) {
      EXPECT_TRUE(manager->cancel_active_job(p->job_id).ok());
    }
  };
  ASSERT_TRUE(manager_->start_job_run("cut", StartMode::Fresh, callback).ok());
  ASSERT_TRUE(manager_->wait_until_idle(30s));
  jobs::JobRecord cut = reload("cut");
  ASSERT_EQ(cut.status, jobs::JobStatus::Cancelled) << cut.last_error.value_or("");
  // A cancellation is not an error: the job stays resumable and carries no error text.
  EXPECT_EQ(cut.last_error, std::nullopt);
  EXPECT_TRUE(cut.resumable);
  EXPECT_EQ(cut.valid_ticks, 600u);  // the counters of the cancellation checkpoint
  EXPECT_EQ(cut.checkpoint_path, cut_out / ".mirok-jobs/cut/checkpoint.json");
  EXPECT_FALSE(fs::exists(cut_out / "EURUSD-conversion-report.json"));

  // Only the previous checkpoint is usable now: the resume continues from it and the
  // job records that file while it runs.
  const fs::path work = cut_out / ".mirok-jobs/cut";
  ASSERT_TRUE(fs::exists(work / "checkpoint.previous.json"));
  // A lone brace is incomplete JSON, so the newest checkpoint cannot be parsed and the resume has
  // to fall back to the previous one.
  write_file(work / "checkpoint.json", "{");
  auto resumed = manager_->start_job_run("cut", StartMode::Resume, notes.callback());
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  EXPECT_EQ(resumed->attempt_count, 2u);
  // The record returned by the start already names the fallback file, so the choice of checkpoint
  // is made before the run finishes.
  EXPECT_EQ(resumed->checkpoint_path, work / "checkpoint.previous.json");
  EXPECT_TRUE(resumed->resumable);
  ASSERT_TRUE(manager_->wait_until_idle(30s));
  cut = reload("cut");
  ASSERT_EQ(cut.status, jobs::JobStatus::Succeeded) << cut.last_error.value_or("");
  EXPECT_EQ(cut.valid_ticks, 1200u);
  // Success removes the working folder together with its parent, while the cancelled run had to
  // keep both for the resume.
  EXPECT_FALSE(fs::exists(cut_out / ".mirok-jobs"));

  const auto expected = published_data(full_out);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : expected) names.push_back(name);
  // The names are checked first, so two empty folders cannot pass as equal. They come from a
  // std::map and are therefore in byte order, in which "-" sorts before "1" and "." before "_".
  EXPECT_EQ(names, (std::vector<std::string>{"EURUSD-MT5-M1.csv", "EURUSD-MT5-Ticks.csv",
                                             "EURUSD1.hst", "EURUSD1_0.fxt", "EURUSD5.hst"}));
  // Equal bytes show that the ticks after the older checkpoint were neither lost nor written
  // twice.
  EXPECT_EQ(published_data(cut_out), expected);
}

// The rate of a resumed run is that of its own attempt: the ticks it converted since
// its checkpoint over the time it ran, whatever the checkpoint held.
TEST_F(ConversionWorkerRunTest, ResumedRunsRateCountsOnlyTheTicksOfItsAttempt) {
  const fs::path out = dir_.path() / "out";
  add_job("job", out);
  JobManager* manager = manager_.get();
  auto cancel_requested = std::make_shared<std::atomic<bool>>(false);
  auto cancel_at_600 = [manager, cancel_requested](const JobNotification& n) {
    const auto* p = std::get_if<JobNotification::Progress>(&n.kind);
    if (p != nullptr && p->progress.valid_ticks >= 600 && !cancel_requested->exchange(true)) {
      EXPECT_TRUE(manager->cancel_active_job(p->job_id).ok());
    }
  };
  ASSERT_TRUE(manager_->start_job_run("job", StartMode::Fresh, cancel_at_600).ok());
  ASSERT_TRUE(manager_->wait_until_idle(30s));
  const std::uint64_t checkpoint_ticks = reload("job").valid_ticks;
  ASSERT_GE(checkpoint_ticks, 600u);
  // Some ticks must be left to convert, or the resumed run would have no rate to measure.
  ASSERT_LT(checkpoint_ticks, 1200u);

  NotificationRecorder notes;
  ASSERT_TRUE(manager_->start_job_run("job", StartMode::Resume, notes.callback()).ok());
  ASSERT_TRUE(manager_->wait_until_idle(30s));
  ASSERT_EQ(reload("job").status, jobs::JobStatus::Succeeded);
  int rated = 0;
  for (const JobNotification& n : notes.all()) {
    const auto* p = std::get_if<JobNotification::Progress>(&n.kind);
    if (p == nullptr || p->progress.stage != core::ConversionStage::Converting) continue;
    const double seconds = std::chrono::duration<double>(p->progress.elapsed).count();
    // No rate can be checked before time has passed, so such a report is skipped.
    if (seconds <= 0) continue;
    ++rated;
    // With a checkpoint at 600, a report of 650 ticks after 2 s must give 25 per second, since 25
    // * 2 = 50; counting the earlier ticks would give 325. The subtraction is unsigned, so a
    // report below the checkpoint would wrap to a huge number and fail the comparison.
    const double since_checkpoint = static_cast<double>(p->progress.valid_ticks - checkpoint_ticks);
    EXPECT_NEAR(p->progress.records_per_second * seconds, since_checkpoint,
                1e-6 * static_cast<double>(p->progress.valid_ticks))
        << "at " << p->progress.valid_ticks << " ticks";
  }
  // Without this the test would pass if the loop had skipped every notification.
  EXPECT_GT(rated, 0);
}

}  // namespace
}  // namespace mirok::desktop
