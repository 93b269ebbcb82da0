/*
 * Delivers each job notification by two independent roads, a global shell event and the caller's
 * channel. A missing or failing road is reported on stderr and never reaches the caller as an
 * error. The callback built here is what the job code calls; a terminal notification also frees
 * the claim slot.
 */
#include "mirok/desktop/job_notification_delivery.h"

#include <cstdio>
#include <utility>

#include "mirok/desktop/shell.h"

namespace mirok::desktop {

namespace {

class ShellOutlet final : public JobNotificationShell {
 public:
  explicit ShellOutlet(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                      const std::string& payload) override {
    return shell_->emit_global_event(event, payload);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

void report_delivery_failure(std::string_view prefix, std::string_view detail) {
  std::string line;
  line.reserve(prefix.size() + detail.size() + 1);
  line.append(prefix).append(detail).push_back('\n');
  // One write for the whole line keeps reports from different threads from mixing within it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// A null shell yields a null outlet, which emit_job_notification reports as "no application
// shell".
std::shared_ptr<JobNotificationShell> job_notification_outlet(std::shared_ptr<Shell> shell) {
  if (!shell) return nullptr;
  return std::make_shared<ShellOutlet>(std::move(shell));
}

void emit_job_notification(const JobNotificationTarget& target,
                           const JobNotification& notification) {
  // Each road gets its own text: a failure on one never keeps the other from going out.
  if (target.shell) {
    auto emitted = target.shell->emit_global_event(kJobNotificationEventName,
                                                   serialize_job_notification(notification));
    if (!emitted) report_delivery_failure(kGlobalEmitFailedPrefix, emitted.error());
  } else {
    report_delivery_failure(kGlobalEmitFailedPrefix, "no application shell");
  }

  if (target.channel) {
    auto sent = target.channel(serialize_job_notification(notification));
    if (!sent) report_delivery_failure(kChannelSendFailedPrefix, sent.error());
  } else {
    report_delivery_failure(kChannelSendFailedPrefix, "no channel");
  }

  // Runs after both attempts, whether or not they succeeded, so a failed delivery cannot keep the
  // slot taken.
  if (std::holds_alternative<JobNotification::Terminal>(notification.kind) && target.claim_slot) {
    release_claim_slot(*target.claim_slot);
  }
}

JobNotificationCallback make_job_notification_callback(JobNotificationTarget target) {
  // Copies of the callback share this one target, and with it the same channel and claim slot.
  auto shared = std::make_shared<const JobNotificationTarget>(std::move(target));
  return [shared](const JobNotification& notification) {
    emit_job_notification(*shared, notification);
  };
}

}  // namespace mirok::desktop
