#include "mirok/desktop/dispatcher.h"

#include "mirok/desktop/job_notification_delivery.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace {

// Task threads get the default worker stack.
constexpr std::size_t kTaskStackBytes = 2 * 1024 * 1024;

// Only paths can bring bytes that are not UTF-8 into an answer; JSON cannot carry them.
constexpr std::string_view kInvalidUtf8Text = "path contains invalid UTF-8 characters";

bool all_text_is_utf8(const core::JsonValue& value) {
  switch (value.type()) {
    case core::JsonValue::Type::String:
      return core::is_valid_utf8(value.as_string());
    case core::JsonValue::Type::Array:
      for (const core::JsonValue& item : value.as_array()) {
        if (!all_text_is_utf8(item)) return false;
      }
      return true;
    case core::JsonValue::Type::Object:
      for (const core::JsonValue::Member& member : value.as_object()) {
        if (!core::is_valid_utf8(member.key) || !all_text_is_utf8(member.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

// --- CommandChannel -------------------------------------------------------------

struct CommandChannel::State {
  std::shared_ptr<Shell> shell;
  ChannelId id = 0;
  ~State() {
    if (shell) shell->end_channel(id);
  }
};

CommandChannel::CommandChannel(std::shared_ptr<Shell> shell, ChannelId id)
    : state_(std::make_shared<State>()) {
  state_->shell = std::move(shell);
  state_->id = id;
}

ChannelId CommandChannel::id() const noexcept { return state_->id; }

core::Expected<void, std::string> CommandChannel::send(const std::string& message) const {
  if (!state_->shell) return std::string("no application shell");
  return state_->shell->send_channel_message(state_->id, message);
}

JobEventChannel CommandChannel::as_job_event_channel() const {
  return [channel = *this](const std::string& message) { return channel.send(message); };
}

// --- CommandCall ------------------------------------------------------------------

CommandCall::CommandCall(std::string command, CommandArguments args, std::shared_ptr<Shell> shell,
                         std::shared_ptr<const StateRegistry> states)
    : command_(std::move(command)),
      args_(std::move(args)),
      shell_(std::move(shell)),
      states_(std::move(states)) {}

CommandCall::Read<const core::JsonValue*> CommandCall::required_value(std::string_view key) const {
  auto value = optional_value(key);
  if (!value) return value;
  const auto* args = std::get_if<core::JsonValue>(&args_);
  const core::JsonValue* member = args ? args->find(key) : nullptr;
  if (member == nullptr) return ArgumentError{fmt::format(kMissingArgumentText, command_, key)};
  return member;
}

CommandCall::Read<const core::JsonValue*> CommandCall::optional_value(std::string_view key) const {
  if (std::holds_alternative<RawPayload>(args_)) {
    return ArgumentError{fmt::format(kRawPayloadText, command_, key)};
  }
  const core::JsonValue* member = std::get<core::JsonValue>(args_).find(key);
  if (member == nullptr || member->is_null()) return static_cast<const core::JsonValue*>(nullptr);
  return member;
}

std::string CommandCall::invalid_argument(std::string_view key,
                                          const core::JsonError& error) const {
  return fmt::format(kInvalidArgumentText, key, command_, error.message());
}

std::string CommandCall::state_missing(std::string_view type_name) const {
  return fmt::format(kStateMissingText, type_name, command_);
}

CommandCall::Read<std::string> CommandCall::text(std::string_view key) const {
  return record<std::string>(key, core::json_read_string);
}

CommandCall::Read<std::optional<std::string>> CommandCall::optional_text(
    std::string_view key) const {
  return optional_record<std::string>(key, core::json_read_string);
}

CommandCall::Read<std::filesystem::path> CommandCall::path(std::string_view key) const {
  auto text = this->text(key);
  if (!text) return std::move(text).error();
  return std::filesystem::path(std::move(text).value());
}

CommandCall::Read<std::uint32_t> CommandCall::count(std::string_view key) const {
  return record<std::uint32_t>(key, core::json_read_u32);
}

CommandCall::Read<std::optional<std::uint32_t>> CommandCall::optional_count(
    std::string_view key) const {
  return optional_record<std::uint32_t>(key, core::json_read_u32);
}

CommandCall::Read<CommandChannel> CommandCall::channel(std::string_view key) const {
  return record<CommandChannel>(
      key, [this](const core::JsonValue& value) -> core::JsonResult<CommandChannel> {
        if (!value.is_object()) return core::json_invalid_type(value, "a channel");
        const core::JsonValue* id = value.find(kChannelIdMember);
        if (id == nullptr) return core::json_missing_field(kChannelIdMember, value.position());
        auto number = core::json_read_u64(*id);
        if (!number) return std::move(number).error();
        return CommandChannel(shell_, *number);
      });
}

// --- Dispatcher -------------------------------------------------------------------

// One thread that runs the synchronous commands in the order they were dispatched.
struct Dispatcher::SerialQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  SerialQueue() {
    thread = std::thread([this] { loop(); });
  }
  ~SerialQueue() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }
  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }
  void loop() {
    pthread_setname_np(pthread_self(), "mirok-commands");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, and everything queued was answered
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

CommandAnswer run_command_handler(const CommandHandler& handler, CommandCall& call) {
  try {
    CommandAnswer answer = handler(call);
    if (answer && !all_text_is_utf8(*answer)) return std::string(kInvalidUtf8Text);
    return answer;
  } catch (const std::exception& error) {
    return fmt::format("command {} panicked: {}", call.command(), error.what());
  } catch (...) {
    return fmt::format("command {} panicked", call.command());
  }
}

Dispatcher::Dispatcher(std::shared_ptr<Shell> shell, std::shared_ptr<StateRegistry> states)
    : shell_(std::move(shell)),
      states_(std::move(states)),
      serial_(std::make_unique<SerialQueue>()) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add_command(std::string name, CommandRuns runs, CommandHandler handler) {
  commands_.insert_or_assign(std::move(name), Entry{runs, std::move(handler)});
}

std::optional<CommandRuns> Dispatcher::runs(std::string_view name) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) return std::nullopt;
  return found->second.runs;
}

bool Dispatcher::dispatch(std::string name, CommandArguments args, CommandCompletion done) {
  auto found = commands_.find(name);
  if (found == commands_.end()) return false;
  // Everything the call needs is copied into it: a task may outlive the dispatcher.
  struct Pending {
    CommandHandler handler;
    CommandCall call;
    CommandCompletion done;
    void answer(CommandAnswer answer) {
      if (done) done(std::move(answer));
    }
  };
  auto pending = std::make_shared<Pending>(
      Pending{found->second.handler, CommandCall(std::move(name), std::move(args), shell_, states_),
              std::move(done)});
  auto run = [pending] { pending->answer(run_command_handler(pending->handler, pending->call)); };
  if (found->second.runs == CommandRuns::Serial) {
    serial_->push(std::move(run));
    return true;
  }
  const int failed =
      core::platform::spawn_detached_thread("mirok-task", kTaskStackBytes, std::move(run));
  if (failed != 0) {
    // The task never ran; its call still gets its one answer.
    pending->answer("failed to start task: " + core::platform::os_error_text(failed));
  }
  return true;
}

}  // namespace mirok::desktop
