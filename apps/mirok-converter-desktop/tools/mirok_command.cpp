// mirok-command: runs one page command through the application's own set-up and
// dispatcher, without a window. A development and test tool.
//
//   mirok-command [--data-dir DIR] NAME [ARGS-JSON]
//
// The answer goes to standard output as one JSON line; every global event and channel
// message goes to standard error as a JSON line ({"event":…,"payload":…} or
// {"channel":…,"message":…}). A task command gets its `onEvent` channel from the tool,
// which then waits for the `terminal` message. Exit status: 0 for a result, 1 for an
// error text (or a failed start, or a data folder that another process holds), 2 for a
// usage error. SIGINT and SIGTERM run the
// orderly shutdown.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/json.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/dispatcher.h"

namespace {

namespace fs = std::filesystem;
using mirok::core::JsonValue;
using namespace mirok::desktop;

constexpr int kExitAnsweredError = 1;
constexpr int kExitUsage = 2;
// The channel the tool hands to a task command.
constexpr ChannelId kToolChannel = 1;

constexpr std::string_view kUsage =
    "usage: mirok-command [--data-dir DIR] NAME [ARGS-JSON]\n"
    "  Runs the page command NAME with the JSON object ARGS-JSON (default {}).\n"
    "  The answer is printed on standard output, events and channel messages on\n"
    "  standard error. A task command's onEvent channel is supplied by the tool.\n";

std::string compact(const JsonValue& value) {
  return mirok::core::write_json(value, {mirok::core::JsonStyle::Compact});
}

// A JSON text as a value; text that is not JSON stays a string.
JsonValue as_value(const std::string& text) {
  auto parsed = mirok::core::parse_json(text);
  return parsed ? std::move(parsed).value() : JsonValue(text);
}

// The host of the tool: prints what the application sends and records the end of the
// tool's channel and the exit request.
class ToolShell final : public Shell {
 public:
  mirok::core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                             const std::string& payload) override {
    JsonValue line = JsonValue::object();
    line.add("event", event);
    line.add("payload", as_value(payload));
    print_line(compact(line));
    return {};
  }

  mirok::core::Expected<void, std::string> send_channel_message(
      ChannelId channel, const std::string& message) override {
    JsonValue value = as_value(message);
    const JsonValue* type = value.find("type");
    const bool terminal = type != nullptr && type->is_string() && type->as_string() == "terminal";
    JsonValue line = JsonValue::object();
    line.add("channel", channel);
    line.add("message", std::move(value));
    print_line(compact(line));
    std::lock_guard lock(mutex_);
    if (channel == kToolChannel) {
      channel_used_ = true;
      terminal_seen_ = terminal_seen_ || terminal;
    }
    changed_.notify_all();
    return {};
  }

  void end_channel(ChannelId channel) override {
    std::lock_guard lock(mutex_);
    if (channel == kToolChannel) channel_ended_ = true;
    changed_.notify_all();
  }

  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    changed_.notify_all();
  }

  void answer(std::string line, bool ok) {
    print_to(stdout, line);
    std::lock_guard lock(mutex_);
    answered_ok_ = ok;
    changed_.notify_all();
  }

  // Waits for the answer; then, when the command started something on the tool's
  // channel, for its terminal message; for `wait_for_exit`, for the exit request. An
  // exit request ends every wait. Answers whether the command answered a result.
  bool wait(bool wait_for_exit) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_ok_.has_value() || exit_code_.has_value(); });
    changed_.wait(lock, [&] {
      if (exit_code_) return true;
      if (wait_for_exit) return false;
      return !*answered_ok_ || !channel_used_ || terminal_seen_ || channel_ended_;
    });
    // force_exit answers just after its exit request; a start still in flight when a
    // signal's shutdown ends the process may never answer.
    if (!answered_ok_)
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return answered_ok_.has_value(); });
    if (!answered_ok_) {
      std::fputs("mirok-command: the application exited before the command answered\n", stderr);
      return false;
    }
    return *answered_ok_;
  }

 private:
  void print_line(const std::string& line) { print_to(stderr, line); }
  void print_to(std::FILE* stream, const std::string& line) {
    std::lock_guard lock(print_mutex_);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  }

  std::mutex print_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> answered_ok_;
  std::optional<int> exit_code_;
  bool channel_used_ = false;
  bool terminal_seen_ = false;
  bool channel_ended_ = false;
};

