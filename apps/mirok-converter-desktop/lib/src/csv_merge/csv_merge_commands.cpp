#include "mirok/desktop/csv_merge_commands.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/platform.h"
#include "mirok/desktop/app_info.h"
#include "mirok/desktop/app_state.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::JsonValue;
using Answer = core::Expected<JsonValue, std::string>;

namespace {

std::string fill(std::string_view text, std::string_view detail) {
  return fmt::format(fmt::runtime(text), detail);
}

Answer run_answer(const CsvMergeRun& run) {
  auto value = csv_merge_run_to_value(run);
  if (!value) return value.error().message();
  return std::move(value).value();
}

core::StartMode core_start_mode(StartMode mode) {
  switch (mode) {
    case StartMode::Resume:
      return core::StartMode::Resume;
    case StartMode::Restart:
      return core::StartMode::Restart;
    case StartMode::Fresh:
      break;
  }
  return core::StartMode::Fresh;
}

// A start of another run must not silently drop one that could still be resumed (and
// its work area with it).
bool replacing_refused(const std::optional<CsvMergeRun>& saved, std::string_view run_id,
                       const CsvMergeStartOptions& options) {
  return options.mode != StartMode::Resume && !options.discard_saved && saved && saved->resumable &&
         saved->id != run_id && saved->status != CsvToolRunStatus::Running;
}

// The start rules on a copy of the saved run: nothing, or one refusal text.
std::optional<std::string> check_start(const std::optional<CsvMergeRun>& saved,
                                       std::string_view run_id, const core::CsvMergeSpec& spec,
                                       const CsvMergeStartOptions& options) {
  if (options.mode == StartMode::Resume) {
    if (!saved) return std::string(kMergeNothingToResumeText);
    if (saved->id != run_id || !csv_merge_spec_paths_equal(saved->spec, spec)) {
      return std::string(kMergeResumeMismatchText);
    }
    if (!saved->resumable) return std::string(kMergeNoCheckpointText);
  }
  if (replacing_refused(saved, run_id, options)) return fill(kMergeDiscardFirstText, saved->id);
  return std::nullopt;
}

// The work area of a replaced run can no longer be resumed: a partial merged file that
// would otherwise stay on disk for good.
void remove_replaced_work_area(const CsvMergeRun& replaced) {
  auto dir = core::csv_merge_work_dir(replaced.spec.output, replaced.id);
  if (!dir) return;
  if (auto removed = core::remove_checkpoint_dir(core::checkpoint_paths(*dir)); !removed) {
    std::fprintf(stderr, "%s\n", removed.error().message().c_str());
  }
}

std::uint64_t total_input_bytes(const core::CsvMergeSpec& spec) {
  std::uint64_t total = 0;
  for (const fs::path& input : spec.inputs) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(input, ec);
    if (!ec) total += static_cast<std::uint64_t>(size);
  }
  return total;
}

// What the worker thread owns.
struct CsvMergeWorkerContext {
  core::CsvMergeSpec spec;
  std::string run_id;
  std::shared_ptr<CsvMergeRuntime> runtime;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<const CsvMergeEventSink> events;
  StartMode mode = StartMode::Fresh;
};

struct RunPanic {
  std::string text;
};

