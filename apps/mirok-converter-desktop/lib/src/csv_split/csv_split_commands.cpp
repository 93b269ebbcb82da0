#include "mirok/desktop/csv_split_commands.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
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

Answer run_answer(const CsvSplitRun& run) {
  auto value = csv_split_run_to_value(run);
  if (!value) return value.error().message();
  return std::move(value).value();
}

}  // namespace

// --- Events -------------------------------------------------------------------------

core::Result<std::string> csv_split_event_json(const CsvSplitEvent& event) {
  JsonValue o = JsonValue::object();
  if (const auto* state = std::get_if<CsvSplitStateEvent>(&event)) {
    o.add("type", "state");
    MIROK_TRY_ASSIGN(JsonValue run, csv_split_run_to_value(state->run));
    o.add("run", std::move(run));
  } else if (const auto* progress = std::get_if<CsvSplitProgressEvent>(&event)) {
    o.add("type", "progress");
    o.add("runId", progress->runId);
    MIROK_TRY_ASSIGN(JsonValue p, csv_split_progress_to_json(progress->progress));
    o.add("progress", std::move(p));
  } else {
    o.add("type", "terminal");
    MIROK_TRY_ASSIGN(JsonValue run,
                     csv_split_run_to_value(std::get<CsvSplitTerminalEvent>(event).run));
    o.add("run", std::move(run));
  }
  return core::write_json(o, {core::JsonStyle::Compact});
}

CsvSplitEventSink::CsvSplitEventSink(std::optional<CommandChannel> channel,
                                     std::shared_ptr<ClaimSlot> claim)
    : channel_(std::move(channel)), claim_(std::move(claim)) {}

void CsvSplitEventSink::send(const CsvSplitEvent& event) const {
  if (channel_) {
    if (auto text = csv_split_event_json(event)) (void)channel_->send(*text);
  }
  // The paths are free once the pages were told the run ended, delivered or not.
  if (std::holds_alternative<CsvSplitTerminalEvent>(event) && claim_) release_claim_slot(*claim_);
}

// --- Start --------------------------------------------------------------------------

