// The close guard and the two ways out. While a conversion, merge or split runs the
// window's close is refused and the pages are told which tasks are active;
// `shutdown_and_exit` stops every task and exits once all have stopped; `force_exit`
// exits at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/desktop/app_state.h"
#include "mirok/desktop/shell.h"

namespace mirok::desktop {

inline constexpr std::string_view kCloseRequestedEvent = "active-jobs-close-requested";

// The active job ids in byte order, then the running merge's id, then the running
// split's id; each source read under its own lock, one after the other.
std::vector<std::string> active_task_ids(const AppState& state);

// The window-event hook: a close request with tasks running is refused and the pages
// get kCloseRequestedEvent with the ids as a JSON array; everything else proceeds. An
// update download does not hold the window: cut off, it leaves only its partial file,
// which the next start removes (remove_update_leftovers).
WindowEventResponse on_window_event(const AppState& state, Shell& shell, WindowEvent event);

// The stop requests of every way out (shutdown and the update exit), once: raises the
// shutdown flag, closes the job registry to new starts while cancelling every active
// job, and raises the stop flags of a running merge and split.
void begin_shutdown(AppState& state);

// begin_shutdown, then starts the thread that asks `shell` to exit with code 0 once all of them
// have stopped. Does not wait. An error text only when the thread cannot start.
core::Expected<void, std::string> shutdown_and_exit(const std::shared_ptr<AppState>& state,
                                                    std::shared_ptr<Shell> shell);

// Asks the shell to exit with code 0 now, cancelling nothing.
void force_exit(Shell& shell);

// The polling of the shutdown thread, once: true when the job registry emptied within
// its 250 ms and the merge and split stopped within theirs.
bool shutdown_pass(const AppState& state);

}  // namespace mirok::desktop
