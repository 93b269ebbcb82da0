// The real window under Xvfb: the page loads from the embedded assets, the bridge answers,
// navigation never leaves the application, a close is refused while a job runs, the
// system's colour scheme and reduced motion reach the page, the exit request arrives,
// and SIGTERM stops a running job at a checkpoint before the process exits 0.
// Screenshots of the light and dark page are written beside the test binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_services.h"
#include "fake_pointer.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/production_run.h"
#include "mirok/desktop/conversion_worker.h"
#include "mirok/desktop/page_assets.h"
#include "mirok/jobs/job_store.h"
#include "test_support.h"
#include "window_host.h"

namespace mirok::desktop::window {
namespace {

using namespace std::chrono_literals;

// Runs the GTK loop until `done` or the deadline; false on timeout.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 20s) {
  // The predicate is tested before the deadline, so a condition that already holds succeeds
  // without turning the loop. The limit is looked at only between calls: a predicate that itself
  // waits, such as one calling run_js, can overrun it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A non-blocking turn followed by a 2 ms sleep keeps the deadline check going even when no
    // event arrives; a blocking turn could wait in the loop past the limit.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Lets the loop run for a fixed time, so that pending events and page work are handled meanwhile.
// The extra second on the limit makes the predicate, not the timeout, end the wait.
void spin_for(std::chrono::milliseconds time) {
  auto deadline = std::chrono::steady_clock::now() + time;
  spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, time + 1s);
}

// The JSON of what an async function body returns in the page, or "error: …".
std::string run_js(WebKitWebView* view, const std::string& body) {
  // Filled in by the callback, which runs from the GTK loop; the spin below turns that loop until
  // done is set.
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  // The body becomes that of an async function, so it may use await and return. With no world name
  // it runs in the page's own script world, where window.__MIROK_HOST__ and the variables set by
  // earlier calls are visible.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // An exception or a rejected promise in the body ends up here. The prefixed text is not
        // valid JSON, so it cannot be mistaken for a value the page returned.
        if (error) {
          out->text = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          // The text is JSON, so types show: the boolean true gives true, while the string 'true'
          // gives the same word inside double quotes. Expected strings in the tests therefore
          // carry escaped quotes. A value without a JSON form gives a null pointer here, reported
          // as undefined.
          out->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  // A timeout is recorded as a failure but does not stop the test; the caller then gets an empty
  // text.
  EXPECT_TRUE(spin_until([&] { return outcome.done; })) << body;
  return outcome.text;
}

// A PNG snapshot of the visible page; answers the colour of the pixel at (x, y) as
// 0xRRGGBB.
std::optional<std::uint32_t> snapshot(WebKitWebView* view, const std::filesystem::path& png, int x,
                                      int y) {
  // Same pattern as in run_js: the callback stores the surface and the spin below waits for it.
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        // The error detail is dropped; a failed snapshot leaves the surface null, which the check
        // below turns into nullopt.
        out->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }) || !outcome.surface) return std::nullopt;
  cairo_surface_write_to_png(outcome.surface, png.c_str());
  // Cairo requires a flush before the pixel memory of a surface is read directly.
  cairo_surface_flush(outcome.surface);
  const unsigned char* data = cairo_image_surface_get_data(outcome.surface);
  int stride = cairo_image_surface_get_stride(outcome.surface);
  std::uint32_t pixel = 0;
  // Rows are stride bytes apart and a pixel takes 4 bytes, so (5, 5) lies at 5 * stride + 20. The
  // value is read in native byte order with alpha in the top byte, which the mask below removes:
  // 0xff151b22 becomes 0x151b22.
  std::memcpy(&pixel, data + y * stride + x * 4, 4);
  cairo_surface_destroy(outcome.surface);
  return pixel & 0xffffffu;
}

