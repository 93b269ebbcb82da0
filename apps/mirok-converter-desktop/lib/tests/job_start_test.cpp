/*
 * Starts jobs against a job store, a manager and a set of resource claims, and checks what a
 * refused or a successful start leaves behind. The fixture's start() hands all of these to
 * start_job together with a recording double, which collects global events and channel messages
 * separately so that the two can be compared. The refusal cases look at the returned text and then
 * at the state around it, such as held claims and the stored status. The successful case must wait
 * for the manager to become idle before it reads the recorded messages or the final record.
 */
#include "commands/job_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/job_creation.h"
#include "job_command_fixtures.h"
#include "mirok/core/json.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using jobs::JobStatus;

// What the pages receive: the global events and the messages of the start's channel.
class PagesDouble final : public JobNotificationShell {
 public:
  // Reports success for every payload, so delivery never fails in these tests. The lock is needed
  // because notifications may arrive from a worker while the test is reading.
  core::Expected<void, std::string> emit_global_event(std::string_view,
                                                      const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(payload);
    return {};
  }
  // The returned callable holds a plain pointer to this object, so it must not be called once the
  // double is gone.
  JobEventChannel channel() {
    return [this](const std::string& message) -> core::Expected<void, std::string> {
      std::lock_guard lock(mutex_);
      channel_.push_back(message);
      return {};
    };
  }
  // The "type" of every global event, in order.
  std::vector<std::string> event_types() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    for (const std::string& text : events_) {
      auto value = core::parse_json(text);
      // Text that does not parse or has no "type" is recorded as "?", so a bad payload shows up as
      // a mismatch instead of a null dereference.
      types.push_back(value.ok() && value->find("type") ? value->find("type")->as_string() : "?");
    }
    return types;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_;
  }

 private:
  // Mutable so that the const readers can lock it; it guards both lists.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> channel_;
};

// Folds only A to Z and leaves other bytes alone, so UTF-8 text in a path survives. The conflict
// message gives its path in lower case, and the expected scratch path has to match.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

class JobStartTest : public job_fixtures::JobStoreFixture {
 protected:
  void SetUp() override {
    JobStoreFixture::SetUp();
    // The manager is built from the store, so the base set-up has to come first. That is also why
    // manager_ is an optional.
    manager_.emplace(*store_);
    pages_ = std::make_shared<PagesDouble>();
  }

  core::Expected<jobs::JobRecord, std::string> start(const std::string& id, StartMode mode) {
    return start_job(*manager_, claims_, id, mode, pages_, pages_->channel());
  }

  // A failed read counts as zero, which makes a comparison with a positive count fail.
  std::size_t event_count(const std::string& id) {
    auto events = jobs::list_job_events_rows(*store_, id, 100);
    return events.ok() ? events->size() : 0;
  }

  std::optional<JobManager> manager_;
  ResourceClaims claims_;
  std::shared_ptr<PagesDouble> pages_;
};

TEST_F(JobStartTest, UnknownJobIsRefusedWithTheStoreText) {
  auto started = start("nope", StartMode::Fresh);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "job not found: nope");
}

TEST_F(JobStartTest, RefusedModeReleasesTheClaim) {
  const jobs::JobRecord job = add_job("q", "a");
  // The job is still Queued, a status from which Resume is not accepted. The refusal must leave no
  // claim, no status change and no notification.
  auto started = start(job.id, StartMode::Resume);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "job q cannot use Resume from status Queued");
  EXPECT_TRUE(claims_.held_keys().empty());
  EXPECT_EQ(reload(job.id).status, JobStatus::Queued);
  EXPECT_TRUE(pages_->events().empty());
}

TEST_F(JobStartTest, DryRunRefusesAFreshStartOverAnOccupiedWorkArea) {
  const jobs::JobRecord job = add_job("left-over", "a");
  // Something other than a work area stands at its name (an area without a checkpoint
  // of the job would be started afresh).
  const fs::path work_dir = root_ / "out" / "a" / ".mirok-jobs" / "left-over";
  // Only the parent folder is created; the job's own name below it is then taken by a regular
  // file.
  fs::create_directories(work_dir.parent_path());
  std::ofstream(work_dir) << "not a folder";
  auto started = start(job.id, StartMode::Fresh);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "resume/checkpoint error: job work directory already exists: " +
                                 work_dir.string() + "; use --resume or --restart");
  EXPECT_TRUE(claims_.held_keys().empty());
  EXPECT_EQ(reload(job.id).status, JobStatus::Queued);
  // The refused start must leave the obstacle as it was, neither deleted nor replaced by a folder.
  EXPECT_TRUE(fs::is_regular_file(work_dir));
}

