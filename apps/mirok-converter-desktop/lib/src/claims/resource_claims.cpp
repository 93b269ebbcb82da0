/*
 * Keeps running tasks from working on the same files: a task claims its paths under a key, and a
 * claim is refused when a path overlaps a held one and at least one of the two is an output. Paths
 * are first resolved to a canonical lower-case form, so files that do not exist yet can be
 * compared too. Checking and recording then happen under one lock, and the guard handed back
 * erases the entry when it is released or destroyed. Guards share the registry's state, so
 * releasing one works even after the registry object is gone.
 */
#include "mirok/desktop/resource_claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/error.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::Expected;

struct ResourceClaims::State {
  std::mutex mutex;
  // By label, so that a conflict always names the same running task.
  std::map<std::string, std::vector<ClaimedPath>> held;

  // Erasing a key that is not held does nothing, so the caller need not check first.
  void release(const std::string& key) {
    std::lock_guard lock(mutex);
    held.erase(key);
  }
};

namespace {

// Any stat failure counts as unreadable, not just a missing name. stat follows links, so a link
// whose target is gone fails as well.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The system's own text of a failed canonicalisation, without the path that the Io
// error's display would add.
std::string canonicalize_failure_text(const core::ConverterError& error) {
  if (const auto* io = error.get<core::ConverterError::Io>()) return io->source.message();
  return error.message();
}

}  // namespace

ClaimTarget ClaimTarget::file(fs::path path) { return {Kind::File, std::move(path), {}}; }
ClaimTarget ClaimTarget::tree(fs::path path) { return {Kind::Tree, std::move(path), {}}; }
// Covers names directly inside the directory that begin with the prefix, not names in its
// subdirectories.
ClaimTarget ClaimTarget::name_prefix(fs::path directory, std::string prefix) {
  return {Kind::NamePrefix, std::move(directory), std::move(prefix)};
}

ResourceClaims::ResourceClaims() : state_(std::make_shared<State>()) {}

