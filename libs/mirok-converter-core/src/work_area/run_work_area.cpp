#include "work_area/run_work_area.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "work_area/commit_conclusion.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ConverterError run_elsewhere_error(const CheckpointPaths& paths, std::string_view run) {
  return ConverterError::resume(
      fmt::format("{} is running in another process (its work area {} is locked)", run,
                  path_display(paths.dir)));
}

// `Resume` "{label} is a symbolic link: {}; remove it" for a link at the work area or at
// the folder that holds it, so that nothing outside them is moved or deleted.
Status refuse_linked_work_area(const fs::path& dir, std::string_view label) {
  for (const fs::path& place : {dir.parent_path(), dir}) {
    if (is_link(place)) {
      return ConverterError::resume(
          fmt::format("{} is a symbolic link: {}; remove it", label, path_display(place)));
    }
  }
  return {};
}

}  // namespace

Status refuse_links_in_work_area(const fs::path& work_dir, std::string_view label) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(work_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      return ConverterError::resume(
          fmt::format("{} holds a symbolic link: {}; remove it or use --restart", label,
                      path_display(it->path())));
    }
  }
  if (ec) return ConverterError::io_errno(work_dir, ec.value());
  return {};
}

Status remove_empty_work_root(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  fs::path parent = normal.parent_path();
  if (parent.empty()) parent = ".";
  auto output = platform::HeldDir::open_if_present(parent);
  if (!output || !*output) return {};
  // Only an empty folder of that name goes: a link, a file or a folder that holds (or
  // gained) an entry stays.
  return (*output)->remove_child_if_empty(normal.filename().string());
}

Result<WorkAreaHold> hold_and_lock_work_area(CheckpointPaths& paths, bool resume) {
  // An area removed (and perhaps made anew) between its open and its lock is not the one
  // at its name any more: the hold counts only once the name still leads to it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    MIROK_TRY_ASSIGN(auto held, open_held_work_area(paths.dir, !resume));
    WorkAreaHold hold;
    if (!held) return hold;
    const HeldWorkArea& area = **held;
    MIROK_TRY_ASSIGN(const bool locked, area.area.try_lock());
    if (!locked) {
      hold.outcome = WorkAreaHold::Outcome::Busy;
      return hold;
    }
    MIROK_TRY_ASSIGN(const struct stat mine, area.area.stat());
    const auto named = area.root.entry(area.area_name);
    if (!named || named->st_dev != mine.st_dev || named->st_ino != mine.st_ino) continue;
    MIROK_TRY_ASSIGN(platform::UniqueFd copy, platform::duplicate_fd(area.area.fd(), paths.dir));
    hold.outcome = WorkAreaHold::Outcome::Locked;
    hold.lock = platform::DirectoryLock::adopt(std::move(copy));
    paths.held = std::move(*held);
    return hold;
  }
  return ConverterError::io(paths.dir,
                            IoError::custom("directory keeps being replaced while it is locked"));
}

Result<std::optional<platform::DirectoryLock>> lock_run_work_area(CheckpointPaths& paths,
                                                                  WorkAreaStart start,
                                                                  std::string_view label,
                                                                  std::string_view run) {
  const fs::path& dir = paths.dir;
  MIROK_TRY(refuse_linked_work_area(dir, label));
  if (start != WorkAreaStart::Resume) {
    // The output folder itself, as named; the work areas below it are made by descriptor.
    std::error_code ec;
    fs::create_directories(dir.parent_path().parent_path(), ec);
    if (ec) return ConverterError::io_errno(dir.parent_path().parent_path(), ec.value());
  }
  auto held = hold_and_lock_work_area(paths, start == WorkAreaStart::Resume);
  if (!held) {
    const auto* io = held.error().get<ConverterError::Io>();
    if (start == WorkAreaStart::Resume && io != nullptr && io->source.is_not_found()) {
      return std::optional<platform::DirectoryLock>();
    }
    return std::move(held).error();
  }
  if (held->outcome == WorkAreaHold::Outcome::Missing)
    return std::optional<platform::DirectoryLock>();
  if (held->outcome == WorkAreaHold::Outcome::Busy) return run_elsewhere_error(paths, run);
  std::optional<platform::DirectoryLock> locked = std::move(held->lock);
  switch (start) {
    case WorkAreaStart::Restart:
      MIROK_TRY(conclude_commit_and_clear(paths));
      break;
    case WorkAreaStart::Fresh:
      if (!has_checkpoint_files(paths)) MIROK_TRY(conclude_commit_and_clear(paths));
      break;
    case WorkAreaStart::Resume:
      MIROK_TRY(refuse_links_in_work_area(dir, label));
      break;
  }
  return locked;
}

Status conclude_commit_before_restart(const CheckpointPaths& paths, std::string_view label,
                                      std::string_view run) {
  const fs::path& dir = paths.dir;
  MIROK_TRY(refuse_linked_work_area(dir, label));
  CheckpointPaths held_paths = paths;
  held_paths.held.reset();
  auto held = hold_and_lock_work_area(held_paths, /*resume=*/true);
  if (!held) {
    const auto* io = held.error().get<ConverterError::Io>();
    if (io != nullptr && io->source.is_not_found()) return {};
    return std::move(held).error();
  }
  if (held->outcome == WorkAreaHold::Outcome::Missing) return {};
  if (held->outcome == WorkAreaHold::Outcome::Busy) return run_elsewhere_error(paths, run);
  // The hold ends here; the run takes it again after its preflight.
  return conclude_interrupted_commit(held_paths.held->area);
}

}  // namespace mirok::core
