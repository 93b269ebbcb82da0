// Shared by the application tests: a host that records what the application sends, a
// blocking call through the dispatcher, and a set-up on a scratch application-data
// folder with a copy of the tick fixture and its Profile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job_command_fixtures.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/json.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/dispatcher.h"

namespace mirok::desktop::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "type" member of a JSON text, or "?".
inline std::string message_type(const std::string& text) {
  auto value = core::parse_json(text);
  const core::JsonValue* type = value ? value->find("type") : nullptr;
  return type != nullptr && type->is_string() ? type->as_string() : "?";
}

class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                      const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
    return {};
  }
  core::Expected<void, std::string> send_channel_message(ChannelId channel,
                                                         const std::string& message) override {
    std::lock_guard lock(mutex_);
    channels_.emplace_back(channel, message);
    changed_.notify_all();
    return {};
  }
  void end_channel(ChannelId channel) override {
    std::lock_guard lock(mutex_);
    ended_.push_back(channel);
    changed_.notify_all();
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The messages sent on `channel`, in order.
  std::vector<std::string> channel_messages(ChannelId channel) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, message] : channels_) {
      if (id == channel) out.push_back(message);
    }
    return out;
  }
  std::vector<ChannelId> ended_channels() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  // Waits (bounded) until `done` holds; answers whether it did.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(); });
  }
  bool wait_for_channel_end(ChannelId channel) const {
    return wait_until([&] {
      for (ChannelId id : ended_) {
        if (id == channel) return true;
      }
      return false;
    });
  }
  bool wait_for_exit() const {
    return wait_until([&] { return !exits_.empty(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::pair<ChannelId, std::string>> channels_;
  std::vector<ChannelId> ended_;
  std::vector<int> exits_;
};

// A channel argument as the pages send it.
inline core::JsonValue channel_argument(ChannelId id) {
  core::JsonValue channel = core::JsonValue::object();
  channel.add(std::string(kChannelIdMember), id);
  return channel;
}

// Dispatches and waits (bounded) for the one answer; a declined name answers the
// not-found text.
inline CommandAnswer call(Dispatcher& dispatcher, const std::string& name,
                          CommandArguments args = core::JsonValue::object()) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answered = promise->get_future();
  if (!dispatcher.dispatch(name, std::move(args), [promise](CommandAnswer answer) {
        promise->set_value(std::move(answer));
      })) {
    return std::string("declined");
  }
  if (answered.wait_for(30s) != std::future_status::ready) return std::string("no answer");
  return answered.get();
}

inline core::JsonValue json(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) ADD_FAILURE() << value.error().message();
  return value ? *value : core::JsonValue();
}

inline std::string compact(const core::JsonValue& value) {
  return core::write_json(value, {core::JsonStyle::Compact});
}

// A scratch application-data folder ("data") with the tick fixture and its Profile in
// "src"; outputs go below "out".
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = scratch_ / "data";
    input_ = scratch_ / "src" / "EURUSD-ticks.csv";
    profile_ = scratch_ / "src" / "ticks-profile.json";
    job_fixtures::write_file(
        input_, job_fixtures::read_file(job_fixtures::fixture_path("EURUSD-ticks.csv")));
    job_fixtures::write_file(
        profile_, job_fixtures::read_file(job_fixtures::fixture_path("ticks-profile.json")));
  }
  void TearDown() override {
    // Workers started by a test end before the scratch folder goes.
    if (state_) {
      state_->job_manager.cancel_all_jobs();
      EXPECT_TRUE(state_->job_manager.wait_until_idle(20s));
    }
  }

  AppPaths paths() const { return app_paths(data_dir_, data_dir_ / "local"); }

  // Set-up and registration on the scratch folder.
  void start_app(JobManagerOptions options = {}) {
    dispatcher_ = std::make_unique<Dispatcher>(shell_, std::make_shared<StateRegistry>());
    auto state = setup_application(*dispatcher_, paths(), std::move(options));
    ASSERT_TRUE(state.ok()) << state.error();
    state_ = *state;
  }

  // The create_job request of a small EURUSD job writing H1 FXT and M1 HST.
  core::JsonValue create_request(const std::string& id, const std::string& out = "out") const {
    core::JsonValue request = core::JsonValue::object();
    request.add("id", id);
    request.add("input", input_.native());
    request.add("profile", profile_.native());
    request.add("outputDir", (scratch_ / out).native());
    request.add("symbol", "EURUSD");
    request.add("digits", 5);
    request.add("fxtTimeframes", json(R"(["H1"])"));
    request.add("hstTimeframes", json(R"(["M1"])"));
    request.add("settings",
                *core::job_execution_settings_to_value(job_fixtures::small_job_settings()));
    core::JsonValue args = core::JsonValue::object();
    args.add("request", std::move(request));
    return args;
  }

  core::JsonValue start_args(const std::string& id, std::string_view mode,
                             ChannelId channel) const {
    core::JsonValue args = core::JsonValue::object();
    args.add("jobId", id);
    args.add("mode", mode);
    args.add("onEvent", channel_argument(channel));
    return args;
  }

  core::testing_support::ScratchDir scratch_{"mirok-app"};
  fs::path data_dir_;
  fs::path input_;
  fs::path profile_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<AppState> state_;
};

}  // namespace mirok::desktop::testing_support
