/*
 * Checks how a stored job becomes the input of a conversion run, and how a new job is judged
 * before it is accepted. The first tests build one job with sample_job, pass it through
 * conversion_for_job and compare the resulting request, options and verification level with what
 * went in. The last test writes small CSV files to a scratch directory and runs
 * validate_create_job_request on requests with broken rules, so the fixed order of the checks
 * shows in the message that comes back.
 */
#include "mirok/core/job_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture_files.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// A job whose every setting differs from its default.
CreateJobRequest sample_job() {
  // The numbers differ from one another as well as from the defaults: 11, 22 and 33 for the two
  // intervals and the preflight size. Two members swapped during the copy would therefore show up,
  // not only one that was forgotten. Keep them distinct when adding a setting.
  CreateJobRequest job;
  job.id = "ignored-by-the-conversion";
  job.input = "/data/EURUSD.csv";
  job.profile = "/data/ticks.json";
  job.output_dir = "/data/out";
  job.symbol = "EURUSD";
  job.currency = "EUR";
  job.digits = 3;
  job.fxt_timeframes = {Timeframe::H1, Timeframe::M1};
  job.hst_timeframes = {Timeframe::D1};
  JobExecutionSettings& s = job.settings;
  FxtHeaderProperties header;
  header.leverage = 500;
  header.marginCurrency = "EUR";
  s.fxt_header = header;
  s.fxt_spread = {FxtSpreadMode::SourcePlusMarkup, 0, 7};
  s.error_policy = ErrorPolicy::Skip;
  s.reject_path = "/data/rejects.csv";
  s.overwrite = true;
  s.fxt_overflow_policy = FxtOverflowPolicy::Split;
  s.categorized_output = true;
  s.fxt_limit_bytes = 123456;
  s.max_ticks = 42;
  s.mt5_tick_csv = true;
  s.mt5_bar_csv = true;
  s.hash_outputs = true;
  s.verification_level = VerificationLevel::Strict;
  s.progress_every_records = 11;
  s.checkpoint_every_records = 22;
  s.preflight_sample_bytes = 33;
  s.disk_safety_ratio = 2.5;
  return job;
}

// The job id comes from the first argument, not from job.id, which is why the sample id must not
// turn up in the options. The two trailing flags are resume and then restart; the next test passes
// them the other way round, so swapping them fails in one test or the other.
TEST(JobRequestTest, FillsRequestAndOptionsFromTheJob) {
  const CreateJobRequest job = sample_job();
  const JobConversion c = conversion_for_job("EURUSD-job-1", job, true, false);

  const ConversionRequest& r = c.request;
  EXPECT_EQ(r.input, "/data/EURUSD.csv");
  EXPECT_EQ(r.profile, "/data/ticks.json");
  EXPECT_EQ(r.output_dir, "/data/out");
  EXPECT_EQ(r.symbol, "EURUSD");
  EXPECT_EQ(r.currency, "EUR");
  EXPECT_EQ(r.digits, 3u);
  EXPECT_EQ(r.fxt_header, *job.settings.fxt_header);
  EXPECT_EQ(r.fxt_spread, (FxtSpreadSettings{FxtSpreadMode::SourcePlusMarkup, 0, 7}));
  EXPECT_EQ(r.fxt_timeframes, (std::vector<Timeframe>{Timeframe::H1, Timeframe::M1}));
  EXPECT_EQ(r.hst_timeframes, (std::vector<Timeframe>{Timeframe::D1}));
  EXPECT_TRUE(r.mt5_tick_csv);
  EXPECT_TRUE(r.mt5_bar_csv);
  EXPECT_EQ(r.error_policy, ErrorPolicy::Skip);
  EXPECT_EQ(r.reject_path, std::optional<std::filesystem::path>("/data/rejects.csv"));
  EXPECT_EQ(r.fxt_limit_bytes, 123456u);
  // The sample uses the Split policy, so its limit of 123456 bytes stays in force; the exemption
  // is derived from the policy and has no setting of its own.
  EXPECT_FALSE(r.fxt_limit_exempt);
  EXPECT_EQ(r.max_ticks, std::optional<std::uint64_t>(42));
  EXPECT_TRUE(r.hash_outputs);
  EXPECT_TRUE(r.overwrite);
  EXPECT_EQ(r.progress_every_records, 11u);
  EXPECT_EQ(r.preflight_sample_bytes, 33u);
  EXPECT_EQ(r.disk_safety_ratio, 2.5);
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(r.cancel, nullptr);
  EXPECT_FALSE(r.cancel->load());

  const ConversionJobOptions& o = c.options;
  EXPECT_TRUE(o.fault.is_none());
  EXPECT_EQ(o.job_id, std::optional<std::string>("EURUSD-job-1"));
  // checkpoint_every_records lands in the options under another name, while progress_every_records
  // (11) goes to the request.
  EXPECT_EQ(o.checkpoint_interval, 22u);
  EXPECT_TRUE(o.resume);
  EXPECT_FALSE(o.restart);
  EXPECT_TRUE(o.categorized_output);
  EXPECT_EQ(o.fxt_overflow_policy, FxtOverflowPolicy::Split);

  EXPECT_EQ(c.level, VerificationLevel::Strict);
}

