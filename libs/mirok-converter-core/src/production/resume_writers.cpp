// The run's writers rebuilt from an accepted checkpoint.
#include "production/resume_internal.h"

#include <span>
#include <vector>

#include <fmt/format.h>

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// Scans the whole list and returns null when no state has `tf`. The pointer leads into `states`,
// so it holds only while the checkpoint's vector lives unchanged.
template <class State>
const State* find_by_timeframe(const std::vector<State>& states, Timeframe tf) {
  // A later duplicate replaces an earlier one.
  const State* found = nullptr;
  for (const State& state : states) {
    if (state.timeframe == tf) found = &state;
  }
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rebuilding the writers

Result<WriterSet> restore_writers_from_checkpoint(const ConversionRequest& request,
                                                  const ConversionJobOptions& options,
                                                  const OutputDirectories& dirs,
                                                  const fs::path& work_dir,
                                                  const JobCheckpoint& checkpoint) {
  // Every refusal is decided before the first work file is cut back, so that a refused
  // resume leaves the work area exactly as it found it.
  for (Timeframe tf : request.fxt_timeframes) {
    // The rebuilding loop below looks the state up again and uses it unchecked, so a missing one
    // has to be refused here.
    if (find_by_timeframe(checkpoint.fxt, tf) == nullptr) {
      return ConverterError::resume(fmt::format("missing FXT state for {}", timeframe_name(tf)));
    }
  }
  for (Timeframe tf : request.hst_timeframes) {
    if (find_by_timeframe(checkpoint.hst, tf) == nullptr) {
      return ConverterError::resume(fmt::format("missing HST state for {}", timeframe_name(tf)));
    }
  }
  // The CSV states must agree with the request in both directions: a wanted CSV without state
  // cannot continue, and a state without a wanted CSV belongs to a different set of outputs.
  if (request.mt5_tick_csv && !checkpoint.mt5_tick) {
    return ConverterError::resume("missing MT5 Tick CSV state; refusing resume");
  }
  if (!request.mt5_tick_csv && checkpoint.mt5_tick) {
    return ConverterError::resume("unexpected MT5 Tick CSV state; refusing resume");
  }
  if (request.mt5_bar_csv && !checkpoint.mt5_bar) {
    return ConverterError::resume("missing MT5 M1 CSV state; refusing resume");
  }
  if (!request.mt5_bar_csv && checkpoint.mt5_bar) {
    return ConverterError::resume("unexpected MT5 M1 CSV state; refusing resume");
  }
  // HST files and the MT5 M1 CSV are both fed from the one shared M1 builder, so either of them
  // requires it.
  const bool needs_shared_m1 = !request.hst_timeframes.empty() || request.mt5_bar_csv;
  // With zero valid ticks no bar can have been started, so a missing builder state is accepted and
  // an empty builder takes its place below.
  if (needs_shared_m1 && !checkpoint.shared_m1 && checkpoint.valid_ticks != 0) {
    return ConverterError::resume(
        "checkpoint predates the shared M1 pipeline; resume it with the legacy engine");
  }
  if (!needs_shared_m1 && checkpoint.shared_m1) {
    return ConverterError::resume("unexpected shared M1 checkpoint state; refusing resume");
  }

  WriterSet writers;
  const FxtWriterSettings fxt_settings = fxt_writer_settings(request, options, dirs, work_dir);
  // Writers are created in the order of the request's timeframes, whatever order the checkpoint
  // lists them in.
  for (Timeframe tf : request.fxt_timeframes) {
    const FxtWriterCheckpoint* state = find_by_timeframe(checkpoint.fxt, tf);
    // The one-element span hands over just the state chosen above, so a duplicate for the same
    // timeframe never reaches the restore.
    MIROK_TRY_ASSIGN(FxtWriter writer,
                     restore_fxt_writer(fxt_settings, tf, std::span(state, std::size_t{1})));
    writers.fxt.push_back(std::move(writer));
  }
  const HstWriterSettings hst_settings = hst_writer_settings(request, dirs, work_dir);
  for (Timeframe tf : request.hst_timeframes) {
    const HstWriterState* state = find_by_timeframe(checkpoint.hst, tf);
    MIROK_TRY_ASSIGN(HstWriter writer,
                     restore_hst_writer(hst_settings, tf, std::span(state, std::size_t{1})));
    writers.hst.push_back(std::move(writer));
  }
  // The presence of the state alone decides here, because the checks above made it equal to the
  // request's flag.
  if (checkpoint.mt5_tick) {
    MIROK_TRY_ASSIGN(Mt5TickCsvWriter writer,
                     restore_mt5_tick_csv_writer(*checkpoint.mt5_tick, request.digits));
    writers.mt5_tick.emplace(std::move(writer));
  }
  if (checkpoint.mt5_bar) {
    MIROK_TRY_ASSIGN(Mt5BarCsvWriter writer,
                     restore_mt5_bar_csv_writer(*checkpoint.mt5_bar, request.digits));
    writers.mt5_bar.emplace(std::move(writer));
  }
  if (needs_shared_m1) {
    // The default builder is reached only when the checkpoint counted no valid ticks.
    writers.shared_m1 =
        checkpoint.shared_m1 ? restore_shared_m1_builder(*checkpoint.shared_m1) : SharedM1Builder{};
  }
  // Unlike the CSV states, the reject state is not compared with the request: it is restored
  // whenever the checkpoint holds one.
  if (checkpoint.reject) {
    MIROK_TRY_ASSIGN(RejectWriter writer, restore_reject_writer(*checkpoint.reject));
    writers.reject.emplace(std::move(writer));
  }
  return writers;
}

}  // namespace mirok::core
