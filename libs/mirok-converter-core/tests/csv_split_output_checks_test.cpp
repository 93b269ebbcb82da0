// The two proofs before a split publishes: each partition file against what the run
// recorded (verification) and all of them against the source (parity).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_split/split_parity.h"
#include "csv_split/split_verification.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

using testing::HasSubstr;
using testing_support::ScratchDir;
using testing_support::tick_profile;
using testing_support::utc_millis;

constexpr std::string_view kHeader = "Time,Bid,Ask,Volume\n";
const std::atomic<bool> kNotCancelled{false};

PartitionState partition(const ScratchDir& dir, std::string key, std::int64_t start,
                         std::int64_t end, std::string_view content, std::uint64_t count,
                         std::int64_t first, std::int64_t last) {
  PartitionState p;
  p.plan = {key, start, end, dir / ("EURUSD_" + key + ".csv")};
  p.workPath = dir.write(key + ".csv.work", content);
  p.workLen = content.size();
  p.recordCount = count;
  p.first = first;
  p.last = last;
  return p;
}

TEST(CsvSplitVerification, ChecksEveryRecordAgainstWhatTheRunRecorded) {
  const std::int64_t start = utc_millis(2024, 1, 2);
  const std::int64_t end = utc_millis(2024, 1, 3);
  const std::string good = std::string(kHeader) +
                           "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 00:00:00.000,1,2,3\n" +
                           "2024.01.02 23:59:59.999,1,2,3\n";
  const struct {
    std::string content;
    std::string error;  // empty: passes
  } cases[] = {
      {good, ""},
      {std::string(kHeader) + "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 "
                              "00:00:00.000,1,2,3\n2024.01.03 00:00:00.000,1,2,3\n",
       "timestamp 1704240000000 outside 2024-01-02"},
      {std::string(kHeader) + "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 "
                              "23:59:59.999,1,2,3\n2024.01.02 00:00:00.000,1,2,3\n",
       "time order regressed"},
      {"\xEF\xBB\xBF" + good, "CSV split verification counts or bounds mismatch"},
      {good + "2024.01.02 23:59:59.999,1,2,3\n",
       "CSV split verification counts or bounds mismatch"},
      {std::string(kHeader) + "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 "
                              "00:00:00.001,1,2,3\n2024.01.02 23:59:59.999,1,2,3\n",
       ""},  // the same count, first and last: verification cannot see it, parity does
      {std::string(kHeader) + "2024.01.02 00:00:00.000,1,2\n", "found record with 3 fields"},
      {"ab", "ab"},  // two bytes are data, not half a mark: the header check refuses them
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const PartitionState p = partition(dir, "2024-01-02", start, end, c.content, 3, start, end - 1);
    for (const bool hash : {false, true}) {
      auto verified = verify_csv_split_output(p, tick_profile(), hash, kNotCancelled, {}, 0, 0);
      if (c.error.empty()) {
        ASSERT_TRUE(verified) << verified.error().message();
        EXPECT_EQ(verified->bytes, c.content.size());
        EXPECT_EQ(verified->sha256,
                  hash ? std::optional<std::string>(sha256_hex(c.content)) : std::nullopt);
      } else {
        ASSERT_FALSE(verified) << c.error;
        EXPECT_THAT(verified.error().message(), HasSubstr(c.error));
      }
    }
  }
}

TEST(CsvSplitVerification, StopsWhenCancelled) {
  ScratchDir dir;
  const std::int64_t t = utc_millis(2024, 1, 2);
  const PartitionState p = partition(
      dir, "2024-01", t, t + 1, std::string(kHeader) + "2024.01.02 00:00:00.000,1,2,3\n", 1, t, t);
  const std::atomic<bool> cancelled{true};
  auto verified = verify_csv_split_output(p, tick_profile(), false, cancelled, {}, 0, 0);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().is(ConverterError::Kind::Cancelled));
}

// A source with one record before and one after the selection, and the two monthly
// partitions that hold its selected records.
struct ParityCase {
  ScratchDir dir;
  CsvSplitSpec spec;
  std::vector<PartitionState> partitions;
  std::int64_t start = utc_millis(2024, 1, 1);
  std::int64_t end = utc_millis(2024, 3, 1);

  ParityCase(std::string jan, std::string feb, std::uint64_t jan_count = 2) {
    spec.input = dir.write("EURUSD.csv", std::string(kHeader) +
                                             "2023.12.31 23:00:00.000,0,0,0\n"
                                             "2024.01.05 00:00:00.000,\"1\",2,3\n"
                                             "2024.01.06 00:00:00.000,1,2,3\n"
                                             "2024.02.07 00:00:00.000,4,5,6\n"
                                             "2024.03.08 00:00:00.000,9,9,9\n");
    spec.outputDir = dir.path();
    spec.mode = CsvSplitMode::TimeRange;
    partitions.push_back(partition(dir, "2024-01", start, utc_millis(2024, 2, 1),
                                   std::string(kHeader) + jan, jan_count, 0, 0));
    partitions.push_back(partition(dir, "2024-02", utc_millis(2024, 2, 1), end,
                                   std::string(kHeader) + feb, 1, 0, 0));
  }

  Status check() const {
    return check_csv_split_parity(spec, start, end, tick_profile(), partitions, kNotCancelled, {});
  }
};

TEST(CsvSplitParity, EverySelectedRecordAndNothingElse) {
  const std::string jan = "2024.01.05 00:00:00.000,1,2,3\n2024.01.06 00:00:00.000,1,2,3\n";
  const std::string feb = "2024.02.07 00:00:00.000,4,5,6\n";
  const struct {
    std::string jan;
    std::string feb;
    std::uint64_t jan_count;
    std::string error;  // empty: passes
  } cases[] = {
      {jan, feb, 2, ""},
      {"2024.01.05 00:00:00.000,\"1\",\"2\",3\n2024.01.06 00:00:00.000,1,2,3\n", feb, 2,
       ""},  // quoting is no difference
      {jan, feb + "2024.02.08 00:00:00.000,4,5,6\n", 2,
       "output contains records that are absent from the source selection"},
      {jan, "", 2, "output ended before source record 3"},
      {"2024.01.06 00:00:00.000,1,2,3\n", feb, 2,
       "output fields differ from source at selected record 1"},
      {"2024.01.05 00:00:00.000,1,2,3,\n2024.01.06 00:00:00.000,1,2,3\n", feb, 2,
       "output fields differ from source at selected record 1"},
      {jan, feb, 3, "split parity record count mismatch: 2 != 3"},
  };
  for (const auto& c : cases) {
    ParityCase parity(c.jan, c.feb, c.jan_count);
    auto checked = parity.check();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_THAT(checked.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(CsvSplitParity, PartitionsWithoutSelectedRecordsAreRefused) {
  ParityCase parity("", "");
  parity.start = utc_millis(2024, 1, 10);
  parity.end = utc_millis(2024, 1, 20);
  auto checked = parity.check();
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message(), HasSubstr("split parity reader was not opened"));
}

}  // namespace
}  // namespace mirok::core
