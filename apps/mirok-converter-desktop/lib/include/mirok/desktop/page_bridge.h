// The program's side of the command bridge, the same for every host: a page call is a
// JSON text {"cmd": name, "args": {...}} answered once by a reply text
// {"ok": true, "value": …} or {"ok": false, "error": "…"}; the program's events and
// channel messages go out through an outbox that keeps the order in which they were
// posted, from any thread, and that the host empties on its own UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/shell.h"

namespace mirok::desktop {

using PageAnswer = CommandAnswer;

// The page-visible names of the host's own operations (not program commands).
inline constexpr std::string_view kDialogOpenOperation = "plugin:dialog|open";
inline constexpr std::string_view kDialogSaveOperation = "plugin:dialog|save";
inline constexpr std::string_view kDialogMessageOperation = "plugin:dialog|message";
inline constexpr std::string_view kOpenerOpenUrlOperation = "plugin:opener|open_url";
inline constexpr std::string_view kOpenerRevealOperation = "plugin:opener|reveal_item_in_dir";

inline constexpr std::string_view kMalformedCallText = "malformed command bridge call";
inline constexpr std::string_view kOpenerRefusedText = "the opener does not open this address: ";

std::string page_reply(const PageAnswer& answer);

// Events and channel messages on their way to the page, in posting order. `wake` is
// called when the outbox turns non-empty; the host then calls take_batch on its UI thread.
class PageOutbox {
 public:
  explicit PageOutbox(std::function<void()> wake);

  void post_event(std::string_view event, const std::string& payload_json);
  // Channel messages are numbered per channel from 0, so the page can restore their order.
  void post_channel_message(std::uint64_t channel, const std::string& message_json);
  // The end mark carries the number of messages sent on the channel.
  void end_channel(std::uint64_t channel);
  // Everything posted so far as one JSON array text; empty when nothing is waiting.
  std::string take_batch();

 private:
  void post(const std::function<std::string()>& make_message);

  std::function<void()> wake_;
  std::mutex mutex_;
  std::vector<std::string> pending_;
  std::map<std::uint64_t, std::uint64_t> channel_counts_;
};

// The shell the application sees, over a host's outbox: events and channel messages are
// posted in call order; the exit request goes to the host.
class OutboxShell : public Shell {
 public:
  OutboxShell(std::shared_ptr<PageOutbox> outbox, std::function<void(int)> exit);

  core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                      const std::string& payload) override;
  core::Expected<void, std::string> send_channel_message(ChannelId channel,
                                                         const std::string& message) override;
  void end_channel(ChannelId channel) override;
  void request_exit(int code) override;

 private:
  std::shared_ptr<PageOutbox> outbox_;
  std::function<void(int)> exit_;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

struct SaveDialogOptions {
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // info, warning, error
  bool ok_cancel = false;
};

// What the host does for the pages besides the commands. Dialogs answer later through
// `done`: open answers null (cancelled), a path, or a list of paths; save answers null
// or a path; a message box answers true (OK) or false.
class HostServices {
 public:
  using Done = std::function<void(PageAnswer)>;
  virtual ~HostServices() = default;
  virtual void open_dialog(const OpenDialogOptions& options, Done done) = 0;
  virtual void save_dialog(const SaveDialogOptions& options, Done done) = 0;
  virtual void message_dialog(const MessageDialogOptions& options, Done done) = 0;
  // Called only for addresses that opener_url_allowed accepts.
  virtual PageAnswer open_url(const std::string& url) = 0;
  virtual PageAnswer reveal_items(const std::vector<std::string>& paths) = 0;
};

// Hands a program command to the dispatcher; false for a name it does not know.
using CommandDispatch = std::function<bool(std::string name, core::JsonValue args,
                                           std::function<void(PageAnswer)> done)>;

// The dispatcher as the bridge calls it.
CommandDispatch dispatch_to(std::shared_ptr<Dispatcher> dispatcher);

// Answers one page call exactly once through `reply`: host operations by `services`,
// anything else by `dispatch` (an unknown name with the not-found text).
void handle_page_call(std::string_view call_text, const CommandDispatch& dispatch,
                      HostServices& services, std::function<void(std::string)> reply);

}  // namespace mirok::desktop
