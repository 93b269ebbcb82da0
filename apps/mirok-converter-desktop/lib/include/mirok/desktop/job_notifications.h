// What a running job tells the pages: the four job notifications and their JSON text,
// and the progress sink that a job's production run reports to. The sink throttles the
// store writes of the counters and the progress notifications, and stops the run when
// the store cannot be written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirok/core/job_progress.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/jobs/job_record.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

// One message about one job.
struct JobNotification {
  // The job was marked running.
  struct State {
    jobs::JobRecord job;
  };
  // The sink let a progress report through.
  struct Progress {
    std::string job_id;
    core::JobProgress progress;
  };
  // The job has its final status.
  struct Terminal {
    jobs::JobRecord job;
  };
  // A store write of the job failed.
  struct PersistenceWarning {
    std::string job_id;
    std::string message;
  };
  // In the order of the kinds; the index is the kind's ordinal.
  std::variant<State, Progress, Terminal, PersistenceWarning> kind;
};

// "state", "progress", "terminal" or "persistence_warning".
std::string_view job_notification_type(const JobNotification& notification) noexcept;

// The `progress` object of a "progress" message: the four run counters of JobProgress.
core::JsonValue job_progress_to_json(const core::JobProgress& progress);

// One compact object: "type" first, then the kind's members in their order. A "progress"
// message carries the stage's members beside `progress`, not inside it: `stage` by its
// word, the stage's byte and item counts, `currentOutput` as text or null,
// `elapsedMillis` and `recordsPerSecond`.
core::JsonValue job_notification_to_json(const JobNotification& notification);
std::string serialize_job_notification(const JobNotification& notification);

// Delivers one notification to the pages. Called from the thread that starts the job
// (its `state`) and then from the job's worker thread only; the callbacks of different
// jobs run at the same time. An empty callback drops every notification.
using JobNotificationCallback = std::function<void(const JobNotification&)>;

// Hands the notification to the callback, or drops it when there is none.
void send_job_notification(const JobNotificationCallback& callback,
                           const JobNotification& notification);

// Reads the monotonic clock; replaced in tests to drive the throttles.
using MonotonicClockFn = std::function<core::platform::MonotonicClock::time_point()>;

// The first failed progress write of a run, shared by the sink and the worker. The
// lock is held while the sink stores a text and sends its warning, and while the
// worker reads the text and writes the failed status.
struct PersistenceErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Within one stage the counters reach the store at most once per this interval; the
// first report of a stage always writes.
inline constexpr std::chrono::nanoseconds kProgressStoreInterval = std::chrono::seconds(2);
// Within one stage progress notifications go out at most once per this interval,
// except the first report of a stage and the report that completes the stage's bytes.
inline constexpr std::chrono::nanoseconds kProgressNotificationInterval =
    std::chrono::milliseconds(250);

// The progress sink of one run. Lives from the worker's start until the run ends; a
// resumed run starts with a fresh one. Used on the run's thread only.
class JobProgressReporter final : public core::JobProgressSink {
 public:
  JobProgressReporter(jobs::JobStore store, std::string job_id,
                      std::shared_ptr<std::atomic<bool>> cancel, JobNotificationCallback callback,
                      std::shared_ptr<PersistenceErrorSlot> persistence_error,
                      MonotonicClockFn clock = {});

  // Writes the counters and notifies the pages as the throttles allow. A failed write
  // sends one `persistence_warning` per run and raises the cancel flag at every failure.
  void report_job_progress(const core::JobProgress& progress) override;

  const std::shared_ptr<PersistenceErrorSlot>& persistence_error() const noexcept {
    return persistence_error_;
  }

 private:
  using TimePoint = core::platform::MonotonicClock::time_point;

  TimePoint now() const;

  jobs::JobStore store_;
  std::string job_id_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  JobNotificationCallback callback_;
  std::shared_ptr<PersistenceErrorSlot> persistence_error_;
  MonotonicClockFn clock_;
  std::optional<core::ConversionStage> last_stage_;
  std::optional<TimePoint> last_store_write_;
  std::optional<TimePoint> last_notification_;
};

}  // namespace mirok::desktop
