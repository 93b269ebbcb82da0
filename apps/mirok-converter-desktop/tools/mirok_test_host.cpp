// mirok-test-host --data-dir DIR [--pace-records-per-second N]
//
// The browser test host: serves the embedded pages with the window's content security
// policy and carries the same command bridge (the real dispatcher and set-up on DIR) over
// HTTP on 127.0.0.1. Prints the page URL, which carries a random token, as the first line
// on standard output and serves until SIGTERM, until standard input closes or until the
// program asks to exit (shutdown_and_exit, force_exit, a close request with nothing
// running); it exits with the program's exit code.
//
// Like the window it takes the one-process lock of DIR before the set-up: while another
// host, the window or mirok-command holds DIR it writes "another 弥罗数据转换 process is
// already using DIR" to standard error and exits with 1, touching nothing. A host killed
// mid-run leaves its jobs, merges and splits `running` for the next host's set-up to
// recover, as after a crash of the window.
//
// Options:
//   --data-dir DIR                   the application-data folder (created when missing)
//   --pace-records-per-second N      holds every conversion, split and merge to about N
//                                    records a second after its first progress report, so
//                                    that tests can stop and interrupt runs of small files;
//                                    a raised cancel or stop flag ends the wait at once
//
// Test-only endpoints (token required):
//   POST /__test/dialog-answers  {"open": [...], "save": [...], "message": [...]} queues the
//                                answers of the next choosers and message boxes
//   GET  /__test/opener-calls    {"openUrl": [...], "reveal": [[...], ...]}
//   POST /__test/emit            {"events": [{"event": E, "payload": P}, ...], "channel": ID,
//                                "messages": [M, ...]} sends the events, then the messages on
//                                the channel and its end mark, from a worker thread, through
//                                the same shell the commands use
//   POST /__test/close-request   the user closing the window: the window's close guard
//                                decides. Answers {"closed": false} when tasks run (the
//                                pages got "active-jobs-close-requested" with their ids);
//                                {"closed": true} otherwise, and the host then exits with 0
//
// Update service (test host only; the program takes both from its build settings):
//   --update-manifest-url URL    the manifest the update commands read (http://127.0.0.1
//                                is allowed for a loopback server)
//   --update-public-key BASE64   the Ed25519 key packages are checked against
// The install hands off to a copy of this executable started with "--mirok-update-helper",
// which this host runs as the program would, with the same key; the application it
// relaunches afterwards only appends its arguments to the file named by
// MIROK_TEST_APP_ARGS and ends.
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "local_http_server.h"
#include "mirok/core/json.h"
#include "mirok/desktop/app_config.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/close_guard.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/page_assets.h"
#include "mirok/desktop/page_bridge.h"
#include "mirok/desktop/update_environment.h"
#include "mirok/desktop/update_helper.h"
#include "run_pace.h"

namespace mirok::desktop::test_host {
namespace {

constexpr std::string_view kTokenHeader = "x-mirok-token";

std::string random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The end of the host's life: SIGTERM, standard input closing or the program's exit
// request, whichever comes first.
class ExitSignal {
 public:
  void request(int code) {
    std::lock_guard lock(mutex_);
    if (!code_) code_ = code;
    cv_.notify_all();
  }
  int wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return code_.has_value(); });
    return *code_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

// Dialogs answered from the test's queue (cancelled when it is empty); opener and reveal
// calls recorded for the test to read.
class TestHostServices : public HostServices {
 public:
  void open_dialog(const OpenDialogOptions&, Done done) override { done(next(open_)); }
  void save_dialog(const SaveDialogOptions&, Done done) override { done(next(save_)); }
  void message_dialog(const MessageDialogOptions& options, Done done) override {
    core::JsonValue answer = next(message_);
    if (answer.is_null()) answer = !options.ok_cancel;
    done(answer);
  }
  PageAnswer open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push(url);
    return core::JsonValue();
  }
  PageAnswer reveal_items(const std::vector<std::string>& paths) override {
    core::JsonValue list = core::JsonValue::array();
    for (const auto& p : paths) list.push(p);
    std::lock_guard lock(mutex_);
    revealed_.push(std::move(list));
    return core::JsonValue();
  }

