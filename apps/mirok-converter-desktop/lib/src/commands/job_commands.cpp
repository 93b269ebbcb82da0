/*
 * Serves the job commands of the pages: handlers unpack the call's arguments, pass them to the job
 * manager, the store or the start routine, and turn the result into JSON or an error text. The
 * functions outside the unnamed namespace take a manager and typed values, so they can be called
 * without a dispatcher. Handlers that need both read their arguments before AppState, so a bad
 * argument is reported ahead of a missing state. Starting a job runs as a task, while the other
 * commands registered here are serial.
 */
#include "commands/job_commands.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "app/app_info.h"
#include "commands/job_creation.h"
#include "commands/job_start.h"
#include "mirok/core/error.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/platform.h"
#include "mirok/desktop/app_state.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

// The default passes through the same bounds as a given limit. With a default of 200, an absent
// limit gives 200 and 5000 gives 1000.
std::uint32_t clamp_list_limit(std::optional<std::uint32_t> limit, std::uint32_t default_limit) {
  std::uint32_t value = limit.value_or(default_limit);
  if (value == 0) return 1;
  return value > kListLimitMax ? kListLimitMax : value;
}

CommandAnswer job_record_answer(const jobs::JobRecord& job) {
  return jobs::job_record_to_json(job);
}

// Shared by commands whose outcome is a single record, so that they report success and failure in
// the same form.
CommandAnswer resolve_with_job_record(const JobManagerResult<jobs::JobRecord>& result) {
  if (!result) return result.error().message();
  return job_record_answer(*result);
}

CommandAnswer get_job(const JobManager& manager, std::string_view job_id) {
  return resolve_with_job_record(manager.find_job(job_id));
}

CommandAnswer list_jobs(const JobManager& manager, std::optional<std::uint32_t> limit,
                        std::optional<std::uint32_t> offset) {
  // An absent offset starts at the first record. The limit is bounded before the manager sees it,
  // so a page asks for between 1 and 1000 records.
  auto page =
      manager.list_jobs_page(clamp_list_limit(limit, kListJobsDefaultLimit), offset.value_or(0));
  if (!page) return page.error().message();
  core::JsonValue out = core::JsonValue::array();
  for (const jobs::JobRecord& job : *page) out.push(jobs::job_record_to_json(job));
  return out;
}

CommandAnswer list_job_events(const JobManager& manager, std::string_view job_id,
                              std::optional<std::uint32_t> limit) {
  auto events = jobs::list_job_events_rows(manager.store(), job_id,
                                           clamp_list_limit(limit, kListJobEventsDefaultLimit));
  if (!events) return events.error().message();
  core::JsonValue out = core::JsonValue::array();
  for (const jobs::JobEventRecord& event : *events) out.push(jobs::job_event_record_to_json(event));
  return out;
}

CommandAnswer delete_job_record(const JobManager& manager, std::string_view job_id) {
  if (auto deleted = manager.delete_job(job_id); !deleted) return deleted.error().message();
  return core::JsonValue();
}

CommandAnswer cancel_job(const JobManager& manager, std::string_view job_id) {
  // Success says only that the request was accepted, so a caller that needs the final state has to
  // look the job up later.
  if (auto cancelled = manager.cancel_active_job(job_id); !cancelled) {
    return cancelled.error().message();
  }
  return core::JsonValue();
}

CommandAnswer active_job_ids(const JobManager& manager) {
  core::JsonValue out = core::JsonValue::array();
  // The ids are moved into the answer, as the list is not read again here.
  for (std::string& id : manager.list_active_job_ids()) out.push(std::move(id));
  return out;
}

CommandAnswer read_json_report(const std::filesystem::path& path) {
  // The size bound applies while reading, so an oversized file is refused before any parsing.
  auto bytes = core::platform::read_regular_file_bounded(path, kJsonReportMaxBytes);
  if (!bytes) {
    const auto* io = bytes.error().get<core::ConverterError::Io>();
    // An error that is not an Io error has no system code and is answered with its own message.
    if (io == nullptr) return bytes.error().message();
    // EFBIG is the code that marks a file over the bound. It gets a fixed text that names the
    // display limit instead of the system's wording.
    if (io->source.os_code == EFBIG) return std::string(kJsonReportTooLargeMessage);
    // Only the system's text is answered, without the path that the full error message could add.
    return core::platform::os_error_text(io->source.os_code);
  }
  auto value = core::parse_json(*bytes);
  if (!value) return value.error().message();
  // Sorting gives the same display order whatever order the members have in the file.
  return jobs::sorted_json_value(*value);
}

