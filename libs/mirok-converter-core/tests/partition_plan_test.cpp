/*
 * Checks how a split mode, a UTC offset and a range of epoch milliseconds become a list of
 * partitions, each with a key, a start, an end and an output path. Ranges are half-open, so one
 * partition's end is the next one's start, and the outer two are clipped to the selection. Most
 * tests build a spec with spec_for, run the planner and compare its result with instants from
 * utc_millis; no test here creates the input or output files.
 */
#include <gtest/gtest.h>

#include "csv_split/partition_plan.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::utc_millis;

constexpr std::int64_t kHour = 3600000;

CsvSplitSpec spec_for(CsvSplitMode mode, bool year_dirs = false) {
  CsvSplitSpec spec;
  spec.input = "/data/EURUSD.ticks.csv";
  spec.outputDir = "/out";
  spec.mode = mode;
  spec.createYearDirectories = year_dirs;
  return spec;
}

TEST(CsvSplitPartitionPlan, MonthsCutAtLocalMidnightsOfTheOffset) {
  // 21:00 UTC is already 23:00 at UTC+02:00, so December gets just the one hour up to local
  // midnight at 22:00 UTC. The end, 02:00 local on 1 February, likewise leaves February two hours.
  const std::int64_t start = utc_millis(2023, 12, 31, 21);
  const std::int64_t end = utc_millis(2024, 2, 1);
  auto plan = plan_csv_split_partitions(spec_for(CsvSplitMode::Month), "UTC+02:00", start, end);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::vector<CsvSplitPreflightOutput> expected = {
      {"2023-12", start, utc_millis(2023, 12, 31, 22), "/out/EURUSD.ticks_2023-12.csv"},
      {"2024-01", utc_millis(2023, 12, 31, 22), utc_millis(2024, 1, 31, 22),
       "/out/EURUSD.ticks_2024-01.csv"},
      {"2024-02", utc_millis(2024, 1, 31, 22), end, "/out/EURUSD.ticks_2024-02.csv"},
  };
  EXPECT_EQ(*plan, expected);
}

TEST(CsvSplitPartitionPlan, YearsCoverTheSelectionAndIgnoreYearDirectories) {
  const std::int64_t first = utc_millis(2019, 3, 5, 10);
  const std::int64_t last = utc_millis(2021, 1, 2, 8);
  // The end is exclusive, so last + 1 keeps a record stamped exactly last inside the 2021
  // partition.
  auto plan = plan_csv_split_partitions(spec_for(CsvSplitMode::Year, true), "UTC", first, last + 1);
  ASSERT_TRUE(plan);
  const std::vector<CsvSplitPreflightOutput> expected = {
      {"2019", first, utc_millis(2020, 1, 1), "/out/EURUSD.ticks_2019.csv"},
      {"2020", utc_millis(2020, 1, 1), utc_millis(2021, 1, 1), "/out/EURUSD.ticks_2020.csv"},
      {"2021", utc_millis(2021, 1, 1), last + 1, "/out/EURUSD.ticks_2021.csv"},
  };
  EXPECT_EQ(*plan, expected);
}

TEST(CsvSplitPartitionPlan, MonthFilesGoIntoYearDirectoriesWhenAsked) {
  auto plan = plan_csv_split_partitions(spec_for(CsvSplitMode::Month, true), "UTC",
                                        utc_millis(2024, 1, 3), utc_millis(2024, 1, 9));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  // A selection inside one month is that month's only partition, bounded by the selection.
  EXPECT_EQ((*plan)[0],
            (CsvSplitPreflightOutput{"2024-01", utc_millis(2024, 1, 3), utc_millis(2024, 1, 9),
                                     "/out/2024/EURUSD.ticks_2024-01.csv"}));
}

TEST(CsvSplitPartitionPlan, TimeRangeIsNamedByItsFirstAndLastLocalDates) {
  const std::int64_t start = utc_millis(2024, 3, 1);
  // Midnight on 8 March is excluded, so the last instant covered falls on 7 March and that date
  // goes into the file name.
  const std::int64_t end = utc_millis(2024, 3, 8);
  auto plan = plan_csv_split_partitions(spec_for(CsvSplitMode::TimeRange), "UTC", start, end);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0],
            (CsvSplitPreflightOutput{"range", start, end,
                                     "/out/EURUSD.ticks_2024-03-01_to_2024-03-07.csv"}));
}

TEST(CsvSplitPartitionPlan, InstantsBefore1970LandOnTheirLocalDay) {
  // 1969-12-31 23:30 UTC is 1970-01-01 01:30 at UTC+02:00, and 1969-12-31 at UTC.
  const std::int64_t t = -30 * 60000;
  // t is -1800000; adding 7200000 for the offset gives 5400000, which is 01:30 on day 0. Without
  // the offset the day must round down to -1, as division truncating toward zero would give day 0
  // and the key 1970-01.
  auto east = plan_csv_split_partitions(spec_for(CsvSplitMode::Month), "UTC+02:00", t, t + kHour);
  auto utc = plan_csv_split_partitions(spec_for(CsvSplitMode::Month), "UTC", t - kHour, t + 1);
  ASSERT_TRUE(east);
  ASSERT_TRUE(utc);
  EXPECT_EQ((*east)[0].partitionKey, "1970-01");
  ASSERT_EQ(utc->size(), 1u);
  EXPECT_EQ((*utc)[0].partitionKey, "1969-12");
  EXPECT_EQ((*utc)[0].endEpochMillis, t + 1);
}

TEST(CsvSplitPartitionPlan, StemsAndRefusedNames) {
  // Only the last extension is cut, and a leading dot does not start one, so .hidden stays whole.
  const struct {
    const char* input;
    const char* stem;
  } cases[] = {{"/d/EURUSD.csv", "EURUSD"},
               {"/d/EURUSD", "EURUSD"},
               {"/d/.hidden", ".hidden"},
               {"/d/a.b.csv", "a.b"}};
  for (const auto& c : cases) {
    auto stem = csv_split_input_stem(c.input, "bad");
    ASSERT_TRUE(stem) << c.input;
    EXPECT_EQ(*stem, c.stem) << c.input;
  }
  CsvSplitSpec spec = spec_for(CsvSplitMode::Year);
  // The bytes 0xff and 0xfe cannot occur in UTF-8.
  spec.input = "/d/\xff\xfe.csv";
  auto plan = plan_csv_split_partitions(spec, "UTC", 0, 1);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "invalid argument: CSV split input name is not UTF-8");
  auto zone = plan_csv_split_partitions(spec_for(CsvSplitMode::Year), "UTC+25:00", 0, 1);
  EXPECT_FALSE(zone);
}

TEST(CsvSplitPartitionPlan, LocalInstantsOutsideTheSignedRangeOverflow) {
  // The range itself fits in 64 bits, but adding the offset's 7200000 ms to a start only 10 below
  // the maximum does not, so an error is expected rather than a wrapped date.
  auto plan = plan_csv_split_partitions(spec_for(CsvSplitMode::Year), "UTC+02:00",
                                        std::numeric_limits<std::int64_t>::max() - 10,
                                        std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().is(ConverterError::Kind::Overflow));
}

}  // namespace
}  // namespace mirok::core
