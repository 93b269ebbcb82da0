#include <gtest/gtest.h>

#include <string>

#include "csv_split/partition_file_reader.h"
#include "csv_split/split_source_reader.h"
#include "test_support.h"

namespace mirok::core {
namespace {

using testing_support::ScratchFile;

// A reader given up before the end still has the last bytes it read queued for hashing;
// dropping it must not leave the hashing thread reading freed memory. The sanitizer is
// what sees it, so each case runs a few times: a full read buffer keeps the thread busy
// long enough for the drop to land while it hashes.
TEST(CsvSplitPartitionFileReader, DroppedBeforeTheEndWhileHashing) {
  std::string many_records;
  while (many_records.size() < kSplitReadBufferBytes) {
    many_records += "2024.01.02 00:00:00.123,1.1,1.2,3\n";
  }
  // A field beyond the record limit: an error in the middle of the first read.
  std::string oversized = "Time,Bid\n" + std::string(kSplitRecordByteLimit + 1024, 'x') + "\n";
  const struct {
    const char* name;
    std::string bytes;
    int records;
    bool fails;
    int rounds;
  } cases[] = {
      {"stopped after the first record", many_records, 1, false, 10},
      {"stopped by a CSV error", oversized, 2, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFile file(c.bytes);
    for (int round = 0; round < c.rounds; ++round) {
      auto reader = PartitionFileReader::open(file.path(), ',', true);
      ASSERT_TRUE(reader) << reader.error().message();
      for (int i = 1; i < c.records; ++i) ASSERT_TRUE(reader->next());
      EXPECT_EQ(static_cast<bool>(reader->next()), !c.fails);
    }
  }
}

}  // namespace
}  // namespace mirok::core
