/*
 * Carries calls from the page to native services and messages from native code back to the page. A
 * call text is parsed, answered by a built-in dialog or opener operation or else passed to the
 * command dispatch, and its result is returned as a JSON reply. In the other direction, events and
 * channel messages collect in a mutex-guarded outbox, which wakes its consumer and is emptied in
 * batches. The shell adapter feeds that outbox.
 */
#include "mirok/desktop/page_bridge.h"

#include <memory>
#include <utility>

#include "mirok/desktop/app_config.h"

namespace mirok::desktop {

// Gives the page one of two shapes, told apart by "ok": a value inserted as JSON, or an error text
// escaped as a JSON string.
std::string page_reply(const PageAnswer& answer) {
  std::string out;
  if (answer) {
    out.append(R"({"ok":true,"value":)");
    core::append_json(out, *answer, {core::JsonStyle::Compact});
  } else {
    out.append(R"({"ok":false,"error":)");
    core::append_json_string(out, answer.error());
  }
  out.push_back('}');
  return out;
}

PageOutbox::PageOutbox(std::function<void()> wake) : wake_(std::move(wake)) {}

void PageOutbox::post(const std::function<std::string()>& make_message) {
  bool was_empty;
  {
    // Built under the lock: a channel's index and its place in the queue go together.
    std::lock_guard lock(mutex_);
    was_empty = pending_.empty();
    pending_.push_back(make_message());
  }
  // One wake covers everything queued until the next take_batch, so a consumer that ignores it
  // gets no further wake while messages are pending. It is called after the lock is released,
  // because a callback that takes the batch at once needs the same mutex.
  if (was_empty && wake_) wake_();
}

void PageOutbox::post_event(std::string_view event, const std::string& payload_json) {
  post([&] {
    std::string message(R"({"type":"event","event":)");
    core::append_json_string(message, event);
    message.append(R"(,"payload":)");
    // The payload travels as a string holding JSON, not as a nested value: {"a":1} is sent as
    // "{\"a\":1}", so the receiver has to parse it a second time. Channel messages are wrapped the
    // same way.
    core::append_json_string(message, payload_json);
    message.push_back('}');
    return message;
  });
}

void PageOutbox::post_channel_message(std::uint64_t channel, const std::string& message_json) {
  post([&] {
    // A channel seen for the first time starts at zero, so its messages are numbered 0, 1, 2 in
    // queue order.
    std::uint64_t index = channel_counts_[channel]++;
    std::string message(R"({"type":"channel","channel":)");
    message.append(std::to_string(channel)).append(R"(,"index":)").append(std::to_string(index));
    message.append(R"(,"message":)");
    core::append_json_string(message, message_json);
    message.push_back('}');
    return message;
  });
}

// The count tells the receiver how many messages belong to the channel: after indexes 0, 1 and 2
// it is 3, and for a channel that sent nothing it is 0. The entry is erased, so a later message
// under the same id would start again at index 0.
void PageOutbox::end_channel(std::uint64_t channel) {
  post([&] {
    std::uint64_t count = 0;
    if (auto found = channel_counts_.find(channel); found != channel_counts_.end()) {
      count = found->second;
      channel_counts_.erase(found);
    }
    return R"({"type":"channel-end","channel":)" + std::to_string(channel) + R"(,"count":)" +
           std::to_string(count) + "}";
  });
}

// Swapping empties the queue in one step under the lock, so posting threads do not wait while the
// text is joined. The items are already JSON and only need commas and brackets. With nothing
// pending the result is an empty string, not "[]".
std::string PageOutbox::take_batch() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) return {};
  std::string batch("[");
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) batch.push_back(',');
    batch.append(taken[i]);
  }
  batch.push_back(']');
  return batch;
}

OutboxShell::OutboxShell(std::shared_ptr<PageOutbox> outbox, std::function<void(int)> exit)
    : outbox_(std::move(outbox)), exit_(std::move(exit)) {}

// Success means the event was queued; it says nothing about the page having received it.
core::Expected<void, std::string> OutboxShell::emit_global_event(std::string_view event,
                                                                 const std::string& payload) {
  outbox_->post_event(event, payload);
  return {};
}

core::Expected<void, std::string> OutboxShell::send_channel_message(ChannelId channel,
                                                                    const std::string& message) {
  outbox_->post_channel_message(channel, message);
  return {};
}

void OutboxShell::end_channel(ChannelId channel) { outbox_->end_channel(channel); }

void OutboxShell::request_exit(int code) {
  if (exit_) exit_(code);
}