// Gives each test a started window over its own scratch folder, with the page loaded and painted.
// The opener and exit hooks only record what they are called with, so a test can check them
// without leaving the process or the display.
class WindowSmoke : public ::testing::Test {
 protected:
  // GTK has to be initialised before the first window is built; once for the suite is enough, as
  // the tests share the process.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  void SetUp() override {
    WindowHostOptions options;
    options.data_dir = dir_.path() / "data";
    options.local_data_dir = dir_.path() / "state";
    options.open_external = [this](const std::string& url) {
      opened_.push_back(url);
      return true;
    };
    // Storing the code instead of exiting keeps the test process alive after an exit request.
    options.on_exit = [this](int code) { exit_code_ = code; };
    host_.emplace(build_app_context(embedded_pages()), std::move(options));
    // No GtkApplication is passed: the main loop is turned by spin_until, not by
    // g_application_run.
    auto started = host_->start(nullptr);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_ready());
  }

  // The page has its first answers and has painted them (two frames after the mark). A
  // sanitized WebKit on a busy machine can take tens of seconds to load the pages again.
  bool wait_ready() {
    // Until the page has loaded, the script may answer false or an error text; both simply keep
    // the wait going. The second script awaits two animation frames, and its 0 confirms that they
    // came.
    return spin_until(
               [&] {
                 return run_js(view(),
                               "return document.documentElement.dataset.ready === 'true';") ==
                        "true";
               },
               60s) &&
           run_js(view(),
                  "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  " return 0;") == "0";
  }

  WebKitWebView* view() { return host_->web_view(); }
  std::string uri() { return webkit_web_view_get_uri(view()); }

  // Members are destroyed in reverse order: the host goes first, while the records its hooks write
  // to and the folder it works in still exist.
  core::testing_support::ScratchDir dir_{"mirok-window"};
  std::vector<std::string> opened_;
  std::optional<int> exit_code_;
  std::optional<WindowHost> host_;
};

