/*
 * Checks the step between finished output files and the reports about them: the FXT segment
 * manifest, the verification bundle and the per-output results. Builder functions produce a
 * consistent set of writer states, outputs and verification records, and each test then uses the
 * set as it is or damages one part of it. The manifest must be checked before it is written, since
 * the writer takes the checked result. Written text is compared byte for byte with fixtures or a
 * literal, so a change of layout or field order shows up here.
 */
#include "production/production_reports.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "production_writers/hst_writer.h"
#include "production_writers/mt5_csv_writers.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::fixture_text;
using testing_support::read_file;

// Tests that write files use this class and get a scratch folder of their own. Tests that work in
// memory are plain ones.
class ProductionReportsTest : public ::testing::Test {
 protected:
  testing_support::ScratchDir dir_{"mirok-reports"};
};

// An FXT segment holding valid ticks first..=last, one tick per second from
// `first_millis`.
FxtSegmentState fxt_state(Timeframe tf, std::uint32_t index, std::uint64_t first,
                          std::uint64_t last, std::int64_t first_millis) {
  FxtSegmentState s;
  s.timeframe = tf;
  s.segment_index = index;
  // For H1 and index 1 this gives "/out/FXT/EURUSD60_0.seg-1.fxt", a path that later expectations
  // spell out in full.
  s.final_path = "/out/FXT/EURUSD" + std::to_string(timeframe_minutes(tf)) + "_0.seg-" +
                 std::to_string(index) + ".fxt";
  s.work_path = "/out/.mirok-jobs/j/fxt-" + std::to_string(index) + ".work";
  // Both ends of the range belong to the segment, hence the added one: ticks 61 to 100 are 40
  // records.
  s.record_count = last - first + 1;
  s.bar_count = 1;
  s.first_tick_epoch_millis = first_millis;
  // There is one step fewer than there are ticks. Ticks 61 to 100 starting at 1700000060000 end 39
  // seconds later, at 1700000099000.
  s.last_tick_epoch_millis = first_millis + static_cast<std::int64_t>(last - first) * 1000;
  s.first_valid_tick_index = first;
  s.last_valid_tick_index = last;
  return s;
}

// Wraps a writer state as a finished output. The paths and the record count are read first,
// because the state is moved into its shared, read-only holder at the end.
FinishedOutput finished(FxtSegmentState s) {
  FinishedOutput out;
  out.final_path = s.final_path;
  out.work_path = s.work_path;
  // Three records give 728 + 168 = 896 bytes, the size expected in the collected results.
  out.bytes = 728 + 56 * s.record_count;
  out.state = std::make_shared<const FxtSegmentState>(std::move(s));
  return out;
}

std::vector<FinishedOutput> finished(std::vector<FxtSegmentState> states) {
  std::vector<FinishedOutput> outputs;
  for (FxtSegmentState& s : states) outputs.push_back(finished(std::move(s)));
  return outputs;
}

// H1 stands before M1 here and in the states below. A check that finds both timeframes at fault
// therefore names H1.
ConversionRequest split_request() {
  ConversionRequest request;
  request.symbol = "EURUSD";
  request.fxt_timeframes = {Timeframe::H1, Timeframe::M1};
  request.fxt_limit_bytes = 4096;
  return request;
}

// Two M1 segments and one H1 segment over 100 valid ticks, in the writers' order.
std::vector<FxtSegmentState> split_states() {
  // Both timeframes cover ticks 1 to 100. The M1 cut lies after tick 60, at 1700000059000, and the
  // second segment starts one second later, so neither the indexes nor the times leave a gap.
  return {fxt_state(Timeframe::H1, 1, 1, 100, 1700000000000),
          fxt_state(Timeframe::M1, 1, 1, 60, 1700000000000),
          fxt_state(Timeframe::M1, 2, 61, 100, 1700000060000)};
}

