/*
 * Serves desktop requests with GTK dialogs and GIO calls, and keeps the dark theme in step with
 * the desktop portal. Dialog methods return at once: each puts its callback on the heap and passes
 * it to a "response" handler, which takes ownership, releases the dialog and then delivers the
 * answer. Opening a URL and revealing files return their answer directly, though a reveal may
 * still be in progress over D-Bus. The handlers and D-Bus replies arrive through the GLib main
 * loop, so it has to keep running for them to be delivered.
 */
#include "desktop_services.h"

#include <gio/gio.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace mirok::desktop::window {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// State that must outlive the call that opened the chooser. It travels through the signal as a raw
// pointer, and on_chooser_response deletes it.
struct PendingChooser {
  HostServices::Done done;
  bool multiple = false;
};

// Anything but an accept leaves the answer default-constructed, which is how the caller sees a
// cancel. With multiple set, an accept gives an array even for one file; otherwise it gives a
// plain string.
void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  core::JsonValue answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (pending->multiple) {
      answer = core::JsonValue::array();
      for (GSList* f = files; f; f = f->next) answer.push(static_cast<const char*>(f->data));
    } else if (files) {
      answer = static_cast<const char*>(files->data);
    }
    // The list owns its strings, so both are freed, and only after the answer has been filled from
    // them.
    g_slist_free_full(files, g_free);
  }
  // Drop the reference from creation before calling done, so the callback may open another dialog
  // without this one still being held.
  g_object_unref(dialog);
  pending->done(std::move(answer));
}

}  // namespace

// GTK matches glob patterns case-sensitively, so each letter becomes a two-way set: "mp3" gives
// "*.[mM][pP]3". Pass the extension without its dot, because one is already in the prefix.
std::string case_insensitive_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // std::isalpha is undefined for negative values other than EOF, and a plain char can be
    // negative for non-ASCII bytes.
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern.push_back('[');
      pattern.push_back(static_cast<char>(std::tolower(u)));
      pattern.push_back(static_cast<char>(std::toupper(u)));
      pattern.push_back(']');
    } else {
      pattern.push_back(c);
    }
  }
  return pattern;
}

DesktopServices::DesktopServices(GtkWindow* parent,
                                 std::function<bool(const std::string&)> open_external)
    : parent_(parent), open_external_(std::move(open_external)) {}

