#include "mirok/desktop/job_commands.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/platform.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

std::uint32_t clamp_list_limit(std::optional<std::uint32_t> limit, std::uint32_t default_limit) {
  std::uint32_t value = limit.value_or(default_limit);
  if (value == 0) return 1;
  return value > kListLimitMax ? kListLimitMax : value;
}

CommandAnswer job_record_answer(const jobs::JobRecord& job) {
  return jobs::job_record_to_json(job);
}

CommandAnswer resolve_with_job_record(const JobManagerResult<jobs::JobRecord>& result) {
  if (!result) return result.error().message();
  return job_record_answer(*result);
}

CommandAnswer get_job(const JobManager& manager, std::string_view job_id) {
  return resolve_with_job_record(manager.find_job(job_id));
}

CommandAnswer list_jobs(const JobManager& manager, std::optional<std::uint32_t> limit,
                        std::optional<std::uint32_t> offset) {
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
  if (auto cancelled = manager.cancel_active_job(job_id); !cancelled) {
    return cancelled.error().message();
  }
  return core::JsonValue();
}

CommandAnswer active_job_ids(const JobManager& manager) {
  core::JsonValue out = core::JsonValue::array();
  for (std::string& id : manager.list_active_job_ids()) out.push(std::move(id));
  return out;
}

CommandAnswer read_json_report(const std::filesystem::path& path) {
  auto bytes = core::platform::read_regular_file_bounded(path, kJsonReportMaxBytes);
  if (!bytes) {
    const auto* io = bytes.error().get<core::ConverterError::Io>();
    if (io == nullptr) return bytes.error().message();
    if (io->source.os_code == EFBIG) return std::string(kJsonReportTooLargeMessage);
    return core::platform::os_error_text(io->source.os_code);
  }
  auto value = core::parse_json(*bytes);
  if (!value) return value.error().message();
  return jobs::sorted_json_value(*value);
}

}  // namespace mirok::desktop
