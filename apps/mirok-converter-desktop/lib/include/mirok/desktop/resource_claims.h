// Resource claims: the paths that running tasks (conversion jobs, CSV splits, CSV merges)
// read or write, registered under each task's key so that no two tasks touch the same
// file at once. Paths are compared in one canonical, ASCII-lower-cased form; reading the
// same file from several tasks is allowed, a conflict needs at least one side that writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/result.h"

namespace mirok::desktop {

// The claim texts; the placeholders are filled in this order.
inline constexpr std::string_view kClaimKeyHeldText = "任务资源已经被占用: {}";  // key
// new key, the running task's key, display_claimed_path of the new task's path
inline constexpr std::string_view kClaimConflictText =
    "任务资源冲突：{} 与正在运行的 {} 使用了同一个输入或输出路径（{}）";
inline constexpr std::string_view kClaimCurrentDirText = "无法解析路径 {}: {}";
inline constexpr std::string_view kClaimCanonicalizeText = "无法规范化路径 {}: {}";
inline constexpr std::string_view kClaimNoParentText = "路径没有可解析的父目录: {}";

// Where one claim lies.
struct ClaimTarget {
  enum class Kind : std::uint8_t {
    File,        // exactly one file
    Tree,        // a directory and everything below it
    NamePrefix,  // every file directly inside `path` whose name begins with `prefix`
  };
  Kind kind = Kind::File;
  std::filesystem::path path;  // the file, the tree, or the prefix's directory
  std::string prefix;          // NamePrefix only

  static ClaimTarget file(std::filesystem::path path);
  static ClaimTarget tree(std::filesystem::path path);
  static ClaimTarget name_prefix(std::filesystem::path directory, std::string prefix);

  friend bool operator==(const ClaimTarget&, const ClaimTarget&) = default;
};

struct ClaimedPath {
  ClaimTarget target;
  bool output = false;  // the task writes or replaces what the target covers

  friend bool operator==(const ClaimedPath&, const ClaimedPath&) = default;
};

class ClaimGuard;

// The application-wide registry. Copies share one registry; every ClaimGuard keeps it
// alive as well.
class ResourceClaims {
 public:
  ResourceClaims();

  // The keys held now, ascending.
  std::vector<std::string> held_keys() const;

  struct State;  // the mutex-guarded map, shared with the guards

 private:
  friend core::Expected<ClaimGuard, std::string> claim_task_resources(
      const ResourceClaims& claims, std::string key, std::vector<ClaimedPath> paths);
  friend void release_task_resources(const ResourceClaims& claims, std::string_view key);
  std::shared_ptr<State> state_;
};

// What a successful claim answers. Dropping it releases its key exactly once.
class ClaimGuard {
 public:
  ClaimGuard() = default;
  ClaimGuard(std::shared_ptr<ResourceClaims::State> registry, std::string key);
  ClaimGuard(ClaimGuard&& other) noexcept;
  ClaimGuard& operator=(ClaimGuard&& other) noexcept;
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard();

  // Empty once released.
  const std::optional<std::string>& key() const noexcept { return key_; }
  // Releases the key now; later calls and the destructor do nothing.
  void release() noexcept;

 private:
  std::shared_ptr<ResourceClaims::State> registry_;
  std::optional<std::string> key_;
};

// Where a start keeps its guard until the run's terminal notification: shared by the
// start path and the run's notification delivery. When the last reference goes away a
// guard still inside is dropped and so released.
class ClaimSlot {
 public:
  explicit ClaimSlot(ClaimGuard guard) : guard_(std::move(guard)) {}

  // Takes the guard out under the slot's lock; empty after the first call.
  std::optional<ClaimGuard> take();

 private:
  std::mutex mutex_;
  std::optional<ClaimGuard> guard_;
};

// The comparison form of a path: made absolute against the current directory,
// canonicalised by the file system as far as it exists (the missing rest appended and
// normalised lexically), as text with ASCII capitals lower-cased. Errors are the claim
// texts "无法解析路径 {}: {}", "无法规范化路径 {}: {}" and "路径没有可解析的父目录: {}".
core::Expected<std::filesystem::path, std::string> canonical_claim_path(
    const std::filesystem::path& path);

// The claimed path with its path(s) in comparison form and a NamePrefix's prefix
// lower-cased in ASCII.
core::Expected<ClaimedPath, std::string> resolve_claimed_path(const ClaimedPath& path);

// Whether two resolved claims can touch one file (symmetric). Components are compared,
// so doubled or trailing separators do not matter.
bool claimed_paths_overlap(const ClaimedPath& a, const ClaimedPath& b);

// The text messages show for a resolved claim: the path, or for a NamePrefix the
// directory joined with the prefix and "*".
std::string display_claimed_path(const ClaimedPath& resolved);

// Resolves every path (no lock held), then under the registry lock refuses a held key
// ("任务资源已经被占用: {}") or the first overlap with a held task where either side
// writes ("任务资源冲突：…"), and otherwise registers the task. On failure nothing is
// registered.
core::Expected<ClaimGuard, std::string> claim_task_resources(const ResourceClaims& claims,
                                                             std::string key,
                                                             std::vector<ClaimedPath> paths);

// Removes the key and its paths; a key that is not held is ignored.
void release_task_resources(const ResourceClaims& claims, std::string_view key);

// Takes the guard out of the slot, lets the slot's lock go, then releases the claim.
// A slot that is already empty is left alone.
void release_claim_slot(ClaimSlot& slot);

}  // namespace mirok::desktop
