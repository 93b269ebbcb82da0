/*
 * Checks how the report of a finished conversion is built and written. build_conversion_report
 * joins the request, the job options and the measured results, derives the throughput and puts the
 * outputs in order; write_conversion_report then turns a report into JSON in a work file and
 * returns what is needed to publish it later. Most writing tests start from one fully filled
 * report and change only the part they are about, while sorting, throughput and building are
 * tested without files.
 */
#include "mirok/core/conversion_report.h"
#include "production/conversion_report_internal.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::read_file;

class ConversionReportTest : public ::testing::Test {
 protected:
  testing_support::ScratchDir dir_{"mirok-report"};
};

// An absent segment means an FXT file that was not split. The path is made from the timeframe's
// minutes, so H1 gives EURUSD60_0.fxt.
ConversionOutputReport fxt_output(Timeframe tf, std::optional<std::uint32_t> segment) {
  ConversionOutputReport r;
  r.format = OutputFormat::Fxt;
  r.timeframe = tf;
  r.segment_index = segment;
  r.path = "/out/FXT/EURUSD" + std::to_string(timeframe_minutes(tf)) + "_0.fxt";
  return r;
}

// Sets only what the sort looks at; the segment stays absent.
ConversionOutputReport output_of(OutputFormat format, Timeframe tf) {
  ConversionOutputReport r;
  r.format = format;
  r.timeframe = tf;
  return r;
}

