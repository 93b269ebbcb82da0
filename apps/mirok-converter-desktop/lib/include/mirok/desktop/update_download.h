// The package download: streams the installer named by a checked package into the
// update directory with progress events to the pages, flushes it, verifies the bytes
// on disk (size cap, SHA-256, declared size, signature) and moves it onto its name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/json.h"
#include "mirok/desktop/update_environment.h"
#include "mirok/desktop/update_rules.h"
#include "mirok/desktop/update_state.h"

namespace mirok::desktop {

inline constexpr std::string_view kUpdateProgressEvent = "mirok-converter-update-progress";
inline constexpr std::string_view kDownloadBusyText =
    "UPDATE.DOWNLOAD_BUSY: another update download is already running";
// Chunk progress events are at least this far apart; the last event is always sent.
inline constexpr std::chrono::milliseconds kUpdateProgressInterval{100};

struct UpdateProgress {
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> percent;
  bool done = false;
  std::optional<std::string> error;
};
core::JsonValue update_progress_to_json(const UpdateProgress& progress);

struct DownloadedUpdate {
  std::string version;
  std::string path;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string sha256;
  std::uint64_t downloaded_at_ms = 0;
  std::optional<std::string> signature;
};
core::JsonValue downloaded_update_to_json(const DownloadedUpdate& downloaded);
// Errors name "struct DownloadedUpdate"; a missing `signature` reads as none.
core::JsonResult<DownloadedUpdate> read_downloaded_update(const core::JsonValue& value);

// The updater names what it saves itself and never takes a manifest's `fileName` for it:
// no download can then land on a status file, a helper copy or another download, and
// start-up tells the updater's files from anything else in the folder by name alone.
inline constexpr std::string_view kInstallerNamePrefix = "mirok-data-converter-";
inline constexpr std::string_view kInstallerNameSuffix = "-linux-x64-setup.run";
inline constexpr std::string_view kPartialDownloadSuffix = ".download";

// "mirok-data-converter-{version}-linux-x64-setup.run", the version kept to A-Z a-z 0-9 - . _.
std::string installer_file_name(std::string_view version);
bool is_installer_file_name(std::string_view name);
// "{installer name}.{pid}-{nanos}.download": unique to its writer and its moment.
std::string partial_download_file_name(std::string_view installer_name, std::int64_t pid,
                                       std::int64_t nanos);
// The process writing a partial download of an installer; none for any other name.
std::optional<std::int64_t> partial_download_writer(std::string_view name);

// Emits the progress event; a failure to emit never stops the download.
void emit_update_progress(const UpdateEnvironment& env, const UpdateProgress& progress);

UpdateResult<DownloadedUpdate> download_update_package(const UpdateEnvironment& env,
                                                       UpdateState& state,
                                                       const UpdatePackage& package);

}  // namespace mirok::desktop
