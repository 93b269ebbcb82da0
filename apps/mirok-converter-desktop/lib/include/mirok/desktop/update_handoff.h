// The install hand-off: the application verifies the downloaded installer again,
// starts a copy of itself in its update-helper mode and waits until the helper says,
// through its status file, that it is ready; the pages then end the application and
// the helper installs. Also the status file record, its reader and writer, and the
// other two hand-off commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/desktop/update_download.h"
#include "mirok/desktop/update_environment.h"
#include "mirok/desktop/update_rules.h"
#include "mirok/desktop/update_state.h"

namespace mirok::desktop {

inline constexpr std::uint32_t kHandoffSchemaVersion = 1;
inline constexpr std::string_view kHelperSwitch = "--mirok-update-helper";
inline constexpr std::string_view kInstallActiveJobsText =
    "UPDATE.ACTIVE_JOBS: 请先安全停止所有转换、CSV 拆分或 CSV 合并任务，再安装更新";
inline constexpr std::string_view kFinishActiveJobsText =
    "UPDATE.ACTIVE_JOBS: 请先安全停止所有转换、CSV 拆分或 CSV 合并任务，再退出并安装更新";
inline constexpr std::size_t kHandoffIdMaxBytes = 160;
inline constexpr std::string_view kHandoffBusyPrefix = "UPDATE.HANDOFF_BUSY: ";
inline constexpr std::string_view kHelperCopyPrefix = "mirok-converter-update-helper-";
inline constexpr std::string_view kHandoffStatusPrefix = "update-handoff-";
inline constexpr std::string_view kHandoffStatusSuffix = ".json";

// The helper's states, in the order they can be written.
namespace handoff_state {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kParentExitTimeout = "parent_exit_timeout";
inline constexpr std::string_view kParentExited = "parent_exited";
inline constexpr std::string_view kInstallerLaunchFailed = "installer_launch_failed";
inline constexpr std::string_view kInstallerStarted = "installer_started";
inline constexpr std::string_view kInstallerFailed = "installer_failed";
inline constexpr std::string_view kRelaunchFailed = "relaunch_failed";
inline constexpr std::string_view kInstallerSucceeded = "installer_succeeded";
inline constexpr std::string_view kRecoveryAppStarted = "recovery_app_started";
}  // namespace handoff_state

// "update-handoff-{id}.json" and "mirok-converter-update-helper-{id}-{nonce}" in the update
// directory; the nonce is unpredictable, so nobody can plant anything at the name first.
std::string handoff_status_file_name(std::string_view handoff_id);
std::string helper_copy_file_name(std::string_view handoff_id, std::string_view nonce);

// The hand-off status file, written by the helper only.
struct UpdateHandoffStatus {
  std::uint32_t schema_version = kHandoffSchemaVersion;
  std::string handoff_id;
  std::string version;
  std::string state;
  std::uint32_t parent_pid = 0;
  std::uint32_t helper_pid = 0;
  std::optional<std::uint32_t> installer_pid;
  std::optional<std::uint32_t> relaunch_pid;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
};
core::JsonValue update_handoff_status_to_json(const UpdateHandoffStatus& status);
core::JsonResult<UpdateHandoffStatus> read_update_handoff_status_json(const core::JsonValue& value);

// "read update handoff status {path}: {cause}" / "parse update handoff status {path}: {cause}".
UpdateResult<UpdateHandoffStatus> read_update_handoff_status(const std::filesystem::path& path);
// Creates the parent folders, then replaces the file atomically (readers see the old
// or the new record, never a missing or half-written one).
UpdateResult<void> write_update_handoff_status(const std::filesystem::path& path,
                                               const UpdateHandoffStatus& status);

// Keeps A-Z a-z 0-9 - . _; an empty result is "update".
std::string sanitize_file_stem(std::string_view text);
// 1 to 160 bytes of A-Z a-z 0-9 - . _.
bool is_valid_handoff_id(std::string_view id);

// What an installer file measures: its size and SHA-256, read through one descriptor.
struct InstallerFacts {
  std::uint64_t size = 0;
  std::string sha256;  // lower case
};
// Reads the open regular file from its current offset (a fresh descriptor: its start).
core::Result<InstallerFacts> measure_installer(int fd,
                                               const std::filesystem::path& path_for_errors);
// The facts against the downloaded record: "UPDATE.INSTALL_CHECKSUM: downloaded file
// changed", "UPDATE.INSTALL_SIZE: downloaded file size changed", then the signature
// over the version and the measured digest.
UpdateResult<void> check_installer_facts(const InstallerFacts& facts, std::string_view sha256,
                                         std::uint64_t expected_size, std::string_view version,
                                         const std::optional<std::string>& signature,
                                         std::string_view public_key_base64);

struct UpdateInstallResult {
  std::string handoff_id;
  std::string version;
  std::uint32_t helper_pid = 0;
  std::string state;
};
core::JsonValue update_install_result_to_json(const UpdateInstallResult& result);

// What the install uses of the running application.
struct UpdateInstallContext {
  // True while a conversion job, a CSV merge or a CSV split runs.
  std::function<bool()> work_running;
  // The running program, copied as the helper; none: the process's own executable.
  std::optional<std::filesystem::path> executable;
  // The application the helper waits for; none: this process.
  std::optional<pid_t> parent_pid;
  std::chrono::milliseconds acknowledgement_deadline{8000};
  std::chrono::milliseconds poll_interval{40};
};

// Refuses while a conversion, merge or split runs. While the helper of an earlier
// hand-off still waits, the same installer gets that hand-off answered again and any
// other one is refused with UPDATE.HANDOFF_BUSY: never two helpers, never two installers.
UpdateResult<UpdateInstallResult> converter_install_update(const DownloadedUpdate& downloaded,
                                                           UpdateState& state,
                                                           const UpdateEnvironment& env,
                                                           const UpdateInstallContext& context);

// Ends the application through `exit_application` when the accepted helper is ready.
UpdateResult<void> converter_finish_update_exit(std::string_view handoff_id,
                                                const UpdateState& state,
                                                const std::function<bool()>& work_running,
                                                const std::function<void()>& exit_application);

// Clears the update directory at start-up of the updater's own files that nothing uses
// any more: partial downloads of ended processes, helper copies and status files of
// helpers that have ended (the newest status file stays for the pages), and installers,
// which nothing can hand over after a restart. While a helper still runs, its files and
// every installer stay. Whatever else lies there is not the updater's and stays. A link
// at the directory's own name is left alone; inside, nothing is followed, a folder never
// entered, and every entry is removed by the directory's descriptor. Failures are ignored.
void remove_update_leftovers(const std::filesystem::path& update_dir);

// The status of the given hand-off, or without an id the newest status file; none when
// there is no such file.
UpdateResult<std::optional<UpdateHandoffStatus>> converter_get_update_handoff_status(
    const std::optional<std::string>& handoff_id, const UpdateState& state,
    const UpdateEnvironment& env);

}  // namespace mirok::desktop
