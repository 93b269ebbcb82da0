/*
 * Turns job notifications into JSON, hands them to a callback, and decides how often a running
 * conversion stores and announces its progress. A progress report enters through
 * report_job_progress, which keeps one time for the last store write and another for the last
 * notification; a change of stage overrides both intervals. A failed store write puts its text
 * into a slot shared with the reporter's creator and raises the shared cancel flag, so the run can
 * stop and the cause can still be read. A callback that throws costs only a line on stderr.
 */
#include "mirok/desktop/job_notifications.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <utility>

#include "mirok/core/error.h"

namespace mirok::desktop {

namespace {

// Inherits the call operators of its lambdas, so std::visit picks one by the alternative's type.
// An alternative that no lambda accepts fails to compile instead of being dropped from the JSON.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the closure types, which have no names that could be written as template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view job_notification_type(const JobNotification& notification) noexcept {
  // The numbers are positions in the variant, so reordering its alternatives would change the type
  // names without a compile error. Everything after position 2 falls to the default.
  switch (notification.kind.index()) {
    case 0:
      return "state";
    case 1:
      return "progress";
    case 2:
      return "terminal";
    default:
      return "persistence_warning";
  }
}

core::JsonValue job_progress_to_json(const core::JobProgress& progress) {
  core::JsonValue out = core::JsonValue::object();
  out.add("validTicks", progress.valid_ticks);
  out.add("skippedRows", progress.skipped_rows);
  out.add("bytesRead", progress.bytes_read);
  out.add("inputBytes", progress.input_bytes);
  return out;
}

namespace {

void add_job_stage_members(core::JsonValue& out, const core::JobProgress& progress) {
  out.add("stage", core::conversion_stage_name(progress.stage));
  out.add("stageCompletedBytes", progress.stage_completed_bytes);
  out.add("stageTotalBytes", progress.stage_total_bytes);
  out.add("stageCompletedItems", progress.stage_completed_items);
  out.add("stageTotalItems", progress.stage_total_items);
  out.add("currentOutput", core::optional_to_json(progress.current_output));
  out.add("elapsedMillis", progress.elapsed_millis());
  out.add("recordsPerSecond", progress.records_per_second);
}

}  // namespace

core::JsonValue job_notification_to_json(const JobNotification& notification) {
  core::JsonValue out = core::JsonValue::object();
  out.add("type", job_notification_type(notification));
  std::visit(
      Overloaded{
          [&](const JobNotification::State& n) { out.add("job", jobs::job_record_to_json(n.job)); },
          [&](const JobNotification::Progress& n) {
            out.add("jobId", n.job_id);
            out.add("progress", job_progress_to_json(n.progress));
            // These members go beside "progress" in the outer object, not inside it.
            add_job_stage_members(out, n.progress);
          },
          [&](const JobNotification::Terminal& n) {
            out.add("job", jobs::job_record_to_json(n.job));
          },
          [&](const JobNotification::PersistenceWarning& n) {
            out.add("jobId", n.job_id);
            out.add("message", n.message);
          },
      },
      notification.kind);
  return out;
}

std::string serialize_job_notification(const JobNotification& notification) {
  return core::write_json(job_notification_to_json(notification),
                          {core::JsonStyle::Compact, false});
}

void send_job_notification(const JobNotificationCallback& callback,
                           const JobNotification& notification) {
  if (!callback) return;
  // A notification that cannot be delivered never fails the start or the run.
  try {
    callback(notification);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to deliver job notification: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "failed to deliver job notification\n");
  }
}

JobProgressReporter::JobProgressReporter(jobs::JobStore store, std::string job_id,
                                         std::shared_ptr<std::atomic<bool>> cancel,
                                         JobNotificationCallback callback,
                                         std::shared_ptr<PersistenceErrorSlot> persistence_error,
                                         MonotonicClockFn clock)
    : store_(std::move(store)),
      job_id_(std::move(job_id)),
      cancel_(std::move(cancel)),
      callback_(std::move(callback)),
      persistence_error_(std::move(persistence_error)),
      clock_(std::move(clock)) {
  // A caller without a slot gets a private one, so report_job_progress can lock it without a null
  // check. cancel_ gets no such default and is tested where it is used.
  if (!persistence_error_) persistence_error_ = std::make_shared<PersistenceErrorSlot>();
}

JobProgressReporter::TimePoint JobProgressReporter::now() const {
  return clock_ ? clock_() : core::platform::MonotonicClock::now();
}

namespace {

// At least `interval` since `last`; a clock that reads earlier than `last` counts as not.
bool interval_passed(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point last,
                     std::chrono::nanoseconds interval) {
  return now >= last && now - last >= interval;
}

}  // namespace

void JobProgressReporter::report_job_progress(const core::JobProgress& progress) {
  const TimePoint at = now();
  // The first report has no previous stage and counts as a change, so it is both stored and sent.
  const bool stage_changed = !last_stage_ || *last_stage_ != progress.stage;

  if (stage_changed || !last_store_write_ ||
      interval_passed(at, *last_store_write_, kProgressStoreInterval)) {
    jobs::JobCounters counters{progress.valid_ticks, progress.skipped_rows, progress.bytes_read,
                               progress.input_bytes};
    auto written = jobs::update_job_progress(store_, job_id_, counters);
    if (written) {
      // Only a successful write moves this time. After a failure an interval that had run out
      // stays run out, and the next report tries the store again.
      last_store_write_ = at;
    } else {
      std::string text = written.error().message();
      // The lock covers the test, the assignment and the warning, so only the first failure is
      // kept and announced. The callback runs under this mutex and must not lock it itself.
      std::lock_guard lock(persistence_error_->mutex);
      if (!persistence_error_->text) {
        persistence_error_->text = text;
        send_job_notification(callback_, JobNotification{JobNotification::PersistenceWarning{
                                             job_id_, std::move(text)}});
      }
      // Raised at every failure: the run must stop even if an earlier raise was missed.
      if (cancel_) cancel_->store(true);
    }
  }

  // A total of 0 does not count as complete; otherwise 0 >= 0 would send a notification at every
  // report of a stage without a byte total.
  const bool stage_bytes_complete = progress.stage_total_bytes >= 1 &&
                                    progress.stage_completed_bytes >= progress.stage_total_bytes;
  if (stage_changed || stage_bytes_complete || !last_notification_ ||
      interval_passed(at, *last_notification_, kProgressNotificationInterval)) {
    core::JobProgress sent = progress;
    // The incoming rate is replaced: it stays 0 outside the Converting stage and while no time has
    // elapsed, which also avoids a division by zero.
    sent.records_per_second = 0.0;
    if (progress.stage == core::ConversionStage::Converting && progress.elapsed.count() > 0) {
      // The elapsed time is this attempt's, so a resume's ticks before its checkpoint
      // do not count.
      const std::uint64_t converted =
          progress.valid_ticks - std::min(progress.valid_ticks, progress.resumed_from_valid_ticks);
      // With 1,500,000 valid ticks, 500,000 of them from before the resume, and 4 seconds elapsed,
      // the rate is 250,000 per second. The std::min above keeps the unsigned subtraction from
      // wrapping when the checkpoint's count is the larger one.
      sent.records_per_second =
          static_cast<double>(converted) / std::chrono::duration<double>(progress.elapsed).count();
    }
    send_job_notification(callback_,
                          JobNotification{JobNotification::Progress{job_id_, std::move(sent)}});
    // Set even when the callback threw, because send_job_notification swallows the failure; a
    // broken receiver is not called more often than a working one.
    last_notification_ = at;
  }

  last_stage_ = progress.stage;
}

}  // namespace mirok::desktop