// A resumed split run with a reject file, every kind of output and strict hashes.
ConversionReport full_report() {
  ConversionReport r;
  r.job_id = "EURUSD-0123456789abcdef0123";
  r.request_fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  r.resumed = true;
  r.resumed_from_valid_ticks = 40;
  r.checkpoints_written = 5;
  r.started_unix_millis = 1700000000000;
  r.finished_unix_millis = 1700000004321;
  // Deliberately not the 4,321 ms between start and finish: a writer that worked the duration out
  // from those two would no longer match the expected text.
  r.duration_millis = 4000;
  r.performance.execution_plan = StoragePlan{
      StorageKind::NonRotational, StorageKind::Rotational, std::nullopt, 8, 6, 4096, 12};
  r.performance.checkpoint =
      CheckpointPerformance{CheckpointProfile::Balanced, 500000, 67108864, 30000, 25, 15};
  r.performance.setup_millis = 120;
  r.performance.conversion_millis = 2000;
  r.performance.writer_finalize_millis = 300;
  r.performance.verification_millis = 1500;
  r.performance.pre_publish_millis = 3990;
  r.performance.valid_ticks_per_second = 50.0;
  r.performance.parsed_mib_per_second = 1.5e-7;
  // The path has characters outside ASCII, and the nanosecond time is above 2^53, so it would lose
  // digits if it passed through a double.
  r.input_identity = InputIdentity{"/data/输入/EURUSD.csv", 3145728, 1700000000123456789, 1048576,
                                   std::string(64, 'a'),    1048576, std::string(64, 'b')};
  r.parsed_bytes_read = 3145728;
  r.input_fully_consumed = true;
  r.profile = "profiles/eurusd.json";
  r.profile_id = "eurusd-ticks";
  r.profile_encoding = "gb18030";
  r.profile_sha256 = std::string(64, 'c');
  r.symbol = "EURUSD";
  r.currency = "USD";
  r.digits = 5;
  r.fxt_header.marginCurrency = "USD";
  // JSON numbers have no form for NaN or infinity, so these two fields cover how the report writes
  // them.
  r.fxt_header.swapLong = std::numeric_limits<double>::quiet_NaN();
  r.fxt_header.swapShort = -std::numeric_limits<double>::infinity();
  r.fxt_spread = FxtSpreadSettings{FxtSpreadMode::SourcePlusMarkup, 0, 3};
  r.error_policy = ErrorPolicy::Skip;
  r.fxt_overflow_policy = FxtOverflowPolicy::Split;
  r.categorized_output = true;
  r.valid_ticks = 100;
  r.skipped_rows = 2;
  // One second before the epoch, so a negative time has to come through as well.
  r.first_tick_epoch_millis = -1000;
  r.last_tick_epoch_millis = 1700000003000;
  r.reject_file = "/out/报告/EURUSD-rejects.csv";
  r.segment_manifest = "/out/报告/EURUSD-fxt-segments.json";
  r.verification_report = "/out/报告/EURUSD-output-verification.json";
  r.verification_level = VerificationLevel::Strict;
  r.output_verification_passed = true;
  r.verified_output_count = 3;
  // Ten different numbers, so two members written in each other's place would show.
  r.preflight = PreflightEstimate{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  ConversionOutputReport fxt;
  fxt.format = OutputFormat::Fxt;
  fxt.timeframe = Timeframe::M1;
  fxt.segment_index = 1;
  fxt.path = "/out/FXT/EURUSD1_0.fxt";
  // 728 bytes plus 56 for each of the 100 ticks, the FXT size used by the estimate.
  fxt.bytes = 6328;
  fxt.record_count = 100;
  fxt.bar_count = 2;
  fxt.first_tick_epoch_millis = -1000;
  fxt.last_tick_epoch_millis = 1700000003000;
  fxt.first_valid_tick_index = 1;
  fxt.last_valid_tick_index = 100;
  fxt.sha256 = std::string(64, 'd');
  fxt.verification_passed = true;
  // The tick times and tick indexes are left unset here, so the expected text also covers an
  // output without them.
  ConversionOutputReport hst;
  hst.format = OutputFormat::Hst;
  hst.timeframe = Timeframe::H1;
  hst.path = "/out/HST/EURUSD60.hst";
  // 148 bytes plus 60 for each of the two bars.
  hst.bytes = 268;
  hst.record_count = 2;
  hst.bar_count = 2;
  hst.sha256 = std::string(64, 'e');
  hst.verification_passed = true;
  hst.verification_warning_count = 1;
  ConversionOutputReport tick;
  tick.format = OutputFormat::Mt5TickCsv;
  tick.timeframe = Timeframe::M1;
  tick.path = "/out/MT5 Tick/EURUSD_ticks.csv";
  tick.bytes = 4321;
  tick.record_count = 100;
  tick.first_tick_epoch_millis = -1000;
  tick.last_tick_epoch_millis = 1700000003000;
  tick.sha256 = std::string(64, 'f');
  tick.verification_passed = true;
  r.outputs = {fxt, hst, tick};
  return r;
}

TEST_F(ConversionReportTest, WritesEveryMemberInOrderWithOneFinalLineFeed) {
  const fs::path published = dir_ / "out" / "EURUSD-conversion-report.json";
  // The test makes neither the job nor the out directory, so the call has to create the work
  // file's parent itself.
  const fs::path work = dir_ / "job" / "conversion-report.work";
  auto closed = write_conversion_report(full_report(), published, work);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  const std::string text = read_file(work);
  // The whole text is compared, so the order of members, the indentation, the number format and
  // the last line feed are all fixed by the fixture.
  EXPECT_EQ(text, testing_support::fixture_text("reports/conversion-report-full.json"));
  EXPECT_EQ(closed->final_path, published);
  EXPECT_EQ(closed->work_path, work);
  // The size is the one on disk, in bytes and not characters, which differ here because of the
  // non-ASCII paths.
  EXPECT_EQ(closed->bytes, text.size());
  EXPECT_FALSE(fs::exists(published));  // only the commit publishes it
}

TEST_F(ConversionReportTest, AbsentValuesAreWrittenAsNull) {
  ConversionReport r = full_report();
  r.first_tick_epoch_millis.reset();
  r.last_tick_epoch_millis.reset();
  r.reject_file.reset();
  r.segment_manifest.reset();
  r.outputs.clear();
  auto json = conversion_report_to_json(r);
  ASSERT_TRUE(json.ok());
  for (const char* key :
       {"firstTickEpochMillis", "lastTickEpochMillis", "rejectFile", "segmentManifest"}) {
    const JsonValue* member = json->find(key);
    // A member that was left out would give a null pointer here, which is a different thing from a
    // member present with the value null.
    ASSERT_NE(member, nullptr) << key;
    EXPECT_TRUE(member->is_null()) << key;
  }
  const std::string text = write_json(*json);
  // With no outputs the array stays on one line, and the closing brace right after it shows that
  // outputs is the last member.
  EXPECT_NE(text.find("  \"outputs\": []\n}"), std::string::npos);
}

TEST_F(ConversionReportTest, PathThatIsNotUtf8StopsTheReport) {
  struct Case {
    const char* name;
    std::function<void(ConversionReport&, const fs::path&)> spoil;
  };
  // The byte 0xFF occurs nowhere in valid UTF-8, though a file system path on Linux may hold it.
  const fs::path bad = "/out/\xff.csv";
  // Each case spoils one path in a different part of the report, and one is enough to stop it: no
  // path is replaced or dropped to save the rest.
  const Case cases[] = {
      {"profile", [](ConversionReport& r, const fs::path& p) { r.profile = p; }},
      {"rejectFile", [](ConversionReport& r, const fs::path& p) { r.reject_file = p; }},
      {"verificationReport",
       [](ConversionReport& r, const fs::path& p) { r.verification_report = p; }},
      {"output path", [](ConversionReport& r, const fs::path& p) { r.outputs[1].path = p; }},
      {"input identity",
       [](ConversionReport& r, const fs::path& p) { r.input_identity.canonicalPath = p; }},
  };
  for (const Case& c : cases) {
    // A fresh report for each case, so the bad path of one case cannot cause the error of the
    // next.
    ConversionReport r = full_report();
    c.spoil(r, bad);
    auto closed = write_conversion_report(r, dir_ / "out.json", dir_ / "report.work");
    ASSERT_FALSE(closed.ok()) << c.name;
    EXPECT_EQ(closed.error().kind(), ConverterError::Kind::Json) << c.name;
    EXPECT_EQ(closed.error().get<ConverterError::Json>()->error.description,
              "path contains invalid UTF-8 characters")
        << c.name;
  }
}

TEST_F(ConversionReportTest, UncreatableWorkFileIsAnIoError) {
  // A regular file now stands where the work file's directory would have to be. The temporary
  // stream closes at the end of the statement, so the file is there before the call.
  std::ofstream(dir_ / "blocker") << "x";
  auto closed = write_conversion_report(full_report(), dir_ / "out.json",
                                        dir_ / "blocker" / "conversion-report.work");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), ConverterError::Kind::Io);
}

