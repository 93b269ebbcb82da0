// The verification driver: levels, output order, progress, cancellation and the
// errors that end a verification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <limits>

#include "mirok/core/fxt_header.h"
#include "verification/output_verification.h"
#include "verification_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::RecordingSink;
using testing_support::ScratchDir;
using testing_support::write_file;
using verification_testing::finished_output;
using verification_testing::kT0;
namespace fx = verification_testing;

// Symbol, currency and digits match the fixture headers. The default interval lies far above the
// four records of the largest fixture, so progress between records shows up only in tests that
// pass a small one.
ConversionRequest eurusd_request(std::uint64_t interval = 100000) {
  ConversionRequest r;
  r.symbol = "EURUSD";
  r.currency = "USD";
  r.digits = 5;
  r.progress_every_records = interval;
  return r;
}

// One clean output of every format.
struct Outputs {
  // Building this also writes the four work files into `dir`. The names must differ, since each
  // work file is named after its output.
  explicit Outputs(const ScratchDir& dir)
      : fxt{finished_output(dir, "EURUSD1_0.fxt", fx::good_fxt_bytes(), fx::good_fxt_state())},
        hst{finished_output(dir, "EURUSD60.hst", fx::good_hst_bytes(), fx::good_hst_state())},
        mt5{finished_output(dir, "EURUSD-MT5-Ticks.csv", fx::kGoodTickCsv,
                            fx::tick_csv_state(3, fx::kTickCsvFirstMillis, fx::kTickCsvLastMillis)),
            finished_output(dir, "EURUSD-MT5-M1.csv", fx::kGoodBarCsv,
                            fx::bar_csv_state(2, fx::kBarCsvFirstMillis, fx::kBarCsvLastMillis))} {}
  // Tests pick outputs by position: `mt5[0]` is the tick file and `mt5[1]` the bar file. The
  // vectors can be changed, so a test can drop an output or alter its size, state or file before
  // verifying.
  std::vector<FinishedOutput> fxt;
  std::vector<FinishedOutput> hst;
  std::vector<FinishedOutput> mt5;
};

class VerifyOutputsLevelTest : public ::testing::TestWithParam<VerificationLevel> {};

// Runs once per level. The report must list FXT, then HST, then the MT5 files in the order given,
// whatever the level.
TEST_P(VerifyOutputsLevelTest, CleanOutputsOfEveryFormatPass) {
  ScratchDir dir;
  const Outputs o(dir);
  RecordingSink sink;
  auto report = verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(), GetParam(), {},
                               std::chrono::steady_clock::now(), sink);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_TRUE(report->passed);
  EXPECT_EQ(report->total_outputs, 4u);
  EXPECT_EQ(report->failed_outputs, 0u);
  ASSERT_EQ(report->outputs.size(), 4u);
  const OutputFormat formats[] = {OutputFormat::Fxt, OutputFormat::Hst, OutputFormat::Mt5TickCsv,
                                  OutputFormat::Mt5M1Csv};
  const FinishedOutput* finished[] = {&o.fxt[0], &o.hst[0], &o.mt5[0], &o.mt5[1]};
  // These strings must be named locals: `contents` holds only views, and a view of a temporary
  // would dangle by the time the loop reads it.
  const std::string fxt_bytes = fx::good_fxt_bytes();
  const std::string hst_bytes = fx::good_hst_bytes();
  const std::string_view contents[] = {fxt_bytes, hst_bytes, fx::kGoodTickCsv, fx::kGoodBarCsv};
  for (std::size_t i = 0; i < 4; ++i) {
    const OutputVerification& v = report->outputs[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(v.passed);
    EXPECT_EQ(v.format, formats[i]);
    // The report names the place where the output will be published, although the bytes still lie
    // in the work file.
    EXPECT_EQ(v.path, finished[i]->final_path);
    EXPECT_EQ(v.bytes, contents[i].size());
    // Only Strict gives a digest. At the other levels the field must be absent, not an empty
    // string.
    if (GetParam() == VerificationLevel::Strict) {
      EXPECT_EQ(v.sha256, fx::openssl_sha256_hex(contents[i]));
    } else {
      EXPECT_EQ(v.sha256, std::nullopt);
    }
  }
  // Fast uses one contract name for all formats; Standard and Strict share a pair, one name for
  // the binary formats and one for CSV.
  const std::string_view binary_contract = GetParam() == VerificationLevel::Fast
                                               ? "converter-fast-structural-verification-v1"
                                               : "phase6-output-verification-v1";
  const std::string_view csv_contract = GetParam() == VerificationLevel::Fast
                                            ? "converter-fast-structural-verification-v1"
                                            : "phase6-mt5-csv-verification-v1";
  EXPECT_EQ(report->outputs[0].contract, binary_contract);
  EXPECT_EQ(report->outputs[3].contract, csv_contract);
}

