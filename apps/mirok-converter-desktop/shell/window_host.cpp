/*
 * Runs a GTK window around a WebKit view and carries traffic both ways between the page and the
 * program. Messages from the page go through handle_page_call, and the answers, like posted
 * events, return to the GTK thread before they touch WebKit. Core holds the shared state: GTK,
 * WebKit and signal callbacks get it as a raw pointer, while closures that may run later hold a
 * weak pointer and do nothing once it is gone. The order in start matters: the window, its
 * services and the page's origin are set before loading begins, and the application state is
 * filled last.
 */
#include "window_host.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

#include "desktop_services.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/close_guard.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/page_assets.h"
#include "mirok/desktop/page_bridge.h"

namespace mirok::desktop::window {

namespace {

// The detailed signal name in create_window repeats this text as a literal, so the two must change
// together or page messages no longer reach on_script_message.
constexpr const char* kMessageHandlerName = "mirok";
constexpr std::string_view kNotAppPageText =
    "the command bridge answers only the application's page";

// The web view's drag-and-drop events, as the pages listen to them.
constexpr std::string_view kDragEnterEvent = "mirok://drag-enter";
constexpr std::string_view kDragOverEvent = "mirok://drag-over";
constexpr std::string_view kDragDropEvent = "mirok://drag-drop";
constexpr std::string_view kDragLeaveEvent = "mirok://drag-leave";

// The trailing slash makes the prefix tests exact: without it an origin ending in "app" would also
// match one ending in "apple".
std::string page_base() { return std::string(kPageOrigin) + "/"; }

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(page_base()); }

// Where the window's page comes from: the embedded pages, or in a development build
// started with MIROK_PAGES_DEV_SERVER=1 the configuration's development server. A
// release build never loads it.
std::string page_location(const AppContext& context) {
#ifndef NDEBUG
  // g_strcmp0 accepts null, so an unset variable compares unequal and the embedded pages are used.
  if (g_strcmp0(g_getenv("MIROK_PAGES_DEV_SERVER"), "1") == 0) return context.dev_server.url();
#else
  (void)context;
#endif
  return page_base();
}

// Runs `fn` on the GTK thread while `core` lives; at once when already there. The
// default main context keeps the order of the calls made from one thread.
template <class Fn>
void on_gtk_thread(const std::weak_ptr<WindowHost::Core>& core, Fn fn) {
  // Lives on the heap because the call may run long after on_gtk_thread has returned.
  struct Call {
    std::weak_ptr<WindowHost::Core> core;
    Fn fn;
  };
  // A null context means the default one. The last argument frees the Call after it has run, and
  // also when its source is destroyed before running.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        // The locked pointer keeps Core alive until fn returns, even if the host lets go of it
        // meanwhile.
        if (auto alive = call->core.lock()) call->fn(*alive);
        return G_SOURCE_REMOVE;
      },
      new Call{core, std::move(fn)}, [](gpointer data) { delete static_cast<Call*>(data); });
}

}  // namespace

// Must be owned by a shared_ptr, because init and the command bridge take weak pointers from it.
// The GTK objects and flags are used on the GTK thread; other threads get here through
// on_gtk_thread.
struct WindowHost::Core : std::enable_shared_from_this<WindowHost::Core> {
  AppContext context;
  WindowHostOptions options;
  // Borrowed, and null when there is no application; exit then has nothing to quit.
  GtkApplication* app = nullptr;
  // Neither window nor view is a counted reference. The "destroy" handler sets both to null, so
  // code that can run after the window is gone has to test them first.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Core's own reference, released in the destructor.
  WebKitWebContext* web_context = nullptr;
  // False from the start of a load until it finishes; meanwhile batches stay in the outbox.
  bool page_loaded = false;
  std::string page_origin_base;  // the page's own origin, with a trailing '/'
  bool drag_inside = false;      // a file drag is over the page
  bool drop_awaited = false;     // a drop asked for its data