TEST_F(WindowSmoke, PageFromEmbeddedAssetsAnswersAppInfoThroughTheBridge) {
  EXPECT_EQ(uri(), "mirok://app/index.html");
  EXPECT_STREQ(gtk_window_get_title(host_->window()), "弥罗数据转换");
  int width = 0, height = 0;
  gtk_window_get_size(host_->window(), &width, &height);
  EXPECT_EQ(width, 1360);
  EXPECT_EQ(height, 860);

  // invoke resolves to an object, which run_js hands back as JSON, so the answer can be parsed and
  // checked field by field.
  auto info = core::parse_json(
      run_js(view(), "return await window.__MIROK_HOST__.invoke('app_info', {});"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->find("name")->as_string(), "弥罗数据转换");
  EXPECT_EQ(info->find("version")->as_string(), "0.11.9");
  // The page writes the version from the bridge with a v in front; the outer quotes come from
  // run_js.
  EXPECT_EQ(run_js(view(), "return document.querySelector('.mk-status-version').textContent;"),
            "\"v0.11.9\"");
}

TEST_F(WindowSmoke, NavigationAndNewWindowsNeverLeaveTheApplication) {
  // Each script returns at once, since a navigation starts only after it; the three cover a web
  // address, a new window and a local file.
  run_js(view(), "location.href = 'https://example.com/elsewhere'; return 0;");
  run_js(view(), "window.open('http://example.org/popup'); return 0;");
  run_js(view(), "location.href = 'file:///etc/passwd'; return 0;");
  // The test expects nothing to happen, so it needs a fixed time in which a wrong navigation could
  // show itself.
  spin_for(500ms);
  EXPECT_EQ(uri(), "mirok://app/index.html");
  // No user clicked anything: nothing goes to the desktop's handler either.
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(run_js(view(), "return document.documentElement.dataset.ready;"), "\"true\"");
}

// Markup that moves the page by itself (a meta refresh, a form) or a script's click opens
// nothing; a user's click on a link opens its address in the desktop's handler.
TEST_F(WindowSmoke, OnlyAUsersClickOnALinkOpensAnOutsideAddress) {
  // The refresh, the form and the scripted click all act without user input. The two links are
  // placed at fixed positions above everything else on the page, so that real pointer clicks can
  // hit them by coordinates.
  run_js(view(), R"(
    document.head.insertAdjacentHTML('beforeend',
      '<meta http-equiv="refresh" content="0;url=https://example.com/refreshed">');
    const form = document.createElement('form');
    form.action = 'https://example.com/submitted';
    form.method = 'get';
    document.body.appendChild(form);
    form.submit();
    const scripted = document.createElement('a');
    scripted.href = 'https://example.com/scripted-click';
    document.body.appendChild(scripted);
    scripted.click();
    for (const [id, top] of [['left', 200], ['middle', 300]]) {
      const a = document.createElement('a');
      a.id = id;
      a.href = 'https://example.com/' + id + '-click';
      a.textContent = id;
      a.style.cssText = `position:fixed;left:200px;top:${top}px;width:200px;height:60px;` +
                        'display:block;z-index:100000;background:#f00';
      document.body.appendChild(a);
    }
    return 0;)");
  // Leaves time for the zero-delay refresh and the submission to be attempted before the address
  // and the opener's record are checked.
  spin_for(1500ms);
  EXPECT_EQ(uri(), "mirok://app/index.html");
  EXPECT_TRUE(opened_.empty()) << (opened_.empty() ? "" : opened_.front());

  int view_x = 0, view_y = 0;
  // XTest takes screen coordinates, so the view's origin on the screen is added to positions
  // within the page.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &view_x, &view_y);
  // The left button takes the page's own road to the opener; the middle one asks WebKit
  // for a new window, which the navigation lock decides.
  for (const auto& [top, button] : {std::pair{200, 1u}, std::pair{300, 2u}}) {
    // Aims at the middle of a link: 200 + 200 / 2 = 300 across and top + 60 / 2 down, so y is 230
    // for the left link and 330 for the middle one.
    test::fake_pointer_move(view_x + 300, view_y + top + 30);
    // The pauses turn the loop between the events, so that the motion is handled before the press
    // and the press before the release.
    spin_for(50ms);
    test::fake_pointer_button(true, button);
    spin_for(30ms);
    test::fake_pointer_button(false, button);
    spin_for(300ms);
  }
  // The wait ends at two or more addresses; the comparison below then demands exactly these two,
  // in the order of the clicks.
  ASSERT_TRUE(spin_until([&] { return opened_.size() >= 2; }, 5s)) << opened_.size();
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/left-click",
                                               "https://example.com/middle-click"}));
  EXPECT_EQ(uri(), "mirok://app/index.html");
}

TEST_F(WindowSmoke, CloseIsRefusedWhileAJobRunsAndThePageIsTold) {
  // The listener is registered, and awaited, before the close is requested, so that the event
  // cannot be missed.
  run_js(view(), R"(
    window.__closeRequests = [];
    await window.__MIROK_HOST__.listen('active-jobs-close-requested', (e) => window.__closeRequests.push(e.payload));
    return 0;)");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Entries in the active list are enough to block a close; the test starts no conversion. job-b
  // is admitted first, yet the page is expected to get the names sorted.
  ASSERT_TRUE(host_->state()->job_manager.active()->admit("job-b", ActiveJob{"b", flag}, 2));
  ASSERT_TRUE(host_->state()->job_manager.active()->admit("job-a", ActiveJob{"a", flag}, 2));

  // GTK carries out the close request from its main loop, so the result is visible only after
  // spinning.
  gtk_window_close(host_->window());
  ASSERT_TRUE(
      spin_until([&] { return run_js(view(), "return window.__closeRequests.length;") == "1"; }));
  EXPECT_EQ(run_js(view(), "return window.__closeRequests[0];"), R"(["job-a","job-b"])");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host_->window())));

  // With the active list empty again the same request goes through, and the host's window pointer
  // becomes null.
  host_->state()->job_manager.active()->remove("job-a");
  host_->state()->job_manager.active()->remove("job-b");
  gtk_window_close(host_->window());
  EXPECT_TRUE(spin_until([&] { return host_->window() == nullptr; }, 5s));
}