  void queue_answers(const core::JsonValue& answers) {
    std::lock_guard lock(mutex_);
    auto take = [&](std::string_view key, std::deque<core::JsonValue>& queue) {
      if (const auto* list = answers.find(key); list && list->is_array()) {
        for (const auto& a : list->as_array()) queue.push_back(a);
      }
    };
    take("open", open_);
    take("save", save_);
    take("message", message_);
  }

  std::string opener_calls() {
    core::JsonValue out = core::JsonValue::object();
    std::lock_guard lock(mutex_);
    out.add("openUrl", opened_.is_null() ? core::JsonValue::array() : opened_);
    out.add("reveal", revealed_.is_null() ? core::JsonValue::array() : revealed_);
    return core::write_json(out, {core::JsonStyle::Compact});
  }

 private:
  core::JsonValue next(std::deque<core::JsonValue>& queue) {
    std::lock_guard lock(mutex_);
    if (queue.empty()) return core::JsonValue();
    core::JsonValue answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  std::mutex mutex_;
  std::deque<core::JsonValue> open_, save_, message_;
  core::JsonValue opened_ = core::JsonValue::array();
  core::JsonValue revealed_ = core::JsonValue::array();
};

// The one event stream: the newest connection takes it over; a batch the old one could
// not write goes out first on the next.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<PageOutbox>& outbox_slot) {
    outbox_slot = std::make_shared<PageOutbox>([this] { wake(); });
    outbox_ = outbox_slot;
  }

  void wake() {
    std::lock_guard lock(mutex_);
    ready_ = true;
    cv_.notify_all();
  }

  void serve(HttpConnection& connection) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = ++generation_;
      ready_ = true;
      cv_.notify_all();
    }
    if (!connection.begin_stream("text/event-stream") || !connection.write(": connected\n\n")) {
      return;
    }
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(2),
                     [&] { return ready_ || generation_ != generation; });
        if (generation_ != generation) return;
        bool woken = ready_;
        ready_ = false;
        batch.swap(unsent_);
        lock.unlock();
        if (woken) {
          std::string more = outbox_->take_batch();
          if (!more.empty()) batch = batch.empty() ? more : merge(batch, more);
        }
      }
      std::string frame = batch.empty() ? std::string(": ping\n\n") : "data: " + batch + "\n\n";
      if (!connection.write(frame)) {
        std::lock_guard lock(mutex_);
        if (!batch.empty()) unsent_ = unsent_.empty() ? batch : merge(batch, unsent_);
        return;
      }
    }
  }

 private:
  // Two JSON array texts as one, in order.
  static std::string merge(const std::string& first, const std::string& second) {
    return first.substr(0, first.size() - 1) + "," + second.substr(1);
  }

  std::shared_ptr<PageOutbox> outbox_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::uint64_t generation_ = 0;
  std::string unsent_;
};

void emit_from_worker(Shell& shell, const core::JsonValue& emit) {
  const core::JsonWriteOptions compact{core::JsonStyle::Compact};
  if (const auto* events = emit.find("events"); events && events->is_array()) {
    for (const auto& e : events->as_array()) {
      const auto* name = e.find("event");
      const auto* payload = e.find("payload");
      if (name && name->is_string()) {
        auto sent = shell.emit_global_event(
            name->as_string(), core::write_json(payload ? *payload : core::JsonValue(), compact));
        (void)sent;
      }
    }
  }
  const auto* channel = emit.find("channel");
  if (!channel || !channel->is_number()) return;
  if (const auto* messages = emit.find("messages"); messages && messages->is_array()) {
    for (const auto& m : messages->as_array()) {
      auto sent = shell.send_channel_message(channel->as_uint(), core::write_json(m, compact));
      (void)sent;
    }
  }
  shell.end_channel(channel->as_uint());
}

struct Options {
  std::filesystem::path data_dir;
  std::uint64_t pace_records_per_second = 0;  // 0: runs go at full speed
  std::optional<UpdateServiceOverride> update_service;
};