// Both conversions use the same id and the same job, so a flag shared per job or per id would be
// caught as well as a global one. Storing through the const object compiles because only the
// pointer is const, not the flag it points to.
TEST(JobRequestTest, EveryConversionHasItsOwnUnsetCancelFlag) {
  const CreateJobRequest job = sample_job();
  const JobConversion a = conversion_for_job("a", job, false, true);
  const JobConversion b = conversion_for_job("a", job, false, true);
  EXPECT_FALSE(a.options.resume);
  EXPECT_TRUE(a.options.restart);
  a.request.cancel->store(true);
  EXPECT_FALSE(b.request.cancel->load());
}

// Goes through the three policies to pin both directions: Single lifts the limit, Error and Split
// keep it. The policy itself must also reach the options unchanged.
TEST(JobRequestTest, FxtLimitExemptExactlyUnderSinglePolicy) {
  CreateJobRequest job = sample_job();
  const std::pair<FxtOverflowPolicy, bool> cases[] = {
      {FxtOverflowPolicy::Single, true},
      {FxtOverflowPolicy::Error, false},
      {FxtOverflowPolicy::Split, false},
  };
  for (const auto& [policy, exempt] : cases) {
    job.settings.fxt_overflow_policy = policy;
    const JobConversion c = conversion_for_job("j", job, false, false);
    EXPECT_EQ(c.request.fxt_limit_exempt, exempt) << fxt_overflow_policy_name(policy);
    EXPECT_EQ(c.options.fxt_overflow_policy, policy);
  }
}

// Removing the header from the settings makes the conversion build one from the job's own currency
// and digits. The sample header had leverage 500 and margin currency EUR; seeing 100 and JPY here
// proves that nothing of it survives.
TEST(JobRequestTest, DefaultHeaderWhenTheSettingsCarryNone) {
  CreateJobRequest job = sample_job();
  job.settings.fxt_header.reset();
  job.currency = "JPY";
  job.digits = 5;
  const FxtHeaderProperties h = conversion_for_job("j", job, false, false).request.fxt_header;
  EXPECT_EQ(h.lotMin, 0.01);
  EXPECT_EQ(h.lotMax, 1000.0);
  EXPECT_EQ(h.lotStep, 0.01);
  EXPECT_EQ(h.stopsLevel, 0);
  EXPECT_EQ(h.contractSize, 100000.0);
  EXPECT_EQ(h.tickValue, 1.0);
  // Tick size is ten to the power of minus digits, so 5 digits give 0.00001. The comparison is
  // exact, so a result that is off in the last bit, as repeated multiplication by 0.1 can produce,
  // would fail.
  EXPECT_EQ(h.tickSize, 0.00001);
  EXPECT_EQ(h.profitMode, 0);
  EXPECT_TRUE(h.swapEnabled);
  EXPECT_EQ(h.swapType, 0);
  EXPECT_EQ(h.swapLong, 0.0);
  EXPECT_EQ(h.swapShort, 0.0);
  EXPECT_EQ(h.swapRollover3Days, 3);
  EXPECT_EQ(h.leverage, 100);
  EXPECT_EQ(h.freeMarginMode, 1);
  EXPECT_EQ(h.marginMode, 0);
  EXPECT_EQ(h.marginStopout, 20);
  EXPECT_EQ(h.marginStopoutMode, 0);
  EXPECT_EQ(h.marginInitial, 0.0);
  EXPECT_EQ(h.marginMaintenance, 0.0);
  EXPECT_EQ(h.marginHedged, 0.0);
  EXPECT_EQ(h.marginCalcMode, 0);
  EXPECT_EQ(h.marginRatio, 1.0);
  EXPECT_EQ(h.marginCurrency, "JPY");
  EXPECT_EQ(h.commissionBase, 0.0);
  EXPECT_EQ(h.commissionType, 1);
  EXPECT_EQ(h.freezeLevel, 0);
  EXPECT_EQ(h, default_fxt_header_properties("JPY", 5));

  // Zero digits is the edge of the same rule: the tick is a whole unit, 1.0.
  EXPECT_EQ(default_fxt_header_properties("USD", 0).tickSize, 1.0);
  EXPECT_EQ(default_fxt_header_properties("USD", 2).tickSize, 0.01);
}

