/*
 * Hands a downloaded installer over to a helper process, which is a copy of the application's own
 * executable. converter_install_update checks the download, starts the helper and waits until a
 * JSON status file says it is ready. That handoff is then kept in UpdateState, where
 * converter_finish_update_exit must find it before it lets the application exit. From then on the
 * status file is the link between the two processes: the helper rewrites it and
 * converter_get_update_handoff_status reads it, even in a later run of the application.
 */
#include "mirok/desktop/update_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <memory>
#include <thread>

#include "mirok/core/input_identity.h"
#include "mirok/core/platform.h"
#include "mirok/core/platform_process.h"
#include "mirok/core/text.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

// Plain ASCII ranges keep the locale out of the decision. No path separator passes, so text made
// of these characters stays a single file name component.
bool is_stem_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string not_newer_text(std::string_view version) {
  return fmt::format(
      "UPDATE.VERSION_NOT_NEWER: target version {} must be newer than current version {}", version,
      kRunningVersion);
}

// Callers put the path in front of the text themselves, so the bare cause is preferred where there
// is one.
std::string cause_of(const core::ConverterError& e) {
  return e.has_cause() ? e.cause_message() : e.message();
}

// Whether the helper of an accepted hand-off (our child) has not ended yet. When it is
// no longer our child to ask, a process of that id still counts: better refuse an
// install than start a second installer.
bool helper_still_runs(std::uint32_t pid) {
  auto ended = platform::poll_child(static_cast<pid_t>(pid));
  if (!ended) return platform::process_is_running(pid);
  // An empty inner value means the child is still running; an exit code means it has ended.
  return !ended->has_value();
}

// Frees the install slot on every way out of the function. It may be created only after
// try_begin_install succeeded, or a refused second call would free the slot of the first.
struct InstallSlot {
  UpdateState& state;
  ~InstallSlot() { state.end_install(); }
};

}  // namespace

// The folder scan in converter_get_update_handoff_status finds status files by this same prefix
// and suffix, so the name and the scan must change together.
std::string handoff_status_file_name(std::string_view id) {
  return fmt::format("{}{}{}", kHandoffStatusPrefix, id, kHandoffStatusSuffix);
}
std::string helper_copy_file_name(std::string_view id, std::string_view nonce) {
  return fmt::format("{}{}-{}", kHelperCopyPrefix, id, nonce);
}

core::JsonValue update_handoff_status_to_json(const UpdateHandoffStatus& s) {
  core::JsonValue o = core::JsonValue::object();
  o.add("schemaVersion", s.schema_version);
  o.add("handoffId", s.handoff_id);
  o.add("version", s.version);
  o.add("state", s.state);
  o.add("parentPid", s.parent_pid);
  o.add("helperPid", s.helper_pid);
  o.add("installerPid", core::optional_to_json(s.installer_pid));
  o.add("relaunchPid", core::optional_to_json(s.relaunch_pid));
  o.add("updatedAtMs", s.updated_at_ms);
  o.add("exitCode", core::optional_to_json(s.exit_code));
  o.add("error", core::optional_to_json(s.error));
  return o;
}

// Reads back what update_handoff_status_to_json writes, so keys and number widths must match on
// both sides. The process ids of installer and relaunch, the exit code and the error may be
// absent, because they become known only late in a run or not at all.
core::JsonResult<UpdateHandoffStatus> read_update_handoff_status_json(const core::JsonValue& json) {
  UpdateHandoffStatus s;
  core::JsonStructReader r("UpdateHandoffStatus");
  r.field("schemaVersion", core::json_assign(s.schema_version, core::json_read_u32));
  r.field("handoffId", core::json_assign(s.handoff_id, core::json_read_string));
  r.field("version", core::json_assign(s.version, core::json_read_string));
  r.field("state", core::json_assign(s.state, core::json_read_string));
  r.field("parentPid", core::json_assign(s.parent_pid, core::json_read_u32));
  r.field("helperPid", core::json_assign(s.helper_pid, core::json_read_u32));
  r.optional_field("installerPid",
                   core::json_assign_optional(s.installer_pid, core::json_read_u32));
  r.optional_field("relaunchPid", core::json_assign_optional(s.relaunch_pid, core::json_read_u32));
  r.field("updatedAtMs", core::json_assign(s.updated_at_ms, core::json_read_u64));
  r.optional_field("exitCode", core::json_assign_optional(s.exit_code, core::json_read_i32));
  r.optional_field("error", core::json_assign_optional(s.error, core::json_read_string));
  MIROK_TRY(r.read(json));
  return s;
}