INSTANTIATE_TEST_SUITE_P(Levels, VerifyOutputsLevelTest,
                         ::testing::Values(VerificationLevel::Fast, VerificationLevel::Standard,
                                           VerificationLevel::Strict),
                         [](const auto& info) {
                           // The level's name becomes part of the test name, which GoogleTest
                           // wants as a std::string, unique and made of letters, digits and
                           // underscores.
                           return std::string(verification_level_name(info.param));
                         });

// An empty report has zero failures and yet `passed` is false, so a caller must not work out
// success from `failed_outputs` alone.
TEST(VerifyOutputs, NoOutputsIsNotAPass) {
  RecordingSink sink;
  for (const auto level : {VerificationLevel::Fast, VerificationLevel::Strict}) {
    // The interval of 0 does no harm here even at Strict: with nothing to verify, the result is a
    // report and not an argument error.
    auto report = verify_outputs({}, {}, {}, eurusd_request(0), level, {},
                                 std::chrono::steady_clock::now(), sink);
    ASSERT_TRUE(report.ok());
    EXPECT_FALSE(report->passed);
    EXPECT_EQ(report->total_outputs, 0u);
    EXPECT_EQ(report->failed_outputs, 0u);
  }
  EXPECT_TRUE(sink.reports.empty());
}

TEST(VerifyOutputs, OneFailedOutputFailsTheReport) {
  ScratchDir dir;
  Outputs o(dir);
  std::string bytes = fx::good_hst_bytes();
  // Sets the third bar's volume, at 268 + 40 = 308, to zero. The file keeps its 328 bytes, so only
  // the content can give it away.
  fx::put<std::int64_t>(bytes, fx::kHstRecord3 + 40, 0);
  write_file(o.hst[0].work_path, bytes);
  RecordingSink sink;
  auto report = verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(), VerificationLevel::Standard,
                               {}, std::chrono::steady_clock::now(), sink);
  // Bad content is a finding and not an error: the call succeeds, the other outputs are still
  // counted, and the verdict is in `passed`.
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->passed);
  EXPECT_EQ(report->failed_outputs, 1u);
  EXPECT_FALSE(report->outputs[1].passed);
}

TEST(VerifyOutputs, FastLevelTakesHeaderAndCountsFromTheRun) {
  ScratchDir dir;
  Outputs o(dir);
  // The file says nothing at this level: a broken header still passes.
  std::string bytes = fx::good_fxt_bytes();
  // Replaces the leading 405 but keeps the length at 952 bytes, so the size check still holds.
  fx::put<std::int32_t>(bytes, 0, 1);
  write_file(o.fxt[0].work_path, bytes);
  // A first time just before the epoch, which the CSV text does not contain; seeing it in the
  // report proves that the times come from the state.
  auto tick_state = fx::tick_csv_state(3, -1, fx::kTickCsvLastMillis);
  o.mt5[0].state = std::make_shared<const Mt5TickCsvState>(tick_state);
  RecordingSink sink;
  auto report = verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(), VerificationLevel::Fast, {},
                               std::chrono::steady_clock::now(), sink);
  ASSERT_TRUE(report.ok());
  const auto& fxt = report->outputs[0];
  EXPECT_TRUE(fxt.passed);
  EXPECT_EQ(fxt.header_bytes, 728u);
  EXPECT_EQ(fxt.record_bytes, 56u);
  // Put together from the request (symbol, currency, digits) and the writer's state (timeframe,
  // bar count), not from the damaged file.
  VerifiedHeader fxt_header;
  fxt_header.symbol = "EURUSD";
  fxt_header.currency = "USD";
  fxt_header.timeframe_minutes = 1;
  fxt_header.header_bar_count = 2;
  fxt_header.digits = 5;
  EXPECT_EQ(fxt.header, fxt_header);
  EXPECT_EQ(fxt.record_count, 4u);
  EXPECT_EQ(fxt.bar_count, 2u);
  EXPECT_EQ(fxt.first_epoch_seconds, kT0);
  EXPECT_EQ(fxt.last_epoch_seconds, kT0 + 65);
  const auto& hst = report->outputs[1];
  EXPECT_EQ(hst.header.timeframe_minutes, 60);
  // The request does carry a currency, but it must not be reported for HST.
  EXPECT_EQ(hst.header.currency, std::nullopt);
  EXPECT_EQ(hst.record_count, 3u);
  // In HST every record is a bar, so both counts are 3; the FXT above has 4 records in 2 bars.
  EXPECT_EQ(hst.bar_count, 3u);
  EXPECT_EQ(hst.first_epoch_seconds, std::nullopt);
  const auto& ticks = report->outputs[2];
  EXPECT_EQ(ticks.header.timeframe_minutes, std::nullopt);
  EXPECT_EQ(ticks.header_bytes, 0u);
  EXPECT_EQ(ticks.bar_count, 0u);
  // Plain integer division would give -1 / 1000 = 0, a second too late.
  EXPECT_EQ(ticks.first_epoch_seconds, -1);  // -1 ms rounds down
  EXPECT_EQ(ticks.last_epoch_seconds, 1704191416);
  const auto& bars = report->outputs[3];
  EXPECT_EQ(bars.header.timeframe_minutes, 1);
  EXPECT_EQ(bars.bar_count, 2u);
}

