/*
 * Tests how a path is traced to the physical disk that holds it and how the kinds of the input and
 * output disks become thread, batch and queue sizes. The probe tests read a made-up sysfs tree in
 * a scratch folder, so their results do not depend on the machine's disks. The sizing tests skip
 * probing and hand VolumeProbe values straight to plan_storage. The last test fixes the JSON form
 * of a plan.
 */
#include "mirok/core/storage_plan.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// A device number is the major number times 2^20 when the minor is 0: 8 * 1048576 = 8388608 for
// 8:0, and 259 * 1048576 = 271581184 for 259:0.
constexpr std::uint32_t kSda = 8388608;     // 8:0
constexpr std::uint32_t kNvme = 271581184;  // 259:0
constexpr std::uint32_t kMd0 = 9437184;     // 9:0

// A small sysfs tree: a rotating disk with a partition, an NVMe disk with a partition,
// a device-mapper volume on the rotating partition, a RAID over a rotating and a solid
// disk, and a disk that does not say whether it rotates.
class FakeSysfs {
 public:
  // Builds the tree in the layout the kernel uses: dev/block/<major:minor> links to a directory
  // under devices, a partition lies inside its disk's directory, and a stacked device lists its
  // members as links in slaves. The link targets are relative to the directory that holds the
  // link, so moving a device to another depth means changing the number of "../" steps.
  FakeSysfs() {
    disk("pci/block/sda", "8:0", "1");
    partition("pci/block/sda/sda1", "8:1");
    disk("pci/block/nvme0n1", "259:0", "0");
    partition("pci/block/nvme0n1/nvme0n1p2", "259:2");
    // The volume's own flag says solid while the disk under it rotates, so a probe that trusted
    // the flag of dm-0 would give the wrong answer.
    disk("virtual/block/dm-0", "253:0", "0");
    fs::create_directories(root_ / "devices/virtual/block/dm-0/slaves");
    fs::create_directory_symlink("../../../../pci/block/sda/sda1",
                                 root_ / "devices/virtual/block/dm-0/slaves/sda1");
    disk("pci/block/sdb", "8:16", "0");
    disk("pci/block/sdc", "8:32", "1");
    // The array also claims to be solid. Its members disagree, sdb with 0 and sdc with 1, so the
    // expected answer can only come from looking at both.
    disk("virtual/block/md0", "9:0", "0");
    fs::create_directories(root_ / "devices/virtual/block/md0/slaves");
    fs::create_directory_symlink("../../../../pci/block/sdb",
                                 root_ / "devices/virtual/block/md0/slaves/sdb");
    fs::create_directory_symlink("../../../../pci/block/sdc",
                                 root_ / "devices/virtual/block/md0/slaves/sdc");
    // A null flag leaves out queue/rotational altogether, which must read as unknown and not as
    // solid.
    disk("pci/block/vdz", "252:0", nullptr);
    // A virtio disk whose queue shows the kernel's default flag.
    disk("pci/virtio3/block/vda", "251:0", "1");
    fs::create_directories(root_ / "devices/pci/virtio3/block/vda/device");
    fs::create_directories(root_ / "bus/virtio/drivers/virtio_blk");
    // Six steps up from vda/device lead to the root of the tree. The driver link is what sets this
    // disk apart from sdc, which has the same flag of 1 but is believed.
    fs::create_directory_symlink("../../../../../../bus/virtio/drivers/virtio_blk",
                                 root_ / "devices/pci/virtio3/block/vda/device/driver");
  }
  const fs::path& root() const { return root_.path(); }

  // Points an extra device number at an existing disk, as for a file's st_dev.
  void alias(const std::string& dev, const std::string& device_dir) {
    fs::create_directory_symlink("../../devices/" + device_dir, root_ / "dev/block" / dev);
  }

 private:
  // The parent directory must exist already, since the stream does not create it and a failed open
  // is not reported here.
  static void put(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
  }
  void link(const std::string& dev, const std::string& device_dir) {
    fs::create_directories(root_ / "dev/block");
    fs::create_directory_symlink("../../devices/" + device_dir, root_ / "dev/block" / dev);
  }
  // Writes the dev file and the queue directory, then the dev/block link by which a lookup by
  // number finds the disk.
  void disk(const std::string& dir, const std::string& dev, const char* rotational) {
    fs::create_directories(root_ / "devices" / dir / "queue");
    put(root_ / "devices" / dir / "dev", dev);
    if (rotational) put(root_ / "devices" / dir / "queue/rotational", rotational);
    link(dev, dir);
  }
  // A partition gets a "partition" file but no queue directory, so its rotational flag has to be
  // taken from the disk directory above it.
  void partition(const std::string& dir, const std::string& dev) {
    fs::create_directories(root_ / "devices" / dir);
    put(root_ / "devices" / dir / "dev", dev);
    put(root_ / "devices" / dir / "partition", "1");
    link(dev, dir);
  }

