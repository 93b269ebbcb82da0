/*
 * Runs the helper side of an update, in the process started by converter_install_update.
 * run_update_helper recognises the helper switch, parses the options and lets Helper do the work:
 * report ready, wait for the old application to end, check and run the installer, then start the
 * new application. Each stage is written to the status file before the next begins, so another
 * process can follow it. When the installer cannot be launched or fails, the old application is
 * started again in a recovery role.
 */
#include "mirok/desktop/update_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <charconv>
#include <cstdio>

#include "mirok/core/platform.h"
#include "mirok/core/platform_process.h"
#include "mirok/core/text.h"
#include "mirok/desktop/update_environment.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

HelperFailure failure(std::string text) { return HelperFailure{std::move(text)}; }

std::string helper_cause_of(const core::ConverterError& e) {
  return e.has_cause() ? e.cause_message() : e.message();
}

// For options whose text goes into messages and the JSON status, which need valid UTF-8. Paths are
// fetched with read_helper_arg directly, since a file name may hold other bytes.
HelperResult<std::string> read_text_arg(const std::vector<std::string>& args, std::string_view name,
                                        std::string_view what) {
  auto value = read_helper_arg(args, name);
  if (value && !core::is_valid_utf8(*value))
    return failure(fmt::format("{} is not valid Unicode", what));
  return value;
}

// The whole text must be digits: "12x" stops at the x and is an invalid digit. With a maximum of
// 4294967295, "4294967296" parses but is reported as too large.
HelperResult<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return failure("cannot parse integer from empty string");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == text.data() + text.size() && value > max)) {
    return failure("number too large to fit in target type");
  }
  if (ec != std::errc() || end != text.data() + text.size())
    return failure("invalid digit found in string");
  return value;
}

// The helper's run over checked options; every failure ends it.
class Helper {
 public:
  // The settings are held by reference and must outlive the helper; the options are its own.
  Helper(UpdateHelperArgs args, const UpdateHelperSettings& settings)
      : args_(std::move(args)), settings_(settings) {}

