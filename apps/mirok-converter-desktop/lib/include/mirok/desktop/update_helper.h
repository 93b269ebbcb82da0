// The update helper: the program itself started with "--mirok-update-helper". It says
// "ready" through the hand-off status file, waits for the application to end, checks
// the installer once more on the very descriptor it then runs, runs it with
// "--update --passive", and starts the application again (or, after a failed install,
// the old one in a recovery role). Every step is recorded in the status file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/result.h"
#include "mirok/desktop/update_handoff.h"

namespace mirok::desktop {

inline constexpr std::string_view kInstallerUpdateArg = "--update";
inline constexpr std::string_view kInstallerPassiveArg = "--passive";
inline constexpr std::string_view kRelaunchArg = "--update-relaunch-fallback";
inline constexpr std::string_view kRecoveryArg = "--update-recovery";

// The text a helper step ends with.
struct HelperFailure {
  std::string text;
};
template <class T>
using HelperResult = core::Expected<T, HelperFailure>;

struct UpdateHelperArgs {
  std::string handoff_id;
  std::string version;
  std::uint32_t parent_pid = 0;
  std::filesystem::path installer;
  std::filesystem::path app;
  std::filesystem::path status;
  // What the application verified, checked again before the installer runs.
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
};

struct UpdateHelperSettings {
  std::string public_key_base64;  // the configured key unless a test gives its own
  std::chrono::milliseconds parent_wait{120000};
};
UpdateHelperSettings default_update_helper_settings();

// The value after the first argument equal to `name`: "missing {name}" when absent,
// "missing value for {name}" when it is the last argument.
HelperResult<std::string> read_helper_arg(const std::vector<std::string>& args,
                                          std::string_view name);
// The options after the switch, checked as the helper's first step.
HelperResult<UpdateHelperArgs> parse_update_helper_args(const std::vector<std::string>& args);

// Appends "--update" and "--passive" to the installer's arguments.
void push_installer_update_args(std::vector<std::string>& args);

enum class UpdateHelperOutcome : std::uint8_t { NotHelper, Succeeded, Failed };

// Takes the helper mode only when argv[1] is "--mirok-update-helper". A failure is
// written as "update helper failed: {text}" to the standard error stream. The process
// entry ends with exit code 0 after Succeeded and 1 after Failed.
UpdateHelperOutcome run_update_helper(
    int argc, const char* const* argv,
    const UpdateHelperSettings& settings = default_update_helper_settings());

}  // namespace mirok::desktop
