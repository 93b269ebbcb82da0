// Hands each completed one-minute bar to every bar writer of the run.
#pragma once

#include <span>

#include "mirok/core/error.h"
#include "production_writers/hst_writer.h"
#include "production_writers/minute_bars.h"
#include "production_writers/mt5_csv_writers.h"

namespace mirok::core {

// Folds `minute` into each HST writer in the order given (the requested timeframes'),
// then into the MT5 M1 CSV writer when there is one. The first failure ends it.
Status fan_out_m1_bar(std::span<HstWriter> hst_writers, Mt5BarCsvWriter* mt5_bars,
                      const HstBarState& minute);

}  // namespace mirok::core
