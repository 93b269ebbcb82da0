/*
 * Pins the exact JSON of job notifications and the timing by which progress reports reach the
 * store and the callback. The serializer tests compare whole strings, so member order and number
 * format count. The reporter tests set a fake clock, report progress, then read back the stored
 * tick count and the recorded notifications. Store writes and sends are throttled separately, and
 * a new stage passes both throttles. A refused write raises the shared cancel flag.
 */
#include "mirok/desktop/job_notifications.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager_test_support.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

using namespace std::chrono_literals;
using testing_support::NotificationRecorder;
using testing_support::ScratchDir;

// The finish time, last error and report path are left unset, so the expected JSON can show that
// missing values are written as null.
jobs::JobRecord sample_record() {
  jobs::JobRecord r;
  r.id = "job-1";
  r.status = jobs::JobStatus::Running;
  r.created_ms = 1700000000000;
  r.updated_ms = 1700000000500;
  r.started_ms = 1700000000400;
  r.input = "/data/EURUSD.csv";
  r.profile = "/data/ticks.json";
  r.output_dir = "/out";
  r.symbol = "EURUSD";
  r.currency = "USD";
  r.digits = 5;
  r.fxt_timeframes = {core::Timeframe::M1};
  r.hst_timeframes = {core::Timeframe::H1};
  r.valid_ticks = 10;
  r.skipped_rows = 2;
  r.bytes_read = 300;
  r.input_bytes = 4000;
  r.checkpoint_path = "/out/.mirok-jobs/job-1/checkpoint.json";
  r.resumable = true;
  r.attempt_count = 1;
  // Has to be an object before a member is added. It appears under requestJson as nested JSON, not
  // as a quoted string.
  r.request = core::JsonValue::object();
  r.request.add("a", 1);
  return r;
}

// Shared by the state and terminal cases, whose messages differ only in their type. A change to
// the record's members or their order has to be made here too.
constexpr std::string_view kSampleRecordJson =
    R"({"id":"job-1","status":"running","createdUnixMillis":1700000000000,)"
    R"("updatedUnixMillis":1700000000500,"startedUnixMillis":1700000000400,)"
    R"("finishedUnixMillis":null,"input":"/data/EURUSD.csv","profile":"/data/ticks.json",)"
    R"("outputDir":"/out","symbol":"EURUSD","currency":"USD","digits":5,)"
    R"("fxtTimeframes":["M1"],"hstTimeframes":["H1"],"validTicks":10,"skippedRows":2,)"
    R"("bytesRead":300,"inputBytes":4000,"lastError":null,"reportPath":null,)"
    R"("checkpointPath":"/out/.mirok-jobs/job-1/checkpoint.json","resumable":true,)"
    R"("attemptCount":1,"requestJson":{"a":1}})";

TEST(JobNotificationJson, EveryKindWritesTypeFirstThenItsMembers) {
  core::JobProgress progress;
  progress.valid_ticks = 1500;
  progress.skipped_rows = 3;
  progress.bytes_read = 65536;
  progress.input_bytes = 131072;
  progress.stage = core::ConversionStage::Verifying;
  progress.stage_completed_bytes = 100;
  progress.stage_total_bytes = 200;
  progress.stage_completed_items = 1;
  progress.stage_total_items = 4;
  progress.current_output = "/out/EURUSD1.fxt";
  progress.elapsed = std::chrono::milliseconds(2500);
  progress.records_per_second = 1234.5;

  core::JobProgress bare;  // no current output

  EXPECT_EQ(serialize_job_notification({JobNotification::State{sample_record()}}),
            std::string(R"({"type":"state","job":)") + std::string(kSampleRecordJson) + "}");
  EXPECT_EQ(serialize_job_notification({JobNotification::Terminal{sample_record()}}),
            std::string(R"({"type":"terminal","job":)") + std::string(kSampleRecordJson) + "}");
  // Only the four running counters are nested under "progress"; the stage, output, elapsed time
  // and rate sit beside it at the top level.
  EXPECT_EQ(serialize_job_notification({JobNotification::Progress{"job-1", progress}}),
            R"({"type":"progress","jobId":"job-1","progress":{"validTicks":1500,)"
            R"("skippedRows":3,"bytesRead":65536,"inputBytes":131072},"stage":"verifying",)"
            R"("stageCompletedBytes":100,"stageTotalBytes":200,"stageCompletedItems":1,)"
            R"("stageTotalItems":4,"currentOutput":"/out/EURUSD1.fxt","elapsedMillis":2500,)"
            R"("recordsPerSecond":1234.5})");
  // Defaults are written out, not omitted: the stage is "converting", the missing output is null,
  // and a zero rate keeps its decimal point as 0.0.
  EXPECT_EQ(serialize_job_notification({JobNotification::Progress{"j", bare}}),
            R"({"type":"progress","jobId":"j","progress":{"validTicks":0,"skippedRows":0,)"
            R"("bytesRead":0,"inputBytes":0},"stage":"converting","stageCompletedBytes":0,)"
            R"("stageTotalBytes":0,"stageCompletedItems":0,"stageTotalItems":0,)"
            R"("currentOutput":null,"elapsedMillis":0,"recordsPerSecond":0.0})");
  EXPECT_EQ(
      serialize_job_notification(
          {JobNotification::PersistenceWarning{"job-1", "SQLite error: disk I/O error"}}),
      R"({"type":"persistence_warning","jobId":"job-1","message":"SQLite error: disk I/O error"})");
}