UpdateResult<UpdateHandoffStatus> read_update_handoff_status(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return fmt::format("read update handoff status {}: {}", path.string(), cause_of(bytes.error()));
  }
  auto parsed = core::parse_json(*bytes);
  // A syntax error is carried into the same result type as a wrong field, so both are reported by
  // the one branch below.
  core::JsonResult<UpdateHandoffStatus> status =
      parsed ? read_update_handoff_status_json(*parsed)
             : core::JsonResult<UpdateHandoffStatus>(parsed.error());
  if (!status) {
    return fmt::format("parse update handoff status {}: {}", path.string(),
                       status.error().message());
  }
  return std::move(status).value();
}

// The application polls this file while the helper replaces it. The atomic write keeps a reader
// from meeting half a document.
UpdateResult<void> write_update_handoff_status(const fs::path& path,
                                               const UpdateHandoffStatus& status) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, for which there is nothing to create; ec then stays
  // clear and the write goes ahead.
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    return fmt::format("create status directory {}: {}", dir.string(),
                       platform::os_error_text(ec.value()));
  }
  const std::string text = core::write_json(update_handoff_status_to_json(status));
  if (auto written = platform::write_file_atomic(path, text); !written) {
    return fmt::format("write update handoff status {}: {}", path.string(),
                       cause_of(written.error()));
  }
  return {};
}

// Drops the characters that is_stem_char refuses instead of replacing them: "2.1.0+build/7"
// becomes "2.1.0build7", and "+/" leaves nothing and becomes "update".
std::string sanitize_file_stem(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (is_stem_char(c)) kept += c;
  }
  return kept.empty() ? std::string("update") : kept;
}

// The id becomes part of a file name, so a slash, an empty text or one above the length limit is
// refused, not repaired.
bool is_valid_handoff_id(std::string_view id) {
  return !id.empty() && id.size() <= kHandoffIdMaxBytes &&
         std::all_of(id.begin(), id.end(), is_stem_char);
}

// Size and hash are both taken from the open descriptor, so they describe one file even if the
// name is pointed elsewhere meanwhile. The path serves only error texts, and the descriptor stays
// the caller's to close.
core::Result<InstallerFacts> measure_installer(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::ConverterError::io_errno(path, errno);
  if (!S_ISREG(st.st_mode))
    return core::ConverterError::io(path, core::IoError::custom("not a regular file"));
  InstallerFacts facts;
  MIROK_TRY_ASSIGN(facts.sha256, core::descriptor_sha256_hex(fd, path));
  facts.size = static_cast<std::uint64_t>(st.st_size);
  return facts;
}

// Used twice for an update: by the application before the handoff and by the helper just before it
// runs the installer. The signature check gets the measured hash, not the announced one, so it
// covers the bytes actually read.
UpdateResult<void> check_installer_facts(const InstallerFacts& facts, std::string_view sha256,
                                         std::uint64_t expected_size, std::string_view version,
                                         const std::optional<std::string>& signature,
                                         std::string_view public_key_base64) {
  if (!core::equal_ignoring_ascii_case(core::trim_unicode_whitespace(sha256), facts.sha256)) {
    return std::string("UPDATE.INSTALL_CHECKSUM: downloaded file changed");
  }
  // An empty file is refused even when the expected size is 0 as well.
  if (facts.size == 0 || facts.size > kMaxUpdatePackageBytes || facts.size != expected_size) {
    return std::string("UPDATE.INSTALL_SIZE: downloaded file size changed");
  }
  return verify_update_signature(version, facts.sha256, signature, public_key_base64);
}

