// The window: GTK 3 + WebKitGTK behind the desktop shell interface. It creates the window
// "main" from the application configuration, serves the embedded pages on the "mirok"
// scheme with the content security policy, carries the command bridge, hands events
// and channel messages to the page on the GTK thread in the order they were sent, guards
// the close, keeps the page on the application's own origin and answers SIGTERM and
// SIGINT with an orderly shutdown.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mirok/core/result.h"
#include "mirok/desktop/app_config.h"
#include "mirok/desktop/app_state.h"
#include "mirok/desktop/job_manager.h"

namespace mirok::desktop::window {

struct WindowHostOptions {
  std::filesystem::path data_dir;        // the application-data folder
  std::filesystem::path local_data_dir;  // the local one (updates)
  JobManagerOptions job_options;
  // Opens a web, mail or telephone address with the desktop's handler; the default shows
  // it with gtk_show_uri_on_window. True when handed over.
  std::function<bool(const std::string& url)> open_external;
  // Called on the GTK thread once the program asked to exit; the default quits the
  // application that owns the window.
  std::function<void(int code)> on_exit;
};

class WindowHost {
 public:
  WindowHost(AppContext context, WindowHostOptions options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Creates the window "main" (the page starts loading), then runs the set-up on this
  // thread; the bridge serves no command before it returns. The set-up's error text on
  // failure. `app` may be null (tests). From here until the host goes, SIGTERM and
  // SIGINT stop every task at a checkpoint and then ask to exit 0.
  core::Expected<void, std::string> start(GtkApplication* app);

  GtkWindow* window() const;
  WebKitWebView* web_view() const;
  const std::shared_ptr<AppState>& state() const;
  // The exit code the program asked for; 0 when the window simply closed.
  int exit_code() const;
  // Raises the window (a second start of the program).
  void present();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The local paths of a text/uri-list drop: file URIs only, percent-decoded.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

}  // namespace mirok::desktop::window
