#include "mirok/desktop/dispatcher.h"

#include "mirok/desktop/job_notification_delivery.h"

#include <algorithm>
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

// Where a text holding U+0000 sits inside an argument's value: "" for the value itself,
// else the way down to it (".settings.rejectPath", ".inputs[1]"). Nothing when no text
// holds one.
std::optional<std::string> find_nul_text(const core::JsonValue& value) {
  switch (value.type()) {
    case core::JsonValue::Type::String:
      if (value.as_string().find('\0') == std::string::npos) return std::nullopt;
      return std::string();
    case core::JsonValue::Type::Array: {
      const auto& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto inner = find_nul_text(items[i])) return fmt::format("[{}]{}", i, *inner);
      }
      return std::nullopt;
    }
    case core::JsonValue::Type::Object:
      for (const core::JsonValue::Member& member : value.as_object()) {
        if (auto inner = find_nul_text(member.value)) {
          return fmt::format(".{}{}", member.key, *inner);
        }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A character starts at every byte that is not a UTF-8 continuation byte, so a cut there
// never splits a well-formed sequence (and leaves an ill-formed one no worse).
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// Byte offset after the first `count` characters of `text` (text.size() when shorter).
std::size_t after_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_character(text[i]) && seen++ == count) return i;
  }
  return text.size();
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += starts_character(byte) ? 1 : 0;
  return count;
}

// `text` kept to its first `head` and last `tail` characters around an ellipsis when it
// has more than `limit` characters.
void append_cut(std::string& out, std::string_view text, std::size_t limit, std::size_t head,
                std::size_t tail) {
  const std::size_t characters = character_count(text);
  if (characters <= limit) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, after_characters(text, head)));
  out.append(kCutMark);
  out.append(text.substr(after_characters(text, characters - tail)));
}

bool is_blank(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

}  // namespace

std::string shorten_long_values(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLongMessageCharacters * 4));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    const bool blank = is_blank(text[i]);
    while (end < text.size() && is_blank(text[end]) == blank) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (blank) {
      out.append(run);
    } else {
      append_cut(out, run, kLongValueCharacters, kLongValueCharacters * 3 / 4,
                 kLongValueCharacters / 4);
    }
    i = end;
  }
  // Many short values can still add up to a text no page can show.
  if (character_count(out) <= kLongMessageCharacters) return out;
  std::string whole;
  append_cut(whole, out, kLongMessageCharacters, kLongMessageCharacters * 3 / 4,
             kLongMessageCharacters / 4);
  return whole;
}

std::string command_not_found_text(std::string_view name) {
  return shorten_long_values(fmt::format(kCommandNotFoundText, name));
}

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
  // A NUL ends a path at every system call, so ".../victim\u0000.json" would name
  // ".../victim"; no id, name or label has a use for one either. Refused here, before any
  // command sees the value, whatever its kind.
  if (auto where = find_nul_text(*member)) {
    return ArgumentError{
        fmt::format(kInvalidArgumentText, key, command_, fmt::format(kNulTextDetail, key, *where))};
  }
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

namespace {

CommandAnswer run_handler(const CommandHandler& handler, CommandCall& call) {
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

}  // namespace

CommandAnswer run_command_handler(const CommandHandler& handler, CommandCall& call) {
  CommandAnswer answer = run_handler(handler, call);
  // Every error text passes here: an id, path or URL echoed from a 10 MB argument must
  // not come back whole.
  if (!answer) return shorten_long_values(answer.error());
  return answer;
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