core::JsonValue update_install_result_to_json(const UpdateInstallResult& r) {
  core::JsonValue o = core::JsonValue::object();
  o.add("handoffId", r.handoff_id);
  o.add("version", r.version);
  o.add("helperPid", r.helper_pid);
  o.add("state", r.state);
  return o;
}

// Checks run from cheap to costly, and nothing is created on disk or started until they have all
// passed. Success means only that the helper reported ready; the installer itself waits until this
// application has exited. The calling thread is blocked while it waits for that report.
UpdateResult<UpdateInstallResult> converter_install_update(const DownloadedUpdate& downloaded,
                                                           UpdateState& state,
                                                           const UpdateEnvironment& env,
                                                           const UpdateInstallContext& context) {
  if (context.work_running && context.work_running()) return std::string(kInstallActiveJobsText);
  if (!state.try_begin_install()) {
    return std::string(kHandoffBusyPrefix) + "another update installation is being handed over";
  }
  InstallSlot slot{state};
  // A version that cannot be compared is refused with the same text as an older or equal one, so
  // reinstalling the running version is not possible this way.
  if (auto order = compare_update_versions(downloaded.version, kRunningVersion);
      !order || *order <= 0) {
    return not_newer_text(downloaded.version);
  }
  if (!is_sha256_text(downloaded.sha256)) return std::string(kSha256InvalidText);

  MIROK_TRY_ASSIGN(const fs::path dir, env.update_dir());
  auto canonical_dir = platform::canonical_path(dir);
  if (!canonical_dir) {
    return fmt::format("UPDATE.DIR_CANONICALIZE: {}: {}", dir.string(),
                       cause_of(canonical_dir.error()));
  }
  // Both paths are made canonical before they are compared, so a symbolic link or a ".." cannot
  // make an outside file look as if it lay in the folder.
  auto installer = platform::canonical_path(downloaded.path);
  if (!installer) {
    return fmt::format("UPDATE.INSTALL_PATH: {}: {}", downloaded.path, cause_of(installer.error()));
  }
  if (!platform::path_is_within(*installer, *canonical_dir) ||
      platform::paths_equal(*installer, *canonical_dir)) {
    return std::string("UPDATE.INSTALL_FORBIDDEN: file is outside update directory");
  }
  // Only what the download saved is ever run, whatever else lies in the folder.
  if (!is_installer_file_name(installer->filename().native())) {
    return std::string("UPDATE.INSTALL_FORBIDDEN: file is not an installer the updater saved");
  }
  {
    // Without O_NONBLOCK, opening a named pipe for reading would hang until a writer came. With it
    // the open returns, and measure_installer refuses anything that is not a regular file.
    const int fd = ::open(installer->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return fmt::format("UPDATE.INSTALL_READ: {}: {}", installer->string(),
                         platform::os_error_text(errno));
    }
    auto facts = measure_installer(fd, *installer);
    // Closed before the result is looked at, so the error return below does not leak it.
    platform::close_descriptor(fd);
    if (!facts) {
      return fmt::format("UPDATE.INSTALL_READ: {}: {}", installer->string(),
                         cause_of(facts.error()));
    }
    MIROK_TRY(check_installer_facts(*facts, downloaded.sha256, downloaded.file_size,
                                    downloaded.version, downloaded.signature,
                                    env.public_key_base64));
  }

  const std::string sha256(core::trim_unicode_whitespace(downloaded.sha256));
  // An earlier handoff blocks a new one only while its helper lives. Once that helper has ended,
  // the stored entry is passed over and later replaced.
  if (auto waiting = state.active_handoff(); waiting && helper_still_runs(waiting->helper_pid)) {
    // A retry or a double click: the waiting helper already holds this very installer.
    if (waiting->version == downloaded.version && waiting->installer == *installer &&
        core::equal_ignoring_ascii_case(waiting->sha256, sha256)) {
      // If the status cannot be read, the call fails here and does not start a second helper
      // beside the living one.
      MIROK_TRY_ASSIGN(const UpdateHandoffStatus status,
                       read_update_handoff_status(waiting->status_path));
      // Only a helper that is still in the ready state can be handed out again. In any other state
      // the caller gets the busy text below.
      if (status.handoff_id == waiting->handoff_id && status.state == handoff_state::kReady) {
        return UpdateInstallResult{waiting->handoff_id, waiting->version, status.helper_pid,
                                   status.state};
      }
    }
    return fmt::format(
        "{}an update helper is already waiting to install version {}; exit the application "
        "to let it install",
        kHandoffBusyPrefix, waiting->version);
  }

  fs::path executable;
  if (context.executable) {
    executable = *context.executable;
  } else {
    auto own = platform::current_executable();
    if (!own) return "UPDATE.APP_PATH: " + cause_of(own.error());
    executable = *own;
  }
  const pid_t parent = context.parent_pid.value_or(::getpid());
  // Process id and time keep ids apart between runs, and the version is stripped to file name
  // characters: pid 4120 and version 2.1.0 give "4120-", the milliseconds, then "-2.1.0".
  const std::string handoff_id = fmt::format("{}-{}-{}", ::getpid(), update_unix_millis_now(),
                                             sanitize_file_stem(downloaded.version));
  const fs::path helper = dir / helper_copy_file_name(handoff_id, platform::random_hex(16));
  const fs::path status_path = dir / handoff_status_file_name(handoff_id);

  // A new file under an unguessable name, never through whatever may lie at a name.
  if (auto copied = platform::copy_to_new_file(executable, helper, 0700); !copied) {
    return fmt::format("UPDATE.HELPER_COPY: {} -> {}: {}", executable.string(), helper.string(),
                       cause_of(copied.error()));
  }

  // The names must match those in parse_update_helper_args, which treats every option as required.
  // A missing signature is therefore sent as an empty value and not left out.
  std::vector<std::string> args = {
      std::string(kHelperSwitch), "--handoff-id", handoff_id, "--version", downloaded.version,
      "--parent-pid", std::to_string(parent), "--installer", installer->string(), "--app",
      executable.string(), "--status", status_path.string(),
      // The helper checks the installer again just before it runs it.
      "--sha256", sha256, "--size", std::to_string(downloaded.file_size), "--signature",
      downloaded.signature.value_or(std::string())};
  // The helper has to outlive the application it waits for, so it gets a session of its own.
  auto spawned = platform::spawn_process(helper, args, {.new_session = true});
  if (!spawned)
    return fmt::format("UPDATE.HELPER_LAUNCH: {}: {}", helper.string(), cause_of(spawned.error()));
  const pid_t helper_pid = *spawned;

  // The steady clock keeps the time limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + context.acknowledgement_deadline;
  for (;;) {
    // A failed read is no error here, since the file does not exist until the helper first writes
    // it. The next round simply tries again.
    if (auto status = read_update_handoff_status(status_path);
        status && status->handoff_id == handoff_id) {
      if (status->state == handoff_state::kReady) {
        // Stored before returning, because converter_finish_update_exit accepts only the handoff
        // kept here.
        state.set_active_handoff({handoff_id, downloaded.version, status_path,
                                  static_cast<std::uint32_t>(helper_pid), *installer, sha256});
        return UpdateInstallResult{handoff_id, downloaded.version, status->helper_pid,
                                   status->state};
      }
      if (status->error) return "UPDATE.HELPER_REJECTED: " + *status->error;
    }
    auto ended = platform::poll_child(helper_pid);
    if (!ended) return "UPDATE.HELPER_WAIT: " + cause_of(ended.error());
    // A helper that ends without reporting ready ends the wait at once, with no need to sit out
    // the deadline. Exit code 1 appears in the text as "Some(1)".
    if (*ended) {
      return fmt::format("UPDATE.HELPER_EXITED: helper exited before acknowledgement (Some({}))",
                         **ended);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Without the kill, a slow helper could still become ready and install after the caller was
      // told that the handoff had failed.
      platform::kill_child(helper_pid);
      return std::string("UPDATE.HELPER_TIMEOUT: helper did not acknowledge the handoff");
    }
    std::this_thread::sleep_for(context.poll_interval);
  }
}

