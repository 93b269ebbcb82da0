// Shared by the split tests of the application: a generated tick source over three
// months beside the application fixture, a request over it, and waits on a start's
// channel.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "csv_split_fixtures.h"
#include "mirok/desktop/app_state.h"
#include "mirok/desktop/csv_split_commands.h"

namespace mirok::desktop::testing_support {

class SplitAppFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Hourly ticks from mid-January into March 2024: three month partitions.
    split_input_ = scratch_ / "split" / "EURUSD.csv";
    split_profile_ = scratch_ / "split" / "ticks.json";
    job_fixtures::write_file(split_input_,
                             core::testing_support::ticks_csv(core::testing_support::generate_ticks(
                                 core::testing_support::utc_millis(2024, 1, 15), 3600000, 1500)));
    job_fixtures::write_file(split_profile_, core::testing_support::kTickProfileJson);
  }
  void TearDown() override {
    // A split worker still running ends before the scratch folder goes.
    if (state_) {
      state_->csv_split_runtime->request_stop();
      for (int i = 0; i < 3000 && !state_->csv_split_runtime->running_ids().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(state_->csv_split_runtime->running_ids().empty()) << "split worker did not stop";
    }
    AppFixture::TearDown();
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

  core::JsonValue split_args(core::JsonValue spec, std::optional<std::string> mode = std::nullopt,
                             ChannelId channel = 0,
                             std::optional<std::string> run_id = std::nullopt) const {
    core::JsonValue args = core::JsonValue::object();
    args.add("spec", std::move(spec));
    if (mode) args.add("mode", *mode);
    if (run_id) args.add("runId", *run_id);
    args.add("onEvent", channel_argument(channel));
    return args;
  }

  // Waits (bounded) for the channel's "terminal" message and answers every message.
  std::vector<std::string> wait_for_terminal(ChannelId channel) const {
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> messages = shell_->channel_messages(channel);
      if (!messages.empty() && message_type(messages.back()) == "terminal") return messages;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no terminal message on channel " << channel;
    return shell_->channel_messages(channel);
  }

  fs::path split_input_;
  fs::path split_profile_;
};

}  // namespace mirok::desktop::testing_support
