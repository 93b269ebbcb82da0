// The command dispatcher: the one road from a page command to the code that answers it.
// A call is a command name, its JSON arguments and a completion that receives exactly
// one answer: the result as JSON, or one error text. Names match exactly. Synchronous
// commands run one after the other, in call order, on the dispatcher's serial thread
// (so a slow one never freezes the window); task commands each run on a thread of
// their own and may overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>

#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/shell.h"

namespace mirok::desktop {

// A command's answer: its result (null for a command without one) or its error text.
using CommandAnswer = core::Expected<core::JsonValue, std::string>;

// Where a command runs.
enum class CommandRuns : std::uint8_t {
  Serial,  // on the serial command thread, in call order
  Task,    // on a task thread of its own; its arguments are read there too
};

// A byte payload that the host received in place of an argument object; no command
// accepts one.
struct RawPayload {
  std::string bytes;
};
using CommandArguments = std::variant<core::JsonValue, RawPayload>;

// Receives the answer, once, on the thread that ran the command.
using CommandCompletion = std::function<void(CommandAnswer)>;

// The dispatcher's own texts (the command's name and the argument's key fill them).
inline constexpr std::string_view kCommandNotFoundText = "command {} not found";
inline constexpr std::string_view kMissingArgumentText = "command {} missing required key {}";
// key, command, the JSON reader's explanation
inline constexpr std::string_view kInvalidArgumentText = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kRawPayloadText =
    "command {} expected argument {} in a JSON object, but the call carried a byte payload";
// state type, command
inline constexpr std::string_view kStateMissingText = "state {} is not registered for command {}";
// The invalid-argument detail for a text holding U+0000: the key, then where inside the
// value ("" for the value itself, ".member", "[index]").
inline constexpr std::string_view kNulTextDetail = "`{}{}` contains a NUL character (U+0000)";

// Error texts keep each value (a run without blanks: an id, a path, a URL) to this many
// characters, and the whole text to the second number; what is cut becomes kCutMark.
inline constexpr std::size_t kLongValueCharacters = 256;
inline constexpr std::size_t kLongMessageCharacters = 4096;
inline constexpr std::string_view kCutMark = "…";

// `text` with every value longer than kLongValueCharacters cut to its first three
// quarters and last quarter around kCutMark, then the whole the same way when it is still
// longer than kLongMessageCharacters. Counts characters and cuts only between them, so
// UTF-8 stays whole.
std::string shorten_long_values(std::string_view text);

// kCommandNotFoundText for `name`, shortened as above.
std::string command_not_found_text(std::string_view name);

// One shared value per type, registered by the set-up and read by the commands that
// declare it.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  // Null when nothing of type T is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// A page's per-call channel as a command holds it. Copies share it; when the last copy
// goes away the host is told that the channel has ended.
class CommandChannel {
 public:
  CommandChannel(std::shared_ptr<Shell> shell, ChannelId id);

  ChannelId id() const noexcept;
  core::Expected<void, std::string> send(const std::string& message) const;
  // The form the job notification delivery takes (a JobEventChannel); it shares this
  // channel.
  std::function<core::Expected<void, std::string>(const std::string&)> as_job_event_channel() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Why an argument or a state could not be read: the text the call is answered with.
struct ArgumentError {
  std::string text;
};

// One call being answered: reads its arguments by key with the dispatcher's texts and
// gives the command the registered state and the host.
class CommandCall {
 public:
  template <class T>
  using Read = core::Expected<T, ArgumentError>;

  CommandCall(std::string command, CommandArguments args, std::shared_ptr<Shell> shell,
              std::shared_ptr<const StateRegistry> states);

