// The disk under a file, from the kernel's block-device tree in sysfs.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/platform.h"

namespace mirok::core::platform {

namespace {

// Device-mapper and RAID stacks are shallow; the bound only guards against a loop.
constexpr int kMaxStackDepth = 8;

std::optional<std::string> read_small_file(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  std::string value = std::move(*text);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel's own 32-bit device numbering: 12 bits of major, 20 of minor.
std::optional<std::uint32_t> encode_device(unsigned major, unsigned minor) {
  if (major >= (1U << 12) || minor >= (1U << 20)) return std::nullopt;
  return (static_cast<std::uint32_t>(major) << 20) | minor;
}

// A block device's "dev" file holds "MAJOR:MINOR".
std::optional<std::uint32_t> read_device_number(const fs::path& device_dir) {
  std::optional<std::string> text = read_small_file(device_dir / "dev");
  if (!text) return std::nullopt;
  std::size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto major = parse_unsigned(std::string_view(*text).substr(0, colon));
  auto minor = parse_unsigned(std::string_view(*text).substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return encode_device(*major, *minor);
}

// A partition's directory sits inside its disk's directory.
std::optional<fs::path> whole_disk_dir(const fs::path& device_link) {
  std::error_code ec;
  fs::path dir = fs::canonical(device_link, ec);
  if (ec) return std::nullopt;
  if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
  return dir;
}

// Collects the physical disks under `device_link`, following "slaves/" through
// device-mapper and RAID layers. False when a layer cannot be read.
bool collect_disks(const fs::path& device_link, int depth, std::set<fs::path>& disks) {
  if (depth > kMaxStackDepth) return false;
  std::optional<fs::path> dir = whole_disk_dir(device_link);
  if (!dir) return false;
  std::vector<fs::path> lower;
  std::error_code ec;
  for (fs::directory_iterator it(*dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    lower.push_back(it->path());
  }
  if (lower.empty()) {
    disks.insert(*dir);
    return true;
  }
  bool complete = true;
  for (const fs::path& below : lower) complete = collect_disks(below, depth + 1, disks) && complete;
  return complete;
}

// The seek-penalty flag of a disk, when the disk can tell. A virtio disk cannot: the
// virtio block device has no way to say what lies behind it, and the kernel leaves
// such a queue at its default of "rotational", whatever the host's storage is.
std::optional<std::string> seek_penalty_flag(const fs::path& disk) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(disk / "device" / "driver", ec);
  if (!ec && driver.filename() == "virtio_blk") return std::nullopt;
  return read_small_file(disk / "queue" / "rotational");
}

}  // namespace

BlockDeviceInfo probe_block_device_number(unsigned major, unsigned minor,
                                          const fs::path& sysfs_root) {
  BlockDeviceInfo info;
  // Major 0 holds the anonymous devices of virtual and network file systems.
  if (major == 0) return info;
  const fs::path link = sysfs_root / "dev" / "block" / fmt::format("{}:{}", major, minor);
  std::optional<fs::path> top = whole_disk_dir(link);
  if (!top) return info;

  std::set<fs::path> disks;
  bool complete = collect_disks(link, 0, disks);
  info.device_number = read_device_number(complete && disks.size() == 1 ? *disks.begin() : *top);

  bool any_unknown = !complete || disks.empty();
  for (const fs::path& disk : disks) {
    std::optional<std::string> flag = seek_penalty_flag(disk);
    if (flag == "1") {
      info.rotational = true;
      return info;
    }
    if (flag != "0") any_unknown = true;
  }
  if (!any_unknown) info.rotational = false;
  return info;
}

BlockDeviceInfo probe_block_device(const fs::path& path, const fs::path& sysfs_root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return probe_block_device_number(major(st.st_dev), minor(st.st_dev), sysfs_root);
}

}  // namespace mirok::core::platform
