// When a conversion run takes its checkpoints: three thresholds (records, input bytes,
// elapsed time) chosen once per run from the storage its input and output live on.
// Rotational disks get longer intervals, since every checkpoint flushes every work file;
// unknown storage gets the shortest.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirok/core/platform.h"
#include "mirok/core/storage_plan.h"

namespace mirok::core {

enum class CheckpointProfile : std::uint8_t { Safety, Balanced, Throughput };

// "safety", "balanced", "throughput".
std::string_view checkpoint_profile_name(CheckpointProfile profile) noexcept;

// Requested record intervals up to this many records are kept as asked (tests and small
// inputs); larger ones below the preset's interval are raised to it.
inline constexpr std::uint64_t kSmallRecordIntervalLimit = 10'000;

struct CheckpointCadence {
  std::chrono::seconds max_interval{0};
  platform::MonotonicClock::time_point last_checkpoint_at{};
  // Over the periodic checkpoints only, in whole milliseconds; saturating.
  std::uint64_t total_pause_millis = 0;
  std::uint64_t maximum_pause_millis = 0;
  std::uint64_t record_interval = 0;  // effective: the request's, adjusted to the preset
  std::uint64_t byte_interval = 0;
  std::uint64_t records_since_checkpoint = 0;  // saturating
  std::uint64_t last_checkpoint_input_byte = 0;
  CheckpointProfile profile = CheckpointProfile::Safety;
};

// The cadence of a run that starts reading at `start_input_byte` (the data start of a
// fresh run, the checkpoint's next input byte on resume). `requested_record_interval`
// is the request's checkpoint interval (greater than zero).
CheckpointCadence checkpoint_cadence(std::uint64_t requested_record_interval,
                                     std::uint64_t start_input_byte, const StoragePlan& plan);

// Whether a checkpoint is due at the run's current next input byte: the record count,
// then the bytes read, then the time since the last checkpoint. The clock is read only
// when neither count decides.
bool checkpoint_due(const CheckpointCadence& cadence, std::uint64_t next_input_byte);

// Whether the record count or the bytes read alone make a checkpoint due at
// `next_input_byte`: what checkpoint_due() asks before the time, cheap enough for every
// record.
inline bool checkpoint_count_due(const CheckpointCadence& cadence,
                                 std::uint64_t next_input_byte) noexcept {
  if (cadence.records_since_checkpoint >= cadence.record_interval) return true;
  const std::uint64_t bytes = next_input_byte > cadence.last_checkpoint_input_byte
                                  ? next_input_byte - cadence.last_checkpoint_input_byte
                                  : 0;
  return bytes >= cadence.byte_interval;
}

// Whether the time since the last checkpoint alone makes one due at `now`.
bool checkpoint_time_due(const CheckpointCadence& cadence,
                         platform::MonotonicClock::time_point now) noexcept;

// One more record (a valid tick or a rejected row) since the last checkpoint.
inline void count_checkpoint_record(CheckpointCadence& cadence) noexcept {
  if (cadence.records_since_checkpoint != UINT64_MAX) ++cadence.records_since_checkpoint;
}

// Books a periodic checkpoint that began at `started`: its pause into the statistics,
// then every threshold restarts from here.
void record_periodic_checkpoint(CheckpointCadence& cadence,
                                platform::MonotonicClock::time_point started,
                                std::uint64_t next_input_byte);

// max_interval in milliseconds, as the conversion report shows it.
std::uint64_t checkpoint_max_interval_millis(const CheckpointCadence& cadence) noexcept;

}  // namespace mirok::core