  // Failures before the first status write leave no file behind, so the waiting application
  // notices them by the helper's exit. Later ones are in most cases written to the status before
  // the run ends.
  HelperResult<void> run() {
    auto installer = platform::canonical_path(args_.installer);
    if (!installer) {
      return failure(fmt::format("cannot canonicalize installer {}: {}", args_.installer.string(),
                                 helper_cause_of(installer.error())));
    }
    auto app = platform::canonical_path(args_.app);
    if (!app) {
      return failure(fmt::format("cannot canonicalize application {}: {}", args_.app.string(),
                                 helper_cause_of(app.error())));
    }
    installer_ = *installer;
    app_ = *app;

    // Opened before ready is reported, because the application may exit once it has seen that
    // state and could then no longer be opened.
    auto parent = platform::open_process(static_cast<pid_t>(args_.parent_pid));
    if (!parent) {
      return failure(fmt::format("cannot open parent process {}: {}", args_.parent_pid,
                                 helper_cause_of(parent.error())));
    }
    Descriptor parent_handle{*parent};

    status_.handoff_id = args_.handoff_id;
    status_.version = args_.version;
    status_.parent_pid = args_.parent_pid;
    status_.helper_pid = static_cast<std::uint32_t>(::getpid());
    // This is the report converter_install_update waits for, so whatever can refuse the handoff
    // early has to come before it.
    MIROK_TRY(write(handoff_state::kReady));

    auto ended = platform::wait_process_end(parent_handle.fd, settings_.parent_wait);
    if (!ended) {
      return failure(
          fmt::format("waiting for parent process failed with {}", ended.error().cause_message()));
    }
    if (!*ended) {
      status_.error = "old application did not exit within 120 seconds";
      MIROK_TRY(write(handoff_state::kParentExitTimeout));
      return failure("old application exit timed out");
    }
    MIROK_TRY(write(handoff_state::kParentExited));

    // The installer is opened once, checked on that descriptor and run from it, so what
    // runs is what was checked even if the name is swapped in between.
    auto opened = open_checked_installer();
    if (!opened) {
      status_.error =
          fmt::format("cannot launch installer {}: {}", installer_.string(), opened.error());
      // The failure is written first, so it stays on record if the recovery application does not
      // start either.
      MIROK_TRY(write(handoff_state::kInstallerLaunchFailed));
      launch_recovery_app();
      return failure("installer launch failed");
    }
    Descriptor installer_fd{*opened};
    std::vector<std::string> installer_args;
    push_installer_update_args(installer_args);
    // The path names this process by its id, as in "/proc/5210/fd/7", because "/proc/self" would
    // mean the child once it is spawned. The descriptor stays open until run() returns, which
    // includes the wait for the installer.
    const fs::path run_path = fmt::format("/proc/{}/fd/{}", ::getpid(), installer_fd.fd);
    auto started = platform::spawn_process(run_path, installer_args);
    if (!started) {
      status_.error = fmt::format("cannot launch installer {}: {}", installer_.string(),
                                  helper_cause_of(started.error()));
      MIROK_TRY(write(handoff_state::kInstallerLaunchFailed));
      launch_recovery_app();
      return failure("installer launch failed");
    }
    status_.installer_pid = static_cast<std::uint32_t>(*started);
    MIROK_TRY(write(handoff_state::kInstallerStarted));

    auto code = platform::wait_child(*started);
    if (!code) return failure("cannot wait for installer: " + helper_cause_of(code.error()));
    status_.exit_code = *code;
    // Taken before the relaunch, so the final status carries the time the installer ended and not
    // the time the application came up.
    const std::uint64_t ended_at = update_unix_millis_now();
    if (*code != 0) {
      status_.error =
          fmt::format("installer exited before completing the update (code Some({}))", *code);
      MIROK_TRY(write(handoff_state::kInstallerFailed));
      launch_recovery_app();
      return failure("installer failed");
    }
    auto relaunched =
        platform::spawn_process(app_, {std::string(kRelaunchArg)}, {.new_session = true});
    if (!relaunched) {
      status_.error = "update installed but application relaunch failed: " +
                      helper_cause_of(relaunched.error());
      MIROK_TRY(write(handoff_state::kRelaunchFailed, ended_at));
      // No recovery start here: the installer succeeded, and it is the same application path that
      // just failed to start.
      return failure("application relaunch failed");
    }
    status_.relaunch_pid = static_cast<std::uint32_t>(*relaunched);
    MIROK_TRY(write(handoff_state::kInstallerSucceeded, ended_at));
    return {};
  }

 private:
  // Owns one descriptor and closes it on every return. It must not be copied, or the same number
  // would be closed twice.
  struct Descriptor {
    int fd = -1;
    ~Descriptor() { platform::close_descriptor(fd); }
  };

  // Changes only state and time; the other fields keep what earlier stages set, so each file holds
  // the whole story so far. A failed write is returned, and run() stops on it.
  HelperResult<void> write(std::string_view state, std::optional<std::uint64_t> at = std::nullopt) {
    status_.state = std::string(state);
    status_.updated_at_ms = at.value_or(update_unix_millis_now());
    if (auto written = write_update_handoff_status(args_.status, status_); !written) {
      return failure(written.error());
    }
    return {};
  }

  // On success the open descriptor passes to the caller; on a failed check it is closed here. The
  // public key comes from the helper's own settings and not from the command line.
  UpdateResult<int> open_checked_installer() {
    const int fd = ::open(installer_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return platform::os_error_text(errno);
    auto facts = measure_installer(fd, installer_);
    UpdateResult<void> checked =
        facts ? check_installer_facts(*facts, args_.sha256, args_.size, args_.version,
                                      args_.signature, settings_.public_key_base64)
              : UpdateResult<void>(helper_cause_of(facts.error()));
    if (!checked) {
      platform::close_descriptor(fd);
      return checked.error();
    }
    return fd;
  }

  // After a failed install: the old application in its recovery role, if it starts. An
  // installer that never ran keeps its refusal as the cause, so the pages can say why.
  void launch_recovery_app() {
    auto started =
        platform::spawn_process(app_, {std::string(kRecoveryArg)}, {.new_session = true});
    // Nothing is written in this case, so the status keeps the failure recorded before the call.
    if (!started) return;
    // Has to be read before write() below replaces the state. It tells an installer that ran and
    // failed from one that was never launched.
    const bool installer_ran = status_.state == handoff_state::kInstallerFailed;
    const std::string cause = installer_ran ? std::string("installer failed")
                                            : status_.error.value_or("installer failed");
    status_.helper_pid = static_cast<std::uint32_t>(::getpid());
    status_.error = fmt::format("{}; recovery application started as pid {}", cause, *started);
    (void)write(handoff_state::kRecoveryAppStarted);
  }

  UpdateHelperArgs args_;
  const UpdateHelperSettings& settings_;
  fs::path installer_;
  fs::path app_;
  UpdateHandoffStatus status_;
};

}  // namespace