TEST_F(WindowSmoke, SystemColourSchemeAndReducedMotionReachThePage) {
  // The default GtkSettings object is shared by the whole process, so the values changed here
  // would carry over into later tests; the last statement sets them back.
  GtkSettings* settings = gtk_settings_get_default();
  // The top bar's background in each theme, in a corner of the page.
  EXPECT_EQ(snapshot(view(), "window-light.png", 5, 5), 0xffffffu);

  // Stored before the reload, because local storage survives it: the new document starts with the
  // theme mode that follows the system.
  run_js(view(),
         "localStorage.setItem('mirok-converter-preferences-v1', JSON.stringify({themeMode: "
         "'system'})); return 0;");
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, "gtk-enable-animations", FALSE,
               nullptr);
  // Unmark the old document first: on a slow machine the reload may not have begun when
  // the wait starts, and the old document's mark would let it through too early.
  run_js(view(), "delete document.documentElement.dataset.ready; return 0;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(run_js(view(), "return document.documentElement.getAttribute('data-theme');"),
            "\"dark\"");
  EXPECT_EQ(run_js(view(), "return matchMedia('(prefers-reduced-motion: reduce)').matches;"),
            "true");
  // Checks the painted result as well as the attribute: the same corner that was white in the
  // light theme must now have the dark bar's colour.
  EXPECT_EQ(snapshot(view(), "window-dark.png", 5, 5), 0x151b22u);
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-enable-animations", TRUE,
               nullptr);
}

TEST_F(WindowSmoke, LocalStorageOutlivesTheWindowInTheApplicationDataFolder) {
  run_js(view(),
         "localStorage.setItem('mirok-converter-preferences-v1', JSON.stringify({density: "
         "'compact'})); return 0;");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data" / "webview" / "data"));
  // The first window must be gone before a second one opens the same folders, and the spin below
  // lets the rest of its teardown run.
  host_.reset();
  spin_for(300ms);
  // The same two folders are used again, so the second host finds what the first one stored.
  WindowHostOptions options;
  options.data_dir = dir_.path() / "data";
  options.local_data_dir = dir_.path() / "state";
  options.open_external = [](const std::string&) { return true; };
  host_.emplace(build_app_context(embedded_pages()), std::move(options));
  ASSERT_TRUE(host_->start(nullptr));
  ASSERT_TRUE(wait_ready());
  // Nothing in this second window sets the density, so the value can only come from the stored
  // preferences.
  EXPECT_EQ(run_js(view(), "return document.documentElement.getAttribute('data-density');"),
            "\"compact\"");
}