core::Expected<void, std::string> new_csv_split_run_id(std::string& id) {
  std::uint8_t b[16];
  std::size_t filled = 0;
  while (filled < sizeof b) {
    const ssize_t n = ::getrandom(b + filled, sizeof b - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fill(kSplitRunIdFailedText, core::platform::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  id = fmt::format(
      "{}{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      kCsvSplitRunIdPrefix, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
      b[11], b[12], b[13], b[14], b[15]);
  return {};
}

std::optional<std::string> check_csv_split_start(const CsvSplitRuntime& runtime,
                                                 std::string_view run_id,
                                                 const core::CsvSplitSpec& spec, StartMode mode) {
  const std::optional<CsvSplitRun> saved = runtime.saved_run();
  if (saved && saved->status == CsvToolRunStatus::Running)
    return std::string(kSplitStillRunningText);
  if (mode == StartMode::Fresh) {
    if (saved) return std::string(kSplitDiscardFirstText);
    return std::nullopt;
  }
  if (!saved) return std::string(kSplitNothingToResumeText);
  if (saved->id != run_id || !csv_split_specs_equal(saved->spec, spec)) {
    return std::string(kSplitMismatchText);
  }
  if (mode == StartMode::Resume && !saved->resumable) return std::string(kSplitNoCheckpointText);
  return std::nullopt;
}

core::Expected<std::vector<ClaimedPath>, std::string> split_claim_paths(
    std::string_view run_id, const core::CsvSplitSpec& spec, const core::CsvSplitPreview& preview) {
  auto work_dir = core::csv_split_work_dir(spec.outputDir, run_id);
  if (!work_dir) return work_dir.error().message();
  std::vector<ClaimedPath> paths;
  paths.push_back({ClaimTarget::file(spec.input), false});
  paths.push_back({ClaimTarget::file(spec.profile), false});
  for (const core::CsvSplitPreflightOutput& output : preview.outputs) {
    paths.push_back({ClaimTarget::file(output.path), true});
  }
  paths.push_back({ClaimTarget::file(preview.reportPath), true});
  paths.push_back({ClaimTarget::tree(std::move(work_dir).value()), true});
  return paths;
}

namespace {

core::CsvSplitStartMode core_start_mode(StartMode mode) {
  switch (mode) {
    case StartMode::Resume:
      return core::CsvSplitStartMode::Resume;
    case StartMode::Restart:
      return core::CsvSplitStartMode::Restart;
    case StartMode::Fresh:
      break;
  }
  return core::CsvSplitStartMode::Fresh;
}

// What the worker thread owns.
struct CsvSplitWorkerContext {
  core::CsvSplitSpec spec;
  std::string run_id;
  std::shared_ptr<CsvSplitRuntime> runtime;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<const CsvSplitEventSink> events;
  StartMode mode = StartMode::Fresh;
};

struct RunPanic {
  std::string text;
};

void csv_split_worker(const CsvSplitWorkerContext& ctx) {
  const core::CsvSplitRunOptions options{ctx.run_id, core::kCsvSplitCheckpointEveryRecords,
                                         core_start_mode(ctx.mode)};
  const core::CsvSplitProgressSink sink = [&ctx](const core::CsvSplitProgress& progress) {
    csv_split_progress_sink(*ctx.runtime, ctx.run_id, ctx.events.get(), progress);
  };
  const auto& run = ctx.runtime->hooks().run;
  std::variant<core::Result<core::CsvSplitReport>, RunPanic> outcome = RunPanic{};
  try {
    outcome = run ? run(ctx.spec, options, *ctx.cancel, sink)
                  : core::run_csv_split(ctx.spec, options, *ctx.cancel, sink);
  } catch (const std::exception& e) {
    outcome = RunPanic{e.what()};
  } catch (...) {
    outcome = RunPanic{std::string(kSplitWorkerUnknownPanicText)};
  }

  std::optional<CsvSplitRun> finished;
  if (auto* panic = std::get_if<RunPanic>(&outcome)) {
    finished = finish_csv_split_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Failed,
                                    std::nullopt, std::move(panic->text), false);
  } else if (auto& result = std::get<0>(outcome); result) {
    finished = finish_csv_split_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Succeeded,
                                    std::move(result).value(), std::nullopt, false);
  } else {
    using Kind = core::ConverterError::Kind;
    const core::ConverterError& error = result.error();
    if (error.is(Kind::Cancelled)) {
      finished = finish_csv_split_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Cancelled,
                                      std::nullopt, std::nullopt, true);
    } else {
      const bool resumable =
          error.is(Kind::Io) || error.is(Kind::Commit) || error.is(Kind::InjectedFault);
      finished = finish_csv_split_run(*ctx.runtime, ctx.run_id, CsvToolRunStatus::Failed,
                                      std::nullopt, error.message(), resumable);
    }
  }
  if (finished && ctx.events) ctx.events->send(CsvSplitTerminalEvent{std::move(*finished)});
}

}  // namespace