void csv_merge_worker(const CsvMergeWorkerContext& ctx) {
  const core::CsvMergeRunOptions options{ctx.run_id, core::kDesktopMergeCheckpointEveryRecords,
                                         core_start_mode(ctx.mode)};
  const core::CsvMergeProgressFn sink =
      csv_merge_progress_sink(ctx.runtime, ctx.run_id, ctx.events);
  const auto& run = ctx.runtime->hooks().run;
  std::variant<core::Result<core::CsvMergeReport>, RunPanic> outcome = RunPanic{};
  try {
    outcome = run ? run(ctx.spec, options, *ctx.cancel, sink)
                  : core::run_csv_merge(ctx.spec, options, *ctx.cancel, sink);
  } catch (const std::exception& e) {
    outcome = RunPanic{e.what()};
  } catch (...) {
    outcome = RunPanic{std::string(kMergeWorkerUnknownPanicText)};
  }

  std::optional<CsvMergeRun> finished;
  if (auto* panic = std::get_if<RunPanic>(&outcome)) {
    finished = finish_csv_merge_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Failed,
                                    std::nullopt, std::move(panic->text), false);
  } else if (auto& result = std::get<0>(outcome); result) {
    finished = finish_csv_merge_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Succeeded,
                                    std::move(result).value(), std::nullopt, false);
  } else {
    using Kind = core::ConverterError::Kind;
    const core::ConverterError& error = result.error();
    if (error.is(Kind::Cancelled)) {
      finished = finish_csv_merge_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Cancelled,
                                      std::nullopt, std::nullopt, true);
    } else {
      // Only where a resume can succeed: a changed source, a failed verification or a
      // limit fails again on every resume.
      const bool resumable =
          error.is(Kind::Io) || error.is(Kind::Commit) || error.is(Kind::InjectedFault);
      finished = finish_csv_merge_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Failed,
                                      std::nullopt, error.message(), resumable);
    }
  }
  if (finished && ctx.events) ctx.events->send(CsvMergeTerminalEvent{std::move(*finished)});
}

}  // namespace

// --- Events -------------------------------------------------------------------------

core::Result<std::string> csv_merge_event_json(const CsvMergeEvent& event) {
  JsonValue o = JsonValue::object();
  if (const auto* state = std::get_if<CsvMergeStateEvent>(&event)) {
    o.add("type", "state");
    MIROK_TRY_ASSIGN(JsonValue run, csv_merge_run_to_value(state->run));
    o.add("run", std::move(run));
  } else if (const auto* progress = std::get_if<CsvMergeProgressEvent>(&event)) {
    o.add("type", "progress");
    o.add("runId", progress->runId);
    MIROK_TRY_ASSIGN(JsonValue p, csv_merge_progress_to_value(progress->progress));
    o.add("progress", std::move(p));
  } else {
    o.add("type", "terminal");
    MIROK_TRY_ASSIGN(JsonValue run,
                     csv_merge_run_to_value(std::get<CsvMergeTerminalEvent>(event).run));
    o.add("run", std::move(run));
  }
  return core::write_json(o, {core::JsonStyle::Compact});
}

CsvMergeEventSink::CsvMergeEventSink(std::optional<CommandChannel> channel,
                                     std::shared_ptr<ClaimSlot> claim)
    : channel_(std::move(channel)), claim_(std::move(claim)) {}

void CsvMergeEventSink::send(const CsvMergeEvent& event) const {
  if (channel_) {
    if (auto text = csv_merge_event_json(event)) (void)channel_->send(*text);
  }
  // The paths are free once the pages were told the run ended, delivered or not.
  if (std::holds_alternative<CsvMergeTerminalEvent>(event) && claim_) release_claim_slot(*claim_);
}

// --- Start --------------------------------------------------------------------------

core::Expected<std::vector<ClaimedPath>, std::string> merge_claim_paths(
    std::string_view run_id, const core::CsvMergeSpec& spec) {
  const fs::path& output = spec.output;
  if (output.empty() || output.relative_path().empty()) {
    return fill(kMergeOutputNoParentText, output.string());
  }
  auto report = core::csv_merge_report_path(output);
  if (!report) return std::string(kMergeOutputNameText);

  std::vector<ClaimedPath> paths;
  for (const fs::path& input : spec.inputs) paths.push_back({ClaimTarget::file(input), false});
  paths.push_back({ClaimTarget::file(spec.profile), false});
  paths.push_back({ClaimTarget::file(output), true});
  paths.push_back({ClaimTarget::file(std::move(report).value()), true});
  paths.push_back(
      {ClaimTarget::tree(output.parent_path() / core::kCsvMergeWorkRoot / std::string(run_id)),
       true});
  return paths;
}

