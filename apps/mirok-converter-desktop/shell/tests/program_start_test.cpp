// The program as a user and the update helper start it: whatever follows the program's
// name, apart from the helper switch in first place, it opens its window and stays up
// until it is asked to end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mirok/core/input_identity.h"
#include "mirok/desktop/update_handoff.h"
#include "test_support.h"
#include "update_test_support.h"

// Last: Xlib's macros (Status, None, Success) would rename the project's own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing_support::ChildProcess;
using core::testing_support::ScratchDir;

constexpr std::string_view kWindowTitle = "弥罗数据转换";

// A UTF-8 text property of `window`, or empty.
std::string text_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  return text;
}

// The process id a window says it belongs to, or 0.
pid_t window_pid(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return pid;
}

// Whether a viewable top-level window of process `pid` with the product's title is on
// the display.
bool program_window_shown(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  bool shown = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable) {
        continue;
      }
      shown = window_pid(display, children[i], pid_atom) == pid &&
              text_property(display, children[i], name_atom) == kWindowTitle;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Waits up to `limit` for a process that is not this one's child to end.
bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd watch{fd, POLLIN, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

// The program's folders in the scratch folder: every start is a first start of its own.
std::vector<std::string> program_environment(const fs::path& dir) {
  return {"XDG_DATA_HOME=" + (dir / "data").string(), "XDG_STATE_HOME=" + (dir / "state").string()};
}

TEST(ProgramStart, AnyArgumentsOtherThanTheLeadingHelperSwitchOpenTheWindow) {
  const std::vector<std::vector<std::string>> cases = {
      {"--update-relaunch-fallback"},
      {"--update-recovery"},
      {"--later", "--mirok-update-helper"},
      {"/tmp/ticks.csv"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ScratchDir dir{"mirok-program-start"};
    std::vector<std::string> argv = {MIROK_DESKTOP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess program(argv, {.extra_env = program_environment(dir.path()),
                                .stderr_path = dir.path() / "stderr.txt"});
    ASSERT_TRUE(program.started());
    const bool shown =
        eventually([&] { return program.ended() || program_window_shown(program.pid()); }, 60s);
    ASSERT_TRUE(shown && !program.ended())
        << core::testing_support::read_file(dir.path() / "stderr.txt");
    program.signal(SIGTERM);
    ASSERT_TRUE(program.wait(30s));
    EXPECT_EQ(program.exit_code(), 0);
  }
}

// The helper's road after a successful install: the application it starts again with
// its relaunch switch is the window, and it stays up.
TEST(ProgramStart, TheUpdateHelperRelaunchesAWindowThatStaysUp) {
  ScratchDir dir{"mirok-program-relaunch"};
  const std::string script = "#!/bin/sh\nexit 0\n";
  const fs::path installer = dir.path() / "setup.run";
  core::testing_support::write_file(installer, script);
  ASSERT_EQ(::chmod(installer.c_str(), 0700), 0);
  const std::string sha256 = core::sha256_hex(script);
  const auto& key = testing_support::test_key();
  const fs::path status_path = dir.path() / "handoff.json";

  ChildProcess parent({"/bin/sleep", "1"});
  ASSERT_TRUE(parent.started());
  std::vector<std::string> env = program_environment(dir.path());
  env.push_back("MIROK_TEST_UPDATE_KEY=" + key.public_base64());
  ChildProcess helper({MIROK_UPDATE_HELPER_PROBE,
                       "--mirok-update-helper",
                       "--handoff-id",
                       "relaunch-1",
                       "--version",
                       "0.12.0",
                       "--parent-pid",
                       std::to_string(parent.pid()),
                       "--installer",
                       installer.string(),
                       "--app",
                       MIROK_DESKTOP_PROGRAM,
                       "--status",
                       status_path.string(),
                       "--sha256",
                       sha256,
                       "--size",
                       std::to_string(script.size()),
                       "--signature",
                       key.sign_package("0.12.0", sha256)},
                      {.extra_env = env, .stderr_path = dir.path() / "helper.txt"});
  ASSERT_TRUE(helper.wait(60s));
  ASSERT_EQ(helper.exit_code(), 0) << core::testing_support::read_file(dir.path() / "helper.txt");

  auto status = read_update_handoff_status(status_path);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "installer_succeeded");
  ASSERT_TRUE(status->relaunch_pid);
  const auto relaunched = static_cast<pid_t>(*status->relaunch_pid);
  EXPECT_TRUE(eventually([&] { return program_window_shown(relaunched); }, 60s));
  EXPECT_FALSE(process_ends_within(relaunched, 1s));
  ::kill(relaunched, SIGTERM);
  EXPECT_TRUE(process_ends_within(relaunched, 30s));
}

}  // namespace
}  // namespace mirok::desktop
