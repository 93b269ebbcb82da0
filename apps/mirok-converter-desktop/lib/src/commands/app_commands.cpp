/*
 * Registers the application's commands with the dispatcher and answers those for app information,
 * startup recovery, exit and the built-in templates. Handlers that need AppState fetch it from the
 * call and answer with an error text when it is absent. The recovery report waits in a slot
 * guarded by its own mutex and is handed out once; a later call runs the recovery again.
 */
#include <utility>

#include "app/app_info.h"
#include "commands/job_commands.h"
#include "csv_merge/csv_merge_commands.h"
#include "csv_split/csv_split_commands.h"
#include "mirok/core/json.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/builtin_resources.h"
#include "mirok/desktop/close_guard.h"
#include "profiles/csv_sample_commands.h"
#include "profiles/custom_profiles.h"
#include "updater/update_commands.h"

namespace mirok::desktop {

namespace {

// The registered AppState, or the state-missing text.
CommandCall::Read<std::shared_ptr<AppState>> app_state(const CommandCall& call) {
  return call.state<AppState>(kAppStateName);
}

}  // namespace

CommandAnswer app_info(const AppState& state, bool update_service_available) {
  const std::string& database = state.job_manager.store().path().native();
  core::JsonValue out = core::JsonValue::object();
  out.add("name", kProductTitle);
  out.add("version", kProductVersion);
  out.add("databasePath", database);
  // Reports the built-in default, not a value read from the running job manager.
  out.add("maxConcurrency", static_cast<std::uint64_t>(kDefaultMaxConcurrency));
  out.add("updateServiceAvailable", update_service_available);
  return out;
}

CommandAnswer startup_recovery(AppState& state) {
  std::optional<RecoveryReport> report;
  {
    // Held during a rebuild too, so two callers cannot run the recovery at the same time.
    std::lock_guard lock(state.recovery_slot.mutex);
    // Taking the report empties the slot. A rebuilt report is not put back, and after a failed
    // rebuild the next call tries again.
    report = std::exchange(state.recovery_slot.report, std::nullopt);
    if (!report) {
      auto rebuilt = recover_jobs_at_startup(state.job_manager);
      if (!rebuilt) return rebuilt.error().message();
      report = std::move(rebuilt).value();
    }
  }
  // The report is a local value by now, so the conversion needs no lock.
  return recovery_report_to_json(*report);
}

void register_app_info_commands(Dispatcher& dispatcher) {
  dispatcher.add_command("app_info", CommandRuns::Serial, [](CommandCall& call) -> CommandAnswer {
    MIROK_ARG(auto state, app_state(call));
    return app_info(*state, update_service_available(call));
  });
  dispatcher.add_command("startup_recovery", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, app_state(call));
                           return startup_recovery(*state);
                         });
}

void register_close_guard_commands(Dispatcher& dispatcher) {
  dispatcher.add_command(
      "shutdown_and_exit", CommandRuns::Serial, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto state, app_state(call));
        // Receives the shared pointer rather than a reference, so the state can be kept alive
        // beyond this handler. The null answer means that the shutdown was started without an
        // error.
        if (auto started = shutdown_and_exit(state, call.shell_handle()); !started) {
          return std::move(started).error();
        }
        return core::JsonValue();
      });
  // Does not ask for AppState, so a missing state cannot block this way out.
  dispatcher.add_command("force_exit", CommandRuns::Serial, [](CommandCall& call) -> CommandAnswer {
    force_exit(call.shell());
    return core::JsonValue();
  });
}

void register_builtin_catalogue_commands(Dispatcher& dispatcher) {
  dispatcher.add_command("builtin_templates", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, app_state(call));
                           return builtin_templates_to_json(state->builtin_catalogue);
                         });
}

// Each group registers its own command names; a new group has to be called here to be registered
// along with the others.
void register_app_commands(Dispatcher& dispatcher) {
  register_job_commands(dispatcher);
  register_app_info_commands(dispatcher);
  register_close_guard_commands(dispatcher);
  register_builtin_catalogue_commands(dispatcher);
  register_custom_profile_commands(dispatcher);
  register_csv_sample_commands(dispatcher);
  register_update_commands(dispatcher);
  register_csv_split_commands(dispatcher);
  register_csv_merge_commands(dispatcher);
}

}  // namespace mirok::desktop