TEST_F(ProductionReportsTest, SplitManifestListsSegmentsByTimeframeThenIndex) {
  const std::vector<FinishedOutput> outputs = finished(split_states());
  auto manifest =
      check_fxt_segment_manifest(split_request(), FxtOverflowPolicy::Split, outputs, 100);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();

  // The published path goes into the result, while the bytes go to the work path.
  const fs::path published = dir_ / "reports" / "EURUSD-fxt-segments.json";
  const fs::path work = dir_ / "job" / "fxt-segments-manifest.work";
  auto closed = write_fxt_segment_manifest(*manifest, published, work);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  const std::string expected = fixture_text("reports/fxt-segments-split.json");
  EXPECT_EQ(read_file(work), expected);
  EXPECT_EQ(closed->bytes, expected.size());
  EXPECT_EQ(closed->final_path, published);
  // Writing the report must not publish it: nothing may exist under the final name yet.
  EXPECT_FALSE(fs::exists(published));
}

TEST(FxtSegmentManifestCheck, WithoutFxtTimeframesTheManifestIsEmpty) {
  ConversionRequest request;
  request.symbol = "EURUSD";
  // No FXT timeframe is requested, so seven valid ticks without a segment are no coverage error.
  // The count is still carried into the manifest.
  auto manifest = check_fxt_segment_manifest(request, FxtOverflowPolicy::Single, {}, 7);
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(manifest->segments.empty());
  EXPECT_EQ(manifest->total_valid_ticks, 7U);
}

TEST(FxtSegmentManifestCheck, RefusesSegmentsThatDoNotCoverEveryValidTick) {
  using States = std::vector<FxtSegmentState>;
  // One damaged set. The function changes a valid set of states in place, and the expected message
  // shows which rule caught the damage.
  struct Case {
    const char* name;
    std::function<void(States&)> spoil;
    std::uint64_t valid_ticks;
    std::string message;
  };
  // Index 0 is the H1 segment, 1 and 2 are the M1 segments. Some changes break two rules at once,
  // and the message fixes which comes first: starting at tick 62 also makes the count of 40 wrong,
  // yet the gap is reported. Ending at 0 likewise gives a range error, not a count error. With 101
  // valid ticks both timeframes are one short, and H1 is named.
  const Case cases[] = {
      {"timeframe without segments", [](States& o) { o.erase(o.begin()); }, 100,
       "missing segment manifest entries for H1"},
      {"first segment starts late", [](States& o) { o[0].first_valid_tick_index = 2; }, 100,
       "FXT segment index coverage gap for H1: expected valid tick 1, got 2"},
      {"first segment ends at 0", [](States& o) { o[0].last_valid_tick_index = 0; }, 100,
       "invalid FXT segment valid index range for H1"},
      {"first segment count differs", [](States& o) { o[0].record_count = 99; }, 100,
       "FXT segment record count mismatch for H1 segment 1"},
      {"gap between segments", [](States& o) { o[2].first_valid_tick_index = 62; }, 100,
       "FXT segment index coverage gap for M1: expected valid tick 61, got 62"},
      {"overlap between segments", [](States& o) { o[2].first_valid_tick_index = 60; }, 100,
       "FXT segment index coverage gap for M1: expected valid tick 61, got 60"},
      {"later segment ends before it starts", [](States& o) { o[2].last_valid_tick_index = 60; },
       100, "invalid FXT segment valid index range for M1"},
      {"later segment count differs", [](States& o) { o[2].record_count = 41; }, 100,
       "FXT segment record count mismatch for M1 segment 2"},
      {"later segment starts earlier in time",
       [](States& o) { o[2].first_tick_epoch_millis = 1700000058999; }, 100,
       "FXT segment time overlap/order error for M1 segment 2"},
      {"segments end before the last valid tick", [](States&) {}, 101,
       "FXT segment coverage mismatch for H1: 100 != 101"},
      {"segment without tick time", [](States& o) { o[1].first_tick_epoch_millis.reset(); }, 100,
       "FXT segment missing first tick time"},
  };
  for (const Case& c : cases) {
    // Every case starts from fresh states, so damage does not add up.
    std::vector<FxtSegmentState> states = split_states();
    // The change has to come before the wrapping, because the states are read-only afterwards.
    c.spoil(states);
    const std::vector<FinishedOutput> outputs = finished(std::move(states));
    auto manifest = check_fxt_segment_manifest(split_request(), FxtOverflowPolicy::Split, outputs,
                                               c.valid_ticks);
    ASSERT_FALSE(manifest.ok()) << c.name;
    // All of these are resume errors, so a caller can tell segments that do not fit together from
    // a failed file operation.
    EXPECT_EQ(manifest.error().kind(), ConverterError::Kind::Resume) << c.name;
    EXPECT_EQ(manifest.error().get<ConverterError::Resume>()->text, c.message) << c.name;
  }
}

