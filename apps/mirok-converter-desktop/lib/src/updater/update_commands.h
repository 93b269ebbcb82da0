// The five update commands of the pages, over arguments the dispatcher has read (the
// records with read_update_check_request, read_update_package and
// read_downloaded_update). Each answers one JSON value or one "UPDATE." error text,
// which the pages show unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/update_download.h"
#include "mirok/desktop/update_handoff.h"
#include "mirok/desktop/update_state.h"
#include "updater/update_check.h"

namespace mirok::desktop {

// Runs as a task: the UpdateCheckResult.
CommandAnswer converter_check_update(const std::optional<UpdateCheckRequest>& request,
                                     const UpdateEnvironment& env);
// Runs as a task: the DownloadedUpdate, with progress events while the package streams.
CommandAnswer converter_download_update(const UpdatePackage& package, const UpdateEnvironment& env,
                                        UpdateState& state);
// Main thread, up to the acknowledgement deadline: the UpdateInstallResult.
CommandAnswer converter_install_update_command(const DownloadedUpdate& downloaded,
                                               UpdateState& state, const UpdateEnvironment& env,
                                               const UpdateInstallContext& context);
// Main thread: null after asking the application to exit.
CommandAnswer converter_finish_update_exit_command(std::string_view handoff_id,
                                                   const UpdateState& state,
                                                   const std::function<bool()>& work_running,
                                                   const std::function<void()>& exit_application);
// Main thread: the UpdateHandoffStatus, or null.
CommandAnswer converter_get_update_handoff_status_command(
    const std::optional<std::string>& handoff_id, const UpdateState& state,
    const UpdateEnvironment& env);

// The name under which the set-up registers the UpdateState.
inline constexpr std::string_view kUpdateStateName = "UpdateState";

// Whether this build (or the host's registered override) has an update service to ask.
bool update_service_available(const CommandCall& call);

// Registers the five commands with the dispatcher: check and download as tasks, the
// other three on the serial command thread. They use the registered AppState (its
// update folder and running work) and UpdateState.
void register_update_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