TEST(ConversionReportOutputs, SortByFormatNameThenMinutesThenSegment) {
  std::vector<ConversionOutputReport> outputs = {
      output_of(OutputFormat::Mt5TickCsv, Timeframe::M1),
      output_of(OutputFormat::Hst, Timeframe::H1),
      fxt_output(Timeframe::H1, 1),
      output_of(OutputFormat::Mt5M1Csv, Timeframe::M1),
      fxt_output(Timeframe::M5, 2),
      output_of(OutputFormat::Hst, Timeframe::M5),
      fxt_output(Timeframe::M5, 1),
      fxt_output(Timeframe::M5, std::nullopt),
  };
  sort_conversion_outputs(outputs);
  // Timeframes sort by their length in minutes, not by name: M5 (5) comes before H1 (60), although
  // H1 is first in the alphabet. Within a timeframe the output without a segment comes ahead of
  // segment 1.
  const std::vector<std::string> expected = {
      "FXT M5 -", "FXT M5 1", "FXT M5 2",        "FXT H1 1",
      "HST M5 -", "HST H1 -", "MT5_M1_CSV M1 -", "MT5_TICK_CSV M1 -",
  };
  std::vector<std::string> got;
  // Each output becomes a short text, so a failure prints the order in readable form.
  for (const ConversionOutputReport& o : outputs) {
    got.push_back(std::string(output_format_name(o.format)) + " " +
                  std::string(timeframe_name(o.timeframe)) + " " +
                  (o.segment_index ? std::to_string(*o.segment_index) : "-"));
  }
  EXPECT_EQ(got, expected);
}

TEST(ConversionReportOutputs, EqualKeysKeepTheirBuiltOrder) {
  // Format, timeframe and segment are the same in both, so only a stable sort is sure to leave
  // them in place.
  std::vector<ConversionOutputReport> outputs = {fxt_output(Timeframe::M1, 1),
                                                 fxt_output(Timeframe::M1, 1)};
  outputs[0].path = "/first";
  outputs[1].path = "/second";
  sort_conversion_outputs(outputs);
  EXPECT_EQ(outputs[0].path, "/first");
  EXPECT_EQ(outputs[1].path, "/second");
}

