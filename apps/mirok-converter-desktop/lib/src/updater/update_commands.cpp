/*
 * Connects the update functions to the dispatcher, so that pages can check for, download, install
 * and finish an update and ask about a handoff. Each registered handler reads its arguments,
 * fetches the shared state it needs, builds an UpdateEnvironment and calls a command function.
 * That function turns the update code's result into either JSON or an error text. The handlers
 * keep nothing between calls; what lasts lives in the registered AppState and UpdateState.
 */
#include "updater/update_commands.h"

#include <filesystem>
#include <memory>

#include "app/app_info.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/close_guard.h"
#include "mirok/desktop/job_notification_delivery.h"

namespace mirok::desktop {
namespace {

// The application's update environment, with the update folder of its set-up.
UpdateEnvironment environment_for(const CommandCall& call, const AppState* app) {
  UpdateEnvironment env = application_update_environment(
      std::string(kAppIdentifier), job_notification_outlet(call.shell_handle()));
  // A null app leaves update_dir as application_update_environment set it. With an app, the lambda
  // holds its own copy of the path, so the environment does not depend on how long the AppState
  // lives.
  if (app != nullptr) {
    env.update_dir = [dir = app->paths.updates_dir]() -> UpdateResult<std::filesystem::path> {
      return dir;
    };
  }
  // A registered override replaces the manifest URL and the public key together. Taking only one
  // would check packages from one service against the key of another.
  if (auto service = call.state<UpdateServiceOverride>("UpdateServiceOverride")) {
    env.manifest_url = (*service)->manifest_url;
    env.public_key_base64 = (*service)->public_key_base64;
  }
  return env;
}

// Returns a question, not an answer: the active tasks are looked up at each call, so work started
// after this line still counts. The captured shared_ptr keeps the AppState alive for as long as
// the function exists.
std::function<bool()> work_running(std::shared_ptr<AppState> app) {
  return [app = std::move(app)] { return !active_task_ids(*app).empty(); };
}

// Carries an UpdateResult over to a CommandAnswer: an error text passes through unchanged, a value
// goes through to_json.
template <class T, class ToJson>
CommandAnswer answer(UpdateResult<T> result, ToJson to_json) {
  if (!result) return std::move(result).error();
  return to_json(*result);
}

}  // namespace

// Takes no AppState, because the question concerns the configured service and not the update
// folder. A registered override counts here too, since environment_for applies it first.
bool update_service_available(const CommandCall& call) {
  return environment_for(call, nullptr).has_update_service();
}

CommandAnswer converter_check_update(const std::optional<UpdateCheckRequest>& request,
                                     const UpdateEnvironment& env) {
  return answer(check_for_update(request, env), update_check_result_to_json);
}

CommandAnswer converter_download_update(const UpdatePackage& package, const UpdateEnvironment& env,
                                        UpdateState& state) {
  return answer(download_update_package(env, state, package), downloaded_update_to_json);
}

CommandAnswer converter_install_update_command(const DownloadedUpdate& downloaded,
                                               UpdateState& state, const UpdateEnvironment& env,
                                               const UpdateInstallContext& context) {
  return answer(converter_install_update(downloaded, state, env, context),
                update_install_result_to_json);
}

// Does not go through answer(), because success carries no value to convert: an error keeps its
// text and success becomes JSON null.
CommandAnswer converter_finish_update_exit_command(std::string_view handoff_id,
                                                   const UpdateState& state,
                                                   const std::function<bool()>& work_running,
                                                   const std::function<void()>& exit_application) {
  auto finished = converter_finish_update_exit(handoff_id, state, work_running, exit_application);
  if (!finished) return std::move(finished).error();
  return core::JsonValue();
}

CommandAnswer converter_get_update_handoff_status_command(
    const std::optional<std::string>& handoff_id, const UpdateState& state,
    const UpdateEnvironment& env) {
  // Two layers are unpacked here: answer() deals with the error, then the lambda turns an absent
  // status into null. A page can thus tell "no status" from a failed lookup.
  return answer(converter_get_update_handoff_status(handoff_id, state, env),
                [](const std::optional<UpdateHandoffStatus>& status) {
                  return core::optional_to_json(status, update_handoff_status_to_json);
                });
}

void register_update_commands(Dispatcher& dispatcher) {
  dispatcher.add_command(
      "converter_check_update", CommandRuns::Task, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto request,
                  call.optional_record<UpdateCheckRequest>("request", read_update_check_request));
        return converter_check_update(request, environment_for(call, nullptr));
      });
  dispatcher.add_command(
      "converter_download_update", CommandRuns::Task, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto package, call.record<UpdatePackage>("package", read_update_package));
        MIROK_ARG(auto app, call.state<AppState>(kAppStateName));
        MIROK_ARG(auto updates, call.state<UpdateState>(kUpdateStateName));
        return converter_download_update(package, environment_for(call, app.get()), *updates);
      });
  dispatcher.add_command(
      "converter_install_update", CommandRuns::Serial, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto downloaded,
                  call.record<DownloadedUpdate>("downloaded", read_downloaded_update));
        MIROK_ARG(auto app, call.state<AppState>(kAppStateName));
        MIROK_ARG(auto updates, call.state<UpdateState>(kUpdateStateName));
        // The context lives on this handler's stack for the length of the install call. Its
        // work_running shares ownership of the AppState, so the install can ask about running
        // tasks at the moment it needs to know.
        UpdateInstallContext context;
        context.work_running = work_running(app);
        return converter_install_update_command(downloaded, *updates,
                                                environment_for(call, app.get()), context);
      });
  dispatcher.add_command("converter_finish_update_exit", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto handoff_id, call.text("handoffId"));
                           MIROK_ARG(auto app, call.state<AppState>(kAppStateName));
                           MIROK_ARG(auto updates, call.state<UpdateState>(kUpdateStateName));
                           // No start may slip in between the work check and the exit.
                           return converter_finish_update_exit_command(
                               handoff_id, *updates, work_running(app), [&call, &app] {
                                 // Shutdown begins before the exit is forced, while the AppState
                                 // is still there to be told. The callback holds call and app by
                                 // reference, so it may only run while this handler is on the
                                 // stack.
                                 begin_shutdown(*app);
                                 force_exit(call.shell());
                               });
                         });
  dispatcher.add_command("converter_get_update_handoff_status", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto handoff_id, call.optional_text("handoffId"));
                           MIROK_ARG(auto app, call.state<AppState>(kAppStateName));
                           MIROK_ARG(auto updates, call.state<UpdateState>(kUpdateStateName));
                           return converter_get_update_handoff_status_command(
                               handoff_id, *updates, environment_for(call, app.get()));
                         });
}

}  // namespace mirok::desktop
