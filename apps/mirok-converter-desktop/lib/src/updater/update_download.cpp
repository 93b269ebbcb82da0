/*
 * Downloads an update package into the update folder and turns it into an installer file only
 * after its size, digest and signature have been checked. The bytes stream into a partial file
 * whose name carries the writing process, and a final rename gives it the installer name. One
 * download slot in UpdateState keeps downloads from overlapping, and a scope object frees it and
 * cleans up on every way out. Progress events tell the pages how far the transfer is and how it
 * ended. The naming helpers also work backwards, recognising installer names and reading the
 * writer's process id out of a partial name.
 */
#include "mirok/desktop/update_download.h"

#include "mirok/desktop/job_notification_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "mirok/core/input_identity.h"
#include "mirok/core/owned_dir.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/desktop/update_handoff.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

std::string errno_text(int code) { return platform::os_error_text(code); }

// Releases the download slot and removes a partial file left by a failure.
struct DownloadScope {
  // Must refer to a state whose slot this caller has already claimed, because the destructor ends
  // the download unconditionally.
  UpdateState& state;
  // The update folder, held so that the partial file is made, moved and removed there
  // and nowhere a link at the folder's name might lead.
  platform::HeldDir dir;
  // Stays empty until the file has really been created, so a failed creation never removes a file
  // that someone else made under that name.
  std::string partial;
  int fd = -1;
  bool keep_partial = false;
  // The slot is released last, so the next download cannot begin while this one's file is still
  // being closed and removed. The held folder is a member and therefore outlives this body.
  ~DownloadScope() {
    if (fd >= 0) ::close(fd);
    if (!partial.empty() && !keep_partial) (void)dir.remove_file(partial);
    state.end_download();
  }
};

// Returns nothing on success and an error text on failure, the same convention as the HTTP
// handlers, so on_body can hand the text straight on.
std::optional<std::string> write_all_download(int fd, std::string_view bytes) {
  if (const int err = core::platform::write_fully(fd, bytes); err != 0) {
    return "UPDATE.DOWNLOAD_WRITE: " + errno_text(err);
  }
  return std::nullopt;
}

// An unknown total gives no percentage, and a total of zero gives 0 instead of a division by zero.
// 524288 of 1048576 bytes gives 50.0; 3 of 2 would be 150 and is capped at 100.
std::optional<double> percent_of(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return std::nullopt;
  if (*total == 0) return 0.0;
  return std::min(static_cast<double>(done) / static_cast<double>(*total) * 100.0, 100.0);
}

}  // namespace

core::JsonValue update_progress_to_json(const UpdateProgress& p) {
  core::JsonValue o = core::JsonValue::object();
  o.add("version", p.version);
  o.add("downloadedBytes", p.downloaded_bytes);
  o.add("totalBytes", core::optional_to_json(p.total_bytes));
  // JSON has no notation for NaN or infinity, hence the finite-number converter for this field.
  o.add("percent", core::optional_finite_to_json(p.percent));
  o.add("done", p.done);
  o.add("error", core::optional_to_json(p.error));
  return o;
}

core::JsonValue downloaded_update_to_json(const DownloadedUpdate& d) {
  core::JsonValue o = core::JsonValue::object();
  o.add("version", d.version);
  o.add("path", d.path);
  o.add("fileName", d.file_name);
  o.add("fileSize", d.file_size);
  o.add("sha256", d.sha256);
  o.add("downloadedAtMs", d.downloaded_at_ms);
  o.add("signature", core::optional_to_json(d.signature));
  return o;
}

// The field names mirror downloaded_update_to_json, so the record a page got from the download can
// be handed back for the install. A name changed in one function must change in the other.
core::JsonResult<DownloadedUpdate> read_downloaded_update(const core::JsonValue& json) {
  DownloadedUpdate d;
  core::JsonStructReader r("DownloadedUpdate");
  r.field("version", core::json_assign(d.version, core::json_read_string));
  r.field("path", core::json_assign(d.path, core::json_read_string));
  r.field("fileName", core::json_assign(d.file_name, core::json_read_string));
  r.field("fileSize", core::json_assign(d.file_size, core::json_read_u64));
  r.field("sha256", core::json_assign(d.sha256, core::json_read_string));
  r.field("downloadedAtMs", core::json_assign(d.downloaded_at_ms, core::json_read_u64));
  r.optional_field("signature", core::json_assign_optional(d.signature, core::json_read_string));
  MIROK_TRY(r.read(json));
  return d;
}