// Supplies the dragged data when the drop target asks for it. The list ends with a null pointer,
// as GTK expects; the first address has an encoded space and UTF-8 bytes, so the receiver has to
// decode it.
void offer_two_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const char* uris[] = {"file:///tmp/tick%20data/%E6%95%B0%E6%8D%AE.csv", "file:///tmp/b.csv",
                        nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A file dragged from another window with the real pointer (XTest) reaches the page as a
// drop with its local path, and the page stays where it is.
TEST_F(WindowSmoke, DroppedFilesReachThePageWithTheirPaths) {
  // Both listeners are in place before the drag begins. Drops are kept as whole path lists and
  // enters are counted, so a repeated event would show.
  run_js(view(), R"(
    window.__drops = [];
    window.__enters = 0;
    await window.__MIROK_HOST__.listen('mirok://drag-drop', (e) => window.__drops.push(e.payload.paths));
    await window.__MIROK_HOST__.listen('mirok://drag-enter', () => window.__enters++);
    return 0;)");

  // A separate 120 by 120 window at the screen's corner acts as the other application; its event
  // box receives the button press that starts the drag.
  GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source_window), source);
  gtk_window_move(GTK_WINDOW(source_window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(source_window), 120, 120);
  GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(&offer_two_files), nullptr);
  gtk_widget_show_all(source_window);
  // The source window has to be on the screen before the pointer can press on it.
  spin_for(300ms);

  int view_x = 0, view_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &view_x, &view_y);
  // Source and target both live in this thread, so the loop must turn after each move for either
  // side to take part in the drag.
  auto move_to = [&](int x, int y) {
    test::fake_pointer_move(x, y);
    spin_for(30ms);
  };
  // The middle of the source window, where the press must land to start the drag.
  move_to(60, 60);
  test::fake_pointer_button(true);
  spin_for(50ms);
  // Moves in 20 small steps, as GTK starts a drag only after motion with the button held. With the
  // view at (0, 0), step 1 goes to (77, 72) and step 20 ends at (400, 300).
  for (int step = 1; step <= 20; ++step) {
    move_to(60 + (view_x + 400 - 60) * step / 20, 60 + (view_y + 300 - 60) * step / 20);
  }
  test::fake_pointer_button(false);

  ASSERT_TRUE(
      spin_until([&] { return run_js(view(), "return window.__drops.length;") == "1"; }, 5s));
  EXPECT_EQ(run_js(view(), "return window.__drops[0];"),
            R"(["/tmp/tick data/数据.csv","/tmp/b.csv"])");
  // Many motions pass over the page during the drag, but the page must hear of only one entry.
  EXPECT_EQ(run_js(view(), "return window.__enters;"), "1");
  EXPECT_EQ(uri(), "mirok://app/index.html");
  gtk_widget_destroy(source_window);
}

TEST_F(WindowSmoke, ForceExitReachesTheHostsExitRequestWithCodeZero) {
  // The command is not awaited: what counts is the code that reaches the on_exit hook, not an
  // answer to the page.
  run_js(view(), "window.__MIROK_HOST__.invoke('force_exit', {}); return 0;");
  ASSERT_TRUE(spin_until([&] { return exit_code_.has_value(); }, 5s));
  EXPECT_EQ(*exit_code_, 0);
}

// --- SIGTERM while a job runs -------------------------------------------------------

constexpr const char* kSignalDirEnv = "MIROK_SIGNAL_TEST_DIR";
// Must match the suite and test name of the child test below. The DISABLED_ prefix keeps that test
// out of ordinary runs.
constexpr const char* kSignalChildFilter = "WindowSignalChild.DISABLED_RunsAJobUntilSignalled";

namespace fs = std::filesystem;
using core::testing_support::read_file;
using core::testing_support::write_file;

