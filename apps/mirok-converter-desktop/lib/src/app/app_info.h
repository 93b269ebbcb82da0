// The application's own small commands around start-up: its name and version, and the
// job recovery report that the pages use to offer resuming.
#pragma once

#include "mirok/desktop/app_state.h"
#include "mirok/desktop/dispatcher.h"

namespace mirok::desktop {

inline constexpr std::string_view kAppStateName = "AppState";

// {"name", "version", "databasePath", "maxConcurrency", "updateServiceAvailable"} in this
// order; the last says whether the build can check for updates at all.
CommandAnswer app_info(const AppState& state, bool update_service_available);

// The first call answers the set-up's report and empties the slot; every later call
// rebuilds a report, sparing the jobs active in this process. The slot's lock is held
// across the rebuild, so calls are served one after the other.
CommandAnswer startup_recovery(AppState& state);

// Registers app_info and startup_recovery.
void register_app_info_commands(Dispatcher& dispatcher);
// Registers shutdown_and_exit and force_exit.
void register_close_guard_commands(Dispatcher& dispatcher);
// Registers builtin_templates.
void register_builtin_catalogue_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