std::vector<std::string> ResourceClaims::held_keys() const {
  std::vector<std::string> keys;
  {
    // The keys are copied under the lock, so the caller gets a snapshot that later claims do not
    // change.
    std::lock_guard lock(state_->mutex);
    keys.reserve(state_->held.size());
    for (const auto& entry : state_->held) keys.push_back(entry.first);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Takes over an entry that is already in the registry; the constructor itself claims nothing.
ClaimGuard::ClaimGuard(std::shared_ptr<ResourceClaims::State> registry, std::string key)
    : registry_(std::move(registry)), key_(std::move(key)) {}

// Moving from an optional leaves it engaged, so the key is exchanged for nullopt to leave the
// source empty. Exactly one guard then answers for the entry.
ClaimGuard::ClaimGuard(ClaimGuard&& other) noexcept
    : registry_(std::move(other.registry_)), key_(std::exchange(other.key_, std::nullopt)) {}

ClaimGuard& ClaimGuard::operator=(ClaimGuard&& other) noexcept {
  if (this != &other) {
    // The claim held so far must go first, or its key would stay in the registry with no guard to
    // release it. The self-move check keeps a guard from dropping its own claim here.
    release();
    registry_ = std::move(other.registry_);
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

ClaimGuard::~ClaimGuard() { release(); }

void ClaimGuard::release() noexcept {
  // The key is taken out before the release, so a second call, or the destructor after an explicit
  // release, does nothing.
  std::optional<std::string> key = std::exchange(key_, std::nullopt);
  if (key && registry_) registry_->release(*key);
}

// The slot is left empty, so of several callers only one receives the guard.
std::optional<ClaimGuard> ClaimSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(guard_, std::nullopt);
}

// Resolves the part of the path that exists and appends the missing names as given. If /data/Out
// exists and is no link, /data/Out/New/A.csv becomes /data/out/new/a.csv. The result serves for
// comparison and display, not for opening files, because its case is changed.
Expected<fs::path, std::string> canonical_claim_path(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      return fmt::format(kClaimCurrentDirText, core::path_display(path),
                         core::platform::os_error_text(ec.value()));
    }
    absolute = cwd / path;
  }

  // Components after the root; empty and "." ones say nothing about the location.
  std::vector<fs::path> parts;
  for (const fs::path& part : absolute.relative_path()) {
    // A trailing separator, as in "out/", yields an empty last part. ".." is kept, since its
    // meaning depends on links in front of it.
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }

  // Walk up to the nearest ancestor that exists, remembering the missing names.
  std::size_t existing = parts.size();
  for (;;) {
    fs::path candidate = absolute.root_path();
    for (std::size_t i = 0; i < existing; ++i) candidate /= parts[i];
    if (metadata_readable(candidate)) break;
    // A ".." behind a missing name cannot be resolved: /data/missing/../x stops here with an
    // error. Testing for zero first also keeps the index in range when even the root is
    // unreadable.
    if (existing == 0 || parts[existing - 1] == "..") {
      return fmt::format(kClaimNoParentText, core::path_display(absolute));
    }
    --existing;
  }

  fs::path ancestor = absolute.root_path();
  for (std::size_t i = 0; i < existing; ++i) ancestor /= parts[i];
  auto canonical = core::platform::canonical_path(ancestor);
  if (!canonical) {
    return fmt::format(kClaimCanonicalizeText, core::path_display(ancestor),
                       canonicalize_failure_text(canonical.error()));
  }
  fs::path resolved = std::move(canonical).value();
  // None of these names is "..", because the walk above stops with an error at one it cannot read.
  for (std::size_t i = existing; i < parts.size(); ++i) resolved /= parts[i];

  return fs::path(core::ascii_lowercase(core::path_display(resolved)));
}

Expected<ClaimedPath, std::string> resolve_claimed_path(const ClaimedPath& path) {
  auto resolved = canonical_claim_path(path.target.path);
  if (!resolved) return std::move(resolved).error();
  // The copy carries over the fields that are not resolved, among them the output flag that
  // decides on conflicts.
  ClaimedPath out = path;
  out.target.path = std::move(resolved).value();
  if (out.target.kind == ClaimTarget::Kind::NamePrefix) {
    // The prefix must have the same case form as the paths, or starts_with would miss matches.
    out.target.prefix = core::ascii_lowercase(std::move(out.target.prefix));
  }
  return out;
}

namespace {

using Kind = ClaimTarget::Kind;
using core::platform::path_is_within;
using core::platform::paths_equal;

// With directory /out and prefix "eur", /out/eurusd.csv matches and /out/sub/eurusd.csv does not,
// as only the direct parent is compared.
bool file_matches_prefix(const ClaimTarget& file, const ClaimTarget& prefix) {
  if (!file.path.has_parent_path() || !file.path.has_filename()) return false;
  if (file.path.parent_path().empty() || file.path.relative_path().empty()) return false;
  if (!paths_equal(file.path.parent_path(), prefix.path)) return false;
  // The comparison form is lower-cased already.
  return file.path.filename().string().starts_with(prefix.prefix);
}

// Expects the kind of a not to come after that of b; a reversed pair falls through to false.
bool ordered_overlap(const ClaimTarget& a, const ClaimTarget& b) {
  switch (a.kind) {
    case Kind::File:
      switch (b.kind) {
        case Kind::File:
          return paths_equal(a.path, b.path);
        case Kind::Tree:
          return path_is_within(a.path, b.path);
        case Kind::NamePrefix:
          return file_matches_prefix(a, b);
      }
      break;
    case Kind::Tree:
      switch (b.kind) {
        case Kind::Tree:
          // Either tree may be the outer one, so both directions are tested.
          return path_is_within(a.path, b.path) || path_is_within(b.path, a.path);
        case Kind::NamePrefix:
          return path_is_within(b.path, a.path);
        case Kind::File:
          break;
      }
      break;
    case Kind::NamePrefix:
      if (b.kind == Kind::NamePrefix) {
        // Two prefixes can match a common name only if one begins with the other: "eur" and
        // "eurusd" overlap, "eurusd" and "eurgbp" do not.
        return paths_equal(a.path, b.path) &&
               (a.prefix.starts_with(b.prefix) || b.prefix.starts_with(a.prefix));
      }
      break;
  }
  return false;
}

}  // namespace

bool claimed_paths_overlap(const ClaimedPath& a, const ClaimedPath& b) {
  // Each pair of kinds is written once, with the lower kind first.
  if (a.target.kind <= b.target.kind) return ordered_overlap(a.target, b.target);
  return ordered_overlap(b.target, a.target);
}

std::string display_claimed_path(const ClaimedPath& resolved) {
  if (resolved.target.kind == Kind::NamePrefix) {
    return core::path_display(resolved.target.path / (resolved.target.prefix + "*"));
  }
  return core::path_display(resolved.target.path);
}

Expected<ClaimGuard, std::string> claim_task_resources(const ResourceClaims& claims,
                                                       std::string key,
                                                       std::vector<ClaimedPath> paths) {
  std::vector<ClaimedPath> resolved;
  resolved.reserve(paths.size());
  // Resolving touches the file system, so it is done before the lock is taken. The first path that
  // fails ends the claim with nothing recorded.
  for (const ClaimedPath& path : paths) {
    auto one = resolve_claimed_path(path);
    if (!one) return std::move(one).error();
    resolved.push_back(std::move(one).value());
  }

  ResourceClaims::State& state = *claims.state_;
  // Held from the checks to the insertion; otherwise two tasks with overlapping outputs could both
  // pass the checks.
  std::lock_guard lock(state.mutex);
  if (state.held.contains(key)) return fmt::format(kClaimKeyHeldText, key);
  for (const auto& [held_key, held_paths] : state.held) {
    for (const ClaimedPath& p : resolved) {
      for (const ClaimedPath& q : held_paths) {
        // Two inputs may share a path, since neither task writes it. Paths within the new claim
        // are not compared with each other.
        if ((p.output || q.output) && claimed_paths_overlap(p, q)) {
          return fmt::format(kClaimConflictText, key, held_key, display_claimed_path(p));
        }
      }
    }
  }
  state.held.emplace(key, std::move(resolved));
  return ClaimGuard(claims.state_, std::move(key));
}

void release_task_resources(const ResourceClaims& claims, std::string_view key) {
  claims.state_->release(std::string(key));
}

void release_claim_slot(ClaimSlot& slot) {
  // The guard leaves the slot before its release takes the registry lock: the two locks
  // are never held together.
  std::optional<ClaimGuard> guard = slot.take();
  if (guard) guard->release();
}

}  // namespace mirok::desktop