// Holds the run in a progress report once its first checkpoint is on disk, until the job
// is cancelled; tells the parent so by creating the marker file.
class HoldUntilCancelled final : public core::JobProgressSink {
 public:
  // The inner sink is kept by reference and must outlive this object; the cancel flag is shared
  // with the run's request.
  HoldUntilCancelled(core::JobProgressSink& inner, fs::path checkpoint, fs::path marker,
                     std::shared_ptr<std::atomic<bool>> cancel)
      : inner_(inner),
        checkpoint_(std::move(checkpoint)),
        marker_(std::move(marker)),
        cancel_(std::move(cancel)) {}
  // Called from within the run, so sleeping here holds the conversion itself. The report is passed
  // on first, and reports from other stages or before the checkpoint file exists return at once.
  void report_job_progress(const core::JobProgress& progress) override {
    inner_.report_job_progress(progress);
    if (progress.stage != core::ConversionStage::Converting || !fs::exists(checkpoint_)) return;
    // Written only after the checkpoint has been seen, so a parent that finds the marker knows
    // there is a checkpoint to resume from.
    write_file(marker_, "checkpointed");
    // Gives up after 6000 waits of 10 ms, about a minute, if no cancel comes. Once the flag is
    // set, later reports no longer wait.
    for (int i = 0; i < 6000 && !cancel_->load(); ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  core::JobProgressSink& inner_;
  fs::path checkpoint_;
  fs::path marker_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// The create_job request of the 1200-tick fixture, checkpointing every 200 ticks.
std::string create_job_request(const fs::path& dir) {
  core::JobExecutionSettings settings;
  // Progress comes every 100 records and checkpoints every 200, so reports still follow the first
  // checkpoint long before the 1200 ticks are used up, and the hold can take effect.
  settings.checkpoint_every_records = 200;
  settings.progress_every_records = 100;
  settings.preflight_sample_bytes = 65536;
  core::JsonValue request = core::JsonValue::object();
  request.add("id", "signalled");
  request.add("input", (dir / "EURUSD-ticks.csv").native());
  request.add("profile", (dir / "ticks-profile.json").native());
  request.add("outputDir", (dir / "out").native());
  request.add("symbol", "EURUSD");
  request.add("digits", 5);
  request.add("hstTimeframes", *core::parse_json(R"(["M1"])"));
  request.add("settings", *core::job_execution_settings_to_value(settings));
  // The command takes its data under the name request. The finished JSON text is pasted into a
  // script as an object literal.
  core::JsonValue args = core::JsonValue::object();
  args.add("request", std::move(request));
  return core::write_json(args, {core::JsonStyle::Compact});
}

// The child process of the signal test: the window with a job started through the page,
// exiting as the program does once the host asks for it. Runs only when the parent starts
// it with the environment above.
TEST(WindowSignalChild, DISABLED_RunsAJobUntilSignalled) {
  // Without the folder from the parent there is nothing to work on, so a run that includes
  // disabled tests skips this one.
  const char* dir_text = ::getenv(kSignalDirEnv);
  if (dir_text == nullptr) GTEST_SKIP();
  const fs::path dir = dir_text;
  gtk_init(nullptr, nullptr);

  std::optional<int> exit_code;
  WindowHostOptions options;
  options.data_dir = dir / "data";
  options.local_data_dir = dir / "state";
  // Only records the code; the wait at the end of the test notices it and then ends the process.
  options.on_exit = [&exit_code](int code) { exit_code = code; };
  // Wraps the sink around the real production run. The checkpoint path is built from the output
  // folder and the job id in create_job_request, so these have to stay in step.
  options.job_options.run = [dir](const core::ConversionRequest& request,
                                  const core::ConversionJobOptions& run_options,
                                  core::VerificationLevel level, core::JobProgressSink& sink) {
    HoldUntilCancelled hold(sink, dir / "out" / ".mirok-jobs" / "signalled" / "checkpoint.json",
                            dir / "checkpointed", request.cancel);
    return core::run_production(request, run_options, level, hold);
  };
  WindowHost host(build_app_context(embedded_pages()), std::move(options));
  ASSERT_TRUE(host.start(nullptr));
  ASSERT_TRUE(spin_until([&] {
    return run_js(host.web_view(), "return document.documentElement.dataset.ready === 'true';") ==
           "true";
  }));
  const std::string created =
      run_js(host.web_view(), "const r = await window.__MIROK_HOST__.invoke('create_job', " +
                                  create_job_request(dir) + "); return r.status;");
  // Creating a job only queues it; the separate start_job call below sets it running.
  ASSERT_EQ(created, "\"queued\"");
  const std::string started =
      run_js(host.web_view(),
             "const r = await window.__MIROK_HOST__.invoke('start_job', {jobId: 'signalled', "
             "mode: 'fresh', onEvent: {channelId: 1}}); return r.status;");
  ASSERT_EQ(started, "\"running\"");
  // Turns the loop while the job is held, so that the signal from the parent can lead to the
  // host's exit request.
  ASSERT_TRUE(spin_until([&] { return exit_code.has_value(); }, 120s));
  std::fflush(nullptr);
  // Ends the process with the host's code without running destructors or the rest of the test
  // framework; the flush above is needed because _exit does not write out stdio buffers.
  _exit(*exit_code);
}

TEST(WindowSignals, SigtermWhileAJobRunsStopsItAtACheckpointAndTheProcessExitsZero) {
  core::testing_support::ScratchDir scratch{"mirok-window-signal"};
  const fs::path dir = scratch.path();
  const fs::path fixtures = MIROK_TEST_FIXTURES;
  // The job works on copies in the scratch folder, under the names that create_job_request uses.
  for (const char* name : {"EURUSD-ticks.csv", "ticks-profile.json"}) {
    write_file(dir / name, read_file(fixtures / name));
  }
  const fs::path log = dir / "child.log";
  auto child = core::testing_support::spawn_test_child(
      kSignalChildFilter, {std::string(kSignalDirEnv) + "=" + dir.string()}, log);
  ASSERT_TRUE(child.started());
  // The wait stops when the marker appears, the child ends or the time is up. A true result means
  // that the child ended; the marker is checked separately to tell a held job from a timeout.
  const bool ended = child.wait_until([&] { return fs::exists(dir / "checkpointed"); }, 120s, 20ms);
  ASSERT_FALSE(ended) << "child ended:\n" << read_file(log);
  const bool held = fs::exists(dir / "checkpointed");
  // A child that never reached the hold is killed, so that it does not outlive the test. The
  // assertions come after the wait for its end, for the same reason.
  child.signal(held ? SIGTERM : SIGKILL);
  const bool exited = child.wait(60s);
  ASSERT_TRUE(held) << read_file(log);
  ASSERT_TRUE(exited) << "no exit after SIGTERM:\n" << read_file(log);
  // Zero means that the child ended by itself; dying from the default action of SIGTERM would show
  // the signal number here.
  ASSERT_EQ(child.term_signal(), 0) << "signal " << child.term_signal() << "\n" << read_file(log);
  EXPECT_EQ(child.exit_code(), 0) << read_file(log);

  // The store is opened after the child has ended, so it shows what was really written to disk.
  auto store = jobs::open_job_store(dir / "data" / "jobs.sqlite3");
  ASSERT_TRUE(store) << store.error().message();
  auto job = jobs::get_job_record(*store, "signalled");
  ASSERT_TRUE(job) << job.error().message();
  // Stopping through the signal must leave the job cancelled but not lost: both the stored flag
  // and the rule computed from the record have to allow resuming.
  EXPECT_EQ(job->status, jobs::JobStatus::Cancelled) << job->last_error.value_or("");
  EXPECT_TRUE(job->resumable);
  EXPECT_TRUE(job_is_resumable(*job));
}

TEST(FileChooserFilters, ExtensionsMatchInAnyLetterCase) {
  EXPECT_EQ(case_insensitive_pattern("csv"), "*.[cC][sS][vV]");
  // Only letters become bracket pairs; the inner dot here and the digit in mp3 stay as they are.
  EXPECT_EQ(case_insensitive_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(case_insensitive_pattern("mp3"), "*.[mM][pP]3");
}

TEST(DroppedFiles, LocalFileUrisBecomePercentDecodedPaths) {
  // Five entries go in and two paths come out: the web address, the file on another host and the
  // plain text are left out, while localhost counts as this machine. The order of the rest is
  // kept.
  EXPECT_EQ(
      dropped_paths({"file:///tmp/tick%20data/%E6%95%B0%E6%8D%AE.csv", "https://example.com/a.csv",
                     "file://other-host/share/b.csv", "file://localhost/tmp/c.csv", "not a uri"}),
      (std::vector<std::string>{"/tmp/tick data/数据.csv", "/tmp/c.csv"}));
}

}  // namespace
}  // namespace mirok::desktop::window
