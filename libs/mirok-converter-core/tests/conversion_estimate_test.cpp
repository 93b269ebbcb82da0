/*
 * Checks the disk space estimate made ahead of a conversion. A sample of the input gives a row
 * count, which is scaled up to ticks, turned into bytes for each selected output, raised by a
 * fixed reserve and a safety ratio, and compared with the free space. The fixture tests change one
 * shared request and run the whole estimate on real files. The later tests call the steps for disk
 * space, minutes and HST bars directly with fixed numbers, so they need no files.
 */
#include "mirok/core/conversion_estimate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include "mirok/core/csv_profile.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::ScratchDir;
using testing_support::tick_profile;
using testing_support::write_file;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The header is 20 bytes with its line feed, so 100 ticks of 42 bytes make an input of 4,220
// bytes.
constexpr std::string_view kEstimateHeader = "Time,Bid,Ask,Volume\n";

// One 42-byte line per second from 10:00:00 of 2024-01-02.
std::string ticks_text(int count) {
  std::string text(kEstimateHeader);
  for (int i = 0; i < count; ++i) {
    char line[64];
    // The hour is fixed at 10, so the count must not go above 3,600; beyond that the minutes would
    // reach 60. Tick 99 falls at 10:01:39.
    std::snprintf(line, sizeof line, "2024.01.02 10:%02d:%02d.000,1.10001,1.10003,1\n", i / 60,
                  i % 60);
    text += line;
  }
  return text;
}

// A Profile file and a 100-tick input "EURUSD.csv" (4,220 bytes spanning 10:00:00 to
// 10:01:39, two minutes) in `root/src`; the output directory `root/out` does not exist.
class ConversionEstimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // scratch path.
    ASSERT_FALSE(tmp_.path().empty());
    request_.input = tmp_.path() / "src" / "EURUSD.csv";
    request_.profile = tmp_.path() / "src" / "ticks.json";
    request_.output_dir = tmp_.path() / "out";
    request_.symbol = "EURUSD";
    request_.currency = "USD";
    request_.digits = 5;
    write_file(request_.input, ticks_text(100));
    // The profile goes through the real JSON writer, so the file has the form that the estimate
    // will read back.
    auto profile_text = write_csv_profile_json(tick_profile());
    ASSERT_TRUE(profile_text.ok());
    write_file(request_.profile, *profile_text);
  }

  ScratchDir tmp_{"mirok-estimate"};
  ConversionRequest request_;
};

TEST_F(ConversionEstimateTest, EstimatesEveryOutputAndCreatesTheOutputDirectory) {
  request_.fxt_timeframes = {Timeframe::M1, Timeframe::H1};
  request_.hst_timeframes = {Timeframe::M1, Timeframe::H1};
  request_.mt5_tick_csv = true;
  request_.mt5_bar_csv = true;
  // The second argument says whether FXT files that grow too large are split.
  auto estimate = estimate_conversion_outputs(request_, false);
  ASSERT_TRUE(estimate.ok()) << estimate.error().message();
  EXPECT_TRUE(fs::is_directory(request_.output_dir));
  EXPECT_EQ(estimate->input_bytes, 4220u);
  EXPECT_EQ(estimate->sampled_bytes, 4220u);
  EXPECT_EQ(estimate->sampled_data_rows, 100u);
  EXPECT_EQ(estimate->estimated_ticks, 100u);
  EXPECT_EQ(estimate->estimated_fxt_bytes, 12656u);           // 2 x (728 + 56 x 100)
  // Each file has 148 bytes plus 60 for each bar: 148 + 120 for M1 and 148 + 60 for H1.
  EXPECT_EQ(estimate->estimated_hst_worst_case_bytes, 476u);  // M1: 2 bars, H1: 1 bar
  EXPECT_EQ(estimate->estimated_mt5_tick_csv_bytes, 9600u);
  EXPECT_EQ(estimate->estimated_mt5_bar_csv_bytes, 256u);      // cut to the 2 minutes touched
  // The outputs add up to 12656 + 476 + 9600 + 256 = 22988. A fixed 4 MiB (4194304) on top gives
  // 4217292, and the ratio is applied to that whole sum, rounding up.
  EXPECT_EQ(estimate->estimated_total_with_safety, 4849886u);  // ceil(4217292 x 1.15)
  EXPECT_GE(estimate->available_bytes, 4849886u);
}