TEST(VerifyOutputs, FastLevelCountsEachStructuralIssueOnce) {
  ScratchDir dir;
  Outputs o(dir);
  // One line without its newline, 39 bytes in place of 120, while the recorded size and count stay
  // as they were.
  write_file(o.mt5[0].work_path, "2024.01.02 10:30:15.250,1.10000,1.10012");
  RecordingSink sink;
  auto report = verify_outputs({}, {}, o.mt5, eurusd_request(), VerificationLevel::Fast, {},
                               std::chrono::steady_clock::now(), sink);
  ASSERT_TRUE(report.ok());
  // No FXT or HST is passed, so the tick file comes first in the report.
  const auto& ticks = report->outputs[0];
  EXPECT_FALSE(ticks.passed);
  EXPECT_EQ(ticks.bytes, 120u);  // the writer's count at this level
  // The short file and the missing final newline are two separate findings. Fast still looks at
  // the file's size and its end, though not at the records.
  EXPECT_EQ(ticks.error_count, 2u);
  EXPECT_EQ(ticks.issue_counts,
            (std::vector<IssueCountRow>{{IssueSeverity::Error, "expected_bytes", 1},
                                        {IssueSeverity::Error, "missing_trailing_newline", 1}}));
}

// Completed bytes and items as the sink sees them, output by output.
TEST(VerifyOutputs, ProgressReportsEveryPointWithTheRunsCounters) {
  ScratchDir dir;
  Outputs o(dir);
  // Without the bar file three outputs remain: 952 + 328 + 120 = 1400 bytes in all.
  o.mt5.pop_back();
  RecordingSink sink;
  // Five seconds in the past, so the elapsed time checked below has a known lower bound.
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  auto report = verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(2), VerificationLevel::Standard,
                               {7, 2, 1000}, start, sink);
  ASSERT_TRUE(report.ok()) << report.error().message();

  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const JobProgress& p : sink.reports)
    seen.emplace_back(p.stage_completed_bytes, p.stage_completed_items);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      // FXT, 952 bytes: start, header, records 2 and 4, end.
      {0, 0},
      {728, 0},
      {840, 0},
      {952, 0},
      {952, 0},
      // HST, 328 bytes: start, header, record 2, end.
      {952, 1},
      {1100, 1},
      {1220, 1},
      {1280, 1},
      // Tick CSV, 120 bytes: line 2, end.
      {1360, 2},
      {1400, 2}};
  EXPECT_EQ(seen, want);

  const JobProgress& first = sink.reports.front();
  // The counters 7, 2 and 1000 are handed through from the conversion; the 1000 serves as both
  // bytes read and input size.
  EXPECT_EQ(first.valid_ticks, 7u);
  EXPECT_EQ(first.skipped_rows, 2u);
  EXPECT_EQ(first.bytes_read, 1000u);
  EXPECT_EQ(first.input_bytes, 1000u);
  EXPECT_EQ(first.stage, ConversionStage::Verifying);
  EXPECT_EQ(first.stage_total_bytes, 1400u);
  EXPECT_EQ(first.stage_total_items, 3u);
  EXPECT_GE(first.elapsed_millis(), 5000u);
  EXPECT_EQ(first.current_output, path_display(o.fxt[0].final_path));
  // The display form of the final path, not of the work file being read.
  EXPECT_EQ(sink.reports.back().current_output, path_display(o.mt5[0].final_path));
}

