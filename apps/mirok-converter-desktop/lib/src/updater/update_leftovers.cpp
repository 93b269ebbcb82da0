#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <span>
#include <vector>

#include "mirok/core/owned_dir.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/desktop/update_download.h"
#include "mirok/desktop/update_handoff.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

// `write_file_atomic` writes ".{name}.tmp-…" beside the status file it replaces.
constexpr std::string_view kStatusTempMarker = ".tmp-";
// A status file is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kStatusFileMaxBytes = 65536;

// What the updater writes into its folder; everything else there is somebody else's.
enum class Kind : std::uint8_t { Status, StatusTemp, HelperCopy, Partial, Installer, Foreign };

bool is_status_name(std::string_view name) {
  if (!name.starts_with(kHandoffStatusPrefix) || !name.ends_with(kHandoffStatusSuffix)) {
    return false;
  }
  name.remove_prefix(kHandoffStatusPrefix.size());
  if (name.size() < kHandoffStatusSuffix.size()) return false;
  name.remove_suffix(kHandoffStatusSuffix.size());
  return is_valid_handoff_id(name);
}

Kind kind_of(std::string_view name) {
  if (is_status_name(name)) return Kind::Status;
  if (name.starts_with('.')) {
    const auto marker = name.rfind(kStatusTempMarker);
    if (marker != std::string_view::npos && is_status_name(name.substr(1, marker - 1))) {
      return Kind::StatusTemp;
    }
  }
  if (name.starts_with(kHelperCopyPrefix)) {
    const std::string_view rest = name.substr(kHelperCopyPrefix.size());
    if (!rest.empty() && sanitize_file_stem(rest) == rest) return Kind::HelperCopy;
  }
  if (is_installer_file_name(name)) return Kind::Installer;
  if (partial_download_writer(name)) return Kind::Partial;
  return Kind::Foreign;
}

struct Entry {
  std::string name;
  Kind kind = Kind::Foreign;
  bool is_link = false;
};

std::optional<UpdateHandoffStatus> read_status(const platform::HeldDir& dir,
                                               std::string_view name) {
  auto fd = dir.open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kStatusFileMaxBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (!platform::read_exact_at(fd->get(), std::as_writable_bytes(std::span(bytes)), 0,
                               fs::path(name))) {
    return std::nullopt;
  }
  auto json = core::parse_json(bytes);
  if (!json) return std::nullopt;
  auto status = read_update_handoff_status_json(*json);
  if (!status) return std::nullopt;
  return std::move(status).value();
}

bool belongs_to(std::string_view helper_name, const std::set<std::string>& live_ids) {
  helper_name.remove_prefix(kHelperCopyPrefix.size());
  for (const auto& id : live_ids) {
    if (helper_name == id || (helper_name.starts_with(id) && helper_name.size() > id.size() &&
                              helper_name[id.size()] == '-')) {
      return true;
    }
  }
  return false;
}

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

void remove_update_leftovers(const fs::path& update_dir) {
  // A link at the folder's own name is not followed: whatever it leads to is not ours.
  auto opened = platform::HeldDir::open_if_present(update_dir);
  if (!opened || !*opened) return;
  const platform::HeldDir& dir = **opened;
  auto listed = dir.entries();
  if (!listed) return;

  std::vector<Entry> entries;
  for (const auto& e : *listed) {
    // Folders and other special entries are never the updater's. A link at one of its
    // names can only have been planted there: it goes, as a link, never followed.
    if (e.kind != platform::EntryKind::File && e.kind != platform::EntryKind::Link) continue;
    const Kind kind = kind_of(e.name);
    if (kind == Kind::Foreign) continue;
    entries.push_back({e.name, kind, e.kind == platform::EntryKind::Link});
  }

  // Hand-offs whose helper still runs, and the newest status file, which the pages show.
  std::set<std::string> live_ids;
  const Entry* newest = nullptr;
  std::optional<timespec> newest_time;
  for (const auto& e : entries) {
    // A link is nobody's status file: it is removed, never read through.
    if (e.kind != Kind::Status || e.is_link) continue;
    if (auto status = read_status(dir, e.name);
        status && static_cast<pid_t>(status->helper_pid) != ::getpid() &&
        platform::process_is_running(status->helper_pid)) {
      live_ids.insert(status->handoff_id);
    }
    if (const auto st = dir.entry(e.name);
        st && (!newest_time || newer(st->st_mtim, *newest_time))) {
      newest_time = st->st_mtim;
      newest = &e;
    }
  }

  const std::int64_t own_pid = ::getpid();
  for (const auto& e : entries) {
    bool keep = false;
    switch (e.kind) {
      case Kind::Status:
        keep = &e == newest ||
               live_ids.contains(e.name.substr(
                   kHandoffStatusPrefix.size(),
                   e.name.size() - kHandoffStatusPrefix.size() - kHandoffStatusSuffix.size()));
        break;
      case Kind::StatusTemp:
      case Kind::Installer:
        keep = !live_ids.empty();
        break;
      case Kind::HelperCopy:
        keep = belongs_to(e.name, live_ids);
        break;
      case Kind::Partial: {
        const auto writer = partial_download_writer(e.name);
        keep = writer && *writer != own_pid && platform::process_is_running(*writer);
        break;
      }
      case Kind::Foreign:
        keep = true;
        break;
    }
    if (!keep) (void)dir.remove_file(e.name);
  }
}

}  // namespace mirok::desktop