  testing_support::ScratchDir root_{"mirok-sysfs"};
};

// Each row gives a device number and the disk it should resolve to. For 8:1 the link leads to
// sda/sda1, the partition belongs to sda, and the result is the number of 8:0 with sda's flag.
TEST(StorageProbeTest, DeviceNumbersLeadToThePhysicalDisk) {
  struct Case {
    unsigned major, minor;
    // The number and the flag are separate optionals because a disk may be found without its kind
    // being known, as for 252:0.
    std::optional<std::uint32_t> number;
    std::optional<bool> rotational;
  };
  const Case cases[] = {
      {8, 0, kSda, true},
      {8, 1, kSda, true},      // partition -> its disk
      {259, 2, kNvme, false},  // NVMe partition
      {253, 0, kSda, true},    // device mapper -> the rotating disk below, not dm's own flag
      {9, 0, kMd0, true},      // RAID over two disks: the array, rotating if any member is
      {252, 0, 264241152, std::nullopt},    // disk without a rotational flag
      {251, 0, 263192576, std::nullopt},    // virtio: its flag is a default, not an answer
      {0, 45, std::nullopt, std::nullopt},  // tmpfs, overlay, NFS, FUSE, btrfs
      {8, 99, std::nullopt, std::nullopt},  // not in the tree
  };
  FakeSysfs sysfs;
  for (const auto& c : cases) {
    platform::BlockDeviceInfo info =
        platform::probe_block_device_number(c.major, c.minor, sysfs.root());
    EXPECT_EQ(info.device_number, c.number) << c.major << ":" << c.minor;
    EXPECT_EQ(info.rotational, c.rotational) << c.major << ":" << c.minor;
  }
}