// The returned function shares ownership of the dispatcher and so keeps it alive. Its boolean
// result is what handle_page_call uses to detect an unknown command.
CommandDispatch dispatch_to(std::shared_ptr<Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](std::string name, core::JsonValue args,
                                              std::function<void(PageAnswer)> done) {
    return dispatcher->dispatch(std::move(name), CommandArguments(std::move(args)),
                                std::move(done));
  };
}

namespace {

// A value of another type counts as absent, so callers fall back to their defaults instead of
// reporting an error.
std::optional<std::string> optional_string(const core::JsonValue& object, std::string_view key) {
  const core::JsonValue* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const core::JsonValue& object, std::string_view key) {
  const core::JsonValue* v = object.find(key);
  return v && v->is_bool() && v->as_bool();
}

std::vector<FileFilter> read_filters(const core::JsonValue& options) {
  std::vector<FileFilter> filters;
  const core::JsonValue* list = options.find("filters");
  if (!list || !list->is_array()) return filters;
  for (const auto& item : list->as_array()) {
    FileFilter filter;
    filter.name = optional_string(item, "name").value_or("");
    if (const auto* exts = item.find("extensions"); exts && exts->is_array()) {
      for (const auto& ext : exts->as_array()) {
        if (ext.is_string()) filter.extensions.push_back(ext.as_string());
      }
    }
    // A filter without a name or extensions is still kept; only extension entries that are not
    // strings are dropped.
    filters.push_back(std::move(filter));
  }
  return filters;
}

std::vector<std::string> read_paths(const core::JsonValue& args) {
  std::vector<std::string> paths;
  if (const auto* list = args.find("paths"); list && list->is_array()) {
    for (const auto& p : list->as_array()) {
      if (p.is_string()) paths.push_back(p.as_string());
    }
  }
  return paths;
}

}  // namespace

// Built-in operation names are compared first, so a dispatcher command of the same name would
// never be reached. Dialog calls receive the answer function as their callback, while opener calls
// are answered directly from the returned result.
void handle_page_call(std::string_view call_text, const CommandDispatch& dispatch,
                      HostServices& services, std::function<void(std::string)> reply) {
  // The reply goes out once, whoever answers.
  auto answer = [reply = std::move(reply)](PageAnswer result) { reply(page_reply(result)); };

  auto parsed = core::parse_json(call_text);
  if (!parsed || !parsed->is_object()) return answer(std::string(kMalformedCallText));
  const core::JsonValue* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) return answer(std::string(kMalformedCallText));
  std::string name = cmd->as_string();
  core::JsonValue args;
  if (const core::JsonValue* found = parsed->find("args")) args = *found;
  // A missing "options" becomes an empty object, so the readers below yield false, no filters and
  // no default path.
  core::JsonValue options =
      args.find("options") ? *args.find("options") : core::JsonValue::object();

  if (name == kDialogOpenOperation) {
    OpenDialogOptions open;
    open.multiple = flag(options, "multiple");
    open.directory = flag(options, "directory");
    open.filters = read_filters(options);
    open.default_path = optional_string(options, "defaultPath");
    return services.open_dialog(open, answer);
  }
  if (name == kDialogSaveOperation) {
    SaveDialogOptions save;
    save.filters = read_filters(options);
    save.default_path = optional_string(options, "defaultPath");
    return services.save_dialog(save, answer);
  }
  if (name == kDialogMessageOperation) {
    MessageDialogOptions message;
    message.message = optional_string(args, "message").value_or("");
    message.title = optional_string(args, "title");
    message.kind = optional_string(args, "kind").value_or("info");
    message.ok_cancel = optional_string(args, "buttons").value_or("") == "OkCancel";
    return services.message_dialog(message, answer);
  }
  if (name == kOpenerOpenUrlOperation) {
    std::string url = optional_string(args, "url").value_or("");
    // The check runs before the service sees the URL. A missing url becomes an empty string, which
    // matches no prefix and is refused too.
    if (!opener_url_allowed(url)) {
      return answer(shorten_long_values(std::string(kOpenerRefusedText) + url));
    }
    return answer(services.open_url(url));
  }
  if (name == kOpenerRevealOperation) return answer(services.reveal_items(read_paths(args)));

  // Both the completion callback and the not-found branch need the answer function, so they share
  // one copy. A dispatch that returns false must not also call its callback, or the page would get
  // two replies. The name is passed without a move because the not-found text still needs it.
  auto shared = std::make_shared<decltype(answer)>(std::move(answer));
  if (!dispatch ||
      !dispatch(name, std::move(args), [shared](PageAnswer a) { (*shared)(std::move(a)); })) {
    (*shared)(command_not_found_text(name));
  }
}

}  // namespace mirok::desktop
