#include "mirok/core/checkpoint_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/input_identity.h"
#include "mirok/core/platform.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// A link is not a checkpoint: a work area never reads or writes through one.
bool names_regular_checkpoint_file(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool metadata_readable(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status delete_file(const fs::path& path) { return platform::remove_file_entry(path); }

using platform::HeldDir;
using platform::UniqueFd;

// The work area to act on: the run's own hold, else the folders opened now; none when
// the area or its root is missing.
Result<std::optional<std::shared_ptr<const HeldWorkArea>>> held_or_opened(
    const CheckpointPaths& paths) {
  if (paths.held) return std::optional<std::shared_ptr<const HeldWorkArea>>(paths.held);
  return open_held_work_area(paths.dir, false);
}

// The error of an action inside the work area, told as the work area's own.
ConverterError work_area_error(const fs::path& dir, ConverterError error) {
  const auto* io = error.get<ConverterError::Io>();
  return ConverterError::io(dir, io != nullptr ? io->source : IoError::custom(error.message()));
}

bool is_link_refusal(const ConverterError& error) {
  const auto* io = error.get<ConverterError::Io>();
  return io != nullptr && io->source.os_code == 0 &&
         io->source.message().find("symbolic link") != std::string::npos;
}

}  // namespace

Result<std::optional<std::shared_ptr<const HeldWorkArea>>> open_held_work_area(const fs::path& dir,
                                                                               bool create) {
  using Held = std::optional<std::shared_ptr<const HeldWorkArea>>;
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  const fs::path root_path = normal.parent_path();
  const std::string area_name = normal.filename().string();
  const std::string root_name = root_path.filename().string();
  fs::path output_path = root_path.parent_path();
  if (output_path.empty()) output_path = ".";
  if (!platform::is_plain_name(area_name) || !platform::is_plain_name(root_name)) {
    return ConverterError::io(dir, IoError::custom("not a removable work directory"));
  }
  auto held = std::make_shared<HeldWorkArea>();
  held->root_name = root_name;
  held->area_name = area_name;
  MIROK_TRY_ASSIGN(held->output, HeldDir::open_following(output_path));
  if (create) {
    MIROK_TRY_ASSIGN(held->root, held->output.child(root_name, true));
    MIROK_TRY_ASSIGN(held->area, held->root.child(area_name, true));
    held->anchor.emplace(held->area);
    return Held(std::move(held));
  }
  MIROK_TRY_ASSIGN(auto root, held->output.child_if_present(root_name));
  if (!root) return Held();
  held->root = std::move(*root);
  MIROK_TRY_ASSIGN(auto area, held->root.child_if_present(area_name));
  if (!area) return Held();
  held->area = std::move(*area);
  held->anchor.emplace(held->area);
  return Held(std::move(held));
}

CheckpointPaths checkpoint_paths(const fs::path& dir) {
  return CheckpointPaths{dir, dir / kCurrentCheckpointFileName, dir / kPreviousCheckpointFileName,
                         dir / kNextCheckpointFileName, nullptr};
}

bool has_checkpoint_files(const CheckpointPaths& paths) {
  if (paths.held) {
    for (std::string_view name : {kCurrentCheckpointFileName, kPreviousCheckpointFileName}) {
      auto st = paths.held->area.entry(name);
      if (st && S_ISREG(st->st_mode)) return true;
    }
    return false;
  }
  return names_regular_checkpoint_file(paths.current) ||
         names_regular_checkpoint_file(paths.previous);
}

Status remove_checkpoint_dir(const CheckpointPaths& paths) {
  const fs::path& dir = paths.dir;
  auto opened = held_or_opened(paths);
  if (!opened) {
    if (is_link_refusal(opened.error())) {
      return ConverterError::io(
          dir, IoError::custom("work directory is a symbolic link; refusing to remove it"));
    }
    const auto* io = opened.error().get<ConverterError::Io>();
    if (io != nullptr && io->source.is_not_found()) return {};
    return std::move(opened).error();
  }
  if (!*opened) return {};
  const HeldWorkArea& held = ***opened;
  // Everything goes through the descriptors: the folder emptied is the one opened, and
  // its name is then removed only while it is an empty folder.
  if (Status cleared = held.area.clear(); !cleared) {
    return work_area_error(dir, std::move(cleared).error());
  }
  platform::crash_point("work-area-emptied");
  if (Status removed = held.root.remove_child_if_empty(held.area_name); !removed) {
    return work_area_error(dir, std::move(removed).error());
  }
  // The work area is gone either way; a lost removal only leaves a stale area behind.
  (void)held.root.flush();
  return {};
}

Status clear_checkpoint_dir(const CheckpointPaths& paths) {
  const fs::path& dir = paths.dir;
  auto opened = held_or_opened(paths);
  if (!opened) {
    const auto* io = opened.error().get<ConverterError::Io>();
    if (io != nullptr && io->source.is_not_found()) return {};
    return std::move(opened).error();
  }
  if (!*opened) return {};
  const HeldDir& area = (**opened)->area;
  if (Status cleared = area.clear(); !cleared)
    return work_area_error(dir, std::move(cleared).error());
  (void)area.flush();
  return {};
}

void remove_older_checkpoint_files(const CheckpointPaths& paths) noexcept {
  try {
    // Inside a held work area these resolve through its descriptor; a folder at either
    // name is never removed.
    (void)platform::remove_file_entry(paths.previous);
    (void)platform::remove_file_entry(paths.next);
  } catch (...) {
  }
}

Status write_checkpoint_text(const CheckpointPaths& paths, std::string_view json_text,
                             const CheckpointFileCheck& current_is_usable) {
  // A run's held work area exists; the platform's path functions then resolve every
  // name below through its descriptor.
  if (!paths.held) {
    std::error_code ec;
    fs::create_directories(paths.dir, ec);
    if (ec) return ConverterError::io_errno(paths.dir, ec.value());
  }
  auto present = [&paths](const fs::path& file, std::string_view name) {
    return paths.held ? paths.held->area.entry(name).has_value() : metadata_readable(file);
  };

  {
    // Never through a link found under the name: it would write outside the work area.
    MIROK_TRY_ASSIGN(const int raw, platform::create_no_follow(paths.next, O_WRONLY));
    UniqueFd next(raw);
    if (int err = platform::write_fully(next.get(), json_text); err != 0) {
      return ConverterError::json(JsonError{IoError::from_errno(err).text, std::nullopt});
    }
    if (int err = platform::write_fully(next.get(), "\n"); err != 0) {
      return ConverterError::io_errno(paths.next, err);
    }
    MIROK_TRY(platform::flush_file(next.get(), paths.next));
    if (int err = next.close_checked(); err != 0) return ConverterError::io_errno(paths.next, err);
  }

  // Only now, with the new checkpoint on disk, may the older ones move.
  if (present(paths.current, kCurrentCheckpointFileName)) {
    if (current_is_usable && !current_is_usable(paths.current)) {
      MIROK_TRY(delete_file(paths.current));
    } else {
      if (present(paths.previous, kPreviousCheckpointFileName))
        MIROK_TRY(delete_file(paths.previous));
      MIROK_TRY(platform::rename_replace(paths.current, paths.previous));
    }
  }
  MIROK_TRY(platform::rename_replace(paths.next, paths.current));
  // Without this a crash can lose the renames: the new name must be durable before
  // the run relies on the checkpoint.
  return platform::flush_directory(paths.dir);
}

namespace {

// The digest of a checkpoint object over every member but the digest itself.
std::string checkpoint_content_digest(const JsonValue& record) {
  std::string text;
  text.push_back('{');
  bool first = true;
  for (const JsonValue::Member& member : record.as_object()) {
    if (member.key == kCheckpointDigestKey) continue;
    if (!first) text.push_back(',');
    first = false;
    append_json_string(text, member.key);
    text.push_back(':');
    append_json(text, member.value, {JsonStyle::Compact, false});
  }
  text.push_back('}');
  return sha256_hex(text);
}

}  // namespace

void seal_checkpoint(JsonValue& record) {
  std::string digest = checkpoint_content_digest(record);
  record.add(std::string(kCheckpointDigestKey), JsonValue(std::move(digest)));
}

Expected<CheckpointSeal, std::string> check_checkpoint_seal(const JsonValue& record,
                                                            const fs::path& path) {
  if (!record.is_object()) return CheckpointSeal::Absent;
  const JsonValue* stored = nullptr;
  std::size_t digests = 0;
  for (const JsonValue::Member& member : record.as_object()) {
    if (member.key != kCheckpointDigestKey) continue;
    stored = &member.value;
    ++digests;
  }
  if (digests == 0) return CheckpointSeal::Absent;
  // A second digest member is as much an edit as a wrong one.
  if (digests == 1 && stored->is_string() &&
      stored->as_string() == checkpoint_content_digest(record)) {
    return CheckpointSeal::Verified;
  }
  return fmt::format("checkpoint digest does not match its content in {}", path_display(path));
}

Expected<std::string, CheckpointFileError> read_checkpoint_text(const fs::path& path) {
  if (!names_regular_checkpoint_file(path)) {
    return CheckpointFileError{fmt::format("{} is missing", path_display(path))};
  }
  auto text = platform::read_file_no_follow(path);
  if (!text) {
    const auto* io = text.error().get<ConverterError::Io>();
    std::string cause = io != nullptr ? io->source.message() : text.error().message();
    return CheckpointFileError{fmt::format("cannot read {}: {}", path_display(path), cause)};
  }
  return std::move(text).value();
}

std::string invalid_checkpoint_json_message(const fs::path& path, std::string_view json_error) {
  return fmt::format("invalid JSON in {}: {}", path_display(path), json_error);
}

std::string unsupported_checkpoint_contract_message(const fs::path& path,
                                                    std::uint64_t schema_version,
                                                    std::string_view contract) {
  return fmt::format("unsupported checkpoint contract in {}: schema={} contract={}",
                     path_display(path), schema_version, contract);
}

ConverterError no_usable_checkpoint_error(const fs::path& dir, std::string_view current_error,
                                          std::string_view previous_error) {
  return ConverterError::resume(
      fmt::format("no usable checkpoint in {} (current: {}; previous: {})", path_display(dir),
                  current_error, previous_error));
}

}  // namespace mirok::core
