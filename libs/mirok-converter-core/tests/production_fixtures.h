// A small conversion set-up for the tests of whole runs: a temporary folder with a tick
// CSV, its CSV Profile and an output directory, and a request over them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/conversion_request.h"
#include "test_support.h"

namespace mirok::core::testing_support {

// Input "src/EURUSD.csv" with `csv` as its whole text, Profile "src/ticks.json",
// outputs below "out"; FXT and HST M1, MT5 tick and M1 CSV.
struct ConversionFixture {
  explicit ConversionFixture(std::string_view csv) {
    input = dir.path() / "src" / "EURUSD.csv";
    profile = dir.path() / "src" / "ticks.json";
    out = dir.path() / "out";
    write_file(input, csv);
    write_file(profile, kTickProfileJson);
    request.input = input;
    request.profile = profile;
    request.output_dir = out;
    request.symbol = "EURUSD";
    request.currency = "USD";
    request.digits = 5;
    request.fxt_header.marginCurrency = "USD";
    request.fxt_timeframes = {Timeframe::M1};
    request.hst_timeframes = {Timeframe::M1};
    request.mt5_tick_csv = true;
    request.mt5_bar_csv = true;
    options.job_id = "job-1";
    options.checkpoint_interval = 1;
  }

  // A request of its own with a fresh cancel flag, as every attempt of a job gets.
  ConversionRequest attempt() const {
    ConversionRequest copy = request;
    copy.cancel = std::make_shared<std::atomic<bool>>(false);
    return copy;
  }

  fs::path work_dir() const { return out / ".mirok-jobs" / *options.job_id; }

  ScratchDir dir{"mirok-run"};
  fs::path input;
  fs::path profile;
  fs::path out;
  ConversionRequest request;
  ConversionJobOptions options;
};

}  // namespace mirok::core::testing_support
