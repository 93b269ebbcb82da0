/*
 * Decides how often a run takes a checkpoint, from the storage it reads and writes.
 * checkpoint_cadence picks a preset and copies its limits into a CheckpointCadence that the caller
 * keeps, checkpoint_due compares progress and time with those limits, and
 * record_periodic_checkpoint starts the next interval. That last call must follow a finished
 * checkpoint, or the old one still counts as the latest and the next stays due. Nothing here locks
 * the cadence.
 */
#include "mirok/core/checkpoint_cadence.h"
#include "common/saturating.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace mirok::core {

namespace {

// The profile is only a label: both balanced presets report the same one with different intervals.
struct CheckpointPreset {
  CheckpointProfile profile;
  std::chrono::seconds max_interval;
  std::uint64_t record_interval;
  std::uint64_t byte_interval;
};

constexpr std::uint64_t kMiB = 1024 * 1024;

constexpr CheckpointPreset kSafety{CheckpointProfile::Safety, std::chrono::seconds(15), 1'000'000,
                                   128 * kMiB};
constexpr CheckpointPreset kBalancedRotational{CheckpointProfile::Balanced,
                                               std::chrono::seconds(30), 4'000'000, 384 * kMiB};
constexpr CheckpointPreset kBalancedSolidState{CheckpointProfile::Balanced,
                                               std::chrono::seconds(20), 2'000'000, 256 * kMiB};
constexpr CheckpointPreset kThroughput{CheckpointProfile::Throughput, std::chrono::seconds(45),
                                       8'000'000, 512 * kMiB};

// A rotational disk pays most for the flushes: long intervals, longest when input and
// output share its head. Known solid-state storage on both sides takes the middle;
// anything unknown takes the shortest, safest intervals.
const CheckpointPreset& choose_preset(const StoragePlan& plan) {
  // One rotational side is enough, even when the other is unknown.
  if (plan.input_storage == StorageKind::Rotational ||
      plan.output_storage == StorageKind::Rotational) {
    // Only a definite true selects the longest intervals.
    return plan.same_physical_device == true ? kThroughput : kBalancedRotational;
  }
  if (plan.input_storage == StorageKind::NonRotational &&
      plan.output_storage == StorageKind::NonRotational) {
    return kBalancedSolidState;
  }
  return kSafety;
}

}  // namespace

std::string_view checkpoint_profile_name(CheckpointProfile profile) noexcept {
  constexpr std::array<std::string_view, 3> kNames = {"safety", "balanced", "throughput"};
  // The names are indexed by enum value, so their order must match the enum's and a new profile
  // needs a name here.
  return kNames[static_cast<std::size_t>(profile)];
}

CheckpointCadence checkpoint_cadence(std::uint64_t requested_record_interval,
                                     std::uint64_t start_input_byte, const StoragePlan& plan) {
  const CheckpointPreset& preset = choose_preset(plan);
  std::uint64_t record_interval = requested_record_interval;
  // A request up to the small limit, zero included, is kept as given. Above it the preset is a
  // minimum: if the limit is lower, 1,500,000 on solid-state storage becomes 2,000,000, while
  // 3,000,000 stays.
  if (record_interval > kSmallRecordIntervalLimit && record_interval < preset.record_interval) {
    record_interval = preset.record_interval;
  }
  CheckpointCadence cadence;
  cadence.max_interval = preset.max_interval;
  cadence.last_checkpoint_at = platform::MonotonicClock::now();
  cadence.record_interval = record_interval;
  cadence.byte_interval = preset.byte_interval;
  // A run that starts partway through its input measures bytes from there, not from zero.
  cadence.last_checkpoint_input_byte = start_input_byte;
  cadence.profile = preset.profile;
  return cadence;
}

bool checkpoint_time_due(const CheckpointCadence& cadence,
                         platform::MonotonicClock::time_point now) noexcept {
  auto elapsed = now - cadence.last_checkpoint_at;
  if (elapsed < platform::MonotonicClock::duration::zero()) return false;
  // An interval reached exactly is already due.
  return elapsed >= cadence.max_interval;
}

bool checkpoint_due(const CheckpointCadence& cadence, std::uint64_t next_input_byte) {
  // The clock is read only when the counts alone do not make a checkpoint due.
  return checkpoint_count_due(cadence, next_input_byte) ||
         checkpoint_time_due(cadence, platform::MonotonicClock::now());
}

void record_periodic_checkpoint(CheckpointCadence& cadence,
                                platform::MonotonicClock::time_point started,
                                std::uint64_t next_input_byte) {
  // Read after the checkpoint's work, so the pause does not use up the next interval. Started at
  // 100 s and recorded at 102.5 s, it counts as 2,500 ms, and with a 20-second limit the next
  // falls due at 122.5 s.
  auto now = platform::MonotonicClock::now();
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  // A negative difference would turn into a huge unsigned number, so it counts as zero.
  auto pause_millis = pause > 0 ? static_cast<std::uint64_t>(pause) : 0;
  cadence.total_pause_millis = saturating_add(cadence.total_pause_millis, pause_millis);
  cadence.maximum_pause_millis = std::max(cadence.maximum_pause_millis, pause_millis);
  cadence.records_since_checkpoint = 0;
  cadence.last_checkpoint_input_byte = next_input_byte;
  cadence.last_checkpoint_at = now;
}

std::uint64_t checkpoint_max_interval_millis(const CheckpointCadence& cadence) noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cadence.max_interval).count());
}

}  // namespace mirok::core
