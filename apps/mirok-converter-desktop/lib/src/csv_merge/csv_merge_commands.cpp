/*
 * Carries a merge from a page's request to a running worker. A start settles the run id, claims
 * the paths, prepares the merge under that claim and installs the run, whose worker reports
 * through a sink into the shared runtime and the page's channel. The order matters: a check made
 * before the claim could be outdated by another task, and the saved run is judged inside the
 * install because it can change until then. Cancel and current work on the same runtime and take
 * no claims.
 */
#include "csv_merge/csv_merge_commands.h"

#include <cstdio>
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

// The values are positional, so their order must follow the fields of CsvToolCommandTexts. Both
// the install and the end of the worker are given this one set.
constexpr CsvToolCommandTexts kMergeCommandTexts{
    kCsvMergeThreadName,    kCsvMergeThreadStackBytes, kMergeAlreadyRunningText,
    kMergeShuttingDownText, kMergeThreadFailedText,    kMergeWorkerUnknownPanicText,
    kMergeNotRunningText};

// A start of another run must not silently drop one that could still be resumed (and
// its work area with it).
bool replacing_refused(const std::optional<CsvMergeRun>& saved, std::string_view run_id,
                       const CsvMergeStartOptions& options) {
  // A saved run that is still Running does not count here, so it is not answered with the advice
  // to discard it. A restart under the saved run's own id passes too, since it replaces nothing
  // else.
  return options.mode != StartMode::Resume && !options.discard_saved && saved && saved->resumable &&
         saved->id != run_id && saved->status != CsvToolRunStatus::Running;
}

// The start rules on a copy of the saved run: nothing, or one refusal text.
std::optional<std::string> check_start(const std::optional<CsvMergeRun>& saved,
                                       std::string_view run_id, const core::CsvMergeSpec& spec,
                                       const CsvMergeStartOptions& options) {
  // Only a resume needs a saved run. The refusals go from general to specific: nothing saved,
  // another run or other paths, then no checkpoint, so the page gets the text that fits best.
  if (options.mode == StartMode::Resume) {
    if (!saved) return std::string(kMergeNothingToResumeText);
    // The id alone is not enough: a request with the right id but another output path would
    // continue a checkpoint made for different files.
    if (saved->id != run_id || !csv_merge_spec_paths_equal(saved->spec, spec)) {
      return std::string(kMergeResumeMismatchText);
    }
    if (!saved->resumable) return std::string(kMergeNoCheckpointText);
  }
  // Fresh and Restart are decided here; for a resume this test is false by its first condition.
  if (replacing_refused(saved, run_id, options))
    return fill_text(kMergeDiscardFirstText, saved->id);
  return std::nullopt;
}

// The work area of a replaced run can no longer be resumed: a partial merged file that
// would otherwise stay on disk for good.
void remove_replaced_work_area(const CsvMergeRun& replaced) {
  // Runs after the new run's install, so failures do not undo the start: without a work path there
  // is nothing to remove, and a failed removal is only written to stderr.
  auto dir = core::csv_merge_work_dir(replaced.spec.output, replaced.id);
  if (!dir) return;
  if (auto removed = core::remove_checkpoint_dir(core::checkpoint_paths(*dir)); !removed) {
    std::fprintf(stderr, "%s\n", removed.error().message().c_str());
  }
}

std::uint64_t total_input_bytes(const core::CsvMergeSpec& spec) {
  // The total is a best effort for the progress display. An input whose size can't be read adds
  // nothing instead of failing the start: sizes 100, unreadable and 50 give 150.
  std::uint64_t total = 0;
  for (const fs::path& input : spec.inputs) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(input, ec);
    if (!ec) total += static_cast<std::uint64_t>(size);
  }
  return total;
}