struct Options {
  std::optional<fs::path> data_dir;
  std::string command;
  std::string args = "{}";
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "--data-dir") {
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return std::nullopt;
    options.data_dir = fs::path(argv[i + 1]);
    i += 2;
  }
  if (i >= argc || argv[i][0] == '\0' || argv[i][0] == '-') return std::nullopt;
  options.command = argv[i++];
  if (i < argc) options.args = argv[i++];
  if (i < argc) return std::nullopt;
  return options;
}

int usage_error(std::string_view detail) {
  if (!detail.empty())
    std::fprintf(stderr, "mirok-command: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return kExitUsage;
}

// Ends the process without running static destructors: worker threads of a forced exit
// may still run, and the instance lock goes with the process.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return usage_error("");
  auto args = mirok::core::parse_json(options->args);
  if (!args) return usage_error(fmt::format("ARGS-JSON is not JSON: {}", args.error().message()));

  fs::path data_dir;
  fs::path local_dir;
  if (options->data_dir) {
    data_dir = *options->data_dir;
    local_dir = data_dir;
  } else {
    auto data = default_app_data_dir();
    auto local = default_local_app_data_dir();
    if (!data || !local) {
      std::fprintf(stderr, "mirok-command: %s\n", (!data ? data.error() : local.error()).c_str());
      return kExitAnsweredError;
    }
    data_dir = *data;
    local_dir = *local;
  }

  SingleInstanceLock::Outcome outcome{};
  auto lock = SingleInstanceLock::acquire(data_dir, outcome);
  if (!lock) {
    std::fprintf(stderr, "mirok-command: %s\n", lock.error().c_str());
    return kExitAnsweredError;
  }
  if (outcome == SingleInstanceLock::Outcome::HeldElsewhere) {
    const std::string text = fmt::format(kAnotherInstanceText, data_dir.native());
    std::fprintf(stderr, "%s\n", text.c_str());
    // The command did not run: a caller must not take that for its answer.
    return kExitAnsweredError;
  }

  // Signals go to one thread only, which turns them into the orderly shutdown.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto shell = std::make_shared<ToolShell>();
  auto dispatcher = std::make_shared<Dispatcher>(shell, std::make_shared<StateRegistry>());
  auto state = setup_application(*dispatcher, app_paths(data_dir, local_dir));
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    finish(kExitAnsweredError);
  }

  std::thread([dispatcher, signals] {
    int received = 0;
    while (sigwait(&signals, &received) == 0) {
      dispatcher->dispatch("shutdown_and_exit", JsonValue::object(), {});
    }
  }).detach();

  JsonValue call_args = std::move(args).value();
  const auto runs = dispatcher->runs(options->command);
  if (runs == CommandRuns::Task && call_args.is_object() && call_args.find("onEvent") == nullptr) {
    JsonValue channel = JsonValue::object();
    channel.add(std::string(kChannelIdMember), kToolChannel);
    call_args.add("onEvent", std::move(channel));
  }

  const bool known =
      dispatcher->dispatch(options->command, std::move(call_args), [shell](CommandAnswer answer) {
        const bool ok = answer.ok();
        shell->answer(compact(ok ? answer.value() : JsonValue(answer.error())), ok);
      });
  if (!known) {
    shell->answer(compact(JsonValue(command_not_found_text(options->command))), false);
  }
  const bool ok = shell->wait(known && options->command == "shutdown_and_exit");
  // Give a finished job's worker a moment to leave the registry before the process ends.
  (void)(*state)->job_manager.wait_until_idle(std::chrono::seconds(5));
  finish(ok ? kExitOk : kExitAnsweredError);
}
