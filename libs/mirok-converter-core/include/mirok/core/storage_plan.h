// What storage the input and the output live on, and the tick-pipeline size chosen
// from it. Probing never fails a run: what cannot be found out counts as unknown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "mirok/core/json.h"

namespace mirok::core {

enum class StorageKind : std::uint8_t {
  Rotational,     // the device reports a seek penalty
  NonRotational,  // it reports none
  Unknown,        // it cannot be asked
};

// "rotational", "non_rotational", "unknown": the values reports show.
std::string_view storage_kind_name(StorageKind kind) noexcept;

// The answer for one path. The device number names the physical disk, not the
// partition, and means something only when known.
struct VolumeProbe {
  bool device_number_known = false;
  std::uint32_t physical_device_number = 0;
  StorageKind kind = StorageKind::Unknown;
};

// The answer for one run.
struct StoragePlan {
  StorageKind input_storage = StorageKind::Unknown;
  StorageKind output_storage = StorageKind::Unknown;
  // Absent when either device number is unknown.
  std::optional<bool> same_physical_device;
  std::uint64_t logical_threads = 1;
  std::uint64_t parser_threads = 1;
  std::uint64_t batch_records = 0;
  std::uint64_t queue_batches = 0;

  friend bool operator==(const StoragePlan&, const StoragePlan&) = default;
};

// Byte limits the run gives the pipeline beside the plan's sizes.
inline constexpr std::uint64_t kPipelineRecordByteLimit = 1024 * 1024;
inline constexpr std::uint64_t kPipelineBatchByteLimit = 16 * 1024 * 1024;

// Where the probe looks; tests point it at a fake sysfs tree and a fixed count.
struct StorageProbeEnvironment {
  std::filesystem::path sysfs_root = "/sys";
  std::function<unsigned()> processor_count;  // empty: the processors this process may use
};

VolumeProbe probe_volume_storage(const std::filesystem::path& path);
VolumeProbe probe_volume_storage(const std::filesystem::path& path,
                                 const StorageProbeEnvironment& env);

StoragePlan probe_storage_plan(const std::filesystem::path& input_path,
                               const std::filesystem::path& output_dir);
StoragePlan probe_storage_plan(const std::filesystem::path& input_path,
                               const std::filesystem::path& output_dir,
                               const StorageProbeEnvironment& env);

// The sizing rule alone: two probes and a processor count (0 counts as 1).
StoragePlan plan_storage(const VolumeProbe& input, const VolumeProbe& output,
                         std::uint64_t processor_count);

// The report form: inputStorage, outputStorage, samePhysicalDevice (null when
// unknown), logicalThreads, parserThreads, batchRecords, queueBatches.
JsonValue storage_plan_to_json(const StoragePlan& plan);

}  // namespace mirok::core