// Body of the worker thread. It hands the run id, checkpoint interval, start mode and prepared
// check to the merge, and leaves the outcome to end_csv_tool_worker, which gets the merge as a
// callable.
void csv_merge_worker(const CsvToolWorkerContext<CsvMergeRuntime>& ctx) {
  const core::CsvMergeRunOptions options{ctx.run_id, core::kDesktopMergeCheckpointEveryRecords,
                                         csv_tool_core_start_mode<core::StartMode>(ctx.mode),
                                         ctx.prepared};
  const core::CsvMergeProgressFn sink =
      csv_merge_progress_sink(ctx.runtime, ctx.run_id, ctx.events);
  // A run hook set on the runtime takes the place of the core merge and gets the same arguments,
  // so both must keep one signature.
  const auto& run = ctx.runtime->hooks().run;
  end_csv_tool_worker(ctx, kMergeCommandTexts, [&] {
    return run ? run(ctx.spec, options, *ctx.cancel, sink)
               : core::run_csv_merge(ctx.spec, options, *ctx.cancel, sink);
  });
}

}  // namespace

// --- Start --------------------------------------------------------------------------

core::Expected<std::vector<ClaimedPath>, std::string> merge_claim_paths(
    std::string_view run_id, const core::CsvMergeSpec& spec) {
  const fs::path& output = spec.output;
  // A bare root such as "/" is not empty but has no relative part, so it is refused as well. A
  // plain "out.csv" passes; its parent is empty and the work directory below becomes a relative
  // path.
  if (output.empty() || output.relative_path().empty()) {
    return fill_text(kMergeOutputNoParentText, output.string());
  }
  auto report = core::csv_merge_report_path(output);
  if (!report) return std::string(kMergeOutputNameText);

  // The flag in each pair tells whether the run writes the target. Inputs and profile are claimed
  // with false, everything the run produces with true.
  std::vector<ClaimedPath> paths;
  for (const fs::path& input : spec.inputs) paths.push_back({ClaimTarget::file(input), false});
  paths.push_back({ClaimTarget::file(spec.profile), false});
  paths.push_back({ClaimTarget::file(output), true});
  paths.push_back({ClaimTarget::file(std::move(report).value()), true});
  // The directory is claimed as a tree because the files inside it are not named here. It lies
  // beside the output and ends in the run id: for /data/out.csv and run csv-merge-7 it is /data,
  // then kCsvMergeWorkRoot, then csv-merge-7.
  paths.push_back(
      {ClaimTarget::tree(output.parent_path() / core::kCsvMergeWorkRoot / std::string(run_id)),
       true});
  return paths;
}

core::Expected<CsvMergeRun, std::string> start_csv_merge_worker(
    const std::shared_ptr<CsvMergeRuntime>& runtime, std::string_view run_id,
    const core::CsvMergeSpec& spec, const CsvMergeStartOptions& options,
    std::shared_ptr<const core::CsvMergePreparedStart> prepared,
    std::shared_ptr<const CsvMergeEventSink> events) {
  // A resume keeps the saved run's progress; the install's check below proves it is
  // the run asked for.
  const std::optional<CsvMergeRun> resumed =
      options.mode == StartMode::Resume ? runtime->saved_run() : std::nullopt;

  // The start rules, on what is saved at the install.
  std::optional<CsvMergeRun> replaced;
  // The lambda is the install's last word on the saved run. It judges a copy, and only when the
  // start is allowed does it move a run with another id into `replaced`. A run with the same id is
  // not moved out, so a resume or restart keeps its work area.
  auto started = install_csv_tool_run(
      runtime, new_csv_tool_run(run_id, spec, resumed, total_input_bytes(spec)), options.mode,
      std::move(prepared), std::move(events), options.shutting_down, kMergeCommandTexts,
      &csv_merge_worker, [&](std::optional<CsvMergeEntry>& entry) -> std::optional<std::string> {
        std::optional<CsvMergeRun> now_saved;
        if (entry) now_saved = entry->run;
        if (auto changed = check_start(now_saved, run_id, spec, options)) return changed;
        if (entry && entry->run.id != run_id) replaced = std::move(entry->run);
        return std::nullopt;
      });
  // Deleting files waits until the install has returned, so this disk work is not done inside the
  // check that runs under the runtime's lock.
  if (replaced) remove_replaced_work_area(*replaced);
  return started;
}