core::Expected<CsvMergeRun, std::string> start_csv_merge_worker(
    const std::shared_ptr<CsvMergeRuntime>& runtime, std::string_view run_id,
    const core::CsvMergeSpec& spec, const CsvMergeStartOptions& options,
    std::shared_ptr<const CsvMergeEventSink> events) {
  const std::int64_t now = core::platform::unix_millis_now();
  const std::uint64_t input_bytes = total_input_bytes(spec);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::optional<CsvMergeRun> saved = runtime->saved_run();
  if (auto refused = check_start(saved, run_id, spec, options)) return *refused;

  CsvMergeRun run;
  run.id = std::string(run_id);
  run.status = CsvToolRunStatus::Running;
  run.spec = spec;
  if (options.mode == StartMode::Resume) {
    run.progress = saved->progress;
    run.startedUnixMillis = saved->startedUnixMillis;
  } else {
    run.progress.totalBytes = input_bytes;
    run.startedUnixMillis = now;
  }

  // The running test and the replacement in one hold of the lock, so that of two racing
  // starts only one installs; the start rules again, on what is saved now.
  std::optional<CsvMergeRun> replaced;
  std::optional<std::string> refused =
      runtime->update([&](std::optional<CsvMergeEntry>& entry) -> std::optional<std::string> {
        if (entry && entry->run.status == CsvToolRunStatus::Running) {
          return std::string(kMergeAlreadyRunningText);
        }
        if (options.shutting_down != nullptr && options.shutting_down->load()) {
          return fmt::format(kMergeShuttingDownText, run_id);
        }
        std::optional<CsvMergeRun> now_saved;
        if (entry) now_saved = entry->run;
        if (auto changed = check_start(now_saved, run_id, spec, options)) return changed;
        if (entry && entry->run.id != run_id) replaced = std::move(entry->run);
        entry = CsvMergeEntry{run, cancel};
        return std::nullopt;
      });
  if (refused) return *refused;
  if (replaced) remove_replaced_work_area(*replaced);

  if (auto saved_now = persist_csv_merge_runtime(*runtime); !saved_now) {
    (void)finish_csv_merge_run(*runtime, run_id, CsvToolRunStatus::Failed, std::nullopt,
                               saved_now.error(), false);
    return std::move(saved_now).error();
  }
  if (events) events->send(CsvMergeStateEvent{run});

  CsvMergeWorkerContext context{spec, std::string(run_id), runtime, cancel, events, options.mode};
  auto body = [context = std::move(context)] { csv_merge_worker(context); };
  const auto& spawn = runtime->hooks().spawn;
  std::string name = fmt::format(kCsvMergeThreadName, run_id);
  const int spawn_error = spawn ? spawn(std::move(name), kCsvMergeThreadStackBytes, std::move(body))
                                : core::platform::spawn_detached_thread(
                                      std::move(name), kCsvMergeThreadStackBytes, std::move(body));
  if (spawn_error != 0) {
    std::string text = fill(kMergeThreadFailedText, core::platform::os_error_text(spawn_error));
    auto finished =
        finish_csv_merge_run(*runtime, run_id, CsvToolRunStatus::Failed, std::nullopt, text, false);
    // The pages saw "state": they must see the end of that run too.
    if (finished && events) events->send(CsvMergeTerminalEvent{std::move(*finished)});
    return text;
  }
  return run;
}

core::CsvMergeProgressFn csv_merge_progress_sink(std::shared_ptr<CsvMergeRuntime> runtime,
                                                 std::string run_id,
                                                 std::shared_ptr<const CsvMergeEventSink> events) {
  return [runtime = std::move(runtime), run_id = std::move(run_id), events = std::move(events)](
             core::CsvMergeStage stage, const core::MergeCounters& counters,
             const fs::path* current, std::chrono::steady_clock::time_point started) {
    CsvMergeProgress progress;
    progress.stage = stage;
    progress.recordsRead = counters.recordsRead;
    progress.recordsWritten = counters.recordsWritten;
    progress.duplicatesRemoved = counters.duplicatesRemoved;
    progress.bytesRead = counters.bytesRead;
    progress.totalBytes = counters.totalBytes;
    if (current != nullptr) progress.currentInput = *current;
    progress.elapsedMillis = elapsed_millis_since(started);
    record_csv_merge_progress(*runtime, run_id, progress);
    if (events) events->send(CsvMergeProgressEvent{run_id, std::move(progress)});
  };
}