// The key reaches the helper copy through the environment it inherits.
constexpr const char* kHelperKeyVariable = "MIROK_TEST_UPDATE_KEY";

std::optional<std::uint64_t> positive_count(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--pace-records-per-second" && i + 1 < argc) {
      auto pace = positive_count(argv[++i]);
      if (!pace) return std::nullopt;
      options.pace_records_per_second = *pace;
    } else if (arg == "--update-manifest-url" && i + 1 < argc) {
      if (!options.update_service) options.update_service.emplace();
      options.update_service->manifest_url = argv[++i];
    } else if (arg == "--update-public-key" && i + 1 < argc) {
      if (!options.update_service) options.update_service.emplace();
      options.update_service->public_key_base64 = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (options.data_dir.empty()) return std::nullopt;
  return options;
}

int run(const Options& options) {
  // Before the set-up, as the window does: another process's running jobs must not be
  // taken for jobs of a stopped one.
  SingleInstanceLock::Outcome held{};
  auto lock = SingleInstanceLock::acquire(options.data_dir, held);
  if (!lock) {
    std::cerr << "mirok-test-host: " << lock.error() << "\n";
    return 1;
  }
  if (held == SingleInstanceLock::Outcome::HeldElsewhere) {
    std::cerr << fmt::format(kAnotherInstanceText, options.data_dir.native()) << "\n";
    return 1;
  }

  ExitSignal exit_signal;
  std::shared_ptr<PageOutbox> outbox;
  EventStream events(outbox);
  auto shell = std::make_shared<OutboxShell>(outbox, [&](int code) { exit_signal.request(code); });
  auto dispatcher = std::make_shared<Dispatcher>(shell, std::make_shared<StateRegistry>());
  JobManagerOptions job_options;
  if (options.pace_records_per_second != 0) {
    job_options.run = paced_production(options.pace_records_per_second);
  }
  auto state = setup_application(
      *dispatcher, app_paths(options.data_dir, options.data_dir / "state"), std::move(job_options));
  if (!state) {
    std::cerr << "mirok-test-host: " << state.error() << "\n";
    return 1;
  }
  if (options.pace_records_per_second != 0) {
    pace_csv_tools(**state, options.pace_records_per_second);
  }
  if (options.update_service) {
    dispatcher->states()->manage(std::make_shared<UpdateServiceOverride>(*options.update_service));
  }
  CommandDispatch dispatch = dispatch_to(dispatcher);
  TestHostServices services;
  AppContext context = build_app_context(embedded_pages());
  std::string token = random_token();
  std::string origin;

  LocalHttpServer server([&](const HttpRequest& request, HttpConnection& connection) {
    // Only our own origin, by name: a page elsewhere reaching 127.0.0.1 through a
    // rebound host name is turned away.
    if (request.header("host") != origin.substr(7))
      return connection.respond(403, "text/plain", "");
    bool trusted = same_secret(request.header(std::string(kTokenHeader)), token);
    if (request.path.starts_with("/__bridge/") || request.path.starts_with("/__test/")) {
      if (!trusted) return connection.respond(403, "text/plain", "");
      if (request.path == "/__bridge/events" && request.method == "GET") {
        return events.serve(connection);
      }
      if (request.method != "POST" && request.path != "/__test/opener-calls") {
        return connection.respond(405, "text/plain", "");
      }
      if (request.path == "/__bridge/invoke") {
        std::promise<std::string> replied;
        auto reply = replied.get_future();
        handle_page_call(request.body, dispatch, services,
                         [&replied](std::string text) { replied.set_value(std::move(text)); });
        return connection.respond(200, "application/json", reply.get());
      }
      if (request.path == "/__test/dialog-answers") {
        auto answers = core::parse_json(request.body);
        if (!answers || !answers->is_object()) return connection.respond(400, "text/plain", "");
        services.queue_answers(*answers);
        return connection.respond(204, "text/plain", "");
      }
      if (request.path == "/__test/emit") {
        auto emit = core::parse_json(request.body);
        if (!emit || !emit->is_object()) return connection.respond(400, "text/plain", "");
        std::thread([shell, emit = std::move(*emit)] { emit_from_worker(*shell, emit); }).detach();
        return connection.respond(204, "text/plain", "");
      }
      if (request.path == "/__test/opener-calls") {
        return connection.respond(200, "application/json", services.opener_calls());
      }
      if (request.path == "/__test/close-request") {
        const bool closed = on_window_event(**state, *shell, WindowEvent::CloseRequested) ==
                            WindowEventResponse::Proceed;
        connection.respond(200, "application/json",
                           closed ? R"({"closed":true})" : R"({"closed":false})");
        // The window's only window closing ends the program with 0.
        if (closed) exit_signal.request(kExitOk);
        return;
      }
      return connection.respond(404, "text/plain", "");
    }
    if (request.method != "GET") return connection.respond(405, "text/plain", "");
    if (request.path == kHostBridgeKey) {
      return connection.respond(200, kHostBridgeMediaType,
                                host_bridge_script(embedded_pages(), HostTransport::HttpFetch));
    }
    auto asset = find_page_asset(embedded_pages(), request.path);
    if (!asset) return connection.respond(404, "text/plain", "");
    std::vector<std::pair<std::string, std::string>> headers;
    if (asset->key.ends_with(".html")) {
      headers.emplace_back("Content-Security-Policy",
                           content_security_policy(context, asset->key, origin));
    }
    connection.respond(200, asset->media_type, asset->bytes, headers);
  });
  origin = "http://127.0.0.1:" + std::to_string(server.port());

  std::thread([&] { server.serve(); }).detach();
  std::cout << origin << "/index.html?token=" << token << std::endl;

  // Standard input closing ends the host, so a test runner that dies takes it along.
  std::thread([&] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    exit_signal.request(0);
  }).detach();
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signal = 0;
    sigwait(&set, &signal);
    exit_signal.request(0);
  }).detach();

  int code = exit_signal.wait();
  server.stop();
  // A connection thread may still be in the handler, which uses this frame (the
  // dispatcher, the state, the token): the process ends here, before the frame unwinds.
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace
}  // namespace mirok::desktop::test_host

