// What every background task of the application runs on (a conversion job, a CSV split,
// a CSV merge): the stored statuses from which a job may start again and the start mode
// each allows, and the task's worker thread, whose body's faults become the task's
// "panicked" outcome instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "mirok/jobs/job_record.h"

namespace mirok::desktop {

// How a start treats the task's earlier attempts.
enum class StartMode : std::uint8_t { Fresh, Resume, Restart };

// Failed, cancelled and interrupted jobs may run again; queued ones only start fresh.
bool job_status_may_restart(jobs::JobStatus status) noexcept;

// Whether `mode` may start a job in `status`: fresh only when queued, restart from a
// status that may restart, resume from one too when the job is resumable. The
// checkpoint itself is not looked at.
bool job_start_mode_allowed(StartMode mode, jobs::JobStatus status, bool resumable) noexcept;

// The fault that ended a task's body: the exception's text.
struct TaskPanic {
  std::string text;
};

// The outcome of `body`, or the fault it threw (`unknown_text` for a throw that carries
// no text).
template <class Body>
std::variant<std::invoke_result_t<Body>, TaskPanic> run_catching_panic(
    Body&& body, std::string_view unknown_text) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    return TaskPanic{e.what()};
  } catch (...) {
    return TaskPanic{std::string(unknown_text)};
  }
}

// Where a task's worker thread is started: a detached thread named `name` with a stack
// of `stack_bytes`; answers 0 when it runs, else the system's error number. Tests
// replace it.
using TaskSpawnFn =
    std::function<int(std::string name, std::size_t stack_bytes, std::function<void()> body)>;

// Starts `body` on its own thread through `spawn`, or the platform's detached thread
// when `spawn` is empty.
int spawn_task_worker(const TaskSpawnFn& spawn, std::string name, std::size_t stack_bytes,
                      std::function<void()> body);

}  // namespace mirok::desktop