core::Expected<CsvSplitRun, std::string> start_csv_split_worker(
    const std::shared_ptr<CsvSplitRuntime>& runtime, std::string_view run_id,
    const core::CsvSplitSpec& spec, StartMode mode, std::shared_ptr<const CsvSplitEventSink> events,
    const std::atomic<bool>* shutting_down) {
  if (auto refused = check_csv_split_start(*runtime, run_id, spec, mode)) return *refused;

  const std::int64_t now = core::platform::unix_millis_now();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(spec.input, ec);
  const std::uint64_t input_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::optional<CsvSplitRun> saved = runtime->saved_run();

  CsvSplitRun run;
  run.id = std::string(run_id);
  run.status = CsvToolRunStatus::Running;
  run.spec = spec;
  if (mode == StartMode::Resume && saved && saved->id == run_id) {
    run.progress = saved->progress;
    run.startedUnixMillis = saved->startedUnixMillis;
  } else {
    run.progress.totalBytes = input_bytes;
    run.startedUnixMillis = now;
  }

  // The third look at a running record, in the same hold that installs the new one, so
  // that of two racing starts only one installs.
  std::optional<std::string> refused =
      runtime->update([&](std::optional<CsvSplitEntry>& entry) -> std::optional<std::string> {
        if (entry && entry->run.status == CsvToolRunStatus::Running) {
          return std::string(kSplitAlreadyRunningText);
        }
        if (shutting_down != nullptr && shutting_down->load()) {
          return fmt::format(kSplitShuttingDownText, run_id);
        }
        entry = CsvSplitEntry{run, cancel};
        return std::nullopt;
      });
  if (refused) return *refused;

  if (auto saved_now = runtime->save(); !saved_now) {
    (void)finish_csv_split_run(*runtime, run_id, CsvToolRunStatus::Failed, std::nullopt,
                               saved_now.error(), false);
    return std::move(saved_now).error();
  }
  if (events) events->send(CsvSplitStateEvent{run});

  CsvSplitWorkerContext context{spec, std::string(run_id), runtime, cancel, events, mode};
  auto body = [context = std::move(context)] { csv_split_worker(context); };
  const auto& spawn = runtime->hooks().spawn;
  std::string name = fmt::format(kCsvSplitThreadName, run_id);
  const int spawn_error = spawn ? spawn(std::move(name), kCsvSplitThreadStackBytes, std::move(body))
                                : core::platform::spawn_detached_thread(
                                      std::move(name), kCsvSplitThreadStackBytes, std::move(body));
  if (spawn_error != 0) {
    std::string text = fill(kSplitThreadFailedText, core::platform::os_error_text(spawn_error));
    auto finished =
        finish_csv_split_run(*runtime, run_id, CsvToolRunStatus::Failed, std::nullopt, text, false);
    // The pages saw "state": they must see the end of that run too.
    if (finished && events) events->send(CsvSplitTerminalEvent{std::move(*finished)});
    return text;
  }
  return run;
}

void csv_split_progress_sink(CsvSplitRuntime& runtime, std::string_view run_id,
                             const CsvSplitEventSink* events,
                             const core::CsvSplitProgress& progress) {
  runtime.update([&](std::optional<CsvSplitEntry>& entry) {
    if (entry && entry->run.id == run_id && entry->run.status == CsvToolRunStatus::Running) {
      entry->run.progress = progress;
    }
  });
  // A failed write is caught up by the next one.
  (void)runtime.save();
  if (events) events->send(CsvSplitProgressEvent{std::string(run_id), progress});
}

// --- Commands -----------------------------------------------------------------------

Answer preview_csv_split(const core::CsvSplitSpec& spec) {
  auto preview = core::preflight_csv_split(spec, true);
  if (!preview) return preview.error().message();
  auto value = core::csv_split_preview_to_json(*preview);
  if (!value) return value.error().message();
  return std::move(value).value();
}

Answer start_csv_split(const std::shared_ptr<CsvSplitRuntime>& runtime,
                       const ResourceClaims& claims, const core::CsvSplitSpec& spec, StartMode mode,
                       std::optional<std::string> run_id, std::optional<CommandChannel> on_event,
                       const std::atomic<bool>* shutting_down) {
  std::string id;
  if (mode == StartMode::Fresh) {
    MIROK_TRY(new_csv_split_run_id(id));
  } else if (run_id) {
    id = std::move(*run_id);
  } else if (auto saved = runtime->saved_run()) {
    id = saved->id;
  } else {
    return std::string(kSplitNothingToResumeText);
  }

  if (auto refused = check_csv_split_start(*runtime, id, spec, mode)) return *refused;
  const bool resume = mode == StartMode::Resume;
  auto prepared = core::preflight_csv_split_start(spec, id, resume);
  if (!prepared) return prepared.error().message();

  MIROK_TRY_ASSIGN(std::vector<ClaimedPath> paths, split_claim_paths(id, spec, *prepared));
  auto claim = claim_task_resources(claims, fmt::format(kCsvSplitClaimLabel, id), std::move(paths));
  if (!claim) return std::move(claim).error();
  // Again with the paths held: nothing can have changed them since.
  if (auto again = core::preflight_csv_split_start(spec, id, resume); !again) {
    claim->release();
    return again.error().message();
  }

  auto slot = std::make_shared<ClaimSlot>(std::move(claim).value());
  auto events = std::make_shared<const CsvSplitEventSink>(std::move(on_event), slot);
  auto started = start_csv_split_worker(runtime, id, spec, mode, std::move(events), shutting_down);
  if (!started) {
    release_claim_slot(*slot);
    return std::move(started).error();
  }
  return run_answer(*started);
}