// The update helper's start mode and the application it relaunches; false when neither.
bool run_update_modes(int argc, char** argv, int& code) {
  using namespace mirok::desktop;
  UpdateHelperSettings settings = default_update_helper_settings();
  if (const char* key = std::getenv(test_host::kHelperKeyVariable)) {
    settings.public_key_base64 = key;
  }
  switch (run_update_helper(argc, argv, settings)) {
    case UpdateHelperOutcome::Succeeded:
      code = 0;
      return true;
    case UpdateHelperOutcome::Failed:
      code = 1;
      return true;
    case UpdateHelperOutcome::NotHelper:
      break;
  }
  if (argc > 1 && (argv[1] == kRelaunchArg || argv[1] == kRecoveryArg)) {
    if (const char* path = std::getenv("MIROK_TEST_APP_ARGS")) {
      std::string line;
      for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
      std::ofstream(path, std::ios::app) << line << "\n";
    }
    code = 0;
    return true;
  }
  return false;
}

int main(int argc, char** argv) {
  if (int code = 0; run_update_modes(argc, argv, code)) return code;
  // Blocked here so that every thread leaves them to the waiting one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto options = mirok::desktop::test_host::parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: mirok-test-host --data-dir DIR [--pace-records-per-second N] "
                 "[--update-manifest-url URL --update-public-key BASE64]\n";
    return 2;
  }
  // Set before any thread starts, for the helper copy the install starts.
  if (options->update_service) {
    ::setenv(mirok::desktop::test_host::kHelperKeyVariable,
             options->update_service->public_key_base64.c_str(), 1);
  }
  // Returns only when the host could not start; once serving it ends the process
  // itself, cutting off connection threads and running commands as when the window exits.
  int code = mirok::desktop::test_host::run(*options);
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(code);
}