UpdateHelperSettings default_update_helper_settings() {
  UpdateHelperSettings settings;
  settings.public_key_base64 = configured_update_public_key();
  return settings;
}

// The first match wins, and whatever follows it is the value, even if it is empty or looks like an
// option. A name in last place has no value and is an error.
HelperResult<std::string> read_helper_arg(const std::vector<std::string>& args,
                                          std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return failure(fmt::format("missing value for {}", name));
    return args[i + 1];
  }
  return failure(fmt::format("missing {}", name));
}

// The order of the options does not matter, but each must be present. Parsing stops at the first
// one that is missing or malformed.
HelperResult<UpdateHelperArgs> parse_update_helper_args(const std::vector<std::string>& args) {
  UpdateHelperArgs out;
  MIROK_TRY_ASSIGN(out.handoff_id, read_text_arg(args, "--handoff-id", "handoff id"));
  MIROK_TRY_ASSIGN(out.version, read_text_arg(args, "--version", "version"));
  MIROK_TRY_ASSIGN(const std::string pid_text, read_text_arg(args, "--parent-pid", "parent pid"));
  auto pid = parse_unsigned(pid_text, UINT32_MAX);
  if (!pid) return failure("invalid parent pid: " + pid.error().text);
  out.parent_pid = static_cast<std::uint32_t>(*pid);
  MIROK_TRY_ASSIGN(std::string installer, read_helper_arg(args, "--installer"));
  MIROK_TRY_ASSIGN(std::string app, read_helper_arg(args, "--app"));
  MIROK_TRY_ASSIGN(std::string status, read_helper_arg(args, "--status"));
  out.installer = installer;
  out.app = app;
  out.status = status;
  MIROK_TRY_ASSIGN(out.sha256, read_helper_arg(args, "--sha256"));
  MIROK_TRY_ASSIGN(const std::string size_text, read_helper_arg(args, "--size"));
  auto size = parse_unsigned(size_text, UINT64_MAX);
  if (!size) return failure("invalid installer size: " + size.error().text);
  out.size = *size;
  // An update without a signature arrives as an empty value; leaving the option out would be an
  // error.
  MIROK_TRY_ASSIGN(out.signature, read_helper_arg(args, "--signature"));
  return out;
}

void push_installer_update_args(std::vector<std::string>& args) {
  args.emplace_back(kInstallerUpdateArg);
  args.emplace_back(kInstallerPassiveArg);
}

// NotHelper means the switch was not the first argument and nothing has been done, so the caller
// can carry on with a normal start.
UpdateHelperOutcome run_update_helper(int argc, const char* const* argv,
                                      const UpdateHelperSettings& settings) {
  if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != kHelperSwitch) {
    return UpdateHelperOutcome::NotHelper;
  }
  // The range starts behind the program name and the switch. The test above ensures argc is at
  // least 2, so it is empty at worst.
  const std::vector<std::string> args(argv + 2, argv + argc);
  // MIROK_TRY_ASSIGN returns an error from the function around it; the lambda gives it one with a
  // fitting return type, as the outer function returns an enum.
  HelperResult<void> result = [&]() -> HelperResult<void> {
    MIROK_TRY_ASSIGN(UpdateHelperArgs parsed, parse_update_helper_args(args));
    return Helper(std::move(parsed), settings).run();
  }();
  if (!result) {
    // For bad options this is the only trace, since no status has been written by then.
    std::fprintf(stderr, "update helper failed: %s\n", result.error().text.c_str());
    return UpdateHelperOutcome::Failed;
  }
  return UpdateHelperOutcome::Succeeded;
}

}  // namespace mirok::desktop
