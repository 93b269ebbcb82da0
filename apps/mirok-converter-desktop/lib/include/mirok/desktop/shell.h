// The narrow interface between the window host and everything of the application that
// needs no window. The host (GTK + WebKit, or a command-line tool or a test) implements
// `Shell`; the dispatcher, the job notification delivery, the close guard and the
// shutdown call it. Nothing on this side knows GTK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mirok/core/result.h"

namespace mirok::desktop {

// The id of a per-call channel that a page created for one command call. In the
// argument object a channel travels as {"channelId": <unsigned integer>}.
using ChannelId = std::uint64_t;
inline constexpr std::string_view kChannelIdMember = "channelId";

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUpdateHelperFailed = 1;
inline constexpr int kExitContextFailed = 101;

// What the host offers the application. Every method may be called from any thread:
// job workers, task threads, the serial command thread and the shutdown thread. The
// host keeps the order of the calls made by one thread (hand-over to its UI thread with
// g_main_context_invoke does).
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one event with a JSON text payload to all pages; an error text when the host
  // cannot.
  virtual core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                              const std::string& payload) = 0;

  // Sends one JSON text message on a page's per-call channel; messages of one channel
  // arrive in the order sent. An error text when the channel is gone.
  virtual core::Expected<void, std::string> send_channel_message(ChannelId channel,
                                                                 const std::string& message) = 0;
  // Nothing more will be sent on the channel (the end mark); called once, after the last
  // message, when the command's last holder of the channel lets it go.
  virtual void end_channel(ChannelId /*channel*/) {}
  // Ends the event loop; the host's clean-up runs and the process exits with `code`.
  // When the loop cannot be reached the host runs its clean-up and exits at once.
  virtual void request_exit(int code) = 0;
};

// The window events the application acts on; the host maps its own events onto them.
enum class WindowEvent : std::uint8_t {
  CloseRequested,  // the user asked to close the main window
  Other,           // anything else: ignored
};

// The window-event hook's answer.
enum class WindowEventResponse : std::uint8_t {
  Proceed,   // let the host go on (close the window)
  KeepOpen,  // refuse the close: tasks are running and the pages have been told
};

}  // namespace mirok::desktop