// Fast has no reports inside a file, so an interval of 0 is accepted. Each report comes after its
// output, which is why the items start at 1 here and at 0 in the re-read levels.
TEST(VerifyOutputs, FastLevelReportsOncePerOutputAfterIt) {
  ScratchDir dir;
  Outputs o(dir);
  RecordingSink sink;
  // A start instant in the future reads as no time elapsed.
  auto report = verify_outputs(o.fxt, o.hst, {}, eurusd_request(0), VerificationLevel::Fast, {},
                               std::chrono::steady_clock::now() + std::chrono::hours(1), sink);
  ASSERT_TRUE(report.ok()) << report.error().message();
  ASSERT_EQ(sink.reports.size(), 2u);
  EXPECT_EQ(sink.reports[0].stage_completed_bytes, 952u);
  EXPECT_EQ(sink.reports[0].stage_completed_items, 1u);
  // Both files together: 952 + 328.
  EXPECT_EQ(sink.reports[1].stage_completed_bytes, 1280u);
  EXPECT_EQ(sink.reports[1].stage_completed_items, 2u);
  // A plain unsigned conversion of the negative span would give a huge number instead of 0.
  EXPECT_EQ(sink.reports[1].elapsed_millis(), 0u);
}

TEST(VerifyOutputs, ZeroProgressIntervalIsRefusedBeforeAnythingIsRead) {
  ScratchDir dir;
  Outputs o(dir);
  RecordingSink sink;
  // The outputs themselves are good, so the interval is the only thing that can be refused.
  auto report = verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(0), VerificationLevel::Standard,
                               {}, std::chrono::steady_clock::now(), sink);
  ASSERT_FALSE(report.ok());
  const auto* argument = report.error().get<ConverterError::Argument>();
  // `get` gives null when the error is of another kind, so this must hold before `text` is read.
  ASSERT_NE(argument, nullptr);
  EXPECT_EQ(argument->text, "verification progress interval must be greater than zero");
  // Not even the start report of the first file was sent.
  EXPECT_TRUE(sink.reports.empty());
}

TEST(VerifyOutputs, CancelFlagSetBeforehandCancelsTheRereadLevelsOnly) {
  ScratchDir dir;
  Outputs o(dir);
  ConversionRequest request = eurusd_request();
  // Raised before the first call and never lowered, so both levels below run with the same flag
  // set.
  request.cancel->store(true);
  RecordingSink sink;
  auto standard = verify_outputs(o.fxt, o.hst, o.mt5, request, VerificationLevel::Standard, {},
                                 std::chrono::steady_clock::now(), sink);
  ASSERT_FALSE(standard.ok());
  EXPECT_EQ(standard.error().kind(), ConverterError::Kind::Cancelled);
  auto fast = verify_outputs(o.fxt, o.hst, o.mt5, request, VerificationLevel::Fast, {},
                             std::chrono::steady_clock::now(), sink);
  // Fast does not act on the flag, so a caller cannot count on it to stop a verification at that
  // level.
  EXPECT_TRUE(fast.ok());
}

// The job's sink raises the cancel flag when it cannot store progress: whichever report
// raises it, the verification ends Cancelled, except after the very last report.
TEST(VerifyOutputs, CancelRaisedAtAnyProgressReportEndsTheVerification) {
  ScratchDir dir;
  const Outputs o(dir);
  // A first run without cancelling finds out how many reports there are, so the loop covers each
  // of them even if the number changes.
  RecordingSink counting;
  ASSERT_TRUE(verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(2), VerificationLevel::Strict, {},
                             std::chrono::steady_clock::now(), counting)
                  .ok());
  const std::size_t total = counting.reports.size();
  ASSERT_GT(total, 10u);
  for (std::size_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    // A new request for each round, because the flag must start lowered; one left raised would
    // cancel the next round at its start.
    ConversionRequest request = eurusd_request(2);
    RecordingSink sink;
    sink.on_report = [&](const JobProgress&) {
      // Relies on the sink storing a report before it calls this: with k = 0 the size is 1 during
      // the first report. The flag goes up inside the call, so the driver has to look at it again
      // after reporting.
      if (sink.reports.size() == k + 1) request.cancel->store(true);
    };
    auto report = verify_outputs(o.fxt, o.hst, o.mt5, request, VerificationLevel::Strict, {},
                                 std::chrono::steady_clock::now(), sink);
    // Once the last report is out there is no work left to stop, so a flag raised there leaves the
    // finished result standing.
    if (k + 1 < total) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().kind(), ConverterError::Kind::Cancelled);
    } else {
      EXPECT_TRUE(report.ok());
    }
  }
}