  int exit_code = 0;
  // The source ids are kept because on_termination_signal never removes its own source;
  // unwatch_termination_signals does.
  std::vector<guint> signal_sources;  // SIGTERM and SIGINT
  bool stopping_on_signal = false;

  std::shared_ptr<PageOutbox> outbox;
  std::shared_ptr<OutboxShell> shell;
  std::shared_ptr<Dispatcher> dispatcher;
  // Null until the set-up has succeeded. The close guard and the signal path both read null as "no
  // tasks to protect".
  std::shared_ptr<AppState> state;
  std::unique_ptr<DesktopServices> services;
  CommandDispatch dispatch;

  Core(AppContext c, WindowHostOptions o) : context(std::move(c)), options(std::move(o)) {}

  ~Core() {
    if (web_context) g_object_unref(web_context);
  }

  // Separate from the constructor because weak_from_this yields an empty pointer until a
  // shared_ptr owns the object.
  void init() {
    std::weak_ptr<Core> weak = weak_from_this();
    // Core owns the outbox, so a strong pointer in this callback would form a cycle and neither
    // would be freed. The same holds for the exit callback below.
    outbox = std::make_shared<PageOutbox>(
        [weak] { on_gtk_thread(weak, [](Core& core) { core.flush(); }); });
    shell = std::make_shared<OutboxShell>(
        outbox, [weak](int code) { on_gtk_thread(weak, [code](Core& core) { core.exit(code); }); });
    dispatcher = std::make_shared<Dispatcher>(shell, std::make_shared<StateRegistry>());
    dispatch = dispatch_to(dispatcher);
  }

  // Hands everything waiting to the page, once its bridge is there.
  void flush() {
    // Tested before take_batch, so a batch that cannot be delivered yet stays queued. The end of
    // the next load calls flush again.
    if (!view || !page_loaded) return;
    std::string batch = outbox->take_batch();
    if (batch.empty()) return;
    // The batch travels as a named argument of the function and not as part of the script text, so
    // quotes and line breaks in it need no escaping.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "batch", "s", batch.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__MIROK_HOST__) window.__MIROK_HOST__.deliver(batch);", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Stores the code first, so exit_code() reports it whichever way the program ends. With neither
  // a callback nor an application, storing it is all that happens.
  void exit(int code) {
    exit_code = code;
    if (options.on_exit) {
      options.on_exit(code);
    } else if (app) {
      g_application_quit(G_APPLICATION(app));
    }
  }

  void emit(std::string_view event, const std::string& payload) {
    outbox->post_event(event, payload);
  }

  // ---- pages on the custom scheme

  static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    std::string bridge;
    // An address outside the page base leaves the asset empty and gets the same not-found error as
    // a missing page.
    if (is_app_uri(uri) && path) {
      // The bridge script is generated on each request; other paths are looked up among the
      // embedded assets.
      if (std::string_view(path) == kHostBridgeKey) {
        bridge = host_bridge_script(*core->context.assets, HostTransport::WebKitMessageHandler);
        asset = ServedAsset{kHostBridgeKey, kHostBridgeMediaType, std::move(bridge)};
      } else {
        asset = find_page_asset(*core->context.assets, path);
      }
    }
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto size = static_cast<gint64>(asset->bytes.size());
    // g_bytes_new copies the data, so WebKit can go on reading the stream after the asset has gone
    // out of scope.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    std::string media_type(asset->media_type);
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The policy is built for the key of the page being served. Scripts, styles and images need
    // none of their own, since the policy of the document that loads them governs them.
    if (asset->key.ends_with(".html")) {
      std::string policy = content_security_policy(core->context, asset->key);
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response takes ownership of the headers, which is why they are missing from the releases
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the command bridge

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // The answer may be given long after this handler has returned, so both the script context and
    // the reply are kept by a reference. The answer closure releases both, so it must run at most
    // once.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto answer = [js, reply](const std::string& text) {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    // Frames are forbidden by the policy and navigation never leaves the application's
    // origin; a message while the main frame shows anything else is refused all the same.
    if (!core->on_page_origin(webkit_web_view_get_uri(core->view)) || !jsc_value_is_string(value)) {
      answer(page_reply(std::string(kNotAppPageText)));
      // True tells WebKit that the message is handled here, whether the reply has been sent
      // already or follows later.
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string call(text);
    g_free(text);
    std::weak_ptr<Core> weak = core->weak_from_this();
    // Answers come from the dispatcher's threads; the reply object belongs to the GTK
    // thread. A reply whose window is gone is dropped with the page.
    auto shared_answer = std::make_shared<decltype(answer)>(std::move(answer));
    // The callback may run on another thread, so it only moves the text into a closure for the GTK
    // thread, where the script value is created and returned.
    handle_page_call(
        call, core->dispatch, *core->services, [weak, shared_answer](std::string reply_text) {
          on_gtk_thread(weak, [shared_answer, reply_text = std::move(reply_text)](Core&) {
            (*shared_answer)(reply_text);
          });
        });
    return TRUE;
  }

  // ---- navigation lock

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Other decisions, such as those about a response, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window request never passes here, even for the application's own pages: it falls
    // through and is ignored, so no second view appears.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && core->on_page_origin(uri)) {
      return FALSE;
    }
    // Anything else would put a foreign page next to the command bridge: it goes to the
    // desktop's handler when the user clicked a link to a web, mail or telephone address,
    // else nowhere. A meta refresh, a form or a script moves the page without a click and
    // must not open the browser on its own.
    webkit_policy_decision_ignore(decision);
    if (uri && opener_url_allowed(uri) && started_by_a_click_on_a_link(action)) {
      core->open_external(uri);
    }
    // Stops the default handler from deciding again on the request just ignored.
    return TRUE;
  }