std::string installer_file_name(std::string_view version) {
  return fmt::format("{}{}{}", kInstallerNamePrefix, sanitize_file_stem(version),
                     kInstallerNameSuffix);
}

bool is_installer_file_name(std::string_view name) {
  // The size test demands at least one character between prefix and suffix, which also makes the
  // two removals below valid: the parts cannot overlap.
  if (name.size() <= kInstallerNamePrefix.size() + kInstallerNameSuffix.size() ||
      !name.starts_with(kInstallerNamePrefix) || !name.ends_with(kInstallerNameSuffix)) {
    return false;
  }
  name.remove_prefix(kInstallerNamePrefix.size());
  name.remove_suffix(kInstallerNameSuffix.size());
  // Only a stem that sanitising leaves unchanged could have come out of installer_file_name, so
  // any other name is refused.
  return sanitize_file_stem(name) == name;
}

// For process 4242 and time 17 the result is the installer name, then ".4242-17", then the partial
// suffix. partial_download_writer parses this shape, so the two must change together.
std::string partial_download_file_name(std::string_view installer_name, std::int64_t pid,
                                       std::int64_t nanos) {
  return fmt::format("{}.{}-{}{}", installer_name, pid, nanos, kPartialDownloadSuffix);
}

std::optional<std::int64_t> partial_download_writer(std::string_view name) {
  if (!name.ends_with(kPartialDownloadSuffix)) return std::nullopt;
  name.remove_suffix(kPartialDownloadSuffix.size());
  // The search runs from the back because the version inside the installer name may hold dots and
  // dashes of its own. The last dash splits off the time, and the last dot before it splits off
  // the process id. Without a dash, dot becomes npos as well, so one test covers both.
  const auto dash = name.rfind('-');
  const auto dot = dash == std::string_view::npos ? dash : name.rfind('.', dash);
  if (dot == std::string_view::npos || !is_installer_file_name(name.substr(0, dot))) {
    return std::nullopt;
  }
  std::int64_t pid = 0;
  const char* first = name.data() + dot + 1;
  const char* last = name.data() + dash;
  // Stopping before the end counts as failure, so "42x" is not taken for 42. Empty digits and
  // values too large for 64 bits are refused as well.
  if (const auto [end, ec] = std::from_chars(first, last, pid); ec != std::errc() || end != last) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  const char* nanos_end = name.data() + name.size();
  // The time is parsed only to confirm the name's shape; its value is not returned.
  if (const auto [end, ec] = std::from_chars(last + 1, nanos_end, nanos);
      ec != std::errc() || end != nanos_end) {
    return std::nullopt;
  }
  return pid;
}

void emit_update_progress(const UpdateEnvironment& env, const UpdateProgress& progress) {
  // Progress is a courtesy to the pages: with no event outlet nothing is sent, and a failed send
  // does not fail the download.
  if (!env.events) return;
  const std::string payload =
      core::write_json(update_progress_to_json(progress), {core::JsonStyle::Compact});
  (void)env.events->emit_global_event(kUpdateProgressEvent, payload);
}

