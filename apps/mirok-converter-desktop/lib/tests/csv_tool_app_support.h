// Shared by the split and merge tests of the application: the fixture of one CSV tool
// (its worker ends before the scratch folder goes, its start arguments, the waits on a
// start's channel, its commands and state file), its runtime's test fixture, and the
// helpers both tools' tests use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "mirok/desktop/app_state.h"
#include "mirok/desktop/csv_tool_runtimes.h"
#include "test_support.h"

namespace mirok::desktop::testing_support {

using core::testing_support::names_in;

// Holds a run until its cancel flag is raised (bounded), then runs it for real with
// `run`: the run has written its first checkpoint when it sees the flag.
template <class Hooks, class RealRun>
decltype(Hooks::run) hold_until_cancelled(RealRun run) {
  return [run](const auto& spec, const auto& options, const std::atomic<bool>& cancel,
               const auto& progress) {
    for (int i = 0; i < 2000 && !cancel.load(); ++i) std::this_thread::sleep_for(5ms);
    return run(spec, options, cancel, progress);
  };
}

// Whether the lines mirok-command wrote to standard error hold a "progress" message
// showing `records` records read.
inline bool progress_read_past(const std::string& lines, std::uint64_t records) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    auto value = core::parse_json(line);
    if (!value) continue;  // the line being written
    const core::JsonValue* message = value->find("message");
    if (message == nullptr || message_type(compact(*message)) != "progress") continue;
    if (message->find("progress")->find("recordsRead")->as_uint() >= records) return true;
  }
  return false;
}

// The application fixture of one tool: `tool` names its commands ("csv_split" for
// "current_csv_split"), `state_file` is its state file's name in the data folder and
// `runtime` is its runtime in the application state.
template <class Runtime, std::shared_ptr<Runtime> AppState::*runtime>
class CsvToolAppFixture : public AppFixture {
 protected:
  CsvToolAppFixture(std::string tool, std::string_view state_file)
      : tool_(std::move(tool)), state_file_(state_file) {}

  void TearDown() override {
    // A worker still running ends before the scratch folder goes.
    if (state_) {
      Runtime& tool_runtime = *((*state_).*runtime);
      tool_runtime.request_stop();
      for (int i = 0; i < 3000 && !tool_runtime.running_ids().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(tool_runtime.running_ids().empty()) << tool_ << " worker did not stop";
    }
    AppFixture::TearDown();
  }

  // The start call's arguments.
  core::JsonValue tool_args(core::JsonValue spec, std::optional<std::string> mode = std::nullopt,
                            ChannelId channel = 0,
                            std::optional<std::string> run_id = std::nullopt) const {
    core::JsonValue args = core::JsonValue::object();
    args.add("spec", std::move(spec));
    if (mode) args.add("mode", *mode);
    if (run_id) args.add("runId", *run_id);
    args.add("onEvent", channel_argument(channel));
    return args;
  }
  core::JsonValue run_args(const std::string& run_id) const {
    core::JsonValue args = core::JsonValue::object();
    args.add("runId", run_id);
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

  // The run carried by a "state" or "terminal" message.
  static core::JsonValue run_of(const std::string& message) { return *json(message).find("run"); }

  using Hooks = std::remove_cvref_t<decltype(std::declval<Runtime&>().hooks())>;
  void set_hooks(decltype(Hooks::run) run, decltype(Hooks::spawn) spawn = {}) {
    Hooks hooks;
    hooks.run = std::move(run);
    hooks.spawn = std::move(spawn);
    ((*state_).*runtime)->set_hooks(std::move(hooks));
  }

  core::JsonValue current() {
    auto answer = call(*dispatcher_, "current_" + tool_);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? *answer : core::JsonValue();
  }
  std::string state_file_text() const { return job_fixtures::read_file(data_dir_ / state_file_); }

 private:
  std::string tool_;
  std::string state_file_;
};

// The fixture of a runtime test: a state file in a scratch folder, written and read as
// text, and the pretty form a save writes.
template <class ToolRun>
class CsvToolRuntimeFixture : public ::testing::Test {
 protected:
  CsvToolRuntimeFixture(std::string_view scratch_name, std::string_view state_file_name,
                        const CsvToolRunForm<ToolRun>& form)
      : scratch_(std::string(scratch_name)), state_file_name_(state_file_name), form_(form) {}

  fs::path state_file() const { return scratch_ / "data" / state_file_name_; }
  void write_state(std::string_view text) const { job_fixtures::write_file(state_file(), text); }
  std::string state_text() const { return job_fixtures::read_file(state_file()); }
  // A run of `id` in `status`, started (and, unless running, finished) at fixed times.
  static ToolRun timed_run(std::string id, CsvToolRunStatus status) {
    ToolRun r;
    r.id = std::move(id);
    r.status = status;
    r.startedUnixMillis = 1700000000000;
    if (status != CsvToolRunStatus::Running) r.finishedUnixMillis = 1700000001000;
    return r;
  }
  std::string pretty(const ToolRun& r) const {
    return core::write_json(csv_tool_run_to_value(r, form_).value()) + "\n";
  }

  core::testing_support::ScratchDir scratch_;

 private:
  std::string state_file_name_;
  const CsvToolRunForm<ToolRun>& form_;
};

}  // namespace mirok::desktop::testing_support
