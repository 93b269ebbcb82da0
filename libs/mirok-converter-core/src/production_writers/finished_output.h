// What a writer's finish hands on for one output file: the verification re-reads the
// work file from it and the production run publishes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "mirok/core/timeframe.h"

namespace mirok::core {

// The writers' final states, each defined beside its writer. They are held by shared
// pointer so that this record does not pull in every writer's header (the writers'
// headers return it).
struct FxtSegmentState;
struct HstWriterState;
struct Mt5TickCsvState;
struct Mt5BarCsvState;

// What only the two MT5 CSV files carry.
struct Mt5CsvFacts {
  std::string_view format_name;  // "MT5_TICK_CSV" or "MT5_M1_CSV"
  std::uint64_t record_count = 0;
  std::optional<Timeframe> timeframe;  // M1 for bars, none for ticks
};

struct FinishedOutput {
  // None for the reject file.
  using State =
      std::variant<std::monostate, std::shared_ptr<const FxtSegmentState>,
                   std::shared_ptr<const HstWriterState>, std::shared_ptr<const Mt5TickCsvState>,
                   std::shared_ptr<const Mt5BarCsvState>>;

  std::filesystem::path final_path;  // where the output will be published
  std::filesystem::path work_path;   // the file that was written
  std::uint64_t bytes = 0;           // durable length of the work file at finish
  State state;
  std::optional<Mt5CsvFacts> mt5_csv;

  // The writer state when it is of type S, else null.
  template <class S>
  const S* state_as() const noexcept {
    const auto* held = std::get_if<std::shared_ptr<const S>>(&state);
    return held != nullptr ? held->get() : nullptr;
  }
};

}  // namespace mirok::core
