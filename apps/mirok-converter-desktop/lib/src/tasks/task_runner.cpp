/*
 * Decides from which job states a task may start in each start mode, and hands the task body to
 * the given spawn function or, without one, to a detached platform thread.
 */
#include "mirok/desktop/task_runner.h"

#include "mirok/core/platform.h"

namespace mirok::desktop {

bool job_status_may_restart(jobs::JobStatus status) noexcept {
  return status == jobs::JobStatus::Failed || status == jobs::JobStatus::Cancelled ||
         status == jobs::JobStatus::Interrupted;
}

bool job_start_mode_allowed(StartMode mode, jobs::JobStatus status, bool resumable) noexcept {
  switch (mode) {
    case StartMode::Fresh:
      return status == jobs::JobStatus::Queued;
    case StartMode::Restart:
      return job_status_may_restart(status);
    case StartMode::Resume:
      // A resumable job that is still Queued is refused, because resuming needs an earlier run
      // that ended early.
      return resumable && job_status_may_restart(status);
  }
  return false;
}

int spawn_task_worker(const TaskSpawnFn& spawn, std::string name, std::size_t stack_bytes,
                      std::function<void()> body) {
  if (spawn) return spawn(std::move(name), stack_bytes, std::move(body));
  return core::platform::spawn_detached_thread(std::move(name), stack_bytes, std::move(body));
}

}  // namespace mirok::desktop
