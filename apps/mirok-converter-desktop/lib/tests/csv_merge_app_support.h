// Shared by the merge tests of the application: a base and an incremental tick CSV with
// one repeated record beside the application fixture, a request over them, and waits on
// a start's channel.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "mirok/desktop/app_state.h"
#include "mirok/desktop/csv_merge_commands.h"
#include "test_support.h"

namespace mirok::desktop::testing_support {

inline constexpr std::string_view kMergeBaseCsv =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 00:00:01.000,1.10001,1.10004,1\n"
    "2024.01.02 00:00:03.000,1.10003,1.10006,1\n";
inline constexpr std::string_view kMergeIncrementCsv =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 00:00:02.000,1.10002,1.10005,2\n"
    "2024.01.02 00:00:03.000,1.10003,1.10006,1\n"
    "2024.01.02 00:00:04.000,1.10004,1.10007,3\n";
// The two joined in time order, the repeat of 00:00:03 dropped, as the merge writes
// records: CRLF-terminated.
inline constexpr std::string_view kMergedCsv =
    "Time,Bid,Ask,Volume\r\n"
    "2024.01.02 00:00:01.000,1.10001,1.10004,1\r\n"
    "2024.01.02 00:00:02.000,1.10002,1.10005,2\r\n"
    "2024.01.02 00:00:03.000,1.10003,1.10006,1\r\n"
    "2024.01.02 00:00:04.000,1.10004,1.10007,3\r\n";

// The object with `key` set to `value`, in place of an earlier member of that name.
inline core::JsonValue with_member(core::JsonValue object, const std::string& key,
                                   core::JsonValue value) {
  for (auto& member : object.as_object()) {
    if (member.key == key) {
      member.value = std::move(value);
      return object;
    }
  }
  object.add(key, std::move(value));
  return object;
}

class MergeAppFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    base_ = scratch_ / "merge" / "base.csv";
    increment_ = scratch_ / "merge" / "increment.csv";
    merge_profile_ = scratch_ / "merge" / "ticks.json";
    job_fixtures::write_file(base_, kMergeBaseCsv);
    job_fixtures::write_file(increment_, kMergeIncrementCsv);
    job_fixtures::write_file(merge_profile_, core::testing_support::kTickProfileJson);
  }
  void TearDown() override {
    // A merge worker still running ends before the scratch folder goes.
    if (state_) {
      state_->csv_merge_runtime->request_stop();
      for (int i = 0; i < 3000 && !state_->csv_merge_runtime->running_ids().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(state_->csv_merge_runtime->running_ids().empty()) << "merge worker did not stop";
    }
    AppFixture::TearDown();
  }

  fs::path merged_path(const std::string& out = "merge-out") const {
    return scratch_ / out / "merged.csv";
  }
  fs::path work_dir(const std::string& run_id, const std::string& out = "merge-out") const {
    return scratch_ / out / ".mirok-merge" / run_id;
  }

  // The request as the page sends it, all seven keys.
  core::JsonValue merge_spec(const std::string& out = "merge-out") const {
    core::JsonValue spec = core::JsonValue::object();
    core::JsonValue inputs = core::JsonValue::array();
    inputs.push(base_.native());
    inputs.push(increment_.native());
    spec.add("inputs", std::move(inputs));
    spec.add("profile", merge_profile_.native());
    spec.add("output", merged_path(out).native());
    spec.add("overwrite", false);
    spec.add("hashOutput", true);
    spec.add("progressEveryRecords", 1);
    spec.add("diskSafetyRatio", 1.0);
    return spec;
  }

  core::JsonValue merge_args(core::JsonValue spec, std::optional<std::string> mode = std::nullopt,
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
  std::vector<std::string> wait_for_merge_end(ChannelId channel) const {
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> messages = shell_->channel_messages(channel);
      if (!messages.empty() && message_type(messages.back()) == "terminal") return messages;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no terminal message on channel " << channel;
    return shell_->channel_messages(channel);
  }

  // The run carried by a "state" or "terminal" message.
  static core::JsonValue run_of(const std::string& message) { return *json(message).find("run"); }

  fs::path base_;
  fs::path increment_;
  fs::path merge_profile_;
};

}  // namespace mirok::desktop::testing_support
