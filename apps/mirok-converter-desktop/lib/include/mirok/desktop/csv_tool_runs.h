// What the CSV split and the CSV merge keep alike: a run's status, the one saved run with
// its JSON form, and the messages of a run on its start call's channel ("state",
// "progress", "terminal"). Each tool gives its own request, progress and report records
// and their JSON readers and writers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"

namespace mirok::desktop {

enum class CsvToolRunStatus : std::uint8_t { Running, Succeeded, Failed, Cancelled, Interrupted };
inline constexpr std::array<std::string_view, 5> kCsvToolRunStatusNames = {
    "running", "succeeded", "failed", "cancelled", "interrupted"};
std::string_view csv_tool_run_status_name(CsvToolRunStatus status) noexcept;
core::JsonResult<CsvToolRunStatus> csv_tool_run_status_from_value(const core::JsonValue& value);

// A unit variant: its name, or an object whose one key is the name and whose value is
// null. Returns the index into `names`.
core::JsonResult<std::size_t> read_unit_variant(const core::JsonValue& value,
                                                std::span<const std::string_view> names);

inline constexpr std::string_view kPathNotUtf8Text = "path contains invalid UTF-8 characters";

// A path as a JSON string, or none as null; a path that is not UTF-8 cannot be written.
core::Result<core::JsonValue> json_path_value(const std::optional<std::filesystem::path>& path);

// The one saved run of a tool.
template <class Spec, class Progress, class Report>
struct CsvToolRun {
  using SpecType = Spec;
  using ProgressType = Progress;
  using ReportType = Report;

  std::string id;
  CsvToolRunStatus status = CsvToolRunStatus::Running;
  Spec spec;
  Progress progress;
  std::int64_t startedUnixMillis = 0;
  std::optional<std::int64_t> finishedUnixMillis;
  std::optional<Report> report;
  std::optional<std::string> error;
  bool resumable = false;
};

// How a tool's run record writes and reads its own parts: each writer gives a
// Result<JsonValue>, each reader a JsonResult.
template <class Run>
struct CsvToolRunForm {
  std::string_view record_name;  // in the reader's errors, e.g. "CsvSplitRun"
  core::Result<core::JsonValue> (*spec_to_json)(const typename Run::SpecType&);
  core::Result<core::JsonValue> (*progress_to_json)(const typename Run::ProgressType&);
  core::Result<core::JsonValue> (*report_to_json)(const typename Run::ReportType&);
  core::JsonResult<typename Run::SpecType> (*read_spec)(const core::JsonValue&);
  core::JsonResult<typename Run::ProgressType> (*read_progress)(const core::JsonValue&);
  core::JsonResult<typename Run::ReportType> (*read_report)(const core::JsonValue&);
};

template <class Run>
core::Result<core::JsonValue> csv_tool_run_to_value(const Run& run,
                                                    const CsvToolRunForm<Run>& form) {
  core::JsonValue o = core::JsonValue::object();
  o.add("id", run.id);
  o.add("status", csv_tool_run_status_name(run.status));
  MIROK_TRY_ASSIGN(core::JsonValue spec, form.spec_to_json(run.spec));
  o.add("spec", std::move(spec));
  MIROK_TRY_ASSIGN(core::JsonValue progress, form.progress_to_json(run.progress));
  o.add("progress", std::move(progress));
  o.add("startedUnixMillis", run.startedUnixMillis);
  o.add("finishedUnixMillis", core::optional_to_json(run.finishedUnixMillis));
  core::JsonValue report;
  if (run.report) {
    MIROK_TRY_ASSIGN(report, form.report_to_json(*run.report));
  }
  o.add("report", std::move(report));
  o.add("error", core::optional_to_json(run.error));
  o.add("resumable", run.resumable);
  return o;
}

// `id`, `status`, `spec`, `progress`, `startedUnixMillis` and `resumable` required.
template <class Run>
core::JsonResult<Run> csv_tool_run_from_value(const core::JsonValue& value,
                                              const CsvToolRunForm<Run>& form) {
  Run run;
  core::JsonStructReader r(form.record_name);
  r.field("id", core::json_assign(run.id, core::json_read_string))
      .field("status", core::json_assign(run.status, csv_tool_run_status_from_value))
      .field("spec", core::json_assign(run.spec, form.read_spec))
      .field("progress", core::json_assign(run.progress, form.read_progress))
      .field("startedUnixMillis", core::json_assign(run.startedUnixMillis, core::json_read_i64))
      .optional_field("finishedUnixMillis",
                      core::json_assign_optional(run.finishedUnixMillis, core::json_read_i64))
      .optional_field("report", core::json_assign_optional(run.report, form.read_report))
      .optional_field("error", core::json_assign_optional(run.error, core::json_read_string))
      .field("resumable", core::json_assign(run.resumable, core::json_read_bool));
  MIROK_TRY(r.read(value));
  return run;
}

// The compact form the commands answer and the messages carry.
template <class Run>
core::Result<std::string> csv_tool_run_to_json(const Run& run, const CsvToolRunForm<Run>& form) {
  MIROK_TRY_ASSIGN(core::JsonValue value, csv_tool_run_to_value(run, form));
  return core::write_json(value, {core::JsonStyle::Compact});
}

// The messages of one run on its channel.
template <class Run>
struct CsvToolStateEvent {
  Run run;
};
template <class Progress>
struct CsvToolProgressEvent {
  std::string runId;
  Progress progress;
};
template <class Run>
struct CsvToolTerminalEvent {
  Run run;
};
template <class Run>
using CsvToolEvent =
    std::variant<CsvToolStateEvent<Run>, CsvToolProgressEvent<typename Run::ProgressType>,
                 CsvToolTerminalEvent<Run>>;

// The compact JSON of one message.
template <class Run>
core::Result<std::string> csv_tool_event_json(const CsvToolEvent<Run>& event,
                                              const CsvToolRunForm<Run>& form) {
  core::JsonValue o = core::JsonValue::object();
  if (const auto* state = std::get_if<CsvToolStateEvent<Run>>(&event)) {
    o.add("type", "state");
    MIROK_TRY_ASSIGN(core::JsonValue run, csv_tool_run_to_value(state->run, form));
    o.add("run", std::move(run));
  } else if (const auto* progress =
                 std::get_if<CsvToolProgressEvent<typename Run::ProgressType>>(&event)) {
    o.add("type", "progress");
    o.add("runId", progress->runId);
    MIROK_TRY_ASSIGN(core::JsonValue p, form.progress_to_json(progress->progress));
    o.add("progress", std::move(p));
  } else {
    o.add("type", "terminal");
    MIROK_TRY_ASSIGN(core::JsonValue run,
                     csv_tool_run_to_value(std::get<CsvToolTerminalEvent<Run>>(event).run, form));
    o.add("run", std::move(run));
  }
  return core::write_json(o, {core::JsonStyle::Compact});
}

}  // namespace mirok::desktop
