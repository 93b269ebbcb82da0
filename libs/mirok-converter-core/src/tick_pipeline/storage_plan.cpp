/*
 * Chooses how many parser threads to run and how large batches and queues should be, from the kind
 * of storage under the input and the output. Probing collects a VolumeProbe for each path and a
 * processor count, and plan_storage turns these into a plan without touching the system, so it can
 * be called directly with made-up probes. What could not be probed stays marked as unknown and
 * leads to a middle sizing instead of an error.
 */
#include "mirok/core/storage_plan.h"

#include <algorithm>

#include "mirok/core/platform.h"

namespace mirok::core {

namespace {

// max_parsers is a ceiling that the processor count can lower; the other two values go into the
// plan unchanged.
struct Sizing {
  std::uint64_t max_parsers;
  std::uint64_t batch_records;
  std::uint64_t queue_batches;
};

// Smallest when one rotating disk serves reads and writes, largest on solid state.
constexpr Sizing kSharedRotatingDisk{2, 32'768, 3};
constexpr Sizing kSolidState{6, 65'536, 6};
constexpr Sizing kSomeRotatingDisk{3, 32'768, 4};
constexpr Sizing kPartlyUnknown{4, 32'768, 4};

}  // namespace

std::string_view storage_kind_name(StorageKind kind) noexcept {
  switch (kind) {
    case StorageKind::Rotational:
      return "rotational";
    case StorageKind::NonRotational:
      return "non_rotational";
    // Leaving the switch here lets the final return also serve a value outside the enum.
    case StorageKind::Unknown:
      break;
  }
  return "unknown";
}

VolumeProbe probe_volume_storage(const std::filesystem::path& path) {
  return probe_volume_storage(path, StorageProbeEnvironment{});
}

VolumeProbe probe_volume_storage(const std::filesystem::path& path,
                                 const StorageProbeEnvironment& env) {
  platform::BlockDeviceInfo device = platform::probe_block_device(path, env.sysfs_root);
  VolumeProbe probe;
  // The device number and the rotational flag are taken over separately, so a probe can know one
  // without the other.
  if (device.device_number) {
    probe.device_number_known = true;
    probe.physical_device_number = *device.device_number;
  }
  if (device.rotational) {
    probe.kind = *device.rotational ? StorageKind::Rotational : StorageKind::NonRotational;
  }
  return probe;
}

StoragePlan probe_storage_plan(const std::filesystem::path& input_path,
                               const std::filesystem::path& output_dir) {
  return probe_storage_plan(input_path, output_dir, StorageProbeEnvironment{});
}

StoragePlan probe_storage_plan(const std::filesystem::path& input_path,
                               const std::filesystem::path& output_dir,
                               const StorageProbeEnvironment& env) {
  // A processor count supplied by the environment replaces the platform's own, and it may be zero
  // because plan_storage raises it to 1.
  std::uint64_t cpu = env.processor_count ? env.processor_count() : platform::processor_count();
  VolumeProbe input = probe_volume_storage(input_path, env);
  VolumeProbe output = probe_volume_storage(output_dir, env);
  return plan_storage(input, output, cpu);
}

StoragePlan plan_storage(const VolumeProbe& input, const VolumeProbe& output,
                         std::uint64_t processor_count) {
  StoragePlan plan;
  plan.input_storage = input.kind;
  plan.output_storage = output.kind;
  // Both numbers must be known before they are compared; otherwise two failed probes could look
  // like one shared device.
  if (input.device_number_known && output.device_number_known) {
    plan.same_physical_device = input.physical_device_number == output.physical_device_number;
  }
  // The minimum of 1 matters because parser_threads is capped by this value and must not become
  // zero.
  plan.logical_threads = std::max<std::uint64_t>(processor_count, 1);

  const bool any_rotational =
      input.kind == StorageKind::Rotational || output.kind == StorageKind::Rotational;
  const bool both_solid =
      input.kind == StorageKind::NonRotational && output.kind == StorageKind::NonRotational;
  // The order decides the overlaps. Two rotating disks known to be one device get the smallest
  // sizing; on separate or unknown devices they get kSomeRotatingDisk. Solid state paired with an
  // unknown kind falls to kPartlyUnknown. An unset same_physical_device compares unequal to true.
  const Sizing& sizing = (plan.same_physical_device == true && any_rotational) ? kSharedRotatingDisk
                         : both_solid                                          ? kSolidState
                         : any_rotational                                      ? kSomeRotatingDisk
                                                                               : kPartlyUnknown;
  // With two solid-state volumes, 16 logical threads give 6 parsers and 4 give 4; on one shared
  // rotating disk both give 2.
  plan.parser_threads = std::min(plan.logical_threads, sizing.max_parsers);
  plan.batch_records = sizing.batch_records;
  plan.queue_batches = sizing.queue_batches;
  return plan;
}

JsonValue storage_plan_to_json(const StoragePlan& plan) {
  JsonValue out = JsonValue::object();
  out.add("inputStorage", storage_kind_name(plan.input_storage));
  out.add("outputStorage", storage_kind_name(plan.output_storage));
  // This stays optional in the JSON, so an undetermined answer is not reported as false.
  out.add("samePhysicalDevice", optional_to_json(plan.same_physical_device));
  out.add("logicalThreads", plan.logical_threads);
  out.add("parserThreads", plan.parser_threads);
  out.add("batchRecords", plan.batch_records);
  out.add("queueBatches", plan.queue_batches);
  return out;
}

}  // namespace mirok::core