namespace {

// Reads AppState and one text argument, then answers `body(state, text)`.
template <class Body>
CommandHandler job_id_command(Body body) {
  // The body is captured by value because the handler is stored and runs after this function has
  // returned.
  return [body](CommandCall& call) -> CommandAnswer {
    MIROK_ARG(auto job_id, call.text("jobId"));
    MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
    return body(*state, job_id);
  };
}

CommandAnswer create_job_command(CommandCall& call) {
  MIROK_ARG(auto request,
            call.record<core::CreateJobRequest>("request", core::create_job_request_from_value));
  MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
  // The request is moved on, since creation takes it by value and consumes its fields. Validation
  // happens there, not here.
  return resolve_with_job_record(create_job_from_request(state->job_manager, std::move(request)));
}

CommandAnswer list_jobs_command(CommandCall& call) {
  // Both counts may be absent; list_jobs then fills in the default limit and offset 0.
  MIROK_ARG(auto limit, call.optional_count("limit"));
  MIROK_ARG(auto offset, call.optional_count("offset"));
  MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
  return list_jobs(state->job_manager, limit, offset);
}

CommandAnswer list_job_events_command(CommandCall& call) {
  MIROK_ARG(auto job_id, call.text("jobId"));
  MIROK_ARG(auto limit, call.optional_count("limit"));
  MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
  return list_job_events(state->job_manager, job_id, limit);
}

// Runs on a task thread: the arguments are read there, so an argument error is the
// task's answer.
CommandAnswer start_job_command(CommandCall& call) {
  MIROK_ARG(auto job_id, call.text("jobId"));
  MIROK_ARG(auto mode, call.record<StartMode>("mode", start_mode_from_value));
  // Read before the job is started, so a call without a usable channel fails while there is still
  // nothing to undo.
  MIROK_ARG(auto channel, call.channel("onEvent"));
  MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
  // Refused early, before the claim and the dry run touch anything; the registry's own
  // check at admission covers a shutdown that begins meanwhile.
  if (state->shutting_down.load()) {
    // Built as a JobManagerError so that the text is the same as for any other error of this kind.
    return JobManagerError(JobManagerError::ShuttingDown{job_id}).message();
  }
  // The job reports through two routes: the notification outlet made from the shell handle, and
  // the caller's event channel.
  auto started =
      start_job(state->job_manager, state->resource_claims, job_id, mode,
                job_notification_outlet(call.shell_handle()), channel.as_job_event_channel());
  // The error is passed on unchanged as the answer, unlike the manager's errors, which need
  // message().
  if (!started) return std::move(started).error();
  return job_record_answer(*started);
}

}  // namespace

void register_job_commands(Dispatcher& dispatcher) {
  dispatcher.add_command("create_job", CommandRuns::Serial, create_job_command);
  dispatcher.add_command("list_jobs", CommandRuns::Serial, list_jobs_command);
  dispatcher.add_command("get_job", CommandRuns::Serial,
                         job_id_command([](const AppState& state, const std::string& id) {
                           return get_job(state.job_manager, id);
                         }));
  dispatcher.add_command("delete_job_record", CommandRuns::Serial,
                         job_id_command([](const AppState& state, const std::string& id) {
                           return delete_job_record(state.job_manager, id);
                         }));
  dispatcher.add_command("list_job_events", CommandRuns::Serial, list_job_events_command);
  // The start claims files and makes a dry run, so it is a task and does not occupy the serial
  // commands meanwhile.
  dispatcher.add_command("start_job", CommandRuns::Task, start_job_command);
  dispatcher.add_command("cancel_job", CommandRuns::Serial,
                         job_id_command([](const AppState& state, const std::string& id) {
                           return cancel_job(state.job_manager, id);
                         }));
  // Takes no job id, so it reads the state itself instead of going through job_id_command.
  dispatcher.add_command("active_job_ids", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           return active_job_ids(state->job_manager);
                         });
  // Needs only the path and no AppState, because the report is read straight from disk.
  dispatcher.add_command("read_json_report", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto path, call.path("path"));
                           return read_json_report(path);
                         });
}

}  // namespace mirok::desktop