TEST(StorageProbeTest, PathsOnOneRotatingDiskGetTheSmallestPlan) {
  FakeSysfs sysfs;
  const fs::path dir = sysfs.root() / "data";
  fs::create_directories(dir);
  std::ofstream(dir / "ticks.csv") << "a\n";
  // The probe works from the real st_dev of the folder, which differs between machines, so the
  // test reads it first and then makes the fake tree answer for it.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Major number 0 marks a file system without a block device of its own, so there is no disk to
  // lead the number to.
  if (major(st.st_dev) == 0) GTEST_SKIP() << "temporary folder is on a virtual file system";
  // From here on the real device number resolves to sda1 and from there to the rotating disk sda.
  sysfs.alias(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)),
              "pci/block/sda/sda1");

  // The processor count is fixed at 8 so that the expected plans hold on every machine.
  StorageProbeEnvironment env{sysfs.root(), [] { return 8U; }};
  VolumeProbe probe = probe_volume_storage(dir / "ticks.csv", env);
  EXPECT_TRUE(probe.device_number_known);
  EXPECT_EQ(probe.physical_device_number, kSda);
  EXPECT_EQ(probe.kind, StorageKind::Rotational);

  // File and folder lie on the same device, so the plan is the one for a shared rotating disk: 2
  // parser threads and a queue of 3 batches.
  StoragePlan plan = probe_storage_plan(dir / "ticks.csv", dir, env);
  EXPECT_EQ(plan,
            (StoragePlan{StorageKind::Rotational, StorageKind::Rotational, true, 8, 2, 32'768, 3}));

  // A path that cannot be probed counts as unknown and gives the middle plan.
  StoragePlan unknown = probe_storage_plan(dir / "missing.csv", dir, env);
  // With one side unknown, whether the disk is shared is unknown too, not false. The output still
  // rotates, which gives 3 parser threads and a queue of 4.
  EXPECT_EQ(unknown, (StoragePlan{StorageKind::Unknown, StorageKind::Rotational, std::nullopt, 8, 3,
                                  32'768, 4}));
}

TEST(StorageProbeTest, RealProbeNeverFails) {
  // Whatever this machine is, the answer is well formed.
  StoragePlan plan = probe_storage_plan(fs::temp_directory_path(), fs::temp_directory_path());
  // Only bounds can be checked on real hardware; 6 is also the highest parser count in the sizing
  // table below.
  EXPECT_GE(plan.logical_threads, 1U);
  EXPECT_GE(plan.parser_threads, 1U);
  EXPECT_LE(plan.parser_threads, 6U);
}

// A pair may fit several rows, and the order decides. Two volumes on disk 1 with one rotating get
// the shared-disk plan of 2 parsers, although the rotating row with 3 would fit as well.
TEST(StoragePlanTest, SizingFollowsTheFirstMatchingRow) {
  const VolumeProbe hdd_a{true, 1, StorageKind::Rotational};
  const VolumeProbe hdd_b{true, 2, StorageKind::Rotational};
  const VolumeProbe ssd_a{true, 1, StorageKind::NonRotational};
  const VolumeProbe ssd_b{true, 3, StorageKind::NonRotational};
  // When the first field is false the number is not known and its 0 means nothing; two such
  // volumes must not count as the same disk.
  const VolumeProbe share{false, 0, StorageKind::Unknown};
  const VolumeProbe unknown_kind_a{true, 1, StorageKind::Unknown};
  const VolumeProbe hdd_no_number{false, 0, StorageKind::Rotational};
  struct Case {
    const char* name;
    VolumeProbe input, output;
    std::uint64_t cpu;
    std::optional<bool> same;
    std::uint64_t parsers, batch, queue;
  };
  const Case cases[] = {
      {"shared rotating disk", hdd_a, hdd_a, 8, true, 2, 32'768, 3},
      {"shared disk, one side rotating", hdd_a, unknown_kind_a, 8, true, 2, 32'768, 3},
      {"rotating input, other disk", hdd_a, ssd_b, 8, false, 3, 32'768, 4},
      {"two rotating disks", hdd_a, hdd_b, 8, false, 3, 32'768, 4},
      {"rotating, numbers unknown", hdd_no_number, hdd_no_number, 8, std::nullopt, 3, 32'768, 4},
      {"two solid volumes", ssd_a, ssd_b, 16, false, 6, 65'536, 6},
      {"two solid volumes, 4 cpus", ssd_a, ssd_b, 4, false, 4, 65'536, 6},
      {"one solid disk for both", ssd_a, ssd_a, 16, true, 6, 65'536, 6},
      {"network input", share, ssd_b, 8, std::nullopt, 4, 32'768, 4},
      {"same disk, kinds unknown", unknown_kind_a, unknown_kind_a, 8, true, 4, 32'768, 4},
  };
  for (const auto& c : cases) {
    // Parser threads are limited by the processors: two solid volumes get 6 with 16 processors but
    // 4 with 4.
    StoragePlan plan = plan_storage(c.input, c.output, c.cpu);
    EXPECT_EQ(plan, (StoragePlan{c.input.kind, c.output.kind, c.same, c.cpu, c.parsers, c.batch,
                                 c.queue}))
        << c.name;
    // No processors reported: one parser thread in every row, the rest unchanged.
    StoragePlan none = plan_storage(c.input, c.output, 0);
    EXPECT_EQ(none.logical_threads, 1U) << c.name;
    EXPECT_EQ(none.parser_threads, 1U) << c.name;
    EXPECT_EQ(none.batch_records, c.batch) << c.name;
    EXPECT_EQ(none.queue_batches, c.queue) << c.name;
  }
}

// The whole text is compared, so a renamed or reordered key fails the test.
TEST(StoragePlanTest, ReportFormKeepsKeyOrderAndWritesUnknownAsNull) {
  StoragePlan known{StorageKind::Rotational, StorageKind::NonRotational, false, 8, 3, 32'768, 4};
  EXPECT_EQ(write_json(storage_plan_to_json(known), {JsonStyle::Compact}),
            "{\"inputStorage\":\"rotational\",\"outputStorage\":\"non_rotational\","
            "\"samePhysicalDevice\":false,\"logicalThreads\":8,\"parserThreads\":3,"
            "\"batchRecords\":32768,\"queueBatches\":4}");
  // An unknown shared disk must be written as null, since false would claim two separate disks.
  StoragePlan unknown{StorageKind::Unknown, StorageKind::Unknown, std::nullopt, 1, 1, 32'768, 4};
  EXPECT_EQ(write_json(storage_plan_to_json(unknown), {JsonStyle::Compact}),
            "{\"inputStorage\":\"unknown\",\"outputStorage\":\"unknown\","
            "\"samePhysicalDevice\":null,\"logicalThreads\":1,\"parserThreads\":1,"
            "\"batchRecords\":32768,\"queueBatches\":4}");
}

}  // namespace
}  // namespace mirok::core
