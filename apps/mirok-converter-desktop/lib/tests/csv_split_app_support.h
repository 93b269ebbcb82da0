// Shared by the split tests of the application: a generated tick source over three
// months beside the tool fixture, and a request over it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "csv_split/csv_split_commands.h"
#include "csv_split_fixtures.h"
#include "csv_tool_app_support.h"
#include "mirok/desktop/app_state.h"

namespace mirok::desktop::testing_support {

class SplitAppFixture : public CsvToolAppFixture<CsvSplitRuntime, &AppState::csv_split_runtime> {
 protected:
  SplitAppFixture() : CsvToolAppFixture("csv_split", kCsvSplitRuntimeFile) {}

  void SetUp() override {
    CsvToolAppFixture::SetUp();
    // Hourly ticks from mid-January into March 2024: three month partitions.
    split_input_ = scratch_ / "split" / "EURUSD.csv";
    split_profile_ = scratch_ / "split" / "ticks.json";
    job_fixtures::write_file(split_input_,
                             core::testing_support::ticks_csv(core::testing_support::generate_ticks(
                                 core::testing_support::utc_millis(2024, 1, 15), 3600000, 1500)));
    job_fixtures::write_file(split_profile_, core::testing_support::kTickProfileJson);
  }
  // The request as the page sends it, all eleven keys.
  core::JsonValue split_spec(const std::string& out = "split-out", bool hash = false) const {
    core::JsonValue spec = core::JsonValue::object();
    spec.add("input", split_input_.native());
    spec.add("profile", split_profile_.native());
    spec.add("outputDir", (scratch_ / out).native());
    spec.add("mode", "month");
    spec.add("rangeStartEpochMillis", core::JsonValue());
    spec.add("rangeEndEpochMillis", core::JsonValue());
    spec.add("createYearDirectories", false);
    spec.add("overwrite", false);
    spec.add("hashOutputs", hash);
    spec.add("progressEveryRecords", 250);
    spec.add("diskSafetyRatio", 1.0);
    return spec;
  }

  fs::path split_input_;
  fs::path split_profile_;
};

}  // namespace mirok::desktop::testing_support