// Refusals up to the definition of fail return their text without a progress event. The package,
// version and URL checks come before the slot is claimed, so an unsuitable request never occupies
// it.
UpdateResult<DownloadedUpdate> download_update_package(const UpdateEnvironment& env,
                                                       UpdateState& state,
                                                       const UpdatePackage& package) {
  if (env.public_key_base64.empty()) return std::string(kUpdateServiceMissingText);
  MIROK_TRY(validate_update_package(package, env.public_key_base64));
  const auto order = compare_update_versions(package.version, kRunningVersion);
  // Versions that cannot be compared are refused like older ones. The running version itself
  // compares as 0 and is refused too.
  if (!order || *order <= 0) {
    return fmt::format(
        "UPDATE.VERSION_NOT_NEWER: target version {} must be newer than current version {}",
        package.version, kRunningVersion);
  }
  MIROK_TRY_ASSIGN(const ParsedUrl url, require_https_update_url(package.download_url));
  // Nothing may return between claiming the slot and building the scope, or the slot would stay
  // taken. A refused claim returns before the scope exists and so leaves the other download's slot
  // alone.
  if (!state.try_begin_download()) return std::string(kDownloadBusyText);
  DownloadScope scope{state, {}, {}};

  MIROK_TRY_ASSIGN(const fs::path dir, env.update_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fmt::format("UPDATE.DIR_CREATE: {}: {}", dir.string(), errno_text(ec.value()));
  auto held = platform::HeldDir::open(dir);
  if (!held) {
    return fmt::format("UPDATE.DIR_CREATE: {}: {}", dir.string(), held.error().cause_message());
  }
  scope.dir = std::move(held).value();
  const std::string installer_name = installer_file_name(package.version);
  const fs::path final_path = dir / installer_name;
  // Process id and time keep attempts apart, and the exclusive creation below catches a name that
  // exists all the same.
  const std::string partial_name =
      partial_download_file_name(installer_name, ::getpid(), platform::unix_nanos_now());
  const fs::path partial = dir / partial_name;

  // From here on every failure sends one failure event and removes the partial file.
  auto fail = [&](std::string text) -> UpdateResult<DownloadedUpdate> {
    // Closes the file before reporting; removal is left to the scope's destructor. The event is
    // marked done, so the pages see the transfer as ended, with the error text saying why.
    if (scope.fd >= 0) {
      ::close(scope.fd);
      scope.fd = -1;
    }
    UpdateProgress event{package.version, 0, package.file_size, std::nullopt, true, text};
    emit_update_progress(env, event);
    return text;
  };

  auto client = env.http_client();
  if (!client) return fail(client.error());

  // Both handlers share these two by reference: on_response settles the expected size before
  // on_body counts against it. It stays empty when neither the server nor the package names a
  // size.
  std::optional<std::uint64_t> expected;
  std::uint64_t received = 0;
  UpdateHttpHandler handler;
  handler.on_response = [&](long,
                            std::optional<std::uint64_t> length) -> std::optional<std::string> {
    // The server's length wins over the package's. If the package says 1000 and the server 1200,
    // 1200 bytes may stream in, and the comparison with package.file_size near the end still
    // refuses them.
    expected = length ? length : package.file_size;
    if (expected && (*expected == 0 || *expected > kMaxUpdatePackageBytes)) {
      return std::string("UPDATE.DOWNLOAD_SIZE: file size is out of range");
    }
    // Executable by its owner only: the helper runs it.
    auto created = scope.dir.open_file(partial_name, O_WRONLY | O_CREAT | O_EXCL, 0700);
    if (!created) return "UPDATE.DOWNLOAD_WRITE: " + created.error().cause_message();
    // Recorded only now that the file exists; from here the scope owns both the name and the
    // descriptor. Since this happens on the response, a connection that never gets one leaves no
    // file behind.
    scope.partial = partial_name;
    scope.fd = created->release();
    emit_update_progress(env, {package.version, 0, expected, 0.0, false, std::nullopt});
    return std::nullopt;
  };
  std::optional<std::chrono::steady_clock::time_point> last_progress;
  handler.on_body = [&](std::string_view chunk) -> std::optional<std::string> {
    // The sum sticks at the largest value instead of wrapping, as a wrapped count would look small
    // and pass the limit below. Both size tests come before the write, so excess bytes never reach
    // the disk.
    received = chunk.size() > UINT64_MAX - received ? UINT64_MAX : received + chunk.size();
    if (received > kMaxUpdatePackageBytes) {
      return std::string("UPDATE.DOWNLOAD_SIZE: file exceeds maximum size");
    }
    // A body longer than announced is wrong already; reading on would only waste time.
    if (expected && received > *expected) {
      return fmt::format("UPDATE.DOWNLOAD_SIZE: file exceeds the expected size of {} bytes",
                         *expected);
    }
    if (auto failed = write_all_download(scope.fd, chunk)) return failed;
    // Every chunk would flood the pages on a fast line; the done event always follows.
    const auto now = std::chrono::steady_clock::now();
    // The first chunk reports at once because last_progress is still empty; later ones wait for
    // the interval to pass.
    if (!last_progress || now - *last_progress >= kUpdateProgressInterval) {
      last_progress = now;
      emit_update_progress(env, {package.version, received, expected,
                                 percent_of(received, expected), false, std::nullopt});
    }
    return std::nullopt;
  };
  const UpdateHttpOutcome outcome =
      (*client)->get(url, UpdateHttpClient::Bound::BodyStall, handler);
  // A text returned by a handler is the real reason for stopping, so it is reported ahead of any
  // transport failure.
  if (outcome.stopped_by) return fail(*outcome.stopped_by);
  if (outcome.failure) {
    // The code tells how far the request got: a refused status is HTTP, a connection lost in
    // mid-body is STREAM, and one that brought no response is NETWORK.
    const std::string_view code = outcome.failure->kind == UpdateRequestFailure::Kind::Status
                                      ? "UPDATE.DOWNLOAD_HTTP"
                                  : outcome.response_arrived ? "UPDATE.DOWNLOAD_STREAM"
                                                             : "UPDATE.DOWNLOAD_NETWORK";
    return fail(describe_update_network_error(code, outcome.final_url, *outcome.failure));
  }

  // The file on disk, flushed, is what gets checked, not the bytes that went past.
  if (auto flushed = platform::flush_file(scope.fd, partial); !flushed) {
    return fail("UPDATE.DOWNLOAD_WRITE: " + flushed.error().message());
  }
  const int fd = scope.fd;
  // Cleared before the close, so that neither fail nor the destructor closes the number again; by
  // then another thread might have been given it. The close is checked because it can report a
  // write error that was held back until then.
  scope.fd = -1;
  if (::close(fd) != 0) return fail("UPDATE.DOWNLOAD_WRITE: " + errno_text(errno));
  auto written = scope.dir.open_file(partial_name, O_RDONLY);
  if (!written) return fail("UPDATE.DOWNLOAD_WRITE: " + written.error().message());
  struct stat on_disk {};
  if (::fstat(written->get(), &on_disk) != 0) {
    return fail("UPDATE.DOWNLOAD_WRITE: " + errno_text(errno));
  }
  // This compares the disk with the count, not with the announced size. A transfer cut to 900 of
  // 1000 bytes passes here with 900 on both sides and is left to the digest check.
  if (static_cast<std::uint64_t>(on_disk.st_size) != received) {
    return fail(fmt::format("UPDATE.DOWNLOAD_WRITE: {} bytes received but {} on disk", received,
                            on_disk.st_size));
  }
  auto digest = core::descriptor_sha256_hex(written->get(), partial);
  if (!digest) return fail("UPDATE.DOWNLOAD_WRITE: " + digest.error().message());

  // Surrounding whitespace and letter case in the declared digest do not matter; the error text
  // shows it as it was given.
  const std::string_view declared = core::trim_unicode_whitespace(package.sha256);
  if (!core::equal_ignoring_ascii_case(declared, *digest)) {
    return fail(
        fmt::format("UPDATE.CHECKSUM_MISMATCH: expected {}, got {}", package.sha256, *digest));
  }
  // The signature is checked against the digest computed from the disk, together with the version,
  // not against the declared digest.
  if (auto signed_ok = verify_update_signature(package.version, *digest, package.signature,
                                               env.public_key_base64);
      !signed_ok) {
    return fail(signed_ok.error());
  }
  if (package.file_size && *package.file_size != received) {
    return fail(
        fmt::format("UPDATE.SIZE_MISMATCH: expected {}, got {}", *package.file_size, received));
  }

  // The installer name is given only after every check has passed. Both names go through the same
  // held folder, so the file moves within one directory.
  if (auto moved =
          platform::rename_between(scope.dir, partial_name, scope.dir, installer_name, true);
      !moved) {
    return fail(fmt::format("UPDATE.DOWNLOAD_RENAME: {}: {}", final_path.string(),
                            moved.error().cause_message()));
  }
  // The partial name is no longer this download's to remove. The folder flush is best effort: its
  // result is dropped because the file already has its final name.
  scope.keep_partial = true;
  (void)scope.dir.flush();
  // The received count also serves as the total, so the last event shows 100 percent even when no
  // size was ever announced.
  emit_update_progress(env, {package.version, received, received, 100.0, true, std::nullopt});

  DownloadedUpdate answer;
  answer.version = package.version;
  // Linux paths are plain bytes and need not be UTF-8, while this text is bound for JSON.
  answer.path = core::utf8_lossy(final_path.native());
  answer.file_name = installer_name;
  answer.file_size = received;
  // Reports the computed digest, free of any whitespace or case differences in the declared one.
  answer.sha256 = *digest;
  answer.downloaded_at_ms = update_unix_millis_now();
  answer.signature = package.signature;
  return answer;
}

}  // namespace mirok::desktop