TEST(JobNotificationJson, WithoutCallbackNotificationsAreDropped) {
  // There is no assertion: the test passes if the call returns, and an exception from the empty
  // callback would fail it.
  send_job_notification({}, {JobNotification::PersistenceWarning{"j", "x"}});
}

// A reporter over a real store whose clock the test sets.
class JobProgressReporterTest : public ::testing::Test {
 protected:
  // The job is created before the reporter so that progress writes have a record to update. The
  // clock lambda reads now_ at each call, so changing now_ is enough to move time.
  void SetUp() override {
    store_ = std::make_unique<jobs::JobStore>(testing_support::open_test_store(dir_.path()));
    testing_support::create_test_job(*store_, "job-1", dir_.path() / "out");
    reporter_ = std::make_unique<JobProgressReporter>(
        *store_, "job-1", cancel_, recorder_.callback(), nullptr, [this] { return now_; });
  }

  // The clock is set before the report because the reporter reads it during the call. Nothing
  // forces time forward, so a test may also step it back.
  void report_at(std::chrono::milliseconds at, core::JobProgress progress) {
    now_ = core::platform::MonotonicClock::time_point(at);
    reporter_->report_job_progress(progress);
  }
  // A missing job also reads as 0, so the tests report nonzero tick counts to tell a write from
  // none.
  std::uint64_t stored_valid_ticks() const {
    auto job = jobs::get_job_record(*store_, "job-1");
    return job ? job->valid_ticks : 0;
  }
  std::size_t sent_count() const { return recorder_.all().size(); }
  // Needs at least one recorded notification, and the latest must be Progress; std::get throws for
  // another kind.
  core::JobProgress last_sent() const {
    return std::get<JobNotification::Progress>(recorder_.all().back().kind).progress;
  }

  ScratchDir dir_;
  std::unique_ptr<jobs::JobStore> store_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  NotificationRecorder recorder_;
  core::platform::MonotonicClock::time_point now_{};
  // Declared last so that it is destroyed first, while the store, recorder and clock value it was
  // built on still exist.
  std::unique_ptr<JobProgressReporter> reporter_;
};

core::JobProgress converting(std::uint64_t valid_ticks) {
  core::JobProgress p;
  p.valid_ticks = valid_ticks;
  p.stage = core::ConversionStage::Converting;
  return p;
}

TEST_F(JobProgressReporterTest, ReportsEvery100MsStoreEvery2sAndNotifyEvery250Ms) {
  // Reports come every 100 ms, so the 250 ms send interval is first met at 300 (200 is too early),
  // then 300 ms after each send. The two throttles do not share a timer: 2000 is written but not
  // sent, as only 200 ms have passed since 1800.
  const std::vector<int> written = {0, 2000};
  const std::vector<int> sent = {0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400};
  std::uint64_t last_written = 0;
  std::size_t sends = 0;
  for (int t = 0; t <= 2400; t += 100) {
    // The +1 makes the first report store 1, which differs from the 0 of an untouched job.
    const std::uint64_t ticks = static_cast<std::uint64_t>(t) + 1;
    report_at(std::chrono::milliseconds(t), converting(ticks));
    if (std::find(written.begin(), written.end(), t) != written.end()) last_written = ticks;
    if (std::find(sent.begin(), sent.end(), t) != sent.end()) ++sends;
    EXPECT_EQ(stored_valid_ticks(), last_written) << "at " << t << " ms";
    EXPECT_EQ(sent_count(), sends) << "at " << t << " ms";
  }
  EXPECT_FALSE(cancel_->load());
}

