// mirok-converter-desktop: the desktop program. Builds the application context on a
// thread of its own, takes the one-process lock of the application-data folder, opens
// the window and runs the set-up; a second start raises the first window instead.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "mirok/desktop/app_config.h"
#include "mirok/desktop/app_setup.h"
#include "mirok/desktop/page_assets.h"
#include "mirok/desktop/shell.h"
#include "mirok/desktop/update_helper.h"
#include "window_host.h"

namespace {

using namespace mirok::desktop;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextBuild {
  std::optional<AppContext> context;
};

// build_app_context on a thread with an 8 MiB stack; the caller waits for it.
std::optional<AppContext> build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextBuild build;
  pthread_t thread;
  int started = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* out = static_cast<ContextBuild*>(data);
        try {
          out->context = build_app_context(embedded_pages());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "creating the application context failed: %s\n", e.what());
        }
        return nullptr;
      },
      &build);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(build.context);
}

struct Program {
  AppContext context;
  std::unique_ptr<window::WindowHost> host;
  SingleInstanceLock lock;
  int exit_code = kExitOk;
};

void on_activate(GtkApplication* app, gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->host) {
    program->host->present();
    return;
  }
  auto data_dir = default_app_data_dir();
  auto local_dir = default_local_app_data_dir();
  if (!data_dir || !local_dir) {
    std::fprintf(stderr, "%s\n", (!data_dir ? data_dir.error() : local_dir.error()).c_str());
    program->exit_code = 1;
    return;
  }
  SingleInstanceLock::Outcome outcome{};
  auto lock = SingleInstanceLock::acquire(*data_dir, outcome);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    program->exit_code = 1;
    return;
  }
  if (outcome == SingleInstanceLock::Outcome::HeldElsewhere) {
    // The first process has the folder; without a session bus it could not be raised.
    std::fprintf(stderr, "弥罗数据转换 is already running on %s\n", data_dir->c_str());
    return;
  }
  program->lock = std::move(lock).value();

  window::WindowHostOptions options;
  options.data_dir = *data_dir;
  options.local_data_dir = *local_dir;
  program->host = std::make_unique<window::WindowHost>(program->context, std::move(options));
  auto started = program->host->start(app);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    program->exit_code = 1;
    g_application_quit(G_APPLICATION(app));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The update helper never opens a window.
  switch (run_update_helper(argc, argv)) {
    case UpdateHelperOutcome::Succeeded:
      return kExitOk;
    case UpdateHelperOutcome::Failed:
      return 1;
    case UpdateHelperOutcome::NotHelper:
      break;
  }
  auto context = build_context_on_own_thread();
  if (!context) return kExitContextFailed;

  Program program{std::move(*context), nullptr, {}, kExitOk};
  std::string id(program.context.identifier);
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &program);
  // The program reads its own arguments (the helper mode above; the relaunch and
  // recovery switches and anything else start the window as usual): GApplication would
  // refuse every one of them, and a program the update helper relaunches must come up.
  char* own_name[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, own_name);
  if (status != 0) {
    std::fprintf(stderr, "failed to run 弥罗数据转换: the application could not start\n");
    return status;
  }
  int code =
      program.host && program.host->exit_code() ? program.host->exit_code() : program.exit_code;
  program.host.reset();
  g_object_unref(app);
  std::fflush(nullptr);
  // Only a force exit leaves job, merge or split threads running (a close is refused
  // while they run; SIGTERM and SIGINT stop them first): they are cut off with the
  // process and their records are recovered at the next start.
  _exit(code);
}