TEST(FxtSegmentManifestCheck, EqualTickTimesAcrossSegmentsAreAllowed) {
  std::vector<FxtSegmentState> states = split_states();
  // This is exactly the time of tick 60, the last one in the segment before. The refused case
  // above uses 1700000058999, one millisecond less, so the two tests pin the border from both
  // sides.
  states[2].first_tick_epoch_millis = 1700000059000;
  const std::vector<FinishedOutput> outputs = finished(std::move(states));
  EXPECT_TRUE(
      check_fxt_segment_manifest(split_request(), FxtOverflowPolicy::Split, outputs, 100).ok());
}

// ---------------------------------------------------------------------------
// Verification bundle

OutputVerification hst_verification() {
  OutputVerification v;
  v.schema_version = 2;
  v.contract = "phase6-output-verification-v1";
  v.format = OutputFormat::Hst;
  v.path = "/out/HST/EURUSD60.hst";
  // The size matches the other fields: 148 header bytes plus 2 records of 60 bytes are 268.
  v.bytes = 268;
  v.header_bytes = 148;
  v.record_bytes = 60;
  v.passed = false;
  v.header.version = 401;
  // The quotation marks have to be escaped in the JSON text.
  v.header.copyright = "(C)opyright 2003, \"Mirok\"";
  v.header.symbol = "EURUSD";
  v.header.timeframe_minutes = 60;
  v.header.digits = 5;
  v.header.timesign = 0;
  v.header.last_sync = 0;
  v.record_count = 2;
  v.bar_count = 2;
  // One H1 bar before the epoch and one at it, so the range has a negative value and a zero to
  // write.
  v.first_epoch_seconds = -3600;
  v.last_epoch_seconds = 0;
  v.min_price = 1.1;
  // JSON has no number for infinity, so the fixture also fixes how the writer represents a value
  // that is not finite.
  v.max_price = std::numeric_limits<double>::infinity();
  v.error_count = 1;
  v.warning_count = 1;
  v.issue_counts = {{IssueSeverity::Error, "bar_order", 1}, {IssueSeverity::Warning, "gap", 1}};
  // The first example has a position: 208 is 148 + 60, where the second record begins. It also
  // holds a tab, which needs escaping. The second has no position, so both optional fields are
  // written without a value.
  v.issue_examples = {
      VerificationIssue{2, 208, "bar_order", "bar time\tgoes back", IssueSeverity::Error},
      VerificationIssue{std::nullopt, std::nullopt, "gap", "gap", IssueSeverity::Warning},
  };
  return v;
}

// failed_bundle() as its report file holds it.
constexpr std::string_view kFailedBundleFixture = "reports/output-verification-failed.json";

// The totals are set by hand and must agree with the list: one output, which failed.
OutputVerificationReport failed_bundle() {
  OutputVerificationReport report;
  report.passed = false;
  report.total_outputs = 1;
  report.failed_outputs = 1;
  report.outputs = {hst_verification()};
  return report;
}

TEST_F(ProductionReportsTest, VerificationReportIsTheBundleInFileForm) {
  const fs::path work = dir_ / "job" / "output-verification.work";
  auto closed = write_output_verification_report(failed_bundle(),
                                                 dir_ / "EURUSD-output-verification.json", work);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  const std::string expected = fixture_text(kFailedBundleFixture);
  EXPECT_EQ(read_file(work), expected);
  // The reported size must be the number of bytes in the file, which the fixture text gives
  // independently.
  EXPECT_EQ(closed->bytes, expected.size());
}

