// A small production run on disk for the checkpoint and resume tests: an input CSV and
// its Profile, an output directory with its job work area, the run's real writers and a
// way to feed them ticks and rejected rows as the run's loop does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "production/job_checkpoint.h"
#include "production/output_plan_internal.h"
#include "test_support.h"

namespace mirok::core::run_checkpoint_fixtures {

namespace fs = std::filesystem;

// "Time,Bid,Ask,Volume\n": the data start.
inline constexpr std::uint64_t kHeaderBytes = 20;
// Every data row of the input has this length, line feed included.
inline constexpr std::uint64_t kRowBytes = 42;
inline constexpr std::uint64_t kInputRows = 8;
// The input's one bad row, after its first three minutes.
inline constexpr std::uint64_t kBadRow = 3;
inline constexpr std::string_view kBadRowText = "2024.01.02 00:03:00.000,x.xxxxx,1.10013,1";

inline std::optional<std::string> file_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class RunOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = root_ / "out";
    fs::create_directories(out_);

    request_.input = root_ / "src" / "EURUSD.csv";
    request_.profile = root_ / "src" / "ticks.json";
    // The rows the feeds below take: three minutes, the bad row, then the next minutes.
    std::string input = "Time,Bid,Ask,Volume\n";
    for (std::uint64_t row = 0; row < kInputRows; ++row) {
      if (row == kBadRow) {
        input += std::string(kBadRowText) + "\n";
        continue;
      }
      const std::string m = std::to_string(row < kBadRow ? row : row - 1);
      input += "2024.01.02 00:0" + m + ":00.000,1.1000" + m + ",1.1001" + m + ",1\n";
    }
    testing_support::write_file(request_.input, input);
    auto profile_text = write_csv_profile_json(testing_support::tick_profile());
    ASSERT_TRUE(profile_text) << profile_text.error().message();
    testing_support::write_file(request_.profile, *profile_text);

    request_.output_dir = out_;
    request_.symbol = "EURUSD";
    request_.currency = "USD";
    request_.digits = 5;
    request_.fxt_header.marginCurrency = "EUR";
    request_.fxt_timeframes = {Timeframe::H1, Timeframe::M1};
    request_.hst_timeframes = {Timeframe::H1};
    request_.mt5_tick_csv = true;
    request_.mt5_bar_csv = true;
    request_.error_policy = ErrorPolicy::Skip;
    options_.job_id = "EURUSD-job";
    options_.resume = true;
    set_work_area("EURUSD-job");
  }

  // The writers close their files before the scratch folder goes.
  void TearDown() override { writers_ = WriterSet{}; }

  void set_work_area(const std::string& job_id) {
    dirs_ = output_directories(out_, options_.categorized_output);
    work_dir_ = job_work_dir_path(out_, job_id);
    paths_ = checkpoint_paths(work_dir_);
    reject_path_ = resolved_reject_path(dirs_, request_);
  }

  // The writers of a fresh run and its position before the first record.
  void open_writers() {
    auto writers = plan_conversion_outputs(request_, options_, dirs_, work_dir_);
    ASSERT_TRUE(writers) << writers.error().message();
    writers_ = std::move(writers).value();
    state_ = ConversionState{};
    state_.next_input_byte = kHeaderBytes;
  }

  // One valid tick through every writer, as the run's loop feeds them.
  void feed_tick(std::int64_t epoch_millis, std::int64_t bid, std::int64_t ask) {
    const std::uint64_t index = state_.valid_ticks + 1;
    for (FxtWriter& writer : writers_.fxt) {
      ASSERT_TRUE(
          append_fxt_tick_values(writer, epoch_millis, bid, ask, state_.next_source_row, index));
    }
    if (writers_.mt5_tick) {
      ASSERT_TRUE(append_mt5_tick_values(*writers_.mt5_tick, epoch_millis, bid, ask));
    }
    if (writers_.shared_m1) {
      std::optional<HstBarState> completed;
      ASSERT_TRUE(push_shared_m1_values(*writers_.shared_m1, epoch_millis, bid, ask, 1,
                                        state_.next_source_row, completed));
      if (completed) {
        for (HstWriter& writer : writers_.hst) {
          ASSERT_TRUE(fold_m1_bar_into_hst(writer, *completed));
        }
        if (writers_.mt5_bar) {
          ASSERT_TRUE(fold_m1_bar_into_mt5(*writers_.mt5_bar, *completed));
        }
      }
    }
    state_.valid_ticks = index;
    if (!state_.first_tick_epoch_millis) state_.first_tick_epoch_millis = epoch_millis;
    state_.last_tick_epoch_millis = epoch_millis;
    state_.previous_timestamp = epoch_millis;
    state_.next_source_row += 1;
    state_.next_input_byte += kRowBytes;
  }

  // The ticks of the input's first `count` minutes, one per minute.
  void feed_minutes(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      feed_tick(1704153600000 + i * 60000, 110000 + i, 110010 + i);
    }
  }

  void feed_rejected_row() {
    if (!writers_.reject) {
      auto writer = create_reject_writer(reject_path_, work_dir_ / kRejectWorkName);
      ASSERT_TRUE(writer) << writer.error().message();
      writers_.reject.emplace(std::move(writer).value());
    }
    ASSERT_TRUE(append_reject_row(*writers_.reject, state_.next_source_row, "bad_number",
                                  "bid is not a number", kBadRowText));
    state_.skipped_rows += 1;
    state_.next_source_row += 1;
    state_.next_input_byte += kRowBytes;
  }

  testing_support::ScratchDir root_{"mirok-resume"};
  fs::path out_;
  ConversionRequest request_;
  ConversionJobOptions options_;
  OutputDirectories dirs_;
  fs::path work_dir_;
  fs::path reject_path_;
  CheckpointPaths paths_;
  WriterSet writers_;
  ConversionState state_;
};

}  // namespace mirok::core::run_checkpoint_fixtures