// Unlike bad content, a file that cannot be read ends the whole verification, and this holds for
// Fast as well.
TEST(VerifyOutputs, UnreadableWorkFileIsAnIoErrorNamingIt) {
  for (const auto level : {VerificationLevel::Fast, VerificationLevel::Standard}) {
    ScratchDir dir;
    Outputs o(dir);
    // The second output is removed, so the first one has already been gone through when the error
    // arises.
    std::filesystem::remove(o.hst[0].work_path);
    RecordingSink sink;
    auto report = verify_outputs(o.fxt, o.hst, o.mt5, eurusd_request(), level, {},
                                 std::chrono::steady_clock::now(), sink);
    ASSERT_FALSE(report.ok());
    const auto* io = report.error().get<ConverterError::Io>();
    ASSERT_NE(io, nullptr) << report.error().message();
    // The error names the work file, the path that was really opened, not the final path.
    EXPECT_EQ(io->path, o.hst[0].work_path);
  }
}

TEST(VerifyOutputs, WorkFileThatIsNotARegularFileIsRefusedWithoutBlocking) {
  ScratchDir dir;
  Outputs o(dir);
  std::filesystem::remove(o.fxt[0].work_path);
  // A pipe takes the work file's place. An ordinary open for reading would wait for a writer that
  // never comes, so a mistake here hangs the test instead of failing an expectation.
  ASSERT_EQ(::mkfifo(o.fxt[0].work_path.c_str(), 0600), 0);
  RecordingSink sink;
  auto report = verify_outputs(o.fxt, {}, {}, eurusd_request(), VerificationLevel::Standard, {},
                               std::chrono::steady_clock::now(), sink);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ConverterError::Kind::Io);
}

TEST(VerifyOutputs, TotalBytesBeyondU64AreAnOverflow) {
  ScratchDir dir;
  Outputs o(dir);
  // Only the recorded size changes; the file keeps its 952 bytes. The sum is made of recorded
  // sizes, and adding the HST file's 328 to the largest value no longer fits in 64 bits. With this
  // output alone there would be no overflow.
  o.fxt[0].bytes = std::numeric_limits<std::uint64_t>::max();
  RecordingSink sink;
  auto report = verify_outputs(o.fxt, o.hst, {}, eurusd_request(), VerificationLevel::Standard, {},
                               std::chrono::steady_clock::now(), sink);
  ASSERT_FALSE(report.ok());
  const auto* overflow = report.error().get<ConverterError::Overflow>();
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->text, "verification total bytes");
  // The total is needed for every progress report, so the overflow must show before the first one.
  EXPECT_TRUE(sink.reports.empty());
}