// --- Commands -----------------------------------------------------------------------

Answer start_csv_merge(const std::shared_ptr<CsvMergeRuntime>& runtime,
                       const ResourceClaims& claims, const core::CsvMergeSpec& spec,
                       std::optional<std::string> run_id, std::optional<CommandChannel> on_event,
                       const CsvMergeStartOptions& options) {
  std::string id;
  if (options.mode == StartMode::Fresh) {
    id = fmt::format("{}{}", kCsvMergeRunIdPrefix, core::platform::unix_millis_now());
  } else if (run_id) {
    id = std::move(*run_id);
  } else if (auto saved = runtime->saved_run()) {
    id = saved->id;
  } else {
    return std::string(kMergeNothingToContinueText);
  }

  MIROK_TRY_ASSIGN(std::vector<ClaimedPath> paths, merge_claim_paths(id, spec));
  auto claim = claim_task_resources(claims, fmt::format(kCsvMergeClaimLabel, id), std::move(paths));
  if (!claim) return std::move(claim).error();
  if (auto valid = core::validate_csv_merge_start(spec, id, core_start_mode(options.mode));
      !valid) {
    claim->release();
    return valid.error().message();
  }

  auto slot = std::make_shared<ClaimSlot>(std::move(claim).value());
  auto events = std::make_shared<const CsvMergeEventSink>(std::move(on_event), slot);
  auto started = start_csv_merge_worker(runtime, id, spec, options, std::move(events));
  if (!started) {
    release_claim_slot(*slot);
    return std::move(started).error();
  }
  return run_answer(*started);
}

Answer cancel_csv_merge(const CsvMergeRuntime& runtime, std::string_view run_id) {
  const bool cancelled = runtime.inspect([&](const std::optional<CsvMergeEntry>& entry) {
    if (!entry || entry->run.id != run_id || entry->run.status != CsvToolRunStatus::Running) {
      return false;
    }
    entry->cancel->store(true);
    return true;
  });
  if (!cancelled) return fill(kMergeNotRunningText, run_id);
  return JsonValue();
}

Answer current_csv_merge(const CsvMergeRuntime& runtime) {
  const std::optional<CsvMergeRun> saved = runtime.saved_run();
  if (!saved) return JsonValue();
  return run_answer(*saved);
}

void register_csv_merge_commands(Dispatcher& dispatcher) {
  dispatcher.add_command(
      "start_csv_merge", CommandRuns::Task, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
        MIROK_ARG(auto spec,
                  call.record<core::CsvMergeSpec>("spec", core::csv_merge_spec_from_json));
        MIROK_ARG(auto mode, call.optional_record<StartMode>("mode", start_mode_from_value));
        MIROK_ARG(auto run_id, call.optional_text("runId"));
        MIROK_ARG(auto discard, call.optional_record<bool>("discardSaved", core::json_read_bool));
        MIROK_ARG(auto channel, call.channel("onEvent"));
        CsvMergeStartOptions options;
        options.mode = mode.value_or(StartMode::Fresh);
        options.discard_saved = discard.value_or(false);
        options.shutting_down = &state->shutting_down;
        return start_csv_merge(state->csv_merge_runtime, state->resource_claims, spec,
                               std::move(run_id), std::move(channel), options);
      });
  dispatcher.add_command("cancel_csv_merge", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           MIROK_ARG(auto run_id, call.text("runId"));
                           return cancel_csv_merge(*state->csv_merge_runtime, run_id);
                         });
  dispatcher.add_command("current_csv_merge", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           return current_csv_merge(*state->csv_merge_runtime);
                         });
}

}  // namespace mirok::desktop
