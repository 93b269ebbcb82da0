#include <unistd.h>

#include <charconv>
#include <set>
#include <vector>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/desktop/update_handoff.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

// The temporary sibling of a status file while it is replaced (`write_file_atomic`).
constexpr std::string_view kStatusTempPrefix = ".update-handoff-";
constexpr std::string_view kPartialSuffix = ".download";

enum class Kind : std::uint8_t { Status, StatusTemp, HelperCopy, Partial, Installer };

struct Entry {
  fs::path path;
  std::string name;
  Kind kind = Kind::Installer;
  bool is_link = false;
};

Kind kind_of(std::string_view name) {
  if (name.starts_with(kHandoffStatusPrefix) && name.ends_with(kHandoffStatusSuffix))
    return Kind::Status;
  if (name.starts_with(kStatusTempPrefix)) return Kind::StatusTemp;
  if (name.starts_with(kHelperCopyPrefix)) return Kind::HelperCopy;
  if (name.ends_with(kPartialSuffix)) return Kind::Partial;
  return Kind::Installer;
}

// A partial file is named "{stem}.{pid}-{nanos}.download": the process that writes it.
std::optional<std::int64_t> partial_owner(std::string_view name) {
  name.remove_suffix(kPartialSuffix.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto dot = name.rfind('.', dash);
  if (dot == std::string_view::npos) return std::nullopt;
  std::int64_t pid = 0;
  const char* first = name.data() + dot + 1;
  const char* last = name.data() + dash;
  const auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end != last) return std::nullopt;
  return pid;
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

}  // namespace

void remove_update_leftovers(const fs::path& update_dir) {
  std::error_code ec;
  std::vector<Entry> entries;
  for (fs::directory_iterator it(update_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    // Files and links only: a link is removed as itself, a folder is never entered.
    if (type_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
    std::string name = it->path().filename().native();
    const Kind kind = kind_of(name);
    entries.push_back({it->path(), std::move(name), kind, type == fs::file_type::symlink});
  }

  // Hand-offs whose helper still runs, and the newest status file, which the pages show.
  std::set<std::string> live_ids;
  const Entry* newest = nullptr;
  std::optional<fs::file_time_type> newest_time;
  for (const auto& e : entries) {
    // A link is nobody's status file: it is removed, never read through.
    if (e.kind != Kind::Status || e.is_link) continue;
    if (auto status = read_update_handoff_status(e.path);
        status && static_cast<pid_t>(status->helper_pid) != ::getpid() &&
        platform::process_is_running(status->helper_pid)) {
      live_ids.insert(status->handoff_id);
    }
    std::error_code time_ec;
    const auto written = fs::last_write_time(e.path, time_ec);
    if (!time_ec && (!newest_time || written > *newest_time)) {
      newest_time = written;
      newest = &e;
    }
  }

  const std::string own_pid = std::to_string(::getpid());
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
        const auto owner = partial_owner(e.name);
        keep = owner && std::to_string(*owner) != own_pid && platform::process_is_running(*owner);
        break;
      }
    }
    if (!keep) {
      std::error_code ignored;
      fs::remove(e.path, ignored);
    }
  }
}

}  // namespace mirok::desktop