TEST_F(ConversionEstimateTest, UnselectedOutputsCountNothing) {
  auto estimate = estimate_conversion_outputs(request_, false);
  ASSERT_TRUE(estimate.ok()) << estimate.error().message();
  EXPECT_EQ(estimate->estimated_fxt_bytes, 0u);
  EXPECT_EQ(estimate->estimated_hst_worst_case_bytes, 0u);
  EXPECT_EQ(estimate->estimated_mt5_tick_csv_bytes, 0u);
  EXPECT_EQ(estimate->estimated_mt5_bar_csv_bytes, 0u);
  // The fixed 4 MiB is asked for even with no output selected: 4194304 x 1.15 = 4823449.6, rounded
  // up.
  EXPECT_EQ(estimate->estimated_total_with_safety, 4823450u);  // ceil(4 MiB x 1.15)
}

TEST_F(ConversionEstimateTest, TicksFromTheSampleAndMaxTicks) {
  // A file with only a header gives 0 ticks without a limit and with a limit of 0, but 1 tick with
  // a limit of 500. In the last case the five ticks and the header bring six line feeds and the
  // added bytes two more, \n and \x0A being the same byte; less the header that leaves 7 rows.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> max_ticks;
    std::uint64_t data_rows;
    std::uint64_t ticks;
  } cases[] = {
      {"header only", std::string(kEstimateHeader), std::nullopt, 0, 0},
      {"header only, maxTicks 500", std::string(kEstimateHeader), 500, 0, 1},
      {"header only, maxTicks 0", std::string(kEstimateHeader), 0, 0, 0},
      {"cut to maxTicks", ticks_text(100), 40, 100, 40},
      {"no line feed", "Time,Bid,Ask,Volume", std::nullopt, 0, 0},
      // Bytes that share the line feed's low bits, and a length that is no multiple of 8.
      {"line feeds among other bytes", ticks_text(5) + "\x8A\x8A\n\x0A\x8A\x0B", std::nullopt, 7,
       7},
  };
  for (const Case& c : cases) {
    write_file(request_.input, c.text);
    // Set in every round, so that a case without a limit also clears the one before it.
    request_.max_ticks = c.max_ticks;
    auto estimate = estimate_conversion_outputs(request_, false);
    ASSERT_TRUE(estimate.ok()) << c.name << ": " << estimate.error().message();
    // The limit cuts the ticks only; the sampled rows are still counted in full, 100 against 40.
    EXPECT_EQ(estimate->sampled_data_rows, c.data_rows) << c.name;
    EXPECT_EQ(estimate->estimated_ticks, c.ticks) << c.name;
  }
}

TEST_F(ConversionEstimateTest, ExtrapolatesFromAClampedSample) {
  // 100 MiB whose first 4,096 bytes hold the header and 100 data lines (101 line
  // feeds) and the start of a long 101st line; the rest is a hole of zero bytes. A
  // sample request of 1 byte reads 4,096.
  std::string head(kEstimateHeader);
  for (int i = 0; i < 100; ++i) head += "2024.01.02 10:00:00.000,1.1,1.2,1\n";
  // The header and the 100 lines of 34 bytes end at byte 3,420. This line is 1,033 bytes long, so
  // its line feed lies beyond byte 4,096 and is not counted.
  head += "2024.01.02 10:00:01.000,1.1,1.2," + std::string(1000, '1') + "\n";
  write_file(request_.input, head);
  request_.digits = 1;
  // truncate makes the file longer without writing the added bytes.
  ASSERT_EQ(::truncate(request_.input.c_str(), 104857600), 0);
  request_.preflight_sample_bytes = 1;
  auto estimate = estimate_conversion_outputs(request_, false);
  ASSERT_TRUE(estimate.ok()) << estimate.error().message();
  EXPECT_EQ(estimate->input_bytes, 104857600u);
  EXPECT_EQ(estimate->sampled_bytes, 4096u);
  EXPECT_EQ(estimate->sampled_data_rows, 100u);
  // The input is 104857600 / 4096 = 25600 times the sample, so the 100 rows become 2,560,000
  // ticks.
  EXPECT_EQ(estimate->estimated_ticks, 2560000u);
}

