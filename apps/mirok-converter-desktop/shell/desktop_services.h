// What the window does for the pages besides the commands, with the desktop's own
// facilities: native file and save choosers, message boxes, opening addresses with the
// desktop's handler and revealing files in the file manager. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "mirok/desktop/page_bridge.h"

namespace mirok::desktop::window {

class DesktopServices : public HostServices {
 public:
  DesktopServices(GtkWindow* parent, std::function<bool(const std::string&)> open_external);

  void open_dialog(const OpenDialogOptions& options, Done done) override;
  void save_dialog(const SaveDialogOptions& options, Done done) override;
  void message_dialog(const MessageDialogOptions& options, Done done) override;
  PageAnswer open_url(const std::string& url) override;
  PageAnswer reveal_items(const std::vector<std::string>& paths) override;

 private:
  GtkWindow* parent_;
  std::function<bool(const std::string&)> open_external_;
};

// A file-name pattern that matches the extension in any letter case ("csv" → "*.[cC][sS][vV]").
std::string case_insensitive_pattern(const std::string& extension);

// Keeps `settings`' prefer-dark flag on the desktop's colour-scheme preference, read from
// the settings portal and followed while it changes. Without a portal nothing changes.
void watch_portal_colour_scheme(GtkSettings* settings);

}  // namespace mirok::desktop::window