void DesktopServices::open_dialog(const OpenDialogOptions& options, Done done) {
  // Null for the title and both button labels selects GTK's defaults.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent_,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  add_filters(chooser, options.filters);
  // Here the default path is used whole as the starting folder; save_dialog splits it into folder
  // and file name.
  if (options.default_path)
    gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The multiple flag is copied because options is only a reference and may be gone when the user
  // responds.
  auto* pending = new PendingChooser{std::move(done), options.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void DesktopServices::save_dialog(const SaveDialogOptions& options, Done done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK 3 leaves this off by default, and an existing file could then be chosen without a
  // question.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (options.default_path) {
    std::filesystem::path path(*options.default_path);
    // "/home/a/x.txt" sets the folder /home/a and the name x.txt. A relative "out/x.txt" sets only
    // the name, so the chooser picks the folder.
    if (path.has_parent_path() && path.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // A save yields one name, so the shared handler must answer with a string and not an array.
  auto* pending = new PendingChooser{std::move(done), false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void DesktopServices::message_dialog(const MessageDialogOptions& options, Done done) {
  // An unrecognised kind falls back to an information dialog.
  GtkMessageType type = options.kind == "error"     ? GTK_MESSAGE_ERROR
                        : options.kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
  // The message goes in as an argument to "%s", so a percent sign in it is shown as text and not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      options.ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", options.message.c_str());
  if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
  auto* pending = new Done(std::move(done));
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. Only
  // OK answers true; Cancel and closing the window both answer false.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     std::unique_ptr<Done> pending(static_cast<Done*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*pending)(core::JsonValue(response == GTK_RESPONSE_OK));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

// A string result carries the failure text, and a JsonValue means success.
PageAnswer DesktopServices::open_url(const std::string& url) {
  if (!open_external_(url)) return std::string("failed to open ") + url;
  return core::JsonValue();
}

PageAnswer DesktopServices::reveal_items(const std::vector<std::string>& paths) {
  // Return early, since paths.front() below needs at least one element.
  if (paths.empty()) return core::JsonValue();
  // The file manager's ShowItems selects the item; when nobody answers it, the folder is
  // opened instead.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : paths) {
    // g_filename_to_uri accepts only absolute paths. One that cannot be converted gives null and
    // is left out, and the rest are still shown.
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(p).c_str(), nullptr, nullptr);
    if (uri) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  std::string folder = std::filesystem::absolute(paths.front()).parent_path().string();
  // The reply arrives after this function has returned, so the callback needs its own heap copy,
  // which it deletes.
  auto* folder_copy = new std::string(folder);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto open_folder = [](const std::string& dir) {
    gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
    if (uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
  };
  if (!bus) {
    // g_variant_new would have consumed the builder. Without a bus that call never happens, so its
    // contents are freed by hand.
    g_variant_builder_clear(&uris);
    open_folder(folder);
    delete folder_copy;
    return core::JsonValue();
  }
  // The type "(ass)" is an array of strings followed by one string. The call waits at most 3000 ms
  // for a reply, and an error of any kind, a timeout included, leads to opening the folder of the
  // first path.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> dir(static_cast<std::string*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        g_error_free(error);
        gchar* uri = g_filename_to_uri(dir->c_str(), nullptr, nullptr);
        if (uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        g_free(uri);
      },
      folder_copy);
  // The pending call holds its own reference to the connection, so ours can go now.
  g_object_unref(bus);
  return core::JsonValue();
}

namespace {

// org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light, 0 no preference.
void apply_colour_scheme(GtkSettings* settings, GVariant* value) {
  // Takes ownership of value. The portal's Read reply nests one variant inside another while the
  // change signal does not, so layers are peeled until a plain value is left. Each inner value is
  // a new reference, which is why the outer one can be released first.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  // A value of another type leaves the current theme alone. Both 0 and 2 switch the dark
  // preference off.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", g_variant_get_uint32(value) == 1,
                 nullptr);
  }
  g_variant_unref(value);
}

}  // namespace

void watch_portal_colour_scheme(GtkSettings* settings) {
  GDBusProxy* portal = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", nullptr, nullptr);
  // Without a proxy the theme setting simply stays as it was.
  if (!portal) return;
  // Fetches the starting value, since the signal below reports only later changes. A failed or
  // late reply, after 2000 ms, changes nothing.
  g_dbus_proxy_call(
      portal, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
        if (!reply) return;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        apply_colour_scheme(static_cast<GtkSettings*>(data), value);
        g_variant_unref(reply);
      },
      settings);
  g_signal_connect(portal, "g-signal",
                   G_CALLBACK(+[](GDBusProxy*, const char*, const char* signal, GVariant* params,
                                  gpointer data) {
                     if (g_strcmp0(signal, "SettingChanged") != 0) return;
                     const char* ns = nullptr;
                     const char* key = nullptr;
                     GVariant* value = nullptr;
                     // "&s" borrows the strings from params, but "v" returns a new reference. It
                     // is released on both paths: by apply_colour_scheme when the setting matches,
                     // by the else branch when it does not.
                     g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                     if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 &&
                         g_strcmp0(key, "color-scheme") == 0) {
                       apply_colour_scheme(static_cast<GtkSettings*>(data), value);
                     } else if (value) {
                       g_variant_unref(value);
                     }
                   }),
                   settings);
  // The proxy lives as long as the process, like the settings it updates.
}

}  // namespace mirok::desktop::window