TEST(ConversionReportThroughput, PerSecondOfTheConversionPhase) {
  struct Case {
    std::uint64_t ticks, parsed, data_start, millis;
    double ticks_per_second, mib_per_second;
  };
  // In the first case 2097152 bytes past the data start are 2 MiB in 2 s, so 1.0, and 1000 ticks
  // in 2 s are 500. In the second the parsed bytes lie below the data start and count as 0, where
  // an unsigned difference would wrap. In the third a time of 0 ms gives 0 for both rates and so
  // avoids a division by zero.
  const Case cases[] = {
      {1000, 2097152 + 100, 100, 2000, 500.0, 1.0},  // data start excluded
      {1000, 50, 100, 500, 2000.0, 0.0},             // parsed below the data start
      {1000, 2097152, 0, 0, 0.0, 0.0},               // under a millisecond
  };
  for (const Case& c : cases) {
    const ConversionThroughput t = conversion_throughput(c.ticks, c.parsed, c.data_start, c.millis);
    // Exact comparison works because each expected rate can be held exactly in a double.
    EXPECT_EQ(t.valid_ticks_per_second, c.ticks_per_second) << c.millis;
    EXPECT_EQ(t.parsed_mib_per_second, c.mib_per_second) << c.millis;
  }
}

TEST(ConversionReportBuild, CopiesRequestAndOptionsAndDerivesTheRest) {
  ConversionRequest request;
  request.profile = "p/eurusd.json";
  request.symbol = "EURUSD";
  request.currency = "USD";
  request.digits = 5;
  request.fxt_spread = FxtSpreadSettings{FxtSpreadMode::Fixed, 12, 0};
  request.error_policy = ErrorPolicy::Skip;
  ConversionJobOptions options;
  options.resume = true;
  options.categorized_output = true;
  options.fxt_overflow_policy = FxtOverflowPolicy::Error;

  ConversionReportInputs in;
  in.job_id = "job-1";
  in.valid_ticks = 4000;
  // The 64 bytes before the data are taken off again, which leaves 1 MiB over 4 s, or 0.25 MiB a
  // second; 4000 ticks in the same time give 1000 a second.
  in.parsed_bytes_read = 1048576 + 64;
  in.data_start_offset = 64;
  in.conversion_millis = 4000;
  in.cadence.profile = CheckpointProfile::Throughput;
  in.cadence.record_interval = 2000000;
  in.cadence.byte_interval = 268435456;
  // Given in seconds but reported in milliseconds, hence 120000 below.
  in.cadence.max_interval = std::chrono::seconds(120);
  in.cadence.total_pause_millis = 7;
  in.cadence.maximum_pause_millis = 4;
  in.verification_level = VerificationLevel::Standard;
  // Listed with HST first on purpose, so that FXT in first place afterwards proves the build step
  // sorts.
  in.outputs = {output_of(OutputFormat::Hst, Timeframe::M1), fxt_output(Timeframe::M1, 1)};

  const ConversionReport r = build_conversion_report(request, options, in);
  EXPECT_EQ(r.job_id, "job-1");
  // Comes from the resume option; the inputs here say nothing about it.
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.profile, fs::path("p/eurusd.json"));
  EXPECT_EQ(r.symbol, "EURUSD");
  EXPECT_EQ(r.currency, "USD");
  EXPECT_EQ(r.digits, 5U);
  EXPECT_EQ(r.fxt_spread, request.fxt_spread);
  EXPECT_EQ(r.error_policy, ErrorPolicy::Skip);
  EXPECT_EQ(r.fxt_overflow_policy, FxtOverflowPolicy::Error);
  EXPECT_TRUE(r.categorized_output);
  EXPECT_EQ(r.verification_level, VerificationLevel::Standard);
  EXPECT_EQ(r.performance.checkpoint, (CheckpointPerformance{CheckpointProfile::Throughput, 2000000,
                                                             268435456, 120000, 7, 4}));
  EXPECT_EQ(r.performance.valid_ticks_per_second, 1000.0);
  EXPECT_EQ(r.performance.parsed_mib_per_second, 0.25);
  ASSERT_EQ(r.outputs.size(), 2U);
  EXPECT_EQ(r.outputs[0].format, OutputFormat::Fxt);

  // Asking for output hashes raises the reported level to Strict, even over the Fast level handed
  // in.
  request.hash_outputs = true;
  in.verification_level = VerificationLevel::Fast;
  EXPECT_EQ(build_conversion_report(request, options, in).verification_level,
            VerificationLevel::Strict);
}

}  // namespace
}  // namespace mirok::core
