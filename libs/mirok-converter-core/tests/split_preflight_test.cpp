/*
 * Checks what is decided before a split writes anything: whether the request is valid, what the
 * source spans, which outputs it would produce, how much space they need and which run ids are
 * allowed. Most tests build a fixture with a small source, change its spec and read the resulting
 * preview or error. The estimate and run id tests call their helpers directly with plain values.
 * The last test ties a request to a fingerprint, which has to change with the request's meaning
 * but not with its reporting or its safety margin.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "csv_split/split_preflight.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::generate_ticks;
using testing_support::SplitFixture;
using testing_support::ticks_csv;
using testing_support::tree_of;
using testing_support::utc_millis;

// Hourly ticks starting at midnight on 1 January 2024; 72 of them put the last at 23:00 on 3
// January. The range cases and expected file names below depend on these ends.
std::string three_days() { return ticks_csv(generate_ticks(utc_millis(2024, 1, 1), 3600000, 72)); }

// Both ratio limits are allowed values. NaN has its own case because every ordered comparison with
// it is false, so a check written as "below 1 or above 4" would let it pass. The last two ranges
// touch the source without overlapping it: one ends exactly at the first record, and the end is
// exclusive; the other starts one second after the last record.
TEST(CsvSplitPreflight, RefusesRequestValuesInOrder) {
  const struct {
    CsvSplitMode mode;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    double ratio;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {CsvSplitMode::Month, {}, {}, 1.0, nullptr},
      {CsvSplitMode::Month, {}, {}, 4.0, nullptr},
      {CsvSplitMode::Month,
       {},
       {},
       0.99,
       "CSV split disk safety ratio must be between 1.0 and 4.0"},
      {CsvSplitMode::Month,
       {},
       {},
       4.01,
       "CSV split disk safety ratio must be between 1.0 and 4.0"},
      {CsvSplitMode::Month,
       {},
       {},
       std::nan(""),
       "CSV split disk safety ratio must be between 1.0 and 4.0"},
      {CsvSplitMode::Year,
       {},
       5,
       1.0,
       "CSV split year/month modes must not include a custom time range"},
      {CsvSplitMode::TimeRange, {}, 5, 1.0, "CSV split time range requires a start time"},
      {CsvSplitMode::TimeRange, 5, {}, 1.0, "CSV split time range requires an end time"},
      {CsvSplitMode::TimeRange, 5, 5, 1.0, "CSV split end time must be greater than start time"},
      {CsvSplitMode::TimeRange, 0, utc_millis(2024, 1, 1), 1.0,
       "CSV split selected time range does not overlap the source data"},
      {CsvSplitMode::TimeRange, utc_millis(2024, 1, 3, 23, 0, 1), utc_millis(2025, 1, 1), 1.0,
       "CSV split selected time range does not overlap the source data"},
  };
  SplitFixture f(three_days());
  // Each case sets all four fields, so nothing carries over from the case before although the
  // fixture is shared.
  for (const auto& c : cases) {
    f.spec.mode = c.mode;
    f.spec.rangeStartEpochMillis = c.start;
    f.spec.rangeEndEpochMillis = c.end;
    f.spec.diskSafetyRatio = c.ratio;
    auto preview = preflight_csv_split(f.spec, true);
    if (c.message == nullptr) {
      EXPECT_TRUE(preview) << preview.error().message();
    } else {
      ASSERT_FALSE(preview) << c.message;
      EXPECT_EQ(preview.error().message(), std::string("invalid argument: ") + c.message);
    }
  }
  f.spec = SplitFixture(three_days()).spec;
  f.spec.progressEveryRecords = 0;
  EXPECT_FALSE(preflight_csv_split(f.spec, true));
  f.spec.progressEveryRecords = 1;
  f.spec.input = f.dir / "missing.csv";
  auto missing = preflight_csv_split(f.spec, true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("CSV split input does not exist"));
  // Something that is there but no file is named for what it is, and never opened.
  ASSERT_EQ(::mkfifo((f.dir / "pipe.csv").c_str(), 0600), 0);
  fs::create_directories(f.dir / "folder.csv");
  for (const auto& [name, kind] : {std::pair{"pipe.csv", "a named pipe (FIFO)"},
                                   std::pair{"folder.csv", "a folder, not a file"}}) {
    f.spec.input = f.dir / name;
    // Opening a FIFO for reading normally blocks until a writer appears, so a preflight that
    // opened the pipe would hang here instead of failing an expectation.
    auto refused = preflight_csv_split(f.spec, true);
    ASSERT_FALSE(refused) << name;
    EXPECT_THAT(refused.error().message(), HasSubstr(std::string("CSV split input is ") + kind));
  }
}

// The output folder is missing along with its parent, so the comparison of the folder tree before
// and after would show any directory made on the way.
TEST(CsvSplitPreflight, PreviewMeasuresTheSourceAndCreatesNothing) {
  SplitFixture f(three_days(), testing_support::kTickProfileJson, CsvSplitMode::TimeRange);
  f.spec.outputDir = f.dir / "not" / "yet";
  f.spec.rangeStartEpochMillis = utc_millis(2023, 1, 1);
  f.spec.rangeEndEpochMillis = utc_millis(2030, 1, 1);
  const auto before = tree_of(f.dir.path());
  auto preview = preflight_csv_split(f.spec, true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(tree_of(f.dir.path()), before);
  // A range wider than the source is cut to it.
  EXPECT_EQ(preview->selectedStartEpochMillis, utc_millis(2024, 1, 1));
  const std::int64_t last = generate_ticks(utc_millis(2024, 1, 1), 3600000, 72).back().utc_millis;
  EXPECT_EQ(preview->sourceLastEpochMillis, last);
  // The selected end is exclusive, so it lies one millisecond past the last record; without the
  // added 1 that record would fall outside its own selection.
  EXPECT_EQ(preview->selectedEndEpochMillis, last + 1);
  EXPECT_EQ(preview->reportPath, f.spec.outputDir / "EURUSD-split-report.json");
  ASSERT_EQ(preview->outputs.size(), 1u);
  // The second date is that of the last selected record, 3 January, not of the requested end in
  // 2030.
  EXPECT_EQ(preview->outputs[0].path.filename(), "EURUSD_2024-01-01_to_2024-01-03.csv");
  // The whole source is selected into one partition, so the estimate is the input size plus a
  // single 4096-byte allowance.
  EXPECT_EQ(preview->estimatedOutputBytes, preview->inputBytes + 4096);
  auto json = csv_split_preview_to_json(*preview);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->as_object().front().key, "profileId");
  EXPECT_EQ(json->as_object().back().key, "outputs");
}

// The second argument of the preflight turns the check for existing outputs on. With false the
// same occupied target is accepted, and with overwrite set it is accepted even while the check is
// on.
TEST(CsvSplitPreflight, ExistingOutputsAreRefusedUnlessOverwriting) {
  SplitFixture f(three_days());
  testing_support::write_file(f.out("EURUSD_2024-01.csv"), "old");
  auto refused = preflight_csv_split(f.spec, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ConverterError::Kind::OutputExists));
  EXPECT_TRUE(preflight_csv_split(f.spec, false));
  f.spec.overwrite = true;
  EXPECT_TRUE(preflight_csv_split(f.spec, true));
}

TEST(CsvSplitPreflight, UnmeasurableSourcesAreRefused) {
  // The header is row 1 and rows 2 to 10 hold no readable time, so the first good time stands at
  // row 11. Such a source is refused just like one with a header and no records.
  std::string late_first = "Time,Bid,Ask,Volume\n";
  for (int row = 2; row <= 10; ++row) late_first += "not a time,1,2,3\n";
  late_first += "2024.01.02 00:00:00.000,1,2,3\n";
  for (const std::string& csv : {std::string("Time,Bid,Ask,Volume\n"), late_first}) {
    SplitFixture f(csv);
    auto preview = preflight_csv_split(f.spec, true);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().message(),
              "invalid argument: unable to determine CSV split source time range");
  }
}

// The estimate is twice the selected share of the input, raised to at least 64 MiB, capped at the
// input size, plus 4096 bytes per partition. One hour out of ten years of 10 GiB is about 120 KB,
// doubled to about 240 KB, so the 64 MiB floor applies. For a 40 MiB input that floor is above the
// input itself and the cap wins. In the last case 2^52 partitions times 4096 is 2^64, which must
// give the largest value instead of wrapping to a small one.
TEST(CsvSplitPreflight, EstimatesScaleWithThePartOfTheSourceSelected) {
  constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
  const std::int64_t ten_years = 10LL * 365 * 86400000;
  const struct {
    std::uint64_t input;
    std::int64_t start;
    std::int64_t end;
    std::uint64_t partitions;
    std::uint64_t expected;
  } cases[] = {
      {1000, 0, ten_years, 3, 1000 + 3 * 4096},
      {10 * kGiB, 5 * 86400000LL, 5 * 86400000LL + 3600000, 1, 64ULL * 1024 * 1024 + 4096},
      {40ULL * 1024 * 1024, 0, 1, 1, 40ULL * 1024 * 1024 + 4096},
      {10 * kGiB, 0, ten_years / 2, 1, 10 * kGiB + 4096},  // twice half is the whole input
      {1000, 0, ten_years, 1ULL << 52, ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_split_output_bytes(c.input, 0, ten_years, c.start, c.end, c.partitions),
              c.expected);
  }
}

TEST(CsvSplitPreflight, RunIdsAndCheckpointInterval) {
  const std::string uuid = "csv-split-0f8fad5b-d9cb-469f-a165-70867728950e";
  // The id becomes a folder name below the output folder, so a separator or a dot in it is
  // refused. The length limit is tested from both sides: 129 characters fail here and 128 pass
  // below.
  for (const std::string& id :
       {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b")}) {
    auto dir = csv_split_work_dir("/out", id);
    ASSERT_FALSE(dir) << id;
    EXPECT_THAT(dir.error().message(), HasSubstr("run id must contain only ASCII letters"));
  }
  auto dir = csv_split_work_dir("/out", uuid);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/out/.mirok-split") / uuid);
  EXPECT_TRUE(check_csv_split_run_options({std::string(128, 'a'), 1, CsvSplitStartMode::Fresh}));
  auto zero = check_csv_split_run_options({"ok", 0, CsvSplitStartMode::Fresh});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "invalid argument: CSV split checkpoint interval must be greater than zero");
}

TEST(CsvSplitPreflight, RequestFingerprintIgnoresProgressAndSafetyRatioOnly) {
  SplitFixture f(three_days());
  auto preview = preflight_csv_split(f.spec, true);
  ASSERT_TRUE(preview);
  auto base = csv_split_request_fingerprint(f.spec, *preview);
  ASSERT_TRUE(base);
  // The preview is the same object in every call, so a difference in the fingerprint can come only
  // from the changed spec.
  CsvSplitSpec same = f.spec;
  same.progressEveryRecords = 7;
  same.diskSafetyRatio = 3.0;
  EXPECT_EQ(*csv_split_request_fingerprint(same, *preview), *base);
  const std::function<void(CsvSplitSpec&)> changes[] = {
      [](CsvSplitSpec& s) { s.overwrite = true; },
      [](CsvSplitSpec& s) { s.hashOutputs = true; },
      [](CsvSplitSpec& s) { s.createYearDirectories = true; },
      [](CsvSplitSpec& s) { s.mode = CsvSplitMode::Year; },
      [](CsvSplitSpec& s) { s.outputDir /= "x"; },
  };
  // Each change starts from a new copy of the base spec, so each one must alter the fingerprint by
  // itself.
  for (const auto& change : changes) {
    CsvSplitSpec other = f.spec;
    change(other);
    EXPECT_NE(*csv_split_request_fingerprint(other, *preview), *base);
  }
}

}  // namespace
}  // namespace mirok::core