  const std::string& command() const noexcept { return command_; }
  Shell& shell() const noexcept { return *shell_; }
  const std::shared_ptr<Shell>& shell_handle() const noexcept { return shell_; }

  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<std::filesystem::path> path(std::string_view key) const;
  Read<std::uint32_t> count(std::string_view key) const;
  Read<std::optional<std::uint32_t>> optional_count(std::string_view key) const;
  Read<CommandChannel> channel(std::string_view key) const;
  // A record: `reader` gets the member's value; its JSON error becomes the
  // invalid-argument text.
  template <class T>
  Read<T> record(std::string_view key,
                 const std::function<core::JsonResult<T>(const core::JsonValue&)>& reader) const {
    auto value = required_value(key);
    if (!value) return std::move(value).error();
    auto read = reader(**value);
    if (!read) return ArgumentError{invalid_argument(key, read.error())};
    return std::move(read).value();
  }
  // Absent or null: no value.
  template <class T>
  Read<std::optional<T>> optional_record(
      std::string_view key,
      const std::function<core::JsonResult<T>(const core::JsonValue&)>& reader) const {
    auto value = optional_value(key);
    if (!value) return std::move(value).error();
    if (*value == nullptr) return std::optional<T>();
    auto read = reader(**value);
    if (!read) return ArgumentError{invalid_argument(key, read.error())};
    return std::optional<T>(std::move(read).value());
  }
  // The registered state of type T; `type_name` names it in the state-missing text.
  template <class T>
  Read<std::shared_ptr<T>> state(std::string_view type_name) const {
    auto state = states_ ? states_->get<T>() : nullptr;
    if (!state) return ArgumentError{state_missing(type_name)};
    return state;
  }

 private:
  // The member's value (JSON null included), or the missing-argument or raw-payload text.
  Read<const core::JsonValue*> required_value(std::string_view key) const;
  // The member's value, or null when absent or JSON null.
  Read<const core::JsonValue*> optional_value(std::string_view key) const;
  std::string invalid_argument(std::string_view key, const core::JsonError& error) const;
  std::string state_missing(std::string_view type_name) const;

  std::string command_;
  CommandArguments args_;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<const StateRegistry> states_;
};

// The body of one command: reads its arguments from the call and answers.
using CommandHandler = std::function<CommandAnswer(CommandCall&)>;

// Owns the command table and the serial command thread. Register every command before
// the first dispatch. Destroying it answers the synchronous calls still queued, then
// stops the thread; task threads own what they use and may outlive it.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<Shell> shell, std::shared_ptr<StateRegistry> states);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A second registration of a name replaces the first.
  void add_command(std::string name, CommandRuns runs, CommandHandler handler);
  // Where the named command runs; nullopt for a name nobody registered.
  std::optional<CommandRuns> runs(std::string_view name) const;

  // False (and `done` is never called) for an unknown name; the host answers with
  // kCommandNotFoundText. Otherwise the call is queued or handed to a task and `done`
  // receives its one answer later.
  bool dispatch(std::string name, CommandArguments args, CommandCompletion done);

  const std::shared_ptr<StateRegistry>& states() const noexcept { return states_; }
  const std::shared_ptr<Shell>& shell() const noexcept { return shell_; }

 private:
  struct Entry {
    CommandRuns runs = CommandRuns::Serial;
    CommandHandler handler;
  };
  struct SerialQueue;

  std::shared_ptr<Shell> shell_;
  std::shared_ptr<StateRegistry> states_;
  std::map<std::string, Entry, std::less<>> commands_;
  std::unique_ptr<SerialQueue> serial_;
};

// Runs one handler for `call` and turns an escaping exception into an error text, so
// that every call is answered; a result holding text that is not UTF-8 (a path) cannot
// travel as JSON and answers "path contains invalid UTF-8 characters". Error texts come
// back with their long values cut (shorten_long_values).
CommandAnswer run_command_handler(const CommandHandler& handler, CommandCall& call);

// Registers every command this application has today: job, application info and
// recovery, close guard and shutdown, built-in catalogue. Later areas add their own
// register_*_commands beside these.
void register_app_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop

// Inside a command handler: declares LHS from the CommandCall::Read EXPR, or answers the
// call with its argument error.
#define MIROK_ARG(lhs, expr) MIROK_ARG_IMPL(MIROK_CONCAT(mirok_arg_, __LINE__), lhs, expr)
#define MIROK_ARG_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                    \
  if (!tmp) {                           \
    return std::move(tmp).error().text; \
  }                                     \
  lhs = std::move(tmp).value()
