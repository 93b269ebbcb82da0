/*
 * Pins down when a checkpoint falls due and how its cost is booked. The storage of input and
 * output selects a preset of time, record and byte limits, and the requested record interval is
 * then kept or raised to the preset's. Counting records, moving through the input and the passing
 * of time each bring a checkpoint nearer; recording one restarts all three and adds its pause to
 * the totals. The tests set the cadence's fields directly to reach a limit without waiting.
 */
#include "mirok/core/checkpoint_cadence.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::core {
namespace {

using std::chrono::seconds;
constexpr auto R = StorageKind::Rotational;
constexpr auto N = StorageKind::NonRotational;
constexpr auto U = StorageKind::Unknown;

// An empty `same_device` means it is not known whether input and output share a physical device.
StoragePlan plan(StorageKind input, StorageKind output, std::optional<bool> same_device) {
  StoragePlan p;
  p.input_storage = input;
  p.output_storage = output;
  p.same_physical_device = same_device;
  return p;
}

TEST(CheckpointCadenceTest, PresetFollowsTheStorageOfInputAndOutput) {
  struct Case {
    StorageKind input, output;
    std::optional<bool> same_device;
    std::string profile;
    std::uint64_t max_interval_millis, record_interval, byte_interval;
  };
  // Among these rows, a rotational side gives the throughput preset only when the device is known
  // to be shared, otherwise balanced at 30 s. Two non-rotational sides give balanced at 20 s
  // whatever the device, and an unknown side without a rotational one gives safety. The byte
  // limits are 512, 384, 256 and 128 MiB.
  const Case cases[] = {
      {R, R, true, "throughput", 45000, 8'000'000, 536'870'912},
      {R, N, false, "balanced", 30000, 4'000'000, 402'653'184},
      {R, U, std::nullopt, "balanced", 30000, 4'000'000, 402'653'184},
      {N, R, true, "throughput", 45000, 8'000'000, 536'870'912},
      {U, R, false, "balanced", 30000, 4'000'000, 402'653'184},
      {N, R, std::nullopt, "balanced", 30000, 4'000'000, 402'653'184},
      {N, N, true, "balanced", 20000, 2'000'000, 268'435'456},
      {N, N, std::nullopt, "balanced", 20000, 2'000'000, 268'435'456},
      {N, U, false, "safety", 15000, 1'000'000, 134'217'728},
      {U, N, true, "safety", 15000, 1'000'000, 134'217'728},
      {U, U, std::nullopt, "safety", 15000, 1'000'000, 134'217'728},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(storage_kind_name(c.input));
    SCOPED_TRACE(storage_kind_name(c.output));
    // A requested interval at the bound of the small range shows the preset's own.
    CheckpointCadence cadence =
        checkpoint_cadence(10'001, 500, plan(c.input, c.output, c.same_device));
    EXPECT_EQ(checkpoint_profile_name(cadence.profile), c.profile);
    EXPECT_EQ(checkpoint_max_interval_millis(cadence), c.max_interval_millis);
    EXPECT_EQ(cadence.record_interval, c.record_interval);
    EXPECT_EQ(cadence.byte_interval, c.byte_interval);
    // The starting input position counts as the last checkpoint, so a run that begins at byte 500
    // is not charged for the bytes before it.
    EXPECT_EQ(cadence.last_checkpoint_input_byte, 500U);
    EXPECT_EQ(cadence.records_since_checkpoint, 0U);
    EXPECT_EQ(cadence.total_pause_millis, 0U);
    EXPECT_EQ(cadence.maximum_pause_millis, 0U);
  }
}

TEST(CheckpointCadenceTest, RequestedIntervalIsKeptWhenSmallOrAtLeastThePresets) {
  struct Case {
    std::uint64_t requested;
    StoragePlan storage;
    std::uint64_t effective;
  };
  // Up to 10,000 the request stands as it is; above that the larger of request and preset wins. So
  // 10,001 jumps to 4,000,000 on the balanced preset, while 9,000,000 exceeds the throughput
  // preset's 8,000,000 and stays.
  const Case cases[] = {
      {5'000, plan(R, R, true), 5'000},
      {10'000, plan(R, N, false), 10'000},
      {10'001, plan(R, N, false), 4'000'000},
      {1'000'000, plan(N, N, true), 2'000'000},
      {1'000'000, plan(U, U, std::nullopt), 1'000'000},
      {1'000'000, plan(R, R, true), 8'000'000},
      {9'000'000, plan(R, R, true), 9'000'000},
      {9'000'000, plan(U, N, false), 9'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(checkpoint_cadence(c.requested, 0, c.storage).record_interval, c.effective);
  }
}

TEST(CheckpointCadenceTest, WhicheverThresholdIsReachedFirstMakesACheckpointDue) {
  // Unknown storage gives limits of 15 s and 134,217,728 bytes, next to the requested 3 records;
  // the bytes are counted from position 1000.
  CheckpointCadence cadence = checkpoint_cadence(3, 1000, plan(U, U, std::nullopt));
  EXPECT_FALSE(checkpoint_due(cadence, 1000));

  // Records: a fast run of short records.
  for (int i = 0; i < 2; ++i) count_checkpoint_record(cadence);
  EXPECT_FALSE(checkpoint_due(cadence, 1100));
  count_checkpoint_record(cadence);
  EXPECT_TRUE(checkpoint_due(cadence, 1100));

  // Bytes: a run of very long records.
  cadence.records_since_checkpoint = 0;
  // With the record count back at zero only the bytes can decide: one byte short is not due, the
  // exact limit is.
  EXPECT_FALSE(checkpoint_due(cadence, 1000 + 134'217'727));
  EXPECT_TRUE(checkpoint_due(cadence, 1000 + 134'217'728));
  EXPECT_FALSE(checkpoint_due(cadence, 10));  // a position before the last checkpoint counts as 0

  // Time: a slow run.
  cadence.last_checkpoint_at = platform::MonotonicClock::now() - seconds(14);
  EXPECT_FALSE(checkpoint_due(cadence, 1000));
  cadence.last_checkpoint_at = platform::MonotonicClock::now() - seconds(15);
  EXPECT_TRUE(checkpoint_due(cadence, 1000));
  cadence.last_checkpoint_at = platform::MonotonicClock::now() + seconds(60);
  EXPECT_FALSE(checkpoint_due(cadence, 1000));
}

TEST(CheckpointCadenceTest, APeriodicCheckpointRestartsEveryThresholdAndBooksItsPause) {
  CheckpointCadence cadence = checkpoint_cadence(3, 0, plan(U, U, std::nullopt));
  for (int i = 0; i < 5; ++i) count_checkpoint_record(cadence);
  cadence.last_checkpoint_at = platform::MonotonicClock::now() - seconds(100);

  // The second argument is when the checkpoint began, so the pause is at least 1000 ms; the clock
  // runs on during the call, hence the lower bound.
  record_periodic_checkpoint(
      cadence, platform::MonotonicClock::now() - std::chrono::milliseconds(1000), 200'000'000);
  EXPECT_EQ(cadence.records_since_checkpoint, 0U);
  EXPECT_EQ(cadence.last_checkpoint_input_byte, 200'000'000U);
  // Also shows that the time was restarted: the 100 s set above would still make a checkpoint due.
  EXPECT_FALSE(checkpoint_due(cadence, 200'000'000));
  EXPECT_GE(cadence.total_pause_millis, 1000U);
  EXPECT_EQ(cadence.maximum_pause_millis, cadence.total_pause_millis);

  const std::uint64_t first = cadence.total_pause_millis;
  record_periodic_checkpoint(
      cadence, platform::MonotonicClock::now() - std::chrono::milliseconds(5), 200'000'000);
  EXPECT_GE(cadence.total_pause_millis, first + 5);
  EXPECT_EQ(cadence.maximum_pause_millis, first);  // the longer pause stays the maximum
}

TEST(CheckpointCadenceTest, CountersSaturateInsteadOfWrapping) {
  CheckpointCadence cadence = checkpoint_cadence(3, 0, plan(U, U, std::nullopt));
  cadence.records_since_checkpoint = UINT64_MAX;
  count_checkpoint_record(cadence);
  EXPECT_EQ(cadence.records_since_checkpoint, UINT64_MAX);

  // Adding at least 10 ms to this would wrap to a small number such as 8; the total has to stop at
  // the maximum.
  cadence.total_pause_millis = UINT64_MAX - 1;
  record_periodic_checkpoint(cadence,
                             platform::MonotonicClock::now() - std::chrono::milliseconds(10), 0);
  EXPECT_EQ(cadence.total_pause_millis, UINT64_MAX);
}

}  // namespace
}  // namespace mirok::core
