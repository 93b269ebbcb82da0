// The updater's state in the application: the accepted install hand-off and whether a
// package download is running. One per process, held in the application state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace mirok::desktop {

// The hand-off the application accepted: its helper said "ready".
struct ActiveUpdateHandoff {
  std::string handoff_id;
  std::string version;
  std::filesystem::path status_path;
  std::uint32_t helper_pid = 0;
  // What the helper was handed: a repeated install of the same file gets this hand-off back.
  std::filesystem::path installer;
  std::string sha256;
};

class UpdateState {
 public:
  std::optional<ActiveUpdateHandoff> active_handoff() const {
    std::lock_guard lock(mutex_);
    return handoff_;
  }
  // An accepted hand-off replaces the previous one; nothing clears it.
  void set_active_handoff(ActiveUpdateHandoff handoff) {
    std::lock_guard lock(mutex_);
    handoff_ = std::move(handoff);
  }

  // One install hand-off at a time, whatever thread the command runs on.
  bool try_begin_install() noexcept { return !installing_.exchange(true); }
  void end_install() noexcept { installing_.store(false); }

  // One package download at a time: two would race for the same installer name.
  bool try_begin_download() noexcept { return !downloading_.exchange(true); }
  void end_download() noexcept { downloading_.store(false); }

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveUpdateHandoff> handoff_;
  std::atomic<bool> downloading_{false};
  std::atomic<bool> installing_{false};
};

}  // namespace mirok::desktop
