/*
 * Feeds a finished minute bar to the writers one after another; those fed before a failure are not
 * rolled back.
 */
#include "production_writers/bar_fan_out.h"

namespace mirok::core {

Status fan_out_m1_bar(std::span<HstWriter> hst_writers, Mt5BarCsvWriter* mt5_bars,
                      const HstBarState& minute) {
  for (HstWriter& writer : hst_writers) MIROK_TRY(fold_m1_bar_into_hst(writer, minute));
  if (mt5_bars != nullptr) MIROK_TRY(fold_m1_bar_into_mt5(*mt5_bars, minute));
  return {};
}

}  // namespace mirok::core
