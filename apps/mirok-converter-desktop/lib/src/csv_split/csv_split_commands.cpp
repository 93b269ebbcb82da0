/*
 * Runs the CSV split commands, from preview to discard, on one shared runtime. A start checks the
 * saved run, plans the split to learn its output paths, claims them, prepares again under the
 * claim and installs the run with its worker. The saved run is judged twice, early for a quick
 * refusal and again at the install, since it may change in between. Unlike a start that replaces a
 * run, a fresh split needs the old one discarded first, which also removes its work directory.
 */
#include "csv_split/csv_split_commands.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app_info.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/platform.h"
#include "mirok/desktop/app_state.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::JsonValue;
using Answer = CsvToolAnswer;

namespace {

// Positional like the merge's table: the order must match the fields of CsvToolCommandTexts.
constexpr CsvToolCommandTexts kSplitCommandTexts{
    kCsvSplitThreadName,    kCsvSplitThreadStackBytes, kSplitAlreadyRunningText,
    kSplitShuttingDownText, kSplitThreadFailedText,    kSplitWorkerUnknownPanicText,
    kSplitNotRunningText};

}  // namespace

// --- Start --------------------------------------------------------------------------

core::Expected<void, std::string> new_csv_split_run_id(std::string& id) {
  // Makes an id from the prefix and a random version 4 UUID. `id` is assigned only at the end, so
  // a failure leaves the caller's string as it was.
  std::uint8_t b[16];
  std::size_t filled = 0;
  while (filled < sizeof b) {
    // getrandom may return fewer bytes than asked for, so the loop continues behind those already
    // filled. With flags 0 it waits until the kernel's random source is ready. A call interrupted
    // by a signal is repeated; other errors end the start with the system's text.
    const ssize_t n = ::getrandom(b + filled, sizeof b - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fill_text(kSplitRunIdFailedText, core::platform::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the high bits are replaced, the rest stays random: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Groups of 4, 2, 2, 2 and 6 bytes give the usual 8-4-4-4-12 hex digits, 36 characters with the
  // hyphens. The adjacent literals join into one format string, so the placeholder cut in the
  // middle is whole again.
  id = fmt::format(
      "{}{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      kCsvSplitRunIdPrefix, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
      b[11], b[12], b[13], b[14], b[15]);
  return {};
}

// Decides from the saved run alone whether a start may go on, and changes nothing, so it can be
// asked both before the claim and again at the install. Returns a refusal text, or nullopt when
// allowed.
std::optional<std::string> check_csv_split_start(const std::optional<CsvSplitRun>& saved,
                                                 std::string_view run_id,
                                                 const core::CsvSplitSpec& spec, StartMode mode) {
  // Comes before the mode is looked at: a running split blocks a fresh start, a resume and a
  // restart alike.
  if (saved && saved->status == CsvToolRunStatus::Running)
    return std::string(kSplitStillRunningText);
  // A fresh start is refused by any saved run, finished or not, because installing would replace
  // it. discard_csv_split clears the way.
  if (mode == StartMode::Fresh) {
    if (saved) return std::string(kSplitDiscardFirstText);
    return std::nullopt;
  }
  if (!saved) return std::string(kSplitNothingToResumeText);
  // Resume and Restart both act on the saved run, so id and spec must match it. A restart with a
  // changed spec is refused and has to be a fresh start.
  if (saved->id != run_id || !csv_split_specs_equal(saved->spec, spec)) {
    return std::string(kSplitMismatchText);
  }
  // A restart begins again and needs no checkpoint; only a resume does.
  if (mode == StartMode::Resume && !saved->resumable) return std::string(kSplitNoCheckpointText);
  return std::nullopt;
}

// The output files are known only from the preview, so the split must be planned before its paths
// can be claimed. True marks what the run writes. A split with three outputs claims seven targets:
// input, profile, three outputs, report and work directory.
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

// Body of the worker thread. The sink borrows `ctx` and must not be used after this function
// returns. As with the merge, a run hook on the runtime replaces the core split.
void csv_split_worker(const CsvToolWorkerContext<CsvSplitRuntime>& ctx) {
  const core::CsvSplitRunOptions options{
      ctx.run_id, core::kCsvSplitCheckpointEveryRecords,
      csv_tool_core_start_mode<core::CsvSplitStartMode>(ctx.mode), ctx.prepared};
  const core::CsvSplitProgressSink sink = [&ctx](const core::CsvSplitProgress& progress) {
    csv_split_progress_sink(*ctx.runtime, ctx.run_id, ctx.events.get(), progress);
  };
  const auto& run = ctx.runtime->hooks().run;
  end_csv_tool_worker(ctx, kSplitCommandTexts, [&] {
    return run ? run(ctx.spec, options, *ctx.cancel, sink)
               : core::run_csv_split(ctx.spec, options, *ctx.cancel, sink);
  });
}

}  // namespace

core::Expected<CsvSplitRun, std::string> start_csv_split_worker(
    const std::shared_ptr<CsvSplitRuntime>& runtime, std::string_view run_id,
    const core::CsvSplitSpec& spec, StartMode mode,
    std::shared_ptr<const core::CsvSplitPreparedStart> prepared,
    std::shared_ptr<const CsvSplitEventSink> events, const std::atomic<bool>* shutting_down) {
  // An input whose size can't be read counts as 0 bytes here and does not stop the start.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(spec.input, ec);
  const std::uint64_t input_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  std::optional<CsvSplitRun> resumed = runtime->saved_run();
  // The saved run is passed on only for a resume of that same id. Otherwise a new run could take
  // over the progress of another one.
  if (mode != StartMode::Resume || !resumed || resumed->id != run_id) resumed.reset();
  // The start rules again, on what is saved at the install.
  return install_csv_tool_run(runtime, new_csv_tool_run(run_id, spec, resumed, input_bytes), mode,
                              std::move(prepared), std::move(events), shutting_down,
                              kSplitCommandTexts, &csv_split_worker,
                              [&](const std::optional<CsvSplitEntry>& entry) {
                                // The run is copied out for the check and the entry is left
                                // untouched; unlike the merge, there is no replaced run to clean
                                // up.
                                std::optional<CsvSplitRun> saved;
                                if (entry) saved = entry->run;
                                return check_csv_split_start(saved, run_id, spec, mode);
                              });
}

// Records before sending, so the runtime already knows the progress when the page hears of it.
// Without a sink only the recording happens.
void csv_split_progress_sink(CsvSplitRuntime& runtime, std::string_view run_id,
                             const CsvSplitEventSink* events,
                             const core::CsvSplitProgress& progress) {
  record_csv_tool_progress(runtime, run_id, progress);
  if (events) events->send(CsvSplitProgressEvent{std::string(run_id), progress});
}

// --- Commands -----------------------------------------------------------------------

Answer preview_csv_split(const core::CsvSplitSpec& spec) {
  // Works from the spec alone, without runtime or claims, so its result can be outdated by the
  // time of a start, which therefore plans again.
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
  MIROK_TRY(csv_tool_start_id(*runtime, mode, std::move(run_id), &new_csv_split_run_id,
                              kSplitNothingToResumeText, id));
  // An early answer before any planning or claiming. It is not final, because another start may be
  // installed before this one.
  if (auto refused = check_csv_split_start(runtime->saved_run(), id, spec, mode)) return *refused;
  const bool resume = mode == StartMode::Resume;
  const bool restart = mode == StartMode::Restart;
  // This first plan serves to find the output and report paths for the claim. It is made before
  // the paths are held, so it is not the one given to the run.
  auto planned = core::prepare_csv_split_start(spec, id, resume, restart);
  if (!planned) return planned.error().message();

  MIROK_TRY_ASSIGN(std::vector<ClaimedPath> paths, split_claim_paths(id, spec, planned->preview));
  auto claim = claim_task_resources(claims, fmt::format(kCsvSplitClaimLabel, id), std::move(paths));
  if (!claim) return std::move(claim).error();
  // Again with the paths held: nothing can have changed them since. The run takes this
  // check instead of making its own.
  auto prepared = core::prepare_csv_split_start(spec, id, resume, restart);
  // The claim is already held, so this failure must release it; the earlier ones had nothing to
  // give back.
  if (!prepared) {
    claim->release();
    return prepared.error().message();
  }

  return start_claimed_csv_tool_run(
      std::move(claim).value(), std::move(on_event), csv_split_run_form(), [&](auto events) {
        // `prepared` is moved into a shared pointer that the worker can keep after this call has
        // ended. The move also means that the lambda can run only once.
        return start_csv_split_worker(
            runtime, id, spec, mode,
            std::make_shared<const core::CsvSplitPreparedStart>(std::move(prepared).value()),
            std::move(events), shutting_down);
      });
}

Answer cancel_csv_split(const CsvSplitRuntime& runtime, std::string_view run_id) {
  return cancel_csv_tool_run(runtime, run_id, kSplitNotRunningText);
}

Answer current_csv_split(const CsvSplitRuntime& runtime) { return current_csv_tool_run(runtime); }

// The checks and the removal of the work directory run in the callback of clear_and_persist, which
// succeeds only when both did. A failed removal is thus answered as an error, not as a discarded
// run.
Answer discard_csv_split(CsvSplitRuntime& runtime, std::string_view run_id) {
  auto cleared = runtime.clear_and_persist(
      [&](const std::optional<CsvSplitEntry>& entry) -> core::Expected<void, std::string> {
        if (!entry) return std::string(kSplitNothingToDiscardText);
        if (entry->run.id != run_id) return fill_text(kSplitDiscardMismatchText, run_id);
        // A running split still uses its work directory, so it must be stopped first. Every other
        // status may be discarded, resumable or not.
        if (entry->run.status == CsvToolRunStatus::Running) {
          return std::string(kSplitDiscardRunningText);
        }
        // The directory is taken from the saved run's own spec and id. The request supplies only
        // an id to compare, so it can't point the removal at another place.
        auto work_dir = core::csv_split_work_dir(entry->run.spec.outputDir, entry->run.id);
        if (!work_dir) return work_dir.error().message();
        if (auto removed = core::remove_checkpoint_dir(core::checkpoint_paths(*work_dir));
            !removed) {
          // The underlying cause is preferred as the more exact text; an error without one gives
          // its own message.
          const core::ConverterError& error = removed.error();
          return fill_text(kSplitDiscardFailedText,
                           error.has_cause() ? error.cause_message() : error.message());
        }
        return {};
      });
  if (!cleared) return std::move(cleared).error();
  return JsonValue();
}

void register_csv_split_commands(Dispatcher& dispatcher) {
  // Shared by preview and start so that both read the spec alike. The handlers hold copies,
  // because they are called after this function has returned.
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
        MIROK_ARG(auto mode, call.record<StartMode>("mode", start_mode_from_value));
        MIROK_ARG(auto run_id, call.optional_text("runId"));
        MIROK_ARG(auto channel, call.channel("onEvent"));
        // The address of the flag is passed, so a shutdown raised during planning is still noticed
        // at the install.
        return start_csv_split(state->csv_split_runtime, state->resource_claims, spec, mode,
                               std::move(run_id), std::move(channel), &state->shutting_down);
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