Answer cancel_csv_split(const CsvSplitRuntime& runtime, std::string_view run_id) {
  const bool cancelled = runtime.inspect([&](const std::optional<CsvSplitEntry>& entry) {
    if (!entry || entry->run.id != run_id || entry->run.status != CsvToolRunStatus::Running) {
      return false;
    }
    entry->cancel->store(true);
    return true;
  });
  if (!cancelled) return fill(kSplitNotRunningText, run_id);
  return JsonValue();
}

Answer current_csv_split(const CsvSplitRuntime& runtime) {
  const std::optional<CsvSplitRun> saved = runtime.saved_run();
  if (!saved) return JsonValue();
  return run_answer(*saved);
}

Answer discard_csv_split(CsvSplitRuntime& runtime, std::string_view run_id) {
  auto cleared = runtime.clear_and_persist(
      [&](const std::optional<CsvSplitEntry>& entry) -> core::Expected<void, std::string> {
        if (!entry) return std::string(kSplitNothingToDiscardText);
        if (entry->run.id != run_id) return fill(kSplitDiscardMismatchText, run_id);
        if (entry->run.status == CsvToolRunStatus::Running) {
          return std::string(kSplitDiscardRunningText);
        }
        auto work_dir = core::csv_split_work_dir(entry->run.spec.outputDir, entry->run.id);
        if (!work_dir) return work_dir.error().message();
        if (auto removed = core::remove_checkpoint_dir(core::checkpoint_paths(*work_dir));
            !removed) {
          const core::ConverterError& error = removed.error();
          return fill(kSplitDiscardFailedText,
                      error.has_cause() ? error.cause_message() : error.message());
        }
        return {};
      });
  if (!cleared) return std::move(cleared).error();
  return JsonValue();
}

void register_csv_split_commands(Dispatcher& dispatcher) {
  const auto spec_reader = [](CommandCall& call) {
    return call.record<core::CsvSplitSpec>("spec", read_csv_split_spec);
  };
  dispatcher.add_command("preview_csv_split", CommandRuns::Serial,
                         [spec_reader](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto spec, spec_reader(call));
                           return preview_csv_split(spec);
                         });
  dispatcher.add_command(
      "start_csv_split", CommandRuns::Task, [spec_reader](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
        MIROK_ARG(auto spec, spec_reader(call));
        MIROK_ARG(auto mode, call.optional_record<StartMode>("mode", start_mode_from_value));
        MIROK_ARG(auto run_id, call.optional_text("runId"));
        MIROK_ARG(auto channel, call.channel("onEvent"));
        return start_csv_split(state->csv_split_runtime, state->resource_claims, spec,
                               mode.value_or(StartMode::Fresh), std::move(run_id),
                               std::move(channel), &state->shutting_down);
      });
  dispatcher.add_command("cancel_csv_split", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           MIROK_ARG(auto run_id, call.text("runId"));
                           return cancel_csv_split(*state->csv_split_runtime, run_id);
                         });
  dispatcher.add_command("current_csv_split", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           return current_csv_split(*state->csv_split_runtime);
                         });
  dispatcher.add_command("discard_csv_split", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           MIROK_ARG(auto run_id, call.text("runId"));
                           return discard_csv_split(*state->csv_split_runtime, run_id);
                         });
}

}  // namespace mirok::desktop