TEST_F(ConversionEstimateTest, FxtLimitIsCheckedOnlyUnderTheErrorPolicy) {
  // 100 ticks: one FXT file of 728 + 5,600 = 6,328 bytes.
  struct Case {
    const char* name;
    bool split;
    bool exempt;
    bool with_fxt;
    std::uint64_t limit;
    bool refused;
  } cases[] = {
      {"error policy, over", false, false, true, 6327, true},
      {"error policy, at the limit", false, false, true, 6328, false},
      {"split policy", true, false, true, 6327, false},
      {"single policy", false, true, true, 6327, false},
      {"no FXT output", false, false, false, 6327, false},
  };
  for (const Case& c : cases) {
    // The request is shared by all cases, so every field that takes part is set again in each
    // round.
    request_.fxt_timeframes.clear();
    if (c.with_fxt) request_.fxt_timeframes = {Timeframe::M1};
    request_.fxt_limit_exempt = c.exempt;
    request_.fxt_limit_bytes = c.limit;
    auto estimate = estimate_conversion_outputs(request_, c.split);
    // A size equal to the limit passes; only one byte more is refused.
    ASSERT_EQ(!estimate.ok(), c.refused) << c.name;
    if (c.refused) {
      // No real file exists yet, so the error names a made-up entry in the output directory.
      EXPECT_EQ(estimate.error().message(), "FXT output would exceed configured limit: " +
                                                (request_.output_dir / "<estimated FXT>").string() +
                                                " (6328 > 6327)");
    }
  }
}

TEST_F(ConversionEstimateTest, SaturatedRequirementFailsWithDiskSpace) {
  // 4 MiB times 1e300 is far beyond 64 bits. The requirement has to stop at the largest value,
  // since a wrapped or undefined conversion could come out small and let the job start.
  request_.disk_safety_ratio = 1e300;
  auto estimate = estimate_conversion_outputs(request_, false);
  ASSERT_FALSE(estimate.ok());
  const auto* disk = estimate.error().get<ConverterError::DiskSpace>();
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->path, request_.output_dir);
  EXPECT_EQ(disk->required_bytes, kU64Max);
  // The free space differs between machines and runs, so it is taken from the error itself.
  EXPECT_EQ(estimate.error().message(),
            "not enough disk space: required about 18446744073709551615 bytes, available " +
                std::to_string(disk->available_bytes) + " bytes at " +
                request_.output_dir.string());
}

TEST_F(ConversionEstimateTest, ErrorsOfTheStagesPassThrough) {
  // A missing input fails after the output directory was made.
  const fs::path input = request_.input;
  request_.input = tmp_.path() / "src" / "missing.csv";
  auto missing = estimate_conversion_outputs(request_, false);
  ASSERT_FALSE(missing.ok());
  const auto* io = missing.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, request_.input);
  EXPECT_TRUE(fs::is_directory(request_.output_dir));

  // The file name names another contract.
  request_.input = tmp_.path() / "src" / "GBPUSD_ticks.csv";
  // The content is a copy of the valid input, so the file name alone causes the refusal.
  fs::copy_file(input, request_.input);
  auto contract = estimate_conversion_outputs(request_, false);
  ASSERT_FALSE(contract.ok());
  EXPECT_EQ(contract.error().message(),
            "invalid argument: input filename resolves to symbol GBPUSD, but requested symbol "
            "is EURUSD");

  // The header does not match the Profile.
  request_.input = input;
  // Only the first column name differs from the profile, Date for Time.
  write_file(input, "Date,Bid,Ask,Volume\n2024.01.02 10:00:00.000,1.10001,1.10003,1\n");
  auto header = estimate_conversion_outputs(request_, false);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().kind(), ConverterError::Kind::Profile);
}