// The callback owns what it needs: it shares the runtime and the event sink and has its own copy
// of the run id, so it stays usable after the caller's variables are gone.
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
    // A null path means no input is being read at this report; currentInput then stays unset.
    if (current != nullptr) progress.currentInput = *current;
    progress.elapsedMillis = elapsed_millis_since(started);
    // Recording must come first, because the next line moves `progress` into the event. A run
    // without a sink still has its progress recorded.
    record_csv_tool_progress(*runtime, run_id, progress);
    if (events) events->send(CsvMergeProgressEvent{run_id, std::move(progress)});
  };
}

// --- Commands -----------------------------------------------------------------------

Answer start_csv_merge(const std::shared_ptr<CsvMergeRuntime>& runtime,
                       const ResourceClaims& claims, const core::CsvMergeSpec& spec,
                       std::optional<std::string> run_id, std::optional<CommandChannel> on_event,
                       const CsvMergeStartOptions& options) {
  // The helper settles the id from the mode, the requested id and the runtime. The lambda makes a
  // fresh one from the clock: at millisecond 1234 it is "csv-merge-1234".
  std::string id;
  MIROK_TRY(csv_tool_start_id(
      *runtime, options.mode, std::move(run_id),
      [](std::string& fresh) -> core::Expected<void, std::string> {
        fresh = fmt::format("{}{}", kCsvMergeRunIdPrefix, core::platform::unix_millis_now());
        return {};
      },
      kMergeNothingToContinueText, id));

  // The work directory contains the id, so the id must be settled before the paths can be listed.
  // A failure up to the claim has nothing to give back.
  MIROK_TRY_ASSIGN(std::vector<ClaimedPath> paths, merge_claim_paths(id, spec));
  auto claim = claim_task_resources(claims, fmt::format(kCsvMergeClaimLabel, id), std::move(paths));
  if (!claim) return std::move(claim).error();
  // With the paths held; the run takes this check instead of making its own.
  auto prepared = core::prepare_csv_merge_start(
      spec, id, csv_tool_core_start_mode<core::StartMode>(options.mode));
  // The claim is still held by this function here, so a failed check must release it, or the paths
  // would stay blocked for later tasks.
  if (!prepared) {
    claim->release();
    return prepared.error().message();
  }

  // From here the claim belongs to the called helper. The lambda borrows this function's locals
  // and moves `prepared` out, so it may run only once and only during this call.
  return start_claimed_csv_tool_run(
      std::move(claim).value(), std::move(on_event), csv_merge_run_form(), [&](auto events) {
        return start_csv_merge_worker(runtime, id, spec, options, std::move(prepared).value(),
                                      std::move(events));
      });
}

Answer cancel_csv_merge(const CsvMergeRuntime& runtime, std::string_view run_id) {
  return cancel_csv_tool_run(runtime, run_id, kMergeNotRunningText);
}

Answer current_csv_merge(const CsvMergeRuntime& runtime) { return current_csv_tool_run(runtime); }

// The start is registered as a Task while cancel and current are Serial. Each handler reads its
// arguments first, so a bad argument ends the call before a claim is made or a run is touched.
void register_csv_merge_commands(Dispatcher& dispatcher) {
  dispatcher.add_command(
      "start_csv_merge", CommandRuns::Task, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
        MIROK_ARG(auto spec,
                  call.record<core::CsvMergeSpec>("spec", core::csv_merge_spec_from_json));
        MIROK_ARG(auto mode, call.record<StartMode>("mode", start_mode_from_value));
        MIROK_ARG(auto run_id, call.optional_text("runId"));
        MIROK_ARG(auto discard, call.optional_record<bool>("discardSaved", core::json_read_bool));
        MIROK_ARG(auto channel, call.channel("onEvent"));
        CsvMergeStartOptions options;
        options.mode = mode;
        // A page that leaves out discardSaved gets the careful answer: a resumable run is not
        // dropped without an explicit true.
        options.discard_saved = discard.value_or(false);
        // A pointer to the live flag, not a copy of its value, so a shutdown raised while the
        // paths are being claimed or checked is still seen at the install.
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
