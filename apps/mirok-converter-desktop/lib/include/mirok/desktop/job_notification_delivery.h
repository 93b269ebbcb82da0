// Delivery of a started job's notifications to the pages: every notification goes out
// as a global event that all pages receive and as a message on the channel that the
// starting page handed to `start_job`; the terminal one also gives back the job's
// resource claim. Delivery never fails the job: a message that cannot be delivered is
// reported on the standard error stream and dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mirok/core/result.h"
#include "mirok/desktop/job_notifications.h"
#include "mirok/desktop/resource_claims.h"

namespace mirok::desktop {

// The global event every page listens to; its payload is one notification's JSON text.
inline constexpr std::string_view kJobNotificationEventName = "mirok-converter-job-notification";

inline constexpr std::string_view kGlobalEmitFailedPrefix =
    "failed to emit global job notification: ";
inline constexpr std::string_view kChannelSendFailedPrefix =
    "failed to send job notification channel message: ";

// The window shell's side of the delivery. The shell serialises its emissions itself,
// so one instance may be called from several job threads at once.
class JobNotificationShell {
 public:
  virtual ~JobNotificationShell() = default;
  // Emits `payload` to all pages as the global event `event`; an error text on failure.
  virtual core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                              const std::string& payload) = 0;
};

class Shell;

// The notifications' outlet over the host's narrow interface: each global event goes out
// through `shell`, which the outlet shares.
std::shared_ptr<JobNotificationShell> job_notification_outlet(std::shared_ptr<Shell> shell);

// The `onEvent` channel of one `start_job` call: sends one message, or an error text.
using JobEventChannel = std::function<core::Expected<void, std::string>(const std::string&)>;

// What one start's notification callback holds.
struct JobNotificationTarget {
  std::shared_ptr<JobNotificationShell> shell;
  JobEventChannel channel;
  std::shared_ptr<ClaimSlot> claim_slot;
};

// Emits the notification as the global event, then sends it on the channel (whatever
// the outcome of the emission), then, for a `terminal` notification, releases the claim
// slot. Failures go to the standard error stream only.
void emit_job_notification(const JobNotificationTarget& target,
                           const JobNotification& notification);

// The callback that start_job hands to the job manager. Copies share the target; when
// the last copy goes away a claim still in the slot is released.
JobNotificationCallback make_job_notification_callback(JobNotificationTarget target);

}  // namespace mirok::desktop
