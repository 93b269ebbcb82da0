// The job query commands of the pages: find, list, events, delete, cancel, the active
// ids and reading a JSON report for display. Each answers one JSON value (the
// dispatcher writes it compactly) or one error text that the pages show unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/jobs/job_record.h"

namespace mirok::desktop {

inline constexpr std::uint32_t kListJobsDefaultLimit = 200;
inline constexpr std::uint32_t kListJobEventsDefaultLimit = 100;
inline constexpr std::uint32_t kListLimitMax = 1000;

// The largest report file read_json_report shows (16 MiB); a file of exactly this
// size is read.
inline constexpr std::uint64_t kJsonReportMaxBytes = 16777216;
inline constexpr std::string_view kJsonReportTooLargeMessage =
    "JSON report exceeds the 16 MiB desktop display limit";

// The argument, or `default_limit` when absent; 0 becomes 1, above 1000 becomes 1000.
std::uint32_t clamp_list_limit(std::optional<std::uint32_t> limit, std::uint32_t default_limit);

// A job record as a command answer.
CommandAnswer job_record_answer(const jobs::JobRecord& job);
// The record, or the error's text.
CommandAnswer resolve_with_job_record(const JobManagerResult<jobs::JobRecord>& result);

CommandAnswer get_job(const JobManager& manager, std::string_view job_id);
// Newest first; an offset past the end answers [].
CommandAnswer list_jobs(const JobManager& manager, std::optional<std::uint32_t> limit,
                        std::optional<std::uint32_t> offset);
// Highest sequence first, straight from the store; an unknown id answers [].
CommandAnswer list_job_events(const JobManager& manager, std::string_view job_id,
                              std::optional<std::uint32_t> limit);
// null once the job and its events are gone.
CommandAnswer delete_job_record(const JobManager& manager, std::string_view job_id);
// null as soon as the cancellation is requested; the job ends later through its worker.
CommandAnswer cancel_job(const JobManager& manager, std::string_view job_id);
// The active ids as a JSON array of strings, in byte order.
CommandAnswer active_job_ids(const JobManager& manager);
// The file's JSON value of any kind, object members in ascending key order.
CommandAnswer read_json_report(const std::filesystem::path& path);

// Registers create_job, list_jobs, get_job, delete_job_record, list_job_events,
// start_job (a task), cancel_job, active_job_ids and read_json_report.
void register_job_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
