// The work files a checkpoint names: their lengths on disk, and those an interrupted commit
// already moved, copied back for a finalizing resume.
#include "production/resume_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "mirok/core/platform.h"

namespace mirok::core {

namespace fs = std::filesystem;

// The length of `path` when it names a regular file (links followed).
std::optional<std::uint64_t> regular_file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Copies `from` onto `to` through a sibling that is renamed into place once durable, so
// that a crash during the copy never leaves a short work file that would refuse the
// next resume.
Status copy_file_durably(const fs::path& from, const fs::path& to) {
  fs::path part = to;
  part += ".restore-part";
  // Never through a link found under the name: it would write outside the work area.
  MIROK_TRY(platform::remove_file_entry(part));
  // Work files are written with the same mode whichever attempt wrote them.
  Status copied = platform::copy_to_new_file(from, part, 0644);
  if (copied) copied = platform::rename_replace(part, to);
  if (!copied) {
    (void)platform::remove_file_entry(part);
    const auto* io = copied.error().get<ConverterError::Io>();
    return io != nullptr ? ConverterError::io(to, io->source) : copied.error();
  }
  return platform::flush_directory(to.parent_path());
}

}  // namespace

Status check_work_file_length(JobCheckpointStatus status, const fs::path& final_path,
                              const fs::path& work_path, std::uint64_t work_len) {
  if (const auto length = regular_file_length(work_path)) {
    if (*length < work_len) {
      return ConverterError::resume(
          fmt::format("work file is shorter than checkpoint: {} ({} < {})", path_display(work_path),
                      *length, work_len));
    }
    return {};
  }
  if (status == JobCheckpointStatus::Finalizing) {
    if (const auto length = regular_file_length(final_path)) {
      if (*length != work_len) {
        return ConverterError::resume(
            fmt::format("finalizing output length mismatch: {} ({} != {})",
                        path_display(final_path), *length, work_len));
      }
      return {};
    }
  }
  return ConverterError::resume(
      fmt::format("checkpoint work file is missing: {}", path_display(work_path)));
}

// ---------------------------------------------------------------------------
// Work files of an interrupted commit

Status restore_finalizing_work_file(const fs::path& final_path, const fs::path& work_path,
                                    std::uint64_t work_len) {
  if (const auto length = regular_file_length(work_path)) {
    if (*length < work_len) {
      return ConverterError::resume(
          fmt::format("finalizing work file is shorter than checkpoint: {} ({} < {})",
                      path_display(work_path), *length, work_len));
    }
    return {};
  }
  const auto length = regular_file_length(final_path);
  if (!length) {
    return ConverterError::resume(
        fmt::format("finalizing output and work file are both missing: {} / {}",
                    path_display(final_path), path_display(work_path)));
  }
  if (*length != work_len) {
    return ConverterError::resume(fmt::format("finalizing output length mismatch: {} ({} != {})",
                                              path_display(final_path), *length, work_len));
  }
  const fs::path folder = work_path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ConverterError::io_errno(folder, ec.value());
  // The published file stays in place; the repeated commit replaces it.
  MIROK_TRY(copy_file_durably(final_path, work_path));
  platform::crash_point("finalizing-restore");
  return {};
}

Status restore_finalizing_work_files(const JobCheckpoint& checkpoint) {
  for (const FxtWriterCheckpoint& state : checkpoint.fxt) {
    for (const FxtSegmentState& s : state.segments) {
      MIROK_TRY(restore_finalizing_work_file(s.final_path, s.work_path, s.work_len));
    }
  }
  for (const HstWriterState& s : checkpoint.hst) {
    MIROK_TRY(restore_finalizing_work_file(s.final_path, s.work_path, s.work_len));
  }
  if (const auto& s = checkpoint.mt5_tick) {
    MIROK_TRY(restore_finalizing_work_file(s->final_path, s->work_path, s->work_len));
  }
  if (const auto& s = checkpoint.mt5_bar) {
    MIROK_TRY(restore_finalizing_work_file(s->final_path, s->work_path, s->work_len));
  }
  if (const auto& s = checkpoint.reject) {
    MIROK_TRY(restore_finalizing_work_file(s->final_path, s->work_path, s->work_len));
  }
  return {};
}

}  // namespace mirok::core