TEST_F(ProductionReportsTest, EmptyBundleWritesAnEmptyArray) {
  // A report that nobody filled in counts as not passed, as the expected text shows, so an empty
  // run cannot look like a verified one.
  OutputVerificationReport empty;
  const fs::path work = dir_ / "output-verification.work";
  ASSERT_TRUE(write_output_verification_report(empty, dir_ / "r.json", work).ok());
  EXPECT_EQ(read_file(work), R"json({
  "schemaVersion": 2,
  "contract": "phase6-output-verification-bundle-v1",
  "passed": false,
  "totalOutputs": 0,
  "failedOutputs": 0,
  "outputs": []
}
)json");
}

TEST_F(ProductionReportsTest, FailedSummaryReplacesAnEarlierOneCompletely) {
  const fs::path summary = dir_ / "output-verification.failed.json";
  // The temporary stream is closed at the end of this statement, so the old text is on disk before
  // the call. Without truncation, old characters would remain behind a shorter new text.
  std::ofstream(summary) << std::string(8000, 'x');
  ASSERT_TRUE(write_failed_verification_summary(failed_bundle(), summary).ok());
  EXPECT_EQ(read_file(summary), fixture_text(kFailedBundleFixture));
}

TEST_F(ProductionReportsTest, FailedSummaryCreatesNoFolder) {
  const fs::path summary = dir_ / "gone" / "output-verification.failed.json";
  auto written = write_failed_verification_summary(failed_bundle(), summary);
  ASSERT_FALSE(written.ok());
  // The kind is asserted first, because the next check reads through the typed view of the error,
  // which is null for other kinds.
  ASSERT_EQ(written.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(written.error().get<ConverterError::Io>()->path, summary);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(ProductionReportsTest, ReportPathsThatAreNotUtf8AreRefused) {
  OutputVerificationReport bundle = failed_bundle();
  // A Linux path is a plain byte string, so it can hold the byte FF, which does not occur in
  // UTF-8. JSON text cannot carry it unchanged, and the report is refused instead of naming a
  // different file.
  bundle.outputs[0].path = "/out/\xff.hst";
  FxtSegmentManifest manifest;
  manifest.segments.push_back(FxtSegmentManifestEntry{});
  manifest.segments[0].final_path = "/out/\xfe.fxt";

  // Both writers return the same result type, so one loop can check that they refuse with the same
  // description.
  const Result<ClosedWorkFile> results[] = {
      write_output_verification_report(bundle, dir_ / "a.json", dir_ / "a.work"),
      write_fxt_segment_manifest(manifest, dir_ / "b.json", dir_ / "b.work"),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    ASSERT_EQ(result.error().kind(), ConverterError::Kind::Json);
    EXPECT_EQ(result.error().get<ConverterError::Json>()->error.description,
              "path contains invalid UTF-8 characters");
  }
  auto summary = write_failed_verification_summary(bundle, dir_ / "failed.json");
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().kind(), ConverterError::Kind::Json);
}

// ---------------------------------------------------------------------------
// Pairing outputs with their verification records

OutputVerification verification_for(const fs::path& path, OutputFormat format,
                                    std::optional<std::string> sha256) {
  // The error and warning counts keep their defaults. An empty hash means that the record was made
  // without one.
  OutputVerification v;
  v.format = format;
  v.path = path;
  v.passed = true;
  v.sha256 = std::move(sha256);
  return v;
}

TEST(VerificationResults, FoundByPathComponentsFirstMatchWins) {
  OutputVerificationReport report;
  // The two paths differ as text but have the same components, as has the path with "/./" in the
  // query. Both records match, and their hashes tell which one was returned.
  report.outputs = {verification_for("/out/HST//EURUSD60.hst", OutputFormat::Hst, "first"),
                    verification_for("/out/HST/EURUSD60.hst", OutputFormat::Hst, "second")};
  auto found = find_verification_result(report, "/out/./HST/EURUSD60.hst");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->sha256, "first");

  // An absent record is an error that carries the path asked for, so the caller can name the
  // output.
  auto missing = find_verification_result(report, "/out/HST/EURUSD1.hst");
  ASSERT_FALSE(missing.ok());
  const auto* error = missing.error().get<ConverterError::Verification>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->path, fs::path("/out/HST/EURUSD1.hst"));
  EXPECT_EQ(error->summary, "missing verification result for output");
}