// The exit callback runs only when no work is running, the id is that of the active handoff and
// the helper still reports ready. Each refusal leaves the application running.
UpdateResult<void> converter_finish_update_exit(std::string_view handoff_id,
                                                const UpdateState& state,
                                                const std::function<bool()>& work_running,
                                                const std::function<void()>& exit_application) {
  if (work_running && work_running()) return std::string(kFinishActiveJobsText);
  const auto active = state.active_handoff();
  if (!active) return std::string("UPDATE.HANDOFF_MISSING: no update handoff is active");
  if (handoff_id != active->handoff_id) {
    return std::string("UPDATE.HANDOFF_MISMATCH: update handoff token does not match");
  }
  MIROK_TRY_ASSIGN(const UpdateHandoffStatus status,
                   read_update_handoff_status(active->status_path));
  // The status is read afresh because the helper may have given up since it was accepted, for
  // example after waiting too long for this process. Exiting then would leave nobody to install
  // the update.
  if (status.state != handoff_state::kReady || status.helper_pid != active->helper_pid) {
    return "UPDATE.HANDOFF_NOT_READY: helper state is " + status.state;
  }
  exit_application();
  return {};
}

// With an id it reads that handoff; without one it takes the status file written last. Having
// nothing to show is a normal outcome and gives an empty value, while a file that exists but
// cannot be read or parsed is an error.
UpdateResult<std::optional<UpdateHandoffStatus>> converter_get_update_handoff_status(
    const std::optional<std::string>& handoff_id, const UpdateState& state,
    const UpdateEnvironment& env) {
  std::optional<fs::path> path;
  if (handoff_id) {
    if (!is_valid_handoff_id(*handoff_id)) {
      return std::string("UPDATE.HANDOFF_ID_INVALID: invalid update handoff id");
    }
    if (auto active = state.active_handoff(); active && active->handoff_id == *handoff_id) {
      path = active->status_path;
    } else {
      MIROK_TRY_ASSIGN(const fs::path dir, env.update_dir());
      path = dir / handoff_status_file_name(*handoff_id);
    }
  } else {
    MIROK_TRY_ASSIGN(const fs::path dir, env.update_dir());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The folder may not have been created yet, which counts as having no handoff.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<UpdateHandoffStatus>();
    if (ec) {
      return fmt::format("UPDATE.HANDOFF_SCAN: {}: {}", dir.string(),
                         platform::os_error_text(ec.value()));
    }
    std::optional<fs::file_time_type> newest;
    // If the listing breaks off midway, the newest file found so far is still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!core::is_valid_utf8(name) ||
          name.size() < kHandoffStatusPrefix.size() + kHandoffStatusSuffix.size() ||
          !name.starts_with(kHandoffStatusPrefix) || !name.ends_with(kHandoffStatusSuffix)) {
        continue;
      }
      std::error_code time_ec;
      const auto written = it->last_write_time(time_ec);
      // A file whose time cannot be read, perhaps because it has just been removed, is skipped
      // without ending the scan.
      if (time_ec) continue;
      if (!newest || written > *newest) {
        newest = written;
        path = it->path();
      }
    }
  }
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link goes on to the read and is
  // reported there, not taken for a missing file.
  if (!path || !fs::exists(fs::symlink_status(*path, ec)) || ec) {
    return std::optional<UpdateHandoffStatus>();
  }
  MIROK_TRY_ASSIGN(UpdateHandoffStatus status, read_update_handoff_status(*path));
  return std::optional<UpdateHandoffStatus>(std::move(status));
}

}  // namespace mirok::desktop