// The writers' own files must pass their verification byte for byte.
TEST(VerifyOutputs, RealWritersOutputsPassStrictVerification) {
  ScratchDir dir;
  const auto out_dir = dir / "out";
  const auto work_dir = dir / "work";
  // Prices are whole numbers of the fifth decimal: 110012 stands for 1.10012.
  struct Tick {
    std::int64_t millis;
    std::int64_t bid;
    std::int64_t ask;
  };
  // Three ticks fall in minute 10:00, the first two of them within one second; one falls in 10:01
  // and one at 11:01:40, so the data crosses both a minute and an hour.
  const Tick ticks[] = {{kT0 * 1000, 110000, 110012},
                        {kT0 * 1000 + 500, 110010, 110020},
                        {kT0 * 1000 + 1500, 109990, 110000},
                        {(kT0 + 65) * 1000, 110020, 110025},
                        {(kT0 + 3700) * 1000, 110030, 110031}};

  FxtWriterSettings fxt_settings;
  fxt_settings.symbol = "EURUSD";
  fxt_settings.currency = "USD";
  fxt_settings.digits = 5;
  fxt_settings.header = default_fxt_header_properties("forex", "USD", 5);
  fxt_settings.output_dir = out_dir;
  fxt_settings.work_dir = work_dir;
  auto fxt_writer = create_fxt_writer(fxt_settings, Timeframe::M1);
  ASSERT_TRUE(fxt_writer.ok()) << fxt_writer.error().message();
  auto tick_writer =
      create_mt5_tick_csv_writer(out_dir / "EURUSD-MT5-Ticks.csv", work_dir / "mt5-ticks.work", 5);
  ASSERT_TRUE(tick_writer.ok()) << tick_writer.error().message();
  std::uint64_t index = 0;
  for (const Tick& t : ticks) {
    // Raised before use, so the numbering passed to the FXT writer starts at 1.
    ++index;
    ASSERT_TRUE(append_fxt_tick_values(*fxt_writer, t.millis, t.bid, t.ask, index, index).ok());
    ASSERT_TRUE(append_mt5_tick_values(*tick_writer, t.millis, t.bid, t.ask).ok());
  }

  // The minutes those ticks make, as the one-minute builder hands them on.
  const HstBarState minutes[] = {{kT0, 110000, 110010, 109990, 109990, 3, 0, 10},
                                 {kT0 + 60, 110020, 110020, 110020, 110020, 1, 0, 5},
                                 {kT0 + 3660, 110030, 110030, 110030, 110030, 1, 0, 1}};
  // The HST writer gets minutes, not ticks: 10:00 and 10:01 belong to one H1 bar and 11:01 to the
  // next.
  auto hst_writer = create_hst_writer({"EURUSD", 5, out_dir, work_dir}, Timeframe::H1);
  ASSERT_TRUE(hst_writer.ok()) << hst_writer.error().message();
  auto bar_writer =
      create_mt5_bar_csv_writer(out_dir / "EURUSD-MT5-M1.csv", work_dir / "mt5-m1.work", 5);
  ASSERT_TRUE(bar_writer.ok()) << bar_writer.error().message();
  // Both bar writers take the same minutes in time order; the CSV writer keeps all three as lines
  // of their own, while the HST writer merges them.
  for (const HstBarState& m : minutes) {
    ASSERT_TRUE(fold_m1_bar_into_hst(*hst_writer, m).ok());
    ASSERT_TRUE(fold_m1_bar_into_mt5(*bar_writer, m).ok());
  }

  // Finishing takes the writer by move, so none may be appended to from here on. The FXT call
  // yields a list of outputs and the other three yield one each, hence the vectors built below.
  auto fxt = finish_fxt_writer(std::move(*fxt_writer));
  ASSERT_TRUE(fxt.ok()) << fxt.error().message();
  auto hst = finish_hst_writer(std::move(*hst_writer));
  ASSERT_TRUE(hst.ok()) << hst.error().message();
  auto tick_csv = finish_mt5_tick_csv(std::move(*tick_writer));
  ASSERT_TRUE(tick_csv.ok()) << tick_csv.error().message();
  auto bar_csv = finish_mt5_bar_csv(std::move(*bar_writer));
  ASSERT_TRUE(bar_csv.ok()) << bar_csv.error().message();

  const std::vector<FinishedOutput> hst_outputs = {*hst};
  const std::vector<FinishedOutput> mt5_outputs = {*tick_csv, *bar_csv};
  RecordingSink sink;
  auto report =
      verify_outputs(*fxt, hst_outputs, mt5_outputs, eurusd_request(), VerificationLevel::Strict,
                     {}, std::chrono::steady_clock::now(), sink);
  ASSERT_TRUE(report.ok()) << report.error().message();
  for (const OutputVerification& v : report->outputs) {
    // Comparing with an empty list, not just testing a flag, makes a failure print the issues that
    // were found.
    EXPECT_EQ(v.issue_examples, std::vector<VerificationIssue>{}) << path_display(v.path);
    // A missing digest becomes an empty text and fails as length 0; a present one has two digits
    // for each of 32 bytes.
    EXPECT_EQ(v.sha256.value_or("").size(), 64u);
  }
  EXPECT_TRUE(report->passed);
  // One HST and two CSV files leave exactly one FXT file from that writer's list.
  EXPECT_EQ(report->total_outputs, 4u);
}

}  // namespace
}  // namespace mirok::core