// The outputs of one run grouped by format, together with the verification records that belong to
// them.
struct RunOutputs {
  std::vector<FinishedOutput> fxt, hst, mt5;
  OutputVerificationReport report;
};

RunOutputs run_outputs() {
  RunOutputs run;
  // Three ticks one second apart, at -2000, -1000 and 0. Times before and at the epoch show that
  // neither a negative value nor zero is taken for an absent one.
  run.fxt.push_back(finished(fxt_state(Timeframe::H1, 1, 1, 3, -2000)));

  HstWriterState hst;
  hst.timeframe = Timeframe::H1;
  hst.final_path = "/out/HST/EURUSD60.hst";
  hst.record_count = 2;
  FinishedOutput hst_out;
  hst_out.final_path = hst.final_path;
  hst_out.bytes = 268;
  hst_out.state = std::make_shared<const HstWriterState>(hst);
  run.hst.push_back(std::move(hst_out));

  Mt5TickCsvState tick;
  tick.final_path = "/out/MT5 Tick/EURUSD.csv";
  tick.record_count = 3;
  tick.first_epoch_millis = -2000;
  tick.last_epoch_millis = 0;
  FinishedOutput tick_out;
  tick_out.final_path = tick.final_path;
  tick_out.bytes = 120;
  tick_out.state = std::make_shared<const Mt5TickCsvState>(tick);
  // The tick CSV has no timeframe of its own here, while the bar CSV below states M1.
  tick_out.mt5_csv = Mt5CsvFacts{"MT5_TICK_CSV", 3, std::nullopt};
  run.mt5.push_back(std::move(tick_out));

  Mt5BarCsvState bar;
  bar.final_path = "/out/MT5 M1/EURUSD.csv";
  bar.record_count = 1;
  // A single bar is both the first and the last, so the two times are equal.
  bar.first_epoch_millis = -60000;
  bar.last_epoch_millis = -60000;
  FinishedOutput bar_out;
  bar_out.final_path = bar.final_path;
  bar_out.bytes = 64;
  bar_out.state = std::make_shared<const Mt5BarCsvState>(bar);
  bar_out.mt5_csv = Mt5CsvFacts{"MT5_M1_CSV", 1, Timeframe::M1};
  run.mt5.push_back(std::move(bar_out));

  // In an order different from the outputs': pairing goes by path.
  OutputVerification hst_v = verification_for("/out/HST/EURUSD60.hst", OutputFormat::Hst, "h");
  // One record fails on purpose. Its counts must reach the collected result, and a failed output
  // must not stop the collection.
  hst_v.passed = false;
  hst_v.error_count = 2;
  hst_v.warning_count = 3;
  run.report.outputs = {
      verification_for("/out/MT5 M1/EURUSD.csv", OutputFormat::Mt5M1Csv, "b"),
      hst_v,
      verification_for("/out/MT5 Tick/EURUSD.csv", OutputFormat::Mt5TickCsv, "t"),
      verification_for(run.fxt[0].final_path, OutputFormat::Fxt, "f"),
  };
  return run;
}