// A job cancelled after 293,000,000 of about 400,000,000 output bytes, on a volume with
// 322,125,824 bytes free: a fresh run does not fit, its resume does.
TEST(DiskSpaceRequirementTest, AResumeCountsOnlyWhatItsWorkFilesDoNotHold) {
  PreflightEstimate estimate;
  estimate.estimated_fxt_bytes = 300000000;
  estimate.estimated_hst_worst_case_bytes = 100000000;
  const fs::path out = "/data/out";
  // (400000000 + 4194304) x 1.15 = 464823449.6, rounded up.
  EXPECT_EQ(required_disk_bytes(estimate, 1.15, 0), 464823450U);

  // The free space is passed in as a number, so the path serves only for the message.
  const Status fresh = require_disk_space(estimate, out, 1.15, 0, 322125824);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(),
            "not enough disk space: required about 464823450 bytes, available 322125824 bytes "
            "at /data/out");

  // 400000000 - 293000000 leaves 107000000 bytes to write; with the 4 MiB and the ratio that is
  // 127873450. The call also stores this total and the free space in the estimate.
  ASSERT_TRUE(require_disk_space(estimate, out, 1.15, 293000000, 322125824));
  EXPECT_EQ(estimate.estimated_total_with_safety, 127873450U);
  EXPECT_EQ(estimate.available_bytes, 322125824U);

  // Work files holding more than the estimate leave only the margin to find.
  EXPECT_EQ(required_disk_bytes(estimate, 1.15, 500000000), 4823450U);
}

// Both ends count, so the result is the last minute number less the first, plus one: 10:00 to
// 10:02 gives 3. Minute numbers must round down for negative times as well; rounding toward zero
// would put -1 in minute 0 and give 1 minute, not 2, for -1 to 0. A reversed range has no result.
TEST(MinutesSpanTest, MinutesTouched) {
  struct Case {
    std::int64_t first;
    std::int64_t last;
    std::optional<std::uint64_t> minutes;
  } cases[] = {
      {1704189630000, 1704189730000, 3},  // 10:00:30 .. 10:02:10
      {1704189630000, 1704189630000, 1},
      {1704189600000, 1704189659999, 1},
      {1704189730000, 1704189630000, std::nullopt},
      {-1, 0, 2},  // 1969-12-31 23:59:59.999 lies in the minute before the epoch
      {-60000, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minutes_span(c.first, c.last), c.minutes) << c.first << " " << c.last;
  }
}

TEST(HstWorstCaseTest, BarsFromTheRangeOrTheTicks) {
  // 2024-01-02 (a Tuesday) 10:59:00 and 11:01:00; 2024-01-07 (Sunday) 23:00 and
  // Monday 01:00; 2024-01-31 and 2024-02-01; 2024-02-01 and 2024-02-28.
  constexpr std::int64_t k1059 = 1704193140000;
  constexpr std::int64_t k1101 = 1704193260000;
  constexpr std::int64_t kSunday = 1704668400000;
  constexpr std::int64_t kMonday = 1704675600000;
  constexpr std::int64_t kJan31 = 1706659200000;
  constexpr std::int64_t kFeb1 = 1706745600000;
  constexpr std::int64_t kFeb28 = 1709078400000;
  // The bars of a timeframe are the periods touched, but never more than the ticks. From 10:59 to
  // 11:01 that is three M1 bars or two H1 bars. Without a usable range every tick might open a
  // bar, so the tick count is used. The W1 case spans only two hours but crosses into a new week.
  struct Case {
    const char* name;
    std::vector<Timeframe> timeframes;
    std::uint64_t ticks;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    std::uint64_t bytes;
  } cases[] = {
      {"H1 across an hour", {Timeframe::H1}, 1000, k1059, k1101, 148 + 2 * 60},
      {"no range", {Timeframe::H1}, 1000, std::nullopt, std::nullopt, 148 + 1000 * 60},
      {"range reversed", {Timeframe::H1}, 7, k1101, k1059, 148 + 7 * 60},
      {"fewer ticks than bars", {Timeframe::M1}, 1, k1059, k1101, 148 + 60},
      {"M1 and H1", {Timeframe::M1, Timeframe::H1}, 1000, k1059, k1101, (148 + 180) + (148 + 120)},
      {"W1 opens on Monday", {Timeframe::W1}, 1000, kSunday, kMonday, 148 + 2 * 60},
      {"MN1 across a month", {Timeframe::MN1}, 1000, kJan31, kFeb1, 148 + 2 * 60},
      {"MN1 within a month", {Timeframe::MN1}, 1000, kFeb1, kFeb28, 148 + 60},
      {"none", {}, 1000, k1059, k1101, 0},
      {"saturates", {Timeframe::M1, Timeframe::H1}, kU64Max, std::nullopt, std::nullopt, kU64Max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_hst_worst_case_bytes(c.timeframes, c.ticks, c.first, c.last), c.bytes)
        << c.name;
  }
}

}  // namespace
}  // namespace mirok::core