// Each case breaks two rules of a new job; the one checked first is answered.
struct FirstBrokenRuleCase {
  const char* name;
  std::function<void(CreateJobRequest&)> change;
  // A std::string and not a literal, because one expected message contains the path of the symbol
  // spec, known only at run time.
  std::string message;
};

TEST(JobRequestTest, ANewJobIsAnsweredWithItsFirstBrokenRule) {
  testing_support::ScratchDir dir("mirok-job-request");
  // Prices carry five decimals, which is what the digits check samples: a request for 5 digits
  // passes and one for 4 is refused.
  const std::string rows = "Time,Bid,Ask,Volume\n2024.01.02 10:00:00.000,1.10002,1.10012,1\n";
  const fs::path eurusd = dir.write("EURUSD.csv", rows);
  const fs::path unnamed = dir.write("prices.csv", rows);
  const fs::path gbpusd = dir.write("GBPUSD.csv", rows);
  // Lives in a subdirectory so that it can keep the name EURUSD.csv and pass the file name check.
  // Its second row has the bid "x", which the numeric gate counts as bad_price=1.
  const fs::path bad_row =
      dir.write("bad/EURUSD.csv", rows + "2024.01.02 10:00:01.000,x,1.10010,1\n");
  const fs::path profile = dir.write("ticks.json", testing_support::kTickProfileJson);
  const fs::path spec = testing_support::fixture_path("symbol_specs/fx-eurusd-5digit-v1.json");
  // Needs a list that is not empty, since it copies the first element; the base request below
  // gives each list one timeframe.
  const auto repeat = [](std::vector<Timeframe>& list) { list.push_back(list.front()); };

  const FirstBrokenRuleCase cases[] = {
      {"file name before sampled digits",
       [&](auto& r) {
         r.input = gbpusd;
         r.digits = 4;
       },
       "invalid argument: input filename resolves to symbol GBPUSD, but requested symbol is "
       "EURUSD"},
      {"sampled digits before the symbol spec",
       [&](auto& r) {
         r.digits = 4;
         r.symbol_spec = spec;
       },
       "invalid argument: sampled CSV prices use 5 decimal places, but requested digits is 4"},
      {"symbol spec before the settings",
       [&](auto& r) {
         // The neutral name prices.csv gets past the file name check, so the currency EUR, which
         // does not fit the spec, is the first rule to fail; the ratio of 0.5 would be next.
         r.input = unnamed;
         r.currency = "EUR";
         r.symbol_spec = spec;
         r.settings.disk_safety_ratio = 0.5;
       },
       "invalid argument: symbol spec " + spec.string() +
           " does not match requested symbol/currency/digits"},
      {"settings before repeated timeframes",
       [&](auto& r) {
         r.settings.disk_safety_ratio = 0.5;
         repeat(r.fxt_timeframes);
       },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"FXT timeframes before HST timeframes",
       [&](auto& r) {
         repeat(r.fxt_timeframes);
         repeat(r.hst_timeframes);
       },
       "invalid argument: fxtTimeframes contains H1 more than once"},
      {"repeated timeframes before the numeric gate",
       [&](auto& r) {
         repeat(r.hst_timeframes);
         r.input = bad_row;
       },
       "invalid argument: hstTimeframes contains D1 more than once"},
      {"the numeric gate last", [&](auto& r) { r.input = bad_row; },
       "invalid argument: CSV numeric preflight failed (the task is configured to stop on the "
       "first invalid row): bad_price=1. Fractional Volume is not representable by integer "
       "MT4/HST volume fields; prices may only exceed configured digits with trailing zeroes"},
  };
  // Each round starts from a fresh request, so no change leaks into the next case. The settings
  // stay at their defaults, whose error policy is stop; the numeric gate's message depends on
  // that.
  for (const FirstBrokenRuleCase& c : cases) {
    CreateJobRequest r;
    r.input = eurusd;
    r.profile = profile;
    r.output_dir = dir / "out";
    r.symbol = "EURUSD";
    r.currency = "USD";
    r.digits = 5;
    r.fxt_timeframes = {Timeframe::H1};
    r.hst_timeframes = {Timeframe::D1};
    // Shows that the base request passes on its own, so the refusal below can only come from the
    // change.
    ASSERT_TRUE(validate_create_job_request(r).ok()) << c.name << ": the unchanged request";
    c.change(r);
    auto checked = validate_create_job_request(r);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace mirok::core
