#include "mirok/desktop/close_guard.h"

#include <thread>
#include <utility>

#include "mirok/core/json.h"
#include "mirok/core/platform.h"

namespace mirok::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kPassWait = 250ms;        // each source's bound within one pass
constexpr auto kRunPollInterval = 20ms;  // merge and split polls
constexpr auto kBetweenPasses = 100ms;
constexpr std::size_t kShutdownStackBytes = 2 * 1024 * 1024;

// Polls `runtime` until it has no running run; false when `kPassWait` passed first.
bool wait_until_stopped(const CsvToolRuntime& runtime) {
  const auto start = core::platform::MonotonicClock::now();
  while (!runtime.running_ids().empty()) {
    if (core::platform::MonotonicClock::now() - start >= kPassWait) return false;
    std::this_thread::sleep_for(kRunPollInterval);
  }
  return true;
}

}  // namespace

std::vector<std::string> active_task_ids(const AppState& state) {
  std::vector<std::string> ids = state.job_manager.list_active_job_ids();
  for (std::string& id : state.csv_merge_runtime->running_ids()) ids.push_back(std::move(id));
  for (std::string& id : state.csv_split_runtime->running_ids()) ids.push_back(std::move(id));
  return ids;
}

WindowEventResponse on_window_event(const AppState& state, Shell& shell, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return WindowEventResponse::Proceed;
  std::vector<std::string> ids = active_task_ids(state);
  if (ids.empty()) return WindowEventResponse::Proceed;
  core::JsonValue payload = core::JsonValue::array();
  for (std::string& id : ids) payload.push(std::move(id));
  // The window stays open whether or not the pages could be told.
  (void)shell.emit_global_event(kCloseRequestedEvent,
                                core::write_json(payload, {core::JsonStyle::Compact}));
  return WindowEventResponse::KeepOpen;
}

bool shutdown_pass(const AppState& state) {
  const bool jobs_idle = state.job_manager.wait_until_idle(kPassWait);
  const bool merge_done = wait_until_stopped(*state.csv_merge_runtime);
  if (!wait_until_stopped(*state.csv_split_runtime)) return false;
  return jobs_idle && merge_done;
}

void begin_shutdown(AppState& state) {
  // The flag first: a merge or split start that checks it under its runtime lock after
  // this either sees it or was already running when the stop request below comes.
  state.shutting_down.store(true);
  state.job_manager.close_and_cancel_all_jobs();
  state.csv_merge_runtime->request_stop();
  state.csv_split_runtime->request_stop();
}

core::Expected<void, std::string> shutdown_and_exit(const std::shared_ptr<AppState>& state,
                                                    std::shared_ptr<Shell> shell) {
  begin_shutdown(*state);

  const int failed = core::platform::spawn_detached_thread(
      "mirok-shutdown", kShutdownStackBytes, [state, shell = std::move(shell)] {
        while (!shutdown_pass(*state)) std::this_thread::sleep_for(kBetweenPasses);
        shell->request_exit(kExitOk);
      });
  if (failed != 0) return std::string("failed to spawn thread");
  return {};
}

void force_exit(Shell& shell) { shell.request_exit(kExitOk); }

}  // namespace mirok::desktop
