/*
 * Pins down the two steps around publishing a split: moving already published partitions back to
 * their work paths before a finalizing run continues, and judging the finished set of outputs as a
 * whole. The first is driven through real files in a scratch folder, the second through report
 * values alone. Both compare the error text, so rewording a message breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_split/split_run_state.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The recorded length is 5. A five-byte file on either side counts as the partition, while 4 or 6
// bytes is an error naming both lengths.
TEST(CsvSplitFinalization, RestorePutsPublishedPartitionsBackByTheirRecordedLength) {
  const struct {
    const char* work;       // nullptr: no work file
    const char* published;  // nullptr: nothing at the target
    std::string error;      // empty: restored
  } cases[] = {
      {"12345", nullptr, ""},
      {nullptr, "12345", ""},
      {"1234", nullptr, "CSV split finalizing work length mismatch: 4 != 5"},
      {nullptr, "123456", "CSV split finalizing output length mismatch: 6 != 5"},
      {nullptr, nullptr, "CSV split finalizing output and work file are both missing"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    PartitionState partition;
    partition.plan = {"2024", 0, 1, dir / "out" / "EURUSD_2024.csv"};
    partition.workPath = dir / "out" / ".mirok-split" / "run" / "2024.csv.work";
    partition.workLen = 5;
    if (c.work != nullptr) write_file(partition.workPath, c.work);
    if (c.published != nullptr) write_file(partition.plan.path, c.published);
    auto restored = restore_finalizing_split_outputs({partition});
    if (c.error.empty()) {
      ASSERT_TRUE(restored) << restored.error().message();
      // Both accepted cases must end alike: the content at the work path and the target empty,
      // wherever the file started.
      EXPECT_EQ(read_file(partition.workPath), "12345");
      EXPECT_FALSE(fs::exists(partition.plan.path));
    } else {
      ASSERT_FALSE(restored);
      EXPECT_THAT(restored.error().message(), HasSubstr(c.error));
    }
  }
}

// The last value of each report is its record count, so 3 + 4 must equal the expected total of 7.
TEST(CsvSplitFinalization, OutputSetConservesRecordsAndKeepsPartitionsApart) {
  std::vector<CsvSplitOutputReport> outputs(2);
  outputs[0] = {"2023", 0, 10, "/o/a.csv", 1, 3};
  outputs[1] = {"2024", 10, 20, "/o/b.csv", 1, 4};
  EXPECT_TRUE(check_split_output_set(outputs, 7));
  auto lost = check_split_output_set(outputs, 8);
  ASSERT_FALSE(lost);
  EXPECT_EQ(
      lost.error().message(),
      "output verification failed for CSV split output set: record conservation failed: 7 != 8");
  // The first partition ends at 10, so a second one starting at 9 overlaps it, while starting at
  // exactly 10 was accepted above.
  outputs[1].startEpochMillis = 9;
  auto overlap = check_split_output_set(outputs, 7);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().message(),
            "output verification failed for /o/b.csv: partitions overlap");
}

}  // namespace
}  // namespace mirok::core
