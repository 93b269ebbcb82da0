/*
 * Checks that one callback delivers each job notification both as a global shell event and as a
 * channel message, with the same JSON text on both. The tests build the callback from a shell, a
 * channel function and an optional claim slot, then pass it small hand-made notifications.
 * RecordingShell either stores what it is given or refuses it, and refusals show up as lines on
 * stderr. A terminal notification also empties the claim slot, whatever happened to the two sends.
 */
#include "mirok/desktop/job_notification_delivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mirok::desktop {
namespace {

// Records what the pages would receive, and fails on demand.
class RecordingShell final : public JobNotificationShell {
 public:
  explicit RecordingShell(bool fail = false) : fail_(fail) {}
  core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                      const std::string& payload) override {
    std::lock_guard lock(mutex_);
    // Refusal comes before recording, so a failing shell leaves events() empty.
    if (fail_) return std::string("window closed");
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  bool fail_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

JobNotification warning(std::string job_id, std::string message) {
  return {JobNotification::PersistenceWarning{std::move(job_id), std::move(message)}};
}

// Only the id and status are set, since delivery needs no more. Failed shows that an unsuccessful
// end releases the claim too.
JobNotification terminal(std::string job_id) {
  jobs::JobRecord job;
  job.id = std::move(job_id);
  job.status = jobs::JobStatus::Failed;
  return {JobNotification::Terminal{std::move(job)}};
}

TEST(JobNotificationDelivery, SendsEachNotificationOnBothRoadsInOrder) {
  auto shell = std::make_shared<RecordingShell>();
  // Declared before the callback, which holds a reference to it and so must not outlive it.
  std::vector<std::string> channel;
  JobNotificationCallback callback = make_job_notification_callback(
      {shell,
       [&channel](const std::string& message) -> core::Expected<void, std::string> {
         channel.push_back(message);
         return {};
       },
       nullptr});
  callback(warning("j", "disk full"));
  const std::string text = R"({"type":"persistence_warning","jobId":"j","message":"disk full"})";
  // ASSERT rather than EXPECT, because the next lines index element 0.
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].first, "mirok-converter-job-notification");
  EXPECT_EQ(shell->events()[0].second, text);
  EXPECT_EQ(channel, std::vector<std::string>{text});
}

TEST(JobNotificationDelivery, TerminalReleasesTheClaimEvenWhenBothRoadsFail) {
  ResourceClaims claims;
  auto guard = claim_task_resources(claims, "转换任务 j",
                                    {{ClaimTarget::file("/nonexistent/out/a.hst"), true}});
  ASSERT_TRUE(guard.ok()) << guard.error();
  // The slot now owns the guard, so the claim lasts until the callback empties the slot.
  auto slot = std::make_shared<ClaimSlot>(std::move(guard).value());
  JobNotificationCallback callback =
      make_job_notification_callback({std::make_shared<RecordingShell>(true),
                                      [](const std::string&) -> core::Expected<void, std::string> {
                                        return std::string("page gone");
                                      },
                                      slot});

  ::testing::internal::CaptureStderr();
  callback(warning("j", "x"));
  const std::string after_warning = ::testing::internal::GetCapturedStderr();
  // Both lines must appear, shell first: a failed event does not keep the channel from being
  // tried.
  EXPECT_EQ(after_warning,
            "failed to emit global job notification: window closed\n"
            "failed to send job notification channel message: page gone\n");
  // A warning does not give the claim back.
  EXPECT_EQ(claims.held_keys(), std::vector<std::string>{"转换任务 j"});

  ::testing::internal::CaptureStderr();
  callback(terminal("j"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(claims.held_keys().empty());

  // The key taken again by another start is not released by a second terminal.
  auto again = claim_task_resources(claims, "转换任务 j",
                                    {{ClaimTarget::file("/nonexistent/out/a.hst"), true}});
  ASSERT_TRUE(again.ok());
  ::testing::internal::CaptureStderr();
  callback(terminal("j"));
  (void)::testing::internal::GetCapturedStderr();
  // This claim belongs to `again`, not to the slot, which the first terminal already emptied.
  // Releasing by key instead of through the slot would leave this list empty.
  EXPECT_EQ(claims.held_keys(), std::vector<std::string>{"转换任务 j"});
}

}  // namespace
}  // namespace mirok::desktop
