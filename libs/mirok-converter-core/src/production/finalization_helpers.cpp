// Writer helpers of the run's loop and end, and the fault hooks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "production/finalization.h"
#include "production_writers/bar_fan_out.h"
#include "work_area/run_work_area.h"

namespace mirok::core {

namespace fs = std::filesystem;

// Carries out the small steps around the writers and the commit: passing on finished minute bars,
// opening the reject writer, making and releasing commit items, tidying or marking work
// directories, and raising injected faults. The loop's helpers share the WriterSet, whose MT5 bar
// and reject writers are optional; an absent bar writer goes to the fan-out as null. Commit items
// hold a staged path until it is given up, which has to happen once a file has moved or must be
// left alone.
Status write_completed_m1_bar(WriterSet& writers, const HstBarState& bar) {
  return fan_out_m1_bar(writers.hst, writers.mt5_bar ? &*writers.mt5_bar : nullptr, bar);
}

Result<RejectWriter*> open_reject_writer(WriterSet& writers, const fs::path& reject_path,
                                         const fs::path& job_work_dir) {
  // Later calls return the same writer and ignore their path arguments. If creation fails the slot
  // stays empty, so another call tries again. The pointer refers into `writers` and must not
  // outlive it.
  if (!writers.reject) {
    MIROK_TRY_ASSIGN(RejectWriter writer,
                     create_reject_writer(reject_path, job_work_dir / kRejectWorkName));
    writers.reject.emplace(std::move(writer));
  }
  return &*writers.reject;
}

CommitItem commit_item_for_output(const FinishedOutput& output) {
  return CommitItem(output.final_path, output.work_path, output.bytes, /*armed=*/false);
}

void release_commit_items(std::vector<CommitItem>& items) noexcept {
  // inject_partial_commit also passes items here whose path it has already given up, so giving up
  // twice has to be harmless.
  for (CommitItem& item : items) item.give_up_staged_path();
}

void remove_empty_jobs_root(const fs::path& jobs_root) noexcept {
  // Formatting can throw, and an exception leaving a noexcept function would end the process after
  // a successful run.
  try {
    if (Status removed = remove_empty_work_root(jobs_root); !removed) {
      const std::string line = fmt::format(
          "conversion succeeded, but checkpoint cleanup failed: {}\n", removed.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  } catch (...) {
  }
}

void mark_published_work_area(const fs::path& work_dir) noexcept {
  try {
    (void)platform::write_file_atomic(work_dir / kPublishedWorkAreaMarkerName, "");
  } catch (...) {
  }
}

bool is_published_work_area(const fs::path& work_dir) noexcept {
  struct stat st {};
  const fs::path marker = work_dir / kPublishedWorkAreaMarkerName;
  // lstat does not follow links, so a link with the marker's name does not count. Any failure, a
  // missing marker included, reads as not published.
  return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string published_work_area_warning(const fs::path& work_dir, const ConverterError& error) {
  return fmt::format(
      "the outputs are published, but the job work area {} could not be removed ({}); the next "
      "start of the job removes it",
      path_display(work_dir), error.message());
}

Status inject_fault_after_checkpoint(const ConversionJobOptions& options,
                                     std::uint64_t valid_ticks) {
  const auto* fault = std::get_if<FaultInjection::AfterCheckpoint>(&options.fault.point);
  // Checkpoints need not fall exactly on N, hence >=. With N = 1000 and checkpoints at 900 and
  // 1100 the fault fires at 1100, and the message names 1100.
  if (fault != nullptr && valid_ticks >= fault->valid_ticks) {
    return ConverterError::injected_fault(
        fmt::format("after checkpoint at valid tick {}", valid_ticks));
  }
  return {};
}

Status inject_output_corruption(const FinishedOutputs& outputs) {
  const FinishedOutput* target = nullptr;
  if (!outputs.fxt.empty()) {
    target = &outputs.fxt.front();
  } else if (!outputs.hst.empty()) {
    target = &outputs.hst.front();
  } else if (!outputs.mt5.empty()) {
    target = &outputs.mt5.front();
  }
  if (target == nullptr) return ConverterError::injected_fault("no output available to corrupt");
  const fs::path& path = target->work_path;
  MIROK_TRY_ASSIGN(const int fd, platform::open_no_follow(path, O_WRONLY));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    return ConverterError::io_errno(path, code);
  }
  // An empty file has no byte to cut, and the new length would be -1.
  if (st.st_size == 0) {
    ::close(fd);
    return ConverterError::injected_fault("cannot corrupt an empty output");
  }
  if (::ftruncate(fd, st.st_size - 1) != 0) {
    const int code = errno;
    ::close(fd);
    return ConverterError::io_errno(path, code);
  }
  ::close(fd);
  return {};
}

ConverterError inject_partial_commit(std::vector<CommitItem>& items, std::uint64_t n,
                                     bool overwrite) {
  if (overwrite) {
    return ConverterError::injected_fault("partial commit injection requires overwrite=false");
  }
  // The minimum is taken in 64 bits before narrowing, so a huge `n` cannot wrap; n = 9 with 5
  // items publishes 5.
  const std::size_t limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(n, static_cast<std::uint64_t>(items.size())));
  std::size_t published = 0;
  for (; published < limit; ++published) {
    CommitItem& item = items[published];
    // No check-then-rename: a target that appears in between must not be replaced.
    if (Status moved = platform::rename_no_replace(item.staged_path, item.final_path); !moved) {
      const auto* io = moved.error().get<ConverterError::Io>();
      // An error of another kind has no system code; 0 stands in for it and never equals EEXIST.
      const int code = io != nullptr ? io->source.os_code : 0;
      // Items published before the failure stay at their final paths; nothing is rolled back.
      release_commit_items(items);
      if (code == EEXIST) return ConverterError::output_exists(item.final_path);
      return ConverterError::commit(
          fmt::format("fault injection {} -> {}: {}", path_display(item.staged_path),
                      path_display(item.final_path),
                      io != nullptr ? io->source.message() : moved.error().message()));
    }
    // The file now lives at its final path, so the item must no longer act on the staged one.
    item.give_up_staged_path();
  }
  release_commit_items(items);
  return ConverterError::injected_fault(
      fmt::format("after committing {} of {} outputs", published, items.size()));
}

}  // namespace mirok::core
