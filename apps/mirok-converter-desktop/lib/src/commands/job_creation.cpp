/*
 * Turns a create request into a stored job: it validates the request, settles the id, converts the
 * settings to JSON and inserts the record. The insertion comes last, so a failure in an earlier
 * step leaves the store untouched.
 */
#include "commands/job_creation.h"

#include <utility>

#include <fmt/format.h>

#include "mirok/core/error.h"
#include "mirok/core/job_request.h"
#include "mirok/core/platform.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

using core::ConverterError;

// Symbol EURUSD at millisecond 1700000000000 gives "EURUSD-1700000000000".
std::string generate_job_id(std::string_view symbol) {
  return fmt::format("{}-{}", symbol, core::platform::unix_millis_now());
}

JobManagerResult<jobs::JobRecord> create_job_from_request(const JobManager& manager,
                                                          core::CreateJobRequest request) {
  MIROK_TRY_ASSIGN(core::JobExecutionSettings settings, core::validate_create_job_request(request));

  // Must run before the symbol is moved into the record below. An id given in the request is used
  // as it is.
  std::string id = request.id ? *request.id : generate_job_id(request.symbol);

  auto stored_settings = core::job_execution_settings_to_value(settings);
  if (!stored_settings) {
    ConverterError error = std::move(stored_settings).error();
    // A JSON failure is passed on as the inner error, other failures as the whole converter error.
    if (const auto* json = error.get<ConverterError::Json>()) return JobManagerError(json->error);
    return JobManagerError(std::move(error));
  }

  jobs::NewJobRecord job;
  job.id = std::move(id);
  job.input = std::move(request.input);
  job.profile = std::move(request.profile);
  job.output_dir = std::move(request.output_dir);
  job.symbol = std::move(request.symbol);
  job.currency = std::move(request.currency);
  job.digits = request.digits;
  job.fxt_timeframes = std::move(request.fxt_timeframes);
  job.hst_timeframes = std::move(request.hst_timeframes);
  // Stores the settings that validation produced, not the raw request.
  job.request = std::move(stored_settings).value();

  MIROK_TRY_ASSIGN(auto created, jobs::create_job_record(manager.store(), job));
  return created;
}

}  // namespace mirok::desktop