TEST(VerificationResults, OneElementPerOutputWithItsFormatsValues) {
  const RunOutputs run = run_outputs();
  // The results follow the order of the arguments: FXT, HST, then the MT5 files in their own
  // order. The last argument asks for hashes.
  auto collected = collect_verification_results(run.fxt, run.hst, run.mt5, run.report, true);
  ASSERT_TRUE(collected.ok()) << collected.error().message();
  ASSERT_EQ(collected->size(), 4U);
  const auto& c = *collected;

  ConversionOutputReport fxt;
  fxt.format = OutputFormat::Fxt;
  fxt.timeframe = Timeframe::H1;
  fxt.segment_index = 1;
  fxt.path = "/out/FXT/EURUSD60_0.seg-1.fxt";
  fxt.bytes = 896;
  fxt.record_count = 3;
  fxt.bar_count = 1;
  fxt.first_tick_epoch_millis = -2000;
  fxt.last_tick_epoch_millis = 0;
  fxt.first_valid_tick_index = 1;
  fxt.last_valid_tick_index = 3;
  fxt.sha256 = "f";
  fxt.verification_passed = true;
  // Whole structures are compared, so fields that were left alone in the expected value must be
  // unset in the result as well.
  EXPECT_EQ(c[0], fxt);

  ConversionOutputReport hst;
  hst.format = OutputFormat::Hst;
  hst.timeframe = Timeframe::H1;
  hst.path = "/out/HST/EURUSD60.hst";
  hst.bytes = 268;
  hst.record_count = 2;
  // The writer state was given just a record count of 2, so for HST that count also serves as the
  // bar count.
  hst.bar_count = 2;
  hst.sha256 = "h";
  hst.verification_passed = false;
  hst.verification_error_count = 2;
  hst.verification_warning_count = 3;
  EXPECT_EQ(c[1], hst);

  ConversionOutputReport tick;
  tick.format = OutputFormat::Mt5TickCsv;
  // The result says M1 although the facts of the tick CSV name no timeframe.
  tick.timeframe = Timeframe::M1;
  tick.path = "/out/MT5 Tick/EURUSD.csv";
  tick.bytes = 120;
  tick.record_count = 3;
  // The tick CSV holds three records but no bars, so the record count is not reused here as it is
  // for HST.
  tick.bar_count = 0;
  tick.first_tick_epoch_millis = -2000;
  tick.last_tick_epoch_millis = 0;
  tick.sha256 = "t";
  tick.verification_passed = true;
  EXPECT_EQ(c[2], tick);

  ConversionOutputReport bar;
  bar.format = OutputFormat::Mt5M1Csv;
  bar.timeframe = Timeframe::M1;
  bar.path = "/out/MT5 M1/EURUSD.csv";
  bar.bytes = 64;
  bar.record_count = 1;
  bar.bar_count = 1;
  // For the bar CSV the tick time fields carry the times of the first and last bar.
  bar.first_tick_epoch_millis = -60000;
  bar.last_tick_epoch_millis = -60000;
  bar.sha256 = "b";
  bar.verification_passed = true;
  EXPECT_EQ(c[3], bar);
}

TEST(VerificationResults, HashOnlyAtTheStrictLevelAndRequiredThere) {
  RunOutputs run = run_outputs();
  // Every record has a hash here, yet none may appear when hashes were not asked for.
  auto standard = collect_verification_results(run.fxt, run.hst, run.mt5, run.report, false);
  ASSERT_TRUE(standard.ok());
  for (const ConversionOutputReport& r : *standard) EXPECT_EQ(r.sha256, std::nullopt);

  // Index 2 follows the order of the records, not that of the outputs.
  run.report.outputs[2].sha256.reset();  // the MT5 tick CSV
  auto strict = collect_verification_results(run.fxt, run.hst, run.mt5, run.report, true);
  ASSERT_FALSE(strict.ok());
  const auto* error = strict.error().get<ConverterError::Verification>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->summary, "verification completed without required SHA-256");
  // The error names the one output without a hash, although the other three have theirs.
  EXPECT_EQ(error->path, fs::path("/out/MT5 Tick/EURUSD.csv"));
}

TEST(VerificationResults, OutputWithoutRecordFailsTheCollection) {
  RunOutputs run = run_outputs();
  // Index 1 is the HST record. Its output stays in the run and now has no partner.
  run.report.outputs.erase(run.report.outputs.begin() + 1);  // the HST record
  // Hashes are not asked for in this call, so the failure comes from the absent record alone.
  auto collected = collect_verification_results(run.fxt, run.hst, run.mt5, run.report, false);
  ASSERT_FALSE(collected.ok());
  const auto* error = collected.error().get<ConverterError::Verification>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->path, fs::path("/out/HST/EURUSD60.hst"));
  EXPECT_EQ(error->summary, "missing verification result for output");
}

}  // namespace
}  // namespace mirok::core