TEST_F(JobProgressReporterTest, StageChangeAndCompletedStageBytesBypassTheThrottles) {
  struct Step {
    int at_ms;
    core::ConversionStage stage;
    std::uint64_t completed, total;
    bool written, sent;
  };
  using S = core::ConversionStage;
  // The stored count names the step that wrote it, since ticks run from 101 to 107. It is 102
  // after the step at 10 ms and stays so until 13 ms stores 105. The last step is exactly 2000 ms
  // after that write, so the interval includes its end point.
  const Step steps[] = {
      {0, S::Converting, 0, 0, true, true},       // first report of the run
      {10, S::Verifying, 0, 200, true, true},     // a new stage, 10 ms later
      {11, S::Verifying, 200, 200, false, true},  // the stage's bytes are complete
      {12, S::Verifying, 0, 0, false, false},     // 0 of 0 is throttled like any other
      {13, S::Finalizing, 0, 0, true, true},
      {5, S::Finalizing, 0, 0, false, false},   // the clock reads earlier: nothing
      {2013, S::Finalizing, 0, 0, true, true},  // 2 s after the last write
  };
  std::uint64_t last_written = 0;
  std::size_t sends = 0;
  std::uint64_t ticks = 100;
  for (const Step& s : steps) {
    core::JobProgress p;
    p.valid_ticks = ++ticks;
    p.stage = s.stage;
    p.stage_completed_bytes = s.completed;
    p.stage_total_bytes = s.total;
    report_at(std::chrono::milliseconds(s.at_ms), p);
    if (s.written) last_written = ticks;
    if (s.sent) ++sends;
    EXPECT_EQ(stored_valid_ticks(), last_written) << "at " << s.at_ms << " ms";
    EXPECT_EQ(sent_count(), sends) << "at " << s.at_ms << " ms";
  }
}

TEST_F(JobProgressReporterTest, RecordsPerSecondOnlyWhileConvertingWithElapsedTime) {
  core::JobProgress p = converting(2000);
  p.elapsed = std::chrono::milliseconds(500);
  report_at(0ms, p);
  // 2000 ticks in 0.5 s. Each report in this test is at least 400 ms after the one before, so none
  // is throttled and last_sent() returns the new one.
  EXPECT_EQ(last_sent().records_per_second, 4000.0);
  EXPECT_EQ(last_sent().elapsed_millis(), 500u);

  // The rate comes from the exact duration, not from its whole milliseconds.
  p.elapsed = std::chrono::microseconds(1500);
  report_at(400ms, p);
  // 1.5 ms gives about 1,333,333 a second; the truncated 1 ms checked below would give 2,000,000.
  EXPECT_EQ(last_sent().records_per_second, 2000 / 0.0015);
  EXPECT_EQ(last_sent().elapsed_millis(), 1u);

  // No elapsed time must give a rate of 0, not a division by zero.
  p.elapsed = std::chrono::nanoseconds(0);
  report_at(1000ms, p);
  EXPECT_EQ(last_sent().records_per_second, 0.0);

  // 2000 ticks over 1 s would be 2000 a second, but outside the converting stage the rate is
  // reported as 0.
  p.stage = core::ConversionStage::Finalizing;
  p.elapsed = std::chrono::milliseconds(1000);
  report_at(2000ms, p);
  EXPECT_EQ(last_sent().records_per_second, 0.0);
}

// A resume starts its clock at its checkpoint: 1,500,000 ticks after 4 s of an attempt
// that began at 1,100,000 is 100,000 a second, not 375,000.
TEST_F(JobProgressReporterTest, RateOfAResumedRunCountsOnlyTheTicksSinceItsCheckpoint) {
  core::JobProgress p = converting(1'500'000);
  p.resumed_from_valid_ticks = 1'100'000;
  p.elapsed = std::chrono::seconds(4);
  report_at(0ms, p);
  EXPECT_EQ(last_sent().records_per_second, 100'000.0);
  EXPECT_EQ(stored_valid_ticks(), 1'500'000u);  // the store keeps the job's whole count
}

TEST_F(JobProgressReporterTest, FailedStoreWriteWarnsOnceAndRaisesTheFlagEveryTime) {
  // A counter the store refuses: every progress write of this run fails.
  core::JobProgress p = converting(std::uint64_t{1} << 63);
  report_at(0ms, p);
  EXPECT_TRUE(cancel_->load());
  EXPECT_EQ(recorder_.warnings(), std::vector<std::string>{"invalid job: valid ticks exceeds i64"});

  // Cleared so that the next check proves a later failure raises the flag again, even though no
  // second warning is sent.
  cancel_->store(false);
  report_at(10ms, p);  // no successful write yet: tried again
  report_at(20ms, p);
  EXPECT_TRUE(cancel_->load());
  EXPECT_EQ(recorder_.warnings().size(), 1u);
  // The warning precedes the progress of the same report, which is still sent although its write
  // failed. The reports at 10 and 20 ms fall inside the 250 ms send interval and add nothing.
  EXPECT_EQ(recorder_.types(), (std::vector<std::string>{"persistence_warning", "progress"}));
  // The error text is shared state guarded by its own mutex, so it is read under the lock.
  std::lock_guard lock(reporter_->persistence_error()->mutex);
  EXPECT_EQ(reporter_->persistence_error()->text, "invalid job: valid ticks exceeds i64");
}

}  // namespace
}  // namespace mirok::desktop
