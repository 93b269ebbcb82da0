/*
 * Runs one conversion job on its worker thread and stores how it ended. The job record and
 * settings become a core request, the run's result is reduced to a report, an error or a panic,
 * and that outcome decides the final status. The store is updated first, then the terminal
 * notification is sent, and only then does the job leave the active registry. Resume checks use
 * the same request building, so they judge the settings a resumed run would get.
 */
#include "mirok/desktop/conversion_worker.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mirok/core/checkpoint_writing.h"
#include "mirok/core/conversion_report.h"
#include "mirok/core/production_run.h"
#include "mirok/core/resume.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

JobConversion build_conversion_request(const jobs::JobRecord& job,
                                       const core::JobExecutionSettings& settings, StartMode mode) {
  core::CreateJobRequest stored;
  stored.input = job.input;
  stored.profile = job.profile;
  stored.output_dir = job.output_dir;
  stored.symbol = job.symbol;
  stored.currency = job.currency;
  stored.digits = job.digits;
  stored.fxt_timeframes = job.fxt_timeframes;
  stored.hst_timeframes = job.hst_timeframes;
  stored.settings = settings;
  // Fresh sets neither flag, so the two are never both true. The job's cancel flag is put into the
  // request later, by run_worker.
  return core::conversion_for_job(job.id, stored, mode == StartMode::Resume,
                                  mode == StartMode::Restart);
}

core::Result<core::CheckpointSummary> check_job_resume(const JobConversion& resume) {
  return core::validate_conversion_resume(resume.request, resume.options);
}

core::Result<core::CheckpointSummary> check_job_resume(const jobs::JobRecord& job,
                                                       const core::JobExecutionSettings& settings) {
  return check_job_resume(build_conversion_request(job, settings, StartMode::Resume));
}

bool job_is_resumable(const jobs::JobRecord& job, const core::JobExecutionSettings& settings) {
  return check_job_resume(job, settings).ok();
}

bool job_is_resumable(const jobs::JobRecord& job) {
  // Stored settings that cannot be read make the job not resumable rather than raising an error.
  auto settings = core::job_execution_settings_from_stored_request(job.request);
  if (!settings) return false;
  return job_is_resumable(job, *settings);
}

// Copies the counters of the last checkpoint into the job's row. True means a checkpoint could be
// loaded, even if the counter update failed; record_outcome relies on this to decide whether the
// job may keep its checkpoint path.
bool persist_final_progress(const jobs::JobStore& store, std::string_view job_id,
                            const fs::path& checkpoint_path) {
  fs::path work_dir = checkpoint_path.parent_path();
  if (work_dir.empty()) return false;
  auto summary = core::load_job_checkpoint(work_dir);
  if (!summary) return false;
  (void)jobs::update_job_progress(
      store, job_id,
      jobs::JobCounters{summary->valid_ticks, summary->skipped_rows, summary->next_input_byte,
                        summary->input_bytes});
  return true;
}

// Gives paths a comparable spelling by text alone: repeated slashes, "." parts and a trailing
// slash go, and ASCII letters become lowercase. "/Data//Out/./A/" becomes "/data/out/a". A ".."
// part stays as it is, since resolving it needs the file system.
std::string normalized_path_text(const fs::path& path) {
  const std::string text = core::path_display(path);
  std::string out;
  out.reserve(text.size());
  if (!text.empty() && text.front() == '/') out.push_back('/');
  std::size_t pos = 0;
  // The bound is inclusive so that an empty text or a trailing slash ends with one empty part,
  // which is skipped. After the last part, pos is size + 1 and the loop stops.
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    pos = end + 1;
  }
  return core::ascii_lowercase(std::move(out));
}

namespace {

bool text_is_within(const std::string& inner, const std::string& area) {
  if (inner == area) return true;
  if (area.empty() || inner.size() <= area.size()) return false;
  if (inner.compare(0, area.size(), area) != 0) return false;
  // A shared prefix must end at a part boundary: "/out/job10/x" starts with "/out/job1", but the
  // next character is "0", so it is outside. An area ending in "/", such as the root, already
  // supplies the boundary.
  return inner[area.size()] == '/' || area.back() == '/';
}

}  // namespace

// Tries the stored directory first and resolves it only on a miss. If it cannot be resolved, the
// path counts as outside.
bool path_is_in_job_work_area(const fs::path& error_path, const fs::path& output_dir,
                              std::string_view job_id) {
  const std::string inner = normalized_path_text(error_path);
  const fs::path area = output_dir / ".mirok-jobs" / std::string(job_id);
  if (text_is_within(inner, normalized_path_text(area))) return true;
  // The run names its files below the canonical output directory, which the stored one
  // need not be (a relative path, a link, "..").
  if (auto canonical = core::platform::canonical_path(output_dir)) {
    return text_is_within(inner,
                          normalized_path_text(*canonical / ".mirok-jobs" / std::string(job_id)));
  }
  return false;
}

// Only builds the path, without checking that the report exists. Symbol EURUSD gives
// EURUSD-conversion-report.json, one folder deeper when output is categorized.
fs::path job_report_path(const jobs::JobRecord& job, const core::JobExecutionSettings& settings) {
  fs::path dir = job.output_dir;
  if (settings.categorized_output) dir /= "报告";
  return dir / fmt::format("{}-conversion-report.json", job.symbol);
}