TEST_F(JobStartTest, PathsOfARunningTaskRefuseTheStartAndChangeNothing) {
  const jobs::JobRecord job = add_job("j", "a");
  // The claim covers the whole tree out/a, so the job's output paths below it collide although
  // none of them is named by the other task.
  auto split = claim_task_resources(claims_, "CSV 拆分任务 s",
                                    {{ClaimTarget::tree(root_ / "out" / "a"), true}});
  ASSERT_TRUE(split.ok()) << split.error();
  auto started = start(job.id, StartMode::Fresh);
  ASSERT_FALSE(started.ok());
  // The first output in plan order is the M1 HST file.
  EXPECT_EQ(started.error(),
            "任务资源冲突：转换任务 j 与正在运行的 CSV 拆分任务 s 使用了同一个输入或输出路径（" +
                lower_ascii((root_ / "out" / "a" / "EURUSD1.hst").string()) + "）");
  EXPECT_EQ(claims_.held_keys(), std::vector<std::string>{"CSV 拆分任务 s"});
  const jobs::JobRecord after = reload(job.id);
  EXPECT_EQ(after.status, JobStatus::Queued);
  // A start refused over claims does not count as an attempt.
  EXPECT_EQ(after.attempt_count, 0u);
  EXPECT_EQ(event_count(job.id), 1u);  // "created"
  // The dry run did not run either: the output directory was never made.
  EXPECT_FALSE(fs::exists(root_ / "out" / "a" / ".mirok-jobs"));
}

// The whole road of a page's conversion: create, start, and the terminal notification
// on both roads, after which the job's paths are free again.
TEST_F(JobStartTest, CreatedJobRunsToItsTerminalNotification) {
  core::CreateJobRequest request;
  request.id = "road";
  request.input = input_;
  request.profile = profile_;
  request.output_dir = root_ / "out" / "road";
  request.symbol = "EURUSD";
  request.currency = "USD";
  request.digits = 5;
  // H1 for FXT and M1 for HST give EURUSD60_0.fxt and EURUSD1.hst, which are looked for at the
  // end.
  request.fxt_timeframes = {core::Timeframe::H1};
  request.hst_timeframes = {core::Timeframe::M1};
  request.settings = job_fixtures::small_job_settings();
  auto created = create_job_from_request(*manager_, request);
  ASSERT_TRUE(created.ok()) << created.error().message();

  auto started = start("road", StartMode::Fresh);
  ASSERT_TRUE(started.ok()) << started.error();
  // The returned record shows the job as just started; its outcome is known only after the wait
  // below.
  EXPECT_EQ(started->status, JobStatus::Running);
  EXPECT_EQ(started->attempt_count, 1u);
  ASSERT_TRUE(manager_->wait_until_idle(std::chrono::minutes(2)));

  const std::vector<std::string> types = pages_->event_types();
  // At least two, so that the first and the last entry are different messages.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), "state");
  EXPECT_EQ(types.back(), "terminal");
  // Both roads must carry the same payload texts in the same order.
  EXPECT_EQ(pages_->channel_messages(), pages_->events());

  const jobs::JobRecord done = reload("road");
  EXPECT_EQ(done.status, JobStatus::Succeeded) << done.last_error.value_or("");
  EXPECT_EQ(done.valid_ticks, 1200u);
  // Once the manager is idle the claim must be gone, or a later job on these paths would be
  // refused.
  EXPECT_TRUE(claims_.held_keys().empty());
  for (const char* name : {"EURUSD1.hst", "EURUSD60_0.fxt", "EURUSD-conversion-report.json"}) {
    EXPECT_TRUE(fs::is_regular_file(root_ / "out" / "road" / name)) << name;
  }
  // After a success the whole .mirok-jobs folder is gone, not just the area of this job.
  EXPECT_FALSE(fs::exists(root_ / "out" / "road" / ".mirok-jobs"));
}

}  // namespace
}  // namespace mirok::desktop