  // Both tests are needed. A script calling click() on a link gives a link navigation without a
  // user gesture, and a form sent by hand gives a gesture without a link navigation.
  static bool started_by_a_click_on_a_link(WebKitNavigationAction* action) {
    return webkit_navigation_action_get_navigation_type(action) ==
               WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
           webkit_navigation_action_is_user_gesture(action);
  }

  // Compares with the base the page was loaded from, which in a development build may be the
  // development server. Null, as before the first load, is not on the origin.
  bool on_page_origin(const char* uri) const {
    return uri && std::string_view(uri).starts_with(page_origin_base);
  }

  // A callback in the options replaces the GTK call entirely. Otherwise a failure is printed and
  // reported to the caller as false.
  bool open_external(const std::string& url) {
    if (options.open_external) return options.open_external(url);
    GError* error = nullptr;
    bool shown = gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error);
    if (error) {
      std::fprintf(stderr, "failed to open %s: %s\n", url.c_str(), error->message);
      g_error_free(error);
    }
    return shown;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // A new document has no bridge yet, so events posted during a reload wait and go out together
    // when it finishes.
    if (event == WEBKIT_LOAD_STARTED) core->page_loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) {
      core->page_loaded = true;
      core->flush();
    }
  }

  // ---- termination signals

  // SIGTERM and SIGINT take the road of shutdown_and_exit: every task stops at a
  // checkpoint, then the program exits 0. GLib hands the signal to this (the GTK) thread.
  void watch_termination_signals() {
    for (int signal : {SIGTERM, SIGINT}) {
      signal_sources.push_back(g_unix_signal_add(signal, &Core::on_termination_signal, this));
    }
  }

  // The sources carry a raw pointer to Core, so they must be removed before it goes. Clearing the
  // list makes a second call harmless.
  void unwatch_termination_signals() {
    for (guint source : signal_sources) g_source_remove(source);
    signal_sources.clear();
  }

  static gboolean on_termination_signal(gpointer data) {
    static_cast<Core*>(data)->shut_down_on_signal();
    // Keeps the source installed. Without it a second signal could get its default action and kill
    // the process in the middle of the stop, and the stored id would go stale.
    return G_SOURCE_CONTINUE;
  }

  void shut_down_on_signal() {
    // A repeated signal waits for the stop already under way.
    if (stopping_on_signal) return;
    stopping_on_signal = true;
    if (!state) {  // the set-up failed: nothing runs
      exit(kExitOk);
      return;
    }
    // On success this returns without exiting: the exit request comes later through the shell,
    // which leads back to exit on the GTK thread.
    if (auto started = shutdown_and_exit(state, shell); !started) {
      std::fprintf(stderr, "stopping the running tasks failed: %s\n", started.error().c_str());
      exit(1);
    }
  }

  // ---- close guard

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // False lets GTK go on and destroy the window; true, as returned when the guard answers
    // KeepOpen, cancels the close.
    if (!core->state) return FALSE;
    return on_window_event(*core->state, *core->shell, WindowEvent::CloseRequested) ==
           WindowEventResponse::KeepOpen;
  }

  // ---- dropped files

  static std::string drop_payload(const std::vector<std::string>& paths, int x, int y) {
    core::JsonValue payload = core::JsonValue::object();
    core::JsonValue list = core::JsonValue::array();
    for (const auto& p : paths) list.push(p);
    payload.add("paths", std::move(list));
    core::JsonValue position = core::JsonValue::object();
    position.add("x", x);
    position.add("y", y);
    payload.add("position", std::move(position));
    return core::write_json(payload, {core::JsonStyle::Compact});
  }

  // A drag that starts in the page itself stays WebKit's; files from anywhere else are ours.
  bool from_page(GdkDragContext* context) const {
    GtkWidget* source = gtk_drag_get_source_widget(context);
    return source && source == GTK_WIDGET(view);
  }

  static bool offers_uris(GdkDragContext* context) {
    // The target list belongs to the drag context and is not freed, but each atom name is a new
    // string that is.
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uri_list) return true;
    }
    return false;
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                                 gpointer data) {
    auto* core = static_cast<Core*>(data);
    // False passes the drag on to WebKit's own handling.
    if (core->from_page(context) || !offers_uris(context)) return FALSE;
    // The first motion is sent as an enter and later ones as over: moves at (5,5), (6,5) and (7,5)
    // give enter, over, over.
    core->emit(core->drag_inside ? kDragOverEvent : kDragEnterEvent, drop_payload({}, x, y));
    core->drag_inside = true;
    // Tells the source that a copy would be accepted here; without an accepted action a release
    // would not count as a drop.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // GTK also sends this just before a drop.
    if (core->from_page(context) || !core->drag_inside) return;
    core->drag_inside = false;
    core->emit(kDragLeaveEvent, "null");
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int, int, guint time,
                               gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->from_page(context) || !offers_uris(context)) return FALSE;
    // The data arrives later through "drag-data-received". The flag marks that this handler asked
    // for it, so on_drag_data leaves other deliveries to WebKit.
    core->drop_awaited = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    // Handled here, so the web view never navigates to the dropped file.
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, int x, int y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->from_page(context) || !core->drop_awaited) return;
    core->drop_awaited = false;
    std::vector<std::string> uris;
    // Null when the selection holds no URI list; the drop is then still reported, with no paths.
    if (gchar** list = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
      g_strfreev(list);
    }
    core->emit(kDragDropEvent, drop_payload(dropped_paths(uris), x, y));
    // Reports success but asks the source not to delete its data, as fits a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    // Keeps WebKit's own handler from processing the same data a second time.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }

  // ---- the window

  void create_window() {
    // Cookies, storage and cache of the web view stay under the application's data folder instead
    // of WebKit's shared default location.
    std::filesystem::path web_data = options.data_dir / "webview";
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", (web_data / "data").c_str(), "base-cache-directory",
        (web_data / "cache").c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    std::string scheme(kPageScheme);
    // Registered before any page is loaded, since the first request already uses this scheme.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Core::serve_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Secure means the pages are not treated as insecure content; CORS-enabled lets cross-origin
    // requests address the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::mirok",
                     G_CALLBACK(&Core::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kMessageHandlerName, nullptr);

    // Both properties can be set only at construction, so the context and the content manager must
    // be ready by now.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Core::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Core::on_load_changed), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Core::on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Core::on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Core::on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Core::on_drag_data), this);

    const WindowConfig& config = context.window;
    window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    // The mask puts only the minimum size into effect; the other fields of the geometry are
    // ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    set_icon();
    g_signal_connect(window, "delete-event", G_CALLBACK(&Core::on_delete), this);
    // Clearing the pointers makes flush stop quietly and keeps the host's destructor from
    // destroying the window twice.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* core = static_cast<Core*>(data);
                       core->window = nullptr;
                       core->view = nullptr;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // Needs the window, and must exist before the page can send a call, because on_script_message
    // dereferences it without a test.
    services = std::make_unique<DesktopServices>(
        GTK_WINDOW(window), [this](const std::string& url) { return open_external(url); });
    follow_system_colour_scheme();

    gtk_widget_show_all(window);
    // Must be set before loading starts: an empty prefix would match every address in
    // on_page_origin.
    page_origin_base = page_location(context);
    webkit_web_view_load_uri(view, (page_origin_base + config.page).c_str());
  }

  void set_icon() {
    auto mark = find_page_asset(*context.assets, "/app-mark.png");
    // A missing icon is tolerated, and the window keeps the default one.
    if (!mark) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Closing the loader completes the decoding, so the image is fetched only after both steps
    // succeed. It belongs to the loader; the window takes its own reference before the loader is
    // released.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(mark->bytes.data()),
                                mark->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }

  // The desktop's light or dark preference (the settings portal), followed live; the
  // web view takes prefers-color-scheme from GtkSettings.
  void follow_system_colour_scheme() { watch_portal_colour_scheme(gtk_settings_get_default()); }
};