namespace {

using RunOutcome = std::variant<core::ConversionReport, core::ConverterError, TaskPanic>;

// Flattens the two layers of failure, a caught panic and an error result, into one variant. An
// empty run function means the real production run.
RunOutcome run_conversion(const RunProductionFn& run, const JobConversion& conversion,
                          core::JobProgressSink& sink) {
  auto outcome = run_catching_panic(
      [&] {
        return run ? run(conversion.request, conversion.options, conversion.level, sink)
                   : core::run_production(conversion.request, conversion.options, conversion.level,
                                          sink);
      },
      kUnknownPanicPayload);
  if (auto* panic = std::get_if<TaskPanic>(&outcome)) return std::move(*panic);
  auto& result = std::get<0>(outcome);
  if (result) return std::move(result).value();
  return std::move(result).error();
}

// The final status of the job for the run's outcome; the store's error when that write
// failed.
jobs::JobStoreStatus record_outcome(const ConversionWorkerInputs& in, RunOutcome& outcome,
                                    const fs::path& checkpoint, PersistenceErrorSlot& slot) {
  const jobs::JobRecord& job = in.job;
  if (auto* report = std::get_if<core::ConversionReport>(&outcome)) {
    // Success is stored before the warnings, so a failed warning event returns an error but leaves
    // the job succeeded.
    MIROK_TRY(jobs::mark_job_succeeded(
        in.store, job.id, job_report_path(job, in.settings),
        jobs::JobCounters{report->valid_ticks, report->skipped_rows, report->parsed_bytes_read,
                          report->input_identity.bytes}));
    // The outputs are published; what went wrong afterwards stays in the job's history.
    for (const std::string& warning : report->warnings) {
      core::JsonValue payload = core::JsonValue::object();
      payload.add("message", warning);
      MIROK_TRY(jobs::append_job_event(in.store, job.id, jobs::JOB_EVENT_WARNING, payload));
    }
    return {};
  }
  // A run that ended before its first checkpoint leaves none: the job must not name
  // the file it would have written. Best effort, like the counters.
  if (!persist_final_progress(in.store, job.id, checkpoint) && job.checkpoint_path) {
    (void)jobs::update_job_checkpoint(in.store, job.id, std::nullopt);
  }
  // Asked anew once the run has ended, and always as a resume, whatever mode started this run. The
  // flag in the job record dates from before the run.
  const bool resumable = job_is_resumable(job, in.settings);

  if (auto* panic = std::get_if<TaskPanic>(&outcome)) {
    return jobs::mark_job_finished(in.store, job.id, jobs::JobStatus::Failed,
                                   std::string(kWorkerPanicPrefix) + panic->text, resumable);
  }
  // Cannot throw: the report and panic cases have already returned.
  const core::ConverterError& error = std::get<core::ConverterError>(outcome);
  if (error.is(core::ConverterError::Kind::Cancelled)) {
    // A failed progress write stopped the run: the job failed, it was not cancelled.
    std::lock_guard lock(slot.mutex);
    if (slot.text) {
      return jobs::mark_job_finished(in.store, job.id, jobs::JobStatus::Failed, *slot.text,
                                     resumable);
    }
    return jobs::mark_job_finished(in.store, job.id, jobs::JobStatus::Cancelled, std::nullopt,
                                   resumable);
  }
  // Only a missing file inside the job's own work area gets the special message. A missing input
  // file elsewhere keeps its own error text below.
  if (const auto* io = error.get<core::ConverterError::Io>();
      io != nullptr && io->source.is_not_found() &&
      path_is_in_job_work_area(io->path, job.output_dir, job.id)) {
    return jobs::mark_job_finished(in.store, job.id, jobs::JobStatus::Failed,
                                   std::string(kWorkAreaDeletedMessage), resumable);
  }
  return jobs::mark_job_finished(in.store, job.id, jobs::JobStatus::Failed, error.message(),
                                 resumable);
}

void run_worker(ConversionWorkerInputs& in) {
  const fs::path checkpoint = job_checkpoint_path(in.job);
  // Shared with the sink, which leaves the text of a failed progress write here; record_outcome
  // uses it to tell such a stop from a real cancellation.
  auto slot = std::make_shared<PersistenceErrorSlot>();
  JobProgressReporter sink(in.store, in.job.id, in.cancel, in.callback, slot, in.clock);

  // The job's own flag, so that cancel_job, cancel_all_jobs and the sink stop this run.
  in.conversion.request.cancel = in.cancel;

  RunOutcome outcome = run_conversion(in.run, in.conversion, sink);

  // A failed status write does not end the worker: listeners get a warning, and the terminal
  // notification is still attempted.
  if (auto recorded = record_outcome(in, outcome, checkpoint, *slot); !recorded) {
    send_job_notification(in.callback, JobNotification{JobNotification::PersistenceWarning{
                                           in.job.id, recorded.error().message()}});
  }
  // Reads the row back so the notification carries what the store holds, not the copy this worker
  // was started with.
  if (auto finished = jobs::get_job_record(in.store, in.job.id)) {
    send_job_notification(in.callback,
                          JobNotification{JobNotification::Terminal{std::move(finished).value()}});
  }
}

}  // namespace

void conversion_worker_main(ConversionWorkerInputs inputs) noexcept {
  try {
    run_worker(inputs);
  } catch (...) {
    // Only the bookkeeping around the run can get here (the run's own faults are an
    // outcome); the job must still leave the registry.
  }
  // Comes last because an id in the registry blocks a new start or deletion of the job, and an
  // empty registry tells wait_until_idle that the workers' store writes are over.
  if (inputs.active) inputs.active->remove(inputs.job.id);
}

}  // namespace mirok::desktop