WindowHost::WindowHost(AppContext context, WindowHostOptions options)
    : core_(std::make_shared<Core>(std::move(context), std::move(options))) {
  core_->init();
}

WindowHost::~WindowHost() {
  // Signals are cut off first, so none can start a shutdown while the window is being torn down.
  // Destroying the window then runs the handler that clears both pointers.
  core_->unwatch_termination_signals();
  if (core_->window) gtk_widget_destroy(core_->window);
}

core::Expected<void, std::string> WindowHost::start(GtkApplication* app) {
  core_->app = app;
  core_->watch_termination_signals();
  core_->create_window();
  auto state = setup_application(*core_->dispatcher,
                                 app_paths(core_->options.data_dir, core_->options.local_data_dir),
                                 core_->options.job_options);
  // After a failure the window still exists and the state stays null, so closing it is not held
  // back.
  if (!state) return std::move(state).error();
  core_->state = std::move(state).value();
  return {};
}

GtkWindow* WindowHost::window() const { return GTK_WINDOW(core_->window); }
WebKitWebView* WindowHost::web_view() const { return core_->view; }
const std::shared_ptr<AppState>& WindowHost::state() const { return core_->state; }
int WindowHost::exit_code() const { return core_->exit_code; }
void WindowHost::present() {
  if (core_->window) gtk_window_present(GTK_WINDOW(core_->window));
}

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    // Yields null for anything but a well-formed file URI, and decodes escapes, so %20 becomes a
    // space. The host is null when the URI names none; one called "nas" would be skipped below.
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // A file on another machine has no local path to hand to a command.
    if (path && (!host || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

}  // namespace mirok::desktop::window
